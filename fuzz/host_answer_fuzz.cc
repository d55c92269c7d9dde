// host_answer_fuzz.cc - arbitrary bytes as the DNS answer that the host
// lookup parses.
//
// The first byte chooses a forward (A records) or a reverse (PTR) answer;
// the rest is the message, in a heap block of exactly its length, so the
// sanitizer sees any read past it.  Whatever comes back lies inside the
// thread's 8193-byte text buffer: the name and every alias end there, no
// address runs past it, and there are at most 34 aliases and 34
// addresses; a forward entry of family AF_INET has 4-byte addresses.  A
// null answer leaves the code 1 or 2.

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vorl/qel.h"
#include "wkt/qel_internal.h"

namespace {

const char *buffer_begin() { return vorl::wkt::qel_state()->buffer; }
const char *buffer_end() { return buffer_begin() + vorl::wkt::kHostBufferSize; }

bool inside(const char *p, size_t length) { return p >= buffer_begin() && p + length <= buffer_end(); }

bool text_inside(const char *p) {
    return inside(p, 1) && memchr(p, '\0', static_cast<size_t>(buffer_end() - p)) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool reverse = (data[0] & 1) != 0;
    std::vector<unsigned char> message(data + 1, data + size);
    const hostent *h = vorl::wkt::getanswer(message.data(), static_cast<int>(message.size()), reverse);
    if (h == nullptr) {
        const int code = qel_get_h_errno();
        if (code != 1 && code != 2) __builtin_trap();
        return 0;
    }
    if (!text_inside(h->h_name)) __builtin_trap();
    int aliases = 0;
    for (char **a = h->h_aliases; *a != nullptr; ++a, ++aliases)
        if (aliases >= vorl::wkt::kMaxAliases || !text_inside(*a)) __builtin_trap();
    int addresses = 0;
    if (!reverse) {
        if (h->h_length < 0 || (h->h_addrtype == AF_INET && h->h_length != 4)) __builtin_trap();
        for (char **a = h->h_addr_list; *a != nullptr; ++a, ++addresses)
            if (addresses >= vorl::wkt::kMaxAddresses || !inside(*a, static_cast<size_t>(h->h_length)))
                __builtin_trap();
        if (addresses == 0) __builtin_trap();
    }
    return 0;
}
