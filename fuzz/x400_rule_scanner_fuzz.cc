// x400_rule_scanner_fuzz.cc - arbitrary text as a rule template.
//
// The engine here is the smallest one that reaches every path of the
// reader: "&" and "!" take a number or a one-digit argument, "{" and "[["
// open the calls, "F" fails, and the mapping call echoes its input (so
// that call output is read back as template text), or refuses when the
// mapping's name is "no".  Every call text and output must stay within
// its 252 characters and a template of n characters must end within a
// bounded number of steps (call output is read once per call).  Site
// routines never load from the input's library names: the only routine
// is "twice", here, which doubles its argument and claims 400 characters
// when that does not fit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "x400/x400_rule_scan.h"

using namespace vorl_x400_rules;

namespace {

enum { out_place = 0, map_place = 1, user_place = 2 };
enum { number_state = first_argument_state, flag_state };

std::string output;

void put(rule_scan &s, std::string_view t) {
    if (s.insertplace == map_place)
        rule_append(s.mapping, t, "$");
    else if (s.insertplace == user_place)
        rule_append(s.user, t);
    else if (output.size() < 4096)
        output.append(t);
}

control_result on_control(rule_scan &s, char c) {
    if (c == '&' || c == '!') {
        if (s.narg < 0) s.scanplace = number_state;
        else put(s, std::to_string(s.narg));
        return control_result::done;
    }
    if (c == 'F') return rule_scan_fail(s, " [F]") ? control_result::done : control_result::failed;
    if (c == '{') {
        if (!rule_scan_open_call(s, '{')) put(s, "{");
        return control_result::done;
    }
    if (c == '[') {
        s.scanplace = flag_state;
        return control_result::done;
    }
    return control_result::not_control;
}

bool on_argument(rule_scan &s, int32_t state, char c) {
    if (state == number_state) {
        if (c < '0' || c > '9') return rule_scan_fail(s, " [bad argument]");
        put(s, std::string(1, c));
        return true;
    }
    if (c != '[') return rule_scan_fail(s, " [bogus flag]");
    if (!rule_scan_open_call(s, '[')) put(s, "[");
    return true;
}

boolean echo(const vstring *name, const vstring *input, vstring *out, const charset *) {
    if (name->length == 2 && name->body[0] == 'n' && name->body[1] == 'o') return FALSE;
    *out = *input;
    return TRUE;
}

boolean twice(const char *arg, const int32_t *len, char *result, int32_t *result_length) {
    int32_t n = 0;
    for (int r = 0; r < 2; ++r)
        for (int32_t j = 0; j < *len && n < 252; ++j) result[n++] = arg[j];
    *result_length = 2 * *len > 252 ? 400 : n;
    return TRUE;
}

boolean find_twice(const vstring *, const vstring *symbol, void **address, int32_t *status) {
    const bool found = symbol->length == 5 && std::string(symbol->body, 5) == "twice";
    *address = found ? reinterpret_cast<void *>(&twice) : nullptr;
    *status = found ? 1 : 4;
    return found;
}

const rule_scan_engine engine = {map_place, user_place, on_control, on_argument, put, nullptr};

void check(const rule_scan &s) {
    for (const vstring *v : {&s.mapping, &s.user, &s.mtemplate, &s.utemplate})
        if (v->length < 0 || v->length > VSTRING_CAPACITY) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vstring t;
    t.length = static_cast<int32_t>(size > VSTRING_CAPACITY ? VSTRING_CAPACITY : size);
    for (int32_t n = 0; n < t.length; ++n) t.body[n] = static_cast<char>(data[n]);
    t.body[t.length] = '\0';
    output.clear();
    static rule_scan s;
    rule_scan_start(s, &engine, nullptr, t, out_place, echo, false, false, nullptr);
    s.find_routine = find_twice;
    rule_scan_run(s);
    check(s);
    return 0;
}
