// accounts_crash_test.cc - what a killed account creation, deletion, copy
// or rename leaves in the store: a kill at each crash point between two
// writes (a deletion's returns through the enqueue engine among them),
// two renames of one account at once, and kills at random moments
// of a storm of account changes, deliveries and sessions on shared
// message files.  The independent store check judges what is left: every
// profile reads, every live slot of a message file is referenced by a
// profile or by the hidden file of a deletion cut short, and what is left
// besides is what the store allows (hidden files, a store-type counter one
// off per change cut short, the two accounts of a rename cut short).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "enqueue/notify_kit.h"
#include "mailcrib/layer_fixture.h"
#include "mailcrib/message_fixture.h"
#include "util/crash_points.h"
#include "vorl/mailcrib/accounts.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/session.h"
#include "vorl/mailcrib/userdb.h"

namespace vorl::test {
namespace {

// Sorts what the store check found into what a kill may leave and the
// rest.  Hidden files: "d" a deletion cut short (its references still
// held), "w" a writer's file.  unref: message numbers with a live slot that
// neither a profile nor a cut deletion holds (or cut short while written);
// dropped: references to a dropped slot; mismatch: counts one above the
// live slots (a drop cut between its two writes); bad: anything else.
constexpr char kJudge[] = R"(import os
import store_profiles as sp


def judge(r, root):
    held = set()
    hidden = {'d': 0, 'w': 0}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not d.endswith('.dir')]
        for f in filenames:
            if not f.startswith('.'):
                continue
            kind = 'd' if f.endswith('.d') else 'w'
            hidden[kind] += 1
            if kind == 'd':
                head = sp.check_profile(os.path.join(dirpath, f), [], sp.DEFAULT_TABLE)
                for x in head['refs'] if head else []:
                    held.add((x['filename'], sp.uidl_to_slot(x['uidl'].encode('latin-1'))))
    bad, unref, dropped, mismatch = [], set(), 0, 0
    for kind, where, detail in r['problems']:
        name = os.path.basename(where)
        if kind in ('unreferenced_file', 'unreferenced_slot'):
            for slot in detail if kind == 'unreferenced_file' else [detail]:
                if (name, slot) not in held:
                    unref.add(int(name[13:]))
        elif kind == 'bad_message':
            unref.add(int(name[13:]))
        elif kind in ('gone_file', 'dropped_slot'):
            dropped += 1
        elif kind == 'count_mismatch' and detail[0] == detail[1] + 1:
            mismatch += 1
        else:
            bad.append(kind + ' ' + name)
    return 'bad=%s unref=%s dropped=%d mismatch=%d d=%d w=%d' % (
        bad, sorted(unref), dropped, mismatch, hidden['d'], hidden['w'])
)";

// Creates user with password pw through a creation context.
int32_t create(const std::string &user, const std::string &pw = "pw") {
    MAILCRIB_user_context *ctx = nullptr;
    const int32_t n = static_cast<int32_t>(user.size());
    if (MAILCRIB_user_create_set(&ctx, 9, n, user.data()) != MAILCRIB_OK ||
        MAILCRIB_user_create_set(&ctx, -2, static_cast<int32_t>(pw.size()), pw.data()) != MAILCRIB_OK) {
        MAILCRIB_user_create_dispose(&ctx);
        return -1;
    }
    return MAILCRIB_user_create(&ctx);
}

int32_t delete_account(const std::string &user, int32_t return_old = 0) {
    return MAILCRIB_user_delete(user.data(), static_cast<int32_t>(user.size()), return_old);
}

int32_t copy_account(const std::string &from, const std::string &to, int32_t rename = 1) {
    return MAILCRIB_user_copy(from.data(), static_cast<int32_t>(from.size()), to.data(), static_cast<int32_t>(to.size()),
                              nullptr, 0, rename);
}

// Hands reference r to user as a delivery does; a refused reference's slot
// is dropped again, so that no live slot is left without one.
int32_t deliver(const std::string &user, MAILCRIB_message_ref r) {
    MAILCRIB_user_context *ctx = nullptr;
    int32_t st = MAILCRIB_user_begin_dd(&ctx, nullptr, 0, user.data(), static_cast<int32_t>(user.size()), 0, nullptr,
                                        0, MAILCRIB_BEGIN_HEAD_ONLY);
    if (st == MAILCRIB_OK) {
        st = MAILCRIB_add_message(ctx, &r, 1, 1);
        MAILCRIB_user_end(ctx);
    }
    if (st != MAILCRIB_OK) {
        int32_t slot = 0;
        MAILCRIB_uidl_to_int(r.uidl, &slot);
        char name[MAILCRIB_FILENAME_SIZE + 1] = {};
        memcpy(name, r.filename, MAILCRIB_FILENAME_SIZE);
        vstring path{};
        if (MAILCRIB_msg_to_file(name, &path, nullptr) == MAILCRIB_OK) {
            path.body[path.length] = '\0';
            MAILCRIB_message_ref_decrement(path.body, slot, nullptr);
        }
    }
    return st;
}

