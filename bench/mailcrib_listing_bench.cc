// mailcrib_listing_bench.cc - the store's sorted account listing against
// SQLite and LMDB over the same 100,000 accounts.
//
// Every store holds the same keys (the default domain's prefix "default",
// 0x01, then names of four to ten lower-case letters, "_" and the
// account's number in base 36) with the same 24-byte values, made once per
// process in a scratch directory (removed at exit).  Each iteration lists the accounts that
// match one pattern ("*", "a*" and "*x*") in ascending name order, copying
// every name and value out:
//   - ours: MAILCRIB_user_list_inner over the user database, handed out one
//     by one until its end;
//   - SQLite: a table of (key primary key, value) without rowid, one
//     prepared statement per pattern: the key range of the pattern's fixed
//     start, GLOB on the whole key, ORDER BY key;
//   - LMDB: a read transaction, a cursor set to the range's start and
//     stepped while keys begin with it, fnmatch on the whole key, the kept
//     entries sorted by signed bytes as the store orders them.
// Times are CPU time of this process (all three run in it).

#include <fnmatch.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "os/fixed_paths.h"
#include "vorl/mailcrib/profile.h"
#include "vorl/mailcrib/userdb.h"
#include "vorl/pbl_isam.h"
#include "vorl/unixdb/database.h"

