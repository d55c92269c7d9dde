// queue_cache_scan_test.cc - taking a channel's files from the queue
// directory scan (queue cache mode 1).
//
// The order files leave the batch in is checked against
// tests/peers/queue_order_model.py, written from the ordering rules alone:
// it lists the channel's directory with find(1) (directory order, depth
// first, the order the scan reads) and plays the 200-entry batch.  A
// file's creation time is the clock at the moment the scan read it, which
// the test cannot fix; the model takes each file's creation second from
// the time text it was handed out with, and checks that these seconds
// never go back in the order of the scan, so the earlier-first and
// same-second rules are checked without the test depending on how many
// seconds the scan took.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "queue/queue_cache_internal.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/search.h"
#include "vorl/queue_cache.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::debug_capture;
using vorl::test::Installation;
using vorl::test::run_command;
using vorl::test::TempDir;
using vorl::test::vs;

// VORL_SOURCE_DIR is joined to the path at compile time, so it must be a string literal. The
// script is then found whatever directory the test runs in.
const std::string model_script = VORL_SOURCE_DIR "/tests/peers/queue_order_model.py";

std::string text(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string &haystack, const std::string &needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Adds n blanks and cuts at n, so the result has exactly n characters: "l" with n = 32 becomes one
// letter and 31 blanks, and a longer text is cut short. The library's fixed-width arguments are
// built this way.
std::string padded(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

// One file handed out.
struct Got {
    // 9 means that a file was handed out. With any other code the text fields below stay empty.
    int32_t rc = 0;
    std::string path, username, system, creation, expiry, deferred, last_try;
    int32_t recipients = -1, priority = -1;
};

struct Options {
    std::string username;
    bool service_all = false;
    bool service_user = false;
    // Far above the 500 files of the largest test, so the limit plays a part only where a case
    // sets it.
    int32_t maxfiles = 100000;
};

// One iteration of a channel; the context is freed when the object goes.
class Iteration {
  public:
    // Also runs after an iteration has ended by itself, when the library has already set ctx to
    // null.
    ~Iteration() { os_qu_free_outbound(&ctx); }
    // May be called again on the same object. The library then receives the existing context
    // instead of a null pointer.
    void init(const std::string &channel, const Options &o = {}) {
        const std::string chan = padded(channel, 32), user = padded(o.username, 36);
        const int32_t magic[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        os_qu_init_outbound(&ctx, chan.c_str(), user.c_str(), o.service_all, FALSE, o.service_user, o.maxfiles,
                            magic, nullptr);
    }
    Got get() {
        Got g;
        vstring filename{}, username{}, system{};
        // These buffers start uninitialised and the time texts carry no terminator. They are
        // therefore read only after a return code of 9, and with an explicit length of 23.
        char creation[23], expiry[23], deferred[23], last_try[23];
        message_information info{};
        g.rc = os_qu_get_outbound(&ctx, &filename, &username, &system, creation, expiry, deferred, last_try,
                                  &g.recipients, &g.priority, nullptr, &info);
        if (g.rc != 9) return g;
        g.path = text(filename);
        g.username = text(username);
        g.system = text(system);
        g.creation.assign(creation, 23);
        g.expiry.assign(expiry, 23);
        g.deferred.assign(deferred, 23);
        g.last_try.assign(last_try, 23);
        return g;
    }
    // The paths of every file until the iteration ends.
    std::vector<std::string> drain() {
        std::vector<std::string> paths;
        // ctx is tested before every call because the call that ends an iteration sets it to null.
        // Draining an iteration that is already over gives an empty list.
        for (Got g; ctx != nullptr && (g = get()).rc == 9;) paths.push_back(g.path);
        return paths;
    }
    // Open to the tests so that they can see whether the library has freed the context, and can
    // fill its sort buffer directly.
    os_queue_cache_context *ctx = nullptr;
};

// One installation per process: the queue prefix is translated once.
const Installation &installation() { return vorl::test::process_installation(); }

class QueueCacheScan : public ::testing::Test {
  protected:
    void SetUp() override {
        queue_ = installation().queue() + "/";
        os_environment.queue_cache_mode = 1;
        // Many checks look for trace lines, and those that expect a line to be absent would prove
        // nothing with tracing off.
        os_environment.debug = TRUE;
        // A filter inherited from the environment the test program was started in would silently
        // drop files.
        for (const char *v : {"VORL_SINCE", "VORL_PRIORITY_RANGE", "VORL_FILE_NAME_FILTER", "VORL_SYSTEM_NAME_FILTER"})
            unsetenv(v);
    }
    void TearDown() override {
        // The open directory scan belongs to the process and not to one context, so it is closed
        // here before another test can meet it.
        os_qu_close_dir();
        os_environment.debug = FALSE;
    }

    // A message file below the channel's directory; its path.
    std::string file(const std::string &channel, const std::string &relative) {
        // The relative name may include a subdirectory such as "000/", which is created on demand.
        // The stream is a temporary, so the file is written and closed before the path is
        // returned.
        const std::string path = queue_ + channel + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "x";
        return path;
    }

    // Fourteen characters, which with the two in front and an ending such as ".00" make a
    // 19-character message file name. Nothing here checks for repeats; the caller's file count
    // would expose one.
    static std::string unique_name(std::mt19937 &rng) {
        static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        std::string s;
        for (int i = 0; i < 14; ++i) s += digits[rng() % 36];
        return s;
    }

    std::string queue_;
    debug_capture trace_;
};

TEST_F(QueueCacheScan, FilesLeaveTheBatchInTheOrderOfTheModel) {
    // With a fixed seed mt19937 gives the same sequence on each run, so a wrong order can be
    // reproduced with the same names.
    std::mt19937 rng(42);
    // The first two characters of a name carry its attempt count, so files that share a creation
    // second still differ in a sort key.
    const char *attempts[] = {"ZZ", "ZX", "ZY", "Z0", "YZ"};
    std::set<std::string> made;
    for (int i = 0; i < 500; ++i) {
        // 300 files lie directly in the channel's directory, 100 in 000 and 100 in 017. That is
        // more than one batch of 200 and makes the scan descend into subdirectories. The total of
        // 500 expected below holds only if the directory has no other files.
        const std::string dir = i < 300 ? "" : (i < 400 ? "000/" : "017/");
        const std::string name = std::string(attempts[rng() % 5]) + unique_name(rng) + (i % 2 ? ".00" : ".1A");
        made.insert(file("tcp_local", dir + name));
    }

    Iteration it;
    it.init("tcp_local");
    std::vector<Got> got;
    for (;;) {
        Got g = it.get();
        if (g.rc != 9) {
            EXPECT_EQ(g.rc, 201);
            break;
        }
        // The first call reads 200 files, each later one the next file.
        const size_t read = count_of(trace_.text(), "Returning entry for file ");
        // The trace keeps growing, so this is the total read so far. After 300 files have been
        // handed out the total is 200 + 300 = 500; from call 301 on it stays there while the batch
        // drains.
        ASSERT_EQ(read, std::min<size_t>(200 + got.size(), 500)) << "call " << got.size() + 1;
        got.push_back(g);
    }
    EXPECT_EQ(it.ctx, nullptr);
    ASSERT_EQ(got.size(), 500u);

    // A scan sees only directory entries, so what the job controller would know comes back as
    // blanks, empty texts and zero recipients. Every file gets priority 3, which the filter cases
    // further down rely on.
    const std::string blanks(23, ' ');
    TempDir tmp;
    std::ofstream creations(tmp.file("creations"));
    std::set<std::string> handed;
    for (const Got &g : got) {
        handed.insert(g.path);
        creations << g.path << "\t" << g.creation << "\n";
        EXPECT_EQ(g.expiry, blanks);
        EXPECT_EQ(g.deferred, blanks);
        EXPECT_EQ(g.last_try, blanks);
        EXPECT_EQ(g.username, "");
        EXPECT_EQ(g.system, "");
        EXPECT_EQ(g.recipients, 0);
        EXPECT_EQ(g.priority, 3);
    }
    // Closed before the model starts, so that everything buffered is in the file it reads.
    creations.close();
    // Together with the count of 500 this shows that no file was lost and none came twice.
    EXPECT_EQ(handed, made);

    int status = -1;
    std::istringstream out(run_command("python3 '" + model_script + "' scan '" + queue_ + "' '" + queue_ +
                                           "tcp_local' '" + tmp.file("creations") + "'",
                                       &status));
    ASSERT_EQ(status, 0);
    std::vector<std::string> expected;
    for (std::string line; std::getline(out, line);) expected.push_back(line);
    ASSERT_EQ(expected.size(), got.size());
    // Stops at the first difference, since one misplaced file would shift all those after it.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].path, expected[i]) << "file " << i + 1;
}

// The keys a scan cannot vary (channel, qclass, priority, recipient
// system) order the batch as the model says.
TEST_F(QueueCacheScan, EveryKeyOrdersTheBatchAsTheModelSays) {
    // Most rows differ from the second one, apart from the name, in a single key. The rows with
    // names ending in D, J and K change several at once, for example a lower attempt count with a
    // higher priority, so the precedence between keys is tested as well.
    struct Entry {
        const char *channel;
        int32_t qclass;
        const char *name;
        int16_t priority;
        const char *system;
        int32_t creation;
    } entries[] = {
        {"l", 1, "ZZAAAAAAAAAAAAAA.00", 3, "", 100},       {"tcp_local", 1, "ZZAAAAAAAAAAAAAB.00", 3, "", 100},
        {"tcp_local", 0, "ZZAAAAAAAAAAAAAC.00", 3, "", 100}, {"tcp_local", 1, "ZXAAAAAAAAAAAAAD.00", 9, "", 100},
        {"tcp_local", 1, "ZZAAAAAAAAAAAAAE.00", -2, "", 100}, {"tcp_local", 1, "ZZAAAAAAAAAAAAAF.00", 5, "", 100},
        {"tcp_local", 1, "ZZAAAAAAAAAAAAAG.00", 3, "b.example", 100},
        {"tcp_local", 1, "ZZAAAAAAAAAAAAAH.00", 3, "a.example", 100},
        {"tcp_local", 1, "ZZAAAAAAAAAAAAAI.00", 3, "", 50},  {"tcp_local", 1, "ZZAAAAAAAAAAAAA0.00", 3, "", 100},
        {"tcp_local", 1, "ZYAAAAAAAAAAAAAJ.00", 3, "", 10},  {"l", 0, "ZZAAAAAAAAAAAAAK.00", 7, "", 100},
    };
    os_environment.queue_cache_mode = 0;  // a context with no scan behind it
    Iteration it;
    it.init("tcp_local");
    ASSERT_NE(it.ctx, nullptr);
    os_queue_cache_context *ctx = it.ctx;
    TempDir tmp;
    std::ofstream lines(tmp.file("entries"));
    for (const Entry &e : entries) {
        // sort_reference holds record numbers that start at 1, hence the - 1. The element at index
        // sort_count is the first one not in use, and it names the free record to fill.
        os_queue_cache_sort_buffer_rec &rec = ctx->sort_buffer[ctx->sort_reference[ctx->sort_count] - 1];
        rec = {};
        // The record's texts are fixed-width and blank-padded without a terminator, so exactly the
        // field width is copied.
        memcpy(rec.entry_.channel, padded(e.channel, 32).data(), 32);
        memcpy(rec.entry_.filename, padded(e.name, 34).data(), 34);
        memcpy(rec.entry_.recipient_system, padded(e.system, 40).data(), 40);
        rec.entry_.priority = e.priority;
        rec.creation_time = e.creation;
        rec.qclass = e.qclass;
        rec.retries = vorl::queue_cache::retries_of(e.name);
        // The record is complete and counted before insert_entry runs, because that call gets only
        // the context and has to find the new entry through it.
        ++ctx->sort_count;
        vorl::queue_cache::insert_entry(ctx);
        // One JSON object per line. The texts are written without escaping, so names in the table
        // must not contain quotes or backslashes.
        lines << "{\"channel\":\"" << e.channel << "\",\"qclass\":" << e.qclass << ",\"name\":\"" << e.name
              << "\",\"priority\":" << e.priority << ",\"system\":\"" << e.system << "\",\"creation\":" << e.creation
              << "}\n";
    }
    lines.close();
    std::string order;
    // The batch is emptied from its end, so reading the references from sort_count down to 1 gives
    // the order of leaving. The 19 characters are the name without the padding of its 34-wide
    // field.
    for (int32_t p = ctx->sort_count; p >= 1; --p)
        order += std::string(ctx->sort_buffer[ctx->sort_reference[p - 1] - 1].entry_.filename, 19) + "\n";
    int status = -1;
    EXPECT_EQ(order, run_command("python3 '" + model_script + "' entries '" + tmp.file("entries") + "'", &status));
    EXPECT_EQ(status, 0);
}

TEST_F(QueueCacheScan, EnvironmentFiltersDecideWhatIsHandedOut) {
    const std::string zz1 = file("tcp_local", "ZZ00000000000001.00");
    const std::string zz2 = file("tcp_local", "000/ZZ00000000000002.00");
    const std::string zx = file("tcp_local", "ZX00000000000003.00"), old = file("tcp_local", "ZZ00000000000004.00");
    // 1000000000 seconds falls in September 2001, before the 2010 limit of the since cases, while
    // the other three files keep their present time.
    struct timeval in_2001[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(old.c_str(), in_2001), 0);
    const std::set<std::string> all = {zz1, zz2, zx, old};
    // Scanned files have priority 3. "5,10" and a lone "4", which sets only the minimum, therefore
    // drop them all, while "-5 2%11" ends at binary 11 = 3 and just keeps them. "x,2" is given up
    // at the x; had the 2 counted as maximum, nothing would be left. The file name filter loses
    // its directory part and ignores case. A system name filter drops nothing here, where the
    // files have no recipient system.
    struct Case {
        const char *variable, *value;
        bool service_all;
        std::set<std::string> expected;
        const char *trace;
    } cases[] = {
        {nullptr, nullptr, false, all, nullptr},
        {"VORL_PRIORITY_RANGE", "5,10", false, {}, "3: Priority parameter check failed -- entry ignored."},
        {"VORL_PRIORITY_RANGE", "0:5", false, all, nullptr},
        {"VORL_PRIORITY_RANGE", "-5 2%11", false, all, nullptr},
        {"VORL_PRIORITY_RANGE", "4", false, {}, nullptr},
        {"VORL_PRIORITY_RANGE", "x,2", false, all, nullptr},
        {"VORL_FILE_NAME_FILTER", "/some/where/zx*", false, {zx}, "did not match file name filter"},
        {"VORL_SYSTEM_NAME_FILTER", "nowhere.example", false, all, nullptr},
        {"VORL_SINCE", "1-JAN-2010:00:00", false, {zz1, zz2, zx}, nullptr},
        {"VORL_SINCE", "1-JAN-2010 00:00:00 \t", false, {zz1, zz2, zx}, nullptr},
        {"VORL_SINCE", "1-JAN-2010:00:00", true, all, "The service_all keyword overrides the since parameter."},
        {"VORL_SINCE", "10:00 1-JAN-2010", false, all, "Since parameter illegal and ignored."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.variable ? c.variable : "(none)") + "=" + (c.value ? c.value : ""));
        if (c.variable) setenv(c.variable, c.value, 1);
        Iteration it;
        Options o;
        o.service_all = c.service_all;
        it.init("tcp_local", o);
        const std::vector<std::string> paths = it.drain();
        EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), c.expected);
        // A set hides repeats, so the number of paths is compared too.
        EXPECT_EQ(paths.size(), c.expected.size());
        // The trace is not cleared between cases, so each expected text must be one that no
        // earlier case produces.
        if (c.trace) {
            EXPECT_NE(trace_.text().find(c.trace), std::string::npos);
        }
        // The checks above do not abort the test, so this line is reached even after a failure and
        // the next case starts without the variable.
        if (c.variable) unsetenv(c.variable);
    }
}

