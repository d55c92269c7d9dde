// The paragraph formatter: placing characters by column (overstrike, tab
// stops, backspace), breaking long lines with the look-ahead and its
// penalty, margins and their clamps, the long-line trigger, block
// boundaries, writer failures, and on a large text the invariants that
// coreutils fmt -w 80 shares with us (width, words in order, paragraphs).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mime/mode_format.h"
#include "support/testkit.h"

namespace {

using namespace vorl::mime;

// One group and line state of our own, fed through the formatter.
struct fmt_run {
    mode_group g{};
    std::unique_ptr<mode_text_info> info = std::make_unique<mode_text_info>();
    bigvstring out{};
    std::vector<std::string> blocks;
    rp_replyval fail_with = 9;  // the writer's result from the first block on

    // The margins are assigned after format_setup and are not checked here, so a test can start
    // from values out of range. FormatMargins relies on this: it reads g.rm and g.lm back after a
    // feed to see what the formatter made of them.
    explicit fmt_run(int32_t rm = 80, int32_t lm = 0, mode_state st = mode_wrap) {
        format_setup(&g, info.get());
        g.rm = rm;
        g.lm = lm;
        g.mstate = st;
    }

    // The context is the fmt_run that feed passes as this. The block is stored before the result
    // is returned, so a refused block still shows up in blocks.
    static rp_replyval writer(void *context, const bigvstring *block) {
        auto *self = static_cast<fmt_run *>(context);
        self->blocks.push_back(vorl::test::str(*block));
        return self->fail_with;
    }

    // The group, the line state and the output buffer all outlive the call, so text may be split
    // over any number of feeds. A result of 9 is success throughout these tests. With last set, a
    // line without its newline is written too; otherwise it stays in info->line.
    rp_replyval feed(const std::string &text, bool last = false) {
        return format_block(&g, info.get(), &out, text.data(), static_cast<int32_t>(text.size()), last,
                            writer, this);
    }

    // Joining the blocks hides where one ended and the next began, so two runs can be compared by
    // text alone.
    std::string output() const {
        std::string all;
        for (const auto &b : blocks) all += b;
        return all;
    }

    // The output lines without their CR LF; every line must end in CR LF.
    std::vector<std::string> lines() const {
        std::vector<std::string> out_lines;
        std::string all = output();
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find("\r\n", at);
            // This is an EXPECT because gtest's ASSERT macros need a function that returns void.
            // The break below then ends the loop, as there is no further line end to move to.
            EXPECT_NE(end, std::string::npos) << "line without CR LF at " << at;
            if (end == std::string::npos) break;
            out_lines.push_back(all.substr(at, end - at));
            // Stepping over both characters keeps empty lines: "a\r\n\r\n" gives "a" and then "",
            // and stops when at reaches 5, the size.
            at = end + 2;
        }
        return out_lines;
    }

    // The text placed but not yet written. Blanks typed at the end are not in it; they show only
    // in info->col, which has moved past them.
    std::string pending() const { return vorl::test::str(info->line); }
};

