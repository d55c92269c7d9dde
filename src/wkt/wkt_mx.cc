// wkt_mx.cc - the mail exchangers of a domain.
//
// wkt_getmxrr asks DNS for the MX records of a domain and hands back the
// exchangers to try, best preference first, cut where the local host
// itself becomes a candidate.  A CNAME answer restarts the lookup with its
// target, six times at most; a name without MX records, or one whose
// exchangers are all the local host, gives the domain itself for a direct
// connection, except in verify mode, where the lookup only answers whether
// the domain can receive mail.  Exchangers of one preference stay in the
// answer's order in domain-MX mode 1 and are shuffled above it; mode 0
// does no lookup at all.
//
// Answers are read only inside the bytes the server sent: a name, a field
// or a record that runs past them ends the walk over the records.
//
// Interface (vorl/wkt.h): wkt_getmxrr, wkt_domain_mx, wkt_debug_mx,
// wkt_dns_verify_mx, wkt_dns_verify_mx_mode, os_domain_mx, os_debug_mx.
// Diagnostics: with os_debug_mx set, every step writes a line beginning
// "MX lookup:" on the debug output.
#include <arpa/nameser.h>
#include <resolv.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <utility>
#include <vector>

#include "vorl/enqueue/settings.h"
#include "vorl/os/debug.h"
#include "vorl/util/random.h"
#include "vorl/util/strings.h"
#include "vorl/wkt.h"
#include "wkt/dns_query.h"

int32_t os_domain_mx = 1;
int32_t os_debug_mx = 0;

namespace {

constexpr int kPacketSize = 512;
constexpr int kNameSize = 1025;
constexpr int kMaxCnames = 6;
constexpr int32_t kHostNotFound = 1;
constexpr int32_t kTryAgain = 2;
constexpr int32_t kNoRecovery = 3;

thread_local int32_t dns_verify_mx = 0;

void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *format, ...) {
    if (os_debug_mx < 1) return;
    char line[1200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    os_write_message("MX lookup: %s", line);
}

void trace_error(const char *text) {
    if (os_debug_mx >= 1) os_write_error_message(TRUE, "MX lookup: %s", text);
}

std::string rcode_text(int rcode) {
    static const char *const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
    if (rcode >= 0 && rcode <= 5) return names[rcode];
    if (rcode == 15) return "NOCHANGE";
    return std::to_string(rcode);
}

int get16(const unsigned char *p) { return (p[0] << 8) | p[1]; }

int draw() {
    int32_t seed = -1;
    return static_cast<int>(simplerandom(&seed) * 32768.0);
}

// The lookup's caller-side state: the table, the host buffer and the
// write position in it.
struct Table {
    char **hosts;
    int32_t max_hosts;
    char *buffer;
    int32_t size;
    int32_t used = 0;
    std::vector<int32_t> prefs;
    int32_t count = 0;
};

// The domain itself as the only host (cut to fit the buffer).
int32_t only_the_domain(Table &t, const char *domain) {
    const size_t n = std::min(strlen(domain), static_cast<size_t>(t.size - 1));
    memcpy(t.buffer, domain, n);
    t.buffer[n] = '\0';
    t.hosts[0] = t.buffer;
    return 1;
}

bool is_local(const char *host, const char *const *local_hosts, int32_t local_count) {
    for (int32_t j = 0; j < local_count; j++) {
        trace("j = %d, maxlocalhost = %d", j, local_count);
        if (local_hosts != nullptr && local_hosts[j] != nullptr && strcasecmp(host, local_hosts[j]) == 0) {
            trace("Matched in local host name table");
            return true;
        }
    }
    trace("calling mm_is_local_host for %s", host);
    vstring v{};
    const size_t n = std::min(strlen(host), static_cast<size_t>(VSTRING_CAPACITY));
    memcpy(v.body, host, n);
    v.length = static_cast<int32_t>(n);
    if (mm_is_local_host(&v)) {
        trace("mm_ matched host as local");
        return true;
    }
    return false;
}

// The exchange sort of the kept hosts and the cut at the local host; the
// count that stays, or 0 when the local host is the best exchanger.
int32_t sort_and_cut(Table &t, bool seen_local, int32_t local_pref) {
    int32_t k = 0;
    for (int32_t i = 0; i < t.count; i++) {
        for (int32_t j = k; j < t.count; j++) {
            const int r = draw();
            const bool lower = j > i && t.prefs[i] > t.prefs[j];
            const bool shuffle = j != i && os_domain_mx > 1 && t.prefs[i] == t.prefs[j] && (r & 0x400) != 0;
            if (lower || shuffle) {
                std::swap(t.prefs[i], t.prefs[j]);
                std::swap(t.hosts[i], t.hosts[j]);
            }
        }
        trace("inner sorting loop finished");
        const int r = draw();
        if (os_domain_mx <= 1 || (r & 0x200) != 0) k++;
        if (seen_local && t.prefs[i] >= local_pref) {
            t.count = i;
            break;
        }
    }
    return t.count;
}

}  // namespace

