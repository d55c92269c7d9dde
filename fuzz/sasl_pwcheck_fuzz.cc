// sasl_pwcheck_fuzz.cc - pwcheck server replies into the reply reader of
// the system password routine.
//
// The first byte picks which of the properties 1 to 8 the connection asks
// for (bit n: property n + 1); the rest, with the final NUL added, is the
// reply, in a heap block of exactly its size.  Whatever the bytes: the
// result is the reply's leading code (SASL_FAIL without one, or with one
// beyond an int); properties are
// filled only after a result of 0, each value then being bytes of the
// reply with a NUL added (its length counting it, at least 2, in the
// entry's four bytes exactly when it fits them); the error detail holds
// no control character.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sasl/sasl_internal.h"
#include "sasl/sasl_pwcheck.h"
#include "vorl/sasl/sasl.h"

namespace {

void expect(bool ok) {
    if (!ok) __builtin_trap();
}

const sasl_callback_t callbacks[] = {{SASL_CB_LIST_END, nullptr, nullptr}};

// The code a well-formed reply starts with, or SASL_FAIL.
int leading_code(const char *reply) {
    size_t at = reply[0] == '-' ? 1 : 0;
    const size_t digits = at;
    long long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(reply[at])); at++) {
        v = v * 10 + (reply[at] - '0');
        if (v > 2147483647LL) return SASL_FAIL;
    }
    if (at == digits) return SASL_FAIL;
    return static_cast<int>(reply[0] == '-' ? -v : v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    static bool started = sasl_server_init(callbacks, "fuzz") == SASL_OK;
    expect(started);
    sasl_conn_t *conn = nullptr;
    expect(sasl_server_new("smtp", "mx.example.org", nullptr, nullptr, nullptr, callbacks, 0, &conn) == SASL_OK);
    uint32_t ids[9];
    int n = 0;
    for (uint32_t id = 1; id <= 8; id++)
        if (data[0] & (1u << (id - 1))) ids[n++] = id;
    ids[n] = 0;
    expect(sasl_auxprop_request(conn, ids) == SASL_OK);

    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    auto reply = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(reply.get(), text.data(), text.size());
    reply[text.size()] = '\0';
    const int result = sasl_pwcheck_reply(&conn->utils, reply.get(), static_cast<unsigned>(text.size() + 1));
    expect(result == leading_code(reply.get()));

    for (const sasl_auxprop_t *e = sasl_auxprop_get(conn); e && e->id; e++) {
        if (!e->data) continue;
        expect(result == SASL_OK);
        expect(e->len >= 2 && e->data[e->len - 1] == '\0');
        expect((e->data == e->databuf) == (e->len <= sizeof e->databuf));
        expect(text.find(std::string(e->data, e->len - 1)) != std::string::npos);
    }
    for (const char *p = conn->errinfo.text; *p; p++) expect(static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f);
    sasl_dispose(&conn);
    return 0;
}
