// header_handle_test.cc - header handles: the interface's header-type
// codes against the header model's labels, building, deleting and
// disposing of handles, the lines a caller's routine gets, and on site-a
// a header written into a submission and a dequeued message's header read
// into a handle, both checked against Python's email reading the queue
// files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/header_handle_internal.h"
#include "api/queued_text.h"
#include "api/seams.h"
#include "api/site_messages.h"
#include "vorl/api/header.h"
#include "vorl/enqueue/text.h"
#include "vorl/header/model.h"
#include "vorl/status.h"

namespace {

using vorl::test::fact;
using vorl::test::Facts;

// Codes in the interface's numbering, which index the handle directly. They are not the model's
// he_ values; the two tables in vorl:: translate between them.
constexpr int kSubject = 151, kReceived = 114, kTo = 153, kFrom = 63, kComments = 19;

// The unsigned char parameter matters, as tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The lines of one code, in list order.
std::vector<std::string> lines_of(api_header_handle h, int code) {
    // A handle is an array indexed by code, and each entry heads a linked list of lines. A null
    // handle counts as having no lines.
    std::vector<std::string> out;
    if (h == nullptr) return out;
    for (const api_header_line *l = h[code]; l != nullptr; l = l->next) {
        // The stored length and the terminator must agree, which also rules out a zero byte inside
        // a line.
        EXPECT_EQ(static_cast<size_t>(l->length), strlen(l->line));
        out.emplace_back(l->line, static_cast<size_t>(l->length));
    }
    return out;
}

// Every code with lines: code -> lines.
std::map<int, std::vector<std::string>> all_lines(api_header_handle h) {
    // Codes without lines are left out, so one comparison of the maps also proves that no
    // unexpected code was filled.
    std::map<int, std::vector<std::string>> out;
    for (int code = 0; code < VORL_HEADER_TYPES; ++code)
        if (std::vector<std::string> l = lines_of(h, code); !l.empty()) out[code] = l;
    return out;
}

int32_t add(api_header_handle *h, int code, const std::string &value) {
    return VORLaddHeaderLine(h, code, value.data(), static_cast<int>(value.size()));
}

// A long value of numbered words: a lost, repeated or split word shows.
std::string words(size_t length) {
    // The length must be at least 1. A word and its blank take 9 characters, so 20,000 gives 2,222
    // whole words and a last "w0". When the cut falls on a blank it becomes "x", as in words(18),
    // so the value does not end in a blank that could be lost.
    std::string out;
    for (int i = 0; out.size() < length; ++i) {
        char word[16];
        snprintf(word, sizeof word, "w%07d ", i);
        out += word;
    }
    out.resize(length);
    if (out.back() == ' ') out.back() = 'x';
    return out;
}

// Splits at any white space, so two texts that differ only in their folding or in the number of
// blanks compare equal.
std::vector<std::string> split_words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(ApiHeaderTypes, TheCodesNumberEveryModelTypeOnce) {
    std::set<int> codes;
    for (int t = 0; t < HE_LINE_TYPES; ++t) {
        const int code = vorl::he_line_type_to_api[t];
        ASSERT_LT(code, VORL_HEADER_TYPES);
        codes.insert(code);
        // The second table must undo the first, so no two model types can share a code.
        EXPECT_EQ(vorl::api_to_he_line_type[code], t);
        const char *name = vorl::api_header_type_names[code];
        // Types from here up have no label of their own, so their codes must have no name either.
        if (t >= HE_KNOWN_LABELS) {
            EXPECT_EQ(name, nullptr) << "code " << code;
            continue;
        }
        ASSERT_NE(name, nullptr) << "type " << t;
        const std::string label(he_text_labels[t].body, static_cast<size_t>(he_text_labels[t].length));
        // The model's label includes the colon and the interface's name does not. Case is ignored,
        // as the two may be spelled differently.
        EXPECT_EQ(lower(name) + ":", lower(label)) << "code " << code;
    }
    // The loop keeps the codes below VORL_HEADER_TYPES, so reaching this many different ones means
    // that none is left out.
    EXPECT_EQ(codes.size(), static_cast<size_t>(VORL_HEADER_TYPES)) << "a permutation";
    EXPECT_EQ(vorl::he_line_type_to_api[he_other], vorl::kApiOtherLabels);
    EXPECT_EQ(vorl::he_line_type_to_api[he_xother], vorl::kApiOtherX);
    EXPECT_EQ(vorl::he_line_type_to_api[he_contentother], vorl::kApiOtherContent);
    // A few codes as the numbering fixes them.
    for (auto [code, name] : {std::pair{0, "A1-format"}, {kSubject, "Subject"}, {kReceived, "Received"},
                              {504, "X-Disclaim-Comment"}, {365, "Prev-Resent-date"}})
        EXPECT_STREQ(vorl::api_header_type_names[code], name);
}

TEST(ApiHeaderHandle, AddingDeletingAndDisposing) {
    api_header_handle h = nullptr;
    EXPECT_EQ(add(&h, kSubject, "hello"), VORL__OK);
    ASSERT_NE(h, nullptr) << "the first line makes the array";
    EXPECT_EQ(lines_of(h, kSubject), std::vector<std::string>{"Subject: hello"});
    // "Subject: " is 9 characters and "hello" 5; the terminator is not counted.
    EXPECT_EQ(h[kSubject]->length, 14);
    // Under 223 and 183 the value brings its own label and is kept as it stands, whereas a code
    // such as kSubject gets its label put in front.
    EXPECT_EQ(add(&h, 223, "X-Thing: as given"), VORL__OK);
    EXPECT_EQ(add(&h, 183, "Odd-label: whole"), VORL__OK);
    EXPECT_EQ(add(&h, kSubject, "second"), VORL__OK);
    // A length of 0 or less gives an empty value: the text is not used and the pointer may be
    // null. A line is still added, with nothing after its label.
    EXPECT_EQ(VORLaddHeaderLine(&h, kComments, "ignored", 0), VORL__OK);
    EXPECT_EQ(VORLaddHeaderLine(&h, kComments, nullptr, -3), VORL__OK);
    // The underscore form, and a value whose line breaks would make more
    // header lines: they are kept as blanks.
    std::string injected("a\r\nBcc: evil@example.com\n\0z", 27);
    // Only the low 16 bits of a descriptor's length count, so 27 + 65,536 still means 27
    // characters. The 27 takes in the zero byte and the "z" after it.
    api_descriptor d{injected.data(), static_cast<uint32_t>(injected.size()) + 0x10000};
    EXPECT_EQ(VORL_add_header_line(&h, kTo, &d), VORL__OK);
    // The carriage return, both line feeds and the zero byte each became one blank, hence the
    // double blanks in the To line. Lines under one code keep the order in which they were added.
    const std::map<int, std::vector<std::string>> want = {
        {kComments, {"Comments: ", "Comments: "}},
        {kSubject, {"Subject: hello", "Subject: second"}},
        {kTo, {"To: a  Bcc: evil@example.com  z"}},
        {183, {"Odd-label: whole"}},
        {223, {"X-Thing: as given"}},
    };
    EXPECT_EQ(all_lines(h), want);

    // Codes outside 0 to 504 and bad descriptors change nothing.
    api_descriptor invalid{nullptr, 4};
    // The last code is 65,687. Cut to 16 bits it would be Subject, so this shows that a code,
    // unlike a descriptor's length, is judged whole.
    for (int code : {505, -1, 65536 + kSubject}) {
        EXPECT_EQ(add(&h, code, "x"), VORL__HEANOTKNW) << code;
        EXPECT_EQ(VORL_add_header_line(&h, code, &d), VORL__HEANOTKNW) << code;
        EXPECT_EQ(VORL_delete_header_line(h, code, nullptr), VORL__HEANOTKNW) << code;
    }
    EXPECT_EQ(VORL_add_header_line(&h, 999, &invalid), VORL__INVSTRDES) << "the descriptor first";
    // A refused first line must not make the array either.
    api_header_handle none = nullptr;
    EXPECT_EQ(add(&none, 505, "x"), VORL__HEANOTKNW);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(all_lines(h), want);

    // With a null last argument the whole list under the code goes, here both Subject lines.
    EXPECT_EQ(VORLdeleteHeaderLine(h, kSubject, nullptr), VORL__OK);
    EXPECT_EQ(VORLdeleteHeaderLine(h, kSubject, nullptr), VORL__OK) << "an empty list";
    EXPECT_EQ(VORL_delete_header_line(nullptr, kSubject, nullptr), VORL__OK) << "a null handle";
    std::map<int, std::vector<std::string>> left = want;
    left.erase(kSubject);
    EXPECT_EQ(all_lines(h), left);

    EXPECT_EQ(VORL_dispose_header(&h), VORL__OK);
    // Disposing clears the caller's pointer, which makes a second dispose harmless and lets the
    // next added line begin a new header.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(VORLdisposeHeader(&h), VORL__OK) << "a null handle";
    EXPECT_EQ(add(&h, kSubject, "again"), VORL__OK) << "a new header";
    EXPECT_EQ(all_lines(h), (std::map<int, std::vector<std::string>>{{kSubject, {"Subject: again"}}}));
    VORLdisposeHeader(&h);
}

// What VORL_output_header hands the routine.
std::vector<std::string> g_output;
// How many more calls collect may take before it asks to stop. The routine gets no argument for
// state of its own, so this and g_output are shared by the process and reset by output.
int g_calls_left = 0;
// With 3 calls left it returns 3, 3 and then 2. The values are odd and even, and not 1 and 0, so
// that a test of the low bit is told apart from a test for zero.
int collect(const char *text, int length) {
    g_output.emplace_back(text, static_cast<size_t>(length));
    return --g_calls_left > 0 ? 3 : 2;  // low bit: go on
}

// The default number of calls is too large to be reached, so the routine then never asks to stop.
std::vector<std::string> output(api_header_handle h, int calls = 1 << 30, int32_t *status = nullptr) {
    g_output.clear();
    g_calls_left = calls;
    const int32_t s = VORLoutputHeader(h, collect);
    if (status != nullptr) *status = s;
    return g_output;
}

TEST(ApiHeaderHandle, OutputLinesInTheModelsOrderFolded) {
    api_header_handle h = nullptr;
    // Starts at a value that is not the expected one, so the status seen below must come from the
    // call.
    int32_t status = -1;
    EXPECT_EQ(output(nullptr, 10, &status), std::vector<std::string>{});
    EXPECT_EQ(status, VORL__OK);

    add(&h, kSubject, "hello");
    add(&h, 223, "X-Thing: as given");
    add(&h, kTo, "a@site-a.example");
    add(&h, kFrom, "b@site-a.example");
    const std::string long_value = words(20000);
    add(&h, kComments, long_value);
    const std::vector<std::string> out = output(h, 1 << 30, &status);
    EXPECT_EQ(status, VORL__OK);
    // The fields one after the other in the model's output order; the long
    // one folded at 80 into lines that continue with a blank.
    std::vector<std::string> fields;
    // Puts the folded lines together again. A continuation is added with its leading blank, so an
    // unbroken field gets back its exact size; a continuation with no field before it is an error.
    for (const std::string &line : out) {
        EXPECT_LE(line.size(), 80u) << line;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        if (!line.empty() && line[0] == ' ') {
            ASSERT_FALSE(fields.empty());
            fields.back() += line;
        } else {
            fields.push_back(line);
        }
    }
    // The rank is the position in he_output_order. Sorting the pairs by it gives the expected
    // order without writing that order down here.
    auto rank = [](he_line_types t) { return std::find(he_output_order, he_output_order + HE_LINE_TYPES, t) - he_output_order; };
    std::vector<std::pair<long, std::string>> expected = {
        {rank(he_subject), "Subject: hello"},
        {rank(he_xother), "X-Thing: as given"},
        {rank(he_to), "To: a@site-a.example"},
        {rank(he_from), "From: b@site-a.example"},
        {rank(he_comments), "Comments: " + long_value},
    };
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(fields.size(), expected.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        // Equal words show that the content and its order survived; the equal size below shows
        // that folding neither added nor dropped a blank.
        EXPECT_EQ(split_words(fields[i]), split_words(expected[i].second)) << "field " << i;
        EXPECT_EQ(fields[i].size(), expected[i].second.size()) << "nothing lost or added in field " << i;
    }

    // A routine that asks to stop on its first call gets no second.
    EXPECT_EQ(output(h, 1, &status).size(), 1u);
    EXPECT_EQ(status, VORL__NO);
    // The Comments field alone needs more than 250 lines at 80 characters, so stopping after 3 is
    // a real interruption, reported as VORL__NO.
    EXPECT_EQ(output(h, 3, &status).size(), 3u);
    EXPECT_EQ(status, VORL__NO);
    VORL_dispose_header(&h);
}

// ---- on site-a ----

class ApiHeaderSite : public vorl::test::SiteMessages {
  protected:
    // Returns a value, so it cannot use ASSERT. With any other number of files it records the
    // failure and returns empty facts instead of indexing into a missing result.
    Facts the_queued_file() {
        const std::vector<std::string> files = queued();
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1) return {};
        return vorl::test::read_queued(files)[0];
    }
};

