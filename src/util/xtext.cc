// xtext.cc - xtext (RFC 3461) to and from the display form.
//
// Interface (xtext.h): decode_xtext, bigdecode_xtext, encode_xtext, and
// catquotechar / catquotechar_ (one byte in the display form).
//
// Both directions build their result in a bounded buffer of their own and
// copy it to the destination at the end, so the destination may be the
// source.  The buffer takes each byte's form whole or refuses it; after the
// first refusal it takes nothing more, so a result that did not fit is the
// longest prefix of the full result, never a result with a byte missing in
// the middle, and the call reports it as false.
//
// The encoder follows the structure of an RFC 822 address as the bytes pass
// (an at sign outside quotes, double-quoted parts, a backslash quoting the
// next byte), because severity 3 stops escaping the domain's punctuation at
// the first blank or tab after the at sign.
//
// Diagnostics: none; malformed escapes count as the digit 0, the work goes
// on and the result is false.
#include "vorl/util/xtext.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "util/search_impl.h"
#include "vorl/util/scan.h"

namespace vorl {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// A result under construction: at most limit bytes (limit <= Cap).
template <int32_t Cap>
struct Out {
    char buf[Cap];
    int32_t n = 0;
    int32_t limit = Cap;
    bool cut = false;

    void put(const char *p, int32_t k) {
        if (cut || n + k > limit) {
            cut = true;
            return;
        }
        for (int32_t i = 0; i < k; ++i) buf[n++] = p[i];
    }
    void put_escaped(char lead, byte c) {
        const char e[3] = {lead, kHex[c >> 4], kHex[c & 15]};
        put(e, 3);
    }
};

bool shows_as_itself(byte c) { return c >= 32 && c <= 126 && c != '\\'; }

template <int32_t Cap>
void put_display(Out<Cap> &out, byte c) {
    if (shows_as_itself(c)) {
        const char one = static_cast<char>(c);
        out.put(&one, 1);
    } else {
        out.put_escaped('\\', c);
    }
}

// Reads the two hexadecimal digits at t.p[i], t.p[i + 1] (known to be
// there); a non-digit counts as 0 and clears ok.
byte hex_pair(Text t, int32_t i, bool &ok) {
    int32_t v = 0;
    for (int32_t k = 0; k < 2; ++k) {
        int32_t d = convertci(t.p[i + k]);
        if (d < 0 || d > 15) {
            d = 0;
            ok = false;
        }
        v = v * 16 + d;
    }
    return static_cast<byte>(v);
}

// Walks t, handing each byte to emit; `lead` followed by two hexadecimal
// digits stands for one byte.  False when an escape was malformed or cut
// off by the end (a cut-off escape emits nothing).
template <class Emit>
bool unescape(Text t, char lead, Emit emit) {
    bool ok = true;
    for (int32_t i = 0; i < t.n; ++i) {
        if (t.p[i] != static_cast<byte>(lead)) {
            emit(t.p[i]);
        } else if (t.n - i < 3) {
            return false;
        } else {
            emit(hex_pair(t, i + 1, ok));
            i += 2;
        }
    }
    return ok;
}

template <sized_string S>
boolean decode(S *dst, const S *src) {
    Out<capacity_of<S>> out;
    const bool ok = unescape(text_of(src), '+', [&](byte c) { put_display(out, c); });
    if (dst != nullptr) cs_set_bytes(dst, out.buf, out.n);
    return ok && !out.cut;
}

template <sized_string S>
void cat_display(S *st, char c) {
    if (st == nullptr) return;
    Out<4> out;
    put_display(out, static_cast<byte>(c));
    if (out.n > room_of(*st)) return;
    for (int i = 0; i < out.n; ++i) cs_append_char(st, out.buf[i]);
}

// ---- Escape sets ----

using Set = std::array<bool, 256>;

// Every set escapes the bytes above "~"; the severities differ in the
// controls (with or without the blank and the tab) and the punctuation.
// Severity 0, the form of SMTP parameters, escapes every byte that xtext
// never carries as itself.
enum class Controls { with_blank, without_tab };

constexpr Set escape_set(Controls controls, std::string_view extra) {
    Set s{};
    for (int c = 0; c < 256; ++c) {
        bool control = controls == Controls::with_blank ? c <= 32 : (c < 32 && c != '\t');
        s[c] = control || c >= 127;
    }
    for (char c : extra) s[static_cast<byte>(c)] = true;
    return s;
}

constexpr Set kStrict = escape_set(Controls::with_blank, "+<>(){}[]\"\\='");    // severity 0
constexpr Set kComment = escape_set(Controls::without_tab, "+<>()\"\\'");       // severity 1
constexpr Set kAddress = escape_set(Controls::with_blank, "+\\(");              // 2, 3 and others
constexpr Set kPlain = escape_set(Controls::without_tab, "");                   // 4
constexpr Set kPunct = escape_set(Controls::without_tab, "+<>()[]\"\\'%@!,.:;"); // 5

const Set &set_of(int32_t severity) {
    switch (severity) {
    case 0: return kStrict;
    case 1: return kComment;
    case 4: return kPlain;
    case 5: return kPunct;
    default: return kAddress;
    }
}

constexpr std::string_view kPrefix = "rfc822;";

struct Encoder {
    Out<VSTRING_CAPACITY> out;
    int32_t severity;
    const Set *set;
    bool atseen = false, quoted_ = false, literal = false;

