// Store accounts in address rewriting on site-a: the rewrite routines and
// the existence test over accounts written from the profile format
// (tests/peers/store_writer.py), a forwarding entry, and the outside
// store's postmaster (tests/plugins/drovenex_store.c).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "enqueue/submission_kit.h"
#include "support/posix_mutexes.h"
#include "vorl/api/database.h"
#include "vorl/api/information.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/profile.h"
#include "vorl/mailcrib/user.h"
#include "vorl/os/share.h"
#include "vorl/status.h"

namespace vorl::test {
namespace {

using Routine = int32_t (*)(const char *, int32_t *, char *, int32_t *);

// What one call of a rewrite routine left behind: its return value, the output text cut to the
// length it reported, and the input length as it stood after the call, since a routine may write a
// status over it.
struct Answer {
    int32_t result;
    std::string out;
    int32_t inlen;
};

// Fixture that lays a site, starts it, and puts the accounts and forwarding entries in place
// before each test. Tests compare an address or name with the four accounts and two forwarded
// names set up here, so a change to them changes the expected rows below.
class StoreRewrite : public SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();
        // The outside store's path has to be in the tailor file before the site starts. The rows
        // on the postmaster depend on that store.
        inst_.set_tailor("VORL_DROVENEX_LIBRARY", VORL_DROVENEX_STORE);
        start_site();
        // Accounts: john (plain), dis (no new mail), full (at its quota),
        // mary in domain example.
        accounts({{"", "john", ""},
                  {"", "dis", ", \"flags\": 2"},
                  {"", "full", ", \"quota\": 100, \"refs\": [" + ref(100) + "]"},
                  {"example", "mary", ""}});
        // "fwd" has a forwarding entry and no profile, while "john" has both. The pair tells an
        // answer that came from forwarding from one that came from the account.
        forward("fwd", "fwd@elsewhere.example");
        forward("john", "john@elsewhere.example");
    }
    void TearDown() override {
        // Ends the store that accounts() started, before the base class takes its own part down.
        MAILCRIB_end();
        SubmissionTest<>::TearDown();
    }
    // One message entry of a profile, as JSON. With a quota of 100, ref(100) puts "full" exactly
    // at its limit, so the tests also fix that reaching the quota already counts as full.
    static std::string ref(uint32_t size) {
        return "{\"size\": " + std::to_string(size) +
               ", \"created\": 1000, \"flags\": 0, \"uidl\": \"AAAA\", \"filename\": \"M000000001abc000001\"}";
    }
    // The extra text is pasted as it stands after the user name in the profile's JSON object, so
    // it is either empty or begins with a comma, as in the flags of "dis".
    struct Spec {
        std::string domain, user, extra;
    };
    // Asks the library itself where each profile belongs, then has the Python writer create the
    // files from a JSON list. The store must be initialised first, because the paths come from
    // MAILCRIB_user_to_file.
    void accounts(const std::vector<Spec> &specs) {
        ASSERT_EQ(MAILCRIB_init(0, nullptr, "test", 4), MAILCRIB_OK);
        std::string json = "{\"profiles\": [";
        for (const Spec &s : specs) {
            vstring path{};
            ASSERT_EQ(MAILCRIB_user_to_file(s.domain.data(), static_cast<int32_t>(s.domain.size()), s.user.data(),
                                            static_cast<int32_t>(s.user.size()), &path, nullptr),
                      MAILCRIB_OK);
            // The text ends in "[" only before the first entry; after that it ends in "}", so a
            // comma is put in front. Names and paths are not escaped, so they must hold no quotes
            // or backslashes.
            json += std::string(json.back() == '[' ? "" : ", ") + "{\"path\": \"" +
                    std::string(path.body, static_cast<size_t>(path.length)) + "\", \"username\": \"" + s.user +
                    "\"" + s.extra + "}";
        }
        const std::string file = dir_.write("profiles.json", json + "]}");
        // Starts as a failure, so a command that never sets the status cannot pass for a success.
        // The writer's standard error is joined to its output and shown when the assertion fails.
        int status = -1;
        const std::string out = run_command("/usr/bin/python3 " +
                                                shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/store_writer.py") +
                                                " profile " + shell_quote(file) + " 2>&1",
                                            &status);
        ASSERT_EQ(status, 0) << out;
    }
    static void forward(const std::string &user, const std::string &to) {
        ASSERT_EQ(VORLdatabaseAddEntry(13, user.data(), static_cast<int>(user.size()), to.data(),
                                       static_cast<int>(to.size()), 1, 1, 0, 0),
                  VORL__OK);
    }
    // Calls a routine with the address length passed by pointer. The output length starts at -1,
    // so a routine that leaves it alone, or sets it to 0, gives an empty text.
    static Answer call(Routine r, const std::string &address) {
        char out[253] = {};
        int32_t inlen = static_cast<int32_t>(address.size()), outlen = -1;
        const int32_t result = r(address.data(), &inlen, out, &outlen);
        return {result, std::string(out, outlen > 0 ? static_cast<size_t>(outlen) : 0), inlen};
    }
    static std::string host_name() {
        char host[253];
        // On entry the room without the closing NUL, on return the length of the name. The checks
        // are EXPECT because ASSERT cannot be used in a function that returns a value.
        int n = 252;
        EXPECT_EQ(VORLgetHostName(host, &n), VORL__OK);
        EXPECT_GT(n, 0);
        return std::string(host, static_cast<size_t>(n));
    }
    TempDir dir_;
};

