// encode_test.cc - the transfer encoders and the engine's encoding side.
//
// Oracles: coreutils base64 and base32 (through our base32 alphabet),
// xxd -p -u, sharutils uuencode, python3 base64.a85encode and its own
// checksum arithmetic for btoa, macutils hexbin (which checks the BinHex
// CRCs) for BinHex, python3 quopri decoding our quoted-printable back to
// the input.  Every oracle run encodes random data fed in random pieces
// under every terminator convention.  Old base64, C data and the PATHWORKS
// form have no peer: the fixed examples cover them.

#include <sys/stat.h>

#include <algorithm>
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



// One put() on the encoder. With eol set, the encoder takes the terminator convention's own bytes
// after data, so an empty call with eol under CRLF still encodes 13 and 10. With last set,
// held-back bytes are flushed and any closing line is written, after which further calls add
// nothing.
struct Call {
    std::string data;
    bool eol;
    bool last;
};

// One run of the encoder, with its calls made in order on the same record. A maxlen of 0 keeps the
// encoding's own line length, a positive value asks for another, and a negative one selects the
// header form with its magnitude as the limit. Expected lines are compared with their flags as
// well as their text.
struct Example {
    const char *what;
    int encoding;
    int terminator;
    int32_t maxlen;
    const char *filename;
    std::vector<Call> calls;
    std::vector<Line> expected;
};

// Builds lines with flag 0, which marks a line that is finished. A piece cut off at maxlen with
// more of the same line to follow carries flag 1 instead, so examples expecting such pieces spell
// out their lines by hand.
std::vector<Line> complete(std::vector<std::string> texts) {
    std::vector<Line> lines;
    for (auto &t : texts) lines.push_back({t, 0});
    return lines;
}

// 69 characters is the default length of a quoted-printable body line before its soft break, so
// anything appended to this string has to open a continuation line.
const std::string x69(69, 'x');
// A hundred letters make one full line of 69 with its "=" and a rest of 31. Varying letters show a
// lost or repeated character at the cut, which a run of one letter would hide.
const std::string letters100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}();

