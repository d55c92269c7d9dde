// option_debug.cc - debug output of the option readers and the rule for
// secret option names.
//
// Interface (internal, option_debug.h): is_secret_name, debug_text,
// debug_message.  Write errors of the debug stream are ignored.
#include "util/option_debug.h"

#include <cstdio>

#include "vorl/os/debug.h"
#include "vorl/util/strings.h"

namespace vorl::opt {

namespace {

bool is_alnum(char c) { return (ascii_ctype_table[static_cast<unsigned char>(c)] & (ASCII_UPPER | ASCII_LOWER | ASCII_DIGIT)) != 0; }

bool equal_upper(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (convert_to_uppercase[static_cast<unsigned char>(text[i])] != static_cast<unsigned char>(upper[i]))
            return false;
    return true;
}

bool contains_upper(std::string_view text, std::string_view upper) {
    for (size_t i = 0; i + upper.size() <= text.size(); ++i)
        if (equal_upper(text.substr(i, upper.size()), upper)) return true;
    return false;
}

}  // namespace

bool is_secret_name(std::string_view name) {
    for (std::string_view word : {"PASSWORD", "SECRET", "PASSPHRASE"})
        if (contains_upper(name, word)) return true;
    size_t i = 0;
    while (i < name.size()) {
        while (i < name.size() && !is_alnum(name[i])) ++i;
        const size_t from = i;
        while (i < name.size() && is_alnum(name[i])) ++i;
        if (equal_upper(name.substr(from, i - from), "KEY")) return true;
    }
    return false;
}

void debug_text(std::string_view text) {
    FILE *out = os_output_file();
    if (out == nullptr) return;
    os_write_datetime(out, FALSE);
    fwrite(text.data(), 1, text.size(), out);
}

DebugLock::DebugLock() { lock_debug_mutex(); }
DebugLock::~DebugLock() { unlock_debug_mutex(); }

void debug_message(std::string_view text) {
    DebugLock lock;
    debug_text(text);
}

}  // namespace vorl::opt
