// dump.cc - debug dumps of byte texts, one line per 16 bytes.
//
// bigdump_string, hugedump_string and segdump_string hand the same dump of
// a bigvstring, a hugevstring or a pointer and length to the caller's line
// writer and stop at its first failure reply.  The layout (header, the
// numeric part in hexadecimal, octal or decimal, the character column and
// the offset) is described in vorl/util/debug.h.  Lines are bigvstrings,
// so an indentation wider than one is cut at its capacity.

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "util/vstring_impl.h"
#include "vorl/util/debug.h"
#include "vorl/util/number.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl {
namespace {

constexpr int32_t bytes_per_line = 16;

void put_blanks(bigvstring *line, int64_t n) {
    for (int64_t i = 0; i < n && line->length < BIGVSTRING_CAPACITY; ++i) bigcatchar(line, ' ');
}

void put_header(bigvstring *line, int64_t indent, int32_t block, int32_t length) {
    line->length = 0;
    put_blanks(line, indent);
    bigcatvstrings(line, "Block number ");
    bigcatinteger(line, block, 10, 0);
    bigcatvstrings(line, " (");
    bigcatunsigned(line, static_cast<uint32_t>(block), 16, 8);
    bigcatvstrings(line, "), ");
    bigcatinteger(line, length, 10, 0);
    bigcatvstrings(line, " (");
    bigcatunsigned(line, static_cast<uint32_t>(length), 16, 4);
    bigcatvstrings(line, ") bytes");
}

// The numeric part of a line whose n bytes (1 to 16) start at p: four groups
// of four bytes, the last group first, each read from its highest byte.
void put_numbers(bigvstring *line, const unsigned char *p, int32_t n, int32_t mode) {
    for (int32_t g = 3; g >= 0; --g) {
        const int32_t first = 4 * g;
        if (mode == 0) {
            for (int32_t b = first + 3; b >= first; --b) {
                if (b < n) bigcatunsigned(line, p[b], 16, 2);
                else bigcatvstrings(line, "  ");
            }
            bigcatchar(line, ' ');
            continue;
        }
        if (first + 4 > n) {
            bigcatchar(line, ' ');
        } else {
            uint32_t word = static_cast<uint32_t>(p[first]) | static_cast<uint32_t>(p[first + 1]) << 8 |
                            static_cast<uint32_t>(p[first + 2]) << 16 |
                            static_cast<uint32_t>(p[first + 3]) << 24;
            if (mode == 1) bigcatunsigned(line, word, 8, 11);
            else bigcatunsigned(line, word, 10, -11);
        }
        if (mode == 1) bigcatchar(line, ' ');
    }
}

void put_data_line(bigvstring *line, int64_t indent, const unsigned char *p, int32_t n,
                   int32_t offset, int32_t mode) {
    line->length = 0;
    put_blanks(line, indent);
    if (mode != 3) put_numbers(line, p, n, mode);
    bigcatchar(line, ' ');
    for (int32_t i = 0; i < bytes_per_line; ++i) {
        char c = ' ';
        if (i < n) c = (p[i] >= 32 && p[i] <= 126) ? static_cast<char>(p[i]) : '.';
        bigcatchar(line, c);
    }
    bigcatvstrings(line, "  ");
    bigcatunsigned(line, static_cast<uint32_t>(offset), 16, 4);
}

rp_replyval dump_bytes(const unsigned char *p, int32_t length, int32_t count, int32_t flags,
                       void *context1, dump_line_routine output_line) {
    if (output_line == nullptr) return RP_OK;
    if (p == nullptr || length < 0) length = 0;
    bigvstring line;
    int64_t indent;
    if (count < 0) {
        indent = -static_cast<int64_t>(count) - 1;
    } else {
        indent = count / 65536;
        put_header(&line, indent, count % 65536, length);
        if (rp_replyval r = output_line(context1, &line); rp_isbad(r)) return r;
        line.length = 0;
        if (rp_replyval r = output_line(context1, &line); rp_isbad(r)) return r;
    }
    const int32_t mode = static_cast<int32_t>(static_cast<uint32_t>(flags) % 4);
    for (int32_t at = 0; at < length; at += bytes_per_line) {
        put_data_line(&line, indent, p + at, std::min(bytes_per_line, length - at), at, mode);
        if (rp_replyval r = output_line(context1, &line); rp_isbad(r)) return r;
    }
    return RP_OK;
}

template <sized_string S>
rp_replyval dump_string(const S *st, int32_t count, int32_t flags, void *context1,
                        dump_line_routine output_line) {
    if (st == nullptr) return dump_bytes(nullptr, 0, count, flags, context1, output_line);
    return dump_bytes(reinterpret_cast<const unsigned char *>(st->body), text_length(*st), count,
                      flags, context1, output_line);
}

}  // namespace
}  // namespace vorl

extern "C" {

rp_replyval bigdump_string(const bigvstring *st, int32_t count, int32_t flags, void *context1,
                           dump_line_routine output_line) {
    return vorl::dump_string(st, count, flags, context1, output_line);
}

rp_replyval hugedump_string(const hugevstring *st, int32_t count, int32_t flags, void *context1,
                            dump_line_routine output_line) {
    return vorl::dump_string(st, count, flags, context1, output_line);
}

rp_replyval segdump_string(const char *st_ptr, int32_t st_length, int32_t count, int32_t flags,
                           void *context1, dump_line_routine output_line) {
    return vorl::dump_bytes(reinterpret_cast<const unsigned char *>(st_ptr), st_length, count,
                            flags, context1, output_line);
}

}  // extern "C"
