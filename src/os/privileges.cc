// privileges.cc - the privileged identity, the product account and groups.
//
// A process records one privileged identity (the product account named by
// the tailor option VORL_USER) once, runs with it disabled and switches the
// effective user id to it around the operations that need it.  The
// identities behind that (product account, the VORL_USER_USERNAME account,
// the world group VORL_WORLD_GROUP, whether the caller has world
// privilege) are cached process-wide under os_uid_mutex; the caller's name
// and home directory are looked up afresh whenever they are asked for.
//
// Interface: see vorl/os/privileges.h (switching, identities, groups);
// find_account and find_group for this layer (os/privileges.h).
//
// The tailor names of accounts and groups are translated without the
// home-directory step: the home directory is looked up here, under the
// mutex already held.  The cached world privilege belongs to the real user
// id it was found for and is looked up again when that id changes.
//
// Diagnostics: os_seteuid writes a "RETRY" line for each failed attempt
// other than a refusal for lack of permission.  Nothing else is reported;
// failures are returned.

#include "os/privileges.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "os/tailor.h"
#include "util/vstring_impl.h"
#include "vorl/build_config.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/lookaside.h"
#include "vorl/os/p_thread.h"
#include "vorl/os/privileges.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

os_privilege_routine os_user_enable_address = nullptr;
os_privilege_routine os_user_disable_address = nullptr;

namespace vorl::os {

namespace {

constexpr size_t first_buffer_bytes = 1024;
constexpr size_t largest_buffer_bytes = size_t{1} << 20;
// The caller's name and home directory are kept to this many characters.
constexpr size_t caller_text_limit = 251;
constexpr int seteuid_attempts = 5;
#if VORL_TEST_BUILD
constexpr unsigned seteuid_wait_hundredths = 2;
#else
constexpr unsigned seteuid_wait_hundredths = 100;
#endif

// Runs one reentrant database call, growing the buffer while the entry does
// not fit, and converts the entry before the buffer goes.
template <class Entry, class Call, class Convert>
auto lookup_entry(Call call, Convert convert)
    -> std::optional<decltype(convert(std::declval<const Entry &>()))> {
    std::vector<char> buffer(first_buffer_bytes);
    for (;;) {
        Entry entry;
        Entry *result = nullptr;
        const int rc = call(&entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < largest_buffer_bytes) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) return std::nullopt;
        return convert(entry);
    }
}

account to_account(const passwd &pw) {
    return account{pw.pw_uid, pw.pw_gid, pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : ""};
}

// The identity cache; every field is read and written under os_uid_mutex.
struct identity_cache {
    uid_t vorl_uid = 0;
    gid_t vorl_gid = 0;
    uid_t username_uid = 0;
    uid_t real_uid = 0;
    bool real_known = false;
    gid_t world_gid = 0;
    int world_priv = -1;  // -1 unknown, 0 no, 1 yes
};

identity_cache cache;

struct uid_lock {
    uid_lock() { os_lock_mutex(&os_uid_mutex); }
    ~uid_lock() { os_unlock_mutex(&os_uid_mutex); }
    uid_lock(const uid_lock &) = delete;
    uid_lock &operator=(const uid_lock &) = delete;
};

// The tailor translation of a logical name, without the home-directory
// step; found tells whether an option defined it.
std::string tailor_text(const char *logical, bool *found = nullptr) {
    vstring name;
    initstrings(&name, logical);
    const bool defined = translate_name(name, &name, false);
    if (found != nullptr) *found = defined;
    return std::string(name.body, static_cast<size_t>(text_length(name)));
}

std::string product_account_name() {
    bool found = false;
    std::string name = tailor_text("VORL_USER", &found);
    return found && !name.empty() ? name : "vorl";
}

// Looks the three accounts up and caches what was found; gives the caller's
// own entry (null when its real user id has none).
std::optional<account> refresh_identities(identity_cache &c, uid_t real) {
    if (auto user = find_account(tailor_text("VORL_USER_USERNAME"))) c.username_uid = user->uid;
    const std::string product = product_account_name();
    if (auto vorl = find_account(product)) {
        c.vorl_uid = vorl->uid;
        c.vorl_gid = vorl->gid;
    }
    c.real_uid = real;
    c.real_known = true;
    auto caller = find_account(real);
    if (caller) {
        caller->name.resize(std::min(caller->name.size(), caller_text_limit));
        caller->home.resize(std::min(caller->home.size(), caller_text_limit));
        if (caller->name == "root" || caller->name == product) c.world_priv = 1;
    }
    return caller;
}

void set_text(vstring *st, const std::string &text) {
    cs_set_bytes(st, text.data(), static_cast<int32_t>(text.size()));
    st->body[st->length] = '\0';
}

bool installed(os_privilege_routine routine) {
    return routine != nullptr && reinterpret_cast<intptr_t>(routine) != -1;
}

}  // namespace