TEST_F(StoreRewrite, TheRewriteRoutinesAnswerByAccountAndMode) {
    // No address has a length of -1, so the marker cannot be mistaken for a real expectation; the
    // loop replaces it with the length of the row's address.
    const int32_t keep = -1;  // the input length left as it was
    const struct Row {
        Routine routine;
        const char *address;
        int32_t result;
        std::string out;
        int32_t inlen;
    } rows[] = {
        {MAILCRIB_rewrite, "john@mailcrib.site-a.example", 0, "", keep},
        {MAILCRIB_rewrite, "Default@mailcrib.site-a.example", 1, "$?No such recipient", keep},
        {MAILCRIB_rewrite, "nobody@mailcrib.site-a.example", 1, "$?No such recipient", keep},
        {MAILCRIB_rewrite_l, "nobody@mailcrib.site-a.example", 1, "$u%" + host_name(), keep},
        {MAILCRIB_rewrite, "dis", 1, "$?Recipient not allowed to receive new mail messages", keep},
        {MAILCRIB_rewrite, "dis+tag@x", 1, "$?Recipient not allowed to receive new mail messages", keep},
        {MAILCRIB_rewrite, "dis%y@x", 1, "$?Recipient not allowed to receive new mail messages", keep},
        {MAILCRIB_rewrite_roq, "full@x", 1, "$?Recipient's mailbox is full", -4005000},
        {MAILCRIB_rewrite_l, "full@x", 0, "", keep},
        // A forwarding entry takes an unknown name, unless "_" skips it.
        {MAILCRIB_rewrite, "fwd@x", 0, "", keep},
        {MAILCRIB_rewrite, "_fwd@x", 1, "$?No such recipient", keep},
        {DROVENEX_rewrite, "_john@x", 0, "", keep},
        // The outside store's postmaster is left to other rules.
        {DROVENEX_rewrite, "postmaster@x", 0, "", keep},
        {DROVENEX_rewrite, "PostMaster@x", 1, "$?No such recipient", keep},
    };
    for (const Row &r : rows) {
        const Answer a = call(r.routine, r.address);
        EXPECT_EQ(a.result, r.result) << r.address;
        EXPECT_EQ(a.out, r.out) << r.address;
        // For "full@x" the _l routine must leave 6, while the roq routine must have replaced it
        // with -4005000.
        EXPECT_EQ(a.inlen, r.inlen == keep ? static_cast<int32_t>(strlen(r.address)) : r.inlen) << r.address;
        // Each call must leave the effective user equal to the real one, on refusals as well as on
        // passes.
        EXPECT_EQ(geteuid(), getuid()) << r.address;
    }
    // REJECT_OVER_QUOTA 0: the plain routine lets a full account pass.
    EXPECT_EQ(call(MAILCRIB_rewrite, "full@x").out, "$?Recipient's mailbox is full");
    // The setting stays in force for the calls after it, so the refusal by default has to be
    // checked before this line.
    MAILCRIB_roq(0);
    EXPECT_EQ(call(MAILCRIB_rewrite, "full@x").result, 0);
    // An empty address is passed over with 0, unlike the existence test, which refuses an empty
    // name as a bad argument.
    EXPECT_EQ(call(MAILCRIB_rewrite, "").result, 0);
}