// A header written from a handle, as Python's email reads the queue file:
// each field with its label and value, in the model's output order, folded
// within 80 characters, and a 20,000-character value one field whole.
TEST_F(ApiHeaderSite, AWrittenHandleIsTheMessagesHeader) {
    api_header_handle h = nullptr;
    const std::string long_value = words(20000);
    // The fields are added in an order of the test's own, since the file is expected to follow the
    // model's order and not this one.
    add(&h, kComments, long_value);
    add(&h, kSubject, "handles\nBcc: injected@example.com");
    add(&h, 223, "X-Handle-Test: one");
    add(&h, kTo, "root@site-a.example");
    add(&h, kFrom, "sender@site-a.example");
    submit({vorl::test::kSiteUser}, [&](mm_context **c) { ASSERT_EQ(VORL_write_header(c, h), VORL__OK); },
           {"body"});
    VORL_dispose_header(&h);
    const Facts f = the_queued_file();
    // Values are collected in a list per name, so a field that arrived twice would show; the order
    // is kept separately because the map sorts its names.
    std::map<std::string, std::vector<std::string>> seen;
    std::vector<std::string> order;
    for (const auto &[name, value] : vorl::test::header_of(f)) {
        seen[lower(name)].push_back(value);
        order.push_back(lower(name));
    }
    EXPECT_EQ(seen["subject"], std::vector<std::string>{"handles Bcc: injected@example.com"});
    EXPECT_EQ(seen.count("bcc"), 0u) << "a line feed in a value makes no field";
    EXPECT_EQ(seen["x-handle-test"], std::vector<std::string>{"one"});
    EXPECT_EQ(seen["to"], std::vector<std::string>{"root@site-a.example"});
    EXPECT_EQ(seen["from"], std::vector<std::string>{"sender@site-a.example"});
    ASSERT_EQ(seen["comments"].size(), 1u);
    // Compared word by word, because the value was folded in the file and its blanks may differ
    // after unfolding.
    EXPECT_EQ(split_words(seen["comments"][0]), split_words(long_value));
    // Our fields in the output order of the header model.
    auto rank = [](he_line_types t) { return std::find(he_output_order, he_output_order + HE_LINE_TYPES, t) - he_output_order; };
    std::vector<std::pair<long, std::string>> want = {{rank(he_comments), "comments"}, {rank(he_subject), "subject"},
                                                      {rank(he_xother), "x-handle-test"}, {rank(he_to), "to"},
                                                      {rank(he_from), "from"}};
    std::sort(want.begin(), want.end());
    std::vector<std::string> ours;
    // Fields that did not come from the handle are passed over, so only the relative order of
    // these five is checked.
    for (const std::string &name : order)
        if (std::any_of(want.begin(), want.end(), [&](const auto &w) { return w.second == name; })) ours.push_back(name);
    std::vector<std::string> want_order;
    for (const auto &w : want) want_order.push_back(w.second);
    EXPECT_EQ(ours, want_order);
    // This looks at the lines as they stand in the file, since the parsed values above no longer
    // show where they were folded.
    for (const std::string &line : vorl::test::split_on(fact(f, "header_text"), '\n'))
        EXPECT_LE(line.size(), 80u) << line.substr(0, 100);
}

