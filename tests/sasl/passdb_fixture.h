// passdb_fixture.h - the password database source over a throwaway
// installation: its database under the installation's table directory,
// entries stored as the maintenance programs store them, exchanges and
// direct calls of the source's mechanism records.
#ifndef VORL_TESTS_SASL_PASSDB_FIXTURE_H
#define VORL_TESTS_SASL_PASSDB_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "os/fixed_paths.h"
#include "sasl/sasl_internal.h"
#include "sasl/sasl_passdb.h"
#include "sasl/test_sources.h"
#include "support/keyed_entries.h"
#include "support/testkit.h"
#include "vorl/md.h"
#include "vorl/md_password.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/options.h"

namespace sasl_test {

// Points the library at inst's tailor file (null: back to none) and makes
// it read the file again.
inline void use_tailor_of(const vorl::test::Installation *inst) {
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file,
                                      inst == nullptr ? nullptr : inst->tailor_file().c_str());
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
}

inline vstring vstr(const std::string &s) {
    vstring v;
    v.length = static_cast<int32_t>(s.size());
    std::memcpy(v.body, s.data(), s.size());
    v.body[s.size()] = '\0';
    return v;
}

inline std::string str_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

// The conditioned HMAC-MD5 key of a password.
inline std::string cram_key(const std::string &pass) {
    vstring k = vstr(pass);
    md_hmac_condition_key(&k, md5, &k);
    return str_of(k);
}

// The entries of the database as the key-file and ISAM checkers read them
// (values in hexadecimal, as a record may hold any byte).
inline std::map<std::string, std::string> raw_entries(const std::string &base, std::string *failure) {
    std::string script = vorl::test::kKeyedEntriesReader;
    const std::string text_row = "print((key[:-8] + b'\\t' + value).decode('latin-1'))";
    const size_t at = script.find(text_row);
    EXPECT_NE(at, std::string::npos);
    script.replace(at, text_row.size(), "print(key[:-8].decode('latin-1') + '\\t' + value.hex())");
    vorl::test::TempDir dir;
    const std::string path = dir.write("read_entries.py", script);
    int status = -1;
    const std::string out =
        vorl::test::run_command("python3 '" + path + "' '" VORL_SOURCE_DIR "/tools' '" + base + "' 2>&1", &status);
    *failure = status == 0 ? "" : out;
    std::map<std::string, std::string> m;
    size_t pos = 0;
    while (status == 0 && pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string row = out.substr(pos, end - pos);
        const size_t tab = row.find('\t');
        if (tab != std::string::npos) {
            std::string bytes;
            for (size_t i = tab + 1; i + 1 < row.size(); i += 2)
                bytes += static_cast<char>(std::stoi(row.substr(i, 2), nullptr, 16));
            m[row.substr(0, tab)] = bytes;
        }
        pos = end + 1;
    }
    return m;
}

class PassdbCase : public ::testing::Test {
protected:
    void SetUp() override {
        inst.set_tailor("VORL_PASSWORD_DATABASE", db_base());
        use_tailor_of(&inst);
    }
    void TearDown() override {
        end();
        os_close_database(password_database);
        use_tailor_of(nullptr);
    }

    std::string db_base() const { return inst.table() + "/password"; }

    // Stores entry name (<user>.<service>.<kind>) with secret as entry 1,
    // as the maintenance programs do; a "cram-md5" kind gets the key of
    // the password.
    void put(const std::string &name, const std::string &password) {
        const bool cram = name.size() > 9 && name.compare(name.size() - 9, 9, ".cram-md5") == 0;
        vstring n = vstr(name), record = vstr(""), secret = vstr(cram ? cram_key(password) : password);
        vstring who = vstr("admin"), when = vstr("Sat, 21 Dec 2024 16:00:00 +0000");
        ASSERT_TRUE(md_insert_password_data(&n, &record, MD_PASSWORD_ENTRY_PASSWORD, &secret));
        ASSERT_TRUE(md_insert_password_data(&n, &record, MD_PASSWORD_ENTRY_CREATOR, &who));
        ASSERT_TRUE(md_insert_password_data(&n, &record, MD_PASSWORD_ENTRY_DATE, &when));
        ASSERT_EQ(os_make_database_entry(password_database, &n, &record, TRUE, 1, FALSE, 0), 1) << name;
    }

