// notary_test.cc - notification entries on a site-a context: the final
// and original addresses as recorded, the sender as recorded and shared,
// the order of the list, kinds and their bits, shared texts, the limits
// the first entry brings, the notifications' own header, failing every
// waiting recipient, handing them back for reprocessing, disposition
// notices, and entries freed with the message.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/leak_check.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/notary.h"
#include "vorl/header/model.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

std::string type_text(const shortalfa t) {
    std::string s(t, sizeof(shortalfa));
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

std::string padded(const std::string &s) { return (s + std::string(40, ' ')).substr(0, 40); }

// A header table from malloc holding one Comments line per text.
he_line_buffer **header_of(const std::vector<std::string> &lines) {
    auto **h = static_cast<he_line_buffer **>(malloc(sizeof(he_header)));
    he_init_header(h);
    for (const std::string &l : lines) {
        const vstring v = vs(l);
        he_add_vstring_header(&v, he_comments, he_comments, HE_ADD_APPEND, h);
    }
    return h;
}

std::vector<std::string> comments_of(he_line_buffer **h) {
    std::vector<std::string> out;
    for (const he_line_buffer *l = h != nullptr ? h[he_comments] : nullptr; l != nullptr; l = l->lnext)
        out.push_back(str(l->ltext));
    return out;
}

bigvstringl *detail_of(const std::string &text) {
    bigvstringl *d = nullptr;
    new_bigvstringl_cache(&d);
    memset(d, 0, sizeof *d);
    biginitstring(&d->val, text.data(), static_cast<int32_t>(text.size()));
    return d;
}

// What one mmc_wnadr call is given; the defaults record a plain failure.
struct Entry {
    std::string from;
    std::string orig_type = "";
    std::string orig = "rfc822;user@site-a.example";
    std::string type = "";
    std::string adr = "user@site-a.example";
    mm_action_types action = mm_action_failed;
    mm_status_value status = {5, 1, 1};
    std::string comment, mta, diagnostic;
    bigvstringl *detail = nullptr;
    he_line_buffer **extra = nullptr, **mains = nullptr;
};

class Notary : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(inst_.start_site_a());
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
        initstrings(&c_->mm_return_address, "Sender@Site-A.Example");
        host_ = str(mm_local_channel->official_hostname);
        ASSERT_FALSE(host_.empty());
    }
    void TearDown() override {
        if (c_ != nullptr) mmc_sbend(&c_);
        mm_end(TRUE);
    }

    rp_replyval record(const Entry &e, std::string *from_out = nullptr) {
        vstring from = vs(e.from);
        const vstring orig = vs(e.orig), adr = vs(e.adr), comment = vs(e.comment), mta = vs(e.mta),
                      diagnostic = vs(e.diagnostic);
        const std::string ot = padded(e.orig_type), t = padded(e.type);
        const rp_replyval r = mmc_wnadr(c_, &from, ot.data(), &orig, t.data(), &adr, e.action, 0, &e.status,
                                        &comment, &mta, &diagnostic, e.detail, e.extra, e.mains);
        if (from_out != nullptr) *from_out = str(from);
        return r;
    }

    std::vector<mm_notary *> entries() const {
        std::vector<mm_notary *> out;
        for (mm_notary *n = c_->mm_notary_recipients; n != nullptr; n = n->link) out.push_back(n);
        return out;
    }

    // A recipient record routed to val; processed as given.
    mm_address *address(const std::string &val, uint8_t processed = 0) {
        auto *a = static_cast<mm_address *>(calloc(1, sizeof(mm_address)));
        a->left = a->right = c_->mm_zero_address;
        const vstring v = vs(val);
        copysegstring(&a->val, &c_->mm_last_val, &v);
        memset(a->original_address_type, ' ', sizeof a->original_address_type);
        a->delivery_receipt = MM_RECEIPT_DEFAULT;
        a->processed = processed;
        return a;
    }

    // Channel index's tree: a head whose right child is a root with two
    // children (keep_order: a list through right).
    std::vector<mm_address *> tree(int32_t index, const std::vector<mm_address *> &three, bool keep_order = false) {
        mm_address *head = address("");
        if (keep_order) {
            head->right = three[0];
            three[0]->right = three[1];
            three[1]->right = three[2];
        } else {
            head->right = three[1];
            three[1]->left = three[0];
            three[1]->right = three[2];
        }
        c_->mm_channel_addresses[index] = head;
        return three;
    }

    void defer(mm_address *a) {
        a->link = c_->mm_wadr_deferred;
        c_->mm_wadr_deferred = a;
    }

    Installation inst_;
    mm_context *c_ = nullptr;
    std::string host_;
};

