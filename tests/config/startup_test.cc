// startup_test.cc - start-up and shut-down of the configuration layer on
// site-a: the common steps and their order, the URL contexts, the image
// path, the failures of the character-set and log modules and of the
// readers, a retry after a failure, a successful start-up with its
// closing steps and its end, the pool hash and the keyword order check.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/leak_check.h"

#include "config/config_internal.h"
#include "config/mm_startup.h"
#include "support/testkit.h"
#include "vorl/address/channel.h"
#include "vorl/address/lookaside.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/config/url.h"
#include "vorl/header/model.h"
#include "vorl/md.h"
#include "vorl/mime/lookaside.h"
#include "vorl/os/environment.h"
#include "vorl/os/lookaside.h"
#include "vorl/queue/log.h"
#include "vorl/sieve/expr.h"
#include "vorl/sieve/vacation.h"
#include "vorl/util/strings.h"
#include "vorl/x400/lookaside.h"

namespace {

using vorl::test::Installation;
using vorl::test::str;

// The reply of an alias file whose alias has no members: the main
// configuration and the mapping file were read before it.
constexpr const char *kAliasFileFailure =
    "no equivalence addresses for alias postmaster -- line #1 in file VORL_ALIAS_FILE";

// The mutexes start-up creates, in the order of its steps.
std::vector<OS_MUTEX *> created_mutexes;
void record_create(OS_MUTEX *m) { created_mutexes.push_back(m); }

class ConfigStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("VORL_CONFIG_DATA");
        inst_.lay_site_a();
        mm_environment = mm_environment_record{};
    }

    Installation &inst() { return inst_; }
    // Replaces the maximum option file, whose values win over option.dat.
    void override_options(const std::string &lines) {
        inst_.write_table("maximum.dat", lines);
        mm_environment.maximum_options = TRUE;
    }
    std::string reply_text() const { return str(mm_global_reply.rp_line); }
    // Start-up fails at its first step that reads a configuration file.
    void remove_main_configuration() { unlink((inst_.table() + "/vorl.cnf").c_str()); }
    // Start-up fails late, at the alias file, after the main configuration
    // was read: 170 for the reader, 201 in the reply.
    void fill_alias_file() { inst_.write_table("aliases", "postmaster:\n"); }

    // Free contexts, in number order: the mm_url_none list and the
    // mm_url_file list, where the context that read the system filter went.
    static std::vector<int32_t> free_chain() {
        std::vector<int32_t> chain;
        for (int32_t list : {mm_url_none, mm_url_file})
            for (int32_t j = mm_url_lists[list]; j != 0 && chain.size() <= MM_URL_CONTEXTS;
                 j = mm_url_contexts[j].url_next)
                chain.push_back(j);
        std::sort(chain.begin(), chain.end());
        return chain;
    }

  private:
    Installation inst_;
};

// ---- the common steps ----

TEST_F(ConfigStartup, CommonStepsCreateTheMutexesInOrderAndResetTheState) {
    os_environment.create_mutex = record_create;
    mm_environment.debug = 5;
    mm_environment.config_status = 7;
    static mm_channel dummy;
    mm_extra_local_channel = &dummy;
    // A failure at the first reader: nothing after the common steps had a
    // chance to set the state they reset.
    remove_main_configuration();
    EXPECT_EQ(mm_init(), RP_FOPN);
    os_environment.create_mutex = nullptr;
    EXPECT_EQ(reply_text(), "cannot open configuration file");

    const std::vector<OS_MUTEX *> order = {&mm_url_mutex,       &mm_header_option_mutex, &vac_exc_mutex,
                                           &vstringl_cache_mutex, &os_file_mutex,        &ap_cache_mutex,
                                           &md_boundary_mutex,  &x400_avl_cache_mutex,   &da_service_mutex,
                                           &he_cache_mutex};
    size_t last = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        size_t at = 0;
        while (at < created_mutexes.size() && created_mutexes[at] != order[i]) ++at;
        ASSERT_LT(at, created_mutexes.size()) << "mutex " << i << " of the order was not created";
        if (i > 0) {
            EXPECT_GT(at, last) << "mutex " << i << " created out of order";
        }
        last = at;
        EXPECT_EQ(order[i]->init, 1);
    }
    EXPECT_EQ(mm_environment.debug, 0);
    EXPECT_EQ(mm_environment.config_status, config_unread);
    EXPECT_EQ(mm_extra_local_channel, nullptr);
}

