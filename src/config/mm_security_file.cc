// mm_security_file.cc - the security configuration file: the option list
// that SASL interprets, read at start-up by channel programs and on first
// use by every other process.
//
// The file (logical name VORL_SECURITY_CONFIG_FILE) is option text: NAME=
// value lines grouped under [ruleset] headers, which only the top file may
// hold; include files open as configuration files, and one that cannot be
// followed fails the reading.  Its options go into the master record's
// security_options.  A missing file leaves no list and counts as read, so
// it is not looked for again; the files-read list gets its name either way
// (time 0 when it is missing).
//
// First use may come from several threads at once.  The valid flag is
// published (release) only once the list is stored, so a caller that sees
// it set (acquire) sees the list; callers that find it clear take
// mm_security_mutex and test it again, so the file is read once.  Start-up
// calls the reader single-threaded and starts the state over.  A reading
// that fails keeps no list (a file with a bad line hands out none of its
// options) and leaves the flag clear, so a later use reads the file again.
// The reader frees the list it read before when it reads again; a list it
// did not make (a copied record's) is only dropped.
//
// Interface (vorl/config/readers.h): mm_read_security_file,
// mm_security_options; mm_security_mutex (config_internal.h), which
// start-up creates.  Diagnostics:
//   201 "incorrect VORL security file" (a bad line, a failing include);
//   170 "Unable to read VORL security file" (the file exists but does not
//       open; the two operating-system values);
//   "Security information is invalid\n" on the debug output, then the fatal
//   error exit, when the reading of mm_security_options fails.
#include <atomic>
#include <cstdio>

#include "config/config_internal.h"
#include "os/fatal_exit.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/os/files.h"
#include "vorl/os/mutex.h"
#include "vorl/util/debug.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::config {

OS_MUTEX mm_security_mutex = {};

namespace {

// A failing include fails the reading, includes open as configuration
// files, group headers only in the top file.
constexpr int32_t kSecurityFlags = OPTION_READ_REPORT | OPTION_READ_READCONFIG | OPTION_READ_TOPGROUPS;
static_assert(kSecurityFlags == 25);

constexpr const char *kSecurityFile = "VORL_SECURITY_CONFIG_FILE";

// mm_security_options_valid: the list has been read (or the file is
// missing) and may be handed out.
std::atomic<bool> security_valid{false};
// The list this module stored last, which it may free again.
option *list_read = nullptr;

// Drops the record's list, freeing it when it is the one read here.
void drop_list(mm_master_record *m) {
    if (m->security_options != nullptr && m->security_options == list_read) dispose_options(&m->security_options);
    m->security_options = nullptr;
    list_read = nullptr;
}

// Opens and reads the file into m->security_options; false with the reply
// set when it exists and cannot be opened or read.
bool read_security_options(mm_master_record *m) {
    vstring name;
    initstrings(&name, kSecurityFile);
    vstring open_name = name;  // the opener may translate its argument in place
    FILE *f = nullptr;
    int32_t e1 = 0, e2 = 0;
    const int32_t opened = os_open_file(&f, &open_name, readconfig, 0, &e1, &e2);
    if (opened == 0) {
        mm_add_file_member(&name, 0);
        return true;
    }
    if (opened != 1 || f == nullptr) {
        set_global_reply(RP_FOPN, "Unable to read VORL security file", e1, e2);
        return false;
    }
    mm_add_file_member(&name, e1);
    option *list = nullptr;
    const bool ok = read_options(f, &list, kSecurityFlags) != FALSE;
    os_close_file(f);
    if (!ok) {
        dispose_options(&list);
        set_global_reply(RP_NO, "incorrect VORL security file");
        return false;
    }
    m->security_options = list;
    list_read = list;
    return true;
}

}  // namespace
}  // namespace vorl::config

using namespace vorl::config;

boolean mm_read_security_file(boolean doit) {
    security_valid.store(false, std::memory_order_release);
    mm_master_record *m = mm_master_table;
    if (m != nullptr) drop_list(m);
    if (!doit) return TRUE;
    if (m == nullptr) {
        set_global_reply(RP_NO, "no configuration to read the security file into");
        return FALSE;
    }
    if (!read_security_options(m)) return FALSE;
    security_valid.store(true, std::memory_order_release);
    return TRUE;
}

option *mm_security_options(void) {
    if (!security_valid.load(std::memory_order_acquire)) {
        os_lock_mutex(&mm_security_mutex);
        // Another thread may have read the file while this one waited.
        const bool ok = security_valid.load(std::memory_order_acquire) || mm_read_security_file(TRUE) != FALSE;
        os_unlock_mutex(&mm_security_mutex);
        if (!ok) {
            debug_write_line("Security information is invalid\n");
            vorl::os::fatal_exit(1);
        }
    }
    return mm_master_table != nullptr ? mm_master_table->security_options : nullptr;
}
