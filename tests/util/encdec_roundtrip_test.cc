// encdec_roundtrip_test.cc - every transfer encoding decodes back to its
// source: random data, fed to the encoder in random pieces with random
// source line ends, under every terminator convention; the encoded lines
// go through the decoder of the same encoding and convention.
//
// Oracle: the source itself, cut into lines by the convention (a small
// model of the line rules), against the decoded lines.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encdec_fixture.h"
#include "vorl/util/encdec.h"

using namespace encdec_fixture;

namespace {



// Bytes cut into lines as the convention sees them; a last line without a
// break counts when it is not empty.
std::vector<std::string> split_lines(const std::string &bytes, int terminator) {
    std::vector<std::string> lines;
    std::string cur;
    auto ends_cr = [&] { return !cur.empty() && cur.back() == '\r'; };
    auto close = [&] {
        lines.push_back(cur);
        cur.clear();
    };
    for (char b : bytes) {
        if (terminator == encdec_term_CR && b == '\r') {
            close();
            continue;
        }
        if (terminator == encdec_term_LF && b == '\n') {
            close();
            continue;
        }
        if ((terminator == encdec_term_CRLF || terminator == encdec_term_TEXT) && b == '\n' && ends_cr()) {
            cur.pop_back();
            close();
            continue;
        }
        if (terminator == encdec_term_UNIX) {
            if (b == '\n') {
                if (ends_cr()) cur.pop_back();
                close();
                continue;
            }
            if (ends_cr()) {
                cur.pop_back();
                close();
            }
        }
        cur += b;
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// Decoded lines with their pieces (eol 0) joined.
std::vector<std::string> decoded_lines(const CodecRun &run) {
    std::vector<std::string> lines;
    std::string cur;
    for (const Line &l : run.lines) {
        cur += l.text;
        if (l.flags == 1) {
            lines.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// Encoded lines as a reader gets them: pieces flagged as continued are
// joined to the line they belong to.
std::vector<std::string> encoded_lines(const CodecRun &run) {
    std::vector<std::string> lines;
    std::string cur;
    for (const Line &l : run.lines) {
        cur += l.text;
        if ((l.flags & DA_FLAG_NO_BREAK) == 0) {
            lines.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// The last BinHex group is always written whole, so up to two zero bytes
// follow the data; they are taken off when that is all that differs.
void drop_binhex_padding(std::vector<std::string> &decoded, const std::vector<std::string> &expected) {
    for (const std::string &pad : {std::string(1, '\0'), std::string(2, '\0')}) {
        if (decoded.size() == expected.size() + 1 && decoded.back() == pad) {
            decoded.pop_back();
            return;
        }
        if (!decoded.empty() && decoded.size() == expected.size() && decoded.back() == expected.back() + pad) {
            decoded.back() = expected.back();
            return;
        }
    }
}

struct Trip {
    int encoding;
    bool text;  // line-oriented data (letters, blanks, line breaks)
};

const Trip trips[] = {{0, true},   {1, true},   {2, true},   {3, true},   {3, false}, {5, false},
                      {6, false},  {7, false},  {10, false}, {11, false}, {14, false}, {15, false},
                      {16, false}, {17, false}, {21, false}};

TEST(EncdecRoundTrip, EveryEncodingEveryConvention) {
    std::mt19937 rng(1210);
    for (const Trip &trip : trips) {
        for (int terminator : all_terminators) {
            for (int round = 0; round < 3; ++round) {
                std::string data = random_bytes(rng, rng() % 2500, trip.text);
                // Identity output under UNIX ends lines only at line feeds, while
                // its decoder also ends them at a lone carriage return.
                if (trip.encoding <= 2 && terminator == encdec_term_UNIX) std::erase(data, '\r');
                if (round == 2) data += std::string(300, data.empty() ? 'q' : data[0]);
                CodecRun enc(true, trip.encoding, terminator, trip.encoding == 21 ? 70 : 0, "rt.bin");
                // The bytes the source stands for: a source line end is the
                // terminator's bytes, and for quoted-printable a hard break,
                // which the decoder gives back as CR LF where the convention
                // has no line ends of its own.
                std::string source;
                std::string eol_text = terminator_text(terminator);
                if (trip.encoding == 3 && (terminator == encdec_term_NONE || terminator == encdec_term_TEXT))
                    eol_text = "\r\n";
                std::vector<std::string> pieces = random_pieces(rng, data, 200);
                for (size_t i = 0; i < pieces.size(); ++i) {
                    bool eol = rng() % 3 == 0, last = i + 1 == pieces.size();
                    source += pieces[i];
                    if (eol) source += eol_text;
                    enc.put(pieces[i], eol, last);
                }
                if (pieces.empty()) enc.put("", false, true);
                ASSERT_EQ(enc.rec.finished, 1u);

                CodecRun dec(false, trip.encoding, terminator, 0);
                std::vector<std::string> lines = encoded_lines(enc);
                // A reader hands over every line it read, then an empty
                // last call at the end of its input.
                for (const std::string &line : lines) dec.get(line, false);
                dec.get("", true);
                std::vector<std::string> decoded = decoded_lines(dec), expected = split_lines(source, terminator);
                if (trip.encoding == 15) drop_binhex_padding(decoded, expected);
                EXPECT_EQ(decoded, expected)
                    << "encoding " << trip.encoding << " terminator " << terminator << " round " << round;
            }
        }
    }
}

TEST(EncdecRoundTrip, HeaderUse) {
    std::mt19937 rng(1211);
    for (int encoding : {3, 5, 6, 7, 10, 16, 17}) {
        for (int32_t maxlen : {-10, -40, -75}) {
            std::string data = random_bytes(rng, rng() % 600, encoding == 3);
            CodecRun enc(true, encoding, encdec_term_NONE, maxlen);
            for (const std::string &piece : random_pieces(rng, data, 50)) enc.put(piece, false, false);
            enc.put("", false, true);
            CodecRun dec(false, encoding, encdec_term_NONE, maxlen);
            for (size_t i = 0; i < enc.lines.size(); ++i) {
                if (encoding != 16) {  // btoa's framing lines are longer
                    EXPECT_LE(enc.lines[i].text.size(), static_cast<size_t>(-maxlen)) << encoding;
                }
                dec.get(enc.lines[i].text, false);
            }
            dec.get("", true);
            EXPECT_EQ(dec.joined(""), data) << encoding << " " << maxlen;
        }
    }
}

TEST(EncdecRoundTrip, OneCallWrappers) {
    struct Case {
        int encoding;
        std::string text;
        bool boundary;
        std::string decoded;
    } cases[] = {
        {3, "a=3Db", false, "a=b\r\n"},
        {3, "a=3Db", true, "a=b"},
        {7, "YWJj", false, "abc"},
    };
    for (const Case &c : cases) {
        bigvstring line = big("> " + c.text);
        EXPECT_EQ(encdec_one(FALSE, c.encoding, &line, 2, c.boundary), RP_OK);
        EXPECT_EQ(std::string(line.body, line.length), "> " + c.decoded);
    }
    // A hugevstring decodes in pieces of a bigvstring: the base64 text of
    // 7,500 bytes is 10,000 characters.
    std::mt19937 rng(1212);
    std::string data = random_bytes(rng, 7500);
    CodecRun enc(true, 7);
    enc.put(data, false, true);
    std::string encoded = enc.joined("");
    hugevstring huge;
    huge.length = static_cast<int32_t>(encoded.size());
    std::memcpy(huge.body, encoded.data(), encoded.size());
    EXPECT_EQ(hugeencdec_one(FALSE, 7, &huge, 0, FALSE), RP_OK);
    EXPECT_EQ(std::string(huge.body, huge.length), data);

    hugevstring empty;
    empty.length = 0;
    EXPECT_EQ(hugeencdec_one(FALSE, 7, &empty, 0, FALSE), RP_OK);
    EXPECT_EQ(empty.length, 0);
}

}  // namespace
