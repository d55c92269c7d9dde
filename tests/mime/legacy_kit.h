// legacy_kit.h - what the tests of the older attachment conventions share:
// fixed pseudo-random payloads, numbered text lines, line counts, a framed
// BinHex block; the parts a walk presents (type, transfer encoding, names,
// disposition, header lines, text) and the bytes a leaf's text decodes
// to; and the encoded bodies the Debian tools write (sharutils uuencode,
// coreutils base64, GNU tar) or the core X-BINHEX encoder.  A maker that
// fails records a test failure with the tool's reason and returns an
// empty text.
#ifndef VORL_TESTS_MIME_LEGACY_KIT_H
#define VORL_TESTS_MIME_LEGACY_KIT_H

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "mime/da_legacy.h"
#include "mime/walk_kit.h"
#include "mime/walk_legacy_kit.h"
#include "support/legacy_tools.h"
#include "vorl/util/encdec.h"
#include "vorl/util/strings.h"

namespace legacy_kit {

// Bytes 0..n-1 of a fixed pseudo-random sequence.
inline std::string payload(int n, int seed = 7) {
    std::string s;
    unsigned v = static_cast<unsigned>(seed);
    for (int i = 0; i < n; ++i) {
        v = v * 1103515245u + 12345u;
        s += static_cast<char>(v >> 16);
    }
    return s;
}

inline int line_count(const std::string &s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// n lines "<prefix>1" to "<prefix>n", each with its LF.
inline std::string numbered(int n, const char *prefix) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::string(prefix) + std::to_string(i) + "\n";
    return s;
}

// The colon-framed block under the notice with six-bit characters of
// data; the walk only frames it, so any text from the alphabet serves.
inline std::string binhex_block(const std::string &data) {
    return std::string(vorl::mime::binhex_notice) + "\n:" + data + "\n" + data + ":\n";
}

// ---- the parts a walk presents ----

using walk_kit::text_of;
using walk_kit::walk;

using walk_kit::decode;
using walk_kit::param;

inline std::string header_value(he_line_buffer **h, he_line_types t) {
    return h && h[t] ? text_of(h[t]->ltext) : "";
}

// One part as the walk presents it: depth (1 the message), type
// ("text/plain" when it has none), transfer encoding, NAME, disposition
// and filename, the leaf's text, and its header lines of those kinds.
struct part {
    int depth;
    std::string type;
    int encoding;
    std::string name, disposition, filename, text;
    std::string ct_line, cd_line, cte_line;
    he_line_buffer **header;
};

// Appends the part the walk stands on and everything inside it, in order.
inline void collect(walk &w, int depth, da_part kind, std::vector<part> *out) {
    da_level *b = w.bottom();
    part p{depth, w.type(), b->encoding, param(b->cparameters, "NAME"), text_of(b->cdisposition),
           param(b->cdparameters, "filename"), "", header_value(b->headers, he_content_type),
           header_value(b->headers, he_content_disposition),
           header_value(b->headers, he_content_transfer_encoding), b->headers};
    if (p.type.empty()) p.type = "text/plain";
    size_t at = out->size();
    out->push_back(p);
    if (kind == da_part_monolithic) {
        (*out)[at].text = w.leaf();
    } else {
        for (;;) {
            da_part k;
            rp_replyval s = w.down(&k);
            if (s == 139) break;
            ASSERT_EQ(s, 9);
            collect(w, depth + 1, k, out);
        }
    }
    (*out)[at].header = nullptr;
    EXPECT_EQ(w.up(), 9);
}

// Every part of the walk's message; the walk ends at the top again.
inline std::vector<part> parts(walk &w) {
    std::vector<part> out;
    da_part kind;
    EXPECT_EQ(w.down(&kind), 9);
    collect(w, 1, kind, &out);
    EXPECT_EQ(w.ctx->level_count, 0);
    return out;
}

// "depth type" lines of the parts.
inline std::string types(const std::vector<part> &ps) {
    std::string s;
    for (const part &p : ps) s += std::to_string(p.depth) + " " + p.type + "\n";
    return s;
}

// ---- makers ----

// The programs the makers below run; a test that needs them fails when
// one is missing (CI installs them).
inline void require_tools() {
    const std::string missing = vorl::test::legacy_tools_missing();
    ASSERT_TRUE(missing.empty()) << "missing programs (install sharutils coreutils tar uudeview macutils): "
                                 << missing;
}

// sharutils uuencode of bytes under name: "begin 600 name" to "end".
inline std::string tool_uuencoded(const std::string &bytes, const std::string &name) {
    std::string text, error;
    if (!vorl::test::tool_uuencode(bytes, name, &text, &error)) ADD_FAILURE() << "uuencode: " << error;
    return text;
}

// coreutils base64 of bytes in lines of 76 characters.
inline std::string tool_base64(const std::string &bytes) {
    std::string text, error;
    if (!vorl::test::tool_base64_encode(bytes, 76, &text, &error)) ADD_FAILURE() << "base64: " << error;
    return text;
}

// A GNU tar archive of the members, in base64 lines.
inline std::string tool_tar_base64(const std::vector<vorl::test::NamedBytes> &members,
                                   vorl::test::TarFormat format = vorl::test::TarFormat::ustar) {
    std::string archive, error;
    if (!vorl::test::tool_tar_create(members, format, &archive, &error)) {
        ADD_FAILURE() << "tar: " << error;
        return "";
    }
    return tool_base64(archive);
}

// The core X-BINHEX encoder's block of bytes: its notice line, the
// colon-framed lines of 64 characters, each line with its LF.
inline std::string core_binhex(const std::string &bytes) {
    encdec_type rec;
    encdec_init(&rec, true, content_encoding_binhex, encdec_term_NONE, 64, nullptr);
    bigvstring src;
    biginitstring(&src, bytes.data(), static_cast<int32_t>(bytes.size()));
    std::string out;
    auto writer = [](void *c, const bigvstring *line, da_flags) -> rp_replyval {
        static_cast<std::string *>(c)->append(line->body, static_cast<size_t>(line->length)).append("\n");
        return 9;
    };
    if (encode_bigvstring(&src, false, true, &out, writer, &rec) != 9) ADD_FAILURE() << "X-BINHEX encoder failed";
    return out;
}

}  // namespace legacy_kit

#endif