bool exists(const std::string &user) {
    return MAILCRIB_user_exists(user.data(), static_cast<int32_t>(user.size())) == MAILCRIB_ERR_USEREXISTS;
}

class AccountCrash : public PasswordLayer<> {
  protected:
    void SetUp() override {
        PasswordLayer<>::SetUp();
        std::ofstream(store_.inst.tmp() + "/account_judge.py") << kJudge;
    }
    // The judge's line over the whole store.
    std::string judged() const {
        return check("__import__('sys').path.insert(0, '" + store_.inst.tmp() +
                     "') or __import__('account_judge').judge(r, '" + root(MAILCRIB_get_profile_path) + "')");
    }
    // The store-type counter less the profiles of that type.
    int32_t drift() const {
        int32_t n = 0;
        EXPECT_EQ(MAILCRIB_user_count(0, &n), MAILCRIB_OK);
        return n - std::stoi(check("sum(1 for p in r['profiles'].values() if p['store_type'] == 0)"));
    }
    // Name, password and message files of user's list, as the check reads
    // them.
    std::string shown(const std::string &user) const {
        return check("[p['username'], p['password'], [int(x['filename'][13:]) for x in p['refs']]]", user);
    }
    // How many profiles reference slot of message n.
    std::string holders(int n, int slot) const {
        return check("sum(1 for p in r['profiles'].values() for x in p['refs'] if x['filename'] == '" + file_name(n) +
                     "' and x['uidl'] == " + "'" + json_text(uidl(slot)) + "')");
    }
};

// ann holds slot 0 of messages 1 and 2 and a per-user directory; bob
// holds slot 1 of message 1.
class KilledChange : public AccountCrash {
  protected:
    void SetUp() override {
        AccountCrash::SetUp();
        message(1, 2);
        message(2, 1);
        ASSERT_EQ(create("ann"), MAILCRIB_OK);
        ASSERT_EQ(create("bob"), MAILCRIB_OK);
        ASSERT_EQ(deliver("ann", ref(1, 0)), MAILCRIB_OK);
        ASSERT_EQ(deliver("ann", ref(2, 0)), MAILCRIB_OK);
        ASSERT_EQ(deliver("bob", ref(1, 1)), MAILCRIB_OK);
        std::filesystem::create_directories(profile_path("ann") + ".dir");
        std::ofstream(profile_path("ann") + ".dir/filter") << "x";
        ASSERT_EQ(drift(), 0);
    }
    // Runs the two changes in two processes let go at the same moment;
    // their statuses.
    template <class A, class B>
    static std::multiset<int> at_once(A first, B second) {
        std::multiset<int> statuses;
        int go[2];
        if (pipe(go) != 0) return statuses;
        fflush(nullptr);
        pid_t child[2];
        for (int i = 0; i < 2; ++i) {
            child[i] = fork();
            if (child[i] == 0) {
                close(go[1]);
                char c;
                if (read(go[0], &c, 1) != 0) _exit(101);
                _exit(i == 0 ? first() : second());
            }
        }
        close(go[0]);
        close(go[1]);
        for (pid_t pid : child) {
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) statuses.insert(WEXITSTATUS(status));
        }
        return statuses;
    }
};

constexpr char kClean[] = "bad=[] unref=[] dropped=0 mismatch=0 d=0 w=0";

enum class Op { create, remove, rename, copy };

struct Case {
    Op op;
    const char *point;
    int passage;
    const char *accounts;  // after the kill: the accounts of ann, bob, cy, dan that exist
    const char *left;      // the judge's line after the kill
    int drift;             // the counter's drift after the kill
    int32_t again;         // the same change's status the next time
    const char *after;     // accounts after it
    const char *left_after;
};

std::ostream &operator<<(std::ostream &os, const Case &c) { return os << c.point << "/" << c.passage; }