// Worked by hand for uuencode "cat": the count 3 is written as 32 + 3, "#"; the bytes 63 61 74
// split into the six-bit values 24, 54, 5, 52, and adding 32 gives "8V%T". In the btoa trailer for
// "A", S is the byte sum plus the count, 41 + 1 = 42 in hexadecimal. The quoted-printable escape
// after 65 characters moves whole to the next line, although 65 + 3 is still below 69. A C data
// name stops at the dot and falls back to "data" when nothing precedes it.
const std::vector<Example> examples = {
    {"base64 one byte", 7, 0, 0, "", {{"a", false, true}}, complete({"YQ=="})},
    {"base64 two bytes", 7, 0, 0, "", {{"ab", false, true}}, complete({"YWI="})},
    {"base64 three bytes", 7, 0, 0, "", {{"abc", false, true}}, complete({"YWJj"})},
    {"base64 group across calls", 7, 0, 0, "", {{"a", false, false}, {"b", false, false}, {"c", false, true}},
     complete({"YWJj"})},
    {"old base64", 6, 0, 0, "", {{"abc", false, true}}, complete({"hJ2Y"})},
    {"base32", 5, 0, 0, "", {{"a", false, true}}, complete({"ME666666"})},
    {"hexadecimal", 10, 0, 0, "", {{"a", false, true}}, complete({"61"})},
    {"base85 group", 17, 0, 0, "", {{"test", false, true}}, complete({"FCfN8"})},
    {"base85 zero group", 17, 0, 0, "", {{std::string(4, '\0'), false, true}}, complete({"z"})},
    {"btoa one byte", 16, 0, 0, "", {{"A", false, true}},
     complete({"xbtoa Begin", "5lx", "xbtoa End N 1 1 E 41 S 42 R 41"})},
    {"btoa empty", 16, 0, 0, "", {{"", false, true}},
     complete({"xbtoa Begin", "x", "xbtoa End N 0 0 E 0 S 0 R 0"})},
    {"uuencode", 11, 0, 0, "notes.txt", {{"cat", false, true}},
     complete({"begin 600 notes.txt", "#8V%T", "`", "end"})},
    {"uuencode empty, no name", 11, 0, 0, "", {{"", false, true}}, complete({"begin 600 file", "`", "end"})},
    {"uuencode name without directory or control characters", 11, 0, 0, "../up/ev\nil", {{"", false, true}},
     complete({"begin 600 evil", "`", "end"})},
    {"pathworks", 14, 0, 0, "", {{"cat", false, true}},
     complete({"", "", "", "\x02\x02\x02+++Binary Attachment: file.name", "begin 600 file", "#8V%T", "`", "end"})},
    {"pathworks named", 14, 0, 0, "a.b", {{"", false, true}},
     complete({"", "", "", "\x02\x02\x02+++Binary Attachment: a.b", "begin 600 a.b", "`", "end"})},
    {"binhex empty", 15, 0, 0, "", {{"", false, true}},
     complete({"(This file must be converted with BinHex 4.0)", "", "::"})},
    {"c data", 18, 0, 0, "logo.gif", {{"\x01\x16\xff", false, true}},
     complete({"static char logo[] = {", "       1,  22, 255", "  };"})},
    {"c data empty", 18, 0, 0, ".gif", {{"", false, true}}, complete({"static char data[] = {", "  };"})},
    {"c data line end with terminator bytes", 18, encdec_term_CRLF, 0, "x", {{"", true, true}},
     complete({"static char x[] = {", "      13,  10", "  };"})},
    {"qp blank inside", 3, 0, 0, "", {{"a b", true, true}}, complete({"a b"})},
    {"qp blank at line end", 3, 0, 0, "", {{"a ", true, true}}, complete({"a=20"})},
    {"qp blank carried to the line end", 3, 0, 0, "", {{"a ", false, false}, {"", true, true}},
     complete({"a=20"})},
    {"qp blank carried to a letter", 3, 0, 0, "", {{"a ", false, false}, {"b", true, true}}, complete({"a b"})},
    {"qp from", 3, 0, 0, "", {{"From here", true, true}}, complete({"=46rom here"})},
    {"qp from lower case across calls", 3, 0, 0, "", {{"fr", false, false}, {"om", true, true}},
     complete({"=66rom"})},
    {"qp dot at line start", 3, 0, 0, "", {{".x", true, true}}, complete({"=2Ex"})},
    {"qp dot inside", 3, 0, 0, "", {{"x.", true, true}}, complete({"x."})},
    {"qp dot that would start a continuation line", 3, 0, 0, "", {{x69 + ".", true, true}},
     complete({x69 + "=", "=2E"})},
    {"qp equals", 3, 0, 0, "", {{"a=b", true, true}}, complete({"a=3Db"})},
    {"qp long line", 3, 0, 0, "", {{letters100, true, true}},
     complete({letters100.substr(0, 69) + "=", letters100.substr(69)})},
    {"qp escape near the line end", 3, 0, 0, "", {{std::string(65, 'x') + "=", true, true}},
     complete({std::string(65, 'x') + "=", "=3D"})},
    {"qp no final line break", 3, 0, 0, "", {{"abc", false, true}}, complete({"abc="})},
    {"qp empty source lines", 3, 0, 0, "", {{"", true, false}, {"", true, true}}, complete({"", ""})},
    {"qp text line breaks", 3, encdec_term_TEXT, 0, "", {{"a\r\nb", true, true}}, complete({"a", "b"})},
    {"qp text blank before break", 3, encdec_term_TEXT, 0, "", {{"a \r\n", false, true}}, complete({"a=20"})},
    {"qp text lone carriage return", 3, encdec_term_TEXT, 0, "", {{"\rb", true, true}}, complete({"=0Db"})},
    {"qp text carriage return across calls", 3, encdec_term_TEXT, 0, "", {{"a\r", false, false}, {"\nb", true, true}},
     complete({"a", "b"})},
    {"qp carriage return outside text", 3, encdec_term_CRLF, 0, "", {{"a\r\nb", true, true}},
     complete({"a=0D=0Ab"})},
    {"qp header", 3, 0, -76, "", {{"a b?", false, true}}, complete({"a_b=3F"})},
    {"qp header underscore", 3, 0, -76, "", {{"a_b", false, true}}, complete({"a=5Fb"})},
    {"qp header short lines", 3, 0, -3, "", {{std::string(25, 'x'), false, true}},
     complete({std::string(10, 'x'), std::string(10, 'x'), "xxxxx"})},
    {"base64 header lines of 8", 7, 0, -3, "", {{"abcdefghi", false, true}}, complete({"YWJjZGVm", "Z2hp"})},
    {"identity pieces", 2, encdec_term_CRLF, 10, "", {{std::string(25, 'y'), true, true}},
     {{std::string(10, 'y'), 1}, {std::string(10, 'y'), 1}, {"yyyyy", 0}}},
    {"identity line breaks in the data", 1, encdec_term_UNIX, 0, "", {{"a\r\nb\rc\nd", false, true}},
     complete({"a", "b\rc", "d"})},
    {"identity without convention", 0, encdec_term_NONE, 4, "", {{"ab\r\ncd", true, true}},
     {{"ab\r\n", 1}, {"cd", 0}}},
    {"binary", 21, encdec_term_LF, 3, "", {{"abcd", true, true}}, complete({"abc", "d\n"})},
    {"no encoder", 9, 0, 0, "", {{"abc", true, true}}, {}},
    {"finished run writes nothing more", 7, 0, 0, "", {{"a", false, true}, {"b", false, true}},
     complete({"YQ=="})},
};

