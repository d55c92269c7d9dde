// text_intake_test.cc - taking message text into a submission context on
// site-a and reading it back: any cutting of the text into pieces stores
// the same lines, sizes and flags; NUL and CR vanish; long body and header
// lines; both header terminations; the spill of a large body into the
// scratch file and reading across the switch; the header limit; a leading
// period; the whole-message reader; size limits; the reason pairs; and a
// scratch file that cannot be opened or written marks the message as
// incomplete until the next one starts.  Python's email package reads the
// same header as an independent parser.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "enqueue/text_internal.h"
#include "enqueue/saved_channels.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/header/model.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

using namespace std::string_literals;
using vorl::test::str;

// One stored record. Flags 0 marks the end of a line and 1 a piece that goes on in the next
// record, so a single long line can fill several of these.
struct Line {
    std::string text;
    int flags;
    bool operator==(const Line &) const = default;
};

// Prints the size and at most 40 characters, which keeps a failed comparison of 8190-byte records
// readable.
std::ostream &operator<<(std::ostream &os, const Line &l) {
    return os << "{" << l.text.size() << " bytes \"" << l.text.substr(0, 40) << "\", " << l.flags << "}";
}

// A header field after unfolding, with the colon and the leading blanks of the value removed by
// fields_of.
struct Field {
    std::string name, value;
    bool operator==(const Field &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Field &f) {
    return os << f.name << ": " << f.value.substr(0, 60) << " (" << f.value.size() << ")";
}

// Compares the three counts one by one, so two records with the same total but a different split
// into blocks and bytes are not equal.
bool same_size(const mm_size_record &a, const mm_size_record &b) {
    return a.bytes == b.bytes && a.blocks == b.blocks && a.lines == b.lines;
}

// How a text is cut into calls.
enum class Feed { big_whole, big_bytes, small_bytes, small_whole, random_mix };

// The text must fit the body, since nothing limits the copy; feed keeps to this by cutting at
// VSTRING_CAPACITY. Copying by length also carries NUL bytes through.
vstring small_piece(std::string_view s) {
    vstring v{};
    v.length = static_cast<int32_t>(s.size());
    std::memcpy(v.body, s.data(), s.size());
    return v;
}

// The long counterpart of small_piece, with BIGVSTRING_CAPACITY as the bound the caller has to
// keep.
bigvstring big_piece(std::string_view s) {
    bigvstring b{};
    b.length = static_cast<int32_t>(s.size());
    std::memcpy(b.body, s.data(), s.size());
    return b;
}

// Feeds text through the piece calls; every call must answer 9.
void feed(mm_context *c, std::string_view text, Feed how, unsigned seed = 1) {
    // A fixed seed makes random_mix cut the same text in the same places on every run, so a
    // failure can be repeated.
    std::mt19937 rng(seed);
    size_t at = 0;
    while (at < text.size()) {
        // The defaults describe big_bytes, one byte at a time through the long call; the other
        // cases change just what differs from that.
        size_t n = 1;
        bool big = true;
        switch (how) {
        case Feed::big_whole: n = BIGVSTRING_CAPACITY; break;
        case Feed::big_bytes: break;
        case Feed::small_bytes: big = false; break;
        case Feed::small_whole: n = VSTRING_CAPACITY, big = false; break;
        case Feed::random_mix:
            big = rng() % 2 == 0;
            n = 1 + rng() % (big ? BIGVSTRING_CAPACITY : VSTRING_CAPACITY);
            break;
        }
        // substr shortens the last piece to what is left, so the position moves by the piece's
        // real size and not by n.
        const std::string_view piece = text.substr(at, n);
        at += piece.size();
        rp_replyval r;
        if (big) {
            bigvstring b = big_piece(piece);
            r = mmc_bigwtxt(c, &b, 0);
        } else {
            vstring v = small_piece(piece);
            r = mmc_wtxt(c, &v, 0);
        }
        // An ASSERT here returns from feed but not from the test that called it; the caller goes
        // on with the text incomplete.
        ASSERT_EQ(r, RP_OK);
    }
}

// Rewinds before reading, so the lines can be read again at will. An answer other than RP_OK ends
// the loop, and lines lost that way show up in the caller's comparison.
std::vector<Line> read_lines(mm_context *c) {
    std::vector<Line> lines;
    EXPECT_EQ(mmc_reset_line(c), RP_OK);
    bigvstring b{};
    da_flags f = 0;
    while (mmc_read_line(c, &b, &f) == RP_OK) lines.push_back({str(b), f});
    return lines;
}

// Reads through the call that hands out a pointer instead of filling a buffer. The text is copied
// before the next call, so nothing relies on the pointer staying valid.
std::vector<Line> get_lines(mm_context *c) {
    std::vector<Line> lines;
    EXPECT_EQ(mmc_reset_line(c), RP_OK);
    bigvstring *b = nullptr;
    da_flags f = 0;
    while (mmc_get_line(c, &b, &f) == RP_OK) lines.push_back({str(*b), f});
    return lines;
}

// The text the stored lines stand for: pieces joined, a line feed after
// each complete line.
std::string joined(const std::vector<Line> &lines) {
    // Records with flags 1 get no line feed, which puts the pieces of a cut line together again:
    // 8190, 8190 and 3620 characters become one line of 20000.
    std::string s;
    for (const Line &l : lines) s += l.text + (l.flags == 0 ? "\n" : "");
    return s;
}

// A long value starts in ltext and goes on in the lover chain. The parts are joined with nothing
// between them, so a blank at a joint must come from the stored text.
std::string whole_value(const he_line_buffer *l) {
    std::string v = str(l->ltext);
    for (const bigvstringl *o = l->lover; o != nullptr; o = o->link) v += str(o->val);
    return v;
}

// The fields of a header in the order read: name and value (a catch-all
// line split at its colon); the parser's empty placeholder lines skipped.
std::vector<Field> fields_of(he_line_buffer **header) {
    std::vector<Field> fields;
    // Follows the weave links, which give the order of reading across the different kinds of
    // header line.
    for (const he_line_buffer *l = header[he_weave_first]; l != nullptr; l = l->lwnex) {
        std::string value = whole_value(l), name;
        if (l->ltype < HE_KNOWN_LABELS) {
            // The label in the table ends with its colon, hence one character less for the name.
            name.assign(he_text_labels[l->ltype].body, static_cast<size_t>(he_text_labels[l->ltype].length - 1));
        } else {
            const size_t colon = value.find(':');
            // A line without a colon is skipped when it is empty and otherwise kept with an empty
            // name, so unexpected text still shows in a comparison.
            if (colon == std::string::npos) {
                if (value.empty()) continue;
            } else {
                name = value.substr(0, colon);
                value = value.substr(colon + 1);
            }
        }
        // Blanks after the colon are dropped, and a value of nothing but blanks becomes empty.
        const size_t start = value.find_first_not_of(' ');
        fields.push_back({name, start == std::string::npos ? "" : value.substr(start)});
    }
    return fields;
}

// Text as the intake sees it: NUL and CR gone.
std::string without_nul_cr(std::string_view s) {
    std::string t;
    for (char ch : s)
        if (ch != '\0' && ch != '\r') t += ch;
    return t;
}

// The bytes a body occupies in a message file (each line with CR LF),
// counted from the text alone.
int64_t file_bytes(std::string_view body) {
    // A line feed counts as two bytes, so "ab\n" gives 4. The input must already be free of CR, or
    // those bytes would be counted as well.
    int64_t n = 0;
    for (char ch : body) n += ch == '\n' ? 2 : 1;
    return n;
}

class TextIntake : public ::testing::Test {
  protected:
    // Lays out the tables without starting the configuration, which leaves a test room to change
    // settings before it calls start.
    void SetUp() override { inst_.lay_site_a(); }
    void TearDown() override {
        // Contexts are ended first, while the channel records and options they ran under are still
        // in place.
        for (mm_context *&c : contexts_) mmc_sbend(&c);
        channels_.restore();
        // Without started_ the saved options are still zeros, and writing them back would spoil
        // the table.
        if (mm_master_table != nullptr && started_) {
            mm_master_table->block_size = options_[0];
            mm_master_table->max_internal_blocks = options_[1];
            mm_master_table->global_headerlimit = options_[2];
        }
    }

