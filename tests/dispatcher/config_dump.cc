// config_dump.cc - prints what config_load makes of dispatcher
// configuration files, one field to a line, for the configuration cases.
//
//   config_dump [-h host] [-d mask] [-w seconds] [-s NAME]... file...
//
// The program first moves into a UTS and network namespace of its own and
// names the host there (-h, default "dispatch.site-a.example"), so the
// short host name is known and the host lookup behind it sends nothing
// off the machine.  -d sets the dispatcher debug level (the debug lines go
// to the standard error), -w calls config_set_wp_timeout.  Each file,
// named through VORL_DISPATCHER_CONFIG_MAIN in the environment, gets a
// line "== n" (n its number among the files), then without -s a walk:
// "walk i result name" for index 0, 1, ... and each record, the last walk
// line with result 0, then the defaults; with -s one
// "lookup NAME result name" line and the record delivered for each name.
// A record starts with "[short_name]" and holds every field as
// field=value (arrays in full: ports comma-separated, the block lists and
// certificate pairs one slot to a line).
#include <arpa/inet.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vorl/dispatcher_config.h"
#include "vorl/dispatcher_packets.h"
#include "vorl/os/environment.h"

namespace {

void print_ports(const char *name, const int32_t *ports) {
    printf("%s=", name);
    for (int i = 0; i < APP_MAX_PORTS; ++i) printf(i == 0 ? "%d" : ",%d", ports[i]);
    printf("\n");
}

void print_record(const app_struct &a) {
    struct in_addr bind;
    bind.s_addr = a.bind_addr;
    printf("[%s]\n", a.short_name);
    printf("num_ports=%d\n", a.num_ports);
    print_ports("tcp_port", a.tcp_port);
    printf("num_tls_ports=%d\n", a.num_tls_ports);
    print_ports("tls_port", a.tls_port);
    printf("bind_addr=%s\n", inet_ntoa(bind));
    printf("unix_domain=%s\nshort_name=%s\nimage_name=%s\nlogfile_name=%s\n", a.unix_domain, a.short_name,
           a.image_name, a.logfile_name);
    const struct {
        const char *name;
        int32_t value;
    } numbers[] = {{"min_procs", a.min_procs},
                   {"max_procs", a.max_procs},
                   {"min_conns", a.min_conns},
                   {"max_conns", a.max_conns},
                   {"max_shutdown", a.max_shutdown},
                   {"max_life_time", a.max_life_time},
                   {"max_life_conns", a.max_life_conns},
                   {"max_idle_time", a.max_idle_time},
                   {"debug", a.debug},
                   {"ucx_hold", a.ucx_hold},
                   {"historical_time", a.historical_time},
                   {"do_ident", a.do_ident},
                   {"backlog", a.backlog},
                   {"astlm", a.astlm},
                   {"biolm", a.biolm},
                   {"bytlm", a.bytlm},
                   {"cpulm", a.cpulm},
                   {"diolm", a.diolm},
                   {"enqlm", a.enqlm},
                   {"fillm", a.fillm},
                   {"jtquota", a.jtquota},
                   {"pgflquota", a.pgflquota},
                   {"prclm", a.prclm},
                   {"tqelm", a.tqelm},
                   {"wsdefault", a.wsdefault},
                   {"wsextent", a.wsextent},
                   {"wsquota", a.wsquota},
                   {"trace_total_buffer_size", a.trace_total_buffer_size},
                   {"trace_per_conn_buffer_size", a.trace_per_conn_buffer_size},
                   {"priority", a.priority}};
    for (const auto &n : numbers) printf("%s=%d\n", n.name, n.value);
    printf("parameter=%s\n", a.parameter);
    printf("stacksize=%d\nmax_handoffs=%d\nneeds_dcl=%d\nset_network=%d\nnew_features=%d\nwp_timeout=%d\n",
           a.stacksize, a.max_handoffs, a.needs_dcl, a.set_network, a.new_features, a.wp_timeout);
    printf("user=%s\ngroup=%s\nrbl_verify=%d\n", a.user, a.group, a.rbl_verify);
    for (int i = 0; i < APP_MAX_RBL; ++i) printf("dns_verify_domains.%d=%s\n", i, a.dns_verify_domains[i]);
    printf("num_certs=%d\n", a.num_certs);
    for (int i = 0; i < APP_MAX_CERTS; ++i)
        printf("cert_public.%d=%s\ncert_private.%d=%s\n", i, a.cert_public[i], i, a.cert_private[i]);
    printf("ciphers=%s\nmin_bits=%d\nbits_reject_msg=%s\n", a.ciphers, a.min_bits, a.bits_reject_msg);
}

void walk() {
    for (int32_t i = 0;; ++i) {
        char name[APP_NAME_SIZE] = "*";
        app_struct app;
        const int32_t r = config_load(name, i, &app);
        printf("walk %d %d %s\n", i, r, name);
        if (r == 0) break;
        print_record(app);
    }
    print_record(default_app);
}

void lookup(const std::string &wanted) {
    char name[APP_NAME_SIZE + 64];
    snprintf(name, sizeof name, "%s", wanted.c_str());
    app_struct app;
    const int32_t r = config_load(name, 0, &app);
    printf("lookup %s %d %s\n", wanted.c_str(), r, name);
    print_record(app);
}

}  // namespace

int main(int argc, char **argv) {
    std::string host = "dispatch.site-a.example";
    std::vector<std::string> names;
    int opt;
    while ((opt = getopt(argc, argv, "h:d:w:s:")) != -1) {
        switch (opt) {
        case 'h': host = optarg; break;
        case 'd': dispatcher_DEBUG_set_level(static_cast<uint32_t>(strtoul(optarg, nullptr, 0))); break;
        case 'w': config_set_wp_timeout(atoi(optarg)); break;
        case 's': names.push_back(optarg); break;
        default:
            fprintf(stderr, "usage: config_dump [-h host] [-d mask] [-w seconds] [-s NAME]... file...\n");
            return 2;
        }
    }
    if (unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0 || sethostname(host.data(), host.size()) != 0) {
        perror("config_dump: namespace");
        return 2;
    }
    os_environment.output_file = stderr;
    for (int k = optind; k < argc; ++k) {
        setenv("VORL_DISPATCHER_CONFIG_MAIN", argv[k], 1);
        printf("== %d\n", k - optind);
        if (names.empty()) walk();
        for (const auto &n : names) lookup(n);
        fflush(stdout);
    }
    return 0;
}
