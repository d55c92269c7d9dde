// x400_rule_scan.cc - reading rule templates: the three text sources, the
// "$" states and numbers, the mapping and site-routine calls and the end
// checks, with the trace lines they write.

#include "x400_rule_scan.h"

#include <cstring>

#include "vorl/os/debug.h"
#include "vorl/os/share.h"
#include "vorl/util/strings.h"

namespace vorl_x400_rules {

namespace {

constexpr int32_t number_limit = 1000000;

void set_empty(vstring &v) {
    v.length = 0;
    v.body[0] = '\0';
}

void set_text(vstring &v, std::string_view t) {
    set_empty(v);
    rule_append(v, t);
}

// The next character of the template, from the unread call output first.
bool next_char(rule_scan &s, char &c) {
    if (s.k < s.utemplate.length) {
        c = s.utemplate.body[s.k++];
    } else if (s.m < s.mtemplate.length) {
        c = s.mtemplate.body[s.m++];
    } else if (s.i < s.template_.length) {
        c = s.template_.body[s.i++];
    } else {
        return false;
    }
    return true;
}

void add_flag(charset &flags, char c) {
    const auto u = static_cast<unsigned char>(c);
    flags.bits[u / 32] |= 1u << (u % 32);
}

void trace_quoted(rule_scan &s, std::string_view t) {
    rule_trace(s, "\"");
    rule_trace(s, t);
    rule_trace(s, "\"");
}

bool close_mapping(rule_scan &s) {
    s.insertplace = s.oldinsertplace;
    const std::string_view gathered = text(s.mapping);
    const size_t comma = gathered.find(',');
    if (comma == std::string_view::npos) return rule_scan_fail(s, " [Failed; no mapping argument specified]");
    vstring name, input;
    set_text(name, gathered.substr(0, comma));
    set_text(input, gathered.substr(comma + 1));
    charset flags{};
    flags.count = 8;
    add_flag(flags, s.backward ? 'R' : 'F');
    add_flag(flags, s.envelope ? 'E' : 'B');
    rule_trace(s, "Mapping: name = ");
    trace_quoted(s, text(name));
    rule_trace(s, ", input = ");
    trace_quoted(s, text(input));
    rule_trace(s, " - ");
    set_empty(s.mtemplate);
    s.m = 0;
    vstring out;
    set_empty(out);
    if (s.find_and_apply_mapping == nullptr || !s.find_and_apply_mapping(&name, &input, &out, &flags)) {
        rule_trace(s, "[failed]");
        s.found = false;
        return false;
    }
    if (out.length < 0 || out.length > VSTRING_CAPACITY) out.length = out.length < 0 ? 0 : VSTRING_CAPACITY;
    set_text(s.mtemplate, text(out));
    rule_trace(s, text(s.mtemplate));
    return true;
}

void fail_quoted(rule_scan &s, std::string_view head, std::string_view gathered) {
    rule_trace(s, head);
    trace_quoted(s, gathered);
    rule_trace(s, "]");
    s.found = false;
}

bool close_user(rule_scan &s) {
    s.insertplace = s.oldinsertplace;
    const std::string_view gathered = text(s.user);
    const size_t c1 = gathered.find(',');
    if (c1 == std::string_view::npos) {
        fail_quoted(s, " [Failed, cannot extract symbol from ", gathered);
        return false;
    }
    size_t c2 = gathered.find(',', c1 + 1);
    if (c2 == std::string_view::npos) c2 = gathered.size();
    if (c2 + 1 >= gathered.size()) {
        fail_quoted(s, " [Failed, cannot extract argument from ", gathered);
        return false;
    }
    vstring file, symbol;
    set_text(file, gathered.substr(0, c1));
    set_text(symbol, gathered.substr(c1 + 1, c2 - c1 - 1));
    const std::string_view argument = gathered.substr(c2 + 1);
    void *address = nullptr;
    int32_t status = 0;
    if (!s.find_routine(&file, &symbol, &address, &status) || address == nullptr) {
        vstring why;
        set_text(why, " [Failed; routine not found, error: ");
        caterrormessage(&why, status, false);
        rule_append(why, "]");
        return rule_scan_fail(s, text(why));
    }
    rule_trace(s, "User routine call: ");
    rule_trace(s, text(file));
    rule_trace(s, "\\");
    rule_trace(s, text(symbol));
    rule_trace(s, "(");
    rule_trace(s, argument);
    rule_trace(s, ") ->");
    auto routine = reinterpret_cast<x400_user_routine>(address);
    char arg[VSTRING_CAPACITY + 2];
    std::memcpy(arg, argument.data(), argument.size());
    arg[argument.size()] = '\0';
    const int32_t arg_length = static_cast<int32_t>(argument.size());
    // Room beyond the 252 characters, so that a routine writing a little
    // past its stated buffer does not reach the scanner's state.
    char result[VSTRING_CAPACITY + 64] = {};
    int32_t result_length = 0;
    set_empty(s.utemplate);
    s.k = 0;
    if (!routine(arg, &arg_length, result, &result_length))
        return rule_scan_fail(s, " [Failed, user routine returned FALSE]");
    if (result_length < 0) return rule_scan_fail(s, " [Failed, user routine returned a negative length]");
    if (result_length > VSTRING_CAPACITY) result_length = VSTRING_CAPACITY;
    set_text(s.utemplate, std::string_view(result, static_cast<size_t>(result_length)));
    rule_trace(s, " returned ");
    trace_quoted(s, text(s.utemplate));
    return true;
}

bool in_call_place(const rule_scan &s) {
    return s.insertplace == s.engine->mapping_place || s.insertplace == s.engine->user_place;
}

// One character in state indollar.
bool dollar_char(rule_scan &s, char c) {
    if (c >= '0' && c <= '9') {
        s.scanplace = innumber;
        if (s.narg < 0) s.narg = 0;
        if (s.narg > number_limit) return rule_scan_fail(s, " [Failed; number too large]");
        s.narg = s.narg * 10 + (c - '0');
        s.scanplace = indollar;
        return true;
    }
    s.scanplace = innormal;
    if (c == '$') {
        s.engine->append(s, "$");
        return true;
    }
    switch (s.engine->control(s, c)) {
    case control_result::done: return true;
    case control_result::failed: s.found = false; return false;
    case control_result::not_control: break;
    }
    const char one[1] = {c};
    s.engine->append(s, std::string_view(one, 1));
    return true;
}

bool normal_char(rule_scan &s, char c) {
    if (c == '$') {
        s.scanplace = indollar;
        s.narg = -1;
        return true;
    }
    if (c == ']' && s.insertplace == s.engine->user_place) return close_user(s);
    if (c == '}' && s.insertplace == s.engine->mapping_place) return close_mapping(s);
    const char one[1] = {c};
    s.engine->append(s, std::string_view(one, 1));
    return true;
}

} // namespace

void rule_append(vstring &dst, std::string_view t, std::string_view quote_set) {
    for (char c : t) {
        if (!quote_set.empty() && quote_set.find(c) != std::string_view::npos) {
            if (dst.length + 2 > VSTRING_CAPACITY) break;
            dst.body[dst.length++] = '$';
        }
        if (dst.length >= VSTRING_CAPACITY) break;
        dst.body[dst.length++] = c;
    }
    dst.body[dst.length] = '\0';
}

void rule_trace_to(FILE *trace, bool &line_open, std::string_view t) {
    if (trace == nullptr) return;
    while (!t.empty()) {
        if (!line_open) {
            os_write_datetime(trace, false);
            line_open = true;
        }
        const size_t lf = t.find('\n');
        const size_t n = lf == std::string_view::npos ? t.size() : lf + 1;
        fwrite(t.data(), 1, n, trace);
        if (lf != std::string_view::npos) line_open = false;
        t.remove_prefix(n);
    }
}

void rule_trace(rule_scan &s, std::string_view t) { rule_trace_to(s.trace, s.trace_line_open, t); }

bool rule_scan_fail(rule_scan &s, std::string_view why) {
    rule_trace(s, why);
    s.found = false;
    return false;
}

void rule_scan_start(rule_scan &s, const rule_scan_engine *engine, void *ctx, const vstring &template_,
                     int32_t first_place, x400_find_and_apply_mapping_routine mapping, bool backward,
                     bool envelope, FILE *trace) {
    s.engine = engine;
    s.ctx = ctx;
    set_text(s.template_, text(template_));
    s.i = 0;
    set_empty(s.mtemplate);
    s.m = 0;
    set_empty(s.utemplate);
    s.k = 0;
    s.scanplace = innormal;
    s.narg = -1;
    s.insertplace = first_place;
    s.oldinsertplace = first_place;
    set_empty(s.mapping);
    set_empty(s.user);
    s.find_and_apply_mapping = mapping;
    s.find_routine = os_find_image_symbol_v;
    s.backward = backward;
    s.envelope = envelope;
    s.found = true;
    s.trace = trace;
    s.trace_line_open = false;
}

bool rule_scan_open_call(rule_scan &s, char which) {
    if (in_call_place(s) || s.k < s.utemplate.length || s.m < s.mtemplate.length) return false;
    s.oldinsertplace = s.insertplace;
    if (which == '{') {
        s.insertplace = s.engine->mapping_place;
        set_empty(s.mapping);
    } else {
        s.insertplace = s.engine->user_place;
        set_empty(s.user);
    }
    return true;
}

bool rule_scan_run(rule_scan &s) {
    char c;
    while (s.found && next_char(s, c)) {
        if (s.scanplace == innormal) {
            normal_char(s, c);
        } else if (s.scanplace == indollar || s.scanplace == innumber) {
            dollar_char(s, c);
        } else {
            const int32_t state = s.scanplace;
            s.scanplace = innormal;
            if (!s.engine->argument(s, state, c)) s.found = false;
        }
    }
    if (!s.found) return false;
    if (s.engine->before_end != nullptr && !s.engine->before_end(s)) {
        s.found = false;
        return false;
    }
    if (s.scanplace != innormal) return rule_scan_fail(s, " [Scan terminal state illegal]");
    if (s.insertplace == s.engine->mapping_place)
        return rule_scan_fail(s, " [Mapping terminal insert state illegal]");
    if (s.insertplace == s.engine->user_place)
        return rule_scan_fail(s, " [User routine terminal insert state illegal]");
    return true;
}

bool rule_fetch(os_databases database, const vstring &key, bool first, os_search_context context,
                vstring &template_, FILE *trace, bool &line_open) {
    vstring name = key;
    os_status_bits bits = 0;
    rule_trace_to(trace, line_open, "Rewrite: \"");
    rule_trace_to(trace, line_open, text(key));
    const int r = os_search_database(database, &name, &template_, &bits, first ? search_first : search_next, context);
    if (r != 1) {
        rule_trace_to(trace, line_open, "\" - failed\n");
        return false;
    }
    rule_trace_to(trace, line_open, "\" - \"");
    rule_trace_to(trace, line_open, text(template_));
    rule_trace_to(trace, line_open, "\"");
    return true;
}

} // namespace vorl_x400_rules