class AccountKilledAt : public KilledChange, public ::testing::WithParamInterface<Case> {
  protected:
    int32_t run(Op op) {
        switch (op) {
        case Op::create: return create("cy");
        case Op::remove: return delete_account("ann");
        case Op::rename: return copy_account("ann", "dan");
        case Op::copy: return copy_account("ann", "dan", 0);
        }
        return -1;
    }
    std::string accounts() const {
        std::string out;
        for (const char *user : {"ann", "bob", "cy", "dan"})
            if (exists(user)) out += std::string(out.empty() ? "" : " ") + user;
        return out;
    }
    // Every account there reads whole: its name and password, and the
    // list it should have.  A copy made without a password keeps the
    // source's field as it is, which no longer gives the password.
    void whole() const {
        const bool copy = GetParam().op == Op::copy;
        const std::map<std::string, std::string> lists = {
            {"ann", "[1, 2]"}, {"bob", "[1]"}, {"cy", "[]"}, {"dan", copy ? "[]" : "[1, 2]"}};
        for (const auto &[user, list] : lists) {
            if (!exists(user)) continue;
            if (copy && user == "dan") {
                EXPECT_EQ(check("[p['username'], len(p['refs']), p['password'] != 'pw']", user), "['dan', 0, True]");
            } else {
                EXPECT_EQ(shown(user), "['" + user + "', 'pw', " + list + "]") << user;
            }
        }
    }
};

