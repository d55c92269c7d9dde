// writer_test.cc - the header writer: ordering, trimming, FILL and ADD,
// relabelling, joining, folding and the four outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "header/header_dump.h"
#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/header/options.h"
#include "vorl/header/writer.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::str;

using Lines = std::vector<std::string>;

// Keeps a copy of each line by length, not up to a NUL, so that stray control bytes reach the
// checks. The 9 it returns is the reply write() expects back from the writer, so the two must
// change together.
rp_replyval collect(void *ctx, const bigvstring *line, da_flags flags) {
    EXPECT_EQ(flags, 0);
    static_cast<Lines *>(ctx)->emplace_back(line->body, static_cast<size_t>(line->length));
    return 9;
}

// Ties the option block to a scope, so a test that returns early on a failed ASSERT still disposes
// of it. Pass it by reference, as OptionCase::set does, so that changes land in the block whose
// pointer goes to write().
struct Options {
    he_header_options *o = nullptr;
    Options() { he_init_options(&o); }
    ~Options() { he_dispose_options(&o); }
    he_header_display &operator[](he_line_types t) { return o->headers[t]; }
    // Walks the link fields to the end and hangs the node there, so list order is call order.
    // "FILL failing then next" relies on this: the first template is tried before the second.
    static void append(vstringl **list, const std::string &text) {
        vstringl *node = nullptr;
        new_vstringl_cache(&node);
        // The next append() stops its walk at this null link.
        node->link = nullptr;
        node->prev = nullptr;
        initstring(&node->val, text.data(), static_cast<int32_t>(text.size()));
        while (*list) list = &(*list)->link;
        *list = node;
    }
    // Both halves of the comma expression run: filladd is raised together with the list entry. The
    // relabel case calls append() directly and leaves filladd alone.
    void fill(he_line_types t, const std::string &text) { append(&o->headers[t].fillin, text), o->filladd = TRUE; }
    void add(he_line_types t, const std::string &text) { append(&o->headers[t].addin, text), o->filladd = TRUE; }
};

// Runs the aligned writer with collect() as its sink. The reply must be 9 even when no line comes
// out, as in the MAXIMUM 0 case.
Lines write(he_line_buffer **h, he_header_options *o = nullptr, int length = 80, int increment = 20,
            int alignment = 0) {
    Lines out;
    EXPECT_EQ(he_write_aligned_header(h, length, increment, alignment, o, &out, collect), 9);
    return out;
}

std::string joined(const Lines &lines) {
    std::string s;
    for (auto &l : lines) s += l;
    return s;
}

// Unfolds output lines: a continuation (starting with a blank) joins its
// line; the labels go.
std::string unfold(const Lines &lines) {
    // Strips only the newline of each line. The leading blank of a continuation stays and stands
    // for the blank at which the line was folded, and label text stays too, so callers compare
    // with "To: " + value. A fold at a place without a blank would show up as one blank too many.
    std::string s;
    for (auto &l : lines) s += l.substr(0, l.size() - 1);
    return s;
}

// The limit counts text without the newline, hence the + 1 on the size. A failed ASSERT here
// leaves only this helper; the calling test goes on.
void check_lines(const Lines &lines, size_t limit) {
    for (auto &l : lines) {
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(l.back(), '\n');
        EXPECT_LE(l.size(), limit + 1) << l;
        // The explicit length 2 keeps the NUL in the search set; built from the plain literal, the
        // string would end before it and hold only the CR.
        EXPECT_EQ(l.find_first_of(std::string("\r\0", 2)), std::string::npos);
        EXPECT_EQ(l.find('\n'), l.size() - 1);
        // A line holding just a newline has no character before it to look at.
        if (l.size() >= 2) {
            EXPECT_NE(l[l.size() - 2], ' ');
        }
    }
}

std::string addresses(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? ", " : "") + std::string("user") + std::to_string(i) + "@example.org";
    return s;
}

