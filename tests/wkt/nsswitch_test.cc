// nsswitch_test.cc - the name-service order read from its file: the hosts
// sources and rule bits each line gives, and the messages it writes.
#include <gtest/gtest.h>

#include <string>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/qel.h"
#include "wkt/qel_internal.h"

namespace {

using vorl::os::FixedPath;

// One database's entries as text: "files dns[NOTFOUND=return]".
std::string entries(const svcinfo *svc, int db) {
    std::string s;
    for (int i = 0; i < QEL_SVC_SOURCES; i++) {
        const uint32_t e = svc->svcpath[db][i];
        const uint32_t source = e & QEL_SRC_MASK;
        if (source == QEL_SRC_END) break;
        if (!s.empty()) s += ' ';
        switch (source) {
            case QEL_SRC_FILES: s += "files"; break;
            case QEL_SRC_NIS: s += "nis"; break;
            case QEL_SRC_DNS: s += "dns"; break;
            case QEL_SRC_NISPLUS: s += "nisplus"; break;
            default: s += std::to_string(source);
        }
        if (e & QEL_SUCCESS_CONTINUE) s += "[SUCCESS=continue]";
        if (e & QEL_UNAVAIL_RETURN) s += "[UNAVAIL=return]";
        if (e & QEL_NOTFOUND_RETURN) s += "[NOTFOUND=return]";
        if (e & QEL_TRYAGAIN_RETURN) s += "[TRYAGAIN=return]";
    }
    return s;
}

class NameServiceOrder : public ::testing::Test {
  protected:
    void TearDown() override {
        vorl::os::set_fixed_path_for_test(FixedPath::nsswitch_file, nullptr);
        vorl::wkt::reset_svc_for_test();
    }

    // Reads text as the file; the messages, the file's path shown as P.
    std::string read(const std::string &text, bool present = true) {
        const std::string path = present ? dir_.write("nsswitch.conf", text) : dir_.file("none.conf");
        vorl::os::set_fixed_path_for_test(FixedPath::nsswitch_file, path.c_str());
        vorl::wkt::reset_svc_for_test();
        testing::internal::CaptureStderr();
        EXPECT_EQ(qel_init_svc(), 0);
        std::string err = testing::internal::GetCapturedStderr();
        for (size_t at; (at = err.find(path)) != std::string::npos;) err.replace(at, path.size(), "P");
        return err;
    }

