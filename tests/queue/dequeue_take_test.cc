// dequeue_take_test.cc - taking message files out of a channel's queue:
// the directory scan (queue cache mode 1) over a queue of several files,
// files locked by another process, empty and bogus files with their
// operator messages, the job controller's cache (mode 2) naming a file
// that is gone, and the files of a real submission read back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "enqueue/saved_channels.h"
#include "enqueue/submission_kit.h"
#include "queue/dequeue_internal.h"
#include "queue/dequeue_kit.h"
#include "support/debug_capture.h"
#include "support/jbc_peer.h"
#include "support/msgfile_check.h"
#include "support/operator_catcher.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/config/image.h"
#include "vorl/util/reply.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::crlf;
using vorl::test::DequeueSite;
using vorl::test::kBoundary;
using vorl::test::OperatorCatcher;
using vorl::test::str;
using vorl::test::vs;

std::string good(const std::string &sender) {
    return crlf({"t;1798000000", "u;jdoe", "c;tcp_local", "i;ENV-" + sender, "m;" + sender, "r@example.com",
                 kBoundary, "Subject: s", "", "body", kBoundary});
}

class Take : public DequeueSite {};

// A child that holds python3's fcntl.lockf on a file until it is stopped
// (it waits for the signal that ends it).
class Locker {
  public:
    explicit Locker(const std::string &path) : ready_(path + ".locked") {
        const std::string script = "import fcntl, signal, sys\n"
                                   "f = open(sys.argv[1], 'r+')\n"
                                   "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                                   "open(sys.argv[2], 'w').close()\n"
                                   "signal.pause()\n";
        pid_ = fork();
        if (pid_ == 0) {
            execlp("python3", "python3", "-c", script.c_str(), path.c_str(), ready_.c_str(), (char *)nullptr);
            _exit(127);
        }
    }
    ~Locker() { stop(); }
    bool ready() const {
        return vorl::test::wait_until([this] { return fs::exists(ready_); });
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    std::string ready_;
    pid_t pid_ = -1;
};

TEST_F(Take, ScanHandsOutEveryGoodFileAndDropsTheBogusOnes) {
    for (bool map : {true, false}) {
        SCOPED_TRACE(map ? "mapped" : "stream");
        set_map(map);
        OperatorCatcher operators;
        std::set<std::string> want;
        for (int i = 0; i < 5; ++i) want.insert(place(good("s" + std::to_string(i) + "@example.org")));
        const std::string bogus = place("t;1\r\nno semicolon here\r\n"), empty = place("");
        quc_deinit(&c_, "l");
        std::set<std::string> got;
        for (;;) {
            vstring name{}, ret{}, envid{};
            const rp_replyval r = quc_rfile(c_, &name, &ret, &envid);
            if (r == 139) break;
            ASSERT_EQ(r, 9);
            got.insert(str(name));
            EXPECT_EQ(str(c_->qu_entry_info.filename), str(name));
            EXPECT_EQ("ENV-" + str(ret), str(envid));
            vorl::queue::close_message_file(c_, true);  // done with it
            vorl::queue::forget_message_file(c_);
        }
        EXPECT_EQ(got, want);
        EXPECT_FALSE(fs::exists(bogus));
        EXPECT_FALSE(fs::exists(empty));
        std::set<std::string> messages;
        for (const std::string &m : operators.drain()) messages.insert(m.substr(m.find('>') + 1));
        EXPECT_EQ(messages, (std::set<std::string>{
                                "%VORL-W-EMPTYINVALIDFILE, Deleting empty/invalid message file " + bogus,
                                "%VORL-W-EMPTYINVALIDFILE, Deleting empty/invalid message file " + empty}));
        quc_deend(&c_);
    }
}

TEST_F(Take, DefaultFormsCreateTheDefaultContext) {
    const std::string path = place(good("d@example.org"));
    EXPECT_EQ(qu_deinit("l"), 9);
    ASSERT_NE(qu_context_default, nullptr);
    vstring name{}, ret{}, envid{};
    ASSERT_EQ(qu_rfile(&name, &ret, &envid), 9);
    EXPECT_EQ(str(name), path);
    vstring original{}, address{};
    EXPECT_EQ(qu_radr(&original, &address), 96);
    EXPECT_EQ(str(address), "r@example.com");
    EXPECT_EQ(qu_get_encoding(), QU_ENCODING_NONE);
    EXPECT_EQ(qu_deend(), 9);
    EXPECT_EQ(qu_context_default, nullptr);
    // quc_deinit on an existing context only changes its channel.
    quc_deinit(&c_, "l");
    qu_context *before = c_;
    quc_deinit(&c_, "tcp_local");
    EXPECT_EQ(c_, before);
    EXPECT_EQ(std::string(c_->qu_cache_channel, 9), "tcp_local");
}

TEST_F(Take, ALockedFileGives170AndTheScanMovesOn) {
    for (bool map : {true, false}) {
        SCOPED_TRACE(map ? "mapped" : "stream");
        set_map(map);
        const std::string locked = place(good("locked@example.org"));
        Locker locker(locked);
        ASSERT_TRUE(locker.ready());
        ASSERT_EQ(open(locked), 170);
        EXPECT_EQ(c_->qu_local_reply.rp_val, 170);
        EXPECT_EQ(str(c_->qu_local_reply.rp_line), "cannot open message file");
        EXPECT_EQ(c_->qu_entry_info.filename.length, 0);
        EXPECT_TRUE(fs::exists(locked));

        const std::string free_one = place(good("free@example.org"));
        quc_deinit(&c_, "l");
        vstring name{}, ret{}, envid{};
        ASSERT_EQ(quc_rfile(c_, &name, &ret, &envid), 9);
        EXPECT_EQ(str(name), free_one);
        vorl::queue::close_message_file(c_, true);
        vorl::queue::forget_message_file(c_);
        EXPECT_EQ(quc_rfile(c_, &name, &ret, &envid), 139);
        locker.stop();
        EXPECT_EQ(open(locked), 9);
        quc_deend(&c_);
        fs::remove(locked);
    }
}

// Two channel programs working one queue: each file is taken once.
TEST_F(Take, TwoProgramsNeverTakeOneFile) {
    constexpr int kFiles = 60;
    std::set<std::string> all;
    for (int i = 0; i < kFiles; ++i) all.insert(place(good("m" + std::to_string(i) + "@example.org")));
    const std::string out[2] = {inst_.tmp() + "/taken0", inst_.tmp() + "/taken1"};
    pid_t pids[2];
    for (int k = 0; k < 2; ++k) {
        pids[k] = fork();
        if (pids[k] == 0) {
            set_map(k == 0);
            qu_context *c = nullptr;
            quc_deinit(&c, "l");
            std::ofstream taken(out[k]);
            vstring name{}, ret{}, envid{};
            while (quc_rfile(c, &name, &ret, &envid) == 9) {
                taken << str(name) << "\n" << std::flush;
                vorl::queue::close_message_file(c, true);
                vorl::queue::forget_message_file(c);
            }
            _exit(0);
        }
    }
    for (pid_t p : pids) {
        int status = -1;
        waitpid(p, &status, 0);
        EXPECT_EQ(status, 0);
    }
    std::vector<std::string> taken;
    for (const std::string &f : out) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);) taken.push_back(line);
    }
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end()) << "a file was taken twice";
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()), all);
}

