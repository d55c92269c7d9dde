// qp_reference_test.cc - the quoted-printable coders against plain
// byte-at-a-time models of their rules.
//
// The engine finds and copies runs of plain text in bulk; the models below
// take one byte at a time, straight from the rules, with no bulk path at
// all.  Encoding: the data (CR LF breaks under encdec_term_TEXT, source
// lines with eol under the other conventions) is fed in pieces of every
// size from 1 to the whole, so that pieces end between CR and LF, inside
// runs of blanks, after a dot or "From" at a line start and at every
// offset from a soft break.  Decoding: lines of escapes, blanks, soft
// breaks, malformed escapes, "_" and CR and LF at every offset and around
// the window sizes of the bulk path, under every convention, in body and
// header use, in mailbox mode and at every short output line length; and
// an encoded text cut into two lines at every place, so that an escape is
// split between its "=" and its digits.  Every line and every flag must be
// the model's.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encdec_fixture.h"
#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

using namespace encdec_fixture;

namespace {

constexpr char hex_upper[] = "0123456789ABCDEF";
constexpr size_t capacity = BIGVSTRING_CAPACITY;

// ---- the encoding model (body use) ------------------------------------------

class EncodeModel {
public:
    EncodeModel(int terminator, size_t maxlen) : terminator_(terminator), maxlen_(maxlen) {}

    void data(const std::string &bytes) {
        for (unsigned char b : bytes) byte(b);
    }
    // The end of a source line: what is deferred is written escaped and the
    // line ends.
    void eol() {
        deferred_at_end();
        emit();
    }
    // The last call: what is deferred is written escaped, and a line that
    // does not end with a break gets a final "=".
    void last() {
        deferred_at_end();
        if (!line_.empty()) {
            soft_mark();
            emit();
        }
    }
    const std::vector<Line> &lines() const { return lines_; }

private:
    enum { none = 0, blank = 1, cr = 2 };

    void emit() {
        lines_.push_back({line_, 0});
        line_.clear();
    }
    void soft_mark() {
        if (line_.size() < capacity) line_ += '=';
    }
    // The character sink: a full line gets its soft break first.
    void sink(char ch) {
        if (line_.size() >= maxlen_) {
            soft_mark();
            emit();
        }
        line_ += ch;
    }
    void escaped(unsigned char b) {
        if (static_cast<long>(line_.size()) > static_cast<long>(maxlen_) - 5) {
            soft_mark();
            emit();
        }
        sink('=');
        sink(hex_upper[b >> 4]);
        sink(hex_upper[b & 15]);
    }
    void deferred() {
        const int p = pending_;
        pending_ = none;
        if (p & blank) sink(' ');
        if (p & cr) escaped('\r');
    }
    void deferred_at_end() {
        const int p = pending_;
        pending_ = none;
        if (p == blank) return escaped(' ');
        if (p & blank) sink(' ');
        if (p & cr) escaped('\r');
    }
    static bool literal(unsigned char b) { return b > ' ' && b <= '~' && b != '.' && b != '=' && b != '_'; }

    void byte(unsigned char b) {
        if (b == ' ') {
            deferred();
            pending_ = blank;
        } else if (b == '\r' && terminator_ == encdec_term_TEXT) {
            if (pending_ == blank) {
                pending_ = blank | cr;
            } else {
                deferred();
                pending_ = cr;
            }
        } else if (b == '\n' && (pending_ & cr)) {
            const bool had_blank = pending_ & blank;
            pending_ = none;
            if (had_blank) escaped(' ');
            emit();
        } else if (literal(b)) {
            deferred();
            sink(static_cast<char>(b));
            if (line_.size() == 4) {
                std::string low = line_;
                for (char &ch : low) ch = static_cast<char>(ch | 0x20);
                if (low == "from") {
                    const auto first = static_cast<unsigned char>(line_[0]);
                    line_ = std::string("=") + hex_upper[first >> 4] + hex_upper[first & 15] + line_.substr(1);
                }
            }
        } else if (b == '_') {
            deferred();
            sink('_');
        } else if (b == '.') {
            deferred();
            if (line_.empty() || line_.size() >= maxlen_)
                escaped('.');
            else
                sink('.');
        } else {
            deferred();
            escaped(b);
        }
    }

