// return_message_test.cc - sending a dequeued message back to its sender
// on site-a: whom the returned message and the postmaster's copy go to
// over the return channel's settings, as a table; the returned message's
// text as Python's email reads it from the queue file (the parts, the
// rejected addresses, the enclosed original with its Return-path and its
// body byte for byte, the header-only copy); the debug lines; the string
// and context rules; and a return that fails, which the caller and the
// operator are told of.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/queued_text.h"
#include "api/return_message_internal.h"
#include "api/site_messages.h"
#include "support/debug_capture.h"
#include "vorl/api/return.h"
#include "vorl/config/master.h"
#include "vorl/queue/dequeue.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::fact;
using vorl::test::Facts;
using vorl::test::split_on;

const std::string kPostmaster = "postmaster@site-a.example", kSender = vorl::test::kSiteSender,
                  kErrors = "errors@site-a.example";
const std::vector<std::string> kBody = {"body one", "  indented body", "", "last line ."};

// The Errors-to line of the original.
enum class errors_to { none, valid, empty_path, refused };

struct Settings {
    int sendpost = 0;
    bool sendhead = false, returnenvelope = false, use_errors_to = false;
};

struct Sent {
    std::string to;                       // the To line's value
    std::vector<std::string> recipients;  // sorted
    bool header_only = false;
    std::string envelope_from;
};

