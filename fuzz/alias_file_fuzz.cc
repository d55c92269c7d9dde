// alias_file_fuzz.cc - the alias file as start-up reads it: include lines,
// alias names, member lists with their continuation lines and comments,
// duplicates, the alias table and the member list.
//
// Arbitrary bytes become the alias file of a scratch installation, which
// mm_read_alias_file reads into a fresh record whose tables are tiny (an
// alias table of four entries, a member list of four, a string pool of 8
// bytes), so that every table grows on the way.  When the file was read,
// the aliases must occupy entries 1 to N of the table, the map must rise
// through the member list and end in the end marker, and every member must
// be a non-empty pool string; a false result must leave a reply of 170 or
// 201 with its text.  Then everything is released.  Nothing may crash,
// overrun, leak or loop.
//
// As for the other configuration files, every '&' becomes '+' and an
// include line survives only when it names "inc" (a small include file of
// alias lines, ending in a continued member list) or "self" (the alias file
// itself, so that the nesting limit and duplicates are reached).  The first
// byte chooses the case mode and whether the files-read list is kept.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_config_text.h"
#include "fuzz_installation.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

std::string scratch_dir;

template <class T>
T *alloc(int32_t n) {
    return static_cast<T *>(calloc(static_cast<size_t>(n), sizeof(T)));
}

mm_master_record *small_record(int32_t alias_case) {
    auto *m = alloc<mm_master_record>(1);
    if (m == nullptr) return nullptr;
    m->alias_case = alias_case;
    m->alias_hash_size = 4;
    m->alias_hash = alloc<sy_tableentry>(4);
    m->alias_map = alloc<uint16_t>(4);
    m->alias_member_size = 4;
    m->alias_member = alloc<int32_t>(4);
    m->string_pool_size = 8;
    m->string_pool = alloc<unsigned char>(8);
    for (char c : {'!', ';'}) m->comment_chars.bits[c / 32] |= 1u << (c % 32);
    m->comment_chars.count = 8;
    return m;
}

void release(mm_master_record *m) {
    for (void *p : {(void *)m->alias_hash, (void *)m->alias_map, (void *)m->alias_member, (void *)m->string_pool})
        free(p);
    free(m);
}

// The aliases fill entries 1 to N; alias k's members lie between its map
// entry and the next, the last closed by the end marker.
void check_tables(const mm_master_record *m) {
    int32_t next1 = 0, entry = 0, count = 0, highest = 0;
    vstring name;
    while (sy_get(m->alias_hash, m->alias_hash_size, &next1, &entry, &name)) {
        if (name.length < 1 || name.length > SY_NAME_CAPACITY) abort();
        ++count;
        if (entry > highest) highest = entry;
    }
    if (highest != count || count >= m->alias_hash_size) abort();
    if (m->alias_member_use < 0 || m->alias_member_use >= m->alias_member_size) abort();
    if (m->alias_map[count] != m->alias_member_use + 1) abort();
    for (int32_t k = 1; k <= count; ++k) {
        if (m->alias_map[k - 1] < 1 || m->alias_map[k - 1] >= m->alias_map[k]) abort();  // at least one member
        for (int32_t n = m->alias_map[k - 1]; n < m->alias_map[k]; ++n) {
            vstring member;
            mm_get_pool_string(&member, m->alias_member[n - 1]);
            if (member.length < 1) abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    scratch_dir = vorl::fuzz::make_table_dir("/tmp/alias_file_fuzz.XXXXXX",
                                             "VORL_TABLE=%D\nVORL_ALIAS_FILE=%Daliases\n");
    const std::string inc = "included: a, (b, c) d\n\"in:c\": <@r:x@y>, \\\n  e\n";
    vorl::fuzz::write_file(scratch_dir + "inc", inc.data(), inc.size());
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vorl::fuzz::write_reader_input(scratch_dir, "aliases", data, size);

    const uint8_t first = size > 0 ? data[0] : 0;
    mm_master_record *m = small_record(first & 0x0f);
    if (m == nullptr) return 0;
    mm_master_table = m;
    mm_environment = {};
    mm_global_reply = {};
    mm_environment.force_config_read = (first & 0x80) != 0;  // the files-read list too
    if (mm_read_alias_file()) {
        check_tables(m);
    } else if ((mm_global_reply.rp_val != 170 && mm_global_reply.rp_val != 201) ||
               mm_global_reply.rp_line.length < 1) {
        abort();
    }

    dispose_vstringl_list(&mm_file_member_list);
    release(m);
    mm_master_table = nullptr;
    return 0;
}
