// vorl_demo_ldap_login.cc - two logins through the SASL server of an
// installation: a LOGIN exchange, whose password the enabled sources
// check, and a PLAIN check that reaches the LDAP password source.
//
//   vorl_demo_ldap_login ROOT RULESET LOGIN_USER PLAIN_USER
//
// ROOT is an installation already laid out (tailor file ROOT/etc/vorl_tailor)
// whose security option file has the group RULESET; the two passwords are
// the first two lines of standard input (LOGIN_USER's, then PLAIN_USER's),
// so that neither shows in a process list.  The program plugs the
// platform's mutexes, starts the configuration and SASL (vorl_sasl_init),
// and makes one server connection of the ruleset for each login:
//  - LOGIN: the start without data brings the server's first prompt, the
//    user name the second, the password the result;
//  - PLAIN: the initial response "NUL user NUL password", then the same
//    with a wrong password, which must be refused.
// Each prompt, what the client answered (a password as eight asterisks)
// and each result (its code and text, the user and the source that
// decided) is printed.  Exit status 0 when both logins succeeded and the
// wrong password was refused with SASL_BADAUTH; 1 on a usage error, 2 when
// the configuration or SASL does not start, 3 when a login did not end as
// expected (its error detail on standard error).
#include <stdio.h>
#include <string.h>

#include <string>

#include "os/fixed_paths.h"
#include "vorl/config/master.h"
#include "vorl/os/p_thread.h"
#include "vorl/sasl/sasl.h"
#include "vorl/sasl/vorlsasl.h"

namespace {

constexpr char kStars[] = "********";

const char *ruleset = nullptr;

// A line of standard input without its line end; false when none.
bool read_secret(std::string *out) {
    char line[256] = "";
    if (fgets(line, sizeof line, stdin) == nullptr) return false;
    line[strcspn(line, "\r\n")] = '\0';
    out->assign(line);
    memset(line, 0, sizeof line);
    return true;
}

void show_server(const char *out, unsigned outlen) { printf("  server: \"%.*s\"\n", int(outlen), out); }

// The result line: the code and its text and, on success, the user and
// the source that decided.
void show_result(sasl_conn_t *conn, int result) {
    printf("  result: %d %s", result, sasl_errstring(result, nullptr, nullptr));
    const void *user = nullptr, *source = nullptr;
    if (result == SASL_OK && sasl_getprop(conn, SASL_USERNAME, &user) == SASL_OK && user != nullptr)
        printf(", user %s", static_cast<const char *>(user));
    if (sasl_getprop(conn, SASL_AUTHSOURCE, &source) == SASL_OK && source != nullptr)
        printf(", decided by the source %s", static_cast<const char *>(source));
    printf("\n");
    if (result != SASL_OK) fprintf(stderr, "vorl_demo_ldap_login: %s\n", sasl_errdetail(conn));
}

// A LOGIN exchange: the two prompts and the result.
int login_exchange(const char *user, const std::string &password) {
    sasl_conn_t *conn = nullptr;
    int r = vorl_sasl_new_log("smtp", ruleset, 0, 0, &conn);
    const char *out = nullptr;
    unsigned outlen = 0;
    if (r == SASL_OK) r = sasl_server_start(conn, "LOGIN", nullptr, 0, &out, &outlen);
    if (r == SASL_CONTINUE) {
        show_server(out, outlen);
        printf("  client: %s\n", user);
        r = sasl_server_step(conn, user, unsigned(strlen(user)), &out, &outlen);
    }
    if (r == SASL_CONTINUE) {
        show_server(out, outlen);
        printf("  client: %s\n", kStars);
        r = sasl_server_step(conn, password.data(), unsigned(password.size()), &out, &outlen);
    }
    show_result(conn, r);
    vorl_sasl_server_dispose(&conn);
    return r;
}

// A PLAIN exchange with the initial response, no authorization identity.
int plain_check(const char *user, const std::string &password) {
    std::string response = std::string(1, '\0') + user + '\0' + password;
    sasl_conn_t *conn = nullptr;
    int r = vorl_sasl_new_log("smtp", ruleset, 0, 0, &conn);
    const char *out = nullptr;
    unsigned outlen = 0;
    printf("  client: PLAIN, user %s, password %s\n", user, kStars);
    if (r == SASL_OK) r = sasl_server_start(conn, "PLAIN", response.data(), unsigned(response.size()), &out, &outlen);
    memset(response.data(), 0, response.size());
    show_result(conn, r);
    vorl_sasl_server_dispose(&conn);
    return r;
}

bool start(const std::string &root) {
    static const std::string tailor = root + "/etc/vorl_tailor";
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor.c_str());
    p_thread_set_mutex();
    return mm_init() == RP_OK && vorl_sasl_init("smtp") == SASL_OK;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        fputs("usage: vorl_demo_ldap_login ROOT RULESET LOGIN_USER PLAIN_USER (passwords on standard input)\n", stderr);
        return 1;
    }
    ruleset = argv[2];
    std::string login_password, plain_password;
    if (!read_secret(&login_password) || !read_secret(&plain_password)) {
        fputs("vorl_demo_ldap_login: two passwords are needed on standard input\n", stderr);
        return 1;
    }
    if (!start(argv[1])) {
        fputs("vorl_demo_ldap_login: the configuration or SASL does not start\n", stderr);
        return 2;
    }
    printf("  LOGIN for %s:\n", argv[3]);
    const int login = login_exchange(argv[3], login_password);
    printf("  PLAIN for %s:\n", argv[4]);
    const int plain = plain_check(argv[4], plain_password);
    printf("  PLAIN for %s with a wrong password:\n", argv[4]);
    const int wrong = plain_check(argv[4], plain_password + "-not");
    sasl_done();
    mm_end(TRUE);
    return login == SASL_OK && plain == SASL_OK && wrong == SASL_BADAUTH ? 0 : 3;
}