    void start(const std::string &scratch = "") {
        // The scratch directory has to be written before the configuration is started, which reads
        // it.
        if (!scratch.empty()) inst_.set_tailor("VORL_SCRATCH", scratch);
        ASSERT_TRUE(vorl::test::start_configuration());
        // Saves the options that tests overwrite directly in the master table, in the order in
        // which TearDown puts them back.
        options_[0] = mm_master_table->block_size;
        options_[1] = mm_master_table->max_internal_blocks;
        options_[2] = mm_master_table->global_headerlimit;
        started_ = true;
    }

    // Starts a message. Without an argument it opens a context and leaves it to TearDown to end;
    // with one it begins the next message on that same context, which is how the tests check what
    // is carried over or reset.
    mm_context *message(mm_context *c = nullptr) {
        if (c == nullptr) {
            EXPECT_EQ(mmc_sbinit(&c), RP_OK);
            contexts_.push_back(c);
        }
        vstring ret = vorl::test::vs("sender@site-a.example"), envid{};
        char name[33];
        // Pads the channel name with blanks to 32 characters; the 33rd byte is for the NUL that
        // snprintf adds.
        snprintf(name, sizeof name, "%-32s", "l");
        EXPECT_EQ(mmc_winit(c, name, &ret, &envid), RP_OK);
        rp_bufstruct r{};
        mmc_rrply(c, &r);
        // A return of RP_OK is not enough: the reply can still refuse the message, and values from
        // 128 up count as a refusal.
        EXPECT_LT(r.rp_val, 128) << str(r.rp_line);
        return c;
    }

    mm_channel *channel(const char *name) { return channels_.get(name); }