TEST_F(Notary, TheFinalRecipientIsTypedAndCompletedWithTheLocalHost) {
    struct Case {
        std::string type, adr, val_type, val;
    } cases[] = {
        {"", "fred", "rfc822", "fred@" + host_},
        {"RFC822", "Fred", "rfc822", "Fred@" + host_},
        {"", "fred@elsewhere.example", "rfc822", "fred@elsewhere.example"},
        {"X400", "/S=Smith/O=Acme/", "x400", "/S=Smith/O=Acme/"},
    };
    for (const Case &k : cases) {
        Entry e;
        e.type = k.type;
        e.adr = k.adr;
        ASSERT_EQ(record(e), RP_OK) << k.adr;
    }
    std::vector<std::string> got, want;
    for (const mm_notary *n : entries()) got.push_back(type_text(n->val_type) + " " + str(n->val));
    for (const Case &k : cases) want.push_back(k.val_type + " " + k.val);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// Callers may give a type as a short text ended by a NUL: it is read up
// to the NUL (each text sits in a buffer of its own exact size, so a read
// past it is caught under the sanitizers) and an empty one is no type.
TEST_F(Notary, ShortTypeTextsAreReadOnlyUpToTheirEnd) {
    auto text = [](const char *t) {
        auto out = std::make_unique<char[]>(strlen(t) + 1);
        memcpy(out.get(), t, strlen(t) + 1);
        return out;
    };
    const auto x400 = text("X400"), empty = text("");
    vstring from{}, orig = vs("jo@site-a.example"), adr = vs("/S=Smith/O=Acme/"), none{};
    const mm_status_value status{5, 1, 1};
    ASSERT_EQ(mmc_wnadr(c_, &from, empty.get(), &orig, x400.get(), &adr, mm_action_failed, 0, &status, &none, &none,
                        &none, nullptr, nullptr, nullptr),
              RP_OK);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(type_text(entries()[0]->val_type), "x400");
    EXPECT_EQ(type_text(entries()[0]->orig_val_type), "rfc822");
}

TEST_F(Notary, TheOriginalAddressIsSplitOnlyAtAnInnerSemicolon) {
    struct Case {
        std::string type, orig, orig_type, orig_val;
    } cases[] = {
        {"", "rfc822;a@b.example", "rfc822", "a@b.example"},
        {"", "X-Local;Fred", "X-Local", "Fred"},   // case kept
        {"", "x;y", "x", "y"},                     // the shortest split
        {"x400", "rfc822;a@b.example", "x400", "a@b.example"},
        {"", ";a@b.example", "rfc822", ";a@b.example"},
        {"", "a@b.example;", "rfc822", "a@b.example;"},
        {"", "\"q;x\"@b.example", "rfc822", "\"q;x\"@b.example"},
        {"", "@r.example:a;b@c.example", "rfc822", "@r.example:a;b@c.example"},
        {"x400", "a@b.example", "x400", "a@b.example"},
        {"", "", "rfc822", ""},
        {"", std::string(45, 't') + ";a@b", std::string(40, 't'), "a@b"},
    };
    for (const Case &k : cases) {
        ASSERT_EQ(mmc_wkill(c_), RP_OK);
        Entry e;
        e.orig_type = k.type;
        e.orig = k.orig;
        ASSERT_EQ(record(e), RP_OK) << k.orig;
        const mm_notary *n = c_->mm_notary_recipients;
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(type_text(n->orig_val_type), k.orig_type) << k.orig;
        EXPECT_EQ(str(n->orig_val), k.orig_val) << k.orig;
    }
}

// The return address and a sender that is not one mailbox give none; any
// other sender is reduced to its mailbox and shared with the next entry
// naming the same address.
TEST_F(Notary, SendersAreNormalisedAndShared) {
    struct Case {
        std::string from, normalised;
    } cases[] = {
        {"Sender@site-a.EXAMPLE", ""},  // the return address, its domain in another case
        {"Fred Smith <fred@site-b.example>", "fred@site-b.example"},
        {"fred@site-b.example (the same)", "fred@site-b.example"},
        {"a@site-b.example, b@site-b.example", ""},
        {"", ""},
    };
    std::vector<const vstringl *> nodes;
    for (const Case &k : cases) {
        Entry e;
        e.from = k.from;
        e.adr = "to" + std::to_string(nodes.size()) + "@site-a.example";
        std::string out;
        ASSERT_EQ(record(e, &out), RP_OK) << k.from;
        EXPECT_EQ(out, k.normalised) << "normalised in place: " << k.from;
        const mm_notary *n = nullptr;
        for (const mm_notary *x : entries())
            if (str(x->val) == e.adr) n = x;
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->envelope_from != nullptr ? str(n->envelope_from->val) : "", k.normalised) << k.from;
        nodes.push_back(n->envelope_from);
    }
    EXPECT_EQ(nodes[1], nodes[2]) << "one shared node";
    // Entries without a sender sort first.
    const std::vector<mm_notary *> list = entries();
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(list[i]->envelope_from, nullptr) << i;
}

