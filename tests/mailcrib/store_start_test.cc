// store_start_test.cc - starting and stopping the message store on a
// throwaway installation: the option file read into the settings, the
// defaults without it, a file that does not parse, a second start, a
// failed start, the site routines loaded by name (libraries named by
// logical names), the reporter's start
// and end events, DEBUG in front of the site's reporter, loading switched
// off, the small setters, user domains and the SASL start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "mailcrib/store_fixture.h"
#include "support/posix_mutexes.h"
#include "vorl/mailcrib/activity.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"

namespace {

using vorl::test::SiteLibrary;
using vorl::test::StoreInstallation;

constexpr char kUsage[] = "pop3d";
// The length leaves out the terminating NUL; the start event is expected to report this same
// number as its record size.
constexpr int32_t kUsageLen = 5;

// The first argument 0 leaves out the start of the library itself, for which the bare installation
// has no configuration. With a null sleep routine the store keeps its own.
int32_t start() { return MAILCRIB_init(0, nullptr, kUsage, kUsageLen); }

// The first library has all four site routines. The second is used where a symbol has to be
// absent: the tests below expect neither compute_connect nor log_activity to load from it.
std::string full() { return VORL_MAILCRIB_SITE_FULL; }
std::string partial() { return VORL_MAILCRIB_SITE_PARTIAL; }

class StoreStart : public ::testing::Test {
  protected:
    // Runs after a failed ASSERT too, so a store left running does not turn the next test's start
    // into one that reads nothing. Tests that have already ended the store lose nothing, since a
    // second end gives 0.
    void TearDown() override { MAILCRIB_end(); }
    StoreInstallation store_;
};

// ---- the option file ----

struct OptionCase {
    const char *text;
    // Called after the start, when the settings hold the values read. Widening everything to 64
    // bits lets one table hold numbers, flags and pointer checks, and a negative signed setting
    // that escaped its limit would show as a huge number.
    std::function<uint64_t()> field;
    uint64_t expected;
};

uint64_t return_after() { return mailcrib_info.return_after; }

TEST_F(StoreStart, OptionsAreReadIntoTheSettings) {
    // A duration is a number with a unit, where blanks or a tab may stand between: 3w is 3 x
    // 604800 = 1814400 seconds and 90 m is 5400. Without a unit it counts days, so 10 gives
    // 864000. An unknown unit or no number leaves the default of 14 days, 1209600. Zero turns into
    // the largest value for RETURN_AFTER but stays 0 for PASSWORD_LIFETIME. Lengths and
    // percentages out of range are moved to the nearest limit, 0 to 32 and 0 to 100.
    const OptionCase cases[] = {
        {"RETURN_AFTER=3w", return_after, 1814400},
        {"RETURN_AFTER=36 h", return_after, 129600},
        {"RETURN_AFTER=10", return_after, 864000},
        {"RETURN_AFTER=90\tm", return_after, 5400},
        {"RETURN_AFTER=0", return_after, 0xFFFFFFFFu},
        {"RETURN_AFTER=5x", return_after, 1209600},
        {"RETURN_AFTER=abc", return_after, 1209600},
        {"RETURN_AFTER=99999999w", return_after, 0xFFFFFFFFu},  // past 32 bits: never
        {"PASSWORD_LIFETIME=0", [] { return uint64_t{mailcrib_info.pwd_lifetime}; }, 0},
        {"PASSWORD_LIFETIME=2D", [] { return uint64_t{mailcrib_info.pwd_lifetime}; }, 172800},
        {"PASSWORD_MINIMUM_LENGTH=40", [] { return uint64_t{mailcrib_info.pwd_min_len}; }, 32},
        {"PASSWORD_MINIMUM_LENGTH=-3", [] { return uint64_t{mailcrib_info.pwd_min_len}; }, 0},
        {"PASSWORD_MINIMUM_LENGTH=12", [] { return uint64_t{mailcrib_info.pwd_min_len}; }, 12},
        {"QUOTA_WARNING=150", [] { return uint64_t(mailcrib_info.quota_warn); }, 100},
        {"QUOTA_WARNING=-5", [] { return uint64_t(mailcrib_info.quota_warn); }, 0},
        {"USER_DOMAINS=1", [] { return uint64_t(MAILCRIB_domains_used()); }, 1},
        {"AVOID_LOGIN_NAMES=2", [] { return uint64_t(mailcrib_info.avoid_login_names); }, 2},
        {"REJECT_OVER_QUOTA=1", [] { return uint64_t(mailcrib_info.reject_over_quota); }, 1},
        {"PASSWORD_REASONABLENESS=3", [] { return uint64_t(mailcrib_info.pwd_reasonable); }, 3},
        {"HTTP_REALM=", [] { return uint64_t(MAILCRIB_realm() == nullptr); }, 1},
        {"HTTP_REALM=Site A mail", [] { return uint64_t(std::string(MAILCRIB_realm()) == "Site A mail"); }, 1},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.text);
        // The file has to be in place before the start, and each case has to end the store again,
        // because a start on a running store does not read the file.
        store_.options(std::string(c.text) + "\n");
        ASSERT_EQ(start(), 0);
        EXPECT_EQ(c.field(), c.expected);
        EXPECT_EQ(MAILCRIB_end(), 0);
        EXPECT_EQ(mailcrib_info.init, 0);
    }
}

