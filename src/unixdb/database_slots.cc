// database_slots.cc - the process-wide state of the keyed databases: the
// 26 slots, the once-only set-up with its exit handler, the reopen
// frequency, the case rule and each thread's saved root-search key.
//
// Interface: os_db_list and os_use_mailcrib_case (vorl/unixdb/database.h);
// setup_once, reopen_frequency, keeps_case, holds_secrets and the saved
// root key for the other database modules (database_internal.h).
//
// Settings, each looked up in the environment and then as a tailor option:
// NOPBLEXITRTN (defined: no exit handler), NOPBLEXITRTN_DEBUG (defined:
// say whether the handler is installed), PBL_REOPEN_FREQUENCY (minutes; a
// value without leading digits reads as 0, unset or negative as 5).
//
// Diagnostics (debug output): "NOPBLEXITRTN found, not setting up exit
// handler to close PBL databases" or "Setting up exit handler to close PBL
// databases" (with NOPBLEXITRTN_DEBUG, always written); with debug on "PBL
// db reopen frequency is %d minutes", "Mailcrib case turned on" and the
// exit handler's "os_misc_db_appexit: closing database %s failed -- ...".

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "unixdb/database_internal.h"
#include "vorl/os/debug.h"
#include "vorl/os/environ.h"
#include "vorl/os/environment.h"
#include "vorl/os/p_thread.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

os_db_list_t os_db_list[OS_DB_LIST_SIZE] = {
    {0, {}, nullptr, closed, "VORL_MAILCRIB_FORWARD_DATABASE"},
    {0, {}, nullptr, closed, "VORL_MAILCRIB_USER_DATABASE"},
    {0, {}, nullptr, closed, "VORL_MAILCRIB_GROUP_DATABASE"},
    {0, {}, nullptr, closed, "VORL_ALIAS_DATABASE"},
    {0, {}, nullptr, closed, "VORL_PERSONAL_ALIAS_DATABASE"},
    {0, {}, nullptr, closed, "VORL_DOMAIN_DATABASE"},
    {0, {}, nullptr, closed, "VORL_GENERAL_DATABASE"},
    {0, {}, nullptr, closed, "VORL_REVERSE_DATABASE"},
    {0, {}, nullptr, closed, "VORL_FORWARD_DATABASE"},
    {0, {}, nullptr, closed, "VORL_TO_MR_DATABASE"},
    {0, {}, nullptr, closed, "VORL_FROM_MR_DATABASE"},
    {0, {}, nullptr, closed, "VORL_TO_X400_DATABASE"},
    {0, {}, nullptr, closed, "VORL_FROM_X400_DATABASE"},
    {0, {}, nullptr, closed, "VORL_TO_VMSMAIL_DATABASE"},
    {0, {}, nullptr, closed, "VORL_USER_PROFILE_DATABASE"},
    {0, {}, nullptr, closed, "VORL_DIRECTORY_DATABASE"},
    {0, {}, nullptr, closed, "VORL_ID_TO_URL_DATABASE"},
    {0, {}, nullptr, closed, "VORL_ID_TO_REFS_DATABASE"},
    {0, {}, nullptr, closed, "VORL_SUBJ_TO_URL_DATABASE"},
    {0, {}, nullptr, closed, "VORL_KEY_TO_BITS_DATABASE"},
    {0, {}, nullptr, closed, "VORL_PIPE_DATABASE"},
    {0, {}, nullptr, closed, "VORL_PASSWORD_DATABASE"},
    {0, {}, nullptr, closed, "VORL_OEM_PRIVATE_DATABASE"},
    {0, {}, nullptr, closed, "VORL_OEM_PRIVATE2_DATABASE"},
    {0, {}, nullptr, closed, ""},
    {0, {}, nullptr, closed, ""},
};

