// group_closure.cc - the closure of management groups a manager may
// administer, and the questions whether a manager may manage a group or
// an account.
//
// A closure (MAILCRIB_group_data) starts with one group, lower-cased, or
// with the root "world" when none is named, and is filled depth first
// with every group reachable through the member lists of the group
// database.  A member list's first character is its delimiter; empty
// names are ignored, and so are names of more than 16 characters, which
// no closure entry can hold.  A group already in the closure is not
// expanded again, so cycles end.  The closure lives in its inline arrays
// of 16 entries until it outgrows them; then both arrays move to the heap
// and grow by 16 entries at a time.  The member lists being expanded are
// kept on a stack of their own on the heap, so a long chain of groups
// costs no call depth.
//
// A session's closure (MAILCRIB_group_enumerate) is allocated here when
// the session has none; the session's end disposes of it and frees it.
//
// Interface (vorl/mailcrib/groups.h): MAILCRIB_group_init,
// MAILCRIB_group_enumerate2, MAILCRIB_group_enumerate,
// MAILCRIB_group_dispose, MAILCRIB_group_ismember2,
// MAILCRIB_group_ismember, MAILCRIB_group_user_ismember.  Diagnostics:
// none.
#include <cstdlib>
#include <cstring>

#include "mailcrib/groups_internal.h"
#include "mailcrib/userdb_internal.h"
#include "vorl/api/database.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/profile.h"
#include "vorl/status.h"

namespace vorl::mailcrib {

namespace {

constexpr char kWorld[] = "world";
constexpr int32_t kWorldLen = 5;
// The longest group name a closure is expanded from.
constexpr int32_t kNameMax = 80;

bool holds(const MAILCRIB_group_data *g, const char *name, int32_t len) {
    for (int i = 0; i < g->count; ++i)
        if (g->lens[i] == len && memcmp(g->vals[i], name, static_cast<size_t>(len)) == 0) return true;
    return false;
}

// Makes room for one more entry: 0 or 92.
int32_t grow(MAILCRIB_group_data *g) {
    if (g->count < g->maxcount) return MAILCRIB_OK;
    const int n = g->maxcount + MAILCRIB_GROUP_FIXED;
    auto *lens = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(n)));
    auto *vals = static_cast<char(*)[MAILCRIB_GROUP_MAX]>(malloc(sizeof g->vals[0] * static_cast<size_t>(n)));
    if (lens == nullptr || vals == nullptr) {
        free(lens);
        free(vals);
        return MAILCRIB_ERR_NOMEMORY;
    }
    memcpy(lens, g->lens, sizeof(int) * static_cast<size_t>(g->count));
    memcpy(vals, g->vals, sizeof g->vals[0] * static_cast<size_t>(g->count));
    if (g->lens != g->lens_fixed) free(g->lens);
    if (g->vals != g->vals_fixed) free(g->vals);
    g->lens = lens;
    g->vals = vals;
    g->maxcount = n;
    return MAILCRIB_OK;
}

// Appends a name of at most 16 characters: 0 or 92.
int32_t append(MAILCRIB_group_data *g, const char *name, int32_t len) {
    const int32_t status = grow(g);
    if (status != MAILCRIB_OK) return status;
    memcpy(g->vals[g->count], name, static_cast<size_t>(len));
    g->lens[g->count++] = len;
    return MAILCRIB_OK;
}

// A member list waiting to be walked: its delimiter, its names and how
// far they were read.
struct Pending {
    char delimiter;
    char list[MAILCRIB_GROUP_VALUE_MAX];
    int32_t len;
    int32_t pos;

    // The next non-empty name into *name and *len: false at the end.
    bool next(const char **name, int32_t *nlen) {
        while (pos < len) {
            const int32_t start = pos;
            while (pos < len && list[pos] != delimiter) ++pos;
            const int32_t n = pos - start;
            if (pos < len) ++pos;
            if (n > 0) {
                *name = list + start;
                *nlen = n;
                return true;
            }
        }
        return false;
    }
};

// The member lists being expanded, innermost last.
class PendingStack {
  public:
    PendingStack() = default;
    ~PendingStack() { free(items_); }
    PendingStack(const PendingStack &) = delete;
    PendingStack &operator=(const PendingStack &) = delete;

    bool empty() const { return count_ == 0; }
    Pending &top() { return items_[count_ - 1]; }
    void pop() { --count_; }
    // Pushes a member list of at least two characters: 0 or 92.
    int32_t push(const char *list, int32_t len) {
        if (count_ == room_) {
            const int room = room_ + MAILCRIB_GROUP_FIXED;
            auto *items = static_cast<Pending *>(realloc(items_, sizeof(Pending) * static_cast<size_t>(room)));
            if (items == nullptr) return MAILCRIB_ERR_NOMEMORY;
            items_ = items;
            room_ = room;
        }
        Pending &p = items_[count_++];
        p.delimiter = list[0];
        p.len = len - 1;
        p.pos = 0;
        memcpy(p.list, list + 1, static_cast<size_t>(p.len));
        return MAILCRIB_OK;
    }