TEST(QueueCacheFilters, ParsersReadTheirValues) {
    using namespace vorl::queue_cache;
    // date(1) reads the text as local time, so the expected seconds fit whatever time zone the
    // test runs in, and they do not come from the library's own code.
    auto epoch = [](const char *local) {
        const std::string seconds = vorl::test::shell_line(std::string("date -d '") + local + "' +%s");
        return static_cast<os_system_time>(std::stoll(seconds));
    };
    const os_system_time jan2020 = epoch("2020-01-01 10:20:30"), midnight = epoch("2020-01-01 00:00:00");
    // The date may be followed by a colon or a blank, and without a time it means midnight. Text
    // after the seconds is passed over. An overridden value is still parsed, but the filter stays
    // off. A value of blanks and tabs counts as unset, not as illegal.
    struct SinceCase {
        const char *value;
        bool service_all;
        bool on;
        os_system_time since;
        SinceNote note;
    } since_cases[] = {
        {"1-JAN-2020:10:20:30", false, true, jan2020, SinceNote::none},
        {"1-JAN-2020 10:20:30 \t ", false, true, jan2020, SinceNote::none},
        {"1-JAN-2020", false, true, midnight, SinceNote::none},
        {"1-JAN-2020:10:20:30", true, false, jan2020, SinceNote::overridden},
        {"10:20 1-JAN-2020", false, false, 0, SinceNote::illegal},
        {"1-JAN-2020:10:20:30garbage after the first 23", false, true, jan2020, SinceNote::none},
        {"yesterday", false, false, 0, SinceNote::illegal},
        {" \t", false, false, 0, SinceNote::none},
        {nullptr, false, false, 0, SinceNote::none},
    };
    for (const auto &c : since_cases) {
        // The length travels separately, and a null value goes with length 0 because strlen must
        // not be given a null pointer.
        const SinceFilter f = parse_since(c.value, c.value ? strlen(c.value) : 0, c.service_all);
        EXPECT_EQ(f.on, c.on) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(f.since, c.since) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(f.note, c.note) << (c.value ? c.value : "(unset)");
    }
    // A missing or unreadable bound keeps its default of -1000 or 1000, so "5,x" still gives a
    // minimum of 5. A separator that is not accepted voids both bounds, as "5;10" shows.
    // Underscores inside a number are skipped and a base may stand before a percent sign: 16%1F is
    // 31.
    struct RangeCase {
        const char *value;
        int32_t min, max;
    } range_cases[] = {
        {"5,10", 5, 10},   {"0:5", 0, 5},      {"5 10", 5, 10},     {"5\t10", 5, 10},   {"-3", -3, 1000},
        {"1_0:16%1F", 10, 31}, {"x", -1000, 1000}, {"5,x", 5, 1000}, {"5;10", -1000, 1000}, {nullptr, -1000, 1000},
    };
    for (const auto &c : range_cases) {
        const PriorityRange r = parse_priority_range(c.value, c.value ? strlen(c.value) : 0);
        EXPECT_EQ(r.min, c.min) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(r.max, c.max) << (c.value ? c.value : "(unset)");
    }
    // Everything up to the last slash is dropped, so "dir/" leaves an empty filter, the same as an
    // unset value.
    struct NameCase {
        const char *value, *filter;
    } name_cases[] = {{"/a/b/ZZ*", "ZZ*"}, {"ZZ*", "ZZ*"}, {"dir/", ""}, {nullptr, ""}};
    for (const auto &c : name_cases) {
        // Not initialised, so the parser has to set the length even for a null value.
        vstring f;
        parse_file_name_filter(c.value, c.value ? strlen(c.value) : 0, &f);
        EXPECT_EQ(text(f), c.filter);
    }
}

