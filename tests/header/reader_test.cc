// reader_test.cc - the two header readers on one table of headers (the
// line reader in whole lines, the byte reader cut at every point), the line
// reader's callback protocol, limit and long lines, and both readers
// against GMime's split of random headers into fields.

#include <strings.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gmime/gmime.h>

#include <gtest/gtest.h>

#include "header/header_dump.h"
#include "vorl/header/reader.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

// A line reader over a list of lines; after the last it answers end_reply.
struct Feed {
    std::vector<std::string> lines;
    rp_replyval end_reply = RP_EOF;
    // Moves only when a line is handed out, so after a read it tells how many lines the reader
    // took.
    size_t next = 0;
};

// Passed to he_read_legal_header with the Feed as its context. Once the lines are used up, next
// stands still and every further call gives end_reply again.
rp_replyval feed_line(void *context, bigvstring *line, da_flags *flags) {
    auto *feed = static_cast<Feed *>(context);
    EXPECT_NE(flags, nullptr);
    if (feed->next >= feed->lines.size()) return feed->end_reply;
    const std::string &s = feed->lines[feed->next++];
    // The length is passed along because a table line may hold a NUL byte, where a plain C string
    // would end.
    biginitstring(line, s.data(), static_cast<int32_t>(s.size()));
    return RP_OK;
}

// The text cut after each LF, line ends kept.
std::vector<std::string> lines_of(const std::string &text) {
    // "a\r\nb" gives "a\r\n" and "b": a last piece without LF still counts as a line. An empty
    // text gives no lines, so a feed built on it answers end_reply at once.
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
        size_t lf = text.find('\n', from);
        size_t to = lf == std::string::npos ? text.size() : lf + 1;
        out.push_back(text.substr(from, to - from));
        from = to;
    }
    return out;
}

// The feed lives on the stack for this one call and ends with its default RP_EOF. Callers expect
// RP_OK back, so running out of lines is a normal end of the header.
rp_replyval read_text(he_line_buffer **h, const std::string &text) {
    Feed feed{lines_of(text)};
    return he_read_legal_header(h, &feed, feed_line);
}

// push: the byte reader's dump where the readers differ; empty where it is
// the line reader's behind the empty he_other line a parse leaves first.
struct Case {
    const char *name;
    std::string text;
    // The expected dump_woven after the line reader: a row per line with the type's name, the
    // numeric prefix (-1 for none) and the text. Lines of the catch-all types keep their label in
    // the text.
    std::string read;
    std::string push;
};

