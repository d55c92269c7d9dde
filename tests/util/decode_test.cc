// decode_test.cc - the transfer decoders: outside encoders' output decoded
// back to their input in random pieces under every terminator convention,
// the framing lines and their file names, the worked examples of each
// format, and hostile input.
//
// Oracles: coreutils base64, base32 and basenc; xxd; sharutils uuencode;
// macutils binhex (checked through the CRCs of python3's binascii);
// python3 base64.a85encode, binascii.b2a_uu and quopri.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "encdec_fixture.h"
#include "support/testkit.h"
#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

using namespace std::string_literals;

namespace {

using encdec_fixture::Line;

// One decoding run that records every line handed over.
class Decoding {
public:
    explicit Decoding(int encoding, int terminator = encdec_term_NONE, int32_t maxlen = 0)
        : rec_(std::make_unique<encdec_type>()) {
        std::memset(rec_.get(), 0x5a, sizeof *rec_);
        encdec_init(rec_.get(), FALSE, static_cast<content_encodings>(encoding),
                    static_cast<encdec_terminators>(terminator), maxlen, nullptr);
    }

    // One call; the input may be longer than a bigvstring holds only when
    // the length word says so (the body then holds the first 8,192 bytes).
    rp_replyval call(std::string_view text, bool last, int32_t length_word = -1) {
        auto in = std::make_unique<bigvstring>();
        size_t n = std::min<size_t>(text.size(), BIGVSTRING_CAPACITY);
        std::memcpy(in->body, text.data(), n);
        in->length = length_word >= 0 || length_word < -1 ? length_word : static_cast<int32_t>(n);
        bool was_finished = rec_->finished != 0;
        size_t before = lines_.size();
        rp_replyval rc = decode_bigvstring(in.get(), last, this, &collect, rec_.get());
        if (was_finished) {
            EXPECT_EQ(lines_.size(), before) << "a finished run wrote a line";
        }
        return rc;
    }

    // Every piece a call, the last one with last set.
    void feed(const std::vector<std::string> &pieces) {
        for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(call(pieces[i], i + 1 == pieces.size()), RP_OK);
        if (pieces.empty()) {
            EXPECT_EQ(call("", true), RP_OK);
        }
    }

    const std::vector<Line> &lines() const { return lines_; }
    const encdec_type &rec() const { return *rec_; }
    std::string filename() const { return {rec_->filename.body, static_cast<size_t>(rec_->filename.length)}; }

    // The decoded data: each line, followed by sep when a line break ended it.
    std::string rebuilt(std::string_view sep) const {
        std::string out;
        for (const Line &l : lines_) out += l.text + (l.flags ? std::string(sep) : "");
        return out;
    }

private:
    static void collect(void *ctx, const bigvstring *line, int32_t eol) {
        auto *self = static_cast<Decoding *>(ctx);
        EXPECT_GE(line->length, 0);
        EXPECT_LE(line->length, self->rec_->maxlen) << "line longer than maxlen";
        EXPECT_TRUE(eol == 0 || eol == 1);
        self->lines_.push_back({std::string(line->body, static_cast<size_t>(std::max(line->length, 0))), eol});
    }

