// qel_lookup.cc - host lookup by name and by address in the name-service
// order.
//
// Each lookup walks the hosts entries of the order (at most 16, ending at
// the end mark): files asks the hashed hosts table, dns the name servers
// through the resolver; other sources are passed over.  A source's outcome
// (found, not found, try again, unavailable) meets its entry's rules: a
// found entry is returned unless SUCCESS=continue; NOTFOUND=return,
// TRYAGAIN=return and UNAVAIL=return stop the walk on their outcome, and
// after files UNAVAIL=return stops it in any case.  The walk's end gives
// null with the thread's error code as the last source left it.
//
// The dns source converts a name of digits and dots that begins with a
// digit and does not end in a dot directly (inet_aton, so "10.1" is
// 10.0.0.1, unlike the hosts table's reading); other names are searched
// (class IN, type A) and the answer parsed.  A failed query is
// unavailable when the name server refused the connection, else try
// again; the resolver's code becomes the thread's code and errno.  An
// address is looked up as the PTR record of its four bytes reversed under
// in-addr.arpa, for AF_INET only.
//
// The answer parser keeps at most 34 aliases (the owners of CNAME
// records) and 34 addresses, all inside the thread's 8193-byte buffer.
// Of A records only those of the first one's class and length count, and
// one of class IN must be 4 bytes long: an answer cannot give an AF_INET
// entry a longer address.
//
// Results live in the calling thread's storage, valid until its next
// lookup; storage that cannot be made fails the lookup with code 3.
//
// Interface (vorl/qel.h): qel_gethostbyname, qel_gethostbyaddr,
// qel_set_h_errno, qel_get_h_errno; (wkt/qel_internal.h) qel_state,
// getanswer, fail_state_allocation_for_test.
// Diagnostics: none; the resolver's own debugging is switched on with the
// MX debug level above 1.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <errno.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "vorl/qel.h"
#include "vorl/wkt.h"
#include "wkt/dns_query.h"
#include "wkt/hosts_table.h"
#include "wkt/qel_internal.h"

