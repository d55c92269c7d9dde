// disposition_test.cc - recording each recipient's outcome on a dequeue
// handle and ending the message through the interface: the outcome table,
// the string rules, and on site-a the three ends of a message (finished
// with its notifications, requeued whole, split), a split that fails, an
// outcome that could not be recorded and a notification that could not be
// queued.
//
// Messages are submitted through the interface's enqueue calls and taken
// from channel l's queue.  What the calls leave is read by independent
// readers only: the queue files by tools/msgfile_reader.py, the
// notifications by tests/peers/dsn_check.py (python3's email), the
// message log by tests/peers/log_line_grammar.py.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/dequeue_internal.h"
#include "e2e/road_kit.h"
#include "support/operator_catcher.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/api/dequeue.h"
#include "vorl/api/enqueue.h"
#include "vorl/api/lifecycle.h"
#include "vorl/api/logging.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/returns.h"
#include "vorl/os/environment.h"
#include "vorl/queue/dequeue.h"
#include "vorl/status.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::read_file;
using vorl::test::run_command;
using vorl::test::shell_quote;
using vorl::test::str;

api_descriptor desc(const std::string &s) { return {const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())}; }

// ---- the outcome lists ----

struct Entry {
    std::string orig, adr, why;
    long status = 0;
    int kind = -1;  // -1: no kind node
    bool operator==(const Entry &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Entry &e) {
    return out << "{" << e.orig << " " << e.adr << " " << e.why << " " << e.status << " " << e.kind << "}";
}

// A list's entries, newest first.
std::vector<Entry> entries(const VORL_return_data *list) {
    std::vector<Entry> out;
    if (list == nullptr) return out;
    const vstringl *o = list->orig_adr, *w = list->why;
    const mm_action_list *k = list->actions;
    for (const vstringl *a = list->adr; a != nullptr; a = a->link) {
        Entry e{o != nullptr ? str(o->val) : "?", str(a->val), w != nullptr ? str(w->val) : "?",
                static_cast<long>(reinterpret_cast<intptr_t>(a->index)), k != nullptr ? k->action : -1};
        out.push_back(e);
        if (o != nullptr) o = o->link;
        if (w != nullptr) w = w->link;
        if (k != nullptr) k = k->link;
    }
    EXPECT_TRUE(o == nullptr && w == nullptr && k == nullptr) << "the chains are of one length";
    return out;
}

// A handle of the caller's, without a queue context.
struct BareHandle {
    api_qu_context *h = static_cast<api_qu_context *>(calloc(1, sizeof(api_qu_context)));
    ~BareHandle() {
        vorl::reset_outcomes(h);
        free(h);
    }
};

// Both name forms of the disposition, with the status numbers.
int32_t dispose(api_qu_context **h, bool camel, int flags, int action, const std::string &adr, const std::string &orig,
                const std::string &why, int s1 = 0, int s2 = 0, int s3 = 0) {
    if (camel)
        return VORLrecipientDisposition2(h, flags, action, adr.data(), static_cast<int>(adr.size()), orig.data(),
                                         static_cast<int>(orig.size()), why.data(), static_cast<int>(why.size()), s1,
                                         s2, s3);
    api_descriptor a = desc(adr), o = desc(orig), w = desc(why);
    return VORL_recipient_disposition2(h, flags, action, &a, &o, &w, s1, s2, s3);
}

// Each action with the flags that send it to a list or nowhere, in both
// forms: the list, the notification kind, the reason and the packed status.
TEST(ApiDisposition, TheTableOfOutcomes) {
    enum List { none, returns, defers };
    struct Row {
        int action, flags;
        std::string why;
        int s1, s2, s3;
        int32_t result;
        List list;
        Entry entry;  // orig and adr are filled in
        int temp, perm;
    };
    const std::string failed = "Message delivery failed";
    const Row rows[] = {
        {1, 4, "", 0, 0, 0, VORL__OK, defers,
         {"", "", "Message delivery failed due to a temporary processing error", 0, -1}, 1, 0},
        {1, 64, "busy", 4, 4, 1, VORL__OK, defers, {"", "", "busy", 4004001, -1}, 1, 0},
        {2, 4, "", 0, 0, 0, VORL__OK, none, {}, 0, 1},
        {2, 12, "", 2, 0, 0, VORL__OK, returns, {"", "", "Message successfully delivered", 2000000, 7}, 0, 1},
        {3, 64, "", 0, 0, 0, VORL__OK, none, {}, 0, 1},
        {3, 68, "", 5, 1, 1, VORL__OK, returns, {"", "", failed, 5001001, 1}, 0, 1},
        {3, 0, "no such user", 5, 1, 1, VORL__OK, returns, {"", "", "no such user", 5001001, 1}, 0, 1},
        {4, 12, "why", 0, 0, 0, VORL__OK, none, {}, 0, 1},
        {5, 8, "", 0, 0, 0, VORL__OK, returns,
         {"", "", "Message relayed to a mail system which does not support delivery confirmation", 0, 9}, 0, 1},
        {5, 4, "", 0, 0, 0, VORL__OK, none, {}, 0, 1},
        {6, 4, "", 0, 0, 0, VORL__OK, returns, {"", "", "Message returned by the postmaster", 0, 2}, 0, 1},
        {6, 64, "", 0, 0, 0, VORL__OK, none, {}, 0, 1},
        {7, 4, "", 1005, 2001, -1, VORL__OK, returns,
         {"", "", "Unable to deliver this message after repeated delivery attempts", 5001999, 3}, 0, 1},
        {8, 12, "why", 0, 0, 0, VORL__BAD, none, {}, 0, 1},
        {0, 12, "why", 0, 0, 0, VORL__BAD, none, {}, 0, 1},
    };
    for (bool camel : {false, true}) {
        for (const Row &r : rows) {
            SCOPED_TRACE((camel ? "camel, action " : "underscore, action ") + std::to_string(r.action) + " flags " +
                         std::to_string(r.flags));
            BareHandle b;
            EXPECT_EQ(dispose(&b.h, camel, r.flags, r.action, "bob@site-a.example", "rfc822;Bob@Site-A.example",
                              r.why, r.s1, r.s2, r.s3),
                      r.result);
            EXPECT_EQ(b.h->temp, r.temp);
            EXPECT_EQ(b.h->perm, r.perm);
            EXPECT_EQ(b.h->lost, 0);
            Entry want = r.entry;
            want.orig = "rfc822;Bob@Site-A.example";
            want.adr = "bob@site-a.example";
            const std::vector<Entry> expected = {want};
            EXPECT_EQ(entries(b.h->return_list), r.list == returns ? expected : std::vector<Entry>{});
            EXPECT_EQ(entries(b.h->defer_list), r.list == defers ? expected : std::vector<Entry>{});
        }
    }
}

// Addresses hold what the reader gives, 252 characters; a reason is cut
// there; a deferral or failure that is refused is marked as lost.
TEST(ApiDisposition, StringsThatDoNotFit) {
    const std::string at252 = std::string(252 - 15, 'a') + "@site-a.example", at253 = "a" + at252;
    const std::string why300(300, 'w');
    BareHandle b;
    for (bool camel : {false, true}) {
        EXPECT_EQ(dispose(&b.h, camel, 4, 3, at252, at252, why300), VORL__STRTRU);
        EXPECT_EQ(dispose(&b.h, camel, 12, 2, at253, "", ""), VORL__STRTRUERR);
        EXPECT_EQ(dispose(&b.h, camel, 12, 2, "x@site-a.example", at253, ""), VORL__STRTRUERR);
    }
    EXPECT_EQ(b.h->lost, 0) << "a success notice refused loses no recipient";
    const Entry cut{at252, at252, why300.substr(0, 252), 0, 1};
    EXPECT_EQ(entries(b.h->return_list), (std::vector<Entry>{cut, cut}));
    EXPECT_EQ(b.h->defer_list, nullptr);

    // Descriptors are checked original address, address, reason.
    const std::string adr = "bob@site-a.example";
    api_descriptor good = desc(adr), invalid{nullptr, 3};
    struct Row {
        int action;
        const api_descriptor *adr, *orig, *why;
    };
    for (const Row &r : {Row{1, &good, &good, &invalid}, Row{3, &invalid, &good, &good}, Row{7, &good, nullptr, &good},
                         Row{6, nullptr, nullptr, nullptr}}) {
        BareHandle h;
        EXPECT_EQ(VORL_recipient_disposition(&h.h, 4, r.action, r.adr, r.orig, r.why), VORL__INVSTRDES);
        EXPECT_EQ(h.h->lost, 1) << "action " << r.action;
        EXPECT_EQ(h.h->return_list, nullptr);
        EXPECT_EQ(h.h->defer_list, nullptr);
    }
    // An outcome that goes nowhere reads no string at all.
    BareHandle nowhere;
    EXPECT_EQ(VORL_recipient_disposition(&nowhere.h, 64, 3, &invalid, &invalid, &invalid), VORL__OK);
    EXPECT_EQ(nowhere.h->lost, 0);

    BareHandle deferred;
    EXPECT_EQ(dispose(&deferred.h, true, 4, 1, at253, "", "later"), VORL__STRTRUERR);
    EXPECT_EQ(deferred.h->lost, 1);
    EXPECT_EQ(deferred.h->temp, 1) << "set before the entry is refused";
    EXPECT_EQ(deferred.h->defer_list, nullptr);
    // Newest first.
    EXPECT_EQ(dispose(&deferred.h, false, 4, 1, "one@site-a.example", "", "1"), VORL__OK);
    EXPECT_EQ(dispose(&deferred.h, true, 4, 1, "two@site-a.example", "", "2"), VORL__OK);
    const std::vector<Entry> list = entries(deferred.h->defer_list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].adr, "two@site-a.example");
    EXPECT_EQ(list[1].adr, "one@site-a.example");
}

