// sasl_mailaddr_fuzz.cc - login names and domains into the local mail
// address builder and the local mail property.
//
// The first two bytes pick the output size (0 to 1023), the third where
// the rest splits into local part and domain; each piece sits in a heap
// block of exactly its size, and so does the output.  Whatever the bytes:
// the address written with room for all of it has the length the builder
// reports as needed, its local part carries no control or 8-bit byte, its
// domain is the given one with ASCII letters in lower case; a smaller
// output holds a prefix of it ending with its NUL inside the room, never
// half an escape, and the result is 0 exactly when the whole address fit.
// The property is set exactly when the name is not empty, loses no byte,
// and the address fits 512 bytes, and then holds that address and its NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sasl/sasl_auxprop.h"

namespace {

void expect(bool ok) {
    if (!ok) __builtin_trap();
}

// The address with room for all of it.
std::string whole(const char *local, int llen, const char *domain, int dlen) {
    int need = create_mailaddr(nullptr, 0, nullptr, local, llen, domain, dlen);
    std::vector<char> out(static_cast<size_t>(need) + 1);
    int n = -1;
    expect(create_mailaddr(out.data(), need + 1, &n, local, llen, domain, dlen) == 0);
    expect(n == need && out[static_cast<size_t>(n)] == '\0');
    return std::string(out.data(), static_cast<size_t>(n));
}

// Connection memory for the property: blocks freed after each input.
std::vector<std::unique_ptr<char[]>> blocks;
void *connalloc(sasl_conn_t *, unsigned amount) {
    blocks.emplace_back(new char[amount]);
    return blocks.back().get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 4096) return 0;
    const int room = (data[0] | (data[1] << 8)) % 1024;
    const size_t rest = size - 3;
    const size_t split = rest * data[2] / 255;
    // Lengths of 0 mean "up to the NUL": an empty piece is "" then.
    std::vector<char> local(data + 3, data + 3 + split), domain(data + 3 + split, data + size);
    if (local.empty()) local.push_back('\0');
    if (domain.empty()) domain.push_back('\0');
    const int llen = static_cast<int>(split), dlen = static_cast<int>(rest - split);

    const std::string full = whole(local.data(), llen, domain.data(), dlen);
    // The local part as written: the whole address over an empty domain, less its "@".
    const std::string lp = whole(local.data(), llen, "", 0);
    expect(!lp.empty() && lp.back() == '@');
    const size_t lplen = lp.size() - 1;
    expect(full.compare(0, lplen + 1, lp) == 0);
    for (size_t i = 0; i < lplen; i++) {
        const unsigned char c = static_cast<unsigned char>(lp[i]);
        expect(c >= 0x20 && c <= 0x7e);
    }
    expect(full.size() == lplen + 1 + static_cast<size_t>(dlen));
    for (int i = 0; i < dlen; i++) {
        const char c = domain[static_cast<size_t>(i)];
        expect(full[lplen + 1 + static_cast<size_t>(i)] == ((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
    }

    std::unique_ptr<char[]> out(room ? new char[static_cast<size_t>(room)] : nullptr);
    int n = -1;
    const int r = create_mailaddr(out.get(), room, &n, local.data(), llen, domain.data(), dlen);
    expect(n >= 0 && (room == 0 ? n == 0 : n <= room - 1));
    if (room) expect(out[static_cast<size_t>(n)] == '\0' && full.compare(0, static_cast<size_t>(n), out.get(), static_cast<size_t>(n)) == 0);
    const bool fits = full.size() + 1 <= static_cast<size_t>(room);
    expect(fits ? (r == 0 && static_cast<size_t>(n) == full.size()) : r == static_cast<int>(full.size()));
    // No cut inside an escape: backslashes of the local part come in pairs.
    if (static_cast<size_t>(n) <= lplen) {
        size_t i = 0;
        while (i < static_cast<size_t>(n)) i += lp[i] == '\\' ? 2 : 1;
        expect(i == static_cast<size_t>(n));
    }

    // The property over a connection of its own.
    sasl_utils_t utils{};
    utils.connalloc = connalloc;
    sasl_auxprop_t props[2] = {{SASL_AUX_MAILADDR, 0, nullptr, {}}, {0, 0, nullptr, {}}};
    sasl_server_params_t sp{};
    sp.utils = &utils;
    sp.proplist = props;
    const std::string dom(domain.data(), strnlen(domain.data(), static_cast<size_t>(dlen)));
    sasl_auxprop_localmail(&sp, 0, local.data(), static_cast<unsigned>(llen), dom.data(),
                           static_cast<unsigned>(dom.size()));
    bool kept = llen > 0;
    for (int i = 0; i < llen; i++) {
        const unsigned char c = static_cast<unsigned char>(local[static_cast<size_t>(i)]);
        if (c < 0x20 || c > 0x7e) kept = false;
    }
    expect(mailaddr_keeps_all(local.data(), llen) == (kept || llen == 0));
    std::string want;
    if (kept && !dom.empty()) want = whole(local.data(), llen, dom.data(), static_cast<int>(dom.size()));
    const bool set = !want.empty() && want.size() < 512;
    expect(set == (props[0].data != nullptr));
    if (set) expect(props[0].len == want.size() + 1 && std::memcmp(props[0].data, want.c_str(), want.size() + 1) == 0);
    blocks.clear();
    return 0;
}
