// config_file_fixture.h - a throwaway installation and a master record
// with small tables, allocated as start-up allocates them, for the tests
// of the main configuration file reader and its host tables.
//
// The installation's tailor file names the main file (VORL_CONFIG_FILE,
// table/vorl.cnf) and one tailor value for references (SITE_X=value);
// the comment characters are "!" and "#".  write_main and write_table put
// files into the table directory; include lines name them as
// "VORL_TABLE:name".
#ifndef VORL_TESTS_CONFIG_CONFIG_FILE_FIXTURE_H
#define VORL_TESTS_CONFIG_CONFIG_FILE_FIXTURE_H

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace vorl::test {

class ConfigFileRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.set_tailor("VORL_CONFIG_FILE", inst_.table() + "/vorl.cnf");
        inst_.set_tailor("SITE_X", "value");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        m_ = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        ASSERT_NE(m_, nullptr);
        m_->domain_hash_size = 4;
        m_->host_hash_size = 4;
        m_->channel_table_size = 4;
        m_->string_pool_size = 100;
        m_->personal_string_pool_size = 100;
        m_->alias_hash_size = 4;
        m_->domain_hash = table(m_->domain_hash_size);
        m_->domain_template = alloc<int32_t>(m_->domain_hash_size);
        m_->host_hash = table(m_->host_hash_size);
        m_->host_channel = alloc<int16_t>(m_->host_hash_size);
        m_->host_official = alloc<shortvstring>(m_->host_hash_size);
        m_->host_main_entry = alloc<boolean>(m_->host_hash_size);
        m_->channel_table = alloc<mm_channel>(m_->channel_table_size);
        m_->channame_hash = table(m_->channel_table_size);
        m_->string_pool = alloc<unsigned char>(m_->string_pool_size);
        m_->personal_string_pool = alloc<unsigned char>(m_->personal_string_pool_size);
        for (char c : {'!', '#'}) m_->comment_chars.bits[c / 32] |= 1u << (c % 32);
        m_->comment_chars.count = 8;
        mm_master_table = m_;
        mm_environment = {};
        mm_global_reply = {};
    }
    void TearDown() override {
        dispose_vstringl_list(&mm_file_member_list);
        for (void *p : {(void *)m_->domain_hash, (void *)m_->domain_template, (void *)m_->host_hash,
                        (void *)m_->host_channel, (void *)m_->host_official, (void *)m_->host_main_entry,
                        (void *)m_->channel_table, (void *)m_->channame_hash, (void *)m_->string_pool,
                        (void *)m_->personal_string_pool})
            free(p);
        free(m_);
        mm_master_table = nullptr;
        mm_environment = {};
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
    }

    template <class T>
    static T *alloc(int32_t n) {
        return static_cast<T *>(calloc(static_cast<size_t>(n), sizeof(T)));
    }
    static sy_tableentry *table(int32_t n) {
        sy_tableentry *t = alloc<sy_tableentry>(n);
        sy_initialize(t, n, 0);
        return t;
    }

    void write_main(const std::string &text) { inst_.write_table("vorl.cnf", text); }
    void write_table(const std::string &name, const std::string &text) { inst_.write_table(name, text); }

    static std::string reply_text() { return str(mm_global_reply.rp_line); }
    static std::string pool_text(int32_t index) {
        vstring v;
        mm_get_pool_string(&v, index);
        return str(v);
    }
    // The entry of domain_hash holding key (or 0).
    int32_t rule_entry(const std::string &key) const {
        const vstring k = vs(key);
        int32_t first = m_->domain_hash_size;
        if (sy_find(&k, m_->domain_hash, m_->domain_hash_size, sy_oldsym, &first, m_->domain_hash_size) !=
            sy_success)
            return 0;
        return first;
    }
    // The stored name of entry n of a table, as its bytes.
    static std::string entry_name(const sy_tableentry *t, int32_t n) {
        const sy_vstring &name = t[n - 1].un.name;
        return std::string(name.body, static_cast<size_t>(name.length));
    }

    Installation inst_;
    mm_master_record *m_ = nullptr;
};

}  // namespace vorl::test

#endif