namespace {

using vorl::wkt::QelState;

constexpr int kHostNotFound = 1;
constexpr int kTryAgain = 2;
constexpr int kNoRecovery = 3;
constexpr int kQueryAnswerSize = 1024;

thread_local int error_code = 0;
std::atomic<bool> fail_allocation{false};

// The thread's storage, freed with the thread.
struct StateHolder {
    QelState *state = nullptr;
    ~StateHolder() {
        if (state == nullptr) return;
        if (state->stream != nullptr) fclose(state->stream);
        delete state;
    }
};
thread_local StateHolder holder;

enum class Outcome { found, not_found, try_again, unavailable, stop };

struct Result {
    hostent *entry;
    Outcome outcome;
};

// Walks the hosts order; files and dns give each source's result.
template <class Files, class Dns>
hostent *walk(Files files, Dns dns) {
    const svcinfo *svc = qel_getsvc();
    for (int i = 0; i < QEL_SVC_SOURCES; i++) {
        const uint32_t e = svc->svcpath[QEL_DB_HOSTS][i];
        const uint32_t source = e & QEL_SRC_MASK;
        if (source == QEL_SRC_END) break;
        Result r;
        if (source == QEL_SRC_FILES)
            r = files();
        else if (source == QEL_SRC_DNS)
            r = dns();
        else
            continue;
        if (r.outcome == Outcome::found && (e & QEL_SUCCESS_CONTINUE) == 0) return r.entry;
        if (r.outcome == Outcome::stop) break;
        if (r.outcome == Outcome::not_found && (e & QEL_NOTFOUND_RETURN) != 0) break;
        if (r.outcome == Outcome::try_again && (e & QEL_TRYAGAIN_RETURN) != 0) break;
        if (r.outcome == Outcome::unavailable && (e & QEL_UNAVAIL_RETURN) != 0) break;
        if (source == QEL_SRC_FILES && (e & QEL_UNAVAIL_RETURN) != 0) break;
    }
    return nullptr;
}

// The files source: the hashed table's answer.
Result from_table(hostent *entry) {
    if (entry != nullptr) return {entry, Outcome::found};
    error_code = kHostNotFound;
    return {nullptr, Outcome::not_found};
}

bool table_ready() {
    if (qel_init_htent() == 0) return true;
    error_code = kNoRecovery;
    return false;
}

// The entry of one IPv4 address under name (cut to the buffer).
hostent *single_address_entry(QelState &s, const char *name) {
    snprintf(s.buffer, sizeof s.buffer, "%s", name);
    s.aliases[0] = nullptr;
    s.addresses[0] = reinterpret_cast<char *>(&s.address);
    s.addresses[1] = nullptr;
    s.host.h_name = s.buffer;
    s.host.h_aliases = s.aliases;
    s.host.h_addrtype = AF_INET;
    s.host.h_length = 4;
    s.host.h_addr_list = s.addresses;
    return &s.host;
}

bool numeric_name(const char *name) {
    if (*name < '0' || *name > '9' || name[strlen(name) - 1] == '.') return false;
    for (const char *p = name; *p != '\0'; ++p)
        if ((*p < '0' || *p > '9') && *p != '.') return false;
    return true;
}

void resolver_ready() {
    vorl::wkt::prepare_resolver();
    if (os_debug_mx > 1) _res.options |= RES_DEBUG;
}

// A query that got no answer: unavailable when the server refused.
Result failed_query() {
    const bool refused = errno == ECONNREFUSED;
    error_code = h_errno >= kHostNotFound && h_errno <= NO_DATA ? h_errno : kNoRecovery;
    errno = error_code;
    return {nullptr, refused ? Outcome::unavailable : Outcome::try_again};
}

Result parsed(hostent *entry) {
    if (entry != nullptr) return {entry, Outcome::found};
    return {nullptr, error_code == kHostNotFound ? Outcome::not_found : Outcome::try_again};
}

Result dns_by_name(QelState &s, const char *name) {
    resolver_ready();
    if (numeric_name(name)) {
        if (inet_aton(name, &s.address) != 0) return {single_address_entry(s, name), Outcome::found};
        error_code = kHostNotFound;
        return {nullptr, Outcome::not_found};
    }
    unsigned char answer[kQueryAnswerSize];
    errno = 0;
    const int n = res_search(name, ns_c_in, ns_t_a, answer, sizeof answer);
    if (n < 0) return failed_query();
    return parsed(vorl::wkt::getanswer(answer, std::min(n, kQueryAnswerSize), false));
}

Result dns_by_address(QelState &s, const void *address, socklen_t length, int family) {
    if (family != AF_INET || length < 4) return {nullptr, Outcome::stop};
    resolver_ready();
    const unsigned char *b = static_cast<const unsigned char *>(address);
    char qname[32];
    snprintf(qname, sizeof qname, "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
    unsigned char answer[kQueryAnswerSize];
    errno = 0;
    const int n = res_query(qname, ns_c_in, ns_t_ptr, answer, sizeof answer);
    if (n < 0) return failed_query();
    hostent *h = vorl::wkt::getanswer(answer, std::min(n, kQueryAnswerSize), true);
    if (h == nullptr) return parsed(nullptr);
    memcpy(&s.address, b, 4);
    s.addresses[0] = reinterpret_cast<char *>(&s.address);
    s.addresses[1] = nullptr;
    h->h_addrtype = AF_INET;
    h->h_length = 4;
    h->h_addr_list = s.addresses;
    return {h, Outcome::found};
}

// ---- the answer parser ----

// Where the next text goes, and how much room is left.
struct Writer {
    char *at;
    char *end;
    size_t room() const { return static_cast<size_t>(end - at); }
    // Keeps the text just written at at.
    char *keep() {
        char *text = at;
        at += strlen(at) + 1;
        return text;
    }
};

hostent *fail(int code) {
    error_code = code;
    return nullptr;
}

hostent *finish(QelState &s, char **alias, char **address) {
    *alias = nullptr;
    *address = nullptr;
    return &s.host;
}

}  // namespace

namespace vorl::wkt {

QelState *qel_state() {
    if (holder.state != nullptr) return holder.state;
    if (fail_allocation.load()) return nullptr;
    holder.state = new (std::nothrow) QelState();
    if (holder.state == nullptr) return nullptr;
    prepare_resolver();
    qel_init_svc();
    return holder.state;
}

void fail_state_allocation_for_test(bool fail) { fail_allocation.store(fail); }

hostent *getanswer(const unsigned char *answer, int length, bool reverse) {
    QelState *sp = qel_state();
    if (sp == nullptr) return fail(kNoRecovery);
    QelState &s = *sp;
    if (length < NS_HFIXEDSZ) return fail(kTryAgain);
    const unsigned char *eom = answer + length;
    int ancount = get16(answer + 6);
    int qdcount = get16(answer + 4);
    const bool authoritative = (answer[2] & 0x04) != 0;
    Writer w{s.buffer, s.buffer + sizeof s.buffer};
    const unsigned char *cp = answer + NS_HFIXEDSZ;
    s.host.h_name = nullptr;
    s.host.h_aliases = s.aliases;
    s.host.h_addr_list = s.addresses;
    s.host.h_addrtype = AF_INET;
    s.host.h_length = 4;
    if (reverse) {
        if (qdcount == 0) return fail(authoritative ? kHostNotFound : kTryAgain);
        const int n = dn_expand(answer, eom, cp, w.at, static_cast<int>(w.room()));
        if (n < 0 || eom - cp < n + NS_QFIXEDSZ) return fail(kTryAgain);
        cp += n + NS_QFIXEDSZ;
        s.host.h_name = w.keep();
        qdcount--;
    }
    cp = skip_questions(cp - NS_HFIXEDSZ, eom, qdcount);
    char **alias = s.aliases;
    char **address = s.addresses;
    int count = 0;
    int klass = 0;
    while (--ancount >= 0 && cp < eom) {
        const int owner = dn_expand(answer, eom, cp, w.at, static_cast<int>(w.room()));
        Record r;
        if (!next_record(cp, owner, eom, r)) break;
        const int rclass = get16(r.rdata - NS_RRFIXEDSZ + NS_INT16SZ);
        if (r.type == ns_t_cname) {
            if (alias < s.aliases + kMaxAliases) *alias++ = w.keep();
            continue;
        }
        if (reverse && r.type == ns_t_ptr) {
            if (dn_expand(answer, eom, r.rdata, w.at, static_cast<int>(w.room())) < 0) continue;
            s.host.h_name = w.keep();
            return finish(s, alias, address);
        }
        if (reverse || r.type != ns_t_a) continue;
        if (rclass == ns_c_in && r.rdlength != 4) continue;
        if (count > 0) {
            if (r.rdlength != s.host.h_length || rclass != klass) continue;
        } else {
            s.host.h_length = r.rdlength;
            s.host.h_addrtype = rclass == ns_c_in ? AF_INET : AF_UNSPEC;
            s.host.h_name = w.keep();
            klass = rclass;
        }
        if (address >= s.addresses + kMaxAddresses) continue;
        const size_t pad = (4 - reinterpret_cast<uintptr_t>(w.at) % 4) % 4;
        if (w.room() < pad + static_cast<size_t>(r.rdlength) + 1) break;
        w.at += pad;
        memcpy(w.at, r.rdata, static_cast<size_t>(r.rdlength));
        *address++ = w.at;
        w.at += r.rdlength;
        count++;
    }
    if (count == 0) return fail(kTryAgain);
    return finish(s, alias, address);
}

}  // namespace vorl::wkt

struct hostent *qel_gethostbyname(const char *name) {
    QelState *s = vorl::wkt::qel_state();
    if (s == nullptr || name == nullptr) {
        error_code = kNoRecovery;
        return nullptr;
    }
    return walk(
        [&] { return table_ready() ? from_table(wkt_gethtbyname(name)) : Result{nullptr, Outcome::unavailable}; },
        [&] { return dns_by_name(*s, name); });
}

struct hostent *qel_gethostbyaddr(const void *address, socklen_t length, int family) {
    QelState *s = vorl::wkt::qel_state();
    if (s == nullptr || address == nullptr) {
        error_code = kNoRecovery;
        return nullptr;
    }
    return walk(
        [&] {
            return table_ready() ? from_table(wkt_gethtbyaddr(address, length, family))
                                 : Result{nullptr, Outcome::unavailable};
        },
        [&] { return dns_by_address(*s, address, length, family); });
}

void qel_set_h_errno(int code) { error_code = code; }

int qel_get_h_errno(void) { return error_code; }
