// message_format_test.cc - the envelope and recipient lines of message
// files: whole files written through the writers compared byte for byte
// with golden files written by hand from the format, the envelope
// identifier rule and the 8-bit line as tables, the receipt comparison,
// the summaries for the Received line and the message-log entries; every
// file is read back by the independent reader.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enqueue/context_internal.h"
#include "os/fixed_paths.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/os/tailor.h"
#include "vorl/os/time.h"
#include "vorl/queue/log.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

const std::string kFixtures = std::string(VORL_SOURCE_DIR) + "/tests/fixtures/msgfiles/";
// The boundary line of every file here: 0x01 0x01 and the marker.
const std::string kBoundary = "\x01\x01" "Boundary_(ID_AbCdEfGhIjKlMnOpQrStUv)";
// The creation time the golden files carry; the tests set it where the
// writer reads it, right after the file is created.
constexpr int32_t kCreated = 1798000000;

std::unique_ptr<mm_channel> channel(const std::string &name) {
    auto ch = std::make_unique<mm_channel>();
    memset(ch.get(), 0, sizeof(mm_channel));
    memset(ch->chancode, ' ', sizeof ch->chancode);
    memcpy(ch->chancode, name.data(), name.size());
    initstrings(&ch->official_hostname, (name + ".example.com").c_str());
    return ch;
}

struct Line {
    std::string text;
    da_flags flags = 0;
};

struct Reason {
    std::string when, why;
};

class MessageFormat : public ::testing::Test {
  protected:
    void SetUp() override {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
        ASSERT_NE(c_, nullptr);
        source_ = channel("tcp_local");
        dest_ = channel("tcp_relay");
        queue_ = channel("conversion");
        c_->mm_source_channel = source_.get();
        c_->mm_destination_channel = dest_.get();
        c_->mm_real_channel = dest_.get();
        initstrings(&c_->mm_username, "root");
        initstrings(&c_->mm_new_envelope_id, "NEWID-1@example.com");
    }
    void TearDown() override {
        if (c_ != nullptr) mmc_sbend(&c_);
    }

    // A characteristic interned in one of the context's pools.
    vstringl *intern(vstringl **pool, const std::string &value) {
        for (vstringl *p = *pool; p != nullptr; p = p->link)
            if (str(p->val) == value) return p;
        vstringl *node = nullptr;
        new_vstringl_cache(&node);
        memset(node, 0, sizeof *node);
        initstring(&node->val, value.data(), static_cast<int32_t>(value.size()));
        node->link = *pool;
        *pool = node;
        return node;
    }

    // A recipient routed to address, with nothing asked for.
    mm_address *address(const std::string &val, int32_t receipt = MM_RECEIPT_DEFAULT, int32_t flags = 0) {
        auto a = std::make_unique<mm_address>();
        memset(a.get(), 0, sizeof(mm_address));
        vstring v = vs(val);
        copysegstring(&a->val, &c_->mm_last_val, &v);
        memset(a->original_address_type, ' ', sizeof a->original_address_type);
        a->delivery_receipt = receipt;
        a->delivery_flags = flags;
        addresses_.push_back(std::move(a));
        return addresses_.back().get();
    }

    void original(mm_address *a, const std::string &type, const std::string &value) {
        memcpy(a->original_address_type, type.data(), type.size());
        a->original_address = intern(&c_->mm_last_original_address, value);
    }

    // Writes one file for the recipients as the end of a submission does and
    // names it; the file's bytes.
    std::string write(const std::vector<mm_address *> &rcpts, const std::vector<Line> &text,
                      const std::vector<Reason> &reasons = {}) {
        int32_t sub = 0, e1 = 0;
        if (!mmc_create_message(c_, c_->mm_real_channel, FALSE, 1, &sub, &e1, nullptr)) {
            ADD_FAILURE() << "no message file: " << e1;
            return {};
        }
        c_->mm_log_misc.message_start_time = kCreated;
        mmc_message_envelope_begin(c_, rcpts.empty() ? nullptr : rcpts.front());
        int32_t receipt = MM_RECEIPT_DEFAULT, flags = c_->mm_delivery_flags;
        vstring current{}, to{}, orig_to{};
        for (mm_address *a : rcpts) {
            mmc_message_envelope_recipient(c_, a, receipt, flags, &current, &to, &orig_to);
            receipt = a->delivery_receipt;
            flags = a->delivery_flags;
        }
        put(kBoundary);
        for (const Line &l : text) put(l.text, l.flags);
        put(kBoundary);
        for (const Reason &r : reasons) {
            put(r.when);
            if (!r.why.empty()) put(r.why);
            put(kBoundary);
        }
        mmc_close_line(c_, MM_FILE_BUFFER);
        EXPECT_FALSE(c_->mm_output_error);
        if (!mmc_name_message(c_, c_->mm_real_channel, FALSE, sub, &e1)) {
            ADD_FAILURE() << "not named: " << e1;
            return {};
        }
        vstring path{};
        os_get_tailor(&c_->mm_filename, &path);
        return read_file(str(path));
    }