// Splitting at any white space drops line ends, margins and runs of blanks. Two texts with equal
// word lists therefore have the same words in the same order, with none lost, joined or cut in
// two.
std::vector<std::string> words_of(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Words of 1 to max_word letters with one blank between them and none at either end. The standard
// does not fix what uniform_int_distribution draws from a given seed, so tests using this check
// properties of the output and not exact lines.
std::string words_line(int count, std::mt19937 &rng, int max_word = 12) {
    std::uniform_int_distribution<int> len(1, max_word), letter('a', 'z');
    std::string s;
    for (int i = 0; i < count; ++i) {
        if (i) s += ' ';
        for (int k = len(rng); k > 0; --k) s += static_cast<char>(letter(rng));
    }
    return s;
}

// The name becomes part of the gtest test name, so it may hold only letters and digits and must
// differ between cases.
struct break_case {
    const char *name;
    std::string input;
    int32_t rm;
    std::vector<std::string> lines;
};

class FormatBreaks : public testing::TestWithParam<break_case> {};

TEST_P(FormatBreaks, Lines) {
    const auto &c = GetParam();
    fmt_run f(c.rm);
    // Passing last makes the input without a newline, LastBlockFlushes, come out as well.
    ASSERT_EQ(f.feed(c.input, true), 9);
    EXPECT_EQ(f.lines(), c.lines);
}

// At width 80 the first splits into 80 and 20 characters, the second into 80 and 5.
const std::string x100(100, 'x'), y85(85, 'y');

// In TabToNextStop the c lands in column 9, hence six blanks after "ab". A carriage return goes
// back to column 1: x then replaces a, while in BlankOverstrikesNothing two blanks pass over a and
// b and d replaces c. In the look-ahead case the first two words take 10 + 1 + 9 = 20 columns,
// exactly the width, so the line ends after the first word and the next one holds 19.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatBreaks,
    testing::Values(
        break_case{"HardBreak", x100 + "\n", 80, {x100.substr(0, 80), x100.substr(80)}},
        break_case{"ShortWordThenLongWord", "ab " + y85 + "\n", 80, {"ab", y85.substr(0, 80), y85.substr(80)}},
        break_case{"EmptyLine", "\n", 80, {""}},
        break_case{"TrailingBlanksGo", "abc  \t\nd\n", 80, {"abc", "d"}},
        break_case{"LastBlockFlushes", "abc def", 80, {"abc def"}},
        break_case{"TabToNextStop", "ab\tc\n", 80, {"ab      c"}},
        break_case{"CarriageReturnOverstrikes", "abc\rx\n", 80, {"xbc"}},
        break_case{"BlankOverstrikesNothing", "abc\r  d\n", 80, {"abd"}},
        // A line of exactly the width weighs as overfull in the look-ahead,
        // so the earlier break with a good next line wins.
        break_case{"LookAheadTakesEarlierBreak",
                   "aaaaaaaaaa bbbbbbbbb ccccccccc ddddd eeeeeeee ffff\n",
                   20,
                   {"aaaaaaaaaa", "bbbbbbbbb ccccccccc", "ddddd eeeeeeee ffff"}},
        break_case{"RunsOfBlanksBreakWhole", "aaaa     bbbb\n", 8, {"aaaa", "bbbb"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Format, TwoHundredCharactersAtEighty) {
    std::mt19937 rng(7);
    std::string text = words_line(60, rng, 8);
    // The cut can fall just after a word; the loop below then turns the blank at the end into a
    // letter. One pass is enough, as words_line never puts two blanks together.
    text.resize(200);
    while (text.back() == ' ') text.back() = 'z';
    fmt_run f(80);
    ASSERT_EQ(f.feed(text + "\n"), 9);
    auto lines = f.lines();
    // Two lines of 80 and the blank dropped between them account for at most 161 of the 200
    // characters.
    ASSERT_GE(lines.size(), 3u);
    for (const auto &l : lines) {
        EXPECT_LE(l.size(), 80u) << l;
        EXPECT_NE(l.front(), ' ') << l;
    }
    EXPECT_EQ(words_of(f.output()), words_of(text));
    // Each line is one block.
    EXPECT_EQ(f.blocks.size(), lines.size());
}

TEST(Format, OverstrikeMarksBoldAndUnderline) {
    fmt_run f;
    // Three columns are struck twice: a over a in column 1, x over an underscore in column 3, an
    // underscore over x in column 5. flags counts from 0, so these are flags 0, 2 and 4. The order
    // of letter and underscore makes no difference.
    ASSERT_EQ(f.feed("a\ba _\bx x\b_"), 9);
    EXPECT_EQ(f.pending(), "a x x");
    EXPECT_TRUE(f.info->flags[0].bold);
    EXPECT_FALSE(f.info->flags[0].underline);
    EXPECT_TRUE(f.info->flags[2].underline);
    EXPECT_FALSE(f.info->flags[2].bold);
    EXPECT_TRUE(f.info->flags[4].underline);
    EXPECT_FALSE(f.info->flags[1].bold || f.info->flags[1].underline);
    EXPECT_TRUE(f.info->flags_modified);
    ASSERT_EQ(f.feed("\n"), 9);
    EXPECT_EQ(f.output(), "a x x\r\n");  // the marks are not shown
    // The marks belong to one line, so ending the line clears the modified state.
    EXPECT_FALSE(f.info->flags_modified);
}

TEST(Format, BlankAndUnderscoreTwiceInColumnOne) {
    fmt_run blank;
    ASSERT_EQ(blank.feed(" \b "), 9);
    EXPECT_FALSE(blank.info->flags[0].bold);
    fmt_run f;
    // The same strike, an underscore over an underscore, gives different marks by column: in
    // column 1 only underline, in column 3 bold as well. The b struck twice in column 2 is plain
    // bold.
    ASSERT_EQ(f.feed("_\b_b\bb_\b_"), 9);
    EXPECT_EQ(f.pending(), " b ");  // an underscore struck over underlines a blank
    EXPECT_FALSE(f.info->flags[0].bold);
    EXPECT_TRUE(f.info->flags[0].underline);
    EXPECT_TRUE(f.info->flags[1].bold);
    EXPECT_TRUE(f.info->flags[2].bold);
    EXPECT_TRUE(f.info->flags[2].underline);
}

TEST(Format, GroupCountsMarkCharacters) {
    fmt_run f;
    // The counts are read as each character is placed, so a change between two feeds marks only
    // what follows. Any count above zero marks, as the underline count of 2 shows.
    f.g.bold = 1;
    ASSERT_EQ(f.feed("a"), 9);
    f.g.bold = 0;
    f.g.underline = 2;
    ASSERT_EQ(f.feed("b"), 9);
    EXPECT_TRUE(f.info->flags[0].bold);
    EXPECT_FALSE(f.info->flags[0].underline);
    EXPECT_TRUE(f.info->flags[1].underline);
    EXPECT_FALSE(f.info->flags[1].bold);
}

TEST(Format, TabFromColumnThreeToNine) {
    fmt_run f;
    ASSERT_EQ(f.feed("ab\t"), 9);
    // After "ab" the column is 3, and the next stop is 9.
    EXPECT_EQ(f.info->col, 9);
    ASSERT_EQ(f.feed("\b\tc"), 9);  // from 8 the next stop is 9 again
    EXPECT_EQ(f.pending(), "ab      c");
    EXPECT_EQ(f.info->col, 10);
    // Each character has width 1.0, so the length is 2 letters, 6 blanks and the c. The column is
    // one more, being the place of the next character.
    EXPECT_DOUBLE_EQ(f.info->length, 9.0);
}

TEST(Format, BackspaceStopsAtColumnOne) {
    fmt_run f;
    ASSERT_EQ(f.feed("\b\b\bq\n"), 9);
    EXPECT_EQ(f.output(), "q\r\n");
    EXPECT_EQ(f.info->col, 1);
}

TEST(Format, FillCollapsesBlanksAndDoublesAfterStop) {
    fmt_run f(80, 0, mode_fill);
    // A tab counts as a blank here. Runs shrink to one blank, but two follow the full stop and the
    // colon, even where the input had a single tab after the stop.
    ASSERT_EQ(f.feed("one   two.\tthree:  four\n"), 9);
    EXPECT_EQ(f.output(), "one two.  three:  four\r\n");
}

TEST(Format, NowrapWritesLinesWhole) {
    fmt_run f(20, 2, mode_nowrap);
    // The line is 29 characters long, well past the right margin of 20. It is neither broken nor
    // cut, and the left margin of 2 is still put before it.
    std::string line = "aaaa bbbb cccc dddd eeee ffff";
    ASSERT_EQ(f.feed(line + "\n"), 9);
    EXPECT_EQ(f.output(), "  " + line + "\r\n");
}

// The margins given and those expected after formatting. A negative lm becomes 0 first, then rm is
// held between lm + 8 and lm + 2560.
struct margin_case {
    int32_t rm, lm;
    int32_t rm_after, lm_after;
};

class FormatMargins : public testing::TestWithParam<margin_case> {};

TEST_P(FormatMargins, ClampedAndApplied) {
    const auto &c = GetParam();
    fmt_run f(c.rm, c.lm);
    std::mt19937 rng(3);
    // No word is longer than 6 letters, so it fits even the smallest width of 8. A cut word would
    // break the comparison of word lists at the end.
    std::string text = words_line(800, rng, 6);
    ASSERT_EQ(f.feed(text + "\n"), 9);
    EXPECT_EQ(f.g.rm, c.rm_after);
    EXPECT_EQ(f.g.lm, c.lm_after);
    std::string margin(static_cast<size_t>(c.lm_after), ' ');
    for (const auto &l : f.lines()) {
        // This must stop the test on failure, since the next check indexes the line just behind
        // its margin.
        ASSERT_EQ(l.compare(0, margin.size(), margin), 0) << l;
        EXPECT_NE(l[margin.size()], ' ') << l;
        // The right margin counts from the edge of the page, so the line's full size, left margin
        // included, is held against it.
        EXPECT_LE(static_cast<int32_t>(l.size()), c.rm_after) << l;
    }
    EXPECT_EQ(words_of(f.output()), words_of(text));
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatMargins,
                         testing::Values(margin_case{6, 4, 12, 4},       // below lm + 8: raised
                                         margin_case{0, 0, 8, 0},        //
                                         margin_case{40, -5, 40, 0},     // negative lm becomes 0
                                         margin_case{3000, 10, 2570, 10},  // above lm + 2560: lowered
                                         margin_case{30, 10, 30, 10}),
                         [](const auto &info) {
                             // A gtest name cannot hold a minus sign, so -5 is spelled out: the
                             // third case is Rm40LmMinus5.
                             auto n = [](int32_t v) { return (v < 0 ? "Minus" : "") + std::to_string(v < 0 ? -v : v); };
                             return "Rm" + n(info.param.rm) + "Lm" + n(info.param.lm);
                         });

TEST(Format, Penalty) {
    // The values follow 1000 times p to the power 1.5, cut to an integer, with p the first
    // argument as a percentage of the second. For 1 of 20, p is 5 and 5 to the 1.5 is 11.1803,
    // giving 11180. Both negative arguments give the same 2828427, which is the value for p = 200.
    EXPECT_EQ(format_penalty(0, 80), 0);
    EXPECT_EQ(format_penalty(-1, 80), 2828427);
    EXPECT_EQ(format_penalty(-500, 8), 2828427);
    EXPECT_EQ(format_penalty(40, 80), 353553);  // p = 50
    EXPECT_EQ(format_penalty(80, 80), 1000000);  // p = 100
    EXPECT_EQ(format_penalty(1, 20), 11180);     // p = 5
}

// A pending line longer than 9988 characters is written down to at most
// twice the width; the next characters join the text kept, not a column
// far beyond it.
TEST(Format, LongLineTrigger) {
    std::mt19937 rng(11);
    std::string text;
    while (text.size() < 9988) text += words_line(1, rng, 9) + " ";
    // The text is brought to exactly 9988 characters, the longest line that is still held back.
    // The q makes sure it ends in a letter, because a blank at the end would not count in the
    // pending line.
    text.resize(9988);
    text.back() = 'q';
    std::string more = " " + words_line(3000, rng, 9);
    fmt_run f(80);
    ASSERT_EQ(f.feed(text), 9);
    EXPECT_TRUE(f.blocks.empty());
    ASSERT_EQ(f.feed(more.substr(0, 1)), 9);  // a blank: trimmed, but 9989 long
    EXPECT_FALSE(f.blocks.empty());
    EXPECT_LE(f.pending().size(), 160u);
    // The blank typed stays between the kept text and the next word.
    EXPECT_EQ(f.info->col, static_cast<int32_t>(f.pending().size()) + 2);
    // If the blank fed alone above were lost, the last kept word would run into the first word
    // here and the word lists would differ.
    ASSERT_EQ(f.feed(more.substr(1) + "\n"), 9);
    EXPECT_EQ(words_of(f.output()), words_of(text + more));
    for (const auto &l : f.lines()) EXPECT_LE(l.size(), 80u);
}

TEST(Format, WideMarginLineDropsBeyondItsEnd) {
    fmt_run f(20000);
    // The text is longer than the 10240 characters the line can hold, so the last 60 are dropped.
    std::string text(10300, 'w');
    ASSERT_EQ(f.feed(text), 9);
    EXPECT_TRUE(f.blocks.empty());  // no wider than rm - lm: no trigger
    EXPECT_EQ(f.pending().size(), 10240u);
    ASSERT_EQ(f.feed("\n"), 9);
    // The margin is clamped when the line is formatted, not when characters are placed. 20000
    // becomes 0 + 2560, and the 10240 kept characters fill exactly four such lines.
    EXPECT_EQ(f.g.rm, 2560);
    auto lines = f.lines();
    ASSERT_EQ(lines.size(), 4u);
    for (const auto &l : lines) EXPECT_EQ(l, std::string(2560, 'w'));
}

TEST(Format, BlockBoundariesDoNotMatter) {
    std::mt19937 rng(5);
    std::string text;
    for (int p = 0; p < 20; ++p) text += words_line(100 + p * 7, rng) + "\n" + (p % 3 ? "" : "\n");
    // The text ends in overstrikes and a tab without a newline, so a cut can fall between a letter
    // and its backspace, and the last line depends on the final flush.
    text += "a\bb _\bc\tde";
    fmt_run whole(72);
    ASSERT_EQ(whole.feed(text, true), 9);
    fmt_run pieces(72);
    std::uniform_int_distribution<size_t> cut(0, 50);
    for (size_t at = 0; at < text.size();) {
        // The draw may be 0, so empty feeds in the middle of the text are covered too.
        size_t n = std::min(cut(rng), text.size() - at);
        ASSERT_EQ(pieces.feed(text.substr(at, n)), 9);
        at += n;
    }
    // An empty last block still has to write the pending line.
    ASSERT_EQ(pieces.feed("", true), 9);
    EXPECT_EQ(pieces.output(), whole.output());
}

TEST(Format, WriterFailureIsReturned) {
    fmt_run f(20);
    f.fail_with = 224;
    EXPECT_EQ(f.feed("aaaa bbbb cccc dddd eeee ffff gggg\n"), 224);
    // The input needs two lines, but formatting stops at the first refused block, so the second is
    // never offered to the writer.
    EXPECT_EQ(f.blocks.size(), 1u);
    EXPECT_EQ(f.blocks[0], "aaaa bbbb cccc dddd\r\n");
}

TEST(Format, FullBufferIsWrittenBeforeTheNextCharacter) {
    fmt_run f(80, 0, mode_nowrap);
    // Set behind the constructor's back, this margin is used as it stands in this mode. The first
    // block is a full buffer of 8192 blanks; the other 1808 come with the x and the line end in
    // the second.
    f.g.lm = 10000;  // a margin wider than the buffer
    ASSERT_EQ(f.feed("x\n"), 9);
    ASSERT_EQ(f.blocks.size(), 2u);
    EXPECT_EQ(f.blocks[0], std::string(8192, ' '));
    EXPECT_EQ(f.blocks[1], std::string(10000 - 8192, ' ') + "x\r\n");
}

// Any bytes in any mode: lines stay within the margins (a cut word at
// most the width plus the widened window), and the line never overflows.
TEST(Format, AnyBytesInAnyMode) {
    std::mt19937 rng(99);
    const char alphabet[] = "ab .:_\b\t\r\n\x00\xff";
    // The array holds a zero byte of its own besides the terminator. Its size less 2 is the index
    // of the last real character, so the inner zero can be picked and the terminator cannot.
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::uniform_int_distribution<int> heavy(0, 9);
    for (mode_state st : {mode_nowrap, mode_wrap, mode_fill}) {
        fmt_run f(40, 3, st);
        for (int block = 0; block < 200; ++block) {
            // Lengths run from 0 to 2700 in steps of 300. About eight in ten characters are then
            // replaced from the alphabet, and the x's left over form words.
            std::string text(static_cast<size_t>(heavy(rng)) * 300, 'x');
            for (char &c : text)
                if (heavy(rng) < 8) c = alphabet[pick(rng)];
            ASSERT_EQ(f.feed(text), 9);
            ASSERT_LE(f.info->line.length, mode_text_line_max);
            ASSERT_GE(f.info->col, 1);
        }
        ASSERT_EQ(f.feed("", true), 9);
        // Unwrapped lines have no width to check; for them only the line length and column above
        // matter.
        if (st == mode_nowrap) continue;
        for (const auto &l : f.lines()) ASSERT_LE(l.size(), 3u + 40u + 40u) << l;
    }
}

TEST(Format, CreateAndRelease) {
    mode_group *first = nullptr, *last = nullptr;
    mode_text_info *info = nullptr;
    ASSERT_EQ(format_create(&first, &last, &info), 9);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, last);
    EXPECT_EQ(first->mstate, mode_wrap);
    EXPECT_EQ(first->rm, 80);
    EXPECT_EQ(first->lm, 0);
    EXPECT_TRUE(first->ljustify);
    EXPECT_FALSE(first->rjustify);
    EXPECT_EQ(info->row, 1);
    EXPECT_EQ(info->col, 1);
    EXPECT_DOUBLE_EQ(info->widths[200], 1.0);
    ASSERT_EQ(format_create(&first, &last, &info), 9);  // releases the first pair
    format_release(&first, &last, &info);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(last, nullptr);
    EXPECT_EQ(info, nullptr);
    // All three pointers are null by now, so this checks that a second release does no harm.
    format_release(&first, &last, &info);
    bigvstring out{};
    // Without a group or line state the call still reports success. The writer is null as well, so
    // it must not be called.
    EXPECT_EQ(format_block(nullptr, nullptr, &out, "abc\n", 4, true, nullptr, nullptr), 9);
}

// The paragraphs of a text: each a list of words, empty lines between.
std::vector<std::vector<std::string>> paragraphs(const std::string &text) {
    // The list starts with one open paragraph. An empty line opens another only if the current one
    // has words, so "a\n\n\nb\n" gives two paragraphs, and one left empty at the end is removed.
    std::vector<std::vector<std::string>> out(1);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // getline takes off only the LF. Removing the CR lets the same function read our CR LF
        // lines and fmt's LF lines.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(' ') == std::string::npos) {
            if (!out.back().empty()) out.emplace_back();
            continue;
        }
        for (auto &w : words_of(line)) out.back().push_back(w);
    }
    if (out.back().empty()) out.pop_back();
    return out;
}

