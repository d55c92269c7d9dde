// smtp_client_cache.cc - the client's host status cache.
//
// Within one run the client remembers, per host, how its last connection
// or dialogue ended, so that a failing host is not tried again for every
// message: after each further failure the number of messages for which it
// is skipped grows (limits 1, 3, 9, 27 ...); it is tried again when its
// skip count reaches its limit, and a delivery resets the count.  The
// cache lives in the session context (smtp_open_cache), is made on first
// use and freed with the context (smtpc_end).
//
// Entries are the names of a symbol table of SMTP_OPEN_CACHE_SIZE
// entries, whose last entry is the table's header; a host for which the
// table has no room stays uncached and never displaces another.
//
// Interface (smtp/smtp_client_session.h): host_cache_check,
// host_cache_failure, host_cache_success, host_cache_remove.
// Diagnostics: with debug, host_cache_check writes the cached status and
// text it found (time-stamped).
#include <stdlib.h>
#include <string.h>

#include "smtp/smtp_client_session.h"
#include "vorl/os/mutex.h"
#include "vorl/util/debug.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace vorl::smtp {

namespace {

constexpr int32_t kSize = SMTP_OPEN_CACHE_SIZE;
constexpr int32_t kCacheSuccesses = 1;
constexpr int32_t kCacheFailures = 2;
constexpr const char kSkipping[] = "Too many failures to this host during this run; skipping this host: ";
constexpr const char kTryAgain[] = " -- try again now (cache ignored)";

// The session's cache, made when missing; null when there is no memory.
smtp_open_cache_type *cache_of(smtp_context *c) {
    if (c->smtp_open_cache != nullptr) return c->smtp_open_cache;
    auto *cache = static_cast<smtp_open_cache_type *>(calloc(1, sizeof(smtp_open_cache_type)));
    if (cache == nullptr) return nullptr;
    sy_initialize(cache->smtp_open_name_table, kSize, 1);
    os_create_mutex(&cache->smtp_open_mutex);
    c->smtp_open_cache = cache;
    return cache;
}

// Holds the cache's mutex for a scope.
class cache_lock {
  public:
    explicit cache_lock(smtp_open_cache_type *cache) : cache_(cache) { os_lock_mutex(&cache_->smtp_open_mutex); }
    ~cache_lock() { os_unlock_mutex(&cache_->smtp_open_mutex); }
    cache_lock(const cache_lock &) = delete;
    cache_lock &operator=(const cache_lock &) = delete;

  private:
    smtp_open_cache_type *cache_;
};

// The slot (0-based) of host, or -1.  With added non-null a missing host
// is entered when the table has room, and *added tells whether it was.
int32_t find_host(smtp_open_cache_type *cache, const vstring *host, bool *added = nullptr) {
    int32_t first = kSize;
    sy_error e = sy_find(host, cache->smtp_open_name_table, kSize, sy_oldsym, &first, kSize);
    if (e == sy_notfound && added != nullptr) {
        first = kSize;
        e = sy_find(host, cache->smtp_open_name_table, kSize, sy_newsym, &first, kSize);
        *added = e == sy_success;
    }
    if (e != sy_success || first < 1 || first >= kSize) return -1;
    return first - 1;
}

void set_text(smtp_open_cache_type *cache, int32_t slot, const bigvstring *why) {
    bigvstringl *&chain = cache->smtp_open_why_table[slot];
    if (why == nullptr || why->length <= 0) {
        dispose_bigvstringl_list(&chain);
        return;
    }
    if (chain == nullptr) {
        new_bigvstringl_cache(&chain);
        if (chain == nullptr) return;
        chain->link = chain->prev = nullptr;
        chain->index = nullptr;
    }
    copybigvstring(&chain->val, why);
}

}  // namespace

rp_replyval host_cache_check(smtp_context *c, int32_t cache_setting, const vstring *host, bigvstring *why,
                             boolean debug) {
    if (cache_setting == 0) return RP_OK;
    smtp_open_cache_type *cache = cache_of(c);
    if (cache == nullptr) return RP_OK;
    cache_lock lock(cache);
    const int32_t slot = find_host(cache, host);
    if (slot < 0) return RP_OK;
    rp_replyval result = cache->smtp_open_status_table[slot];
    if (debug) debug_write_line("Cached status code for this host: %d\n", result);
    if (const bigvstringl *text = cache->smtp_open_why_table[slot]; text != nullptr) {
        copybigvstring(why, &text->val);
    } else {
        vstring message{};
        catvorlmessage(&message, result);
        biginitstrings(why, kSkipping);
        catbigvstring(why, &message);
    }
    if (rp_isbad(result)) {
        if (++cache->smtp_open_skip_table[slot] >= cache->smtp_open_limit_table[slot]) {
            bigcatvstrings(why, kTryAgain);
            result = RP_OK;
        }
    }
    if (debug) debug_write_line("Cached status for this host: \"%.*s\"\n", why->length, why->body);
    return result;
}

void host_cache_failure(smtp_context *c, int32_t cache_setting, const vstring *host, rp_replyval status,
                        const bigvstring *why) {
    if ((cache_setting & kCacheFailures) == 0) return;
    smtp_open_cache_type *cache = cache_of(c);
    if (cache == nullptr) return;
    cache_lock lock(cache);
    bool added = false;
    const int32_t slot = find_host(cache, host, &added);
    if (slot < 0) return;
    cache->smtp_open_status_table[slot] = status;
    cache->smtp_open_skip_table[slot] = 0;
    if (added) {
        cache->smtp_open_limit_table[slot] = 1;
        set_text(cache, slot, why);
        return;
    }
    int32_t &limit = cache->smtp_open_limit_table[slot];
    limit = limit > SMTP_UNLIMITED / 3 ? SMTP_UNLIMITED : limit * 3;
    if (cache->smtp_open_why_table[slot] == nullptr) set_text(cache, slot, why);
}

void host_cache_success(smtp_context *c, int32_t cache_setting, const vstring *host) {
    if ((cache_setting & kCacheSuccesses) == 0 || c->smtp_open_cache == nullptr) return;
    smtp_open_cache_type *cache = c->smtp_open_cache;
    cache_lock lock(cache);
    const int32_t slot = find_host(cache, host);
    if (slot < 0) return;
    cache->smtp_open_limit_table[slot] = 1;
    cache->smtp_open_skip_table[slot] = 0;
}

bool host_cache_remove(smtp_context *c, int32_t cache_setting, const vstring *host) {
    if ((cache_setting & kCacheSuccesses) == 0 || c->smtp_open_cache == nullptr) return false;
    smtp_open_cache_type *cache = c->smtp_open_cache;
    cache_lock lock(cache);
    int32_t first = kSize;
    if (sy_find(host, cache->smtp_open_name_table, kSize, sy_deletesym, &first, kSize) != sy_success ||
        first < 1 || first >= kSize)
        return false;
    const int32_t slot = first - 1;
    dispose_bigvstringl_list(&cache->smtp_open_why_table[slot]);
    cache->smtp_open_status_table[slot] = 0;
    cache->smtp_open_limit_table[slot] = 0;
    cache->smtp_open_skip_table[slot] = 0;
    return true;
}

}  // namespace vorl::smtp