    vorl::test::Installation inst_;
    // A test that ends one of these contexts itself must take it out first, or TearDown would end
    // it a second time.
    std::vector<mm_context *> contexts_;
    SavedChannels channels_;
    int32_t options_[3] = {};
    bool started_ = false;
};

// ---- pieces ----

// With a date and an identifier the fix-ups add no fields of their own.
constexpr char kDateAndId[] = "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <text@site-a.example>\n";

// Gathers the difficult input in one text: NUL and CR in odd places, a header field and a body
// line longer than one record, lengths on both sides of the 8190 limit, and a last line without a
// line feed.
std::string long_text() {
    std::string t = "Subject: " + std::string(9000, 's') + "\r\n";
    // The s suffix is needed because the literal contains a NUL, at which a conversion from a
    // plain literal would stop.
    t += "From: A\0ann <ann@site-a.example>\r\n"s;
    t += "X-Escape: \x1b(B\r\n";
    t += kDateAndId;
    t += "\r\n";
    t += "first line\r\n";
    t += std::string(20000, 'b') + "\n";
    // 8189 characters fit in one record with room to spare, while 8191 need a second record for a
    // single character.
    t += std::string(8189, 'c') + "\r\n" + std::string(8191, 'd') + "\n";
    t += "caf\xc3\xa9 au\0 lait\r\r\n"s;
    t += "no final line feed";
    return t;
}

TEST_F(TextIntake, AnyCuttingStoresTheSameLinesSizesAndFlags) {
    start();
    const std::string text = long_text();
    struct Result {
        std::vector<Line> lines;
        std::vector<Field> fields;
        mm_size_record header, body;
        int32_t longest;
        boolean eight, esc;
    };
    std::vector<Result> results;
    for (Feed how : {Feed::big_whole, Feed::big_bytes, Feed::small_bytes, Feed::small_whole, Feed::random_mix}) {
        mm_context *c = message();
        // The seed is the index of the run; it matters for random_mix alone, the last of the five.
        feed(c, text, how, static_cast<unsigned>(results.size()));
        // Completes the last line, which has no line feed of its own and would otherwise still be
        // waiting as a partial line.
        ASSERT_EQ(vorl::enqueue::finish_text(c), RP_OK);
        EXPECT_FALSE(vorl::enqueue::mm_intake_failure(c));
        results.push_back({read_lines(c), fields_of(c->mm_message_header[0]), c->mm_header_size, c->mm_message_size,
                           c->mm_maximum_line_length, c->mm_8bit, c->mm_esc});
        // Both ways of reading must give the same records, flags included.
        EXPECT_EQ(get_lines(c), results.back().lines);
    }
    const Result &first = results.front();
    for (size_t i = 1; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].lines, first.lines);
        EXPECT_EQ(results[i].fields, first.fields);
        EXPECT_TRUE(same_size(results[i].header, first.header));
        EXPECT_TRUE(same_size(results[i].body, first.body));
        EXPECT_EQ(results[i].longest, first.longest);
        EXPECT_EQ(results[i].eight, first.eight);
        EXPECT_EQ(results[i].esc, first.esc);
    }

    // What was stored: the 20,000-character line in pieces of 8190 with
    // flags 1; NUL and CR nowhere; the final partial line completed.
    const std::vector<Line> want = {
        {"first line", 0},
        {std::string(8190, 'b'), 1},
        {std::string(8190, 'b'), 1},
        {std::string(3620, 'b'), 0},
        {std::string(8189, 'c'), 0},
        {std::string(8190, 'd'), 1},
        {"d", 0},
        {"caf\xc3\xa9 au lait", 0},
        {"no final line feed", 0},
    };
    // The cuts follow from the limit: 20000 is 8190 + 8190 + 3620, and 8191 is 8190 + 1. The break
    // depends on the position in the line, not on where the calls divided the text.
    EXPECT_EQ(first.lines, want);
    // The longest length is that of the whole line as sent, not of the largest record.
    EXPECT_EQ(first.longest, 20000);
    EXPECT_TRUE(first.eight);  // the body has a top-bit byte ...
    EXPECT_FALSE(first.esc);   // ... and the ESC was in the header only
    // The 9,000-character Subject: its second piece joined with one blank.
    bool subject = false, from = false;
    for (const Field &f : first.fields) {
        if (f.name == "Subject") {
            subject = true;
            // The label "Subject: " takes 9 characters of the first piece, leaving 8181 of the
            // value; the other 819 follow after the blank.
            EXPECT_EQ(f.value, std::string(8190 - 9, 's') + " " + std::string(9000 - 8181, 's'));
        }
        if (f.name == "From") {
            from = true;
            EXPECT_EQ(f.value, "Aann <ann@site-a.example>");
        }
    }
    EXPECT_TRUE(subject && from);
    // The body's size against a count of the text itself.
    const std::string clean = without_nul_cr(text);
    // The first empty line divides header and body. The line feed added at the end stands for the
    // one that finish_text supplies.
    const std::string body = clean.substr(clean.find("\n\n") + 2) + "\n";
    EXPECT_EQ(joined(first.lines), body);
    const int32_t bs = mm_master_table->block_size;
    EXPECT_EQ(int64_t{first.body.blocks} * bs + first.body.bytes, file_bytes(body));
    // Together with the next check this fixes how the size is split: the byte count runs from 1 up
    // to a full block, so a body that ends on a block boundary does not show 0 bytes.
    EXPECT_GT(first.body.bytes, 0);
    EXPECT_LE(first.body.bytes, bs);
    // Six lines were sent although nine records are stored: continued pieces do not count as
    // lines.
    EXPECT_EQ(first.body.lines, 6);
}

// ---- the end of the header ----

struct Termination {
    const char *name;
    bool relaxed;
    const char *text;
    // Only fields with one-letter names are compared, so the cases must use such names; others are
    // taken to come from the fix-ups.
    std::vector<Field> fields;
    std::vector<Line> body;
};

