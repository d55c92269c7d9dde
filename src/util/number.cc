// number.cc - integers and reals written into counted strings.
//
// catinteger, bigcatinteger and hugecatinteger write a signed integer,
// catunsigned and bigcatunsigned an unsigned one, in a base of 2 to 36 (a
// negative base for the signed ones writes the number in that negative
// base) with blank or zero padding; catreal and bigcatreal write a real
// with a chosen number of significant digits, plain for integers of few
// digits and otherwise with an exponent that is a multiple of a chosen
// step.  The digits are worked out in a small local buffer and then
// appended, cut silently at the output's capacity.
//
// Diagnostics: none.  Bad bases and digit counts fall back to their
// defaults; NaN and the infinities are written as "NaN", "Infinity" and
// "-Infinity".

#include <math.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "util/power10.h"
#include "util/vstring_impl.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

namespace vorl {
namespace {

// The digits of an integer, most significant first, as values 0 to 35.
struct Digits {
    uint8_t value[40];
    int count = 0;
    bool negative = false;

    void push_low(uint8_t d) { value[count++] = d; }  // least significant first
    void reverse() {
        for (int a = 0, b = count - 1; a < b; ++a, --b) std::swap(value[a], value[b]);
    }
};

Digits unsigned_digits(uint64_t magnitude, uint32_t base) {
    Digits d;
    do {
        d.push_low(static_cast<uint8_t>(magnitude % base));
        magnitude /= base;
    } while (magnitude != 0);
    d.reverse();
    return d;
}

// x = q x base + digit with 0 <= digit < |base|, for a base below -1; no
// sign is ever needed.
Digits negative_base_digits(int64_t x, int64_t base) {
    Digits d;
    const int64_t magnitude = -base;
    do {
        const int64_t digit = ((x % magnitude) + magnitude) % magnitude;
        d.push_low(static_cast<uint8_t>(digit));
        x = (x - digit) / base;
    } while (x != 0);
    d.reverse();
    return d;
}

Digits signed_digits(int32_t x, int32_t base) {
    if ((base >= -1 && base <= 1) || base > 36 || base < -36) base = 10;
    if (base < 0) return negative_base_digits(x, base);
    Digits d = unsigned_digits(static_cast<uint64_t>(x < 0 ? -static_cast<int64_t>(x) : x),
                               static_cast<uint32_t>(base));
    d.negative = x < 0;
    return d;
}

// Appends a short fixed text, cut at the capacity.
void put_text(vstring *out, std::string_view text) {
    for (char c : text) cs_append_char(out, c);
}

template <sized_string S>
void put_repeated(S *out, char c, int64_t times) {
    for (; times > 0 && room_of(*out) > 0; --times) cs_append_char(out, c);
}

// Sign, padding and the "0" in front of a first digit that is a letter.
template <sized_string S>
void append_digits(S *out, const Digits &d, int32_t pad) {
    const int64_t field = pad < 0 ? -static_cast<int64_t>(pad) : pad;
    const bool zero_first = d.value[0] >= 10 && (pad == 0 || field < d.count);
    const int64_t width = d.count + (d.negative ? 1 : 0) + (zero_first ? 1 : 0);
    if (pad < 0) put_repeated(out, ' ', field - width);
    if (d.negative) cs_append_char(out, '-');
    if (pad > 0) put_repeated(out, '0', field - width);
    if (zero_first) cs_append_char(out, '0');
    for (int k = 0; k < d.count; ++k)
        cs_append_char(out, "0123456789abcdefghijklmnopqrstuvwxyz"[d.value[k]]);
}

template <sized_string S>
void append_integer(S *out, int32_t x, int32_t base, int32_t pad) {
    append_digits(out, signed_digits(x, base), pad);
}

template <sized_string S>
void append_unsigned(S *out, uint32_t x, int32_t base, int32_t pad) {
    if (base < 2 || base > 36) base = 10;
    append_digits(out, unsigned_digits(x, static_cast<uint32_t>(base)), pad);
}

// A double holds 17 significant decimal digits; digits worked out beyond
// them would only show the rounding of the scaling arithmetic (12345 with
// 32 digits would come out as 1.2344999...E4), so at most 17 are written.
constexpr int kDoubleDigits = 17;

// The first n significant digits of a finite x > 0, rounded at the last
// one, with its decimal exponent e (x = d.ddd x 10^e); trailing zeros are
// dropped.
struct RealDigits {
    uint8_t value[kDoubleDigits];
    int count = 0;
    int e = 0;
};

RealDigits real_digits(double x, int n) {
    if (n > kDoubleDigits) n = kDoubleDigits;
    RealDigits d;
    d.e = static_cast<int>(trunc(log10(x)));
    long double v = x;
    v = d.e >= 0 ? v / pow10_extended(d.e) : v * pow10_extended(-d.e);
    for (int guard = 0; v >= 10.0L && guard < 4; ++guard, ++d.e) v /= 10.0L;
    for (int guard = 0; v < 1.0L && guard < 4; ++guard, --d.e) v *= 10.0L;
    for (int k = 0; k < n - 1; ++k) {
        const int digit = static_cast<int>(v) > 9 ? 9 : static_cast<int>(v);
        d.value[k] = static_cast<uint8_t>(digit);
        v = (v - digit) * 10.0L;
    }
    const int last = static_cast<int>(v + 0.5L);
    d.value[n - 1] = static_cast<uint8_t>(last > 10 ? 10 : last);
    int k = n - 1;
    for (; k > 0 && d.value[k] == 10; --k) ++d.value[k - 1];
    d.count = k + 1;
    if (d.value[0] == 10) {
        d.value[0] = 1;
        d.count = 1;
        ++d.e;
    }
    while (d.count > 1 && d.value[d.count - 1] == 0) --d.count;
    return d;
}

// Lays the digits out: plain for an integer of fewer than i digits, "0."
// for e = -1, otherwise s digits before the point and an exponent that is a
// multiple of r.
void append_real_digits(vstring *text, const RealDigits &d, int r, int i) {
    int s;
    int written_exponent = 0;
    bool point = false;
    if (d.e + 1 >= d.count && d.e < i) {
        s = d.e + 1;
    } else if (d.e == -1) {
        put_text(text, "0.");
        point = true;
        s = d.count;
    } else {
        const int remainder = ((d.e % r) + r) % r;
        s = remainder + 1;
        written_exponent = d.e - remainder;
    }
    for (int k = 0; k < s; ++k) cs_append_char(text, k < d.count ? static_cast<char>('0' + d.value[k]) : '0');
    if (d.count > s) {
        cs_append_char(text, '.');
        point = true;
        for (int k = s; k < d.count; ++k) cs_append_char(text, static_cast<char>('0' + d.value[k]));
    }
    if (written_exponent == 0) return;
    if (!point) put_text(text, ".0");
    cs_append_char(text, 'E');
    append_integer(text, written_exponent, 10, 0);
}

}  // namespace
}  // namespace vorl