TEST_F(ConfigStartup, UrlContextsFormOneFreeChainCutAfterMaxUrls) {
    // An earlier life of the contexts: a start-up with all of them free,
    // whose users then leave them in every state.  Its leftovers are all
    // cleared.
    override_options("MAX_URLS=2048\n");
    if (mm_init() == RP_OK) mm_end(TRUE);
    mm_environment.maximum_options = FALSE;
    for (int32_t j = 1; j <= MM_URL_CONTEXTS; ++j) {
        mm_url_contexts[j].url_inuse = TRUE;
        mm_url_contexts[j].url_type = mm_url_ldap;
        mm_url_contexts[j].mm_context = reinterpret_cast<mm_context *>(&mm_url_contexts[0]);
        mm_url_contexts[j].url_next = 99;
    }
    for (int32_t &head : mm_url_lists) head = 77;
    mm_init();

    std::vector<int32_t> expected;
    for (int32_t j = 1; j <= 8; ++j) expected.push_back(j);  // site-a: MAX_URLS=8
    EXPECT_EQ(free_chain(), expected) << reply_text();
    // Context 1 read the system filter and went back to the file list.
    EXPECT_EQ(mm_url_lists[mm_url_none], 2);
    EXPECT_EQ(mm_url_lists[mm_url_file], 1);
    EXPECT_EQ(mm_url_lists[mm_url_ldap], 0);
    EXPECT_EQ(mm_url_lists[mm_url_same], 0);
    for (int32_t j = 1; j <= MM_URL_CONTEXTS; ++j) {
        const mm_url_context_type &c = mm_url_contexts[j];
        EXPECT_EQ(c.url_inuse, FALSE) << j;
        EXPECT_EQ(c.url_type, j == 1 ? mm_url_file : mm_url_none) << j;
        EXPECT_EQ(c.mm_context, nullptr) << j;
        if (j != 8) {
            EXPECT_EQ(c.url_next, j == 1 ? 0 : j == MM_URL_CONTEXTS ? 0 : j + 1) << j;
        }
    }
}

struct MaxUrlsCase {
    const char *value;
    size_t free_contexts;
};

class MaxUrls : public ConfigStartup, public ::testing::WithParamInterface<MaxUrlsCase> {};

TEST_P(MaxUrls, OnlyTheFirstMaxUrlsContextsAreFree) {
    override_options(std::string("MAX_URLS=") + GetParam().value + "\n");
    mm_init();
    const std::vector<int32_t> chain = free_chain();
    EXPECT_EQ(chain.size(), GetParam().free_contexts) << reply_text();
    for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(chain[i], static_cast<int32_t>(i + 1));
}

INSTANTIATE_TEST_SUITE_P(ConfigStartup, MaxUrls,
                         ::testing::Values(MaxUrlsCase{"0", 0}, MaxUrlsCase{"1", 1}, MaxUrlsCase{"2047", 2047},
                                           MaxUrlsCase{"2048", 2048}, MaxUrlsCase{"5000", 2048}),
                         [](const ::testing::TestParamInfo<MaxUrlsCase> &info) {
                             return std::string("MaxUrls") + info.param.value;
                         });

// ---- the text path on site-a ----