namespace {

constexpr int kAccounts = 100000;
constexpr char kPrefix[] = "default\x01";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;
constexpr char kBase36[] = "0123456789abcdefghijklmnopqrstuvwxyz";

struct Entry {
    std::string key;
    MAILCRIB_userdb_data value;
};

std::vector<Entry> make_entries() {
    std::vector<Entry> out;
    uint32_t seed = 4711;
    for (int i = 0; i < kAccounts; ++i) {
        std::string name;
        seed = seed * 1103515245u + 12345u;
        const int letters = 4 + static_cast<int>((seed >> 16) % 7);
        for (int k = 0; k < letters; ++k) {
            seed = seed * 1103515245u + 12345u;
            name += static_cast<char>('a' + (seed >> 16) % 26);
        }
        name += '_';
        for (int n = i; n > 0 || name.back() == '_'; n /= 36) name += kBase36[n % 36];
        Entry e{std::string(kPrefix, kPrefixLen) + name, {}};
        e.value.return_after = static_cast<uint32_t>(i);
        out.push_back(e);
    }
    return out;
}

// The three stores, filled once.
class Stores {
  public:
    static Stores &get() {
        static Stores *stores = [] {
            auto *made = new Stores;
            std::atexit([] { get().remove(); });
            return made;
        }();
        return *stores;
    }
    void remove() {
        if (sql != nullptr) sqlite3_close(sql);
        if (env != nullptr) mdb_env_close(env);
        sql = nullptr;
        env = nullptr;
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    sqlite3 *sql = nullptr;
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    bool ready = false;

  private:
    Stores() {
        char templ[] = "/tmp/vorl-bench-XXXXXX";
        if (mkdtemp(templ) == nullptr) return;
        dir_ = templ;
        const std::string tailor = dir_ + "/vorl_tailor";
        std::ofstream(tailor) << "VORL_MAILCRIB_USER_DATABASE=" << dir_ << "/userdb\n"
                              << "VORL_MAILCRIB_GROUP_DATABASE=" << dir_ << "/groupdb\n";
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor.c_str());
        const std::vector<Entry> entries = make_entries();
        if (!fill_ours(entries) || !fill_sqlite(entries) || !fill_lmdb(entries)) return;
        ready = true;
    }
    // The first account goes in through put_userdb, which creates the
    // database; the rest are inserted in one transaction straight into its
    // key file, in the layout the database layer keeps (vorl/unixdb/
    // database.h: the key and 8 counter digits, the record a 4-byte status
    // word and the value), since the layer flushes after every entry.
    bool fill_ours(const std::vector<Entry> &entries) {
        const Entry &first = entries.front();
        if (put_userdb(nullptr, 0, first.key.data() + kPrefixLen, static_cast<int32_t>(first.key.size() - kPrefixLen),
                       &first.value) != 0)
            return false;
        os_close_database(mailcrib_user_database);
        const std::string data = dir_ + "/userdb.pbl", index = dir_ + "/userdb.idx";
        const char *index_name = index.c_str();
        const int no_duplicates = 0;
        pblIsamFile_t *file = pblIsamOpen(data.c_str(), 1, nullptr, 1, &index_name, &no_duplicates);
        if (file == nullptr || pblIsamStartTransaction(1, &file) != 0) return false;
        for (size_t i = 1; i < entries.size(); ++i) {
            const std::string key = entries[i].key + "00000000";
            const std::string list = std::string(1, static_cast<char>(key.size())) + key;
            std::string record(4, '\0');
            record.append(reinterpret_cast<const char *>(&entries[i].value), sizeof entries[i].value);
            if (pblIsamInsert(file, list.data(), static_cast<int>(list.size()), record.data(),
                              static_cast<long>(record.size())) != 0) {
                pblIsamCommit(1, &file, 1);
                return false;
            }
        }
        return pblIsamCommit(1, &file, 0) == 0 && pblIsamClose(file) == 0;
    }
    bool fill_sqlite(const std::vector<Entry> &entries) {
        if (sqlite3_open((dir_ + "/users.sqlite").c_str(), &sql) != SQLITE_OK) return false;
        sqlite3_exec(sql, "CREATE TABLE users (key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID; BEGIN", nullptr,
                     nullptr, nullptr);
        sqlite3_stmt *ins = nullptr;
        sqlite3_prepare_v2(sql, "INSERT INTO users VALUES (?, ?)", -1, &ins, nullptr);
        for (const Entry &e : entries) {
            sqlite3_bind_blob(ins, 1, e.key.data(), static_cast<int>(e.key.size()), SQLITE_STATIC);
            sqlite3_bind_blob(ins, 2, &e.value, sizeof e.value, SQLITE_STATIC);
            if (sqlite3_step(ins) != SQLITE_DONE) return false;
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        return sqlite3_exec(sql, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    bool fill_lmdb(const std::vector<Entry> &entries) {
        const std::string path = dir_ + "/lmdb";
        std::filesystem::create_directories(path);
        if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, size_t{1} << 30) != 0 ||
            mdb_env_open(env, path.c_str(), MDB_NOSYNC, 0600) != 0)
            return false;
        MDB_txn *txn = nullptr;
        if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0) return false;
        for (const Entry &e : entries) {
            MDB_val k{e.key.size(), const_cast<char *>(e.key.data())};
            MDB_val v{sizeof e.value, const_cast<MAILCRIB_userdb_data *>(&e.value)};
            if (mdb_put(txn, dbi, &k, &v, 0) != 0) return false;
        }
        return mdb_txn_commit(txn) == 0;
    }
    std::string dir_;
};

struct Pattern {
    const char *user;  // the user pattern
    const char *root;  // its fixed start
    const char *name;  // of the case
};
constexpr Pattern kPatterns[] = {{"*", "", "listing_all"}, {"a*", "a", "listing_a_star"}, {"*x*", "", "listing_star_x_star"}};

int64_t list_ours(const Pattern &p) {
    MAILCRIB_list_context *ctx = nullptr;
    char user[40];
    int32_t ulen = 0;
    MAILCRIB_userdb_data record;
    int64_t n = 0;
    while (MAILCRIB_user_list_inner(&ctx, MAILCRIB_USERDB_NUMBER, p.user, static_cast<int32_t>(strlen(p.user)),
                                    nullptr, 0, user, &ulen, sizeof user, &record, nullptr, nullptr) == 0) {
        benchmark::DoNotOptimize(record);
        n += ulen;
    }
    return n;
}

// What the peers search: the key range [lo, hi) of the keys that begin
// with the prefix and root, and the whole key pattern.
struct Search {
    std::string lo, hi, glob;
};
Search search_of(const Pattern &p) {
    Search s{std::string(kPrefix, kPrefixLen) + p.root, "", std::string(kPrefix, kPrefixLen) + p.user};
    s.hi = s.lo;
    s.hi.back() = static_cast<char>(s.hi.back() + 1);
    return s;
}

void BM_ours(benchmark::State &state, const Pattern &p) {
    if (!Stores::get().ready) return state.SkipWithError("the stores could not be made");
    int64_t n = 0;
    for (auto _ : state) n = list_ours(p);
    state.counters["bytes_listed"] = static_cast<double>(n);
}

void BM_sqlite(benchmark::State &state, const Pattern &p) {
    Stores &s = Stores::get();
    if (!s.ready) return state.SkipWithError("the stores could not be made");
    const auto [lo, hi, glob] = search_of(p);
    sqlite3_stmt *q = nullptr;
    sqlite3_prepare_v2(s.sql,
                       "SELECT substr(key, 9), value FROM users WHERE key >= ?1 AND key < ?2 AND "
                       "CAST(key AS TEXT) GLOB ?3 ORDER BY key",
                       -1, &q, nullptr);
    sqlite3_bind_blob(q, 1, lo.data(), static_cast<int>(lo.size()), SQLITE_STATIC);
    sqlite3_bind_blob(q, 2, hi.data(), static_cast<int>(hi.size()), SQLITE_STATIC);
    sqlite3_bind_text(q, 3, glob.data(), static_cast<int>(glob.size()), SQLITE_STATIC);
    int64_t n = 0;
    for (auto _ : state) {
        n = 0;
        char user[40];
        MAILCRIB_userdb_data record;
        while (sqlite3_step(q) == SQLITE_ROW) {
            const int len = std::min(sqlite3_column_bytes(q, 0), 39);
            memcpy(user, sqlite3_column_blob(q, 0), static_cast<size_t>(len));
            memcpy(&record, sqlite3_column_blob(q, 1), sizeof record);
            benchmark::DoNotOptimize(record);
            n += len;
        }
        sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    state.counters["bytes_listed"] = static_cast<double>(n);
}

struct Kept {
    char name[32];
    int32_t len;
    MAILCRIB_userdb_data record;
};

bool signed_before(const Kept &a, const Kept &b) {
    const int32_t n = std::min(a.len, b.len);
    for (int32_t i = 0; i < n; ++i)
        if (a.name[i] != b.name[i]) return static_cast<signed char>(a.name[i]) < static_cast<signed char>(b.name[i]);
    return a.len < b.len;
}

void BM_lmdb(benchmark::State &state, const Pattern &p) {
    Stores &s = Stores::get();
    if (!s.ready) return state.SkipWithError("the stores could not be made");
    const auto [lo, hi, glob] = search_of(p);
    int64_t n = 0;
    for (auto _ : state) {
        std::vector<Kept> kept;
        MDB_txn *txn = nullptr;
        MDB_cursor *cur = nullptr;
        mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn);
        mdb_cursor_open(txn, s.dbi, &cur);
        MDB_val k{lo.size(), const_cast<char *>(lo.data())}, v;
        char key[96];
        for (int rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE); rc == 0;
             rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
            if (k.mv_size < lo.size() || memcmp(k.mv_data, lo.data(), lo.size()) != 0) break;
            const size_t kl = std::min(k.mv_size, sizeof key - 1);
            memcpy(key, k.mv_data, kl);
            key[kl] = '\0';
            if (fnmatch(glob.c_str(), key, 0) != 0) continue;
            Kept e;
            e.len = static_cast<int32_t>(std::min<size_t>(kl - kPrefixLen, sizeof e.name));
            memcpy(e.name, key + kPrefixLen, static_cast<size_t>(e.len));
            memcpy(&e.record, v.mv_data, sizeof e.record);
            kept.push_back(e);
        }
        mdb_cursor_close(cur);
        mdb_txn_abort(txn);
        std::stable_sort(kept.begin(), kept.end(), signed_before);
        n = 0;
        char user[40];
        for (const Kept &e : kept) {
            memcpy(user, e.name, static_cast<size_t>(e.len));
            user[e.len] = '\0';
            benchmark::DoNotOptimize(e.record);
            n += e.len;
        }
    }
    state.counters["bytes_listed"] = static_cast<double>(n);
}

// CASE/vorl beside CASE/sqlite and CASE/lmdb for each pattern.
const bool registered = [] {
    for (const Pattern &p : kPatterns) {
        const std::string c = p.name;
        benchmark::RegisterBenchmark((c + "/vorl").c_str(), BM_ours, p)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((c + "/sqlite").c_str(), BM_sqlite, p)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((c + "/lmdb").c_str(), BM_lmdb, p)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