int32_t wkt_dns_verify_mx(int32_t mode) { return dns_verify_mx = mode; }

int32_t wkt_dns_verify_mx_mode(void) { return dns_verify_mx; }

int32_t wkt_domain_mx(int32_t mode) { return os_domain_mx = mode; }

int32_t wkt_debug_mx(int32_t level) { return os_debug_mx = level; }

int32_t wkt_getmxrr(const char *domain, char **mxhosts, int32_t max_hosts, const char *const *local_hosts,
                    int32_t local_count, char *buffer, int32_t buffer_size, int32_t *res_errno) {
    int32_t scratch_errno = 0;
    if (res_errno == nullptr) res_errno = &scratch_errno;
    if (domain == nullptr || mxhosts == nullptr || max_hosts < 1 || buffer == nullptr || buffer_size < 1) {
        *res_errno = kNoRecovery;
        return -2;
    }
    const bool verify = dns_verify_mx == 1;
    Table t{mxhosts, max_hosts, buffer, buffer_size, 0, {}, 0};
    if (os_domain_mx <= 0 && !verify) {
        trace("NOMX set; MX lookup not done for %s", domain);
        return only_the_domain(t, domain);
    }
    trace("Looking up MX records for %s", domain);
    vorl::wkt::prepare_resolver();
    if (os_debug_mx > 1) _res.options |= RES_DEBUG;

    char name[kNameSize];
    snprintf(name, sizeof name, "%s", domain);
    int cnames = 0;
    unsigned char query[kPacketSize];
    unsigned char answer[kPacketSize];
    bool seen_local = false;
    int32_t local_pref = 0;
    for (bool again = true; again;) {
        again = false;
        const int qlen = res_mkquery(ns_o_query, name, ns_c_in, ns_t_mx, nullptr, 0, nullptr, query, sizeof query);
        if (qlen < 0) {
            trace_error("res_mkquery failed");
            *res_errno = kNoRecovery;
            return -2;
        }
        const int alen = vorl::wkt::dns_send(query, qlen, answer, sizeof answer);
        if (alen < 0) {
            trace_error("res_send failed");
            *res_errno = kTryAgain;
            return -1;
        }
        const unsigned char *const eom = answer + alen;
        if (alen < NS_HFIXEDSZ) {
            // Shorter than a header: nothing of it can be read.
            *res_errno = kTryAgain;
            return -1;
        }
        const HEADER *hp = reinterpret_cast<const HEADER *>(answer);
        const int rcode = hp->rcode;
        int ancount = ntohs(hp->ancount);
        if (rcode != 0 || ancount == 0) {
            trace("rcode = %s (%d), ancount = %d", rcode_text(rcode).c_str(), rcode, ancount);
            if (rcode > 5) {
                *res_errno = kTryAgain;
                return -1;
            }
            switch (rcode) {
            case 2:
                trace("Domain Name Server returned SERVER FAILED error");
                *res_errno = kTryAgain;
                return -1;
            case 3:
                if (hp->aa) {
                    if (verify) {
                        trace("Authoritative HOST_NOT_FOUND for %s", name);
                        *res_errno = kHostNotFound;
                        return -3;
                    }
                    trace("Authoritative HOST_NOT_FOUND for %s, try direct connect", name);
                    return only_the_domain(t, domain);
                }
                if (verify) {
                    trace("Nonauthoritative HOST_NOT_FOUND for %s", name);
                    *res_errno = kTryAgain;
                    return -1;
                }
                trace("Nonauthoritative HOST_NOT_FOUND for %s, try direct connect", name);
                return only_the_domain(t, domain);
            case 4:
            case 5:
                *res_errno = kNoRecovery;
                return -2;
            default:
                if (verify) {
                    trace("no error, zero ancount");
                    return 0;
                }
                trace("zero ancount, treat as single MX of value 0");
                return only_the_domain(t, domain);
            }
        }

        const unsigned char *cp = answer + NS_HFIXEDSZ;
        for (int q = ntohs(hp->qdcount); q > 0 && cp < eom; q--) {
            const int n = dn_skipname(cp, eom);
            cp = n < 0 || eom - cp < n + NS_QFIXEDSZ ? eom : cp + n + NS_QFIXEDSZ;
        }
        t.count = 0;
        t.used = 0;
        t.prefs.assign(static_cast<size_t>(max_hosts), 0);
        seen_local = false;
        trace("ancount = %d, cp < eom = %d, nmx < maxmx = %d", ancount, cp < eom, t.count < max_hosts);
        while (--ancount >= 0 && cp < eom && t.count < max_hosts) {
            char *const free_space = buffer + t.used;
            const int free_size = buffer_size - t.used;
            const int n = free_size > 0 ? dn_expand(answer, eom, cp, free_space, free_size) : -1;
            trace("dn_expand returned %d", n);
            if (n < 0 || eom - cp < n + NS_RRFIXEDSZ) break;
            cp += n;
            const int type = get16(cp);
            cp += NS_INT16SZ + NS_INT16SZ + NS_INT32SZ;
            const int rdlength = get16(cp);
            cp += NS_INT16SZ;
            const unsigned char *const rdata = cp;
            if (eom - rdata < rdlength) break;  // the record runs past the answer
            cp = rdata + rdlength;
            trace("type is %d (%s)", type, type == ns_t_cname ? "CNAME" : type == ns_t_mx ? "MX" : "??");
            if (type == ns_t_cname) {
                trace("CNAME answer to MX query");
                if (cnames >= kMaxCnames) {
                    trace("Too many CNAME iterations");
                    continue;
                }
                char target[kNameSize];
                if (dn_expand(answer, eom, rdata, target, sizeof target) < 0) {
                    trace("Error expanding CNAME RR");
                    break;
                }
                cnames++;
                trace("`%s` -> `%s` (new query)", name, target);
                snprintf(name, sizeof name, "%s", target);
                again = true;
                break;
            }
            if (type != ns_t_mx) {
                trace("Unexpected answer type %d, size %d", type, rdlength);
                continue;
            }
            if (rdlength < NS_INT16SZ) break;
            const int32_t pref = get16(rdata);
            trace("pref = %d", pref);
            if (free_size <= 0 || dn_expand(answer, eom, rdata + NS_INT16SZ, free_space, free_size) < 0) {
                trace("Error expanding MX RR");
                break;
            }
            trace("Expanded to MX host %s, preference %d", free_space, pref);
            const bool remote = !is_local(free_space, local_hosts, local_count);
            trace("after local check, isremote = %d", remote);
            trace("isremote = %d, seenlocal = %d, pref = %d, localpref = %d", remote, seen_local, pref, local_pref);
            if (remote) {
                t.prefs[static_cast<size_t>(t.count)] = pref;
                mxhosts[t.count++] = free_space;
                t.used += static_cast<int32_t>(strlen(free_space)) + 1;
            } else if (!seen_local || pref < local_pref) {
                local_pref = pref;
                seen_local = true;
            }
        }
    }
    if (t.count == 0) {
        trace("No MX records found and retained");
        return verify ? 0 : only_the_domain(t, domain);
    }
    trace("retained %d MX records", t.count);
    if (sort_and_cut(t, seen_local, local_pref) == 0) {
        trace("Localhost is first MX -- attempting direct delivery");
        return only_the_domain(t, domain);
    }
    trace("returning from wkt_getmxrr with %d", t.count);
    return t.count;
}