TEST_F(ConfigStartup, SiteAWithoutItsMainConfigurationStopsThere) {
    unlink((inst().table() + "/vorl.cnf").c_str());
    const std::string trace = inst().tmp() + "/debug.out";
    os_environment.output_file = fopen(trace.c_str(), "w");
    ASSERT_NE(os_environment.output_file, nullptr);

    EXPECT_EQ(mm_init(), RP_FOPN);
    EXPECT_EQ(mm_global_reply.rp_val, RP_FOPN);
    EXPECT_EQ(reply_text(), "cannot open configuration file");
    EXPECT_EQ(vorl::config::mm_config_read, config_unread);
    EXPECT_EQ(mm_environment.config_status, config_unread);

    // The record stays for inspection, with every table allocated at the
    // sizes site-a asks for.
    mm_master_record *m = mm_master_table;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->host_hash_size, 6);     // HOST_HASH_SIZE=4, plus 2
    EXPECT_EQ(m->channel_table_size, 8); // CHANNEL_TABLE_SIZE=4, plus 4
    EXPECT_EQ(m->map_names_size, 2);
    EXPECT_EQ(m->string_pool_size, 100);
    for (const void *table :
         {(const void *)m->host_hash, (const void *)m->host_channel, (const void *)m->host_official,
          (const void *)m->host_main_entry, (const void *)m->alias_hash, (const void *)m->alias_map,
          (const void *)m->domain_hash, (const void *)m->domain_template, (const void *)m->channel_table,
          (const void *)m->channame_hash, (const void *)m->alias_member, (const void *)m->map_names,
          (const void *)m->map_string_pool, (const void *)m->map_wild_pool, (const void *)m->map_count,
          (const void *)m->conversion, (const void *)m->monitor_paths, (const void *)m->monitor_names,
          (const void *)m->fruits, (const void *)m->string_pool, (const void *)m->wild_pool,
          (const void *)m->file_member, (const void *)m->personal_conversion,
          (const void *)m->personal_string_pool, (const void *)m->personal_wild_pool})
        EXPECT_NE(table, nullptr);
    EXPECT_EQ(m->sieve_exp, nullptr);
    EXPECT_EQ(m->sieve_base, nullptr);

    // No closing step ran: the log, the expression language and the
    // operating-system layer keep their own defaults.
    EXPECT_EQ(log_settings.log_format, 1);  // site-a: LOG_FORMAT=2
    EXPECT_EQ(log_settings.log_sizes[0], 2);
    EXPECT_EQ(sy_maxlistsize, 64);          // site-a: MAX_LIST_SIZE=200
    EXPECT_EQ(os_environment.alias_case, 0);  // site-a: ALIAS_CASE=9
    EXPECT_EQ(log_settings.log_local_host.length, 0);

    fclose(os_environment.output_file);
    os_environment.output_file = nullptr;
    EXPECT_EQ(vorl::test::read_file(trace).find("site-a-directory-secret"), std::string::npos);
}

TEST_F(ConfigStartup, WithoutAnOptionFileTheTablesGetTheDefaultSizes) {
    // A missing option file is no error: site-a starts on the defaults,
    // which are large enough that no table grows.
    unlink((inst().table() + "/option.dat").c_str());
    EXPECT_EQ(mm_init(), RP_OK) << reply_text();
    EXPECT_EQ(mm_environment.config_status, config_read);
    const mm_master_record *m = mm_master_table;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->host_hash_size, 512);
    EXPECT_EQ(m->alias_hash_size, 256);
    EXPECT_EQ(m->domain_hash_size, 512);
    EXPECT_EQ(m->channel_table_size, 256);
    EXPECT_EQ(m->alias_member_size, 320);
    EXPECT_EQ(m->map_names_size, 32);
    EXPECT_EQ(m->conversion_size, 32);
    EXPECT_EQ(m->personal_conversion_size, 32);
    EXPECT_EQ(m->monitor_paths_size, 10);
    EXPECT_EQ(m->fruits_size, 110);
    EXPECT_EQ(m->string_pool_size, 65000);
    EXPECT_EQ(m->personal_string_pool_size, 5000);
    EXPECT_EQ(m->wild_pool_size, 8000);
    EXPECT_EQ(m->personal_wild_pool_size, 50);
    EXPECT_EQ(m->file_member_size, 32);
    EXPECT_EQ(m->max_urls, 128);
    EXPECT_EQ(free_chain().size(), 128u);
}

