// keyfile_bench_stores.h - the stores of the keyed-store benchmark behind
// one set of calls, so that every case runs the same steps on each.
//
// A store lives in a directory of its own and is driven through:
//   create(dir, mode)  a new empty store; mode bulk or durable
//   open(dir, mode)    an existing one; read (a read session) or bulk
//   begin(), commit()  the one transaction of a bulk change
//   put(k, v)          an insert inside that transaction
//   putDurable(k, v)   an insert in its own transaction, on the disk when
//                      the call returns (as far as the store does that)
//   get(k, out)        copies the 100-byte value of k; false when missing
//   scan(p, sum)       walks the records whose key starts with the 4-byte
//                      prefix p, reading key and value; the count, or -1
//   del(k)             removes k; false when missing
//   close()            ends the store; after a bulk change the data is on
//                      the disk when it returns
// kName is the peer name in benchmark names, kStem the name of its data
// files, kHasScan false for a store without ordered keys, kBuildPerInsert
// true where an untimed build of a large store goes faster with each insert
// its own (unsynced) transaction than with one transaction.
//
// Durability is matched: a bulk change reaches the disk once, at its end;
// a durable insert waits for the disk before the next one starts.  Every
// store gets a cache allowance of kCacheBytes where it has one.
#ifndef VORL_BENCH_KEYFILE_BENCH_STORES_H
#define VORL_BENCH_KEYFILE_BENCH_STORES_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "keyfile_bench_data.h"
#include "vorl/pbl.h"

#ifdef KFBENCH_HAVE_BDB
#include <db.h>
#endif
#ifdef KFBENCH_HAVE_LMDB
#include <lmdb.h>
#endif
#ifdef KFBENCH_HAVE_SQLITE
#include <sqlite3.h>
#endif
#ifdef KFBENCH_HAVE_GDBM
#include <gdbm.h>
#endif

namespace kfbench {

enum class Mode { bulk, durable, read };

inline uint64_t sumBytes(const void *p, size_t n) {
    uint64_t s = 0;
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) s += b[i];
    return s;
}

// ---- our key files.  The library writes through the system's cache and
// has no call that waits for the disk: a bulk change is forced to the disk
// after close, the durable path is one flush per insert.

struct VorlStore {
    static constexpr const char *kName = "vorl";
    static constexpr const char *kStem = "kf";
    static constexpr bool kHasScan = true;
    static constexpr bool kBuildPerInsert = true;
    pblKeyFile *kf = nullptr;
    std::string dir;
    Mode mode = Mode::read;

    std::string path() const { return dir + "/" + kStem; }
    bool create(const std::string &d, Mode m) {
        dir = d;
        mode = m;
        pblKfInit(long(kCacheBytes / PBLDATASIZE));
        kf = pblKfCreate(path().c_str(), nullptr);
        return kf != nullptr;
    }
    bool open(const std::string &d, Mode m) {
        dir = d;
        mode = m;
        pblKfInit(long(kCacheBytes / PBLDATASIZE));
        kf = pblKfOpen(path().c_str(), m != Mode::read, nullptr);
        return kf != nullptr;
    }
    bool begin() { return pblKfStartTransaction(kf) == 0; }
    bool commit() { return pblKfCommit(kf, 0) == 0; }
    bool put(const uint8_t *k, const uint8_t *v) { return pblKfInsert(kf, k, kKeyLen, v, kValueLen) == 0; }
    bool putDurable(const uint8_t *k, const uint8_t *v) { return put(k, v) && pblKfFlush(kf) == 0; }
    bool get(const uint8_t *k, uint8_t *out) {
        return pblKfFind(kf, 1, k, kKeyLen, nullptr, nullptr) == long(kValueLen) &&
               pblKfRead(kf, out, kValueLen) == long(kValueLen);
    }
    long scan(const uint8_t *p, uint64_t &sum) {
        unsigned char key[PBLKEYLENGTH];
        unsigned char value[kValueLen];
        int keylen = 0;
        long count = 0;
        // The bare prefix sorts before every key that starts with it.
        long len = pblKfFind(kf, 5, p, kPrefixLen, key, &keylen);
        while (len >= 0 && size_t(keylen) >= kPrefixLen && memcmp(key, p, kPrefixLen) == 0) {
            if (pblKfRead(kf, value, sizeof value) != len) return -1;
            sum += sumBytes(key, size_t(keylen)) + sumBytes(value, size_t(len));
            ++count;
            len = pblKfGetRel(kf, 1, key, &keylen);
        }
        return len < 0 && pbl_errno != PBL_ERROR_NOT_FOUND ? -1 : count;
    }
    bool del(const uint8_t *k) {
        return pblKfFind(kf, 1, k, kKeyLen, nullptr, nullptr) >= 0 && pblKfDelete(kf) == 0;
    }
    bool close() {
        bool ok = pblKfClose(kf) == 0;
        kf = nullptr;
        if (mode == Mode::bulk) ok = syncFiles(dir, kStem) && ok;
        return ok;
    }
};

