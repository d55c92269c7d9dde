// encode_c_data.cc - data written as a C array initialiser.
//
// Interface: c_data_encoder (util/encdec_internal.h).
//
// Output: "static char NAME[] = {", lines that start with four blanks and
// hold entries of a blank and the byte's decimal value right-aligned in
// three columns, separated by ","; a line that would pass maxlen with the
// next entry is handed over ending with its comma; then "  };".  NAME is
// the run's file name cut before its first "." (the record's name is
// shortened in place), or "data".  Diagnostics: none.

#include <string>

#include "util/encdec_internal.h"

namespace vorl::encdec {
namespace {

constexpr std::string_view line_indent = "    ";

bool c_data_open(encode_call &c) {
    encdec_type *rec = c.rec;
    std::string name = encode_filename(rec);
    name = name.substr(0, name.find('.'));
    std::memcpy(rec->filename.body, name.data(), name.size());
    rec->filename.length = static_cast<int32_t>(name.size());
    rec->filename.body[name.size()] = '\0';
    std::string line = "static char ";
    line += name.empty() ? std::string("data") : name;
    line += "[] = {";
    rec->first = 0;
    return emit_line(c, line);
}

void append(bigvstring &buf, std::string_view text) {
    std::memcpy(buf.body + buf.length, text.data(), text.size());
    buf.length += static_cast<int32_t>(text.size());
}

bool add_entry(encode_call &c, unsigned char b) {
    bigvstring &buf = c.rec->buffer;
    if (buf.length > 0) {
        buf.body[buf.length++] = ',';
        if (buf.length + 5 > c.rec->maxlen && !emit_buffer(c, 0)) return false;
    }
    if (buf.length == 0) append(buf, line_indent);
    char entry[4] = {' ', ' ', ' ', static_cast<char>('0' + b % 10)};
    if (b >= 10) entry[2] = static_cast<char>('0' + b / 10 % 10);
    if (b >= 100) entry[1] = static_cast<char>('0' + b / 100);
    append(buf, {entry, 4});
    return true;
}

bool c_data_feed(encode_call &c, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!add_entry(c, p[i])) return false;
    return true;
}

void c_data_carry(encode_call &) {}

bool c_data_close(encode_call &c) {
    if (c.rec->buffer.length > 0 && !emit_buffer(c, 0)) return false;
    return emit_line(c, "  };");
}

}  // namespace

const encoder_ops c_data_encoder = {c_data_open, c_data_feed, c_data_feed, nullptr, c_data_carry,
                                    c_data_close};

}  // namespace vorl::encdec
