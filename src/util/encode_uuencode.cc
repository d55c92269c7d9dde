// encode_uuencode.cc - uuencode and its PATHWORKS form.
//
// Interface: uuencode_encoder, pathworks_encoder (util/encdec_internal.h).
//
// Output: the line "begin 600 NAME" ("file" when the run has no name),
// then one line per 45 bytes: the count character and fifteen groups of
// four characters (three bytes, most significant 6 bits first, value v as
// the character v + 32 and 0 as the grave accent), a shorter last line,
// and the lines "`" and "end".  PATHWORKS puts three empty lines and the
// attachment marker line before the begin line.  The lines are built
// whole; maxlen plays no part.  Diagnostics: none.

#include <string>

#include "util/encdec_internal.h"

namespace vorl::encdec {
namespace {

constexpr int32_t line_bytes = 45;

char uu_enc(uint32_t v) { return v == 0 ? '`' : static_cast<char>(v + 32); }

bool begin_line(encode_call &c) {
    std::string name = encode_filename(c.rec);
    std::string line = "begin 600 " + (name.empty() ? std::string("file") : name);
    c.rec->first = 0;
    return emit_line(c, line);
}

bool uu_open(encode_call &c) { return begin_line(c); }

bool pathworks_open(encode_call &c) {
    for (int i = 0; i < 3; ++i)
        if (!emit_line(c, "")) return false;
    std::string name = encode_filename(c.rec);
    std::string marker = "\x02\x02\x02+++Binary Attachment: " + (name.empty() ? std::string("file.name") : name);
    return emit_line(c, marker) && begin_line(c);
}

// One data line of k bytes (1 to 45) from the collected group.
bool data_line(encode_call &c) {
    int32_t k = c.count;
    for (int32_t i = k; i < k + 2 && i < line_bytes + 3; ++i) c.group[i] = 0;
    bigvstring &buf = c.rec->buffer;
    char *out = buf.body;
    *out++ = uu_enc(static_cast<uint32_t>(k));
    for (int32_t i = 0; i < k; i += 3) {
        uint32_t v = (uint32_t{c.group[i]} << 16) | (uint32_t{c.group[i + 1]} << 8) | c.group[i + 2];
        for (int s = 18; s >= 0; s -= 6) *out++ = uu_enc((v >> s) & 63);
    }
    buf.length = static_cast<int32_t>(out - buf.body);
    c.count = 0;
    return emit_buffer(c, 0);
}

bool uu_feed(encode_call &c, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        c.group[c.count++] = p[i];
        if (c.count == line_bytes && !data_line(c)) return false;
    }
    return true;
}

void uu_carry(encode_call &c) { carry_bytes(c, c.group, c.count); }

bool uu_close(encode_call &c) {
    if (c.count > 0 && !data_line(c)) return false;
    return emit_line(c, "`") && emit_line(c, "end");
}

}  // namespace

const encoder_ops uuencode_encoder = {uu_open, uu_feed, uu_feed, nullptr, uu_carry, uu_close};
const encoder_ops pathworks_encoder = {pathworks_open, uu_feed, uu_feed, nullptr, uu_carry, uu_close};

}  // namespace vorl::encdec
