// push_test.cc - the byte reader: its states, lines moving to their type
// lists, parses on a header that already has lines, the line limit, long
// lines and their segments, odd lengths, random bytes cut anywhere, and
// the 8-bit flags.  The table shared with the line reader is in
// reader_test.cc.

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "header/header_dump.h"
#include "vorl/header/reader.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

// A parse kept open between pushes.
struct Parse {
    // he_push_header fills this in through &st on the first call, even for an empty text, and
    // takes it back on each later one. The parse owns it until the destructor frees it.
    he_state *st = nullptr;
    ~Parse() { std::free(st); }
    void push(he_line_buffer **h, const std::string &s) { he_push_header(&st, h, s.data(), static_cast<int>(s.size())); }
    // The negative length marks the last run. An empty string would give 0, which is no last run
    // at all, so a parse is closed without more text by passing nullptr and -1.
    void last(he_line_buffer **h, const std::string &s) { he_push_header(&st, h, s.data(), -static_cast<int>(s.size())); }
};

// Everything a parse leaves: the woven list, every type list, each line's
// flags and segment lengths.
std::string snapshot(he_line_buffer **h) {
    std::string s = dump_woven(h);
    // The type lists follow because a line can stand at the right woven place and still be linked
    // wrongly in its type list.
    for (int t = 0; t < HE_LINE_TYPES; ++t) s += dump_type(h, static_cast<he_line_types>(t));
    for (const he_line_buffer *l = h[he_weave_first]; l != nullptr; l = l->lwnex) {
        // No separators are needed: two flag digits come first, then the length, so a clean line
        // with a full main text and 118 characters in one node reads "008192+118".
        s += std::to_string(l->l8bit) + std::to_string(l->lesc) + std::to_string(l->ltext.length);
        for (const bigvstringl *n = l->lover; n != nullptr; n = n->link) s += "+" + std::to_string(n->val.length);
        s += "\n";
    }
    return s;
}

// Counts the empty he_other line that a push parse puts in front as well.
int woven_count(he_line_buffer **h) {
    int n = 0;
    for (const he_line_buffer *l = h[he_weave_first]; l != nullptr; l = l->lwnex) ++n;
    return n;
}

// Random ascending cuts of a text.
std::vector<size_t> random_cuts(std::mt19937 &rng, size_t size, size_t mean) {
    std::vector<size_t> cuts;
    // The first cut may be 0, which makes an empty first piece. Later steps are 1 to 2 * mean, so
    // cuts rise strictly and stay below size, leaving a last piece that is not empty. mean must be
    // at least 1.
    for (size_t at = rng() % (mean + 1); at < size; at += 1 + rng() % (2 * mean)) cuts.push_back(at);
    return cuts;
}

TEST(PushHeader, States) {
    struct Case {
        std::string text;
        // As the cases show: 0 at a line's end or start, -1 before the colon, -2 behind the colon
        // of a catch-all label, -3 behind that of a known one, -4 in the text, 1 in a
        // continuation's white space, 2 in its text.
        int32_t done;
    } cases[] = {
        {"", 0},
        {"Subj", -1},
        {"Subject  ", -1},
        {"Subject:", -3},
        {"Subject:  \t", -3},
        {"Subject: x", -4},
        {"X-Foo:", -2},
        {"X-Foo: ", -2},
        {"Subject: x\r", 0},
        {"Subject: x\n\n\r\n", 0},
        {"Subject: x\n ", 1},
        {"Subject: x\n \t ", 1},
        {"Subject: x\n  y", 2},
        {"From: \"a\n  ", 2},  // inside quotes the second blank is text
        {" ", 1},
        {"abc", -1},
        {"\n", 0},
    };
    for (const Case &c : cases) {
        TestHeader h;
        Parse p;
        p.push(h, c.text);
        ASSERT_NE(p.st, nullptr);
        EXPECT_EQ(p.st->line_done, c.done) << c.text;
        // Closing must bring every state back to 0, including a label that never got its colon.
        he_push_header(&p.st, h, nullptr, -1);
        EXPECT_EQ(p.st->line_done, 0) << c.text;
    }
}