TEST_P(AccountKilledAt, LeavesWholeAccountsAndNoLostReference) {
    const Case &c = GetParam();
    const Op op = c.op;
    ASSERT_EQ(in_child([&] {
                  vorl::set_crash_point(c.point, c.passage);
                  run(op);
                  return 0;
              }),
              -1)
        << "not killed";
    EXPECT_EQ(accounts(), c.accounts);
    whole();
    EXPECT_EQ(judged(), c.left);
    EXPECT_EQ(drift(), c.drift);

    EXPECT_EQ(run(op), c.again);
    EXPECT_EQ(accounts(), c.after);
    whole();
    EXPECT_EQ(judged(), c.left_after);
    // The per-user directory is the account's, wherever it is: with the
    // source of a copy, with one of a rename's two accounts.
    const bool at_ann = std::filesystem::exists(profile_path("ann") + ".dir/filter");
    const bool at_dan = std::filesystem::exists(profile_path("dan") + ".dir/filter");
    if (op != Op::copy && exists("ann") && exists("dan")) {
        EXPECT_NE(at_ann, at_dan);
    } else {
        EXPECT_EQ(at_ann, exists("ann"));
        EXPECT_EQ(at_dan, op != Op::copy && exists("dan"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Points, AccountKilledAt,
    ::testing::Values(
        // Creation: nothing or a whole account; a counter one up.
        Case{Op::create, "mc_account_written", 1, "ann bob", "bad=[] unref=[] dropped=0 mismatch=0 d=0 w=1", 1, 0,
             "ann bob cy", "bad=[] unref=[] dropped=0 mismatch=0 d=0 w=1"},
        Case{Op::create, "mc_account_linked", 1, "ann bob cy", kClean, 0, MAILCRIB_ERR_USEREXISTS, "ann bob cy",
             kClean},
        // Deletion: gone at once, its references held until the next
        // deletion drops them.
        Case{Op::remove, "mc_delete_moved", 1, "bob", "bad=[] unref=[] dropped=0 mismatch=0 d=1 w=0", 1, 0, "bob",
             kClean},
        Case{Op::remove, "mc_decrement", 1, "bob", "bad=[] unref=[] dropped=0 mismatch=0 d=1 w=0", 0, 0, "bob",
             kClean},
        Case{Op::remove, "mc_decrement", 2, "bob", "bad=[] unref=[] dropped=0 mismatch=0 d=1 w=0", 0, 0, "bob",
             kClean},
        Case{Op::remove, "mc_delete_unlinked", 1, "bob", kClean, 0, MAILCRIB_ERR_NOSUCHUSER, "bob", kClean},
        // Rename: the old account alone until the new one is linked, then
        // both, whole, until the old one goes; repeated: 90.
        Case{Op::rename, "mc_account_written", 1, "ann bob", "bad=[] unref=[] dropped=0 mismatch=0 d=0 w=1", 1, 0,
             "bob dan", "bad=[] unref=[] dropped=0 mismatch=0 d=0 w=1"},
        Case{Op::rename, "mc_account_linked", 1, "ann bob dan", kClean, 0, MAILCRIB_ERR_USEREXISTS, "ann bob dan",
             kClean},
        Case{Op::rename, "mc_rename_linked", 1, "ann bob dan", kClean, 0, MAILCRIB_ERR_USEREXISTS, "ann bob dan",
             kClean},
        Case{Op::rename, "mc_rename_moved", 1, "ann bob dan", kClean, 0, MAILCRIB_ERR_USEREXISTS, "ann bob dan",
             kClean},
        Case{Op::rename, "mc_rename_counted", 1, "ann bob dan", kClean, -1, MAILCRIB_ERR_USEREXISTS, "ann bob dan",
             kClean},
        // A copy: the new account whole with an empty list, or none.
        Case{Op::copy, "mc_account_written", 1, "ann bob", "bad=[] unref=[] dropped=0 mismatch=0 d=0 w=1", 1, 0,
             "ann bob dan", "bad=[] unref=[] dropped=0 mismatch=0 d=0 w=1"},
        Case{Op::copy, "mc_account_linked", 1, "ann bob dan", kClean, 0, MAILCRIB_ERR_USEREXISTS, "ann bob dan",
             kClean}));

// A deletion cut short leaves its references with the hidden file; a new
// account of the name made meanwhile and deleted in its turn must not
// lose them.
TEST_F(KilledChange, ACutDeletionOutlivesANewAccountOfItsName) {
    ASSERT_EQ(in_child([] {
                  vorl::set_crash_point("mc_delete_moved", 1);
                  delete_account("ann");
                  return 0;
              }),
              -1);
    ASSERT_EQ(create("ann"), MAILCRIB_OK);
    EXPECT_EQ(delete_account("ann"), MAILCRIB_OK);
    EXPECT_FALSE(exists("ann"));
    // Messages 1 (slot 0) and 2 are held by nothing any more unless the
    // first deletion's hidden file is still there or was finished.
    EXPECT_EQ(judged(), kClean);
    EXPECT_EQ(holders(1, 1), "1");
}

// Two renames of one account at once, to two names and to one: exactly one
// succeeds, the other finds the account gone (68) or the name taken (90),
// and the references are held by one account alone.
TEST_F(KilledChange, TwoRenamesOfOneAccountAtOnce) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::string from = "r" + std::to_string(round);
        const std::string to[2] = {"x" + std::to_string(round),
                                   round % 2 == 0 ? "y" + std::to_string(round) : "x" + std::to_string(round)};
        message(10 + round, 1);
        ASSERT_EQ(create(from), MAILCRIB_OK);
        ASSERT_EQ(deliver(from, ref(10 + round, 0)), MAILCRIB_OK);
        const std::multiset<int> statuses = at_once([&] { return copy_account(from, to[0]); },
                                                    [&] { return copy_account(from, to[1]); });
        ASSERT_EQ(statuses.count(0), 1u);
        const int other = *statuses.rbegin();
        EXPECT_TRUE(other == MAILCRIB_ERR_NOSUCHUSER || other == MAILCRIB_ERR_USEREXISTS) << other;
        EXPECT_FALSE(exists(from));
        EXPECT_EQ(exists(to[0]) + (to[1] != to[0] && exists(to[1])), 1);
        EXPECT_EQ(holders(10 + round, 0), "1");
    }
    EXPECT_EQ(judged(), kClean);
    EXPECT_EQ(drift(), 0);
}

// A rename and a deletion of one account at once: one of them wins, and
// the account's reference is then held by the new name or dropped.
TEST_F(KilledChange, ARenameAndADeletionAtOnce) {
    std::set<std::string> winners;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::string from = "r" + std::to_string(round), to = "x" + std::to_string(round);
        message(10 + round, 1);
        ASSERT_EQ(create(from), MAILCRIB_OK);
        ASSERT_EQ(deliver(from, ref(10 + round, 0)), MAILCRIB_OK);
        const std::multiset<int> statuses =
            at_once([&] { return copy_account(from, to); }, [&] { return delete_account(from); });
        ASSERT_EQ(statuses.size(), 2u);
        ASSERT_EQ(statuses.count(0), 1u);
        const int other = *statuses.rbegin();
        EXPECT_TRUE(other == MAILCRIB_ERR_NOSUCHUSER || other == MAILCRIB_ERR_DELETE) << other;
        EXPECT_FALSE(exists(from));
        winners.insert(exists(to) ? "rename" : "deletion");
        EXPECT_EQ(holders(10 + round, 0), exists(to) ? "1" : "0");
        EXPECT_EQ(std::filesystem::exists(message_path(10 + round)), exists(to));
    }
    for (const std::string &w : winners) std::printf("won: %s\n", w.c_str());
    EXPECT_EQ(judged(), kClean);
    EXPECT_EQ(drift(), 0);
}