TEST_F(StoreStart, WithoutAnOptionFileEverySettingKeepsItsDefault) {
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(mailcrib_info.init, 1);
    // Fourteen days: 14 x 86400.
    EXPECT_EQ(MAILCRIB_return_after(), 1209600u);
    EXPECT_EQ(mailcrib_info.compute_block_days, &MAILCRIB_compute_block_days);
    EXPECT_EQ(mailcrib_info.compute_connect, &MAILCRIB_compute_connect);
    EXPECT_EQ(mailcrib_info.sleep, &MAILCRIB_sleep);
    EXPECT_EQ(mailcrib_info.log_activity_proc, nullptr);
    EXPECT_EQ(mailcrib_info.log_activity, 0u);
    EXPECT_EQ(mailcrib_info.validate_password, nullptr);
    EXPECT_EQ(MAILCRIB_realm(), nullptr);
    EXPECT_EQ(MAILCRIB_domains_used(), 0);
    EXPECT_EQ(mailcrib_info.pwd_lifetime, 0u);
    // The naming module started on the installation's roots.
    EXPECT_EQ(MAILCRIB_username_style(), 2);
    char root[VSTRING_CAPACITY + 1];
    MAILCRIB_get_profile_path(root, 0);
    EXPECT_EQ(std::string(root), store_.inst.profiles() + "/");
    MAILCRIB_get_message_path(root, 0);
    EXPECT_EQ(std::string(root), store_.inst.messages() + "/");
}

TEST_F(StoreStart, AnOptionFileThatDoesNotParseGives84AndNoStore) {
    // The first line is good on its own, yet the start fails as a whole instead of going on with
    // what it could read.
    store_.options("RETURN_AFTER=3w\nthis line has no value\n");
    EXPECT_EQ(start(), 84);
    EXPECT_EQ(mailcrib_info.init, 0);
    vstring path;
    // 70 is the code for a store that is not initialized.
    EXPECT_EQ(MAILCRIB_user_to_file("", 0, "joe", 3, &path, nullptr), 70);  // naming never started
}

TEST_F(StoreStart, ASecondStartReadsNothingAndAStartAfterTheEndReadsAgain) {
    store_.options("RETURN_AFTER=3w\n");
    ASSERT_EQ(start(), 0);
    // The changed file must have no effect while the store runs: the value stays at three weeks,
    // 1814400, and becomes one week, 604800, only after an end and a new start.
    store_.options("RETURN_AFTER=1w\n");
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(MAILCRIB_return_after(), 1814400u);
    ASSERT_EQ(MAILCRIB_end(), 0);
    EXPECT_EQ(MAILCRIB_end(), 0);  // nothing to do
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(MAILCRIB_return_after(), 604800u);
}

TEST_F(StoreStart, AFailedStartLeavesTheStoreAsTheEndLeavesIt) {
    namespace pm = vorl::test::posix_mutexes;
    // Put in place before the first start, because the mutexes which that start creates are
    // counted below in pm::created; it is taken out again only after the last end.
    pm::plug();
    // RETURN_AFTER is valid and stands before the routine that cannot be loaded, so the failing
    // start has a changed setting to drop. The later start must show the default 1209600, not
    // 1814400.
    store_.options("RETURN_AFTER=3w\nvalidate_password=" + store_.inst.root() + "/no_such_library.so\n");
    EXPECT_EQ(start(), 58);
    EXPECT_EQ(mailcrib_info.init, 0);
    // Every mutex the start created is deleted again, the init mutex too.
    for (OS_MUTEX *m : {&mailcrib_alloc1_mutex, &mailcrib_alloc4_mutex, &mailcrib_db_user_mutex,
                        &mailcrib_log_mutex, &mailcrib_excl_lock_mutex, &mailcrib_init_mutex})
        EXPECT_EQ(m->init, 0);
    // Without this count the loop above would also pass if the start had failed before creating a
    // single mutex.
    EXPECT_GE(pm::created.size(), 10u);
    // A mended file starts the store from the defaults again.
    store_.options("QUOTA_WARNING=20\n");
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(MAILCRIB_return_after(), 1209600u);
    EXPECT_EQ(mailcrib_info.quota_warn, 20);
    EXPECT_EQ(mailcrib_alloc1_mutex.init, 1);
    EXPECT_EQ(MAILCRIB_end(), 0);
    EXPECT_EQ(mailcrib_alloc1_mutex.init, 0);
    pm::unplug();
}

