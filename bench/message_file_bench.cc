// message_file_bench.cc - message files written per second against SQLite
// and against a floor loop of the same system calls.
//
// Two messages: 4 KiB with one recipient and 100 KiB with a hundred, each
// with FSYNC on and off, from one thread and from eight.  Three sides:
//   vorl    the writer on a submission context per thread: a new name in
//           site-a's tcp_local queue (mmc_create_message), the envelope
//           and recipient lines (mmc_message_envelope_begin and
//           _recipient), the header and body lines (mmc_write_line), the
//           boundary lines, mmc_close_line and mmc_name_message, then
//           mmc_wkill for the next message;
//   sqlite  one database in WAL mode shared by the threads, each on its own
//           connection: one transaction per message inserting the bytes of
//           the file the writer made, synchronous=FULL with FSYNC on and
//           OFF without;
//   floor   the system calls the writer needs, made directly: open
//           O_EXCL|O_CREAT of a temporary, the bytes in blocks of
//           BUFFER_SIZE, fsync (FSYNC on), close, renameat2 with
//           RENAME_NOREPLACE, open and fsync of the directory (FSYNC on),
//           with names from a counter of its own.
// Every 64 messages a thread, with its clock stopped, removes what it
// wrote (files or rows), so the queue stays small on every side.  Files
// per second is the items_per_second counter; times are wall-clock.
//
// The writer's names come from the library's unique strings, of which a
// process makes at most 1,296 a second: with FSYNC off that, not the
// writing, is the writer's limit.

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_site.h"
#include "support/posix_mutexes.h"
#include "support/site_a.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCleanEvery = 64;
const std::string kBoundary = std::string("\x01\x01") + "Boundary_(ID_" + "q7Yd+2vLk0Rw9ZbXcE4/Tg" + ")";

struct Shape {
    const char *name;
    size_t bytes;
    int recipients;
};
const Shape kSmall = {"4k_1rcpt", 4096, 1};
const Shape kLarge = {"100k_100rcpt", 100 * 1024, 100};

