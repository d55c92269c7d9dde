// x400_dd_rfc822.cc - the RFC 822 domain-defined attribute, whose X.400
// value holds at most 128 characters: split into the attribute and a "C1"
// continuation, and joined again from continuations "C0" to "C3".
//
// Interface (vorl/x400/address.h): x400_dd_rfc822_encode,
// x400_dd_rfc822_decode.  Diagnostics: none.
//
// A join that would pass 252 characters leaves the nodes as they are: a
// cut address would name another mailbox.
#include <string_view>

#include "vorl/x400/address.h"
#include "x400_text.h"

using namespace vorl::x400;

namespace {

constexpr int32_t kPieceMax = 128;
constexpr int kPieces = 4;

// The bare names of the attribute: unidentified, or under key key_dd.
bool base_name(const ORattrvalue *n, int32_t key_dd, std::string_view name) {
    if (key_dd == 0) return n->keycode % 1000 == 0 && (fold_equal(name, "DD.RFC822") || fold_equal(name, "DD.RFC-822"));
    return n->keycode % 1000 == key_dd && (fold_equal(name, "RFC822") || fold_equal(name, "RFC-822"));
}

// The piece (0 to 3) a node of the attribute holds, -1 when it is not one.
int piece_of(const ORattrvalue *n, int32_t key_dd) {
    const std::string_view name = view(n->attrnam);
    if (base_name(n, key_dd, name)) return 0;
    if (name.size() < 2) return -1;
    const char c = name[name.size() - 2], d = name.back();
    if ((c != 'C' && c != 'c') || d < '0' || d > '3' || !base_name(n, key_dd, name.substr(0, name.size() - 2)))
        return -1;
    return d - '0';
}

}  // namespace

extern "C" {

void x400_dd_rfc822_encode(ORattrvalue **avpl, int32_t key_dd) {
    ORattrvalue *n = *avpl;
    while (n != nullptr && !base_name(n, key_dd, view(n->attrnam))) n = n->link;
    if (n == nullptr || n->attrval.length <= kPieceMax) return;
    vstring name;
    assign(&name, view(n->attrnam));
    append(&name, "C1");
    ORattrvalue *rest = make_node(n->keycode, n->precedence, view(name).substr(0, OR_ATTRNAM_MAX),
                                  view(n->attrval).substr(kPieceMax));
    if (rest == nullptr) return;
    rest->link = n->link;
    n->link = rest;
    n->attrval.length = kPieceMax;
    n->attrval.body[kPieceMax] = '\0';
}

void x400_dd_rfc822_decode(ORattrvalue **avpl, int32_t key_dd) {
    size_t size[kPieces] = {};
    ORattrvalue *first = nullptr;
    for (ORattrvalue *n = *avpl; n != nullptr; n = n->link) {
        const int p = piece_of(n, key_dd);
        if (p < 0) continue;
        if (first == nullptr) first = n;
        size[p] += static_cast<size_t>(n->attrval.length);
    }
    if (first == nullptr || size[0] + size[1] + size[2] + size[3] > VSTRING_CAPACITY) return;
    vstring piece[kPieces];
    for (auto &p : piece) assign(&p, {});
    for (ORattrvalue **link = avpl; *link != nullptr;) {
        ORattrvalue *n = *link;
        const int p = piece_of(n, key_dd);
        if (p >= 0) append(&piece[p], view(n->attrval));
        if (p < 0 || n == first) {
            link = &n->link;
            continue;
        }
        *link = n->link;
        x400_dispose_avpl_cache(&n);
    }
    if (!base_name(first, key_dd, view(first->attrnam))) {
        first->attrnam.length -= 2;
        first->attrnam.body[first->attrnam.length] = '\0';
    }
    assign(&first->attrval, {});
    for (const auto &p : piece) append(&first->attrval, view(p));
}

}  // extern "C"