// Builds the expected lines from the parsed header itself, so the test follows the order table if
// that changes.
TEST(Writer, NoOptionsWritesEveryTypeInOutputOrder) {
    TestHeader h;
    push_pieces(h, "Subject: hello\nTo: a@b\nReceived: by x\nReceived: by y\nX-Foo: bar\n");
    Lines out = write(h);
    std::vector<std::string> expect;
    // The expected order comes from the output-order table itself.
    for (int i = 0; i < HE_LINE_TYPES; i++) {
        he_line_types t = he_output_order[i];
        for (he_line_buffer *l = h.h[t]; l; l = l->lnext) {
            // Types from HE_KNOWN_LABELS up have no entry used here: their text, such as "X-Foo:
            // bar", is expected to carry its own label.
            std::string label = t < HE_KNOWN_LABELS ? std::string(he_text_labels[t].body, he_text_labels[t].length) + " " : "";
            if (l->ltext.length > 0) expect.push_back(label + str(l->ltext) + "\n");
        }
    }
    EXPECT_EQ(out, expect);
    // A fixed count beside the computed list: a header line lost in parsing would be missing from
    // both sides above and go unnoticed.
    EXPECT_EQ(out.size(), 5u);
}

TEST(Writer, CommaBreakInSecondHalf) {
    TestHeader h;
    std::string to = addresses(12);
    push_pieces(h, "To: " + to + "\n");
    Lines out = write(h);
    check_lines(out, 80);
    ASSERT_GT(out.size(), 2u);
    // The last line is left out, since the list ends without a comma. With four addresses the
    // first line is 4 + 4 * 17 + 4 commas + 3 blanks = 79 characters, the last comma that fits in
    // 80.
    for (size_t i = 0; i + 1 < out.size(); i++) {
        EXPECT_EQ(out[i][out[i].size() - 2], ',') << out[i];
        EXPECT_GT(out[i].size(), 40u);
        EXPECT_EQ(out[i + 1][0], ' ');
    }
    EXPECT_EQ(unfold(out), "To: " + to);
}

// The label and its blank take 9 characters, so a hard break at 80 leaves 71 of the word on the
// first line and 29 on the second. With an increment of 20 the limit may grow instead, and the
// line of 109 comes out whole.
TEST(Writer, LongWordIncrementAndHardBreak) {
    TestHeader h;
    std::string word(100, 'w');
    push_pieces(h, "Subject: " + word + "\n");
    EXPECT_EQ(write(h, nullptr, 80, 20), Lines{"Subject: " + word + "\n"});
    Lines hard = write(h, nullptr, 80, 0);
    ASSERT_EQ(hard.size(), 2u);
    EXPECT_EQ(hard[0], "Subject: " + word.substr(0, 71) + "\n");
    EXPECT_EQ(hard[1], " " + word.substr(71) + "\n");
}

// One header line and the exact lines it must fold into at length 18. An increment of 0 forbids
// growth, so a line without a usable break is cut at the limit.
struct FoldCase {
    const char *name;
    std::string line;     // header line
    int increment;
    Lines expect;
};

TEST(Writer, BreakKinds) {
    // Several texts hit the limit exactly: "Subject: aaaa bbbb" and "To: aaaa@b,cccc@d," are 18
    // characters long. Inside angle brackets a comma is no break, so "To: <aaaa,bbbb,ccc" is cut
    // hard at 18. In "grow-then-blank" the limit goes 18, 22, 26, and the text before the blank is
    // 26 long.
    const std::vector<FoldCase> cases = {
        {"plain", "Subject: aaaa bbbb cccc dddd", 0, {"Subject: aaaa bbbb\n", " cccc dddd\n"}},
        {"quote", "To: \"aaaa bbbb cccc\" <x@y>", 0, {"To: \"aaaa bbbb\n", " cccc\" <x@y>\n"}},
        {"comment", "Date: x(aaaa bbbb cccc)", 0, {"Date: x(aaaa bbbb\n", " cccc)\n"}},
        {"comment-open", "Date: xxxxxxxxxxx(aaaa)", 0, {"Date: xxxxxxxxxxx\n", " (aaaa)\n"}},
        {"token", "To: aaaa@b,cccc@d,eeee@f", 0, {"To: aaaa@b,cccc@d,\n", " eeee@f\n"}},
        {"token-comment", "To: a(cmt)bbbbbbbbbbbbbbbbb", 0, {"To: a(cmt)\n", " bbbbbbbbbbbbbbbbb\n"}},
        {"angle-no-token", "To: <aaaa,bbbb,cccccc> x", 0, {"To: <aaaa,bbbb,ccc\n", " ccc> x\n"}},
        {"hard", "Subject: abcdefghijklmnopqrstuvwxyz", 0, {"Subject: abcdefghi\n", " jklmnopqrstuvwxyz\n"}},
        {"grow", "Subject: abcdefghijklmnopqrstuvwxyz", 4, {"Subject: abcdefghijklmnopqrstuvwxyz\n"}},
        {"grow-then-blank", "Subject: abcdefghijklmnopq rst", 4, {"Subject: abcdefghijklmnopq\n", " rst\n"}},
    };
    for (const auto &c : cases) {
        TestHeader h;
        push_pieces(h, c.line + "\n");
        EXPECT_EQ(write(h, nullptr, 18, c.increment), c.expect) << c.name;
    }
}

