// program_args.cc - positional parameters and options of the command line.
//
// Interface (vorl/os/program_args.h): os_set_program_args, os_get_arg,
// os_find_param, os_find_param_opt.
//
// The C library hands every initialiser of the loaded objects the process's
// argument count and vector; the one here copies them, so the list is
// there before main runs and stays as it was when the program later
// rearranges its argv (as option parsers do).  os_set_program_args
// replaces the copy.  Arguments are read as at most 252 characters.
// Nothing here reports.

#include "vorl/os/program_args.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/vstring_impl.h"

namespace {

// The recorded copy (plain data, so it is ready before any constructor).
int32_t recorded_argc = 0;
char **recorded_argv = nullptr;

// A copy of argv[0 .. argc - 1] with a null behind it, or null.
char **copy_arguments(int32_t argc, const char *const *argv) {
    char **copy = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
    if (copy == nullptr) return nullptr;
    for (int32_t i = 0; i < argc; ++i) {
        copy[i] = strdup(argv[i] == nullptr ? "" : argv[i]);
        if (copy[i] != nullptr) continue;
        for (int32_t k = 0; k < i; ++k) free(copy[k]);
        free(copy);
        return nullptr;
    }
    return copy;
}

void record_arguments(int argc, char **argv, char **) {
    if (argc <= 0 || argv == nullptr) return;
    recorded_argv = copy_arguments(argc, argv);
    recorded_argc = recorded_argv == nullptr ? 0 : argc;
}

__attribute__((section(".init_array"), used)) void (*const record_at_load)(int, char **,
                                                                          char **) = record_arguments;

int32_t argument_count() { return recorded_argv == nullptr ? 0 : recorded_argc; }

std::string_view argument(int32_t i) {
    const char *a = recorded_argv[i];
    if (a == nullptr) return {};
    return {a, strnlen(a, VSTRING_CAPACITY)};
}

bool is_option(std::string_view a) { return !a.empty() && a[0] == '-'; }

std::string_view prompt_text(const shortvstring *prompt) {
    if (prompt == nullptr) return {};
    return {prompt->body, static_cast<size_t>(vorl::text_length(*prompt))};
}

// Whether the prompt matches the argument; *value is the text after the
// "=", or null for a bare match.
bool matches(std::string_view a, std::string_view prompt, std::string_view *value, bool *bare) {
    if (prompt.empty() || a.size() < prompt.size()) return false;
    for (size_t i = 0; i < prompt.size(); ++i)
        if (convert_to_lowercase[static_cast<unsigned char>(a[i])] !=
            convert_to_lowercase[static_cast<unsigned char>(prompt[i])])
            return false;
    if (a.size() == prompt.size()) {
        *bare = true;
        return true;
    }
    if (a[prompt.size()] != '=') return false;
    *bare = false;
    *value = a.substr(prompt.size() + 1);
    return true;
}

void set_text(vstring *st, std::string_view text) {
    vorl::cs_set_bytes(st, text.data(), static_cast<int32_t>(text.size()));
    st->body[st->length] = '\0';
}

// Gives the match's result: true, and the value when there is one.
boolean take_match(std::string_view a, std::string_view prompt, vstring *out) {
    std::string_view value;
    bool bare = false;
    if (!matches(a, prompt, &value, &bare)) return FALSE;
    if (!bare) set_text(out, value);
    return TRUE;
}

}  // namespace

extern "C" {

boolean os_set_program_args(int32_t argc, const char *const *argv) {
    if (argc < 0 || argv == nullptr) argc = 0;
    char **copy = copy_arguments(argc, argv);
    if (copy == nullptr) return FALSE;
    for (int32_t i = 0; i < recorded_argc; ++i) free(recorded_argv[i]);
    free(recorded_argv);
    recorded_argv = copy;
    recorded_argc = argc;
    return TRUE;
}

boolean os_get_arg(vstring *arg, const shortvstring *prompt, int32_t pos) {
    if (arg == nullptr) return FALSE;
    const std::string_view p = prompt_text(prompt);
    const int32_t n = argument_count();
    if (p.empty()) {
        if (pos < 1 || pos >= n) return FALSE;
        set_text(arg, argument(pos));
        return TRUE;
    }
    for (int32_t i = 1; i < n; ++i)
        if (take_match(argument(i), p, arg)) return TRUE;
    return FALSE;
}

boolean os_find_param(int32_t param, vstring *pvalue) {
    if (pvalue == nullptr || param < 0) return FALSE;
    const int32_t n = argument_count();
    if (param == 0) {
        if (n < 2 || !is_option(argument(1))) return FALSE;
        set_text(pvalue, argument(1));
        return TRUE;
    }
    int32_t seen = 0;
    for (int32_t i = 1; i < n; ++i) {
        if (is_option(argument(i)) || ++seen < param) continue;
        set_text(pvalue, argument(i));
        return TRUE;
    }
    return FALSE;
}

boolean os_find_param_opt(int32_t param, vstring *pvalue, const shortvstring *prompt) {
    if (pvalue == nullptr || param < 0) return FALSE;
    const std::string_view p = prompt_text(prompt);
    const int32_t n = argument_count();
    int32_t seen = 0;  // positional parameters passed so far
    for (int32_t i = 1; i < n; ++i) {
        const std::string_view a = argument(i);
        if (!is_option(a)) {
            if (param != 0 && ++seen >= param) break;
            continue;
        }
        if ((param == 0 || seen == param - 1) && take_match(a, p, pvalue)) return TRUE;
    }
    return FALSE;
}

}  // extern "C"
