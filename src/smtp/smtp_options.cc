// smtp_options.cc - the channel's SMTP option file.
//
// Applying a list: the 22 integer and 3 real options into their value
// tables, then the other options in a fixed order, each by its rule (see
// vorl/smtp/context.h).  A value that does not parse counts as absent;
// absent strings are emptied, absent numbers left alone.  A packet size
// limit below 1 is ignored, as a line layer that may read nothing cannot
// work.
//
// Reading the file: "VORL_TABLE:<channel>_option", where a missing,
// unreadable or broken file (an include that fails) leaves the defaults
// alone; then the channel's TLS switches decide whether the process's
// TLS is set up, a failure being fatal for a channel that requires TLS.
//
// Interface (vorl/smtp/context.h): smtpc_process_options,
// smtp_process_options, smtpc_read_options, smtp_read_options,
// smtp_integer_option_name_table, smtp_real_option_name_table.
// Internal (smtp/smtp_seams.h): tls_setup.
// Diagnostics: with debug, the progress lines and the options read
// (time-stamped, on the output stream); a password's value shows as
// eight asterisks.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "smtp/smtp_seams.h"
#include "util/charset.h"
#include "smtp/channel_name.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/settings.h"
#include "vorl/os/debug.h"
#include "vorl/os/files.h"
#include "vorl/smtp/context.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"
#include "vorl/wkt_tls.h"

const char *const smtp_integer_option_name_table[SMTP_INTEGER_OPTIONS] = {
    "STATUS_RECEIVE_TIME",
    "STATUS_RCPT_RECEIVE_TIME",
    "STATUS_DATA_RECEIVE_TIME",
    "STATUS_MAIL_RECEIVE_TIME",
    "DATA_RECEIVE_TIME",
    "COMMAND_RECEIVE_TIME",
    "DATA_TRANSMIT_TIME",
    "COMMAND_TRANSMIT_TIME",
    "MAIL_TRANSMIT_TIME",
    "RCPT_TRANSMIT_TIME",
    "DOT_TRANSMIT_TIME",
    "STATUS_TRANSMIT_TIME",
    "OPEN_CONNECTION_TIME",
    "ATTEMPT_TRANSACTIONS_PER_SESSION",
    "ALLOW_TRANSACTIONS_PER_SESSION",
    "ALLOW_RECIPIENTS_PER_TRANSACTION",
    "ALLOW_ETRNS_PER_SESSION",
    "TRANSACTION_LIMIT_RCPT_TO",
    "MAX_HELO_DOMAIN_LENGTH",
    "REUSE_TIMED_OUT_TRANSFERS",
    "LONG_LINE_MODE",
    "ALLOW_REJECTIONS_BEFORE_DEFERRAL",
};

const char *const smtp_real_option_name_table[SMTP_REAL_OPTIONS] = {
    "STATUS_DATA_RECV_PER_ADDR_TIME",
    "STATUS_DATA_RECV_PER_BLOCK_TIME",
    "STATUS_DATA_RECV_PER_ADDR_PER_BLK_TIME",
};

namespace vorl::smtp {
int32_t (*tls_setup)(void) = wkt_tls_init;
}

namespace {

constexpr int kChannel = vorl::smtp::kChannelSize;
using vorl::smtp::channel_name;
constexpr const char kRule[] = "- - - - - - - - - - - -\n";

vstring name_of(const char *name) {
    vstring v;
    initstring(&v, name, static_cast<int32_t>(strlen(name)));
    return v;
}

// One option list and its look-ups by name.
struct Options {
    option **list;

