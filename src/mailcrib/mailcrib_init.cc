// mailcrib_init.cc - starting and stopping the message store.
//
// MAILCRIB_init, under mailcrib_init_mutex: creates the other mutexes,
// starts from default_mailcrib_info, optionally starts the library, reads
// "vorl_table:mailcrib_option" into the settings, loads the site routines
// the file names (validate_password, compute_block_days, compute_connect,
// log_activity; only while site-routine loading is on), puts the debug
// reporter in front of the site's when DEBUG is set, reports the start
// event, and starts the naming module.  A failure after the library start
// shuts the store down again, so it is left as MAILCRIB_end leaves it.
//
// Durations (RETURN_AFTER, PASSWORD_LIFETIME): a decimal number, blanks or
// tabs, and an optional unit (none or D days, H hours, M minutes, W
// weeks); anything else leaves the setting as it was; 0 means never; a
// value past 32 bits is taken as 0xFFFFFFFF.
//
// Interface (vorl/mailcrib/mailcrib.h): MAILCRIB_init, MAILCRIB_end,
// MAILCRIB_image_load, MAILCRIB_manage, MAILCRIB_roq,
// MAILCRIB_return_after, MAILCRIB_realm, MAILCRIB_domains_used,
// MAILCRIB_log_routine, MAILCRIB_sasl_initialize.  Diagnostics: none.
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "mailcrib/mailcrib_init.h"
#include "vorl/api/database.h"
#include "vorl/api/information.h"
#include "vorl/api/lifecycle.h"
#include "vorl/mailcrib/activity.h"
#include "vorl/mailcrib/command.h"
#include "vorl/mailcrib/format.h"
#include "vorl/mailcrib/glue.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/os/share.h"
#include "vorl/sasl/vorlsasl.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace {

// The interface's databases the store keeps open.
constexpr int kUserDatabase = 18, kGroupDatabase = 19, kForwardDatabase = 13;

int32_t image_load = 1;       // site routines are loaded
int32_t sasl_initialized = 0; // 0 not tried, 1 started, -1 failed
char realm_buffer[VSTRING_CAPACITY + 1];
p_thread_key_t magic_key = 0;
bool magic_key_made = false;
uint32_t runs = 0;

OS_MUTEX *const kOtherMutexes[] = {
    &mailcrib_alloc1_mutex,   &mailcrib_alloc2_mutex,  &mailcrib_alloc3_mutex, &mailcrib_alloc4_mutex,
    &mailcrib_db_group_mutex, &mailcrib_db_user_mutex, &mailcrib_format_mutex, &mailcrib_log_mutex,
    &mailcrib_excl_lock_mutex,
};

int32_t get_integer(option *options, const char *name, int32_t fallback) {
    int value = fallback;
    VORLoptionGetInteger(options, name, static_cast<int>(std::strlen(name)), &value);
    return value;
}

// The option's text (at most 252 characters); empty when absent.
std::string get_text(option *options, const char *name) {
    char value[VSTRING_CAPACITY + 1] = "";
    int length = 0;
    VORLoptionGetString(options, name, static_cast<int>(std::strlen(name)), value, &length, VSTRING_CAPACITY);
    return std::string(value, static_cast<size_t>(std::clamp(length, 0, VSTRING_CAPACITY)));
}

void read_duration(option *options, const char *name, uint32_t never, uint32_t *setting) {
    const std::string text = get_text(options, name);
    if (const std::optional<uint32_t> seconds = vorl::mailcrib::parse_duration(text))
        *setting = *seconds == 0 ? never : *seconds;
}

// Clamps a nonzero value into low..high.
int32_t clamp_nonzero(int32_t value, int32_t low, int32_t high) {
    return value == 0 ? 0 : std::clamp(value, low, high);
}

void read_settings(option *options) {
    MAILCRIB_info &m = mailcrib_info;
    m.avoid_login_names = get_integer(options, "AVOID_LOGIN_NAMES", 0);
    m.use_domains = get_integer(options, "USER_DOMAINS", 0);
    m.quota_warn = clamp_nonzero(get_integer(options, "QUOTA_WARNING", 0), 0, 100);
    const std::string realm = get_text(options, "HTTP_REALM");
    std::memcpy(realm_buffer, realm.c_str(), realm.size() + 1);
    m.realm = realm.empty() ? nullptr : realm_buffer;
    m.reject_over_quota = get_integer(options, "REJECT_OVER_QUOTA", 0);
    read_duration(options, "RETURN_AFTER", MAILCRIB_NEVER, &m.return_after);
    m.pwd_reasonable = get_integer(options, "PASSWORD_REASONABLENESS", 0);
    m.pwd_min_len =
        static_cast<uint32_t>(clamp_nonzero(get_integer(options, "PASSWORD_MINIMUM_LENGTH", 0), 0, MAILCRIB_USER_MAX));
    read_duration(options, "PASSWORD_LIFETIME", 0, &m.pwd_lifetime);
}