TEST_F(ConfigStartup, AChannelProgramGetsNoPersonalTables) {
    // The personal conversion file is read into no table, and the
    // security file (site-a's, which is sound) is read: start-up succeeds.
    os_environment.jacket_access = TRUE;
    EXPECT_EQ(mm_init(), RP_OK) << reply_text();
    os_environment.jacket_access = FALSE;
    ASSERT_NE(mm_master_table, nullptr);
    EXPECT_NE(mm_master_table->conversion, nullptr);
    EXPECT_EQ(mm_master_table->personal_conversion, nullptr);
    EXPECT_EQ(mm_master_table->personal_string_pool, nullptr);
    EXPECT_EQ(mm_master_table->personal_wild_pool, nullptr);
}

TEST_F(ConfigStartup, TheGrownOptionFileKeepsTheFixturesValues) {
    Installation big;
    big.lay_site_a(100);
    const std::string small = vorl::test::read_file(inst().table() + "/option.dat");
    const std::string grown = vorl::test::read_file(big.table() + "/option.dat");
    const auto lines = [](const std::string &t) { return std::count(t.begin(), t.end(), '\n'); };
    EXPECT_EQ(lines(grown), 100 * lines(small));
    unlink((big.table() + "/vorl.cnf").c_str());  // the sizes before any table grows
    EXPECT_EQ(mm_init(), RP_FOPN);
    EXPECT_EQ(reply_text(), "cannot open configuration file");
    ASSERT_NE(mm_master_table, nullptr);
    EXPECT_EQ(mm_master_table->host_hash_size, 6);
    EXPECT_EQ(mm_master_table->max_urls, 8);
    EXPECT_EQ(mm_master_table->string_pool_size, 100);
    EXPECT_EQ(mm_master_table->ldap_tls_mode, 1);
}

// ---- failures ----

TEST_F(ConfigStartup, AReaderFailureGives170WhileTheReplyHolds201) {
    override_options("HOST_HASH_SIZE=40000\n");
    EXPECT_EQ(mm_init(), RP_FOPN);
    EXPECT_EQ(mm_global_reply.rp_val, RP_NO);
    EXPECT_EQ(reply_text(), "HOST_HASH_SIZE exceeds maximum");
    EXPECT_EQ(vorl::config::mm_config_read, config_unread);
}

TEST_F(ConfigStartup, AFailingCharsetModuleGives201WithItsTextAndValue) {
    unlink((inst().table() + "/charsets.txt").c_str());
    EXPECT_EQ(mm_init(), RP_NO);
    EXPECT_EQ(mm_global_reply.rp_val, RP_FOPN);  // the module's own value
    EXPECT_EQ(reply_text(), "error initializing ch_ facility: cannot open charset file");
}

