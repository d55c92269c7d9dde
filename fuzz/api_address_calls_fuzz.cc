// api_address_calls_fuzz.cc - random address lists through the
// interface's address calls that need no configuration: parsing a list
// with a default host, fetching every address and property of the
// handle, the bare-address check and local-part quoting.
//
// Input: a control byte (low 6 bits: the check's capacity, 0 to 63, or
// with bit 6 the full 8192; bit 7: the host is empty), a host length
// byte (modulo 40) and that many bytes of host, then the address text.
// Every input and output lives in a heap block of exactly its size, so a
// read or write beyond it shows.
//
// Properties: the parse answers VORL__OK; the count is the number of
// indexes from 1 that give an address, index 0 and count + 1 give
// VORL__NO; properties 1, 2, 4, 5, 6, 7 answer VORL__OK or VORL__STRTRU
// (cut to the caller's capacity) and 3 or 8 VORL__BAD; property 1 of a
// mailbox is the check's piece of it when the check fits the list; the check
// answers VORL__OK (at most 252 characters and the capacity), VORL__NO
// (buffer untouched) or VORL__STRTRUERR (untouched, or cut to the
// capacity); quoting gives
// the text back or the text quoted.  No crash, no leak.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorl/api/address.h"
#include "vorl/status.h"

namespace {

constexpr int kFull = 8192;
constexpr int kMaxCount = 64;  // addresses fetched one by one

void fail(const char *what) {
    fprintf(stderr, "property broken: %s\n", what);
    abort();
}

// A heap copy of exactly the bytes given (one byte when empty, unread).
std::unique_ptr<char[]> exact(const uint8_t *data, size_t n) {
    std::unique_ptr<char[]> p(new char[std::max<size_t>(n, 1)]);
    if (n > 0) memcpy(p.get(), data, n);
    return p;
}

// One property into a buffer of cap characters and its NUL.
int32_t fetch(VORL_address_list h, int index, int property, int cap, std::string *out) {
    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(cap) + 1]);
    int n = cap;
    const int32_t status = property == 0 ? VORLaddressGet(h, index, buf.get(), &n)
                                         : VORLaddressGetProperty(h, index, property, buf.get(), &n);
    if (status == VORL__OK || status == VORL__STRTRU) {
        if (n < 0 || n > cap || n > 252 || buf[static_cast<size_t>(n)] != '\0') fail("delivered length");
        out->assign(buf.get(), static_cast<size_t>(n));
    }
    return status;
}

void quote_round(const std::string &text) {
    if (text.size() > 252) return;
    std::unique_ptr<char[]> buf(new char[600]);
    memcpy(buf.get(), text.data(), text.size());
    buf[text.size()] = '\0';
    int n = 599;
    if (VORLquoteaddress(buf.get(), &n) != VORL__OK) fail("quoting a short text");
    const std::string out(buf.get(), static_cast<size_t>(n));
    const std::string plain = text.substr(0, strnlen(text.c_str(), text.size()));
    if (out != plain && (out.size() < 2 || out.front() != '"' || out.back() != '"')) fail("quoted form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t control = data[0];
    const size_t host_n = std::min<size_t>(data[1] % 40, size - 2);
    const uint8_t *host = data + 2;
    const uint8_t *text = host + host_n;
    const size_t text_n = std::min<size_t>(size - 2 - host_n, 16384);
    auto host_copy = exact(host, (control & 0x80) ? 0 : host_n);
    const int host_len = (control & 0x80) ? 0 : static_cast<int>(host_n);
    auto text_copy = exact(text, text_n);

    VORL_address_list h = nullptr;
    int count = -1;
    if (VORLaddressParseList2(&h, &count, text_copy.get(), static_cast<int>(text_n), host_copy.get(), host_len) !=
        VORL__OK)
        fail("parse answer");
    if (count < 0 || (h == nullptr && count != 0)) fail("count");
    std::string s;
    if (VORLaddressGet(h, 0, nullptr, nullptr) != VORL__NO) fail("index 0");
    if (fetch(h, count + 1, 0, 252, &s) != VORL__NO) fail("index past the count");
    std::vector<std::string> addresses;
    for (int k = 1; k <= std::min(count, kMaxCount); ++k) {
        if (fetch(h, k, 0, 252, &s) != VORL__OK) fail("address within the count");
        for (int p : {1, 2, 4, 5, 6, 7}) {
            if (fetch(h, k, p, 252, &s) != VORL__OK) fail("property");
            if (p == 1) addresses.push_back(s);
            // The same into a capacity of 0 to 6: cut, and told so.
            const size_t cap = static_cast<size_t>(k % 7);
            std::string cut;
            const int32_t expected = s.size() <= cap ? VORL__OK : VORL__STRTRU;
            if (fetch(h, k, p, static_cast<int>(cap), &cut) != expected || cut != s.substr(0, cap))
                fail("cut property");
        }
        for (int p : {3, 8, -1})
            if (fetch(h, k, p, 252, &s) != VORL__BAD) fail("unknown property");
    }
    VORLaddressDispose(h);

    // The check on a buffer holding the text, of the capacity asked.
    const int capacity = (control & 0x40) ? kFull : control & 0x3f;
    const size_t room = std::max<size_t>(text_n, static_cast<size_t>(capacity) + 1);
    std::unique_ptr<char[]> buf(new char[room]);
    if (text_n > 0) memcpy(buf.get(), text, text_n);
    int n = static_cast<int>(text_n);
    const int32_t st = VORLaddressCheck(buf.get(), &n, capacity, host_copy.get(), host_len);
    const bool unchanged = n == static_cast<int>(text_n) && (text_n == 0 || memcmp(buf.get(), text, text_n) == 0);
    if (st == VORL__NO) {
        if (!unchanged) fail("refused check changed the buffer");
    } else if (st == VORL__STRTRUERR) {
        // Past 252 characters: untouched; past the capacity: cut to it.
        if (!unchanged && n != capacity) fail("refused check's length");
    } else if (st == VORL__OK) {
        if (n < 0 || n > capacity || n > 252) fail("check length");
        if (st == VORL__OK && count <= kMaxCount) {
            std::string expected;
            for (const std::string &a : addresses)
                if (!a.empty()) expected += (expected.empty() ? "" : ",") + a;
            if (std::string(buf.get(), static_cast<size_t>(n)) != expected) fail("check's addresses");
        }
    } else {
        fail("check answer");
    }

    quote_round(std::string(reinterpret_cast<const char *>(text), std::min<size_t>(text_n, 300)));
    return 0;
}