// Loads the routine an option names from the library it names: true with
// *routine replaced (left alone for an empty option), false when it cannot
// be loaded.
template <class Routine>
bool load_site_routine(option *options, const char *name, Routine *routine, bool *loaded = nullptr) {
    const std::string library = get_text(options, name);
    if (library.empty()) return true;
    vstring lib, symbol;
    initstring(&lib, library.data(), static_cast<int32_t>(library.size()));
    initstrings(&symbol, name);
    void *address = nullptr;
    int32_t status = 0;
    if (!os_find_image_symbol_v(&lib, &symbol, &address, &status)) return false;
    *routine = reinterpret_cast<Routine>(address);
    if (loaded != nullptr) *loaded = true;
    return true;
}

// A fresh 19-character identifier of this store run: the process-unique
// string, then the microseconds and the run count in base 36.
void make_log_id(char *log_id) {
    char unique[VSTRING_CAPACITY + 1] = "";
    int length = VSTRING_CAPACITY;
    VORLgetUniqueString(unique, &length);
    std::string id(unique, static_cast<size_t>(std::clamp(length, 0, MAILCRIB_LOG_ID_LENGTH)));
    timeval now{};
    gettimeofday(&now, nullptr);
    uint64_t mix = (static_cast<uint64_t>(now.tv_usec) << 8) ^ ++runs;
    while (id.size() < MAILCRIB_LOG_ID_LENGTH) {
        id += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[mix % 36];
        mix /= 36;
    }
    std::memcpy(log_id, id.data(), MAILCRIB_LOG_ID_LENGTH);
    log_id[MAILCRIB_LOG_ID_LENGTH] = '\0';
}

// Step 6 of the start: the site routines and the reporter.  0 or 58.
int32_t load_site_routines(option *options, const char *usage, int32_t usage_len) {
    MAILCRIB_info &m = mailcrib_info;
    bool reporter_loaded = false;
    if (!load_site_routine(options, "validate_password", &m.validate_password) ||
        !load_site_routine(options, "compute_block_days", &m.compute_block_days) ||
        !load_site_routine(options, "compute_connect", &m.compute_connect) ||
        !load_site_routine(options, "log_activity", &m.log_activity_proc, &reporter_loaded))
        return MAILCRIB_ERR_SITEROUTINE;
    if (reporter_loaded) m.log_activity = static_cast<uint32_t>(get_integer(options, "LOG_ACTIVITY_MASK", -1));
    if (const uint32_t debug = static_cast<uint32_t>(get_integer(options, "DEBUG", 0)); debug != 0) {
        m.log_activity_2 = m.log_activity;
        m.log_activity_2_proc = m.log_activity_proc;
        m.log_activity |= debug;
        m.log_activity_proc = MAILCRIB_debug_activity;
    }
    if (m.log_activity_proc != nullptr) {
        make_log_id(m.log_id);
        // The start event's record is the usage text ended by NUL.
        const std::string text(usage != nullptr && usage_len > 0 ? std::string(usage, static_cast<size_t>(usage_len))
                                                                 : std::string());
        m.log_activity_proc(m.log_id, 0, MAILCRIB_EVENT_START, text.c_str(), static_cast<int32_t>(text.size()));
    }
    return MAILCRIB_OK;
}

// The per-thread error text buffers are released with their thread.
void free_thread_buffer(void *buffer) { std::free(buffer); }

// Steps 4 to 9 of the start, under the init mutex: 0 or a status.
int32_t read_store_options(MAILCRIB_sleep_fncptr_t sleep, const char *usage, int32_t usage_len) {
    option *options = nullptr;
    const char kFile[] = "vorl_table:mailcrib_option";
    if (!VORL_STATUS_IS_SUCCESS(VORLoptionRead(&options, kFile, static_cast<int>(sizeof kFile - 1)))) {
        VORLoptionDispose(options);
        return MAILCRIB_ERR_READ;
    }
    read_settings(options);
    int32_t status = image_load ? load_site_routines(options, usage, usage_len) : MAILCRIB_OK;
    if (status == MAILCRIB_OK) {
        mailcrib_info.sleep = sleep != nullptr ? sleep : MAILCRIB_sleep;
        status = MAILCRIB_naming_init(options, FALSE, image_load);
    }
    VORLoptionDispose(options);
    if (status != MAILCRIB_OK) return status;
    if (!magic_key_made) magic_key_made = p_thread_key_create(&magic_key, free_thread_buffer) == 0;
    mailcrib_info.magic_key = magic_key;
    mailcrib_info.init = 1;
    return MAILCRIB_OK;
}

