// sasl_auxprop_passwd.cc - the "passwd" auxiliary-property plug-in: after an
// authentication the requested account properties of the user (ids, full
// name, home directory, shell, mailbox file) come from the system password
// file, read with getpwnam_r into a private buffer erased afterwards.
//
// Interface (sasl_auxprop.h): passwd_auxprop_init, passwd_auxprop_lookup,
// auxprop_set_text.  Diagnostics: none; an account that cannot be read
// leaves the properties unset.
#include <pwd.h>
#include <strings.h>

#include <cstring>

#include "sasl/sasl_auxprop.h"

namespace {

// Longest login name used; longer ones are cut to this many bytes, which is what lets fill size
// its path buffer.
constexpr unsigned kNameMax = 255;
constexpr unsigned kPwBuffer = 1024;
constexpr char kSpool[] = "/var/spool/mail/";

// Property 6 is left out because the localmail plug-in fills it; the range test relies on ids 1 to
// 5 being consecutive.
bool served_here(uint32_t id) { return (id >= SASL_AUX_UID && id <= SASL_AUX_SHELL) || id == SASL_AUX_MAILBOX; }

bool wanted(const sasl_auxprop_t &e, unsigned flags) { return !e.data || (flags & SASL_AUX_OVERRIDE); }

// The list ends at an entry with id 0. A null list gives false, so fill, called only after this
// returned true, needs no null check.
bool any_wanted(const sasl_auxprop_t *list, unsigned flags) {
    for (; list && list->id; list++)
        if (served_here(list->id) && wanted(*list, flags)) return true;
    return false;
}

// data points into the entry itself, so an entry copied elsewhere would still refer to the
// original's databuf.
void set_number(sasl_auxprop_t &e, uint32_t value) {
    std::memcpy(e.databuf, &value, sizeof value);
    e.data = e.databuf;
    e.len = sizeof value;
}

// The entry's field for a text property, or null.
const char *field_of(const struct passwd &pw, uint32_t id) {
    switch (id) {
    case SASL_AUX_FULLNAME: return pw.pw_gecos;
    case SASL_AUX_HOME: return pw.pw_dir;
    case SASL_AUX_SHELL: return pw.pw_shell;
    default: return nullptr;
    }
}

void fill(const sasl_utils_t *utils, sasl_auxprop_t *list, unsigned flags, const struct passwd &pw,
          const char *name) {
    // sizeof kSpool already counts a NUL: 17 + 255 = 272 bytes hold the 16-character prefix, the
    // longest name and the terminator.
    char mailbox[sizeof kSpool + kNameMax];
    // stpcpy returns the position of the NUL, so the difference is the length without it: "anna"
    // gives 16 + 4 = 20.
    const unsigned mlen = static_cast<unsigned>(stpcpy(stpcpy(mailbox, kSpool), name) - mailbox);
    for (sasl_auxprop_t *e = list; e->id; e++) {
        if (!served_here(e->id) || !wanted(*e, flags)) continue;
        if (e->id == SASL_AUX_UID) {
            set_number(*e, static_cast<uint32_t>(pw.pw_uid));
        } else if (e->id == SASL_AUX_GID) {
            set_number(*e, static_cast<uint32_t>(pw.pw_gid));
        } else if (e->id == SASL_AUX_MAILBOX) {
            auxprop_set_text(utils, e, mailbox, mlen);
        } else if (const char *text = field_of(pw, e->id)) {
            auxprop_set_text(utils, e, text, static_cast<unsigned>(std::strlen(text)));
        }
    }
}

void passwd_lookup(void *, sasl_server_params_t *sparams, unsigned flags, const char *user, unsigned ulen,
                   const char *, unsigned) {
    passwd_auxprop_lookup(sparams, flags, user, ulen, nullptr);
}

sasl_auxprop_plug_t passwd_plug{0, 0, nullptr, nullptr, passwd_lookup, nullptr, nullptr};

} // namespace

bool auxprop_set_text(const sasl_utils_t *utils, sasl_auxprop_t *entry, const char *text, unsigned n) {
    if (entry->data) {
        unsigned held = entry->len;
        // Stored text lengths count the NUL while n does not, so it is taken off before comparing.
        if (held && entry->data[held - 1] == '\0') held--;
        if (held == n && std::memcmp(entry->data, text, n) == 0) return true;
    }
    char *room = entry->databuf;
    if (n + 1 > sizeof entry->databuf) {
        room = utils && utils->connalloc ? static_cast<char *>(utils->connalloc(utils->conn, n + 1)) : nullptr;
        if (!room) return false;
    }
    // Nothing in the entry changes before the room is secured, which keeps the old value intact
    // when allocation fails.
    std::memcpy(room, text, n);
    room[n] = '\0';
    entry->data = room;
    entry->len = n + 1;
    return true;
}

void passwd_auxprop_lookup(sasl_server_params_t *sparams, unsigned flags, const char *user, unsigned ulen,
                           const struct passwd *pw) {
    // Checked first, so that the password file is not read when there is nothing to fill.
    if (!sparams || !user || !any_wanted(sparams->proplist, flags)) return;
    if (!ulen) ulen = static_cast<unsigned>(std::strlen(user));
    char name[kNameMax + 1];
    const unsigned n = ulen > kNameMax ? kNameMax : ulen;
    std::memcpy(name, user, n);
    name[n] = '\0';
    if (pw) {
        fill(sparams->utils, sparams->proplist, flags, *pw, name);
        return;
    }
    char buffer[kPwBuffer];
    struct passwd entry {};
    struct passwd *found = nullptr;
    // getpwnam_r returns 0 with a null result for an unknown name, hence both tests.
    if (getpwnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || !found) {
        // Lowering happens in place, so the mailbox path follows the name that matched: "Anna"
        // found as "anna" yields /var/spool/mail/anna.
        for (char *p = name; *p; p++)
            if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
        if (getpwnam_r(name, &entry, buffer, sizeof buffer, &found) != 0) found = nullptr;
    }
    if (found) fill(sparams->utils, sparams->proplist, flags, *found, name);
    // The strings in found point into this buffer, so erasing must come after fill has copied
    // them.
    explicit_bzero(buffer, sizeof buffer);
}

int passwd_auxprop_init(const sasl_utils_t *, const char *, int max_version, int *out_version,
                        sasl_auxprop_plug_t **plug) {
    if (max_version <= 0) return SASL_BADVERS;
    *out_version = 1;
    *plug = &passwd_plug;
    return SASL_OK;
}