    std::unique_ptr<encdec_type> rec_;
    std::vector<Line> lines_;
};

// What a line break ending an output line stood for in the data.
std::string_view separator(int terminator) {
    switch (terminator) {
    case encdec_term_CR: return "\r";
    case encdec_term_LF:
    case encdec_term_UNIX: return "\n";
    case encdec_term_CRLF:
    case encdec_term_TEXT: return "\r\n";
    default: return "";
    }
}

// The data as the lines of a terminator convention give it back: UNIX
// reads CR LF and a CR before any other byte as one line break.
std::string as_lines(const std::string &data, int terminator) {
    if (terminator != encdec_term_UNIX) return data;
    return std::regex_replace(data, std::regex("\r\n|\r(?=[\\s\\S])"), "\n");
}

// Random data that exercises every rule: line breaks, runs, zero and blank
// groups, the BinHex marker byte.
std::string sample(std::mt19937 &rng, size_t n, bool with_cr = true) {
    std::string s;
    while (s.size() < n) {
        switch (rng() % 8) {
        case 0: s += with_cr ? "\r\n" : "\n"; break;
        case 1: s += static_cast<char>(rng() % 2 && with_cr ? '\r' : '\n'); break;
        case 2: s.append(rng() % 300 + 1, static_cast<char>(rng())); break;
        case 3: s.append(4 * (rng() % 3 + 1), rng() % 2 ? '\0' : ' '); break;
        case 4: s += '\x90'; break;
        default:
            for (int i = rng() % 40; i > 0; --i) s += static_cast<char>(rng());
        }
    }
    s.resize(n);
    if (!with_cr) std::replace(s.begin(), s.end(), '\r', 'r');
    return s;
}

// The text cut into random pieces (some empty), for the stream decoders.
std::vector<std::string> pieces(std::string_view text, std::mt19937 &rng) {
    std::vector<std::string> out;
    while (!text.empty()) {
        size_t n = std::min<size_t>(text.size(), rng() % 5 == 0 ? rng() % 8192 : rng() % 90);
        out.emplace_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

// The text's lines without their line feeds; the part after the last line
// feed is the last line (empty when the text ends with a line feed).
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        out.push_back(text.substr(from, nl - from));
    out.push_back(text.substr(from));
    return out;
}

std::string shell(const std::string &command) {
    int status = -1;
    std::string out = vorl::test::run_command(command, &status);
    EXPECT_EQ(status, 0) << command;
    return out;
}

std::string python(const vorl::test::TempDir &dir, const std::string &script, const std::string &args = "") {
    return shell("python3 " + dir.write("peer.py", script) + args);
}

// ---- outside encoders ----------------------------------------------------

// An outside encoder: a shell command that writes the encoding of the file
// $f to its standard output, or a python3 function enc(d) from bytes to
// text.
struct Peer {
    const char *name;
    int encoding;
    const char *shell;
    const char *python;
    bool by_line;  // fed a line a call (else in random pieces)
};

const Peer peers[] = {
    {"base64", content_encoding_base64, "base64 $f", nullptr, false},
    {"base64 one line", content_encoding_base64, "base64 -w 0 $f", nullptr, false},
    {"base32", content_encoding_base32, "base32 $f | tr '234567=' '0123456'", nullptr, false},
    {"base32 lower case", content_encoding_base32, "base32 -w 50 $f | tr 'A-Z234567=' 'a-z0123456'", nullptr, false},
    {"xxd", content_encoding_hexadecimal, "xxd -p $f", nullptr, false},
    {"basenc base16", content_encoding_hexadecimal, "basenc --base16 $f", nullptr, false},
    {"uuencode", content_encoding_uuencode, "echo preamble; uuencode $f notes.txt; echo FCfN8", nullptr, true},
    // old base64: the standard form of each group with its bytes and
    // characters in reverse order
    {"old base64", content_encoding_old_base64, nullptr,
     "def enc(d):\n"
     "  s=''\n"
     "  for i in range(0,len(d),3):\n"
     "    g=d[i:i+3];k=len(g);e=base64.b64encode((g+bytes(3-k))[::-1]).decode()[::-1]\n"
     "    s+=e if k==3 else e[:k+1]+'='*(3-k)\n"
     "  return '\\n'.join(s[j:j+64] for j in range(0,len(s),64))\n",
     false},
    {"a85", content_encoding_base85, nullptr,
     "def enc(d): return base64.a85encode(d,wrapcol=70,pad=False).decode()\n", false},
    {"a85 folded blanks", content_encoding_base85, nullptr,
     "def enc(d): return base64.a85encode(d,wrapcol=70,pad=False,foldspaces=True).decode()\n", false},
    {"btoa framing", content_encoding_btoa, nullptr,
     "def enc(d): return ('mail text\\n\\nxbtoa Begin\\n'+base64.a85encode(d,wrapcol=78,pad=False).decode()+'x\\n'\n"
     "  +'xbtoa End N %d %x E 0 S 0 R 0\\n\\nFCfN8 more mail text' % (len(d),len(d)))\n",
     true},
    // zero values as blanks, trailing blanks removed
    {"uuencode blanks", content_encoding_uuencode, nullptr,
     "def enc(d): return '\\n'.join(['begin 644 notes.txt']+[binascii.b2a_uu(d[i:i+45],backtick=False).decode()"
     ".rstrip('\\n').rstrip(' ') for i in range(0,len(d),45)]+[' ','end',''])\n",
     true},
};

// The peer's encodings of the samples, one process for all of them.
std::vector<std::string> encode_with(const Peer &peer, const vorl::test::TempDir &dir,
                                     const std::vector<std::string> &samples) {
    std::string files;
    for (size_t i = 0; i < samples.size(); ++i) files += " " + dir.write("in" + std::to_string(i), samples[i]);
    if (peer.shell != nullptr)
        shell("for f in" + files + "; do (" + peer.shell + ") > $f.out || exit 1; done");
    else
        python(dir, std::string("import base64,binascii,sys\n") + peer.python +
                        "for f in sys.argv[1:]: open(f+'.out','w').write(enc(open(f,'rb').read()))\n",
               files);
    std::vector<std::string> out;
    for (size_t i = 0; i < samples.size(); ++i) out.push_back(vorl::test::read_file(dir.file("in" + std::to_string(i) + ".out")));
    return out;
}

// Each outside encoder's output decodes to its input, in body and header
// use, under every terminator convention, whatever the pieces.
TEST(DecodeOutsideEncoders, GiveBackTheirInput) {
    vorl::test::TempDir dir;
    std::mt19937 rng(1207);
    std::vector<std::string> samples;
    for (size_t size : {0, 1, 2, 3, 4, 7, 45, 20011}) samples.push_back(sample(rng, size));
    for (const Peer &peer : peers) {
        std::vector<std::string> encoded = encode_with(peer, dir, samples);
        for (size_t i = 0; i < samples.size(); ++i) {
            for (int term = encdec_term_NONE; term <= encdec_term_TEXT; ++term) {
                for (int32_t maxlen : {0, 1 + static_cast<int32_t>(rng() % 100), -static_cast<int32_t>(rng() % 300)}) {
                    SCOPED_TRACE(std::string(peer.name) + " size " + std::to_string(samples[i].size()) +
                                 " terminator " + std::to_string(term) + " maxlen " + std::to_string(maxlen));
                    Decoding d(peer.encoding, term, maxlen);
                    d.feed(peer.by_line ? lines_of(encoded[i]) : pieces(encoded[i], rng));
                    EXPECT_EQ(d.rebuilt(separator(term)), as_lines(samples[i], term));
                    for (const Line &l : d.lines()) EXPECT_TRUE(l.flags == 0 || term != encdec_term_NONE);
                    if (peer.encoding == content_encoding_uuencode) {
                        EXPECT_EQ(d.filename(), "notes.txt");
                    }
                }
            }
        }
    }
}

// Quoted-printable: the hard line breaks of python's quopri output end the
// output lines (or, with no terminator convention in body use, become CR LF
// in the data); soft breaks join lines; header use reads "_" as a blank.
TEST(DecodeOutsideEncoders, QuotedPrintableOfQuopri) {
    vorl::test::TempDir dir;
    std::mt19937 rng(4711);
    std::vector<std::string> samples;
    for (size_t size : {0, 1, 5, 300, 20000}) {
        std::string data = sample(rng, size, false);
        for (int i = 0; i < 40 && !data.empty(); ++i)
            data[rng() % data.size()] = " \t=_.F"[rng() % 6];  // blanks at line ends, escapes
        samples.push_back(data);
    }
    for (bool header : {false, true}) {
        const Peer quopri{"quopri", content_encoding_quoted_printable, nullptr,
                          header ? "import quopri\ndef enc(d): return quopri.encodestring(d,header=True).decode()\n"
                                 : "import quopri\ndef enc(d): return quopri.encodestring(d).decode()\n",
                          true};
        std::vector<std::string> encoded = encode_with(quopri, dir, samples);
        for (size_t i = 0; i < samples.size(); ++i) {
            std::string expected = samples[i];
            if (!expected.empty() && expected.back() != '\n') expected += '\n';  // the last line ends too
            for (int term = encdec_term_NONE; term <= encdec_term_TEXT; ++term) {
                SCOPED_TRACE("size " + std::to_string(expected.size()) + " header " + std::to_string(header) +
                             " terminator " + std::to_string(term));
                Decoding d(content_encoding_quoted_printable, term, header ? -76 : 0);
                d.feed(lines_of(encoded[i]));
                if (term == encdec_term_NONE && !header)
                    EXPECT_EQ(d.rebuilt(""), std::regex_replace(expected, std::regex("\n"), "\r\n"));
                else
                    EXPECT_EQ(d.rebuilt("\n"), expected);
            }
        }
    }
}

// BinHex: the six-bit and run-length layers of macutils' binhex give the
// byte stream of the format (header, data fork, resource fork, each with
// its CRC), which python's binascii.crc_hqx checks.  macutils writes a
// banner of its own wording, which is taken as it stands.
TEST(DecodeOutsideEncoders, BinHexOfMacutils) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("binhex").empty(), "macutils binhex");
    vorl::test::TempDir dir;
    std::mt19937 rng(90);
    for (size_t size : {size_t{0}, size_t{1}, size_t{300}, size_t{30000}}) {
        std::string data = sample(rng, size);
        std::string file = dir.write("data.bin", data);
        std::string encoded = shell("cd " + dir.path() + " && binhex -d data.bin 2>/dev/null");
        ASSERT_EQ(encoded.rfind("(This file must be converted", 0), 0u);
        encoded = "Subject: a file\n\n" + encoded;
        Decoding whole(content_encoding_binhex);
        whole.feed(lines_of(encoded + "\ntext after the file"));
        const std::string stream = whole.rebuilt("");
        SCOPED_TRACE("size " + std::to_string(size));
        // name length, name, version, type, creator, flags, fork lengths, CRC
        ASSERT_GE(stream.size(), 1u);
        size_t header = 1 + static_cast<unsigned char>(stream[0]) + 1 + 4 + 4 + 2 + 4 + 4;
        ASSERT_GE(stream.size(), header + 2);
        EXPECT_EQ(stream.substr(1, static_cast<unsigned char>(stream[0])), "data.bin");
        auto be32 = [&](size_t at) {
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(stream[at + i]);
            return v;
        };
        ASSERT_EQ(be32(header - 8), data.size());
        ASSERT_EQ(stream.size(), header + 2 + data.size() + 2 + be32(header - 4) + 2);
        EXPECT_EQ(stream.substr(header + 2, data.size()), data);
        std::string out = dir.write("stream.bin", stream);
        EXPECT_EQ(python(dir, "import binascii\n"
                              "s=open('" + out + "','rb').read()\n"
                              "h=" + std::to_string(header) + "\nd=" + std::to_string(data.size()) + "\n"
                              "def ok(a,b): return binascii.crc_hqx(s[a:b],0)==int.from_bytes(s[b:b+2],'big')\n"
                              "print(ok(0,h) and ok(h+2,h+2+d) and ok(h+4+d,len(s)-2))\n"),
                  "True\n");
        // The same stream in random pieces under every convention.
        for (int term = encdec_term_NONE; term <= encdec_term_TEXT; ++term) {
            SCOPED_TRACE("terminator " + std::to_string(term));
            Decoding d(content_encoding_binhex, term, 1 + static_cast<int32_t>(rng() % 80));
            std::vector<std::string> input = {"(This file must be converted with BinHex 4.0)", ":"};
            std::string body = encoded.substr(encoded.find("\n:") + 2);
            for (std::string &piece : pieces(body, rng)) input.push_back(piece);
            d.feed(input);
            EXPECT_EQ(d.rebuilt(separator(term)), as_lines(stream, term));
        }
    }
}