// A profile that cannot be opened (here a link to itself) sends the
// address back through the channel reprocess with 4.5.0.
TEST_F(StoreRewrite, AnUnusableStoreRoutesTheAddressToReprocess) {
    vstring path{};
    ASSERT_EQ(MAILCRIB_user_to_file(nullptr, 0, "ann", 3, &path, nullptr), MAILCRIB_OK);
    const std::filesystem::path file(std::string(path.body, static_cast<size_t>(path.length)));
    std::filesystem::create_directories(file.parent_path());
    // Opening a link to itself fails with a loop error, not with "no such file", so "ann" is not
    // taken for an unknown account like "nobody".
    std::filesystem::create_symlink(file, file);
    // The old address becomes the local part of the new one: "@" turns into "%", "$" is doubled,
    // and a "%" already there becomes "$%". The reprocess host then follows a new "@".
    const Answer a = call(MAILCRIB_rewrite, "ann@route$a%mailcrib.site-a.example");
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.out, "ann%route$$a$%mailcrib.site-a.example@reprocess-daemon.site-a.example");
    EXPECT_EQ(a.inlen, -4005000);
    // This address has 224 characters, and the reprocess host with its "@" adds 32. The 256 would
    // not fit the 253 byte output, so a refusal text comes back instead, with the same status in
    // the input length.
    const Answer longer = call(MAILCRIB_rewrite, "ann@" + std::string(220, 'h'));
    EXPECT_EQ(longer.out, "$?Server file quota problem");
    EXPECT_EQ(longer.inlen, -4005000);
}

// A zero means that mail for the name can be taken, whether by an account, a forwarding entry or
// the outside postmaster. "mary" alone is unknown because her account is in the domain example,
// and "mary%example" finds it.
TEST_F(StoreRewrite, TheExistenceTestGivesTheStoreStatus) {
    const struct {
        const char *name;
        int32_t want;
    } rows[] = {
        {"john", 0},          {"john+tag", 0},     {"dis", 148},   {"full", 150},     {"nobody", 68},
        {"DEFAULT", 68},      {"mary%example", 0}, {"mary", 68},   {"fwd", 0},        {"_fwd", 68},
        {"POSTMASTER", 0},
    };
    for (const auto &r : rows) EXPECT_EQ(DROVENEX_user_exists(r.name, static_cast<int32_t>(strlen(r.name))), r.want) << r.name;
    EXPECT_EQ(DROVENEX_user_exists("", 0), MAILCRIB_ERR_BADARG);
    EXPECT_EQ(DROVENEX_user_exists(nullptr, 4), MAILCRIB_ERR_BADARG);
    // The quota setting governs this test too: "full" goes from 150 to 0.
    MAILCRIB_roq(0);
    EXPECT_EQ(DROVENEX_user_exists("full", 4), 0);
    EXPECT_EQ(geteuid(), getuid());
}

// Checks from many threads at once all get their own account's answer.
TEST_F(StoreRewrite, ThreadsCheckAccountsTogether) {
    // A program whose threads share the library plugs its mutexes first;
    // without them the store's session pools are not guarded.
    vorl::test::posix_mutexes::plug();
    // The workers only count wrong answers; the one check comes after all of them have been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const bool odd = (t + i) % 2 == 1;
                // Thread 0 asks for "dis" first and "john" next, thread 1 the other way round.
                // Neighbouring threads at the same step thus expect different answers, 148 and 0,
                // and an answer given to the wrong thread would be counted.
                if (DROVENEX_user_exists(odd ? "john" : "dis", odd ? 4 : 3) != (odd ? 0 : 148)) ++wrong;
            }
        });
    // All threads must have ended before the count is read and before the mutexes are unplugged.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(geteuid(), getuid());
    vorl::test::posix_mutexes::unplug();
}

// The site-routine tests, through the test build's site routines
// (tests/plugins/mailcrib_site_routines.c).
struct Lines {
    std::vector<std::string> all;
    size_t stop_after = 0;  // 0: never stop
    // Callback that gathers the reported lines. A nonzero return asks for the listing to stop:
    // with stop_after 2 the first line returns 0 and the second returns 1.
    static int32_t take(void *ctx, const char *text, int32_t length, int32_t newline, int32_t flags) {
        Lines *l = static_cast<Lines *>(ctx);
        EXPECT_EQ(newline, 1);
        EXPECT_EQ(flags, 0);
        l->all.emplace_back(text, static_cast<size_t>(length));
        return l->stop_after != 0 && l->all.size() >= l->stop_after;
    }
};