    // The envelope and recipient lines of a file: everything before the
    // first boundary line, without line ends.
    static std::vector<std::string> head_lines(const std::string &file) {
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < file.size()) {
            size_t end = file.find("\r\n", start);
            if (end == std::string::npos) end = file.size();
            std::string line = file.substr(start, end - start);
            if (line.rfind("\x01\x01", 0) == 0) break;
            lines.push_back(line);
            start = end + 2;
        }
        return lines;
    }

    void put(const std::string &s, da_flags flags = 0) {
        mmc_write_line(c_, MM_FILE_BUFFER, s.data(), static_cast<int32_t>(s.size()), flags);
    }

    // The envelope lines of a file with one recipient "r@example.com".
    std::vector<std::string> envelope_of(mm_address *first = nullptr) {
        if (first == nullptr) first = address("r@example.com");
        std::vector<std::string> lines = head_lines(write({first}, standard_text()));
        if (!lines.empty()) lines.pop_back();  // the address line
        return lines;
    }

    static std::vector<Line> standard_text() {
        return {{"From: Sender <sender@example.org>"}, {"To: r@example.com"}, {"Subject: check"}, {""}, {"body"}};
    }

    std::string golden(const std::string &name) {
        const std::string bytes = read_file(kFixtures + name);
        EXPECT_FALSE(bytes.empty()) << name;
        return bytes;
    }

    std::string queue_dir() const { return inst_.queue(); }

    Installation inst_;
    mm_context *c_ = nullptr;
    std::unique_ptr<mm_channel> source_, dest_, queue_;
    std::vector<std::unique_ptr<mm_address>> addresses_;
};

// Every envelope letter a normal file can carry, in order; the receipt,
// flag and original-address option lines of three recipients; a body line
// joined to the next; reason records; a sending system holding an LF
// written with a blank, so it forges no line.
TEST_F(MessageFormat, FullFileMatchesGolden) {
    source_->smtp = 1;  // the caller's envelope identifier is written all the same
    c_->mm_real_channel = queue_.get();
    dest_->eightbit = eight_negotiate;
    c_->mm_8bit = TRUE;
    initstrings(&c_->mm_source_auth, "jdoe@example.org");
    initstrings(&c_->mm_source_system, "mx.example.org\nm;forged@evil.example");
    initstrings(&c_->mm_original_envelope_id, "ENV-1234");
    initstrings(&c_->mm_message_id, "<msg-1@example.org>");
    initstrings(&c_->mm_return_address, "sender@example.org");
    c_->mm_content_return = 2;

    mm_address *a = address("a@example.com", 276, 0);
    a->username = intern(&c_->mm_last_username, "jdoe");
    a->conversion_tag = intern(&c_->mm_last_conversion_tag, "TAG1");
    const std::string long_original = "rcpt+" + std::string(283, 'o') + "@example.net";
    ASSERT_EQ(long_original.size(), 300u);
    original(a, "rfc822", long_original);  // interned as its first 252 characters
    mm_address *b = address("b@example.com", 277, 5);
    mm_address *d = address("c@example.com", 280, 0);

    const std::string file = write({a, b, d},
                                   {{"Received: from mx.example.org by relay.example.com;"},
                                    {" Mon, 28 Dec 2026 10:00:00 +0000"},
                                    {"From: Sender <sender@example.org>"},
                                    {"To: a@example.com, b@example.com, c@example.com"},
                                    {"Subject: format check"},
                                    {"Message-ID: <msg-1@example.org>"},
                                    {"Date: Mon, 28 Dec 2026 10:00:00 +0000"},
                                    {""},
                                    {"first body line\n"},
                                    {"joined ", 1},
                                    {"to this one"},
                                    {"last line"}},
                                   {{"28-Dec-2026 10:00:01.00", "converted for tcp_relay"},
                                    {"28-Dec-2026 10:00:02.00\n", ""}});
    EXPECT_EQ(file, golden("full.00"));
    const std::vector<std::string> head = head_lines(file);
    for (const std::string &l : head) EXPECT_LE(l.size(), 254u) << l;
    EXPECT_NE(std::find(head.begin(), head.end(), "f;" + long_original.substr(0, 250)), head.end());
    EXPECT_TRUE(msgfile_check_tree(queue_dir()));
}

