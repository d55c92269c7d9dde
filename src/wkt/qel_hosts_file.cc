// qel_hosts_file.cc - the hosts file read line by line through the calling
// thread's own stream.
//
// qel__sethtent opens the stream, or rewinds it when it is open, and keeps
// the stay-open flag; qel__endhtent closes it unless that flag is set.
// qel__gethtent gives the entry of the next line: lines that begin with
// "#" and lines without a line end (the last one, or one longer than 8192
// characters) are skipped, text from "#" (or a NUL) on is cut, the first
// word (up to a blank or tab) is the IPv4 address (a line whose word does
// not convert is skipped), the next the name, up to 34 more the aliases.
// qel__gethtbyname rewinds (or opens) the stream and gives the first entry
// whose name or an alias is the asked name, case ignored;
// qel__gethtbyaddr the first of the asked family whose address is the
// asked one; both close the stream afterwards unless it is to stay open.
// An entry lives in the thread's result storage until its next lookup.
//
// Interface (vorl/qel.h): qel__sethtent, qel__endhtent, qel__gethtent,
// qel__gethtbyname, qel__gethtbyaddr.  Diagnostics: none.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "os/fixed_paths.h"
#include "vorl/qel.h"
#include "wkt/qel_internal.h"

namespace {

using vorl::wkt::QelState;

// The stream at its start: opened or rewound; false when it cannot be.
bool rewound(QelState &s) {
    if (s.stream != nullptr) {
        rewind(s.stream);
        return true;
    }
    s.stream = fopen(vorl::os::fixed_path(vorl::os::FixedPath::hosts_file), "r");
    return s.stream != nullptr;
}

void close_unless_kept(QelState &s) {
    if (s.stream == nullptr || s.stay_open) return;
    fclose(s.stream);
    s.stream = nullptr;
}

// Reads the next line into the buffer without its line end, cut at the
// buffer's end; false at the end of the file.  whole: the line ended in a
// line end and fitted.
bool next_line(QelState &s, bool &whole) {
    size_t n = 0;
    bool cut = false;
    int c = getc(s.stream);
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = getc(s.stream)) {
        if (n < sizeof s.buffer - 1)
            s.buffer[n++] = static_cast<char>(c);
        else
            cut = true;
    }
    s.buffer[n] = '\0';
    whole = c == '\n' && !cut;
    return true;
}

char *next_word(char *&p) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') return nullptr;
    char *word = p;
    p += strcspn(p, " \t");
    if (*p != '\0') *p++ = '\0';
    return word;
}

// The entry of the line in the buffer, or null when it gives none.
hostent *parse_line(QelState &s) {
    char *p = s.buffer;
    if (*p == '#') return nullptr;
    p[strcspn(p, "#")] = '\0';
    const size_t address_end = strcspn(p, " \t");
    if (p[address_end] == '\0') return nullptr;
    p[address_end] = '\0';
    if (inet_aton(p, &s.address) == 0) return nullptr;
    p += address_end + 1;
    char *name = next_word(p);
    if (name == nullptr) return nullptr;
    char **alias = s.aliases;
    for (char *w; (w = next_word(p)) != nullptr;)
        if (alias < s.aliases + vorl::wkt::kMaxAliases) *alias++ = w;
    *alias = nullptr;
    s.addresses[0] = reinterpret_cast<char *>(&s.address);
    s.addresses[1] = nullptr;
    s.host.h_name = name;
    s.host.h_aliases = s.aliases;
    s.host.h_addrtype = AF_INET;
    s.host.h_length = 4;
    s.host.h_addr_list = s.addresses;
    return &s.host;
}

hostent *next_entry(QelState &s) {
    if (s.stream == nullptr && !rewound(s)) return nullptr;
    for (bool whole; next_line(s, whole);) {
        hostent *h = whole ? parse_line(s) : nullptr;
        if (h != nullptr) return h;
    }
    return nullptr;
}

bool names(const hostent *h, const char *name) {
    if (strcasecmp(h->h_name, name) == 0) return true;
    for (char **a = h->h_aliases; *a != nullptr; ++a)
        if (strcasecmp(*a, name) == 0) return true;
    return false;
}

// The first entry from the start that match accepts.
template <class Match>
hostent *first_entry(Match match) {
    QelState *s = vorl::wkt::qel_state();
    if (s == nullptr || !rewound(*s)) return nullptr;
    hostent *h;
    while ((h = next_entry(*s)) != nullptr && !match(h)) {
    }
    close_unless_kept(*s);
    return h;
}

}  // namespace

void qel__sethtent(int stayopen) {
    QelState *s = vorl::wkt::qel_state();
    if (s == nullptr) return;
    rewound(*s);
    s->stay_open = stayopen != 0;
}

void qel__endhtent(void) {
    QelState *s = vorl::wkt::qel_state();
    if (s != nullptr) close_unless_kept(*s);
}

struct hostent *qel__gethtent(void) {
    QelState *s = vorl::wkt::qel_state();
    return s != nullptr ? next_entry(*s) : nullptr;
}

struct hostent *qel__gethtbyname(const char *name) {
    if (name == nullptr) return nullptr;
    return first_entry([name](const hostent *h) { return names(h, name); });
}

struct hostent *qel__gethtbyaddr(const void *address, socklen_t length, int family) {
    if (address == nullptr) return nullptr;
    return first_entry([&](const hostent *h) {
        return h->h_addrtype == family && static_cast<socklen_t>(h->h_length) == length &&
               memcmp(h->h_addr_list[0], address, length) == 0;
    });
}
