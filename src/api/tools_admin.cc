// tools_admin.cc - the administrator check and the file access check of
// the management tools.
//
// Interface (vorl/api/tools.h): admin_validate, admin_check_access,
// admin_check_access2.
//
// admin_validate lets only root and the product account through to the
// password check, which the password sources of the SASL service "login"
// make.  A refused password costs a pause (a build setting, short in the
// test build), so that passwords cannot be tried quickly; the connection's
// error text is copied for the caller before the connection goes.
//
// admin_check_access asks the system whether the running identity may
// read or write a file (or create it in its directory) and reports a
// refusal through the caller's message routine.  It is advice for the
// caller, which then makes the access itself; it confines no name.
//
// Diagnostics: the caller's message routine, at most one message a call.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "vorl/api/tools.h"
#include "vorl/build_config.h"
#include "vorl/mailcrib/command.h"
#include "vorl/sasl/sasl.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/wkt.h"

namespace {

#if VORL_TEST_BUILD
constexpr unsigned kRefusedPauseHundredths = 100;
#else
constexpr unsigned kRefusedPauseHundredths = 200;
#endif

bool may_administer(std::string_view user, const char *account) {
    return user == "root" || (account != nullptr && user == account);
}

// A caller's counted text, every byte of it.
std::string_view counted(const char *text, int length) {
    if (text == nullptr || length <= 0) return {};
    return {text, static_cast<size_t>(length)};
}

// A file name: the counted text up to a NUL, which no path holds.
std::string file_name(const char *text, int length) {
    if (text == nullptr || length <= 0) return {};
    return {text, strnlen(text, static_cast<size_t>(length))};
}

// The refusal text of the calling thread's last admin_validate.
thread_local std::string refusal;

// The caller's message routine and its context.
struct reporter {
    void *ctx;
    admin_message_routine proc;

    // "<before>\"<name>\"<after><system text>"
    void report(std::string_view before, std::string_view name, std::string_view after, const char *system) const {
        if (proc == nullptr) return;
        const std::string head = std::string(before) + '"';
        const std::string tail = '"' + std::string(after);
        const int system_length = system == nullptr ? 0 : static_cast<int>(std::strlen(system));
        proc(1, ctx, head.data(), static_cast<int>(head.size()), name.data(), static_cast<int>(name.size()),
             tail.data(), static_cast<int>(tail.size()), system_length > 0 ? system : nullptr, system_length);
    }
};

bool allowed(const std::string &path, int mode) { return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }

const char *error_text(int error, char *room, size_t size) { return strerror_r(error, room, size); }

int check_access(const reporter &out, const std::string &name, bool write) {
    const int mode = write ? W_OK : R_OK;
    if (allowed(name, mode)) return 0;
    int error = errno;
    char room[256];
    if (error == ENOENT && !name.empty()) {
        if (!write) {
            out.report("Unable to read the file ", name, "; the file does not exist", nullptr);
            return 2;
        }
        const size_t slash = name.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            out.report("Write access to the file ", name, " is not permitted; ", error_text(error, room, sizeof room));
            return 1;
        }
        if (allowed(name.substr(0, slash), W_OK)) return 0;
        error = errno;
        out.report("Write access to the directory ", name, " is not permitted; ",
                   error_text(error, room, sizeof room));
        return 1;
    }
    out.report(write ? "Write access to the file " : "Read access to the file ", name, " is not permitted; ",
               error_text(error, room, sizeof room));
    return 1;
}

}  // namespace

int admin_validate(int sock, struct sockaddr *local, socklen_t local_length, struct sockaddr *remote,
                   socklen_t remote_length, const char *user, int user_length, const char *password,
                   int password_length, const char *account, int any_prived, const char **message) {
    (void)any_prived;
    if (message != nullptr) *message = nullptr;
    const std::string_view who = counted(user, user_length);
    if (!may_administer(who, account)) return 2;
    sasl_conn_t *conn = nullptr;
    if (vorl_sasl_server_new(sock, "login", 0, &conn, local, local_length, remote, remote_length) != SASL_OK ||
        conn == nullptr) {
        vorl_sasl_server_dispose(&conn);
        return 3;
    }
    const std::string_view secret = counted(password, password_length);
    const int checked = sasl_checkpass(conn, who.data(), static_cast<unsigned>(who.size()), secret.data(),
                                       static_cast<unsigned>(secret.size()));
    int result = 0;
    if (checked != SASL_OK) {
        if (message != nullptr) {
            const char *detail = sasl_errdetail(conn);
            refusal = detail != nullptr ? detail : "";
            *message = refusal.c_str();
        }
        wkt_sleep(kRefusedPauseHundredths);
        result = 1;
    }
    vorl_sasl_server_dispose(&conn);
    return result;
}

int admin_check_access2(void *ctx, admin_message_routine err_proc, const char *user, int user_length,
                        const char *file, int file_length, int write_access, void *mutex) {
    (void)user, (void)user_length, (void)mutex;
    return check_access(reporter{ctx, err_proc}, file_name(file, file_length), write_access != 0);
}

int admin_check_access(const struct command_info *cmd, const char *user, int user_length, const char *file,
                       int file_length, int write_access, void *mutex) {
    return admin_check_access2(cmd != nullptr ? cmd->ctx : nullptr, cmd != nullptr ? cmd->err_proc : nullptr, user,
                               user_length, file, file_length, write_access, mutex);
}