// ---- truncated and hostile input -------------------------------------------

// Cut anywhere, the group encodings give a prefix of the data; the base-85
// forms may differ only in the bytes of the group that was cut.
TEST(DecodeHostileInput, TruncatedDataGivesAPrefix) {
    vorl::test::TempDir dir;
    std::mt19937 rng(77);
    std::string data = sample(rng, 5000);
    for (const Peer &peer : peers) {
        std::string encoded = encode_with(peer, dir, {data})[0];
        for (int i = 0; i < 20; ++i) {
            size_t cut = rng() % encoded.size();
            std::string part = encoded.substr(0, cut);
            if (peer.by_line) part = part.substr(0, part.rfind('\n') + 1);
            SCOPED_TRACE(std::string(peer.name) + " cut at " + std::to_string(cut));
            Decoding d(peer.encoding);
            d.feed(peer.by_line ? lines_of(part) : pieces(part, rng));
            std::string out = d.rebuilt("");
            size_t sure = out.size();
            if (peer.encoding == content_encoding_base85 || peer.encoding == content_encoding_btoa)
                sure -= std::min<size_t>(sure, 3);
            ASSERT_LE(out.size(), data.size());
            EXPECT_EQ(out.substr(0, sure), data.substr(0, sure));
        }
    }
}

