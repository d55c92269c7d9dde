// decode_message_test.cc - the decoding call on messages given through the
// input routine: the order of the routine calls, the decoded content of
// text and binary leaves, routines that fail, the argument checks, long
// input lines, a nesting far deeper than any stack allows for one frame a
// level, and the handles the caller gets.
//
// Decoded bytes are checked against OpenSSL's base64 (the messages are
// encoded with it) and against quoted-printable texts written out by hand.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/decode_message_kit.h"
#include "vorl/api/header.h"
#include "vorl/status.h"

namespace {

using vorl::test::Session;

std::string base64(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    std::string lines;
    for (size_t at = 0; at < out.size(); at += 76) lines += out.substr(at, 76) + "\n";
    return lines;
}

// Bytes 0 to 255 over and over: every byte value, and no line structure.
std::string all_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return s;
}

const std::string kPlain =
    "From: a@example.test\n"
    "To: b@example.test\n"
    "Subject: plain\n"
    "\n"
    "first\n"
    "second\r\n"
    "\n"
    "last\n";

std::string image_message(const std::string &image) {
    return "From: a@example.test\n"
           "MIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\n"
           "\n"
           "preamble\n"
           "--b1\n"
           "Content-Type: text/plain\n"
           "\n"
           "hello\n"
           "world\n"
           "--b1\n"
           "Content-Type: image/png\n"
           "Content-Transfer-Encoding: base64\n"
           "\n" +
           base64(image) +
           "--b1--\n"
           "epilogue\n";
}

// The header holds the line, its label compared without regard to case
// (a known label is written the header model's way, "Content-type:").
bool has_line(const std::vector<std::string> &header, const std::string &line) {
    return std::any_of(header.begin(), header.end(), [&line](const std::string &h) {
        const size_t colon = line.find(':');
        return h.size() == line.size() && strncasecmp(h.data(), line.data(), colon) == 0 &&
               h.compare(colon, std::string::npos, line, colon) == 0;
    });
}

TEST(DecodeMessage, APlainMessageIsOneTextLeafOfLines) {
    Session s(kPlain);
    ASSERT_EQ(s.run(), VORL__OK);
    EXPECT_EQ(s.outputs(), (std::vector<std::string>{"header 2 1 1", "line 1", "line 1", "line 1", "line 1"}));
    ASSERT_EQ(s.parts.size(), 1u);
    EXPECT_EQ(s.parts[0].content, "first\nsecond\n\nlast\n");
    EXPECT_TRUE(has_line(s.parts[0].header, "Subject: plain")) << testing::PrintToString(s.parts[0].header);
    EXPECT_TRUE(has_line(s.parts[0].header, "To: b@example.test"));
}

TEST(DecodeMessage, AMultipartGivesItsTextLinesAndTheImagesBytes) {
    const std::string image = all_bytes(20000);  // more than one block of decoded data
    Session s(image_message(image));
    ASSERT_EQ(s.run(), VORL__OK);
    ASSERT_EQ(s.parts.size(), 3u);
    std::vector<std::string> out = s.outputs();
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 5),
              (std::vector<std::string>{"header 0 1 1", "header 2 2 1", "line 1", "line 1", "header 1 2 2"}));
    for (size_t k = 5; k < out.size(); ++k) EXPECT_EQ(out[k].substr(0, 6), "block ") << k;
    EXPECT_EQ(s.parts[1].content, "hello\nworld\n");
    EXPECT_EQ(s.parts[2].content, image);
    EXPECT_TRUE(has_line(s.parts[2].header, "Content-Transfer-Encoding: base64"))
        << testing::PrintToString(s.parts[2].header);
}

TEST(DecodeMessage, EncodedTextArrivesDecodedAsLines) {
    const std::string qp =
        "Content-Type: text/plain; charset=iso-8859-1\n"
        "Content-Transfer-Encoding: quoted-printable\n"
        "\n"
        "caf=E9 =3D soft=\n"
        "ly joined\n"
        "trailing blanks   \n"
        "end\n";
    Session q(qp);
    ASSERT_EQ(q.run(), VORL__OK);
    ASSERT_EQ(q.parts.size(), 1u);
    EXPECT_EQ(q.parts[0].kind, VORL_DECODE_TEXT);
    EXPECT_EQ(q.parts[0].content, "caf\xe9 = softly joined\ntrailing blanks\nend\n");

    // Base64 text: the decoded CR LF ends each line; a bare LF is the
    // line's own.
    Session b("Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\n" + base64("one\r\ntwo\n\r\n"));
    ASSERT_EQ(b.run(), VORL__OK);
    ASSERT_EQ(b.parts.size(), 1u);
    EXPECT_EQ(b.parts[0].kind, VORL_DECODE_TEXT);
    EXPECT_EQ(b.parts[0].content, "one\ntwo\n\n");
    EXPECT_EQ(b.outputs(), (std::vector<std::string>{"header 2 1 1", "line 1", "line 1"}));
}