TEST_F(StoreStart, ALibraryStartThatFailsGives78) {
    // A bare installation has no configuration for the library to start.
    EXPECT_EQ(MAILCRIB_init(1, nullptr, kUsage, kUsageLen), 78);
    EXPECT_EQ(mailcrib_info.init, 0);
}

// ---- site routines ----

std::string routines(const std::string &validate, const std::string &block_days, const std::string &connect,
                     const std::string &log) {
    // The text ends in a newline so that a caller can append further option lines to it.
    return "validate_password=" + validate + "\ncompute_block_days=" + block_days + "\ncompute_connect=" + connect +
           "\nlog_activity=" + log + "\n";
}

TEST_F(StoreStart, SiteRoutinesAreLoadedByNameAndTheReporterSeesStartAndEnd) {
    // Loading the same file twice in one process gives the same library, so the addresses looked
    // up here can be compared with the store's, and the events read here are those the store
    // reported. This handle also keeps the library and its list loaded after the store has ended.
    SiteLibrary site(full().c_str());
    ASSERT_NE(site.symbol("log_activity"), nullptr);
    // The libraries are named by logical names of the tailor file.
    store_.tailor("SITE_STORE_ROUTINES", full());
    // The trailing slash belongs to the value, as the file name is joined to it through the colon
    // in by_dir. The options thus name the library in three ways: a logical name for the whole
    // file, one for its directory, and a plain path.
    store_.tailor("SITE_STORE_DIR", std::filesystem::path(full()).parent_path().string() + "/");
    const std::string by_dir = "SITE_STORE_DIR:" + std::filesystem::path(full()).filename().string();
    store_.options(routines("SITE_STORE_ROUTINES", by_dir, full(), "SITE_STORE_ROUTINES") +
                   "LOG_ACTIVITY_MASK=5\n");
    ASSERT_EQ(start(), 0);
    // Function pointers are cast to void * because that is what dlsym returns; equal addresses
    // prove that the routine came from the site's library.
    EXPECT_EQ(reinterpret_cast<void *>(mailcrib_info.validate_password), site.symbol("validate_password"));
    EXPECT_EQ(reinterpret_cast<void *>(mailcrib_info.compute_block_days), site.symbol("compute_block_days"));
    // The store's own routine would answer 1 for these times, so 99 can only come from the site's.
    EXPECT_EQ(mailcrib_info.compute_connect(1, 2), 99u);
    EXPECT_EQ(mailcrib_info.log_activity, 5u);
    MAILCRIB_log_activity_fncptr_t proc = nullptr;
    const char *log_id = nullptr;
    uint32_t mask = 0;
    MAILCRIB_log_routine(&proc, &log_id, &mask);
    EXPECT_EQ(reinterpret_cast<void *>(proc), site.symbol("log_activity"));
    EXPECT_EQ(mask, 5u);
    ASSERT_NE(log_id, nullptr);
    EXPECT_EQ(std::strlen(log_id), 19u);

    auto events = site.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 1);
    EXPECT_EQ(events[0].subid, 0u);
    EXPECT_EQ(std::string(events[0].log_id), log_id);
    EXPECT_EQ(std::string(events[0].record), "pop3d");
    EXPECT_EQ(events[0].size, kUsageLen);

    // Copied, since log_id is only a pointer handed out by the store and the next start brings
    // another identifier.
    const std::string id = log_id;
    EXPECT_EQ(MAILCRIB_end(), 0);
    // events() returns a snapshot, so the list has to be fetched again to see what the end
    // reported.
    events = site.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, 2);
    EXPECT_EQ(events[1].subid, 0u);
    EXPECT_EQ(std::string(events[1].log_id), id);
    EXPECT_EQ(events[1].size, 0);

    // Each run has an identifier of its own.
    ASSERT_EQ(start(), 0);
    EXPECT_NE(std::string(mailcrib_info.log_id), id);
    EXPECT_EQ(std::strlen(mailcrib_info.log_id), 19u);
}