// The count is static and is not reset, so the refusal comes once in a process, on the third piece
// handed over. The value 169 is returned only so that the test can recognise it behind
// rpvaluetoerror.
rp_replyval refuse_third_piece(mm_context *context, const bigvstring *text, da_flags flags) {
    static int pieces = 0;
    return ++pieces == 3 ? 169 : mmc_bigwtxt(context, text, flags);
}

TEST_F(ApiHeaderSite, WritingNeedsASubmissionAndReportsItsFailure) {
    api_header_handle h = nullptr;
    // Four fields, so that the write goes on long enough to meet the refused third piece.
    for (int code : {kSubject, kTo, kFrom, kComments}) add(&h, code, "x@site-a.example");
    EXPECT_EQ(VORL_write_header(nullptr, h), VORL__BADCONTEXT);
    mm_context *none = nullptr;
    EXPECT_EQ(VORLwriteHeader(&none, h), VORL__BADCONTEXT);
    ASSERT_EQ(VORLstartMessageEnvelope(&ctx_, "", 0, "a@site-a.example", 16), VORL__OK);
    ASSERT_EQ(VORLaddRecipient(&ctx_, "root@site-a.example", 19, nullptr, 0), VORL__OK);
    ASSERT_EQ(VORL_start_message_header(&ctx_), VORL__OK);
    EXPECT_EQ(VORL_write_header(&ctx_, nullptr), VORL__OK) << "a null handle writes nothing";
    // Set only after the write with a null handle, so the counting begins with the write under
    // test.
    vorl::write_piece = refuse_third_piece;
    EXPECT_EQ(VORL_write_header(&ctx_, h), rpvaluetoerror(169));
    // The pointer is shared by the process, so it goes back as soon as the one refused write is
    // over.
    vorl::write_piece = mmc_bigwtxt;
    VORL_dispose_header(&h);
}

