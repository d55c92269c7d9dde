// analysis_kit.h - what the tests of the whole-part readers and the message
// analysis share: a line reader that marks a last unterminated line, the
// records of a chunk list, the bytes of a blob list, an MD5 in Content-MD5
// form from OpenSSL, and da_gmessage with the usual layout arguments.
#ifndef VORL_TESTS_MIME_ANALYSIS_KIT_H
#define VORL_TESTS_MIME_ANALYSIS_KIT_H

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vorl/mime/describe.h"
#include "vorl/mime/lookaside.h"
#include "vorl/util/strings.h"

namespace analysis_kit {

// Delivers the text line by line, each with its LF (a CR before it
// dropped); a last line without LF comes with flag 1, and so does each
// full piece of a line longer than a bigvstring, the rest following.  fail_after > 0
// makes the reader fail with 168 once that many lines were delivered.
struct source {
    std::string text;
    size_t pos = 0;
    int lines = 0;
    int fail_after = 0;
};

inline rp_replyval read_line(void *ctx, bigvstring *line, da_flags *flags) {
    auto *s = static_cast<source *>(ctx);
    *flags = 0;
    line->length = 0;
    if (s->fail_after > 0 && s->lines >= s->fail_after) return 168;
    if (s->pos >= s->text.size()) return 139;
    const size_t start = s->pos;
    size_t end = s->text.find('\n', s->pos);
    std::string part;
    if (end == std::string::npos) {
        part = s->text.substr(s->pos);
        s->pos = s->text.size();
        *flags = DA_FLAG_NO_BREAK;
    } else {
        part = s->text.substr(s->pos, end + 1 - s->pos);
        s->pos = end + 1;
        if (part.size() >= 2 && part[part.size() - 2] == '\r') part.erase(part.size() - 2, 1);
    }
    if (part.size() > BIGVSTRING_CAPACITY) {  // a full piece, the rest to follow
        s->pos = start + BIGVSTRING_CAPACITY;
        part.resize(BIGVSTRING_CAPACITY);
        *flags = DA_FLAG_NO_BREAK;
    }
    std::memcpy(line->body, part.data(), part.size());
    line->length = static_cast<int32_t>(part.size());
    ++s->lines;
    return 9;
}

inline std::string str(const vstring &v) { return v.length > 0 ? std::string(v.body, v.length) : std::string(); }
inline std::string str(const bigvstring &v) {
    return v.length > 0 ? std::string(v.body, v.length) : std::string();
}

struct record {
    std::string text;
    int flags;
    bool operator==(const record &o) const { return text == o.text && flags == o.flags; }
};

// The records of a chunk list, and whether each came from a header chunk.
inline std::vector<record> records(da_chunk *first, std::vector<bool> *in_header = nullptr) {
    std::vector<record> out;
    for (da_chunk *c = first; c != nullptr; c = c->next) {
        int32_t p = 4;
        for (;;) {
            int32_t l;
            std::memcpy(&l, c->data + p, 4);
            if (l < 0) break;
            out.push_back({std::string(c->data + p + 4, static_cast<size_t>(l)),
                           static_cast<unsigned char>(c->data[p + 4 + l])});
            if (in_header) in_header->push_back(c->hdrs != 0);
            p += l + 9 + (4 - ((l + 1) % 4)) % 4;
        }
    }
    return out;
}

inline std::string blob_bytes(const da_blob *b) {
    std::string s;
    for (; b != nullptr; b = b->next) s.append(b->data, static_cast<size_t>(b->length));
    return s;
}

inline std::string base64(const unsigned char *bytes, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes, static_cast<int>(n));
    out.resize(static_cast<size_t>(m));
    return out;
}

// The MD5 of the bytes in Base64, as a Content-MD5 value.
inline std::string md5_base64(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
    return base64(digest, n);
}

inline std::string base64_lines(const std::string &data) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 57)
        out += base64(reinterpret_cast<const unsigned char *>(data.data() + i), std::min<size_t>(57, data.size() - i)) +
               "\n";
    return out;
}

// The settings of one analysis.
struct settings {
    boolean chunks = false;
    int32_t save = 256;
    boolean statistics = true;
    int32_t digest = 32;
    int32_t max_levels = 0;
    int32_t max_parts = 0;
    int32_t rotate = 0;
    int32_t filter = 0;
    int32_t suppress_cdisp = 0;
    int fail_after = 0;
};

// The mutexes of the header-line cache and the MIME caches, created once
// per process (as the library's start-up does) before any thread runs.
inline void start_caches() {
    static const bool started = (he_init_lookaside_caches(), da_init_lookaside_caches(), true);
    (void)started;
}

// One analysis of a message; the list and the digest list are freed with it.
struct analysis {
    source src;
    da_describe *first = nullptr;
    da_describe *last = nullptr;
    vstringl *digests = nullptr;
    rp_replyval result = 0;
    explicit analysis(std::string text, const settings &s = settings()) {
        start_caches();
        src.text = std::move(text);
        src.fail_after = s.fail_after;
        vstring empty;
        empty.length = 0;
        result = da_gmessage(&first, &last, &digests, s.chunks, s.save, s.statistics, s.digest, 80, nullptr, &empty,
                             &empty, &empty, &empty, &empty, &empty, &empty, &empty, da_message_keep,
                             da_multipart_keep, s.max_levels, s.max_parts, 0, s.rotate, s.filter, 0,
                             s.suppress_cdisp, &src, read_line, nullptr, nullptr, nullptr, 0);
    }
    ~analysis() {
        da_dispose_describe_list(&first);
        dispose_vstringl_list(&digests);
    }
    std::vector<da_describe *> all() const {
        std::vector<da_describe *> v;
        for (da_describe *d = first; d != nullptr; d = d->next) v.push_back(d);
        return v;
    }
};

}  // namespace analysis_kit

#endif
