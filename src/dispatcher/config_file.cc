// config_file.cc - the service dispatcher's configuration file: defaults,
// then one record per [SERVICE=name] group.
//
// The options are read in the order of one table (below), first over the
// built-in defaults from the options before the first group (default_app),
// then for each service group over a copy of default_app.  Options of
// scope kService are read only in a group, kGlobal only before the first
// group.  A service's backlog is raised to max_procs times max_conns
// before its own backlog option is read; its block lists are rebuilt from
// its own lines; its certificate lines replace the inherited pairs.
//
// The file and its option list are read again on every call except a walk
// ("*") past index 0 over a loaded table.  The short host name is taken
// once per process.
//
// Interface (vorl/dispatcher_config.h): config_load, config_set_wp_timeout,
// config_apps, num_apps, default_app; (dispatcher/config_internal.h)
// config_fill.
// Diagnostics: dispatcher debug lines (mask 0 reductions and improper
// certificates, 0x2 the host name, 0x4 the reading); the standard error
// and exit status 1 for a file that cannot be opened or parsed.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "dispatcher/config_internal.h"
#include "vorl/api/database.h"
#include "vorl/build_config.h"
#include "vorl/dispatcher_packets.h"
#include "vorl/os/files.h"
#include "vorl/os/system.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"
#include "vorl/wkt.h"

app_struct *config_apps = nullptr;
int32_t num_apps = 0;
app_struct default_app;

