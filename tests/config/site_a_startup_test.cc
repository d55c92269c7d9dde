// site_a_startup_test.cc - a fresh process starts on site-a and reads its
// main configuration: the rewrite rules in file order with their copy
// bytes, the channels at positions 3 and up in file order, the automatic
// special channels and the host tables; and its alias file with the
// include file, read back as the alias expansion reads it.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/alias_tables.h"
#include "config/conversion_parts.h"
#include "config/host_table_entries.h"
#include "support/site_a.h"
#include "support/testkit.h"
#include "util/charset.h"
#include "vorl/config/channel.h"
#include "vorl/config/conversion_match.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"

namespace {

using vorl::test::AliasList;
using vorl::test::expect_host_entry;
using vorl::test::host_entry;
using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

// Checks the tables in the master record against literal expectations after a full start on
// site-a, then puts probes through the mapping engine and the conversion matcher that rely on the
// same configuration. The fixture repeats the start for every test, so no test depends on what
// another left behind. Tables are addressed by numbers counted from 1, and the helpers subtract 1
// where they index an array directly. The expected values mirror site-a's configuration files, so
// a line added or moved there shifts positions and entry numbers in several tests at once.
constexpr const char *kLocalHost = "site-a.example";

// Fixture that holds one started installation and a shortcut to its master record. The helpers
// turn the record's fixed-width, counted and pooled strings into std::string, so that the tests
// can compare them with plain text.
class SiteAStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal assertion in SetUp keeps the test body from running, so the tests can use m_
        // without checking it. The pointer has to be fetched after the start, because it is the
        // start that provides the master record.
        ASSERT_TRUE(inst_.start_site_a());
        m_ = mm_master_table;
        ASSERT_NE(m_, nullptr);
    }

    // chancode is a fixed-width array that need not end in a NUL, so the whole array is copied
    // first and then cut at the first blank or NUL. A name that fills the array has neither and
    // comes back whole.
    static std::string name_of(const mm_channel *c) {
        std::string n(c->chancode, sizeof c->chancode);
        // The explicit length 2 puts the NUL into the search set. Without it the string would end
        // at the NUL and only the blank would be searched for.
        const size_t end = n.find_first_of(std::string(" \0", 2));
        return end == std::string::npos ? n : n.substr(0, end);
    }
    // Returns the key of rule n, where n starts at 1 and is stored at index n - 1. The string is
    // built from the counted length, so the copy byte at its end survives even when it is zero.
    std::string rule_key(int32_t n) const {
        const sy_vstring &name = m_->domain_hash[n - 1].un.name;
        return std::string(name.body, static_cast<size_t>(name.length));
    }
    // Templates are stored as indexes into the string pool, not as pointers, so the text has to be
    // fetched through the pool before it can be compared.
    static std::string pool_text(int32_t index) {
        vstring v;
        mm_get_pool_string(&v, index);
        return str(v);
    }

    Installation inst_;
    // Borrowed from mm_master_table; the fixture does not free it.
    mm_master_record *m_ = nullptr;
};

TEST_F(SiteAStartup, ChannelsStandInFileOrderAfterTheTwoReservedPositions) {
    // The place in this list is the channel's position less one: "l" is the third name and so
    // position 3, "conversion" the ninth, and "process" the twenty-fourth and last. The literal
    // indexes after the loop follow from this order.
    const std::vector<std::string> expected = {
        "bitbucket",  "filter_discard", "l",         "tcp_local",  "tcp_intranet", "tcp_submit",
        "tcp_relay",  "mailcrib",       "conversion", "reprocess", "disclaimer",   "p_fax",
        "dsmtp_out",  "tcp_filtered",   "tcp_staff", "tcp_exp",    "tcp_imp",      "tcp_pct",
        "uucp_bang",  "tcp_grey",       "tcp_rl",    "lx",         "directory",    "process"};
    // Fatal on purpose: the loop runs up to channel_table_use and indexes expected with it, so a
    // larger table would read past the end of the vector.
    ASSERT_EQ(m_->channel_table_use, static_cast<int32_t>(expected.size()));
    for (int32_t p = 1; p <= m_->channel_table_use; ++p) {
        SCOPED_TRACE(p);
        const mm_channel *c = channel_index_to_ptr(p);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(name_of(c), expected[size_t(p - 1)]);
        // Checks the round trip as well: the pointer obtained for position p has to map back to p.
        EXPECT_EQ(channel_ptr_to_index(c), p);
    }
    EXPECT_EQ(m_->local_channel_index, 3);
    EXPECT_EQ(m_->conversion_channel_index, 9);
    EXPECT_EQ(m_->reprocess_channel_index, 10);
    EXPECT_EQ(m_->disclaimer_channel_index, 11);
    EXPECT_EQ(m_->process_channel_index, 24);
    EXPECT_EQ(str(channel_index_to_ptr(3)->official_hostname), kLocalHost);
}

