// da_walk.cc - the MIME walk's context and levels: creation, settings,
// the stack of levels, saved headers and disposal, and the line cells.
//
// Interface (vorl/mime/walk.h): da_init, da_end, da_binary_input,
// da_new_level, da_dispose_level, da_dispose_part, da_gheader, the cell
// cache da_new_pending_lines_cache and da_dispose_pending_lines_cache;
// flush_pending_lines_cache (mime/da_walk_internal.h) for the MIME
// module's cache flush.
//
// Cells: the shared cache holds at most 33 under da_cache_mutex (a cell is
// kept while at most 32 are held); each walk also keeps up to
// walk_cell_limit cells of its own, so that reading a line takes no lock.
//
// Diagnostics: with debug above 0 the trace lines "DA_INIT called.",
// "DA_NEW_LEVEL called.", "malloced level_temp.", "malloced and inited
// headers.", "Leaving DA_NEW_LEVEL.", "DA_DISPOSE_PART called.",
// "DA_DISPOSE_LEVEL called.", "DA_END called." go to the debug output.
#include <cstdlib>
#include <cstring>

#include "da_legacy.h"
#include "vorl/config/master.h"
#include "vorl/mime/lookaside.h"
#include "vorl/os/environment.h"
#include "vorl/util/debug.h"

// Keeps a walk's memory in order: the context, its doubly linked stack of levels, its stack of
// saved headers and its line cells. Cells go round between a level's pending list, the walk's own
// free list and a process-wide cache, and only the last of these needs the mutex. Each cell,
// header and level has one owner at a time, and the push, pop, take and give routines pass that
// ownership on. da_end unwinds everything, levels first, because disposing of a level hands its
// cells back to the walk.
da_pending_lines *da_pending_lines_cache = nullptr;
// Number of cells linked from da_pending_lines_cache. List and count change together under
// da_cache_mutex, since the count alone decides whether another cell is admitted.
int32_t da_pending_lines_cache_use = 0;