// A list sender on the first recipient (rule 1): its address is the
// return address and the new envelope identifier goes with it, not the
// caller's; the message's flags head the envelope; no "8;" line for a
// seven-bit destination; the send letter; an empty original address
// gives no option lines.
TEST_F(MessageFormat, ListSenderFileMatchesGolden) {
    c_->mm_delivery_flags = 7;
    c_->mm_8bit = TRUE;
    dest_->eightbit = seven_only;
    c_->mm_submit_type = mm_submit_send;
    initstrings(&c_->mm_original_envelope_id, "ORIG-2");
    initstrings(&c_->mm_return_address, "sender@example.org");
    initstrings(&c_->mm_new_envelope_id, "NEWID-2@example.com");
    mm_address *a = address("member1@example.com", 276, 7);
    a->envelope_from = intern(&c_->mm_last_envelope_from, "owner-list@example.org");
    mm_address *b = address("member2@example.com", 278, 7);
    original(b, "rfc822", "");
    const std::string file = write({a, b}, standard_text());
    EXPECT_EQ(file, golden("list.00"));
    EXPECT_EQ(str(c_->mm_mapped_return_address), "owner-list@example.org");
    EXPECT_TRUE(msgfile_check_tree(queue_dir()));
}

// A characteristic ending in "^" in a submission with the null return
// address (rule 3): the characteristic without its marker becomes the
// return address, with the new envelope identifier even from an SMTP
// channel; the interned characteristic keeps its marker.
TEST_F(MessageFormat, MarkedSenderWithNullReturnAddressMatchesGolden) {
    source_->smtp = 1;
    initstrings(&c_->mm_new_envelope_id, "NEWID-3@example.com");
    mm_address *a = address("r@example.com");
    a->envelope_from = intern(&c_->mm_last_envelope_from, "bounces@example.org^");
    const std::string file = write({a}, standard_text());
    EXPECT_EQ(file, golden("marker.00"));
    EXPECT_EQ(str(a->envelope_from->val), "bounces@example.org^");
    EXPECT_TRUE(msgfile_check_tree(queue_dir()));
}

// The null sender from an SMTP channel without an envelope identifier:
// no "i;" line and an empty "m;" line.
TEST_F(MessageFormat, NullSenderFromSmtpMatchesGolden) {
    source_->smtp = 2;
    const std::string file = write({address("postmaster@example.com")}, standard_text());
    EXPECT_EQ(file, golden("nullsender.00"));
    EXPECT_TRUE(msgfile_check_tree(queue_dir()));
}