TEST_F(TextIntake, HeaderEndsByEitherTermination) {
    start();
    // Strict termination keeps the empty line as the first body line, relaxed drops it. A line of
    // blanks ends the header when relaxed, but when strict it continues field A and the header
    // goes on to B. A line that is neither a field nor a continuation ends the header in both
    // modes and is kept as body text.
    const std::vector<Termination> cases = {
        {"empty line, relaxed", true, "A: 1\n\nbody\n", {{"A", "1"}}, {{"body", 0}}},
        {"empty line, strict", false, "A: 1\n\nbody\n", {{"A", "1"}}, {{"", 0}, {"body", 0}}},
        {"blank line, relaxed", true, "A: 1\n \t\nB: 2\n\nx\n", {{"A", "1"}}, {{"B: 2", 0}, {"", 0}, {"x", 0}}},
        {"blank line, strict", false, "A: 1\n \t\nB: 2\n\nx\n", {{"A", "1"}, {"B", "2"}}, {{"", 0}, {"x", 0}}},
        {"trailing blanks, relaxed", true, "A: 1 \t \n\nx\n", {{"A", "1"}}, {{"x", 0}}},
        {"no colon, relaxed", true, "no colon\nA: 1\n", {}, {{"no colon", 0}, {"A: 1", 0}}},
        {"no colon, strict", false, "no colon\nA: 1\n", {}, {{"no colon", 0}, {"A: 1", 0}}},
        {"continuation", true, "A: 1\n  2\nnot a field\n", {{"A", "1 2"}}, {{"not a field", 0}}},
    };
    // Fetched through the fixture, so the record is saved before the loop changes its strictness
    // and is put back afterwards.
    mm_channel *l = channel("l");
    for (const Termination &t : cases) {
        SCOPED_TRACE(t.name);
        // Set before message starts, so that the whole text is read under the mode of this case.
        l->headerstrictness = t.relaxed ? MM_RELAX_HEADER_TERMINATION : 0;
        mm_context *c = message();
        feed(c, t.text, Feed::big_whole);
        EXPECT_EQ(c->mm_in_place[0], vorl::enqueue::MM_TEXT_BODY_MEMORY);
        std::vector<Field> fields;
        for (const Field &f : fields_of(c->mm_message_header[0]))
            if (f.name.size() == 1) fields.push_back(f);  // leave out what the fix-ups added
        EXPECT_EQ(fields, t.fields);
        EXPECT_EQ(read_lines(c), t.body);
    }
}

// The flags that describe the body see the line that ended the header
// when it is kept as the first body line, and nothing of the header.
TEST_F(TextIntake, LineThatEndsTheHeaderCountsForTheBodyFlags) {
    start();
    // In the first case both kinds of byte occur in the header alone and neither flag may be set.
    // In the second and third the line without a colon becomes body text, so its bytes count.
    const struct {
        const char *text;
        bool eight, esc;
    } cases[] = {
        {"Subject: caf\xc3\xa9 \x1b(B\n\nplain\n", false, false},
        {"A: 1\nno colon caf\xc3\xa9\n", true, false},
        {"A: 1\n\x1b$B no colon\n", false, true},
        {"A: 1\n\nbody caf\xc3\xa9\n", true, false},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.text);
        // Whole pieces and single bytes are both tried, because with single bytes the line that
        // ends the header is put together over many calls before it can be judged.
        for (Feed how : {Feed::big_whole, Feed::small_bytes}) {
            mm_context *c = message();
            feed(c, t.text, how);
            EXPECT_EQ(c->mm_8bit != FALSE, t.eight);
            EXPECT_EQ(c->mm_esc != FALSE, t.esc);
        }
    }
}

