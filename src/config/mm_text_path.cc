// mm_text_path.cc - start-up from the configuration text files.
//
// Sets the default table sizes, reads the option file (which may change
// them), allocates every table zero-filled, starts the character-set and
// log modules, runs the readers in their fixed order, finds the well-known
// mapping tables, reads the fruits list, moves the files-read list into its
// table, computes the pool hash and completes the defaults that depend on
// the local channel.  The first reader that fails ends the path with 170,
// whatever value it put into mm_global_reply; a files-read list that does
// not fit fails with 201 after the remaining steps have run.  The state
// becomes config_read only when nothing failed, so a failed attempt is
// started over by the next call.
//
// Interface (mm_startup.h): read_text_configuration, and the two steps the
// image path shares: allocate_personal_tables, make_header_option_arrays.
// Diagnostics: the readers' texts; "no memory for the configuration
// tables" (201).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "config/config_internal.h"
#include "config/mm_startup.h"
#include "vorl/config/channel.h"
#include "vorl/config/mapping.h"
#include "vorl/config/option_file.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/monitor/circuit_check.h"
#include "vorl/os/environment.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

static_assert(sizeof(mo_monitor_path) == kMonitorPathBytes, "the path table's element is the image's");

constexpr const char *kSystemFilter = "VORL_TABLE:vorl.filter";
constexpr const char *kReturnPersonal = "VORL Postwerk";
// Any fixed address of a reserved domain that cannot exist.
constexpr const char *kMissingAddress = "missing-address@missing-address.invalid";
constexpr int32_t kLdapHostCut = 251;

}  // namespace

void set_default_table_sizes(mm_master_record *m) {
    m->host_hash_size = 512;
    m->alias_hash_size = 256;
    m->domain_hash_size = 512;
    m->ldap_hash_size = 64;
    m->channel_table_size = 256;
    m->alias_member_size = 320;
    m->map_names_size = 32;
    m->conversion_size = 32;
    m->personal_conversion_size = 32;
    m->monitor_paths_size = 10;
    m->fruits_size = 110;
    m->string_pool_size = 65000;
    m->personal_string_pool_size = 5000;
    m->wild_pool_size = 8000;
    m->personal_wild_pool_size = 50;
    m->file_member_size = 32;
    m->ldap_hash_use = m->channel_table_use = m->alias_member_use = m->conversion_use = 0;
    m->personal_conversion_use = m->monitor_paths_use = m->fruits_use = m->string_pool_use = 0;
    m->personal_string_pool_use = m->wild_pool_use = m->personal_wild_pool_use = m->file_member_use = 0;
}

namespace {
// Allocates count zero-filled elements (at least one, so that an empty
// table still has an array); false when there is no memory.
template <class T>
bool allocate(T *&array, int32_t count, size_t element_bytes = sizeof(T)) {
    const size_t n = count > 0 ? static_cast<size_t>(count) : 1;
    array = static_cast<T *>(calloc(n, element_bytes));
    return array != nullptr;
}

// The case mode argument of sy_initialize that folds names to lower case.
constexpr int32_t kFoldedNames = 0;

// A symbol table of size entries, empty, with the given case mode.
bool allocate_symbols(sy_tableentry *&table, int32_t size, int32_t case_mode) {
    if (!allocate(table, size)) return false;
    sy_initialize(table, size, case_mode);
    return true;
}

bool allocate_tables(mm_master_record *m) {
    bool ok = allocate_symbols(m->host_hash, m->host_hash_size, kFoldedNames);
    ok = allocate(m->host_channel, m->host_hash_size) && ok;
    ok = allocate(m->host_official, m->host_hash_size) && ok;
    ok = allocate(m->host_main_entry, m->host_hash_size) && ok;
    ok = allocate_symbols(m->alias_hash, m->alias_hash_size, m->alias_case % 8) && ok;
    ok = allocate(m->alias_map, m->alias_hash_size) && ok;
    ok = allocate_symbols(m->domain_hash, m->domain_hash_size, kFoldedNames) && ok;
    ok = allocate(m->domain_template, m->domain_hash_size) && ok;
    ok = allocate(m->channel_table, m->channel_table_size) && ok;
    ok = allocate_symbols(m->channame_hash, m->channel_table_size, kFoldedNames) && ok;
    ok = allocate(m->alias_member, m->alias_member_size) && ok;
    ok = allocate_symbols(m->map_names, m->map_names_size, kFoldedNames) && ok;
    ok = allocate(m->map_string_pool, m->map_names_size) && ok;
    ok = allocate(m->map_wild_pool, m->map_names_size) && ok;
    ok = allocate(m->map_count, m->map_names_size) && ok;
    ok = allocate(m->conversion, m->conversion_size, kConversionEntryBytes) && ok;
    ok = allocate(m->monitor_paths, m->monitor_paths_size, kMonitorPathBytes) && ok;
    ok = allocate_symbols(m->monitor_names, m->monitor_paths_size, kFoldedNames) && ok;
    ok = allocate(m->fruits, m->fruits_size) && ok;
    ok = allocate(m->string_pool, m->string_pool_size) && ok;
    ok = allocate(m->wild_pool, m->wild_pool_size) && ok;
    ok = allocate(m->file_member, m->file_member_size) && ok;
    return ok;
}

}  // namespace