// Everything MAILCRIB_end undoes, also after a failed start.
void shut_down() {
    os_lock_mutex(&mailcrib_init_mutex);
    MAILCRIB_info &m = mailcrib_info;
    if (m.log_activity_proc != nullptr) m.log_activity_proc(m.log_id, 0, MAILCRIB_EVENT_END, nullptr, 0);
    VORLdatabaseClose(kUserDatabase);
    VORLdatabaseClose(kGroupDatabase);
    VORLdatabaseClose(kForwardDatabase);
    MAILCRIB_format_end();
    mglue_cleanup();
    MAILCRIB_cmd_done();
    m.init = 0;
    for (OS_MUTEX *mutex : kOtherMutexes) os_delete_mutex(mutex);
    os_unlock_mutex(&mailcrib_init_mutex);
    os_delete_mutex(&mailcrib_init_mutex);
}

}  // namespace

namespace vorl::mailcrib {

std::optional<uint32_t> parse_duration(std::string_view text) {
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string_view::npos || text[i] < '0' || text[i] > '9') return std::nullopt;
    uint64_t number = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        number = std::min<uint64_t>(number * 10 + static_cast<uint64_t>(text[i] - '0'), 0xFFFFFFFFu);
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    uint64_t unit = 0;
    switch (i < text.size() ? text[i] : 'd') {
        case 'd': case 'D': unit = 86400; break;
        case 'h': case 'H': unit = 3600; break;
        case 'm': case 'M': unit = 60; break;
        case 'w': case 'W': unit = 604800; break;
        default: return std::nullopt;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(number * unit, 0xFFFFFFFFu));
}

}  // namespace vorl::mailcrib

extern "C" {

int32_t MAILCRIB_init(int32_t init_vorl, MAILCRIB_sleep_fncptr_t sleep, const char *usage, int32_t usage_len) {
    os_lock_mutex(&mailcrib_init_mutex);
    if (mailcrib_info.init == 1) {
        os_unlock_mutex(&mailcrib_init_mutex);
        return MAILCRIB_OK;
    }
    for (OS_MUTEX *mutex : kOtherMutexes) os_create_mutex(mutex);
    mailcrib_info = default_mailcrib_info;
    if (init_vorl != 0 && !VORL_STATUS_IS_SUCCESS(VORLinitialize(0))) {
        os_unlock_mutex(&mailcrib_init_mutex);
        return MAILCRIB_ERR_VORLINIT;
    }
    const int32_t status = read_store_options(sleep, usage, usage_len);
    os_unlock_mutex(&mailcrib_init_mutex);
    if (status != MAILCRIB_OK) shut_down();
    return status;
}

int32_t MAILCRIB_end(void) {
    if (mailcrib_info.init == 0) return MAILCRIB_OK;
    shut_down();
    return MAILCRIB_OK;
}

int32_t MAILCRIB_image_load(int32_t load) {
    os_lock_mutex(&mailcrib_init_mutex);
    const int32_t previous = image_load;
    image_load = load != 0 ? 1 : 0;
    os_unlock_mutex(&mailcrib_init_mutex);
    return previous;
}

int32_t MAILCRIB_manage(int32_t can_set_manage) {
    os_lock_mutex(&mailcrib_init_mutex);
    const int32_t previous = mailcrib_info.can_set_manage;
    mailcrib_info.can_set_manage = can_set_manage;
    os_unlock_mutex(&mailcrib_init_mutex);
    return previous;
}

int32_t MAILCRIB_roq(int32_t roq) {
    const int32_t previous = mailcrib_info.reject_over_quota;
    mailcrib_info.reject_over_quota = roq;
    return previous;
}

uint32_t MAILCRIB_return_after(void) { return mailcrib_info.return_after; }
const char *MAILCRIB_realm(void) { return mailcrib_info.realm; }
int32_t MAILCRIB_domains_used(void) { return mailcrib_info.use_domains; }

void MAILCRIB_log_routine(MAILCRIB_log_activity_fncptr_t *proc, const char **log_id, uint32_t *mask) {
    if (proc != nullptr) *proc = mailcrib_info.log_activity_proc;
    if (log_id != nullptr) *log_id = mailcrib_info.log_id;
    if (mask != nullptr) *mask = mailcrib_info.log_activity;
}

int32_t MAILCRIB_sasl_initialize(void) {
    os_lock_mutex(&mailcrib_log_mutex);
    if (sasl_initialized == 0) sasl_initialized = vorl_sasl_init("mailcrib_user_pw_check") == 0 ? 1 : -1;
    const int32_t status = sasl_initialized == 1 ? MAILCRIB_OK : MAILCRIB_ERR_SASLINIT;
    os_unlock_mutex(&mailcrib_log_mutex);
    return status;
}

}  // extern "C"