// The stored header as Python's email package reads the same text: the
// field names and unfolded values in order, and the header's size.
TEST_F(TextIntake, HeaderAsPythonReadsIt) {
    start();
    const std::string header =
        "Received: from relay.partner.example by site-a.example;\n"
        "\tMon, 28 Dec 2026 10:00:00 +0000\n"
        "From: Ann Example <ann@site-a.example>\n"
        "To: bob@partner.example,\n"
        " carol@partner.example\n"
        "Subject: a subject: with a colon\n"
        "X-Custom-Field: some value\n"
        "Content-Type: text/plain; charset=us-ascii\n"
        "Date: Mon, 28 Dec 2026 10:00:00 +0000\n"
        "Message-ID: <one@site-a.example>\n";
    mm_context *c = message();
    feed(c, header + "\nbody\n", Feed::big_bytes);
    vorl::test::TempDir dir;
    const std::string in = dir.write("header.txt", header);
    // The script joins the words of each value with one blank, which removes the folding; the tab
    // divides name and value for the reader below.
    const std::string script = dir.write("fields.py",
        "import sys, email, email.policy\n"
        "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.compat32)\n"
        "for k, v in m.items():\n"
        "    print(k + '\\t' + ' '.join(v.split()))\n");
    int rc = -1;
    std::istringstream out(vorl::test::run_command("python3 " + script + " " + in, &rc));
    ASSERT_EQ(rc, 0);
    std::vector<Field> python;
    for (std::string line; std::getline(out, line);) {
        const size_t tab = line.find('\t');
        python.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    // Guards the comparison: the header has eight fields, so a short answer from the script cannot
    // pass as agreement.
    ASSERT_EQ(python.size(), 8u);
    std::vector<Field> ours;
    // Fields that Python did not report are left out, since the intake may have added them. Names
    // are matched without regard to case and entered in Python's spelling, so the final comparison
    // is about order and values.
    for (const Field &f : fields_of(c->mm_message_header[0]))
        for (const Field &p : python)
            if (strcasecmp(p.name.c_str(), f.name.c_str()) == 0) {
                // Reduces runs of blanks to one, just as the script does, so the two sides differ
                // only if the words do.
                std::istringstream words(f.value);
                std::string value, word;
                while (words >> word) value += (value.empty() ? "" : " ") + word;
                ours.push_back({p.name, value});
                break;
            }
    EXPECT_EQ(ours, python);
    // Header bytes are the text less its line feeds, one line per line.
    int32_t lines = 0;
    for (char ch : header) lines += ch == '\n';
    const int32_t bs = mm_master_table->block_size;
    // Header line feeds are not counted at all, unlike those of the body, which count as two
    // bytes.
    EXPECT_EQ(c->mm_header_size.blocks * bs + c->mm_header_size.bytes, static_cast<int32_t>(header.size()) - lines);
    EXPECT_EQ(c->mm_header_size.lines, lines);
}

TEST_F(TextIntake, HeaderLimitKeepsTheFirstLinesAndCountsAll) {
    start();
    // With a block size of 1, blocks and bytes are the same number, which makes the small limit
    // below easy to trace.
    mm_master_table->block_size = 1;
    // Every field line has 13 characters, so three make 39 and fit within 40; the fourth would
    // make 52. It is not kept, but it is counted in the size.
    mm_master_table->global_headerlimit = 40;
    mm_context *c = message();
    feed(c, "A: 0123456789\nB: 0123456789\nC: 0123456789\nD: 0123456789\n\nbody\n", Feed::big_whole);
    std::vector<Field> kept;
    for (const Field &f : fields_of(c->mm_message_header[0]))
        if (f.name.size() == 1) kept.push_back(f);
    EXPECT_EQ(kept, (std::vector<Field>{{"A", "0123456789"}, {"B", "0123456789"}, {"C", "0123456789"}}));
    EXPECT_EQ(c->mm_header_size.lines, 4);
    EXPECT_EQ(c->mm_header_size.bytes, 52);
    EXPECT_EQ(read_lines(c), (std::vector<Line>{{"body", 0}}));
}

TEST_F(TextIntake, LeadingPeriodClearsTheBitAnywhereElseNot) {
    start();
    const struct {
        const char *text;
        bool cleared;
    } cases[] = {
        {"A: 1\n\nplain\nmid.dle\n", false},
        {"A: 1\n\nplain\n.leading\n", true},
        {".header: 1\n\nplain\n", true},
        {"A: 1\n\n" "x.\n..\n", true},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.text);
        for (bool whole : {false, true}) {
            mm_context *c = message();
            // The bit has to be set at the start, or finding it set at the end would prove
            // nothing.
            ASSERT_NE(c->mm_delivery_flags & 4, 0);
            if (!whole) {
                feed(c, t.text, Feed::small_bytes);
            } else {
                std::vector<std::string> lines;
                std::istringstream in(t.text);
                // getline removes the line feeds, so the reader hands over bare lines where the
                // pieces carry their ends with them.
                for (std::string s; std::getline(in, s);) lines.push_back(s);
                size_t next = 0;
                // Carries the state through the untyped context pointer, because a lambda with
                // captures could not be passed as a plain function pointer.
                struct Reader {
                    std::vector<std::string> *lines;
                    size_t *next;
                } r{&lines, &next};
                auto reader = [](void *ctx, bigvstring *line, da_flags *) -> rp_replyval {
                    auto *rd = static_cast<Reader *>(ctx);
                    if (*rd->next >= rd->lines->size()) return RP_EOF;
                    biginitstrings(line, (*rd->lines)[(*rd->next)++].c_str());
                    return RP_OK;
                };
                ASSERT_EQ(mmc_wall(c, &r, reader), RP_OK);
            }
            // A period counts when it opens a header or a body line; "mid.dle" and the end of "x."
            // do not clear the bit, while ".." on its own line does.
            EXPECT_EQ((c->mm_delivery_flags & 4) == 0, t.cleared) << (whole ? "mmc_wall" : "pieces");
        }
    }
}

// ---- the whole-message reader ----

struct Script {
    // A message for script_reader: lines with their flags, the position of the next one, and the
    // value to return once they are used up.
    std::vector<std::pair<std::string, da_flags>> lines;
    size_t next = 0;
    rp_replyval end = RP_EOF;
};

// Plays a Script back one line per call and then goes on returning its end value. Lines are copied
// by length so that a NUL gets through, and must fit a bigvstring.
rp_replyval script_reader(void *context, bigvstring *line, da_flags *flags) {
    auto *s = static_cast<Script *>(context);
    if (s->next >= s->lines.size()) return s->end;
    const auto &[text, f] = s->lines[s->next++];
    line->length = static_cast<int32_t>(text.size());
    std::memcpy(line->body, text.data(), text.size());
    *flags = f;
    return RP_OK;
}

TEST_F(TextIntake, WholeMessageReaderStoresWhatThePiecesStore) {
    start();
    Script s;
    // Covers what a reader may hand over: a CR at the end, a line flagged as continuing, a NUL
    // inside, a line two characters over the record limit, and a last line that brings its own
    // line feed.
    s.lines = {{"Subject: hi\r", 0}, {"X-Long: " + std::string(8000, 'v'), 1}, {std::string(500, 'w'), 0},
               {"", 0},           {"bo\0dy"s, 0},                     {std::string(8192, 'z'), 0},
               {"half", 1},       {" and the rest\n", 0}};
    mm_context *by_reader = message();
    // Date and identifier go in front of the scripted lines to give the same field order as the
    // text for by_pieces; the From line sent separately still comes first.
    s.lines.insert(s.lines.begin(), {{"Date: Mon, 28 Dec 2026 10:00:00 +0000", 0}, {"Message-ID: <text@site-a.example>", 0}});
    vstring start_text = vorl::test::vs("From: ann@site-a.example");
    ASSERT_EQ(mmc_wtxt(by_reader, &start_text, 0), RP_OK);  // completed by mmc_wall
    ASSERT_EQ(mmc_wall(by_reader, &s, script_reader), RP_OK);
    EXPECT_EQ(by_reader->mm_line_buffer.length, 0);

    mm_context *by_pieces = message();
    // The flagged X-Long line and its successor must be stored like a folded field, so the text
    // for the pieces writes that joint as a line feed and a blank.
    std::string text = "From: ann@site-a.example\n"s + kDateAndId + "Subject: hi\nX-Long: " + std::string(8000, 'v') + "\n " +
                       std::string(500, 'w') + "\n\nbody\n";
    feed(by_pieces, text, Feed::big_whole);
    const std::vector<Field> fields = fields_of(by_reader->mm_message_header[0]);
    EXPECT_EQ(fields, fields_of(by_pieces->mm_message_header[0]));
    std::vector<Line> lines = read_lines(by_reader);
    // The reader's 8192-character line is kept whole in two records, the
    // reader's pieces stay pieces.
    const std::vector<Line> want = {{"body", 0},
                                    {std::string(8190, 'z'), 1},
                                    {"zz", 0},
                                    {"half", 1},
                                    {" and the rest", 0}};
    EXPECT_EQ(lines, want);
    EXPECT_EQ(by_reader->mm_maximum_line_length, 8192);

    // A reader failure ends the text with its value; what came before stays.
    mm_context *failing = message();
    Script f;
    f.lines = {{"A: 1", 0}, {"", 0}, {"kept", 0}};
    // Makes the reader fail after three good lines instead of reporting the end of the text.
    f.end = RP_FIO;
    EXPECT_EQ(mmc_wall(failing, &f, script_reader), RP_FIO);
    EXPECT_EQ(read_lines(failing), (std::vector<Line>{{"kept", 0}}));
}