TEST(ApiDisposition, EveryCallNeedsAHandle) {
    const std::string text = "x";
    api_descriptor d = desc(text);
    const std::vector<std::pair<const char *, std::function<int32_t(api_qu_context **)>>> calls = {
        {"recipient_disposition2",
         [&](api_qu_context **h) { return VORL_recipient_disposition2(h, 4, 8, &d, &d, &d, 0, 0, 0); }},
        {"recipientDisposition",
         [](api_qu_context **h) { return VORLrecipientDisposition(h, 4, 1, "x", 1, "", 0, "", 0); }},
        {"dequeue_message_end", [&](api_qu_context **h) { return VORL_dequeue_message_end(h, 0, &d); }},
        {"dequeueMessageEnd", [](api_qu_context **h) { return VORLdequeueMessageEnd(h, 1, "x", 1); }},
        {"defer_message", [&](api_qu_context **h) { return VORL_defer_message(h, 1, &d); }},
        {"deferMessage", [](api_qu_context **h) { return VORLdeferMessage(h, 1, "", 0); }},
        {"dequeue_message", VORL_dequeue_message},
        {"dequeueMessage", VORLdequeueMessage},
        {"return", VORL_return},
        {"Return", VORLreturn},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        api_qu_context *none = nullptr;
        EXPECT_EQ(call(&none), VORL__BADCONTEXT);
        EXPECT_EQ(call(nullptr), VORL__BADCONTEXT);
    }
    // A handle without a queue context: nothing to end, and a requeue
    // drops the lists all the same.
    const std::vector<std::pair<const char *, std::function<int32_t(api_qu_context **)>>> ends = {
        {"dequeue_message", VORL_dequeue_message},
        {"Return", VORLreturn},
        {"defer_message", [&](api_qu_context **h) { return VORL_defer_message(h, 1, &d); }},
        {"dequeueMessageEnd", [](api_qu_context **h) { return VORLdequeueMessageEnd(h, 0, "", 0); }},
    };
    for (const auto &[name, call] : ends) {
        SCOPED_TRACE(name);
        BareHandle b;
        ASSERT_EQ(dispose(&b.h, false, 12, 2, "a@site-a.example", "", ""), VORL__OK);
        ASSERT_EQ(dispose(&b.h, false, 4, 1, "b@site-a.example", "", ""), VORL__OK);
        EXPECT_EQ(call(&b.h), VORL__BADCONTEXT);
        if (std::string(name).find("efer") != std::string::npos) {
            EXPECT_EQ(b.h->return_list, nullptr);
            EXPECT_EQ(b.h->defer_list, nullptr);
        }
    }
}