TEST_F(StoreStart, ARoutineThatCannotBeLoadedGives58AndEndsTheChain) {
    SiteLibrary site(full().c_str());
    const std::string missing = store_.inst.root() + "/no_such_library.so";
    // The routines are loaded one after the other with the reporter last, and each case breaks the
    // chain at another place: at the first routine, at compute_connect and at the reporter itself.
    // The full library stands in the remaining places, so only the broken entry can cause the 58.
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"missing library", routines(missing, full(), full(), full())},
        {"missing symbol", routines(full(), full(), partial(), full())},
        {"reporter missing", routines(full(), full(), full(), partial())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        store_.options(c.text);
        EXPECT_EQ(start(), 58);
        EXPECT_EQ(mailcrib_info.init, 0);
        EXPECT_EQ(mailcrib_info.log_activity_proc, nullptr);  // the reporter comes after
    }
    // No start event was sent either, not even in the cases where the reporter's own entry was
    // good.
    EXPECT_TRUE(site.events().empty());
}

struct DebugCase {
    const char *what;
    bool site_reporter;
    const char *options;
    // The first is the mask expected for the reporter in front, the second the one kept for the
    // site's reporter behind it.
    uint32_t mask, mask_2;
    bool debug_in_front;
    bool start_reaches_site;
};

TEST_F(StoreStart, DebugPutsTheStoresReporterInFrontOfTheSites) {
    SiteLibrary site(full().c_str());
    // With DEBUG and a site reporter the front mask is the union of both: 3 | 48 = 0x33, while the
    // second mask keeps the site's 3. A site reporter without a mask gets every event, and a mask
    // without any reporter is dropped to 0.
    const DebugCase cases[] = {
        {"site reporter, own mask", true, "LOG_ACTIVITY_MASK=3\n", 3, 0, false, true},
        {"site reporter, every event", true, "", 0xFFFFFFFFu, 0, false, true},
        {"site reporter and DEBUG", true, "LOG_ACTIVITY_MASK=3\nDEBUG=48\n", 0x33, 3, true, true},
        {"site reporter masked off, DEBUG", true, "LOG_ACTIVITY_MASK=0\nDEBUG=1\n", 1, 0, true, false},
        {"DEBUG alone", false, "DEBUG=16\n", 0x10, 0, true, false},
        {"mask without a reporter", false, "LOG_ACTIVITY_MASK=3\n", 0, 0, false, false},
    };
    for (const DebugCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The empty std::string gives both arms of the choice one type, to which the options can
        // then be appended.
        store_.options((c.site_reporter ? "log_activity=" + full() + "\n" : std::string()) + c.options);
        // The event list grows from case to case, because the handle above keeps the library
        // loaded and each end may add an event as well. Only the difference over this start is
        // meaningful.
        const size_t before = site.events().size();
        ASSERT_EQ(start(), 0);
        EXPECT_EQ(mailcrib_info.log_activity, c.mask);
        EXPECT_EQ(mailcrib_info.log_activity_2, c.mask_2);
        if (c.debug_in_front) {
            EXPECT_EQ(mailcrib_info.log_activity_proc, &MAILCRIB_debug_activity);
            // The site's routine is kept as the second reporter even when its own mask is 0; in
            // that case the mask alone holds the events back.
            EXPECT_EQ(reinterpret_cast<void *>(mailcrib_info.log_activity_2_proc),
                      c.site_reporter ? site.symbol("log_activity") : nullptr);
        } else {
            EXPECT_EQ(reinterpret_cast<void *>(mailcrib_info.log_activity_proc),
                      c.site_reporter ? site.symbol("log_activity") : nullptr);
        }
        // The start event reaches the site's reporter, directly or through
        // the store's when the site's own mask is not empty.
        EXPECT_EQ(site.events().size(), before + (c.start_reaches_site ? 1 : 0));
        EXPECT_EQ(MAILCRIB_end(), 0);
    }
}