// Channel programs keep no personal configuration.
bool allocate_personal_tables(mm_master_record *m) {
    m->personal_conversion = nullptr;
    m->personal_string_pool = nullptr;
    m->personal_wild_pool = nullptr;
    if (os_environment.jacket_access) return true;
    bool ok = allocate(m->personal_conversion, m->personal_conversion_size, kConversionEntryBytes);
    ok = allocate(m->personal_string_pool, m->personal_string_pool_size) && ok;
    ok = allocate(m->personal_wild_pool, m->personal_wild_pool_size) && ok;
    return ok;
}

namespace {

// The readers after the option file, in their order; false at the first
// failure (its text is in mm_global_reply).
bool run_readers(mm_master_record *m) {
    if (!mm_read_config_file()) return false;
    if (!mm_read_mapping_file()) return false;
    if (!mm_read_alias_file()) return false;
    if (!mm_read_security_file(os_environment.jacket_access)) return false;
    vstring filter;
    initstrings(&filter, kSystemFilter);
    if (mm_read_sieve_file(nullptr, &filter, &m->sieve_exp, &m->sieve_str, &mm_global_reply, TRUE, 0) < 0)
        return false;
    if (!mm_read_conversion_file(FALSE, &m->conversion, &m->conversion_size, &m->conversion_use)) return false;
    if (!mm_read_conversion_file(TRUE, &m->personal_conversion, &m->personal_conversion_size,
                                 &m->personal_conversion_use))
        return false;
    return mo_read_config_file(&mm_global_reply) != FALSE;
}

int32_t find_mapping(const char *name) {
    vstring n;
    initstrings(&n, name);
    return mm_find_mapping(&n);
}

void find_well_known_mappings(mm_master_record *m) {
    m->disclaimer_map_index = find_mapping("disclaimer");
    m->script_map_index = find_mapping("script");
    m->conversion_map_index = find_mapping("conversions");
    if (m->conversion_map_index < 1) m->conversion_map_index = find_mapping("conversion");
    m->char_conversion_map_index = find_mapping("charset-conversion");
    m->forward_map_index = find_mapping("forward");
    m->reverse_map_index = find_mapping("reverse");
    m->send_access_map_index = find_mapping("send_access");
    m->orig_send_access_map_index = find_mapping("orig_send_access");
    m->from_access_map_index = find_mapping("from_access");
    m->mail_access_map_index = find_mapping("mail_access");
    m->orig_mail_access_map_index = find_mapping("orig_mail_access");
    m->port_access_map_index = find_mapping("port_access");
    m->notification_lang_map_index = find_mapping("notification_language");
    m->auth_rewrite_map_index = find_mapping("auth_rewrite");
    m->personal_names_map_index = find_mapping("personal_names");
    m->comment_strings_map_index = find_mapping("comment_strings");
}

// The defaults that depend on the local channel's official host name.
void complete_defaults(mm_master_record *m) {
    mm_local_channel = channel_index_to_ptr(m->local_channel_index);
    vstring host;
    channel_official_hostname(mm_local_channel, &host);
    if (m->ldap_host_default.length < 0) {
        // A negative length marks the local host name as a default.
        const int32_t n = std::min(host.length, kLdapHostCut);
        memcpy(m->ldap_host_default.body, host.body, static_cast<size_t>(n));
        m->ldap_host_default.body[n] = '\0';
        m->ldap_host_default.length = -n;
    }
    if (m->return_address.length <= 0) {
        initstrings(&m->return_address, "postmaster@");
        catvstring(&m->return_address, &host);
    }
    if (m->return_personal.length <= 0) initstrings(&m->return_personal, kReturnPersonal);
    if (m->missing_address.length <= 0) initstrings(&m->missing_address, kMissingAddress);
}

}  // namespace

// The per-channel header option arrays, filled later on first use.
bool make_header_option_arrays(mm_master_record *m) {
    bool ok = true;
    m->channel_headertrim_options = nullptr;
    m->channel_headerread_options = nullptr;
    if (m->headertrimused) ok = allocate(m->channel_headertrim_options, m->channel_table_use);
    if (m->headerreadused) ok = allocate(m->channel_headerread_options, m->channel_table_use) && ok;
    return ok;
}

namespace {

rp_replyval no_memory() {
    set_global_reply(RP_NO, "no memory for the configuration tables");
    return RP_NO;
}

}  // namespace

rp_replyval read_text_configuration(mm_master_record *m) {
    set_default_table_sizes(m);
    if (!mm_read_options_file()) return RP_FOPN;
    if (!allocate_tables(m) || !allocate_personal_tables(m)) return no_memory();
    m->sieve_exp = nullptr;
    m->sieve_str = nullptr;
    m->sieve_base = nullptr;
    cut_url_contexts(m->max_urls);

    if (const rp_replyval r = start_charset_and_log(m); r != RP_OK) return r;
    if (!run_readers(m)) return RP_FOPN;
    find_well_known_mappings(m);
    mm_read_fruits_file();

    rp_replyval result = RP_OK;
    if (mm_dump_file_members() >= 128) {
        mm_global_reply.rp_val = RP_NO;
        result = RP_NO;
    }
    m->pool_hash = pool_hash(m->string_pool, m->string_pool_use);
    memcpy(m->version_string, MM_VERSION_STRING, MM_VERSION_LENGTH);
    m->version_string[MM_VERSION_LENGTH] = '\0';
    complete_defaults(m);
    if (!make_header_option_arrays(m)) result = no_memory();

    if (result != RP_OK) return result;
    mm_config_read = config_read;
    mm_environment.config_status = config_read;
    return RP_OK;
}

}  // namespace vorl::config