    int terminator_;
    size_t maxlen_;
    int pending_ = none;
    std::string line_;
    std::vector<Line> lines_;
};

// One source segment: its bytes, and whether a line break follows them.
struct Segment {
    std::string text;
    bool eol;
};

std::vector<Line> model_encoding(const std::vector<Segment> &segments, int terminator, size_t maxlen) {
    EncodeModel model(terminator, maxlen);
    for (const Segment &s : segments) {
        model.data(s.text);
        if (s.eol) model.eol();
    }
    model.last();
    return model.lines();
}

// The engine over the segments, each cut into pieces of piece bytes.
std::vector<Line> engine_encoding(const std::vector<Segment> &segments, int terminator, int32_t maxlen,
                                  size_t piece) {
    CodecRun run(true, content_encoding_quoted_printable, terminator);
    run.rec.maxlen = maxlen;
    for (size_t k = 0; k < segments.size(); ++k) {
        const Segment &s = segments[k];
        const bool final_segment = k + 1 == segments.size();
        size_t at = 0;
        do {
            const size_t n = std::min(piece, s.text.size() - at);
            const bool end = at + n == s.text.size();
            EXPECT_EQ(run.put(s.text.substr(at, n), end && s.eol, end && final_segment), RP_OK);
            at += n;
        } while (at < s.text.size());
    }
    return run.lines;
}

// Mail-like text with everything the encoder treats specially: blanks in
// runs and at line ends, CR LF and lone CR and LF, "=", dots and "From" at
// line starts, "_", tabs, controls and 8-bit bytes, long words.
std::string awkward_text(std::mt19937 &rng, size_t n) {
    static const char *const bits[] = {" ",    "  ",   "   ",  "\r\n", " \r\n", "\r",  "\n",     "=",  "==",
                                       ".",    "..",   "_",    "\t",   "\xC3\xA9", "\xFF", "\x01", "From ",
                                       "from", "FROM", "\x7F", "~",    " \r",  "\r\r\n", "=\r\n", "abc.def"};
    std::string s;
    while (s.size() < n) {
        if (rng() % 3 == 0) {
            s += bits[rng() % (sizeof bits / sizeof bits[0])];
        } else {
            const size_t word = 1 + rng() % (rng() % 8 == 0 ? 90 : 9);
            for (size_t k = 0; k < word; ++k) s += static_cast<char>("abcXYZ019!?-,;"[rng() % 14]);
        }
    }
    s.resize(n);
    return s;
}

// The data as the engine gets it under a convention: TEXT data carries its
// own breaks in one segment; under the others each line is a segment with
// eol, and the last one may end without a break.
std::vector<Segment> segments_for(const std::string &text, int terminator) {
    if (terminator == encdec_term_TEXT) return {{text, false}};
    std::vector<Segment> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back({text.substr(at, nl - at), true});
    out.push_back({text.substr(at), false});
    return out;
}

TEST(QuotedPrintableModel, EncodingInPiecesOfEverySizeIsTheModels) {
    std::mt19937 rng(120);
    for (int terminator : all_terminators) {
        for (int32_t maxlen : {1, 2, 3, 6, 7, 9, 15, 16, 17, 20, 24, 33, 69, 76, 200, BIGVSTRING_CAPACITY}) {
            const std::string text = awkward_text(rng, 260 + rng() % 120);
            const std::vector<Segment> segments = segments_for(text, terminator);
            const std::vector<Line> expected = model_encoding(segments, terminator, static_cast<size_t>(maxlen));
            for (size_t piece = 1; piece <= text.size(); ++piece) {
                ASSERT_EQ(engine_encoding(segments, terminator, maxlen, piece), expected)
                    << "terminator " << terminator << " maxlen " << maxlen << " piece " << piece;
            }
        }
    }
}

TEST(QuotedPrintableModel, EncodingLongTextAtTheBodyLengthIsTheModels) {
    // Long stretches of text between escapes, at the default line length,
    // in the 8 KiB pieces callers use.
    std::mt19937 rng(121);
    for (int terminator : {encdec_term_TEXT, encdec_term_CRLF, encdec_term_NONE}) {
        std::string text;
        while (text.size() < 60000) {
            text += awkward_text(rng, 40 + rng() % 400);
            for (size_t k = rng() % 300; k > 0; --k) text += static_cast<char>('a' + rng() % 26);
        }
        const std::vector<Segment> segments = segments_for(text, terminator);
        const std::vector<Line> expected = model_encoding(segments, terminator, 69);
        for (size_t piece : {8192, 4093, 1000, 63, 7}) {
            CodecRun probe(true, content_encoding_quoted_printable, terminator);
            ASSERT_EQ(probe.rec.maxlen, 69);
            ASSERT_EQ(engine_encoding(segments, terminator, 69, piece), expected)
                << "terminator " << terminator << " piece " << piece;
        }
    }
}

// ---- the decoding model ------------------------------------------------------

class DecodeModel {
public:
    DecodeModel(int terminator, bool header, bool mailbox, size_t maxlen)
        : terminator_(terminator), header_(header), mailbox_(mailbox), maxlen_(maxlen) {}