TEST_F(StoreStart, TheDebugReporterPassesOnWhatTheSitesMaskSelects) {
    SiteLibrary site(full().c_str());
    // DEBUG=1023 sets the ten lowest bits, so the front reporter takes far more than the site's
    // mask of 3 lets through.
    store_.options("log_activity=" + full() + "\nLOG_ACTIVITY_MASK=3\nDEBUG=1023\n");
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(site.events().size(), 1u);  // the start event
    const char record[] = "rec";
    // Called directly, so that the types reach the front reporter whatever its own mask says.
    // Types 5, 6 and 12 have bits outside the site's mask, while 0 and -1 lie below type 3, which
    // has the lowest bit, and must not be passed on either.
    for (int32_t type : {0, 3, 4, 5, 6, 12, 13, -1}) mailcrib_info.log_activity_proc("id", 7, type, record, 3);
    auto events = site.events();
    ASSERT_EQ(events.size(), 3u);  // 3 (bit 0x1) and 4 (bit 0x2) only
    EXPECT_EQ(events[1].type, 3);
    EXPECT_EQ(events[1].subid, 7u);
    EXPECT_EQ(std::string(events[1].record), "rec");
    EXPECT_EQ(events[2].type, 4);
    EXPECT_EQ(MAILCRIB_end(), 0);
    // The end event still reaches the site, as the start event did, although types 1 and 2 come
    // before the first type with a bit.
    EXPECT_EQ(site.events().back().type, 2);
}

TEST_F(StoreStart, WithLoadingSwitchedOffSiteRoutinesAndDebugAreIgnored) {
    SiteLibrary site(full().c_str());
    // Switched off before the start, because the routines are loaded during it; the answer 1 shows
    // that loading was on.
    EXPECT_EQ(MAILCRIB_image_load(0), 1);
    store_.options(routines(full(), full(), full(), full()) + "DEBUG=16\nQUOTA_WARNING=5\n");
    ASSERT_EQ(start(), 0);
    // The other options still count: only the routine names and DEBUG are passed over, and they do
    // not make the start fail.
    EXPECT_EQ(mailcrib_info.quota_warn, 5);
    EXPECT_EQ(mailcrib_info.log_activity_proc, nullptr);
    EXPECT_EQ(mailcrib_info.log_activity, 0u);
    EXPECT_EQ(mailcrib_info.validate_password, nullptr);
    EXPECT_EQ(mailcrib_info.compute_connect, &MAILCRIB_compute_connect);
    EXPECT_TRUE(site.events().empty());
    // Puts loading back on for the tests that run later in the same process; the answer is the 0
    // set above.
    EXPECT_EQ(MAILCRIB_image_load(1), 0);
}

TEST_F(StoreStart, TheCallersSleepRoutineReplacesTheStores) {
    // Static, so that the lambda can reach it without a capture; only a lambda without captures
    // converts to a plain function pointer.
    static int slept = 0;
    auto sleeper = [](uint32_t hundredths) { slept += static_cast<int>(hundredths); };
    ASSERT_EQ(MAILCRIB_init(0, sleeper, kUsage, kUsageLen), 0);
    mailcrib_info.sleep(3);
    EXPECT_EQ(slept, 3);
}

// ---- setters and accessors ----

TEST_F(StoreStart, SettersAnswerThePreviousValue) {
    ASSERT_EQ(start(), 0);
    // The first call reads the default, the second still answers that 0 while setting 1, and the
    // third answers the 1 and leaves the setting at 0.
    EXPECT_EQ(MAILCRIB_roq(0), 0);
    EXPECT_EQ(MAILCRIB_roq(1), 0);
    EXPECT_EQ(MAILCRIB_roq(0), 1);
    EXPECT_EQ(MAILCRIB_manage(1), 0);
    EXPECT_EQ(mailcrib_info.can_set_manage, 1);
    EXPECT_EQ(MAILCRIB_manage(0), 1);
}

// ---- user domains ----

std::string lookup(const std::string &in, int32_t *status = nullptr) {
    // The output starts with a known word so that a refused name can be shown to leave the buffer
    // alone.
    char out[MAILCRIB_DOMAIN_MAX + 1] = "untouched";
    int32_t n = -1;
    const int32_t rc = MAILCRIB_domain_lookup_2(in.data(), static_cast<int32_t>(in.size()), out, &n);
    if (status != nullptr) *status = rc;
    // Success gives the text and its length joined by a bar, so "Example.COM|11" checks both at
    // once and "|0" is the default domain. The length is used only on success, since until then it
    // may still be -1.
    return rc == 0 ? std::string(out, static_cast<size_t>(n)) + "|" + std::to_string(n) : std::string(out);
}