#ifdef KFBENCH_HAVE_BDB
// ---- B-tree database.  Bulk work runs without an environment (no log, no
// locks; close writes the cache and syncs the file); the durable path
// opens a transactional environment and commits each insert with a
// synchronous log flush.

struct BdbStore {
    static constexpr const char *kName = "bdb";
    static constexpr const char *kStem = "db";
    static constexpr bool kHasScan = true;
    static constexpr bool kBuildPerInsert = false;
    DB_ENV *env = nullptr;
    DB *db = nullptr;
    DB_TXN *txn = nullptr;

    static DBT dbt(const void *p, size_t n) {
        DBT t;
        memset(&t, 0, sizeof t);
        t.data = const_cast<void *>(p);
        t.size = u_int32_t(n);
        return t;
    }
    static DBT userBuffer(void *p, size_t n) {
        DBT t = dbt(p, 0);
        t.ulen = u_int32_t(n);
        t.flags = DB_DBT_USERMEM;
        return t;
    }
    bool openDb(const std::string &d, Mode m, bool create) {
        if (m == Mode::durable) {
            u_int32_t flags = DB_CREATE | DB_INIT_MPOOL | DB_INIT_TXN | DB_INIT_LOCK | DB_INIT_LOG;
            if (db_env_create(&env, 0) != 0) return false;
            env->set_cachesize(env, 0, u_int32_t(kCacheBytes), 1);
            if (env->open(env, d.c_str(), flags, 0600) != 0) return false;
        }
        if (db_create(&db, env, 0) != 0) return false;
        if (env == nullptr) db->set_cachesize(db, 0, u_int32_t(kCacheBytes), 1);
        std::string file = env ? std::string(kStem) : d + "/" + kStem;
        u_int32_t flags = (create ? DB_CREATE | DB_EXCL : 0) | (m == Mode::read ? DB_RDONLY : 0) |
                          (env ? DB_AUTO_COMMIT : 0);
        return db->open(db, nullptr, file.c_str(), nullptr, DB_BTREE, flags, 0600) == 0;
    }
    bool create(const std::string &d, Mode m) { return openDb(d, m, true); }
    bool open(const std::string &d, Mode m) { return openDb(d, m, false); }
    bool begin() { return true; }
    bool commit() { return true; }
    bool put(const uint8_t *k, const uint8_t *v) {
        DBT key = dbt(k, kKeyLen), data = dbt(v, kValueLen);
        return db->put(db, txn, &key, &data, 0) == 0;
    }
    bool putDurable(const uint8_t *k, const uint8_t *v) {
        if (env->txn_begin(env, nullptr, &txn, 0) != 0) return false;
        bool ok = put(k, v);
        ok = (ok ? txn->commit(txn, 0) : txn->abort(txn)) == 0 && ok;
        txn = nullptr;
        return ok;
    }
    bool get(const uint8_t *k, uint8_t *out) {
        DBT key = dbt(k, kKeyLen), data = userBuffer(out, kValueLen);
        return db->get(db, nullptr, &key, &data, 0) == 0 && data.size == kValueLen;
    }
    long scan(const uint8_t *p, uint64_t &sum) {
        DBC *c = nullptr;
        if (db->cursor(db, nullptr, &c, 0) != 0) return -1;
        uint8_t kbuf[kKeyLen], vbuf[kValueLen];
        memcpy(kbuf, p, kPrefixLen);
        DBT key = userBuffer(kbuf, sizeof kbuf), data = userBuffer(vbuf, sizeof vbuf);
        key.size = kPrefixLen;
        long count = 0;
        int rc = c->get(c, &key, &data, DB_SET_RANGE);
        while (rc == 0 && key.size >= kPrefixLen && memcmp(kbuf, p, kPrefixLen) == 0) {
            sum += sumBytes(kbuf, key.size) + sumBytes(vbuf, data.size);
            ++count;
            rc = c->get(c, &key, &data, DB_NEXT);
        }
        c->close(c);
        return rc == 0 || rc == DB_NOTFOUND ? count : -1;
    }
    bool del(const uint8_t *k) {
        DBT key = dbt(k, kKeyLen);
        return db->del(db, nullptr, &key, 0) == 0;
    }
    bool close() {
        bool ok = db->close(db, 0) == 0;
        db = nullptr;
        if (env) ok = env->close(env, 0) == 0 && ok;
        env = nullptr;
        return ok;
    }
};
#endif