// Several rows sit right at a limit. A numeric prefix takes at most six digits, so "1234567To"
// gives prefix 123456 and the label 7To, which is unknown. "X-" with 46 letters and the colon
// makes 49 characters and is looked up as xother; one letter more makes 50 and the line is plain
// other. In "continuation first" the byte reader shows no empty line in front, because the
// continuation's text has joined it.
const Case kCases[] = {
    {"plain", "Subject: hello world\r\nTo: a@b.example\r\n", "Subject:-1:hello world\nTo:-1:a@b.example\n", ""},
    {"label in any case", "SUBJECT: a\nsubject: b\nmEsSaGe-Id: <x@y>\nreply-TO: c\n",
     "Subject:-1:a\nSubject:-1:b\nMessage-id:-1:<x@y>\nReply-to:-1:c\n", ""},
    {"blanks around the colon", "Subject  :  hello\n", "Subject:-1:hello\n", ""},
    {"trailing white space", "Subject: hi \t\r\n", "Subject:-1:hi\n", ""},
    {"continuation joins with one blank", "To: a,\n  \t b\n", "To:-1:a, b\n", ""},
    {"continuation of a repeated type", "Received: a\nTo: b\nReceived: c\n d\n",
     "Received:-1:a\nTo:-1:b\nReceived:-1:c d\n", ""},
    {"continuation of catch-all and unlabelled lines", "X-Foo: a\n b\nabc\n def\n",
     "xother:-1:X-Foo: a b\nother:-1:abc def\n", ""},
    {"folded quoted name keeps its white space", "From: \"a\n   b\" <x@y>\n", "From:-1:\"a   b\" <x@y>\n", ""},
    {"escaped quote stays inside the string", "From: \"a\\\"\n  b\"\n", "From:-1:\"a\\\"  b\"\n", ""},
    {"free text folds inside quotes", "Subject: \"a\n   b\"\n", "Subject:-1:\"a b\"\n", ""},
    {"a comment is no quoted string", "To: (a\n   b)\n", "To:-1:(a b)\n", ""},
    {"a quote inside a comment opens nothing", "To: (\"a\n   b)\n", "To:-1:(\"a b)\n", ""},
    {"a parenthesis inside quotes opens nothing", "To: \"(a\" b\n  c\n", "To:-1:\"(a\" b c\n", ""},
    {"numeric prefix", "123Received: from x\n", "Received:123:from x\n", ""},
    {"seventh digit stays in the label", "1234567To: x\n", "other:123456:7To: x\n", ""},
    {"digits alone before the colon", "42: x\n", "other:42:: x\n", ""},
    {"prefix of a catch-all", "12X-Foo: bar\n", "xother:12:X-Foo: bar\n", ""},
    {"no colon", "Nocolon here\n", "other:-1:Nocolon here\n", ""},
    {"colon in the first column", ": value\n", "other:-1:: value\n", ""},
    {"catch-alls", "X-Foo: bar\nContent-Foo: baz\ncontent-BAR: q\nContent: no\nx-: y\n",
     "xother:-1:X-Foo: bar\ncontentother:-1:Content-Foo: baz\ncontentother:-1:content-BAR: q\n"
     "other:-1:Content: no\nxother:-1:x-: y\n",
     ""},
    {"label of 49 with its colon is looked up", "X-" + std::string(46, 'a') + ": v\n",
     "xother:-1:X-" + std::string(46, 'a') + ": v\n", ""},
    {"label of 50 with its colon is not", "X-" + std::string(47, 'a') + ": v\n",
     "other:-1:X-" + std::string(47, 'a') + ": v\n", ""},
    {"NUL and 8-bit bytes are kept", std::string("Subject: a\0b caf\xC3\xA9\n", 19),
     std::string("Subject:-1:a\0b caf\xC3\xA9\n", 21), ""},
    {"mailbox separator", "From someone Mon\nFrom: a@b\n", "From:-1:a@b\n",
     "other:-1:\nother:-1:From someone Mon\nFrom:-1:a@b\n"},
    {"a later From line stays", "Subject: a\nfrom x\n", "Subject:-1:a\nother:-1:from x\n", ""},
    // Where the readers differ by design.
    {"empty value then continuation", "Subject:\n  word\n", "Subject:-1:word\n", "other:-1:\nSubject:-1: word\n"},
    {"tab before a continuation", "To: a,\n\tb\n", "To:-1:a, b\n", "other:-1:\nTo:-1:a,\tb\n"},
    {"escape before a fold", "To: (a\\\n   b)\n", "To:-1:(a\\   b)\n", "other:-1:\nTo:-1:(a\\ b)\n"},
    {"white space after a catch-all's colon", "X-Foo:   bar\nX-Bar:baz\n", "xother:-1:X-Foo:   bar\nxother:-1:X-Bar:baz\n",
     "other:-1:\nxother:-1:X-Foo: bar\nxother:-1:X-Bar: baz\n"},
    {"blanks before a catch-all's colon", "X-Foo \t: bar\n", "xother:-1:X-Foo: \t bar\n",
     "other:-1:\nxother:-1:X-Foo: bar\n"},
    {"continuation first", "  lead\nSubject: x\n", "other:-1:lead\nSubject:-1:x\n", "other:-1: lead\nSubject:-1:x\n"},
    {"CR inside a line", "Subject: a\rb\n", "Subject:-1:a\rb\n", "other:-1:\nSubject:-1:a\nother:-1:b\n"},
    {"empty line", "Subject: a\n\nTo: b\n", "Subject:-1:a\n", "other:-1:\nSubject:-1:a\nTo:-1:b\n"},
};

TEST(ReadLegalHeader, Table) {
    for (const Case &c : kCases) {
        TestHeader h;
        // The feed stops with RP_EOF, yet the reply has to be RP_OK for every row, also for lines
        // without a colon.
        EXPECT_EQ(read_text(h, c.text), RP_OK) << c.name;
        EXPECT_EQ(dump_woven(h), c.read) << c.name;
        EXPECT_EQ(check_links(h), "") << c.name;
    }
}