TEST_F(StoreStart, DomainsCanonicaliseOnlyWhenTheyAreUsed) {
    ASSERT_EQ(start(), 0);
    // With domains off, any name stands for the default domain and comes back empty, whereas the
    // validity check below answers 138, no user domains defined.
    EXPECT_EQ(lookup("Example.COM"), "|0");
    char domain[MAILCRIB_DOMAIN_MAX + 1] = "example.com";
    int32_t dlen = 11;
    EXPECT_EQ(MAILCRIB_domain_isvalid(domain, &dlen), 138);
    ASSERT_EQ(MAILCRIB_end(), 0);

    store_.options("USER_DOMAINS=1\n");
    ASSERT_EQ(start(), 0);
    const std::string d64(64, 'd'), d65(65, 'd'), d70(70, 'd');
    // Names of 64 and 65 characters lie on both sides of the limit. The default domain is known in
    // either case and also by an empty name; other names keep their case. A slash or a control
    // character is refused. The literal with \x01 is split because the a of "ample" is a
    // hexadecimal digit and would be read as part of the escape.
    const struct {
        std::string in;
        int32_t status;
        std::string out;
    } cases[] = {
        {"DEFAULT", 0, "|0"},       {"default", 0, "|0"},       {"", 0, "|0"},
        {"Example.COM", 0, "Example.COM|11"}, {d64, 0, d64 + "|64"},
        {d65, 136, "untouched"},    {d70, 136, "untouched"},    // never cut to 64
        {"a/b", 136, "untouched"},  {"ex\x01" "ample", 136, "untouched"}, {"..", 0, "..|2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        int32_t rc = -1;
        // This call also fills rc, so it has to come before the check of the status.
        EXPECT_EQ(lookup(c.in, &rc), c.out);
        EXPECT_EQ(rc, c.status);
    }
    // In place.
    char in_place[MAILCRIB_DOMAIN_MAX + 1] = "DeFault";
    // The same buffer and length serve as input and output: 7 characters go in, and the default
    // domain comes back with length 0.
    int32_t n = 7;
    EXPECT_EQ(MAILCRIB_domain_lookup(in_place, &n), 0);
    EXPECT_EQ(n, 0);
}

TEST_F(StoreStart, ADomainExistsByHavingItsDefaultAccount) {
    store_.options("USER_DOMAINS=1\n");
    ASSERT_EQ(start(), 0);
    char domain[MAILCRIB_DOMAIN_MAX + 1] = "Example.COM";
    int32_t dlen = 11;
    // The name is well formed, so 136 here means only that the domain's default account does not
    // exist yet.
    EXPECT_EQ(MAILCRIB_domain_isvalid(domain, &dlen), 136);
    vstring path;
    int32_t dir = 0;
    ASSERT_EQ(MAILCRIB_user_to_file(domain, dlen, "default", 7, &path, &dir), 0);
    // The directory is made from the domain in lower case with the dot replaced, example_com,
    // although the domain itself keeps its spelling, as the check after the file is made shows.
    EXPECT_EQ(std::string(path.body), store_.inst.profiles() + "/example_com/d/e/t/default");
    // dir is the length of the directory part of the path, so the first dir characters name what
    // has to exist before the file can be created.
    std::filesystem::create_directories(std::string(path.body, static_cast<size_t>(dir)));
    // An empty file is enough, because the check asks whether the account's file exists, not what
    // it holds. The answer changes from 136 to 0 without a new start.
    std::ofstream(path.body) << "";
    EXPECT_EQ(MAILCRIB_domain_isvalid(domain, &dlen), 0);
    EXPECT_EQ(std::string(domain), "Example.COM");
    char bad[MAILCRIB_DOMAIN_MAX + 1] = "a/b";
    int32_t bad_len = 3;
    EXPECT_EQ(MAILCRIB_domain_isvalid(bad, &bad_len), 136);
}

// ---- SASL ----

TEST_F(StoreStart, TheSaslStartIsMadeOnceAndRemembered) {
    // Lays down the configuration that the start with first argument 1 needs, so it has to come
    // before MAILCRIB_init.
    ASSERT_TRUE(store_.inst.start_site_a());  // the security options
    EXPECT_EQ(MAILCRIB_init(1, nullptr, kUsage, kUsageLen), 0);
    EXPECT_EQ(MAILCRIB_sasl_initialize(), 0);
    EXPECT_EQ(MAILCRIB_sasl_initialize(), 0);
    // site-a's store options were read.
    EXPECT_EQ(MAILCRIB_return_after(), 1814400u);
    EXPECT_STREQ(MAILCRIB_realm(), "site-a mail");
}

}  // namespace