    vorl::test::TempDir dir_;
};

const char kPre[] = "init_svc:info:P: ";

TEST_F(NameServiceOrder, HostsLinesGiveSourcesRulesAndMessages) {
    struct Row {
        const char *text;
        const char *hosts;
        std::string messages;
    };
    const std::string p = kPre;
    std::string seventeen = "hosts:", sixteen;
    for (int i = 0; i < 17; i++) seventeen += i % 2 ? " dns" : " files";
    for (int i = 0; i < 16; i++) sixteen += std::string(i ? " " : "") + (i % 2 ? "dns" : "files");
    const Row rows[] = {
        {"hosts: files dns\n", "files dns", ""},
        {"hosts: dns\n", "dns", ""},
        {"hosts:\n", "", ""},
        {"  Hosts:\tDNS   FILES  # files first?\r\n", "dns files", ""},
        {"hosts files\n", "files", ""},  // the colon is optional
        {"hosts: local bind yp nis+ nisplus\n", "files dns nis nisplus nisplus", ""},
        {"hosts: dns [NOTFOUND=return] files\n", "dns[NOTFOUND=return] files", ""},
        {"hosts: files [SUCCESS=continue] dns\n", "files[SUCCESS=continue] dns", ""},
        {"hosts: dns [TRYAGAIN=return UNAVAIL=return] files\n", "dns[UNAVAIL=return][TRYAGAIN=return] files", ""},
        // The defaults set nothing; "!" is only a blank.
        {"hosts: dns [NOTFOUND=continue SUCCESS=return TRYAGAIN=continue] files\n", "dns files", ""},
        {"hosts: dns [!UNAVAIL=return] files\n", "dns[UNAVAIL=return] files", ""},
        {"hosts: files ldap [NOTFOUND=return] dns\n", "files dns", ""},
        {"hosts: files bsd upgrade enhanced 42 dns\n", "files dns", ""},
        {"hosts: files mdns4_minimal [NOTFOUND=return] dns\n", "files dns",
         p + "unrecognized \"hosts\" source \"mdns4_minimal\", ignoring\n"},
        {"hosts: files\nhosts: dns\n", "dns", ""},  // the last line wins
        {"hosts: files\n# hosts: dns\n", "files", ""},
        {seventeen.c_str(), sixteen.c_str(),
         p + "too many sources defined for database \"hosts\" (>16), ignoring \"files\"\n"},
        {"hosts: dns files\nfoo: files\n", "dns files", p + "unrecognized database \"foo\", ignoring entire line\n"},
        {"hosts: dns foo: files\n", "dns", p + "unrecognized database \"foo\", ignoring entire line\n"},
        {"files dns\n", "files dns",
         p + "source \"files\" found without preceding database, ignoring\n" + p +
             "source \"dns\" found without preceding database, ignoring\n"},
        {"notfound\n", "files dns", p + "\"notfound\" found without preceding database, ignoring\n"},
        {"hosts: [NOTFOUND=return] dns\n", "dns",
         p + "\"notfound\" found without preceding source, ignoring\n" + p +
             "\"return\" found without preceding source, ignoring\n"},
        {"hosts: dns return\n", "dns", p + "\"return\" found without preceding action, ignoring\n"},
        {"hosts: dns [NOTFOUND=return return]\n", "dns[NOTFOUND=return]",
         p + "\"return\" found without preceding action, ignoring\n"},
        {"passlenmin: 6\nseclevel: 2\nhosts: dns\n", "dns", ""},
        {"shadow: files\npasswd: compat nonsense\nhosts: files\n", "files", ""},
        {"", "files dns", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(read(row.text), row.messages);
        EXPECT_EQ(entries(qel_getsvc(), QEL_DB_HOSTS), row.hosts);
    }
}

// Without the file, and before it is read, the hosts order is files, then
// dns and every other database is empty.
TEST_F(NameServiceOrder, MissingFileKeepsTheDefault) {
    EXPECT_EQ(entries(qel_getsvc(), QEL_DB_HOSTS), "files dns");
    EXPECT_EQ(read("", false), "");
    EXPECT_EQ(entries(qel_getsvc(), QEL_DB_HOSTS), "files dns");
    for (int db = 0; db < QEL_SVC_DATABASES; db++) {
        if (db != QEL_DB_HOSTS) {
            EXPECT_EQ(entries(qel_getsvc(), db), "") << db;
        }
    }
}

// Other databases keep their sources; one of the names read but not kept
// changes nothing; a seventeenth source names its database.
TEST_F(NameServiceOrder, OtherDatabases) {
    std::string many = "group:";
    for (int i = 0; i < 17; i++) many += " nis";
    EXPECT_EQ(read("passwd: files nis\nautomount: files\nservices: files [NOTFOUND=return] dns\n" + many + "\n"),
              std::string(kPre) + "too many sources defined for database \"group\" (>16), ignoring \"nis\"\n");
    EXPECT_EQ(entries(qel_getsvc(), 6), "files nis");
    EXPECT_EQ(entries(qel_getsvc(), 9), "files[NOTFOUND=return] dns");
    EXPECT_EQ(entries(qel_getsvc(), 19), "");
    EXPECT_EQ(entries(qel_getsvc(), QEL_DB_HOSTS), "files dns");
    EXPECT_EQ(read("auth: files\nrpc: files\nauth: files files files files files files files files files files "
                   "files files files files files files files\n"),
              std::string(kPre) + "too many sources defined for database \"(unknown)\" (>16), ignoring \"files\"\n");
}

// A line longer than the reader's 1024 characters goes on as a line of its
// own: its tail is read afresh, without the database it began with.
TEST_F(NameServiceOrder, LongLinesAreReadInPieces) {
    const std::string line = "hosts: dns" + std::string(1100, ' ') + "files\n";
    EXPECT_EQ(read(line), std::string(kPre) + "source \"files\" found without preceding database, ignoring\n");
    EXPECT_EQ(entries(qel_getsvc(), QEL_DB_HOSTS), "dns");
}

// The order is read once per process: a changed file is not seen again.
TEST_F(NameServiceOrder, ReadOnce) {
    read("hosts: dns\n");
    dir_.write("nsswitch.conf", "hosts: files\n");
    EXPECT_EQ(qel_init_svc(), 0);
    EXPECT_EQ(entries(qel_getsvc(), QEL_DB_HOSTS), "dns");
}

}  // namespace