TEST_F(Notary, TheListIsSortedBySenderKindAndAddressNewestFirstAmongEquals) {
    struct Step {
        std::string from, adr;
        mm_action_types action;
        int32_t tag;  // told apart by the status detail
    } steps[] = {
        {"b@site-b.example", "x@site-a.example", mm_action_delayed, 1},
        {"b@site-b.example", "x@site-a.example", mm_action_failed, 2},
        {"a@site-b.example", "z@site-a.example", mm_action_delivered, 3},
        {"", "y@site-a.example", mm_action_delivered, 4},
        {"b@site-b.example", "w@site-a.example", mm_action_failed, 5},
        {"b@site-b.example", "x@site-a.example", mm_action_failed, 6},  // equal to 2: in front of it
        {"A@SITE-B.example", "z@site-a.example", mm_action_delivered, 7},  // another node, equal text
    };
    for (const Step &s : steps) {
        Entry e;
        e.from = s.from;
        e.adr = s.adr;
        e.action = s.action;
        e.status = {5, 1, s.tag};
        ASSERT_EQ(record(e), RP_OK);
    }
    std::vector<int32_t> order;
    for (const mm_notary *n : entries()) order.push_back(n->status_value.detail);
    EXPECT_EQ(order, (std::vector<int32_t>{4, 7, 3, 5, 6, 2, 1}));
}

TEST_F(Notary, KindsAreRecordedWithTheirBitsAndTexts) {
    EXPECT_EQ(c_->mm_notary_actions, 4097) << "prefix and suffix from the start";
    c_->mm_notary_actions = 0;
    struct Case {
        mm_action_types given, recorded;
    } cases[] = {
        {mm_action_prefix, mm_action_failed},
        {mm_action_suffix, mm_action_forwarded},
        {mm_action_vacation, mm_action_vacation},
        {mm_action_delivered, mm_action_delivered},
    };
    for (const Case &k : cases) {
        Entry e;
        e.adr = "kind" + std::to_string(k.given) + "@site-a.example";
        e.action = k.given;
        e.comment = "Away until Monday";
        e.mta = "mx.site-b.example";
        e.diagnostic = "smtp; 550 no";
        ASSERT_EQ(record(e), RP_OK);
    }
    EXPECT_EQ(c_->mm_notary_actions, (1 << 1) | (1 << 9) | (1 << 5) | (1 << 7));
    const vstringl *comment = nullptr;
    for (const mm_notary *n : entries()) {
        EXPECT_NE(n->action, mm_action_prefix);
        EXPECT_NE(n->action, mm_action_suffix);
        ASSERT_NE(n->status_comment, nullptr);
        if (comment != nullptr) {
            EXPECT_EQ(n->status_comment, comment) << "equal texts share one node";
        }
        comment = n->status_comment;
        ASSERT_NE(n->diagnostic_code, nullptr);
        EXPECT_EQ(str(n->diagnostic_code->val), "smtp; 550 no");
        if (n->action == mm_action_vacation) {
            EXPECT_EQ(n->remote_mta, nullptr);
            ASSERT_NE(n->subject, nullptr);
            EXPECT_EQ(str(n->subject->val), "Away until Monday");
        } else {
            EXPECT_EQ(n->subject, nullptr);
            ASSERT_NE(n->remote_mta, nullptr);
            EXPECT_EQ(str(n->remote_mta->val), "mx.site-b.example");
        }
    }
    // Equality of the other texts ignores case; a different text is a new node.
    Entry e;
    e.comment = "AWAY UNTIL MONDAY";
    ASSERT_EQ(record(e), RP_OK);
    e.comment = "Back on Tuesday";
    e.adr = "other@site-a.example";
    ASSERT_EQ(record(e), RP_OK);
    const vstringl *upper = nullptr, *other = nullptr;
    for (const mm_notary *n : entries()) {
        if (str(n->val) == "user@site-a.example") upper = n->status_comment;
        if (str(n->val) == "other@site-a.example") other = n->status_comment;
    }
    EXPECT_EQ(upper, comment);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, comment);
    EXPECT_EQ(str(other->val), "Back on Tuesday");
}

