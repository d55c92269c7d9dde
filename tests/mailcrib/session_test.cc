// session_test.cc - user sessions and deliveries on accounts written from
// the format, judged by the independent store check: deliveries made during
// a session, marks matched by identifier, duplicates, returns, the quota
// warning, short lists, lock waits, the password upgrade, activity records
// and the rewrite that removes references.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mailcrib/files_fixture.h"
#include "mailcrib/session_fixture.h"
#include "mailcrib/session_internal.h"
#include "support/traced_child.h"

namespace {

using vorl::test::AccountStore;
using vorl::test::Holder;

class Session : public AccountStore {
  protected:
    // Messages 1..n stored for user, one recipient each.
    void account_with(const std::string &user, int n, uint32_t size = 100) {
        std::string refs;
        for (int i = 1; i <= n; ++i) {
            message(i);
            refs += std::string(i > 1 ? ", " : "") + ref_json(i, 0, size);
        }
        account(user, refs);
    }
    int32_t deliver(const std::string &user, std::vector<MAILCRIB_message_ref> refs, int32_t wait = 1,
                    std::vector<MAILCRIB_message_ref> *back = nullptr) {
        MAILCRIB_user_context *ctx = begin(user, 0, MAILCRIB_BEGIN_HEAD_ONLY);
        if (ctx == nullptr) return -1;
        int32_t status = MAILCRIB_add_message(ctx, refs.data(), static_cast<uint32_t>(refs.size()), wait);
        EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
        if (back != nullptr) *back = refs;
        return status;
    }
    // The file names of the account's references, in order.
    std::string names(const std::string &user) const {
        return check("[x['filename'][7:10] for x in p['refs']]", user);
    }
};

TEST_F(Session, DeliveriesDuringASessionSurviveItsEndInOrder) {
    account_with("ann", 2);
    MAILCRIB_user_context *ctx = begin("ann", 1);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->profile->counters.message_count, 2u);
    ctx->messages[0].flags |= MAILCRIB_MARK_DELETED;
    message(3);
    message(4);
    ASSERT_EQ(deliver("ann", {ref(3)}), 0);
    ASSERT_EQ(deliver("ann", {ref(4)}), 0);
    const ino_t before = vorl::test::inode_of(profile_path("ann"));
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(names("ann"), "['002', '003', '004']");
    EXPECT_EQ(problems(), "[]");
    EXPECT_FALSE(std::filesystem::exists(message_path(1)));
    // The removal rewrote the profile under a new inode, kept 0600, and left
    // no hidden file beside it.
    EXPECT_NE(vorl::test::inode_of(profile_path("ann")), before);
    struct stat st {};
    ASSERT_EQ(stat(profile_path("ann").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 256 + 3 * 40);
    int entries = 0;
    for (auto &e : std::filesystem::directory_iterator(std::filesystem::path(profile_path("ann")).parent_path()))
        entries += e.path().filename().string()[0] == '.' ? 100 : 1;
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(check("[p['received_messages'], p['accounting'][1]]", "ann"), "[2, 1]");
}

// Two sessions mark one message of a file with two recipients: one
// reference goes, and the message file loses exactly one.
TEST_F(Session, AMessageMarkedTwiceGoesOnce) {
    message(1, 2);
    message(2);
    account("bob", ref_json(1, 0) + ", " + ref_json(2));
    account("cat", ref_json(1, 1));
    MAILCRIB_user_context *first = begin("bob");
    MAILCRIB_user_context *second = begin("bob");
    ASSERT_TRUE(first != nullptr && second != nullptr);
    first->messages[0].flags |= MAILCRIB_MARK_DELETED;
    second->messages[0].flags |= MAILCRIB_MARK_DELETED;
    EXPECT_EQ(MAILCRIB_user_end(first), 0);
    EXPECT_EQ(MAILCRIB_user_end(second), 0);
    EXPECT_EQ(names("bob"), "['002']");
    EXPECT_EQ(check("r['messages']['" + file_name(1) + "']['reference_count']"), "1");
    EXPECT_EQ(problems(), "[]");
}

TEST_F(Session, OnlyUnknownReferencesAreAdded) {
    account_with("dan", 1);
    message(2);
    const std::string before = vorl::test::read_file(profile_path("dan"));
    std::vector<MAILCRIB_message_ref> back;
    EXPECT_EQ(deliver("dan", {ref(1)}, 1, &back), 96);
    EXPECT_EQ(back[0].flags & MAILCRIB_MARK_ADDED, 0u);
    EXPECT_EQ(vorl::test::read_file(profile_path("dan")), before);
    EXPECT_EQ(deliver("dan", {}), 96);
    // A mix: only the new one, flagged; a reference given twice goes once;
    // the session's marks do not reach the file.
    EXPECT_EQ(deliver("dan", {ref(1), ref(2, 0, 100, MAILCRIB_MARK_READ | MAILCRIB_MARK_RETURN), ref(2)}, 1, &back),
              0);
    EXPECT_EQ(back[0].flags & MAILCRIB_MARK_ADDED, 0u);
    EXPECT_NE(back[1].flags & MAILCRIB_MARK_ADDED, 0u);
    EXPECT_EQ(back[2].flags & MAILCRIB_MARK_ADDED, 0u);
    EXPECT_EQ(names("dan"), "['001', '002']");
    EXPECT_EQ(check("[x['flags'] for x in p['refs']]", "dan"), "[0, 1]");
    EXPECT_EQ(problems(), "[]");
    MAILCRIB_user_context *none = nullptr;
    EXPECT_EQ(MAILCRIB_add_message(none, back.data(), 1, 1), 72);
}

// A return removes the message without touching its file and gives 64 for
// a read one; a reference whose earlier deletion failed goes through the
// message file's deleter with it, never leaving its slot live.
TEST_F(Session, ReturnsAndEarlierFailedDeletions) {
    message(1);
    message(2);
    message(3);
    account("eve", ref_json(1, 0, 100, MAILCRIB_MARK_READ) + ", " + ref_json(2, 0, 100, MAILCRIB_MARK_DELETED) + ", " +
                       ref_json(3));
    MAILCRIB_user_context *ctx = begin("eve");
    ASSERT_NE(ctx, nullptr);
    MAILCRIB_message_ref *list = vorl::mailcrib::take_list(1);
    list[0] = ref(1, 0, 100, MAILCRIB_MARK_RETURN);
    uint32_t count = 1;
    int fd;
    lock_block lock;
    ASSERT_EQ(MAILCRIB_open_file_write_excl(&fd, &lock, ctx->filespec.body, ctx->filespec.length, 1, 0, 0, 0), 0);
    EXPECT_EQ(vorl::mailcrib::write_message_list(ctx, &list, &count, vorl::mailcrib::ListMode::bounce, true, fd), 64);
    MAILCRIB_close_file(fd, &lock);
    EXPECT_EQ(count, 1u);
    vorl::mailcrib::give_list(list);
    EXPECT_EQ(names("eve"), "['003']");
    EXPECT_TRUE(std::filesystem::exists(message_path(1)));   // a return leaves the file to its returner
    EXPECT_FALSE(std::filesystem::exists(message_path(2)));  // the earlier deletion completed
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(problems(), "['unreferenced_file [0]']");
}

TEST_F(Session, QuotaWarningChangesOnlyOnCrossing) {
    start("QUOTA_WARNING=50\n");
    message(1);
    account("fay", ref_json(1, 0, 400), "\"quota\": 1000");
    const auto flags = [&] { return check("p['flags']", "fay"); };
    const auto set_flags = [&](uint16_t f) {
        int fd = open(profile_path("fay").c_str(), O_RDWR);
        ASSERT_EQ(pwrite(fd, &f, 2, 2), 2);
        close(fd);
    };
    for (int i = 2; i <= 4; ++i) message(i);
    ASSERT_EQ(deliver("fay", {ref(2, 0, 50)}), 0);  // 450: below
    EXPECT_EQ(flags(), "0");
    ASSERT_EQ(deliver("fay", {ref(3, 0, 60)}), 0);  // 510: crossed
    EXPECT_EQ(flags(), "16384");
    set_flags(0);
    ASSERT_EQ(deliver("fay", {ref(4, 0, 10)}), 0);  // 520: still above, flags not written
    EXPECT_EQ(flags(), "0");
    set_flags(0x4001);
    MAILCRIB_user_context *ctx = begin("fay");
    ASSERT_NE(ctx, nullptr);
    ctx->messages[0].flags |= MAILCRIB_MARK_DELETED;  // 120: crossed down
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(flags(), "1");
    EXPECT_EQ(problems(), "[]");
}

TEST_F(Session, AShortListIsRepairedByTheNextWriteBack) {
    message(1);
    message(2);
    account("gus", ref_json(1, 0, 10) + ", " + ref_json(2, 0, 20), "\"message_count\": 4, \"quota_used\": 500");
    MAILCRIB_user_context *ctx = begin("gus");
    ASSERT_NE(ctx, nullptr);
    ctx->messages[1].flags |= MAILCRIB_MARK_READ | MAILCRIB_MARK_READ_CHANGED;
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(check("[p['message_count'], p['quota_used'], [x['flags'] for x in p['refs']]]", "gus"),
              "[2, 30, [0, 1]]");
    EXPECT_EQ(problems(), "[]");
}

TEST_F(Session, WaitZeroOnALockedProfileFailsAtOnce) {
    account_with("hal", 1);
    message(2);
    MAILCRIB_user_context *ctx = begin("hal", 0, MAILCRIB_BEGIN_HEAD_ONLY);
    ASSERT_NE(ctx, nullptr);
    MAILCRIB_message_ref r = ref(2);
    Holder holder(profile_path("hal"), F_WRLCK);
    ASSERT_TRUE(holder.held());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MAILCRIB_add_message(ctx, &r, 1, 0), 60);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    holder.release();
    EXPECT_EQ(MAILCRIB_add_message(ctx, &r, 1, 0), 0);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(problems(), "[]");
}