// ---- ending messages on site-a ----

constexpr char kSender[] = "sender@site-a.example";
const std::string kAlice = "alice@site-a.example", kBob = "bob@site-a.example", kCarol = "carol@site-a.example",
                  kDave = "dave@site-a.example", kErin = "erin@site-a.example";
constexpr int kBodyLines = 3;

// A queue file as the independent reader gives it.
struct File {
    std::string path, kind, return_address, envelope_id;
    std::vector<std::pair<std::string, std::string>> recipients;  // address, original
    std::vector<std::string> reasons;                             // the records' texts
};

constexpr char kSummary[] = R"PY(
import json, sys
files = json.load(open(sys.argv[1]))
for name in sorted(files):
    f = files[name]
    e = f["envelope"]
    print("\t".join(["F", name, f["kind"], e.get("return_address", ""), e.get("envelope_id", "")]))
    for r in f["recipients"]:
        print("\t".join(["R", r["address"], r.get("original", "")]))
    for r in f["records"]:
        print("\t".join(["W", r["why"].replace("\n", "|")]))
)PY";

std::vector<File> read_files(const std::vector<std::string> &paths) {
    if (paths.empty()) return {};
    std::string json;
    EXPECT_TRUE(vorl::test::msgfile_read(paths, &json));
    vorl::test::TempDir scratch;
    int status = -1;
    const std::string out = run_command("python3 " + shell_quote(scratch.write("s.py", kSummary)) + " " +
                                            shell_quote(scratch.write("f.json", json)) + " 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<File> files;
    for (const std::string &line : vorl::test::split_on(out, '\n')) {
        const std::vector<std::string> f = vorl::test::split_on(line, '\t');
        if (f.size() == 5 && f[0] == "F") files.push_back({f[1], f[2], f[3], f[4], {}, {}});
        else if (f.size() == 3 && f[0] == "R" && !files.empty()) files.back().recipients.emplace_back(f[1], f[2]);
        else if (f.size() == 2 && f[0] == "W" && !files.empty()) files.back().reasons.push_back(f[1]);
        else if (!line.empty()) ADD_FAILURE() << "summary line: " << line;
    }
    return files;
}

// A notification as tests/peers/dsn_check.py describes it: path=value.
using Notice = std::map<std::string, std::string>;

std::string field(const Notice &n, const std::string &key) {
    const auto it = n.find(key);
    return it == n.end() ? "<none>" : it->second;
}

// The per-recipient blocks of a notice by final recipient: action,
// status, diagnostic code, original recipient.
std::map<std::string, std::vector<std::string>> blocks(const Notice &n) {
    std::map<std::string, std::vector<std::string>> out;
    const int count = std::stoi(field(n, "per_recipient.count") == "<none>" ? "0" : field(n, "per_recipient.count"));
    for (int i = 0; i < count; ++i) {
        const std::string p = "per_recipient." + std::to_string(i) + ".";
        out[field(n, p + "final-recipient")] = {field(n, p + "action"), field(n, p + "status"),
                                                field(n, p + "diagnostic-code"), field(n, p + "original-recipient")};
    }
    return out;
}

class ApiMessageEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        fs::remove(inst_.table() + "/vorl.filter");  // site-a's own rules are not looked at here
        inst_.write_table("option.dat", read_file(inst_.table() + "/option.dat") + "LOG_FILENAME=1\n");
        inst_.set_tailor("VORL_PRIMARY_LOG", log_path());
        setenv("VORL_CHANNEL", "l", 1);  // the program's channel, whose queue it takes
        ASSERT_EQ(VORL_initialize(1), VORL__OK);
        os_environment.queue_cache_mode = 1;  // the directory scan finds the files
        mm_channel *l = mm_lookup_channel("l");
        ASSERT_NE(l, nullptr);
        l->validatelocal = 0;  // the test's users need no accounts
    }
    void TearDown() override {
        if (ctx_ != nullptr) VORL_abort_message(&ctx_);
        if (h_ != nullptr) VORL_dequeue_end(&h_);
        VORL_done();
        unsetenv("VORL_CHANNEL");
    }

    std::string log_path() const { return inst_.log() + "/mail.log_current"; }
    std::string queue_of(const std::string &channel) const { return inst_.queue() + "/" + channel; }

    // Submits a message from kSender to the recipients; notary is their
    // delivery-status word (0: the default).
    void submit(const std::vector<std::string> &to, int32_t notary = 0, const std::string &envelope_id = "",
                bool expand = true) {
        ASSERT_EQ(VORLstartMessageEnvelope(&ctx_, "", 0, kSender, sizeof kSender - 1), VORL__OK);
        if (notary != 0) {
            ASSERT_EQ(VORLsetNotary(&ctx_, notary), VORL__OK);
        }
        if (!envelope_id.empty()) {
            ASSERT_EQ(VORLsetEnvelopeId(&ctx_, envelope_id.data(), static_cast<int>(envelope_id.size())), VORL__OK);
        }
        if (!expand) {
            ASSERT_EQ(VORLaliasNoExpansion(&ctx_), VORL__OK);
        }
        for (const std::string &a : to)
            ASSERT_EQ(VORLaddRecipient(&ctx_, a.data(), static_cast<int>(a.size()), nullptr, 0), VORL__OK) << a;
        ASSERT_EQ(VORL_start_message_header(&ctx_), VORL__OK);
        for (const char *line : {"To: alice@site-a.example", "Subject: outcomes"})
            ASSERT_EQ(VORLwriteLine(&ctx_, line, static_cast<int>(strlen(line))), VORL__OK);
        ASSERT_EQ(VORL_start_message_body(&ctx_), VORL__OK);
        for (int i = 1; i <= kBodyLines; ++i) {
            const std::string line = "body line " + std::to_string(i);
            ASSERT_EQ(VORLwriteLine(&ctx_, line.data(), static_cast<int>(line.size())), VORL__OK);
        }
        ASSERT_EQ(VORL_enqueue_message(&ctx_), VORL__OK);
    }

    // Takes the first message of channel l's queue on a new handle.
    void fetch() {
        if (h_ != nullptr) VORL_dequeue_end(&h_);
        ASSERT_EQ(VORL_dequeue_initialize(&h_), VORL__OK);
        next();
    }
    // The handle's next message: its file, and its recipients with their
    // original addresses.
    void next() {
        char file[253], from[253];
        int file_length = 252, from_length = 252;
        ASSERT_EQ(VORLgetMessage(&h_, file, &file_length, from, &from_length), VORL__OK);
        EXPECT_STREQ(from, kSender);
        file_ = file;
        recipients_.clear();
        char adr[253], orig[253];
        for (int adr_length = 252, orig_length = 252;
             VORLgetRecipient(&h_, adr, &adr_length, orig, &orig_length) == VORL__OK; adr_length = orig_length = 252)
            recipients_[adr] = orig;
    }
    // The disposition of a recipient read, camel form.
    int32_t dispose(const std::string &adr, int action, int flags, const std::string &why = "", int s1 = 0, int s2 = 0,
                    int s3 = 0) {
        const std::string orig = recipients_.count(adr) ? recipients_[adr] : "";
        return VORLrecipientDisposition2(&h_, flags, action, adr.data(), static_cast<int>(adr.size()), orig.data(),
                                         static_cast<int>(orig.size()), why.data(), static_cast<int>(why.size()), s1,
                                         s2, s3);
    }

    std::vector<File> queued(const std::string &channel) {
        return read_files(vorl::test::msgfile_names(queue_of(channel)));
    }
    std::vector<Notice> notices() {
        const std::vector<std::string> files = vorl::test::msgfile_names(queue_of("process"));
        std::vector<Notice> out(files.size());
        if (files.empty()) return out;
        std::string command =
            "python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/dsn_check.py") + " --flat";
        for (const std::string &f : files) command += " " + shell_quote(f);
        int status = -1;
        const std::string text = run_command(command + " 2>&1", &status);
        EXPECT_EQ(status, 0) << text;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const size_t tab = line.find('\t'), eq = line.find('=', tab);
            if (tab == std::string::npos || eq == std::string::npos) continue;
            const size_t i = std::find(files.begin(), files.end(), line.substr(0, tab)) - files.begin();
            if (i < out.size()) out[i][line.substr(tab + 1, eq - tab - 1)] = line.substr(eq + 1);
        }
        return out;
    }
    // The letters the log gives each envelope To of channel l's entries
    // for the file, in order.
    std::map<std::string, std::string> logged(const std::string &file) {
        VORL_close_log_file();
        std::map<std::string, std::string> out;
        if (!fs::exists(log_path())) return out;
        for (auto &r : vorl::test::log_records(log_path()))
            if (r["kind"] == "entry" && r["filename"] == file) out[r["to"]] += r["action"];
        return out;
    }

    // An empty queue but for new messages to alice and bob, the first
    // fetched.
    void renew(int messages = 1) {
        for (const std::string &f : vorl::test::files_below(inst_.queue())) fs::remove(f);
        for (int i = 0; i < messages; ++i) submit({kAlice, kBob});
        fetch();
    }
    // The name a requeue gives a file: its attempt counter (the first two
    // characters, base 36) one lower, and with hold the suffix HELD.
    static std::string requeued(const std::string &path, bool hold = false) {
        const size_t slash = path.rfind('/') + 1;
        const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
        const auto character = [](int d) { return static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10); };
        const int counter = digit(path[slash]) * 36 + digit(path[slash + 1]) - 1;
        std::string out = path;
        out[slash] = character(counter / 36);
        out[slash + 1] = character(counter % 36);
        return hold ? out.substr(0, out.rfind('.') + 1) + "HELD" : out;
    }

    vorl::test::Installation inst_;
    vorl::test::OperatorCatcher operator_;
    mm_context *ctx_ = nullptr;
    api_qu_context *h_ = nullptr;
    std::string file_;
    std::map<std::string, std::string> recipients_;
};