namespace vorl::mime {
namespace {

constexpr int32_t cache_keep_limit = 32;
constexpr int32_t walk_cell_limit = 8;

// With this bit set, cells are neither taken from nor added to the shared cache, so each request
// there is a plain malloc and each disposal a plain free.
bool bypass() { return (os_environment.malloc_check & OS_MALLOC_BYPASS_CACHES) != 0; }

template <typename T>
void free_list(T **head) {
    while (*head) {
        // The link is read before the cell holding it is freed. The head advances at each step and
        // so ends null.
        T *next = (*head)->next;
        std::free(*head);
        *head = next;
    }
}

}  // namespace

// Frees what the header holds, then the block itself, so the block must come from malloc, as in
// new_header. Null is accepted because a level can exist without headers.
void free_header(he_line_buffer **header) {
    if (!header) return;
    he_dispose_header(header);
    std::free(header);
}

he_line_buffer **new_header() {
    auto **h = static_cast<he_line_buffer **>(std::malloc(sizeof(he_header)));
    he_init_header(h);
    return h;
}

// Takes over the header: it belongs to the saved cell until pop_saved_header hands it to its
// caller or da_end frees it. The newest header is popped first.
void push_saved_header(da_context *ctx, he_line_buffer **header) {
    auto *cell = static_cast<da_pending_headers *>(std::calloc(1, sizeof(da_pending_headers)));
    cell->headers = header;
    cell->prev = ctx->pending_headers_last;
    if (ctx->pending_headers_last)
        ctx->pending_headers_last->next = cell;
    else
        ctx->pending_headers_first = cell;
    ctx->pending_headers_last = cell;
}

he_line_buffer **pop_saved_header(da_context *ctx) {
    da_pending_headers *cell = ctx->pending_headers_last;
    if (!cell) return nullptr;
    he_line_buffer **header = cell->headers;
    ctx->pending_headers_last = cell->prev;
    if (cell->prev)
        cell->prev->next = nullptr;
    else
        ctx->pending_headers_first = nullptr;
    std::free(cell);
    return header;
}

// The caller owns the returned cell until it queues it or gives it back. A recycled cell still
// carries its last line, so links, status, counters, flags and length are reset here; the bytes of
// line.body are not cleared.
da_pending_lines *take_cell(da_context *ctx) {
    da_pending_lines *cell = ctx->free_cells;
    if (cell) {
        ctx->free_cells = cell->next;
        --ctx->free_cell_count;
    } else {
        da_new_pending_lines_cache(&cell);
    }
    cell->next = cell->prev = nullptr;
    cell->ups_needed = 0;
    cell->status = rp_ok;
    cell->index = 1;
    cell->line.length = 0;
    cell->flags = 0;
    return cell;
}

void give_cell(da_context *ctx, da_pending_lines *cell) {
    if (!cell) return;
    // With 8 cells already held by the walk, a ninth goes on to the shared cache. The stale prev
    // link of a kept cell does no harm, as take_cell clears it.
    if (ctx->free_cell_count < walk_cell_limit) {
        cell->next = ctx->free_cells;
        ctx->free_cells = cell;
        ++ctx->free_cell_count;
        return;
    }
    da_dispose_pending_lines_cache(&cell);
}

// Overwrites both links, so the cell must not be in another list. As in push_front_cell, an empty
// level has both pending and pending_last null, and the first cell becomes both.
void push_back_cell(da_level *level, da_pending_lines *cell) {
    cell->next = nullptr;
    cell->prev = level->pending_last;
    if (level->pending_last)
        level->pending_last->next = cell;
    else
        level->pending = cell;
    level->pending_last = cell;
}

void push_front_cell(da_level *level, da_pending_lines *cell) {
    cell->prev = nullptr;
    cell->next = level->pending;
    if (level->pending)
        level->pending->prev = cell;
    else
        level->pending_last = cell;
    level->pending = cell;
}

// Detaches the front cell and passes it to the caller, or returns null when nothing is pending.
// Only next needs clearing, because the front cell's prev is already null.
da_pending_lines *pop_cell(da_level *level) {
    da_pending_lines *cell = level->pending;
    if (!cell) return nullptr;
    level->pending = cell->next;
    if (level->pending)
        level->pending->prev = nullptr;
    else
        level->pending_last = nullptr;
    cell->next = nullptr;
    return cell;
}

// Text beyond BIGVSTRING_CAPACITY is cut and a negative length counts as 0. No NUL is appended, so
// readers must go by line.length.
da_pending_lines *text_cell(da_context *ctx, const char *text, int32_t length, da_flags flags) {
    da_pending_lines *cell = take_cell(ctx);
    if (length > BIGVSTRING_CAPACITY) length = BIGVSTRING_CAPACITY;
    if (length < 0) length = 0;
    std::memcpy(cell->line.body, text, static_cast<size_t>(length));
    cell->line.length = length;
    cell->flags = flags;
    return cell;
}

// Folds only ASCII letters, whatever the locale: 'Q' (81) becomes 'q' (113), while bytes from 128
// up must match exactly.
bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Cuts text at VSTRING_CAPACITY and writes a NUL after it, so body needs one byte beyond the
// capacity. The text must not overlap v->body, because the copy is a memcpy.
void set_vstring(vstring *v, std::string_view text) {
    size_t n = text.size() > VSTRING_CAPACITY ? VSTRING_CAPACITY : text.size();
    if (n > 0) std::memcpy(v->body, text.data(), n);
    v->length = static_cast<int32_t>(n);
    v->body[n] = '\0';
}

void set_bigvstring(bigvstring *v, std::string_view text) {
    size_t n = text.size() > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : text.size();
    // memmove allows text to be a view into v's own body, for example when a line is replaced by
    // its own tail.
    if (n > 0) std::memmove(v->body, text.data(), n);
    v->length = static_cast<int32_t>(n);
    v->body[n] = '\0';
}

void debug_line(const da_context *ctx, const char *text) {
    if (ctx->debug > 0) debug_write_line("%s", text);
}

}  // namespace vorl::mime