// Each put must return RP_OK, even for an encoding without an encoder and for a call after the
// last one; those cases show only in the lines, which stay empty or unchanged.
TEST(EncodeExamples, LinesAsSpecified) {
    for (const Example &ex : examples) {
        CodecRun run(true, ex.encoding, ex.terminator, ex.maxlen, ex.filename);
        for (const Call &call : ex.calls) EXPECT_EQ(run.put(call.data, call.eol, call.last), RP_OK) << ex.what;
        EXPECT_EQ(run.lines, ex.expected) << ex.what;
    }
}

// The six-bit layer of BinHex undone, to look at the run-length stage.
std::string binhex_stage_bytes(const std::string &data) {
    // A character's position here is its six-bit value. One that is not listed gives npos, all
    // ones after the cast, which spoils the decoded group and so makes the caller's comparison
    // fail.
    static const std::string alphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    CodecRun run(true, 15);
    run.put(data, false, true);
    std::string text = run.joined("");
    // The banner line contains no colon and neither does the alphabet, so the first colon opens
    // the data and the next one closes it. Joining the lines without a separator beforehand keeps
    // groups intact where they run over a line end.
    text = text.substr(text.find(':') + 1);
    text = text.substr(0, text.find(':'));
    std::string bytes;
    // Four characters carry 24 bits, taken out as three bytes with the highest first. A trailing
    // group of fewer than four is ignored, so an encoder that failed to fill up its last group
    // would come out short in the comparison.
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) v = v << 6 | static_cast<uint32_t>(alphabet.find(text[i + k]));
        bytes += {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    }
    return bytes;
}

TEST(EncodeBinhex, RunLengthStage) {
    // 0x90 marks a run: the byte, 0x90, then the total count including that first byte, so five
    // A's give 41 90 05. A literal 0x90 becomes 90 00. A count fits one byte, so 300 is split into
    // 255 + 45 (ff and 2d). Two equal bytes stay as they are, since the marked form would be
    // longer. Strings holding a zero byte need an explicit length, and the literals are split
    // before "A" and "B" because those would be read as further hex digits.
    struct Case {
        std::string data, stage;  // stage: the bytes before the six-bit layer, up to its zero padding
    } cases[] = {
        {std::string(5, 'A'), "A\x90\x05"},
        {"\x90", std::string("\x90\x00", 2)},
        {"AA", "AA"},
        {"AAAB", "A\x90\x03" "B"},
        {std::string(300, 'A'), "A\x90\xff" "A\x90\x2d"},
        {"A\x90\x90", std::string("A\x90\x00\x90\x00", 5)},
    };
    for (const Case &c : cases) {
        std::string stage = binhex_stage_bytes(c.data);
        EXPECT_EQ(stage.substr(0, c.stage.size()), c.stage);
        // The six-bit layer works on groups of three bytes, so at most two bytes of padding may
        // follow. For "AA" the stage is 41 41 00: one extra byte, and it must be zero.
        EXPECT_LT(stage.size(), c.stage.size() + 3);
        EXPECT_EQ(stage.find_first_not_of('\0', c.stage.size()), std::string::npos);
    }
}

// The six A's arrive in six separate calls, so the encoder must keep both the byte and its count
// in the record and write them only when "y" ends the run. The empty last call then has to flush
// what is still held.
TEST(EncodeBinhex, RunHeldAcrossCalls) {
    CodecRun whole(true, 15), split(true, 15);
    whole.put("xAAAAAAy", false, true);
    for (char ch : std::string("xAAAAAAy")) split.put(std::string(1, ch), false, false);
    split.put("", false, true);
    EXPECT_EQ(split.lines, whole.lines);
}