// Delivered with a success notice asked for, and failed by actions 3, 6
// and 7 with and without a reason: two reports (the kinds' own), each
// recipient with its action, status and original recipient and the
// original attached; the file is gone and the log shows who failed.
TEST_F(ApiMessageEnd, AFinishedMessageReportsEachRecipient) {
    submit({kAlice, kBob, kCarol, kDave, kErin});
    fetch();
    EXPECT_EQ(dispose(kAlice, 2, 12), VORL__OK);
    EXPECT_EQ(dispose(kBob, 3, 4, "no such user", 5, 1, 1), VORL__OK);
    EXPECT_EQ(dispose(kCarol, 3, 4), VORL__OK);
    EXPECT_EQ(dispose(kDave, 6, 4, "returned"), VORL__OK);
    EXPECT_EQ(dispose(kErin, 7, 4, "", 4, 4, 7), VORL__OK);
    EXPECT_EQ(VORLdequeueMessageEnd(&h_, 0, "", 0), VORL__OK);

    EXPECT_FALSE(fs::exists(file_));
    EXPECT_TRUE(queued("l").empty());
    std::map<std::string, std::vector<std::string>> seen;
    const std::vector<Notice> reports = notices();
    ASSERT_EQ(reports.size(), 2u);
    for (const Notice &n : reports) {
        EXPECT_EQ(field(n, "errors.count"), "0");
        EXPECT_EQ(field(n, "recipients.0.address"), kSender);
        const auto kind = blocks(n);
        const bool success = kind.count("rfc822;" + kAlice) != 0;
        EXPECT_EQ(kind.size(), success ? 1u : 4u);
        // A success report carries the header, a failure report the whole message.
        EXPECT_EQ(field(n, "returned.type"), success ? "text/rfc822-headers" : "message/rfc822");
        EXPECT_EQ(field(n, "returned.body_lines"), success ? "0" : std::to_string(kBodyLines));
        seen.insert(kind.begin(), kind.end());
    }
    const auto row = [](const std::string &adr, const std::string &action, const std::string &status) {
        return std::make_pair("rfc822;" + adr, std::vector<std::string>{action, status, "<none>", "rfc822;" + adr});
    };
    EXPECT_EQ(seen, (std::map<std::string, std::vector<std::string>>{
                        row(kAlice, "delivered", "2.0.0 (Message successfully delivered)"),
                        row(kBob, "failed", "5.1.1 (no such user)"),
                        row(kCarol, "failed", "5.0.0 (Message delivery failed)"),
                        row(kDave, "failed", "5.0.0 (returned)"),
                        row(kErin, "failed", "5.4.7 (Unable to deliver this message after repeated delivery attempts)"),
                    }));
    EXPECT_EQ(logged(file_), (std::map<std::string, std::string>{
                                 {kAlice, "ED"}, {kBob, "ER"}, {kCarol, "ER"}, {kDave, "ER"}, {kErin, "ER"}}));
}