  private:
    Pending *items_ = nullptr;
    int count_ = 0;
    int room_ = 0;
};

// One enumeration: its domain, reporter and pending member lists.
struct Walk {
    const char *domain;
    int32_t dlen;
    int32_t recur;
    MAILCRIB_group_data *ginfo;
    void *ctx;
    MAILCRIB_group_report_t report;
    PendingStack pending;
};

// Reads and reports one group and queues its member list: 0, the
// reporter's answer or 92.  A record that cannot be read expands nothing.
int32_t expand(Walk &w, const char *group, int32_t glen) {
    char value[kGroupValueRoom];
    int vlen = 0;
    if (read_group(w.domain, w.dlen, group, glen, value, &vlen) != MAILCRIB_OK) return MAILCRIB_OK;
    const char *list = value + MAILCRIB_GROUP_FIXED;
    const int32_t llen = vlen > MAILCRIB_GROUP_FIXED ? vlen - MAILCRIB_GROUP_FIXED : 0;
    if (w.report != nullptr) {
        const int32_t answer = w.report(w.ctx, group, glen, list, llen);
        if (answer != 0) return answer;
    }
    return w.recur != 0 && llen > 1 ? w.pending.push(list, llen) : MAILCRIB_OK;
}

// Expands the group and, depth first, every new group below it.
int32_t expand_all(Walk &w, const char *group, int32_t glen) {
    int32_t status = expand(w, group, glen);
    while (status == MAILCRIB_OK && !w.pending.empty()) {
        const char *name = nullptr;
        int32_t len = 0;
        if (!w.pending.top().next(&name, &len)) {
            w.pending.pop();
            continue;
        }
        if (len > MAILCRIB_GROUP_MAX || holds(w.ginfo, name, len)) continue;
        status = append(w.ginfo, name, len);
        // name points into the stack, which the expansion may move.
        char copy[MAILCRIB_GROUP_MAX];
        memcpy(copy, name, static_cast<size_t>(len));
        if (status == MAILCRIB_OK) status = expand(w, copy, len);
    }
    return status;
}

// Whether the manager's domain is the one asked about.
bool same_domain(const MAILCRIB_user_context *mgr, const char *domain, int32_t dlen) {
    if (domain == nullptr || dlen < 0) dlen = 0;
    return dlen == mgr->dlen && (dlen == 0 || memcmp(domain, mgr->domain, static_cast<size_t>(dlen)) == 0);
}

// The domain rules of both management questions: 0 managed outright, 64
// not, 1 for a manager with a group in its own domain; 72 or 76 without
// a session or head.
int32_t domain_rule(const MAILCRIB_user_context *mgr, const char *domain, int32_t dlen) {
    if (mgr == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    if (mgr->profile == nullptr) return MAILCRIB_ERR_NULLPROFILE;
    if (mgr->profile->glen == 0)
        return mgr->dlen == 0 || same_domain(mgr, domain, dlen) ? MAILCRIB_OK : MAILCRIB_ERR_NOMATCH;
    return same_domain(mgr, domain, dlen) ? 1 : MAILCRIB_ERR_NOMATCH;
}

// The answer of a manager's closure for a group; 64 while the session has
// none.
int32_t closure_answer(const MAILCRIB_user_context *mgr, const char *group, int32_t glen) {
    if (mgr->groups == nullptr) return MAILCRIB_ERR_NOMATCH;
    return MAILCRIB_group_ismember2(mgr->groups, group != nullptr ? group : "", glen) == MAILCRIB_OK
               ? MAILCRIB_OK
               : MAILCRIB_ERR_NOMATCH;
}

}  // namespace

}  // namespace vorl::mailcrib

using namespace vorl::mailcrib;

