// smtp_context.cc - making, copying and ending SMTP session contexts.
//
// A new context starts from the defaults below: empty texts, the option
// values' defaults, the connection-log setting of the configuration, the
// packet size that both the line layer and the transport allow, and the
// continuation scheme of the site settings.  smtpc_init then takes the
// channel's port and gives the context a submission context and a dequeue
// context for the channel; smtp_init uses the library's default contexts
// instead.  A copy shares the option values and the TLS status, but has
// no connection state and contexts of its own.
//
// Interface (vorl/smtp/context.h): smtpc_init, smtpc_copy, smtpc_end,
// smtp_init, smtp_end, smtp_environment, smtp_context_default.
// Diagnostics: none; a context that cannot be allocated is left null.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "smtp/channel_name.h"
#include "util/charset.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/queue/dequeue.h"
#include "vorl/smtp/context.h"
#include "vorl/util/options.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

smtp_environment_record smtp_environment = {
    {}, {}, 0, SMTP_MAX_PACKET_SIZE, {}, {}, '\0', 0,
};

smtp_context *smtp_context_default = nullptr;

namespace {

constexpr int kChannel = vorl::smtp::kChannelSize;
using vorl::smtp::channel_name;
constexpr int32_t kIntegerDefaults[SMTP_INTEGER_OPTIONS] = {
    10, 10, 10, 10, 5, 10, 10, 10, 10, 10, 10, 10, 2, SMTP_UNLIMITED, SMTP_UNLIMITED, SMTP_UNLIMITED,
    1,  0,  SMTP_UNLIMITED, 1, 1, SMTP_UNLIMITED};
constexpr double kRealDefaults[SMTP_REAL_OPTIONS] = {0.083333, 0.001666, 0.003333};

// Connection-log bits that make the client record transport texts.
constexpr int32_t kLogTransportBits = 1 | 8;

void empty(vstring &v) {
    v.length = 0;
    v.body[0] = '\0';
}

void set_defaults(smtp_context *c) {
    memcpy(c->smtp_integer_option_value_table, kIntegerDefaults, sizeof kIntegerDefaults);
    memcpy(c->smtp_real_option_value_table, kRealDefaults, sizeof kRealDefaults);
    c->smtp_check_source = 1;
    c->smtp_max_client_threads = 10;
    c->smtp_max_server_threads = 40;
    c->smtp_max_mx_records = SMTP_UNLIMITED;
    c->smtp_max_a_records = SMTP_UNLIMITED;
    c->smtp_max_j = 10;
    c->smtp_lf_enough = TRUE;
    c->smtp_cr_enough = TRUE;
    c->smtp_log_banner = TRUE;
    c->smtp_log_connection = mm_master_table != nullptr ? mm_master_table->log_connection : 0;
    c->smtp_log_transportinfo = (c->smtp_log_connection & kLogTransportBits) != 0 ? TRUE : FALSE;
    c->smtp_max_local_packet_size = std::min(SMTP_MAX_PACKET_SIZE, smtp_environment.max_packet_size);
    c->smtp_packet_size_limit = SMTP_MAX_PACKET_SIZE;
    c->smtp_tls_context = -1;
    c->smtp_sd = -1;
    c->smtp_scontext = reinterpret_cast<void *>(-1);
    c->smtp_port = 25;
    c->smtp_socks_port = 1080;
    c->smtp_cont_out_char = smtp_environment.cont_out_char;
    c->smtp_cont_position = smtp_environment.cont_position;
    vorl::charset_clear(&c->smtp_cont_in_charset);
    if (smtp_environment.cont_out_char != '\0')
        vorl::charset_add(&c->smtp_cont_in_charset, static_cast<unsigned char>(smtp_environment.cont_out_char));
    copyvstring(&c->smtp_routing_system, &smtp_environment.routing_system);
}

// A context with the defaults, or null when there is no memory.  Every
// field the defaults do not name starts as zero.
smtp_context *new_context() {
    auto *c = static_cast<smtp_context *>(calloc(1, sizeof(smtp_context)));
    if (c != nullptr) set_defaults(c);
    return c;
}

// The channel's port field as a number, when it holds one.
void take_port(smtp_context *c, const mm_channel *channel) {
    if (channel == nullptr || channel->port[0] == ' ') return;
    vstring text;
    int32_t n = 0;
    while (n < kChannel && channel->port[n] != '\0') ++n;
    while (n > 0 && channel->port[n - 1] == ' ') --n;
    memcpy(text.body, channel->port, static_cast<size_t>(n));
    text.body[n] = '\0';
    text.length = n;
    const charset none = scan_terms("");
    int32_t pos = 1, value = 0;
    if (getnum(&text, &pos, &value, &none)) c->smtp_port = value;
}

void free_cache(smtp_open_cache_type *&cache) {
    if (cache == nullptr) return;
    for (bigvstringl *&chain : cache->smtp_open_why_table) dispose_bigvstringl_list(&chain);
    os_delete_mutex(&cache->smtp_open_mutex);
    free(cache);
    cache = nullptr;
}

}  // namespace