// Iterations that end at the first call: the context is freed and the
// caller's pointer set to null.
TEST_F(QueueCacheScan, IterationsThatEndAtTheFirstCall) {
    // A file that could be handed out, so the 201 below cannot come from an empty directory.
    file("tcp_local", "ZZ00000000000001.00");
    // A scanned file has no user name, so asking for one user's files matches nothing. A limit of
    // 0 files is reached before the first. Mode 7 behaves like mode 0: a context is still created,
    // and the first call ends it.
    struct Case {
        int32_t mode;
        Options options;
        const char *trace;
    } cases[] = {
        {1, {"someone@example.org", false, true, 100}, "  Username mismatch -- entry ignored.."},
        {1, {"", false, false, 0}, "Maxfiles limit reached; no more entries will be returned."},
        {0, {}, "Cache not open; no entries to return."},
        {7, {}, "Cache not open; no entries to return."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trace);
        os_environment.queue_cache_mode = c.mode;
        Iteration it;
        it.init("tcp_local", c.options);
        ASSERT_NE(it.ctx, nullptr);
        EXPECT_EQ(it.get().rc, 201);
        EXPECT_EQ(it.ctx, nullptr);
        EXPECT_NE(trace_.text().find(c.trace), std::string::npos);
    }
    // Reaching the file limit also ends the scan.
    EXPECT_EQ(std::string(os_environment.channel_opened, 32), std::string(32, ' '));
    EXPECT_EQ(os_environment.queue_cache_ctx, nullptr);
}

