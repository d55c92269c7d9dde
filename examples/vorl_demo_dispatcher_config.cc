// vorl_demo_dispatcher_config.cc - prints the services of a dispatcher
// configuration file.
//
//   vorl_demo_dispatcher_config FILE
//
// The file is named to the library through VORL_DISPATCHER_CONFIG_MAIN in
// the environment.  The program walks the services with config_load ("*"
// and the indexes 0, 1, ...) and prints for each its ports (those that
// start TLS at once marked "tls"), its program and log file, its process
// and connection limits, its block lists and its certificate pairs; then
// the defaults' limits.
//
// Output: one block of lines per service.  Diagnostics: the library's
// lines on standard error (an improper certificate line, a max_conns
// above 50); a file that cannot be read or parsed ends the program with
// status 1 (the library's own exit).  Exit status 0, or 2 on a usage
// error.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorl/dispatcher_config.h"
#include "vorl/os/environment.h"

namespace {

void print_ports(const app_struct &a) {
    printf("  ports:");
    for (int i = 0; i < a.num_ports; ++i) printf(" %d", a.tcp_port[i]);
    for (int i = 0; i < a.num_tls_ports; ++i) printf(" %d(tls)", a.tls_port[i]);
    printf("%s\n", a.num_ports + a.num_tls_ports == 0 ? " none" : "");
}

void print_limits(const app_struct &a) {
    printf("  processes %d to %d, connections %d to %d each, backlog %d\n", a.min_procs, a.max_procs, a.min_conns,
           a.max_conns, a.backlog);
    printf("  a process lives %d seconds or %d connections, idles %d seconds at most\n", a.max_life_time,
           a.max_life_conns, a.max_idle_time);
}

void print_service(const app_struct &a) {
    printf("service %s\n", a.short_name);
    print_ports(a);
    printf("  program: %s\n", a.image_name[0] != '\0' ? a.image_name : "(none)");
    if (a.logfile_name[0] != '\0') printf("  log file: %s\n", a.logfile_name);
    if (a.parameter[0] != '\0') printf("  parameter: %s\n", a.parameter);
    print_limits(a);
    if (a.user[0] != '\0') printf("  runs as %s, group %s\n", a.user, a.group[0] != '\0' ? a.group : "(own)");
    for (int i = 0; i < APP_MAX_RBL && a.dns_verify_domains[i][0] != '\0'; ++i)
        printf("  block list: %s\n", a.dns_verify_domains[i]);
    printf("  TLS ciphers %s, at least %d bits\n", a.ciphers, a.min_bits);
    for (int i = 0; i < a.num_certs; ++i)
        printf("  certificate %s, key %s\n", a.cert_public[i], a.cert_private[i]);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vorl_demo_dispatcher_config FILE\n");
        return 2;
    }
    setenv("VORL_DISPATCHER_CONFIG_MAIN", argv[1], 1);
    os_environment.output_file = stderr;
    app_struct app;
    int32_t index = 0;
    for (;; ++index) {
        char name[APP_NAME_SIZE] = "*";
        if (config_load(name, index, &app) != 1) break;
        print_service(app);
    }
    printf("%d service%s; defaults:\n", index, index == 1 ? "" : "s");
    print_limits(default_app);
    return 0;
}