    bool integer(const char *name, int32_t *value) const {
        const vstring n = name_of(name);
        return get_option_int(list, &n, value) != 0;
    }
    // A boolean option: any nonzero number is true.
    void flag(const char *name, boolean *field) const {
        int32_t value = 0;
        if (integer(name, &value)) *field = value != 0 ? TRUE : FALSE;
    }
    void number(const char *name, int32_t *field) const {
        int32_t value = 0;
        if (integer(name, &value)) *field = value;
    }
    // At least 1 when present.
    void count(const char *name, int32_t *field) const {
        int32_t value = 0;
        if (integer(name, &value)) *field = std::max(value, 1);
    }
    // Emptied when absent.
    void string(const char *name, vstring *field) const {
        const vstring n = name_of(name);
        if (!get_option_string(list, &n, field)) initstring(field, "", 0);
    }
};

void add_characters(charset &set, const vstring &codes) {
    for (int32_t i = 0; i < codes.length; ++i) vorl::charset_add(&set, static_cast<unsigned char>(codes.body[i]));
}

void apply_packet_size(smtp_context *c, const Options &o) {
    int32_t value = 0;
    if (!o.integer("PACKET_SIZE_LIMIT", &value) || value < 1) return;
    c->smtp_packet_size_limit = std::min(value, SMTP_MAX_PACKET_SIZE);
    if (c->smtp_max_local_packet_size > c->smtp_packet_size_limit)
        c->smtp_max_local_packet_size = c->smtp_packet_size_limit;
}

void apply_others(smtp_context *c, const Options &o) {
    apply_packet_size(c, o);
    o.string("INITIAL_COMMAND", &c->smtp_initial_command);
    o.string("BANNER_ADDITION", &c->smtp_banner_addition);
    o.string("CUSTOM_VERSION_STRING", &c->smtp_custom_banner);
    o.string("ENABLE_XREM", &c->enable_xrem);
    o.string("USERID", &c->smtp_userid);
    o.string("EHLO_ADDITION", &c->smtp_ehlo_addition);
    o.string("SOCKS_HOST", &c->smtp_socks_host);
    int32_t socks_port = 1080;
    o.number("SOCKS_PORT", &socks_port);
    c->smtp_socks_port = socks_port;
    o.string("SOCKS_USERNAME", &c->smtp_socks_username);
    o.string("SOCKS_PASSWORD", &c->smtp_socks_password);
    const vstring chars = name_of("CONTINUATION_CHARS");
    vstring codes;
    if (get_option_chars(o.list, &chars, &codes)) add_characters(c->smtp_cont_in_charset, codes);
    o.number("CHECK_SOURCE", &c->smtp_check_source);
    o.flag("HIDE_VERIFY", &c->smtp_hide_verify);
    o.flag("DISABLE_EXPAND", &c->smtp_disable_expand);
    o.flag("DISABLE_ADDRESS", &c->smtp_disable_address);
    o.flag("DISABLE_STATUS", &c->smtp_disable_status);
    o.flag("DISABLE_GENERAL", &c->smtp_disable_general);
    c->smtp_disable_circuit = c->smtp_disable_general;
    o.flag("DISABLE_CIRCUIT", &c->smtp_disable_circuit);
    o.count("MAX_MX_RECORDS", &c->smtp_max_mx_records);
    o.count("MAX_A_RECORDS", &c->smtp_max_a_records);
    o.number("MAX_J_ENTRIES", &c->smtp_max_j);
    o.number("MAX_CLIENT_THREADS", &c->smtp_max_client_threads);
    o.number("MAX_SERVER_THREADS", &c->smtp_max_server_threads);
    o.number("TRACE_LEVEL", &c->smtp_trace_level);
    o.number("LOG_CONNECTION", &c->smtp_log_connection);
    o.flag("LOG_BANNER", &c->smtp_log_banner);
    o.flag("LOG_TRANSPORTINFO", &c->smtp_log_transportinfo);
    o.number("MESSAGE_INTERVAL_TIME", &c->smtp_message_interval_time);
}

// ---- the debug listing ----

void stamped(FILE *out, const char *text) {
    os_write_datetime(out, FALSE);
    fputs(text, out);
}

// Writes the listing's lines to the stream; the value of an option whose
// name holds PASSWORD, and the lines that continue it, become asterisks.
struct Listing {
    FILE *out;
    bool hiding = false;  // the line before was a hidden value continued
};

bool names_a_password(std::string_view line) {
    const size_t eq = line.find('=');
    std::string name(line.substr(0, eq == std::string_view::npos ? line.size() : eq));
    for (char &ch : name) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return eq != std::string_view::npos && name.find("PASSWORD") != std::string::npos;
}

rp_replyval list_line(void *context, const vstring *line) {
    auto *l = static_cast<Listing *>(context);
    const std::string_view text(line->body, static_cast<size_t>(std::max(line->length, 0)));
    const bool continued = !text.empty() && text.back() == '\\';
    if (l->hiding) {
        l->hiding = continued;
        return 9;
    }
    if (names_a_password(text)) {
        fprintf(l->out, "%.*s=********\n", static_cast<int>(text.find('=')), text.data());
        l->hiding = continued;
        return 9;
    }
    fprintf(l->out, "%.*s\n", static_cast<int>(text.size()), text.data());
    return 9;
}

void list_options(FILE *out, const option *options) {
    stamped(out, "SMTP channel options read:\n");
    fputs(kRule, out);
    Listing listing{out};
    (void)write_options_func(options, &listing, list_line);
    fputs(kRule, out);
}

// ---- reading ----

void read_file(smtp_context **context, const char *name, FILE *out, bool debug) {
    vstring file;
    const std::string path = std::string("VORL_TABLE:") + name + "_option";
    initstring(&file, path.c_str(), static_cast<int32_t>(path.size()));
    if (debug) {
        os_write_datetime(out, FALSE);
        fprintf(out, "Checking for SMTP channel options file: %.*s\n", static_cast<int>(file.length), file.body);
    }
    FILE *f = nullptr;
    int32_t errno1 = 0, errno2 = 0;
    if (os_open_file(&f, &file, read_only, 0, &errno1, &errno2) != 1 || f == nullptr) return;
    option *options = nullptr;
    const bool read = read_options(f, &options, OPTION_READ_REPORT) != 0 && ferror(f) == 0;
    if (read) {
        if (debug) list_options(out, options);
        smtpc_process_options(context, &options, name);
    }
    dispose_options(&options);
    os_close_file(f);
}

void set_up_tls(smtp_context *c, const char *name, FILE *out, bool debug) {
    const mm_channel *channel = mm_lookup_channel(name);
    if (channel == nullptr || channel->tls == 0) return;
    if (debug) stamped(out, "Initializing TLS library\n");
    const int32_t status = vorl::smtp::tls_setup();
    if (c != nullptr) c->smtp_tls_context = status;
    if (status != 0 && (channel->tls & (MM_TLS_MUST_CLIENT | MM_TLS_MUST_SERVER)) != 0) {
        static const char kText[] = "Error initializing TLS library";
        mm_abort_program_int(out, kText, sizeof kText - 1, status);
    }
}

}  // namespace