// Two channels' contexts used alternately take the one scan over from each
// other; each restarts its scan when it gets it back, and a file renamed
// after it was handed out is not handed out again.
TEST_F(QueueCacheScan, ContextsAlternateAndNoFileIsHandedOutTwice) {
    std::vector<std::string> a_files, b_files;
    for (int i = 1; i <= 3; ++i) {
        a_files.push_back(file("alpha", "ZZ0000000000000" + std::to_string(i) + ".00"));
        b_files.push_back(file("beta", "ZZ0000000000001" + std::to_string(i) + ".00"));
    }
    Iteration a, b;
    a.init("alpha");
    const Got first = a.get();
    ASSERT_EQ(first.rc, 9);
    // A failed attempt renames the file: the attempt count goes down.
    const std::string renamed = fs::path(first.path).parent_path().string() + "/ZY" +
                                fs::path(first.path).filename().string().substr(2);
    // Renamed while the iteration is still under way. When alpha restarts its scan it meets the
    // same message under a name it has not yet handed out.
    fs::rename(first.path, renamed);

    b.init("beta");
    std::vector<std::string> a_got = {first.path}, b_got;
    // Four rounds are enough for both to finish: alpha has two files left and ends in the third
    // round, beta has three and ends in the fourth.
    for (int round = 0; round < 4; ++round) {
        // The pairs hold pointers, so the loop works on a and b themselves. A copied Iteration
        // would free the same context a second time.
        for (auto [it, into] : {std::pair{&a, &a_got}, std::pair{&b, &b_got}}) {
            if (it->ctx == nullptr) continue;
            Got g = it->get();
            if (g.rc == 9) into->push_back(g.path);
        }
    }
    EXPECT_EQ(a.ctx, nullptr);
    EXPECT_EQ(b.ctx, nullptr);
    // Only the contents matter here, not the order. Sorting keeps repeats, so equality means each
    // file came exactly once; the renamed file handed out again would show up as an extra ZY path.
    std::sort(a_got.begin(), a_got.end());
    std::sort(b_got.begin(), b_got.end());
    EXPECT_EQ(a_got, a_files);
    EXPECT_EQ(b_got, b_files);
    const std::string t = trace_.text();
    EXPECT_GE(count_of(t, "Closing down existing access to queue dir."), 4u);
    // The text names file 1, so the test also depends on that file being the first to leave
    // alpha's batch.
    EXPECT_GE(count_of(t, "ZY00000000000001.00: already handed out in this iteration -- entry ignored."), 1u);
}

