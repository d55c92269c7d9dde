// mapping_file_fuzz.cc - the mapping file as start-up reads it: logical
// lines, table names, entry fields, pattern compilation and the pools.
//
// Arbitrary bytes become the mapping file of a scratch installation, which
// mm_read_mapping_file reads into a fresh record whose tables are tiny (a
// name table of two entries, a string pool of 8 bytes, a wildcard pool of
// 2 elements), so that every table grows on the way.  Then every table is
// found by its number's name and walked as the engine walks it, every
// entry checked to lie inside the pools; then everything is released.
// Nothing may crash, overrun, leak or loop, and a false result must leave
// a reply.
//
// As for the main configuration file, every '&' becomes '+' and an include
// line survives only when it names "inc" (a small include file of table
// lines) or "self" (the mapping file itself, so that the nesting limit is
// reached).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/mapping_internal.h"
#include "fuzz_config_text.h"
#include "fuzz_installation.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

std::string scratch_dir;

template <class T>
T *alloc(int32_t n) {
    return static_cast<T *>(calloc(static_cast<size_t>(n), sizeof(T)));
}

mm_master_record *small_record() {
    auto *m = alloc<mm_master_record>(1);
    if (m == nullptr) return nullptr;
    m->map_names_size = 2;
    m->map_names = alloc<sy_tableentry>(2);
    if (m->map_names != nullptr) sy_initialize(m->map_names, 2, 0);
    m->map_string_pool = alloc<int32_t>(2);
    m->map_wild_pool = alloc<int32_t>(2);
    m->map_count = alloc<int32_t>(2);
    m->string_pool_size = 8;
    m->string_pool = alloc<unsigned char>(8);
    m->wild_pool_size = 2;
    m->wild_pool = alloc<match_wild_element>(2);
    for (char c : {'!', ';'}) m->comment_chars.bits[c / 32] |= 1u << (c % 32);
    m->comment_chars.count = 8;
    return m;
}

void release(mm_master_record *m) {
    for (void *p : {(void *)m->map_names, (void *)m->map_string_pool, (void *)m->map_wild_pool,
                    (void *)m->map_count, (void *)m->string_pool, (void *)m->wild_pool})
        free(p);
    free(m);
}

// Walks every table that has a name; each entry must lie in the pools.
void walk_tables(const mm_master_record *m) {
    int32_t next1 = 0, number = 0;
    vstring name;
    while (sy_get(m->map_names, m->map_names_size, &next1, &number, &name)) {
        if (mm_find_mapping(&name) != number) abort();
        vorl::config::map_cursor cursor;
        if (!vorl::config::map_table_first(m, number, &cursor)) abort();
        vorl::config::map_entry e;
        int32_t seen = 0;
        while (vorl::config::map_next_entry(&cursor, &e)) {
            if (vorl::config::map_pool_text(m, e.pattern_index).empty()) abort();
            if (vorl::config::map_pool_text(m, e.template_index).empty()) abort();
            ++seen;
        }
        if (seen != m->map_count[number - 1]) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    scratch_dir = vorl::fuzz::make_table_dir("/tmp/mapping_file_fuzz.XXXXXX",
                                             "VORL_TABLE=%D\nVORL_MAPPING_FILE=%Dmappings\n");
    const std::string inc = "INCLUDED\n  inc*$ x $0$Y\n";
    vorl::fuzz::write_file(scratch_dir + "inc", inc.data(), inc.size());
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vorl::fuzz::write_reader_input(scratch_dir, "mappings", data, size);

    mm_master_record *m = small_record();
    if (m == nullptr) return 0;
    mm_master_table = m;
    mm_environment = {};
    mm_global_reply = {};
    mm_environment.force_config_read = size > 0 && (data[0] & 0x80) != 0;  // the files-read list too
    if (!mm_read_mapping_file() && mm_global_reply.rp_val != 170 && mm_global_reply.rp_val != 201) abort();
    walk_tables(m);

    dispose_vstringl_list(&mm_file_member_list);
    release(m);
    mm_master_table = nullptr;
    return 0;
}
