// dns_query.h - the resolver as the MX and TXT lookups use it.
//
// prepare_resolver readies the calling thread's resolver state: it is
// initialised on first use and again after wkt_res_set_nameservers changed
// the process-wide list of name servers, which it then puts in place of
// the resolver's own.  dns_send sends one built query through the current
// sender (res_send unless one was plugged) and returns the answer's
// length, never more than answer_size, or -1 when nothing came back.
//
// The readers of an answer: get16 reads a field in network order;
// skip_questions gives the position after the question section (eom when
// it runs past); next_record reads the record whose owner name of owner
// bytes starts at cp, moves cp past it, and is false when the record runs
// past eom.
//
// make_query builds a query for name and type with the calling thread's
// prepared resolver state (the state-free builder would read the
// resolver's configuration again for every query); -1 when the name does
// not fit.  answer_buffer is the calling thread's room for one answer, as
// long as the largest a server can send over TCP, so no answer that came
// back whole is cut (null when it cannot be had: the lookup fails as a
// temporary failure).
//
// set_dns_sender plugs another sender (tests and fuzz targets hand raw
// answers to the walks through it); null puts res_send back.  It returns
// the sender it replaced.
#ifndef VORL_SRC_WKT_DNS_QUERY_H
#define VORL_SRC_WKT_DNS_QUERY_H

#include <arpa/nameser.h>
#include <resolv.h>

namespace vorl::wkt {

inline int get16(const unsigned char *p) { return (p[0] << 8) | p[1]; }

inline const unsigned char *skip_questions(const unsigned char *answer, const unsigned char *eom, int qdcount) {
    const unsigned char *cp = answer + NS_HFIXEDSZ;
    for (; qdcount > 0 && cp < eom; qdcount--) {
        const int n = dn_skipname(cp, eom);
        cp = n < 0 || eom - cp < n + NS_QFIXEDSZ ? eom : cp + n + NS_QFIXEDSZ;
    }
    return cp;
}

struct Record {
    int type;
    int rdlength;
    const unsigned char *rdata;
};

inline bool next_record(const unsigned char *&cp, int owner, const unsigned char *eom, Record &r) {
    if (owner < 0 || eom - cp < owner + NS_RRFIXEDSZ) return false;
    cp += owner;
    r.type = get16(cp);
    r.rdlength = get16(cp + NS_RRFIXEDSZ - NS_INT16SZ);
    r.rdata = cp + NS_RRFIXEDSZ;
    if (eom - r.rdata < r.rdlength) return false;
    cp = r.rdata + r.rdlength;
    return true;
}

constexpr int kAnswerSize = 65536;

using DnsSender = int (*)(const unsigned char *query, int query_length, unsigned char *answer, int answer_size);

void prepare_resolver();
int dns_send(const unsigned char *query, int query_length, unsigned char *answer, int answer_size);
DnsSender set_dns_sender(DnsSender sender);
int make_query(const char *name, int type, unsigned char *query, int query_size);
unsigned char *answer_buffer();

}  // namespace vorl::wkt

#endif
