// pool_record.h - a bare master record for the tests of the string pool
// and the reading support: zero-filled as start-up allocates it, with
// small main and personal pools, installed as mm_master_table for the
// test and released at its end.
#ifndef VORL_TESTS_CONFIG_POOL_RECORD_H
#define VORL_TESTS_CONFIG_POOL_RECORD_H

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/util/strings.h"

namespace vorl::test {

class PoolRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        m_ = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        ASSERT_NE(m_, nullptr);
        m_->string_pool_size = 64;
        m_->string_pool = static_cast<unsigned char *>(malloc(64));
        m_->personal_string_pool_size = 64;
        m_->personal_string_pool = static_cast<unsigned char *>(malloc(64));
        mm_master_table = m_;
        mm_environment = {};
        mm_global_reply = {};
        mm_comment_member_base = 0;
    }
    void TearDown() override {
        dispose_vstringl_list(&mm_file_member_list);
        free(m_->string_pool);
        free(m_->personal_string_pool);
        free(m_->comment_member);
        free(m_->file_member);
        free(m_);
        mm_master_table = nullptr;
        mm_environment = {};
    }

    // Replaces the main pool by a block of size bytes of which use are in use.
    void main_pool(int32_t size, int32_t use) {
        free(m_->string_pool);
        m_->string_pool = static_cast<unsigned char *>(calloc(size_t(size), 1));
        ASSERT_NE(m_->string_pool, nullptr);
        m_->string_pool_size = size;
        m_->string_pool_use = use;
    }

    static std::string fetch(int32_t index) {
        vstring v;
        initstrings(&v, "junk");
        mm_get_pool_string(&v, index);
        return std::string(v.body, size_t(v.length));
    }
    static std::string reply_text() {
        return std::string(mm_global_reply.rp_line.body, size_t(mm_global_reply.rp_line.length));
    }

    mm_master_record *m_ = nullptr;
};

}  // namespace vorl::test

#endif