    void line(std::string in, bool last) {
        if (!in.empty() && in.back() == '\n') {
            in.pop_back();
            if (!in.empty() && in.back() == '\r') in.pop_back();
        }
        while (!in.empty() && (in.back() == ' ' || in.back() == '\t')) in.pop_back();
        const bool lines = terminator_ != encdec_term_NONE || header_;
        enum { plain, equals, digit } state = plain;
        char held = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            const char ch = in[i];
            if (state == plain) {
                if (ch == '=')
                    state = equals;
                else
                    literal(ch);
            } else if (state == equals) {
                if (hex(ch) >= 0) {
                    held = ch;
                    state = digit;
                } else {
                    literal(ch);
                    state = plain;
                }
            } else {
                if (hex(ch) >= 0) {
                    put(static_cast<unsigned char>(hex(held) << 4 | hex(ch)));
                } else {
                    put(static_cast<unsigned char>(held));
                    literal(ch);
                }
                state = plain;
            }
        }
        auto hard_break = [&](bool empty_line) {
            if (last && empty_line) return;
            if (lines) {
                write(1);
            } else {
                put('\r');
                put('\n');
            }
        };
        if (state == plain) {
            hard_break(in.empty());
        } else if (state == equals) {
            if (last && lines && !buffer_.empty()) write(1);
        } else {
            put(static_cast<unsigned char>(held));
            hard_break(false);
        }
        if (last && !buffer_.empty()) write(0);
        if (last) buffer_.clear();
    }
    const std::vector<Line> &lines() const { return lines_; }

private:
    static int hex(char ch) {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        return -1;
    }
    void literal(char ch) { put(static_cast<unsigned char>(header_ && ch == '_' ? ' ' : ch)); }
    void write(int eol) {
        lines_.push_back({buffer_, eol});
        buffer_.clear();
    }
    bool ends_cr() const { return !buffer_.empty() && buffer_.back() == '\r'; }
    // The byte sink: the convention's line ends, then lines of maxlen.
    void put(unsigned char b) {
        if (mailbox_) {
            if (buffer_.size() > 511) buffer_.clear();
            buffer_ += static_cast<char>(b);
            return;
        }
        switch (terminator_) {
        case encdec_term_CR:
            if (b == '\r') return write(1);
            break;
        case encdec_term_LF:
            if (b == '\n') return write(1);
            break;
        case encdec_term_CRLF:
        case encdec_term_TEXT:
            if (b == '\n' && ends_cr()) {
                buffer_.pop_back();
                return write(1);
            }
            break;
        case encdec_term_UNIX:
            if (b == '\n') {
                if (ends_cr()) buffer_.pop_back();
                return write(1);
            }
            if (ends_cr()) {
                buffer_.pop_back();
                write(1);
            }
            break;
        default: break;
        }
        if (buffer_.size() >= maxlen_) write(0);
        buffer_ += static_cast<char>(b);
    }

    int terminator_;
    bool header_;
    bool mailbox_;
    size_t maxlen_;
    std::string buffer_;
    std::vector<Line> lines_;
};

struct DecodeSetup {
    int terminator;
    bool header;
    bool mailbox;
    int32_t maxlen;
};