using namespace vorl;

void catinteger(vstring *outputstring, int32_t x, int32_t base, int32_t pad) {
    append_integer(outputstring, x, base, pad);
}
void bigcatinteger(bigvstring *outputstring, int32_t x, int32_t base, int32_t pad) {
    append_integer(outputstring, x, base, pad);
}
void hugecatinteger(hugevstring *outputstring, int32_t x, int32_t base, int32_t pad) {
    vstring text;
    text.length = 0;
    append_integer(&text, x, base, pad);
    cs_append(outputstring, &text);
}

void catunsigned(vstring *outputstring, uint32_t x, int32_t base, int32_t pad) {
    append_unsigned(outputstring, x, base, pad);
}
void bigcatunsigned(bigvstring *outputstring, uint32_t x, int32_t base, int32_t pad) {
    append_unsigned(outputstring, x, base, pad);
}

void catreal(vstring *outputstring, const double *xx, int32_t n, int32_t r, int32_t i) {
    if (xx == nullptr) return;
    if (n < 1 || n > 32) n = 32;
    if (r < 1 || r > 30) r = 1;
    if (i < 0 || i > 32) i = 4;
    double x = *xx;
    vstring text;
    text.length = 0;
    if (isnan(x)) {
        put_text(&text, "NaN");
    } else if (isinf(x)) {
        put_text(&text, x < 0 ? "-Infinity" : "Infinity");
    } else if (x == 0.0) {
        cs_append_char(&text, '0');
    } else {
        if (x < 0) {
            cs_append_char(&text, '-');
            x = -x;
        }
        append_real_digits(&text, real_digits(x, n), r, i);
    }
    cs_append(outputstring, &text);
}

void bigcatreal(bigvstring *outputstring, const double *xx, int32_t n, int32_t r, int32_t i) {
    vstring text;
    text.length = 0;
    catreal(&text, xx, n, r, i);
    cs_append(outputstring, &text);
}
