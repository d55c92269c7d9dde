// recipient_filing_test.cc - filing routed recipients: the record made
// from the current characteristics, shared value nodes, the merges of two
// equal recipients as a table, the sensitivity keywords, and the choice
// between the tree and the deferred list (expansion limits, holds,
// reprocessing, negative states).
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "enqueue/recipient_fixture.h"

namespace vorl::test {
namespace {

// Files addresses through mm_file_recipient and checks the returned result, the record that lands
// in a channel's tree or on the deferred list, and the counts and limits of the context. A test
// fills cur_ with the characteristics of an address and calls file, which splits the address and
// hands everything over; only, head and deferred then look at the outcome. cur_, state_ and the
// context live through a whole test. A case that must start clean therefore calls fresh for cur_
// and mmc_wkill for the filed records, and sets the counts it checks back to zero itself.
void set(vstring &v, const std::string &text) { initstring(&v, text.data(), static_cast<int32_t>(text.size())); }

class Filing : public RecipientFixture {
  protected:
    // The base SetUp goes first because it makes c_ and the channel table that the lines below
    // use.
    void SetUp() override {
        RecipientFixture::SetUp();
        c_->mm_add_envelope = 1;
        c_->mm_source_channel = channel(1);
        // Starting without limits lets a channel's smaller limit show in the context.
        c_->mm_blocklimit = c_->mm_linelimit = MM_NO_LIMIT_VALUE;
        set(c_->mm_return_address, "sender@origin.example");
        state_.context = c_;
        state_.do_bcc = 1;
        fresh();
    }
    // The current characteristics of an address that inherits nothing.
    void fresh() {
        // cur_ has no initialiser, so this has to run before its first use; zero bytes leave its
        // texts empty and its numbers and switches at 0.
        memset(&cur_, 0, sizeof cur_);
        // The type is a blank-padded field without a terminator, so an absent type is all blanks,
        // not zero bytes; the record then gets rfc822.
        memset(cur_.orig_adr_type, ' ', sizeof cur_.orig_adr_type);
        cur_.delivery_receipt = MM_RECEIPT_DEFAULT;
    }
    int32_t file(const std::string &address, int32_t channel_index = 2, int32_t processing = 1,
                 const std::string &header_form = "") {
        // These texts end with the call, while the tests read the record afterwards, so the record
        // has to hold nodes of its own.
        vstring a, m, h, form;
        set(a, address);
        set(m, address.substr(0, address.find('@')));
        set(h, address.substr(address.find('@') + 1));
        set(form, header_form);
        return mm_file_recipient(&state_, processing, channel(channel_index), &a, &m, &h,
                                 header_form.empty() ? nullptr : &form, &cur_);
    }
    // The only record of the channel's tree.
    mm_address *only(int32_t channel_index = 2) {
        // Gives null for a channel with no head yet or with no record under its head. The checks
        // on the children are EXPECT because ASSERT cannot be used in a function that returns a
        // value; a second record fails the test, but the root still comes back.
        mm_address *h = head(channel_index);
        if (h == nullptr || h->right == c_->mm_zero_address) return nullptr;
        EXPECT_EQ(h->right->left, c_->mm_zero_address);
        EXPECT_EQ(h->right->right, c_->mm_zero_address);
        return h->right;
    }
    int deferred() const {
        int n = 0;
        // The deferred list is chained through link and ends in null, unlike the trees, whose
        // links end in the sentinel mm_zero_address.
        for (const mm_address *a = c_->mm_wadr_deferred; a != nullptr; a = a->link) ++n;
        return n;
    }