    // Whether the entry exists (read by the database layer itself).
    bool has(const std::string &name) {
        vstring n = vstr(name), value;
        os_status_bits bits = 0;
        os_search_context ctx{};
        return os_search_database(password_database, &n, &value, &bits, search_first, ctx) == 1;
    }

    // Ends the framework state (connections first).
    void end() {
        for (sasl_conn_t *&c : conns) sasl_dispose(&c);
        conns.clear();
        if (started) sasl_done();
        started = false;
    }

    // (Re)starts the framework over opts with PASSDB (and the given test
    // sources) registered, the options read by the source's init.
    void start(const std::vector<TestSource *> &others = {}) {
        end();
        ASSERT_EQ(sasl_server_init(opts.callbacks(), "passdb"), SASL_OK);
        started = true;
        ASSERT_EQ(sasl_server_add_plugin("PASSDB", sasl_vorlpass_init), SASL_OK);
        for (TestSource *s : others) ASSERT_EQ(s->add(), SASL_OK) << s->name;
        if (!opts.values.count("ENABLE")) opts.values["ENABLE"] = "PASSDB/*";
    }

    sasl_conn_t *connect(const char *service = "smtp") {
        sasl_conn_t *c = nullptr;
        EXPECT_EQ(sasl_server_new(service, "mx.example.org", nullptr, "127.0.0.1;25", "127.0.0.2;4000",
                                  opts.callbacks(), 0, &c),
                  SASL_OK);
        if (c) conns.push_back(c);
        return c;
    }

    // PASSDB's mechanism record of mech.
    static const sasl_server_plug_t *plug(const std::string &mech) {
        for (int i = 0; sasl_server && i < sasl_server->splug_count; i++) {
            const server_pluglist &pl = sasl_server->spluglist[i];
            if (std::string(pl.name) != "PASSDB") continue;
            for (int m = 0; m < pl.count; m++)
                if (mech == pl.list[m].mech_name) return &pl.list[m];
        }
        return nullptr;
    }

    // The source's setpass through one mechanism on c's parameters.
    static int setpass(sasl_conn_t *c, const std::string &mech, const char *user, const char *pass,
                       const char *oldpass, unsigned flags) {
        const sasl_server_plug_t *p = plug(mech);
        if (!p) return -1000;
        return p->setpass(p->glob_context, &c->sparams, user, pass, 0, oldpass, 0, flags);
    }

    // A whole CRAM-MD5 exchange; the challenge into *chal when given.
    static int cram_login(sasl_conn_t *c, const std::string &user, const std::string &pass,
                          std::string *chal = nullptr) {
        const char *out = nullptr;
        unsigned outlen = 0;
        int r = sasl_server_start(c, "CRAM-MD5", nullptr, 0, &out, &outlen);
        if (r != SASL_CONTINUE) return r;
        const std::string challenge(out, outlen);
        if (chal) *chal = challenge;
        const std::string resp = cram_response(user, pass, challenge);
        return sasl_server_step(c, resp.data(), static_cast<unsigned>(resp.size()), &out, &outlen);
    }

    static int plain_login(sasl_conn_t *c, const std::string &user, const std::string &pass) {
        const std::string msg = plain_message("", user, pass);
        const char *out = nullptr;
        unsigned outlen = 0;
        return sasl_server_start(c, "PLAIN", msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen);
    }

    // A test source kept until the framework has ended.
    TestSource &source(const std::string &name, std::vector<std::string> mechs) {
        sources.push_back(std::make_unique<TestSource>(name, std::move(mechs)));
        return *sources.back();
    }

    vorl::test::Installation inst;
    Options opts;
    std::vector<std::unique_ptr<TestSource>> sources;
    std::vector<sasl_conn_t *> conns;
    bool started = false;
};

} // namespace sasl_test

#endif
