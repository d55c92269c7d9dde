// decode_binhex.cc - the BinHex 4.0 decoder: the six-bit characters and the
// run-length coding.  The byte stream that results (header, forks and
// their checksums) is left to the content conversion.
//
// Interface: decode_binhex (util/encdec_internal.h).  The run's first is 2
// while the banner is awaited, 1 while the start colon is, then 0 in the
// data and -1 right after a run marker.  A line that starts with "(This
// file must be converted" (any case), as every writer's banner does,
// moves on to the colon and is not decoded; so does a line of exactly 64
// characters that starts with a double quote, which is then searched for
// the colon too.  In the data,
// characters outside the alphabet are ignored and ":" ends it: a group of
// 2 or 3 characters then writes 1 or 2 bytes.  The run-length stage
// writes every byte but 0x90 and remembers it in ck_sum; 0x90 is a marker
// whose next byte is a count: 0 a literal 0x90, n the remembered byte n
// times in all.
//
// Diagnostics: none; no input is an error.

#include <algorithm>
#include <array>

#include "util/decode_internal.h"

namespace vorl::encdec {
namespace {

constexpr std::string_view banner = "(This file must be converted with BinHex 4.0)";
// Writers word the rest of the banner their own way ("(This file must be
// converted; you knew that already.)"): its opening words are the mark.
constexpr size_t banner_prefix = 28;
constexpr signed char END = -2, IGNORED = -3;
constexpr int MARKER = 0x90;

constexpr std::array<signed char, 256> make_binhex_decoding() {
    constexpr std::string_view alphabet =
        "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    std::array<signed char, 256> t{};
    t.fill(IGNORED);
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    t[':'] = END;
    return t;
}

constexpr std::array<signed char, 256> binhex_decoding = make_binhex_decoding();
static_assert(binhex_decoding['!'] == 0 && binhex_decoding['r'] == 63 && binhex_decoding['7'] == IGNORED);

// The run-length stage between the six-bit layer and the byte sink.
void unpack(encdec_type *rec, byte_stage &out, unsigned char b) {
    if (rec->first == -1) {
        rec->first = 0;
        if (b == 0) {
            rec->ck_sum = MARKER;
            out.put(MARKER);
        } else {
            for (int i = 1; i < b; ++i) out.put(static_cast<unsigned char>(rec->ck_sum));
        }
    } else if (b == MARKER) {
        rec->first = -1;
    } else {
        rec->ck_sum = b;
        out.put(b);
    }
}

// Where decoding starts in a line before the data: npos while the framing
// is still awaited.
size_t data_start(encdec_type *rec, std::string_view line) {
    if (rec->first == 2) {
        if (starts_with_nocase(line, banner.substr(0, banner_prefix))) {
            rec->first = 1;
            return std::string_view::npos;
        }
        if (line.size() != 64 || line[0] != '"') return std::string_view::npos;
        rec->first = 1;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return colon;
    rec->first = 0;
    return colon + 1;
}

}  // namespace

void decode_binhex(const decode_call &c) {
    encdec_type *rec = c.rec;
    std::string_view line = input_of(c);
    if (rec->first > 0) {
        size_t start = data_start(rec, line);
        if (start == std::string_view::npos) return;
        line.remove_prefix(start);
    }
    byte_stage out(c);
    char raw[4];
    int n = 0;
    uint32_t acc = 0;
    auto step = [&](char ch) {
        signed char v = binhex_decoding[static_cast<unsigned char>(ch)];
        if (v == END) {
            acc <<= 6 * (4 - n);
            for (int i = 0; i < n - 1; ++i) unpack(rec, out, static_cast<unsigned char>(acc >> (16 - 8 * i)));
            rec->finished = 1;
            return false;
        }
        if (v < 0) return true;
        raw[n++] = ch;
        acc = acc << 6 | static_cast<uint32_t>(v);
        if (n == 4) {
            for (int shift = 16; shift >= 0; shift -= 8) unpack(rec, out, static_cast<unsigned char>(acc >> shift));
            n = 0;
            acc = 0;
        }
        return true;
    };
    std::string_view carried(rec->overflow.body, static_cast<size_t>(std::clamp<int32_t>(rec->overflow.length, 0, 3)));
    bool more = true;
    for (size_t i = 0; more && i < carried.size(); ++i) more = step(carried[i]);
    for (size_t i = 0; more && i < line.size(); ++i) more = step(line[i]);
    if (c.last || rec->finished != 0) return out.flush(0);
    out.drain();
    carry_group(rec, raw, n);
}

}  // namespace vorl::encdec
