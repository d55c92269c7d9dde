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
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <new>
#include <string>
#include <unordered_set>

#include "queue/queue_cache_internal.h"
#include "vorl/os/time.h"

namespace vorl::queue_cache {

namespace {

// Looked up by a view of the name, so that a lookup allocates nothing.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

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
    return names != nullptr && names->find(unique) != names->end();
}

bool remember_handed_out(os_queue_cache_context *ctx, std::string_view unique) {
    NameSet *names = names_of(ctx);
    if (names == nullptr) return false;
    try {
        names->emplace(unique);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void forget_handed_out(os_queue_cache_context *ctx) {
    if (NameSet *names = names_of(ctx)) names->clear();
}

void time_text(char *out, os_system_time t, bool blank_zero) {
    if ((t == 0 && blank_zero) || !os_asctim(out, t)) memset(out, ' ', OS_TIMESTR_LENGTH);
}

}  // namespace vorl::queue_cache