using namespace vorl::mime;

void da_new_pending_lines_cache(da_pending_lines **cell) {
    *cell = nullptr;
    if (!bypass()) {
        os_lock_mutex(&da_cache_mutex);
        if (da_pending_lines_cache) {
            *cell = da_pending_lines_cache;
            da_pending_lines_cache = (*cell)->next;
            --da_pending_lines_cache_use;
        }
        os_unlock_mutex(&da_cache_mutex);
    }
    // Reached on an empty cache or with caching bypassed, and outside the lock, so no thread waits
    // on malloc. Apart from the links, a new cell's fields are uninitialised; take_cell sets them.
    if (!*cell) *cell = static_cast<da_pending_lines *>(std::malloc(sizeof(da_pending_lines)));
    (*cell)->next = (*cell)->prev = nullptr;
}

void da_dispose_pending_lines_cache(da_pending_lines **cell) {
    if (!*cell) return;
    da_pending_lines *c = *cell;
    *cell = nullptr;
    if (!bypass()) {
        os_lock_mutex(&da_cache_mutex);
        if (da_pending_lines_cache_use <= cache_keep_limit) {
            c->next = da_pending_lines_cache;
            da_pending_lines_cache = c;
            ++da_pending_lines_cache_use;
            // Marks the cell as kept, so the free below gets null and does nothing. When the cache
            // is full or bypassed, c still points to the cell and is freed.
            c = nullptr;
        }
        os_unlock_mutex(&da_cache_mutex);
    }
    std::free(c);
}

void vorl::mime::flush_pending_lines_cache() {
    os_lock_mutex(&da_cache_mutex);
    free_list(&da_pending_lines_cache);
    da_pending_lines_cache_use = 0;
    os_unlock_mutex(&da_cache_mutex);
}

// The calloc leaves every list empty and every setting not named here at zero. A header passed in
// becomes the property of a first level, which frees it on disposal, so the caller must not free
// it; the walk then starts as though that header had already been read.
rp_replyval da_init(da_context **context, he_line_buffer **header, boolean remove, int32_t debug) {
    auto *ctx = static_cast<da_context *>(std::calloc(1, sizeof(da_context)));
    *context = ctx;
    ctx->debug = debug;
    debug_line(ctx, "DA_INIT called.");
    ctx->remove = remove;
    ctx->do_security = mm_master_table ? mm_master_table->mp_signed_mode : 0;
    ctx->do_double = 1;
    ctx->max_levels = DA_UNLIMITED;
    ctx->max_parts = DA_UNLIMITED;
    ctx->interpret_encoding = 7;
    ctx->lf_enough = 1;
    ctx->message_handling = da_message_keep;
    ctx->multipart_handling = da_multipart_keep;
    if (header) {
        da_level *level = da_new_level(ctx, true, false);
        level->headers = header;
        level->dealloc_headers = true;
        level->structure = da_multipart_headerstart;
        ctx->read_count = 1;
    }
    return rp_ok;
}

void da_binary_input(da_context *ctx) {
    ctx->binary_input = 1;
    da_pending_lines *cell = take_cell(ctx);
    cell->status = 0;
    ctx->unpack_buffers = cell;
}