TEST_F(Take, BogusFilesAreDeletedOrKeptUnderDebugging) {
    const std::string fixtures = vorl::test::kMsgFixtures + "bad/";
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"no semicolon", vorl::test::slurp(fixtures + "no_semicolon.bad")},
        {"no return address", vorl::test::slurp(fixtures + "no_return.bad")},
        {"cut in the envelope", "t;1\r\nu;jdoe\r\nc;tcp_lo"},
        {"a one-character line", "t;1\r\nu\r\nm;a@example.org\r\n"},
    };
    for (bool debug : {false, true})
        for (bool map : {true, false})
            for (const Case &k : cases) {
                SCOPED_TRACE(std::string(k.what) + (map ? " mapped" : " stream") + (debug ? " debug" : ""));
                set_map(map);
                qu_set_debug(debug ? TRUE : FALSE);
                OperatorCatcher operators;
                vorl::test::debug_capture trace;
                const std::string path = place(k.bytes);
                ASSERT_EQ(open(path), 201);
                EXPECT_EQ(c_->qu_local_reply.rp_val, 201);
                EXPECT_EQ(str(c_->qu_local_reply.rp_line), "message file is empty/bogus");
                EXPECT_TRUE(c_->qu_eof_flag);
                EXPECT_EQ(c_->qu_entry_info.filename.length, 0);
                EXPECT_EQ(fs::exists(path), debug);
                const auto m = operators.next();
                ASSERT_TRUE(m.has_value());
                EXPECT_EQ(m->substr(m->find('>') + 1),
                          std::string("%VORL-W-EMPTYINVALIDFILE, ") +
                              (debug ? "RETAINING empty/invalid message file " : "Deleting empty/invalid message file ") +
                              path);
                EXPECT_EQ(trace.text().find("  Leaving empty/bogus message file.") != std::string::npos, debug);
                qu_set_debug(FALSE);
            }
}

