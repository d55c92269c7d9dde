// mm_pool.cc - the configuration string pool, the table growth check and
// the comment store.
//
// Pool layout (shared with the compiled configuration image and with the
// programs that read it): a pool is a byte array of string_pool_use bytes
// in use; an entry is one length byte (0 to 255) followed by that many text
// bytes, no terminator, entries back to back.  An entry's index is the
// 1-based position of its length byte, i.e. the 0-based offset of its first
// text byte, so the next entry of a walked sequence lies at index + length
// + 1.  Index 0 (or less) is the empty text.  Indexes up to 10,000,000 lie
// in the main pool; an entry of the personal pool has its position there
// plus 10,000,000.  Each pool holds at most 10,000,000 bytes.
//
// Interface: mm_put_pool_string, mm_get_pool_string, mm_check_array_size,
// mm_add_comment_store, mm_comment_member_base (vorl/config/pool.h).
//
// Robustness: a text is stored with at most VSTRING_CAPACITY bytes (what a
// vstring can hold, so it always fits behind the one-byte length); a fetch
// whose entry would reach beyond the bytes in use gives the empty text.  The
// main pool of a configuration mapped from its compiled image is read-only:
// storing into it returns -1 like a pool that cannot grow.
//
// Diagnostics: mm_put_pool_string returns -1 when the pool cannot grow (the
// caller reports); mm_add_comment_store sets 201 with "no room in comment
// member table for comment string" or "no room in pool for comment string".
#include <cstring>

#include "config/config_internal.h"
#include "vorl/config/pool.h"
#include "vorl/util/symtab.h"

int32_t mm_comment_member_base = 0;

namespace {

struct pool_ref {
    int32_t *size;
    int32_t *use;
    unsigned char **bytes;
};

pool_ref pool_of(mm_master_record *m, bool personal) {
    if (personal)
        return {&m->personal_string_pool_size, &m->personal_string_pool_use, &m->personal_string_pool};
    return {&m->string_pool_size, &m->string_pool_use, &m->string_pool};
}

// The text length to store: never negative, never more than a vstring holds.
int32_t storable_length(const vstring *str) {
    if (str == nullptr || str->length <= 0) return 0;
    return str->length > VSTRING_CAPACITY ? VSTRING_CAPACITY : str->length;
}

void set_empty(vstring *str) {
    str->length = 0;
    str->body[0] = '\0';
}

}  // namespace

boolean mm_check_array_size(int32_t use, int32_t max_size, int32_t need, int32_t element_bytes,
                            int32_t *size, void **array) {
    if (size == nullptr || array == nullptr || use < 0 || need < 0) return FALSE;
    if (*array == nullptr) {
        // A table without storage has no room, whatever its size says.
        int32_t fresh = 0;
        if (need == 0 && use == 0) return TRUE;
        if (!sy_resize_array(&fresh, max_size, use + need, element_bytes, array)) return FALSE;
        *size = fresh;
        return TRUE;
    }
    if (int64_t(*size) >= int64_t(use) + need) return TRUE;
    return sy_resize_array(size, max_size, need, element_bytes, array);
}

int32_t mm_put_pool_string(const vstring *str, boolean personal, boolean sequence) {
    const int32_t length = storable_length(str);
    if (length == 0 && !sequence) return 0;
    if (mm_master_table == nullptr) return -1;
    // The main pool of a mapped image lies in the read-only mapping.
    if (!personal && vorl::config::mm_config_read == config_mapped) return -1;
    pool_ref pool = pool_of(mm_master_table, personal);
    void *bytes = *pool.bytes;
    if (!mm_check_array_size(*pool.use, MM_POOL_MAXIMUM, length + 1, 1, pool.size, &bytes)) return -1;
    *pool.bytes = static_cast<unsigned char *>(bytes);
    const int32_t index = *pool.use + 1;
    (*pool.bytes)[index - 1] = static_cast<unsigned char>(length);
    if (length > 0) memcpy(*pool.bytes + index, str->body, static_cast<size_t>(length));
    *pool.use += length + 1;
    return personal ? index + MM_PERSONAL_POOL_BASE : index;
}

void mm_get_pool_string(vstring *str, int32_t pool_index) {
    if (str == nullptr) return;
    set_empty(str);
    if (pool_index <= 0 || mm_master_table == nullptr) return;
    const bool personal = pool_index > MM_PERSONAL_POOL_BASE;
    const pool_ref pool = pool_of(mm_master_table, personal);
    const int32_t index = personal ? pool_index - MM_PERSONAL_POOL_BASE : pool_index;
    const unsigned char *bytes = *pool.bytes;
    const int32_t use = *pool.use;
    if (bytes == nullptr || index > use) return;
    const int32_t length = bytes[index - 1];
    if (int64_t(index) + length > use) return;  // the entry would run past the bytes in use
    memcpy(str->body, bytes + index, static_cast<size_t>(length));
    str->length = length;
    str->body[length] = '\0';
}

boolean mm_add_comment_store(const vstring *comment, boolean personal) {
    using vorl::config::set_global_reply;
    if (!mm_environment.save_comments) return TRUE;
    if (mm_master_table == nullptr) {
        set_global_reply(201, "no room in comment member table for comment string");
        return FALSE;
    }
    mm_master_record *m = mm_master_table;
    void *members = m->comment_member;
    if (!mm_check_array_size(m->comment_member_use, MM_COMMENT_MEMBER_MAXIMUM, 1, sizeof(int32_t),
                             &m->comment_member_size, &members)) {
        set_global_reply(201, "no room in comment member table for comment string");
        return FALSE;
    }
    m->comment_member = static_cast<int32_t *>(members);
    const int32_t index = mm_put_pool_string(comment, personal, FALSE);
    if (index < 0) {
        set_global_reply(201, "no room in pool for comment string");
        return FALSE;
    }
    m->comment_member[m->comment_member_use++] = index;
    if (mm_comment_member_base == 0) mm_comment_member_base = m->comment_member_use;
    return TRUE;
}