// The caller's own initialisation starts a new iteration: what was handed
// out before may come again.
TEST_F(QueueCacheScan, CallersInitialisationForgetsWhatWasHandedOut) {
    const std::string path = file("alpha", "ZZ00000000000001.00");
    Iteration a;
    a.init("alpha");
    EXPECT_EQ(a.get().path, path);
    a.init("alpha");  // the same context, initialised by its caller
    // The file was neither renamed nor removed, so only the memory of the earlier iteration could
    // have held it back.
    EXPECT_EQ(a.drain(), std::vector<std::string>{path});
}

// In mode 1 adding, deleting and renaming tell nobody: a listener on the
// job controller's port sees no connection and nothing is traced as failed.
TEST_F(QueueCacheScan, AnnouncementsSendNothing) {
    // Non-blocking, so that the accept below returns at once when nobody has connected instead of
    // waiting for ever.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the system picks a free one, and getsockname reads it back
    // for the configuration.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    // Written before the first announcement, so that any attempt to reach the job controller would
    // arrive at this listener.
    installation().write_table("job_controller.cnf", "tcp_port=" + std::to_string(ntohs(addr.sin_port)) + "\n");

    const std::string path = file("tcp_local", "ZZ00000000000001.00");
    const vstring name = vs(path), renamed = vs(queue_ + "tcp_local/ZY00000000000001.00"), empty = vs(""),
                  owner = vs("someone@example.org");
    const std::string blanks(32, ' '), times(23, ' ');
    const message_information info{100, 0, 0};
    const shortvstring after{0, {}};
    os_mm_put_outbound(blanks.c_str(), &name, -2, &owner, &empty, 1, 3, times.c_str(), times.c_str(), nullptr,
                       &info, &after, nullptr);
    // Nothing is renamed or deleted on disk here; the calls only announce names.
    os_qu_change_outbound(nullptr, &name, &renamed, -1, -1, 0, nullptr);
    os_qu_delete_outbound(&name);

    // A loopback connection is completed by the system and waits in the listen queue, so one made
    // by any of the three calls above would still be found here. errno is checked before close,
    // which could change it.
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    close(listener);
    const std::string t = trace_.text();
    EXPECT_EQ(t.find("FAT_Add returned"), std::string::npos) << t;
    EXPECT_EQ(t.find("Cannot find matching record."), std::string::npos) << t;
    EXPECT_EQ(t.find("FAT_Reschedule returned"), std::string::npos) << t;
}

}  // namespace