// Encodes data in random pieces, each source line (a piece with eol) ending
// in the terminator's bytes; returns the lines and, in model, the bytes the
// encoder saw.
CodecRun encode_random(std::mt19937 &rng, int encoding, int terminator, const std::string &data, std::string &model,
                  std::string_view filename = "", int32_t maxlen = 0) {
    // The run is returned whole so that callers can look at the flags and the record too. model is
    // cleared first, so it describes only the latest run; a caller has to ask its oracle before it
    // encodes again with the same string.
    CodecRun run(true, encoding, terminator, maxlen, filename);
    model.clear();
    std::vector<std::string> pieces = random_pieces(rng, data);
    for (size_t i = 0; i < pieces.size(); ++i) {
        bool last = i + 1 == pieces.size();
        bool eol = rng() % 3 == 0;
        model += pieces[i];
        // The encoders checked through this helper treat terminator bytes as ordinary data, so the
        // peer must be fed them as well. This holds for the last piece too, which may also have
        // eol set.
        if (eol) model += terminator_text(terminator);
        EXPECT_EQ(run.put(pieces[i], eol, last), RP_OK);
    }
    // Empty data may yield no pieces, and then the loop never sends a last call. Without this one
    // the closing lines, such as btoa's trailer, would never be written.
    if (pieces.empty()) run.put("", false, true);
    return run;
}

using encdec_fixture::oracle;

// The peer's digits 2 to 7 become 0 to 5 and its padding "=" becomes 6, while letters are the same
// in both alphabets. The peer's ME====== for "a" therefore turns into ME666666.
std::string map_base32(std::string text) {
    static const std::string from = "234567=", to = "0123456";
    for (char &ch : text)
        if (size_t at = from.find(ch); at != std::string::npos) ch = to[at];
    return text;
}

TEST(EncodeOracle, GroupEncodingsMatchPeers) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("base64").empty() && !vorl::test::find_program("xxd").empty(),
                      "coreutils base64/base32 and xxd");
    vorl::test::TempDir dir;
    std::mt19937 rng(1201);
    for (int round = 0; round < 4; ++round) {
        for (int terminator : all_terminators) {
            std::string data = random_bytes(rng, rng() % 3000), model;
            CodecRun b64 = encode_random(rng, 7, terminator, data, model);
            // The peers are told to wrap at the encoder's default of 64 characters: 48 bytes a
            // line for base64, 40 for base32 and 32 for hexadecimal. The comparison covers the
            // line breaks as well as the digits.
            EXPECT_EQ(b64.joined(), oracle(dir, "base64 -w 64", model));
            CodecRun b32 = encode_random(rng, 5, terminator, data, model);
            EXPECT_EQ(b32.joined(), map_base32(oracle(dir, "base32 -w 64", model)));
            CodecRun hex = encode_random(rng, 10, terminator, data, model);
            EXPECT_EQ(hex.joined(), oracle(dir, "xxd -p -u -c 32", model));
            for (const CodecRun *run : {&b64, &b32, &hex})
                for (const Line &l : run->lines) EXPECT_EQ(l.flags, 0);
        }
    }
}

TEST(EncodeOracle, UuencodeMatchesSharutils) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("uuencode").empty(), "sharutils uuencode");
    vorl::test::TempDir dir;
    std::mt19937 rng(1202);
    // A full uuencode line holds 45 bytes in 60 characters, so the sizes surround one full line
    // and include two exact ones. Terminator bytes drawn by encode_random come on top of these
    // sizes.
    for (size_t size : {0, 1, 44, 45, 46, 90, 3001}) {
        int terminator = all_terminators[rng() % 6];
        std::string model;
        CodecRun run = encode_random(rng, 11, terminator, random_bytes(rng, size), model, "sample.bin");
        std::string path = dir.write("sample.bin", model);
        // uuencode copies the file's permissions into its begin line, and the encoder writes 600,
        // so the file must have that mode whatever the umask is.
        chmod(path.c_str(), 0600);
        int status = -1;
        // The command runs inside the directory so that the begin line carries the bare name, the
        // same one the encoder was given.
        std::string expected = vorl::test::run_command("cd " + dir.path() + " && uuencode sample.bin sample.bin", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(run.joined(), expected) << size;
    }
}

// btoa's trailer, worked out by python from the same bytes.
const char *python_a85 =
    "python3 -c \"import base64,sys; d=open(sys.argv[1],'rb').read(); print(base64.a85encode(d).decode());"
    "n=len(d); x=0; s=0; r=0\n"
    "for b in d: x^=b; s=(s+b)%2**32; r=(((r<<1)|(r>>31))+b)%2**32\n"
    "def f(v):\n"
    " v=v-2**32 if v>=2**31 else v; t=format(abs(v),'x'); t='0'+t if t[0] in 'abcdef' else t\n"
    " return ('-' if v<0 else '')+t\n"
    "print('xbtoa End N %d %s E %s S %s R %s' % (n, f(n), f(x), f((s+n)%2**32), f(r)))\"";

