// user_listing.cc - sorted listings of the store's accounts (user
// database, 18) and management groups (group database, 19).
//
// The first call of a listing collects: under the database's mutex it
// walks the keys that begin with the root (the domain prefix and the user
// pattern up to its first wildcard) in one walk of the database, which
// gives what the root searches give one by one, keeps the entries
// whose whole key matches the whole key pattern (and, for accounts, whose
// record is 24 bytes and whose group a manager may manage and a group set
// holds), and then sorts them once (the walk's key order mostly is that
// order already, and is then kept): bytes compared as signed 8-bit values,
// a name before the longer names it begins, equal names in the order the
// one-by-one insertion of a sorted list gives (the one found later first).
// The entries live in one block linked in that order; every call hands
// out the next, and the block goes with the listing's state.
//
// Until the user database's data file has once been seen in this process,
// a listing of accounts first checks that it exists (116, or 54 when it
// cannot be reached).
//
// Interface (vorl/mailcrib/userdb.h): MAILCRIB_user_list_inner,
// MAILCRIB_user_list_d, MAILCRIB_user_list, MAILCRIB_user_list_abort.
// Diagnostics: none.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mailcrib/userdb_internal.h"
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/userdb.h"
#include "vorl/os/environment.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

namespace vorl::mailcrib {

namespace {

constexpr int kValueRoom = 253;
constexpr int32_t kNameRoom = sizeof(MAILCRIB_doof_list::username);

std::atomic<bool> userdb_seen{false};

// A listing's state: the specified record first, then the block of its
// entries.
struct ListState {
    MAILCRIB_list_context ctx;
    MAILCRIB_doof_list *block;
};
static_assert(offsetof(ListState, ctx) == 0);

ListState *state_of(MAILCRIB_list_context *ctx) { return reinterpret_cast<ListState *>(ctx); }

void free_state(MAILCRIB_list_context **ctx) {
    ListState *state = state_of(*ctx);
    free(state->block);
    free(state);
    *ctx = nullptr;
}

// 0 when the user database's data file exists, else 116 or 54.
int32_t userdb_present() {
    if (userdb_seen.load(std::memory_order_relaxed)) return MAILCRIB_OK;
    vstring name, translated;
    initstrings(&name, "VORL_MAILCRIB_USER_DATABASE");
    resolve(&translated, &name, os_environment.privileges_initialized != 0 ? TRUE : FALSE, FALSE);
    std::string path(translated.body, static_cast<size_t>(translated.length));
    path += ".pbl";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno == EACCES || errno == EPERM ? MAILCRIB_ERR_PRIVILEGES : MAILCRIB_ERR_NODB;
    userdb_seen.store(true, std::memory_order_relaxed);
    return MAILCRIB_OK;
}

// Bytes as signed 8-bit values; a name before the longer names it begins.
bool before(const MAILCRIB_doof_list &a, const MAILCRIB_doof_list &b) {
    const int32_t n = std::min(a.ulen, b.ulen);
    for (int32_t i = 0; i < n; ++i) {
        const auto x = static_cast<signed char>(a.username[i]), y = static_cast<signed char>(b.username[i]);
        if (x != y) return x < y;
    }
    return a.ulen < b.ulen;
}

// The kept entries, in the one block that becomes the listing's, grown as
// they come.
struct Entries {
    MAILCRIB_doof_list *at = nullptr;
    size_t size = 0, room = 0;
    ~Entries() { free(at); }
    MAILCRIB_doof_list *add() {
        if (size == room) {
            const size_t more = std::max<size_t>(64, 2 * room);
            auto *grown = static_cast<MAILCRIB_doof_list *>(realloc(at, more * sizeof *at));
            if (grown == nullptr) return nullptr;
            at = grown;
            room = more;
        }
        return &at[size++];
    }
    MAILCRIB_doof_list *begin() { return at; }
    MAILCRIB_doof_list *end() { return at + size; }
};

struct Search {
    int32_t dbtype;
    const char *pattern;  // the whole key pattern
    int32_t patlen;
    // The pattern's start up to its first wildcard, and whether only "*"
    // follows it: the pattern then matches exactly the keys that begin with
    // that start.
    int32_t fixed;
    bool rest_any;
    int32_t dlen;  // its domain prefix
    const char *domain;
    int32_t domain_len;
    MAILCRIB_user_context *mgr_ctx;
    const MAILCRIB_group_data *ginfo;
};

bool manageable(const Search &s, const char *group, int32_t glen) {
    return s.mgr_ctx == nullptr || MAILCRIB_group_ismember(s.mgr_ctx, s.domain, s.domain_len, group, glen) == 0;
}

// Whether the found entry is kept.
bool kept(const Search &s, const char *key, int klen, const char *value, int vlen) {
    if (s.dbtype == MAILCRIB_USERDB_NUMBER) {
        if (vlen != MAILCRIB_USERDB_RECORD_SIZE) return false;
        MAILCRIB_userdb_data record;
        memcpy(&record, value, sizeof record);
        const int32_t glen = std::min<int32_t>(record.glen, MAILCRIB_GROUP_MAX);
        if (!manageable(s, record.group, glen)) return false;
        if (s.ginfo != nullptr && MAILCRIB_group_ismember2(s.ginfo, record.group, glen) != 0) return false;
    } else if (!manageable(s, key + s.dlen, std::min<int32_t>(klen - s.dlen, MAILCRIB_GROUP_MAX))) {
        return false;
    }
    if (s.rest_any) return klen >= s.fixed && memcmp(key, s.pattern, static_cast<size_t>(s.fixed)) == 0;
    return MAILCRIB_strmatch(s.pattern, s.patlen, key, klen) == 1;
}

// What the interface's get call delivers whole: a longer found key or
// value is cut and reported, which ends a collection.
constexpr int kDeliveredKey = MAILCRIB_USERDB_KEY_MAX;
constexpr int kDeliveredValue = kValueRoom - 1;

struct Collection {
    const Search &s;
    Entries &found;
    int32_t status;
};

// One entry of the walk: false ends the collection.
int collect_entry(void *arg, const char *key, int klen, const char *value, int vlen, os_status_bits) {
    auto &c = *static_cast<Collection *>(arg);
    if (klen > kDeliveredKey || vlen > kDeliveredValue || klen <= c.s.dlen) return 0;
    if (!kept(c.s, key, klen, value, vlen)) return 1;
    MAILCRIB_doof_list *e = c.found.add();
    if (e == nullptr) {
        c.status = MAILCRIB_ERR_NOMEMORY;
        return 0;
    }
    memset(e, 0, sizeof *e);
    e->ulen = std::min(klen - c.s.dlen, kNameRoom);
    memcpy(e->username, key + c.s.dlen, static_cast<size_t>(e->ulen));
    memcpy(&e->userdb_data, value, std::min<size_t>(static_cast<size_t>(vlen), sizeof e->userdb_data));
    return 1;
}

// Walks the keys under the root into found, under the database's mutex; a
// database failure ends the collection silently.
int32_t collect(const Search &s, int32_t root_len, Entries &found) {
    HeldMutex held(s.dbtype == MAILCRIB_USERDB_NUMBER ? &mailcrib_db_user_mutex : &mailcrib_db_group_mutex);
    vstring root;
    initstring(&root, s.pattern, root_len);
    Collection c{s, found, MAILCRIB_OK};
    const os_databases db = s.dbtype == MAILCRIB_USERDB_NUMBER ? mailcrib_user_database : mailcrib_group_database;
    if (os_walk_database(db, &root, collect_entry, &c) == -3) return MAILCRIB_ERR_NOMEMORY;
    return c.status;
}

// Orders the entries: found in key order, they are mostly sorted already;
// otherwise as one-by-one insertion would order them (the later of equal
// names first).
void sort_found(Entries &found) {
    auto out_of_order = [](const MAILCRIB_doof_list &a, const MAILCRIB_doof_list &b) { return !before(a, b); };
    if (std::adjacent_find(found.begin(), found.end(), out_of_order) == found.end()) return;
    std::reverse(found.begin(), found.end());
    std::stable_sort(found.begin(), found.end(), before);
}

// Links the sorted entries and gives their block to the state.
void link(ListState *state, Entries &found) {
    for (size_t i = 0; i < found.size; ++i) found.at[i].next = i + 1 < found.size ? &found.at[i + 1] : nullptr;
    state->block = found.size > 0 ? found.at : nullptr;
    if (found.size == 0) free(found.at);
    found.at = nullptr;
    state->ctx.list = state->block;
}

// Makes the state of a new listing and collects its entries.
int32_t start(MAILCRIB_list_context **ctx, int32_t dbtype, const char *pattern, int32_t patlen, const char *domain,
              int32_t dlen, MAILCRIB_user_context *mgr_ctx, MAILCRIB_group_data *ginfo) {
    if (dbtype == MAILCRIB_USERDB_NUMBER) {
        int32_t status = userdb_present();
        if (status != MAILCRIB_OK) return status;
    }
    if (domain != nullptr && dlen > MAILCRIB_DOMAIN_MAX) return MAILCRIB_ERR_TOOLONG;
    if (pattern == nullptr || patlen <= 0) {
        pattern = "*";
        patlen = 1;
    }
    char prefix[MAILCRIB_DOMAIN_MAX + 1];
    int32_t plen = dlen;
    init_entry(domain, &plen, prefix);
    if (plen + patlen >= MAILCRIB_USERDB_KEY_MAX) return MAILCRIB_ERR_TOOLONG;
    auto *state = static_cast<ListState *>(calloc(1, sizeof(ListState)));
    if (state == nullptr) return MAILCRIB_ERR_NOMEMORY;
    MAILCRIB_list_context &c = state->ctx;
    c.mutex_type = dbtype;
    c.dlen = plen;
    memcpy(c.pattern, prefix, static_cast<size_t>(plen));
    memcpy(c.pattern + plen, pattern, static_cast<size_t>(patlen));
    c.patlen = plen + patlen;
    int32_t root = 0;
    while (root < patlen && pattern[root] != '*' && pattern[root] != '?' && pattern[root] != '%') ++root;
    c.root_len = plen + root;
    *ctx = &c;
    const bool rest_any =
        root < patlen && std::all_of(pattern + root, pattern + patlen, [](char ch) { return ch == '*'; });
    const Search s{dbtype, c.pattern, c.patlen, c.root_len, rest_any,
                   plen, domain, domain != nullptr && dlen > 0 ? dlen : 0, mgr_ctx, ginfo};
    Entries found;
    int32_t status = collect(s, c.root_len, found);
    if (status == MAILCRIB_OK) {
        sort_found(found);
        link(state, found);
    }
    if (status != MAILCRIB_OK) free_state(ctx);
    return status;
}

}  // namespace

}  // namespace vorl::mailcrib