#ifdef KFBENCH_HAVE_LMDB
// ---- memory-mapped B-tree.  A read session is one read transaction; a
// bulk change one write transaction whose commit syncs; a durable insert
// one synchronous write transaction.

struct LmdbStore {
    static constexpr const char *kName = "lmdb";
    static constexpr const char *kStem = "mdb";
    static constexpr bool kHasScan = true;
    static constexpr bool kBuildPerInsert = false;
    MDB_env *env = nullptr;
    MDB_txn *txn = nullptr;
    MDB_dbi dbi = 0;

    static MDB_val val(const void *p, size_t n) { return MDB_val{n, const_cast<void *>(p)}; }
    bool openEnv(const std::string &d, Mode m) {
        if (mdb_env_create(&env) != 0) return false;
        mdb_env_set_mapsize(env, size_t(16) << 30);
        unsigned flags = MDB_NOSUBDIR | (m == Mode::read ? MDB_RDONLY : 0);
        std::string path = d + "/" + kStem;
        if (mdb_env_open(env, path.c_str(), flags, 0600) != 0) return false;
        if (mdb_txn_begin(env, nullptr, m == Mode::read ? MDB_RDONLY : 0, &txn) != 0) return false;
        if (mdb_dbi_open(txn, nullptr, 0, &dbi) != 0) return false;
        if (m == Mode::read) return true;
        int rc = mdb_txn_commit(txn);
        txn = nullptr;
        return rc == 0;
    }
    bool create(const std::string &d, Mode m) { return openEnv(d, m); }
    bool open(const std::string &d, Mode m) { return openEnv(d, m); }
    bool begin() { return mdb_txn_begin(env, nullptr, 0, &txn) == 0; }
    bool commit() {
        int rc = mdb_txn_commit(txn);
        txn = nullptr;
        return rc == 0;
    }
    bool put(const uint8_t *k, const uint8_t *v) {
        MDB_val key = val(k, kKeyLen), data = val(v, kValueLen);
        return mdb_put(txn, dbi, &key, &data, 0) == 0;
    }
    bool putDurable(const uint8_t *k, const uint8_t *v) {
        if (!begin()) return false;
        if (put(k, v)) return commit();
        mdb_txn_abort(txn);
        txn = nullptr;
        return false;
    }
    bool get(const uint8_t *k, uint8_t *out) {
        MDB_val key = val(k, kKeyLen), data;
        if (mdb_get(txn, dbi, &key, &data) != 0 || data.mv_size != kValueLen) return false;
        memcpy(out, data.mv_data, kValueLen);
        return true;
    }
    long scan(const uint8_t *p, uint64_t &sum) {
        MDB_cursor *c = nullptr;
        if (mdb_cursor_open(txn, dbi, &c) != 0) return -1;
        uint8_t vbuf[kValueLen];
        MDB_val key = val(p, kPrefixLen), data;
        long count = 0;
        int rc = mdb_cursor_get(c, &key, &data, MDB_SET_RANGE);
        while (rc == 0 && key.mv_size >= kPrefixLen && memcmp(key.mv_data, p, kPrefixLen) == 0) {
            memcpy(vbuf, data.mv_data, std::min(data.mv_size, sizeof vbuf));
            sum += sumBytes(key.mv_data, key.mv_size) + sumBytes(vbuf, data.mv_size);
            ++count;
            rc = mdb_cursor_get(c, &key, &data, MDB_NEXT);
        }
        mdb_cursor_close(c);
        return rc == 0 || rc == MDB_NOTFOUND ? count : -1;
    }
    bool del(const uint8_t *k) {
        MDB_val key = val(k, kKeyLen);
        return mdb_del(txn, dbi, &key, nullptr) == 0;
    }
    bool close() {
        if (txn) mdb_txn_abort(txn);
        txn = nullptr;
        mdb_env_close(env);
        env = nullptr;
        return true;
    }
};
#endif