std::optional<account> find_account(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const std::string key(name);
    return lookup_entry<passwd>(
        [&](passwd *pw, char *buf, size_t size, passwd **result) {
            return getpwnam_r(key.c_str(), pw, buf, size, result);
        },
        to_account);
}

std::optional<account> find_account(uid_t uid) {
    return lookup_entry<passwd>([&](passwd *pw, char *buf, size_t size,
                                    passwd **result) { return getpwuid_r(uid, pw, buf, size, result); },
                                to_account);
}

std::optional<group_entry> find_group(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const std::string key(name);
    return lookup_entry<group>([&](group *gr, char *buf, size_t size,
                                   group **result) { return getgrnam_r(key.c_str(), gr, buf, size, result); },
                               [](const group &gr) {
                                   group_entry entry{gr.gr_gid, {}};
                                   for (char **m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
                                       entry.members.emplace_back(*m);
                                   return entry;
                               });
}

}  // namespace vorl::os

extern "C" {

boolean os_get_ids(uid_t *uid, uid_t *uuid, gid_t *gid, gid_t *world_gid, boolean *hasworld, vstring *myname,
                   vstring *myhome) {
    using namespace vorl::os;
    os_init_startup();  // before the mutex: loading may look accounts up itself
    uid_lock lock;
    identity_cache &c = cache;
    const uid_t real = getuid();
    if (c.real_known && c.real_uid != real) c.world_priv = -1;

    auto want_world = [&] {
        return (world_gid != nullptr && c.world_gid == 0) || (hasworld != nullptr && c.world_priv < 0);
    };
    std::optional<account> caller;
    if ((uid != nullptr && c.vorl_uid == 0) || (uuid != nullptr && c.username_uid == 0) ||
        (gid != nullptr && c.vorl_gid == 0) || want_world() || myname != nullptr || myhome != nullptr)
        caller = refresh_identities(c, real);

    // A requested id that is not known (0) ends the call.
    auto copy_id = [](auto *out, auto id) {
        if (out == nullptr) return true;
        if (id == 0) return false;
        *out = id;
        return true;
    };
    if (!copy_id(uid, c.vorl_uid) || !copy_id(uuid, c.username_uid) || !copy_id(gid, c.vorl_gid))
        return FALSE;
    if (myname != nullptr) {
        if (!caller) return FALSE;
        set_text(myname, caller->name);
    }
    if (myhome != nullptr) {
        if (!caller) return FALSE;
        set_text(myhome, caller->home);
    }

    if (want_world()) {
        auto world = find_group(tailor_text("VORL_WORLD_GROUP"));
        if (!world) return FALSE;
        c.world_gid = world->gid;
        if (c.world_priv < 0 && caller) {
            const auto &m = world->members;
            c.world_priv = std::find(m.begin(), m.end(), caller->name) != m.end() ? 1 : 0;
        }
    }
    if (world_gid != nullptr) *world_gid = c.world_gid;
    if (hasworld != nullptr) *hasworld = c.world_priv > 0 ? TRUE : FALSE;
    return TRUE;
}

int32_t os_get_vorl_username(char *buf, int32_t len) {
    if (buf == nullptr || len < 1) return 0;
    const std::string name = vorl::os::product_account_name();
    const size_t n = std::min(name.size(), static_cast<size_t>(len - 1));
    memcpy(buf, name.data(), n);
    buf[n] = '\0';
    return static_cast<int32_t>(n);
}

int32_t os_seteuid(uid_t uid, const char *msg, const char *user) {
    int32_t last = 0;
    for (int attempt = 1; attempt <= vorl::os::seteuid_attempts; ++attempt) {
        const int rc = seteuid(uid);
        if (rc == 0) return 0;
        const int error = errno;
        last = error;
        if (error == EPERM) break;
        errno = error;
        os_write_message(
            "%d: RETRY #%d: seteuid(%d) returned %d; msg=%s; user=%s; uid=%d; euid=%d; errno=%d (%m)",
            p_thread_self_id_np(), attempt, static_cast<int>(uid), rc, msg ? msg : "", user ? user : "",
            static_cast<int>(getuid()), static_cast<int>(geteuid()), error);
        os_centi_sleep(vorl::os::seteuid_wait_hundredths);
    }
    return last;
}

boolean os_become_vorl(boolean permanent) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!os_get_ids(&uid, nullptr, &gid, nullptr, nullptr, nullptr, nullptr)) return FALSE;
    (void)os_seteuid(0, "os_become_0", "-");
    if (permanent) {
        // A permanent switch also leaves root's supplementary groups behind.
        (void)initgroups(vorl::os::product_account_name().c_str(), gid);
        (void)setregid(gid, gid);
        (void)setreuid(uid, uid);
    } else {
        (void)setegid(gid);
        if (os_seteuid(uid, "os_become_1", nullptr) == 0) return TRUE;
    }
    return geteuid() == uid ? TRUE : FALSE;
}

