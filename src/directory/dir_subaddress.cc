// dir_subaddress.cc - putting a subaddress back into a converted address.
//
// Interface (vorl/directory/directory.h): dir_handle_subaddress.  The
// address is rebuilt in one pass: a separator ("+", "/", "=" or the
// configured subaddress character) is held back; a "*" right after it
// turns it into a pending insertion of the separator and the subaddress,
// written when the next character (or the end) comes; a second "*" makes
// the insertion a literal separator and "*".  The result is cut at the
// capacity of a vstring.  Diagnostics: none.
#include <string>
#include <string_view>

#include "directory/dir_internal.h"
#include "vorl/config/master.h"

namespace {

char configured_subaddress_char() {
    if (mm_master_table == nullptr) return '\0';
    const char c = mm_master_table->mailer_configuration.subaddress_char[0];
    return c == ' ' ? '\0' : c;
}

bool is_separator(char c, char configured) {
    return c == '+' || c == '/' || c == '=' || (configured != '\0' && c == configured);
}

}  // namespace

void dir_handle_subaddress(vstring *addr, const vstring *subaddress) {
    if (addr == nullptr || subaddress == nullptr || subaddress->length <= 0) return;
    const std::string_view in = vorl::directory::view(*addr), sub = vorl::directory::view(*subaddress);
    const char configured = configured_subaddress_char();
    std::string out;
    out.reserve(in.size() + sub.size());
    char separator = '\0';
    bool held = false, inserting = false;
    auto flush = [&] {
        if (inserting) {
            out += separator;
            out += sub;
        } else if (held) {
            out += separator;
        }
        held = inserting = false;
    };
    for (const char c : in) {
        if (c == '*' && inserting) {
            out += separator;
            out += '*';
            held = inserting = false;
        } else if (c == '*' && held) {
            inserting = true;
        } else if (c != '*' && is_separator(c, configured)) {
            flush();
            separator = c;
            held = true;
        } else {
            flush();
            out += c;
        }
    }
    flush();
    vorl::directory::set_text(addr, out);
}