// Lines ended by CR LF are read as lines ended by LF, and binary data
// without a transfer encoding keeps its line feeds (only the one before
// the delimiter belongs to the delimiter).
TEST(DecodeMessage, CrLfLinesAndUnencodedBinaryData) {
    std::string text =
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\n"
        "\n"
        "--b\n"
        "Content-Type: text/plain\n"
        "\n"
        "text\n"
        "--b\n"
        "Content-Type: application/octet-stream\n"
        "Content-Transfer-Encoding: binary\n"
        "\n"
        "one\n"
        "\x01two\n"
        "\n"
        "--b--\n";
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Session s(crlf);
    ASSERT_EQ(s.run(), VORL__OK);
    ASSERT_EQ(s.parts.size(), 3u);
    EXPECT_EQ(s.parts[1].content, "text\n");
    EXPECT_EQ(s.parts[2].kind, VORL_DECODE_BINARY);
    EXPECT_EQ(s.parts[2].content, "one\n\x01two\n");
}

TEST(DecodeMessage, TheKindFollowsTypeAndEncoding) {
    struct Case {
        const char *type, *encoding;
        int32_t kind;
    } cases[] = {
        {nullptr, nullptr, VORL_DECODE_TEXT},
        {"TEXT/html", "base64", VORL_DECODE_TEXT},
        {"message/partial", "base64", VORL_DECODE_TEXT},
        {"application/pdf", nullptr, VORL_DECODE_TEXT},
        {"application/pdf", "7bit", VORL_DECODE_TEXT},
        {"application/pdf", "8bit", VORL_DECODE_TEXT},
        {"application/pdf", "x-unheard-of", VORL_DECODE_TEXT},
        {"application/pdf", "base64", VORL_DECODE_BINARY},
        {"audio/basic", "quoted-printable", VORL_DECODE_BINARY},
    };
    for (const Case &c : cases) {
        std::string text = "From: a@example.test\n";
        if (c.type) text += std::string("Content-Type: ") + c.type + "\n";
        if (c.encoding) text += std::string("Content-Transfer-Encoding: ") + c.encoding + "\n";
        Session s(text + "\nQUJD\n");
        ASSERT_EQ(s.run(), VORL__OK);
        ASSERT_EQ(s.parts.size(), 1u);
        EXPECT_EQ(s.parts[0].kind, c.kind) << (c.type ? c.type : "-") << " " << (c.encoding ? c.encoding : "-");
    }
}