// Empty text gives no lines at all, which is what plain base85 writes for empty data.
std::vector<std::string> wrap(const std::string &text, size_t width) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size(); at += width) lines.push_back(text.substr(at, width));
    return lines;
}

TEST(EncodeOracle, Base85AndBtoaMatchPython) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("python3").empty(), "python3");
    vorl::test::TempDir dir;
    std::mt19937 rng(1203);
    for (int terminator : all_terminators) {
        std::string data = random_bytes(rng, rng() % 2000);
        // Random data would hardly ever contain a group of four zero bytes, which both sides
        // shorten to "z". Eight zeros in a row cover a whole aligned group at whatever offset they
        // start, unless terminator bytes are inserted among them. The bound keeps the replacement
        // inside data, so its length does not change.
        for (size_t at = rng() % 64; at + 8 < data.size(); at += 300) data.replace(at, 8, 8, '\0');
        std::string model;
        CodecRun b85 = encode_random(rng, 17, terminator, data, model);
        std::string peer = oracle(dir, python_a85, model);
        // The script prints all groups on one line and the trailer on the next, so the first line
        // feed separates them.
        std::string groups = peer.substr(0, peer.find('\n'));
        std::string trailer = peer.substr(groups.size() + 1);
        trailer.pop_back();
        std::vector<std::string> expected = wrap(groups, 70);
        EXPECT_EQ(b85.lines, complete(expected));

        CodecRun btoa = encode_random(rng, 16, terminator, data, model);
        // The second run drew new pieces and line ends and refilled model, so the earlier peer
        // output no longer belongs to it.
        peer = oracle(dir, python_a85, model);
        groups = peer.substr(0, peer.find('\n'));
        trailer = peer.substr(groups.size() + 1);
        trailer.pop_back();
        // The closing "x" is wrapped together with the groups: when these fill a line of 78
        // exactly, "x" stands alone on the next one. It also gives empty data its single "x" line.
        expected = wrap(groups + "x", 78);
        expected.insert(expected.begin(), "xbtoa Begin");
        expected.push_back(trailer);
        EXPECT_EQ(btoa.lines, complete(expected));
    }
}

// The BinHex 4.0 stream of a data file: header, data fork, empty resource
// fork, each with its CRC.
std::string binhex_stream(const std::string &name, const std::string &data) {
    // A 16-bit CRC that starts at 0 and takes the high bit first. The byte 01 enters as 0100,
    // reaches 8000 after seven shifts, and the eighth shifts that bit out and leaves 1021. The
    // result is stored high byte first, and for empty input it is two zero bytes.
    auto crc = [](const std::string &bytes) {
        uint32_t c = 0;
        for (unsigned char b : bytes) {
            c ^= uint32_t{b} << 8;
            for (int i = 0; i < 8; ++i) c = (c & 0x8000) ? ((c << 1) ^ 0x1021) & 0xffff : (c << 1) & 0xffff;
        }
        return std::string{static_cast<char>(c >> 8), static_cast<char>(c)};
    };
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // Length byte, name, a zero byte, type and creator, two flag bytes, then the lengths of both
    // forks, high byte first. For the name "f" that is 21 bytes before the CRC. The name's length
    // has to fit in one byte.
    std::string header = std::string(1, static_cast<char>(name.size())) + name + std::string(1, '\0') + "TEXTMACA" +
                         std::string(2, '\0') + be32(static_cast<uint32_t>(data.size())) + be32(0);
    return header + crc(header) + data + crc(data) + crc("");
}