// Deleting with the unread messages returned through the enqueue engine:
// a kill after a return and before its reference is dropped leaves the
// reference with the cut deletion, and the next deletion returns the
// message again (a notice twice, never none) and drops it, leaving the
// other recipient's slot.
class ReturningDeletion : public NotifyTest {
  protected:
    void SetUp() override {
        NotifyTest::SetUp();
        inst_.write_table("mailcrib_option", "");
        ASSERT_EQ(MAILCRIB_init(0, nullptr, "returns", 7), MAILCRIB_OK);
    }
    void TearDown() override {
        MAILCRIB_end();
        NotifyTest::TearDown();
    }
    std::string refbytes() const {
        auto f = MessageFiles::check(path_);
        return f["refbytes.0"] + f["refbytes.1"] + "/" + f["reference_count"];
    }
    std::string path_;
    MessageFiles files_;
};

TEST_F(ReturningDeletion, AReturnCutBeforeItsDropIsMadeAgainByTheNextDeletion) {
    const std::string name = "M000000045abc000045";
    vstring mpath{};
    ASSERT_EQ(MAILCRIB_msg_to_file(name.c_str(), &mpath, nullptr), MAILCRIB_OK);
    path_.assign(mpath.body, static_cast<size_t>(mpath.length));
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    files_.write(path_,
                 "--channel mailcrib --env-from sender@site-a.example --recipient a@mailcrib,a@site-a.example "
                 "--recipient b@mailcrib,b@site-a.example",
                 "From: sender@site-a.example\nSubject: unread\n\nbody\n");
    for (const char *user : {"a", "b"}) ASSERT_EQ(create(user), MAILCRIB_OK);
    for (int slot = 0; slot < 2; ++slot) {
        MAILCRIB_message_ref r{};
        r.size = 100;
        r.created = 1000;
        char uidl[5] = {};
        MAILCRIB_int_to_uidl(slot, uidl);
        memcpy(r.uidl, uidl, 4);
        memcpy(r.filename, name.data(), MAILCRIB_FILENAME_SIZE);
        ASSERT_EQ(deliver(slot == 0 ? "a" : "b", r), MAILCRIB_OK);
    }
    ASSERT_EQ(refbytes(), "11/2");

    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        vorl::set_crash_point("mc_delete_returned", 1);
        delete_account("a", 1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(exists("a"));
    EXPECT_EQ(notices().size(), 1u);
    EXPECT_EQ(refbytes(), "11/2");

    EXPECT_EQ(delete_account("a", 1), MAILCRIB_OK);
    EXPECT_EQ(notices().size(), 2u);
    EXPECT_EQ(refbytes(), "01/1");
    EXPECT_TRUE(exists("b"));
}

// The lines of the log that note an account made or deleted.
size_t changes_in(const std::string &file) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line[0] == 'C' || line[0] == 'R';
    return n;
}

// Account changes beside deliveries and sessions on a few accounts, each
// kind in a process of its own, all killed at once at random moments.
class AccountStorm : public AccountCrash {
  protected:
    static constexpr int kNames = 8;  // half of them made at first
    static constexpr int kRecipients = 3;
    enum Role { maker, mover, deliverer, reader, roles };

    static std::string name(int i) { return "s" + std::to_string(i); }

