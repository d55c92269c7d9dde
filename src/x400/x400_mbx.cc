// x400_mbx.cc - the /KEY=value/ text form of O/R addresses: its reader
// and its writer.
//
// Interface (vorl/x400/address.h, vorl/x400/avpl.h): x400_mbx_to_avpl,
// x400_avpl_to_mbx.  Diagnostics: none; false on a syntax error or text
// that does not fit.
//
// The scanner is x400_mbx_scan.h.  The writer quotes every separator, so
// any list it writes reads back the same.
#include <string_view>

#include "vorl/x400/address.h"
#include "vorl/x400/strings.h"
#include "x400_mbx_scan.h"
#include "x400_nodes.h"
#include "x400_text.h"

using namespace vorl::x400;

namespace {

// The characters quoted with "$" in names and in values.
struct Quoted {
    bool is[256];
};
constexpr Quoted quoted_set(std::string_view chars) {
    Quoted q{};
    for (char c : chars) q.is[static_cast<unsigned char>(c)] = true;
    return q;
}
constexpr Quoted kNameQuoted = quoted_set("%/=;$");
constexpr Quoted kValueQuoted = quoted_set("/=;$");

// Appends text with "$" before each quoted character; false when it does
// not fit (out then holds a part of it).
bool append_quoted(vstring *out, std::string_view text, const Quoted &quoted) {
    char *body = out->body;
    int32_t n = out->length;
    for (char c : text) {
        const int32_t need = quoted.is[static_cast<unsigned char>(c)] ? 2 : 1;
        if (n + need > VSTRING_CAPACITY) {
            out->length = n;
            body[n] = '\0';
            return false;
        }
        if (need == 2) body[n++] = '$';
        body[n++] = c;
    }
    out->length = n;
    body[n] = '\0';
    return true;
}

bool write_mbx(const ORattrvalue *list, vstring *out, boolean usekeytable, int32_t keyfirst, int32_t keylast,
               const ORkeyname *keytable) {
    for (const ORattrvalue *n = list; n != nullptr; n = n->link) {
        if (!append(out, '/')) return false;
        const int32_t k = n->keycode % 1000;
        if (usekeytable && keytable != nullptr && k != 0 && k >= keyfirst && k <= keylast) {
            const ORkeyname &key = keytable[k - keyfirst];
            const std::string_view word(key.body, static_cast<size_t>(std::min(std::max(key.length, 0), 18)));
            if (!append_quoted(out, word, kNameQuoted)) return false;
            if ((word.empty() || word.back() != '.') && n->attrnam.length > 0 && !append(out, '.')) return false;
        }
        // A blank that begins a name is quoted, or the reader would skip it.
        if (n->attrnam.length > 0 && n->attrnam.body[0] == ' ' && out->body[out->length - 1] == '/' &&
            !append(out, '$'))
            return false;
        if (!append_quoted(out, view(n->attrnam), kNameQuoted) || !append(out, '=') ||
            !append_quoted(out, view(n->attrval), kValueQuoted))
            return false;
    }
    return append(out, '/');
}

}  // namespace

extern "C" {

boolean x400_mbx_to_avpl(const vstring *mbx, ORattrvalue **avpl, boolean rhs_order, int32_t precedence,
                         int32_t psencode) {
    NewNodes part;
    if (!scan_mbx(view(*mbx), [&] { return part.add(precedence); })) return false;
    if (rhs_order) part.reverse();
    for (ORattrvalue *n = part.head; n != nullptr; n = n->link)
        if (!ps_treat(&n->attrval, psencode)) return false;
    part.commit(avpl);
    return true;
}

boolean x400_avpl_to_mbx(ORattrvalue *avpl, vstring *mbx, boolean rhs_order, boolean usekeytable,
                         int32_t keyfirst, int32_t keylast, const ORkeyname *keytable) {
    if (avpl == nullptr) return true;
    const vstring before = *mbx;
    ORattrvalue *list = rhs_order ? reverse_list(avpl) : avpl;
    const bool fits = write_mbx(list, mbx, usekeytable, keyfirst, keylast, keytable);
    if (rhs_order) reverse_list(list);
    if (!fits) *mbx = before;
    return fits;
}

}  // extern "C"
