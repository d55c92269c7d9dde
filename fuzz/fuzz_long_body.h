// fuzz_long_body.h - long lines and known bodies for the MIME fuzz
// targets.
//
// A marker "<<N*c>>" in an input stands for N bytes c, N taken into 8,191
// to 100,000 (at most four markers an input), so that inputs within the
// fuzzer's length limit reach lines longer than the line buffer.
//
// An input that begins with "@body E" is a body: the target builds a
// message of two parts around it, the first holding the body in the
// transfer encoding E (7 and 8: as it stands; q: quoted-printable with
// every line kept whole; b: base64 in lines of 76; B: base64 in one
// line), the second the line "after"; written here, not by the library.
// The body's bytes are tamed so that the message stays what was built: no
// "-" (no line of it is a boundary), control bytes other than LF and TAB
// as ".", and a last byte that is neither a line end nor a blank (the
// MIME rule takes a blank last line for the boundary's).  The target
// checks that the body comes out whole.
#ifndef VORL_FUZZ_FUZZ_LONG_BODY_H
#define VORL_FUZZ_FUZZ_LONG_BODY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorl/mime/chunk.h"
#include "vorl/mime/describe.h"
#include "vorl/util/encodings.h"

namespace vorl::fuzz {

inline constexpr size_t long_line_min = 8191;
inline constexpr size_t long_line_max = 100000;

// The input with its markers expanded.
inline std::string expand_markers(const uint8_t *data, size_t size) {
    std::string out;
    int markers = 0;
    for (size_t i = 0; i < size;) {
        size_t j = i + 2, n = 0, digits = 0;
        const bool opens = markers < 4 && i + 1 < size && data[i] == '<' && data[i + 1] == '<';
        while (opens && j < size && digits < 6 && data[j] >= '0' && data[j] <= '9') {
            n = n * 10 + (data[j++] - '0');
            ++digits;
        }
        if (!opens || digits == 0 || j + 3 >= size || data[j] != '*' || data[j + 2] != '>' || data[j + 3] != '>') {
            out += static_cast<char>(data[i++]);
            continue;
        }
        if (n < long_line_min || n > long_line_max) n = long_line_min + n % (long_line_max - long_line_min + 1);
        out.append(n, static_cast<char>(data[j + 1]));
        ++markers;
        i = j + 4;
    }
    return out;
}

struct built_message {
    char encoding = 0;     // 0: the input is no body
    std::string body;      // the body as built
    std::string written;   // the body as written in the message
    std::string text;      // the whole message
};

inline std::string qp_whole_lines(const std::string &body) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        const bool last = i + 1 == body.size() || body[i + 1] == '\n';
        if (c == '\n' || (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
            out += static_cast<char>(c);
        } else {
            out += '=';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

inline std::string base64_of(const std::string &bytes, size_t width) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t column = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        for (size_t k = 0; k < 4; ++k) {
            if (width && column == width) {
                out += '\n';
                column = 0;
            }
            out += i + k <= bytes.size() || k < 2 ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
            ++column;
        }
    }
    return out;
}

inline char body_byte(unsigned char c) {
    if (c == '-') return '_';
    if ((c < 32 && c != '\n' && c != '\t') || c == 127) return '.';
    return static_cast<char>(c);
}

// The message around a body, when the input is one.
inline built_message build_message(const std::string &input) {
    built_message m;
    const std::string tag = "@body ";
    if (input.size() < tag.size() + 1 || input.compare(0, tag.size(), tag) != 0) return m;
    const char e = input[tag.size()];
    const char *label = e == '7' ? "7bit" : e == '8' ? "8bit" : e == 'q' ? "quoted-printable"
                        : e == 'b' || e == 'B'  ? "base64"
                                                : nullptr;
    if (label == nullptr) return m;
    m.encoding = e;
    for (size_t i = tag.size() + 1; i < input.size(); ++i) m.body += body_byte(static_cast<unsigned char>(input[i]));
    if (m.body.empty() || m.body.back() == '\n' || m.body.back() == ' ' || m.body.back() == '\t') m.body += 'z';
    m.written = e == 'q' ? qp_whole_lines(m.body) : e == 'b' ? base64_of(m.body, 76) : e == 'B' ? base64_of(m.body, 0)
                                                                                      : m.body;
    m.text = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"=_b\"\n\n--=_b\n"
             "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: " +
             std::string(label) + "\n\n" + m.written + "\n--=_b\nContent-Type: text/plain\n\nafter\n--=_b--\n";
    return m;
}

// Appends a line as the walk hands it over: a line of flag 0 that filled
// the buffer has no room for its LF, which is added here.
inline void join_line(std::string *text, const char *bytes, int32_t n, da_flags flags) {
    text->append(bytes, static_cast<size_t>(n));
    if (flags == 0 && (n == 0 || bytes[n - 1] != '\n')) *text += '\n';
}

// The first part's lines as the walk hands them over, joined: the body as
// written with a line end, a quoted-printable part's last line marked soft.
inline std::string walk_lines(const built_message &m) { return m.written + (m.encoding == 'q' ? "=\n" : "\n"); }

// The first part's text decoded, joined: a coded part's last line keeps no
// line end (the boundary's), a plain part's has one.
inline std::string decoded_text(const built_message &m) {
    return m.encoding == '7' || m.encoding == '8' ? m.body + "\n" : m.body;
}

// A description's text lines, joined (a line that a break ends with LF).
inline std::string description_text(const da_describe *d) {
    std::string text;
    da_chunk *chunk = d->first_chunk_ptr;
    int32_t position = 4;
    bigvstring line;
    da_flags flags;
    while (chunk != nullptr && da_read_line(&chunk, &position, &line, &flags)) {
        text.append(line.body, static_cast<size_t>(line.length));
        if (flags == 0) text += '\n';
    }
    return text;
}

// The longest line of a text.
inline size_t longest_line(const std::string &text) {
    size_t longest = 0, start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '\n') {
            if (i - start > longest) longest = i - start;
            start = i + 1;
        }
    return longest;
}

}  // namespace vorl::fuzz

#endif