// site-a laid out under a temporary root and started; removed at exit.
struct World {
    std::string root, error;
    const mm_channel *channel = nullptr;
    ~World() {
        if (!root.empty()) {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    }
};

World &world() {
    static World w;
    static const bool done = [] {
        vorl::test::posix_mutexes::plug();  // the threads share the library's caches
        w.error = vorl::bench::start_site_a("vorl-msgfile-bench", &w.root);
        if (!w.error.empty()) return true;
        for (int32_t i = 1; i <= mm_master_table->channel_table_use; ++i) {
            const mm_channel *ch = channel_index_to_ptr(i);
            if (strncmp(ch->chancode, "tcp_local ", 10) == 0) w.channel = ch;
        }
        if (w.channel == nullptr) w.error = "site-a has no tcp_local channel";
        fs::create_directories(w.root + "/queue/tcp_local");
        fs::create_directories(w.root + "/floor");
        return true;
    }();
    (void)done;
    return w;
}

// ---- the message ----

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The recipients of one message, as nodes of the context's kind.
struct Recipients {
    std::vector<vstringl> strings;
    std::vector<mm_address> nodes;
    explicit Recipients(int n) : strings(static_cast<size_t>(n)), nodes(static_cast<size_t>(n)) {
        for (int i = 0; i < n; ++i) {
            const std::string a = "recipient" + std::to_string(i) + "@example.com";
            strings[i] = vstringl{};
            initstring(&strings[i].val, a.data(), static_cast<int32_t>(a.size()));
            nodes[i] = mm_address{};
            nodes[i].val = {&strings[i], 0, strings[i].val.length};
            nodes[i].delivery_receipt = MM_RECEIPT_DEFAULT;
        }
    }
};

// The text after the envelope: boundary, header, empty line, body lines
// of 76 characters up to about bytes in all, boundary.
std::vector<std::string> text_lines(size_t bytes) {
    std::vector<std::string> lines = {
        kBoundary,
        "Received: from mail.example.org by tcp_local.site-a.example; Thu, 1 Jan 2026 00:00:00 +0000",
        "Date: Thu, 1 Jan 2026 00:00:00 +0000",
        "From: sender@example.org",
        "To: recipient0@example.com",
        "Subject: a message for the benchmark",
        "Message-id: <bench@example.org>",
        "",
    };
    size_t n = 0;
    for (const std::string &l : lines) n += l.size() + 2;
    for (int k = 0; n + 78 + kBoundary.size() + 2 <= bytes; ++k, n += 78)
        lines.push_back(std::string(76, static_cast<char>('a' + k % 26)));
    lines.push_back(kBoundary);
    return lines;
}

void prepare(mm_context *c, const World &w) {
    c->mm_source_channel = const_cast<mm_channel *>(w.channel);
    c->mm_real_channel = const_cast<mm_channel *>(w.channel);
    c->mm_destination_channel = const_cast<mm_channel *>(w.channel);
    initstrings(&c->mm_return_address, "sender@example.org");
    initstrings(&c->mm_username, "bench");
    initstrings(&c->mm_message_id, "<bench@example.org>");
    initstrings(&c->mm_new_envelope_id, "0TQR0048K7QIUS@site-a.example");
}

// One message file through the writer; its name, empty on failure.
std::string write_message(mm_context *c, const World &w, Recipients &r, const std::vector<std::string> &text) {
    int32_t sub = 0, e1 = 0, e2 = 0;
    prepare(c, w);
    if (!mmc_create_message(c, w.channel, FALSE, 8, &sub, &e1, &e2)) return "";
    mmc_message_envelope_begin(c, &r.nodes[0]);
    int32_t receipt = MM_RECEIPT_DEFAULT, flags = 0;
    vstring address{}, to{}, orig_to{};
    for (mm_address &a : r.nodes) {
        mmc_message_envelope_recipient(c, &a, receipt, flags, &address, &to, &orig_to);
        receipt = a.delivery_receipt;
        flags = a.delivery_flags;
    }
    for (const std::string &l : text) mmc_write_line(c, MM_FILE_BUFFER, l.data(), static_cast<int32_t>(l.size()), 0);
    mmc_close_line(c, MM_FILE_BUFFER);
    int32_t err = 0;
    const bool named = mmc_name_message(c, w.channel, FALSE, sub, &err);
    std::string name = named ? std::string(c->mm_filename.body, static_cast<size_t>(c->mm_filename.length)) : "";
    mmc_wkill(c);
    return name;
}

// The bytes of one file of the shape, as the writer writes them.
const std::string &file_bytes(const Shape &s) {
    static std::mutex m;
    static std::string small, large;
    std::lock_guard<std::mutex> hold(m);
    std::string &bytes = &s == &kSmall ? small : large;
    if (bytes.empty() && world().error.empty()) {
        mm_context *c = nullptr;
        mmc_sbinit(&c);
        Recipients r(s.recipients);
        const std::string name = write_message(c, world(), r, text_lines(s.bytes));
        mmc_sbend(&c);
        if (!name.empty()) {
            bytes = slurp(name);
            unlink(name.c_str());
        }
    }
    return bytes;
}

bool ready(benchmark::State &state, const Shape &s, bool fsync) {
    if (!world().error.empty()) {
        state.SkipWithError(world().error.c_str());
        return false;
    }
    if (file_bytes(s).empty()) {
        state.SkipWithError("the writer made no file");
        return false;
    }
    os_environment.mm_fsync = fsync ? TRUE : FALSE;
    return true;
}

// Removes the files a thread wrote, with its clock stopped.
void remove_files(benchmark::State &state, std::vector<std::string> *names) {
    state.PauseTiming();
    for (const std::string &n : *names) unlink(n.c_str());
    names->clear();
    state.ResumeTiming();
}

// ---- the sides ----

void BM_vorl(benchmark::State &state, const Shape *s, bool fsync) {
    if (!ready(state, *s, fsync)) return;
    World &w = world();
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    Recipients r(s->recipients);
    const std::vector<std::string> text = text_lines(s->bytes);
    std::vector<std::string> written;
    for (auto _ : state) {
        std::string name = write_message(c, w, r, text);
        if (name.empty()) {
            state.SkipWithError("a message file could not be written");
            break;
        }
        written.push_back(std::move(name));
        if (written.size() == kCleanEvery) remove_files(state, &written);
    }
    for (const std::string &n : written) unlink(n.c_str());
    mmc_sbend(&c);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file_bytes(*s).size()));
}

