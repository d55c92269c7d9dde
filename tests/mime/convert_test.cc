// convert_test.cc - rewriting a message part by part (da_convert with its
// marker routines) and the edit reader (da_weave_convert).
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mime/convert_kit.h"
#include "vorl/util/strings.h"

namespace {

using namespace convert_kit;

std::string reason_text(const vstring &r) { return std::string(r.body, static_cast<size_t>(r.length)); }

// The boundaries of the output in order of first appearance.
std::vector<std::string> boundaries(const std::string &out) {
    // Only a header line carries the boundary in this quoted form, and the marker lines start with
    // two hyphens instead, so each multipart header in the output adds one entry. The size of the
    // result therefore serves the tests as a count of multiparts written, and element 0 is the
    // outermost one, whose header comes out first.
    static const std::regex re("boundary=\"(Boundary_\\(ID_[A-Za-z0-9+/]{22}\\))\"");
    std::vector<std::string> found;
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) found.push_back((*it)[1]);
    return found;
}

// message_number elements 0 to depth + 1.
std::vector<int32_t> path(const call &c) {
    // Element 0 is the 0-based number of the leaf, element 1 the depth, and as many path elements
    // as the depth follow. {1, 3, 1, 2, 1} is thus the second leaf, three deep, at 1.2.1. At the
    // greatest depth, 50, the end is 2 + 50 = 52, exactly the end of the vector.
    return std::vector<int32_t>(c.number.begin(), c.number.begin() + 2 + c.number[1]);
}

const char *const two_texts =
    "Subject: mp\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"xx\"\n"
    "\n"
    "--xx\n"
    "Content-Type: text/plain\n"
    "\n"
    "A\n"
    "B\n"
    "--xx\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "\n"
    "C\n"
    "--xx--\n";

TEST(Convert, PlainMessageIsOneCallAndNoChange) {
    sink s;
    vstring reason;
    const std::string text = "Subject: one\nFrom: a@b.example\n\nhello\nworld\n";
    // 138 is the result when no callback has cleared no_changes. The output need not equal the
    // input even then: the header is written anew, and From comes out ahead of Subject although
    // the text has them the other way round.
    EXPECT_EQ(convert(text, &s, &reason), 138);
    EXPECT_EQ(s.out, "From: a@b.example\nSubject: one\n\nhello\nworld\n");
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(path(s.calls[0]), (std::vector<int32_t>{0, 1, 1}));
    EXPECT_TRUE(s.calls[0].outer_header_needed);
    EXPECT_EQ(s.calls[0].subject, "one");
}

TEST(Convert, MultipartGetsFreshBoundaryAndMarkers) {
    sink s;
    vstring reason;
    EXPECT_EQ(convert(two_texts, &s, &reason), 138);
    const auto b = boundaries(s.out);
    ASSERT_EQ(b.size(), 1u) << s.out;
    // The new boundary differs from run to run, so the expected text is built around the one found
    // in the output. Two empty lines meet before the first marker: one ends the message header,
    // the other belongs to the marker, which has an empty line in front of it each time, the
    // closing one included.
    const std::string expected = "Subject: mp\nMIME-version: 1.0\nContent-type: multipart/mixed; boundary=\"" + b[0] +
                                 "\"\n\n"
                                 "\n--" + b[0] + "\nContent-type: text/plain\n\nA\nB\n"
                                 "\n--" + b[0] + "\nContent-type: text/plain; charset=us-ascii\n\nC\n"
                                 "\n--" + b[0] + "--\n";
    EXPECT_EQ(s.out, expected);
    ASSERT_EQ(s.calls.size(), 2u);
    // The multipart itself takes the first path element, so its parts are at depth 2: 1.1 and then
    // 1.2.
    EXPECT_EQ(path(s.calls[0]), (std::vector<int32_t>{0, 2, 1, 1}));
    EXPECT_EQ(path(s.calls[1]), (std::vector<int32_t>{1, 2, 1, 2}));
    EXPECT_FALSE(s.calls[0].outer_header_needed);
    // Every conversion makes boundaries of its own.
    sink again;
    EXPECT_EQ(convert(two_texts, &again, &reason), 138);
    EXPECT_NE(boundaries(again.out), b);
}