// A file whose recipient list meets the end of the file is deleted at
// once; every later call finds no file and touches nothing.
TEST_F(Take, AnEndOfFileAmongTheRecipientsDeletesTheFile) {
    for (bool map : {true, false})
        for (int way = 0; way < 4; ++way) {
            SCOPED_TRACE(std::to_string(way) + (map ? " mapped" : " stream"));
            set_map(map);
            OperatorCatcher operators;
            const std::string path = place(crlf({"t;1", "u;jdoe", "c;l", "m;a@example.org", "a@example.com",
                                                 "d;284", "b@example.com"}));
            ASSERT_EQ(open(path), 9);
            bigvstring line;
            da_flags flags = 0;
            char *text = nullptr;
            int32_t length = -1;
            switch (way) {
            case 0: {
                vstring o{}, a{};
                EXPECT_EQ(quc_radr(c_, &o, &a), 96);
                EXPECT_EQ(quc_radr(c_, &o, &a), 97);
                EXPECT_EQ(quc_radr(c_, &o, &a), 201);
                break;
            }
            case 1: EXPECT_EQ(quc_rtxt(c_, &line, &flags), 139); break;
            case 2: EXPECT_EQ(quc_rptr(c_, &text, &length), 201); break;
            default: EXPECT_EQ(quc_rbtxt(c_), 201); break;
            }
            EXPECT_FALSE(fs::exists(path));
            EXPECT_EQ(c_->qu_entry_info.filename.length, 0);
            EXPECT_EQ(c_->qu_msgfile, nullptr);
            EXPECT_EQ(c_->qu_map_handle, nullptr);
            EXPECT_EQ(str(c_->qu_local_reply.rp_line), "Message file is empty");
            const auto m = operators.next();
            ASSERT_TRUE(m.has_value());
            EXPECT_EQ(m->substr(m->find('>') + 1), "%VORL-W-EMPTYFILE, Deleting empty message file " + path);
            // Both recipients were queued before the end came.
            int entries = 0;
            for (const log_entry_type *e = c_->qu_log_entries; e != nullptr; e = e->next) ++entries;
            EXPECT_EQ(entries, 2);
            vstring o{}, a{};
            EXPECT_EQ(quc_radr(c_, &o, &a), 139);
            EXPECT_EQ(quc_rtxt(c_, &line, &flags), 139);
            EXPECT_EQ(quc_rptr(c_, &text, &length), 201);
            EXPECT_EQ(quc_rbtxt(c_), 201);
            vstring when{};
            bigvstring why{};
            EXPECT_EQ(quc_rreason(c_, &when, &why), 139);
            EXPECT_TRUE(operators.drain().empty());
        }
}