TEST(Writer, CommaAndTokenPreference) {
    // The comma break wins within half a line of the chosen break ...
    TestHeader h;
    // At length 30 the last blank that fits ends a text of 27, the comma one of 17. The gap of 10
    // is under half a line, 15, so the earlier comma is taken.
    push_pieces(h, "To: aaaaaaaaaa@b, cccc dddd eeee ffff\n");
    Lines out = write(h, nullptr, 30, 0);
    EXPECT_EQ(out[0], "To: aaaaaaaaaa@b,\n");
    // ... but not beyond it.
    TestHeader h2;
    // Here the comma ends a text of 8 and the last fitting blank one of 18. The gap of 10 is
    // exactly half of 20, and that is already too far.
    push_pieces(h2, "To: a@b, cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm\n");
    Lines far = write(h2, nullptr, 20, 0);
    EXPECT_EQ(far[0], "To: a@b, cccc dddd\n");
    // A token break wins within a third of a line.
    TestHeader h3;
    // The token break after the comment ends a text of 7, the blank one of 9: a gap of 2 against a
    // third of 30.
    push_pieces(h3, "To: (c)aa bbbbbbbbbbbbbbbbbbbbbbbbbbbb\n");
    Lines tok = write(h3, nullptr, 30, 0);
    EXPECT_EQ(tok[0], "To: (c)\n");
}

TEST(Writer, StateCarriesAcrossOutputLines) {
    // The quote opened on the first output line is still open on the next:
    // the blanks there are quote breaks, no token break at the comma.
    TestHeader h;
    push_pieces(h, "To: \"aaaa bbbb,cccc dddd,eeee ffff,gggg hhhh\" <x@y>\n");
    Lines out = write(h, nullptr, 16, 0);
    check_lines(out, 16);
    // This also proves where the folds fell: a fold right after one of the commas inside the
    // quotes would put an extra blank into the unfolded text.
    EXPECT_EQ(unfold(out), "To: \"aaaa bbbb,cccc dddd,eeee ffff,gggg hhhh\" <x@y>");
    for (size_t i = 1; i < out.size(); i++) EXPECT_EQ(out[i][0], ' ') << out[i];
}

TEST(Writer, LongValuesRefillFromTheOverflowChain) {
    TestHeader h;
    std::string words;
    // The numbers make each word different, so a piece dropped, doubled or swapped at a buffer
    // boundary changes the result.
    for (int i = 0; words.size() < 30000; i++) words += (i ? " w" : "w") + std::to_string(i);
    push_pieces(h, "Subject: " + words + "\n");
    // Guards the premise: without an overflow buffer the rest of the test would pass without any
    // refill taking place.
    ASSERT_NE(h.h[he_subject]->lover, nullptr);
    Lines out = write(h);
    check_lines(out, 80);
    EXPECT_EQ(unfold(out), "Subject: " + words);
    // One word longer than a line can hold: broken hard at 8192, whole.
    TestHeader h2;
    std::string word(20000, 'q');
    push_pieces(h2, "Subject: " + word + "\n");
    Lines big = write(h2, nullptr, 80, 20);
    check_lines(big, 8191);
    // Each full line holds 8191 characters and a newline. The first carries 8182 of the word after
    // its 9 of label, the second 8190 after its blank, and the remaining 3628 make the third.
    ASSERT_EQ(big.size(), 3u);
    EXPECT_EQ(big[0].size(), 8192u);
    std::string back;
    // Takes off the 9 label characters of the first line or the one blank of the others, and the
    // newline, so that only the word is left to compare.
    for (size_t i = 0; i < big.size(); i++) back += big[i].substr(i ? 1 : 9, big[i].size() - (i ? 2 : 10));
    EXPECT_EQ(back, word);
}