TEST(EncodeOracle, BinhexDecodedByHexbin) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("hexbin").empty(), "macutils hexbin");
    std::mt19937 rng(1204);
    for (int round = 0; round < 6; ++round) {
        // A fresh directory for each round, so that an f.data left by an earlier round cannot
        // stand in for a decode that wrote nothing.
        vorl::test::TempDir dir;
        std::string data = random_bytes(rng, rng() % 4000, round % 2 == 1);
        // Up to 599 equal bytes can exceed the 255 that one count holds, which forces the run to
        // be split. The 0x90 bytes that follow need the escaped form.
        data += std::string(rng() % 600, static_cast<char>(rng()));  // a long run
        data += std::string(rng() % 5, '\x90');
        CodecRun run(true, 15);
        // The encoder applies only the run-length and six-bit layers: its output for empty input
        // is just "::". Header, forks and CRCs must therefore already be in the bytes it is fed.
        for (const std::string &piece : random_pieces(rng, binhex_stream("f", data))) run.put(piece, false, false);
        run.put("", false, true);
        // Banner, empty line and at least one data line. This has to stop the test on failure,
        // because the next check reads the third line.
        ASSERT_GE(run.lines.size(), 3u);
        EXPECT_EQ(run.lines[2].text[0], ':');
        for (size_t i = 2; i + 1 < run.lines.size(); ++i) EXPECT_EQ(run.lines[i].text.size(), 64u);
        dir.write("x.hqx", run.joined());
        int status = -1;
        vorl::test::run_command("cd " + dir.path() + " && hexbin -d x.hqx 2>&1", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(vorl::test::read_file(dir.file("f.data")), data) << round;
    }
}

// python's quopri decodes our output to the data; lines stay within 70
// characters and no line ends in a blank.
TEST(EncodeOracle, QuotedPrintableDecodedByQuopri) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("python3").empty(), "python3");
    vorl::test::TempDir dir;
    std::mt19937 rng(1205);
    const char *quopri_body = "python3 -c \"import quopri,sys; sys.stdout.buffer.write(quopri.decodestring("
                              "open(sys.argv[1],'rb').read()))\"";
    for (int round = 0; round < 3; ++round) {
        for (int terminator : all_terminators) {
            std::string data = random_bytes(rng, rng() % 4000, true);
            CodecRun run(true, 3, terminator);
            // The data as lines joined by line feeds; under the TEXT
            // convention CR LF in the data is a line break too.
            std::string model, line;
            // CR LF is replaced over the whole source line, not piece by piece, because the pair
            // may be split between two pieces. The line feed for eol is added by the caller
            // afterwards, so a carriage return just before a line end stays in the model, as data.
            auto end_line = [&] {
                if (terminator == encdec_term_TEXT)
                    for (size_t at; (at = line.find("\r\n")) != std::string::npos;) line.replace(at, 2, "\n");
                model += line;
                line.clear();
            };
            std::vector<std::string> pieces = random_pieces(rng, data, 120);
            for (size_t i = 0; i < pieces.size(); ++i) {
                bool eol = rng() % 3 == 0, last = i + 1 == pieces.size();
                line += pieces[i];
                if (eol) end_line(), model += "\n";
                ASSERT_EQ(run.put(pieces[i], eol, last), RP_OK);
            }
            // Takes over the data after the last eol, which gets no line feed.
            end_line();
            if (pieces.empty()) run.put("", false, true);
            std::string encoded = run.joined();
            if (!run.lines.empty() && !run.lines.back().text.empty() && run.lines.back().text.back() == '=')
                encoded.pop_back();  // a final soft break: no line feed after the data
            EXPECT_EQ(oracle(dir, quopri_body, encoded), model) << terminator;
            for (const Line &l : run.lines) {
                // 69 characters plus the "=" of a soft break.
                EXPECT_LE(l.text.size(), 70u);
                if (!l.text.empty()) {
                    EXPECT_NE(l.text.back(), ' ');
                }
                for (unsigned char ch : l.text) EXPECT_TRUE(ch >= 32 && ch <= 126) << l;
            }
        }
    }
    // Header use: every line decodes on its own, "_" standing for a blank.
    const char *quopri_header = "python3 -c \"import quopri,sys; sys.stdout.buffer.write(b''.join(quopri.decodestring("
                                "l, header=True) for l in open(sys.argv[1],'rb').read().split(b'\\n')))\"";
    // A header line has no soft break, so the full magnitude is the limit, and each line must
    // decode without its neighbours: an escape may not be cut in two. 10 is the shortest length
    // the encoder accepts here.
    for (int32_t maxlen : {-10, -40, -76}) {
        std::string data = random_bytes(rng, 2000, true);
        CodecRun run(true, 3, encdec_term_NONE, maxlen);
        for (const std::string &piece : random_pieces(rng, data, 100)) run.put(piece, false, false);
        run.put("", false, true);
        std::string encoded = run.joined();
        encoded.pop_back();
        EXPECT_EQ(oracle(dir, quopri_header, encoded), data);
        for (const Line &l : run.lines) {
            EXPECT_LE(l.text.size(), static_cast<size_t>(-maxlen));
            // A blank has to appear as "_" and "?" as an escape, since "?" delimits the parts of
            // an encoded word in a mail header.
            EXPECT_EQ(l.text.find_first_of(" ?"), std::string::npos);
        }
    }
}