TEST(Convert, PreambleBeforeTheFirstPartIsKept) {
    sink s;
    vstring reason;
    EXPECT_EQ(convert("Content-Type: multipart/mixed; boundary=xx\n\npre one\npre two\n--xx\n\nbody\n--xx--\n", &s,
                      &reason),
              138);
    const auto b = boundaries(s.out);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(s.out.find("\n\npre one\npre two\n\n--" + b[0] + "\n\nbody\n\n--" + b[0] + "--\n"), std::string::npos)
        << s.out;
}

// A digest writes an empty line after each boundary in front of a part
// whose header does not name its type (a message by the digest's
// default); a part that names its type has its header right after the
// boundary line.
TEST(Convert, DigestPartsAndTheExtraEmptyLine) {
    struct Case {
        const char *part;      // the text after each inner boundary line
        const char *written;   // what follows the boundary line in the output
    } cases[] = {
        {"\nSubject: in\n\nbody\n", "\n\nSubject: in\n\nbody\n"},
        {"Content-Type: message/rfc822\n\nSubject: in\n\nbody\n",
         "\nContent-type: message/rfc822\n\nSubject: in\n\nbody\n"},
        {"Content-Type: text/plain\n\nbody\n", "\nContent-type: text/plain\n\nbody\n"},
    };
    for (const auto &c : cases) {
        // The same part is put in twice, so that the text after the second boundary is checked as
        // well as that after the first; the two copies must come out one right behind the other.
        const std::string text = std::string("Subject: d\nContent-Type: multipart/digest; boundary=\"xx\"\n\n--xx\n") +
                                 c.part + "--xx\n" + c.part + "--xx--\n";
        sink s;
        vstring reason;
        EXPECT_EQ(convert(text, &s, &reason), 138);
        const auto b = boundaries(s.out);
        ASSERT_FALSE(b.empty()) << s.out;
        EXPECT_NE(s.out.find("Content-type: multipart/digest; boundary=\"" + b[0]), std::string::npos);
        // The first line feed of c.written only ends the boundary line. In the first case a second
        // one follows and makes the empty line that stands for an empty part header; without it
        // "Subject: in" would be read as a header line of the part and not of the enclosed
        // message.
        const std::string one = "\n--" + b[0] + c.written;
        EXPECT_NE(s.out.find(one + one + "\n--" + b[0] + "--\n"), std::string::npos) << c.part << "\n" << s.out;
    }
}

TEST(Convert, EnclosedMessageHasNoBoundaryAndHandsDownItsValues) {
    const std::string text =
        "Subject: outer\n"
        "A1-format: outer-format\n"
        "Content-Type: multipart/mixed; boundary=xx\n"
        "\n"
        "--xx\n"
        "Content-Type: text/plain\n"
        "\n"
        "first\n"
        "--xx\n"
        "Content-Type: message/rfc822\n"
        "\n"
        "Subject: inner\n"
        "\n"
        "inner body\n"
        "--xx--\n";
    sink s;
    vstring reason;
    EXPECT_EQ(convert(text, &s, &reason), 138);
    const auto b = boundaries(s.out);
    ASSERT_EQ(b.size(), 1u) << s.out;
    EXPECT_NE(s.out.find("\n--" + b[0] + "\nContent-type: message/rfc822\n\nSubject: inner\n\ninner body\n\n--" +
                         b[0] + "--\n"),
              std::string::npos)
        << s.out;
    // The message/rfc822 part gets no call of its own; the callback sees only the two text leaves,
    // the second being the body of the inner message.
    ASSERT_EQ(s.calls.size(), 2u);
    EXPECT_EQ(s.calls[0].subject, "outer");
    EXPECT_EQ(s.calls[0].a1_format, "outer-format");
    EXPECT_EQ(s.calls[0].enclosing_subject, "outer");
    EXPECT_FALSE(s.calls[0].outer_header_needed);
    // The inner message's own lines where it has them, else those received.
    EXPECT_EQ(s.calls[1].subject, "inner");
    // The inner message has a Subject but no A1-format line, so one value is replaced on the way
    // down and the other is still the outer message's.
    EXPECT_EQ(s.calls[1].a1_format, "outer-format");
    EXPECT_EQ(s.calls[1].enclosing_subject, "inner");
    EXPECT_EQ(s.calls[1].top_subject, "outer");
    EXPECT_TRUE(s.calls[1].outer_header_needed);
    // The enclosed message adds a level: 1 is the outer message, 2 its second part, and the last 1
    // the content of the message within that part.
    EXPECT_EQ(path(s.calls[1]), (std::vector<int32_t>{1, 3, 1, 2, 1}));
}