TEST_F(Notary, AnEmptyAddressIsRefusedAndReleasesWhatItWasGiven) {
    Entry e;
    e.adr = "";
    e.detail = detail_of("line");
    e.extra = header_of({"extra"});
    e.mains = header_of({"main"});
    EXPECT_EQ(record(e), RP_EOF);
    EXPECT_EQ(c_->mm_notary_recipients, nullptr);
    EXPECT_EQ(c_->mm_notary_header, nullptr);
    EXPECT_EQ(c_->mm_notary_actions, 4097);
#ifdef VORL_TEST_LEAK_CHECK
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST_F(Notary, TheFirstEntryBringsTheProcessChannelsLimits) {
    mm_channel *process = channel_index_to_ptr(mm_master_table->process_channel_index);
    ASSERT_NE(process, nullptr);
    const mm_channel saved = *process;
    process->blocklimit = 500;
    process->linelimit = 7000;
    process->sensitivitylimit = 2;
    process->logging = TRUE;
    c_->mm_blocklimit = 900;
    c_->mm_linelimit = 5000;  // already below the channel's
    c_->mm_sensitivitylimit = 4;
    c_->mm_logging_needed = FALSE;
    ASSERT_EQ(record(Entry{}), RP_OK);
    EXPECT_EQ(c_->mm_blocklimit, 500);
    EXPECT_EQ(c_->mm_linelimit, 5000);
    EXPECT_EQ(c_->mm_sensitivitylimit, 2);
    EXPECT_TRUE(c_->mm_logging_needed);
    c_->mm_blocklimit = 900;  // later entries leave the limits alone
    Entry second;
    second.adr = "second@site-a.example";
    ASSERT_EQ(record(second), RP_OK);
    EXPECT_EQ(c_->mm_blocklimit, 900);
    *process = saved;
}

TEST_F(Notary, MainHeaderLinesJoinTheNotificationsHeader) {
    Entry first;
    first.mains = header_of({"one"});
    first.extra = header_of({"for this recipient"});
    first.detail = detail_of("detail");
    ASSERT_EQ(record(first), RP_OK);
    EXPECT_EQ(c_->mm_notary_header, first.mains) << "the first table becomes the header";
    Entry second;
    second.adr = "second@site-a.example";
    second.mains = header_of({"two", "three"});
    ASSERT_EQ(record(second), RP_OK);
    EXPECT_EQ(comments_of(c_->mm_notary_header), (std::vector<std::string>{"one", "two", "three"}));
    const mm_notary *n = c_->mm_notary_recipients;
    while (n != nullptr && str(n->val) != "user@site-a.example") n = n->link;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->extra_headers, first.extra);
    EXPECT_EQ(n->detail, first.detail);
}

