// analysis_readers_test.cc - the whole-part readers: counts and records of
// the text reader on both paths, the escaping filter, the character limit,
// rotation against Python's rot13, blob growth, dump blocks and the
// file-magic type of a dumped part.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

// The mime tests never write a charset image; the fixture names the
// writer all the same.
#ifndef VORL_CHIMAGE
#define VORL_CHIMAGE "/bin/false"
#endif
#include "charset/charset_fixture.h"
#include "mime/analysis_kit.h"
#include "support/testkit.h"
#include "vorl/util/debug.h"

namespace {

using namespace analysis_kit;

// A walk standing on the first leaf of a message.
struct leaf {
    source src;
    da_context *ctx = nullptr;
    explicit leaf(std::string text) {
        start_caches();
        src.text = std::move(text);
        da_init(&ctx, nullptr, false, 0);
        da_part kind;
        rp_replyval s = da_down(ctx, &src, read_line, &kind);
        while (s == 9 && kind != da_part_monolithic) s = da_down(ctx, &src, read_line, &kind);
        EXPECT_EQ(s, 9);
    }
    ~leaf() { da_end(&ctx); }
};

struct text_result {
    rp_replyval status;
    int32_t lines, longest, low, printable, high;
    da_chars_used used;
    std::vector<record> recs;
    std::string digest, filename;
};

text_result read_text(leaf &w, boolean chunks, int32_t limit = 0, int32_t rotate = 0, int32_t filter = 0,
                      md_algorithms alg = md5) {
    text_result r{};
    da_chunk *first = nullptr, *last = nullptr;
    vstring digest, filename;
    digest.length = 0;
    r.status = da_rtxt_all(&w.ctx, chunks, true, limit, rotate, filter, alg, content_encoding_base64, &r.lines,
                           &r.longest, &r.low, &r.printable, &r.high, &r.used, &first, &last, &digest, &filename,
                           &w.src, read_line);
    r.recs = records(first);
    da_dispose_chunk_list(&first);
    r.digest = str(digest);
    r.filename = str(filename);
    return r;
}

const std::string plain = "Subject: t\n\n";
const std::string qp = "Subject: t\nContent-Transfer-Encoding: quoted-printable\n\n";
const std::string b64 = "Subject: t\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n";

// The text reader's counts and records on both paths.
TEST(AnalysisReaders, TextCountsAndRecords) {
    struct row {
        const char *name;
        std::string message;
        int lines, longest, printable;
        std::vector<record> recs;
        std::string digested;  // the bytes the digest covers
    };
    const std::vector<row> rows = {
        // Undecoded: a last unbroken line counts toward the longest line but
        // not as a line; every line is digested with CR LF.
        {"7bit three lines", plain + "ab\n\nc", 2, 2, 3, {{"ab", 0}, {"", 0}, {"c", 0}}, "ab\r\n\r\nc\r\n"},
        {"7bit broken last", plain + "abcd\nxy\n", 2, 4, 6, {{"abcd", 0}, {"xy", 0}}, "abcd\r\nxy\r\n"},
        // Decoded: soft breaks join input lines into one line.
        {"qp soft breaks", qp + "ab=\ncd=3D\n", 1, 5, 5, {{"abcd=", 0}}, "abcd=\r\n"},
        // Decoded: a last line without a break is in the maximum (it goes
        // out too) but gets no CR LF in the digest; its record has flag 1.
        {"base64 unbroken last", b64 + base64_lines("line one\nlast line unbroken"), 1, 18, 26,
         {{"line one", 0}, {"last line unbroken", 1}}, "line one\r\nlast line unbroken"},
        {"base64 CR LF", b64 + base64_lines("a\r\nbb\r\n"), 2, 2, 3, {{"a", 0}, {"bb", 0}}, "a\r\nbb\r\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        leaf w(r.message);
        const text_result got = read_text(w, true);
        EXPECT_EQ(got.status, 9);
        EXPECT_EQ(got.lines, r.lines);
        EXPECT_EQ(got.longest, r.longest);
        EXPECT_EQ(got.printable, r.printable);
        EXPECT_EQ(got.low, 0);
        EXPECT_EQ(got.high, 0);
        EXPECT_EQ(got.recs, r.recs);
        EXPECT_EQ(got.digest, md5_base64(r.digested));
        // The counts do not depend on keeping the lines.
        leaf again(r.message);
        const text_result counted = read_text(again, false);
        EXPECT_EQ(counted.lines, r.lines);
        EXPECT_EQ(counted.longest, r.longest);
        EXPECT_EQ(counted.digest, got.digest);
        EXPECT_TRUE(counted.recs.empty());
    }
}

// The three byte classes and the set of byte values.
TEST(AnalysisReaders, ByteClassesAndSet) {
    std::string body;
    for (int c = 0; c < 256; ++c)
        if (c != '\n' && c != '\r') body += static_cast<char>(c);
    leaf w(b64 + base64_lines(body + "\n"));
    const text_result r = read_text(w, false);
    EXPECT_EQ(r.low, 32 - 2 + 1);  // 0-31 without CR and LF, and 127
    EXPECT_EQ(r.printable, 95);
    EXPECT_EQ(r.high, 128);
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ((r.used.bits[c / 32] >> (c % 32)) & 1, c == '\n' || c == '\r' ? 0u : 1u) << c;
}

// The escaping filter: "=XX" for the control bytes it names, pieces of at
// most 8,190 characters cut before an "=".
TEST(AnalysisReaders, Filter) {
    struct row {
        const char *name;
        std::string line;
        std::vector<record> recs;
    };
    std::string controls, kept;
    for (int c : {0, 6, 14, 31, 128, 159}) controls += static_cast<char>(c);
    for (int c : {7, 9, 13, 127, 160, 255}) kept += static_cast<char>(c);
    const std::vector<row> rows = {
        {"one byte", "\x01", {{"=01", 0}}},
        {"escaped and kept", controls + kept, {{"=00=06=0E=1F=80=9F" + kept, 0}}},
        {"4000 bytes 0x01", std::string(4000, '\x01'), {{"", 1}, {"", 0}}},
        {"cut after a blank", std::string(2000, '\x02') + std::string(1000, 'a') + " " + std::string(2000, 'b'),
         {{"", 1}, {std::string(2000, 'b'), 0}}},
        {"an escape nearer than the blank", std::string(3000, 'a') + " " + std::string(2000, '\x02'),
         {{std::string(3000, 'a') + " " + [] {
               std::string e;
               for (int i = 0; i < 1729; ++i) e += "=02";
               return e;
           }(),
           1},
          {"", 0}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        leaf w(plain + r.line + "\n");
        const text_result got = read_text(w, true, 0, 0, 1);
        ASSERT_EQ(got.recs.size(), r.recs.size());
        std::string joined;
        for (size_t i = 0; i < got.recs.size(); ++i) {
            EXPECT_EQ(got.recs[i].flags, r.recs[i].flags) << i;
            EXPECT_LE(got.recs[i].text.size(), 8190u);
            if (!r.recs[i].text.empty()) { EXPECT_EQ(got.recs[i].text, r.recs[i].text) << i; }
            joined += got.recs[i].text;
        }
        if (std::string(r.name) == "cut after a blank") {
            EXPECT_EQ(got.recs[0].text.size(), 7001u);
        }
        if (r.line.size() == 4000) {
            EXPECT_EQ(got.recs[0].text.size(), 8187u);
            EXPECT_EQ(got.recs[1].text.size(), 3813u);
        }
        // Nothing is lost: the pieces decode back to the line.
        std::string decoded;
        for (size_t i = 0; i < joined.size(); ++i) {
            if (joined[i] == '=') {
                decoded += static_cast<char>(std::stoi(joined.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += joined[i];
            }
        }
        EXPECT_EQ(decoded, r.line);
        // Statistics see the unescaped line.
        EXPECT_EQ(got.low + got.printable + got.high, static_cast<int>(r.line.size()));
    }
}

// The character limit stops after the line that uses it up; the walk goes
// on from there.
TEST(AnalysisReaders, CharacterLimit) {
    leaf w(plain + "12345678\nmore\nlines\n");
    const text_result r = read_text(w, true, 10);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.lines, 1);
    EXPECT_EQ(r.printable, 8);
    EXPECT_EQ(r.recs, (std::vector<record>{{"12345678", 0}}));
    bigvstring line;
    da_flags f;
    ASSERT_EQ(da_rtxt(w.ctx, &line, &f, &w.src, read_line), 9);
    EXPECT_EQ(str(line), "more\n");
}

// Rotation equals Python's rot13 codec; statistics and digest describe the
// unrotated text.
TEST(AnalysisReaders, RotationAgainstPython) {
    const std::string text = "Hello, World! abc xyz ABC XYZ 0123 ~\n";
    const std::string python = vorl::test::run_command(
        "/usr/bin/python3 -c \"import codecs,sys; sys.stdout.write(codecs.encode(sys.stdin.read(), 'rot13'))\" "
        "<<'EOF'\n" +
        text + "EOF\n");
    ASSERT_EQ(python.size(), text.size());
    for (const std::string &message : {plain + text, b64 + base64_lines(text)}) {
        leaf w(message);
        const text_result r = read_text(w, true, 0, 13);
        ASSERT_EQ(r.recs.size(), 1u);
        EXPECT_EQ(r.recs[0].text + "\n", python);
        EXPECT_EQ(r.digest, md5_base64(text.substr(0, text.size() - 1) + "\r\n"));
        leaf plain_walk(message);
        const text_result unrotated = read_text(plain_walk, true);
        EXPECT_EQ(r.printable, unrotated.printable);
        EXPECT_EQ(0, std::memcmp(r.used.bits, unrotated.used.bits, sizeof r.used.bits));
    }
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(gen() & 255);
    return s;
}

// Blobs grow by half while their content stays within 262,144 bytes, then
// a new one is chained; the bytes are the decoded body.
TEST(AnalysisReaders, BlobGrowth) {
    struct row {
        size_t bytes;
        std::vector<int32_t> sizes;
    };
    const std::vector<row> rows = {
        {0, {65520}},           {60000, {65520}},          {90000, {98264}},         {140000, {147380}},
        {210000, {221054}},     {300000, {331565}},        {400000, {331565, 98264}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.bytes);
        const std::string body = random_bytes(r.bytes, static_cast<unsigned>(r.bytes));
        leaf w(b64 + base64_lines(body));
        da_blob *first = nullptr, *last = nullptr;
        int32_t count = -1;
        vstring digest, filename;
        ASSERT_EQ(da_rbin_all(&w.ctx, true, md5, content_encoding_base64, &count, &first, &last, &digest, &filename,
                              &w.src, read_line),
                  9);
        EXPECT_EQ(count, static_cast<int32_t>(r.bytes));
        EXPECT_EQ(str(digest), md5_base64(body));
        std::vector<int32_t> sizes;
        for (da_blob *b = first; b != nullptr; b = b->next) {
            sizes.push_back(b->size);
            EXPECT_LE(b->length, b->size);
            if (b->next) { EXPECT_EQ(b->next->prev, b); }
        }
        EXPECT_EQ(sizes, r.sizes);
        EXPECT_EQ(last->next, nullptr);
        EXPECT_TRUE(blob_bytes(first) == body);
        da_dispose_blob_list(&first);
    }
}

// Line breaks of a body read from lines are stored as CR LF, BINARY ones
// included (they are not joined).
TEST(AnalysisReaders, BlobLineBreaks) {
    for (const char *cte : {"", "Content-Transfer-Encoding: binary\n", "Content-Transfer-Encoding: 8bit\n"}) {
        SCOPED_TRACE(cte);
        leaf w(std::string("Content-Type: application/x-thing\n") + cte + "\nab\n\ncd\n");
        da_blob *first = nullptr, *last = nullptr;
        int32_t count = 0;
        vstring digest, filename;
        digest.length = 0;
        ASSERT_EQ(da_rbin_all(&w.ctx, true, md5, content_encoding_base64, &count, &first, &last, &digest,
                              &filename, &w.src, read_line),
                  9);
        EXPECT_EQ(blob_bytes(first), "ab\r\n\r\ncd\r\n");
        EXPECT_EQ(count, 10);
        EXPECT_EQ(str(digest), md5_base64("ab\r\n\r\ncd\r\n"));
        da_dispose_blob_list(&first);
    }
}

std::vector<std::string> dump_of(const std::string &bytes, int32_t block) {
    struct sink {
        static rp_replyval put(void *ctx, const bigvstring *line) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(str(*line));
            return 9;
        }
    };
    hugevstring h;
    h.length = static_cast<int32_t>(bytes.size());
    std::memcpy(h.body, bytes.data(), bytes.size());
    std::vector<std::string> out;
    hugedump_string(&h, block, 0, &out, sink::put);
    return out;
}

// A dump is written a block of 10,240 bytes at a time.
TEST(AnalysisReaders, DumpBlocks) {
    const std::string body = random_bytes(10241, 7);
    leaf w(b64 + base64_lines(body));
    da_chunk *first = nullptr, *last = nullptr;
    int32_t count = 0;
    vstring digest, filename, type, subtype;
    type.length = subtype.length = -1;
    option *params = nullptr;
    ASSERT_EQ(da_rdump_all(&w.ctx, 0, true, 0, md5, content_encoding_base64, &count, &first, &last, &digest,
                           &filename, &type, &subtype, &params, &w.src, read_line),
              9);
    EXPECT_EQ(count, 10241);
    EXPECT_EQ(str(digest), md5_base64(body));
    std::vector<std::string> expected = dump_of(body.substr(0, 10240), 0);
    for (const auto &l : dump_of(body.substr(10240), 1)) expected.push_back(l);
    std::vector<std::string> got;
    for (const auto &r : records(first)) {
        EXPECT_EQ(r.flags, 0);
        got.push_back(r.text);
    }
    EXPECT_EQ(got, expected);
    ASSERT_EQ(got.size(), 2u + 640u + 2u + 1u);
    EXPECT_EQ(got[0], "Block number 0 (00000000), 10240 (2800) bytes");
    EXPECT_EQ(got[642], "Block number 1 (00000001), 1 (0001) bytes");
    da_dispose_chunk_list(&first);
    dispose_options(&params);
}

// The dump of a GIF part is typed by the installation's magic rules.
class AnalysisMagic : public vorl::test::CharsetDatabase {};

TEST_F(AnalysisMagic, DumpedGifIsAnImage) {
    VORL_CHARSET_NEED_TABLES();
    ASSERT_EQ(load(), 9);
    std::string gif = "GIF89a\x01\x00\x01\x00\x80\x00\x00";
    gif += random_bytes(40, 3);
    leaf w("Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" + base64_lines(gif));
    da_chunk *first = nullptr, *last = nullptr;
    int32_t count = 0;
    vstring digest, filename, type, subtype;
    type.length = subtype.length = -1;
    option *params = nullptr;
    ASSERT_EQ(da_rdump_all(&w.ctx, 3, true, 0, mdnone, content_encoding_base64, &count, &first, &last, &digest,
                           &filename, &type, &subtype, &params, &w.src, read_line),
              9);
    EXPECT_EQ(str(type), "image");
    EXPECT_EQ(str(subtype), "gif");
    da_dispose_chunk_list(&first);
    dispose_options(&params);
    // Text that no rule knows leaves the type as it was.
    leaf t(plain + "just words\n");
    type.length = subtype.length = -1;
    ASSERT_EQ(da_rdump_all(&t.ctx, 0, false, 0, mdnone, content_encoding_base64, &count, &first, &last, &digest,
                           &filename, &type, &subtype, &params, &t.src, read_line),
              9);
    EXPECT_EQ(type.length, -1);
    EXPECT_EQ(first, nullptr);
}

// Encodings whose decoder gives nothing are read as they stand, with no
// digest, by all three readers.
TEST(AnalysisReaders, UndecodableEncodingsAsTheyStand) {
    for (const char *cte : {"deflate-base64", "compressed-base64", "x-c-data", "binary-8bit"}) {
        SCOPED_TRACE(cte);
        const std::string message = std::string("Content-Type: text/plain\nContent-Transfer-Encoding: ") + cte +
                                    "\n\nQUJD\nREVG\n";
        leaf w(message);
        ASSERT_NE(w.ctx->level_bottom->encoding, content_encoding_unknown);
        const text_result r = read_text(w, true);
        EXPECT_EQ(r.lines, 2);
        EXPECT_EQ(r.printable, 8);
        EXPECT_EQ(r.recs, (std::vector<record>{{"QUJD", 0}, {"REVG", 0}}));
        EXPECT_EQ(r.digest, "");
        leaf b(message);
        da_blob *first = nullptr, *last = nullptr;
        int32_t count = 0;
        vstring digest, filename;
        digest.length = 0;
        ASSERT_EQ(da_rbin_all(&b.ctx, true, md5, content_encoding_base64, &count, &first, &last, &digest, &filename,
                              &b.src, read_line),
                  9);
        EXPECT_EQ(blob_bytes(first), "QUJD\r\nREVG\r\n");
        EXPECT_EQ(digest.length, 0);
        da_dispose_blob_list(&first);
    }
}

// A failing reader ends the reading with its value; what was stored stays.
TEST(AnalysisReaders, ReaderFailure) {
    leaf w(plain + "one\ntwo\nthree\n");
    w.src.fail_after = w.src.lines + 2;
    const text_result r = read_text(w, true);
    EXPECT_EQ(r.status, 168);
    EXPECT_EQ(r.recs, (std::vector<record>{{"one", 0}, {"two", 0}}));
}

}  // namespace
