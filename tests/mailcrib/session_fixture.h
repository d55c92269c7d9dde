// session_fixture.h - a started store with accounts and message files
// written from the formats, and the independent reading of what is left.
//
// AccountStore: a throwaway installation, POSIX mutexes plugged, the store
// started from its option file.  account() writes a profile and
// message() a message file through tests/peers/store_writer.py; check()
// evaluates a Python expression over the store check's report
// (tools/store_profiles.py, the profile half of tools/store_check.py) of the
// whole store ("r": profiles, messages, problems; "p": the profile of the
// account named).  ref() builds a reference to message file n, slot s.
#ifndef VORL_TESTS_MAILCRIB_SESSION_FIXTURE_H
#define VORL_TESTS_MAILCRIB_SESSION_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "mailcrib/store_fixture.h"
#include "support/posix_mutexes.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/profile.h"
#include "vorl/mailcrib/session.h"

namespace vorl::test {

class AccountStore : public ::testing::Test {
  protected:
    void SetUp() override {
        posix_mutexes::plug();
        start("");
    }
    void TearDown() override {
        MAILCRIB_end();
        posix_mutexes::unplug();
    }
    void start(const std::string &options) {
        MAILCRIB_end();
        store_.options(options);
        ASSERT_EQ(MAILCRIB_init(0, nullptr, "test", 4), 0);
    }

    std::string profile_path(const std::string &user) const {
        vstring path;
        EXPECT_EQ(MAILCRIB_user_to_file(nullptr, 0, user.data(), static_cast<int32_t>(user.size()), &path, nullptr), 0);
        return str(path);
    }
    static std::string file_name(int n) {
        char name[32];
        snprintf(name, sizeof name, "M%09dabc%06d", n % 1000000000, n % 1000000);
        return std::string(name, MAILCRIB_FILENAME_SIZE);
    }
    static std::string message_path(int n) {
        vstring path;
        EXPECT_EQ(MAILCRIB_msg_to_file(file_name(n).c_str(), &path, nullptr), 0);
        return str(path);
    }
    static std::string uidl(int slot) {
        char u[5] = {};
        MAILCRIB_int_to_uidl(slot, u);
        return std::string(u, 4);
    }
    static MAILCRIB_message_ref ref(int n, int slot = 0, uint32_t size = 100, uint32_t flags = 0) {
        MAILCRIB_message_ref r{};
        r.size = size;
        r.created = 1000;
        r.flags = flags;
        memcpy(r.uidl, uidl(slot).data(), 4);
        memcpy(r.filename, file_name(n).data(), MAILCRIB_FILENAME_SIZE);
        return r;
    }
    // A reference as store_writer.py takes it.
    static std::string ref_json(int n, int slot = 0, uint32_t size = 100, uint32_t flags = 0) {
        return "{\"size\": " + std::to_string(size) + ", \"created\": 1000, \"flags\": " + std::to_string(flags) +
               ", \"uidl\": \"" + json_text(uidl(slot)) + "\", \"filename\": \"" + file_name(n) + "\"}";
    }
    static std::string json_text(const std::string &s) {
        std::string out;
        for (char c : s) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    }

    // Writes a profile: extra holds further JSON members ("\"quota\": 10").
    void account(const std::string &user, const std::string &refs = "", const std::string &extra = "") const {
        write_json("{\"profiles\": [{\"path\": \"" + profile_path(user) + "\", \"username\": \"" + user +
                   "\", \"refs\": [" + refs + "]" + (extra.empty() ? "" : ", " + extra) + "}]}");
    }
    // Writes message file n for the recipients (slot order); refbytes
    // "1,0,1" sets the reference bytes.
    void message(int n, int recipients = 1, const std::string &refbytes = "") const {
        const std::string path = message_path(n);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::string command = "/usr/bin/python3 " VORL_SOURCE_DIR "/tests/peers/store_writer.py message " + path +
                              " --created 1000 --env-id env" + std::to_string(n);
        for (int i = 0; i < recipients; ++i) command += " --recipient r" + std::to_string(i);
        if (!refbytes.empty()) command += " --refbytes " + refbytes;
        int status = -1;
        run_command(command, &status);
        ASSERT_EQ(status, 0) << command;
    }
    void write_json(const std::string &json) const {
        const std::string file = store_.inst.tmp() + "/writer.json";
        std::FILE *f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(json.c_str(), f);
        std::fclose(f);
        int status = -1;
        run_command("/usr/bin/python3 " VORL_SOURCE_DIR "/tests/peers/store_writer.py profile " + file, &status);
        ASSERT_EQ(status, 0) << json;
    }
    // A Python expression over the report of the whole store.
    std::string check(const std::string &expr, const std::string &user = "") const {
        const std::string script = store_.inst.tmp() + "/check.py";
        std::FILE *f = std::fopen(script.c_str(), "w");
        std::fprintf(f,
                     "import sys\nsys.path.insert(0, '%s/tools')\nimport store_profiles\n"
                     "r = store_profiles.check(['%s'], '%s')\np = r['profiles'].get('%s')\nprint(%s)\n",
                     VORL_SOURCE_DIR, root(MAILCRIB_get_profile_path).c_str(), root(MAILCRIB_get_message_path).c_str(),
                     user.empty() ? "" : profile_path(user).c_str(), expr.c_str());
        std::fclose(f);
        return shell_line("/usr/bin/python3 " + script);
    }
    // The store's roots as the naming module holds them.
    static std::string root(void (*get)(char *, int32_t)) {
        char path[253];
        get(path, 0);
        return path;
    }
    // The store's problems, as store_check lists them.
    std::string problems() const { return check("sorted(x[0] + ' ' + str(x[2]) for x in r['problems'])"); }

    MAILCRIB_user_context *begin(const std::string &user, int32_t accounting = 0, int32_t flags = 0) const {
        MAILCRIB_user_context *ctx = nullptr;
        EXPECT_EQ(MAILCRIB_user_begin_dd(&ctx, nullptr, 0, user.data(), static_cast<int32_t>(user.size()), accounting,
                                         "test", 4, flags),
                  0);
        return ctx;
    }

    StoreInstallation store_;
};

}  // namespace vorl::test

#endif