// Failing the waiting recipients: every unprocessed one on the channel
// trees (a balanced tree and a keep-order list) and on the deferred list.
TEST_F(Notary, GoodToBadFailsEveryWaitingRecipientOnce) {
    ASSERT_GT(c_->mm_channel_addresses_count, 3);
    tree(1, {address("a@site-a.example"), address("b@site-a.example", 1), address("c@site-a.example")});
    tree(3, {address("d@site-b.example"), address("e@site-b.example"), address("f@site-b.example")}, true);
    mm_address *later = address("g@site-c.example");
    later->envelope_from = nullptr;
    defer(later);
    defer(address("h@site-c.example", 2));
    he_line_buffer **extra = header_of({"Reporting-MTA: dns; site-a.example"});
    bigvstringl *detail = detail_of("The recipients could not be reached.");
    const mm_status_value status = {5, 4, 7};
    const vstring comment = vs("expired"), empty{};
    EXPECT_EQ(mmc_good_to_bad(c_, mm_action_timedout, 2, &status, &comment, &empty, &empty, detail, extra), RP_OK);
    std::vector<std::string> got;
    int with_detail = 0, sharing = 0;
    for (const mm_notary *n : entries()) {
        got.push_back(str(n->val));
        EXPECT_EQ(n->action, mm_action_timedout);
        EXPECT_EQ(n->return_, 2);
        EXPECT_EQ(n->status_value.subject, 4);
        EXPECT_EQ(type_text(n->val_type), "rfc822");
        with_detail += n->detail != nullptr;
        sharing += n->extra_headers == extra;
        EXPECT_EQ(comments_of(n->extra_headers), (std::vector<std::string>{"Reporting-MTA: dns; site-a.example"}));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a@site-a.example", "c@site-a.example", "d@site-b.example",
                                             "e@site-b.example", "f@site-b.example", "g@site-c.example"}));
    EXPECT_EQ(with_detail, 1);
    EXPECT_EQ(sharing, 1) << "the first entry takes the lines, the others copies";
    for (mm_address *a = c_->mm_wadr_deferred; a != nullptr; a = a->link) EXPECT_EQ(a->processed, 2);

    // Nothing is waiting now: 138, nothing recorded, the lines released.
    EXPECT_EQ(mmc_good_to_bad(c_, mm_action_failed, 0, &status, &empty, &empty, &empty, detail_of("x"),
                              header_of({"unused"})),
              RP_NOOP);
    EXPECT_EQ(entries().size(), 6u);
    mmc_wkill(c_);
    EXPECT_EQ(c_->mm_notary_recipients, nullptr);
#ifdef VORL_TEST_LEAK_CHECK
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST_F(Notary, GoodToReprocessHandsEveryChannelsRecipientsBack) {
    EXPECT_EQ(mmc_good_to_reprocess(c_), RP_NOOP) << "no recipients";
    tree(1, {address("a@x"), address("b@x", 2), address("c@x")});
    tree(3, {address("d@y"), address("e@y"), address("f@y")}, true);
    defer(address("old@z"));
    EXPECT_EQ(mmc_good_to_reprocess(c_), RP_OK);
    std::vector<std::string> got;
    for (const mm_address *a = c_->mm_wadr_deferred; a != nullptr; a = a->link) {
        vstring v;
        segcopystring(&v, &a->val);
        got.push_back(str(v));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"d@y", "e@y", "f@y", "a@x", "b@x", "c@x", "old@z"}));
    for (int32_t i = 0; i < c_->mm_channel_addresses_count; ++i) EXPECT_EQ(c_->mm_channel_addresses[i], nullptr);
    EXPECT_EQ(mmc_good_to_reprocess(c_), RP_NOOP);
}

TEST_F(Notary, DispositionNoticesAreNotQueued) {
    vstring from = vs("fred@site-b.example");
    const vstring orig = vs("rfc822;user@site-a.example"), adr = vs("user@site-a.example"), ua = vs("reader");
    const bigvstring disposition = big("manual-action/MDN-sent-manually; displayed");
    he_line_buffer **extra = header_of({"kept"});
    const std::string t = padded("");
    EXPECT_EQ(mmc_wdadr(c_, &from, t.data(), &orig, t.data(), &adr, &ua, &disposition, extra), RP_NOOP);
    EXPECT_EQ(mm_wdadr(&from, t.data(), &orig, t.data(), &adr, &ua, &disposition, extra), RP_NOOP);
    EXPECT_EQ(c_->mm_notary_recipients, nullptr);
    EXPECT_EQ(c_->mm_disposition_recipients, nullptr);
    EXPECT_EQ(str(from), "fred@site-b.example");
    EXPECT_EQ(comments_of(extra), (std::vector<std::string>{"kept"})) << "the caller's still";
    he_dispose_header(extra);
    free(extra);
}

}  // namespace
}  // namespace vorl::test