// ---- the spill ----

std::string body_of(int32_t bytes) {
    // Adds whole lines until the size is reached, so the result can be a little longer than asked.
    // The same size gives the same text again, which lets tests rebuild the expected lines.
    std::string b;
    for (int i = 0; static_cast<int32_t>(b.size()) < bytes; ++i) b += "line " + std::to_string(i) + " of the body\n";
    return b;
}

// Each line of body must end with a line feed. Without one, find returns npos, lf + 1 wraps round
// to 0 and the loop would start again from the beginning.
std::vector<Line> lines_of(std::string_view body) {
    std::vector<Line> lines;
    for (size_t at = 0; at < body.size();) {
        const size_t lf = body.find('\n', at);
        lines.push_back({std::string(body.substr(at, lf - at)), 0});
        at = lf + 1;
    }
    return lines;
}

// The descriptor of the context's scratch file: deleted, below the
// scratch directory; -1 when there is none.
int scratch_descriptor(const mm_context *c, const std::string &dir) {
    const int fd = c->mm_tmpfile[0];
    if (fd < 0) return -1;
    // readlink does not add a NUL. The zeroed buffer, with one byte held back from the call, keeps
    // the target terminated.
    char target[512] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) return -1;
    const std::string t = target;
    // The search from position 0 tests for a prefix. The kernel marks the link of a removed file
    // with "(deleted)", so a file that still has its name is not accepted.
    return t.rfind(dir, 0) == 0 && t.find("(deleted)") != std::string::npos ? fd : -1;
}

TEST_F(TextIntake, LargeBodySpillsAndReadsBackInOrder) {
    start();
    // Both cases go well past the memory limit: 30 blocks of 1024 bytes against 100 KB, and 1000
    // blocks of one byte against 3000.
    const struct {
        int32_t block_size, max_internal;
        int32_t bytes;
    } cases[] = {{1024, 30, 100 * 1024}, {1, 1000, 3000}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.block_size);
        mm_master_table->block_size = t.block_size;
        mm_master_table->max_internal_blocks = t.max_internal;
        mm_context *c = message();
        // A long line after the switch comes back in pieces of the read's size.
        const std::string body = body_of(t.bytes) + std::string(20000, 'L') + "\nend\n";
        feed(c, "Subject: big\n\n" + body, Feed::random_mix, 7);
        EXPECT_EQ(vorl::enqueue::finish_text(c), RP_OK);
        EXPECT_EQ(c->mm_in_place[0], vorl::enqueue::MM_TEXT_BODY_SCRATCH);
        EXPECT_EQ(c->mm_tmpfile_open[0], vorl::enqueue::MM_SCRATCH_CURRENT);
        EXPECT_FALSE(vorl::enqueue::mm_intake_failure(c));
        const std::vector<Line> read = read_lines(c);
        // The joined text is compared first, because where the 20000-character line is cut on
        // reading back is not fixed here.
        EXPECT_EQ(joined(read), body);
        const std::vector<Line> short_lines = lines_of(body_of(t.bytes));
        ASSERT_GT(read.size(), short_lines.size());
        // The short lines must come back one record each, including those around the point where
        // storage changes from memory to the file.
        EXPECT_EQ(std::vector<Line>(read.begin(), read.begin() + static_cast<long>(short_lines.size())), short_lines);
        const int32_t bs = std::max(t.block_size, 1);
        const mm_size_record &s = c->mm_message_size;
        EXPECT_EQ(int64_t{s.blocks} * bs + s.bytes, file_bytes(body));
        // The two added are the line of 20000 characters, counted once however it is divided, and
        // the closing "end".
        EXPECT_EQ(s.lines, static_cast<int32_t>(short_lines.size()) + 2);
        EXPECT_EQ(int64_t{c->mm_part_size.blocks} * bs + c->mm_part_size.bytes, file_bytes(body));
        EXPECT_EQ(c->mm_part_size.lines, s.lines);
        EXPECT_EQ(c->mm_maximum_line_length, 20000);
        // Reads everything again through the pointer call, which has to cross from memory to the
        // file as well.
        EXPECT_EQ(joined(get_lines(c)), body);
        // The scratch file: unlinked in the scratch directory, 0600, closed on exec.
        const int fd = scratch_descriptor(c, std::filesystem::canonical(inst_.tmp()).string());
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(st.st_nlink, 0u);
    }
}