// Every decoder, the encodings without one and unknown numbers, on random
// garbage, framing lines, full lines and length words out of range: every
// call returns RP_OK, no line is longer than maxlen, a finished run writes
// nothing more (checked in Decoding), and nothing reads or writes outside
// the strings (the sanitizer build).
TEST(DecodeHostileInput, GarbageEndsCleanly) {
    std::mt19937 rng(5);
    const std::string framing[] = {"begin 644 ", "xbtoa Begin", "xbtoa5 ", "xbtoa End N", ":", "end", "`",
                                   "(This file must be converted with BinHex 4.0)", "====", "==", "*", "=",
                                   "s8W-!", "z", "\x90"};
    for (int encoding = -2; encoding <= CONTENT_ENCODING_COUNT + 1; ++encoding) {
        for (int round = 0; round < 12; ++round) {
            int term = static_cast<int>(rng() % 7);  // 6: no known convention
            int32_t maxlen = static_cast<int32_t>(rng() % 20000) * (rng() % 3 == 0 ? -1 : 1);
            Decoding d(encoding, term, maxlen);
            SCOPED_TRACE("encoding " + std::to_string(encoding) + " round " + std::to_string(round));
            for (int call = 0; call < 30; ++call) {
                std::string line;
                size_t n = rng() % 4 == 0 ? BIGVSTRING_CAPACITY : rng() % 200;
                while (line.size() < n) {
                    if (rng() % 6 == 0)
                        line += framing[rng() % std::size(framing)];
                    else
                        line += static_cast<char>(rng() % 3 == 0 ? rng() : 33 + rng() % 94);
                }
                line.resize(std::min<size_t>(n, BIGVSTRING_CAPACITY));
                int32_t word = rng() % 10 == 0 ? (rng() % 2 ? -7 : 100000) : -1;
                EXPECT_EQ(d.call(line, call == 29, word), RP_OK);
            }
            EXPECT_EQ(d.rec().buffer.length, 0);
            EXPECT_EQ(d.rec().overflow.length, 0);
            EXPECT_EQ(d.rec().quoted, 0u);
        }
    }
}