// A writer waiting on the profile while a removal replaces it follows the
// rename to the new file.
TEST_F(Session, AWaitingWriterFollowsTheRewrite) {
    account_with("ida", 2);
    message(3);
    MAILCRIB_user_context *ctx = begin("ida");
    ASSERT_NE(ctx, nullptr);
    ctx->messages[1].flags |= MAILCRIB_MARK_DELETED;
    int fd;
    lock_block lock;
    ASSERT_EQ(MAILCRIB_open_file_write_excl(&fd, &lock, ctx->filespec.body, ctx->filespec.length, 1, 0, 0, 0), 0);
    int32_t delivered = -1;
    std::thread writer([&] { delivered = deliver("ida", {ref(3)}); });
    ASSERT_TRUE(vorl::test::wait_for_waiters(profile_path("ida"), 1));
    MAILCRIB_message_ref *list = ctx->messages;
    uint32_t count = 2;
    EXPECT_EQ(vorl::mailcrib::write_message_list(ctx, &list, &count, vorl::mailcrib::ListMode::normal, false, fd), 0);
    MAILCRIB_close_file(fd, &lock);
    writer.join();
    EXPECT_EQ(delivered, 0);
    MAILCRIB_user_reset(ctx);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(names("ida"), "['001', '003']");
    EXPECT_EQ(problems(), "[]");
}

