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
#include "vorl/charset/database.h"
#include "vorl/charset/map.h"
#include "vorl/header/encoded_words.h"
#include "vorl/util/strings.h"

namespace {

std::string tables_dir() {
    if (const char *env = getenv("VORL_FUZZ_CHARSET_TABLES"); env != nullptr && *env != '\0')
        return std::string(env) + "/";
    std::string here = __FILE__;
    here = here.substr(0, here.rfind('/'));  // fuzz/
    here = here.substr(0, here.rfind('/'));  // the source tree
    return here + "/src/charset/tables/";
}

void load_tables() {
    static const bool loaded = [] {
        const std::string t = tables_dir();
        vorl::fuzz::make_table_dir("/tmp/hedecfuzzXXXXXX",
                                   "VORL_TABLE=" + t + "\nVORL_NAME_CONTENT_FILE=" + t +
                                       "namecontent.txt\nVORL_CHARSET_OPTION_FILE=" + t +
                                       "charset_option.dat\nVORL_CHARSET_DATA=%Dabsent.img\n");
        unsetenv("VORL_CHARSET_DATA");
        unsetenv("VORL_CHARSET_OPTION_FILE");
        ch_environment.force_config_read = TRUE;
        ch_environment.maximum_options = FALSE;
        if (ch_init() != 9 || ch_master_table == nullptr) {
            fprintf(stderr, "header_decode_fuzz: cannot load the tables of %s\n", t.c_str());
            abort();
        }
        return true;
    }();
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

// The text as a long string: the string takes the first piece, each node
// the next piece of `piece` characters (1 to 8192).
bigvstringl *split(const char *text, size_t size, size_t piece, bigvstring *head) {
    const size_t first = std::min<size_t>(size, piece);
    memcpy(head->body, text, first);
    head->length = static_cast<int32_t>(first);
    bigvstringl *chain = nullptr, *last = nullptr;
    for (size_t at = first; at < size; at += piece) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        node->link = nullptr;
        node->prev = last;
        node->index = nullptr;
        const size_t n = std::min(size - at, piece);
        memcpy(node->val.body, text + at, n);
        node->val.length = static_cast<int32_t>(n);
        (last ? last->link : chain) = node;
        last = node;
    }
    return chain;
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
    bigvstringl *srcl = split(text, length, (mode & 2) ? 8192 : 1 + length / 3, &src);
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
