// channel_block_reading.h - channel blocks read through the real channel
// phase from text in memory: a zero-filled master record as start-up
// allocates it (host and channel tables, a main pool), the reader's file
// stack over the text, and the read records at their table positions.
#ifndef VORL_TESTS_CONFIG_CHANNEL_BLOCK_READING_H
#define VORL_TESTS_CONFIG_CHANNEL_BLOCK_READING_H

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/util/config_text.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace vorl::test {

class ChannelBlockReading : public ::testing::Test {
  protected:
    void SetUp() override { make_record(); }
    void TearDown() override { free_record(); }

    // A fresh master record with tables of the given sizes (reading grows
    // them as it needs).  With global_options the two option values the
    // base record takes are set away from 0, so that a record shows where
    // they came from; without, they stay 0 as in a bare record.
    void make_record(int32_t host_size = 1024, int32_t channel_size = 1024, bool global_options = true) {
        m_ = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        ASSERT_NE(m_, nullptr);
        m_->host_hash_size = host_size;
        m_->host_hash = static_cast<sy_tableentry *>(calloc(size_t(host_size), sizeof(sy_tableentry)));
        m_->host_channel = static_cast<int16_t *>(calloc(size_t(host_size), sizeof(int16_t)));
        m_->host_official = static_cast<shortvstring *>(calloc(size_t(host_size), sizeof(shortvstring)));
        m_->host_main_entry = static_cast<boolean *>(calloc(size_t(host_size), sizeof(boolean)));
        m_->channel_table_size = channel_size;
        m_->channel_table = static_cast<mm_channel *>(calloc(size_t(channel_size), sizeof(mm_channel)));
        m_->channame_hash = static_cast<sy_tableentry *>(calloc(size_t(channel_size), sizeof(sy_tableentry)));
        m_->string_pool_size = 65000;
        m_->string_pool = static_cast<unsigned char *>(calloc(65000, 1));
        m_->comment_chars.count = 8;
        m_->comment_chars.bits['!' / 32] |= 1u << ('!' % 32);
        m_->min_channel_blocklimit = MM_NO_LIMIT;
        if (global_options) {
            m_->global_returnenvelope = kGlobalReturnEnvelope;
            m_->global_missingrecipientpolicy = kGlobalMissingRecipientPolicy;
        }
        sy_initialize(m_->host_hash, host_size, 0);
        sy_initialize(m_->channame_hash, channel_size, 0);
        mm_master_table = m_;
        mm_global_reply = {};
        reader_ = vorl::config::config_reader{};
        reader_.config_file_stack.index = 1;
        initstrings(&reader_.config_file_stack.names[0], "channels.cnf");
    }

    void free_record() {
        close_file_stack(&reader_.config_file_stack);
        if (m_ == nullptr) return;  // make_record failed to allocate the record
        free(m_->host_hash);
        free(m_->host_channel);
        free(m_->host_official);
        free(m_->host_main_entry);
        free(m_->channel_table);
        free(m_->channame_hash);
        free(m_->string_pool);
        free(m_);
        m_ = nullptr;
        mm_master_table = nullptr;
    }

    // Starts over with an empty master record of the shape SetUp makes.
    void renew() {
        free_record();
        SetUp();
    }

    // Reads text through the channel phase.
    void read(const std::string &text) {
        text_ = text.empty() ? std::string("\n") : text;
        FILE *f = fmemopen(text_.data(), text_.size(), "r");
        ASSERT_NE(f, nullptr);
        indirect_file_stack &s = reader_.config_file_stack;
        s.files[0] = f;
        s.index = 1;
        s.line_count[0] = 0;
        s.report = TRUE;
        s.maxind = 5;
        s.flags = FILE_STACK_READCONFIG;
        vorl::config::read_channel_phase(&reader_);
    }

    static std::string reply() {
        return std::string(mm_global_reply.rp_line.body, size_t(mm_global_reply.rp_line.length));
    }
    // The reply's message without the position text.
    static std::string message() {
        const std::string r = reply();
        return r.substr(0, r.find(" -- line #"));
    }
    const mm_channel &at(int32_t position) const { return m_->channel_table[position - 1]; }

    static constexpr int32_t kGlobalReturnEnvelope = 5;
    static constexpr int32_t kGlobalMissingRecipientPolicy = 3;

    mm_master_record *m_ = nullptr;
    vorl::config::config_reader reader_{};
    std::string text_;
};

}  // namespace vorl::test

#endif
