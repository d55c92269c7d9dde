// directory_fuzz.cc - the directory lookups' readers of outside input.
//
// The first byte picks the reader; the rest is the input:
//   0, 1  server bytes answering queries (normal and OSU field parser,
//         fields asked for by name): the response reader, the acceptance
//         of codes and the reduction to entries
//   2     the same with the return list "all" and, by the second byte,
//         with field parsing on or off
//   3     server bytes answering siteinfo (and the "fields" second pass)
//   4     server bytes answering a login: the challenge read, passed
//         through the cipher and answered
//   5     text to decode and decrypt
//   6, 7  a converted address and a subaddress (the second byte splits
//         them) for the directory channel's subaddress re-insertion,
//         checked against a plain model of the rebuilding (a separator
//         and "*" become the separator and the subaddress, "**" a literal
//         "*"), cut at the capacity of a vstring
// Server bytes reach the client over a socket pair whose other end is
// written and closed before the client reads, so nothing waits.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorl/ccso/ph.h"
#include "vorl/directory/directory.h"
#include "vorl/util/strings.h"

namespace {

// A context reading the given bytes; null when no socket pair is had.
PH_context *server_bytes(const uint8_t *data, size_t size, bool osu, int &other) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fds[1], data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    other = fds[1];
    PH_context *qi = static_cast<PH_context *>(calloc(1, sizeof(PH_context)));
    qi->ph_sd = fds[0];
    qi->ph_maxbuflen = PH_BUFFER_SIZE - 1;
    qi->ph_timeout.tv_sec = 1;
    const char *names[] = {"alias", "name", "department", "email", "email"};
    struct {
        char *dst;
        int32_t *len;
    } slots[] = {{qi->ph_alias, &qi->ph_aliaslen},
                 {qi->ph_name, &qi->ph_namelen},
                 {qi->ph_dept, &qi->ph_deptlen},
                 {qi->ph_email, &qi->ph_emaillen},
                 {qi->ph_pubemail, &qi->ph_pubemaillen}};
    for (int i = 0; i < 5; ++i) {
        strcpy(slots[i].dst, names[i]);
        *slots[i].len = static_cast<int32_t>(strlen(names[i]));
    }
    qi->ph_parser = osu ? ph_osu_parser : ph_normal_parser;
    return qi;
}

void check_lines(const PH_line_data *l, int32_t lines) {
    int32_t n = 0;
    for (; l != nullptr; l = l->next) {
        ++n;
        if (l->pos < 0 || l->pos > PH_LINE_TEXT_MAX || l->line[l->pos] != '\0') __builtin_trap();
        if (l->data != nullptr && static_cast<int32_t>(strlen(l->data)) != l->datalen) __builtin_trap();
        if (l->next != nullptr && l->next->prev != l) __builtin_trap();
    }
    if (n != lines) __builtin_trap();
}

void queries(PH_context *qi, const char *retrn, boolean parse) {
    for (int i = 0; i < 3; ++i) {
        int32_t lines = -1;
        PH_line_data *l = ph_query(qi, "x", retrn, &lines, parse);
        check_lines(l, lines);
        ph_dispose_lines(l);
        if (qi->ph_status.vms_status == PH_SERVERDOWN) break;
    }
}

bool separator(char c) { return c == '+' || c == '/' || c == '='; }

// The rebuilding written out as a second pass over the text: without a
// configuration the separators are "+", "/" and "=".
std::string model(const std::string &addr, const std::string &sub) {
    if (sub.empty()) return addr;
    std::string out;
    for (size_t i = 0; i < addr.size(); ++i) {
        const char c = addr[i];
        if (separator(c) && i + 1 < addr.size() && addr[i + 1] == '*') {
            out += c;
            if (i + 2 < addr.size() && addr[i + 2] == '*') {
                out += '*';
                i += 2;
            } else {
                out += sub;
                i += 1;
            }
            continue;
        }
        out += c;
    }
    return out;
}

// Re-inserts a random subaddress into a random address.
void subaddress(const uint8_t *data, size_t size) {
    if (size < 1) return;
    const size_t split = std::min<size_t>(data[0], size - 1);
    std::string addr(reinterpret_cast<const char *>(data + 1), split);
    std::string sub(reinterpret_cast<const char *>(data + 1 + split), size - 1 - split);
    if (addr.size() > VSTRING_CAPACITY) addr.resize(VSTRING_CAPACITY);
    if (sub.size() > VSTRING_CAPACITY) sub.resize(VSTRING_CAPACITY);
    vstring a, s;
    initstring(&a, addr.data(), static_cast<int32_t>(addr.size()));
    initstring(&s, sub.data(), static_cast<int32_t>(sub.size()));
    dir_handle_subaddress(&a, &s);
    if (a.length < 0 || a.length > VSTRING_CAPACITY) __builtin_trap();
    std::string expected = model(addr, sub);
    if (expected.size() > VSTRING_CAPACITY) expected.resize(VSTRING_CAPACITY);
    if (std::string(a.body, static_cast<size_t>(a.length)) != expected) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int op = data[0] % 8;
    ++data;
    --size;
    if (op >= 6) {
        subaddress(data, size);
        return 0;
    }
    if (op == 5) {
        const std::string text(reinterpret_cast<const char *>(data), size);
        char to[64];
        const int32_t n = decode(to, text.c_str());
        if (n < 0 || n > 63) __builtin_trap();
        PH_cipher state;
        if (ph_cipher_start(&state, "secret1") != PH_SUCCES) __builtin_trap();
        unsigned char back[64];
        if (ph_cipher_decrypt(&state, back, sizeof back, text.c_str()) != n) __builtin_trap();
        ph_cipher_wipe(&state);
        return 0;
    }
    boolean parse = TRUE;
    if (op == 2 && size > 0) {
        parse = data[0] & 1;
        ++data;
        --size;
    }
    int other = -1;
    PH_context *qi = server_bytes(data, size, op == 1, other);
    if (qi == nullptr) return 0;
    switch (op) {
        case 0:
        case 1: queries(qi, "name department email", TRUE); break;
        case 2: queries(qi, "all", parse); break;
        case 3:
            ph_siteinfo(qi);
            if (strlen(qi->ph_mailfield) != static_cast<size_t>(qi->ph_mailfieldlen) ||
                strlen(qi->ph_maildomain) != static_cast<size_t>(qi->ph_maildomainlen))
                __builtin_trap();
            break;
        default: {
            const int32_t st = ph_login(qi, "jdoe", "secret1");
            if (st != PH_SUCCES && st != PH_LOGINFAIL) __builtin_trap();
            if (st == PH_SUCCES) ph_change(qi, "jdoe", "a@b", "newpw1");
            break;
        }
    }
    ph_close(qi);
    close(other);
    return 0;
}