TEST(PushHeader, QuoteStateSurvivesTheCall) {
    struct Case {
        std::string text;
        bool in_quote, escaped;
        // For "To: (a (b) \" the depth goes 1, 2, 1; the backslash is still inside the outer
        // comment, so it sets escaped and leaves the depth at 1.
        int32_t depth;
    } cases[] = {
        {"From: \"a", true, false, 0},
        {"From: \"a\\", true, true, 0},
        {"To: (a (b", false, false, 2},
        {"To: (a (b) \\", false, true, 1},
        {"Subject: \"a (", false, false, 0},  // free text: not followed
        {"From: \"a\nTo: b", false, false, 0},  // a new line starts afresh
    };
    for (const Case &c : cases) {
        TestHeader h;
        Parse p;
        p.push(h, c.text);
        EXPECT_EQ(p.st->in_quote != 0, c.in_quote) << c.text;
        EXPECT_EQ(p.st->escaped != 0, c.escaped) << c.text;
        EXPECT_EQ(p.st->comment_depth, c.depth) << c.text;
    }
}

TEST(PushHeader, LineMovesToItsTypeListWhenItsColonArrives) {
    TestHeader h;
    Parse p;
    p.push(h, "X-A: 1\nSubj");
    // Kept to show later that the same node is relinked under he_subject, not replaced by a new
    // one.
    he_line_buffer *subject = h.h[he_weave_last];
    // Without a colon "Subj" can only wait in he_other, behind the empty line the parse began
    // with; X-A has already left for its own list.
    EXPECT_EQ(dump_type(h, he_other), "other:-1:\nother:-1:Subj\n");
    EXPECT_EQ(p.st->line_other, subject);
    p.push(h, "ect: v\nZ: 2\n");
    EXPECT_EQ(dump_type(h, he_other), "other:-1:\nother:-1:Z: 2\n");
    EXPECT_EQ(h.h[he_subject], subject);
    EXPECT_EQ(dump_woven(h), "other:-1:\nxother:-1:X-A: 1\nSubject:-1:v\nother:-1:Z: 2\n");
    // Only the type list changes when the colon arrives. The woven place stays: empty line, X-A,
    // then Subject.
    EXPECT_EQ(h.h[he_weave_first]->lwnex->lwnex, subject);
    EXPECT_EQ(p.st->line_other, h.h[he_weave_last]);
    EXPECT_EQ(check_links(h), "");
}

TEST(PushHeader, GoesOnBehindTheHeadersOtherLines) {
    TestHeader h;
    {
        struct Lines {
            const char *text[4] = {"Abc\n", "Subject: x\n", "Def\n", nullptr};
            int next = 0;
        } lines;
        // The lambda captures nothing, so it can serve as a plain callback; its position in the
        // text travels through context.
        auto reader = [](void *context, bigvstring *line, da_flags *) -> rp_replyval {
            auto *l = static_cast<Lines *>(context);
            if (l->text[l->next] == nullptr) return RP_EOF;
            biginitstrings(line, l->text[l->next++]);
            return RP_OK;
        };
        ASSERT_EQ(he_read_legal_header(h, &lines, reader), RP_OK);
    }
    push_pieces(h, "Ghi\nSubject: y\n");
    // The empty line stands where the push parse began, behind Def, and not at the head of the
    // list.
    EXPECT_EQ(dump_type(h, he_other), "other:-1:Abc\nother:-1:Def\nother:-1:\nother:-1:Ghi\n");
    EXPECT_EQ(dump_type(h, he_subject), "Subject:-1:x\nSubject:-1:y\n");
    EXPECT_EQ(dump_woven(h), "other:-1:Abc\nSubject:-1:x\nother:-1:Def\nother:-1:\nother:-1:Ghi\nSubject:-1:y\n");
    EXPECT_EQ(check_links(h), "");
}

TEST(PushHeader, TwoParsesOnOneHeaderKeepTheirOrder) {
    TestHeader h;
    Parse a, b;
    a.push(h, "Received: a\n");
    b.push(h, "Received: b\nX: 1\n");
    // Parse b has added a Received line since a stored its own, so a must append at the list's
    // present end, not right behind the line it remembers.
    a.push(h, "Received: c\nY: 2\n");
    EXPECT_EQ(dump_type(h, he_received), "Received:-1:a\nReceived:-1:b\nReceived:-1:c\n");
    EXPECT_EQ(dump_type(h, he_other), "other:-1:\nother:-1:\nother:-1:X: 1\nother:-1:Y: 2\n");
    EXPECT_EQ(check_links(h), "");
}