TEST(Convert, MessageNumberFollowsThePath) {
    const std::string text =
        "Content-Type: multipart/mixed; boundary=a\n\n"
        "--a\n\none\n"
        "--a\nContent-Type: multipart/alternative; boundary=b\n\n"
        "--b\n\ntwo\n--b\n\nthree\n--b--\n"
        "--a\n\nfour\n"
        "--a--\n";
    sink s;
    vstring reason;
    EXPECT_EQ(convert(text, &s, &reason), 138);
    const std::vector<std::vector<int32_t>> expected = {
        {0, 2, 1, 1}, {1, 3, 1, 2, 1}, {2, 3, 1, 2, 2}, {3, 2, 1, 3}};
    ASSERT_EQ(s.calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(path(s.calls[i]), expected[i]) << "leaf " << i;
        // Elements past the path must go back to zero when the walk climbs. Leaf 2 has the path
        // 1.2.2 and leaf 3 the path 1.3, so the last 2 has to be cleared before leaf 3 is
        // reported.
        for (int k = 2 + s.calls[i].number[1]; k < DA_MESSAGE_NUMBER_SIZE; ++k)
            EXPECT_EQ(s.calls[i].number[k], 0) << "leaf " << i << " element " << k;
    }
    EXPECT_EQ(boundaries(s.out).size(), 2u);
}

TEST(Convert, DepthStopsAtFifty) {
    // With the leaf inside 55 multiparts the path would need 56 elements, more than the 50 that
    // message_number has room for.
    const int levels = 55;
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
    text += "\ndeep\n";
    for (int i = levels - 1; i >= 0; --i) text += "--b" + std::to_string(i) + "--\n";
    sink s;
    vstring reason;
    EXPECT_EQ(convert(text, &s, &reason), 138);
    ASSERT_EQ(s.calls.size(), 1u);
    const call &c = s.calls[0];
    // The limit applies to the numbering only. The path stops growing at 50 elements, all 1 since
    // each level has a single part, while all 55 multiparts are still entered and written with
    // boundaries of their own.
    EXPECT_EQ(c.number[1], DA_CONVERT_MAX_DEPTH);
    for (int k = 2; k < DA_MESSAGE_NUMBER_SIZE; ++k) EXPECT_EQ(c.number[k], 1) << k;
    EXPECT_EQ(boundaries(s.out).size(), static_cast<size_t>(levels));
    EXPECT_NE(s.out.find("\n\ndeep\n\n--"), std::string::npos);
}

TEST(Convert, ChangesMakeNine) {
    const std::string text =
        "Content-Type: multipart/mixed; boundary=xx\n\n--xx\n\nfirst\n--xx\n\nsecond\n--xx--\n";
    struct Case {
        action what;
        int change_part;  // the leaf the callback rewrites and marks changed
        rp_replyval result;
        const char *first, *second;
    } cases[] = {
        {action::copy, -1, 138, "first", "second"},
        {action::copy, 0, 9, "FIRST", "second"},
        {action::copy, 1, 9, "first", "SECOND"},
        {action::rewrite, -1, 9, "FIRST", "SECOND"},
    };
    // One changed leaf is enough to turn the result from 138 into 9, whichever leaf it is. A leaf
    // not chosen is copied and keeps its lower case, so the output also shows that a change to one
    // part leaves its neighbour alone.
    for (const auto &c : cases) {
        sink s;
        s.what = c.what;
        s.change_part = c.change_part;
        vstring reason;
        EXPECT_EQ(convert(text, &s, &reason), c.result) << c.change_part;
        const auto b = boundaries(s.out);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_NE(s.out.find("\n--" + b[0] + "\n\n" + c.first + "\n\n--" + b[0] + "\n\n" + c.second + "\n\n--" +
                             b[0] + "--\n"),
                  std::string::npos)
            << s.out;
    }
}

