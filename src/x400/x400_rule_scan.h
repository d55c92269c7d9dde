// x400_rule_scan.h - the reader of address-mapping rule templates that
// both conversion directions share.
//
// A template is read from three sources: the output of the last site
// routine (read first while unread), the output of the last mapping call,
// then the template itself.  "$" introduces a control: digits gather a
// number, "$$" is a dollar, and every other control belongs to the
// engine, which is plugged in as a small table of routines.  The scanner
// runs the mapping and site-routine calls and makes the checks at the end;
// the engine inserts text into its own places and completes the rule.
//
// Trace text goes to the stream in trace (null: no trace), each new line
// opened by the debug output's date-time stamp.
#ifndef VORL_X400_RULE_SCAN_H
#define VORL_X400_RULE_SCAN_H

#include <cstdio>
#include <string_view>

#include "vorl/unixdb/database.h"
#include "vorl/x400/rules.h"

namespace vorl_x400_rules {

// Scanner states; engines number their argument states from
// first_argument_state.
enum rule_scanplace : int32_t { innormal = 0, indollar = 1, innumber = 2, first_argument_state = 3 };

enum class control_result { done, failed, not_control };

struct rule_scan;

struct rule_scan_engine {
    int32_t mapping_place; // the engine's numbers of the two call places
    int32_t user_place;
    // A control after "$" (never a digit or "$"); narg holds the number.
    control_result (*control)(rule_scan &s, char c);
    // A character read in the engine's argument state (the scanner is back
    // in innormal unless the routine moves it on).
    bool (*argument)(rule_scan &s, int32_t state, char c);
    // Ordinary template text for the current insert place.
    void (*append)(rule_scan &s, std::string_view text);
    // Pending work before the end checks (may fail the template).
    bool (*before_end)(rule_scan &s);
};

struct rule_scan {
    const rule_scan_engine *engine;
    void *ctx; // the engine's own state
    vstring template_;
    int32_t i;
    vstring mtemplate;
    int32_t m;
    vstring utemplate;
    int32_t k;
    int32_t scanplace;
    int32_t narg;
    int32_t insertplace;
    int32_t oldinsertplace;
    vstring mapping; // the gathered call texts
    vstring user;
    x400_find_and_apply_mapping_routine find_and_apply_mapping;
    // Finds a site routine: os_find_image_symbol_v unless the caller
    // plugs another after rule_scan_start.
    boolean (*find_routine)(const vstring *library, const vstring *symbol, void **address, int32_t *status);
    bool backward;
    bool envelope;
    bool found;
    FILE *trace;
    bool trace_line_open;
};

// A fresh scanner for one template; insertplace is the engine's first place.
void rule_scan_start(rule_scan &s, const rule_scan_engine *engine, void *ctx, const vstring &template_,
                     int32_t first_place, x400_find_and_apply_mapping_routine mapping, bool backward,
                     bool envelope, FILE *trace);

// Reads the template to its end.  True when it is still succeeding after
// the end checks; the engine then completes it.
bool rule_scan_run(rule_scan &s);

// Fails the template with the trace text.
bool rule_scan_fail(rule_scan &s, std::string_view why);

// Opens a mapping ('{') or site-routine ('[') call when one may open now:
// the insert place is neither call text and no call output is unread.
// False when it may not; the caller then inserts the character itself.
bool rule_scan_open_call(rule_scan &s, char which);

// Appends text to a counted string, cut silently at its capacity; with
// quote "$" goes before every character of quote_set.
void rule_append(vstring &dst, std::string_view text, std::string_view quote_set = {});

// Trace text (nothing without a trace stream); a line feed closes a line.
void rule_trace(rule_scan &s, std::string_view text);
void rule_trace_to(FILE *trace, bool &line_open, std::string_view text);

// Fetches the next entry stored under key: the first with first set, else
// the next one of context.  Traces 'Rewrite: "key" - "template"' or
// 'Rewrite: "key" - failed'.
bool rule_fetch(os_databases database, const vstring &key, bool first, os_search_context context,
                vstring &template_, FILE *trace, bool &line_open);

inline std::string_view text(const vstring &v) { return {v.body, static_cast<size_t>(v.length)}; }

} // namespace vorl_x400_rules

#endif