TEST(PushHeader, StartsNoLineBeyondTheLimit) {
    std::string text;
    // These 1500 lines and the empty first one make exactly 1501.
    for (int i = 0; i < 1500; ++i) text += "X-Line: " + std::to_string(i) + "\n";
    text += " tail\n";  // still the 1501st line's
    for (int i = 1500; i < 1600; ++i) text += "X-Line: " + std::to_string(i) + "\n more\n";
    std::mt19937 rng(7);
    for (bool cut : {false, true}) {
        TestHeader h;
        Parse p;
        std::vector<size_t> cuts = cut ? random_cuts(rng, text.size(), 50) : std::vector<size_t>{};
        size_t from = 0;
        for (size_t at : cuts) {
            p.push(h, text.substr(from, at - from));
            from = at;
        }
        p.last(h, text.substr(from));
        EXPECT_EQ(p.st->lines_started, 1501);
        EXPECT_EQ(woven_count(h), 1501);
        EXPECT_EQ(dump_line(h.h[he_weave_last]), "xother:-1:X-Line: 1499 tail\n");
        EXPECT_EQ(check_links(h), "");
    }
    // a megabyte of short lines holds no more
    TestHeader h;
    std::string lines;
    for (int i = 0; i < 350000; ++i) lines += "a:\n";
    push_pieces(h, lines);
    EXPECT_EQ(woven_count(h), 1501);
}

TEST(PushHeader, LongLinesAndTheirSegments) {
    struct Case {
        const char *name;
        std::string text;
        std::string dump;
        // First case: 8000 + 1 + 500 + 1 + 8000 = 16502 characters, which is 8192 + 8192 + 118. In
        // the third case the digits and the b's fill 8192, then the colon arrives and the prefix
        // 123 is taken out, so the main text shrinks to 8189 and ": v" stays in the node.
        std::vector<int> segments;  // of the last line
    } cases[] = {
        {"continuations split between a segment and a new node",
         "Subject: " + std::string(8000, 'a') + "\n " + std::string(500, 'b') + "\n " + std::string(8000, 'c'),
         "other:-1:\nSubject:-1:" + std::string(8000, 'a') + " " + std::string(500, 'b') + " " + std::string(8000, 'c') + "\n",
         {8192, 8192, 118}},
        {"no colon within the main text", std::string(9000, 'A') + ": x",
         "other:-1:\nother:-1:" + std::string(9000, 'A') + ": x\n", {8192, 811}},
        {"a colon just behind a full main text", "123" + std::string(8189, 'b') + ":  v",
         "other:-1:\nother:123:" + std::string(8189, 'b') + ": v\n", {8189, 3}},
    };
    std::mt19937 rng(11);
    for (const Case &c : cases) {
        for (int round = 0; round < 20; ++round) {
            TestHeader h;
            // Round 0 is one run; the others cut the same text at random, and the segment lengths
            // must not depend on the cuts.
            push_pieces(h, c.text, round == 0 ? std::vector<size_t>{} : random_cuts(rng, c.text.size(), 3000));
            ASSERT_EQ(dump_woven(h), c.dump) << c.name;
            std::vector<int> segments{h.h[he_weave_last]->ltext.length};
            for (const bigvstringl *n = h.h[he_weave_last]->lover; n != nullptr; n = n->link) {
                segments.push_back(n->val.length);
                ASSERT_EQ(n->link == nullptr || n->link->prev == n, true);
            }
            EXPECT_EQ(segments, c.segments) << c.name;
        }
    }
}