// Every recipient deferred: the whole message is requeued with the
// newest deferral's reason in its attempt record and log lines, and the
// recipients that asked for a first-attempt deferral notice get one.
TEST_F(ApiMessageEnd, AllDeferredRequeuesTheWholeMessage) {
    submit({kAlice, kBob, kCarol}, 276 | 128);
    fetch();
    EXPECT_EQ(dispose(kAlice, 1, 4, "first try"), VORL__OK);
    EXPECT_EQ(dispose(kBob, 1, 4, "second try"), VORL__OK);
    EXPECT_EQ(dispose(kCarol, 1, 4, "third try"), VORL__OK);
    api_descriptor none = desc("");
    EXPECT_EQ(VORL_dequeue_message_end(&h_, 0, &none), VORL__OK);

    EXPECT_FALSE(fs::exists(file_));
    const std::vector<File> files = queued("l");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, requeued(file_));
    EXPECT_EQ(files[0].reasons, std::vector<std::string>{"third try|"});
    const std::vector<Notice> reports = notices();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(field(reports[0], "errors.count"), "0");
    EXPECT_EQ(field(reports[0], "returned.type"), "text/rfc822-headers");
    std::map<std::string, std::vector<std::string>> expected;
    for (const std::string &adr : {kAlice, kBob, kCarol})
        expected["rfc822;" + adr] = {"delayed", "4.0.0 (Temporary failure on first message delivery attempt)",
                                     "third try", "rfc822;" + adr};
    EXPECT_EQ(blocks(reports[0]), expected);
    EXPECT_EQ(logged(file_), (std::map<std::string, std::string>{{kAlice, "EQ"}, {kBob, "EQ"}, {kCarol, "EQ"}}));
}