void BM_floor(benchmark::State &state, const Shape *s, bool fsync) {
    if (!ready(state, *s, fsync)) return;
    static std::atomic<long> counter{0};
    const std::string &bytes = file_bytes(*s);
    const std::string dir = world().root + "/floor";
    const size_t block = static_cast<size_t>(mm_master_table->buffer_size > 0 ? mm_master_table->buffer_size : 8192);
    std::vector<std::string> written;
    for (auto _ : state) {
        const std::string name = dir + "/ZZ" + std::to_string(counter++) + ".00";
        const std::string temporary = name + ".tmp";
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool ok = fd >= 0;
        for (size_t at = 0; ok && at < bytes.size(); at += block) {
            const size_t n = std::min(block, bytes.size() - at);
            ok = write(fd, bytes.data() + at, n) == static_cast<ssize_t>(n);
        }
        if (ok && fsync) ok = ::fsync(fd) == 0;
        if (fd >= 0) ok = close(fd) == 0 && ok;
        ok = ok && renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0;
        if (ok && fsync) {
            const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ok = d >= 0 && ::fsync(d) == 0;
            if (d >= 0) close(d);
        }
        if (!ok) {
            state.SkipWithError("the floor loop failed");
            break;
        }
        written.push_back(name);
        if (written.size() == kCleanEvery) remove_files(state, &written);
    }
    for (const std::string &n : written) unlink(n.c_str());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// The database of one FSYNC setting, made once.
std::string database(bool fsync) {
    static std::once_flag made[2];
    const std::string path = world().root + (fsync ? "/sqlite_fsync.db" : "/sqlite_nofsync.db");
    std::call_once(made[fsync], [&] {
        sqlite3 *db = nullptr;
        if (sqlite3_open(path.c_str(), &db) == SQLITE_OK)
            sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL;"
                         "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, thread INTEGER, body BLOB);",
                         nullptr, nullptr, nullptr);
        sqlite3_close(db);
    });
    return path;
}

void BM_sqlite(benchmark::State &state, const Shape *s, bool fsync) {
    if (!ready(state, *s, fsync)) return;
    const std::string &bytes = file_bytes(*s);
    sqlite3 *db = nullptr;
    if (sqlite3_open(database(fsync).c_str(), &db) != SQLITE_OK) {
        state.SkipWithError("sqlite3_open failed");
        sqlite3_close(db);
        return;
    }
    sqlite3_busy_timeout(db, 60000);
    sqlite3_exec(db, fsync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr, *remove = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO messages (thread, body) VALUES (?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM messages WHERE thread = ?", -1, &remove, nullptr);
    const int thread = state.thread_index();
    int pending = 0;
    for (auto _ : state) {
        bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_bind_int(insert, 1, thread);
        sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        ok = ok && sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        if (++pending == kCleanEvery) {
            state.PauseTiming();
            sqlite3_bind_int(remove, 1, thread);
            sqlite3_step(remove);
            sqlite3_reset(remove);
            pending = 0;
            state.ResumeTiming();
        }
    }
    sqlite3_bind_int(remove, 1, thread);
    sqlite3_step(remove);
    sqlite3_finalize(insert);
    sqlite3_finalize(remove);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// CASE/side with CASE msgfile_SHAPE_fsync or _nofsync, at 1 and 8 threads.
void register_all() {
    using Side = void (*)(benchmark::State &, const Shape *, bool);
    const struct {
        const char *name;
        Side run;
    } sides[] = {{"vorl", BM_vorl}, {"sqlite", BM_sqlite}, {"floor", BM_floor}};
    for (const Shape *s : {&kSmall, &kLarge})
        for (bool fsync : {true, false})
            for (const auto &side : sides) {
                const std::string name =
                    std::string("msgfile_") + s->name + (fsync ? "_fsync/" : "_nofsync/") + side.name;
                benchmark::RegisterBenchmark(name.c_str(), side.run, s, fsync)->UseRealTime()->Threads(1)->Threads(8);
            }
}

[[maybe_unused]] const int registered = (register_all(), 0);

}  // namespace
