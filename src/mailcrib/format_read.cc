// format_read.cc - reading format files through the process-wide cache.
//
// A file name is cleaned of "." and ".." components and read below its
// directory, so that a name from a request never leaves the directory.
// The cache keys parsed lists by full file name; a hit needs the same
// modification time (with nanoseconds), size and file identity, so a file
// rewritten within the second it was read is parsed again.  Slots are
// replaced in ring order; the cache holds one reference to every list it
// names.  mailcrib_format_mutex guards the slots, every list's reference
// count and the one-time set-up; files are read and parsed outside it.
//
// Interface (vorl/mailcrib/format.h): MAILCRIB_format_read,
// MAILCRIB_format_dispose, MAILCRIB_format_end, format_read2, format_read,
// format_cache_init, format_cache_dispose.  Diagnostics: none.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "mailcrib/format_internal.h"
#include "mailcrib/userdb_internal.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"

using vorl::mailcrib::HeldMutex;

namespace {

MAILCRIB_format_cache_entry format_cache_entries[MAILCRIB_FORMAT_CACHE_SLOTS];
MAILCRIB_format_cache format_cache;
std::atomic<int32_t> init_format{1};

struct FileStamp {
    int64_t mtime, mtime_nsec, size;
    uint64_t dev, ino;
};

FileStamp stamp_of(const struct stat &st) {
    return {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
            static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool same_stamp(const MAILCRIB_format_cache_entry &s, const FileStamp &f) {
    return s.mtime == f.mtime && s.mtime_nsec == f.mtime_nsec && s.size == f.size && s.dev == f.dev &&
           s.ino == f.ino;
}

void empty_slot(MAILCRIB_format_cache_entry &s) {
    if (s.e != nullptr) format_dispose_internal(s.e, 0);
    s.e = nullptr;
    s.fname_len = 0;
}

int read_file_proc(void *ctx, char *buffer, int32_t size) {
    return fgets(buffer, size, static_cast<FILE *>(ctx)) != nullptr ? 1 : 0;
}

// A hit hands out the cached list; a slot whose file changed is emptied.
MAILCRIB_format_element *cache_lookup(MAILCRIB_format_cache *cache, const char *full, int32_t len) {
    HeldMutex hold(&mailcrib_format_mutex);
    for (int32_t i = 0; i < cache->cache_size; ++i) {
        MAILCRIB_format_cache_entry &s = cache->cache_entries[i];
        if (s.fname_len != len || memcmp(s.fname, full, static_cast<size_t>(len)) != 0) continue;
        struct stat st;
        if (stat(full, &st) != 0) continue;
        if (same_stamp(s, stamp_of(st)) && s.e != nullptr) {
            s.e->ref_count++;
            return s.e;
        }
        empty_slot(s);
    }
    return nullptr;
}

void cache_store(MAILCRIB_format_cache *cache, const char *full, int32_t len, const FileStamp &f,
                 MAILCRIB_format_element *e) {
    HeldMutex hold(&mailcrib_format_mutex);
    e->ref_count++;
    MAILCRIB_format_cache_entry &s = cache->cache_entries[cache->next_slot];
    cache->next_slot = s.next;
    empty_slot(s);
    memcpy(s.fname, full, static_cast<size_t>(len));
    s.fname[len] = '\0';
    s.fname_len = len;
    s.mtime = f.mtime;
    s.mtime_nsec = f.mtime_nsec;
    s.size = f.size;
    s.dev = f.dev;
    s.ino = f.ino;
    s.e = e;
}

// The full name: directory text and the cleaned file name, at most 128.
int32_t full_name(char *full, const char *format_file, int32_t format_file_len, const char *dir_path,
                  int32_t dir_path_len) {
    if (format_file == nullptr || format_file_len < 1) return MAILCRIB_ERR_BADARG;
    if (format_file_len > MAILCRIB_FORMAT_NAME_MAX) return MAILCRIB_ERR_BADFILESPEC;
    if (dir_path == nullptr || dir_path_len < 1) return MAILCRIB_ERR_BADFILESPEC;
    char name[MAILCRIB_FORMAT_NAME_MAX + 1];
    memcpy(name, format_file, static_cast<size_t>(format_file_len));
    name[format_file_len] = '\0';
    int32_t nlen = 0;
    mailcrib_pathfix_l(name, &nlen);
    nlen = static_cast<int32_t>(strlen(name));
    const char *n = name;
    while (*n == '/') ++n, --nlen;  // the name is always below the directory
    if (nlen < 1 || dir_path_len + nlen > MAILCRIB_FORMAT_NAME_MAX) return MAILCRIB_ERR_BADFILESPEC;
    memcpy(full, dir_path, static_cast<size_t>(dir_path_len));
    memcpy(full + dir_path_len, n, static_cast<size_t>(nlen));
    full[dir_path_len + nlen] = '\0';
    return MAILCRIB_OK;
}

void format_init() {
    if (init_format.load() == 0) return;
    HeldMutex hold(&mailcrib_format_mutex);
    if (init_format.load() == 0) return;
    format_cache_init(&format_cache, format_cache_entries, MAILCRIB_FORMAT_CACHE_SLOTS);
    init_format.store(0);
}

}  // namespace

int32_t format_read2(MAILCRIB_format_element **e_root, const char *format_file, int32_t format_file_len,
                     const char *dir_path, int32_t dir_path_len, const table_entry *table, int32_t table_size,
                     MAILCRIB_format_cache *cache, int32_t options) {
    if (e_root == nullptr) return MAILCRIB_ERR_BADARG;
    *e_root = nullptr;
    char full[MAILCRIB_FORMAT_NAME_MAX + 1];
    int32_t status = full_name(full, format_file, format_file_len, dir_path, dir_path_len);
    if (status != MAILCRIB_OK) return status;
    const auto len = static_cast<int32_t>(strlen(full));
    const bool cached = cache != nullptr && cache->cache_size >= 1;
    if (cached) {
        if ((*e_root = cache_lookup(cache, full, len)) != nullptr) return MAILCRIB_OK;
    }
    FILE *f = nullptr;
    status = MAILCRIB_fopen_file_read(&f, full, len);
    if (status != MAILCRIB_OK) return status;
    MAILCRIB_format_element *e = nullptr;
    status = format_parse_internal(&e, read_file_proc, f, table, table_size);
    struct stat st;
    const bool keep = status == MAILCRIB_OK && e != nullptr && cached && fstat(fileno(f), &st) == 0;
    MAILCRIB_fclose_file(f);
    if (status != MAILCRIB_OK) return status;
    if (options & 1) format_expand_blocks(&e, table, table_size);
    if (keep) cache_store(cache, full, len, stamp_of(st), e);
    *e_root = e;
    return MAILCRIB_OK;
}

int32_t format_read(MAILCRIB_format_element **e_root, const char *format_file, int32_t format_file_len,
                    const char *dir_path, int32_t dir_path_len, const table_entry *table, int32_t table_size,
                    MAILCRIB_format_cache *cache) {
    return format_read2(e_root, format_file, format_file_len, dir_path, dir_path_len, table, table_size, cache, 0);
}

int32_t format_cache_init(MAILCRIB_format_cache *cache, MAILCRIB_format_cache_entry *cache_entries,
                          int32_t cache_size) {
    if (cache == nullptr || cache_entries == nullptr || cache_size < 1) return MAILCRIB_ERR_BADARG;
    for (int32_t i = 0; i < cache_size; ++i) {
        cache_entries[i] = MAILCRIB_format_cache_entry{};
        cache_entries[i].next = i + 1 < cache_size ? i + 1 : 0;
    }
    cache->cache_entries = cache_entries;
    cache->cache_size = cache_size;
    cache->next_slot = 0;
    return MAILCRIB_OK;
}

int32_t format_cache_dispose(MAILCRIB_format_cache *cache) {
    if (cache == nullptr) return MAILCRIB_ERR_BADARG;
    HeldMutex hold(&mailcrib_format_mutex);
    for (int32_t i = 0; i < cache->cache_size; ++i) empty_slot(cache->cache_entries[i]);
    return MAILCRIB_OK;
}

int32_t MAILCRIB_format_read(MAILCRIB_format_element **e_root, const char *format_file, int32_t format_file_len,
                             const char *dir_path, int32_t dir_path_len) {
    format_init();
    return format_read2(e_root, format_file, format_file_len, dir_path, dir_path_len, mailcrib_format_table,
                        mailcrib_format_table_size, &format_cache, 1);
}

int32_t MAILCRIB_format_dispose(MAILCRIB_format_element *e) { return format_dispose(e); }

int32_t MAILCRIB_format_end(void) {
    if (init_format.load() != 0) return 1;
    format_cache_dispose(&format_cache);
    init_format.store(1);
    return 0;
}