TEST(Writer, ControlsBecomeBlanks) {
    TestHeader h;
    push_pieces(h, "Subject: abc\n");
    he_line_buffer *l = h.h[he_subject];
    const char text[] = "one\r\ntwo\0three\r\n";
    // Overwrites the parsed value in place, so the writer meets these control bytes whatever the
    // parser would have done with them.
    std::memcpy(l->ltext.body, text, sizeof text - 1);
    // sizeof counts past the NUL in the middle, giving 16; strlen would stop after 8.
    l->ltext.length = sizeof text - 1;
    Lines out = write(h);
    // CR and LF become a blank each, hence two after "one" and a single one for the NUL. The
    // blanks from the final CR LF are trimmed.
    EXPECT_EQ(out, Lines{"Subject: one  two three\n"});
}

struct OptionCase {
    const char *name;
    std::string header;
    std::function<void(Options &)> set;
    Lines expect;
};

// The limits act at different points. CUTLINES 2 cuts one header after two output lines. MAXLINES
// 2 lets the first To run to its third line and then drops the second To whole. MAXCHARS 5 counts
// the value without its label and also leaves nothing for the second Subject.
TEST(Writer, Options) {
    const std::string received = "Received: from a by b\nReceived: from c by d\n";
    // In FILL and ADD texts "&/name/" is replaced by a value and "&/name:default/" falls back to
    // the default; a FILL template whose name has neither fails and yields no line. A digit picks
    // an entry of subst. Precedence cases set maxprec or minprec too, to cover the value given to
    // the type.
    const std::vector<OptionCase> cases = {
        {"MAXIMUM 1", received, [](Options &o) { o[he_received].maximum = 1; }, {"Received: from a by b\n"}},
        {"MAXIMUM 0", received, [](Options &o) { o[he_received].maximum = 0; }, {}},
        {"CUTLINES 2", "Subject: aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii\n",
         [](Options &o) { o[he_subject].cutlines = 2, o[he_subject].linelength = 18; },
         {"Subject: aaaa bbbb\n", " cccc dddd eeee\n"}},
        {"MAXLINES 2", "To: aaaa bbbb cccc dddd eeee\nTo: ffff gggg hhhh iiii jjjj\n",
         [](Options &o) { o[he_to].maxlines = 2, o[he_to].linelength = 12; },
         {"To: aaaa\n", " bbbb cccc\n", " dddd eeee\n"}},
        {"MAXCHARS", "Subject: abcdefghij\nSubject: second\n", [](Options &o) { o[he_subject].maxchars = 5; },
         {"Subject: abcde\n"}},
        {"GROUP", "Resent-date: d1\nResent-from: f1\nResent-date: d2\nResent-from: f2\n",
         [](Options &o) { o[he_resent_date].group = o[he_resent_from].group = TRUE; },
         {"Resent-date: d1\n", "Resent-from: f1\n", "Resent-date: d2\n", "Resent-from: f2\n"}},
        {"GROUP MAXIMUM 1 per pass", "Resent-date: d1\nResent-date: d2\n",
         [](Options &o) { o[he_resent_date].group = TRUE, o[he_resent_date].maximum = 1; },
         {"Resent-date: d1\n", "Resent-date: d2\n"}},
        {"EUDORA address", "To: a@b\nTo: c@d\nTo: e@f\n", [](Options &o) { o[he_to].eudora = 1; },
         {"To: a@b, c@d, e@f\n"}},
        {"EUDORA text", "Comments: a\nComments: b\n", [](Options &o) { o[he_comments].eudora = 1; },
         {"Comments: a b\n"}},
        {"RELABEL", "To: a@b\nTo: c@d\n", [](Options &o) { Options::append(&o[he_to].relabel, "X-Orig-To"); },
         {"X-Orig-To: a@b\n", "X-Orig-To: c@d\n"}},
        {"PRECEDENCE", "Subject: s\nReceived: r\n",
         [](Options &o) { o[he_received].precedence = 1, o.o->maxprec = 1; }, {"Subject: s\n", "Received: r\n"}},
        {"PRECEDENCE -1", "Received: r\nSubject: s\n",
         [](Options &o) { o[he_subject].precedence = -1, o.o->minprec = -1; }, {"Subject: s\n", "Received: r\n"}},
        {"ADD", "Subject: s\n", [](Options &o) { o.add(he_comments, "added"); }, {"Subject: s\n", "Comments: added\n"}},
        {"FILL present", "Reply-to: r@s\nFrom: f@g\n", [](Options &o) { o.fill(he_reply_to, "&/From/"); },
         {"From: f@g\n", "Reply-to: r@s\n"}},
        {"FILL from label", "From: f@g\n", [](Options &o) { o.fill(he_reply_to, "&/From/"); },
         {"From: f@g\n", "Reply-to: f@g\n"}},
        {"FILL fails", "Subject: s\n", [](Options &o) { o.fill(he_reply_to, "&/From/"); }, {"Subject: s\n"}},
        {"FILL default", "Subject: s\n", [](Options &o) { o.fill(he_reply_to, "<&/From:nobody@x/>"); },
         {"Subject: s\n", "Reply-to: <nobody@x>\n"}},
        {"FILL failing then next", "Subject: s\n",
         [](Options &o) { o.fill(he_comments, "&/3/"), o.fill(he_comments, "second"); },
         {"Subject: s\n", "Comments: second\n"}},
        {"FILL digit", "Subject: s\n",
         [](Options &o) { initstrings(&o.o->subst[0], "ret@path"), o.fill(he_return_path, "<&/0/>"); },
         {"Return-path: <ret@path>\n", "Subject: s\n"}},
        {"literal forms", "Subject: s\n", [](Options &o) { o.add(he_comments, "a &/unclosed &x &// b&&/From:f/"); },
         {"Subject: s\n", "Comments: a &/unclosed &x &/ b&f\n"}},
    };
    for (const auto &c : cases) {
        TestHeader h;
        push_pieces(h, c.header);
        // A fresh block per case, so no setting leaks into the next one.
        Options o;
        c.set(o);
        // The length of 80 passed by write() is only a default: cases that set linelength fold at
        // 18 or 12.
        Lines out = write(h, o.o);
        // Lines of types the case does not look at pass unchanged.
        EXPECT_EQ(out, c.expect) << c.name;
    }
}

