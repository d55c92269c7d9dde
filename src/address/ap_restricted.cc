// ap_restricted.cc - RFC 1137 restricted encoding of local parts.
//
// Interface (vorl/address/parse.h): ap_restricted_encode,
// ap_restricted_decode, ap_restricted_mailbox, ap_restricted_mailbox_ref,
// ap_restricted_address, ap_restricted_address_list; restricted_encode
// (ap_render.h).
//
// Encoding keeps letters, digits and ! $ % & ' * + - . ? ^ { }, writes a
// blank as "_", the ten characters with a letter code as "#" letter "#"
// (# h, ( l, ) r, , m, / s, : c, = e, \ b, _ u) and every other byte as
// "#", three decimal digits, "#".  The result is cut at 252 characters,
// only ever between whole sequences.  Decoding reverses it, taking the
// letter codes in either case and any run of digits worth below 256;
// anything else, and a sequence worth NUL, CR or LF (which must never
// enter a parsed text), is malformed, and malformed text stays as it is.
//
// In a tree, encoding turns every quoted word into a plain encoded word
// (a word whose encoding would not fit stays quoted); decoding turns
// every plain word back, marks a word quoted when it gained a character
// that is no atom character, and then merges a local part holding any
// quoted word into its first word, joined by ".", giving the other words
// back to the node pool (unless the joined text would pass 252
// characters).  New texts go into the tree's own storage chain.
//
// Diagnostics: none.
#include <string.h>

#include "address/ap_render.h"
#include "util/vstring_impl.h"

namespace vorl::address {
namespace {

constexpr int32_t kCap = VSTRING_CAPACITY;

// The letter codes, as the byte and its letter.
constexpr char kCoded[] = "#(),/:=\\_";
constexpr char kCodes[] = "hlrmscebu";

bool kept(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && strchr("!$%&'*+-.?^{}", c) != nullptr);
}

// The byte a letter code stands for; 0 for no code.
char coded_byte(char letter) {
    char lower = static_cast<char>(lower_case(static_cast<unsigned char>(letter)));
    const char *at = lower == '\0' ? nullptr : strchr(kCodes, lower);
    return at == nullptr ? '\0' : kCoded[at - kCodes];
}

void encode_byte(text_builder &w, unsigned char c) {
    const char *at = c == '\0' ? nullptr : strchr(kCoded, c);
    char seq[5] = {'#', '0', '0', '0', '#'};
    if (c == ' ') {
        w.add('_');
    } else if (kept(c)) {
        w.add(static_cast<char>(c));
    } else if (at != nullptr) {
        seq[1] = kCodes[at - kCoded];
        seq[2] = '#';
        w.add(std::string_view(seq, 3));
    } else {
        seq[1] = static_cast<char>('0' + c / 100);
        seq[2] = static_cast<char>('0' + c / 10 % 10);
        seq[3] = static_cast<char>('0' + c % 10);
        w.add(std::string_view(seq, 5));
    }
}

// Decodes src into out (kCap characters); false when src is malformed.
bool decode(std::string_view src, char *out, int32_t *len) {
    enum { normal, hash, digits, letter } state = normal;
    int32_t n = 0, value = 0;
    for (char c : src) {
        bool digit = c >= '0' && c <= '9';
        switch (state) {
            case normal:
                if (c == '#')
                    state = hash;
                else
                    out[n++] = c == '_' ? ' ' : c;
                break;
            case hash:
                if (digit) {
                    value = c - '0';
                    state = digits;
                } else if (char b = coded_byte(c); b != '\0') {
                    out[n++] = b;
                    state = letter;
                } else {
                    return false;
                }
                break;
            case digits:
                if (digit && (value = value * 10 + (c - '0')) < 256) break;
                if (c != '#' || value >= 256 || value == 0 || value == '\r' || value == '\n') return false;
                out[n++] = static_cast<char>(value);
                state = normal;
                break;
            case letter:
                if (c != '#') return false;
                state = normal;
                break;
        }
    }
    *len = n;
    return state == normal;
}

std::string_view text_of(const vstring &v) { return {v.body, static_cast<size_t>(text_length(v))}; }

bool all_atoms(std::string_view t) {
    for (char c : t)
        if (!is_atom(static_cast<unsigned char>(c))) return false;
    return true;
}

void store(segstring *seg, std::string_view text) {
    vstring v;
    cs_set_bytes(&v, text.data(), static_cast<int32_t>(text.size()));
    ap_store_segment(seg, &v);
}

void encode_words(ap_local *chain) {
    for (; chain != nullptr; chain = chain->next) {
        std::string_view word = seg_text(chain->elem);
        if (!chain->quoted || word.empty()) continue;
        vstring encoded;
        if (!restricted_encode(&encoded, word)) continue;  // cut: it stays quoted
        store(&chain->elem, text_of(encoded));
        chain->quoted = FALSE;
    }
}

// Decodes the plain words; true when the chain then holds a quoted word.
bool decode_words(ap_local *chain) {
    bool quoted = false;
    for (; chain != nullptr; chain = chain->next) {
        std::string_view word = seg_text(chain->elem);
        char text[kCap];
        int32_t n = 0;
        if (!chain->quoted && !word.empty() && decode(word, text, &n) &&
            std::string_view(text, static_cast<size_t>(n)) != word) {
            store(&chain->elem, std::string_view(text, static_cast<size_t>(n)));
            if (!all_atoms(std::string_view(text, static_cast<size_t>(n)))) chain->quoted = TRUE;
        }
        quoted = quoted || chain->quoted;
    }
    return quoted;
}

// The whole local part as the first word, quoted.
void merge_words(ap_local *chain) {
    if (chain->next == nullptr) return;
    char joined[kCap];
    text_builder w{joined, kCap};
    for (const ap_local *l = chain; l != nullptr; l = l->next)
        l == chain ? w.add(seg_text(l->elem)) : w.add('.', seg_text(l->elem));
    if (!w.whole) return;  // one word could not hold it all
    store(&chain->elem, std::string_view(joined, static_cast<size_t>(w.len)));
    chain->quoted = TRUE;
    for (ap_local *l = chain->next, *next; l != nullptr; l = next) {
        next = l->next;
        ap_dispose_local_cache(l);
    }
    chain->next = nullptr;
}

void restrict_mailbox(ap_mailbox *mbox, boolean encode) {
    if (mbox == nullptr) return;
    const ap_addr_spec *a = mbox->kind == ap_simple_kind ? mbox->un.addr
                            : mbox->un.fulladdr == nullptr ? nullptr
                                                           : mbox->un.fulladdr->addr;
    if (a != nullptr) ap_restricted_mailbox(a->local, encode);
}

}  // namespace