// Lengths are brought into range when the run starts. Body lengths above the encoding's limit are
// lowered, as 500 to 69 for quoted-printable. Header lengths are raised to a minimum of 10 or 8
// and cut down to whole groups: 19 becomes 16 for old base64, 11 becomes 10 for hexadecimal, and
// 20000 becomes 8190 for base85, the largest multiple of 5 within 8192. INT32_MIN has no positive
// counterpart in 32 bits and must still end up as 8192.
TEST(EncodeProtocol, LineLengths) {
    struct Case {
        int encoding;
        int32_t set_maxlen;
        int32_t maxlen;
    } cases[] = {
        {3, 0, 69},     {3, 500, 69},   {4, 0, 998},     {5, 0, 64},      {7, 100, 64},     {10, 0, 64},
        {11, 0, 60},    {14, 0, 60},    {15, 0, 64},     {16, 0, 78},     {17, 0, 70},      {18, 0, 80},
        {0, 0, 8191},   {2, -0, 8191},  {1, 100, 100},   {21, 9000, 8192}, {19, 7, 7},      {20, 0, 8191},
        {3, -3, 10},    {10, -3, 10},   {16, -3, 10},    {17, -3, 10},    {5, -3, 8},       {7, -3, 8},
        {6, -19, 16},   {5, -20000, 8192}, {16, -20000, 8190}, {17, -20000, 8190}, {7, -20000, 8192},
        {10, -11, 10},  {3, INT32_MIN, 8192},
    };
    for (const Case &c : cases) {
        CodecRun run(true, c.encoding, 0, c.set_maxlen);
        EXPECT_EQ(run.rec.maxlen, c.maxlen) << c.encoding << " " << c.set_maxlen;
        EXPECT_EQ(run.rec.header_ops, c.set_maxlen < 0 ? 1u : 0u);
    }
    // Text that fills the line buffer to its last byte must come out as one finished line, without
    // an empty line after it.
    CodecRun longest(true, 0, encdec_term_NONE, 9000);
    longest.put(std::string(BIGVSTRING_CAPACITY, 'q'), false, true);
    EXPECT_EQ(longest.lines, std::vector<Line>({{std::string(8192, 'q'), 0}}));
}

TEST(EncodeProtocol, InitState) {
    CodecRun run(true, 16, encdec_term_CRLF, 0, "dir/name.txt");
    EXPECT_EQ(run.rec.first, 2);
    EXPECT_EQ(run.rec.finished, 0u);
    EXPECT_EQ(run.rec.ck_count, 0);
    EXPECT_EQ(run.rec.buffer.length, 0);
    EXPECT_EQ(run.rec.overflow.length, 0);
    EXPECT_EQ(std::string(run.rec.filename.body, run.rec.filename.length), "name.txt");
    // A decoding run does not keep the name it is given, and its line length is the whole buffer.
    CodecRun decoding(false, 11, encdec_term_CRLF, 0, "name");
    EXPECT_EQ(decoding.rec.filename.length, 0);
    EXPECT_EQ(decoding.rec.maxlen, 8192);

    // A name put into the record after the start is written as safely.
    CodecRun late(true, 11);
    // This name bypasses the reduction done at the start, so the begin line has to reduce it
    // again. The backslash counts as a directory separator, and the byte 01 is dropped.
    late.rec.filename = small("C:\\up\\x\x01y");
    late.put("", false, true);
    EXPECT_EQ(late.lines.front().text, "begin 600 xy");
}

TEST(EncodeProtocol, CountsSourceAndTerminatorBytes) {
    for (int terminator : all_terminators) {
        CodecRun run(true, 7, terminator);
        run.put("abcd", true, false);
        run.put("ef", false, false);
        EXPECT_EQ(run.rec.ck_count, static_cast<int32_t>(6 + terminator_text(terminator).size()));
        // Bytes that do not yet fill a group of three wait in overflow. Under CRLF, 4 + 2 + 2 = 8
        // bytes were seen, and two of them are left waiting.
        EXPECT_EQ(run.rec.overflow.length, static_cast<int32_t>((6 + terminator_text(terminator).size()) % 3));
    }
}