// The character-set module takes the compiling switch from start-up: with
// it, a broken compiled character-set image is passed over for the tables.
TEST_F(ConfigStartup, ForceConfigReadReachesTheCharsetModule) {
    const std::string image = inst().root() + "/charset.img";
    FILE *f = fopen(image.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("this is no character-set image, only text that maps", f);
    fclose(f);

    mm_environment.force_config_read = FALSE;
    EXPECT_EQ(mm_init(), RP_NO);
    EXPECT_EQ(reply_text().rfind("error initializing ch_ facility: ", 0), 0u) << reply_text();
    EXPECT_GT(reply_text().size(), strlen("error initializing ch_ facility: "));

    // With the switch the module reads its text tables and start-up
    // goes on to the end.
    mm_environment.force_config_read = TRUE;
    EXPECT_EQ(mm_init(), RP_OK) << reply_text();
    EXPECT_EQ(vorl::config::mm_config_read, config_read);
}

TEST_F(ConfigStartup, RequiredLogCountersThatAreMissingGive201) {
    override_options("LOG_STATISTICS=2\n");
    EXPECT_EQ(mm_init(), RP_NO);
    EXPECT_EQ(mm_global_reply.rp_val, RP_NO);
    EXPECT_EQ(reply_text(), "error initializing log_ facility");
    EXPECT_EQ(mm_global_reply.os_val1, ENOENT);
    EXPECT_EQ(mm_global_reply.os_val2, 0);
}

TEST_F(ConfigStartup, ARetryStartsOverAndFreesWhatTheFailedAttemptBuilt) {
    unlink((inst().table() + "/vorl.cnf").c_str());  // the sizes before any table grows
    override_options("HOST_HASH_SIZE=40000\n");
    EXPECT_EQ(mm_init(), RP_FOPN);
    EXPECT_EQ(reply_text(), "HOST_HASH_SIZE exceeds maximum");
    ASSERT_NE(mm_master_table, nullptr);
    EXPECT_EQ(mm_master_table->host_hash_size, 32767);

    // The cause is gone: the next call reads everything again.  The first
    // attempt's record and tables are freed (the sanitizer build checks).
    override_options("MAX_URLS=3\n");
    EXPECT_EQ(mm_init(), RP_FOPN);
    EXPECT_EQ(reply_text(), "cannot open configuration file");
    ASSERT_NE(mm_master_table, nullptr);
    EXPECT_EQ(mm_master_table->host_hash_size, 6);
    EXPECT_EQ(free_chain().size(), 3u);

    // The same cause gives the same failure again.
    EXPECT_EQ(mm_init(), RP_FOPN);
    EXPECT_EQ(reply_text(), "cannot open configuration file");
}

TEST_F(ConfigStartup, EndAfterAFailureKeepsTheRecordForTheNextCall) {
    fill_alias_file();
    EXPECT_EQ(mm_init(), RP_FOPN);
    EXPECT_EQ(reply_text(), kAliasFileFailure);
    mm_master_record *m = mm_master_table;
    ASSERT_NE(m, nullptr);
    const int32_t channels = m->channel_table_use;
    EXPECT_GT(channels, 2);  // the main configuration was read
    EXPECT_EQ(mm_end(TRUE), RP_OK);
    EXPECT_EQ(mm_master_table, m);
    EXPECT_EQ(m->channel_table_use, channels);
    EXPECT_NE(m->channel_table, nullptr);
    EXPECT_EQ(vorl::config::mm_config_read, config_unread);
    // The next call frees it and starts over (the sanitizer build checks).
    EXPECT_EQ(mm_init(), RP_FOPN);
    EXPECT_EQ(reply_text(), kAliasFileFailure);
}

// ---- the image path ----

class ConfigImagePath : public ConfigStartup {
  protected:
    // A non-empty file, which therefore maps: the version text, then far
    // less than a master record.
    std::string write_image() {
        const std::string path = inst().root() + "/vorl.cnf.img";
        FILE *f = fopen(path.c_str(), "w");
        fputs("6.6-1    an image this build cannot load", f);
        fclose(f);
        return path;
    }
};

TEST_F(ConfigImagePath, AMappedImageFailsWith201AndTheStateStaysUnread) {
    write_image();  // named by site-a's tailor file
    EXPECT_EQ(mm_init(), RP_NO);
    EXPECT_EQ(reply_text().rfind("compiled configuration image damaged: the file has 40 bytes, less than", 0), 0u)
        << reply_text();
    EXPECT_EQ(vorl::config::mm_config_read, config_unread);
    EXPECT_EQ(mm_environment.config_status, config_unread);
    EXPECT_EQ(mm_init(), RP_NO);  // and again on the next call
}

TEST_F(ConfigImagePath, TheEnvironmentNamesTheImageBeforeTheTailorFile) {
    const std::string image = write_image();
    const std::string elsewhere = inst().tmp() + "/other.img";
    ASSERT_EQ(rename(image.c_str(), elsewhere.c_str()), 0);
    setenv("VORL_CONFIG_DATA", elsewhere.c_str(), 1);
    EXPECT_EQ(mm_init(), RP_NO);
    EXPECT_EQ(reply_text().rfind("compiled configuration image damaged", 0), 0u) << reply_text();
    unsetenv("VORL_CONFIG_DATA");
}

TEST_F(ConfigImagePath, TheModulesStartAfterTheImageFailedAndTheirFailureIsTheLast) {
    write_image();
    unlink((inst().table() + "/charsets.txt").c_str());
    EXPECT_EQ(mm_init(), RP_NO);
    EXPECT_EQ(reply_text(), "error initializing ch_ facility: cannot open charset file");
}

TEST_F(ConfigImagePath, WithForceConfigReadTheImageIsNeverMapped) {
    write_image();
    mm_environment.force_config_read = TRUE;
    // A mapped image would fail with 201; the text files are read instead.
    EXPECT_EQ(mm_init(), RP_OK) << reply_text();
    EXPECT_EQ(vorl::config::mm_config_read, config_read);
    EXPECT_EQ(mm_environment.config_status, config_read);
}

TEST_F(ConfigImagePath, AnImageFileThatIsMissingOrEmptyMeansTheTextFiles) {
    EXPECT_EQ(mm_init(), RP_OK) << reply_text();  // site-a's image name names no file
    EXPECT_EQ(vorl::config::mm_config_read, config_read);
    // The text configuration ends, so the next call starts up again.
    ASSERT_EQ(mm_end(TRUE), RP_OK);
    FILE *f = fopen((inst().root() + "/vorl.cnf.img").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(mm_init(), RP_OK) << reply_text();  // an empty file cannot be mapped
    EXPECT_EQ(vorl::config::mm_config_read, config_read);
}

// ---- the success path ----

TEST_F(ConfigStartup, ASecondCallAfterSuccessReturnsNineAtOnce) {
    ASSERT_EQ(mm_init(), RP_OK) << reply_text();
    mm_master_record *m = mm_master_table;
    const int32_t host_hash_size = m->host_hash_size;
    const int32_t channels = m->channel_table_use;
    // Any reading now would fail or change the tables: no option file, no
    // main configuration, an alias file that does not parse.
    unlink((inst().table() + "/option.dat").c_str());
    remove_main_configuration();
    fill_alias_file();
    created_mutexes.clear();
    os_environment.create_mutex = record_create;
    mm_environment.debug = 5;
    EXPECT_EQ(mm_init(), RP_OK);
    os_environment.create_mutex = nullptr;
    EXPECT_TRUE(created_mutexes.empty()) << "the common steps ran again";
    EXPECT_EQ(mm_environment.debug, 5);
    EXPECT_EQ(mm_master_table, m);
    EXPECT_EQ(m->host_hash_size, host_hash_size);
    EXPECT_EQ(m->channel_table_use, channels);
    EXPECT_EQ(vorl::config::mm_config_read, config_read);
    EXPECT_EQ(mm_environment.config_status, config_read);
}

TEST_F(ConfigStartup, ClosingStepsHandTheSettingsOn) {
    // Values no closing step would leave behind.
    static int close_routine;
    os_environment.queue_cache_mode = 0;
    os_environment.mm_fsync = 7;
    os_environment.queue_cache_close_routine = &close_routine;
    mm_local_channel = nullptr;
    ASSERT_EQ(mm_init(), RP_OK) << reply_text();
    const mm_master_record *m = mm_master_table;
    EXPECT_EQ(std::string(m->version_string, 9), "6.6-1    ");
    // The operating-system layer: the case options divided by 8.
    EXPECT_EQ(os_environment.alias_case, 1);     // ALIAS_CASE=9
    EXPECT_EQ(os_environment.mailcrib_case, 2);  // MAILCRIB_CASE=17
    EXPECT_EQ(m->alias_case, 9);                 // the low bits stay here
    EXPECT_EQ(os_environment.queue_cache_mode, 2);
    EXPECT_EQ(os_environment.mm_fsync, TRUE);    // FSYNC's default
    EXPECT_EQ(os_environment.queue_cache_close_routine, nullptr);
    // The local channel, position 3 on site-a.
    ASSERT_NE(mm_local_channel, nullptr);
    EXPECT_EQ(mm_local_channel, channel_index_to_ptr(3));
    EXPECT_EQ(m->local_channel_index, 3);
    // The log module.
    EXPECT_EQ(log_settings.log_format, 2);
    EXPECT_EQ(log_settings.log_connection, 3);
    EXPECT_EQ(log_settings.log_message_id, TRUE);
    const int32_t sizes[] = {4, 20, 100, 400, 1000};
    const int32_t delays[] = {30, 300, 3000, 30000, 300000};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(log_settings.log_sizes[i], sizes[i]) << i;
        EXPECT_EQ(log_settings.log_delays[i], delays[i]) << i;
    }
    EXPECT_EQ(log_settings.log_local_host.length, 0);  // site-a sets no LOG_LOCAL
    // The expression language.
    EXPECT_EQ(sy_maxlistsize, 200);
    // The defaults completed from the local channel.
    EXPECT_EQ(str(m->return_address), "postmaster@site-a.example");
    EXPECT_EQ(str(m->return_personal), "VORL Postwerk");
    EXPECT_EQ(str(m->missing_address), "missing-address@missing-address.invalid");
    EXPECT_EQ(str(m->ldap_host_default), "127.0.0.1");  // given: no default put in
    // The well-known tables of site-a's mapping file.
    vstring conversions;
    initstrings(&conversions, "CONVERSIONS");
    EXPECT_GT(m->conversion_map_index, 0);
    EXPECT_EQ(m->conversion_map_index, mm_find_mapping(&conversions));
    EXPECT_EQ(m->notification_lang_map_index, -1);
}

TEST_F(ConfigStartup, WithLogLocalTheLogGetsTheLocalHost) {
    override_options("LOG_LOCAL=1\n");
    ASSERT_EQ(mm_init(), RP_OK) << reply_text();
    EXPECT_EQ(str(log_settings.log_local_host), "site-a.example");
}

TEST_F(ConfigStartup, EndOfATextConfigurationFreesEverything) {
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(mm_init(), RP_OK) << reply_text();
        ASSERT_NE(mm_master_table, nullptr);
        EXPECT_GT(mm_master_table->channel_table_use, 2);
        EXPECT_EQ(mm_end(TRUE), RP_OK);
        EXPECT_EQ(mm_master_table, nullptr);
        EXPECT_EQ(mm_local_channel, nullptr);  // it pointed into the freed channel table
        EXPECT_EQ(vorl::config::mm_config_read, config_unread);
        EXPECT_EQ(mm_environment.config_status, config_unread);
        EXPECT_EQ(free_chain().size(), 8u);  // MAX_URLS=8, none taken
#ifdef VORL_TEST_LEAK_CHECK
        // Nothing start-up allocated is left unreachable.
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
        // The next round shows that start-up runs again.
    }
}

