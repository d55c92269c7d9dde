// mm_init.cc - start-up of the configuration layer.
//
// mm_init brings the configuration, and the modules whose shared state it
// sets up, into a usable state once per process: the mutexes and free
// lists, the URL contexts, the master record (zero-filled), then either
// the compiled image or the configuration text, and at last the settings
// handed on to the modules that keep them.  A failed start-up leaves the
// state unread and its reply in mm_global_reply, and keeps what it built
// inspectable until the next call, which frees it all and starts over.
//
// Interface (vorl/config/master.h): mm_init.  Inside (mm_startup.h):
// chain_url_contexts, cut_url_contexts, start_charset_and_log.
// Diagnostics: "error initializing ch_ facility: " and the module's text
// (the module's value), "error initializing log_ facility" (201, the
// status); the keyword order report of a compiling start-up.
#include <cstdlib>
#include <string>

#include "address/alias_keywords.h"
#include "config/config_internal.h"
#include "config/mm_charset_start.h"
#include "config/mm_startup.h"
#include "vorl/address/lookaside.h"
#include "vorl/config/url.h"
#include "vorl/directory/directory.h"
#include "vorl/header/model.h"
#include "vorl/md.h"
#include "vorl/mime/lookaside.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/mutex.h"
#include "vorl/queue/log.h"
#include "vorl/sieve/vacation.h"
#include "vorl/util/strings.h"
#include "vorl/x400/lookaside.h"

namespace vorl::config {
namespace {

constexpr int32_t kLogStatisticsRequired = 2;

// The contexts a start-up of this process has chained so far: the others
// have never been free and still hold their initial state.
int32_t url_contexts_chained = 0;

// Mutexes, free lists and module set-up, in the order the modules expect.
void set_up_modules() {
    os_create_mutex(&mm_url_mutex);
    os_create_mutex(&mm_header_option_mutex);
    os_create_mutex(&mm_security_mutex);
    vacation_init();
    vstring dir_error;
    (void)dir_init(&dir_error);
    init_lookaside_caches();
    os_init_lookaside_caches();
    ap_init_lookaside_caches();
    md_init_lookaside_caches();
    x400_init_lookaside_caches();
    da_init_lookaside_caches();
    he_init_lookaside_caches();
}

void check_keyword_tables() {
    check_keyword_order(channel_keyword_names(), "Channel");
    check_keyword_order(vorl::address::alias_keyword_names(), "Alias");
}

rp_replyval start_charset(void) {
    rp_bufstruct module{};
    const rp_replyval r = start_charset_module(mm_environment.force_config_read, &module);
    if (r < 128) return RP_OK;
    std::string text = "error initializing ch_ facility: ";
    text.append(module.rp_line.body, static_cast<size_t>(module.rp_line.length < 0 ? 0 : module.rp_line.length));
    set_global_reply(module.rp_val, text, module.os_val1, module.os_val2);
    return RP_NO;
}

rp_replyval start_log(const mm_master_record *m) {
    int32_t status = 0;
    const boolean attached = log_init(FALSE, 0, &status);
    if (attached || m->log_statistics != kLogStatisticsRequired) return RP_OK;
    set_global_reply(RP_NO, "error initializing log_ facility", status, 0);
    return RP_NO;
}

}  // namespace

void chain_url_contexts() {
    for (int32_t &head : mm_url_lists) head = 0;
}

void cut_url_contexts(int32_t max_urls) {
    const int32_t free_contexts = max_urls <= 0 ? 0 : (max_urls > MM_URL_CONTEXTS ? MM_URL_CONTEXTS : max_urls);
    // Every context an earlier start-up of this process chained may hold
    // leftovers: those are cleared and chained again with the new ones.
    const int32_t prepare = free_contexts > url_contexts_chained ? free_contexts : url_contexts_chained;
    for (int32_t j = 1; j <= prepare; ++j) {
        mm_url_context_type &c = mm_url_contexts[j];
        c.url_inuse = FALSE;
        c.mm_context = nullptr;
        c.url_type = mm_url_none;
        c.url_next = j < MM_URL_CONTEXTS ? j + 1 : 0;
    }
    url_contexts_chained = prepare;
    if (free_contexts == 0) return;
    mm_url_contexts[free_contexts].url_next = 0;
    mm_url_lists[mm_url_none] = 1;
}

rp_replyval start_charset_and_log(mm_master_record *m) {
    const rp_replyval r = start_charset();
    if (r != RP_OK) return r;
    return start_log(m);
}

}  // namespace vorl::config

using namespace vorl::config;

rp_replyval mm_init(void) {
    if (mm_config_read != config_unread) return RP_OK;
    // What a failed attempt left for inspection goes now.
    release_configuration();

    set_up_modules();
    mm_environment.debug = 0;
    mm_extra_local_channel = nullptr;
    mm_environment.config_status = config_unread;
    chain_url_contexts();

    mm_master_table = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
    if (mm_master_table == nullptr) {
        set_global_reply(RP_NO, "no memory for the configuration master record");
        return RP_NO;
    }
    mm_master_record *m = mm_master_table;

    rp_replyval r = RP_OK;
    bool mapped = false;
    if (mm_environment.force_config_read) {
        check_keyword_tables();
    } else {
        r = try_image_path(m, &mapped);
    }
    if (!mapped) r = read_text_configuration(m);
    if (r != RP_OK) return r;
    close_startup(m);
    return RP_OK;
}