TEST(FormatOracle, InvariantsSharedWithFmt) {
    std::string fmt = vorl::test::find_program("fmt");
    VORL_REQUIRE_PEER(!fmt.empty(), "coreutils fmt");
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> words(1, 400);
    std::string text;
    while (text.size() < (1u << 20)) text += words_line(words(rng), rng, 14) + "\n\n";
    vorl::test::TempDir dir;
    std::string path = dir.write("text", text);
    int status = -1;
    std::string theirs = vorl::test::run_command(fmt + " -w 80 " + path, &status);
    ASSERT_EQ(status, 0);
    fmt_run f(80);
    // Pieces of 8192 bytes take no account of line ends, so words and lines run across feeds.
    for (size_t at = 0; at < text.size(); at += 8192) ASSERT_EQ(f.feed(text.substr(at, 8192)), 9);
    ASSERT_EQ(f.feed("", true), 9);
    auto ours = f.lines();
    for (const auto &l : ours) {
        ASSERT_LE(l.size(), 80u) << l;
        if (!l.empty()) {
            ASSERT_NE(l.front(), ' ') << l;
        }
    }
    for (const auto &l : paragraphs(theirs)) ASSERT_FALSE(l.empty());
    // Both outputs are held against the source text by paragraph and not against each other by
    // line, as the two may choose different places to break.
    auto expected = paragraphs(text);
    EXPECT_EQ(paragraphs(f.output()), expected);
    EXPECT_EQ(paragraphs(theirs), expected);
    std::istringstream in(theirs);
    for (std::string l; std::getline(in, l);) ASSERT_LE(l.size(), 80u);
}

}  // namespace
