// header_decode_fuzz.cc - the encoded-word decoder on text from outside.
//
// The committed character-set tables are loaded once.  The first input
// byte chooses the form (short or long), whether words of other sets are
// converted, the target set, and whether the text is decoded onto itself;
// with bit 1 of the second byte, bytes 0x80 to 0x8F of the rest stand for
// the pieces of encoded words ("=?", "?q?", charset names, ...), so that
// short inputs reach well-formed words; the rest is the text, cut into the
// string and overflow nodes of the long form.  Each decoded text is encoded again in a mode the same byte picks.
// Nothing may crash, the short form must stay within 252 characters, no
// output may hold CR, LF or NUL, and a long decode that copied nothing
// must leave its destination untouched.  One conversion map lives across
// inputs, as a caller's would.
//
// The tables come from src/charset/tables/ of the source tree this file
// is in, or from the directory VORL_FUZZ_CHARSET_TABLES names.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_installation.h"
#include "fuzz_long_text.h"
#include "vorl/charset/database.h"
#include "vorl/charset/map.h"
#include "vorl/header/encoded_words.h"
#include "vorl/util/strings.h"

namespace {

void load_tables() {
    static const bool loaded = (vorl::fuzz::load_charset_tables("/tmp/hedecfuzzXXXXXX", "header_decode_fuzz"), true);
    (void)loaded;
}

void check_text(const char *body, int32_t length, int32_t capacity) {
    if (length < 0 || length > capacity) abort();
    for (int32_t i = 0; i < length; ++i)
        if (body[i] == '\r' || body[i] == '\n' || body[i] == '\0') abort();
}

void check_long(const bigvstring &head, const bigvstringl *chain) {
    check_text(head.body, head.length, BIGVSTRING_CAPACITY);
    for (const bigvstringl *n = chain; n != nullptr; n = n->link) check_text(n->val.body, n->val.length, BIGVSTRING_CAPACITY);
}

const char *const kTargets[] = {"utf-8", "iso-8859-1", "shift_jis", "us-ascii", "koi8-r", "iso-2022"};

const char *const kPieces[16] = {"=?",  "?=",    "?q?", "?B?",      "?h?",        "utf-8", "iso-8859-1", "iso-2022",
                                 "*en", "=0D=0A", "=1B", "shift_jis", "iso-2022-jp", "w6k=",  " \t",        "=?utf-8?q?"};

std::string expand(const uint8_t *data, size_t size) {
    std::string s;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] >= 0x80 && data[i] <= 0x8F)
            s += kPieces[data[i] - 0x80];
        else
            s += static_cast<char>(data[i]);
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    load_tables();
    static ch_map *map = nullptr;
    const uint8_t mode = data[0];
    const std::string input = (data[1] & 1) ? expand(data + 2, size - 2)
                                            : std::string(reinterpret_cast<const char *>(data + 2), size - 2);
    const char *text = input.data();
    const size_t length = input.size();
    vstring n1, n2;
    initstrings(&n1, kTargets[(mode >> 2) % 6]);
    initstrings(&n2, "us-ascii");
    vstring cs;
    initstrings(&cs, kTargets[(mode >> 5) % 6]);

    if ((mode & 1) == 0) {
        vstring src, dst;
        initstring(&src, text, static_cast<int32_t>(std::min<size_t>(length, VSTRING_CAPACITY)));
        vstring *out = (mode & 2) ? &src : &dst;  // onto itself
        he_decode_vstring(&src, out, &n1, &n2);
        check_text(out->body, out->length, VSTRING_CAPACITY);
        vstring lang;
        initstrings(&lang, (mode & 0x10) ? "en" : "");
        he_encode_vstring(out, &dst, &cs, &lang, (mode & 0x80) != 0);
        if (dst.length < 0 || dst.length > VSTRING_CAPACITY) abort();
        return 0;
    }

    static bigvstring src, dst;
    // Pieces of 8192 characters, or the text in thirds (at most 8192 each).
    bigvstringl *srcl = vorl::fuzz::split_long(text, length, (mode & 2) ? 8192 : 1 + length / 3, &src);
    bigvstringl *dstl = nullptr;
    boolean copied = (mode & 0x10) ? TRUE : FALSE;
    const int flags = (mode & 0x40) ? HE_DECODE_CONVERT : 0;
    dst.length = -7;
    he_decode_bigvstring(&src, srcl, &dst, &dstl, &n1, &n2, &copied, flags, &map);
    if (copied) {
        check_long(dst, dstl);
    } else if (dst.length != -7 || dstl != nullptr) {
        abort();
    }
    // Encoded again, from what the decoder handed over, onto itself.
    bigvstring *from = copied ? &dst : &src;
    bigvstringl **froml = copied ? &dstl : &srcl;
    he_encode_bigvstring(from, *froml, from, froml, &cs, (mode & 0x80) != 0, (mode & 0x20) != 0);
    if (from->length < 0 || from->length > BIGVSTRING_CAPACITY) abort();
    dispose_bigvstringl_list(&srcl);
    dispose_bigvstringl_list(&dstl);
    return 0;
}