// A dequeued message's header read into a handle: under each code the
// lines Python's email finds in the queue file, labelled as the model
// labels them; an unknown X- label whole under 223; the read position at
// the body afterwards.  Written back into a new submission, the same
// fields arrive.
TEST_F(ApiHeaderSite, AReadHeaderHoldsWhatPythonFinds) {
    submit({vorl::test::kSiteUser},
           lines({"Received: from a.example by b.example;", "    Tue, 29 Dec 2026 10:00:00 +0000",
                  "Subject: reading", "  into a handle", "X-Unknown-Thing: kept whole", "Content-Weird: also",
                  "Odd-Label: other", "To: root@site-a.example", "Comments: one", "Comments: two"}),
           {"first body line", "second"});
    // Read before the message is fetched, so the expected fields come from the queue file as it
    // was submitted.
    const Facts f = the_queued_file();
    fetch();
    api_header_handle h = nullptr;
    ASSERT_EQ(VORL_read_header(&h_, &h), VORL__OK);
    char line[100];
    // One less than the buffer, which leaves room for the terminator.
    int length = 99;
    ASSERT_EQ(VORLreadLine(&h_, line, &length), VORL__OK);
    EXPECT_STREQ(line, "first body line") << "the read position is at the body";

    // Python's fields filed by their code.
    std::map<int, std::vector<std::string>> want;
    for (const auto &[name, value] : vorl::test::header_of(f)) {
        // Stays -1 when no named code matches, which marks the field as one that belongs under a
        // catch-all code.
        int code = -1;
        for (int c = 0; c < VORL_HEADER_TYPES; ++c)
            if (vorl::api_header_type_names[c] != nullptr && lower(vorl::api_header_type_names[c]) == lower(name))
                code = c;
        if (code >= 0) {
            const int type = vorl::api_to_he_line_type[code];
            // Known fields are expected with the model's spelling of the label, which already ends
            // in its colon, so only a blank is added before the value.
            want[code].push_back(std::string(he_text_labels[type].body, he_text_labels[type].length) + " " + value);
        } else {
            const std::string l = lower(name);
            // The prefix of the unknown label decides: X-Unknown-Thing goes to 223, Content-Weird
            // to 343 and Odd-Label to 183. These lines keep the label as it was written.
            code = l.rfind("x-", 0) == 0 ? 223 : l.rfind("content-", 0) == 0 ? 343 : 183;
            want[code].push_back(name + ": " + value);
        }
    }
    EXPECT_EQ(all_lines(h), want);
    EXPECT_EQ(lines_of(h, 223), std::vector<std::string>{"X-Unknown-Thing: kept whole"});
    // The line break and the two blanks of the folded Subject line have become a single blank.
    EXPECT_EQ(lines_of(h, kSubject), std::vector<std::string>{"Subject: reading into a handle"});
    EXPECT_EQ(lines_of(h, kComments), (std::vector<std::string>{"Comments: one", "Comments: two"}));
    EXPECT_EQ(lines_of(h, kReceived).size(), 2u) << "ours and the engine's own";

    // Back into a submission.
    const std::vector<std::string> first = queued();
    submit({vorl::test::kSiteUser}, [&](mm_context **c) { ASSERT_EQ(VORL_write_header(c, h), VORL__OK); }, {"b"});
    VORL_dispose_header(&h);
    std::vector<std::string> files = queued();
    files.erase(std::remove(files.begin(), files.end(), first[0]), files.end());
    ASSERT_EQ(files.size(), 1u);
    // Values of one name are joined with "|", so both Comments must arrive in order, as
    // "one|two|".
    std::map<std::string, std::string> again, before;
    for (const auto &[name, value] : vorl::test::header_of(vorl::test::read_queued(files)[0]))
        again[lower(name)] += value + "|";
    for (const auto &[name, value] : vorl::test::header_of(f)) before[lower(name)] += value + "|";
    // Received is not compared, because the engine adds a line of its own with each submission and
    // the two files differ there.
    for (const char *name : {"subject", "x-unknown-thing", "content-weird", "odd-label", "to", "comments"})
        EXPECT_EQ(again[name], before[name]) << name;
}

TEST_F(ApiHeaderSite, ReadingNeedsAnOpenMessage) {
    api_header_handle h = nullptr;
    EXPECT_EQ(VORL_read_header(nullptr, &h), VORL__BADCONTEXT);
    api_qu_context *none = nullptr;
    EXPECT_EQ(VORLreadHeader(&none, &h), VORL__BADCONTEXT);
    // A context that exists but has no message open is refused like a missing one.
    api_qu_context bare{};
    api_qu_context *b = &bare;
    EXPECT_EQ(VORLreadHeader(&b, &h), VORL__BADCONTEXT);
    // None of the refused calls made a handle, so there is nothing to dispose of.
    EXPECT_EQ(h, nullptr);
}

}  // namespace