// The envelope identifier rule, case by case: which "i;" line and which
// return address.
TEST_F(MessageFormat, EnvelopeIdentifierRule) {
    struct Case {
        const char *name;
        const char *from;  // the first recipient's envelope From; null none
        const char *return_address, *original_id;
        int32_t smtp, operation, channel_operation;
        const char *i_line;  // null: no "i;" line
        const char *return_line;
    };
    const Case cases[] = {
        {"caller's identifier", nullptr, "s@x.org", "ORIG", 0, 0, 0, "i;ORIG", "m;s@x.org"},
        {"new identifier", nullptr, "s@x.org", "", 0, 0, 0, "i;NEW", "m;s@x.org"},
        {"smtp source leaves it out", nullptr, "s@x.org", "", 1, 0, 0, nullptr, "m;s@x.org"},
        {"smtp relay leaves it out", nullptr, "s@x.org", "", 1, 2, 1, nullptr, "m;s@x.org"},
        {"smtp submit writes it", nullptr, "s@x.org", "", 1, 1, 0, "i;NEW", "m;s@x.org"},
        {"smtp channel submit type", nullptr, "s@x.org", "", 3, 0, 1, "i;NEW", "m;s@x.org"},
        {"smtp with the caller's id", nullptr, "", "ORIG", 1, 0, 0, "i;ORIG", "m;"},
        {"list sender", "owner@l.org", "s@x.org", "ORIG", 1, 0, 0, "i;NEW", "m;owner@l.org"},
        {"caret with return address", "owner@l.org^", "s@x.org", "ORIG", 0, 0, 0, "i;ORIG", "m;s@x.org"},
        {"ampersand without one", "owner@l.org&", "", "ORIG", 0, 0, 0, "i;NEW", "m;owner@l.org"},
        {"star with return address, smtp", "owner@l.org*", "s@x.org", "", 1, 0, 0, nullptr, "m;s@x.org"},
        {"star with return address", "owner@l.org*", "s@x.org", "", 0, 0, 0, "i;NEW", "m;s@x.org"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        initstrings(&c_->mm_new_envelope_id, "NEW");
        initstrings(&c_->mm_return_address, k.return_address);
        initstrings(&c_->mm_original_envelope_id, k.original_id);
        source_->smtp = k.smtp;
        source_->opertype = k.channel_operation;
        c_->mm_operation_type = k.operation;
        mm_address *a = address("r@example.com");
        if (k.from != nullptr) a->envelope_from = intern(&c_->mm_last_envelope_from, k.from);
        const std::vector<std::string> env = envelope_of(a);
        ASSERT_GE(env.size(), 3u);
        EXPECT_EQ(env.back(), k.return_line);
        std::vector<std::string> i_lines;
        for (const std::string &l : env)
            if (l.rfind("i;", 0) == 0) i_lines.push_back(l);
        const std::vector<std::string> want =
            k.i_line != nullptr ? std::vector<std::string>{k.i_line} : std::vector<std::string>{};
        EXPECT_EQ(i_lines, want);
    }
    EXPECT_TRUE(msgfile_check_tree(queue_dir()));
}

// "8;" only for 8-bit text to a destination that may carry it; the
// return-address letter by the submit type.
TEST_F(MessageFormat, EightBitLineAndSubmitLetter) {
    const struct {
        boolean eight;
        int32_t eightbit;
        bool line;
    } cases[] = {{TRUE, seven_only, false}, {TRUE, eight_always, true}, {TRUE, eight_negotiate, true},
                 {TRUE, eight_strict, true}, {FALSE, eight_always, false}};
    for (const auto &k : cases) {
        c_->mm_8bit = k.eight;
        dest_->eightbit = k.eightbit;
        const std::vector<std::string> env = envelope_of();
        const bool has = std::find(env.begin(), env.end(), "8;") != env.end();
        EXPECT_EQ(has, k.line) << "8bit " << int(k.eight) << " eightbit " << k.eightbit;
        EXPECT_EQ(env.at(1), k.line ? "8;" : "u;root");
    }
    const char letters[] = {'m', 'e', 'a', 'o', 'm'};
    for (int32_t type = 0; type < 5; ++type) {
        c_->mm_submit_type = type;
        initstrings(&c_->mm_return_address, "s@x.org");
        EXPECT_EQ(envelope_of().back(), std::string(1, letters[type]) + ";s@x.org") << type;
    }
}

// "d;" names the destination exactly when the file lies in another
// channel's queue; "n;" by the content return.
TEST_F(MessageFormat, DestinationAndContentReturnLines) {
    std::vector<std::string> env = envelope_of();
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string &l) { return l[0] == 'd' || l[0] == 'n'; }),
              0);
    c_->mm_real_channel = queue_.get();
    const char *returns[] = {nullptr, "n;h", "n;f", "n;s", nullptr};
    for (int32_t r = 0; r < 5; ++r) {
        c_->mm_content_return = r;
        env = envelope_of();
        EXPECT_NE(std::find(env.begin(), env.end(), "d;tcp_relay"), env.end());
        const bool has_n = std::any_of(env.begin(), env.end(), [](const std::string &l) { return l[0] == 'n'; });
        EXPECT_EQ(has_n, returns[r] != nullptr) << r;
        if (returns[r] != nullptr) {
            EXPECT_NE(std::find(env.begin(), env.end(), returns[r]), env.end());
        }
    }
}