#ifdef KFBENCH_HAVE_SQLITE
// ---- SQL table keyed by a blob.  Prepared statements throughout;
// journal_mode=DELETE and synchronous=FULL for every write; a bulk change
// is one BEGIN..COMMIT, a read session one read transaction.

struct SqliteStore {
    static constexpr const char *kName = "sqlite";
    static constexpr const char *kStem = "sq";
    static constexpr bool kHasScan = true;
    static constexpr bool kBuildPerInsert = false;
    sqlite3 *db = nullptr;
    sqlite3_stmt *ins = nullptr, *sel = nullptr, *rem = nullptr, *range = nullptr;
    bool reading = false;

    bool exec(const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool prepare(const char *sql, sqlite3_stmt **st) {
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) == SQLITE_OK;
    }
    bool openDb(const std::string &d, Mode m, bool create) {
        std::string path = d + "/" + kStem;
        int flags = m == Mode::read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
        if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return false;
        std::string cache = "PRAGMA cache_size=-" + std::to_string(kCacheBytes / 1024);
        if (!exec(cache.c_str())) return false;
        if (m != Mode::read && !(exec("PRAGMA journal_mode=DELETE") && exec("PRAGMA synchronous=FULL")))
            return false;
        if (create && !exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID")) return false;
        if (!prepare("INSERT INTO t(k, v) VALUES(?1, ?2)", &ins) || !prepare("SELECT v FROM t WHERE k = ?1", &sel) ||
            !prepare("DELETE FROM t WHERE k = ?1", &rem) ||
            !prepare("SELECT k, v FROM t WHERE k >= ?1 AND k < ?2 ORDER BY k", &range))
            return false;
        reading = m == Mode::read;
        return !reading || exec("BEGIN");
    }
    bool create(const std::string &d, Mode m) { return openDb(d, m, true); }
    bool open(const std::string &d, Mode m) { return openDb(d, m, false); }
    bool begin() { return exec("BEGIN"); }
    bool commit() { return exec("COMMIT"); }
    static bool done(sqlite3_stmt *st) {
        int rc = sqlite3_step(st);
        sqlite3_reset(st);
        return rc == SQLITE_DONE;
    }
    bool put(const uint8_t *k, const uint8_t *v) {
        sqlite3_bind_blob(ins, 1, k, int(kKeyLen), SQLITE_STATIC);
        sqlite3_bind_blob(ins, 2, v, int(kValueLen), SQLITE_STATIC);
        return done(ins);
    }
    bool putDurable(const uint8_t *k, const uint8_t *v) { return put(k, v); }
    bool get(const uint8_t *k, uint8_t *out) {
        sqlite3_bind_blob(sel, 1, k, int(kKeyLen), SQLITE_STATIC);
        bool ok = sqlite3_step(sel) == SQLITE_ROW && sqlite3_column_bytes(sel, 0) == int(kValueLen);
        if (ok) memcpy(out, sqlite3_column_blob(sel, 0), kValueLen);
        sqlite3_reset(sel);
        return ok;
    }
    long scan(const uint8_t *p, uint64_t &sum) {
        uint8_t upper[kPrefixLen];
        prefixUpper(p, upper);
        sqlite3_bind_blob(range, 1, p, int(kPrefixLen), SQLITE_STATIC);
        sqlite3_bind_blob(range, 2, upper, int(kPrefixLen), SQLITE_STATIC);
        long count = 0;
        uint8_t vbuf[kValueLen];
        int rc;
        while ((rc = sqlite3_step(range)) == SQLITE_ROW) {
            size_t vlen = std::min(size_t(sqlite3_column_bytes(range, 1)), sizeof vbuf);
            memcpy(vbuf, sqlite3_column_blob(range, 1), vlen);
            sum += sumBytes(sqlite3_column_blob(range, 0), size_t(sqlite3_column_bytes(range, 0))) +
                   sumBytes(vbuf, vlen);
            ++count;
        }
        sqlite3_reset(range);
        return rc == SQLITE_DONE ? count : -1;
    }
    bool del(const uint8_t *k) {
        sqlite3_bind_blob(rem, 1, k, int(kKeyLen), SQLITE_STATIC);
        return done(rem) && sqlite3_changes(db) == 1;
    }
    bool close() {
        bool ok = !reading || exec("COMMIT");
        for (sqlite3_stmt *st : {ins, sel, rem, range}) sqlite3_finalize(st);
        ok = sqlite3_close(db) == SQLITE_OK && ok;
        db = nullptr;
        return ok;
    }
};
#endif

#ifdef KFBENCH_HAVE_GDBM
// ---- hashed file.  No transactions and no key order (no scans): a bulk
// change is a run of stores and one sync, a durable insert a store and a
// sync.

struct GdbmStore {
    static constexpr const char *kName = "gdbm";
    static constexpr const char *kStem = "gdbm";
    static constexpr bool kHasScan = false;
    static constexpr bool kBuildPerInsert = false;
    GDBM_FILE dbf = nullptr;
    Mode mode = Mode::read;

