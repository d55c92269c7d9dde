// dns_query.h - the resolver as the MX and TXT lookups use it.
//
// prepare_resolver readies the calling thread's resolver state: it is
// initialised on first use and again after wkt_res_set_nameservers changed
// the process-wide list of name servers, which it then puts in place of
// the resolver's own.  dns_send sends one built query through the current
// sender (res_send unless one was plugged) and returns the answer's
// length, never more than answer_size, or -1 when nothing came back.
//
// set_dns_sender plugs another sender (tests and fuzz targets hand raw
// answers to the walks through it); null puts res_send back.  It returns
// the sender it replaced.
#ifndef VORL_SRC_WKT_DNS_QUERY_H
#define VORL_SRC_WKT_DNS_QUERY_H

namespace vorl::wkt {

using DnsSender = int (*)(const unsigned char *query, int query_length, unsigned char *answer, int answer_size);

void prepare_resolver();
int dns_send(const unsigned char *query, int query_length, unsigned char *answer, int answer_size);
DnsSender set_dns_sender(DnsSender sender);

}  // namespace vorl::wkt

#endif