// A session beginning while a removal replaces the profile reads the new
// file, not the one it waited on.
TEST_F(Session, AWaitingReaderFollowsTheRewrite) {
    account_with("ivy", 2);
    MAILCRIB_user_context *ctx = begin("ivy");
    ASSERT_NE(ctx, nullptr);
    ctx->messages[0].flags |= MAILCRIB_MARK_DELETED;
    int fd;
    lock_block lock;
    ASSERT_EQ(MAILCRIB_open_file_write_excl(&fd, &lock, ctx->filespec.body, ctx->filespec.length, 1, 0, 0, 0), 0);
    uint32_t seen = 0;
    std::thread reader([&] {
        MAILCRIB_user_context *other = begin("ivy");
        if (other == nullptr) return;
        seen = other->profile->counters.message_count;
        MAILCRIB_user_end(other);
    });
    ASSERT_TRUE(vorl::test::wait_for_waiters(profile_path("ivy"), 1));
    MAILCRIB_message_ref *list = ctx->messages;
    uint32_t count = 2;
    EXPECT_EQ(vorl::mailcrib::write_message_list(ctx, &list, &count, vorl::mailcrib::ListMode::normal, false, fd), 0);
    MAILCRIB_close_file(fd, &lock);
    reader.join();
    EXPECT_EQ(seen, 1u);
    MAILCRIB_user_reset(ctx);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
}

