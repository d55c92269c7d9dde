// mm_shutdown.cc - shut-down of the configuration layer, and the release of
// a configuration.
//
// mm_end ends the default submission context and closes the logs; for a
// configuration read from text files it also returns the URL contexts to
// their free list and frees every table, the record included, so that
// start-up can run again.  A mapped image, and its record, stay.
//
// release_configuration frees everything start-up and the readers
// allocated for a text-read or failed configuration: the tables, the
// personal tables and pools, the LDAP attribute table, the comment and
// files-read tables, the per-channel header option arrays with their
// entries, the vacation exceptions, the system filter with its text, the
// security options and the files-read list.  Start-up calls it first, so
// what a failed attempt left stays inspectable until the next one.  A
// failed image attempt has already dropped every pointer into the image
// (and unmapped it), so what is left is heap memory like a text attempt's;
// a record of a loaded image is never released.
//
// Interface (vorl/config/master.h): mm_end; (mm_startup.h):
// release_configuration.  Diagnostics: none.
#include <cstdlib>

#include "config/config_internal.h"
#include "config/mm_startup.h"
#include "sieve/vac_exceptions.h"
#include "vorl/config/pool.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/options.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

template <class T>
void release(T *&array) {
    free(array);
    array = nullptr;
}

void release_header_options(he_header_options **&array, int32_t count) {
    if (array == nullptr) return;
    for (int32_t i = 0; i < count; ++i) he_dispose_options(&array[i]);
    release(array);
}

void release_tables(mm_master_record *m) {
    release(m->host_hash);
    release(m->host_channel);
    release(m->host_official);
    release(m->host_main_entry);
    release(m->alias_hash);
    release(m->alias_map);
    release(m->domain_hash);
    release(m->domain_template);
    release(m->ldap_hash);
    release(m->ldap_reference);
    release(m->channel_table);
    release(m->channame_hash);
    release(m->alias_member);
    release(m->map_names);
    release(m->map_string_pool);
    release(m->map_wild_pool);
    release(m->map_count);
    release(m->conversion);
    release(m->fruits);
    release(m->string_pool);
    release(m->wild_pool);
    release(m->monitor_paths);
    release(m->monitor_names);
    release(m->file_member);
    release(m->personal_conversion);
    release(m->personal_string_pool);
    release(m->personal_wild_pool);
    release(m->comment_member);
}

}  // namespace

void release_configuration() {
    dispose_vstringl_list(&mm_file_member_list);
    mm_master_record *m = mm_master_table;
    // Its tables and its filter's last block lie in the mapping.
    if (m == nullptr || mm_config_read == config_mapped) return;
    // The local channels point into the channel table freed below.
    mm_local_channel = nullptr;
    mm_extra_local_channel = nullptr;
    release_tables(m);
    release_header_options(m->channel_headertrim_options, m->channel_table_use);
    release_header_options(m->channel_headerread_options, m->channel_table_use);
    vorl::sieve::vac_dispose_exceptions(&m->vac_exceptions);
    sy_dispose_expression(&m->sieve_exp);
    dispose_vstringl_list(&m->sieve_str);
    dispose_options(&m->security_options);
    free(m);
    mm_master_table = nullptr;
}

}  // namespace vorl::config

using namespace vorl::config;

rp_replyval mm_end(boolean) {
    const rp_replyval result = mmc_sbend(&mm_context_default);
    mm_close_log();
    if (mm_config_read != config_read) return result;
    const int32_t max_urls = mm_master_table != nullptr ? mm_master_table->max_urls : 0;
    // Only contexts in use: a free one is on its list already.
    for (int32_t j = 1; j <= max_urls && j <= MM_URL_CONTEXTS; ++j)
        if (mm_url_contexts[j].url_inuse) mmc_close_url(j, mm_url_none);
    release_configuration();
    mm_config_read = config_unread;
    mm_environment.config_status = config_unread;
    return result;
}