void os_init_privileges(boolean reset, boolean exquota) {
    (void)exquota;
    if (os_environment.privileges_initialized) return;
    (void)os_become_vorl(FALSE);
    os_environment.process_privileges = geteuid();
    os_environment.privileges_initialized = 1;
    if (reset) (void)os_disable_privileges();
}

void os_run_as_root(void) {
    if (os_environment.privileges_initialized) return;
    (void)os_become_vorl(FALSE);
    os_user_disable_address = os_original_privileges;
    os_environment.process_privileges = geteuid();
    (void)os_seteuid(0, "os_run_as_root", nullptr);
    os_environment.privileges_initialized = 1;
}

boolean os_enable_privileges(boolean quota_only) {
    // Stored only when it changes: threads that enable privileges at once
    // (each submission does) do not all write the shared record.
    if (os_environment.quota_only != quota_only) os_environment.quota_only = quota_only;
    if (!os_environment.privileges_initialized) return TRUE;
    if (vorl::os::installed(os_user_enable_address)) {
        (void)os_user_enable_address();
        return TRUE;
    }
    const uid_t target = os_environment.process_privileges;
    (void)os_seteuid(target, "os_enable_privileges", nullptr);
    return geteuid() == target ? TRUE : FALSE;
}

int32_t os_disable_privileges(void) {
    if (!os_environment.privileges_initialized) return 0;
    if (vorl::os::installed(os_user_disable_address)) return os_user_disable_address();
    const uid_t real = getuid();
    return os_seteuid(real == 0 ? os_environment.process_privileges : real, "os_disable_privileges", nullptr);
}

int32_t os_original_privileges(void) {
    if (!os_environment.privileges_initialized) return 0;
    return os_seteuid(getuid(), "os_original_privileges", nullptr);
}

void os_set_user_privileges(os_privilege_routine enable, os_privilege_routine disable) {
    os_user_enable_address = enable;
    os_user_disable_address = disable;
}

boolean os_test_if_vorl(void) {
    uid_t uid = 0;
    if (!os_get_ids(&uid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) return FALSE;
    return getuid() == uid || geteuid() == uid ? TRUE : FALSE;
}

boolean os_test_if_root(void) { return getuid() == 0 || geteuid() == 0 ? TRUE : FALSE; }

boolean os_has_world_priv(void) {
    boolean world = FALSE;
    return os_get_ids(nullptr, nullptr, nullptr, nullptr, &world, nullptr, nullptr) && world ? TRUE : FALSE;
}

boolean os_change_group_name(boolean permanent, gid_t *org_egid, const vstring *new_group) {
    if (org_egid != nullptr) *org_egid = getegid();
    if (new_group == nullptr) return FALSE;
    vstring name;
    os_get_tailor(new_group, &name);
    const auto group = vorl::os::find_group({name.body, static_cast<size_t>(vorl::text_length(name))});
    if (!group) return FALSE;
    const int rc = permanent ? setregid(group->gid, group->gid) : setegid(group->gid);
    return rc == 0 && getegid() == group->gid ? TRUE : FALSE;
}

void os_restore_group_name(gid_t org_egid) { (void)setegid(org_egid); }

}  // extern "C"
