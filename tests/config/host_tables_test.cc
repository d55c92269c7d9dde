// host_tables_test.cc - the split of configuration lines into words, the
// host entries of the channel blocks (growth, duplicates, long names, a
// full table) and the conversion between a channel's position and its
// record.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_file_fixture.h"
#include "config/host_table_entries.h"

namespace {

using vorl::config::add_host_entry;
using vorl::config::config_reader;
using vorl::test::expect_host_entry;
using vorl::test::host_entry;
using vorl::test::str;
using vorl::test::vs;

// ---- mm_parse_host_line ------------------------------------------------------

struct SplitCase {
    const char *name;
    std::string line;
    bool rest;
    std::string compressed;  // the line afterwards
    int32_t left_length;     // -1 a comment line
    std::string left;
    std::string right;
};

class HostLineSplit : public vorl::test::ConfigFileRecord, public ::testing::WithParamInterface<SplitCase> {};

const std::string k300(300, 'w');

const SplitCase kSplitCases[] = {
    {"OneWord", "host.example", false, "host.example", 12, "host.example", ""},
    {"BlanksAndTabsCompressed", "  \thost.example \t Proper.Name  extra \t", false, "host.example Proper.Name extra", 12, "host.example",
     "Proper.Name"},
    {"RestKeepsTheBlanks", "pattern  tmpl  with\t\tblanks ", true, "pattern tmpl with blanks", 7, "pattern", "tmpl with blanks"},
    {"RestWithoutASecondPart", "pattern", true, "pattern", 7, "pattern", ""},
    {"EmptyLine", "", false, "", 0, "", ""},
    {"OnlyBlanks", " \t ", true, "", 0, "", ""},
    {"CommentLine", "# comment line", false, "# comment line", -1, "", ""},
    {"CommentAfterBlanks", "   ! after blanks", true, "! after blanks", -1, "", ""},
    {"CommentCharacterInsideAWord", "a#b c", false, "a#b c", 3, "a#b", "c"},
    {"WordsCutAt252", k300 + " " + k300, true, k300 + " " + k300, 252, std::string(252, 'w'), std::string(252, 'w')},
};

TEST_P(HostLineSplit, CompressesAndSplits) {
    const SplitCase &c = GetParam();
    bigvstring line;
    biginitstring(&line, c.line.data(), static_cast<int32_t>(c.line.size()));
    vstring left = vs("junk"), right = vs("junk");
    mm_parse_host_line(&line, &left, &right, c.rest ? TRUE : FALSE);
    EXPECT_EQ(str(line), c.compressed);
    EXPECT_EQ(line.body[line.length], '\0');
    EXPECT_EQ(left.length, c.left_length);
    if (left.length >= 0) {
        EXPECT_EQ(str(left), c.left);
    }
    EXPECT_EQ(str(right), c.right);
}

INSTANTIATE_TEST_SUITE_P(Lines, HostLineSplit, ::testing::ValuesIn(kSplitCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- host entries ------------------------------------------------------------

class HostEntries : public vorl::test::ConfigFileRecord {
  protected:
    bool add(const std::string &host, int32_t position, bool official, const std::string &name) {
        const vstring h = vs(host), n = vs(name);
        return add_host_entry(&r_, &h, position, official, &n);
    }
    config_reader r_;
};

TEST_F(HostEntries, EntriesFollowTheCounterAndTheTablesGrowTogether) {
    struct Host {
        const char *host;
        int32_t position;
        bool official;
        const char *name;
    } hosts[] = {
        {"Site.Example", 3, true, "Site.Example"},        {"alias.example", 3, false, "Site.Example"},
        {"proper.example", 3, false, "Proper.Example"},   {"tcp-daemon.example", 4, true, "tcp-daemon.example"},
        {"in.example", 4, false, "tcp-daemon.example"},   {"out.example", 4, false, "Out.Gateway"},
        {"fax.example", 5, true, "fax.example"},
    };
    for (const Host &h : hosts) ASSERT_TRUE(add(h.host, h.position, h.official, h.name)) << h.host;
    EXPECT_EQ(r_.host_hash_use, 7);
    EXPECT_GE(m_->host_hash_size, 8);  // grown from 4
    for (int32_t n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        const Host &h = hosts[n - 1];
        EXPECT_EQ(host_entry(m_, h.host), n);
        expect_host_entry(m_, n, h.position, h.official, h.name);
    }
    EXPECT_EQ(entry_name(m_->host_hash, 1), "site.example");  // folded as a key, case kept in the name
}

TEST_F(HostEntries, TheOfficialNameKeepsFortyCharacters) {
    ASSERT_TRUE(add("h.example", 3, false, std::string(41, 'N')));
    EXPECT_EQ(str(m_->host_official[0]), std::string(40, 'N'));
}

struct HostFailure {
    const char *name;
    std::vector<std::string> hosts;
    std::string reply;
};

class HostEntryFailures : public HostEntries, public ::testing::WithParamInterface<HostFailure> {};

const HostFailure kHostFailures[] = {
    {"TheSameHostTwice", {"a.example", "b.example", "a.example"},
     "duplicate host in channel table -- a.example"},
    {"HostsDifferingInCase", {"a.example", "A.Example"}, "duplicate host in channel table -- A.Example"},
    {"AHostOf65Characters", {std::string(64, 'h'), std::string(65, 'h')},
     "host name in channel table too long -- " + std::string(65, 'h')},
};

TEST_P(HostEntryFailures, ReportWithThePosition) {
    const auto &hosts = GetParam().hosts;
    for (size_t i = 0; i + 1 < hosts.size(); ++i) ASSERT_TRUE(add(hosts[i], 3, i == 0, hosts[0]));
    // The position text names the file the reader is in.
    r_.config_file_stack.index = 1;
    r_.config_file_stack.line_count[0] = 12;
    r_.config_file_stack.names[0] = vs("VORL_CONFIG_FILE");
    EXPECT_FALSE(add(hosts.back(), 4, false, "x"));
    EXPECT_TRUE(r_.error);
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply_text(), GetParam().reply + " -- line #12 in file VORL_CONFIG_FILE");
    EXPECT_EQ(r_.host_hash_use, static_cast<int32_t>(hosts.size()) - 1);
}

INSTANTIATE_TEST_SUITE_P(Messages, HostEntryFailures, ::testing::ValuesIn(kHostFailures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HostEntries, AFullTableHasNoRoom) {
    free(m_->host_hash);
    m_->host_hash_size = SY_MAX_TABLESIZE;
    m_->host_hash = table(SY_MAX_TABLESIZE);
    for (void **p : {(void **)&m_->host_channel, (void **)&m_->host_official, (void **)&m_->host_main_entry}) {
        free(*p);
        *p = calloc(SY_MAX_TABLESIZE, sizeof(shortvstring));
    }
    r_.host_hash_use = SY_MAX_TABLESIZE - 2;
    EXPECT_TRUE(add("last.example", 3, true, "last.example"));
    EXPECT_EQ(host_entry(m_, "last.example"), SY_MAX_TABLESIZE - 1);
    EXPECT_FALSE(add("one-more.example", 3, false, "last.example"));
    EXPECT_EQ(reply_text().rfind("no room in channel host table for one-more.example", 0), 0u) << reply_text();
    EXPECT_EQ(m_->host_hash_size, SY_MAX_TABLESIZE);
}

// ---- channel positions ---------------------------------------------------------

TEST_F(HostEntries, PositionsAndRecordsConvertBothWays) {
    free(m_->channel_table);
    m_->channel_table_size = 10;
    m_->channel_table = alloc<mm_channel>(10);
    m_->channel_table_use = 8;
    mm_channel *seventh = channel_index_to_ptr(7);
    ASSERT_NE(seventh, nullptr);
    EXPECT_EQ(reinterpret_cast<char *>(seventh) - reinterpret_cast<char *>(m_->channel_table),
              static_cast<ptrdiff_t>(6 * sizeof(mm_channel)));
    EXPECT_EQ(channel_ptr_to_index(seventh), 7);
    for (int32_t p = 1; p <= 8; ++p) EXPECT_EQ(channel_ptr_to_index(channel_index_to_ptr(p)), p);
    EXPECT_EQ(channel_index_to_ptr(0), nullptr);
    EXPECT_EQ(channel_index_to_ptr(11), nullptr);
    EXPECT_EQ(channel_ptr_to_index(nullptr), 0);
}

}  // namespace