TEST(PushHeader, OddLengths) {
    TestHeader h;
    Parse p;
    he_push_header(&p.st, h, "Subject: a  ", 0);  // nothing, but the parse starts
    ASSERT_NE(p.st, nullptr);
    EXPECT_EQ(h.h[he_weave_first], nullptr);
    he_push_header(&p.st, h, nullptr, 5);
    EXPECT_EQ(h.h[he_weave_first], nullptr);
    p.push(h, "Subject: a  ");
    // The blanks stay while the line is open, since more text could follow them; closing it
    // removes them.
    EXPECT_EQ(dump_type(h, he_subject), "Subject:-1:a  \n");
    he_push_header(&p.st, h, nullptr, -1);  // the last run, empty: closes the line
    EXPECT_EQ(dump_type(h, he_subject), "Subject:-1:a\n");
    EXPECT_EQ(p.st->line_done, 0);
    // A null state pointer or a null header makes the call do nothing, so the count stays at the
    // empty line and Subject.
    he_push_header(nullptr, h, "x", 1);
    he_push_header(&p.st, nullptr, "x", 1);
    EXPECT_EQ(woven_count(h), 2);
}

// Bytes that steer the readers, with 8-bit, ESC and NUL among them.
std::string random_bytes(std::mt19937 &rng, size_t n) {
    // The NUL needs the counted constructor, because a literal "\0" would become an empty string.
    // Whole label names are included so that known types turn up often.
    static const std::string kPieces[] = {"Subject", "From", "To", "X-", "Content-", "Received", "123",
                                          ":", " ", "\t", "\r", "\n", "\r\n", "\"", "(", ")", "\\",
                                          "a", "b", "7", "\xE9", "\x1B", std::string(1, '\0'), ",", "<x@y>"};
    std::string s;
    while (s.size() < n) s += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    // May run up to 7 bytes past n, as the last piece is added whole.
    return s;
}

TEST(PushHeader, RandomBytesCutAnywhereGiveTheHeaderOfOneRun) {
    std::mt19937 rng(3);
    for (int round = 0; round < 400; ++round) {
        std::string text = random_bytes(rng, round % 5 == 0 ? 20000 : 1 + rng() % 300);
        TestHeader whole;
        push_pieces(whole, text);
        ASSERT_EQ(check_links(whole), "");
        // The single run is the yardstick: this shows that cuts change nothing, not that the
        // result itself is right.
        const std::string want = snapshot(whole);
        for (int cut = 0; cut < 4; ++cut) {
            TestHeader h;
            // Mean 1 gives pieces of one or two bytes, which splits nearly every CR LF, label and
            // escape; mean 20 gives pieces of up to 40.
            push_pieces(h, text, random_cuts(rng, text.size(), cut == 0 ? 1 : 20));
            ASSERT_EQ(snapshot(h), want) << "round " << round;
        }
    }
}

TEST(CheckHeaderFor8bit, SetsTheFlagFromTheWholeText) {
    TestHeader h;
    // The 9000 x's fill the main text of 8192, so the high byte lands in the overflow node behind
    // 808 of them.
    push_pieces(h, "Subject: caf\xC3\xA9\nTo: a@b\nX-Esc: \x1B$B\nComments: " + std::string(9000, 'x') + "\xE9\n");
    he_line_buffer *subject = h.h[he_subject], *to = h.h[he_to], *esc = h.h[he_xother], *comments = h.h[he_comments];
    EXPECT_TRUE(subject->l8bit);
    EXPECT_FALSE(to->l8bit);
    EXPECT_TRUE(esc->lesc);
    EXPECT_FALSE(esc->l8bit);
    EXPECT_TRUE(comments->l8bit);
    // The flags are made wrong in both directions, so the check has to set some and clear another.
    subject->l8bit = comments->l8bit = FALSE;
    to->l8bit = TRUE;
    EXPECT_TRUE(he_check_header_for_8bit(h));
    EXPECT_TRUE(subject->l8bit);
    EXPECT_TRUE(comments->l8bit);  // the byte is in the overflow chain
    EXPECT_FALSE(to->l8bit);
    EXPECT_TRUE(esc->lesc);  // left as it was

    TestHeader plain;
    push_pieces(plain, "Subject: plain\n");
    // With no high byte anywhere the check returns false, yet it must still clear this stale flag.
    plain.h[he_subject]->l8bit = TRUE;
    EXPECT_FALSE(he_check_header_for_8bit(plain));
    EXPECT_FALSE(plain.h[he_subject]->l8bit);
}

}  // namespace
