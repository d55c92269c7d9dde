// encode_qp_pieces_test.cc - quoted-printable body encoding of text-like
// data does not depend on how the data is cut into calls.
//
// Fed a byte at a time, every byte takes the encoder's byte-by-byte rules
// (the deferred blank, the dot at a line start, "from", the soft break);
// fed whole, long runs of plain text take its bulk path.  Both must give
// the same lines, under every terminator convention and at several line
// lengths (up to the whole line buffer), for words, blanks, dots, "From" lines, "=", tabs, 8-bit bytes
// and carriage returns.  python3's quopri reads the whole-fed output back
// to the data.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encdec_fixture.h"
#include "support/testkit.h"
#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

using namespace encdec_fixture;

namespace {

// Source lines of words and blanks, with the bytes that take the escapes.
std::vector<std::string> text_lines(std::mt19937 &rng, int count) {
    static const char *const pieces[] = {"From", "from", ".", "..", "=", "_", " ", "  ", "\t", "\xE9", "\r",
                                         "a.b", "x_y", "~", "!", "From ", ". "};
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        std::string line;
        const size_t length = rng() % 3 == 0 ? rng() % 8 : rng() % 260;
        while (line.size() < length) {
            if (rng() % 4 == 0) {
                line += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
            } else {
                const size_t word = 1 + rng() % 12;
                for (size_t k = 0; k < word; ++k) line += static_cast<char>('a' + rng() % 26);
                line += ' ';
            }
        }
        lines.push_back(line);
    }
    return lines;
}

using encdec_fixture::oracle;

// The lines encoded with body lines of maxlen characters (as a caller
// sets it in the record after the init).
std::vector<Line> encode(const std::vector<std::string> &lines, int terminator, int32_t maxlen, bool bytewise) {
    CodecRun run(true, 3, terminator);
    run.rec.maxlen = maxlen;
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool last = i + 1 == lines.size();
        const std::string &line = lines[i];
        if (!bytewise) {
            EXPECT_EQ(run.put(line, true, last), RP_OK);
            continue;
        }
        for (size_t k = 0; k < line.size(); ++k) EXPECT_EQ(run.put(line.substr(k, 1), false, false), RP_OK);
        EXPECT_EQ(run.put("", true, last), RP_OK);
    }
    return run.lines;
}

TEST(EncodeQuotedPrintablePieces, WholeAndBytewiseGiveTheSameLines) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("python3").empty(), "python3");
    vorl::test::TempDir dir;
    const char *quopri = "python3 -c \"import quopri,sys; sys.stdout.buffer.write(quopri.decodestring("
                         "open(sys.argv[1],'rb').read()))\"";
    std::mt19937 rng(3434);
    for (int terminator : all_terminators) {
        for (int32_t maxlen : {6, 12, 40, 69, 80, BIGVSTRING_CAPACITY}) {
            const std::vector<std::string> lines = text_lines(rng, 60);
            const std::vector<Line> whole = encode(lines, terminator, maxlen, false);
            ASSERT_EQ(whole, encode(lines, terminator, maxlen, true)) << terminator << " " << maxlen;
            std::string model;
            for (std::string line : lines) {
                if (terminator == encdec_term_TEXT)
                    for (size_t at; (at = line.find("\r\n")) != std::string::npos;) line.replace(at, 2, "\n");
                model += line + "\n";
            }
            std::string encoded;
            for (const Line &l : whole) encoded += l.text + "\n";
            EXPECT_EQ(oracle(dir, quopri, encoded), model) << terminator << " " << maxlen;
        }
    }
}

}  // namespace