TEST_F(Take, TraceLines) {
    for (bool map : {true, false}) {
        SCOPED_TRACE(map ? "mapped" : "stream");
        set_map(map);
        qu_set_debug(TRUE);
        vorl::test::debug_capture trace;
        const std::string path = place(crlf({"t;1798000000", "u;jdoe", "c;tcp_local", "v;TAG", "i;ENV-1",
                                             "m;s@example.org", "d;284", "r@example.com", kBoundary, "Subject: s",
                                             "", "body", kBoundary}));
        ASSERT_EQ(open(path), 9);
        vstring o{}, a{};
        EXPECT_EQ(quc_radr(c_, &o, &a), 97);
        bigvstring line;
        da_flags flags = 0;
        while (quc_rtxt(c_, &line, &flags) == 9) {
        }
        quc_deend(&c_);
        qu_set_debug(FALSE);
        const std::string text = trace.text();
        std::vector<std::string> want = {
            "quc_rinit called.\n", "  File's channel name is l" + std::string(31, ' ') + ".\n",
            "  qu_logging flag set  TRUE.\n", "  Opening message file \"" + path + "\"\n",
            "Envelope line: t;1798000000\n", "  Conversion is \"TAG\"\n", "  Return address is \"s@example.org\"\n",
            "  Envelope ID is \"ENV-1\"\n", "  Message time = 1798000000\n", "quc_radr called.\n",
            "  Next address is \"r@example.com\"\n", "  Success delivery report required for this address.",
            "quc_rtxt called.\n", "  Return message text line containing 11 characters.\n",
            "  End of message found.\n", "qu_dend called.\n", "  Closing/unmapping queue file.\n"};
        if (map) want.push_back(" File " + path + " successfully mapped at address 0x");
        for (const std::string &w : want) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
    }
}

TEST(DequeueMessageType, ByName) {
    struct Case {
        const char *name;
        int32_t type;
    } cases[] = {{"/q/g3_to_fax/ZZ01.00", 0}, {"/q/G3_TO_FAX_x/ZZ01.00", 0}, {"/q/X40084_out/ZZ01.00", 2},
                 {"/q/x400_out/ZZ01.00", 3}, {"/q/x40088_out/ZZ01.00", 1}, {"/q/l/ZZ01.00", 1}};
    for (const Case &k : cases) {
        const vstring name = vs(k.name);
        EXPECT_EQ(qu_message_type(&name), k.type) << k.name;
    }
}

TEST(DequeueSizes, TheImageWriterGetsTheRecordSizes) {
    mm_size_array sizes{};
    mm_set_size_array(&sizes);
    EXPECT_EQ(sizes.sz_qu_context, static_cast<int32_t>(sizeof(qu_context)));
    EXPECT_EQ(sizes.sz_qu_message_queue_entry, static_cast<int32_t>(sizeof(qu_message_queue_entry)));
}

// ---- the job controller's cache names a file that is gone ----

class TakeFromJobController : public DequeueSite {
  protected:
    void SetUp() override {
        DequeueSite::SetUp();
        peer_ = std::make_unique<vorl::test::JbcPeer>(inst_, std::vector<std::string>{"l"});
        os_environment.queue_cache_mode = 2;
    }
    std::vector<std::string> commands(char letter) const {
        std::vector<std::string> out;
        for (const std::string &l : peer_->received())
            if (!l.empty() && l[0] == letter && l.size() > 1 && l[1] == ':') out.push_back(l);
        return out;
    }
    std::unique_ptr<vorl::test::JbcPeer> peer_;
};

#define REQUIRE_JOB_CONTROLLER() VORL_REQUIRE_PEER(peer_->started(), peer_->why())

TEST_F(TakeFromJobController, AFileFoundUnderAnotherCountdownIsRenamedInTheCache) {
    REQUIRE_JOB_CONTROLLER();
    const std::string found = place(good("x@example.org"), "ZY");
    const std::string found_name = fs::path(found).filename().string();
    const std::string stale = "ZZ" + found_name.substr(2);
    ASSERT_TRUE(peer_->control("reply F:-1:" + stale + ":N:1:o:3:10:0:0:0:0"));
    quc_deinit(&c_, "l");
    vstring name{}, ret{}, envid{};
    EXPECT_EQ(quc_rfile(c_, &name, &ret, &envid), 139);  // the peer's own cache is empty
    const std::vector<std::string> renames = commands('R');
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].rfind("R:l:" + stale + ":" + found_name + ":", 0), 0u) << renames[0];
    EXPECT_TRUE(commands('D').empty());
    EXPECT_TRUE(fs::exists(found));
}