// A requeue without a reason: the increment decides in the underscore
// form (1 reschedules, 2 or more holds, 0 or less only closes), any
// nonzero one
// reschedules in the camel form; a requeue after deliveries notifies
// nobody.
TEST_F(ApiMessageEnd, ARequeueWithoutAReason) {
    enum Name { same, lowered, held };
    struct Row {
        const char *name;
        std::function<int32_t(api_qu_context **)> end;
        Name file;
        size_t records;
    };
    api_descriptor none = desc("");
    const Row rows[] = {
        {"underscore 1", [&](api_qu_context **h) { return VORL_defer_message(h, 1, &none); }, lowered, 1},
        {"underscore 2", [&](api_qu_context **h) { return VORL_defer_message(h, 2, &none); }, held, 1},
        {"camel 2", [](api_qu_context **h) { return VORLdeferMessage(h, 2, "", 0); }, lowered, 1},
        {"underscore 0", [&](api_qu_context **h) { return VORL_defer_message(h, 0, &none); }, same, 0},
        // Increments past the ends count as the nearer end.
        {"underscore huge", [&](api_qu_context **h) { return VORL_defer_message(h, 0x7fffff05, &none); }, held, 1},
        {"underscore negative", [&](api_qu_context **h) { return VORL_defer_message(h, -0x7fffff05, &none); }, same,
         0},
        {"camel 0", [](api_qu_context **h) { return VORLdeferMessage(h, 0, nullptr, 5); }, same, 0},
        {"end with defer 1", [](api_qu_context **h) { return VORLdequeueMessageEnd(h, 1, "", 0); }, lowered, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(renew());
        EXPECT_EQ(dispose(kAlice, 2, 12), VORL__OK);
        EXPECT_EQ(dispose(kBob, 2, 12), VORL__OK);
        EXPECT_EQ(r.end(&h_), VORL__OK);
        const std::string path = r.file == same ? file_ : requeued(file_, r.file == held);
        ASSERT_TRUE(fs::exists(path));
        const std::vector<File> files = read_files({path});
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].reasons.size(), r.records);
        EXPECT_EQ(vorl::test::files_below(queue_of("l")), std::vector<std::string>{path});
        EXPECT_TRUE(notices().empty()) << "a requeued message sends no report";
    }
}