TEST(PushHeader, TableCutAtEveryPoint) {
    for (const Case &c : kCases) {
        // For the "plain" row push is empty, so the wanted dump is "other:-1:" on a row of its
        // own, then the two rows of read.
        const std::string want = c.push.empty() ? "other:-1:\n" + c.read : c.push;
        // Cuts at 0 and at the full size leave one side empty. Those between fall inside labels,
        // between CR and LF and within folds, so the parser must carry its state across a break at
        // any of these places.
        for (size_t cut = 0; cut <= c.text.size(); ++cut) {
            TestHeader h;
            push_pieces(h, c.text, {cut});
            // ASSERT ends the test at the first bad cut; with EXPECT one wrong row could be
            // reported again for nearly every position.
            ASSERT_EQ(dump_woven(h), want) << c.name << ", cut at " << cut;
            ASSERT_EQ(check_links(h), "") << c.name;
        }
        std::vector<size_t> every;
        // Cuts from 1 to size - 1 leave pieces of a single byte: a text of 4 bytes is cut at 1, 2
        // and 3.
        for (size_t i = 1; i < c.text.size(); ++i) every.push_back(i);
        TestHeader h;
        push_pieces(h, c.text, every);
        EXPECT_EQ(dump_woven(h), want) << c.name << ", byte by byte";
    }
}

TEST(BothReaders, FindEveryKnownLabelInAnyCase) {
    for (int (*change)(int) : {::tolower, ::toupper}) {
        std::string text;
        for (int t = 0; t < HE_KNOWN_LABELS; ++t) {
            // The table's label text includes the colon, so only a blank and the value are added
            // to make a full line.
            std::string label(he_text_labels[t].body, static_cast<size_t>(he_text_labels[t].length));
            // tolower and toupper are defined only for unsigned char values and EOF, hence the
            // cast before the call.
            for (char &c : label) c = static_cast<char>(change(static_cast<unsigned char>(c)));
            text += label + " v\n";
        }
        TestHeader read, pushed;
        ASSERT_EQ(read_text(read, text), RP_OK);
        push_pieces(pushed, text);
        const he_line_buffer *r = read.h[he_weave_first];
        const he_line_buffer *p = pushed.h[he_weave_first]->lwnex;  // behind the empty line
        // Line t of the text must sit at place t in both woven lists, and its type number must
        // equal its index in he_text_labels. The three variables therefore step together.
        for (int t = 0; t < HE_KNOWN_LABELS; ++t, r = r->lwnex, p = p->lwnex) {
            // Checked before each use, so a list that is too short ends the test instead of
            // following a null pointer.
            ASSERT_TRUE(r != nullptr && p != nullptr);
            EXPECT_EQ(r->ltype, t) << he_text_labels[t].body;
            EXPECT_EQ(p->ltype, t) << he_text_labels[t].body;
            EXPECT_EQ(line_text(r), "v");
            EXPECT_EQ(line_text(p), "v");
        }
    }
}

TEST(ReadLegalHeader, TypeListsKeepTheReadingOrder) {
    TestHeader h;
    // Lines of the two types alternate, so each type list has to pass over the other's lines and
    // still keep its own order.
    ASSERT_EQ(read_text(h, "Received: 1\nX-A: a\nReceived: 2\nX-B: b\nReceived: 3\n"), RP_OK);
    EXPECT_EQ(dump_type(h, he_received), "Received:-1:1\nReceived:-1:2\nReceived:-1:3\n");
    EXPECT_EQ(dump_type(h, he_xother), "xother:-1:X-A: a\nxother:-1:X-B: b\n");
    // A line that was only read has no value worked out yet: lvalu stays at -1 and ldone stays
    // clear.
    EXPECT_EQ(h.h[he_received]->lvalu, -1);
    EXPECT_FALSE(h.h[he_received]->ldone);
}