// Each routine failing at its third call (the header routine at its
// second): the call returns that code and no routine is called after it.
TEST(DecodeMessage, ARoutineThatFailsStopsTheCallAtOnce) {
    const std::string many_lines = "Subject: s\n\n1\n2\n3\n4\n5\n";
    const std::string image = image_message(all_bytes(40000));
    struct Case {
        const char *what;
        const std::string &text;
        int Session::*fail;
        int at;
        const char *last;  // the last output call
    } cases[] = {
        {"line", many_lines, &Session::fail_line, 3, "line 1"},
        {"header", image, &Session::fail_header, 2, "header 2 2 1"},
        {"block", image, &Session::fail_block, 1, "block 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Session s(c.text);
        s.*c.fail = c.at;
        s.fail_code = VORL__IVVALU;
        EXPECT_EQ(s.run(), VORL__IVVALU);
        ASSERT_FALSE(s.outputs().empty());
        EXPECT_EQ(s.outputs().back(), c.last);
        EXPECT_EQ(s.trace.back(), c.last) << "a routine was called after the failure";
    }
}

// The input routine's failure is the end of the message, not an error:
// the walk finishes the part it has.
TEST(DecodeMessage, AnInputRoutineFailingOnTheThirdLineEndsTheMessage) {
    Session s(kPlain);
    s.fail_input = 3;
    ASSERT_EQ(s.run(), VORL__OK);
    EXPECT_EQ(s.inputs, 3) << "the input routine was called again after it failed";
    ASSERT_EQ(s.parts.size(), 1u);
    EXPECT_TRUE(has_line(s.parts[0].header, "To: b@example.test"));
    EXPECT_FALSE(has_line(s.parts[0].header, "Subject: plain"));
    EXPECT_EQ(s.parts[0].content, "");
}

TEST(DecodeMessage, WithoutAMessageTheCallRefuses) {
    Session s(kPlain);
    EXPECT_EQ(VORL_decode_message(nullptr, &s, 0, nullptr, Session::header, Session::line, Session::block),
              VORL__BAD);
    api_qu_context *none = nullptr;
    EXPECT_EQ(VORL_decode_message(&none, &s, 0, nullptr, Session::header, Session::line, Session::block), VORL__BAD);
    api_qu_context closed{};  // a handle without an open message
    api_qu_context *h = &closed;
    EXPECT_EQ(VORLdecodeMessage(&h, &s, 0, nullptr, Session::header, Session::line, Session::block),
              VORL__BADCONTEXT);
    EXPECT_TRUE(s.trace.empty());
    // With an input routine the closed handle is no obstacle.
    EXPECT_EQ(VORLdecodeMessage(&h, &s, 0, Session::read, Session::header, Session::line, Session::block), VORL__OK);
    EXPECT_EQ(s.parts.size(), 1u);
}

// A routine that reports a line longer than the room it was given (the
// length of its whole line, of which it copied 8191 bytes) is taken at
// 8191 bytes; a negative length is an empty line.
TEST(DecodeMessage, AnInputLengthIsHeldToTheBuffersRoom) {
    const std::string long_line(20000, 'x');
    Session s;
    s.input = {"Subject: long\n", "\n", long_line + "\n", "tail\n"};
    ASSERT_EQ(s.run(), VORL__OK);
    ASSERT_EQ(s.parts.size(), 1u);
    EXPECT_EQ(s.parts[0].content, std::string(8191, 'x') + "\n" + "tail\n");

    Session n;
    n.input = {"Subject: negative\n", "\n", "body\n"};
    n.reported_extra = -1000;
    ASSERT_EQ(n.run(), VORL__OK);
    ASSERT_EQ(n.parts.size(), 1u);
    EXPECT_EQ(n.parts[0].content, "\n\n");  // the first empty line ends the header
}

// Nested multipart/mixed parts, depth of them.
std::string nested(int depth) {
    std::string head, tail;
    for (int k = 0; k < depth; ++k) {
        const std::string b = "n" + std::to_string(k);
        head += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n\n--" + b + "\n";
        tail = "--" + b + "--\n" + tail;
    }
    return head + "Content-Type: text/plain\n\ninnermost\n" + tail;
}

struct DeepRun {
    Session *s;
    int32_t result;
};

void *run_deep(void *arg) {
    auto *r = static_cast<DeepRun *>(arg);
    r->result = r->s->run();
    return nullptr;
}

// 10,000 levels (about 0.5 MB) on a thread with a stack of 1 MiB, less
// than 10,000 levels would take at two frames of a hundred bytes each: the
// container on the hundredth level comes out as one leaf holding the text
// of all below it, so the stack is not exhausted and nothing is lost.
TEST(DecodeMessage, DeepNestingBecomesALeafAtTheLevelLimit) {
    Session s(nested(10000));
    DeepRun run{&s, 0};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 1024 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run_deep, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(run.result, VORL__OK);
    ASSERT_EQ(s.parts.size(), static_cast<size_t>(VORL_DECODE_MAX_LEVELS));
    for (int k = 0; k + 1 < VORL_DECODE_MAX_LEVELS; ++k) {
        EXPECT_EQ(s.parts[k].kind, VORL_DECODE_CONTAINER) << k;
        EXPECT_EQ(s.parts[k].level, k + 1);
        EXPECT_EQ(s.parts[k].index, 1);
    }
    const auto &leaf = s.parts.back();
    EXPECT_EQ(leaf.level, VORL_DECODE_MAX_LEVELS);
    EXPECT_EQ(leaf.kind, VORL_DECODE_TEXT);
    EXPECT_NE(leaf.content.find("innermost\n"), std::string::npos);
    EXPECT_NE(leaf.content.find("--n9999--\n"), std::string::npos);
}

// The handles stay the caller's after the call, also after a failure:
// each is read whole afterwards and disposed of by the session (the
// sanitizer run finds any handle the call freed or leaked).
TEST(DecodeMessage, HandlesGivenOutStayTheCallers) {
    Session s(image_message("abc"));
    s.fail_line = 2;
    ASSERT_EQ(s.run(), VORL__NO);
    ASSERT_EQ(s.parts.size(), 2u);
    for (const auto &p : s.parts) {
        ASSERT_NE(p.handle, nullptr);
        std::vector<std::string> again;
        for (int code = 0; code < VORL_HEADER_TYPES; ++code)
            for (const api_header_line *l = p.handle[code]; l != nullptr; l = l->next) again.emplace_back(l->line);
        EXPECT_EQ(again, p.header);
    }
    // A part without header lines still gets a handle (an empty one).
    Session e("\nbody only\n");
    ASSERT_EQ(e.run(), VORL__OK);
    ASSERT_EQ(e.parts.size(), 1u);
    EXPECT_NE(e.parts[0].handle, nullptr);
    EXPECT_TRUE(e.parts[0].header.empty());
    EXPECT_EQ(e.parts[0].content, "body only\n");
}

// Null output routines are not called; the headers nobody takes are freed.
TEST(DecodeMessage, NullOutputRoutinesAreLeftOut) {
    Session s(image_message(all_bytes(100)));
    EXPECT_EQ(VORL_decode_message(nullptr, &s, 0, Session::read, nullptr, nullptr, Session::block), VORL__OK);
    EXPECT_TRUE(s.parts.empty());
    EXPECT_EQ(s.outputs().front().substr(0, 6), "block ");
}

}  // namespace