namespace vorl::unixdb {

namespace {

constexpr int kDefaultReopenMinutes = 5;

std::once_flag setup_flag;
p_thread_key_t root_key_slot = -1;
std::atomic<int> frequency{-1};
std::atomic<int> store_case{0};

// Looks a setting up in the environment, then as a tailor option.
bool lookup_setting(const char *name, vstring *value) {
    vstring variable;
    initstrings(&variable, name);
    if (os_get_env(&variable, value)) return true;
    return os_get_tailors(name, value) != 0;
}

// Closes every open slot at process exit.  Caller-held contexts are the
// callers' own and stay as they are.
void close_databases_at_exit() {
    for (auto &slot : os_db_list) {
        if (slot.status != opened && slot.status != openedwrite) continue;
        PblCodes codes;
        if (close_isam(slot.file, &codes) < 0)
            db_failure("os_misc_db_appexit", "closing database", slot.name, codes);
        slot.file = nullptr;
        slot.status = closed;
    }
}

void setup() {
    (void)p_thread_key_create(&root_key_slot, free);
    vstring value;
    bool no_handler = lookup_setting("NOPBLEXITRTN", &value);
    if (lookup_setting("NOPBLEXITRTN_DEBUG", &value)) {
        os_write_message("%s", no_handler ? "NOPBLEXITRTN found, not setting up exit handler to close PBL databases"
                                          : "Setting up exit handler to close PBL databases");
    }
    if (!no_handler) (void)atexit(close_databases_at_exit);
}

// Reads the decimal number at the start of the text as strtol does,
// cut into the int range; no leading digits read as 0.
int leading_number(const vstring &value) {
    std::string text(value.body, static_cast<size_t>(vorl::text_length(value)));
    long long n = strtoll(text.c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

}  // namespace

bool holds_secrets(os_databases database) {
    return database == password_database || database == mailcrib_user_database;
}

void setup_once() { std::call_once(setup_flag, setup); }

int reopen_frequency() {
    int minutes = frequency.load(std::memory_order_acquire);
    if (minutes >= 0) return minutes;
    vstring value;
    minutes = lookup_setting("PBL_REOPEN_FREQUENCY", &value) ? leading_number(value) : -1;
    if (minutes < 0) minutes = kDefaultReopenMinutes;
    db_debug("PBL db reopen frequency is %d minutes", minutes);
    frequency.store(minutes, std::memory_order_release);
    return minutes;
}

bool keeps_case(os_databases database) {
    if (database == alias_database) return os_environment.alias_case != 0;
    if (database == mailcrib_user_database) return store_case.load(std::memory_order_relaxed) != 0;
    return false;
}

// The block: the key's 256-byte buffer (NUL after the key) and then the
// key's length, so that a key with a NUL inside is repositioned whole.
constexpr size_t kRootBlock = kKeyBuffer + sizeof(int);

bool saved_root_key(std::string *key) {
    if (root_key_slot < 0) return false;
    auto *block = static_cast<const char *>(p_thread_getspecific(root_key_slot));
    if (block == nullptr) return false;
    int length;
    memcpy(&length, block + kKeyBuffer, sizeof length);
    key->assign(block, static_cast<size_t>(length));
    return true;
}

void save_root_key(const char *key, int length) {
    if (root_key_slot < 0) return;
    auto *block = static_cast<char *>(p_thread_getspecific(root_key_slot));
    if (block == nullptr) {
        block = static_cast<char *>(malloc(kRootBlock));
        if (block == nullptr) return;
        if (p_thread_setspecific(root_key_slot, block) != 0) {
            free(block);
            return;
        }
    }
    length = length < 0 ? 0 : (length > kKeyBuffer - 1 ? kKeyBuffer - 1 : length);
    memcpy(block, key, static_cast<size_t>(length));
    memset(block + length, 0, static_cast<size_t>(kKeyBuffer - length));
    memcpy(block + kKeyBuffer, &length, sizeof length);
}

void forget_root_key() {
    if (root_key_slot < 0) return;
    void *block = p_thread_getspecific(root_key_slot);
    if (block == nullptr) return;
    (void)p_thread_setspecific(root_key_slot, nullptr);
    free(block);
}

}  // namespace vorl::unixdb

extern "C" int os_use_mailcrib_case(void) {
    vorl::unixdb::store_case.store(1, std::memory_order_relaxed);
    vorl::unixdb::db_debug("Mailcrib case turned on");
    return 0;
}
