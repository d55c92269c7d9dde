// demo_mac.cc - a Macintosh file through the content-mode engine: a small
// text file with its type and creator is written as a BinHex file, and
// the BinHex file is turned into AppleDouble, whose header entries are
// listed.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "vorl/mime/mode.h"
#include "vorl/util/encdec.h"

namespace {

// The two output streams of a conversion.
struct streams {
    std::string out[2];
};

rp_replyval collect(void *context, const bigvstring *block, int32_t stream, boolean, vstring *) {
    static_cast<streams *>(context)->out[stream & 1].append(block->body, static_cast<size_t>(block->length));
    return 9;
}

vstring text(const char *s) {
    vstring v{};
    v.length = static_cast<int32_t>(std::strlen(s));
    std::memcpy(v.body, s, static_cast<size_t>(v.length));
    return v;
}

// Runs one conversion over input stream 0, in blocks of up to 8,192 bytes.
bool convert(mode_type *m, const std::string &in, streams *out) {
    vstring reason{};
    bigvstring block;
    size_t pos = 0;
    do {
        const size_t n = std::min<size_t>(in.size() - pos, BIGVSTRING_CAPACITY);
        std::memcpy(block.body, in.data() + pos, n);
        block.length = static_cast<int32_t>(n);
        pos += n;
        if (mode_code(&block, 0, pos == in.size(), out, collect, m, &reason) != 9) {
            std::printf("  conversion failed: %.*s\n", reason.length, reason.body);
            return false;
        }
    } while (pos < in.size());
    mode_end(m);
    return true;
}

uint32_t be32(const std::string &s, size_t at) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data() + at);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

const char *entry_name(uint32_t id) {
    switch (id) {
    case 1: return "data fork";
    case 2: return "resource fork";
    case 3: return "real name";
    case 4: return "comment";
    case 8: return "file dates";
    case 9: return "Finder info";
    default: return "other";
    }
}

}  // namespace

void demo_mac(const std::string &root) {
    static mode_type m;  // a record never set up is all zero bytes
    std::printf("Macintosh files:\n");
    // A bare data fork with its name, type and creator, to BinHex.
    mode_init(&m, content_mode_block, content_mode_binhex, 0, nullptr);
    const vstring name = text("Demo Note"), type = text("TEXT"), creator = text("ttxt");
    mode_filename(&m, &name, &type, &creator);
    streams binhex;
    if (!convert(&m, "Hello from the demo.\n", &binhex)) return;
    // The binary BinHex stream in its text form, as a file.
    encdec_type rec;
    encdec_init(&rec, TRUE, content_encoding_binhex, encdec_term_NONE, 0, &name);
    std::string hqx;
    bigvstring b;
    b.length = static_cast<int32_t>(binhex.out[0].size());
    std::memcpy(b.body, binhex.out[0].data(), binhex.out[0].size());
    encode_bigvstring(&b, FALSE, TRUE, &hqx, [](void *c, const bigvstring *l, da_flags) -> rp_replyval {
        static_cast<std::string *>(c)->append(l->body, static_cast<size_t>(l->length)).append("\n");
        return 9;
    }, &rec);
    const std::string file = root + "/demo_note.hqx";
    std::ofstream(file) << hqx;
    std::printf("  wrote %s:\n%s", file.c_str(), hqx.c_str());
    // The BinHex file read back, decoded and turned into AppleDouble.
    std::ifstream in(file);
    std::string binary;
    encdec_init(&rec, FALSE, content_encoding_binhex, encdec_term_NONE, 0, nullptr);
    for (std::string line; std::getline(in, line);) {
        b.length = static_cast<int32_t>(std::min<size_t>(line.size(), BIGVSTRING_CAPACITY));
        std::memcpy(b.body, line.data(), static_cast<size_t>(b.length));
        decode_bigvstring(&b, in.peek() == EOF, &binary, [](void *c, const bigvstring *l, int32_t) {
            static_cast<std::string *>(c)->append(l->body, static_cast<size_t>(l->length));
        }, &rec);
    }
    mode_init(&m, content_mode_binhex, content_mode_appledouble, 0, nullptr);
    streams ad;
    if (!convert(&m, binary, &ad)) return;
    const std::string &h = ad.out[0];
    if (h.size() < 26) return;
    std::printf("  AppleDouble header: magic %08X, version %08X, %u entries, name \"%.*s\"\n", be32(h, 0), be32(h, 4),
                static_cast<unsigned>(h[24] << 8 | h[25]), m.filename_found.length, m.filename_found.body);
    for (size_t e = 26; e + 12 <= h.size() && e < 26 + 12 * size_t(h[24] << 8 | h[25]); e += 12)
        std::printf("    entry %2u %-14s offset %4u length %4u\n", be32(h, e), entry_name(be32(h, e)), be32(h, e + 4),
                    be32(h, e + 8));
    std::printf("  data fork stream: \"%s\"\n\n", ad.out[1].substr(0, ad.out[1].find('\n')).c_str());
}