TEST(ReadLegalHeader, CallbackReplies) {
    {   // the empty line ends the header; nothing after it is asked for
        Feed feed{{"Subject: a\r\n", "\r\n", "body\r\n"}};
        TestHeader h;
        EXPECT_EQ(he_read_legal_header(h, &feed, feed_line), RP_OK);
        // Two lines were taken, the field and the empty line; "body" is still in the feed for
        // whoever reads on.
        EXPECT_EQ(feed.next, 2u);
    }
    {   // a failure ends the read with its reply, the lines read stay
        Feed feed{{"Subject: a\n", "To: b\n"}, 170};
        TestHeader h;
        // Unlike RP_EOF, this reply is passed through to the caller unchanged.
        EXPECT_EQ(he_read_legal_header(h, &feed, feed_line), 170);
        EXPECT_EQ(dump_woven(h), "Subject:-1:a\nTo:-1:b\n");
    }
    {   // a line reader that reports a line of a bad length
        struct Bad {
            int calls = 0;
        } bad;
        // A lambda without captures converts to the plain function pointer the reader takes, so
        // its state has to travel through context.
        auto reader = [](void *context, bigvstring *line, da_flags *) -> rp_replyval {
            int n = ++static_cast<Bad *>(context)->calls;
            if (n == 1) {
                // The whole body is text (no trailing blank to trim), and
                // the length claims more than it holds.
                std::memset(line->body, 'x', sizeof line->body);
                std::memcpy(line->body, "Subject: x", 10);
                // Claims 1048576 bytes, far more than body holds. The reader has to cut the length
                // to the capacity before it looks at the text.
                line->length = 1 << 20;
                return RP_OK;
            }
            // A negative length must end the header like an empty line: the reply is RP_OK and no
            // third call follows.
            line->length = -5;
            return RP_OK;
        };
        TestHeader h;
        EXPECT_EQ(he_read_legal_header(h, &bad, reader), RP_OK);
        EXPECT_EQ(bad.calls, 2);
        ASSERT_NE(h.h[he_subject], nullptr);
        // The length was cut to BIGVSTRING_CAPACITY, and the 9 bytes of "Subject: " then went with
        // the label.
        EXPECT_EQ(h.h[he_subject]->ltext.length, BIGVSTRING_CAPACITY - 9);
    }
}

TEST(ReadLegalHeader, StopsAfterTheLineLimit) {
    struct Endless {
        int calls = 0;
        bool from_first = false;
    };
    auto reader = [](void *context, bigvstring *line, da_flags *) -> rp_replyval {
        auto *e = static_cast<Endless *>(context);
        // The increment stands left of && so that it runs on every call; the other way round,
        // calls would stay 0 whenever from_first is false.
        biginitstrings(line, ++e->calls == 1 && e->from_first ? "From someone\n" : "X-Line: v\n");
        return RP_OK;
    };
    for (bool from_first : {false, true}) {
        Endless e;
        e.from_first = from_first;
        TestHeader h;
        EXPECT_EQ(he_read_legal_header(h, &e, reader), RP_OK);
        // The callback never ends by itself, so only the reader's own limit can stop the loop.
        // Reaching it is no error: the reply above is RP_OK.
        EXPECT_EQ(e.calls, 1501);
        int lines = 0;
        for (he_line_buffer *l = h.h[he_weave_first]; l != nullptr; l = l->lwnex) ++lines;
        // The limit counts lines read, not lines kept. A leading "From " separator uses up one of
        // the 1501 calls but is not stored, which leaves 1500.
        EXPECT_EQ(lines, from_first ? 1500 : 1501);
    }
}

TEST(ReadLegalHeader, LongValuesContinueInTheOverflowChain) {
    // The joined value is 8000 + 1 + 500 + 1 + 8000 = 16502 bytes. The line's own text takes 8000
    // a, a blank and 191 b; the first node takes 309 b, a blank and 7882 c; the second node takes
    // the 118 c that are left.
    std::string text = "Subject: " + std::string(8000, 'a') + "\n " + std::string(500, 'b') + "\n " +
                       std::string(8000, 'c') + "\n";
    TestHeader h;
    ASSERT_EQ(read_text(h, text), RP_OK);
    he_line_buffer *line = h.h[he_subject];
    ASSERT_NE(line, nullptr);
    // a continuation fills the segment it meets and goes on in a new node
    EXPECT_EQ(line->ltext.length, 8192);
    ASSERT_NE(line->lover, nullptr);
    EXPECT_EQ(line->lover->val.length, 8192);
    ASSERT_NE(line->lover->link, nullptr);
    EXPECT_EQ(line->lover->link->val.length, 8000 + 1 + 500 + 1 + 8000 - 2 * 8192);
    // The chain is linked both ways, so a node added by a continuation must also point back to the
    // one before it.
    EXPECT_EQ(line->lover->link->prev, line->lover);
    EXPECT_EQ(line->lover->link->link, nullptr);
    EXPECT_EQ(line_text(line), std::string(8000, 'a') + " " + std::string(500, 'b') + " " + std::string(8000, 'c'));
}

