// mglue.cc - the glue to the outside message-store library.
//
// The outside store is a shared library named by the logical name
// VORL_DROVENEX_LIBRARY.  The glue loads it through the operating-system
// layer's loader the first time an entry point is needed, keeps each
// address for the process, and starts the outside store once before any
// other service.  Mailbox names are "Other Users/" and the user name; a
// name holding "/" or a control character would name another mailbox and
// is refused.  A library that cannot be loaded is remembered, so later
// calls fail at once rather than trying the file system again.
//
// Interface (vorl/mailcrib/glue.h): mglue_fproc, mglue_init,
// mglue_createinbox, mglue_deleteinbox, mglue_getconf, mglue_ctxdispose,
// mglue_cleanup, mglue_error, mglue_get.  Diagnostics: mglue_fproc writes
// the outside store's fatal errors to the standard error stream.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "vorl/mailcrib/glue.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/os/share.h"

namespace {

constexpr char kLibrary[] = "VORL_DROVENEX_LIBRARY";
constexpr char kProgram[] = "libvorl-drovenex";
constexpr char kPrefix[] = "Other Users/";
constexpr int32_t kPrefixLen = sizeof kPrefix - 1;
constexpr int32_t kNameMax = 490;
constexpr int32_t kSymbolMax = 254;

// 0 never started, 2 started, 1 cleaned up.
int init_state = 0;
bool library_missing = false;

struct EntryPoints {
    mstore_init_t mstore_init;
    mboxlist_createmailbox_t mboxlist_createmailbox;
    mboxlist_deletemailbox_t mboxlist_deletemailbox;
    mstoreconf_get_t mstoreconf_get;
    mboxlist_cleanup_t mboxlist_cleanup;
    mstore_cleanup_t mstore_cleanup;
    imap_error_t imap_error;
} entry;

mboxlist_ctx *mglue_ctx = nullptr;
pthread_mutex_t gluemutex = PTHREAD_MUTEX_INITIALIZER;
// Serialises the start, so two first callers never start the outside
// store twice.
pthread_mutex_t startmutex = PTHREAD_MUTEX_INITIALIZER;

struct Lock {
    explicit Lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    pthread_mutex_t *m_;
};

vstring vs_of(const char *text, size_t len) {
    vstring v{};
    v.length = static_cast<int32_t>(len);
    memcpy(v.body, text, len);
    v.body[len] = '\0';
    return v;
}

// Looks name up into *slot unless it is known; under gluemutex, testing
// again after taking it.
template <class F>
mstore_err known(F *slot, const char *name) {
    if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != nullptr) return MSTORE_OK;
    Lock hold(&gluemutex);
    if (*slot != nullptr) return MSTORE_OK;
    void *address = nullptr;
    const mstore_err st = mglue_get(name, 0, &address);
    if (st != MSTORE_OK) return st;
    __atomic_store_n(slot, reinterpret_cast<F>(address), __ATOMIC_RELEASE);
    return MSTORE_OK;
}

// The outside store knows only the default domain: none, or "default"
// in any case.
bool default_domain(const char *domain, int32_t dlen) {
    return dlen <= 0 || (dlen == 7 && domain != nullptr && strncasecmp(domain, "default", 7) == 0);
}

mstore_err started() {
    return __atomic_load_n(&init_state, __ATOMIC_ACQUIRE) == 2 ? MSTORE_OK : mglue_init(nullptr, nullptr, 0);
}

// The checks and names of a create or delete; the call itself is
// call(context, mailbox, user).
template <class Call>
mstore_err inbox_call(mboxlist_ctx **mstore_ctx, const char *user, int32_t ulen, Call call) {
    if (user == nullptr) return MSTORE_BADPARAM;
    const size_t n = ulen == 0 ? strnlen(user, kNameMax + 1) : static_cast<size_t>(ulen < 0 ? 0 : ulen);
    if (ulen < 0 || n == 0) return MSTORE_BADPARAM;
    if (static_cast<int64_t>(n) + kPrefixLen > kNameMax) return MSTORE_BADNAME;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(user[i]);
        if (c == '/' || c < 0x20 || c == 0x7F) return MSTORE_BADPARAM;
    }
    char mailbox[kNameMax + 1];
    char owner[kNameMax + 1];
    memcpy(mailbox, kPrefix, kPrefixLen);
    memcpy(mailbox + kPrefixLen, user, n);
    mailbox[kPrefixLen + n] = '\0';
    memcpy(owner, user, n);
    owner[n] = '\0';
    const auto with = [&](mboxlist_ctx **slot) -> mstore_err {
        if (*slot == nullptr) {
            *slot = static_cast<mboxlist_ctx *>(calloc(1, sizeof(mboxlist_ctx)));
            if (*slot == nullptr) return MSTORE_NOMEM;
        }
        return call(*slot, mailbox, owner);
    };
    if (mstore_ctx != nullptr) return with(mstore_ctx);
    Lock hold(&gluemutex);
    return with(&mglue_ctx);
}

const char *own_text(mstore_err err) {
    switch (err) {
    case MSTORE_NOMEM: return "Out of Memory";
    case MSTORE_OPTION: return "Failed to read drovenex_option file";
    case MSTORE_IMAPPOP: return "Failed to read imappop.cnf file";
    case MSTORE_CONFIGDIR: return "Message Store Config Directory too long";
    case MSTORE_MBOXLIST: return "Failed to read mailboxes file";
    case MSTORE_DYNLOAD: return "Failed to access libdrovenex.so";
    case MSTORE_DYNSYM: return "Failed to find symbol in libdrovenex.so";
    case MSTORE_BADPARAM: return "Bad parameter in libdrovenex.so";
    case MSTORE_BADUSERSTYLE:
        return "To create Drovenex accounts, USERNAME_STYLE=3 must be set in the mailcrib option file";
    case MSTORE_DOMAIN: return "Invalid domain specifier";
    default: return "Unknown Message Store error";
    }
}

}  // namespace

