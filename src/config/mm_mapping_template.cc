// mm_mapping_template.cc - the template language of mapping entries.
//
// process_pattern interprets the template of a matched entry: it inserts
// the captures, tests the caller's input flags, sets result flags and the
// after-action, and runs the constructs (general database lookups,
// expressions, site routines, mapping calls, sequence numbers, random
// tests, URL lookups).  A construct collects its text, with "$" sequences
// active, into its own buffer until its closing character; its result is
// then read like template text, before the rest of the template.
//
// Safety rules on top of the language:
//   - While a result is being read, the routine, sequence, expression and
//     URL openers do not open (they set their flag), so data found in a
//     directory, a database or a routine never loads code, creates files
//     or runs expressions.
//   - The image and routine names of a routine call and the file name of
//     a sequence number must come from the template's own text: a capture
//     or result character inside them fails the entry.
//   - A routine's result length is held to 0..252.
//   - Mapping calls nest at most kMappingCallDepthLimit deep, and at most
//     kMappingCallBudget of them run under one outside application.
//   - A capture or result character that lands in a URL lookup's text is
//     made safe for where it lands: in an "ldap:" URL escaped for the URL
//     part it falls in, as in channel URL templates; in a file URL a "/",
//     a NUL or a "." that begins a path segment fails the entry, so text
//     from the probe never walks the file tree.
// "$+1P" appends the submission context's protocol delay in decimal; with
// no context the template ends there without a match mark.  A URL lookup
// needs a submission context (without one the opener sets flag "]"); it
// opens the text in configuration mode, reads one line (none is an empty
// result) and closes the URL context keeping its type.
//
// Interface (mm_mapping_engine.h): process_pattern.
// Diagnostics: debug lines when mm_environment.debug is above 2, as the
// texts below show; nothing is reported to the caller.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "config/mm_mapping_engine.h"
#include "config/template_lookups.h"
#include "util/charset.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "vorl/os/names.h"
#include "vorl/os/share.h"
#include "vorl/sieve/expr.h"
#include "vorl/sieve/filter.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/debug.h"
#include "vorl/util/number.h"
#include "vorl/util/random.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

constexpr int32_t kCap = VSTRING_CAPACITY;
constexpr int32_t kKinds = inurl - ingeneral + 1;
constexpr int32_t kUntainted = kCap + 1;
constexpr int32_t kUrlLine = 8191;  // the longest URL line taken

// Whether a URL text (after an opening double quote) is an LDAP URL.
bool ldap_url(std::string_view t) {
    if (!t.empty() && t.front() == '"') t.remove_prefix(1);
    constexpr std::string_view kLdap = "ldap:";
    if (t.size() < kLdap.size()) return false;
    for (size_t i = 0; i < kLdap.size(); ++i)
        if (lower_case(static_cast<unsigned char>(t[i])) != kLdap[i]) return false;
    return true;
}

int idx(places p) { return p - ingeneral; }

char closer(places p) {
    switch (p) {
    case ingeneral: return '}';
    case inexpression: return '\'';
    case inroutine: return ']';
    case inmapping: return '|';
    case insequence: return '#';
    case inrandom: return '?';
    case inurl: return '[';
    default: return '\0';
    }
}

char opener_flag(places p) {
    switch (p) {
    case ingeneral: return '{';
    case inexpression: return '`';
    case inroutine: return '[';
    case inmapping: return '|';
    case insequence: return '#';
    case inrandom: return '?';
    default: return ']';
    }
}

// Kinds that may not open while a result is read.
bool guarded(places p) { return p == inroutine || p == insequence || p == inexpression || p == inurl; }

std::string_view text(const vstring &v) { return {v.body, static_cast<size_t>(std::clamp(v.length, 0, kCap))}; }

void set_text(vstring *v, std::string_view s) {
    const size_t n = std::min<size_t>(s.size(), kCap);
    if (n > 0) std::memcpy(v->body, s.data(), n);  // an empty view may have no data
    v->length = static_cast<int32_t>(n);
    v->body[n] = '\0';
}

bool success_flags(const charset &f) {
    return charset_has(&f, 'Y') || charset_has(&f, 'y') || charset_has(&f, 'T') || charset_has(&f, 't');
}