// Each failure with its reason: the writer failing at the first line that
// starts with `at`, or the reader failing at its read number `read`.
TEST(Convert, FailuresAndTheirReasons) {
    // The first part here is itself a multipart, so its marker is written by da_convert and not by
    // the callback. That gives the same failing line two reasons: "marker" from the callback with
    // two_texts, "Error writing outer marker" with this text.
    const std::string nested =
        "Content-Type: multipart/mixed; boundary=a\n\n"
        "--a\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\ninner\n--b--\n"
        "--a--\n";
    struct Case {
        std::string text;
        const char *at;  // the writer fails on the first line starting so (null: never)
        int read;        // the reader fails on this read (-1 never)
        action what;
        rp_replyval result;
        const char *reason;
    } cases[] = {
        {two_texts, "Content-type: multipart", -1, action::copy, 176, "Error writing header to output routines"},
        {two_texts, "Subject: mp", -1, action::copy, 176, "Error writing header to output routines"},
        {two_texts, "Content-type: text/plain\n", -1, action::copy, 176, "Error writing line to output routines"},
        {two_texts, "B\n", -1, action::copy, 176, "Error copying message body to output"},
        {two_texts, "--Boundary_(ID_", -1, action::copy, 176, "marker"},
        {nested, "\n", -1, action::copy, 176, "Error writing line to output routines"},
        {nested, "--Boundary_(ID_", -1, action::copy, 176, "Error writing outer marker"},
        {two_texts, nullptr, 8, action::copy, 168, "Error copying message body to output"},
        {two_texts, nullptr, 8, action::skip, 168, "Unexpected error when moving up a level"},
        {two_texts, nullptr, 4, action::copy, 168, "Unexpected error when moving down a level"},
        {two_texts, nullptr, 0, action::copy, 168, ""},
        {two_texts, nullptr, -1, action::fail, 224, "callback says no"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.at ? c.at : "-") + " / read " + std::to_string(c.read) + " / " + c.reason);
        int fail_at = -1;
        if (c.at) {
            // A first run without failures finds which output line to fail. Its boundaries differ
            // from those of the second run, but the line positions do not. The probe uses the
            // default action, copy, so a row that names a line in `at` must use copy too.
            sink probe;
            vstring reason;
            ASSERT_EQ(convert(c.text, &probe, &reason), 138);
            std::istringstream in(probe.out);
            int n = 0;
            // The line number found here is compared with the sink's count of write calls, so the
            // two agree only while each call writes one whole line. getline removes the line feed;
            // putting it back lets "\n" match nothing but an empty line.
            for (std::string line; std::getline(in, line); ++n)
                if ((line + "\n").compare(0, std::strlen(c.at), c.at) == 0) {
                    fail_at = n;
                    break;
                }
            ASSERT_GE(fail_at, 0);
        }
        sink s;
        s.fail_at = fail_at;
        s.what = c.what;
        vstring reason;
        EXPECT_EQ(convert(c.text, &s, &reason, 0, 0, c.read), c.result);
        // convert sets the length of the reason to 0 before each run, so the empty reason expected
        // for read 0 is not just one left from before.
        EXPECT_EQ(reason_text(reason), c.reason);
    }
    // The digest routines take any header: their reason has no way to occur.
}

// A failing reader or writer at every position: never a success, never a
// crash, always a reason unless the message itself could not be entered.
TEST(Convert, EveryFailurePositionFails) {
    sink probe;
    vstring reason;
    ASSERT_EQ(convert(two_texts, &probe, &reason), 138);
    // probe.lines is the number of write calls in a run that succeeds, so this loop fails each of
    // them once.
    for (int at = 0; at < probe.lines; ++at) {
        sink s;
        s.fail_at = at;
        EXPECT_EQ(convert(two_texts, &s, &reason), 176) << at;
        EXPECT_GT(reason.length, 0) << at;
    }
    // Fifteen reads are the fourteen lines of the text and the one that would find its end. The
    // reason is not checked here because read 0 fails before the message is entered and leaves it
    // empty.
    for (int read = 0; read < 15; ++read) {
        sink s;
        EXPECT_EQ(convert(two_texts, &s, &reason, 0, 0, read), 168) << read;
    }
}

