// encdec_fixture.h - drives the transfer-encoding engine from tests: an
// encoding or decoding run that records every line the engine hands over,
// and random data fed in random pieces.
#ifndef VORL_TESTS_UTIL_ENCDEC_FIXTURE_H
#define VORL_TESTS_UTIL_ENCDEC_FIXTURE_H

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

namespace encdec_fixture {

struct Line {
    std::string text;
    int flags;  // da_flags when encoding, eol when decoding
    bool operator==(const Line &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Line &l) {
    os << '"';
    for (unsigned char ch : l.text) {
        if (ch < 32 || ch > 126) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", ch);
            os << hex;
        } else {
            os << ch;
        }
    }
    return os << "\"/" << l.flags;
}

// Every line-terminator convention.
constexpr int all_terminators[] = {encdec_term_NONE, encdec_term_CR,   encdec_term_LF,
                                   encdec_term_CRLF, encdec_term_UNIX, encdec_term_TEXT};

// The bytes a source line end adds to the data under each convention.
inline std::string terminator_text(int terminator) {
    switch (terminator) {
    case encdec_term_CR: return "\r";
    case encdec_term_LF: return "\n";
    case encdec_term_CRLF:
    case encdec_term_UNIX: return "\r\n";
    default: return "";
    }
}

inline bigvstring big(std::string_view text) {
    bigvstring s;
    s.length = static_cast<int32_t>(std::min<size_t>(text.size(), BIGVSTRING_CAPACITY));
    std::memcpy(s.body, text.data(), static_cast<size_t>(s.length));
    s.body[s.length] = '\0';
    return s;
}

inline vstring small(std::string_view text) {
    vstring s;
    s.length = static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY));
    std::memcpy(s.body, text.data(), static_cast<size_t>(s.length));
    s.body[s.length] = '\0';
    return s;
}

// One run of either direction, recording the lines handed over.  A writer
// told to fail at line fail_at (0-based) returns fail_value there.
struct CodecRun {
    encdec_type rec;
    std::vector<Line> lines;
    int fail_at = -1;
    rp_replyval fail_value = RP_FIO;

    CodecRun(bool encode, int encoding, int terminator = encdec_term_NONE, int32_t maxlen = 0,
        std::string_view filename = "") {
        std::memset(&rec, 0x5a, sizeof rec);  // init must not rely on a cleared record
        vstring name = small(filename);
        encdec_init(&rec, encode, static_cast<content_encodings>(encoding),
                    static_cast<encdec_terminators>(terminator), maxlen, &name);
    }

    static rp_replyval encoded(void *ctx, const bigvstring *line, da_flags flags) {
        auto *run = static_cast<CodecRun *>(ctx);
        if (static_cast<int>(run->lines.size()) == run->fail_at) return run->fail_value;
        run->lines.push_back({std::string(line->body, static_cast<size_t>(line->length)), flags});
        return RP_OK;
    }
    static void decoded(void *ctx, const bigvstring *line, int32_t eol) {
        auto *run = static_cast<CodecRun *>(ctx);
        run->lines.push_back({std::string(line->body, static_cast<size_t>(line->length)), eol});
    }

    rp_replyval put(std::string_view data, bool eol, bool last) {
        bigvstring src = big(data);
        return encode_bigvstring(&src, eol, last, this, encoded, &rec);
    }
    rp_replyval get(std::string_view data, bool last) {
        bigvstring src = big(data);
        return decode_bigvstring(&src, last, this, decoded, &rec);
    }

    // The texts of the lines, each followed by sep.
    std::string joined(std::string_view sep = "\n") const {
        std::string all;
        for (const Line &l : lines) (all += l.text) += sep;
        return all;
    }
};

// Random bytes; with text set, mostly letters with blanks, dots, "=",
// carriage returns and line feeds among them.
inline std::string random_bytes(std::mt19937 &rng, size_t n, bool text = false) {
    static constexpr std::string_view specials = "  .=_\r\n\t";
    std::string s(n, '\0');
    for (char &ch : s) {
        unsigned v = rng();
        if (!text)
            ch = static_cast<char>(v & 255);
        else if (v % 8 == 0)
            ch = specials[(v >> 8) % specials.size()];
        else if (v % 32 == 1)
            ch = static_cast<char>((v >> 8) & 255);
        else
            ch = static_cast<char>('a' + (v >> 8) % 26);
    }
    return s;
}

// Cuts data into pieces of random length (empty ones included).
inline std::vector<std::string> random_pieces(std::mt19937 &rng, const std::string &data,
                                              size_t longest = 300) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < data.size();) {
        size_t n = std::min<size_t>(rng() % (longest + 1), data.size() - at);
        pieces.push_back(data.substr(at, n));
        at += n;
    }
    if (rng() % 2) pieces.emplace_back();
    return pieces;
}

// The output of an outside tool run over a file holding input; a failing
// exit status fails the test.
inline std::string oracle(const vorl::test::TempDir &dir, const std::string &command, const std::string &input) {
    std::string path = dir.write("in.bin", input);
    int status = -1;
    std::string out = vorl::test::run_command(command + " " + path, &status);
    EXPECT_EQ(status, 0) << command;
    return out;
}

}  // namespace encdec_fixture

#endif