// Adds a level at the bottom of the stack. Without allocate_header its headers stay null until the
// caller sets them, and since dealloc_headers is true, whatever is set there is freed with the
// level.
da_level *da_new_level(da_context *ctx, boolean message, boolean allocate_header) {
    debug_line(ctx, "DA_NEW_LEVEL called.");
    auto *level = static_cast<da_level *>(std::calloc(1, sizeof(da_level)));
    debug_line(ctx, "malloced level_temp.");
    level->message = message;
    if (allocate_header) {
        level->headers = new_header();
        debug_line(ctx, "malloced and inited headers.");
    }
    level->structure = da_multipart_monolithic;
    level->dealloc_headers = true;
    level->labelled = true;
    level->prev = ctx->level_bottom;
    if (ctx->level_bottom)
        ctx->level_bottom->next = level;
    else
        ctx->level_top = level;
    ctx->level_bottom = level;
    ++ctx->level_count;
    debug_line(ctx, "Leaving DA_NEW_LEVEL.");
    return level;
}

// Frees the first part record, or the whole list when all is true. Only the record itself is
// freed, not anything it may point to, and ptype is reset once the list is empty.
void da_dispose_part(da_context *ctx, da_level *level, boolean all) {
    debug_line(ctx, "DA_DISPOSE_PART called.");
    // Every part record starts with its next link.
    struct any_part {
        any_part *next;
    };
    auto *head = static_cast<any_part *>(level->partlist.first);
    do {
        if (!head) break;
        any_part *next = head->next;
        std::free(head);
        head = next;
    } while (all);
    level->partlist.first = head;
    if (!head) level->partlist.ptype = DA_PTYPE_NONE;
}

// Only the bottom level can be removed. It is unlinked first, then its pending cells return to the
// walk's free list, so the context must still be alive.
void da_dispose_level(da_context *ctx) {
    debug_line(ctx, "DA_DISPOSE_LEVEL called.");
    da_level *level = ctx->level_bottom;
    if (!level) return;
    da_dispose_part(ctx, level, true);
    ctx->level_bottom = level->prev;
    if (level->prev)
        level->prev->next = nullptr;
    else
        ctx->level_top = nullptr;
    --ctx->level_count;
    if (level->dealloc_headers) free_header(level->headers);
    while (da_pending_lines *cell = pop_cell(level)) give_cell(ctx, cell);
    give_cell(ctx, level->pending_blank_line);
    dispose_options(&level->cparameters);
    dispose_options(&level->cdparameters);
    std::free(level->decode_input);
    std::free(level->raw_piece);
    tar_dispose(level);
    std::free(level);
}

// Positive offsets count up from the bottom: 1 is the bottom level, 2 the one above. Others count
// down from the top: 0 and -1 both give the top level, -2 the next. Past either end the result is
// rp_bad and the outputs stay untouched. The header remains owned by its level.
rp_replyval da_gheader(da_context *ctx, int32_t offset, he_line_buffer ***header, boolean *message) {
    da_level *level = nullptr;
    if (offset >= 1) {
        level = ctx->level_bottom;
        for (int32_t i = 1; level && i < offset; ++i) level = level->prev;
    } else {
        level = ctx->level_top;
        for (int32_t i = -1; level && i > offset; --i) level = level->next;
    }
    if (!level) return rp_bad;
    *header = level->headers;
    *message = level->message;
    return rp_ok;
}

rp_replyval da_end(da_context **context) {
    da_context *ctx = *context;
    if (!ctx) return rp_ok;
    debug_line(ctx, "DA_END called.");
    dispose_options(&ctx->multipart_parameters);
    while (ctx->level_bottom) da_dispose_level(ctx);
    while (da_pending_headers *cell = ctx->pending_headers_first) {
        ctx->pending_headers_first = cell->next;
        free_header(cell->headers);
        std::free(cell);
    }
    while (da_pending_lines *cell = ctx->unpack_buffers) {
        ctx->unpack_buffers = cell->next;
        da_dispose_pending_lines_cache(&cell);
    }
    // Must follow the disposal of the levels, which can refill this list through give_cell. Cells
    // left here would be lost when the context is freed.
    while (da_pending_lines *cell = ctx->free_cells) {
        ctx->free_cells = cell->next;
        da_dispose_pending_lines_cache(&cell);
    }
    std::free(ctx);
    *context = nullptr;
    return rp_ok;
}
