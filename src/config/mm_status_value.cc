// mm_status_value.cc - the parser of enhanced status codes.
//
// A code reads class "." subject "." detail: three unsigned decimal
// numbers, each after optional blanks and tabs; class 2, 4 or 5, subject
// and detail 0 to 999; the detail ends at a blank or at the end of the
// text.  Signs, the radix form and digit separators are not numbers here.
//
// Interface: mm_status_string_to_value (vorl/config/pool.h).
// Diagnostics: none; false leaves the result unchanged.
#include <string_view>

#include "vorl/config/pool.h"

namespace {

constexpr int32_t kPartMaximum = 999;

// Reads one number at pos (after blanks and tabs) and advances pos past
// its digits; false when there are no digits or it exceeds kPartMaximum.
bool read_part(std::string_view text, size_t *pos, int32_t *value) {
    size_t i = *pos;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const size_t first = i;
    int32_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + (text[i] - '0');
        if (v > kPartMaximum) return false;
        ++i;
    }
    if (i == first) return false;
    *pos = i;
    *value = v;
    return true;
}

// Reads a number followed by a dot, the dot consumed.
bool read_dotted_part(std::string_view text, size_t *pos, int32_t *value) {
    if (!read_part(text, pos, value)) return false;
    if (*pos >= text.size() || text[*pos] != '.') return false;
    ++*pos;
    return true;
}

}  // namespace

boolean mm_status_string_to_value(mm_status_value *result, const vstring *instr) {
    if (result == nullptr || instr == nullptr || instr->length <= 0) return FALSE;
    const size_t length = instr->length > VSTRING_CAPACITY ? VSTRING_CAPACITY : size_t(instr->length);
    const std::string_view text(instr->body, length);
    size_t pos = 0;
    int32_t class_ = 0, subject = 0, detail = 0;
    if (!read_dotted_part(text, &pos, &class_)) return FALSE;
    if (class_ != 2 && class_ != 4 && class_ != 5) return FALSE;
    if (!read_dotted_part(text, &pos, &subject)) return FALSE;
    if (!read_part(text, &pos, &detail)) return FALSE;
    if (pos < text.size() && text[pos] != ' ') return FALSE;
    result->class_ = class_;
    result->subject = subject;
    result->detail = detail;
    return TRUE;
}
