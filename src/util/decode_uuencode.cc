// decode_uuencode.cc - the uuencode decoder (also for the PATHWORKS form,
// whose marker lines before the begin line are simply skipped).
//
// Interface: decode_uuencode (util/encdec_internal.h).  The run's first is
// 2 while the begin line is awaited and 0 in the data.  Lines before a
// line starting "begin " (any case) are ignored; the begin line gives the
// run's filename: after "begin" and its blanks the mode field is skipped
// up to the next blank, whatever its width, and the rest of the line, as
// a bare name without any directory part, is the name ("file" means no
// name).  Each data line starts with its byte count n ((character - 32)
// mod 64) and yields exactly n bytes from groups of four characters,
// missing characters read as value 0.  A line of count 0, a line starting
// "end" (except a full data line of 37 bytes, whose count "E" may be
// followed by "ND") or any data line of the last call ends the data
// (eol 0).
//
// Diagnostics: none; no input is an error.

#include "util/decode_internal.h"

namespace vorl::encdec {
namespace {

int uu_dec(unsigned char ch) { return (ch - 32) & 63; }

// The end line.  A data line of 37 bytes has the count "E" and may go on
// "ND"; at its full length of 51 characters it is data.
bool is_end_line(std::string_view line) {
    return starts_with_nocase(line, "end") && !(line.size() >= 51 && line.substr(0, 3) == "END");
}

// The name of a begin line: after "begin", its blanks, the mode field and
// the blanks behind it.
void take_begin_name(encdec_type *rec, std::string_view line) {
    size_t pos = line.find_first_not_of(' ', 5);
    if (pos != std::string_view::npos) pos = line.find(' ', pos);
    if (pos != std::string_view::npos) pos = line.find_first_not_of(' ', pos);
    set_decoded_filename(&rec->filename, pos == std::string_view::npos ? std::string_view{} : line.substr(pos));
    if (std::string_view(rec->filename.body, static_cast<size_t>(rec->filename.length)) == "file") {
        rec->filename.length = 0;
        rec->filename.body[0] = '\0';
    }
}

// The n bytes of one data line, whose characters after the count are data.
void decode_line(byte_stage &out, std::string_view data, int n) {
    auto value = [&](size_t i) { return i < data.size() ? uu_dec(static_cast<unsigned char>(data[i])) : 0; };
    for (size_t i = 0; n > 0; i += 4) {
        uint32_t v = static_cast<uint32_t>(value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3));
        for (int shift = 16; shift >= 0 && n > 0; shift -= 8, --n) out.put(static_cast<unsigned char>(v >> shift));
    }
}

}  // namespace

void decode_uuencode(const decode_call &c) {
    encdec_type *rec = c.rec;
    std::string_view line = input_of(c);
    if (line.empty() && !c.last) return;
    if (rec->first != 0) {
        if (starts_with_nocase(line, "begin ")) {
            take_begin_name(rec, line);
            rec->first = 0;
        }
        return;
    }
    byte_stage out(c);
    int n = 0;
    if (!line.empty() && !is_end_line(line)) {
        n = uu_dec(static_cast<unsigned char>(line[0]));
        decode_line(out, line.substr(1), n);
    }
    if (n == 0 || c.last) {
        rec->finished = 1;
        out.flush(0);
    }
}

}  // namespace vorl::encdec
