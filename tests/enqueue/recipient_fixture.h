// recipient_fixture.h - a master record with a table of base channels and
// a submission context over it, for the recipient tree and filing cases;
// texts and records the cases build are owned here.
#ifndef VORL_TESTS_ENQUEUE_RECIPIENT_FIXTURE_H
#define VORL_TESTS_ENQUEUE_RECIPIENT_FIXTURE_H

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/recipient_tree.h"
#include "vorl/util/strings.h"

namespace vorl::test {

// Channels 1 to kChannels, each the base record, under mm_master_table for
// the life of the fixture; the context is made over them.
class RecipientFixture : public ::testing::Test {
  protected:
    static constexpr int32_t kChannels = 6;

    void SetUp() override {
        master_ = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        table_ = static_cast<mm_channel *>(calloc(kChannels, sizeof(mm_channel)));
        for (int32_t i = 0; i < kChannels; ++i) mm_channel_base(&table_[i]);
        master_->channel_table = table_;
        master_->channel_table_size = master_->channel_table_use = kChannels;
        mm_master_table = master_;
        ASSERT_EQ(mmc_sbinit(&c_), RP_OK);
        ASSERT_EQ(c_->mm_channel_addresses_count, kChannels + 1);
    }
    void TearDown() override {
        mmc_sbend(&c_);
        mm_master_table = nullptr;
        free(table_);
        free(master_);
    }

    mm_channel *channel(int32_t index) { return &table_[index - 1]; }
    mm_address *&head(int32_t index) { return c_->mm_channel_addresses[index]; }

    // A value node with the text, owned by the fixture.
    vstringl *node(const std::string &text) {
        auto &n = nodes_.emplace_back();
        n = vstringl{};
        initstring(&n.val, text.data(), static_cast<int32_t>(text.size()));
        return &n;
    }

    // A record with the address and host (each a slice of its own node),
    // receipt 276, both links at the sentinel; owned by the caller once
    // filed (the tree frees what it holds).
    mm_address *record(const std::string &address, const std::string &host = "") {
        auto *a = static_cast<mm_address *>(calloc(1, sizeof(mm_address)));
        vstringl *v = node(address);
        a->val = {v, 0, v->val.length};
        if (!host.empty()) {
            vstringl *h = node(host);
            a->host = {h, 0, h->val.length};
        }
        a->delivery_receipt = MM_RECEIPT_DEFAULT;
        a->left = a->right = c_->mm_zero_address;
        return a;
    }

    static std::string text(const segstring &s) {
        return s.link == nullptr ? std::string() : std::string(s.link->val.body + s.base, static_cast<size_t>(s.length));
    }
    static std::string text(const vstringl *n) {
        return n == nullptr ? std::string() : std::string(n->val.body, static_cast<size_t>(n->val.length));
    }

    mm_context *c_ = nullptr;
    mm_master_record *master_ = nullptr;
    mm_channel *table_ = nullptr;
    std::deque<vstringl> nodes_;
};

}  // namespace vorl::test

#endif