using namespace vorl::mailcrib;

extern "C" {

int32_t MAILCRIB_user_list_inner(MAILCRIB_list_context **ctx, int32_t dbtype, const char *pattern, int32_t patlen,
                                 const char *domain, int32_t dlen, char *user, int32_t *ulen, int32_t maxulen,
                                 MAILCRIB_userdb_data *record, MAILCRIB_user_context *mgr_ctx,
                                 MAILCRIB_group_data *ginfo) {
    if (ctx == nullptr || (dbtype != MAILCRIB_USERDB_NUMBER && dbtype != MAILCRIB_GROUPDB_NUMBER))
        return MAILCRIB_ERR_BADARG;
    if (*ctx == nullptr) {
        int32_t status = start(ctx, dbtype, pattern, patlen, domain, dlen, mgr_ctx, ginfo);
        if (status != MAILCRIB_OK) return status;
    }
    MAILCRIB_doof_list *entry = (*ctx)->list;
    if (entry == nullptr) {
        free_state(ctx);
        return MAILCRIB_ERR_EOF;
    }
    (*ctx)->list = entry->next;
    const int32_t n = maxulen <= 0 ? 0 : std::min(entry->ulen, maxulen - 1);
    if (user != nullptr && maxulen > 0) {
        memcpy(user, entry->username, static_cast<size_t>(n));
        user[n] = '\0';
    }
    if (ulen != nullptr) *ulen = n;
    if (record != nullptr) *record = entry->userdb_data;
    return MAILCRIB_OK;
}

int32_t MAILCRIB_user_list_d(MAILCRIB_list_context **ctx, const char *pattern, int32_t patlen, const char *domain,
                             int32_t dlen, const char *group, int32_t glen, char *user, int32_t *ulen,
                             int32_t maxulen) {
    if (ctx == nullptr) return MAILCRIB_ERR_BADARG;
    if (*ctx != nullptr || (group == nullptr && glen <= 0))
        return MAILCRIB_user_list_inner(ctx, MAILCRIB_USERDB_NUMBER, pattern, patlen, domain, dlen, user, ulen,
                                        maxulen, nullptr, nullptr, nullptr);
    if (glen > MAILCRIB_GROUP_MAX) return MAILCRIB_ERR_TOOLONG;
    auto *ginfo = static_cast<MAILCRIB_group_data *>(calloc(1, sizeof(MAILCRIB_group_data)));
    if (ginfo == nullptr) return MAILCRIB_ERR_NOMEMORY;
    int32_t status = MAILCRIB_group_enumerate2(domain, dlen, group, glen, 1, ginfo, nullptr, nullptr);
    if (status == MAILCRIB_OK)
        status = MAILCRIB_user_list_inner(ctx, MAILCRIB_USERDB_NUMBER, pattern, patlen, domain, dlen, user, ulen,
                                          maxulen, nullptr, nullptr, ginfo);
    MAILCRIB_group_dispose(ginfo);
    free(ginfo);
    return status;
}

int32_t MAILCRIB_user_list(MAILCRIB_list_context **ctx, const char *pattern, int32_t patlen, char *user,
                           int32_t *ulen, int32_t maxulen) {
    return MAILCRIB_user_list_d(ctx, pattern, patlen, nullptr, 0, nullptr, 0, user, ulen, maxulen);
}

int32_t MAILCRIB_user_list_abort(MAILCRIB_list_context **ctx) {
    if (ctx != nullptr && *ctx != nullptr) free_state(ctx);
    return MAILCRIB_OK;
}

}  // extern "C"