TEST(EncodeProtocol, WriterFailureStopsTheCall) {
    // fail_at counts written lines from 0. The writer's error must come back from put unchanged,
    // and exactly fail_at lines must have been kept: those before the failure and none after it.
    struct Case {
        int encoding;
        std::string data;
        int fail_at;
    } cases[] = {
        {7, std::string(200, 'a'), 1},  // second line of base64
        {11, "cat", 0},                 // the begin line
        {16, "", 2},                    // the btoa trailer
        {3, std::string(300, 'a'), 1},
        {2, "a\nb\nc", 1},
    };
    for (const Case &c : cases) {
        CodecRun run(true, c.encoding, encdec_term_LF);
        run.fail_at = c.fail_at;
        run.fail_value = RP_NIO;
        EXPECT_EQ(run.put(c.data, false, true), RP_NIO) << c.encoding;
        EXPECT_EQ(run.lines.size(), static_cast<size_t>(c.fail_at)) << c.encoding;
    }
}

TEST(EncodeOne, InPlace) {
    bigvstring line = big("key:abc");
    // Encoding starts at offset 4, so "key:" stays as it is and the result replaces only what
    // follows it.
    EXPECT_EQ(encdec_one(TRUE, 7, &line, 4, FALSE), RP_OK);
    EXPECT_EQ(std::string(line.body, line.length), "key:YWJj");

    line = big("a b");
    EXPECT_EQ(encdec_one(TRUE, 3, &line, 0, TRUE), RP_OK);  // "a b=" with the blank dropped
    EXPECT_EQ(std::string(line.body, line.length), "ab=");

    line = big(std::string(7000, 'z'));
    // 7000 bytes need 14000 digits, more than the line can hold. The call reports this with
    // RP_FCRT but still leaves the line filled to capacity with the digits that fit.
    EXPECT_EQ(encdec_one(TRUE, 10, &line, 0, FALSE), RP_FCRT);
    EXPECT_EQ(line.length, BIGVSTRING_CAPACITY);
    EXPECT_EQ(std::string(line.body, 6), "7A7A7A");

    line = big("xy");
    EXPECT_EQ(encdec_one(TRUE, 7, &line, 99, FALSE), RP_OK);  // nothing after start
    EXPECT_EQ(std::string(line.body, line.length), "xy");
}

TEST(EncodeOne, HugeFeedsPiecesOfABigString) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("base64").empty(), "coreutils base64");
    vorl::test::TempDir dir;
    std::mt19937 rng(1206);
    // 7000 bytes become 9336 base64 characters, too many for a bigvstring, so the result has to be
    // gathered in the huge line. It holds no line breaks, hence the peer's -w 0.
    std::string data = random_bytes(rng, 7000);
    hugevstring line;
    line.length = static_cast<int32_t>(data.size() + 2);
    std::memcpy(line.body, ("> " + data).data(), line.length);
    EXPECT_EQ(hugeencdec_one(TRUE, 7, &line, 2, FALSE), RP_OK);
    EXPECT_EQ(std::string(line.body, line.length), "> " + oracle(dir, "base64 -w 0", data));

    // A text longer than a bigvstring goes in pieces; the blank at the end
    // of the first piece is held over to the second.
    std::string letters(9000, 'k');
    letters[BIGVSTRING_CAPACITY - 1] = ' ';
    std::string expected;
    // Soft breaks keep their "=" although the lines are joined without line feeds, and the last
    // line has one too because the run ends without a line end. The blank at index 8191 falls on
    // column 49 of its line and so stays plain; it would become =20 if the end of a piece were
    // taken for a line end.
    for (size_t at = 0; at < letters.size(); at += 69) expected += letters.substr(at, 69) + "=";
    line.length = static_cast<int32_t>(letters.size());
    std::memcpy(line.body, letters.data(), letters.size());
    EXPECT_EQ(hugeencdec_one(TRUE, 3, &line, 0, FALSE), RP_OK);
    EXPECT_EQ(std::string(line.body, line.length), expected);

    line.length = 3;
    std::memcpy(line.body, "abc", 3);
    // A start equal to the length leaves nothing to encode, and the line must stay as it is
    // without padding or closing characters.
    EXPECT_EQ(hugeencdec_one(TRUE, 7, &line, 3, FALSE), RP_OK);
    EXPECT_EQ(line.length, 3);
}

// Checks the table both ways over all 256 indexes: the listed characters are nonzero, and the rest
// are zero, among them the blank, the zero byte and the 8-bit values.
TEST(EncodeOne, BoundaryCharacters) {
    const std::string allowed =
        "'()+_,-./:=?0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (int ch = 0; ch < 256; ++ch)
        EXPECT_EQ(bcharnospace[ch] != 0, ch != 0 && allowed.find(static_cast<char>(ch)) != std::string::npos) << ch;
}

}  // namespace