extern "C" {

int32_t MAILCRIB_group_init(const char *group, int32_t glen, MAILCRIB_group_data *ginfo) {
    if (ginfo == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    memset(ginfo, 0, sizeof *ginfo);
    ginfo->maxcount = MAILCRIB_GROUP_FIXED;
    ginfo->lens = ginfo->lens_fixed;
    ginfo->vals = ginfo->vals_fixed;
    if (group == nullptr || glen <= 0) {
        append(ginfo, kWorld, kWorldLen);
    } else if (glen <= MAILCRIB_GROUP_MAX) {
        fold_group(ginfo->vals[0], group, glen);
        ginfo->lens[0] = glen;
        ginfo->count = 1;
    }
    return MAILCRIB_OK;
}

int32_t MAILCRIB_group_enumerate2(const char *domain, int32_t dlen, const char *group, int32_t glen, int32_t recur,
                                  MAILCRIB_group_data *ginfo, void *ctx, MAILCRIB_group_report_t report) {
    if (ginfo == nullptr) return MAILCRIB_ERR_NULLGROUPLIST;
    MAILCRIB_group_init(group, glen, ginfo);
    HeldMutex hold(&mailcrib_db_group_mutex);
    if (group == nullptr || glen <= 0) return MAILCRIB_OK;
    if (dlen < 0) return MAILCRIB_ERR_BADLEN;
    if (glen > kNameMax || dlen > MAILCRIB_DOMAIN_MAX) return MAILCRIB_ERR_TOOLONG;
    Walk w{domain, dlen, recur, ginfo, ctx, report, {}};
    return expand_all(w, group, glen);
}

int32_t MAILCRIB_group_enumerate(MAILCRIB_user_context *ctx) {
    if (ctx == nullptr) return MAILCRIB_ERR_NULLCONTEXT;
    if (ctx->profile == nullptr) return MAILCRIB_ERR_NULLPROFILE;
    if (ctx->groups == nullptr) {
        ctx->groups = static_cast<MAILCRIB_group_data *>(malloc(sizeof(MAILCRIB_group_data)));
        if (ctx->groups == nullptr) return MAILCRIB_ERR_NOMEMORY;
    } else {
        MAILCRIB_group_dispose(ctx->groups);
    }
    const MAILCRIB_user_data *head = ctx->profile;
    const int32_t glen = head->glen > MAILCRIB_GROUP_MAX ? MAILCRIB_GROUP_MAX : head->glen;
    return MAILCRIB_group_enumerate2(ctx->domain, ctx->dlen, head->group, glen, 1, ctx->groups, nullptr, nullptr);
}

int32_t MAILCRIB_group_dispose(MAILCRIB_group_data *ginfo) {
    if (ginfo == nullptr) return MAILCRIB_OK;
    if (ginfo->lens != ginfo->lens_fixed) free(ginfo->lens);
    if (ginfo->vals != ginfo->vals_fixed) free(ginfo->vals);
    ginfo->lens = ginfo->lens_fixed;
    ginfo->vals = ginfo->vals_fixed;
    ginfo->maxcount = MAILCRIB_GROUP_FIXED;
    ginfo->count = 0;
    return MAILCRIB_OK;
}

int32_t MAILCRIB_group_ismember2(const MAILCRIB_group_data *ginfo, const char *group, int32_t glen) {
    if (group == nullptr) return MAILCRIB_ERR_BADARG;
    if (ginfo == nullptr) return MAILCRIB_ERR_NULLGROUPLIST;
    if (glen > MAILCRIB_GROUP_MAX) return MAILCRIB_ERR_TOOLONG;
    if (holds(ginfo, kWorld, kWorldLen)) return MAILCRIB_OK;
    char name[MAILCRIB_GROUP_MAX];
    if (glen <= 0) {
        memcpy(name, kWorld, kWorldLen);
        glen = kWorldLen;
    } else {
        fold_group(name, group, glen);
    }
    return holds(ginfo, name, glen) ? MAILCRIB_OK : MAILCRIB_ERR_NOMATCH;
}

int32_t MAILCRIB_group_ismember(MAILCRIB_user_context *mgr_ctx, const char *domain, int32_t dlen, const char *group,
                                int32_t glen) {
    const int32_t rule = domain_rule(mgr_ctx, domain, dlen);
    return rule == 1 ? closure_answer(mgr_ctx, group, glen) : rule;
}

int32_t MAILCRIB_group_user_ismember(MAILCRIB_user_context *mgr_ctx, const char *domain, int32_t dlen,
                                     const char *user, int32_t ulen) {
    const int32_t rule = domain_rule(mgr_ctx, domain, dlen);
    if (rule != 1) return rule;
    if (user == nullptr || ulen <= 0) return MAILCRIB_ERR_BADARG;
    char key[kGroupValueRoom];
    int klen = 0;
    if (MAILCRIB_userdb_key(domain, dlen, user, ulen, key, &klen) != MAILCRIB_OK) return MAILCRIB_ERR_NOMATCH;
    char value[kGroupValueRoom];
    int vlen = 0;
    int32_t status;
    {
        HeldMutex hold(&mailcrib_db_user_mutex);
        status = VORLdatabaseGetEntry(MAILCRIB_USERDB_NUMBER, 1, key, &klen, value, &vlen, nullptr);
    }
    if (status != VORL__OK || vlen != MAILCRIB_USERDB_RECORD_SIZE) return MAILCRIB_ERR_NOMATCH;
    MAILCRIB_userdb_data record;
    memcpy(&record, value, sizeof record);
    return closure_answer(mgr_ctx, record.group, record.glen);
}

}  // extern "C"
