// wkt_inet.cc - IPv4 addresses to and from their dotted text.
//
// wkt_inet_addr reads up to four decimal numbers separated by dots, each
// optionally signed and after optional white space, and keeps the low 8
// bits of each; numbers not given count as 0 and reading stops at the
// first field without digits.  The first number goes into the first byte
// in memory (network order).  No check is made: "255.255.255.255" gives
// the all-ones value, which callers take as invalid, as they take a null
// text.  wkt_inet_ntoa writes the four bytes, first in memory first, as
// "%d.%d.%d.%d" into the caller's buffer of 16 bytes and returns it.
//
// Interface (vorl/wkt_socket.h): wkt_inet_addr, wkt_inet_ntoa.
// Diagnostics: none.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "vorl/wkt_socket.h"

in_addr_t wkt_inet_addr(const char *text) {
    if (text == nullptr) return INADDR_NONE;
    unsigned char bytes[4] = {0, 0, 0, 0};
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        while (isspace(static_cast<unsigned char>(*p))) ++p;
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        if (!isdigit(static_cast<unsigned char>(*p))) break;
        unsigned value = 0;
        for (; isdigit(static_cast<unsigned char>(*p)); ++p) value = (value * 10 + (*p - '0')) & 0xff;
        bytes[i] = static_cast<unsigned char>(negative ? 0u - value : value);
        if (*p != '.') break;
        ++p;
    }
    in_addr_t address;
    memcpy(&address, bytes, sizeof address);
    return address;
}

char *wkt_inet_ntoa(struct in_addr address, char *buffer) {
    unsigned char b[4];
    memcpy(b, &address.s_addr, sizeof b);
    snprintf(buffer, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buffer;
}