    wadr_state state_{};
    mm_wadr_characteristics cur_;
};

TEST_F(Filing, TheRecordCarriesTheCurrentCharacteristics) {
    set(cur_.envelope_from, "owner@lists.example");
    set(cur_.comments, "line one|line two");
    set(cur_.arguments.priority, "urgent");
    cur_.sequence_number = 7;
    cur_.delivery_receipt = 277;
    cur_.read_receipt = 2;
    cur_.received_for = TRUE;
    // MM_HOLD_ADDRESSES puts 4 into logreceived and received_for puts in 1, which makes the 5
    // expected below.
    cur_.holdit = MM_HOLD_ADDRESSES | MM_HOLD_DELIVERY_FLAG;
    // Of these two flags 0x1 must reach the record and 0x100 must not; the 8 expected beside it is
    // not set here but joins during filing.
    c_->mm_delivery_flags = 0x100 | 0x1;
    state_.do_bcc = 3;
    set(cur_.bcc, "not used: the header form is");
    cur_.add_to = TRUE;
    channel(2)->logging = TRUE;
    ASSERT_EQ(file("Joe@relay.example", 2, 1, "Joe Bloggs <Joe@relay.example>"), MM_FILED_INSERTED);
    mm_address *r = only();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(text(r->val), "Joe@relay.example");
    EXPECT_EQ(text(r->host), "relay.example");
    EXPECT_EQ(r->host.link, r->val.link) << "the host is a slice of the address";
    EXPECT_EQ(text(r->envelope_from), "owner@lists.example");
    EXPECT_EQ(text(r->comments), "line one\nline two");
    EXPECT_EQ(text(r->priority), "urgent");
    EXPECT_EQ(r->errors_to, nullptr) << "an empty text is no node";
    EXPECT_EQ(text(r->bcc), "Joe Bloggs <Joe@relay.example>");
    EXPECT_TRUE(r->full_bcc);
    // The field has no terminator, so its width of 40 is given: 6 characters for rfc822 and 34
    // blanks.
    EXPECT_EQ(std::string(r->original_address_type, 40), "rfc822" + std::string(34, ' '));
    EXPECT_EQ(r->delivery_flags, 1 | 8);
    EXPECT_EQ(r->logreceived, 1 | 4);
    EXPECT_EQ(r->sequence_number, 7);
    EXPECT_EQ(r->delivery_receipt, 277);
    EXPECT_EQ(r->read_receipt, 2);
    EXPECT_EQ(r->processed, 0);
    EXPECT_TRUE(state_.good_found);
    EXPECT_TRUE(state_.logging_needed);
    EXPECT_EQ(c_->mm_wadr_out_count, 1);

    // The second record goes to channel 3, so each tree still holds a single one. Its comments
    // begin with &, and the | that became a line break in the first record must then stay.
    fresh();
    set(cur_.comments, "&kept|as it is");
    set(cur_.original_address, "list@lists.example");
    memcpy(cur_.orig_adr_type, "x400", 4);
    ASSERT_EQ(file("ann@relay.example", 3), MM_FILED_INSERTED);
    EXPECT_EQ(text(only(3)->comments), "&kept|as it is");
    EXPECT_EQ(std::string(only(3)->original_address_type, 4), "x400");
}

TEST_F(Filing, LocalPartChannelsKeepTheMailboxAndTheContextsHost) {
    // With this set the record holds the lower-cased mailbox instead of the full address, and its
    // host comes from mm_host, not from elsewhere.example.
    channel(2)->localbehavior = 1;
    set(c_->mm_host, "site-a.example");
    ASSERT_EQ(file("Mixed.Case@elsewhere.example"), MM_FILED_INSERTED);
    EXPECT_EQ(text(only()->val), "mixed.case");
    EXPECT_EQ(text(only()->host), "site-a.example");
    master_->mailer_configuration.user_case = 1;
    // Drops the first record so that a single one is met again; localbehavior and mm_host stay in
    // force.
    mmc_wkill(c_);
    ASSERT_EQ(file("Other@elsewhere.example"), MM_FILED_INSERTED);
    EXPECT_EQ(text(only()->val), "Other") << "USER_CASE keeps the case";
}

TEST_F(Filing, RecipientsOfOneListShareTheirValueNodes) {
    set(cur_.errors_to, "owner-list@lists.example*");
    set(cur_.envelope_from, "Owner@LISTS.example");
    ASSERT_EQ(file("a@x.example"), MM_FILED_INSERTED);
    set(cur_.envelope_from, "Owner@lists.example");  // the domain in another case: the same address
    ASSERT_EQ(file("b@x.example"), MM_FILED_INSERTED);
    mm_address *root = head(2)->right;
    // Of two records one is the root and the other its child, on whichever side the order puts it.
    mm_address *other = root->left != c_->mm_zero_address ? root->left : root->right;
    EXPECT_EQ(root->errors_to, other->errors_to);
    EXPECT_EQ(root->envelope_from, other->envelope_from);
    EXPECT_EQ(text(root->envelope_from), "Owner@LISTS.example") << "the first text stands";
    set(cur_.envelope_from, "owner@lists.example");  // the local part differs exactly: a new node
    // root still points to a record with the shared node even if this insertion turns the tree, so
    // the comparison below stays valid.
    ASSERT_EQ(file("c@x.example"), MM_FILED_INSERTED);
    EXPECT_NE(c_->mm_last_envelope_from, root->envelope_from);
}

TEST_F(Filing, EqualRecipientsMerge) {
    // 120 and 131 characters make 251 before any separator, so a join would pass the limit of 250
    // and the first text must stay as it is.
    const std::string long_a(120, 'a'), long_b(131, 'b');
    // The defaults are those of an address that inherits nothing, so a case names just the fields
    // it is about. The texts default to an empty string and not to null, because set builds a
    // std::string from them.
    struct Side {
        const char *bcc = "", *errors_to = "", *warnings_to = "", *reply_to = "", *list_tag = "";
        int32_t receipt = MM_RECEIPT_DEFAULT, read = 0;
        bool received_for = false, received_from = false;
        int32_t holdit = 0;
    };
    struct Case {
        const char *what;
        Side first, second;
        std::function<void(const mm_address *)> check;
    };
    // The receipts are bit sums: 276 is 256 + 16 + 4, so 278 adds bit 2. Merging 278 with 276 | 8
    // drops the 2, which one side lacks, but keeps the 8, giving 284. Among the list tags B
    // matches b in spite of its case, the empty tag is skipped and a is already there, so c alone
    // is added. When address lists are joined the first loses its closing mark and the second
    // keeps its own.
    const Case cases[] = {
        {"Bcc joined", {.bcc = "x: ;"}, {.bcc = "y: ;"}, [](auto r) { EXPECT_EQ(text(r->bcc), "x: ;, y: ;"); }},
        {"Bcc taken over", {}, {.bcc = "y: ;"}, [](auto r) { EXPECT_EQ(text(r->bcc), "y: ;"); }},
        {"Bcc past 250 not joined", {.bcc = long_a.c_str()}, {.bcc = long_b.c_str()},
         [&](auto r) { EXPECT_EQ(text(r->bcc), long_a); }},
        {"errors-to: ^ dropped", {.errors_to = "a@x^"}, {.errors_to = "b@y^"},
         [](auto r) { EXPECT_EQ(text(r->errors_to), "a@x, b@y^"); }},
        {"errors-to: contained", {.errors_to = "a@x, b@y"}, {.errors_to = "B@y"},
         [](auto r) { EXPECT_EQ(text(r->errors_to), "a@x, b@y"); }},
        {"errors-to: the empty side takes the return address", {}, {.errors_to = "b@y"},
         [](auto r) { EXPECT_EQ(text(r->errors_to), "sender@origin.example, b@y"); }},
        {"warnings-to: the new side empty", {.warnings_to = "w@x"}, {},
         [](auto r) { EXPECT_EQ(text(r->warnings_to), "w@x, sender@origin.example"); }},
        {"warnings-to past 250", {.warnings_to = long_a.c_str()}, {.warnings_to = long_b.c_str()},
         [&](auto r) { EXPECT_EQ(text(r->warnings_to), long_a); }},
        {"reply-to: both set", {.reply_to = "r1@x&"}, {.reply_to = "r2@x&"},
         [](auto r) { EXPECT_EQ(text(r->reply_to), "r1@x, r2@x&"); }},
        {"reply-to: one set", {}, {.reply_to = "r2@x"}, [](auto r) { EXPECT_EQ(r->reply_to, nullptr); }},
        {"list tags united", {.list_tag = "a|b"}, {.list_tag = "B|c||a"},
         [](auto r) { EXPECT_EQ(text(r->list_tag), "a|b|c"); }},
        {"delivery receipts: 2 only from both", {.receipt = 278}, {.receipt = 276 | 8},
         [](auto r) { EXPECT_EQ(r->delivery_receipt, 276 | 8); }},
        {"delivery receipts: 2 kept", {.receipt = 278}, {.receipt = 278},
         [](auto r) { EXPECT_EQ(r->delivery_receipt, 278); }},
        {"read receipt: the larger", {.read = 3}, {.read = 1}, [](auto r) { EXPECT_EQ(r->read_receipt, 3); }},
        {"logreceived: 1 and 2 only from both", {.received_for = true, .received_from = true},
         {.received_for = true}, [](auto r) { EXPECT_EQ(r->logreceived, 1); }},
        {"logreceived: held by the new one", {}, {.holdit = MM_HOLD_ADDRESSES},
         [](auto r) { EXPECT_EQ(r->logreceived, 4); }},
    };
    int32_t index = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // There are more cases than channels, so a channel comes round again; a record left there
        // would turn the first side into a merge.
        mmc_wkill(c_);
        c_->mm_wadr_out_count = 0;
        // Pointers keep the identity of the two sides, so the comparison with &k.first below can
        // tell which result is due.
        for (const Side *s : {&k.first, &k.second}) {
            fresh();
            set(cur_.bcc, s->bcc);
            set(cur_.errors_to, s->errors_to);
            set(cur_.warnings_to, s->warnings_to);
            set(cur_.reply_to, s->reply_to);
            set(cur_.list_tag, s->list_tag);
            cur_.delivery_receipt = s->receipt;
            cur_.read_receipt = s->read;
            cur_.received_for = s->received_for;
            cur_.received_from = s->received_from;
            cur_.holdit = s->holdit;
            ASSERT_EQ(file("rcpt@x.example", index), s == &k.first ? MM_FILED_INSERTED : MM_FILED_MERGED);
        }
        ASSERT_NE(only(index), nullptr);
        k.check(only(index));
        EXPECT_EQ(c_->mm_wadr_out_count, 1) << "the merged record is not counted";
        // Runs from 1 to kChannels and round again: after channel 6, 6 % 6 + 1 gives 1.
        index = index % kChannels + 1;
    }
}

TEST_F(Filing, AMergeLeavesTheSharedNodesOfOtherRecordsAlone) {
    set(cur_.errors_to, "a@x^");
    ASSERT_EQ(file("one@x.example"), MM_FILED_INSERTED);
    ASSERT_EQ(file("two@x.example"), MM_FILED_INSERTED);
    const vstringl *shared = c_->mm_last_errors_to;
    set(cur_.errors_to, "b@y^");
    ASSERT_EQ(file("one@x.example"), MM_FILED_MERGED);
    EXPECT_EQ(text(shared), "a@x^");
    int joined = 0;
    // Two records fill the root and one child; the other child is the sentinel and is skipped.
    for (mm_address *x : {head(2)->right, head(2)->right->left, head(2)->right->right})
        if (x != c_->mm_zero_address) joined += text(x->errors_to) == "a@x, b@y^" ? 1 : 0;
    EXPECT_EQ(joined, 1);
}

TEST_F(Filing, SensitivityKeywordsRaiseTheUsedSensitivity) {
    // used is the highest value so far, not that of the row: the 2 after company-confidential
    // still expects 3, so the order of the rows matters.
    struct Case {
        const char *text;
        int32_t used;
    } cases[] = {
        {"bogus", 0}, {"personal", 1}, {"Private", 2}, {"company-confidential (x)", 3}, {"2", 3}, {"4", 3},
    };
    int n = 0;
    for (const Case &k : cases) {
        set(cur_.arguments.sensitivity, k.text);
        // The address is new each time, because an equal one would come back as merged.
        ASSERT_EQ(file("s" + std::to_string(n++) + "@x.example"), MM_FILED_INSERTED);
        EXPECT_EQ(c_->mm_sensitivityused, k.used) << k.text;
    }
    mmc_wkill(c_);
    // The table has already left the value at 3; starting below every expected result shows that
    // this text raises it by itself.
    c_->mm_sensitivityused = -1;
    set(cur_.arguments.sensitivity, "  Company-Confidential  ");
    ASSERT_EQ(file("t@x.example"), MM_FILED_INSERTED);
    EXPECT_EQ(c_->mm_sensitivityused, 3);
}

TEST_F(Filing, RecipientsPastTheExpansionLimitWaitAsOneCopy) {
    channel(1)->expandlimit = 3;
    c_->mm_expand_channel_index = 4;
    // With a limit of 3 the first two go into the tree, and the third, which reaches the limit, is
    // the first to wait.
    const int32_t results[] = {MM_FILED_INSERTED, MM_FILED_INSERTED, MM_FILED_DEFERRED, MM_FILED_DEFERRED,
                               MM_FILED_DEFERRED};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(file("m" + std::to_string(i) + "@x.example"), results[i]) << i;
    EXPECT_EQ(deferred(), 3);
    EXPECT_EQ(c_->mm_copy_estimate, 2) << "one for the channel's first record, one for the deferred list";
    EXPECT_EQ(c_->mm_std_copy_estimate, 2);
    EXPECT_EQ(c_->mm_wadr_out_count, 5);
    EXPECT_EQ(file("m0@x.example"), MM_FILED_MERGED) << "an equal record in the tree takes it";
    EXPECT_EQ(c_->mm_wadr_out_count, 5);

    channel(4)->alt_queue_dir = 2;
    mmc_wkill(c_);
    c_->mm_copy_estimate = c_->mm_std_copy_estimate = c_->mm_wadr_out_count = 0;
    // This is lower than the 3 still set on channel 1, so the very first recipient has to wait.
    c_->mm_expandlimit = 1;
    EXPECT_EQ(file("n@x.example"), MM_FILED_DEFERRED) << "the context's limit";
    EXPECT_EQ(c_->mm_chan_copy_estimate[4], 1) << "the expansion channel's own queue";
    c_->mm_reprocessing = TRUE;
    EXPECT_EQ(file("o@x.example"), MM_FILED_INSERTED) << "reprocessing files past the limits";
}

TEST_F(Filing, HeldNegativeAndReprocessChannelRecordsAreOnlyLookedUp) {
    master_->reprocess_channel_index = 5;
    struct Case {
        const char *what;
        int32_t channel, processing, holdit;
        bool received_for;
        int32_t result;
        bool good;
    } cases[] = {
        {"do not expand now", 2, 1, MM_HOLD_REPROCESS, false, MM_FILED_DEFERRED, true},
        {"deferred as good", 5, -1, 0, false, MM_FILED_DEFERRED, true},
        {"deferred as bad", 5, -2, 0, false, MM_FILED_DEFERRED, false},
        {"reprocess channel, nothing logged", 5, 1, 0, false, MM_FILED_DEFERRED, true},
        {"reprocess channel, logged", 5, 1, 0, true, MM_FILED_INSERTED, true},
    };
    for (const Case &k : cases) {
        // The cases share one address, so a record left in the channel's tree would take the next
        // one as a merge.
        mmc_wkill(c_);
        // Cleared for each case, so that a true value can only come from the filing that follows.
        state_.good_found = FALSE;
        fresh();
        cur_.holdit = k.holdit;
        cur_.received_for = k.received_for;
        EXPECT_EQ(file("h@x.example", k.channel, k.processing), k.result) << k.what;
        EXPECT_EQ(state_.good_found != FALSE, k.good) << k.what;
    }
    // A record already in the tree takes an equal one that is only looked up.
    mmc_wkill(c_);
    fresh();
    // This filing reaches just the deferred list, so the next one finds no equal record in the
    // tree and is inserted. The third, at -1, would be deferred by itself but finds that record
    // and merges.
    ASSERT_EQ(file("h@x.example", 5, 1), MM_FILED_DEFERRED);
    cur_.received_for = TRUE;
    ASSERT_EQ(file("h@x.example", 5, 1), MM_FILED_INSERTED);
    EXPECT_EQ(file("h@x.example", 5, -1), MM_FILED_MERGED);
}

TEST_F(Filing, NothingIsMadeWithoutEnvelopeRecipientsOrForStateZero) {
    EXPECT_EQ(file("z@x.example", 2, 0), MM_FILED_NOTHING);
    EXPECT_FALSE(state_.good_found);
    // State 0 has to be checked before this, while good_found is still false; -1 sets it even
    // though no record is made.
    c_->mm_add_envelope = 0;
    EXPECT_EQ(file("z@x.example", 2, -1), MM_FILED_NOTHING);
    EXPECT_TRUE(state_.good_found);
    EXPECT_EQ(head(2), nullptr);
    EXPECT_EQ(c_->mm_wadr_out_count, 0);
}

TEST_F(Filing, TheChannelsLimitsLowerTheContexts) {
    channel(2)->blocklimit = 100;
    channel(2)->linelimit = 50;
    channel(2)->sensitivitylimit = 2;
    // 200 is above the 100 already taken over from channel 2, so it must not raise the context's
    // limit again.
    channel(3)->blocklimit = 200;
    ASSERT_EQ(file("l@x.example", 2), MM_FILED_INSERTED);
    ASSERT_EQ(file("l@x.example", 3), MM_FILED_INSERTED);
    EXPECT_EQ(c_->mm_blocklimit, 100);
    EXPECT_EQ(c_->mm_linelimit, 50);
    EXPECT_EQ(c_->mm_sensitivitylimit, 2);
}

}  // namespace
}  // namespace vorl::test