std::ostream &operator<<(std::ostream &out, const Sent &s) {
    out << "{To: " << s.to << "; rcpt";
    for (const std::string &r : s.recipients) out << " " << r;
    return out << (s.header_only ? "; header only" : "") << "; from <" << s.envelope_from << ">}";
}
bool operator==(const Sent &a, const Sent &b) {
    return a.to == b.to && a.recipients == b.recipients && a.header_only == b.header_only &&
           a.envelope_from == b.envelope_from;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The first value of a field of the message (prefix "") or of an
// enclosure ("part.N.").
std::string header_value(const Facts &f, const std::string &name, const std::string &prefix = "") {
    for (const auto &[n, v] : vorl::test::header_of(f, prefix))
        if (lower(n) == lower(name)) return v;
    return "<none>";
}

class ApiReturn : public vorl::test::SiteMessages {
  protected:
    void SetUp() override {
        SiteMessages::SetUp();
        if (HasFatalFailure()) return;
        initstrings(&mm_master_table->return_address, kPostmaster.c_str());
        l_ = mm_lookup_channel("l");
    }

    void apply(const Settings &s) {
        l_->sendpost = s.sendpost;
        l_->sendhead = s.sendhead ? TRUE : FALSE;
        l_->returnenvelope = s.returnenvelope ? 1 : 0;
        mm_master_table->use_errors_to = s.use_errors_to ? TRUE : FALSE;
    }

    // An empty queue but for the original, which is fetched; its header
    // lines are given (the Errors-to line of e added).
    void original(errors_to e, std::vector<std::string> header = {}) {
        if (h_ != nullptr) VORL_dequeue_end(&h_);
        for (const std::string &f : vorl::test::files_below(inst_.queue())) fs::remove(f);
        if (header.empty()) header = {"From: sender@site-a.example", "To: root@site-a.example", "Subject: original"};
        if (e == errors_to::valid) header.push_back("Errors-to: " + kErrors);
        if (e == errors_to::empty_path) header.push_back("Errors-to: <>");
        if (e == errors_to::refused) header.push_back("Errors-to: no-such-domain@@");
        submit({vorl::test::kSiteUser}, lines(header), kBody);
        original_ = queued();
        ASSERT_EQ(original_.size(), 1u);
        original_facts_ = vorl::test::read_queued(original_)[0];
        fetch();
    }

    int32_t give_back(const std::string &from, const api_item_list *items = kItems) {
        return VORLreturnMessage(&h_, "", 0, from.data(), static_cast<int>(from.size()), items);
    }

    // The returned messages: every file of channel l's queue but the
    // original.
    std::vector<Facts> returned() {
        std::vector<std::string> files = queued();
        files.erase(std::remove(files.begin(), files.end(), original_[0]), files.end());
        std::sort(files.begin(), files.end());
        return vorl::test::read_queued(files);
    }

    static Sent sent(const Facts &f) {
        Sent s;
        s.to = header_value(f, "To");
        s.recipients = split_on(fact(f, "recipients"), ',');
        std::sort(s.recipients.begin(), s.recipients.end());
        s.header_only = fact(f, "part.1.type") == "text/plain";
        s.envelope_from = fact(f, "envelope_from");
        return s;
    }

    // What every returned message holds, and the enclosure of a full one.
    void check_text(const Facts &f, const std::string &from) {
        SCOPED_TRACE(header_value(f, "To"));
        EXPECT_EQ(header_value(f, "From"), "VORL Mail Server <" + kPostmaster + ">");
        EXPECT_EQ(header_value(f, "Subject"), "Undeliverable mail: Processing failure");
        EXPECT_NE(header_value(f, "Date"), "<none>");
        EXPECT_EQ(header_value(f, "MIME-version"), "1.0");
        EXPECT_EQ(fact(f, "content_type"), "multipart/mixed");
        const std::string boundary = fact(f, "boundary");
        EXPECT_EQ(boundary.size(), 36u) << boundary;
        EXPECT_EQ(boundary.rfind("Boundary_(ID_", 0), 0u) << boundary;
        ASSERT_EQ(fact(f, "part.count"), "2");
        EXPECT_EQ(fact(f, "part.0.type"), "text/plain");
        EXPECT_EQ(fact(f, "part.0.text"),
                  "These addresses were rejected:\n\n  second@bad.example\n  first@bad.example\n");
        const std::string original_header = fact(original_facts_, "header_text");
        if (fact(f, "part.1.type") == "message/rfc822") {
            EXPECT_EQ(fact(f, "enclosed.body"), fact(original_facts_, "body")) << "the body byte for byte";
            const std::vector<std::string> enclosed = split_on(fact(f, "enclosed.header"), '\n');
            ASSERT_FALSE(enclosed.empty());
            if (from != "<>") {
                EXPECT_EQ(enclosed[0], from.empty() ? "Return-path:" : "Return-path: " + from);
            }
            EXPECT_EQ(header_value(f, "Subject", "part.1."), "original");
        } else {
            ASSERT_EQ(fact(f, "part.1.type"), "text/plain");
            const std::string text = fact(f, "part.1.text");
            EXPECT_NE(text.find("Subject: original\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("body one"), std::string::npos) << "no body in the header-only copy";
        }
    }

    static const api_item_list kItems[];
    mm_channel *l_ = nullptr;
    std::vector<std::string> original_;
    Facts original_facts_;
};

const char kFirst[] = "first@bad.example", kSecond[] = "second@bad.example";
const api_item_list ApiReturn::kItems[] = {{1, const_cast<char *>(kFirst), 0, sizeof kFirst - 1},
                                           {0, const_cast<char *>(kSecond), 7, sizeof kSecond - 1},
                                           {0, nullptr, 0, 99},
                                           {0, const_cast<char *>(kFirst), 0, 3}};

TEST_F(ApiReturn, WhoGetsTheReturnedMessage) {
    struct Row {
        const char *what;
        Settings settings;
        std::string from;
        errors_to errors;
        std::vector<Sent> want;
    };
    // The postmaster's address is an alias of root's.
    const std::string pm = kPostmaster, root = vorl::test::kSiteUser, s = kSender, e = kErrors, none = "";
    const std::vector<Row> rows = {
        {"never", {0}, s, errors_to::none, {{s, {s}, false, none}}},
        {"on error, the original goes", {1}, s, errors_to::none, {{s, {s}, false, none}}},
        {"copy", {2}, s, errors_to::none, {{pm + ", " + s, {root, s}, false, none}}},
        {"copy from the postmaster itself", {2}, pm, errors_to::none, {{pm, {root}, false, none}}},
        {"controlled, header only, postmaster envelope",
         {3, true, true},
         s,
         errors_to::none,
         {{s, {s}, false, pm}, {pm + ", " + s, {root}, true, pm}}},
        {"always, header only", {4, true}, s, errors_to::none, {{s, {s}, false, none}, {pm + ", " + s, {root}, true, none}}},
        {"<> with copy: nothing", {2}, "<>", errors_to::none, {}},
        {"<> always: the postmaster alone", {4, true, true}, "<>", errors_to::none, {{pm, {root}, false, pm}}},
        {"empty on error: nothing", {1}, none, errors_to::none, {}},
        {"empty always", {4}, none, errors_to::none, {{pm, {root}, false, none}}},
        {"Errors-to counts", {0, false, false, true}, s, errors_to::valid, {{e, {e}, false, none}}},
        {"Errors-to does not count", {0}, s, errors_to::valid, {{s, {s}, false, none}}},
        {"Errors-to with an empty from", {0, false, false, true}, none, errors_to::valid, {{e, {e}, false, none}}},
        {"Errors-to <> with copy: nothing", {2, false, false, true}, s, errors_to::empty_path, {}},
        {"Errors-to <> always", {4, false, false, true}, s, errors_to::empty_path, {{pm, {root}, false, none}}},
        {"Errors-to <> uncounted", {0}, s, errors_to::empty_path, {{s, {s}, false, none}}},
        {"Errors-to refused: from", {2, false, false, true}, s, errors_to::refused, {{pm + ", " + s, {root, s}, false, none}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        apply(r.settings);
        original(r.errors);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(give_back(r.from), VORL__OK);
        const std::vector<Facts> files = returned();
        std::vector<Sent> got;
        for (const Facts &f : files) {
            got.push_back(sent(f));
            check_text(f, r.from);
        }
        // Files sort by name, not by time: compare as sets.
        auto order = [](const Sent &a, const Sent &b) { return a.header_only < b.header_only; };
        std::sort(got.begin(), got.end(), order);
        std::vector<Sent> want = r.want;
        std::sort(want.begin(), want.end(), order);
        EXPECT_EQ(got, want);
    }
}

// The Return-path of the enclosed header: added in front, kept when it
// already names the sender (without regard to case), replacing one of
// "<>", none for "<>".  "stored" stands for the original's line as the
// queue file holds it.
TEST_F(ApiReturn, TheEnclosedHeadersReturnPath) {
    struct Row {
        std::string existing, from;
        std::vector<std::string> want;  // the enclosure's Return-path lines
    };
    const std::string s = kSender;
    const std::vector<Row> rows = {
        {"", s, {s}},
        {"<>", s, {s}},
        {"<Sender@Site-A.example>", "<sender@site-a.example>", {"stored"}},
        {"<other@site-a.example>", s, {s, "stored"}},
        {"<other@site-a.example>", "<>", {"stored"}},
    };
    apply({4});
    for (const Row &r : rows) {
        SCOPED_TRACE(r.existing + " / " + r.from);
        std::vector<std::string> header = {"Subject: original", "To: root@site-a.example"};
        if (!r.existing.empty()) header.insert(header.begin(), "Return-path: " + r.existing);
        original(errors_to::none, header);
        ASSERT_FALSE(HasFatalFailure());
        const std::string stored = header_value(original_facts_, "Return-path");
        // The stored original keeps the line, or there is nothing to test.
        if (!r.existing.empty()) {
            ASSERT_EQ(lower(stored), lower(r.existing));
        }
        EXPECT_EQ(give_back(r.from), VORL__OK);
        const std::vector<Facts> files = returned();
        ASSERT_EQ(files.size(), 1u);
        std::vector<std::string> paths, want;
        for (const std::string &line : split_on(fact(files[0], "enclosed.header"), '\n'))
            if (line.rfind("Return-path: ", 0) == 0) paths.push_back(line.substr(13));
        for (const std::string &w : r.want) want.push_back(w == "stored" ? stored : w);
        EXPECT_EQ(paths, want);
    }
}

TEST_F(ApiReturn, TheDebugLines) {
    apply({3, true});
    l_->master_debug = TRUE;
    original(errors_to::none);
    vorl::test::debug_capture debug;
    EXPECT_EQ(give_back(kSender), VORL__OK);
    std::vector<std::string> ours;
    const std::vector<std::string> want = {"return_bad_messages called.",
                                           "  Scanning message header.",
                                           "  Adding Return-path:.",
                                           "  Initializing MM for submission.",
                                           "  Initializing message from postmaster.",
                                           "  Returning to: \"" + kSender + "\"",
                                           "  Writing bad address list.",
                                           "  Returning message body.",
                                           "  Also sending header-only copy to postmaster.",
                                           "  Writing bad address list.",
                                           "Message return processing done. Deleting header."};
    for (const std::string &line : split_on(debug.text(), '\n'))
        for (const std::string &w : want)
            if (line.size() >= w.size() && line.compare(line.size() - w.size(), w.size(), w) == 0) {
                ours.push_back(w);
                break;
            }
    EXPECT_EQ(ours, want) << debug.text();
}

// Strings and contexts: nothing is sent for a string that does not fit;
// the caller's addresses stay on their lines; an item's address is a
// whole pointer; an empty item list gives an empty list of addresses.
TEST_F(ApiReturn, StringsItemsAndContexts) {
    apply({0});
    original(errors_to::none);
    api_qu_context *none = nullptr, bare{}, *b = &bare;
    for (api_qu_context **h : {static_cast<api_qu_context **>(nullptr), &none, &b})
        EXPECT_EQ(VORLreturnMessage(h, "", 0, kSender.data(), static_cast<int>(kSender.size()), nullptr),
                  VORL__BADCONTEXT);
    const std::string long_channel(33, 'c'), long_from = std::string(242, 'a') + "@site-a.exa";  // 253
    EXPECT_EQ(VORLreturnMessage(&h_, long_channel.data(), 33, kSender.data(), static_cast<int>(kSender.size()),
                                kItems),
              VORL__STRTRUERR);
    EXPECT_EQ(give_back(long_from), VORL__STRTRUERR);
    std::string sender = kSender, channel = "l";
    api_descriptor from{sender.data(), static_cast<uint32_t>(sender.size())}, invalid{nullptr, 1},
        chan{channel.data(), 1};
    EXPECT_EQ(VORL_return_message(&h_, &chan, &invalid, kItems), VORL__INVSTRDES);
    EXPECT_EQ(VORL_return_message(&h_, &invalid, &from, kItems), VORL__INVSTRDES);
    EXPECT_EQ(returned().size(), 0u) << "nothing sent";

    // The underscore form, an unknown channel (the local one's settings),
    // items whose line breaks stay blanks, and a first item without an
    // address.
    const char injected[] = "evil@bad.example\nX-Injected: yes\r\0z";
    const api_item_list items[] = {{0, const_cast<char *>(injected), 0, sizeof injected - 1}, {0, nullptr, 0, 0}};
    std::string unknown = "no_such_channel";
    api_descriptor other{unknown.data(), static_cast<uint32_t>(unknown.size())};
    EXPECT_EQ(VORL_return_message(&h_, &other, &from, items), VORL__OK);
    std::vector<Facts> files = returned();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fact(files[0], "part.0.text"),
              "These addresses were rejected:\n\n  evil@bad.example X-Injected: yes  z\n");
    for (const std::string &f : queued())
        if (f != original_[0]) fs::remove(f);
    // An address far above 4 GiB is read through its whole pointer.
    void *high = mmap(reinterpret_cast<void *>(uintptr_t{1} << 40), 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(high, MAP_FAILED);
    ASSERT_GT(reinterpret_cast<uintptr_t>(high), uintptr_t{0xffffffff});
    memcpy(high, "far@bad.example", 15);
    const api_item_list far[] = {{0, high, 0, 15}, {0, nullptr, 0, 0}};
    EXPECT_EQ(give_back(kSender, far), VORL__OK);
    munmap(high, 4096);
    files = returned();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fact(files[0], "part.0.text"), "These addresses were rejected:\n\n  far@bad.example\n");
    for (const std::string &f : queued())
        if (f != original_[0]) fs::remove(f);
    const api_item_list empty[] = {{0, nullptr, 0, 5}, {0, const_cast<char *>(kFirst), 0, 3}};
    EXPECT_EQ(give_back(kSender, empty), VORL__OK);
    files = returned();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fact(files[0], "part.0.text"), "These addresses were rejected:\n\n");
    EXPECT_EQ(fact(files[0], "enclosed.body"), fact(original_facts_, "body"));
}

// Before the configuration is loaded there is no channel to return by:
// a status, not a crash.
TEST(ApiReturnUnconfigured, NoConfigurationIsNoChannel) {
    ASSERT_EQ(mm_master_table, nullptr);
    qu_context queue{};
    api_qu_context handle{};
    handle.vorl_dq_context = &queue;
    api_qu_context *h = &handle;
    EXPECT_EQ(VORLreturnMessage(&h, "", 0, kSender.data(), static_cast<int>(kSender.size()), nullptr),
              VORL__NOCHANNEL);
}

// The queue reader fails halfway through the body: the return is
// abandoned, nothing is queued, the caller gets the failure and the
// operator is told.
int g_lines = 0;
rp_replyval fail_after_one_line(void *context, bigvstring *line, da_flags *flags) {
    return ++g_lines > 1 ? 170 : quci_rtxt(context, line, flags);
}

TEST_F(ApiReturn, AReturnThatFailsIsReported) {
    apply({2});
    original(errors_to::none);
    vorl::return_body_reader = fail_after_one_line;
    const int32_t status = give_back(kSender);
    vorl::return_body_reader = quci_rtxt;
    EXPECT_EQ(status, rpvaluetoerror(170));
    EXPECT_FALSE(VORL_STATUS_IS_SUCCESS(status));
    EXPECT_EQ(returned().size(), 0u) << "no cut enclosure is sent";
    for (const std::string &f : vorl::test::files_below(inst_.queue())) EXPECT_NE(fs::path(f).extension(), ".tmp");
    const std::optional<std::string> told = operator_.next();
    ASSERT_TRUE(told.has_value());
    EXPECT_NE(told->find("RETURNFAIL, Undeliverable message from <" + kSender + ">"), std::string::npos) << *told;

    // Every addressee refused: the sender cannot be told either.
    apply({0});
    original(errors_to::none);
    const std::string nobody = "no-such-domain@@";
    EXPECT_FALSE(VORL_STATUS_IS_SUCCESS(give_back(nobody)));
    EXPECT_EQ(returned().size(), 0u);
    EXPECT_TRUE(operator_.next().has_value());
}

}  // namespace
