// qel_internal.h - the host lookup's pieces that tests and fuzz targets
// reach directly.
//
// reset_svc_for_test forgets the name-service order read so far, so that
// the next qel_init_svc reads the file again (the order goes back to the
// default of files, then dns).
//
// getanswer parses the DNS answer of length bytes (a forward answer of A
// records, or with reverse a PTR answer) into the calling thread's result
// storage: the entry, or null with the thread's error code set (1 or 2;
// 3 when the storage cannot be made).  kMaxAliases and kMaxAddresses bound
// its lists, kHostBufferSize the text buffer behind them.
//
// QelState is a thread's result storage: the entry and its lists, the
// text buffer, the address of a numeric or reverse lookup, and the stream
// of the sequential hosts-file reader.  qel_state gives the calling
// thread's, made on its first use (which initialises the thread's resolver
// and reads the name-service order) and freed at thread end; null when it
// cannot be made.
//
// fail_state_allocation_for_test makes the making of a thread's result
// storage fail (true) as when memory runs out, or work again (false); a
// thread that has its storage already keeps it.
#ifndef VORL_SRC_WKT_QEL_INTERNAL_H
#define VORL_SRC_WKT_QEL_INTERNAL_H

#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>

namespace vorl::wkt {

constexpr int kMaxAliases = 34;
constexpr int kMaxAddresses = 34;
constexpr int kHostBufferSize = 8193;

struct QelState {
    struct hostent host;
    char *aliases[kMaxAliases + 1];
    char *addresses[kMaxAddresses + 1];
    alignas(4) char buffer[kHostBufferSize];
    struct in_addr address;
    FILE *stream;
    bool stay_open;
};

QelState *qel_state();
void reset_svc_for_test();
struct hostent *getanswer(const unsigned char *answer, int length, bool reverse);
void fail_state_allocation_for_test(bool fail);

}  // namespace vorl::wkt

#endif