std::vector<Line> model_decoding(const std::vector<std::string> &in, const DecodeSetup &s) {
    DecodeModel model(s.terminator, s.header, s.mailbox, static_cast<size_t>(s.maxlen));
    for (size_t i = 0; i < in.size(); ++i) model.line(in[i], i + 1 == in.size());
    return model.lines();
}

std::vector<Line> engine_decoding(const std::vector<std::string> &in, const DecodeSetup &s) {
    CodecRun run(false, content_encoding_quoted_printable, s.terminator, s.header ? -10 : 0);
    run.rec.maxlen = s.maxlen;
    run.rec.mailbox = s.mailbox ? 1 : 0;
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(run.get(in[i], i + 1 == in.size()), RP_OK);
    // In mailbox mode the bytes stay in the buffer: the last line of the
    // run is what it held before the reset.
    return run.lines;
}

// Encoded-looking lines: text with escapes of both cases, malformed
// escapes, soft breaks, "_", blanks and tabs (also at the end), CR and LF
// inside the line, escaped CR and LF, 8-bit bytes; lengths around the
// window and block sizes of the bulk path.
std::string encoded_line(std::mt19937 &rng) {
    static const char *const bits[] = {"=3D", "=C3=A9", "=c3=a9", "=0D=0A", "=0D", "=0A", "=20", "=4", "=G1",
                                       "=4G", "==",    "=",      "_",      " ",   "\t",  "\r",  "\n", "\r\n",
                                       "\xE9", "=\r",  "=5F",    "=0d",    "=A",  "a=",  "=0D =0A"};
    static const size_t lengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 66, 70,
                                     76, 79, 80, 81, 95, 127, 128, 129, 130, 200};
    const size_t n = lengths[rng() % (sizeof lengths / sizeof lengths[0])] + (rng() % 4 == 0 ? rng() % 3 : 0);
    std::string s;
    while (s.size() < n) {
        if (rng() % 4 == 0) {
            s += bits[rng() % (sizeof bits / sizeof bits[0])];
        } else {
            const size_t word = 1 + rng() % (rng() % 6 == 0 ? 40 : 6);
            for (size_t k = 0; k < word; ++k) s += static_cast<char>("abXY09.,;!"[rng() % 10]);
        }
    }
    s.resize(n);
    if (rng() % 5 == 0) s += rng() % 2 ? "=" : " \t ";
    if (rng() % 6 == 0) s += rng() % 2 ? "\n" : "\r\n";
    return s;
}

TEST(QuotedPrintableModel, DecodingIsTheModelsUnderEverySetup) {
    std::mt19937 rng(121);
    std::vector<int32_t> maxlens;
    for (int32_t m = 1; m <= 40; ++m) maxlens.push_back(m);
    for (int32_t m : {47, 48, 63, 64, 65, 66, 80, 100, 130, 8192}) maxlens.push_back(m);
    for (int terminator : all_terminators) {
        for (bool header : {false, true}) {
            for (bool mailbox : {false, true}) {
                for (int32_t maxlen : maxlens) {
                    std::vector<std::string> in;
                    for (size_t k = 1 + rng() % 25; k > 0; --k) in.push_back(encoded_line(rng));
                    const DecodeSetup setup{terminator, header, mailbox, maxlen};
                    ASSERT_EQ(engine_decoding(in, setup), model_decoding(in, setup))
                        << "terminator " << terminator << " header " << header << " mailbox " << mailbox
                        << " maxlen " << maxlen;
                }
            }
        }
    }
}

