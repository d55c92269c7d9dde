// tools_dn_test.cc - distinguished names built from list values: the
// joining and quoting rules as a table, the shapes that give null, names
// too long for their node, one result per thread, and names with commas,
// quotes and "+" read back by a directory server from entries added under
// them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/slapd_servers.h"
#include "api/tools_lists.h"
#include "support/testkit.h"
#include "vorl/api/tools.h"

namespace {

using element = vorl::test::list_element;
using vorl::test::list_value;

// makeDN's text, or "(null)".
std::string dn_of(const std::vector<element> &elements) {
    list_value list(elements);
    const sy_value *dn = makeDN(list.get());
    if (dn == nullptr) return "(null)";
    EXPECT_EQ(dn->tvalue, sy_string_type);
    EXPECT_EQ(dn->un.svalue->link, nullptr);
    EXPECT_EQ(dn->un.slength, dn->un.svalue->val.length);
    return vorl::test::str(dn->un.svalue->val);
}

TEST(MakeDn, PairsAreJoinedAndValuesQuotedWhereTheyWouldBreakTheName) {
    struct Row {
        std::vector<element> list;
        const char *want;
    };
    const Row rows[] = {
        {{{"cn"}, {"Given Q"}, {"o"}, {"Sales, East"}}, R"(cn=Given Q, o="Sales, East")"},
        {{{"cn"}, {"a\"b,"}}, R"(cn="a\"b,")"},
        {{{"cn"}, {"back\\slash"}}, R"(cn="back\\slash")"},
        {{{"cn"}, {"semi;colon"}}, R"(cn="semi;colon")"},
        {{{"cn"}, {"one+two"}}, R"(cn="one+two")"},
        {{{"cn"}, {"plain"}, {"sn", '+'}, {"Q"}, {"o"}, {"Org"}}, "cn=plain+sn=Q, o=Org"},
        {{{"cn"}, {"<angle>"}}, R"(cn="<angle>")"},
        {{{"cn"}, {"#not hex"}}, R"(cn="#not hex")"},
        {{{"cn"}, {"in#side"}}, "cn=in#side"},
        {{{"cn"}, {" lead"}}, R"(cn=" lead")"},
        {{{"cn"}, {"trail "}}, R"(cn="trail ")"},
        {{{"cn"}, {"in side"}}, "cn=in side"},
        {{{"cn"}, {"line\nfeed"}}, "cn=\"line\nfeed\""},
        {{{"cn"}, {"carriage\rreturn"}}, "cn=\"carriage\rreturn\""},
        {{{"cn"}, {""}}, "cn="},
        {{{"cn"}, {"Given Q"}, {"o"}}, "(null)"},
        {{}, "(null)"},
    };
    for (const Row &r : rows) EXPECT_EQ(dn_of(r.list), r.want) << r.want;
}

TEST(MakeDn, TheNameTakesTheFirstElementsAttributeAndAnythingButAListGivesNull) {
    list_value list({{"cn", '%'}, {"x"}});
    const sy_value *dn = makeDN(list.get());
    ASSERT_NE(dn, nullptr);
    EXPECT_EQ(dn->un.sattr, '%');

    sy_value number{};
    number.tvalue = sy_integer_type;
    EXPECT_EQ(makeDN(&number), nullptr);
    EXPECT_EQ(makeDN(nullptr), nullptr);
    EXPECT_EQ(freemadeDN(), nullptr);
}

TEST(MakeDn, ANameLongerThanItsNodeGivesNullNotACutName) {
    // "cn=" 4093 ", o=" 4092: 8192 characters exactly.
    const std::string a(4093, 'a'), b(4092, 'b');
    EXPECT_EQ(dn_of({{"cn"}, {a}, {"o"}, {b}}), "cn=" + a + ", o=" + b);
    EXPECT_EQ(dn_of({{"cn"}, {a + "a"}, {"o"}, {b}}), "(null)");
    // Quoting doubles a value of backslashes: "c=", the quotes and 4094
    // pairs fill the node, one more does not fit.
    EXPECT_EQ(dn_of({{"c"}, {std::string(4094, '\\')}}).size(), 8192u);
    EXPECT_EQ(dn_of({{"c"}, {std::string(4095, '\\')}}), "(null)");
}

TEST(MakeDn, EachThreadKeepsItsOwnName) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &wrong] {
            const std::string mine = "cn=thread" + std::to_string(t);
            list_value list({{"cn"}, {"thread" + std::to_string(t)}});
            for (int i = 0; i < 2000; ++i) {
                const sy_value *dn = makeDN(list.get());
                std::this_thread::yield();
                if (dn == nullptr || vorl::test::str(dn->un.svalue->val) != mine) ++wrong[t];
            }
            freemadeDN();
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(EscapeDn, WritesTheValueAsMakeDnDoesAndCountsIt) {
    char target[64];
    EXPECT_EQ(escapeDN(target, "a\"b,"), 7);
    EXPECT_STREQ(target, R"("a\"b,")");
    EXPECT_EQ(escapeDN(target, "plain"), 5);
    EXPECT_STREQ(target, "plain");
}

// A directory server of this test's own with the suffix o=Test, which
// its administrator may write.
class MakeDnDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        VORL_REQUIRE_PEER(::access("/usr/sbin/slapd", X_OK) == 0 && !vorl::test::find_program("ldapadd").empty(),
                          "slapd and ldap-utils");
        port_ = vorl::test::free_port();
        dir_.write("db/.keep", "");
        std::string conf;
        for (const char *s : {"core", "cosine", "inetorgperson"})
            conf += std::string("include /etc/ldap/schema/") + s + ".schema\n";
        conf += "pidfile " + dir_.file("slapd.pid") +
                "\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                "database mdb\nmaxsize 8388608\nsuffix \"o=Test\"\nrootdn \"cn=admin,o=Test\"\n"
                "rootpw test-only-secret\ndirectory " +
                dir_.file("db") + "\n";
        const std::string conf_file = dir_.write("slapd.conf", conf);
        url_ = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
        server_ = std::make_unique<vorl::test::Peer>(
            std::vector<std::string>{"/usr/sbin/slapd", "-d", "0", "-f", conf_file, "-h", url_},
            dir_.file("slapd.log"));
        ASSERT_TRUE(server_->wait_port(port_)) << vorl::test::read_file(dir_.file("slapd.log"));
        add("dn: o=Test\nobjectClass: organization\no: Test\n");
    }
    void TearDown() override {
        if (server_) server_->stop();
    }