// ---- worked examples ---------------------------------------------------------

constexpr int32_t header_use = -76;

struct Example {
    const char *what;
    int encoding;
    int terminator;
    int32_t maxlen;
    std::vector<std::string> input;  // one call each, the last with last set
    std::vector<Line> output;
};

const std::string banner = "(This file must be converted with BinHex 4.0)";

const Example examples[] = {
    // base64 and its old bit order
    {"base64 group", content_encoding_base64, 0, 0, {"YWJj"}, {{"abc", 0}}},
    {"base64 two pads", content_encoding_base64, 0, 0, {"YQ=="}, {{"a", 0}}},
    {"base64 one pad", content_encoding_base64, 0, 0, {"YWI="}, {{"ab", 0}}},
    {"base64 skipped stretch", content_encoding_base64, 0, 0, {"Y*ignored*WJj"}, {{"abc", 0}}},
    {"base64 padding-only group ends the data", content_encoding_base64, 0, 0, {"YWJj", "====", "YWJj"}, {{"abc", 0}}},
    {"base64 ends in the middle of a line", content_encoding_base64, 0, 0, {"YQ==YQ==\t====YWJj", "YWJj"}, {{"aa", 0}}},
    {"base64 group split across calls", content_encoding_base64, 0, 0, {"YW", "Jj"}, {{"abc", 0}}},
    {"base64 group split by a stretch across calls", content_encoding_base64, 0, 0, {"YW*ju", "nk*Jj"}, {{"abc", 0}}},
    {"base64 incomplete group at the end", content_encoding_base64, 0, 0, {"YWJjYW"}, {{"abc", 0}}},
    {"base64 lines of maxlen", content_encoding_base64, 0, 4, {"MDEyMzQ1Njc4OQ=="}, {{"0123", 0}, {"4567", 0}, {"89", 0}}},
    {"old base64 group", content_encoding_old_base64, 0, 0, {"hJ2Y"}, {{"abc", 0}}},
    {"old base64 pads", content_encoding_old_base64, 0, 0, {"hB==hJ2="}, {{"aab", 0}}},
    // base32 and hexadecimal
    {"base32 padded group", content_encoding_base32, 0, 0, {"ME666666"}, {{"a", 0}}},
    {"base32 padding-only group ends the data", content_encoding_base32, 0, 0, {"66666666", "ME666666"}, {}},
    {"hexadecimal", content_encoding_hexadecimal, 0, 0, {"4142"}, {{"AB", 0}}},
    {"hexadecimal == ends the data", content_encoding_hexadecimal, 0, 0, {"41==", "42"}, {{"A", 0}}},
    {"hexadecimal = discards the next digit", content_encoding_hexadecimal, 0, 0, {"41=42"}, {{"A", 0}}},
    {"hexadecimal = discards a held digit", content_encoding_hexadecimal, 0, 0, {"4=1424"}, {{"B", 0}}},
    {"hexadecimal = counts inside a stretch", content_encoding_hexadecimal, 0, 0, {"41*=*=", "42"}, {{"A", 0}}},
    {"hexadecimal digit carried", content_encoding_hexadecimal, 0, 0, {"414", "2"}, {{"AB", 0}}},
    {"hexadecimal digit carried into a stretch", content_encoding_hexadecimal, 0, 0, {"4*x", "y*1"}, {{"A", 0}}},
    // quoted-printable
    {"qp soft break joins lines", content_encoding_quoted_printable, encdec_term_CRLF, 0, {"a=3D=", "b"}, {{"a=b", 1}}},
    {"qp = and one digit at the end", content_encoding_quoted_printable, encdec_term_CRLF, 0, {"x=4", "y"}, {{"x4", 1}, {"y", 1}}},
    {"qp bad second digit", content_encoding_quoted_printable, encdec_term_CRLF, 0, {"=4G"}, {{"4G", 1}}},
    {"qp bad first digit", content_encoding_quoted_printable, encdec_term_CRLF, 0, {"a=\tb==41"}, {{"a\tb=41", 1}}},
    {"qp trailing blanks", content_encoding_quoted_printable, encdec_term_CRLF, 0, {"a  \t"}, {{"a", 1}}},
    {"qp line break removed first", content_encoding_quoted_printable, encdec_term_LF, 0, {"a \r\n", "b\r"}, {{"a", 1}, {"b\r", 1}}},
    {"qp empty lines", content_encoding_quoted_printable, encdec_term_LF, 0, {"", "a", "", ""}, {{"", 1}, {"a", 1}, {"", 1}}},
    {"qp soft break at the end", content_encoding_quoted_printable, encdec_term_LF, 0, {"a="}, {{"a", 1}}},
    {"qp header underscore", content_encoding_quoted_printable, encdec_term_NONE, header_use, {"a_b=5F"}, {{"a b_", 1}}},
    {"qp decoded line breaks cut lines", content_encoding_quoted_printable, encdec_term_CRLF, 0, {"a=0D=0Ab"}, {{"a", 1}, {"b", 1}}},
    {"qp no convention: CR LF in the data", content_encoding_quoted_printable, encdec_term_NONE, 0, {"a=3D=", "b", "c=4", ""}, {{"a=b\r\nc4\r\n", 0}}},
    // uuencode
    {"uuencode", content_encoding_uuencode, 0, 0, {"text", "", "begin 644 notes.txt", "#8V%T", "`", "end"}, {{"cat", 0}}},
    {"uuencode end line", content_encoding_uuencode, 0, 0, {"begin 644 x", "#8V%T", "#8V%T", "END", "#8V%T"}, {{"catcat", 0}}},
    {"uuencode last call ends the data", content_encoding_uuencode, 0, 0, {"begin 644 x", "#8V%T"}, {{"cat", 0}}},
    {"uuencode count beyond the line", content_encoding_uuencode, 0, 0, {"begin 644 x", "$8V%T", "`"}, {{"cat\0"s, 0}}},
    {"uuencode characters beyond the count", content_encoding_uuencode, 0, 0, {"begin 644 x", "\"8V%T", "`"}, {{"ca", 0}}},
    {"uuencode without begin line", content_encoding_uuencode, 0, 0, {"#8V%T", "`", "end"}, {}},
    {"pathworks", content_encoding_pathworks, 0, 0, {"", "\2\2\2+++Binary Attachment: a", "begin 600 a", "#8V%T", "`", "end"}, {{"cat", 0}}},
    // BinHex 4.0: ":3C!$:" holds 41 90 03, ":N!!:" holds 90 00
    {"binhex run", content_encoding_binhex, 0, 0, {banner, ":3C!$:"}, {{"AAA", 0}}},
    {"binhex literal marker", content_encoding_binhex, 0, 0, {banner, ":N!!:"}, {{"\x90", 0}}},
    {"binhex colon lines", content_encoding_binhex, 0, 0, {"(THIS FILE MUST BE CONVERTED WITH BINHEX", "junk", ":", "3C", "!$", ":", "3C!$"}, {{"AAA", 0}}},
    {"binhex without banner", content_encoding_binhex, 0, 0, {":3C!$:"}, {}},
    {"binhex 64-character line", content_encoding_binhex, 0, 0, {"\"" + std::string(53, '!') + "junk:3C!$:"}, {{"AAA", 0}}},
    {"binhex run across calls", content_encoding_binhex, 0, 0, {banner, ":3C!", "$", "N!", "!:"}, {{"AAA\x90", 0}}},
    // btoa and base85
    {"base85 zero group", content_encoding_base85, 0, 0, {"zFCfN8"}, {{"\0\0\0\0test"s, 0}}},
    {"base85 blank group", content_encoding_base85, 0, 0, {"yFCzb"}, {{"    te", 0}}},
    {"base85 group above 2^32-1", content_encoding_base85, 0, 0, {"s8W-#FCfN8"}, {{"test", 0}}},
    {"base85 largest group", content_encoding_base85, 0, 0, {"s8W-!s8W"}, {{"\xff\xff\xff\xff", 0}}},
    {"base85 short groups", content_encoding_base85, 0, 0, {"FCf", "N8", "FC", "b"}, {{"testte", 0}}},
    {"btoa", content_encoding_btoa, 0, 0, {"FCfN8", "xbtoa Begin", "FCfN8", "", "z", "xbtoa End N 8 8 E 0 S 0 R 0", "FCfN8"}, {{"test\0\0\0\0"s, 0}}},
    {"btoa x in a line", content_encoding_btoa, 0, 0, {"XBTOA BEGIN", "FCfN8FCbx FCfN8"}, {{"testte", 0}}},
    {"btoa version-5 body gives nothing", content_encoding_btoa, 0, 0, {"xbtoa5 78 a.txt Begin", "FCfN8", "xbtoa End"}, {}},
    // the identity decoders and BINARY
    {"7bit CRLF in a line", content_encoding_7bit, encdec_term_CRLF, 0, {"a\r\nb"}, {{"a", 1}, {"b", 1}}},
    {"7bit line feed without CR is data", content_encoding_7bit, encdec_term_CRLF, 0, {"\na\nb"}, {{"\na\nb", 1}}},
    {"7bit UNIX CR", content_encoding_7bit, encdec_term_UNIX, 0, {"a\rb\r\nc\r"}, {{"a", 1}, {"b", 1}, {"c\r", 1}}},
    {"8bit lines per call", content_encoding_8bit, encdec_term_NONE, 3, {"one", "", "four", ""}, {{"one", 1}, {"", 1}, {"fou", 0}, {"r", 1}}},
    {"none CR and LF", content_encoding_none, encdec_term_CR, 0, {"a\rb\n"}, {{"a", 1}, {"b\n", 1}}},
    {"binary joins calls", content_encoding_binary, encdec_term_LF, 0, {"ab", "c\nd", ""}, {{"abc", 1}, {"d", 1}}},
    {"binary-8bit decodes nothing", content_encoding_binary_8bit, 0, 0, {"abc"}, {}},
    {"c data decodes nothing", content_encoding_c_data, 0, 0, {"abc"}, {}},
};

