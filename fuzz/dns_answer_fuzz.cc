// dns_answer_fuzz.cc - arbitrary bytes as the name server's answer to the
// MX and TXT lookups.
//
// The first byte picks the lookup's settings (verify mode, domain-MX mode
// 1 or 2, a small or a roomy table and host buffer, the local host name);
// the rest is handed back as the answer to every query, said to be as long
// as it is, so that one too long for the answer buffer is seen as well.
// Neither lookup may crash or read outside the answer, every result is a
// listed one, and every host handed back lies inside the host buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vorl/wkt.h"
#include "wkt/dns_query.h"

namespace {

const uint8_t *answer_data = nullptr;
size_t answer_size = 0;

int fuzz_sender(const unsigned char *, int, unsigned char *answer, int size) {
    const size_t n = answer_size < static_cast<size_t>(size) ? answer_size : static_cast<size_t>(size);
    memcpy(answer, answer_data, n);
    return static_cast<int>(answer_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    answer_data = data + 1;
    answer_size = size - 1;
    vorl::wkt::set_dns_sender(fuzz_sender);
    wkt_dns_verify_mx((flags & 1) != 0 ? 1 : 0);
    wkt_domain_mx((flags & 2) != 0 ? 2 : 1);
    const int32_t max_hosts = (flags & 4) != 0 ? 2 : 32;
    const int32_t buffer_size = (flags & 8) != 0 ? 24 : 4096;
    const char *const local[] = {"mx.local.t"};

    std::vector<char *> hosts(static_cast<size_t>(max_hosts), nullptr);
    std::vector<char> buffer(static_cast<size_t>(buffer_size));
    int32_t code = 0;
    const int32_t n = wkt_getmxrr("d.t", hosts.data(), max_hosts, local, (flags & 16) != 0 ? 1 : 0, buffer.data(),
                                  buffer_size, &code);
    if (n < -3 || n > max_hosts) __builtin_trap();
    for (int32_t i = 0; i < n; i++) {
        const char *h = hosts[static_cast<size_t>(i)];
        if (h < buffer.data() || h >= buffer.data() + buffer_size) __builtin_trap();
        if (memchr(h, '\0', static_cast<size_t>(buffer.data() + buffer_size - h)) == nullptr) __builtin_trap();
    }
    if (n < 0 && (code < 1 || code > 3)) __builtin_trap();

    char text[40];
    const int32_t t = wkt_gettxt("d.t", text, (flags & 32) != 0 ? 3 : static_cast<int32_t>(sizeof text));
    if (t < -1 || t > 3) __builtin_trap();
    if (t == 0 && memchr(text, '\0', sizeof text) == nullptr) __builtin_trap();
    vorl::wkt::set_dns_sender(nullptr);
    return 0;
}
