// mm_ldap_hash.cc - the LDAP attribute hash: the attribute names that the
// URL layer treats specially, each with the number of its role.
//
// mm_add_ldap_hash enters the comma-separated names of one option value
// under one role into ldap_hash (a case-insensitive symbol table) and
// records the role in the parallel ldap_reference array.  Empty elements
// are skipped.  Names get the entries 1, 2, 3 ... in the order entered;
// a full table grows (to at most 32767 entries) and ldap_reference grows
// with it, keeping its slots.  A table too small to hold any name (fewer
// than two entries) is replaced by a fresh one of the grown size.
//
// Interface (vorl/config/option_file.h): mm_add_ldap_hash.
// Diagnostics, all 201 in mm_global_reply, the first failure ending the
// call: "Unable to expand LDAP hash table"; "Duplicate LDAP attribute: ",
// "LDAP attribute name is too long: " (over 64 characters) and
// "Internal LDAP hash error adding: ", each followed by the name.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config/config_internal.h"
#include "vorl/config/option_file.h"
#include "vorl/util/number.h"
#include "vorl/util/reply.h"
#include "vorl/util/symtab.h"

namespace vorl::config {
namespace {

// A fresh empty table of size entries in place of one that holds nothing.
bool replace_empty_table(mm_master_record *m, int32_t size) {
    auto *fresh = static_cast<sy_tableentry *>(calloc(size_t(size), sizeof(sy_tableentry)));
    if (fresh == nullptr) return false;
    sy_initialize(fresh, size, 0);
    free(m->ldap_hash);
    m->ldap_hash = fresh;
    m->ldap_hash_size = size;
    return true;
}

// Grows ldap_hash by one needed entry and ldap_reference to the same
// size, keeping the old slots; nothing changes when either cannot grow.
bool grow_ldap_table(mm_master_record *m) {
    int32_t size = m->ldap_hash_size;
    if (!sy_resize_calc(&size, SY_MAX_TABLESIZE, 1)) return false;
    if (size < 2) size = 2;
    auto *refs = static_cast<int32_t *>(calloc(size_t(size), sizeof(int32_t)));
    if (refs == nullptr) return false;
    const int32_t old_size = m->ldap_hash_size;
    // A table of fewer than two entries holds no name: nothing to keep.
    const bool grown = old_size < 2 ? replace_empty_table(m, size)
                                    : sy_resize(&m->ldap_hash_size, SY_MAX_TABLESIZE, 1, &m->ldap_hash);
    if (!grown || m->ldap_hash_size != size) {
        free(refs);
        return false;
    }
    if (m->ldap_reference != nullptr && old_size > 0)
        memcpy(refs, m->ldap_reference, size_t(old_size) * sizeof(int32_t));
    free(m->ldap_reference);
    m->ldap_reference = refs;
    return true;
}

void fail_with_name(const char *text, const vstring &name) {
    set_global_reply(RP_NO, std::string(text) + std::string(name.body, size_t(name.length)));
}

// Enters one non-empty name.
bool add_one_name(mm_master_record *m, const vstring &name, int32_t attr_index) {
    if (++m->ldap_hash_use >= m->ldap_hash_size && !grow_ldap_table(m)) {
        --m->ldap_hash_use;
        set_global_reply(RP_NO, "Unable to expand LDAP hash table");
        return false;
    }
    int32_t entry = m->ldap_hash_size;
    const sy_error e = sy_find(&name, m->ldap_hash, m->ldap_hash_size, sy_newsym, &entry, m->ldap_hash_size);
    if (e == sy_success && entry >= 1 && entry <= m->ldap_hash_size && m->ldap_reference != nullptr) {
        m->ldap_reference[entry - 1] = attr_index;
        return true;
    }
    // The name was not entered: the count stays that of the names held.
    --m->ldap_hash_use;
    if (e == sy_duplicate)
        fail_with_name("Duplicate LDAP attribute: ", name);
    else if (e == sy_toolong)
        fail_with_name("LDAP attribute name is too long: ", name);
    else
        fail_with_name("Internal LDAP hash error adding: ", name);
    return false;
}

}  // namespace
}  // namespace vorl::config

using namespace vorl::config;

boolean mm_add_ldap_hash(const vstring *attr_names, int32_t attr_index) {
    mm_master_record *m = mm_master_table;
    if (attr_names == nullptr) return TRUE;
    for (int32_t n = 0;; ++n) {
        vstring name;
        name.length = 0;
        name.body[0] = '\0';
        // Element numbers above 255 would ask for several elements at once.
        if (n > 255 || !catelement(&name, n, ',', attr_names)) return TRUE;
        if (name.length == 0) continue;
        if (m == nullptr) {
            fail_with_name("Internal LDAP hash error adding: ", name);
            return FALSE;
        }
        if (!add_one_name(m, name, attr_index)) return FALSE;
    }
}
