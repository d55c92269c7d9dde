// mm_match.h - comparing message values with the keys of a filter test:
// the matching state the tests share, equality and containment over a
// value held as a first piece and a continuation chain, the three
// routines that apply a test's keys to a header value, to a header value
// read as addresses and to one mailbox, and the lookup of a header name's
// lines in the current header store.
//
// A value is the text of its first piece followed by the text of every
// node of its chain; a key is one bigvstringl node whose link is the next
// key and does not belong to its text.  Comparator 1 compares bytes as
// they are, comparator 2 folds ASCII capitals to small letters first.
#ifndef VORL_SIEVE_MM_MATCH_H
#define VORL_SIEVE_MM_MATCH_H

#include "vorl/address/parse.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/model.h"
#include "vorl/util/types.h"

namespace vorl::sieve {

enum eval_func_match_type { match_unspecified = 0, match_is = 1, match_contains = 2, match_matches = 3 };

// The state of one test call that the comparison routines read.  match
// and comparator hold one of the listed values before a routine runs.
struct LOC_mm_eval_function {
    int32_t Result = 0;
    vstring *freason = nullptr;
    const bigvstringl *v = nullptr;           // the keys, one per node
    const he_line_buffer *line_pointer = nullptr; // the line being examined
    int32_t match = match_unspecified;
    int32_t comparator = 0;                   // sy_comparators
    ap_parts_set parts = 0;                   // AP_PART_LOCAL, AP_PART_DOMAIN or both
    mm_context *mcontext = nullptr;
};

// 1 when sp followed by the chain ss equals the key's text, else 0; a null
// key equals only an empty value without a chain.  A comparator other
// than 1 or 2 gives 0.  sp may be null (empty).
int32_t mm_heq(const bigvstring *sp, const bigvstringl *ss, const bigvstringl *pat, int32_t comparator);

// The 1-based position, counted over the whole text, of the first
// occurrence of the key's text in srcp followed by the chain srcs; 0 when
// there is none or the comparator is not 1 or 2; 1 for a null or empty key.
int32_t mm_hfind(const bigvstring *srcp, const bigvstringl *srcs, const bigvstringl *pat, int32_t comparator);

// 1 when the value hp + hs satisfies some key of the state, else 0.
int32_t process_header(LOC_mm_eval_function *state, const bigvstring *hp, const bigvstringl *hs);
// 1 when some mailbox of the value bst + bstl, read as an address list,
// satisfies some key, else 0.
int32_t process_address_(LOC_mm_eval_function *state, const bigvstring *bst, const bigvstringl *bstl);
// 1 when the chosen parts of the mailbox satisfy some key, else 0.
int32_t process_mailbox_(LOC_mm_eval_function *state, const ap_mailbox *mbox);

// A header name made ready for looking up its lines.  For the three
// catch-all types prefix holds the blank-compressed name and a colon.
struct mm_header_name {
    he_line_types type;
    bool catch_all;
    bigvstring prefix;
};

// Prepares name (length bytes) for mm_first_line / mm_line_value.
void mm_prepare_header_name(mm_header_name *n, const char *name, int32_t length);
// The first line of the name in the header store, or the next one after
// line (null to start); null when no line is left.  A catch-all name
// takes only lines whose text begins with its prefix, ASCII letters
// compared without regard to case.
const he_line_buffer *mm_next_line(const mm_header_name &n, he_line_buffer *const *header,
                                   const he_line_buffer *line);
// The value of a line found for the name: for a catch-all the text after
// the colon with leading blanks and tabs skipped, copied into *value;
// otherwise the line's ltext.  The continuation chain is the line's lover.
const bigvstring *mm_line_value(const mm_header_name &n, const he_line_buffer *line, bigvstring *value);

// The current header store of the submission context.
inline he_line_buffer *const *mm_current_header(const mm_context *c) {
    return c->mm_message_header[c->mm_readwhich == 1 ? 1 : 0];
}

}  // namespace vorl::sieve

#endif