TEST(QuotedPrintableModel, DecodingRunsOfEscapesIsTheModels) {
    // Runs of escapes with nothing between them ("=E4=F6", "_" in header
    // use) that start at every place of the bulk path's blocks, run across
    // the next block's start, and end in each way a run can end: text, the
    // line's end, a soft break, a held digit, a malformed escape, an
    // escaped or a bare line end.
    static const char *const escapes[] = {"=E4", "=f6", "_", "=3D", "=5F", "=20", "=C3", "=a9"};
    static const char *const endings[] = {"", "x", "=", "=4", "=G1", "=4G", "==", "=0D", "=0A", "\r", "\n", " \t"};
    std::vector<std::string> in;
    for (size_t prefix = 0; prefix <= 70; ++prefix) {
        for (size_t run : {1, 2, 3, 7, 22, 30}) {
            std::string line(prefix, 'q');
            for (size_t k = 0; k < run; ++k) line += escapes[(prefix + k) % (sizeof escapes / sizeof escapes[0])];
            line += endings[(prefix * 7 + run) % (sizeof endings / sizeof endings[0])];
            in.push_back(line);
        }
    }
    for (int terminator : all_terminators) {
        for (bool header : {false, true}) {
            for (int32_t maxlen : {50, 64, 100, 130, 8192}) {
                const DecodeSetup setup{terminator, header, false, maxlen};
                ASSERT_EQ(engine_decoding(in, setup), model_decoding(in, setup))
                    << "terminator " << terminator << " header " << header << " maxlen " << maxlen;
            }
        }
    }
}

TEST(QuotedPrintableModel, DecodingUpToTheWholeLineBufferIsTheModels) {
    // Soft breaks join input lines into output lines that fill the line
    // buffer to its last byte and are cut there.
    std::mt19937 rng(124);
    std::vector<std::string> in;
    while (in.size() < 400) {
        std::string line = encoded_line(rng);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                                 line.back() == '\t' || line.back() == '='))
            line.pop_back();
        in.push_back(line + (rng() % 400 == 0 ? "" : "="));
    }
    for (int32_t maxlen : {BIGVSTRING_CAPACITY, BIGVSTRING_CAPACITY - 1, BIGVSTRING_CAPACITY - 17, 4000}) {
        for (int terminator : {encdec_term_NONE, encdec_term_LF, encdec_term_TEXT}) {
            const DecodeSetup setup{terminator, false, false, maxlen};
            ASSERT_EQ(engine_decoding(in, setup), model_decoding(in, setup))
                << "terminator " << terminator << " maxlen " << maxlen;
        }
    }
}

TEST(QuotedPrintableModel, DecodingALineCutAtEveryPlaceIsTheModels) {
    // Our own encoding of awkward text, as one long line (its soft breaks
    // taken out), cut into two lines at every place: between "=" and its
    // digits, between the digits, inside runs of blanks.
    std::mt19937 rng(122);
    CodecRun enc(true, content_encoding_quoted_printable, encdec_term_TEXT);
    enc.rec.maxlen = BIGVSTRING_CAPACITY - 1;
    ASSERT_EQ(enc.put(awkward_text(rng, 300), false, true), RP_OK);
    std::string line;
    for (const Line &l : enc.lines) line += l.text;
    if (!line.empty() && line.back() == '=') line.pop_back();
    ASSERT_GT(line.size(), 300u);
    for (int terminator : {encdec_term_NONE, encdec_term_CRLF, encdec_term_UNIX, encdec_term_TEXT}) {
        for (bool header : {false, true}) {
            for (int32_t maxlen : {7, 64, 8192}) {
                const DecodeSetup setup{terminator, header, false, maxlen};
                for (size_t cut = 0; cut <= line.size(); ++cut) {
                    const std::vector<std::string> in = {line.substr(0, cut), line.substr(cut)};
                    ASSERT_EQ(engine_decoding(in, setup), model_decoding(in, setup))
                        << "terminator " << terminator << " header " << header << " cut " << cut;
                }
            }
        }
    }
}

TEST(QuotedPrintableModel, EncodedTextDecodesBack) {
    // The two directions of the engine agree on awkward text: encoded in
    // 8 KiB pieces, decoded a line a call, it gives back the data.
    std::mt19937 rng(123);
    const std::string text = awkward_text(rng, 50000) + "x\r\n";
    CodecRun enc(true, content_encoding_quoted_printable, encdec_term_TEXT);
    for (size_t at = 0; at < text.size(); at += 8192)
        ASSERT_EQ(enc.put(text.substr(at, 8192), false, at + 8192 >= text.size()), RP_OK);
    CodecRun dec(false, content_encoding_quoted_printable, encdec_term_NONE);
    for (size_t i = 0; i < enc.lines.size(); ++i) dec.get(enc.lines[i].text, i + 1 == enc.lines.size());
    std::string back;
    for (const Line &l : dec.lines) back += l.text;
    EXPECT_EQ(back, text);
}

}  // namespace
