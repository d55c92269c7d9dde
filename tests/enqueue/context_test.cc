// context_test.cc - the life cycle of submission contexts: creating on a
// null pointer only, ending and the null pointer, replies without a
// context, what discarding a message keeps for a channel program, the
// system filter that contexts share with the configuration, and a
// thousand messages on one context that leave no memory behind.
#include <malloc.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/leak_check.h"
#include "support/testkit.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/settings.h"
#include "vorl/header/model.h"
#include "vorl/mime/chunk.h"
#include "vorl/os/environment.h"
#include "vorl/queue/log.h"
#include "vorl/sieve/filter.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

// The length field bounds the copy, so the body needs no terminating NUL.
std::string text(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

TEST(ContextLifeCycle, CreatesOnlyOnANullPointerAndEndsToNull) {
    mm_context *c = nullptr;
    ASSERT_EQ(mmc_sbinit(&c), RP_OK);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mm_local_reply.rp_val, RP_OK);
    // The zero address links to itself. It marks the end of a branch in recipient trees, where
    // null is not used; new_address gives it to both children of a new node.
    EXPECT_EQ(c->mm_zero_address->left, c->mm_zero_address);
    EXPECT_EQ(c->mm_aliases_allowed, 111);
    EXPECT_EQ(c->mm_session_unique_id.length, 14);
    // A value that init would not set by itself: if the second mmc_sbinit rebuilt the context in
    // place, the pointer would still match but the 42 would be gone.
    c->mm_protocol_delay = 42;
    mm_context *const same = c;
    EXPECT_EQ(mmc_sbinit(&c), RP_OK);
    EXPECT_EQ(c, same);
    EXPECT_EQ(c->mm_protocol_delay, 42) << "the context is left as it was";
    EXPECT_EQ(mmc_sbend(&c), RP_OK);
    EXPECT_EQ(c, nullptr);
    // The first call set c to null, so this one takes the null path instead of ending the same
    // context twice. From here on same points to freed memory and must not be read.
    EXPECT_EQ(mmc_sbend(&c), RP_OK);
    EXPECT_EQ(mmc_sbend(nullptr), RP_OK);
    EXPECT_EQ(mmc_wkill(nullptr), RP_OK);
    EXPECT_EQ(mm_sbend(), RP_OK);  // no default context
}

TEST(ContextLifeCycle, RepliesWithoutAContextUseTheModuleWideReply) {
    // Needs a process state without a default context: with one in place the reply would go there
    // and mm_global_reply would stay unchanged.
    mm_wrply(201, "global text", 11, 5001008, 0);  // before any mm_sbinit
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    rp_bufstruct r{};
    EXPECT_EQ(mm_rrply(&r), RP_OK);
    EXPECT_EQ(r.rp_val, 201);
    EXPECT_EQ(text(r.rp_line), "global text");
    EXPECT_EQ(r.os_val1, 5001008);
    // Cleared so that the next read cannot pass on the text left by the one before.
    r = {};
    EXPECT_EQ(mmc_rrply(nullptr, &r), RP_OK);
    EXPECT_EQ(text(r.rp_line), "global text");
    mmc_wrply(nullptr, 170, "null context", 12, 2, 4);
    EXPECT_EQ(text(mm_global_reply.rp_line), "null context");
    EXPECT_EQ(mm_global_reply.os_val2, 4);

    ASSERT_EQ(mm_sbinit(), RP_OK);
    mm_wrply(96, "default context", 15, 0, 0);
    EXPECT_EQ(text(mm_global_reply.rp_line), "null context") << "the default context takes its own";
    EXPECT_EQ(mm_rrply(&r), RP_OK);
    EXPECT_EQ(r.rp_val, 96);
    EXPECT_EQ(text(r.rp_line), "default context");
    // With the default context gone, mm_rrply falls back to the module-wide reply, which still
    // holds the text written through the null pointer. r held "default context" until now, so a
    // read that did nothing would fail.
    mm_sbend();
    EXPECT_EQ(mm_rrply(&r), RP_OK);
    EXPECT_EQ(text(r.rp_line), "null context");
}

// mmc_wkill keeps a channel program's forced sender and URL contexts and
// releases them for any other program.
TEST(ContextLifeCycle, DiscardingKeepsAChannelProgramsForcedSender) {
    for (const boolean channel_program : {TRUE, FALSE}) {
        os_environment.jacket_access = channel_program;
        mm_context *c = nullptr;
        mmc_sbinit(&c);
        initstrings(&c->mm_forced_sender, "forced@site-a.example");
        mm_url_contexts[3] = mm_url_context_type{};
        mm_url_contexts[3].url_inuse = TRUE;
        // Slot 3 is tied to c, while slot 4 keeps a null mm_context. The discard has to match on
        // the owner, so slot 4 stays in use in both passes.
        mm_url_contexts[3].mm_context = c;
        mm_url_contexts[4] = mm_url_context_type{};
        mm_url_contexts[4].url_inuse = TRUE;  // another context's
        EXPECT_EQ(mmc_wkill(c), RP_OK);
        EXPECT_EQ(text(c->mm_forced_sender), channel_program ? "forced@site-a.example" : "") << channel_program;
        // The expected state equals the flag: TRUE leaves the slot in use, FALSE releases it.
        EXPECT_EQ(mm_url_contexts[3].url_inuse, channel_program) << channel_program;
        EXPECT_TRUE(mm_url_contexts[4].url_inuse);
        // The table is module-wide and slot 3 may still name c, so both slots are given up before
        // c ends.
        mm_url_contexts[3].url_inuse = mm_url_contexts[4].url_inuse = FALSE;
        mmc_sbend(&c);
    }
    os_environment.jacket_access = FALSE;
}

