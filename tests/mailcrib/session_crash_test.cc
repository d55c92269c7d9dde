// session_crash_test.cc - what a killed delivery or session end leaves in
// the store: a kill at each crash point between two writes of adding and
// of a session's end, and kills at random moments of a storm of deliveries
// and sessions, judged by the independent store check.  After every kill
// each head reads, the counts and sums are right, every acknowledged
// delivery is referenced once unless a session was deleting it, and the
// next write repairs what the kill left.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "mailcrib/session_fixture.h"
#include "util/crash_points.h"

namespace {

using vorl::test::AccountStore;
using vorl::test::in_child;

// A message file of one recipient, written here from the format.
void write_message_file(const std::string &path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string items = std::string("\x04\x05storm\x05\x05storm\x06\x00", 16) + "x\r\n";
    uint32_t head[13] = {1, 95 + 16, 1000, 1, 1, 0, 0, 0, 95, 0, 0, 0, 3};
    std::string data(reinterpret_cast<const char *>(head), sizeof head);
    data += std::string(40, '\0') + std::string(2, '\0') + '\x01' + items;
    std::ofstream(path, std::ios::binary) << data;
}

class Crash : public AccountStore {
  protected:
    // Runs op in a child with the point armed; true when the child was
    // killed there.
    template <class F>
    bool killed_at(const char *point, F op) {
        return in_child([&] {
                   vorl::set_crash_point(point, 1);
                   op();
                   return 0;
               }) == -1;
    }
    int32_t deliver(const std::string &user, MAILCRIB_message_ref r) {
        MAILCRIB_user_context *ctx = begin(user, 0, MAILCRIB_BEGIN_HEAD_ONLY);
        int32_t status = MAILCRIB_add_message(ctx, &r, 1, 1);
        MAILCRIB_user_end(ctx);
        return status;
    }
    // Ends a session of user with the first message marked deleted.
    void delete_first(const std::string &user) {
        MAILCRIB_user_context *ctx = begin(user);
        ctx->messages[0].flags |= MAILCRIB_MARK_DELETED;
        MAILCRIB_user_end(ctx);
    }
    std::string numbers(const std::string &user) const {
        return check("[int(x['filename'][13:]) for x in p['refs']]", user);
    }