TEST(ReadLegalHeader, LeavesTheFlagsClear) {
    TestHeader h;
    // The text holds 8-bit bytes and an escape, which the add operations in store_test.cc would
    // flag. The line reader stores such bytes without setting l8bit or lesc.
    ASSERT_EQ(read_text(h, "Subject: caf\xC3\xA9 \x1B$B\n"), RP_OK);
    EXPECT_FALSE(h.h[he_subject]->l8bit);
    EXPECT_FALSE(h.h[he_subject]->lesc);
}

// ---- both readers against GMime on random headers ----

// A random header: known labels in random case, X-, Content- and other
// names, values of words folded at random, and the fields GMime finds.
struct RandomHeader {
    std::string text;
    // Kept apart from fields.size() so the test can tell whether GMime split the text into as many
    // fields as were written.
    size_t count = 0;                                          // fields written
    std::vector<std::pair<std::string, std::string>> fields;  // name, raw value
};

std::string random_name(std::mt19937 &rng) {
    // Gives min to min + 11 characters; min must be at least 1, since the first one is overwritten
    // below.
    auto word = [&](size_t min) {
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
        std::string w(min + rng() % 12, 'a');
        for (char &c : w) c = kChars[rng() % (sizeof kChars - 1)];
        // A fixed first letter keeps digits away from the start, where the readers would take them
        // as a numeric prefix and the expected -1 would be wrong.
        w[0] = 'k';
        return w;
    };
    // Values 3 and 4 both reach the default, so two names in five are known labels.
    switch (rng() % 5) {
        case 0: return "X-" + word(1);
        case 1: return "Content-" + word(1);
        case 2: return word(1);
        default: {
            const headervstring &l = he_text_labels[rng() % HE_KNOWN_LABELS];
            // The table's length counts the colon, which random_header adds itself, so it is left
            // off here.
            std::string name(l.body, static_cast<size_t>(l.length - 1));
            for (char &c : name)
                if (rng() % 2) c = static_cast<char>(rng() % 2 ? toupper(c) : tolower(c));
            return name;
        }
    }
}

RandomHeader random_header(std::mt19937 &rng) {
    // Quotes, parentheses and backslashes are left out: they change how a fold is joined, as the
    // table's rows show, and unfold does not model that.
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789<>@.,;=/-_+[]:?!";
    RandomHeader r;
    r.count = 1 + rng() % 25;
    for (size_t f = 0; f < r.count; ++f) {
        // Exactly one blank follows the colon. With more or none, the two readers would store a
        // catch-all line differently.
        r.text += random_name(rng) + ": ";
        size_t words = 1 + rng() % 8;
        for (size_t w = 0; w < words; ++w) {
            if (w > 0) {
                if (rng() % 3 == 0) {
                    r.text += "\r\n";
                    // A fold is a blank or a tab and then up to two more blanks. The first
                    // character matters, because the byte reader keeps it while the line reader
                    // always puts a blank.
                    r.text += rng() % 2 ? ' ' : '\t';
                    r.text += std::string(rng() % 3, ' ');
                } else {
                    r.text += ' ';
                }
            }
            // A word has 1 to 10 characters and is never empty, so no value is empty and no folded
            // line is white space alone.
            for (size_t k = 1 + rng() % 10; k > 0; --k) r.text += kChars[rng() % (sizeof kChars - 1)];
        }
        r.text += "\r\n";
    }
    return r;
}