void smtpc_init(smtp_context **context, const char *channel) {
    if (context == nullptr || *context != nullptr) return;
    smtp_context *c = new_context();
    if (c == nullptr) return;
    char name[kChannel + 1];
    channel_name(channel, name);
    take_port(c, mm_lookup_channel(name));
    (void)mmc_sbinit(&c->smtp_mmc_context);
    (void)quc_deinit(&c->smtp_quc_context, name);
    *context = c;
}

void smtp_init(const char *channel) {
    if (smtp_context_default != nullptr) return;
    smtp_context *c = new_context();
    if (c == nullptr) return;
    char name[kChannel + 1];
    channel_name(channel, name);
    if (mm_context_default == nullptr) (void)mmc_sbinit(&mm_context_default);
    c->smtp_mmc_context = mm_context_default;
    (void)quc_deinit(&qu_context_default, name);
    c->smtp_quc_context = qu_context_default;
    smtp_context_default = c;
}

void smtpc_copy(smtp_context **dst, smtp_context *const *src) {
    if (dst == nullptr || src == nullptr || *src == nullptr) return;
    auto *c = static_cast<smtp_context *>(malloc(sizeof(smtp_context)));
    if (c == nullptr) return;
    memcpy(c, *src, sizeof(smtp_context));
    empty(c->smtp_open_connection);
    empty(c->smtp_actual_connection);
    c->smtp_open_successes = 0;
    c->smtp_ehlo_options = nullptr;
    c->smtp_open_cache = nullptr;
    c->smtp_auth_context = nullptr;
    c->smtp_sasl_server_context = nullptr;
    c->smtp_sasl_client_context = nullptr;
    c->smtp_auth_done = FALSE;
    c->smtp_sasl_server_done = FALSE;
    c->smtp_sasl_client_done = FALSE;
    c->smtp_tls_done = 0;
    c->smtp_auth_exchange = FALSE;
    // The line layer's state of the source's connection stays behind.
    c->smtp_waste_lf = FALSE;
    c->smtp_data_continued = FALSE;
    c->smtp_data_bare_end = FALSE;
    c->smtp_buffer_overflow = FALSE;
    c->smtp_write_buffer.length = 0;
    c->smtp_sd = -1;
    c->smtp_scontext = reinterpret_cast<void *>(-1);
    c->smtp_mmc_context = nullptr;
    c->smtp_quc_context = nullptr;
    (void)mmc_sbinit(&c->smtp_mmc_context);
    char name[kChannel + 1] = {};
    if ((*src)->smtp_quc_context != nullptr) channel_name((*src)->smtp_quc_context->qu_cache_channel, name);
    (void)quc_deinit(&c->smtp_quc_context, name);
    *dst = c;
}

void smtpc_end(smtp_context **context) {
    if (context == nullptr || *context == nullptr) return;
    smtp_context *c = *context;
    dispose_options(&c->smtp_ehlo_options);
    (void)mmc_sbend(&c->smtp_mmc_context);
    (void)quc_deend(&c->smtp_quc_context);
    free_cache(c->smtp_open_cache);
    free(c);
    *context = nullptr;
}

void smtp_end(void) {
    smtpc_end(&smtp_context_default);
    mm_context_default = nullptr;
    qu_context_default = nullptr;
}
