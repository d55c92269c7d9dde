// address_literal_fuzz.cc - arbitrary text as the host of the SMTP
// client's connection.
//
// The text is tried bracketed, as a domain literal.  The
// interface address is one no local interface holds, so a literal that
// passes the check fails at the bind and nothing leaves the machine.  The
// reply must be a listed one (a literal that is not one: no such host;
// anything else: try again later), no descriptor may be handed back, and
// the host text comes back lowered and cut to 251 characters.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vorl/util/strings.h"
#include "vorl/wkt.h"

namespace {

void try_host(const std::string &text) {
    vstring host, none, itf;
    initstring(&host, text.data(), static_cast<int32_t>(text.size()));
    initstring(&none, "", 0);
    initstring(&itf, "192.0.2.1", 9);
    static bigvstring why;
    biginitstring(&why, "", 0);
    vstring transport, application;
    int32_t scontext = 0, sd = 0;
    const int32_t reply =
        wkt_smtp_open(&scontext, &sd, &host, &none, &none, &itf, 1, &why, &transport, &application, 0, 25, 0);
    if (reply != 136 && reply != 216) __builtin_trap();
    if (sd >= 0 || scontext >= 0) __builtin_trap();
    if (host.length > 251 || why.length > BIGVSTRING_CAPACITY) __builtin_trap();
    for (int32_t i = 0; i < host.length; i++)
        if (isupper(static_cast<unsigned char>(host.body[i]))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    try_host("[" + text + "]");
    return 0;
}