TEST(Convert, LimitsCountByTheirAbsoluteValue) {
    const std::string text =
        "Content-Type: multipart/mixed; boundary=a\n\n"
        "--a\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\ninner\n--b--\n"
        "--a\n\nlast\n--a--\n";
    for (int32_t limit : {1, 2, 3}) {
        sink plus, minus;
        vstring reason;
        // Limits of both signs are compared by result, number of calls and number of boundaries;
        // the outputs themselves would differ in any case, as each run makes new boundaries.
        const rp_replyval a = convert(text, &plus, &reason, limit, limit);
        const rp_replyval b = convert(text, &minus, &reason, -limit, -limit);
        EXPECT_EQ(a, b) << limit;
        EXPECT_EQ(plus.calls.size(), minus.calls.size()) << limit;
        EXPECT_EQ(boundaries(plus.out).size(), boundaries(minus.out).size()) << limit;
    }
}

TEST(Convert, NullMarkerWritesNothingAndBoundaryMarkerWritesTheBoundary) {
    sink s;
    EXPECT_EQ(da_null_do_marker(nullptr, &s, write_line), 9);
    EXPECT_EQ(s.out, "");
    da_do_marker_context m;
    m.marker = TRUE;
    m.preblank = FALSE;
    initstrings(&m.boundary_marker_raw, "Boundary_(ID_x)");
    EXPECT_EQ(da_boundary_do_marker(&m, &s, write_line), 9);
    m.preblank = TRUE;
    EXPECT_EQ(da_boundary_do_marker(&m, &s, write_line), 9);
    m.marker = FALSE;
    EXPECT_EQ(da_boundary_do_marker(&m, &s, write_line), 9);
    // The text is the sum of the three calls: two boundary lines, each after an empty line even
    // though preblank was FALSE at first, and one more empty line at the end.
    EXPECT_EQ(s.out, "\n--Boundary_(ID_x)\n\n--Boundary_(ID_x)\n\n");
    sink failing;
    // The first write succeeds and the second fails, so the marker routine has to check its later
    // writes too and hand back the writer's own value.
    failing.fail_at = 1;
    m.marker = TRUE;
    EXPECT_EQ(da_boundary_do_marker(&m, &failing, write_line), 176);
}

// ---- the edit reader ----------------------------------------------------------------

struct lines_source {
    std::vector<std::string> lines;
    size_t next = 0;
    int fail_at = -1;
};

rp_replyval lines_read(void *context, bigvstring *line, da_flags *flags) {
    auto *s = static_cast<lines_source *>(context);
    // A failed read does not advance next, so reading again fails again. The default of -1 never
    // matches.
    if (static_cast<int>(s->next) == s->fail_at) return 168;
    if (s->next >= s->lines.size()) return 139;
    biginitstrings(line, s->lines[s->next].c_str());
    *flags = s->next % 2 ? DA_FLAG_NO_LINE_BREAK : 0;  // passed through as read
    ++s->next;
    return 9;
}

// An edit list from (line, text) pairs; a null text deletes the line.
vstringl *edit_list(const std::vector<std::pair<int, const char *>> &edits) {
    vstringl *first = nullptr, *last = nullptr;
    for (const auto &[n, text] : edits) {
        vstringl *cell = nullptr;
        new_vstringl_cache(&cell);
        cell->link = nullptr;
        cell->prev = last;
        // The line number is stored in the pointer itself, not pointed to. A length of -1 marks a
        // deletion, so an empty text would still be an insertion. The caller owns the cells.
        cell->index = reinterpret_cast<void *>(static_cast<intptr_t>(n));
        if (text)
            initstrings(&cell->val, text);
        else
            cell->val.length = -1;
        (last ? last->link : first) = cell;
        last = cell;
    }
    return first;
}