namespace vorl::dispatcher {

namespace {

constexpr uint32_t kDebugHost = 0x2;
constexpr uint32_t kDebugRead = 0x4;
constexpr int32_t kMaxConns = 50;
constexpr const char *kConfigName = "VORL_DISPATCHER_CONFIG_MAIN";

option *config_options = nullptr;  // the option list of the last read
bool config_loaded = false;
int32_t wp_timeout_default = 30;
bool short_host_known = false;
char short_host[64];

enum Scope : unsigned { kGlobal = 1, kService = 2, kBoth = 3 };
enum class Kind { integer, text, ports, address, logfile, block_lists, certificates };

// One option of the file: the record field it sets (offset and size), its
// default (integers) and where it may stand.
struct Field {
    const char *option;
    Kind kind;
    size_t offset;
    size_t size;
    int32_t initial;
    unsigned scope;
};

#define VORL_INT(opt, field, def, scope) {opt, Kind::integer, offsetof(app_struct, field), 0, def, scope}
#define VORL_TEXT(opt, field, kind, scope) \
    {opt, kind, offsetof(app_struct, field), sizeof(app_struct::field), 0, scope}

// In the order of the record; the reading follows it.
constexpr Field kFields[] = {
    {"port", Kind::ports, offsetof(app_struct, num_ports), 0, 0, kService},
    {"tls_port", Kind::ports, offsetof(app_struct, num_tls_ports), 0, 0, kService},
    {"bind", Kind::address, offsetof(app_struct, bind_addr), 0, 0, kGlobal},
    {"interface_address", Kind::address, offsetof(app_struct, bind_addr), 0, 0, kService},
    VORL_TEXT("unix_domain", unix_domain, Kind::text, kBoth),
    VORL_TEXT("image", image_name, Kind::text, kService),
    VORL_TEXT("logfile", logfile_name, Kind::logfile, kService),
    VORL_INT("min_procs", min_procs, 0, kBoth),
    VORL_INT("max_procs", max_procs, 5, kBoth),
    VORL_INT("min_conns", min_conns, 3, kBoth),
    VORL_INT("max_conns", max_conns, 10, kBoth),
    VORL_INT("max_shutdown", max_shutdown, 2, kBoth),
    VORL_INT("max_life_time", max_life_time, 86400, kBoth),
    VORL_INT("max_life_conns", max_life_conns, 300, kBoth),
    VORL_INT("max_idle_time", max_idle_time, 0, kBoth),
    VORL_INT("debug", debug, 0, kBoth),
    VORL_INT("ucx_hold", ucx_hold, 1, kBoth),
    VORL_INT("historical_time", historical_time, 120, kBoth),
    VORL_INT("ident", do_ident, 0, kBoth),
    VORL_INT("backlog", backlog, 5, kBoth),
    VORL_INT("astlm", astlm, 500, kBoth),
    VORL_INT("biolm", biolm, 100, kBoth),
    VORL_INT("bytlm", bytlm, 200000, kBoth),
    VORL_INT("cpulm", cpulm, 0, kBoth),
    VORL_INT("diolm", diolm, 100, kBoth),
    VORL_INT("enqlm", enqlm, 0, kBoth),
    VORL_INT("fillm", fillm, 0, kBoth),
    VORL_INT("jtquota", jtquota, 0, kBoth),
    VORL_INT("pgflquota", pgflquota, 500000, kBoth),
    VORL_INT("prclm", prclm, 0, kBoth),
    VORL_INT("tqelm", tqelm, 500, kBoth),
    VORL_INT("wsdefault", wsdefault, 0, kBoth),
    VORL_INT("wsextent", wsextent, 0, kBoth),
    VORL_INT("wsquota", wsquota, 0, kBoth),
    VORL_INT("trace_total_buffer_size", trace_total_buffer_size, 0, kBoth),
    VORL_INT("trace_per_conn_buffer_size", trace_per_conn_buffer_size, 0, kBoth),
    VORL_INT("priority", priority, 4, kBoth),
    VORL_TEXT("parameter", parameter, Kind::text, kBoth),
    VORL_INT("stacksize", stacksize, 0, kBoth),
    VORL_INT("max_handoffs", max_handoffs, 5, kBoth),
    VORL_INT("needs_dcl", needs_dcl, 1, kService),
    VORL_INT("set_network", set_network, 1, kBoth),
    VORL_INT("new_features", new_features, 1, kBoth),
    VORL_INT("wp_timeout", wp_timeout, 30, kBoth),
    VORL_TEXT("user", user, Kind::text, kBoth),
    VORL_TEXT("group", group, Kind::text, kBoth),
    VORL_INT("enable_rbl", rbl_verify, 0, kBoth),
    {"dns_verify_domain", Kind::block_lists, offsetof(app_struct, dns_verify_domains), 0, 0, kBoth},
    {"tls_certificate", Kind::certificates, offsetof(app_struct, num_certs), 0, 0, kBoth},
    VORL_TEXT("tls_ciphers", ciphers, Kind::text, kBoth),
    VORL_INT("tls_min_bits", min_bits, 0, kBoth),
    VORL_TEXT("tls_bits_reject_msg", bits_reject_msg, Kind::text, kBoth),
};

#undef VORL_INT
#undef VORL_TEXT

// A port list is its count followed by its ports.
static_assert(offsetof(app_struct, tcp_port) == offsetof(app_struct, num_ports) + sizeof(int32_t));
static_assert(offsetof(app_struct, tls_port) == offsetof(app_struct, num_tls_ports) + sizeof(int32_t));

int32_t &int_at(app_struct *app, size_t offset) {
    return *reinterpret_cast<int32_t *>(reinterpret_cast<char *>(app) + offset);
}

char *text_at(app_struct *app, size_t offset) { return reinterpret_cast<char *>(app) + offset; }

// Copies text into a field of size bytes, cut to size - 1 characters.
void set_text(char *field, size_t size, std::string_view text) {
    const size_t n = std::min(text.size(), size - 1);
    memcpy(field, text.data(), n);
    memset(field + n, 0, size - n);
}

template <size_t N>
void set_text(char (&field)[N], std::string_view text) {
    set_text(field, N, text);
}

vstring name_of(const char *option, bool repeated) {
    vstring name;
    initstrings(&name, option);
    if (repeated) name.length = -name.length;
    return name;
}

// The first value of the option in the part of the list at from.
bool option_text(option *from, const char *name, std::string *value) {
    vstring opt = name_of(name, false);
    bigvstring v;
    if (!get_option_bigstring(&from, &opt, &v)) return false;
    value->assign(v.body, static_cast<size_t>(std::max(v.length, 0)));
    return true;
}

// Calls each(value) for every occurrence, in file order, until it returns
// false.
template <class F>
void each_option(option *from, const char *name, F each) {
    vstring opt = name_of(name, true);
    bigvstring v;
    while (from != nullptr && get_option_bigstring(&from, &opt, &v))
        if (!each(std::string_view(v.body, static_cast<size_t>(std::max(v.length, 0))))) return;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Up to 10 ports 1 to 65535 separated by commas (blanks around them
// allowed); the list stops at the first item that is not one.
int32_t parse_ports(std::string_view v, int32_t *ports) {
    memset(ports, 0, APP_MAX_PORTS * sizeof(int32_t));
    int32_t n = 0;
    size_t i = 0;
    while (n < APP_MAX_PORTS) {
        while (i < v.size() && is_blank(v[i])) ++i;
        const size_t start = i;
        int32_t port = 0;
        for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i)
            if (port <= 65535) port = port * 10 + (v[i] - '0');
        if (i == start || port < 1 || port > 65535) break;
        ports[n++] = port;
        while (i < v.size() && is_blank(v[i])) ++i;
        if (i >= v.size() || v[i] != ',') break;
        ++i;
    }
    return n;
}

// An IPv4 address of digits and dots, at most 15 characters.
bool parse_address(std::string_view v, uint32_t *address) {
    if (v.empty() || v.size() > 15) return false;
    for (char c : v)
        if (c != '.' && (c < '0' || c > '9')) return false;
    struct in_addr a;
    if (inet_aton(std::string(v).c_str(), &a) == 0) return false;
    *address = a.s_addr;
    return true;
}

// Every "?", then every "%s" or "%S", replaced by the host name.
std::string with_host(std::string_view v, const char *host) {
    std::string once;
    for (char c : v)
        if (c == '?')
            once += host;
        else
            once += c;
    std::string out;
    for (size_t i = 0; i < once.size(); ++i) {
        if (once[i] == '%' && i + 1 < once.size() && (once[i + 1] == 's' || once[i + 1] == 'S')) {
            out += host;
            ++i;
        } else {
            out += once[i];
        }
    }
    return out;
}

void read_integer(app_struct *app, const Field &f, option *from, const char *service) {
    vstring opt = name_of(f.option, false);
    int32_t value = int_at(app, f.offset);
    if (!get_option_int(&from, &opt, &value)) return;
    if (f.offset == offsetof(app_struct, max_conns) && value > kMaxConns) {
        if (service == nullptr)
            dispatcher_DEBUG(0, "config_load: default max_conns of %d for exceeds maximum allowable value and "
                                "has been reduced to 50", value);
        else
            dispatcher_DEBUG(0, "config_load: max_conns of %d for service %s exceeds maximum allowable value and "
                                "has been reduced to 50", value, service);
        value = kMaxConns;
    }
    int_at(app, f.offset) = value;
}

// The block lists: the built-in zone first when rbl_verify is set, then
// the part's own lines until 5 entries or an empty one.
void read_block_lists(app_struct *app, option *from) {
    memset(app->dns_verify_domains, 0, sizeof app->dns_verify_domains);
    int n = 0;
    if (app->rbl_verify != 0) set_text(app->dns_verify_domains[n++], VORL_DISPATCHER_RBL_ZONE);
    each_option(from, "dns_verify_domain", [&](std::string_view v) {
        if (n >= APP_MAX_RBL || v.empty()) return false;
        set_text(app->dns_verify_domains[n++], v);
        return true;
    });
}

// Up to 5 "certificate,key" lines; when any was good they replace the
// pairs the record holds.
void read_certificates(app_struct *app, option *from) {
    app_struct pairs;
    int32_t n = 0;
    each_option(from, "tls_certificate", [&](std::string_view v) {
        if (n >= APP_MAX_CERTS) return false;
        const size_t comma = v.find(',');
        const std::string_view pub = trimmed(v.substr(0, comma));
        const std::string_view key = comma == std::string_view::npos ? std::string_view() : trimmed(v.substr(comma + 1));
        if (pub.empty() || key.empty()) {
            dispatcher_DEBUG(0, "config_load: improper certificate specification: %.*s", static_cast<int>(v.size()),
                             v.data());
            return true;
        }
        set_text(pairs.cert_public[n], pub);
        set_text(pairs.cert_private[n], key);
        ++n;
        return true;
    });
    if (n == 0) return;
    memset(app->cert_public, 0, sizeof app->cert_public);
    memset(app->cert_private, 0, sizeof app->cert_private);
    memcpy(app->cert_public, pairs.cert_public, sizeof app->cert_public[0] * static_cast<size_t>(n));
    memcpy(app->cert_private, pairs.cert_private, sizeof app->cert_private[0] * static_cast<size_t>(n));
    app->num_certs = n;
}

void read_field(app_struct *app, const Field &f, option *from, const char *service, const char *host) {
    std::string v;
    switch (f.kind) {
    case Kind::integer:
        read_integer(app, f, from, service);
        return;
    case Kind::text:
        if (option_text(from, f.option, &v)) set_text(text_at(app, f.offset), f.size, v);
        return;
    case Kind::logfile:
        if (option_text(from, f.option, &v)) set_text(text_at(app, f.offset), f.size, with_host(v, host));
        return;
    case Kind::ports:
        if (option_text(from, f.option, &v)) int_at(app, f.offset) = parse_ports(v, &int_at(app, f.offset) + 1);
        return;
    case Kind::address:
        if (option_text(from, f.option, &v)) parse_address(v, &app->bind_addr);
        return;
    case Kind::block_lists:
        read_block_lists(app, from);
        return;
    case Kind::certificates:
        read_certificates(app, from);
        return;
    }
}

// Reads the options of one part of the list (the globals, service null,
// or one service's group) over the record.
void read_part(app_struct *app, option *from, const char *service, const char *host) {
    const unsigned scope = service == nullptr ? kGlobal : kService;
    for (const Field &f : kFields) {
        if ((f.scope & scope) == 0) continue;
        if (service != nullptr && f.offset == offsetof(app_struct, backlog)) {
            const int64_t wanted = int64_t{app->max_procs} * app->max_conns;
            if (wanted > app->backlog) app->backlog = static_cast<int32_t>(std::min<int64_t>(wanted, INT32_MAX));
        }
        read_field(app, f, from, service, host);
    }
}

void set_defaults(app_struct *app) {
    memset(app, 0, sizeof *app);
    for (const Field &f : kFields)
        if (f.kind == Kind::integer) int_at(app, f.offset) = f.initial;
    app->wp_timeout = wp_timeout_default;
    set_text(app->short_name, "DEFAULT");
    set_text(app->ciphers, "DEFAULT");
    app->num_certs = 1;
    set_text(app->cert_public[0], "VORL_TLS_CERT_PUBLIC");
    set_text(app->cert_private[0], "VORL_TLS_CERT_PRIVATE");
}

// Appends a service named by the group's value to the table.
void add_service(const vstring &value, option *group, const char *host) {
    auto *grown = static_cast<app_struct *>(realloc(config_apps, sizeof(app_struct) * static_cast<size_t>(num_apps + 1)));
    if (grown == nullptr) return;
    config_apps = grown;
    app_struct *app = &config_apps[num_apps++];
    *app = default_app;
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(value.length, 0)), APP_NAME_SIZE - 1);
    std::string name(value.body, n);
    for (char &c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    set_text(app->short_name, name);
    read_part(app, group, app->short_name, host);
}

// The short host name: the node name, else the local host name, up to its
// first character that is not a letter, digit or underscore.
const char *find_short_host() {
    if (short_host_known) return short_host;
    vstring node;
    os_my_node(&node);
    char name[64] = "";
    if (node.length >= 1 && node.length <= 253) {
        dispatcher_DEBUG(kDebugHost, "os_my_node returned: \"%.*s\"", node.length, node.body);
        set_text(name, std::string_view(node.body, static_cast<size_t>(node.length)));
    } else if (wkt_gethostname(name, sizeof name) == 0) {
        dispatcher_DEBUG(kDebugHost, "gethostname returned: \"%s\"", name);
    } else {
        name[0] = '\0';
        dispatcher_DEBUG(kDebugHost, "No short hostname found");
    }
    size_t n = 0;
    for (; name[n] != '\0'; ++n) {
        const char c = name[n];
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) break;
    }
    set_text(short_host, std::string_view(name, n));
    dispatcher_DEBUG(kDebugHost, "Using short-form hostname of \"%s\"", short_host);
    short_host_known = true;
    return short_host;
}

[[noreturn]] void fail_open(int32_t opened, int32_t system_error) {
    const int32_t status = opened == 0 ? VORL__FILNOTFOU : VORL__FOPN;
    fprintf(stderr, "dispatcher: Error opening Dispatcher configuration (%d %d)\n", status, system_error);
    fprintf(stderr, "dispatcher: %s\n", VORLerrorToText(status));
    if (system_error > 0) fprintf(stderr, "dispatcher: %s\n", strerror(system_error));
    exit(1);
}

// Reads the file into config_options and the records; ends the process
// when it cannot.
void read_configuration() {
    dispose_options(&config_options);
    free(config_apps);
    config_apps = nullptr;
    num_apps = 0;
    config_loaded = false;
    dispatcher_DEBUG(kDebugRead, "config_load: reading configuration options from %s", kConfigName);
    const bool logging = (dispatcher_debug_on & kDebugRead) != 0;
    const int32_t saved_log = logging ? VORLoptionLog(OPTION_LOG_ECHO | OPTION_LOG_DUMP) : 0;
    vstring name;
    initstrings(&name, kConfigName);
    FILE *f = nullptr;
    int32_t errno1 = 0, errno2 = 0;
    const int32_t opened = os_open_file(&f, &name, read_only, 0, &errno1, &errno2);
    if (opened != 1 || f == nullptr) fail_open(opened, errno1);
    if (!read_options(f, &config_options, 0)) {
        fprintf(stderr, "dispatcher: Error reading option file\n");
        exit(1);
    }
    config_fill(config_options, find_short_host());
    os_close_file(f);
    if (logging) VORLoptionLog(saved_log);
    config_loaded = true;
}

void deliver(app_struct *app, const app_struct &from) {
    if (app != nullptr) *app = from;
}

}  // namespace

