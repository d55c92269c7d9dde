// he_write_emphasis.cc - wrapping the output lines of the decoded form in
// the caller's emphasis strings.
//
// Interface (he_write_internal.h): he_emphasis_reserve, he_emphasize.
//
// On the first output line of a header line the part up to and including
// the first colon is the label: it is wrapped in the "on" strings of the
// label bits (bold 1, underline 2, reverse 4, in that order) and their
// "off" strings in the reverse order.  The blanks and tabs after it are
// copied; the rest is wrapped likewise by the value bits (8, 16, 32).
// Later output lines copy their leading blanks and wrap the rest as value.
// The LF stays the line's last character, after the closing strings, so
// every output line still ends in LF.
//
// Diagnostics: none.
#include "header/he_write_internal.h"

namespace vorl::header {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

void wrap(std::string_view text, int bits, const EmphasisStrings &s, std::string *out) {
    if (text.empty()) return;
    for (int k = 0; k < 3; k++)
        if (bits & (1 << k)) out->append(s.on[k]);
    out->append(text);
    for (int k = 2; k >= 0; k--)
        if (bits & (1 << k)) out->append(s.off[k]);
}

}  // namespace

size_t he_emphasis_reserve(int emphasis, const EmphasisStrings &s) {
    size_t n = 0;
    for (int k = 0; k < 3; k++) {
        if (emphasis & (1 << k)) n += s.on[k].size() + s.off[k].size();
        if (emphasis & (8 << k)) n += s.on[k].size() + s.off[k].size();
    }
    return n;
}

void he_emphasize(std::string_view line, bool first_of_line, int emphasis, const EmphasisStrings &s,
                  std::string *out) {
    out->clear();
    size_t at = 0;
    if (first_of_line) {
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            wrap(line.substr(0, colon + 1), emphasis & 7, s, out);
            at = colon + 1;
        }
    }
    size_t value = at;
    while (value < line.size() && blank(line[value])) value++;
    out->append(line.substr(at, value - at));
    wrap(line.substr(value), (emphasis >> 3) & 7, s, out);
    out->push_back('\n');
}

}  // namespace vorl::header
