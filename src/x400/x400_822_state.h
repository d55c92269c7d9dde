// x400_822_state.h - the state of one conversion of an RFC 822 address
// into an O/R address, and the rule step that looks the address's pieces
// up in the TO-X.400 rule database.
#ifndef VORL_X400_822_STATE_H
#define VORL_X400_822_STATE_H

#include <cstdio>

#include "vorl/unixdb/database.h"
#include "vorl/x400/avpl.h"
#include "vorl/x400/rules.h"

namespace vorl_x400_rules {

enum mailboxparsetype : int32_t { noparse = 0, bangparse = 1, percentparse = 2 };
enum mailboxinterprettype : int32_t { nointerpret = 0, avplinterpret = 1, pninterpret = 2, dbinterpret = 3 };
enum wildactions : int32_t { nowild = 0, hostwild = 1, hostwilddomain = 2 };

struct x400_822_state {
    const vstring *comment = nullptr; // none: null
    ORattrvalue **avpl = nullptr;
    uint32_t *flags = nullptr;
    int32_t unknown_stem = 0;
    os_databases conversion_database = to_x400_database;
    bool envelope = false;
    bool backward = false;
    bool rhs_order = false;
    x400_find_and_apply_mapping_routine mapping = nullptr;
    int32_t psencode = 0;
    int32_t precedence = 0;
    int32_t activeunknown_stem = 0;
    int32_t pn_mode = 0;
    bool quoteaddition = false;
    bool nodup = true;
    bool defaults = false;
    ORattrvalue *listp = nullptr; // last node of the caller's list at the start
    ORattrvalue *default_avpl = nullptr;
    vstring tag{};
    vstring personal_name{};
    int32_t mailboxparse[2] = {percentparse, bangparse};
    int32_t mailboxinterpret[3] = {avplinterpret, pninterpret, nointerpret};
    // Finds site routines; null: os_find_image_symbol_v.
    boolean (*find_routine)(const vstring *, const vstring *, void **, int32_t *) = nullptr;
    FILE *trace = nullptr; // the debug stream when tracing
    bool trace_line_open = false;
};

// Looks up the keys made of tag, host, domain and the wildcard action and
// applies the first template stored under them that completes: true when
// one did.  mbox may be put in double quotes by the template.
bool rewrite_domain(x400_822_state &st, const vstring &host, const vstring &domain, const vstring &literal,
                    vstring &mbox, wildactions wildaction);

} // namespace vorl_x400_rules

#endif