void smtpc_process_options(smtp_context **context, option **options, const char *channel) {
    if (context == nullptr) return;
    if (*context == nullptr) smtpc_init(context, channel);
    smtp_context *c = *context;
    if (c == nullptr) return;
    option *none = nullptr;
    const Options o{options != nullptr ? options : &none};
    for (int i = 0; i < SMTP_INTEGER_OPTIONS; ++i) {
        int32_t value = 0;
        if (o.integer(smtp_integer_option_name_table[i], &value)) c->smtp_integer_option_value_table[i] = value;
    }
    for (int i = 0; i < SMTP_REAL_OPTIONS; ++i) {
        const vstring n = name_of(smtp_real_option_name_table[i]);
        double value = 0;
        if (get_option_real(o.list, &n, &value)) c->smtp_real_option_value_table[i] = value;
    }
    apply_others(c, o);
}

void smtp_process_options(option **options, const char *channel) {
    if (smtp_context_default == nullptr) smtp_init(channel);
    smtpc_process_options(&smtp_context_default, options, channel);
}

void smtpc_read_options(smtp_context **context, const char *channel, boolean debug) {
    if (context == nullptr) return;
    char name[kChannel + 1];
    channel_name(channel, name);
    FILE *out = os_output_file();
    read_file(context, name, out, debug != 0);
    if (debug) stamped(out, "Checking for TLS usage\n");
    set_up_tls(*context, name, out, debug != 0);
    if (debug) stamped(out, "SMTP options read and set\n");
}

void smtp_read_options(const char *channel, boolean debug) {
    if (smtp_context_default == nullptr) smtp_init(channel);
    smtpc_read_options(&smtp_context_default, channel, debug);
}