bool restricted_encode(vstring *dest, std::string_view src) {
    text_builder w{dest->body, kCap};
    for (char c : src)
        if (!w.whole) break;
        else encode_byte(w, static_cast<unsigned char>(c));
    dest->length = w.len;
    return w.whole;
}

}  // namespace vorl::address

extern "C" {

void ap_restricted_encode(vstring *dest, const vstring *src) {
    vstring source = *src;  // dest and src may be one string
    vorl::address::restricted_encode(dest, vorl::address::text_of(source));
}

void ap_restricted_decode(vstring *dest, const vstring *src) {
    char text[VSTRING_CAPACITY];
    int32_t n = 0;
    if (vorl::address::decode(vorl::address::text_of(*src), text, &n))
        vorl::cs_set_bytes(dest, text, n);
    else if (dest != src)
        vorl::cs_copy(dest, src);
}

void ap_restricted_mailbox(ap_local *chain, boolean encode) {
    if (chain == nullptr) return;
    if (encode)
        vorl::address::encode_words(chain);
    else if (vorl::address::decode_words(chain))
        vorl::address::merge_words(chain);
}

void ap_restricted_mailbox_ref(ap_mailbox *mbox, boolean encode) {
    vorl::address::restrict_mailbox(mbox, encode);
}

void ap_restricted_address(ap_address *address, boolean encode) {
    if (address == nullptr) return;
    if (address->kind == ap_mailbox_kind) return ap_restricted_mailbox_ref(address->un.mbx, encode);
    for (ap_mailbox_list *m = address->un.grp == nullptr ? nullptr : address->un.grp->list; m != nullptr;
         m = m->next)
        ap_restricted_mailbox_ref(m->mbox, encode);
}

void ap_restricted_address_list(ap_address_list *list, boolean encode) {
    for (; list != nullptr; list = list->next) ap_restricted_address(list->elem, encode);
}

}  // extern "C"