// ---- the pool hash ----

// The hash as described: h = use; whole little-endian words xored in, each
// followed by a rotation left by 9; the bytes left over xored in, each
// followed by a rotation left by 13.
uint32_t described_hash(const std::vector<unsigned char> &pool) {
    uint32_t h = static_cast<uint32_t>(pool.size());
    size_t i = 0;
    for (; i + 4 <= pool.size(); i += 4) {
        uint32_t word = 0;
        for (int b = 3; b >= 0; --b) word = word << 8 | pool[i + size_t(b)];
        h = std::rotl(h ^ word, 9);
    }
    for (; i < pool.size(); ++i) h = std::rotl(h ^ pool[i], 13);
    return h;
}

int32_t hash_of(const std::vector<unsigned char> &pool) {
    return vorl::config::pool_hash(pool.data(), static_cast<int32_t>(pool.size()));
}

TEST(PoolHash, SmallPoolsWorkedByHand) {
    EXPECT_EQ(vorl::config::pool_hash(nullptr, 0), 0);
    EXPECT_EQ(hash_of({0x02}), 3 << 13);           // (1 xor 2) rotated by 13
    EXPECT_EQ(hash_of({0x01, 0, 0, 0}), 5 << 9);   // (4 xor 1) rotated by 9
    // 0x80000000 rotated left by 9 is 0x100.
    EXPECT_EQ(hash_of({0x04, 0, 0, 0x80}), 0x100);
}