TEST_F(Session, OldPasswordFieldUpgradedAtTheNextWrite) {
    account("jon", "", "\"version\": 2, \"password\": \"clear pw\"");
    // Head-only and unaccounted: the end opens nothing.
    MAILCRIB_user_context *ctx = begin("jon", 0, MAILCRIB_BEGIN_HEAD_ONLY);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(chmod(profile_path("jon").c_str(), 0), 0);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    ASSERT_EQ(chmod(profile_path("jon").c_str(), 0600), 0);
    EXPECT_EQ(check("[p['version'], p['password']]", "jon"), "[2, 'clear pw']");
    ctx = begin("jon", 1);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->update_pwd, 1);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(check("[p['version'], p['password']]", "jon"), "[3, 'clear pw']");
    EXPECT_EQ(vorl::test::read_file(profile_path("jon")).find("clear pw"), std::string::npos);
}

// The reporter's records: one sub-id per session, from 1; no password.
std::vector<std::pair<uint32_t, int32_t>> events;
bool password_shown;
void reporter(const char *, uint32_t subid, int32_t type, const void *record, int32_t) {
    events.emplace_back(subid, type);
    if (type == MAILCRIB_EVENT_SESSION_END) {
        const auto *log = static_cast<const MAILCRIB_user_log *>(record);
        for (char c : log->profile->password) password_shown = password_shown || c != 0;
        password_shown = password_shown || log->profile->plen != 0 || log->profile->acc.total_connections != 1;
    }
}

TEST_F(Session, ActivityRecordsCarryOneSubIdAndNoPassword) {
    message(1);
    account("kim", ref_json(1), "\"password\": \"topsecret\"");
    mailcrib_info.log_activity_proc = reporter;
    mailcrib_info.log_activity = 0x001 | 0x008 | 0x040;
    MAILCRIB_user_context *ctx = begin("kim", 1);
    ASSERT_NE(ctx, nullptr);
    ctx->messages[0].flags |= MAILCRIB_MARK_DELETED;
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    MAILCRIB_user_context *none = nullptr;
    EXPECT_EQ(MAILCRIB_user_begin(&none, "nobody", 6, 1, "t", 1), 68);
    const std::vector<std::pair<uint32_t, int32_t>> want = {{1, 3}, {1, 9}, {1, 6}, {2, 3}, {2, 3}};
    EXPECT_EQ(events, want);
    EXPECT_FALSE(password_shown);
    // A counter started at -1, as the store's password source starts it,
    // hands out 1 first as well.
    events.clear();
    mailcrib_info.log_subid = 0xFFFFFFFFu;
    EXPECT_EQ(MAILCRIB_user_end(begin("kim", 1)), 0);
    const std::vector<std::pair<uint32_t, int32_t>> again = {{1, 3}, {1, 6}};
    EXPECT_EQ(events, again);
    mailcrib_info.log_activity_proc = nullptr;
}

// The writes as strace shows them: (length, offset) of each pwrite on the
// profile, in order, and the renames.
std::string writes_of(const std::string &log, const std::string &profile) {
    std::ifstream in(log);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.find("rename") != std::string::npos && line.find(profile) != std::string::npos) {
            out += "rename ";
            continue;
        }
        const size_t call = line.find("pwrite64(");
        const bool hidden = line.find("/." + profile + ".w") != std::string::npos;
        if (call == std::string::npos || (!hidden && line.find("/" + profile + ">") == std::string::npos)) continue;
        const size_t close = line.rfind(')');
        const size_t last = line.rfind(", ", close);
        const size_t before = line.rfind(", ", last - 1);
        out += std::string(hidden ? "h" : "") + line.substr(before + 2, last - before - 2) + "@" +
               line.substr(last + 2, close - last - 2) + " ";
    }
    return out;
}