    static std::string quoted(const std::string &s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }
    static std::string base64(const std::string &s) {
        return vorl::test::shell_line("printf %s " + quoted(s) + " | base64 -w0");
    }

    void add(const std::string &ldif) {
        const std::string file = dir_.write("add.ldif", ldif);
        int status = -1;
        const std::string out = vorl::test::run_command(
            "ldapadd -x -H " + url_ + " -D cn=admin,o=Test -w test-only-secret -f " + file + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out << ldif;
    }

    // The cn values of the entry named dn, read by a base search.
    std::vector<std::string> cn_of(const std::string &dn) {
        int status = -1;
        const std::string out = vorl::test::run_command(
            "ldapsearch -x -LLL -o ldif-wrap=no -H " + url_ + " -s base -b " + quoted(dn) + " cn 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> values;
        size_t at = 0;
        for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
            const std::string line = out.substr(at, nl - at);
            if (line.rfind("cn:: ", 0) == 0) values.push_back(vorl::test::ldif_base64_decode(line.substr(5)));
            else if (line.rfind("cn: ", 0) == 0) values.push_back(line.substr(4));
        }
        return values;
    }

    vorl::test::TempDir dir_;
    int port_ = 0;
    std::string url_;
    std::unique_ptr<vorl::test::Peer> server_;
};

TEST_F(MakeDnDirectory, NamesWithCommasQuotesAndPlusSignsNameTheEntriesAddedUnderThem) {
    struct Row {
        std::vector<element> list;
        std::string cn;
    };
    const Row rows[] = {
        {{{"cn"}, {"Sales, East"}, {"o"}, {"Test"}}, "Sales, East"},
        {{{"cn"}, {"say \"hi\", \\ bye"}, {"o"}, {"Test"}}, "say \"hi\", \\ bye"},
        {{{"cn"}, {"a+b;c"}, {"sn", '+'}, {"Plus"}, {"o"}, {"Test"}}, "a+b;c"},
        {{{"cn"}, {"#hash <angle>"}, {"o"}, {"Test"}}, "#hash <angle>"},
        {{{"cn"}, {" spaced "}, {"o"}, {"Test"}}, " spaced "},
    };
    for (const Row &r : rows) {
        const std::string dn = dn_of(r.list);
        SCOPED_TRACE(dn);
        add("dn:: " + base64(dn) + "\nobjectClass: person\ncn:: " + base64(r.cn) + "\nsn: Plus\n");
        const std::vector<std::string> got = cn_of(dn);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], r.cn);
    }
}

}  // namespace