TEST_F(TextIntake, ScratchFileIsReusedForLaterMessages) {
    start();
    mm_context *c = message();
    const std::string big = body_of(64 * 1024);
    feed(c, "A: 1\n\n" + big, Feed::big_whole);
    const int fd = c->mm_tmpfile[0];
    ASSERT_GE(fd, 0);
    // A smaller spilled body: the file is emptied, only the new lines come back.
    message(c);
    // The descriptor stays open for the new message, but the state marks its content as belonging
    // to an earlier one.
    EXPECT_EQ(c->mm_tmpfile_open[0], vorl::enqueue::MM_SCRATCH_EARLIER);
    // Shorter than the first body on purpose: if the file were not emptied, old lines would follow
    // the new ones.
    const std::string second = body_of(40 * 1024);
    feed(c, "A: 2\n\n" + second, Feed::big_whole);
    EXPECT_EQ(c->mm_tmpfile[0], fd);
    EXPECT_EQ(read_lines(c), lines_of(second));
    // A body that stays in memory: the file holds an earlier message and is not read.
    message(c);
    feed(c, "A: 3\n\nsmall\n", Feed::big_whole);
    EXPECT_EQ(c->mm_tmpfile_open[0], vorl::enqueue::MM_SCRATCH_EARLIER);
    EXPECT_EQ(read_lines(c), (std::vector<Line>{{"small", 0}}));
}

