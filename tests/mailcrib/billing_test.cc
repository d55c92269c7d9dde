// Billing of an account against a model of the block-days sums, single-
// field access to the quota fields, and the read-only session queries.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mailcrib/session_fixture.h"
#include "util/crash_points.h"
#include "vorl/mailcrib/userdb.h"

namespace vorl::test {
namespace {

// One block-day is 1024 bytes kept for 86400 seconds, which makes 88473600 byte-seconds. The sums
// below stay in byte-seconds and are divided by this last, so a part of a block-day is carried on
// and not rounded away.
constexpr uint64_t kBlockDay = 86400ull * 1024;
constexpr uint32_t kDay = 86400;

// Works on the profile file directly beside the library calls, so a test can compare what a call
// returned with what it left on disk. The two differ on purpose for billing: the caller gets the
// closed period, the file gets the start of the next one.
class Billing : public AccountStore {
  protected:
    // A reference with a last billing time, as the writer takes it.
    static std::string billed_ref(int n, uint32_t size, uint32_t created, uint32_t last_billing) {
        // A last_billing of 0 stands for a reference that was never billed; the time then counts
        // from created.
        return "{\"size\": " + std::to_string(size) + ", \"created\": " + std::to_string(created) +
               ", \"last_billing\": " + std::to_string(last_billing) + ", \"flags\": 1, \"uidl\": \"" +
               json_text(uidl(n)) + "\", \"filename\": \"" + file_name(n) + "\"}";
    }
    // The file's head and references as they stand.
    MAILCRIB_user_data head(const std::string &user, std::vector<MAILCRIB_message_ref> *refs = nullptr) const {
        // The path is opened anew on each call, so after a rewrite by rename this reads the new
        // file. The struct starts zeroed, since a failed EXPECT below does not stop the function.
        MAILCRIB_user_data h{};
        int fd = open(profile_path(user).c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
        if (refs != nullptr) {
            // The count in the head decides how many references are read, so a count larger than
            // the list fails the length check below.
            refs->resize(h.counters.message_count);
            const ssize_t want = static_cast<ssize_t>(refs->size() * sizeof(MAILCRIB_message_ref));
            // The reference list starts at byte 256 of the profile, straight after the space kept
            // for the head.
            EXPECT_EQ(pread(fd, refs->data(), static_cast<size_t>(want), 256), want);
        }
        close(fd);
        return h;
    }
    // The billing time is passed in and not taken from the clock, so the expected sums can be
    // worked out exactly.
    static int32_t bill(const std::string &user, uint32_t when, MAILCRIB_user_data *out) {
        return MAILCRIB_user_billing(user.data(), static_cast<int32_t>(user.size()), when, out);
    }
};

// The three values of a reference that bear on its charge, in the order billed_ref takes them
// after the number.
struct Ref {
    uint32_t size, created, last_billing;
};

// The default routine's sums worked in whole byte-seconds: the block-days
// of every reference from its last billing (or creation) to the new time.
void model(const std::vector<Ref> &refs, uint32_t when, uint32_t days, uint32_t remainder, uint32_t *out_days,
           uint32_t *out_remainder) {
    // The remainder of the previous billing enters the first reference's sum, so fractions add up
    // across billings as well as across references.
    unsigned __int128 carried = remainder;
    uint64_t total = days;
    for (const Ref &r : refs) {
        // A reference created at 2000 and billed at 90000 is charged from 90000; charging it from
        // 2000 would bill the same storage twice.
        const uint32_t start = r.last_billing != 0 ? r.last_billing : r.created;
        // The cast comes before the multiplication, because the product of two 32-bit values would
        // wrap: 259717 seconds of a 1 GiB message are about 2.8e14 byte-seconds.
        const unsigned __int128 byte_seconds = static_cast<unsigned __int128>(when - start) * r.size + carried;
        total += static_cast<uint64_t>(byte_seconds / kBlockDay);
        // What is left goes to the next reference. Two references that each fill 0.6 of a
        // block-day thus give one whole day and 0.2 carried, where rounding each one down would
        // give none.
        carried = byte_seconds % kBlockDay;
    }
    *out_days = static_cast<uint32_t>(total);
    *out_remainder = static_cast<uint32_t>(carried);
}

// The time is 260217. From 10 days and 5000 byte-seconds the first reference adds 14 days and
// leaves 57459600, the second adds 238 and leaves 15222969, and the third adds 3152002. The caller
// gets 3152264 days, and 56379577 byte-seconds stay in the file for the next billing.
TEST_F(Billing, ChargesEveryReferenceAndResetsTheAccountingBlock) {
    const std::vector<Ref> refs = {{5000, 1000, 0}, {123457, 2000, 90000}, {1u << 30, 500, 0}};
    std::string json;
    // The index also numbers the uidl and the file name, so the three references stay distinct.
    for (size_t i = 0; i < refs.size(); ++i)
        json += (i ? ", " : "") + billed_ref(static_cast<int>(i), refs[i].size, refs[i].created, refs[i].last_billing);
    // The checks below show the places in the accounting list: the second value is the connection
    // count, the third the last connect time, the sixth the connect time, and the last two the
    // block-days with their remainder.
    account("pat", json, "\"accounting\": [10, 3, 400, 0, 500, 77, 10, 5000], \"received_messages\": 2, "
                         "\"received_bytes\": 9");
    struct stat st;
    ASSERT_EQ(stat(profile_path("pat").c_str(), &st), 0);
    // The inode number tells the two ways of writing apart: a rename puts another file under the
    // name, while a write in place would keep the number.
    const ino_t before = st.st_ino;
    const uint32_t when = 1000 + 3 * kDay + 17;
    MAILCRIB_user_data out;
    ASSERT_EQ(bill("pat", when, &out), 0);
    uint32_t days, remainder;
    // The model starts from the same 10 days and 5000 byte-seconds that the profile was given.
    model(refs, when, 10, 5000, &days, &remainder);
    EXPECT_EQ(out.acc.past_block_days, days);
    // The caller is charged whole days. The fraction is reported as 0 here and kept in the file,
    // as the check of the stored head shows, so it is not counted in both.
    EXPECT_EQ(out.acc.past_block_days_remainder, 0u);
    EXPECT_EQ(out.acc.total_connections, 3u);
    EXPECT_EQ(out.acc.total_connect, 77u);
    EXPECT_EQ(out.counters.received_messages, 2u);
    EXPECT_EQ(out.counters.message_count, 3u);

    std::vector<MAILCRIB_message_ref> stored;
    MAILCRIB_user_data h = head("pat", &stored);
    // Every counter of the closed period goes back to 0, while the last connect time, which is a
    // moment and not a sum, stays at 400.
    EXPECT_EQ(h.acc.last_billing, when);
    EXPECT_EQ(h.acc.total_connections, 0u);
    EXPECT_EQ(h.acc.total_connect, 0u);
    EXPECT_EQ(h.acc.last_connect, 400u);
    EXPECT_EQ(h.acc.past_block_days, 0u);
    EXPECT_EQ(h.acc.past_block_days_remainder, remainder);
    EXPECT_EQ(h.counters.received_messages, 0u);
    EXPECT_EQ(h.counters.received_bytes, 0u);
    // Each reference must take the new time. One left at 0 would be charged from its creation
    // again at the next billing.
    for (const MAILCRIB_message_ref &r : stored) EXPECT_EQ(r.last_billing, when);
    // The profile was replaced whole, nothing left beside it.
    ASSERT_EQ(stat(profile_path("pat").c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Billed again at the same time: only the carried fraction remains.
    ASSERT_EQ(bill("pat", when, &out), 0);
    // No time has passed for any reference, and a remainder is below one block-day, so this
    // quotient is 0. The fraction must still be in the file afterwards.
    EXPECT_EQ(out.acc.past_block_days, static_cast<uint32_t>(remainder / kBlockDay));
    EXPECT_EQ(out.acc.total_connections, 0u);
    EXPECT_EQ(out.acc.total_connect, 0u);
    EXPECT_EQ(head("pat").acc.past_block_days_remainder, remainder);
}

// A billing killed once the new profile is written, before or after its
// rename, leaves the old profile or the new one: billed again, the account
// yields the same block-days exactly once.
TEST_F(Billing, KilledBillingBillsTheStorageOnce) {
    // At 5 days the first reference gives exactly 20 block-days (4 blocks for 5 days). The second
    // gives 341 and leaves 70502400 byte-seconds, so the model yields 361 days.
    const std::vector<Ref> refs = {{4096, 1000, 0}, {70000, 1000, 0}};
    uint32_t days, remainder;
    const uint32_t when = 1000 + 5 * kDay;
    model(refs, when, 0, 0, &days, &remainder);
    for (const char *point : {"mc_rewrite_written", "mc_rewrite_renamed"}) {
        account("kim", billed_ref(1, 4096, 1000, 0) + ", " + billed_ref(2, 70000, 1000, 0),
                "\"accounting\": [0, 2, 0, 0, 0, 9, 0, 0]");
        const int status = in_child([&] {
            // The child dies the first time it reaches the point, so its own result is lost, and
            // what the parent sees is the profile left on disk.
            vorl::set_crash_point(point, 1);
            MAILCRIB_user_data out;
            bill("kim", when, &out);
            return 0;
        });
        ASSERT_EQ(status, -1) << point;
        const bool renamed = std::string(point) == "mc_rewrite_renamed";
        MAILCRIB_user_data out;
        ASSERT_EQ(bill("kim", when, &out), 0) << point;
        // Killed before the rename, the old profile stands and the second billing returns all 361
        // days and both connections. Killed after it, the new profile already holds the billing
        // time and the second one returns 0 of each.
        EXPECT_EQ(out.acc.past_block_days, renamed ? remainder / kBlockDay : days) << point;
        EXPECT_EQ(out.acc.total_connections, renamed ? 0u : 2u) << point;
        // The remainder is the same on both paths, since it comes either from the second billing
        // or, unchanged, from the first.
        EXPECT_EQ(head("kim").acc.past_block_days_remainder, remainder) << point;
        // The next pass builds the same account from the start, so it must not meet a profile
        // already billed at this time.
        std::filesystem::remove(profile_path("kim"));
    }
}

TEST_F(Billing, SiteRoutineAndAShortList) {
    // A site routine named in the configuration takes the place of the default sums, so the sizes
    // and times below have no part in the charge.
    start("compute_block_days=" + std::string(VORL_MAILCRIB_SITE_FULL) + "\n");
    // The head claims 5 messages and 999 bytes, but the list holds two references of 10 and 20
    // bytes. Billing goes by the list and corrects both counters, in the result and in the file.
    account("sam", billed_ref(1, 10, 1000, 0) + ", " + billed_ref(2, 20, 1000, 0),
            "\"message_count\": 5, \"quota_used\": 999, \"accounting\": [0, 0, 0, 0, 0, 0, 4, 0]");
    MAILCRIB_user_data out;
    ASSERT_EQ(bill("sam", 5000, &out), 0);
    // The 4 days already in the profile are added to, not replaced: 4 + 7 + 7 = 18.
    EXPECT_EQ(out.acc.past_block_days, 4u + 7 + 7);  // the site's 7 per reference
    EXPECT_EQ(out.counters.message_count, 2u);
    EXPECT_EQ(out.counters.quota_used, 30u);
    const MAILCRIB_user_data h = head("sam");
    EXPECT_EQ(h.counters.message_count, 2u);
    EXPECT_EQ(h.counters.quota_used, 30u);
}

TEST_F(Billing, Refusals) {
    MAILCRIB_user_data out;
    // A value is put in beforehand to show that the result is cleared even when the account cannot
    // be opened. A caller must not expect its old contents to survive a failed call.
    out.quota = 5;
    EXPECT_EQ(MAILCRIB_user_billing("x", 1, 1, nullptr), MAILCRIB_ERR_BADARG);
    EXPECT_EQ(MAILCRIB_user_billing(nullptr, 1, 1, &out), MAILCRIB_ERR_BADARG);
    EXPECT_EQ(MAILCRIB_user_billing("x", 0, 1, &out), MAILCRIB_ERR_BADARG);
    EXPECT_EQ(bill("nobody", 1, &out), MAILCRIB_ERR_OPEN);
    EXPECT_EQ(out.quota, 0u);
    // The domain is measured before any lookup: 65 characters give the length error and not the
    // open error that an absent account gives.
    EXPECT_EQ(MAILCRIB_user_billing_d(std::string(65, 'd').data(), 65, "x", 1, 1, &out), MAILCRIB_ERR_TOOLONG);
}

// Changes one quota field of a profile through an access context that stays open over several
// updates. Field 13 is the quota and field 61 the quota used.
class FieldAccess : public Billing {
  protected:
    // The context holds an open descriptor, so whoever gets it must end it with
    // MAILCRIB_user_prof_access_end.
    MAILCRIB_access_context open_access(const std::string &user) const {
        MAILCRIB_access_context a;
        EXPECT_EQ(MAILCRIB_user_prof_access_begin(&a, nullptr, 0, user.data(), static_cast<int32_t>(user.size())), 0);
        return a;
    }
};

TEST_F(FieldAccess, AdjustmentsStayWithinTheUnsignedField) {
    account("una", ref_json(1, 0, 4), "\"quota\": 3000000000");
    MAILCRIB_access_context a = open_access("una");
    int32_t v = 0;
    struct Step {
        int32_t field, in, value_type, set;
        uint32_t want;
    };
    // Value type 1 adds the signed second column to the stored value and clamps the result to
    // 0..4294967295. Value type 0 stores the bits passed in v. An addition of 0 is a plain read.
    // The rows build on each other, so their order matters: each starts from what the last row for
    // its field left.
    const Step steps[] = {
        {61, -10, 1, 0, 0},                      // 4 - 10 stops at 0
        {61, 0, 1, 0, 0},                        // read
        {13, 10, 1, 0, 3000000010u},             // above 2^31
        {13, INT_MIN, 1, 0, 852516362u},         // 3000000010 - 2^31
        {13, INT_MIN, 1, 0, 0},                  // below 0
        {13, 0, 0, -16, 0xFFFFFFF0u},            // written as it stands
        {13, INT_MAX, 1, 0, 0xFFFFFFFFu},        // above 2^32 - 1
        {61, 7, 1, 0, 7},
    };
    for (const Step &s : steps) {
        // v goes both ways: it carries the value to store when the value type is 0, and after each
        // call it holds the new field value.
        v = s.set;
        ASSERT_EQ(MAILCRIB_user_prof_update(&a, s.field, s.in, &v, s.value_type), 0) << s.field << " " << s.in;
        // The field is unsigned but travels in a signed integer. 3000000010 comes back as
        // -1294967286, and the cast restores it.
        EXPECT_EQ(static_cast<uint32_t>(v), s.want) << s.field << " " << s.in;
    }
    const MAILCRIB_user_data h = head("una");
    EXPECT_EQ(h.quota, 0xFFFFFFFFu);
    EXPECT_EQ(h.counters.quota_used, 7u);
    // A field number outside the ones served is refused, even with a good context.
    EXPECT_EQ(MAILCRIB_user_prof_update(&a, 12, 1, &v, 1), MAILCRIB_ERR_BADARG);
    EXPECT_EQ(MAILCRIB_user_prof_update(nullptr, 13, 1, &v, 1), MAILCRIB_ERR_BADARG);
    EXPECT_EQ(MAILCRIB_user_prof_access_end(&a), 0);
    // The descriptor is set to -1 after the end, and equally after a begin that fails, so a closed
    // context can be told from an open one.
    EXPECT_EQ(a.fd, -1);
    EXPECT_EQ(MAILCRIB_user_prof_access_end(nullptr), MAILCRIB_ERR_BADARG);
    MAILCRIB_access_context missing;
    EXPECT_EQ(MAILCRIB_user_prof_access_begin(&missing, nullptr, 0, "nobody", 6), MAILCRIB_ERR_NOSUCHUSER);
    EXPECT_EQ(missing.fd, -1);
    EXPECT_EQ(MAILCRIB_user_prof_access_begin(&missing, nullptr, 0, "nobody", 0), MAILCRIB_ERR_BADARG);
}

// A profile replaced by a rename (as a session end or a billing replaces
// it) takes the next adjustment, not the unlinked file.
TEST_F(FieldAccess, FollowsAProfileReplacedMeanwhile) {
    // The context opened next keeps a descriptor of this first file, which the rename then leaves
    // without a name.
    account("rex", "", "\"quota\": 100");
    MAILCRIB_access_context a = open_access("rex");
    const std::string path = profile_path("rex"), copy = path + ".new";
    std::filesystem::copy_file(path, copy);
    ASSERT_EQ(rename(copy.c_str(), path.c_str()), 0);
    int32_t v = 0;
    ASSERT_EQ(MAILCRIB_user_prof_update(&a, 13, 5, &v, 1), 0);
    EXPECT_EQ(v, 105);
    // This check decides the case. An adjustment made to the old file would also return 105, but
    // the profile read by its name would still say 100.
    EXPECT_EQ(head("rex").quota, 105u);
    EXPECT_EQ(MAILCRIB_user_prof_access_end(&a), 0);
}

// Both processes read, add and write the same field. If one could step between the other's read
// and write, an adjustment would vanish and the sum would miss 1000 + 600 - 300 = 1300. Even if
// all the subtractions ran first the value would be 700, so the clamp at 0 plays no part.
TEST_F(FieldAccess, TwoProcessesLoseNoAdjustment) {
    account("zoe", ref_json(1, 0, 1000));  // never reaches 0, where -1 would stop
    constexpr int kEach = 300;
    auto adjuster = [&](int32_t step) {
        // The context is opened inside the returned function, thus after the fork, so the two
        // processes do not share one open file.
        return [this, step] {
            MAILCRIB_access_context a = open_access("zoe");
            int32_t v = 0;
            for (int i = 0; i < kEach; ++i)
                if (MAILCRIB_user_prof_update(&a, 61, step, &v, 1) != 0) return 1;
            return MAILCRIB_user_prof_access_end(&a) == 0 ? 0 : 1;
        };
    };
    pid_t up = fork();
    // The child leaves by _exit, which keeps it from running the rest of the tests and the
    // parent's cleanup.
    if (up == 0) _exit(adjuster(2)());
    const int here = adjuster(-1)();
    int status = -1;
    waitpid(up, &status, 0);
    EXPECT_EQ(here, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(head("zoe").counters.quota_used, 1000u + kEach * 2 - kEach);
}

// Each case sets up one or more faults and expects the code of the one checked first. 72 is a null
// context, 76 one that was never begun, 6 a missing result pointer, 74 a session without its
// message list and 14 a message number out of range.
TEST_F(Billing, SessionQueriesCheckInTheirOrder) {
    account("mia", ref_json(1, 0, 10) + ", " + ref_json(2, 1, 20),
            "\"flags\": 8, \"quota\": 99, \"store_type\": 2, \"accounting\": [0, 0, 300, 0, 0, 0, 0, 0]");
    account("leo", ref_json(3, 0, 30), "\"flags\": 8, \"group\": \"eng\"");
    // Four contexts cover the states: one with its list, one opened for the head alone, one whose
    // account has a group, and a zeroed one that was never begun.
    MAILCRIB_user_context *full = begin("mia"), *head_only = begin("mia", 0, MAILCRIB_BEGIN_HEAD_ONLY);
    MAILCRIB_user_context *grouped = begin("leo");
    MAILCRIB_user_context bare{};
    ASSERT_TRUE(full != nullptr && head_only != nullptr && grouped != nullptr);
    uint16_t flags = 0;
    uint32_t u = 0, quota = 0, used = 0;
    uint8_t type = 0;
    const char *id = nullptr;
    int32_t idlen = 0;
    vstring fname;
    struct Case {
        const char *what;
        std::function<int32_t()> call;
        int32_t want;
    };
    // The order differs between queries. The flags query with both pointers null answers 72, so it
    // looks at the context first; the size query answers 6, so it looks at the result pointer
    // first. The uidl query checks list, number and pointers in that order. Message numbers run
    // from 1, so with two messages both 0 and 3 are refused.
    const std::vector<Case> cases = {
        {"flags null", [&] { return MAILCRIB_user_get_flags(nullptr, nullptr); }, 72},
        {"flags bare", [&] { return MAILCRIB_user_get_flags(&bare, nullptr); }, 76},
        {"flags out", [&] { return MAILCRIB_user_get_flags(full, nullptr); }, 6},
        {"flags", [&] { return MAILCRIB_user_get_flags(full, &flags); }, 0},
        {"quota bare", [&] { return MAILCRIB_user_get_quota(&bare, nullptr, nullptr); }, 76},
        {"quota outs", [&] { return MAILCRIB_user_get_quota(full, nullptr, nullptr); }, 6},
        {"quota used only", [&] { return MAILCRIB_user_get_quota(full, nullptr, &used); }, 0},
        {"quota", [&] { return MAILCRIB_user_get_quota(full, &quota, nullptr); }, 0},
        {"type null", [&] { return MAILCRIB_user_get_store_type(nullptr, nullptr); }, 72},
        {"type out", [&] { return MAILCRIB_user_get_store_type(full, nullptr); }, 6},
        {"type", [&] { return MAILCRIB_user_get_store_type(full, &type); }, 0},
        {"manager null", [&] { return MAILCRIB_user_is_manager(nullptr); }, 4},
        {"manager bare", [&] { return MAILCRIB_user_is_manager(&bare); }, 4},
        {"manager", [&] { return MAILCRIB_user_is_manager(full); }, 0},
        {"global null", [&] { return MAILCRIB_user_is_global_manager(nullptr); }, 72},
        {"global bare", [&] { return MAILCRIB_user_is_global_manager(&bare); }, 76},
        {"global grouped", [&] { return MAILCRIB_user_is_global_manager(grouped); }, 62},
        {"global", [&] { return MAILCRIB_user_is_global_manager(full); }, 0},
        {"delta out", [&] { return MAILCRIB_user_get_last_con_dlt(full, 1000, nullptr); }, 6},
        {"delta", [&] { return MAILCRIB_user_get_last_con_dlt(full, 1000, &u); }, 0},
        {"count bare", [&] { return MAILCRIB_user_get_message_count(&bare, &u); }, 76},
        {"uidl bare", [&] { return MAILCRIB_user_get_message_uidl(&bare, 1, &id, &idlen); }, 76},
        {"uidl no list", [&] { return MAILCRIB_user_get_message_uidl(head_only, 1, nullptr, nullptr); }, 74},
        {"uidl 0", [&] { return MAILCRIB_user_get_message_uidl(full, 0, nullptr, nullptr); }, 14},
        {"uidl 3", [&] { return MAILCRIB_user_get_message_uidl(full, 3, &id, &idlen); }, 14},
        {"uidl out", [&] { return MAILCRIB_user_get_message_uidl(full, 2, nullptr, &idlen); }, 6},
        {"size out", [&] { return MAILCRIB_user_get_message_size(nullptr, 1, nullptr); }, 6},
        {"size null", [&] { return MAILCRIB_user_get_message_size(nullptr, 1, &u); }, 72},
        {"size no list", [&] { return MAILCRIB_user_get_message_size(head_only, 1, &u); }, 74},
        {"size 3", [&] { return MAILCRIB_user_get_message_size(full, 3, &u); }, 14},
        {"fname out", [&] { return MAILCRIB_user_get_message_fname(nullptr, 1, nullptr, nullptr); }, 6},
        {"fname null", [&] { return MAILCRIB_user_get_message_fname(nullptr, 1, &fname, nullptr); }, 72},
        {"fname bare", [&] { return MAILCRIB_user_get_message_fname(&bare, 1, &fname, nullptr); }, 76},
        {"fname no list", [&] { return MAILCRIB_user_get_message_fname(head_only, 1, &fname, nullptr); }, 74},
        {"fname 0", [&] { return MAILCRIB_user_get_message_fname(full, 0, &fname, nullptr); }, 14},
    };
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
    EXPECT_EQ(flags, 8);
    EXPECT_EQ(quota, 99u);
    EXPECT_EQ(used, 30u);
    EXPECT_EQ(type, 2);

    // Several cases above write to u, so its values are checked again here one call at a time. The
    // last connect was at 300, which gives 1000 - 300 = 700.
    u = 5;
    EXPECT_EQ(MAILCRIB_user_get_last_con_dlt(full, 1000, &u), 0);
    EXPECT_EQ(u, 700u);
    EXPECT_EQ(MAILCRIB_user_get_message_count(full, &u), 0);
    EXPECT_EQ(u, 2u);
    EXPECT_EQ(MAILCRIB_user_get_message_uidl(full, 2, &id, &idlen), 0);
    // The identifier of the second message is its uidl text with the file name directly after it,
    // 23 characters together.
    EXPECT_EQ(std::string(id, 23), uidl(1) + file_name(2));
    EXPECT_EQ(idlen, 23);
    // A number out of range sets the size to 0, so the 9 must be gone. The file name below is
    // emptied in the same way.
    u = 9;
    EXPECT_EQ(MAILCRIB_user_get_message_size(full, 3, &u), 14);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(MAILCRIB_user_get_message_size(full, 2, &u), 0);
    EXPECT_EQ(u, 20u);
    int32_t dir = 0;
    initstrings(&fname, "stale");
    EXPECT_EQ(MAILCRIB_user_get_message_fname(full, 5, &fname, &dir), 14);
    EXPECT_EQ(fname.length, 0);
    EXPECT_EQ(MAILCRIB_user_get_message_fname(full, 1, &fname, &dir), 0);
    EXPECT_EQ(str(fname), message_path(1));
    // The zeroed context was never begun and so is not ended.
    for (MAILCRIB_user_context *c : {full, head_only, grouped}) EXPECT_EQ(MAILCRIB_user_end(c), 0);
}

}  // namespace
}  // namespace vorl::test