TEST_F(TakeFromJobController, TheSameNameTwiceRunningEndsTheQueue) {
    REQUIRE_JOB_CONTROLLER();
    const std::string reply = "reply F:-1:ZZ00000000000099.00:N:1:o:3:10:0:0:0:0";
    ASSERT_TRUE(peer_->control(reply));
    ASSERT_TRUE(peer_->control(reply));
    ASSERT_TRUE(peer_->control(reply));
    quc_deinit(&c_, "l");
    vstring name{}, ret{}, envid{};
    EXPECT_EQ(quc_rfile(c_, &name, &ret, &envid), 139);
    EXPECT_EQ(commands('F').size(), 2u);
    EXPECT_TRUE(commands('R').empty());
}

// A missing file that is nowhere else: one process in eight (by its id)
// deletes the cache entry, the others leave it.
TEST_F(TakeFromJobController, AMissingFileLeavesTheCacheToOneProcessInEight) {
    REQUIRE_JOB_CONTROLLER();
    for (bool deleter : {true, false}) {
        SCOPED_TRACE(deleter ? "process id a multiple of 8" : "other process id");
        const std::string stale = std::string("ZZ0000000000009") + (deleter ? "8" : "7") + ".00";
        ASSERT_TRUE(peer_->control("reply F:-1:" + stale + ":N:1:o:3:10:0:0:0:0"));
        for (int tries = 0; tries < 200; ++tries) {
            const pid_t p = fork();
            if (p == 0) {
                if ((getpid() % 8 == 0) != deleter) _exit(3);
                qu_context *c = nullptr;
                quc_deinit(&c, "l");
                vstring name{}, ret{}, envid{};
                _exit(quc_rfile(c, &name, &ret, &envid) == 139 ? 0 : 1);
            }
            int status = -1;
            waitpid(p, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) == 3) continue;
            ASSERT_EQ(WEXITSTATUS(status), 0);
            break;
        }
        bool deleted = false;
        for (const std::string &d : commands('D')) deleted = deleted || d == "D:l:-1:" + stale;
        EXPECT_EQ(deleted, deleter);
    }
}

// ---- the files of a real submission ----

class TakeSubmitted : public DequeueSite {
  protected:
    void SetUp() override {
        DequeueSite::SetUp();
        channels_.get("l")->validatelocal = 0;
    }
    void TearDown() override {
        mmc_sbend(&m_);
        channels_.restore();
        DequeueSite::TearDown();
    }
    void submit(const std::vector<std::string> &to, const std::string &text) {
        ASSERT_EQ(vorl::test::submission_begin(&m_), RP_OK);
        rp_bufstruct r{};
        for (const std::string &address : to) ASSERT_EQ(vorl::test::submission_to(m_, address, &r), RP_OK);
        ASSERT_EQ(vorl::test::submission_text(m_, text), RP_OK);
        rp_replyval result = 0;
        vorl::test::submission_end(m_, &result);
        ASSERT_EQ(result, RP_OK);
        mmc_sbend(&m_);
    }
    mm_context *m_ = nullptr;
    SavedChannels channels_;
};

TEST_F(TakeSubmitted, FilesOfASubmissionReadAsTheReaderReadsThem) {
    submit({"alice@site-a.example", "bob@site-a.example", "someone@remote.example"},
           "From: sender@site-a.example\nTo: alice@site-a.example\nSubject: hello\n"
           "Date: Mon, 28 Dec 2026 10:00:00 +0000\nMessage-ID: <m1@site-a.example>\n\nbody line 1\nbody line 2\n");
    const std::vector<std::string> files = vorl::test::msgfile_names(inst_.queue());
    ASSERT_FALSE(files.empty());
    for (bool map : {true, false})
        for (const std::string &path : files) {
            SCOPED_TRACE(path + (map ? " mapped" : " stream"));
            set_map(map);
            ASSERT_EQ(open(path), 9);
            const std::string reading = vorl::test::read_whole(c_);
            EXPECT_EQ(vorl::test::compare_with_reader(path, reading, map ? "mapped" : "stream"), "") << reading;
            ASSERT_EQ(open(path), 9);
            vorl::test::email_check(c_, map);
            EXPECT_EQ(str(c_->qu_message_id), "<m1@site-a.example>");
        }
}

}  // namespace