TEST(PoolHash, PoolsOfEveryRemainderMatchTheDescription) {
    // Pool entries as the readers store them: a length byte and the text.
    std::vector<unsigned char> pool;
    for (const char *text : {"local", "tcp_local", "postmaster@site-a.example", "\xe9t\xe9"}) {
        pool.push_back(static_cast<unsigned char>(strlen(text)));
        for (const char *p = text; *p; ++p) pool.push_back(static_cast<unsigned char>(*p));
    }
    for (size_t use : {pool.size(), pool.size() - 1, pool.size() - 2, pool.size() - 3, size_t(4)}) {
        const std::vector<unsigned char> part(pool.begin(), pool.begin() + long(use));
        EXPECT_EQ(static_cast<uint32_t>(hash_of(part)), described_hash(part)) << "use " << use;
    }
}

// ---- the keyword order check ----

struct keyword_entry {
    char name[33];
    char fill;
    int16_t action;
};

std::vector<keyword_entry> keywords(const std::vector<std::string> &names) {
    std::vector<keyword_entry> table;
    for (const auto &n : names) {
        keyword_entry e{};
        memset(e.name, ' ', 32);
        memcpy(e.name, n.data(), std::min<size_t>(n.size(), 32));
        table.push_back(e);
    }
    return table;
}