class Interpreter {
  public:
    Interpreter(mapping_application *app, std::string_view tmpl) : app_(app), tmpl_(tmpl) {
        app_->new_target.length = 0;
        app_->new_target.body[0] = '\0';
        for (int i = 0; i < kKinds; ++i) taint_[i] = kUntainted;
    }

    void run() {
        char c;
        bool from_result;
        while (!app_->failed) {
            if (!next(&c, &from_result)) {
                if (app_->match_count <= 32) charset_add(app_->flags, static_cast<unsigned char>(app_->match_count));
                app_->match_count += 1;
                return;
            }
            step(c, from_result);
            if (stopped_) return;
        }
    }

  private:
    mapping_application *app_;
    std::string_view tmpl_;
    size_t tpos_ = 0;
    mode_types mode_ = modenormal;
    format_types format_ = asis;
    places state_ = innormal, previous_state_ = innormal;
    places out_state_ = innormal, previous_out_state_ = innormal;
    bool arg_given_ = false, arg_digits_ = false, stopped_ = false;
    bool url_unsafe_ = false;  // probe text in the URL could leave its directory
    int32_t arg_value_ = 1, arg_sign_ = 1, number_ = 0;
    vstring lookup_[kKinds];
    int32_t taint_[kKinds];  // first position of probe-derived text in lookup_
    vstring result_[kKinds];
    int32_t rpos_[kKinds] = {};

    // The next input character: the result being read, else the template.
    bool next(char *c, bool *from_result) {
        for (;;) {
            if (out_state_ == innormal) {
                if (tpos_ >= tmpl_.size()) return false;
                *c = tmpl_[tpos_++];
                *from_result = false;
                return true;
            }
            const int k = idx(out_state_);
            if (rpos_[k] < result_[k].length) {
                *c = result_[k].body[rpos_[k]++];
                *from_result = true;
                return true;
            }
            out_state_ = previous_out_state_;
            previous_out_state_ = innormal;
        }
    }

    void fail(const char *line) {
        if (engine_debug()) debug_write_line("%s", line);
        app_->failed = true;
    }
    void fail(const char *line, std::string_view detail) {
        if (engine_debug()) debug_write_line(line, static_cast<int>(detail.size()), detail.data());
        app_->failed = true;
    }

    void set_flag(char c) { charset_add(app_->flags, static_cast<unsigned char>(c)); }

    void cat(char c, bool tainted) {
        if (format_ == forcetoupper) c = static_cast<char>(upper_case(static_cast<unsigned char>(c)));
        if (format_ == forcetolower) c = static_cast<char>(lower_case(static_cast<unsigned char>(c)));
        vstring *b = state_ == innormal ? &app_->new_target : &lookup_[idx(state_)];
        if (b->length >= kCap) return;
        if (tainted && state_ != innormal) taint_[idx(state_)] = std::min(taint_[idx(state_)], b->length);
        if (tainted && state_ == inurl) return cat_url_value(b, c);
        b->body[b->length++] = c;
        b->body[b->length] = '\0';
    }

    // A character from the probe into a URL text: escaped for an LDAP URL;
    // in a file URL one that could leave the named directory marks the URL
    // unsafe.
    void cat_url_value(vstring *b, char c) {
        std::string url(text(*b));
        if (ldap_url(url)) {
            append_url_substitution(url, std::string_view(&c, 1));
            set_text(b, url);
            return;
        }
        if (c == '/' || c == '\0' || (c == '.' && (url.empty() || url.back() == '/'))) url_unsafe_ = true;
        b->body[b->length++] = c;
        b->body[b->length] = '\0';
    }

    void cat_capture(int32_t n) {
        vstringl *node = app_->wild_array;
        for (int32_t i = 0; node != nullptr && i < n; ++i) node = node->link;
        if (node == nullptr) return;
        for (char c : text(node->val)) cat(c, true);
    }