// The creation time line carries the time at which the file was created.
TEST_F(MessageFormat, TimeLineIsTheCreationTime) {
    const int64_t before = os_get_time_since_epoch();
    int32_t sub = 0, e1 = 0;
    ASSERT_TRUE(mmc_create_message(c_, dest_.get(), FALSE, 1, &sub, &e1, nullptr));
    mmc_message_envelope_begin(c_, address("r@example.com"));
    mmc_close_line(c_, MM_FILE_BUFFER);
    const int64_t after = os_get_time_since_epoch();
    vstring tmp = c_->mm_temporary_name;
    const std::string file = read_file(str(tmp));
    mmc_delete_line(c_);
    ASSERT_EQ(file.rfind("t;", 0), 0u) << file;
    const int64_t t = std::stoll(file.substr(2, file.find('\r') - 2));
    EXPECT_EQ(t, c_->mm_log_misc.message_start_time);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

// No value can end its line: CR, LF and NUL inside any value, the address
// included, become blanks; an address never starts a boundary line.
TEST_F(MessageFormat, ValuesCannotForgeLines) {
    const std::string evil = std::string("x\r\nm;forged@evil\0y", 18);
    initstrings(&c_->mm_return_address, "");
    initstring(&c_->mm_source_system, evil.data(), static_cast<int32_t>(evil.size()));
    initstring(&c_->mm_source_auth, evil.data(), static_cast<int32_t>(evil.size()));
    initstring(&c_->mm_message_id, evil.data(), static_cast<int32_t>(evil.size()));
    mm_address *a = address("r@example.com\nrcpt2@evil");
    a->username = intern(&c_->mm_last_username, evil);
    a->conversion_tag = intern(&c_->mm_last_conversion_tag, evil);
    original(a, "rfc822", evil);
    mm_address *b = address("\x01\x01" "Boundary_(ID_forged)");
    a->envelope_from = intern(&c_->mm_last_envelope_from, evil);
    const std::string file = write({a, b}, standard_text());
    const std::vector<std::string> head = head_lines(file);
    const std::vector<std::string> expected = {
        "t;1798000000",       "u;x  m;forged@evil y", "j;x  m;forged@evil y", "c;tcp_local",
        "s;x  m;forged@evil y", "i;NEWID-1@example.com", "h;x  m;forged@evil y", "v;x  m;forged@evil y",
        "m;x  m;forged@evil y", "j;rfc822",           "f;x  m;forged@evil y", "r@example.com rcpt2@evil",
        " \x01" "Boundary_(ID_forged)"};
    EXPECT_EQ(head, expected);
    EXPECT_TRUE(msgfile_check_tree(queue_dir()));
}

TEST(ReceiptCompare, ModesAndNotarySeparate) {
    const struct {
        int32_t one, two, msg;
        boolean separate;
        int32_t result;
    } cases[] = {
        {276, 276, 0, FALSE, 0},  {276, 277, 0, FALSE, 0},  {276, 280, 0, FALSE, -1}, {280, 276, 0, FALSE, 1},
        {276, 277, 0, TRUE, -1},  {277, 276, 1, FALSE, 1},  {276, 280, 1, FALSE, 0},  {279, 276, 1, FALSE, 1},
        {277, 279, 2, FALSE, 0},  {277, 276, 2, FALSE, 1},  {276, 279, 2, FALSE, -1}, {276, 277, 3, FALSE, -1},
        {280, 276, 1, TRUE, 1},   {5, 5, 3, TRUE, 0},       {4, 7, 2, TRUE, -1},      {0, 276, 0, FALSE, -1},
    };
    for (const auto &k : cases)
        EXPECT_EQ(mm_receipt_compare(k.one, k.two, k.msg, k.separate), k.result)
            << k.one << " " << k.two << " msg " << k.msg << " separate " << int(k.separate);
}

// The summaries for the Received line and the message-log entry queued
// per recipient.
TEST_F(MessageFormat, SummariesAndLogEntries) {
    queue_->localbehavior = 1;
    queue_->logging = TRUE;
    c_->mm_real_channel = queue_.get();
    initstrings(&c_->mm_return_address, "sender@example.org");
    initstrings(&c_->mm_diagnostic, "smtp;250 queued");
    mm_address *a = address("alice", 1300);
    original(a, "RFC822", "alice@example.org");
    mm_address *b = address("bob@example.com", 276);
    original(b, "RFC822", "alice@example.org");
    mm_address *d = address("carol@example.com", 276);

    int32_t sub = 0, e1 = 0;
    ASSERT_TRUE(mmc_create_message(c_, queue_.get(), FALSE, 1, &sub, &e1, nullptr));
    mmc_message_envelope_begin(c_, a);
    vstring current{}, to{}, orig_to{};
    mmc_message_envelope_recipient(c_, a, 276, 0, &current, &to, &orig_to);
    EXPECT_EQ(str(current), "alice");
    EXPECT_EQ(str(to), "alice");
    EXPECT_EQ(str(orig_to), "RFC822;alice@example.org");
    mmc_message_envelope_recipient(c_, b, 1300, 0, &current, &to, &orig_to);
    EXPECT_EQ(str(current), "bob@example.com");
    EXPECT_EQ(to.length, -1);
    EXPECT_EQ(str(orig_to), "RFC822;alice@example.org");  // the same text so far
    mmc_message_envelope_recipient(c_, d, 276, 0, &current, &to, &orig_to);
    EXPECT_EQ(to.length, -1);
    EXPECT_EQ(orig_to.length, -1);
    mmc_delete_line(c_);

    std::vector<log_entry_type *> entries;
    for (log_entry_type *e = c_->mm_log_entries; e != nullptr; e = e->next) entries.push_back(e);
    ASSERT_EQ(entries.size(), 3u);
    auto seg = [](const segstring &s) {
        vstring v{};
        segcopystring(&v, &s);
        return str(v);
    };
    const char *dests[] = {"alice@conversion.example.com", "bob@example.com", "carol@example.com"};
    const int32_t receipts[] = {1300, 276, 276};
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        const log_entry_type *e = entries[i];
        EXPECT_EQ(e->action, 'E');
        EXPECT_EQ(std::string(e->source_channel, sizeof(ch_chancode)), std::string(source_->chancode, 32));
        EXPECT_EQ(std::string(e->dest_channel, sizeof(ch_chancode)), std::string(queue_->chancode, 32));
        EXPECT_EQ(seg(e->source), "sender@example.org");
        EXPECT_EQ(seg(e->dest), dests[i]);
        EXPECT_EQ(seg(e->diag), "smtp;250 queued");
        EXPECT_EQ(e->delivery_receipts, receipts[i]);
        EXPECT_TRUE(e->save);
    }
    // The original recipient as logged: type folded to lower case.
    EXPECT_EQ(seg(entries[0]->origdest).rfind("rfc822;alice", 0), 0u) << seg(entries[0]->origdest);
    EXPECT_EQ(seg(entries[2]->origdest).rfind("rfc822;", 0), 0u);
}