    // One role's steps until killed, each noted in the log after it is
    // done; the deliverer notes "A n" once every slot of message n is
    // referenced or dropped again.
    [[noreturn]] void run(Role role, int round, const std::string &log_file, const std::string &message_bytes) {
        int log = open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        const auto note = [log](const std::string &text) {
            const std::string line = text + "\n";
            if (write(log, line.data(), line.size()) < 0) _exit(3);
        };
        std::mt19937 random(static_cast<unsigned>(round * roles + role));
        const auto pick = [&] { return name(static_cast<int>(random() % kNames)); };
        for (int step = 0;; ++step) {
            switch (role) {
            case maker: {
                const std::string user = pick();
                const int32_t st = step % 2 == 0 ? create(user) : delete_account(user);
                note((step % 2 == 0 ? "C " : "R ") + user + " " + std::to_string(st));
                break;
            }
            case mover: {
                const std::string a = pick(), b = pick();
                const int32_t renaming = static_cast<int32_t>(random() % 3 != 0);
                note((renaming ? "M " : "K ") + a + " " + b + " " + std::to_string(copy_account(a, b, renaming)));
                break;
            }
            case deliverer: {
                const int n = 1000 * (round + 1) + step;
                const std::string path = message_path(n);
                std::filesystem::create_directories(std::filesystem::path(path).parent_path());
                std::ofstream(path, std::ios::binary) << message_bytes;
                std::string done = "A " + std::to_string(n);
                for (int slot = 0; slot < kRecipients; ++slot) {
                    const std::string user = pick();
                    done += " " + user + ":" + std::to_string(deliver(user, ref(n, slot)));
                }
                note(done);
                break;
            }
            case reader: {
                const std::string user = pick();
                MAILCRIB_user_context *ctx = nullptr;
                int32_t st = MAILCRIB_user_begin(&ctx, user.data(), static_cast<int32_t>(user.size()), 1, "s", 1);
                if (st == MAILCRIB_OK) {
                    const uint32_t count = ctx->messages != nullptr ? ctx->profile->counters.message_count : 0;
                    if (count > 0) ctx->messages[random() % count].flags |= MAILCRIB_MARK_READ | MAILCRIB_MARK_READ_CHANGED;
                    st = MAILCRIB_user_end(ctx);
                }
                note("S " + user + " " + std::to_string(st));
                break;
            }
            default: _exit(2);
            }
        }
    }
};

TEST_F(AccountStorm, RandomKillsLoseNoReferenceAndLeaveWholeAccounts) {
    message(1, kRecipients);
    std::ifstream in(message_path(1), std::ios::binary);
    const std::string message_bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::filesystem::remove(message_path(1));
    for (int i = 0; i < kNames / 2; ++i) ASSERT_EQ(create(name(i)), MAILCRIB_OK);
    const std::string log_file = store_.inst.tmp() + "/storm.log";
    std::mt19937 random(20261230);
    std::map<std::string, int> ops;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const size_t target = changes_in(log_file) + 2 + random() % 12;
        fflush(nullptr);
        pid_t child[roles];
        for (int role = 0; role < roles; ++role) {
            child[role] = fork();
            ASSERT_GE(child[role], 0);
            if (child[role] == 0) run(static_cast<Role>(role), round, log_file, message_bytes);
        }
        const bool reached = wait_until([&] { return changes_in(log_file) >= target; }, std::chrono::seconds(30));
        for (pid_t pid : child) kill(pid, SIGKILL);
        for (pid_t pid : child) {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status)) << "a storm process ended by itself: " << status;
        }
        ASSERT_TRUE(reached);

        std::set<int> acked;
        std::ifstream lines(log_file);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string what, first, second;
            words >> what >> first;
            if (what == "A") {
                acked.insert(std::stoi(first));
            } else {
                std::string status = first;
                while (words >> second) status = second;
                ++ops[what + " " + status];
            }
        }
        // What is left: no problem but those a kill may leave, and a live
        // slot without a reference only for a delivery cut short.
        const std::string left = judged();
        const size_t open = left.find("unref=[") + 7;
        std::istringstream unref(left.substr(open, left.find(']', open) - open));
        for (std::string n; std::getline(unref, n, ',');) EXPECT_EQ(acked.count(std::stoi(n)), 0u) << left;
        EXPECT_EQ(left.substr(0, left.find(" unref")), "bad=[]") << left;
        for (int i = 0; i < kNames; ++i) {
            if (!exists(name(i))) continue;
            MAILCRIB_user_context *ctx = nullptr;
            EXPECT_EQ(MAILCRIB_user_begin(&ctx, name(i).data(), 2, 0, "", 0), MAILCRIB_OK) << name(i);
            if (ctx != nullptr) MAILCRIB_user_end(ctx);
        }
        std::printf("round %d: %s drift=%d\n", round, left.c_str(), drift());
    }
    std::string seen;
    for (const auto &[op, n] : ops) seen += op + ":" + std::to_string(n) + " ";
    std::printf("operations (kind status: count): %s\n", seen.c_str());
    EXPECT_GT(ops["R 0"], 0);  // deletions did happen meanwhile
    EXPECT_GT(ops["M 0"], 0);  // and renames
}

}  // namespace
}  // namespace vorl::test
