// format.cc - the bounded formatter.
//
// vstrprintf turns a format string and its arguments into text inside a
// buffer whose size the caller gives, and the wrappers point it at a plain
// buffer, an offset or a moving pointer into one, or the body of a counted
// string.  The directive set and the results are described in
// vorl/util/format.h.
//
// Every character goes through one writer that knows where the usable part
// of the buffer ends (one byte before its end, kept for the NUL): a pad run,
// a converted text or a literal that does not fit is written as far as it
// fits and formatting stops there with the result -1.  The NUL is stored on
// every path that was given a buffer of at least one byte; a refused call
// writes nothing.  The formatter allocates nothing and leaves errno alone.

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstdint>

#include "vorl/util/format.h"
#include "vorl/util/strings.h"

namespace {

// The text that stands in for a null text pointer.
constexpr char kNullText[] = "(null)";
constexpr size_t kNullTextLength = sizeof(kNullText) - 1;

// The two decimal digits of 0..99, for converting two digits per division.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Room for any 64-bit value in octal (22 digits) with a sign.
constexpr size_t kNumberRoom = 24;

// Room for any double in fixed point with six decimals: 309 integer digits,
// sign, point and decimals.
constexpr size_t kRealRoom = 330;

// Copies n bytes; runs of up to 16 bytes (nearly every field of a log
// line) are moved with fixed-size overlapping moves instead of a call.
inline void copy_bytes(char *d, const char *s, size_t n) {
    if (n >= 8 && n <= 16) {
        memcpy(d, s, 8);
        memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        memcpy(d, s, 4);
        memcpy(d + n - 4, s + n - 4, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    } else {
        memcpy(d, s, n);
    }
}

// The writer over the usable part of the caller's buffer.
struct Out {
    char *pos;
    char *end;  // one past the last character that may be written
    bool cut = false;

    size_t room() const { return static_cast<size_t>(end - pos); }

    bool put(const char *s, size_t n) {
        if (n > room()) {
            n = room();
            cut = true;
        }
        copy_bytes(pos, s, n);
        pos += n;
        return !cut;
    }

    bool fill(char c, size_t n) {
        if (n > room()) {
            n = room();
            cut = true;
        }
        memset(pos, c, n);
        pos += n;
        return !cut;
    }
};

// One parsed directive.
struct Spec {
    bool left = false;
    bool zero = false;
    bool wide = false;  // the "l" qualifier
    size_t width = 0;
};

// Writes a converted text with its padding.
bool field(Out &out, const Spec &spec, const char *text, size_t n) {
    size_t pad = spec.width > n ? spec.width - n : 0;
    char padc = spec.zero ? '0' : ' ';
    if (spec.left) return out.put(text, n) && out.fill(padc, pad);
    return out.fill(padc, pad) && out.put(text, n);
}

// Converts v in base 8, 10 or 16 into the end of buf; returns the first digit.
char *convert_unsigned(uint64_t v, unsigned base, bool upper, char *end) {
    char *p = end;
    if (base == 10) {
        while (v >= 100) {
            unsigned pair = static_cast<unsigned>(v % 100) * 2;
            v /= 100;
            *--p = kDigitPairs[pair + 1];
            *--p = kDigitPairs[pair];
        }
        if (v >= 10) {
            unsigned pair = static_cast<unsigned>(v) * 2;
            *--p = kDigitPairs[pair + 1];
            *--p = kDigitPairs[pair];
        } else {
            *--p = static_cast<char>('0' + v);
        }
        return p;
    }
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned shift = base == 16 ? 4 : 3;
    do {
        *--p = digits[v & (base - 1)];
        v >>= shift;
    } while (v != 0);
    return p;
}

bool put_signed(Out &out, const Spec &spec, int64_t v) {
    char buf[kNumberRoom];
    char *end = buf + sizeof buf;
    // The magnitude in unsigned arithmetic, so the most negative value is exact.
    uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char *p = convert_unsigned(magnitude, 10, false, end);
    if (v < 0) *--p = '-';
    return field(out, spec, p, static_cast<size_t>(end - p));
}

bool put_unsigned(Out &out, const Spec &spec, uint64_t v, unsigned base, bool upper) {
    char buf[kNumberRoom];
    char *end = buf + sizeof buf;
    char *p = convert_unsigned(v, base, upper, end);
    return field(out, spec, p, static_cast<size_t>(end - p));
}

// The text of the error number e, or the number itself when the system has
// no text (or an empty one) for it.
bool put_error_text(Out &out, const Spec &spec, int e) {
    const char *known = strerrordesc_np(e);
    if (known == nullptr || *known == '\0') return put_signed(out, spec, e);
    char buf[256];
    const char *text = strerror_r(e, buf, sizeof buf);
    if (text == nullptr || *text == '\0') return put_signed(out, spec, e);
    return field(out, spec, text, strlen(text));
}

bool put_real(Out &out, const Spec &spec, double v) {
    char buf[kRealRoom];
    int n = snprintf(buf, sizeof buf, "%f", v);
    if (n < 0) n = 0;
    return field(out, spec, buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// A counted string: a 32-bit length, then the text.  A length word outside
// 0..the largest counted-string capacity is read as the nearest bound.
bool put_counted(Out &out, const Spec &spec, const void *record) {
    if (record == nullptr) return field(out, spec, kNullText, kNullTextLength);
    int32_t length;
    memcpy(&length, record, sizeof length);
    length = std::clamp<int32_t>(length, 0, HUGEVSTRING_CAPACITY);
    const char *text = static_cast<const char *>(record) + sizeof(int32_t);
    return field(out, spec, text, static_cast<size_t>(length));
}

bool put_bytes(Out &out, const Spec &spec, int length, const char *text) {
    if (length <= 0) return true;
    if (text == nullptr) {
        text = kNullText;
        length = std::min(length, static_cast<int>(kNullTextLength));
    }
    return field(out, spec, text, static_cast<size_t>(length));
}

bool put_text(Out &out, const Spec &spec, const char *text) {
    if (text == nullptr) return field(out, spec, kNullText, kNullTextLength);
    size_t n = strlen(text);
    return n == 0 || field(out, spec, text, n);
}

// Reads the flags, width and qualifier after a "%"; f is left on the
// conversion character.
Spec parse_spec(const char *&f) {
    Spec spec;
    if (*f == '-') spec.left = true, ++f;
    if (*f == '0') spec.zero = true, ++f;
    while (ascii_ctype_table[static_cast<unsigned char>(*f)] & ASCII_DIGIT) {
        size_t digit = static_cast<size_t>(*f++ - '0');
        // A width beyond any buffer is as good as INT_MAX: the pad is cut.
        spec.width = std::min<size_t>(spec.width * 10 + digit, INT_MAX);
    }
    if (*f == 'l') spec.wide = true, ++f;
    return spec;
}

// Writes the conversion that f points at, taking its arguments from ap; f
// is left behind the directive.  Returns false when the output was cut.
bool convert(Out &out, const Spec &spec, const char *&f, va_list &ap, int error_number) {
    char c = *f++;
    switch (c) {
        case 'd':
            return put_signed(out, spec, spec.wide ? va_arg(ap, long) : va_arg(ap, int));
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint64_t v = spec.wide ? va_arg(ap, unsigned long) : va_arg(ap, unsigned int);
            unsigned base = c == 'u' ? 10 : c == 'o' ? 8 : 16;
            return put_unsigned(out, spec, v, base, c == 'X');
        }
        case 'c': {
            char ch = static_cast<char>(va_arg(ap, int));
            return field(out, spec, &ch, 1);
        }
        case 's':
            return put_text(out, spec, va_arg(ap, const char *));
        case 'v':
            return put_counted(out, spec, va_arg(ap, const void *));
        case 'm':
            return put_error_text(out, spec, error_number);
        case 'f':
            return put_real(out, spec, va_arg(ap, double));
        case 'n':
            (void)va_arg(ap, void *);  // never stored into
            return true;
        case '%':
            return out.put("%", 1);
        case '.':
            if (f[0] == '*' && f[1] == 's') {
                f += 2;
                int length = va_arg(ap, int);
                return put_bytes(out, spec, length, va_arg(ap, const char *));
            }
            break;
    }
    // Not a conversion: the character before it and the character itself.
    return out.put(f - 2, 2);
}

int format(char *str, int maxlen, int *outlen, const char *fmt, va_list va) {
    if (outlen != nullptr) *outlen = 0;
    if (maxlen <= 0 || str == nullptr || fmt == nullptr) return -1;
    int error_number = errno;
    Out out{str, str + maxlen - 1};
    va_list ap;
    va_copy(ap, va);
    const char *f = fmt;
    while (*f != '\0') {
        // Literal runs between directives are short: copied byte by byte.
        if (*f != '%') {
            if (out.pos == out.end) {
                out.cut = true;
                break;
            }
            *out.pos++ = *f++;
            continue;
        }
        ++f;
        Spec spec = parse_spec(f);
        // A directive cut short by the end of the format is dropped.
        if (*f == '\0' || !convert(out, spec, f, ap, error_number)) break;
    }
    va_end(ap);
    *out.pos = '\0';
    int written = static_cast<int>(out.pos - str);
    if (outlen != nullptr) *outlen = written;
    errno = error_number;
    return out.cut ? -1 : written;
}

}  // namespace

int vstrprintf(char *str, int maxlen, int *outlen, const char *fmt, va_list va) {
    return format(str, maxlen, outlen, fmt, va);
}

int strprintf(char *str, int maxlen, const char *fmt, ...) {
    va_list va;
    va_start(va, fmt);
    int r = format(str, maxlen, nullptr, fmt, va);
    va_end(va);
    return r;
}

int strlprintf(char *str, int maxlen, int *outlen, const char *fmt, ...) {
    va_list va;
    va_start(va, fmt);
    int r = format(str, maxlen, outlen, fmt, va);
    va_end(va);
    return r;
}

int strlcatf(char *str, int maxlen, int *offset, const char *fmt, ...) {
    if (offset == nullptr || *offset < 0 || *offset > maxlen) return -1;
    va_list va;
    va_start(va, fmt);
    int written;
    int r = format(str == nullptr ? nullptr : str + *offset, maxlen - *offset, &written, fmt, va);
    va_end(va);
    *offset += written;
    return r;
}

int straprintf(char **dst, int maxlen, const char *fmt, ...) {
    if (dst == nullptr) return -1;
    va_list va;
    va_start(va, fmt);
    int written;
    int r = format(*dst, maxlen, &written, fmt, va);
    va_end(va);
    if (*dst != nullptr) *dst += written;
    return r;
}

int strvprintf(vstring *s, const char *fmt, ...) {
    if (s == nullptr) return -1;
    va_list va;
    va_start(va, fmt);
    int written;
    int r = format(s->body, sizeof s->body, &written, fmt, va);
    va_end(va);
    s->length = written;
    return r;
}

int strvcatf(vstring *s, const char *fmt, ...) {
    constexpr int32_t kBody = sizeof(vstring::body);
    if (s == nullptr || s->length < 0 || s->length > kBody) return -1;
    va_list va;
    va_start(va, fmt);
    int written;
    int r = format(s->body + s->length, kBody - s->length, &written, fmt, va);
    va_end(va);
    s->length += written;
    return r;
}

int strbigvprintf(bigvstring *s, const char *fmt, ...) {
    if (s == nullptr) return -1;
    va_list va;
    va_start(va, fmt);
    int written;
    int r = format(s->body, sizeof s->body, &written, fmt, va);
    va_end(va);
    s->length = written;
    return r;
}