// The reader takes the deferred-entry, notification and legacy variants
// and the delivery attempt records as the format describes them, and
// refuses files that are invalid or damaged.
TEST(MessageFileReader, ReadsTheVariants) {
    std::string json;
    ASSERT_TRUE(msgfile_check_tree(kFixtures, &json));
    for (const char *want : {
             // deferred entry: "l;" first, options in force, full receipt word
             R"("kind":"deferred")", R"("envelope_from":"list-owner@example.org")", R"("delivery_receipt":277)",
             R"("sequence_number":2)", R"("priority":"urgent")",
             // notification: no "c;" line, flags 512, j and f for the next address only
             R"("kind":"notification")", R"("delivery_flags":512)", R"("original":"rfc822;sender@example.org")",
             // legacy boundary: five 0x01 bytes, 0x02 removed
             R"("boundary_form":"legacy")",
             R"("body_lines":["legacy body","\u0002doubled","\u0001\u0001\u0001\u0001\u0001","after"])",
             // attempt records end with LF alone; a record joins its lines
             R"("line_end":"lf")", R"("why":"smtp;450 try later\nsecond line\n")",
             // letters in either case
             R"("return_address":"upper@example.org","source_channel":"tcp_local")"})
        EXPECT_NE(json.find(want), std::string::npos) << want;
    const struct {
        const char *file, *complaint;
    } bad[] = {{"no_semicolon.bad", "invalid envelope line"},
               {"no_return.bad", "missing return-address line"},
               {"no_boundary.bad", "missing boundary line"},
               {"truncated.bad", "missing closing boundary"},
               {"bad_header.bad", "email parser"}};
    for (const auto &b : bad) {
        const ::testing::AssertionResult r = msgfile_read({kFixtures + "bad/" + b.file});
        EXPECT_FALSE(r) << b.file;
        EXPECT_NE(std::string(r.message()).find(b.complaint), std::string::npos) << b.file << ": " << r.message();
    }
}

}  // namespace
}  // namespace vorl::test
