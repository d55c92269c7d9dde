// x400_mbx.cc - the /KEY=value/ text form of O/R addresses: its reader
// and its writer.
//
// Interface (vorl/x400/address.h, vorl/x400/avpl.h): x400_mbx_to_avpl,
// x400_avpl_to_mbx.  Diagnostics: none; false on a syntax error or text
// that does not fit.
//
// The scanner is x400_mbx_scan.h.  The writer quotes every separator, so
// any list it writes reads back the same.
#include <cstring>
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

// The text being written after what a string holds: it gathers in a
// buffer of the string's size at the same offsets and goes into the
// string only when all of it fits, so a failed write leaves the string
// as it was.
class Writer {
public:
    explicit Writer(const vstring *out)
        : start_(std::max(out->length, 0)), n_(start_), before_(start_ > 0 ? out->body[start_ - 1] : '\0') {}

    bool put(char c) {
        if (n_ >= VSTRING_CAPACITY) return false;
        body_[n_++] = c;
        return true;
    }

    // Puts text with "$" before each quoted character; false when it
    // does not fit.
    bool put_quoted(std::string_view text, const Quoted &quoted) {
        for (char c : text) {
            const int32_t need = quoted.is[static_cast<unsigned char>(c)] ? 2 : 1;
            if (n_ + need > VSTRING_CAPACITY) return false;
            if (need == 2) body_[n_++] = '$';
            body_[n_++] = c;
        }
        return true;
    }

    char last() const { return n_ > start_ ? body_[n_ - 1] : before_; }

    void finish(vstring *out) const {
        std::memcpy(out->body + start_, body_ + start_, static_cast<size_t>(n_ - start_));
        out->length = n_;
        out->body[n_] = '\0';
    }

private:
    int32_t start_;
    int32_t n_;
    char before_;
    char body_[VSTRING_CAPACITY + 2];
};

// Writes the list after what out holds; false, with out as it was, when
// it does not fit.
bool write_mbx(const ORattrvalue *list, vstring *out, boolean usekeytable, int32_t keyfirst, int32_t keylast,
               const ORkeyname *keytable) {
    Writer w(out);
    const bool fits = [&] {
        for (const ORattrvalue *n = list; n != nullptr; n = n->link) {
            if (!w.put('/')) return false;
            const int32_t k = n->keycode % 1000;
            if (usekeytable && keytable != nullptr && k != 0 && k >= keyfirst && k <= keylast) {
                const ORkeyname &key = keytable[k - keyfirst];
                const std::string_view word(key.body, static_cast<size_t>(std::min(std::max(key.length, 0), 18)));
                if (!w.put_quoted(word, kNameQuoted)) return false;
                if ((word.empty() || word.back() != '.') && n->attrnam.length > 0 && !w.put('.')) return false;
            }
            // A blank that begins a name is quoted, or the reader would skip it.
            if (n->attrnam.length > 0 && n->attrnam.body[0] == ' ' && w.last() == '/' && !w.put('$')) return false;
            if (!w.put_quoted(view(n->attrnam), kNameQuoted) || !w.put('=') ||
                !w.put_quoted(view(n->attrval), kValueQuoted))
                return false;
        }
        return w.put('/');
    }();
    if (fits) w.finish(out);
    return fits;
}

// About how many attributes a text holds: its separators but a last one.
int32_t attribute_count(std::string_view t) {
    int32_t count = 0;
    for (char c : t) count += separator(c) ? 1 : 0;
    return t.empty() || !separator(t.back()) ? count + 1 : count;
}

}  // namespace

extern "C" {

boolean x400_mbx_to_avpl(const vstring *mbx, ORattrvalue **avpl, boolean rhs_order, int32_t precedence,
                         int32_t psencode) {
    NewNodes part;
    part.reserve(attribute_count(view(*mbx)));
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
    ORattrvalue *list = rhs_order ? reverse_list(avpl) : avpl;
    const bool fits = write_mbx(list, mbx, usekeytable, keyfirst, keylast, keytable);
    if (rhs_order) reverse_list(list);
    return fits;
}

}  // extern "C"