// Some recipients delivered, some deferred: the deferred are submitted
// as a new message with the original's return address, envelope
// identifier and text, unexpanded; the original is finished and its log
// shows them requeued.
TEST_F(ApiMessageEnd, ASplitEnqueuesTheDeferredRecipients) {
    const std::string postmaster = "postmaster@site-a.example";  // an alias of root
    submit({kAlice, postmaster}, 0, "split-envelope-1", false);
    fetch();
    ASSERT_EQ(recipients_.count(postmaster), 1u) << "queued unexpanded";
    EXPECT_EQ(dispose(kAlice, 2, 12), VORL__OK);
    EXPECT_EQ(dispose(postmaster, 1, 4 | 8 | 16, "mailbox busy"), VORL__OK);
    EXPECT_EQ(VORLdequeueMessageEnd(&h_, 0, "", 0), VORL__OK);

    EXPECT_FALSE(fs::exists(file_));
    const std::vector<File> files = queued("l");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].return_address, kSender);
    EXPECT_EQ(files[0].envelope_id, "split-envelope-1");
    ASSERT_EQ(files[0].recipients.size(), 1u);
    EXPECT_EQ(files[0].recipients[0].first, postmaster) << "not expanded to root";
    EXPECT_EQ(files[0].recipients[0].second, recipients_[postmaster]);
    // The new message asks for the notices the deferral's flags named.
    const std::vector<vorl::test::QueuedFile> again = vorl::test::queued_files(queue_of("l"));
    ASSERT_EQ(again.size(), 1u);
    ASSERT_EQ(again[0].recipients.size(), 1u);
    EXPECT_EQ(again[0].recipients[0].delivery_receipt, 256 + 4 + 8 + 16);
    const std::string text = vorl::test::queued_texts(queue_of("l")).begin()->second;
    EXPECT_NE(text.find("Subject: outcomes\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\nbody line 1\nbody line 2\nbody line 3\n"), std::string::npos) << text;
    ASSERT_EQ(notices().size(), 1u) << "alice's success notice";
    EXPECT_EQ(blocks(notices()[0]).begin()->first, "rfc822;" + kAlice);
    EXPECT_EQ(logged(file_), (std::map<std::string, std::string>{{kAlice, "ED"}, {postmaster, "EQ"}}));
    EXPECT_EQ(logged(files[0].path), (std::map<std::string, std::string>{{postmaster, "E"}}));
}

// A deferred address the engine refuses fails the split: the original
// stays open with both lists and is requeued by the caller, whose reason
// is the deferral's.
TEST_F(ApiMessageEnd, AFailedSplitLeavesTheMessageOpen) {
    submit({kAlice, kBob});
    fetch();
    EXPECT_EQ(dispose(kAlice, 2, 12), VORL__OK);
    EXPECT_EQ(dispose("bob@", 1, 4, "later"), VORL__OK);
    EXPECT_EQ(VORLdequeueMessageEnd(&h_, 0, "", 0), VORL__PARSE);
    EXPECT_EQ(vorl::test::files_below(queue_of("l")), std::vector<std::string>{file_}) << "nothing new";
    EXPECT_EQ(str(h_->vorl_dq_context->qu_entry_info.filename), file_) << "still open";
    EXPECT_EQ(entries(h_->return_list).size(), 1u);
    EXPECT_EQ(entries(h_->defer_list).size(), 1u);

    EXPECT_EQ(VORLdeferMessage(&h_, 1, "", 0), VORL__OK);
    const std::vector<File> files = queued("l");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, requeued(file_));
    EXPECT_EQ(files[0].reasons, std::vector<std::string>{"later|"});
    EXPECT_TRUE(notices().empty());
}

