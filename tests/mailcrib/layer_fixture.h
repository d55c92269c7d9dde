// layer_fixture.h - a started store on site-a whose authentication layer
// checks passwords against its password database source.
//
// PasswordLayer<Base> (Base: AccountStore or a fixture derived from it)
// lays site-a out with a security file whose default ruleset enables the
// sources enable() names (the password database alone unless a case says
// otherwise; a created entry names the connection's service), points the
// source at a database of the installation and starts the configuration
// and the store (with store_options()).  entry() writes a database entry
// <user>.<service>.clear as the source's maintenance programs write it,
// has_entry() asks whether one is there, check_private() checks a name
// and password without a session.
#ifndef VORL_TESTS_MAILCRIB_LAYER_FIXTURE_H
#define VORL_TESTS_MAILCRIB_LAYER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mailcrib/session_fixture.h"
#include "support/posix_mutexes.h"
#include "vorl/mailcrib/password.h"
#include "vorl/md_password.h"
#include "vorl/unixdb/database.h"

namespace vorl::test {

template <class Base = AccountStore>
class PasswordLayer : public Base {
  protected:
    void SetUp() override {
        posix_mutexes::plug();
        this->store_.inst.lay_site_a();
        this->store_.inst.write_table("security.cnf", "[RULESET=default]\nLOG_LEVEL=1\nENABLE=" + enable() +
                                                          "\n[AUTH_SOURCE=PASSDB]\nADD_SERVICE=YES\n");
        this->store_.tailor("VORL_PASSWORD_DATABASE", this->store_.inst.table() + "/password");
        ASSERT_TRUE(start_configuration());
        this->start(store_options());
    }
    void TearDown() override {
        os_close_database(password_database);
        Base::TearDown();
    }
    virtual std::string enable() const { return "PASSDB/*"; }
    virtual std::string store_options() const { return ""; }

    static vstring vstr(const std::string &s) {
        vstring v;
        v.length = static_cast<int32_t>(s.size());
        std::memcpy(v.body, s.data(), s.size());
        v.body[s.size()] = '\0';
        return v;
    }
    // Stores the secret of name (<user>.<service>.clear).
    static void entry(const std::string &name, const std::string &secret) {
        vstring n = vstr(name), record = vstr(""), s = vstr(secret);
        vstring who = vstr("admin"), when = vstr("Sat, 21 Dec 2024 16:00:00 +0000");
        ASSERT_TRUE(md_insert_password_data(&n, &record, MD_PASSWORD_ENTRY_PASSWORD, &s));
        ASSERT_TRUE(md_insert_password_data(&n, &record, MD_PASSWORD_ENTRY_CREATOR, &who));
        ASSERT_TRUE(md_insert_password_data(&n, &record, MD_PASSWORD_ENTRY_DATE, &when));
        ASSERT_EQ(os_make_database_entry(password_database, &n, &record, TRUE, 1, FALSE, 0), 1) << name;
    }
    static bool has_entry(const std::string &name) {
        vstring n = vstr(name), value;
        os_status_bits bits = 0;
        os_search_context ctx{};
        return os_search_database(password_database, &n, &value, &bits, search_first, ctx) == 1;
    }
    static int32_t check_private(const std::string &domain, const std::string &user, const std::string &pw,
                                 const char **errmsg = nullptr) {
        return MAILCRIB_user_pw_check_private(domain.data(), static_cast<int32_t>(domain.size()), user.data(),
                                              static_cast<int32_t>(user.size()), pw.data(),
                                              static_cast<int32_t>(pw.size()), errmsg);
    }
};

}  // namespace vorl::test

#endif
