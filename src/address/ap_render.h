// ap_render.h - what the address writers share: reading a segment, a
// bounded text builder, quoting by mode, local-part texts, and the mailbox
// renderer that says whether its text is whole.
//
// The public routines (vorl/address/parse.h) are thin wrappers over these;
// the twins here report cutting, which the public forms drop, so that
// callers that compare or rewrite addresses can treat a cut text as no
// address.
#ifndef VORL_ADDRESS_AP_RENDER_H
#define VORL_ADDRESS_AP_RENDER_H

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "vorl/address/parse.h"

namespace vorl::address {

// The text a segment names; empty when its fields do not lie inside its
// node's body.
inline std::string_view seg_text(const segstring &seg) {
    if (seg.link == nullptr || seg.length <= 0 || seg.base < 0 ||
        seg.base > VSTRING_CAPACITY - seg.length)
        return {};
    return {seg.link->val.body + seg.base, static_cast<size_t>(seg.length)};
}

inline bool is_atom(unsigned char c) { return isatomchar_array[c] != 0; }

// Text written into a caller's buffer of cap characters.  add() takes a
// piece whole or not at all; add_cut() takes as much as fits.  Once a
// piece has not fitted, whole is false and nothing more is taken, so the
// text ends at the last piece that fitted.
struct text_builder {
    char *out;
    int32_t cap;
    int32_t len = 0;
    bool whole = true;

    bool fits(size_t n) const { return whole && n <= static_cast<size_t>(cap - len); }
    bool add(std::string_view s) {
        if (!fits(s.size())) return whole = false;
        if (!s.empty()) memcpy(out + len, s.data(), s.size());
        len += static_cast<int32_t>(s.size());
        return true;
    }
    bool add(char c) { return add(std::string_view(&c, 1)); }
    // Two pieces that stand or fall together (a separator and a label).
    bool add(char c, std::string_view s) {
        if (!fits(s.size() + 1)) return whole = false;
        return add(c) && add(s);
    }
    void add_cut(std::string_view s) {
        size_t n = whole ? std::min(s.size(), static_cast<size_t>(cap - len)) : 0;
        add(s.substr(0, n));
        if (n < s.size()) whole = false;
    }
};

// Writes in under quoting mode 0 to 4 into out (cap characters, not
// overlapping in); returns the length.  A quoted form that does not fit
// keeps its closing quote and never splits an escape; *whole says whether
// all of in was written.
int32_t quote_text(std::string_view in, int32_t mode, char *out, int32_t cap, bool *whole);

// ap_make_mailbox; false when the local part was cut to fit.
bool make_mailbox(vstring *dest, ap_quoting_type *quotes, const ap_local *chain);

// ap_mailbox_ref_to_vstring; false when the text is not the whole of the
// parts asked for (the early exit stopped it, or the phrase was shortened
// to leave room for the address and its brackets).
bool render_mailbox(vstring *dest, const ap_mailbox *mbox, bool percent, ap_parts_set parts);

// RFC 1137 encoding of src into dest (not overlapping); false when the
// result was cut (always between whole sequences).
bool restricted_encode(vstring *dest, std::string_view src);

}  // namespace vorl::address

#endif
