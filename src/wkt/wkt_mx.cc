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
// "MX lookup:" to the thread's log (wkt_write_message).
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
#include "vorl/util/random.h"
#include "vorl/util/strings.h"
#include "vorl/wkt.h"
#include "vorl/wkt_log.h"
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

void trace_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trace_line(const char *format, ...) {
    char line[1200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    wkt_write_message(nullptr, FALSE, "MX lookup: %s", line);
}

// The trace's arguments are only worked out when it is on.
#define trace(...)                                 \
    do {                                           \
        if (os_debug_mx >= 1) trace_line(__VA_ARGS__); \
    } while (0)

void trace_error(const char *text) {
    if (os_debug_mx >= 1) wkt_write_message(nullptr, TRUE, "MX lookup: %s", text);
}

std::string rcode_text(int rcode) {
    static const char *const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
    if (rcode >= 0 && rcode <= 5) return names[rcode];
    if (rcode == 15) return "NOCHANGE";
    return std::to_string(rcode);
}

// The shuffle's draws: one value of the shared sequence seeds a sequence
// of the lookup's own, so a sort takes the shared lock once.
struct Draws {
    int32_t seed = -1;
    int next() {
        if (seed < 0) simplerandom(&seed);
        return static_cast<int>(simplerandom(&seed) * 32768.0);
    }
};

// The lookup's caller-side state: the table, the host buffer and the
// write position in it.
struct Table {
    char **hosts;
    int32_t max_hosts;
    char *buffer;
    int32_t size;
    int32_t used = 0;
    int32_t *prefs = nullptr;  // the thread's room, one per host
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
    vstring v;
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
    // Without the shuffle (mode 1) no draw decides anything.
    const bool shuffling = os_domain_mx > 1;
    Draws draws;
    int32_t k = 0;
    for (int32_t i = 0; i < t.count; i++) {
        for (int32_t j = k; j < t.count; j++) {
            const int r = shuffling ? draws.next() : 0;
            const bool lower = j > i && t.prefs[i] > t.prefs[j];
            const bool shuffle = j != i && shuffling && t.prefs[i] == t.prefs[j] && (r & 0x400) != 0;
            if (lower || shuffle) {
                std::swap(t.prefs[i], t.prefs[j]);
                std::swap(t.hosts[i], t.hosts[j]);
            }
        }
        trace("inner sorting loop finished");
        if (!shuffling || (draws.next() & 0x200) != 0) k++;
        if (seen_local && t.prefs[i] >= local_pref) {
            t.count = i;
            break;
        }
    }
    return t.count;
}

// One lookup: the caller's table, the name asked for now (a CNAME's
// target after a restart), the restarts so far and the local preference.
struct Lookup {
    const char *domain;
    const char *const *local_hosts;
    int32_t local_count;
    int32_t *res_errno;
    bool verify;
    Table t;
    char name[kNameSize];
    int cnames = 0;
    bool seen_local = false;
    int32_t local_pref = 0;
};

constexpr int32_t kRestart = -100;

// A response code other than 0 or no answer records.
int32_t without_records(Lookup &l, int rcode, bool authoritative) {
    if (rcode > 5 || rcode == 2) {
        if (rcode == 2) trace("Domain Name Server returned SERVER FAILED error");
        *l.res_errno = kTryAgain;
        return -1;
    }
    if (rcode == 4 || rcode == 5) {
        *l.res_errno = kNoRecovery;
        return -2;
    }
    if (rcode == 3) {
        const char *kind = authoritative ? "Authoritative" : "Nonauthoritative";
        if (!l.verify) {
            trace("%s HOST_NOT_FOUND for %s, try direct connect", kind, l.name);
            return only_the_domain(l.t, l.domain);
        }
        trace("%s HOST_NOT_FOUND for %s", kind, l.name);
        *l.res_errno = authoritative ? kHostNotFound : kTryAgain;
        return authoritative ? -3 : -1;
    }
    if (l.verify) {
        trace("no error, zero ancount");
        return 0;
    }
    trace("zero ancount, treat as single MX of value 0");
    return only_the_domain(l.t, l.domain);
}

// A CNAME record: kRestart with its target as the name, or 0 to go on
// (too many restarts), or -1 when the target cannot be read.
int32_t follow_cname(Lookup &l, const unsigned char *answer, const unsigned char *eom, const unsigned char *rdata) {
    trace("CNAME answer to MX query");
    if (l.cnames >= kMaxCnames) {
        trace("Too many CNAME iterations");
        return 0;
    }
    char target[kNameSize];
    if (dn_expand(answer, eom, rdata, target, sizeof target) < 0) {
        trace("Error expanding CNAME RR");
        return -1;
    }
    l.cnames++;
    trace("`%s` -> `%s` (new query)", l.name, target);
    snprintf(l.name, sizeof l.name, "%s", target);
    return kRestart;
}

// An MX record: the exchanger kept in the table, or only its preference
// remembered when it is the local host; false when it cannot be read.
bool take_exchanger(Lookup &l, const unsigned char *answer, const unsigned char *eom, const unsigned char *rdata,
                    int rdlength) {
    Table &t = l.t;
    if (rdlength < NS_INT16SZ) return false;
    const int32_t pref = vorl::wkt::get16(rdata);
    trace("pref = %d", pref);
    char *const host = t.buffer + t.used;
    const int free_size = t.size - t.used;
    if (free_size <= 0 || dn_expand(answer, eom, rdata + NS_INT16SZ, host, free_size) < 0) {
        trace("Error expanding MX RR");
        return false;
    }
    trace("Expanded to MX host %s, preference %d", host, pref);
    const bool remote = !is_local(host, l.local_hosts, l.local_count);
    trace("after local check, isremote = %d", remote);
    trace("isremote = %d, seenlocal = %d, pref = %d, localpref = %d", remote, l.seen_local, pref, l.local_pref);
    if (remote) {
        t.prefs[static_cast<size_t>(t.count)] = pref;
        t.hosts[t.count++] = host;
        t.used += static_cast<int32_t>(strlen(host)) + 1;
    } else if (!l.seen_local || pref < l.local_pref) {
        l.local_pref = pref;
        l.seen_local = true;
    }
    return true;
}

// The answer records after the question: kRestart after a CNAME, else 0
// with the exchangers in the table.  Nothing is read past eom.
int32_t walk_answers(Lookup &l, const unsigned char *answer, const unsigned char *eom, int qdcount, int ancount) {
    Table &t = l.t;
    const unsigned char *cp = vorl::wkt::skip_questions(answer, eom, qdcount);
    t.count = 0;
    t.used = 0;
    static thread_local std::vector<int32_t> pref_room;
    if (pref_room.size() < static_cast<size_t>(t.max_hosts)) pref_room.resize(static_cast<size_t>(t.max_hosts));
    t.prefs = pref_room.data();
    l.seen_local = false;
    trace("ancount = %d, cp < eom = %d, nmx < maxmx = %d", ancount, cp < eom, t.count < t.max_hosts);
    while (--ancount >= 0 && cp < eom && t.count < t.max_hosts) {
        // The owner name is checked whole (a pointer loop or one past the
        // end ends the walk), but not turned into text: nothing reads it.
        unsigned char owner[NS_MAXCDNAME];
        const int n = ns_name_unpack(answer, eom, cp, owner, sizeof owner);
        trace("ns_name_unpack returned %d", n);
        vorl::wkt::Record rr;
        if (!vorl::wkt::next_record(cp, n, eom, rr)) break;
        const int type = rr.type;
        trace("type is %d (%s)", type, type == ns_t_cname ? "CNAME" : type == ns_t_mx ? "MX" : "??");
        if (type == ns_t_cname) {
            const int32_t r = follow_cname(l, answer, eom, rr.rdata);
            if (r == kRestart) return r;
            if (r < 0) break;
        } else if (type != ns_t_mx) {
            trace("Unexpected answer type %d, size %d", type, rr.rdlength);
        } else if (!take_exchanger(l, answer, eom, rr.rdata, rr.rdlength)) {
            break;
        }
    }
    return 0;
}

// One query for the current name: a result, or kRestart after a CNAME.
int32_t query_once(Lookup &l) {
    unsigned char query[kPacketSize];
    unsigned char *const answer = vorl::wkt::answer_buffer();
    if (answer == nullptr) {
        trace_error("no memory for the answer");
        *l.res_errno = kTryAgain;
        return -1;
    }
    const int qlen = vorl::wkt::make_query(l.name, ns_t_mx, query, sizeof query);
    if (qlen < 0) {
        trace_error("res_mkquery failed");
        *l.res_errno = kNoRecovery;
        return -2;
    }
    const int alen = vorl::wkt::dns_send(query, qlen, answer, vorl::wkt::kAnswerSize);
    if (alen < NS_HFIXEDSZ) {  // nothing came back, or less than a header
        trace_error("res_send failed");
        *l.res_errno = kTryAgain;
        return -1;
    }
    const HEADER *hp = reinterpret_cast<const HEADER *>(answer);
    const int ancount = ntohs(hp->ancount);
    if (hp->rcode != 0 || ancount == 0) {
        trace("rcode = %s (%d), ancount = %d", rcode_text(hp->rcode).c_str(), hp->rcode, ancount);
        return without_records(l, hp->rcode, hp->aa != 0);
    }
    const int32_t r = walk_answers(l, answer, answer + alen, ntohs(hp->qdcount), ancount);
    if (r == kRestart) return r;
    Table &t = l.t;
    if (t.count == 0) {
        trace("No MX records found and retained");
        return l.verify ? 0 : only_the_domain(t, l.domain);
    }
    trace("retained %d MX records", t.count);
    if (sort_and_cut(t, l.seen_local, l.local_pref) == 0) {
        trace("Localhost is first MX -- attempting direct delivery");
        return only_the_domain(t, l.domain);
    }
    trace("returning from wkt_getmxrr with %d", t.count);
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
    Lookup l{domain,    local_hosts,        local_count,
             res_errno, dns_verify_mx == 1, Table{mxhosts, max_hosts, buffer, buffer_size, 0, nullptr, 0},
             {}};
    if (os_domain_mx <= 0 && !l.verify) {
        trace("NOMX set; MX lookup not done for %s", domain);
        return only_the_domain(l.t, domain);
    }
    trace("Looking up MX records for %s", domain);
    vorl::wkt::prepare_resolver();
    if (os_debug_mx > 1) _res.options |= RES_DEBUG;
    snprintf(l.name, sizeof l.name, "%s", domain);
    int32_t result;
    while ((result = query_once(l)) == kRestart) {
    }
    return result;
}
