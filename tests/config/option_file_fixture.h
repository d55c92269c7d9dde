// option_file_fixture.h - a throwaway installation for reading the option
// file: a tailor file pointed at by the library, VORL_OPTION_FILE naming
// table/vorl_option, and a zero-filled master record holding the default
// table sizes that start-up sets before it reads the option file.  The
// record and what the reader allocated are released at the end.
#ifndef VORL_TESTS_CONFIG_OPTION_FILE_FIXTURE_H
#define VORL_TESTS_CONFIG_OPTION_FILE_FIXTURE_H

#include <stdlib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "config/mm_startup.h"
#include "vorl/config/master.h"
#include "vorl/config/option_file.h"
#include "vorl/config/pool.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace vorl::test {

class OptionFile : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_ = std::make_unique<Installation>();
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_->tailor_file().c_str());
        inst_->set_tailor("VORL_OPTION_FILE", option_path());
        m_ = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        ASSERT_NE(m_, nullptr);
        vorl::config::set_default_table_sizes(m_);
        mm_master_table = m_;
        mm_environment = {};
        mm_global_reply = {};
    }
    void TearDown() override {
        dispose_vstringl_list(&mm_file_member_list);
        free(m_->ldap_hash);
        free(m_->ldap_reference);
        free(m_);
        mm_master_table = nullptr;
        mm_environment = {};
    }

    std::string option_path() const { return inst_->table() + "/vorl_option"; }
    void write_options(const std::string &text) { inst_->write_table("vorl_option", text); }
    void write_maximum(const std::string &text) { inst_->write_table("maximum.dat", text); }
    Installation &inst() { return *inst_; }

    static std::string reply_text() { return str(mm_global_reply.rp_line); }

    // The role recorded for an attribute name, -1 when it is not entered;
    // *entry receives its entry number.
    int role_of(const std::string &name, int32_t *entry = nullptr) const {
        vstring n = vs(name);
        int32_t at = m_->ldap_hash_size;
        if (sy_find(&n, m_->ldap_hash, m_->ldap_hash_size, sy_oldsym, &at, m_->ldap_hash_size) != sy_success)
            return -1;
        if (entry != nullptr) *entry = at;
        return m_->ldap_reference[at - 1];
    }

    mm_master_record *m_ = nullptr;

  private:
    std::unique_ptr<Installation> inst_;
};

}  // namespace vorl::test

#endif