// The last argument is the RandomHeader registered with the parser. Name and value are copied into
// strings, so they outlive the parser's own buffers.
void gmime_field(GMimeParser *, const char *name, const char *value, gint64, gpointer data) {
    static_cast<RandomHeader *>(data)->fields.emplace_back(name, value);
}

// GMime's fields of the header (the message around it is GMime's business).
void split_with_gmime(RandomHeader &r) {
    std::string message = r.text + "\r\nbody\r\n";
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    // The pattern matches every name, so each field is reported. It has to be set before the
    // message is constructed, since that is when the callback runs.
    g_mime_parser_set_header_regex(parser, ".*", gmime_field, &r);
    GMimeMessage *m = g_mime_parser_construct_message(parser, nullptr);
    if (m != nullptr) g_object_unref(m);
    g_object_unref(parser);
    g_object_unref(stream);
}

// The type of a name by a plain walk over the label table.
he_line_types expected_type(const std::string &name) {
    std::string label = name + ":";
    for (int t = 0; t < HE_KNOWN_LABELS; ++t) {
        const headervstring &l = he_text_labels[t];
        // The lengths are compared first, so a name that is only the beginning of a longer label
        // does not match.
        if (label.size() == static_cast<size_t>(l.length) && strncasecmp(label.c_str(), l.body, label.size()) == 0)
            return static_cast<he_line_types>(t);
    }
    // Reached only when no known label matched, so the table wins over the prefixes. The sizes
    // count the colon: "x-:" has 3 characters and is xother, while "Content:" lacks the dash and
    // falls through to he_other.
    if (label.size() > 2 && (label[0] | 0x20) == 'x' && label[1] == '-') return he_xother;
    if (label.size() > 8 && strncasecmp(label.c_str(), "content-", 8) == 0) return he_contentother;
    return he_other;
}

// A raw value unfolded: each line break with the white space after it
// becomes one blank (the line reader) or that white space's first
// character (the byte reader).
std::string unfold(const std::string &raw, bool first_blank_kept) {
    std::string out;
    size_t i = 0;
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
    // The raw value " a,\r\n\t b" becomes "a, b" for the line reader and "a,\tb" for the byte
    // reader.
    for (; i < raw.size(); ++i) {
        if (raw[i] != '\r' && raw[i] != '\n') {
            out += raw[i];
            continue;
        }
        while (i < raw.size() && (raw[i] == '\r' || raw[i] == '\n')) ++i;
        // A line break at the very end of the raw value is no fold and adds nothing.
        if (i == raw.size()) break;
        out += first_blank_kept ? raw[i] : ' ';
        while (i + 1 < raw.size() && (raw[i + 1] == ' ' || raw[i + 1] == '\t')) ++i;
    }
    return out;
}

std::string expected_dump(const RandomHeader &r, bool push) {
    std::string out = push ? "other:-1:\n" : "";
    for (const auto &[name, raw] : r.fields) {
        he_line_types t = expected_type(name);
        std::string value = unfold(raw, push);
        // Relies on the catch-all types being numbered from he_xother upwards; they keep their
        // label in the text, the known ones do not.
        out += type_name(t) + ":-1:" + (t >= he_xother ? name + ": " + value : value) + "\n";
    }
    return out;
}

TEST(BothReaders, AgreeWithGMimeOnRandomHeaders) {
    g_mime_init();
    // The fixed seed gives the same headers on every run, so a failing round can be repeated.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 300; ++round) {
        RandomHeader r = random_header(rng);
        split_with_gmime(r);
        // If GMime found another number of fields, the comparisons below would rest on a wrong
        // model, so the test stops here.
        ASSERT_EQ(r.fields.size(), r.count) << r.text;
        {
            TestHeader h;
            ASSERT_EQ(read_text(h, r.text), RP_OK);
            ASSERT_EQ(dump_woven(h), expected_dump(r, false)) << r.text;
        }
        std::vector<size_t> cuts;
        // The first cut falls at 0 to 39 and the next ones 1 to 40 bytes further on, so the
        // offsets are in rising order.
        for (size_t at = rng() % 40; at < r.text.size(); at += 1 + rng() % 40) cuts.push_back(at);
        TestHeader h;
        push_pieces(h, r.text, cuts);
        ASSERT_EQ(dump_woven(h), expected_dump(r, true)) << r.text;
    }
}

}  // namespace