class ContextOnSiteA : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so the tests can rely on
    // mm_master_table being filled.
    void SetUp() override { ASSERT_TRUE(inst_.start_site_a()); }
    void TearDown() override { mm_end(TRUE); }  // frees the system filter: a context that freed it shows in ASan
    Installation inst_;
};

TEST_F(ContextOnSiteA, TheSystemFilterIsSharedAndOutlivesContexts) {
    const mm_master_record *m = mm_master_table;
    ASSERT_NE(m->sieve_exp, nullptr) << "site-a has vorl.filter";
    mm_context *first = nullptr, *second = nullptr;
    mmc_sbinit(&first);
    ASSERT_NE(first->mm_master_sieve, nullptr);
    const mm_expression *e = first->mm_master_expression;
    ASSERT_NE(e, nullptr);
    // The sieve node and the context's expression pointer must name one and the same expression.
    EXPECT_EQ(first->mm_master_sieve->exp, e);
    EXPECT_TRUE(first->mm_master_sieve->system);
    EXPECT_EQ(first->mm_master_sieve->link, nullptr);
    EXPECT_EQ(first->mm_master_sieve->next, nullptr);
    // Pointers are compared, not contents: the context's expression refers to the configuration's
    // code and string and holds no copy, so ending a context must leave both alone.
    EXPECT_EQ(e->exp, m->sieve_exp);
    EXPECT_EQ(e->str, m->sieve_str);
    EXPECT_EQ(e->link, nullptr);
    EXPECT_EQ(e->mailbox.length, 0);
    EXPECT_FALSE(e->fileintook);
    EXPECT_EQ(e->mm_exp_eval_res, nullptr);
    EXPECT_EQ(first->mm_source_sieve, nullptr);
    EXPECT_EQ(first->mm_source_expression, nullptr);
    // Discard and end are both run before the second context exists. If either freed the shared
    // code, the evaluation below would run on freed memory.
    mmc_wkill(first);
    mmc_sbend(&first);

    mmc_sbinit(&second);
    ASSERT_NE(second->mm_master_expression, nullptr);
    EXPECT_EQ(second->mm_master_expression->exp, m->sieve_exp) << "the code outlives the first context";
    // The second context still runs the configuration's code.
    mm_eval_context *ec = mm_init_eval_context(10, 1, nullptr, second);
    ASSERT_NE(ec, nullptr);
    sy_value result{};
    vstring why{};
    EXPECT_TRUE(mm_eval_quick(ec, m->sieve_exp, &result, &why)) << text(why);
    // The evaluation context was made for second, so it goes first.
    mm_dispose_eval_context(&ec);
    mmc_sbend(&second);
}

// ---- a thousand messages ----

template <class Node>
void append(Node **first, Node **last, const std::string &s) {
    // Zeroed memory gives the node a null link, which ends the list. The node then belongs to the
    // context, and mmc_wkill has to free it.
    auto *n = static_cast<Node *>(calloc(1, sizeof(Node)));
    ASSERT_NE(n, nullptr);
    // Longer text is cut to fit the node's fixed body.
    const size_t k = std::min(s.size(), sizeof n->val.body - 2);
    memcpy(n->val.body, s.data(), k);
    n->val.length = static_cast<int32_t>(k);
    (*last != nullptr ? (*last)->link : *first) = n;
    *last = n;
}

// An interned characteristic: a new node at the head of the pool.
vstringl *intern(vstringl **pool, const std::string &s) {
    // There is no lookup: an equal string gets a second node. The pool owns the node, and the
    // caller only borrows the pointer.
    auto *n = static_cast<vstringl *>(calloc(1, sizeof(vstringl)));
    initstring(&n->val, s.data(), static_cast<int32_t>(s.size()));
    n->link = *pool;
    *pool = n;
    return n;
}

mm_address *new_address(mm_context *c, const std::string &to) {
    auto *a = static_cast<mm_address *>(calloc(1, sizeof(mm_address)));
    a->left = a->right = c->mm_zero_address;
    // The three strings live in the context's pools, not in the address. One message makes five
    // addresses, hence 15 pool nodes, that must be released separately from the tree.
    a->envelope_from = intern(&c->mm_last_envelope_from, "from-" + to);
    a->original_address = intern(&c->mm_last_original_address, "rfc822;" + to);
    a->bcc = intern(&c->mm_last_bcc, "bcc-" + to);
    a->delivery_receipt = MM_RECEIPT_DEFAULT;
    return a;
}