    Encoder(int32_t limit, int32_t sev) : severity(sev), set(&set_of(sev)) { out.limit = limit; }

    // The address tracking: severity 3 turns into 4 at the first blank or
    // tab after an at sign outside quotes.
    void track(byte c) {
        if (literal) {
            literal = false;
        } else if (c == '\\') {
            literal = true;
        } else if (c == '"') {
            quoted_ = !quoted_;
        } else if (!quoted_) {
            if (c == '@') {
                atseen = true;
            } else if ((c == ' ' || c == '\t') && severity == 3 && atseen) {
                severity = 4;
                set = &kPlain;
            }
        }
    }

    void put(byte c) {
        track(c);
        if ((*set)[c]) {
            out.put_escaped('+', c);
        } else {
            const char one = static_cast<char>(c);
            out.put(&one, 1);
        }
    }
};

// |limit|, 0 meaning the whole capacity, cut to the capacity.
int32_t effective_limit(int32_t limit) {
    const int64_t most = limit < 0 ? -int64_t{limit} : int64_t{limit};
    if (most == 0 || most > VSTRING_CAPACITY) return VSTRING_CAPACITY;
    return static_cast<int32_t>(most);
}

}  // namespace
}  // namespace vorl

using namespace vorl;

boolean decode_xtext(vstring *dst, const vstring *src) { return decode(dst, src); }

boolean bigdecode_xtext(bigvstring *dst, const bigvstring *src) { return decode(dst, src); }

void catquotechar(vstring *st, char c) { cat_display(st, c); }

void catquotechar_(bigvstring *st, char c) { cat_display(st, c); }

boolean encode_xtext(vstring *dst, const vstring *src, int32_t limit, int32_t severity) {
    Text t = text_of(src);
    const bool prefixed =
        (severity == 1 || severity == 2) &&
        prfix2(kPrefix.data(), static_cast<int32_t>(kPrefix.size()), src, 1);
    if (prefixed && severity == 1) t = rest_after(t, static_cast<int32_t>(kPrefix.size()));
    // Severity 2 with the prefix runs as 3; the prefix holds nothing that
    // severity 3 escapes, so it comes out as it is.
    Encoder enc(effective_limit(limit), prefixed && severity == 2 ? 3 : severity);
    bool ok = true;
    if (limit < 0) {
        for (int32_t i = 0; i < t.n; ++i) enc.put(t.p[i]);
    } else {
        ok = unescape(t, '\\', [&](byte c) { enc.put(c); });
    }
    if (dst != nullptr) cs_set_bytes(dst, enc.out.buf, enc.out.n);
    return ok && !enc.out.cut;
}