void mglue_fproc(const char *text, int code) {
    fprintf(stderr, "message store fatal error: %s (%d)\n", text != nullptr ? text : "", code);
    exit(code);
}

mstore_err mglue_get(const char *symname, int32_t symlen, void **symbol_value) {
    if (symbol_value == nullptr || symname == nullptr) return MSTORE_BADPARAM;
    *symbol_value = nullptr;
    if (__atomic_load_n(&library_missing, __ATOMIC_ACQUIRE)) return MSTORE_DYNLOAD;
    size_t n = symlen == 0 ? strnlen(symname, kSymbolMax + 1) : static_cast<size_t>(symlen < 0 ? 0 : symlen);
    if (n > kSymbolMax) n = kSymbolMax;
    const vstring library = vs_of(kLibrary, sizeof kLibrary - 1);
    const vstring symbol = vs_of(symname, n);
    int32_t status = 0;
    void *address = nullptr;
    if (os_find_image_symbol_v(&library, &symbol, &address, &status) && address != nullptr) {
        *symbol_value = address;
        return MSTORE_OK;
    }
    if (status == OS_IMAGE_SYMBOL_NO_LIBRARY) {
        __atomic_store_n(&library_missing, true, __ATOMIC_RELEASE);
        return MSTORE_DYNLOAD;
    }
    return MSTORE_DYNSYM;
}

mstore_err mglue_init(mglue_fproc_t fproc, const char *progname, int32_t flags) {
    Lock hold(&startmutex);
    if (init_state == 2) return MSTORE_OK;
    const mstore_err st = known(&entry.mstore_init, "mstore_init");
    if (st != MSTORE_OK) return st;
    const int r = entry.mstore_init(fproc != nullptr ? fproc : mglue_fproc, progname != nullptr ? progname : kProgram,
                                    flags, 0);
    if (r != 0) return r;
    __atomic_store_n(&init_state, 2, __ATOMIC_RELEASE);
    return MSTORE_OK;
}

mstore_err mglue_createinbox(mboxlist_ctx **mstore_ctx, const char *domain, int32_t dlen, const char *user,
                             int32_t ulen, const char *partition) {
    if (MAILCRIB_username_style() != 3) return MSTORE_BADUSERSTYLE;
    if (!default_domain(domain, dlen)) return MSTORE_DOMAIN;
    mstore_err st = started();
    if (st == MSTORE_OK) st = known(&entry.mboxlist_createmailbox, "mboxlist_createmailbox");
    if (st != MSTORE_OK) return st;
    return inbox_call(mstore_ctx, user, ulen, [&](mboxlist_ctx *c, const char *name, const char *owner) {
        return entry.mboxlist_createmailbox(c, name, 0, partition, 1, owner, 0);
    });
}

mstore_err mglue_deleteinbox(mboxlist_ctx **mstore_ctx, const char *domain, int32_t dlen, const char *user,
                             int32_t ulen) {
    if (!default_domain(domain, dlen)) return MSTORE_DOMAIN;
    mstore_err st = started();
    if (st == MSTORE_OK) st = known(&entry.mboxlist_deletemailbox, "mboxlist_deletemailbox");
    if (st != MSTORE_OK) return st;
    return inbox_call(mstore_ctx, user, ulen, [&](mboxlist_ctx *c, const char *name, const char *owner) {
        return entry.mboxlist_deletemailbox(c, name, 1, owner, 0, 0);
    });
}

mstore_err mglue_getconf(drovenex_config **cfg) {
    if (cfg == nullptr) return MSTORE_BADPARAM;
    mstore_err st = started();
    if (st == MSTORE_OK) st = known(&entry.mstoreconf_get, "mstoreconf_get");
    if (st != MSTORE_OK) return st;
    *cfg = entry.mstoreconf_get();
    return MSTORE_OK;
}

void mglue_ctxdispose(mboxlist_ctx **mstore_ctx) {
    if (mstore_ctx == nullptr || *mstore_ctx == nullptr) return;
    if (started() != MSTORE_OK || known(&entry.mboxlist_cleanup, "mboxlist_cleanup") != MSTORE_OK) return;
    entry.mboxlist_cleanup(*mstore_ctx);
    free(*mstore_ctx);
    *mstore_ctx = nullptr;
}

void mglue_cleanup(void) {
    mboxlist_ctx *shared = nullptr;
    {
        Lock hold(&gluemutex);
        shared = mglue_ctx;
        mglue_ctx = nullptr;
    }
    mglue_ctxdispose(&shared);
    free(shared);  // left when the outside store could not take it back
    Lock hold(&startmutex);
    if (init_state != 2 || known(&entry.mstore_cleanup, "mstore_cleanup") != MSTORE_OK) return;
    entry.mstore_cleanup();
    __atomic_store_n(&init_state, 1, __ATOMIC_RELEASE);
}

const char *mglue_error(mstore_err err) {
    if (err < MSTORE_IOERROR) {
        mstore_err st = started();
        if (st == MSTORE_OK) st = known(&entry.imap_error, "imap_error");
        if (st != MSTORE_OK) return own_text(st);
        const char *text = entry.imap_error(err);
        return text != nullptr ? text : own_text(MSTORE_IOERROR);
    }
    return own_text(err);
}