TEST_F(SiteAStartup, TcpLocalIsAnSmtpChannelWithMxAndTwoConnections) {
    // Position 4 is tcp_local by the order of the channel list, the first channel after the local
    // one.
    const mm_channel *c = channel_index_to_ptr(4);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->smtp, 4);
    EXPECT_EQ(c->mx, 1);
    EXPECT_EQ(c->multiplicity, 2);
    EXPECT_EQ(str(c->official_hostname), "tcp-local-daemon.site-a.example");
}

TEST_F(SiteAStartup, TheAutomaticChannelsGetGarbageHostsUnderTheLocalHost) {
    // Positions 1 and 2 come before the channels of the file and 24 comes after them, so both ends
    // of the channel table are covered.
    const struct {
        int32_t position;
        std::string host;
    } automatic[] = {{1, std::string("bitbucket-garbage.") + kLocalHost},
                     {2, std::string("filter-discard-garbage.") + kLocalHost},
                     {24, std::string("processing.") + kLocalHost}};
    for (const auto &a : automatic) {
        SCOPED_TRACE(a.position);
        const mm_channel *c = channel_index_to_ptr(a.position);
        EXPECT_EQ(str(c->official_hostname), a.host);
        const int32_t n = host_entry(m_, a.host);
        ASSERT_GT(n, 0);
        // The first and last numbers are equal because an automatic channel has one host entry,
        // its own generated name, and no aliases.
        EXPECT_EQ(c->official_first, n);
        EXPECT_EQ(c->official_last, n);
        expect_host_entry(m_, n, a.position, true, a.host);
    }
}

TEST_F(SiteAStartup, HostLinesFillTheHostTables) {
    // Each row looks up a host and names the channel position, whether the entry is the official
    // one, and the name it leads to. An alias may lead to a name other than its channel's official
    // host: tcp-out.site-a.example belongs to channel 4 but gives Gateway.Site-A.Example, not
    // tcp-local-daemon.site-a.example.
    const struct {
        const char *host;
        int32_t position;
        bool official;
        const char *official_name;
    } hosts[] = {
        {"site-a.example", 3, true, "site-a.example"},
        {"mail.site-a.example", 3, false, "site-a.example"},
        {"LOCALHOST", 3, false, "Localhost.Site-A.Example"},
        {"tcp-local-daemon.site-a.example", 4, true, "tcp-local-daemon.site-a.example"},
        {"tcp-out.site-a.example", 4, false, "Gateway.Site-A.Example"},
        {"fax-gateway.site-a.example", 12, false, "fax-daemon.site-a.example"},
    };
    for (const auto &h : hosts) {
        SCOPED_TRACE(h.host);
        const int32_t n = host_entry(m_, h.host);
        ASSERT_GT(n, 0);
        expect_host_entry(m_, n, h.position, h.official, h.official_name);
    }
    const mm_channel *l = channel_index_to_ptr(3);
    // Both bounds are inclusive entry numbers, so 1 to 4 spans four entries.
    EXPECT_EQ(l->official_first, 1);
    EXPECT_EQ(l->official_last, 4);  // site-a.example and three aliases
}