// The inode behind a descriptor.
ino_t inode_of(int fd) {
    // Identifies the file itself, since a descriptor number can be given out again for another
    // file. The result is 0 when the descriptor cannot be examined.
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

TEST_F(TextIntake, AnEndedContextsScratchFileServesTheNextContext) {
    start();
    mm_context *first = message();
    feed(first, "A: 1\n\n" + body_of(64 * 1024), Feed::big_whole);
    ASSERT_GE(first->mm_tmpfile[0], 0);
    const ino_t kept = inode_of(first->mm_tmpfile[0]);
    // Taken out of the fixture's list before it is ended, so TearDown does not end it again.
    contexts_.pop_back();
    mmc_sbend(&first);
    // A fresh context that spills takes it, emptied: only its own lines come back.
    mm_context *next = message();
    const std::string second = body_of(40 * 1024);
    feed(next, "A: 2\n\n" + second, Feed::big_whole);
    ASSERT_GE(next->mm_tmpfile[0], 0);
    EXPECT_EQ(inode_of(next->mm_tmpfile[0]), kept);
    EXPECT_EQ(read_lines(next), lines_of(second));
    // Two contexts spilling at once: the second makes a file of its own.
    mm_context *other = message();
    feed(other, "A: 3\n\n" + second, Feed::big_whole);
    ASSERT_GE(other->mm_tmpfile[0], 0);
    EXPECT_NE(inode_of(other->mm_tmpfile[0]), kept);
    EXPECT_EQ(read_lines(other), lines_of(second));
    // A child of a fork leaves the parent's spare alone and makes its own.
    const ino_t spare = inode_of(other->mm_tmpfile[0]);
    contexts_.pop_back();
    mmc_sbend(&other);
    // The context is opened directly and not through message, so a failure reaches the parent as a
    // status: 2 for opening, 3 for starting the message, 4 for the wrong file.
    const int status = vorl::test::in_child([&] {
        mm_context *c = nullptr;
        if (mmc_sbinit(&c) != RP_OK) return 2;
        vstring ret = vorl::test::vs("sender@site-a.example"), envid{};
        char name[33];
        snprintf(name, sizeof name, "%-32s", "l");
        if (mmc_winit(c, name, &ret, &envid) != RP_OK) return 3;
        feed(c, "A: 4\n\n" + second, Feed::big_whole);
        const ino_t own = c->mm_tmpfile[0] >= 0 ? inode_of(c->mm_tmpfile[0]) : 0;
        // The child's file must differ from the one that next still holds and from the parent's
        // spare; sharing either would let two processes write into one file.
        return own != 0 && own != kept && own != spare ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
    // Back in the parent, the spare must still be there and usable after the child has finished
    // with its own file.
    mm_context *after = message();
    feed(after, "A: 5\n\n" + second, Feed::big_whole);
    ASSERT_GE(after->mm_tmpfile[0], 0);
    EXPECT_EQ(inode_of(after->mm_tmpfile[0]), spare);
    EXPECT_EQ(read_lines(after), lines_of(second));
}

// ---- limits and failures ----

TEST_F(TextIntake, PastALimitLaterTextChangesNothing) {
    start();
    mm_master_table->block_size = 1;
    mm_master_table->max_internal_blocks = 100;
    mm_context *c = message();
    // The limit is set on the context once the message has started. The body is roughly sixteen
    // lines long, so it is crossed well before the end.
    c->mm_linelimit = 5;
    feed(c, "A: 1\n\n" + body_of(300), Feed::big_whole);
    ASSERT_TRUE(c->mm_pastlimit);
    const std::vector<Line> before = read_lines(c);
    const mm_size_record size = c->mm_message_size;
    const std::string more = "more text\n";
    vstring v = vorl::test::vs(more);
    // Text past the limit is dropped with a normal answer, so a sender sees no failure at this
    // point; mm_pastlimit is what records it.
    EXPECT_EQ(mmc_wtxt(c, &v, 0), RP_OK);
    EXPECT_EQ(mmc_output_line(c, more.data(), static_cast<int32_t>(more.size()), 0), RP_OK);
    EXPECT_EQ(read_lines(c), before);
    EXPECT_TRUE(same_size(c->mm_message_size, size));
    // The header's own limit stops the text in the header.
    mm_context *h = message();
    h->mm_linelimit = 2;
    feed(h, "A: 1\nB: 2\nC: 3\nD: 4\n\nbody\n", Feed::big_whole);
    EXPECT_TRUE(h->mm_pastlimit);
    // The limit is 2, yet 3 lines are counted: the line that crosses it is included and the ones
    // after it are not.
    EXPECT_EQ(h->mm_header_size.lines, 3);
    EXPECT_TRUE(read_lines(h).empty());
}

TEST_F(TextIntake, ScratchFileThatCannotBeMadeFailsTheMessage) {
    // Names a directory that is not there, so the failure comes when the body first needs its
    // scratch file and not at the start.
    start(inst_.root() + "/no-such-directory/");
    mm_context *c = message();
    feed(c, "A: 1\n\n", Feed::big_whole);
    const std::string body = body_of(40 * 1024);
    rp_replyval worst = RP_OK;
    // The pieces are sent by hand because feed insists on RP_OK, while here one of the calls has
    // to fail.
    for (const Line &l : lines_of(body)) {
        bigvstring b = vorl::test::big(l.text + "\n");
        const rp_replyval r = mmc_bigwtxt(c, &b, 0);
        if (r != RP_OK) worst = r;
    }
    EXPECT_EQ(worst, RP_FCRT);
    rp_bufstruct r{};
    mmc_rrply(c, &r);
    EXPECT_EQ(str(r.rp_line), "cannot open temporary message file");
    EXPECT_EQ(r.os_val1, ENOENT);
    EXPECT_TRUE(vorl::enqueue::mm_intake_failure(c));
    // Opening a message file clears the output error; the failure stays.
    c->mm_output_error = FALSE;
    EXPECT_TRUE(vorl::enqueue::mm_intake_failure(c));
    // Starting the next message on the same context is what removes the failure mark.
    message(c);
    EXPECT_FALSE(vorl::enqueue::mm_intake_failure(c));
}

// A scratch directory on a small file system that is full.
class FullScratch {
  public:
    explicit FullScratch(const std::string &dir) : dir_(dir) {
        std::filesystem::create_directories(dir);
        // Mounting needs privileges the test may not have. When it fails, mounted stays false and
        // the test falls back on a file size limit.
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
        if (!mounted_) return;
        const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'f');
        // Fills the file system in blocks until a write fails, then byte by byte, so that no
        // remainder is left for the scratch file to use.
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        while (fd >= 0 && write(fd, "f", 1) > 0) {
        }
        if (fd >= 0) close(fd);
    }
    ~FullScratch() {
        // A lazy unmount succeeds even while a file below the directory is still open.
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    std::string dir_;
    bool mounted_ = false;
};

TEST_F(TextIntake, FailedScratchWriteFailsTheMessage) {
    const std::string dir = inst_.root() + "/full";
    // Made before the configuration starts and destroyed when the test body ends, so the full file
    // system is in place for as long as the child runs.
    FullScratch full(dir);
    start(dir + "/");
    const std::string body = body_of(200 * 1024);
    // Without a file system to fill, a file size limit makes the write fail.
    const int status = vorl::test::in_child([&] {
        if (!full.mounted()) {
            // Exceeding the file size limit raises SIGXFSZ, which ends a process by default; once
            // it is ignored, write fails with EFBIG. The limit holds for the whole process, which
            // is one reason to work in a child.
            signal(SIGXFSZ, SIG_IGN);
            rlimit lim{16 * 1024, 16 * 1024};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        mm_context *c = message();
        feed(c, "A: 1\n\n" + body, Feed::big_whole);
        vorl::enqueue::finish_text(c);
        // Either error number is accepted, since it depends on which of the two obstacles was in
        // force: ENOSPC for the full file system, EFBIG for the size limit.
        bool failed = vorl::enqueue::mm_intake_failure(c) && c->mm_output_error &&
                      (c->mm_local_reply.os_val1 == ENOSPC || c->mm_local_reply.os_val1 == EFBIG);
        // Opening a message file clears the output error; the failure stays.
        c->mm_output_error = FALSE;
        failed = failed && vorl::enqueue::mm_intake_failure(c);
        return failed ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << (full.mounted() ? "full tmpfs" : "file size limit");
}

// ---- reasons ----

TEST_F(TextIntake, ReasonPairsKeepTheirOrder) {
    start();
    mm_context *c = message();
    // The third pair repeats the first, so the test also shows that duplicates are kept and not
    // merged.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"28 Dec 2026 10:00:00", "first try\n"}, {"28 Dec 2026 11:00:00", "second"}, {"28 Dec 2026 10:00:00", "first try\n"}};
    for (const auto &[when, why] : pairs) {
        vstring w = vorl::test::vs(when);
        bigvstring y = vorl::test::big(why);
        EXPECT_EQ(mmc_wreason(c, &w, &y), RP_OK);
    }
    std::vector<std::pair<std::string, std::string>> kept;
    const bigvstringl *y = c->mm_reason_why_first;
    // Walks both lists in step. If one is shorter, the walk ends with it and the comparison with
    // pairs fails on the count.
    for (const vstringl *w = c->mm_reason_when_first; w != nullptr && y != nullptr; w = w->link, y = y->link)
        kept.emplace_back(str(w->val), str(y->val));
    EXPECT_EQ(kept, pairs);
    EXPECT_EQ(c->mm_reason_when_last->link, nullptr);
    // A new message on the same context must start with both lists empty, or it would carry the
    // reasons of the one before.
    message(c);
    EXPECT_EQ(c->mm_reason_when_first, nullptr);
    EXPECT_EQ(c->mm_reason_why_first, nullptr);
}

}  // namespace