TEST_F(StoreRewrite, SiteRoutinesAreTriedOnTheStoreAsItStands) {
    const std::string image = VORL_MAILCRIB_SITE_FULL;
    const int32_t ilen = static_cast<int32_t>(image.size());
    // Arguments handed on to the site routines: the first two appear in the compute_connect line,
    // and all four in the compute_block_days line, where an "x" stands between the third and the
    // fourth.
    const int32_t vals[4] = {0, 86400, 4096, 3};
    Lines lines;
    int32_t err = 0;
    EXPECT_EQ(MAILCRIB_test_mappings(5, image.data(), ilen, vals, &err, &lines, Lines::take), MAILCRIB_ERR_BADARG);
    // An empty image name is no error: the call succeeds and, as the check of the empty list below
    // shows, reports nothing.
    EXPECT_EQ(MAILCRIB_test_mappings(2, image.data(), 0, vals, &err, &lines, Lines::take), MAILCRIB_OK);
    EXPECT_EQ(MAILCRIB_test_mappings(2, std::string(253, 'x').data(), 253, vals, &err, &lines, Lines::take),
              MAILCRIB_ERR_BADLEN);
    EXPECT_EQ(MAILCRIB_test_mappings(2, image.data(), ilen, vals, &err, &lines, nullptr), MAILCRIB_ERR_BADARG);
    const std::string partial = VORL_MAILCRIB_SITE_PARTIAL;
    EXPECT_EQ(MAILCRIB_test_mappings(2, partial.data(), static_cast<int32_t>(partial.size()), vals, &err, &lines,
                                     Lines::take),
              MAILCRIB_ERR_SITEROUTINE);
    // The return value says only that the site routine failed; the reason comes back through err.
    EXPECT_EQ(err, OS_IMAGE_SYMBOL_MISSING);
    EXPECT_TRUE(lines.all.empty());

    ASSERT_EQ(MAILCRIB_test_mappings(2, image.data(), ilen, vals, &err, &lines, Lines::take), MAILCRIB_OK);
    ASSERT_EQ(MAILCRIB_test_mappings(3, image.data(), ilen, vals, &err, &lines, Lines::take), MAILCRIB_OK);
    EXPECT_EQ(lines.all, (std::vector<std::string>{"compute_connect (0, 86400) returned 99",
                                                    "compute_block_days (0, 86400, 4096, x, 3) returned",
                                                    "  result = 7; remainder = 0"}));

    // Profiles (no list file: the profile root), the mapping answering a
    // bad length, then five characters.
    lines.all.clear();
    ASSERT_EQ(MAILCRIB_test_mappings(1, image.data(), ilen, vals, &err, &lines, Lines::take), MAILCRIB_OK);
    // One line for each of the four accounts that the fixture lays.
    ASSERT_EQ(lines.all.size(), 4u);
    for (const std::string &l : lines.all)
        EXPECT_NE(l.find(" ->  # mapping routine returned a bad filename length!"), std::string::npos) << l;
    // RTLD_NOLOAD gives a handle only if the library is still loaded, so the length set through it
    // is the one the next call's mapping reads.
    void *site = dlopen(image.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(site, nullptr);
    *static_cast<int32_t *>(dlsym(site, "mailcrib_site_map_length")) = 5;
    lines.all.clear();
    lines.stop_after = 2;
    ASSERT_EQ(MAILCRIB_test_mappings(1, image.data(), ilen, vals, &err, &lines, Lines::take), MAILCRIB_OK);
    ASSERT_EQ(lines.all.size(), 2u);
    // Nine characters: four for the arrow with its spaces and five for the mapped name.
    EXPECT_EQ(lines.all[0].substr(lines.all[0].size() - 9), " -> xxxxx");
    dlclose(site);

    // A list file of directories, listed unchanged; an empty message root
    // finds nothing and says nothing.
    const std::string listed = dir_.file("listed");
    std::filesystem::create_directories(listed + "/sub");
    std::ofstream(listed + "/sub/one") << "1";
    const std::string list = dir_.write("dirs", listed + "\n");
    lines.all.clear();
    // The limit of 2 from the step before would otherwise still apply.
    lines.stop_after = 0;
    ASSERT_EQ(MAILCRIB_test_mappings(4, list.data(), static_cast<int32_t>(list.size()), vals, &err, &lines,
                                     Lines::take),
              MAILCRIB_OK);
    // The file is found below the listed directory, and the subdirectory itself gets no line.
    EXPECT_EQ(lines.all, std::vector<std::string>{listed + "/sub/one"});
    lines.all.clear();
    ASSERT_EQ(MAILCRIB_test_mappings(0, image.data(), ilen, vals, &err, &lines, Lines::take), MAILCRIB_OK);
    EXPECT_TRUE(lines.all.empty());
}

}  // namespace
}  // namespace vorl::test
