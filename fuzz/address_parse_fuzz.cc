// address_parse_fuzz.cc - the address parser, the writers and the local-part
// and domain conversions on arbitrary bytes.
//
// The first two bytes choose the piece length; the rest is the text, its
// first piece in a string and the others in a continuation chain.  A list
// that parses is walked: every mailbox renders in every part set, with and
// without percent hops, within 252 characters; when the text is ASCII every
// mailbox renders with all four parts and parses back to the same mailbox
// (tests/address/roundtrip_kit.h); every local part takes each quoting type.
// Then RFC 1137 restricted decoding and encoding run over the whole list
// (no text may then hold NUL, CR or LF, and decoding an encoded word gives
// it back), the domains are reversed twice (which gives the split chain in
// its first order), and the list is disposed of.  The quoting, dequoting,
// decoding and host-reversal routines also run on the raw first piece.
// Nothing may crash, loop, overrun or leak.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/address/roundtrip_kit.h"
#include "fuzz_long_text.h"
#include "vorl/address/parse.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::for_each_mailbox;
using vorl::test::text_of;

void check(bool ok, const std::string &what = "") {
    if (ok) return;
    fprintf(stderr, "check failed: %s\n", what.c_str());
    abort();
}

bool clean(const std::string &s) { return s.find_first_of(std::string("\0\r\n", 3)) == std::string::npos; }

const ap_local *local_of(const ap_mailbox *m) {
    return m->kind == ap_simple_kind ? m->un.addr->local : m->un.fulladdr->addr->local;
}

void render_every_way(const ap_mailbox *m, bool ascii) {
    vstring out;
    for (int parts = 0; parts < 16; ++parts)
        for (bool percent : {false, true}) {
            ap_mailbox_ref_to_vstring(&out, m, percent, parts);
            check(out.length >= 0 && out.length <= VSTRING_CAPACITY, "rendered length");
        }
    for (ap_quoting_type q : {quotes_removed, quotes_remain, quotes_absent, quotes_conditional}) {
        ap_quoting_type in_out = q;
        ap_make_mailbox(&out, &in_out, local_of(m));
        check(out.length >= 0 && out.length <= VSTRING_CAPACITY, "local part length");
    }
    if (ascii) {
        std::string error = vorl::test::roundtrip_error(m);
        check(error.empty(), error);
    }
}

// Encoding then decoding every word gives it back, unless it was cut.
void encode_decode_words(const ap_mailbox *m) {
    for (const ap_local *l = local_of(m); l != nullptr; l = l->next) {
        vstring word, enc, dec;
        segcopystring(&word, &l->elem);
        if (!vorl::address::restricted_encode(&enc, text_of(l->elem))) continue;
        ap_restricted_decode(&dec, &enc);
        check(dec.length == word.length && memcmp(dec.body, word.body, word.length) == 0, "decode(encode(x))");
    }
}

void texts_clean(const ap_mailbox *m) {
    for (const ap_local *l = local_of(m); l != nullptr; l = l->next) check(clean(text_of(l->elem)), "local text");
}

std::vector<vorl::test::mailbox_view> views(const ap_address_list *list) {
    std::vector<vorl::test::mailbox_view> out;
    for_each_mailbox(list, [&](const ap_mailbox *m) { out.push_back(vorl::test::view_of(m)); });
    return out;
}

void raw_routines(const bigvstring &head) {
    vstring v, out;
    initstring(&v, head.body, head.length);
    for (int mode = 0; mode <= 4; ++mode) ap_make_quotedstring(&out, &v, mode);
    bigvstring big = head;
    ap_make_bigquotedstring(&big, &big, 1);
    check(big.length <= BIGVSTRING_CAPACITY, "big quoted length");
    ap_dequote_vstring(&out, &v);
    ap_restricted_decode(&out, &v);
    ap_restricted_encode(&out, &v);
    grey_convert_vstring(&v);
    big = head;
    grey_convert_bigvstring(&big);
    check(big.length == head.length, "reversed host length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t piece = 1 + (data[0] | static_cast<size_t>(data[1]) << 8) % BIGVSTRING_CAPACITY;
    const char *text = reinterpret_cast<const char *>(data + 2);
    size -= 2;
    bool ascii = true;
    for (size_t i = 0; i < size; ++i) ascii = ascii && static_cast<unsigned char>(text[i]) < 128;

    bigvstring head;
    bigvstringl *chain = vorl::fuzz::split_long(text, size, piece, &head);
    raw_routines(head);
    ap_address_list *list = ap_parse(&head, chain);
    dispose_bigvstringl_list(&chain);
    if (list == nullptr) return 0;

    for_each_mailbox(list, [&](const ap_mailbox *m) {
        render_every_way(m, ascii);
        encode_decode_words(m);
    });
    ap_restricted_address_list(list, FALSE);
    for_each_mailbox(list, texts_clean);
    ap_restricted_address_list(list, TRUE);
    for_each_mailbox(list, texts_clean);
    std::vector<vorl::test::mailbox_view> before = views(list);
    grey_convert_address_list(list);
    grey_convert_address_list(list);
    check(views(list) == before, "domains reversed twice");
    ap_dispose_address_list(list);
    return 0;
}