size_t length_of(const vstringl *l) {
    size_t n = 0;
    for (; l; l = l->link) ++n;
    return n;
}

TEST(Weave, EditsApplyInOrder) {
    struct Case {
        std::vector<std::pair<int, const char *>> edits;
        const char *output;  // lines joined by ","
        size_t left;         // cells still in the list at the end
    } cases[] = {
        {{{3, "ins"}, {5, nullptr}}, "L0,L1,L2,ins,L3,L4,L6", 0},
        {{}, "L0,L1,L2,L3,L4,L5,L6", 0},
        {{{0, "a"}, {0, "b"}, {0, nullptr}}, "a,b,L1,L2,L3,L4,L5,L6", 0},
        {{{2, nullptr}, {2, "dropped"}, {2, nullptr}, {3, "c"}}, "L0,L1,c,L3,L4,L5,L6", 0},
        {{{6, nullptr}}, "L0,L1,L2,L3,L4,L5", 0},
        {{{1, nullptr}, {2, nullptr}}, "L0,L3,L4,L5,L6", 0},
        {{{6, "end"}, {9, "beyond"}, {12, nullptr}}, "L0,L1,L2,L3,L4,L5,end,L6", 2},
    };
    for (bool wipe : {false, true}) {
        for (const auto &c : cases) {
            lines_source src;
            for (int i = 0; i < 7; ++i) src.lines.push_back("L" + std::to_string(i));
            vstringl *list = edit_list(c.edits);
            da_weave_context w;
            da_weave_init(&w, list, wipe);
            std::string out;
            bigvstring line;
            da_flags flags = 0;
            rp_replyval s;
            while ((s = da_weave_convert(&w, &line, &flags, &src, lines_read)) < 128) {
                const std::string text(line.body, static_cast<size_t>(line.length));
                // Inserted lines are told from read ones by their first letter, so no edit text
                // may start with "L". They must have flags 0: "end" comes right after L5, which
                // was read with the flag set, and would show a value carried over.
                const bool inserted = text[0] != 'L';
                const int number = inserted ? -1 : std::stoi(text.substr(1));
                EXPECT_EQ(flags, inserted ? 0 : (number % 2 ? DA_FLAG_NO_LINE_BREAK : 0)) << text;
                out += (out.empty() ? "" : ",") + text;
            }
            EXPECT_EQ(s, 139);
            EXPECT_EQ(out, c.output);
            EXPECT_EQ(length_of(w.line_list), c.left);
            // The count covers lines read from the source, deleted ones included, and leaves out
            // inserted ones.
            EXPECT_EQ(w.line_count, 7);
            // With wipe the reader disposes of cells as it passes them, so `list` may no longer be
            // used and only the rest, in w.line_list, is still to be released. Without wipe
            // w.line_list merely points into the caller's list, which is then released as a whole.
            if (wipe) {
                dispose_vstringl_list(&w.line_list);  // the cells never reached
            } else {
                EXPECT_EQ(length_of(list), c.edits.size());  // the caller's cells stay whole
                dispose_vstringl_list(&list);
            }
        }
    }
}

TEST(Weave, FailedDeletionReadDropsTheCell) {
    lines_source src;
    src.lines = {"L0", "L1", "L2"};
    src.fail_at = 1;
    vstringl *list = edit_list({{1, nullptr}, {2, "x"}});
    da_weave_context w;
    da_weave_init(&w, list, TRUE);
    bigvstring line;
    da_flags flags;
    EXPECT_EQ(da_weave_convert(&w, &line, &flags, &src, lines_read), 9);
    // To delete L1 the reader must first read it, and that read fails. The deletion cell is gone
    // all the same, leaving only the one for "x", while line_count stays at 1 because no second
    // line was read.
    EXPECT_EQ(da_weave_convert(&w, &line, &flags, &src, lines_read), 168);
    EXPECT_EQ(length_of(w.line_list), 1u);
    EXPECT_EQ(w.line_count, 1);
    dispose_vstringl_list(&w.line_list);
}

}  // namespace