// A deferral or failure that could not be recorded would be lost if the
// message were finished: the whole message is requeued instead.
TEST_F(ApiMessageEnd, AnOutcomeNotRecordedRequeuesTheWholeMessage) {
    const std::string long_bob = std::string(253 - kBob.size(), 'b') + kBob;
    struct Row {
        const char *name;
        std::function<int32_t(api_qu_context **)> dispose;
        int32_t result;
    };
    const Row rows[] = {
        {"a deferral with a long address",
         [&](api_qu_context **h) { return VORLrecipientDisposition(h, 4, 1, long_bob.data(), 253, "", 0, "", 0); },
         VORL__STRTRUERR},
        {"a failure with an invalid descriptor",
         [](api_qu_context **h) {
             api_descriptor adr = desc(kBob), invalid{nullptr, 0};
             return VORL_recipient_disposition(h, 4, 3, &adr, &invalid, &adr);
         },
         VORL__INVSTRDES},
        {"a timeout with a long original address",
         [&](api_qu_context **h) {
             return VORLrecipientDisposition2(h, 4, 7, kBob.data(), static_cast<int>(kBob.size()), long_bob.data(),
                                              253, "", 0, 5, 4, 7);
         },
         VORL__STRTRUERR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(renew());
        EXPECT_EQ(dispose(kAlice, 2, 4), VORL__OK);
        EXPECT_EQ(r.dispose(&h_), r.result);
        EXPECT_EQ(VORLdequeueMessageEnd(&h_, 0, "", 0), VORL__OK);
        const std::vector<File> files = queued("l");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].path, requeued(file_));
        EXPECT_TRUE(notices().empty());
        EXPECT_EQ(logged(file_), (std::map<std::string, std::string>{{kAlice, "EQ"}, {kBob, "EQ"}}));
    }
    // The mark is the message's: the next message of the handle ends by
    // its own outcomes.
    ASSERT_NO_FATAL_FAILURE(renew(2));
    const std::string first = file_;
    EXPECT_EQ(rows[0].dispose(&h_), VORL__STRTRUERR);
    EXPECT_EQ(VORLdequeueMessageEnd(&h_, 0, "", 0), VORL__OK);
    ASSERT_NO_FATAL_FAILURE(next());
    EXPECT_NE(file_, first);
    EXPECT_EQ(h_->lost, 0);
    EXPECT_EQ(dispose(kAlice, 2, 4), VORL__OK);
    EXPECT_EQ(dispose(kBob, 2, 4), VORL__OK);
    EXPECT_EQ(VORLdequeueMessageEnd(&h_, 0, "", 0), VORL__OK);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(queued("l").size(), 1u) << "only the first is requeued";
}

// A report that cannot be queued (the process channel's queue directory
// is a plain file) leaves the message queued for another attempt, and the
// operator is told: at the end, or when the report was sent early.
TEST_F(ApiMessageEnd, AReportThatCannotBeQueuedRequeues) {
    for (bool early : {false, true}) {
        SCOPED_TRACE(early ? "VORL_return" : "at the end");
        ASSERT_NO_FATAL_FAILURE(renew());
        fs::remove_all(queue_of("process"));
        ASSERT_TRUE(std::ofstream(queue_of("process")) << "not a directory\n");
        EXPECT_EQ(dispose(kAlice, 2, 4), VORL__OK);
        EXPECT_EQ(dispose(kBob, 3, 4, "no such user", 5, 1, 1), VORL__OK);
        if (early) {
            EXPECT_EQ(VORL_return(&h_), VORL__FCRT);
            EXPECT_EQ(h_->return_list, nullptr);
            EXPECT_EQ(h_->lost, 1);
        }
        EXPECT_EQ(VORLdequeueMessageEnd(&h_, 0, "", 0), early ? VORL__OK : VORL__FCRT);
        fs::remove(queue_of("process"));
        const std::vector<File> files = queued("l");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].path, requeued(file_));
        EXPECT_EQ(logged(file_), (std::map<std::string, std::string>{{kAlice, "EQ"}, {kBob, "EQ"}}));
        const std::vector<std::string> told = operator_.drain();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].find("RETURNFAIL, Undeliverable message from <sender@site-a.example>"), std::string::npos)
            << told[0];
    }
}

}  // namespace