std::string pad(const std::string &n) { return n + std::string(32 - n.size(), ' '); }

class KeywordCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        os_environment.output_file = fopen(dir_.file("debug.out").c_str(), "w");
        ASSERT_NE(os_environment.output_file, nullptr);
    }
    void TearDown() override {
        if (os_environment.output_file != nullptr) fclose(os_environment.output_file);
        os_environment.output_file = nullptr;
    }
    int32_t check(const std::vector<keyword_entry> &table, const char *label) {
        return vorl::config::check_keyword_order(
            vorl::config::keyword_names{table.empty() ? nullptr : table[0].name, sizeof(keyword_entry),
                                        static_cast<int32_t>(table.size())},
            label);
    }
    std::string output() {
        fflush(os_environment.output_file);
        return vorl::test::read_file(dir_.file("debug.out"));
    }

  private:
    vorl::test::TempDir dir_;
};

TEST_F(KeywordCheck, EveryPairOutOfOrderIsReported) {
    // "gamma" before "beta", and two names equal on their first 31 bytes.
    const std::string long_a = std::string(31, 'x') + "a";
    const std::string long_b = std::string(31, 'x') + "b";
    const auto table = keywords({"alpha", "gamma", "beta", "delta", long_a, long_b});
    EXPECT_EQ(check(table, "Channel"), 2);
    EXPECT_EQ(output(), "Channel keyword pair out of order: " + pad("gamma") + " " + pad("beta") + "\n" +
                            "Channel keyword pair out of order: " + long_a + " " + long_b + "\n");
}

TEST_F(KeywordCheck, ASortedTableReportsNothing) {
    EXPECT_EQ(check(keywords({"733", "822", "aliaslocal", "bangstyle", "x_env_to"}), "Alias"), 0);
    EXPECT_EQ(check(keywords({}), "Alias"), 0);
    EXPECT_EQ(check(keywords({"one"}), "Alias"), 0);
    EXPECT_EQ(output(), "");
}

TEST_F(KeywordCheck, TheLabelNamesTheTable) {
    EXPECT_EQ(check(keywords({"b", "a"}), "Alias"), 1);
    EXPECT_EQ(output(), "Alias keyword pair out of order: " + pad("b") + " " + pad("a") + "\n");
}

}  // namespace