    // Deliveries and sessions on one account until killed; each step is
    // recorded in the log file after it is done ("A n" delivered, "D n" about
    // to be deleted, "E n" deleted).
    [[noreturn]] void storm(const std::string &log_file, int base) {
        int log = open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        const auto note = [log](char what, int n) {
            const std::string line = std::string(1, what) + " " + std::to_string(n) + "\n";
            if (write(log, line.data(), line.size()) < 0) _exit(3);
        };
        std::thread deleter([&] {
            std::set<int> asked;
            for (;;) {
                MAILCRIB_user_context *ctx = nullptr;
                if (MAILCRIB_user_begin(&ctx, "storm", 5, 1, "s", 1) != 0) _exit(4);
                std::vector<int> marked;
                for (uint32_t i = 0; ctx->messages != nullptr && i < ctx->profile->counters.message_count; ++i) {
                    const int n = std::stoi(std::string(ctx->messages[i].filename + 13, 6));
                    if (n % 2 == 1 && asked.insert(n).second) {
                        ctx->messages[i].flags |= MAILCRIB_MARK_DELETED;
                        marked.push_back(n);
                        note('D', n);
                    }
                }
                if (MAILCRIB_user_end(ctx) != 0) _exit(5);
                for (int n : marked) note('E', n);
            }
        });
        for (int n = base;; ++n) {
            write_message_file(message_path(n));
            MAILCRIB_user_context *ctx = nullptr;
            if (MAILCRIB_user_begin_dd(&ctx, nullptr, 0, "storm", 5, 0, nullptr, 0, MAILCRIB_BEGIN_HEAD_ONLY) != 0)
                _exit(6);
            MAILCRIB_message_ref r = ref(n, 0, 3);
            if (MAILCRIB_add_message(ctx, &r, 1, 1) != 0) _exit(7);
            MAILCRIB_user_end(ctx);
            note('A', n);
        }
    }
};

TEST_F(Crash, AddingKilledBetweenItsWrites) {
    start("QUOTA_WARNING=50\n");
    for (const char *point : {"mc_add_refs", "mc_add_flags"}) {
        SCOPED_TRACE(point);
        message(1);
        message(2);
        account("ann", ref_json(1, 0, 400), "\"quota\": 1000");
        ASSERT_TRUE(killed_at(point, [&] { deliver("ann", ref(2, 0, 200)); }));
        // Not acknowledged and not committed: the stale bytes are ignored.
        EXPECT_EQ(numbers("ann"), "[1]");
        EXPECT_EQ(problems(), "['unreferenced_file [0]']");
        EXPECT_EQ(deliver("ann", ref(2, 0, 200)), 0);
        EXPECT_EQ(numbers("ann"), "[1, 2]");
        EXPECT_EQ(check("p['flags']", "ann"), "16384");
        EXPECT_EQ(problems(), "[]");
    }
}

// A removal killed after the message file lost its reference shows the
// message again; deleting it once more drops it cleanly.
TEST_F(Crash, RemovalKilledBetweenItsWrites) {
    struct Case {
        const char *point;
        const char *left;      // references after the kill
        const char *problems;  // what the check finds then
    };
    for (const Case &c : {Case{"mc_decrement", "[1, 2]", "['gone_file M000000001abc000001']"},
                          Case{"mc_rewrite_written", "[1, 2]", "['gone_file M000000001abc000001']"},
                          Case{"mc_rewrite_renamed", "[2]", "[]"}, Case{"mc_end_rewritten", "[2]", "[]"}}) {
        SCOPED_TRACE(c.point);
        message(1);
        message(2);
        account("bob", ref_json(1) + ", " + ref_json(2), "\"version\": 2, \"password\": \"pw\"");
        ASSERT_TRUE(killed_at(c.point, [&] {
            MAILCRIB_user_context *ctx = begin("bob", 1);
            ctx->messages[0].flags |= MAILCRIB_MARK_DELETED;
            MAILCRIB_user_end(ctx);
        }));
        EXPECT_EQ(numbers("bob"), c.left);
        std::string found = problems();
        for (size_t at; (at = found.find("!!!!")) != std::string::npos;) found.erase(at, 4);
        EXPECT_EQ(found, c.problems);
        EXPECT_EQ(check("p['password']", "bob"), "pw");
        if (std::string(c.left) == "[1, 2]") delete_first("bob");
        EXPECT_EQ(numbers("bob"), "[2]");
        EXPECT_EQ(problems(), "[]");
    }
}

// An accounted end without removals, killed between the upgrade, the
// references, the flags, the counters and the accounting block.
TEST_F(Crash, InPlaceEndKilledBetweenItsWrites) {
    for (const char *point : {"mc_end_upgrade", "mc_list_refs", "mc_list_flags", "mc_end_list"}) {
        SCOPED_TRACE(point);
        message(1);
        account("cat", ref_json(1), "\"version\": 2, \"password\": \"old pw\"");
        ASSERT_TRUE(killed_at(point, [&] {
            MAILCRIB_user_context *ctx = begin("cat", 1);
            ctx->messages[0].flags |= MAILCRIB_MARK_READ | MAILCRIB_MARK_READ_CHANGED;
            MAILCRIB_user_end(ctx);
        }));
        EXPECT_EQ(check("[p['version'], p['password'], p['message_count'], p['accounting'][1]]", "cat"),
                  "[3, 'old pw', 1, 0]");
        EXPECT_EQ(problems(), "[]");
    }
}

size_t lines_in(const std::string &file) {
    std::ifstream in(file);
    return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

TEST_F(Crash, RandomKillsDuringAStormOfDeliveriesAndSessions) {
    account("storm");
    const std::string log_file = store_.inst.tmp() + "/storm.log";
    std::mt19937 random(20261230);
    size_t deletions = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const size_t target = lines_in(log_file) + 5 + random() % 60;
        pid_t child = fork();
        if (child == 0) storm(log_file, 100000 * (round + 1));
        ASSERT_TRUE(vorl::test::wait_until([&] { return lines_in(log_file) >= target; }, std::chrono::seconds(60)));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the storm ended by itself: " << status;

        std::set<int> acked, asked, deleted;
        std::ifstream in(log_file);
        for (std::string what; in >> what;) {
            int n;
            in >> n;
            (what == "A" ? acked : what == "D" ? asked : deleted).insert(n);
        }
        deletions = deleted.size();
        std::map<int, int> refs;
        std::istringstream listed(numbers("storm").substr(1));
        for (int n; listed >> n;) {
            ++refs[n];
            listed.ignore(2);
        }
        for (int n : acked) {
            if (deleted.count(n))
                EXPECT_EQ(refs[n], 0) << n;
            else if (asked.count(n))
                EXPECT_LE(refs[n], 1) << n;
            else
                EXPECT_EQ(refs[n], 1) << n;
        }
        // What a kill may leave: a message being deleted (its file or slot
        // gone, its count mid-way), or a delivery that was not acknowledged
        // (its message file unreferenced, or cut short while the storm
        // wrote it).
        const std::string left = check(
            "' '.join(x[0] + ':' + (str(int((x[2][4:] if x[0] in ('gone_file', 'dropped_slot') else "
            "x[1].rsplit('/', 1)[-1])[13:])) if x[0] in ('gone_file', 'dropped_slot', 'unreferenced_file', "
            "'count_mismatch', 'bad_message') else '-1') for x in r['problems'])");
        std::istringstream each(left);
        for (std::string problem; each >> problem;) {
            const size_t colon = problem.find(':');
            const std::string kind = problem.substr(0, colon);
            ASSERT_TRUE(kind == "gone_file" || kind == "dropped_slot" || kind == "unreferenced_file" ||
                        kind == "count_mismatch" || kind == "bad_message")
                << left;
            const int n = std::stoi(problem.substr(colon + 1));
            if (kind == "bad_message" || kind == "unreferenced_file")
                EXPECT_TRUE(!acked.count(n) || deleted.count(n) || asked.count(n)) << problem;
            else
                EXPECT_TRUE(asked.count(n)) << problem;
        }
    }
    EXPECT_GT(deletions, 0u);  // the sessions did delete meanwhile
}

}  // namespace