// The tailor file must be written and its path set before the writer looks names up. Three ADD
// entries give two lines, as the last names an unknown option and has no default.
TEST(Writer, FillTailorOptions) {
    vorl::test::Installation inst;
    inst.set_tailor("ORGNAME", "Example Org");
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
    TestHeader h;
    push_pieces(h, "Subject: s\n");
    Options o;
    o.add(he_organization, "&/ORGNAME/");
    o.add(he_organization, "&/NO_SUCH_OPTION:fallback/");
    o.add(he_organization, "&/NO_SUCH_OPTION/");
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(write(h, o.o), (Lines{"Subject: s\n", "Organization: Example Org\n", "Organization: fallback\n"}));
}

// The label is padded to 12 and one blank follows, so both values start after 13 characters. The
// "12" prefix counts towards the width: 10 for "12Subject:" plus 3 blanks, 3 for "To:" plus 10. An
// alignment shorter than the label leaves the single blank.
TEST(Writer, LabelAlignmentAndPrefix) {
    TestHeader h;
    push_pieces(h, "To: a@b\n12Subject: s\n");
    Lines out = write(h, nullptr, 80, 20, 12);
    EXPECT_EQ(out, (Lines{"12Subject:   s\n", "To:          a@b\n"}));
    Lines narrow = write(h, nullptr, 80, 20, 2);
    EXPECT_EQ(narrow, (Lines{"12Subject: s\n", "To: a@b\n"}));
}

TEST(Writer, OffsetsAndSizes) {
    TestHeader h;
    push_pieces(h, "To: " + addresses(10) + "\nSubject: hello\n");
    Lines out = write(h);
    std::string all = joined(out);
    for (he_line_types t : {he_to, he_subject}) {
        he_line_buffer *l = h.h[t];
        // loffs counts from the start of the whole output and points behind the label, at the
        // value. lsize covers the value's part of the first output line only, without the newline,
        // even when the value is folded further.
        std::string first_line = all.substr(static_cast<size_t>(l->loffs));
        first_line = first_line.substr(0, first_line.find('\n'));
        EXPECT_EQ(static_cast<int>(first_line.size()), l->lsize);
        EXPECT_EQ(str(l->ltext).substr(0, first_line.size()), first_line);
    }
}