TEST_F(SiteAStartup, RuleNStandsAtEntryNWithItsCopyByte) {
    // Rules 7 and 8 have the same host pattern and differ just in the last byte of the key, 0 for
    // the first and 1 for the second, which keeps the two keys distinct. The byte is appended as a
    // char because a "\0" literal would append nothing. The rows are a sample, and n is the rule's
    // place among the rules of the file.
    const struct {
        int32_t n;
        std::string key;
        std::string tmpl;
    } rules[] = {
        {1, std::string("site-a.example") + '\0', "$U@site-a.example"},
        {7, std::string("relay.site-a.example") + '\0', "$U%relay.site-a.example@tcp-relay-daemon.site-a.example"},
        {8, std::string("relay.site-a.example") + '\1', "$U@relay.site-a.example$Mtcp_relay"},
        {17, std::string("[192.168.10.0/24]") + '\0', "$U%[$L]@tcp-intranet-daemon.site-a.example $E$F$Mtcp_intranet"},
        {18, std::string("outbound.site-a.example") + '\0', "$U%$H@relay.site-a.example"},
        {19, std::string("gateway.site-a.example") + '\0', "$U@tcp-relay-daemon.site-a.example"},
        {22, std::string(".partner.example") + '\0', "$U@$H.partner.example$Mtcp_relay"},
        {23, std::string(".labels.example") + '\0', "$U%$H.labels.example@tcp-relay-daemon.site-a.example"},
        {42, std::string("$!") + '\0', "$U@uucp-bang-daemon.site-a.example"},
        {43, std::string("$*") + '\0', "$X$U%$H@uucp-bang-daemon.site-a.example"},
        {44, std::string(".") + '\0', "$U%$H@tcp-local-daemon.site-a.example"},
    };
    for (const auto &r : rules) {
        SCOPED_TRACE(r.n);
        EXPECT_EQ(rule_key(r.n), r.key);
        EXPECT_EQ(pool_text(m_->domain_template[r.n - 1]), r.tmpl);
    }
    EXPECT_GE(m_->domain_hash_size, 45);  // grown from DOMAIN_HASH_SIZE=4
}

// The aliases in file order, the include file's in its place; continued,
// quoted, commented, "<file" and ldap: members as written.
TEST_F(SiteAStartup, TheAliasFileReadsBackInFileOrderWithItsInclude) {
    // Included files read back with their full path, which depends on the installation's root, so
    // the expected text has to be put together at run time.
    const std::string table = inst_.root() + "/table/";
    // Each row is an alias name and its members in order. Nothing is expanded at this stage, so
    // "selfish", which lists itself, and the pair "ringa" and "ringb", which list each other, read
    // back like any other alias.
    const AliasList expected = {
        {"postmaster", {"root@site-a.example"}},
        {"staff", {"alice@site-a.example", "bob@partner.example", "carol@partner.example",
                   "\"Dave Smith\"@site-a.example"}},
        {"\"help:desk\"", {"helpdesk@site-a.example", "postmaster"}},
        {"directory", {"ldap:///o=site-a?mail?sub?(departmentNumber=staff)"}},
        {"senders", {"postmaster", "<" + table + "list_senders"}},
        {"abuse", {"postmaster", "security@site-a.example"}},
        {"lists-owner", {"alice@site-a.example"}},
        {"announce", {"<" + table + "list_more"}},
        {"<webmaster@site-a.example>", {"alice@site-a.example"}},
        // The lists and aliases of expansion.
        {"news", {"<" + table + "list_news"}},
        {"news-*", {"<" + table + "list_news"}},
        {"editors", {"<" + table + "list_editors", "[moderator_address] mod@site-a.example",
                     "[header_addition] " + table + "list_headers", "[username] editors-list",
                     "[tag] [editors]", "[precedence] list", "editors-owner@site-a.example",
                     "Editors <editors@site-a.example>"}},
        {"loner", {"[username] nobody"}},
        {"multi", {"file-member@partner.example"}},
        {"pair", {"file-pair@partner.example"}},
        {"selfish", {"selfish", "alice@site-a.example"}},
        {"ringa", {"ringb"}},
        {"ringb", {"ringa", "ringb-out@partner.example"}},
        {"chain1", {"chain2"}},
        {"chain2", {"chain3"}},
        {"chain3", {"chain4"}},
        {"chain4", {"chain-end@partner.example"}},
        {"dept-sales", {"dept-exact@partner.example"}},
        {"dept-*", {"dept-star+*@partner.example"}},
        {"dept", {"dept-bare@partner.example"}},
        {"team", {"team-bare@partner.example"}},
        {"team@site-a.example", {"team-host@partner.example"}},
        {"*@site-a.example", {"wild+*@partner.example"}},
        {"closed", {"<" + table + "list_closed"}},
        {"gone", {"<" + table + "list_gone"}},
        {"broken", {"<ldap://127.0.0.1:1/o=site-a?mail?sub?(cn=nobody)"}},
        {"badkeyword", {"<" + table + "list_news", "[auth_list] " + table + "list_gone"}},
        {"noexpand", {"<" + table + "list_news", "[nonexpandable]"}},
        {"unmoderated", {"<" + table + "list_news", "[moderator_list] " + table + "list_moderators"}},
    };
    const int32_t count = static_cast<int32_t>(expected.size());
    EXPECT_EQ(vorl::test::alias_list(m_, count), expected);
    EXPECT_EQ(m_->alias_member_use, vorl::test::kSiteAAliasMembers);
    // Aliases occupy indexes 0 to count - 1 of alias_map, so index count is one past the last. It
    // holds the member number one past the last in use, which is what bounds the members of the
    // final alias.
    EXPECT_EQ(m_->alias_map[count], m_->alias_member_use + 1);  // the end marker
    EXPECT_GT(m_->alias_hash_size, count);                      // grown from ALIAS_HASH_SIZE=4
    EXPECT_GE(m_->alias_member_size, m_->alias_member_use + 1); // grown from ALIAS_MEMBER_SIZE=4
    EXPECT_EQ(vorl::test::alias_entry(m_, "STAFF"), 0);         // ALIAS_CASE 9: names keep their case
}

}  // namespace

