// config_image.cc - the table list and the layout word of the compiled
// configuration image (the layout is described in config_image.h).
#include "config/config_image.h"

#include <cstring>

#include "config/mm_startup.h"
#include "vorl/config/channel.h"
#include "vorl/config/image.h"
#include "vorl/os/environ.h"
#include "vorl/os/tailor.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"
#include "vorl/util/wild.h"

namespace vorl::config {
namespace {

// Rows hold byte offsets into mm_master_record, not addresses, so one constant list serves every
// record. The row's name is the member's own spelling, so renaming a member changes the name too.
#define VORL_IMAGE_TABLE(field, size, use, bytes) \
    image_table { #field, offsetof(mm_master_record, field), offsetof(mm_master_record, size), use, bytes }
#define VORL_USE(field) offsetof(mm_master_record, field)

constexpr size_t kSymbol = sizeof(sy_tableentry);

}  // namespace

// Rows that give the same size member are parallel arrays with equal element counts: host_hash,
// host_channel, host_official and host_main_entry all follow host_hash_size. A use offset appears
// only where the record keeps a separate count of filled elements; the other rows carry
// kNoUseField.
const image_table kImageTables[kImageTableCount] = {
    VORL_IMAGE_TABLE(host_hash, host_hash_size, kNoUseField, kSymbol),
    VORL_IMAGE_TABLE(host_channel, host_hash_size, kNoUseField, sizeof(int16_t)),
    VORL_IMAGE_TABLE(host_official, host_hash_size, kNoUseField, sizeof(shortvstring)),
    VORL_IMAGE_TABLE(host_main_entry, host_hash_size, kNoUseField, sizeof(boolean)),
    VORL_IMAGE_TABLE(alias_hash, alias_hash_size, kNoUseField, kSymbol),
    VORL_IMAGE_TABLE(alias_map, alias_hash_size, kNoUseField, sizeof(uint16_t)),
    VORL_IMAGE_TABLE(domain_hash, domain_hash_size, kNoUseField, kSymbol),
    VORL_IMAGE_TABLE(domain_template, domain_hash_size, kNoUseField, sizeof(int32_t)),
    VORL_IMAGE_TABLE(ldap_hash, ldap_hash_size, VORL_USE(ldap_hash_use), kSymbol),
    VORL_IMAGE_TABLE(ldap_reference, ldap_hash_size, kNoUseField, sizeof(int32_t)),
    VORL_IMAGE_TABLE(channel_table, channel_table_size, VORL_USE(channel_table_use), sizeof(mm_channel)),
    VORL_IMAGE_TABLE(channame_hash, channel_table_size, kNoUseField, kSymbol),
    VORL_IMAGE_TABLE(alias_member, alias_member_size, VORL_USE(alias_member_use), sizeof(int32_t)),
    VORL_IMAGE_TABLE(map_names, map_names_size, kNoUseField, kSymbol),
    VORL_IMAGE_TABLE(map_string_pool, map_names_size, kNoUseField, sizeof(int32_t)),
    VORL_IMAGE_TABLE(map_wild_pool, map_names_size, kNoUseField, sizeof(int32_t)),
    VORL_IMAGE_TABLE(map_count, map_names_size, kNoUseField, sizeof(int32_t)),
    VORL_IMAGE_TABLE(conversion, conversion_size, VORL_USE(conversion_use), kConversionEntryBytes),
    VORL_IMAGE_TABLE(fruits, fruits_size, VORL_USE(fruits_use), sizeof(int32_t)),
    VORL_IMAGE_TABLE(monitor_paths, monitor_paths_size, VORL_USE(monitor_paths_use), kMonitorPathBytes),
    VORL_IMAGE_TABLE(monitor_names, monitor_paths_size, kNoUseField, kSymbol),
    VORL_IMAGE_TABLE(string_pool, string_pool_size, VORL_USE(string_pool_use), 1),
    VORL_IMAGE_TABLE(wild_pool, wild_pool_size, VORL_USE(wild_pool_use), sizeof(match_wild_element)),
    VORL_IMAGE_TABLE(file_member, file_member_size, VORL_USE(file_member_use), sizeof(mm_file_member_type)),
};

#undef VORL_IMAGE_TABLE
#undef VORL_USE

uint64_t image_table_bytes(const mm_master_record *m, const image_table &t) {
    // A negative count yields 0 bytes, but a zero count is charged as one element: host_channel
    // takes 2 bytes at count 0 and 200 at count 100. Widening to 64 bits before the multiplication
    // keeps a large table's size from wrapping.
    const int32_t size = image_table_count(m, t.size_offset);
    if (size < 0) return 0;
    return uint64_t(size > 0 ? size : 1) * t.element_bytes;
}

// None of these members has a row in kImageTables, so no table data stands behind them. The
// pointers are only overwritten, and nothing they referred to is freed.
void clear_unsupplied_pointers(mm_master_record *m) {
    m->channel_headertrim_options = nullptr;
    m->channel_headerread_options = nullptr;
    m->personal_conversion = nullptr;
    m->personal_string_pool = nullptr;
    m->personal_wild_pool = nullptr;
    m->sieve_base = nullptr;
    m->security_options = nullptr;
    m->vac_exceptions = nullptr;
    m->comment_member = nullptr;
    m->mm_dummyptr1 = m->mmdummyptr2 = m->mmdummyptr3 = nullptr;
}

int32_t image_layout_word() {
    mm_size_array sizes{};
    mm_set_size_array(&sizes);
    const int32_t extra[] = {int32_t(sizeof(sy_tableentry)), int32_t(sizeof(sy_expression)),
                             int32_t(sizeof(shortvstring)), int32_t(sizeof(mm_file_member_type))};
    // FNV-1a over the sizes, each fed low byte first by shifting, so 296 goes in as 0x28, 0x01, 0,
    // 0 whatever the machine's byte order. The order of the words affects the result.
    uint32_t h = 2166136261u;
    auto mix = [&h](int32_t word) {
        const uint32_t w = static_cast<uint32_t>(word);
        for (int k = 0; k < 4; ++k) {
            h ^= (w >> (8 * k)) & 0xFFu;
            h *= 16777619u;
        }
    };
    // Every sz_ member: the words before sz_deltas.
    const int32_t *words = &sizes.sz_match_wild_element;
    // The count is measured from the start of the structure while words starts at
    // sz_match_wild_element, so that member must stay first; one placed before it would make the
    // loop run into sz_deltas.
    for (size_t k = 0; k < offsetof(mm_size_array, sz_deltas) / sizeof(int32_t); ++k) mix(words[k]);
    for (int32_t w : extra) mix(w);
    // The top byte is the pointer size and the rest the low 24 bits of the hash: with 8-byte
    // pointers, 0xABCDEF12 becomes 0x08CDEF12.
    return static_cast<int32_t>((uint32_t(sizeof(void *)) << 24) | (h & 0xFFFFFFu));
}

void image_file_name(vstring *name) {
    static constexpr const char *kImageLogical = "VORL_CONFIG_DATA";
    vstring logical;
    initstrings(&logical, kImageLogical);
    // The environment is consulted only if os_environment_trusted allows it; a refusal or a failed
    // lookup falls through to the tailor setting of the same name.
    if (os_environment_trusted() && os_get_env(&logical, name)) return;
    os_get_tailors(kImageLogical, name);
}

}  // namespace vorl::config