    void cat_decimal(int32_t n) {
        char digits[16];
        const int k = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(n));
        for (int i = 0; i < k; ++i) cat(digits[i], false);
    }

    void reset_arg() {
        arg_given_ = arg_digits_ = false;
        arg_value_ = 1;
        arg_sign_ = 1;
    }

    void step(char c, bool from_result) {
        switch (mode_) {
        case modenormal:
            if (c == '$') {
                mode_ = modedollar;
            } else if (state_ != innormal && c == closer(state_)) {
                close_construct();
            } else {
                cat(c, from_result);
            }
            return;
        case modedollar: dollar(c, from_result, false, 1); return;
        case modenumber:
            if (c >= '0' && c <= '9') {
                number_ = (number_ * 10 + (c - '0')) % 1000000;
            } else if (c == '\'') {
                mode_ = modenormal;
                cat_capture(number_);
            } else {
                fail("  Invalid numeric terminator.\n");
            }
            return;
        case modetestset:
        case modetestclear: {
            const bool present = charset_has(&app_->original_flags, static_cast<unsigned char>(c));
            const bool set_test = mode_ == modetestset;
            mode_ = modenormal;
            if (set_test && !present) {
                if (engine_debug()) debug_write_line("  Flag %c clear when it should be set.\n", c);
                app_->failed = true;
            } else if (!set_test && present) {
                if (engine_debug()) debug_write_line("  Flag %c set when it should be clear.\n", c);
                app_->failed = true;
            }
            return;
        }
        case modearg:
            if (c >= '0' && c <= '9') {
                if (!arg_digits_) arg_value_ = 0;
                arg_digits_ = true;
                arg_value_ = (arg_value_ * 10 + (c - '0')) % 1000000;
                return;
            }
            dollar(c, from_result, true, arg_value_ * arg_sign_);
            return;
        }
    }

    // The character after "$", with the argument when one was given.
    void dollar(char c, bool from_result, bool has_arg, int32_t arg) {
        mode_ = modenormal;
        reset_arg();
        switch (c) {
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': cat_capture(c - '0'); return;
        case '\'':
            mode_ = modenumber;
            number_ = 0;
            return;
        case '$': case ' ': case '\t': cat(c, from_result); return;
        case '\\': format_ = forcetolower; return;
        case '^': format_ = forcetoupper; return;
        case '_': format_ = asis; return;
        case ':': mode_ = modetestset; return;
        case ';': mode_ = modetestclear; return;
        case 'E': case 'e': app_->after_action = after_exit; return;
        case 'C': case 'c': app_->after_action = after_continue; return;
        case 'L': case 'l': app_->after_action = after_loop; return;
        case 'R': case 'r':
            if (!has_arg) app_->after_action = after_restart;
            else if (arg == 1) app_->after_action = after_repeat;
            else set_flag(c);
            return;
        case 'P': case 'p':
            if (has_arg && arg == 1) {
                // Without a submission context there is no protocol delay
                // to give: the template ends here without a mark.
                if (app_->context == nullptr) stopped_ = true;
                else cat_decimal(app_->context->mm_protocol_delay);
            } else if (has_arg && arg == 2) {
                app_->after_action = after_repeat;
            } else {
                set_flag(c);
            }
            return;
        case 'W': case 'w': {
            vstring u{};
            catuniquestring(&u);
            for (char x : text(u)) cat(x, false);
            return;
        }
        case '+': case '-':
            mode_ = modearg;
            arg_given_ = true;
            arg_sign_ = c == '-' ? -1 : 1;
            return;
        case '{': open_or_flag(ingeneral); return;
        case '}':
            if (state_ == ingeneral) cat('}', from_result);
            else set_flag('}');
            return;
        case '`':
            if (state_ == inexpression) cat('`', from_result);
            else open_or_flag(inexpression);
            return;
        case '[': open_or_flag(inroutine); return;
        case ']':
            if (state_ == inroutine) cat(']', from_result);
            else open_or_flag(inurl);
            return;
        case '|': inside_or_open(inmapping, c, from_result); return;
        case '#': inside_or_open(insequence, c, from_result); return;
        case '?': inside_or_open(inrandom, c, from_result); return;
        default: set_flag(c); return;
        }
    }

    void inside_or_open(places kind, char c, bool from_result) {
        if (state_ == kind) cat(c, from_result);
        else open_or_flag(kind);
    }

    bool can_open(places kind) const {
        if (state_ == kind || previous_state_ != innormal) return false;
        if (kind == inrandom) return true;
        if (out_state_ == kind || previous_out_state_ != innormal) return false;
        if (guarded(kind) && out_state_ != innormal) return false;
        if (kind == inurl && app_->context == nullptr) return false;
        return true;
    }

    void open_or_flag(places kind) {
        if (!can_open(kind)) {
            set_flag(opener_flag(kind));
            return;
        }
        previous_state_ = state_;
        state_ = kind;
        lookup_[idx(kind)].length = 0;
        lookup_[idx(kind)].body[0] = '\0';
        taint_[idx(kind)] = kUntainted;
        if (kind == inurl) url_unsafe_ = false;
    }

    void close_construct() {
        const places kind = state_;
        state_ = previous_state_;
        previous_state_ = innormal;
        vstring &res = result_[idx(kind)];
        res.length = 0;
        res.body[0] = '\0';
        evaluate(kind, text(lookup_[idx(kind)]), taint_[idx(kind)], &res);
        if (app_->failed || res.length <= 0) return;
        previous_out_state_ = out_state_;
        out_state_ = kind;
        rpos_[idx(kind)] = 0;
    }

    void evaluate(places kind, std::string_view t, int32_t taint, vstring *res) {
        switch (kind) {
        case ingeneral: general(t, res); return;
        case inexpression: expression(t, res); return;
        case inroutine: routine(t, taint, res); return;
        case inmapping: mapping(t, res); return;
        case insequence: sequence(t, taint, res); return;
        case inrandom: random_test(t); return;
        default: url(t, res); return;
        }
    }

    void general(std::string_view t, vstring *res) {
        if (engine_debug()) debug_write_line("  General database lookup for \"%.*s\" ->\n", int(t.size()), t.data());
        if (general_database_lookup(t, res) != 1) return fail("    Lookup failed.\n");
        if (engine_debug())
            debug_write_line("    Lookup succeeded, result \"%.*s\".\n", int(res->length), res->body);
    }

    void expression(std::string_view t, vstring *res) {
        if (engine_debug()) debug_write_line("  Expression parse of \"%.*s\" ->\n", int(t.size()), t.data());
        vstring reason{};
        switch (evaluate_expression(t, mm_environment.debug - 2, res, &reason)) {
        case expression_outcome::parse_failed: return fail("    Parse failed: %.*s\n", text(reason));
        case expression_outcome::evaluation_failed: return fail("    Evaluation failed: %.*s\n", text(reason));
        case expression_outcome::evaluated: break;
        }
        if (engine_debug())
            debug_write_line("    Evaluation succeeded, result \"%.*s\".\n", int(res->length), res->body);
    }

    void routine(std::string_view t, int32_t taint, vstring *res) {
        const size_t c1 = t.find(',');
        if (c1 == std::string_view::npos || c1 == 0)
            return fail("  Cannot extract filename from \"%.*s\", mapping failed.\n", t);
        const size_t c2 = t.find(',', c1 + 1);
        if (c2 == std::string_view::npos || c2 == c1 + 1)
            return fail("  Cannot extract symbol from \"%.*s\", mapping entry failed.\n", t);
        if (c2 + 1 >= t.size()) return fail("  Cannot extract argument from \"%.*s\", mapping entry failed.\n", t);
        const std::string_view file = t.substr(0, c1), symbol = t.substr(c1 + 1, c2 - c1 - 1),
                               arg = t.substr(c2 + 1);
        if (static_cast<size_t>(taint) < c2)
            return fail("  Routine name taken from the probe in \"%.*s\", mapping entry failed.\n", t);
        if (engine_debug())
            debug_write_line("  User routine call: %.*s\\%.*s(%.*s) ->\n", int(file.size()), file.data(),
                             int(symbol.size()), symbol.data(), int(arg.size()), arg.data());
        const routine_call r = call_site_routine(file, symbol, arg);
        if (r.outcome == routine_outcome::not_found)
            return fail("    Failed; routine not found: %.*s\n", r.status == OS_IMAGE_SYMBOL_NO_LIBRARY
                                                                   ? "image cannot be loaded"
                                                                   : "symbol not found in image");
        if (r.outcome == routine_outcome::refused) return fail("    Failed, user routine returned FALSE\n");
        set_text(res, text(r.result));
        if (engine_debug()) debug_write_line("    Returned \"%.*s\".\n", int(res->length), res->body);
    }

    void mapping(std::string_view t, vstring *res) {
        const size_t semi = t.find(';');
        if (semi == 0 || t.empty())
            return fail("  Cannot extract mapping name from \"%.*s\", mapping failed.\n", t);
        if (semi == std::string_view::npos)
            return fail("  Cannot extract symbol from \"%.*s\", mapping entry failed.\n", t);
        const std::string_view name = t.substr(0, semi), arg = t.substr(semi + 1);
        if (engine_debug())
            debug_write_line("  Recursive mapping call: %.*s(%.*s) ->\n", int(name.size()), name.data(),
                             int(arg.size()), arg.data());
        if (app_->depth + 1 > kMappingCallDepthLimit)
            return fail("    Failed; mapping calls nested more than 16 deep\n");
        if (++*app_->calls > kMappingCallBudget) return fail("    Failed; more than 1000 mapping calls\n");
        vstring vname{}, varg{};
        set_text(&vname, name);
        set_text(&varg, arg);
        const int32_t table = mm_find_mapping(&vname);
        if (table < 1) return fail("    Failed; mapping not found\n");
        charset mapping_flags = app_->original_flags;
        vstring out{};
        apply_mapping_at_depth(app_->context, &varg, table, &out, &mapping_flags, app_->depth + 1, app_->calls);
        if (!success_flags(mapping_flags)) return fail("    Mapping applied and failed\n");
        set_text(res, text(out));
        if (engine_debug()) debug_write_line("    Succeeded and returned \"%.*s\".\n", int(res->length), res->body);
    }

    void sequence(std::string_view t, int32_t taint, vstring *res) {
        const sequence_fields f = split_sequence(t);
        if (f.name.empty()) return fail("  Cannot extract sequence name from \"%.*s\", mapping failed.\n", t);
        if (static_cast<size_t>(taint) < f.name.size())
            return fail("  Sequence name taken from the probe in \"%.*s\", mapping entry failed.\n", t);
        if (engine_debug())
            debug_write_line("  Sequence lookup for \"%.*s\" ->\n", int(f.name.size()), f.name.data());
        vstring vfile{};
        set_text(&vfile, f.name);
        const int32_t number = os_get_sequence_number(&vfile, 1, TRUE);
        if (number < 0) return fail("    Lookup failed.\n");
        if (engine_debug()) debug_write_line("    Succeeded, result: %d\n", static_cast<int>(number));
        switch (format_sequence(number, f, res)) {
        case 1: return fail("  Cannot extract radix from \"%.*s\", seq # failed.\n", t);
        case 2: return fail("  Cannot extract width from \"%.*s\", seq # failed.\n", t);
        default: break;
        }
    }

    void url(std::string_view t, vstring *res) {
        constexpr const char *kFailed = "  URL resolution of %.*s failed.\n";
        if (url_unsafe_) {
            if (engine_debug())
                debug_write_line("  URL path taken from the probe in %.*s.\n", int(t.size()), t.data());
            return fail(kFailed, t);
        }
        vstring v{};
        set_text(&v, t);
        int32_t uind = 0;
        if (mmc_open_url(app_->context, &uind, &v, MM_URL_CONFIG_MODE) <= 0) return fail(kFailed, t);
        bigvstring line;
        line.length = 0;
        if (mmc_read_url(uind, &line) != 1) line.length = 0;
        mmc_close_url(uind, mm_url_same);
        const int32_t n = std::clamp<int32_t>(line.length, 0, kUrlLine);
        set_text(res, std::string_view(line.body, static_cast<size_t>(n)));
    }

    void random_test(std::string_view t) {
        vstring v{};
        set_text(&v, t);
        int32_t ptr = 1;
        double p = 0;
        const charset blank = charset_of(" ");
        if (!getreal(&v, &ptr, &p, &blank)) return fail("  Cannot read real value from \"%.*s\", mapping failed.\n", t);
        int32_t seed = -1;
        const double value = simplerandom(&seed) * 100.0;
        if (engine_debug()) debug_write_line("  Percentage: % .5E, random value generated: % .5E\n", p, value);
        if (value > p) return fail("  Operation failed randomly.\n");
        if (engine_debug()) debug_write_line("  Operation succeeded randomly.\n");
    }
};

}  // namespace

void process_pattern(mapping_application *app, std::string_view tmpl) {
    Interpreter interpreter(app, tmpl);
    interpreter.run();
}

}  // namespace vorl::config