void config_fill(option *options, const char *short_host_name) {
    free(config_apps);
    config_apps = nullptr;
    num_apps = 0;
    set_defaults(&default_app);
    read_part(&default_app, options, nullptr, short_host_name);
    vstring pattern;
    initstrings(&pattern, "SERVICE");
    for (option *at = options;;) {
        vstring group_name, group_value;
        option *group = nullptr;
        get_option_group_handle(at, &pattern, &group_name, &group_value, &group);
        if (group == nullptr && group_name.length == 0) return;
        add_service(group_value, group, short_host_name);
        if (group == nullptr) return;  // an empty group ended the list
        at = group;
    }
}

}  // namespace vorl::dispatcher

extern "C" {

int32_t config_load(char *service, int32_t index, app_struct *app) {
    using namespace vorl::dispatcher;
    const bool walk = service != nullptr && strcmp(service, "*") == 0;
    if (!(walk && index > 0 && config_loaded)) read_configuration();
    if (walk) {
        if (index < 0 || index >= num_apps) return 0;
        deliver(app, config_apps[index]);
        set_text(service, APP_NAME_SIZE, config_apps[index].short_name);
        return 1;
    }
    for (int32_t i = 0; service != nullptr && i < num_apps; ++i) {
        if (strcmp(config_apps[i].short_name, service) != 0) continue;
        deliver(app, config_apps[i]);
        return 1;
    }
    dispatcher_DEBUG(kDebugRead, "config_load: finished reading configuration options from ");
    deliver(app, default_app);
    if (service != nullptr) set_text(service, APP_NAME_SIZE, "DEFAULT");
    return 0;
}

int32_t config_set_wp_timeout(int32_t seconds) {
    vorl::dispatcher::wp_timeout_default = seconds;
    return seconds;
}

}  // extern "C"
