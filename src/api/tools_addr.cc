// tools_addr.cc - splitting a text into addresses, and the site-extension
// hook.
//
// Interface (vorl/api/tools.h): addr_parse, vorl_extend.
//
// addr_parse walks the text once, cutting it in place: a separator (comma,
// line feed or carriage return outside double quotes) becomes a NUL, and
// so do the blanks and tabs before it; each address's first character is
// stored in the array, which has room for one more address than there are
// separators, so it never needs to grow.  Diagnostics: none.

#include <cstdlib>
#include <cstring>

#include "vorl/api/tools.h"

namespace {

bool is_separator(char c) { return c == ',' || c == '\n' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return is_blank(c) || c == '\n' || c == '\r'; }

size_t separators_in(const char *text) {
    size_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) n += is_separator(*p) ? 1 : 0;
    return n;
}

// The walk's state over one text.
struct address_walk {
    char **slots;
    int found = 0;
    char *start;
    bool quoted = false;
    bool escaped = false;
    bool line_start = true;
    bool has_chars = false;

    // Stores the address when it has characters, first cutting the blanks
    // before its separator at end (null at the end of the text, where
    // nothing is cut).
    void store(char *end) {
        if (!has_chars) return;
        while (end != nullptr && end > start && is_blank(end[-1])) *--end = '\0';
        slots[found++] = start;
    }

    // Handles the character at p; returns where the walk goes on.
    char *step(char *p) {
        const char c = *p;
        if (escaped) {
            escaped = false;
        } else if (line_start && !has_chars && !quoted && (c == '#' || c == '!')) {
            char *end = std::strchr(p, '\n');
            return end != nullptr ? end : p + std::strlen(p);
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && is_separator(c)) {
            *p = '\0';
            store(p);
            start = p + 1;
            has_chars = false;
            if (c == '\n') line_start = true;
            return p + 1;
        } else if (is_space(c)) {
            if (!has_chars) start = p + 1;
            return p + 1;
        }
        has_chars = true;
        line_start = false;
        return p + 1;
    }
};

}  // namespace

int addr_parse(char *text, char ***addresses) {
    if (addresses == nullptr) return -1;
    *addresses = nullptr;
    if (text == nullptr) return -1;
    auto slots = static_cast<char **>(std::calloc(separators_in(text) + 1, sizeof(char *)));
    if (slots == nullptr) return -1;
    *addresses = slots;
    address_walk walk{slots, 0, text};
    char *p = text;
    while (*p != '\0') p = walk.step(p);
    walk.store(nullptr);
    return walk.found;
}

int vorl_extend(void) { return -1; }