TEST(DecodeExamples, EveryFormat) {
    for (const Example &e : examples) {
        SCOPED_TRACE(e.what);
        Decoding d(e.encoding, e.terminator, e.maxlen);
        d.feed(e.input);
        EXPECT_EQ(d.lines(), e.output);
    }
}

// A run ends at its end marker: the record is finished and reset, and
// later calls write nothing.
TEST(DecodeExamples, EndMarkerFinishesTheRun) {
    struct Case {
        int encoding;
        std::vector<std::string> input;
    };
    const Case cases[] = {
        {content_encoding_base64, {"YWJj===="}},      {content_encoding_base32, {"66666666"}},
        {content_encoding_hexadecimal, {"=="}},       {content_encoding_uuencode, {"begin 644 a", "`"}},
        {content_encoding_binhex, {banner, ":3C!$:"}}, {content_encoding_btoa, {"xbtoa Begin", "FCx"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encoding);
        Decoding d(c.encoding);
        for (const std::string &line : c.input) d.call(line, false);
        EXPECT_EQ(d.rec().finished, 1u);
        EXPECT_EQ(d.rec().buffer.length, 0);
        EXPECT_EQ(d.rec().overflow.length, 0);
        size_t n = d.lines().size();
        d.call("YWJj4142#8V%T:3C!$:FCfN8", false);
        d.call("", true);
        EXPECT_EQ(d.lines().size(), n);
    }
}

// File names from begin lines and btoa headers are bare names, whatever
// the encoded data says; the mode field may have any width.
TEST(DecodeExamples, FileNamesAreBareNames) {
    struct Case {
        int encoding;
        std::string header;
        std::string name;
    };
    const Case cases[] = {
        {content_encoding_uuencode, "begin 644 notes.txt", "notes.txt"},
        {content_encoding_uuencode, "BEGIN 644 Notes.TXT", "Notes.TXT"},
        {content_encoding_uuencode, "begin 644 file", ""},
        {content_encoding_uuencode, "begin 644 /tmp/file", ""},
        {content_encoding_uuencode, "begin 0644 notes.txt", "notes.txt"},
        {content_encoding_uuencode, "begin  644   my notes.txt  ", "my notes.txt"},
        {content_encoding_uuencode, "begin 644 ../../etc/passwd", "passwd"},
        {content_encoding_uuencode, "begin 644 C:\\temp\\a.exe", "a.exe"},
        {content_encoding_uuencode, "begin 644 dir/..", ""},
        {content_encoding_uuencode, "begin 644 a.sh\0.txt"s, "a.sh"},
        {content_encoding_uuencode, "begin 644 a\r", "a"},
        {content_encoding_uuencode, "begin 644", ""},
        {content_encoding_uuencode, "begin 644 " + std::string(400, 'n'), std::string(VSTRING_CAPACITY, 'n')},
        {content_encoding_pathworks, "begin 600 /a/b/c.doc", "c.doc"},
        {content_encoding_btoa, "xbtoa5 78 ../../x.tar Begin", "x.tar"},
        {content_encoding_btoa, "xbtoa5 78 Begin", ""},
        {content_encoding_btoa, "xbtoa Begin", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        Decoding d(c.encoding);
        std::string input = c.header;
        d.call(input, false);
        EXPECT_EQ(d.filename(), c.name);
        EXPECT_EQ(d.rec().first, c.encoding == content_encoding_btoa && c.header[5] == '5' ? -1 : 0);
    }
}

// Mailbox mode collects decoded bytes in the buffer, restarting it after
// 512 bytes, and hands no line over.
TEST(DecodeExamples, MailboxModeCollectsBytes) {
    Decoding d(content_encoding_hexadecimal, encdec_term_LF);
    const_cast<encdec_type &>(d.rec()).mailbox = 1;
    std::string hex;
    for (int i = 0; i < 520; ++i) hex += i % 2 ? "0A" : "41";
    d.call(hex, false);
    EXPECT_TRUE(d.lines().empty());
    EXPECT_EQ(d.rec().buffer.length, 520 - 512);
}

// A last data line of 37 bytes has the count "E"; when its data begins
// with the characters "ND" it is still data, not the end line.
TEST(DecodeExamples, UuencodeDataLineReadingEnd) {
    vorl::test::TempDir dir;
    std::string data = "\xba\x40" + std::string(35, 'q');
    std::string file = dir.write("in.bin", data);
    std::string encoded = python(dir, "import binascii\nprint(binascii.b2a_uu(open('" + file +
                                          "','rb').read()).decode(),end='')\n");
    ASSERT_EQ(encoded.substr(0, 3), "END");
    Decoding d(content_encoding_uuencode);
    d.feed({"begin 644 a", encoded.substr(0, encoded.size() - 1), "`", "end"});
    EXPECT_EQ(d.lines(), (std::vector<Line>{{data, 0}}));
}

}  // namespace
