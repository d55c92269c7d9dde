// sasl_passwd_dialogue_fuzz.cc - random passwd output into the dialogue's
// prompt wait and message collection.
//
// The first byte picks the prompt table.  The rest is cut into counted
// pieces (a length byte, that many bytes; at most 64), each sent as one
// record of a sequenced-packet socket pair so that every piece is one read
// of the dialogue, as a program's separate writes would be; then the
// writing side is shut.  The wait gives 1 or 0 (never the read limit: the
// end is in sight); a found prompt leaves no message; a message fits its
// room, is what the program wrote up to where it was cut (with its line
// feeds and tabs blanked unless it filled the whole text buffer), and no
// descriptor is left over.  A NUL byte ends the text the dialogue looks at,
// so the comparison with what was written is made on inputs without one.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_pieces.h"
#include "sasl/sasl_system_passwd.h"

using vorl::fuzz::check;
using vorl::fuzz::open_descriptors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    const int table = data[0] % 5 + 1;
    vorl::fuzz::ByteReader in{data + 1, size - 1};
    const int before = open_descriptors();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    std::string written;
    // Never more than the socket holds unread: at most 64 pieces, none
    // sent once it would wait.
    for (int pieces = 0; in.n > 0 && pieces < 64; ++pieces) {
        const std::string piece = in.text(255);
        if (piece.empty()) continue;
        if (send(sv[1], piece.data(), piece.size(), MSG_DONTWAIT) != static_cast<ssize_t>(piece.size())) break;
        written += piece;
    }
    shutdown(sv[1], SHUT_WR);

    char message[600];
    std::memset(message, 0x55, sizeof message);
    const int r = passwd_dialogue_read(sv[0], table, message, sizeof message);
    check(r == 0 || r == 1);
    const size_t len = strnlen(message, sizeof message);
    check(len < 512);
    if (r == 1) check(len == 0);
    // Without NUL bytes the text the dialogue saw is what was written.
    if (written.find('\0') != std::string::npos) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    const std::string &seen = written;
    check(len <= seen.size());
    for (size_t i = 0; i < len; ++i) {
        const char c = seen[i];
        if (len == 511) check(message[i] == c);
        else check(message[i] == c || (message[i] == ' ' && (c == '\n' || c == '\t')));
        if (len < 511) check(message[i] != '\n' && message[i] != '\t');
    }
    close(sv[0]);
    close(sv[1]);
    check(open_descriptors() == before);
    return 0;
}