// Fills the context with what one message builds.
void build_message(mm_context *c, int n) {
    const std::string id = std::to_string(n);
    // Three rounds over seven lists give 21 nodes. A release that freed just the first node of a
    // list would lose two per list.
    for (int i = 0; i < 3; ++i) {
        append(&c->mm_to_line_first, &c->mm_to_line_last, "To: to" + id + "@site-a.example");
        append(&c->mm_cc_line_first, &c->mm_cc_line_last, "Cc: cc" + id + "@site-a.example");
        append(&c->mm_bcc_line_first, &c->mm_bcc_line_last, "bcc" + id);
        append(&c->mm_local_line_first, &c->mm_local_line_last, "local" + id);
        append(&c->mm_specials_first, &c->mm_specials_last, "special" + id);
        append(&c->mm_reason_when_first, &c->mm_reason_when_last, "28-Dec-2026 10:00:00");
        append(&c->mm_reason_why_first, &c->mm_reason_why_last, "reason " + id);
    }
    const vstring from = vs("sender@site-a.example"), to = vs("user" + id + "@site-a.example");
    for (int i = 0; i < 4; ++i) {
        vstring orig = vs("RFC822;user" + id + "@site-a.example");
        ASSERT_NE(log_queue_entry("tcp_local", "l", 'E', &from, &to, &orig, FALSE, &c->mm_log_entries,
                                  &c->mm_log_vstrings),
                  nullptr);
    }
    // A tree of three recipients on the first channel, and one put aside.
    ASSERT_GT(c->mm_channel_addresses_count, 0);
    // The tree hangs from head->right: b at the top, a to its left, d to its right. The other
    // child pointers stay at the zero address.
    mm_address *head = new_address(c, "head");
    mm_address *a = new_address(c, "a" + id), *b = new_address(c, "b" + id), *d = new_address(c, "d" + id);
    head->right = b;
    b->left = a;
    b->right = d;
    c->mm_channel_addresses[0] = head;
    mm_address *later = new_address(c, "later" + id);
    // Put on a list through link and not into the tree, so a walk of the tree does not reach it.
    later->link = c->mm_wadr_deferred;
    c->mm_wadr_deferred = later;
    // Header additions, the parsed header and a body temporary.
    auto *h = static_cast<mm_header_addition_record *>(calloc(1, sizeof(mm_header_addition_record)));
    he_init_header(h->header);
    const vstring line = vs("X-Added: " + id);
    he_add_vstring_header(&line, he_comments, he_comments, 0, h->header);
    h->link = c->mm_last_header_addition;
    c->mm_last_header_addition = h;
    // The same record is now reachable from the chain, from mm_header_addition and from recipient
    // a, yet it may be freed once only.
    c->mm_header_addition = h;
    a->header_addition = h;
    const vstring subject = vs("Subject " + id);
    he_add_vstring_header(&subject, he_subject, he_subject, 0, c->mm_message_header[0]);
    c->mm_in_place[0] = 3;
    const std::string body = "body line " + id;
    da_write_segment(&c->mm_tmpchunk_first[0], &c->mm_tmpchunk_last[0], body.data(),
                     static_cast<int32_t>(body.size()), 0);
    mmc_set_list_char(c, &from, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, n, 0);
}

// Counts bytes in allocated chunks, not the size of the heap, so memory the process merely keeps
// mapped does not look like a leak.
size_t heap_in_use() { return mallinfo2().uordblks; }

TEST_F(ContextOnSiteA, AThousandMessagesOnOneContextLeakNothing) {
    mm_context *c = nullptr;
    ASSERT_EQ(mmc_sbinit(&c), RP_OK);
    for (int n = 0; n < 20; ++n) {  // warm-up: the allocator's own pools settle
        build_message(c, n);
        ASSERT_EQ(mmc_wkill(c), RP_OK);
    }
    // Read while c is alive, as is the later reading, so the context's own memory cancels out.
    const size_t before = heap_in_use();
    for (int n = 20; n < 1020; ++n) {
        build_message(c, n);
        ASSERT_EQ(mmc_wkill(c), RP_OK);
        // Checked after every discard because the next message builds on what is left: append
        // links through the last pointer, and a stale one would write into a freed node.
        ASSERT_EQ(c->mm_to_line_first, nullptr);
        ASSERT_EQ(c->mm_log_entries, nullptr);
        ASSERT_EQ(c->mm_channel_addresses[0], nullptr);
        ASSERT_EQ(c->mm_last_envelope_from, nullptr);
        ASSERT_EQ(c->mm_last_header_addition, nullptr);
    }
    // Even one lost 16-byte block per message would add 16,000 bytes and exceed the 4,096 allowed
    // below.
    const size_t after = heap_in_use();
    // 1,000 messages of about 10 KiB each would leave megabytes; allow the
    // allocator a small constant of its own.
    EXPECT_LE(after, before + 4096) << "before " << before << ", after " << after;
    EXPECT_EQ(mmc_sbend(&c), RP_OK);
#ifdef VORL_TEST_LEAK_CHECK
    // Run after mmc_sbend, since blocks still reachable from a live context are not reported. The
    // call returns nonzero on a leak and lets the process go on, so the failure belongs to this
    // test.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
}  // namespace vorl::test