namespace {

// The access tables of site-a's mapping file answer through the engine:
// a plain accepting entry, refusing ones (relaying from outside back out
// among them), and a referral.
TEST_F(SiteAStartup, SendAccessGivesItsTemplateOutputFlagsAndVerdict) {
    // The table is addressed by the index saved in the master record at start-up, without a lookup
    // by name.
    const int32_t table = mm_master_table->send_access_map_index;
    ASSERT_GT(table, 0);
    struct Case {
        const char *probe;
        const char *output;
        int flag;
        int verdict;
    };
    const Case cases[] = {
        {"tcp_local|a@x|b@y", "ok-from-x", 'Y', 0},
        {"tcp_local|eve@spam.example|bob@site-a.example", "Relaying refused", 'N', -1},
        // From outside back out: refused, but for the site's own domains
        // and a sender refused already.
        {"tcp_local|eve@partner.example|tcp_local|someone@example.org", "Relaying not allowed", 'N', -1},
        {"tcp_local|eve@partner.example|tcp_local|bob@moved.site-a.example", "bob@new.site-a.example", 'Y', 1},
        {"tcp_local|eve@spam.example|tcp_local|someone@example.org", "Relaying refused", 'N', -1},
    };
    for (const Case &c : cases) {
        vstring probe = vs(c.probe), out{}, extra{};
        charset flags{};
        mmc_apply_mapping(nullptr, &probe, table, &out, &flags);
        EXPECT_EQ(str(out), c.output) << c.probe;
        EXPECT_TRUE(vorl::charset_has(&flags, static_cast<unsigned char>(c.flag))) << c.probe;
        // The check gets a copy of the output, so whatever it does to its argument leaves out as
        // the engine produced it.
        vstring argument = out;
        EXPECT_EQ(mm_access_check_flags(0, &flags, &argument, &probe, &extra, TRUE, FALSE, FALSE), c.verdict)
            << c.probe;
    }
}

// site-a's SITE_LOOKUP table reaches the general database, a site routine
// in ROOT/plugins, another table and the sequence file that the test kit
// laid out; the STRIP_LOOP table restarts on its own output.
TEST_F(SiteAStartup, SiteLookupReachesTheDatabaseTheRoutinesAnotherTableAndTheSequenceFile) {
    struct Case {
        const char *table, *probe, *output;
        bool accepted;
    };
    // The order of the rows matters: each seq:n probe advances the sequence file, so the first
    // gives n-00002a and the second n-00002b. Another seq:n probe placed before them would shift
    // both results. The db:missing row shows that a failed lookup leaves the probe text as the
    // output and the Y flag unset.
    const Case cases[] = {
        {"SITE_LOOKUP", "db:alias1", "first-value", true},
        {"SITE_LOOKUP", "db:missing", "db:missing", false},
        {"SITE_LOOKUP", "rt:abc", "ABC", true},
        {"SITE_LOOKUP", "map:joe@host.site-a.example", "joe@site-a.example", true},
        {"SITE_LOOKUP", "seq:n", "n-00002a", true},
        {"SITE_LOOKUP", "seq:n", "n-00002b", true},
        {"STRIP_LOOP", "a.b.c.site-a.example", "b.c.site-a.example", true},
    };
    for (const Case &c : cases) {
        vstring name = vs(c.table), probe = vs(c.probe), out{};
        const int32_t table = mm_find_mapping(&name);
        ASSERT_GT(table, 0) << c.table;
        charset flags{};
        mmc_apply_mapping(nullptr, &probe, table, &out, &flags);
        EXPECT_EQ(str(out), c.output) << c.probe;
        EXPECT_EQ(vorl::charset_has(&flags, 'Y'), c.accepted) << c.probe;
    }
    vstring name = vs("SITE_LOOKUP");
    // Not asserted here because the loop above has already required this name to resolve.
    const int32_t table = mm_find_mapping(&name);
    // A directory lookup needs a submission context: without one the URL
    // does not open and the construct sets its flag.
    {
        vstring probe = vs("dir:x"), out{};
        charset flags{};
        mmc_apply_mapping(nullptr, &probe, table, &out, &flags);
        EXPECT_TRUE(vorl::charset_has(&flags, ']')) << str(out);
        // The URL is still written out with x in place as uid=x, so the text alone looks much like
        // a result; the flag is what reports the failure.
        EXPECT_EQ(str(out), "ldap:///o=site-a?mail?sub?(uid=x)[");
    }
    // Half the probes pass the random test, so two hundred see both outcomes.
    int passed = 0;
    // The probe is the same each time, so the random test alone decides the flag. With even odds
    // and independent draws, the chance that 200 tries agree is 2 in 2^200, too small to make the
    // test unstable.
    for (int i = 0; i < 200; ++i) {
        vstring probe = vs("some:x"), out{};
        charset flags{};
        mmc_apply_mapping(nullptr, &probe, table, &out, &flags);
        passed += vorl::charset_has(&flags, 'Y') ? 1 : 0;
    }
    EXPECT_GT(passed, 0);
    EXPECT_LT(passed, 200);
}

// site-a's conversion file relabels an attachment by the file name on its
// Content-Type line and deletes a program whatever its label.
TEST_F(SiteAStartup, ConversionFileRelabelsByFileNameAndDeletesPrograms) {
    using vorl::test::OptionList;
    using vorl::test::PartLabels;
    using vorl::test::PartTexts;
    PartLabels labels;
    labels.type = "application";
    labels.subtype = "octet-stream";
    labels.disposition = "attachment";
    const PartTexts part(labels);
    const int32_t number[MM_MESSAGE_NUMBER_SIZE] = {1, 1, 2};
    // Holds the arguments that stay the same between the searches and leaves open the Content-Type
    // parameters, the Content-Disposition parameters and the kind of action wanted. The result is
    // positive for an entry to apply, 0 for no match and negative for a part to delete.
    const auto find = [&](OptionList &params, OptionList &dparams, int32_t actions) {
        return mm_find_conversion(&part.type, &part.subtype, &part.disposition, params.get(), dparams.get(),
                                  &part.subject, &part.description, &part.language, &part.a1_format,
                                  &part.a1_function, &part.a1_type, "tcp_local", "l", number, &part.service,
                                  &part.tag, actions);
    };
    OptionList pdf({"name=report.pdf"}), none;
    const int32_t entry = find(pdf, none, MM_CONVERSION_RELABEL);
    // Fatal because the number is passed on to mm_apply_conversion, which needs a real entry; 0
    // and negative results are answers, not entries.
    ASSERT_GT(entry, 0);
    // The new labels go into variables of their own, so the part's original labels remain
    // available as input to the same call.
    vstring type{}, subtype{}, disposition{};
    bigvstring description{}, language{}, a1_type{}, a1_format{}, a1_function{};
    OptionList new_params, new_dparams;
    mm_apply_conversion(entry, &part.type, &part.subtype, &part.disposition, pdf.get(), none.get(), &type,
                        &subtype, &disposition, new_params.ref(), new_dparams.ref(), &description, &language,
                        &a1_type, &a1_format, &a1_function, &part.subject, &part.description, &part.language,
                        &part.a1_format, &part.a1_function, &part.a1_type, &part.service, &part.tag);
    EXPECT_EQ(str(type) + "/" + str(subtype), "application/pdf");
    // The relabelled part has a new parameter list, and the file name has to be carried over into
    // it.
    EXPECT_EQ(new_params.value("name"), "report.pdf");

    // Here the name stands in the disposition parameters and the Content-Type list is empty. The
    // part's label is still application/octet-stream, so it is the file name that leads to the
    // deletion.
    OptionList program({"filename=setup.exe"});
    EXPECT_LT(find(none, program, MM_CONVERSION_COMMAND), 0) << "a program is deleted";
    // The counterpart: the same labels with a harmless extension match no relabelling entry, so
    // the earlier hit came from the file name and not from the generic type.
    OptionList text({"filename=notes.txt"});
    EXPECT_EQ(find(none, text, MM_CONVERSION_RELABEL), 0);
}

}  // namespace
