// dispatcher_config_fuzz.cc - the dispatcher configuration's record
// filling on random option lists.
//
// The input is cut into lines: a selector byte picks a service group
// header (a value of the input), a raw line of the input, or one of the
// configuration's options (a few random names as well) with a value of
// the input, now and then lengthened past the records' 255 characters.
// The lines go through the option reader's line interface into a list,
// which config_fill reads with a host name from the input (letters,
// digits and underscores).  Then every text of every record ends within
// its field; port counts are 0 to 10 with ports 1 to 65535 and zeros
// after them; 1 to 5 certificate pairs, each with both names; max_conns
// at most 50; service names without lower-case letters; the block lists
// end at their first empty entry; no "?" is left in a log file name.  A
// second filling over the same list gives the same records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dispatcher/config_internal.h"
#include "fuzz_pieces.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::check;

const char *const kNames[] = {
    "port", "tls_port", "bind", "interface_address", "unix_domain", "image", "logfile", "min_procs", "max_procs",
    "min_conns", "max_conns", "max_shutdown", "max_life_time", "max_life_conns", "max_idle_time", "debug",
    "ucx_hold", "historical_time", "ident", "backlog", "astlm", "pgflquota", "priority", "parameter", "stacksize",
    "max_handoffs", "needs_dcl", "wp_timeout", "user", "group", "enable_rbl", "dns_verify_domain",
    "tls_certificate", "tls_ciphers", "tls_min_bits", "tls_bits_reject_msg", "Max_Conns", "x"};

struct Lines {
    std::vector<std::string> lines;
    size_t next = 0;
};

rp_replyval read_line(void *context, bigvstring *line) {
    auto *l = static_cast<Lines *>(context);
    if (l->next >= l->lines.size()) return RP_EOF;
    biginitstring(line, l->lines[l->next].data(), static_cast<int32_t>(l->lines[l->next].size()));
    ++l->next;
    return 9;
}

std::vector<std::string> make_lines(vorl::fuzz::ByteReader &in) {
    std::vector<std::string> lines;
    while (in.n > 0 && lines.size() < 400) {
        const uint8_t selector = in.byte();
        std::string value = in.text(255);
        if (selector % 8 == 7) value += std::string(static_cast<size_t>(in.byte()) * 2, value.empty() ? 'v' : value[0]);
        for (char &c : value)
            if (c == '\n' || c == '\r' || c == '\0') c = ' ';
        if (selector % 16 == 0)
            lines.push_back((selector & 16 ? "[service=" : "[SERVICE=") + value + "]");
        else if (selector % 16 == 1)
            lines.push_back(value);
        else
            lines.push_back(std::string(kNames[selector % (sizeof kNames / sizeof kNames[0])]) + "=" + value);
    }
    return lines;
}

template <size_t N>
bool ends_within(const char (&field)[N]) {
    return memchr(field, '\0', N) != nullptr;
}

void check_ports(int32_t n, const int32_t *ports) {
    check(n >= 0 && n <= APP_MAX_PORTS);
    for (int32_t i = 0; i < APP_MAX_PORTS; ++i) check(i < n ? ports[i] >= 1 && ports[i] <= 65535 : ports[i] == 0);
}

void check_record(const app_struct &a) {
    check(ends_within(a.unix_domain) && ends_within(a.short_name) && ends_within(a.image_name) &&
          ends_within(a.logfile_name) && ends_within(a.parameter) && ends_within(a.user) && ends_within(a.group) &&
          ends_within(a.ciphers) && ends_within(a.bits_reject_msg));
    check_ports(a.num_ports, a.tcp_port);
    check_ports(a.num_tls_ports, a.tls_port);
    check(a.max_conns <= 50);
    for (const char *c = a.short_name; *c != '\0'; ++c) check(!(*c >= 'a' && *c <= 'z'));
    check(strchr(a.logfile_name, '?') == nullptr);
    bool ended = false;
    for (const auto &d : a.dns_verify_domains) {
        check(ends_within(d));
        if (ended) check(d[0] == '\0');
        ended = ended || d[0] == '\0';
    }
    check(a.num_certs >= 1 && a.num_certs <= APP_MAX_CERTS);
    for (int32_t i = 0; i < APP_MAX_CERTS; ++i) {
        check(ends_within(a.cert_public[i]) && ends_within(a.cert_private[i]));
        const bool used = i < a.num_certs;
        check((a.cert_public[i][0] != '\0') == used && (a.cert_private[i][0] != '\0') == used);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *quiet = fopen("/dev/null", "w");
    os_environment.output_file = quiet;
    vorl::fuzz::ByteReader in{data, size};
    std::string host;
    for (size_t k = in.byte() % 64; k > 0 && in.n > 0; --k) {
        const char c = static_cast<char>(in.byte());
        host += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
    }
    Lines lines{make_lines(in)};
    option *options = nullptr;
    read_options_func(&lines, read_line, &options, 0);
    vorl::dispatcher::config_fill(options, host.c_str());
    check_record(default_app);
    check(strcmp(default_app.short_name, "DEFAULT") == 0);
    check(num_apps >= 0 && static_cast<size_t>(num_apps) <= lines.lines.size());
    for (int32_t i = 0; i < num_apps; ++i) check_record(config_apps[i]);
    const std::vector<app_struct> first(config_apps, config_apps + num_apps);
    const app_struct first_default = default_app;
    vorl::dispatcher::config_fill(options, host.c_str());
    check(static_cast<size_t>(num_apps) == first.size());
    check(memcmp(&first_default, &default_app, sizeof default_app) == 0);
    for (int32_t i = 0; i < num_apps; ++i) check(memcmp(&first[size_t(i)], &config_apps[i], sizeof(app_struct)) == 0);
    dispose_options(&options);
    return 0;
}