// Appends write the references first and the counters last; each head
// write is one write inside the head; a removal writes the hidden file
// whole and renames it.
TEST_F(Session, WriteOrderAsTheSystemCallsShowIt) {
    const std::string strace = vorl::test::find_program("strace");
    VORL_REQUIRE_PEER(!strace.empty(), "strace (Debian package strace)");
    message(1);
    message(2);
    account("ann", ref_json(1), "\"version\": 2, \"password\": \"pw\"");
    const std::string log = store_.inst.tmp() + "/strace.log";
    struct Step {
        std::function<void()> op;
        std::string writes;
    };
    const std::vector<Step> steps = {
        {[&] { deliver("ann", {ref(2)}); }, "40@296 16@220 "},
        {[&] {
             MAILCRIB_user_context *ctx = begin("ann", 1);
             ctx->messages[1].flags |= MAILCRIB_MARK_READ | MAILCRIB_MARK_READ_CHANGED;
             MAILCRIB_user_end(ctx);
         },
         "72@0 40@296 8@220 32@188 "},
        {[&] {
             MAILCRIB_user_context *ctx = begin("ann", 1);
             ctx->messages[0].flags |= MAILCRIB_MARK_DELETED;
             MAILCRIB_user_end(ctx);
         },
         "h256@0 h40@256 rename "},
    };
    for (const Step &step : steps) {
        std::remove(log.c_str());
        int status = 0;
        ASSERT_TRUE(vorl::test::run_traced(strace, "trace=pwrite64,rename", log, [&] { step.op(); return 0; }, &status));
        EXPECT_EQ(writes_of(log, "ann"), step.writes);
    }
    EXPECT_EQ(check("[p['version'], p['password'], p['message_count'], p['accounting'][1]]", "ann"),
              "[3, 'pw', 1, 2]");
    EXPECT_EQ(problems(), "[]");
}

// The pools hand out their slots from the highest down, take back what
// they gave at the head of the free list, and fall back to the heap.
TEST(SessionPools, SlotsFromTheTopThenTheHeap) {
    namespace mc = vorl::mailcrib;
    std::vector<MAILCRIB_userdb_data *> taken;
    for (int i = 0; i < 5; ++i) taken.push_back(mc::take_userdb());
    EXPECT_EQ(taken[1] + 1, taken[0]);  // slot 4, then 3, 2, 1
    EXPECT_EQ(taken[3] + 3, taken[0]);
    MAILCRIB_userdb_data *heap = taken[4];
    EXPECT_TRUE(heap < taken[3] || heap > taken[0]);
    mc::give_userdb(taken[2]);
    EXPECT_EQ(mc::take_userdb(), taken[2]);
    for (MAILCRIB_userdb_data *p : taken) mc::give_userdb(p);
    mc::give_userdb(nullptr);
    EXPECT_EQ(mc::take_list(0), nullptr);
    MAILCRIB_message_ref *small = mc::take_list(50), *big = mc::take_list(51);
    ASSERT_TRUE(small != nullptr && big != nullptr);
    big[50].size = 1;  // room for all 51
    mc::give_list(big);
    mc::give_list(small);
    EXPECT_EQ(mc::take_list(1), small);
    mc::give_list(small);
}

TEST_F(Session, BeginAndEndFailures) {
    MAILCRIB_user_context *ctx = reinterpret_cast<MAILCRIB_user_context *>(1);
    EXPECT_EQ(MAILCRIB_user_begin(&ctx, "nobody", 6, 0, nullptr, 0), 68);
    EXPECT_EQ(ctx, nullptr);
    const std::string domain(65, 'd');
    EXPECT_EQ(MAILCRIB_user_begin_d(&ctx, domain.data(), 65, "x", 1, 0, nullptr, 0), 88);
    EXPECT_EQ(MAILCRIB_user_begin(&ctx, "bad/name", 8, 0, nullptr, 0), 50);
    EXPECT_EQ(MAILCRIB_user_end(nullptr), 72);
    EXPECT_EQ(MAILCRIB_user_reset(nullptr), 0);
}

}  // namespace