TEST(Writer, TrimmedChain) {
    TestHeader h;
    push_pieces(h, "To: " + addresses(10) + "\nSubject: hello\n");
    // Junk pointers on purpose: the call has to set both ends itself and must not append to
    // whatever they held.
    bigvstringl *first = reinterpret_cast<bigvstringl *>(1), *last = reinterpret_cast<bigvstringl *>(1);
    ASSERT_EQ(he_write_trimmed_header(h, 80, 20, 0, nullptr, &first, &last), 9);
    Lines chain;
    for (bigvstringl *n = first; n; n = n->link) {
        chain.emplace_back(n->val.body, static_cast<size_t>(n->val.length));
        if (!n->link) {
            EXPECT_EQ(n, last);
        }
    }
    // Writing leaves the header intact, so the same one can be written again to compare chain and
    // callback output.
    EXPECT_EQ(chain, write(h));
    // The chain belongs to the caller.
    dispose_bigvstringl_list(&first);
    bigvstringl *f2 = nullptr, *l2 = nullptr;
    TestHeader empty;
    EXPECT_EQ(he_write_trimmed_header(empty, 80, 20, 0, nullptr, &f2, &l2), 9);
    EXPECT_EQ(f2, nullptr);
    EXPECT_EQ(l2, nullptr);
}

TEST(Writer, FirstFailureStops) {
    TestHeader h;
    push_pieces(h, "To: a@b\nSubject: s\nComments: c\n");
    struct Ctx { int calls = 0; } ctx;
    // A lambda without captures converts to the plain function pointer the writer takes, so its
    // counter travels through the context. A third call would answer 201, which tells a writer
    // that carries on and reports the last failure from one that stops at 168.
    auto fail_second = [](void *c, const bigvstring *, da_flags) -> rp_replyval {
        return ++static_cast<Ctx *>(c)->calls == 2 ? 168 : (static_cast<Ctx *>(c)->calls > 2 ? 201 : 9);
    };
    EXPECT_EQ(he_write_aligned_header(h, 80, 20, 0, nullptr, &ctx, fail_second), 168);
    EXPECT_EQ(ctx.calls, 2);
}

TEST(Writer, DecodedFormEmphasis) {
    TestHeader h;
    push_pieces(h, "Subject: plain words here\n");
    Options o;
    // The result shows the first pair of strings around the label and the second around the value,
    // with the blank between them outside both.
    o[he_subject].emphasis = 1 | 16;
    vstring b1 = vorl::test::vs("<b>"), b0 = vorl::test::vs("</b>"), u1 = vorl::test::vs("<u>"),
            u0 = vorl::test::vs("</u>"), r1 = vorl::test::vs("<r>"), r0 = vorl::test::vs("</r>"),
            cs = vorl::test::vs("us-ascii");
    Lines out;
    ASSERT_EQ(he_write_decoded_header(h, 80, o.o, &b1, &b0, &u1, &u0, &r1, &r0, &cs, &cs, &out, collect), 9);
    EXPECT_EQ(out, Lines{"<b>Subject:</b> <u>plain words here</u>\n"});
    // The aligned form never emphasises.
    EXPECT_EQ(write(h, o.o), Lines{"Subject: plain words here\n"});
}

// Needs the real decoder of encoded words.
TEST(Writer, DecodedFormDecodesWords) {
    TestHeader h;
    // The blank between two adjacent encoded words is not part of the text, hence "thereworld";
    // the underscore in the first word does stand for a blank.
    push_pieces(h, "Subject: =?us-ascii?q?hello_there?= =?us-ascii?b?d29ybGQ=?=\n");
    vstring e = vorl::test::vs(""), cs = vorl::test::vs("us-ascii");
    Lines out;
    ASSERT_EQ(he_write_decoded_header(h, 80, nullptr, &e, &e, &e, &e, &e, &e, &cs, &cs, &out, collect), 9);
    EXPECT_EQ(out, Lines{"Subject: hello thereworld\n"});
}

// Twenty pairs of extreme lengths and increments on one header, with an alignment of 9000, beyond
// what a line can hold. Exact output is not checked, only that each write replies 9 and that its
// lines are well formed and at most 8191 characters long.
TEST(Writer, FuzzLikeOptionsStayBounded) {
    TestHeader h;
    push_pieces(h, "To: " + addresses(300) + "\nSubject: " + std::string(9000, 'x') + "\n");
    for (int length : {0, 1, 5, 80, 20000})
        for (int inc : {-1, 0, 1, 100}) {
            Lines out = write(h, nullptr, length, inc, 9000);
            check_lines(out, 8191);
        }
}

}  // namespace
