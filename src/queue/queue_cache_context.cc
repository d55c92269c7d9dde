// queue_cache_context.cc - the storage of a queue cache context and the
// names it handed out.
//
// A context is one zeroed allocation of the record plus, behind its
// cache_handed_out pointer, the set of the unique parts (the file name
// without its two attempt characters) of every file handed out since the
// caller initialised the iteration.  A file renamed after a failed attempt
// keeps its unique part, so a scan that meets it again under its new name
// passes it over.  Both parts are made and freed together, so no path
// keeps one without the other.
//
// Interface (queue/queue_cache_internal.h): allocate_context,
// free_context, unique_part, handed_out, remember_handed_out,
// forget_handed_out, field_text, time_text.  Diagnostics: none.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include "queue/queue_cache_internal.h"
#include "util/vstring_impl.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

namespace vorl::queue_cache {

namespace {

// The set of unique parts: an open-addressed table of fixed 32-byte keys
// (a file name field holds 34 characters, so a unique part at most 32),
// NUL padded; an all-zero slot is free, since a unique part is never
// empty.  It doubles when half full, so a lookup stays a probe or two and
// an insertion allocates only when the table grows.
struct NameSet {
    using Key = std::array<char, 32>;
    std::vector<Key> slots;
    size_t used = 0;

    static Key key_of(std::string_view s) {
        Key k{};
        memcpy(k.data(), s.data(), std::min(s.size(), k.size()));
        return k;
    }
    static size_t hash_of(const Key &k) {
        uint64_t h = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i < k.size(); i += 8) {
            uint64_t w;
            memcpy(&w, k.data() + i, sizeof w);
            h = (h ^ w) * 0xff51afd7ed558ccdull;
            h ^= h >> 32;
        }
        return static_cast<size_t>(h);
    }
    static bool empty_slot(const Key &k) { return k[0] == '\0'; }

    // The slot holding k, or the free slot where it belongs.
    size_t slot_of(const Key &k) const {
        const size_t mask = slots.size() - 1;
        size_t i = hash_of(k) & mask;
        while (!empty_slot(slots[i]) && slots[i] != k) i = (i + 1) & mask;
        return i;
    }
    bool contains(std::string_view s) const {
        if (slots.empty() || s.empty()) return false;
        const Key k = key_of(s);
        return !empty_slot(slots[slot_of(k)]);
    }
    void grow() {
        std::vector<Key> old(slots.empty() ? 512 : slots.size() * 2);
        old.swap(slots);
        for (const Key &k : old)
            if (!empty_slot(k)) slots[slot_of(k)] = k;
    }
    void insert(std::string_view s) {
        if (s.empty()) return;
        if ((used + 1) * 2 > slots.size()) grow();
        const Key k = key_of(s);
        const size_t i = slot_of(k);
        if (empty_slot(slots[i])) {
            slots[i] = k;
            ++used;
        }
    }
    void clear() {
        std::fill(slots.begin(), slots.end(), Key{});
        used = 0;
    }
};

NameSet *names_of(const os_queue_cache_context *ctx) { return static_cast<NameSet *>(ctx->cache_handed_out); }

}  // namespace

os_queue_cache_context *allocate_context() {
    auto *ctx = static_cast<os_queue_cache_context *>(calloc(1, sizeof(os_queue_cache_context)));
    if (ctx == nullptr) return nullptr;
    ctx->cache_handed_out = new (std::nothrow) NameSet;
    if (ctx->cache_handed_out == nullptr) {
        free(ctx);
        return nullptr;
    }
    return ctx;
}

void free_context(os_queue_cache_context *ctx) {
    if (ctx == nullptr) return;
    delete names_of(ctx);
    free(ctx);
}

std::string_view field_text(const char *field, size_t size) {
    size_t n = 0;
    while (n < size && field[n] != ' ' && field[n] != '\0') ++n;
    return {field, n};
}

std::string_view unique_part(const char *filename, size_t size) {
    const std::string_view name = field_text(filename, size);
    return name.size() > 2 ? name.substr(2) : std::string_view{};
}

bool handed_out(const os_queue_cache_context *ctx, std::string_view unique) {
    const NameSet *names = names_of(ctx);
    return names != nullptr && names->contains(unique);
}

bool remember_handed_out(os_queue_cache_context *ctx, std::string_view unique) {
    NameSet *names = names_of(ctx);
    if (names == nullptr) return false;
    try {
        names->insert(unique);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void forget_handed_out(os_queue_cache_context *ctx) {
    if (NameSet *names = names_of(ctx)) names->clear();
}

void time_text(char *out, os_system_time t, bool blank_zero) {
    if (t == 0 && blank_zero) {
        memset(out, ' ', OS_TIMESTR_LENGTH);
        return;
    }
    // Entries of one scan share their creation second: the text of the
    // last time made is kept.
    thread_local os_system_time last_time = 0;
    thread_local char last_text[OS_TIMESTR_LENGTH];
    thread_local bool have_last = false;
    if (!have_last || last_time != t) {
        if (!os_asctim(last_text, t)) {
            memset(out, ' ', OS_TIMESTR_LENGTH);
            return;
        }
        last_time = t;
        have_last = true;
    }
    memcpy(out, last_text, OS_TIMESTR_LENGTH);
}

void append_queue_tail(vstring *filename, std::string_view channel, int32_t subdir, std::string_view name) {
    char tail[sizeof(ch_chancode) + 2 * VSTRING_CAPACITY + 16];
    channel = channel.substr(0, sizeof(ch_chancode));
    name = name.substr(0, VSTRING_CAPACITY);
    char *p = std::copy(channel.begin(), channel.end(), tail);
    *p++ = '/';
    if (subdir >= 0) {
        if (subdir < 1000) {
            *p++ = static_cast<char>('0' + subdir / 100);
            *p++ = static_cast<char>('0' + subdir / 10 % 10);
            *p++ = static_cast<char>('0' + subdir % 10);
        } else {
            p += snprintf(p, 12, "%d", static_cast<int>(subdir));
        }
        *p++ = '/';
    }
    p = std::copy(name.begin(), name.end(), p);
    *p = '\0';
    catvstrings(filename, tail);
    filename->body[text_length(*filename)] = '\0';
}

}  // namespace vorl::queue_cache