    static datum dat(const void *p, size_t n) { return datum{static_cast<char *>(const_cast<void *>(p)), int(n)}; }
    bool openDb(const std::string &d, Mode m, bool create) {
        mode = m;
        std::string path = d + "/" + kStem;
        int flags = create ? GDBM_NEWDB : m == Mode::read ? GDBM_READER : GDBM_WRITER;
        dbf = gdbm_open(path.c_str(), 4096, flags, 0600, nullptr);
        if (dbf == nullptr) return false;
        size_t buckets = kCacheBytes / 4096;
        return gdbm_setopt(dbf, GDBM_SETCACHESIZE, &buckets, sizeof buckets) == 0;
    }
    bool create(const std::string &d, Mode m) { return openDb(d, m, true); }
    bool open(const std::string &d, Mode m) { return openDb(d, m, false); }
    bool begin() { return true; }
    bool commit() { return true; }
    bool put(const uint8_t *k, const uint8_t *v) {
        return gdbm_store(dbf, dat(k, kKeyLen), dat(v, kValueLen), GDBM_REPLACE) == 0;
    }
    bool putDurable(const uint8_t *k, const uint8_t *v) { return put(k, v) && gdbm_sync(dbf) == 0; }
    bool get(const uint8_t *k, uint8_t *out) {
        datum d = gdbm_fetch(dbf, dat(k, kKeyLen));
        bool ok = d.dptr != nullptr && d.dsize == int(kValueLen);
        if (ok) memcpy(out, d.dptr, kValueLen);
        free(d.dptr);
        return ok;
    }
    long scan(const uint8_t *, uint64_t &) { return -1; }
    bool del(const uint8_t *k) { return gdbm_delete(dbf, dat(k, kKeyLen)) == 0; }
    bool close() {
        bool ok = mode == Mode::read || gdbm_sync(dbf) == 0;
        ok = gdbm_close(dbf) == 0 && ok;
        dbf = nullptr;
        return ok;
    }
};
#endif

// Calls f.template operator()<Store>() for every store built in.
template <class F>
void forEachStore(F &&f) {
    f.template operator()<VorlStore>();
#ifdef KFBENCH_HAVE_BDB
    f.template operator()<BdbStore>();
#endif
#ifdef KFBENCH_HAVE_LMDB
    f.template operator()<LmdbStore>();
#endif
#ifdef KFBENCH_HAVE_SQLITE
    f.template operator()<SqliteStore>();
#endif
#ifdef KFBENCH_HAVE_GDBM
    f.template operator()<GdbmStore>();
#endif
}

}  // namespace kfbench

#endif
