// mime_mix.h - the mix of MIME parts the MIME benchmarks run on, made
// deterministically from a size: a multipart/mixed of 48 units, each
// holding a multipart/mixed with a nested multipart/alternative (text/plain
// and text/html), a plain text leaf, a quoted-printable leaf (soft breaks
// and escapes), a base64 leaf of 76-column lines, a message/rfc822 with a
// text body, and a multipart/digest of three messages; lines end in LF and
// are at most 80 bytes; and one message of many small text leaves.  The
// walk, the analysis and the converter benchmarks are measured on this
// one input.  Its 8-bit form (make_mix with eight set) differs in one leaf
// of each unit only: the plain text leaf is Latin-1 in 8bit, with lines of
// 40 to 200 bytes; and make_parts spreads 8-bit Latin-1 text over a given
// number of leaves.
#ifndef VORL_BENCH_MIME_MIX_H
#define VORL_BENCH_MIME_MIX_H

#include <cstddef>
#include <string>

#include "bench_inputs.h"

namespace mime_mix {

using bench_inputs::Gen;

inline constexpr int kUnits = 48;

inline const char *const kWords[] = {"message", "delivery", "the",    "of",      "queue",  "relay",  "and",
                              "status",  "report",   "header", "content", "a",      "to",     "server",
                              "mailbox", "transfer", "in",     "address", "domain", "notice", "for"};

// A text line of about 70 bytes with its LF.
inline void text_line(std::string &o, Gen &g) {
    size_t start = o.size();
    while (o.size() - start < 64) {
        o += kWords[g.below(sizeof kWords / sizeof *kWords)];
        o += ' ';
    }
    o.back() = '\n';
}

// A quoted-printable line: escapes, and a soft break on every third line.
inline void qp_line(std::string &o, Gen &g) {
    size_t start = o.size();
    while (o.size() - start < 60) {
        o += kWords[g.below(sizeof kWords / sizeof *kWords)];
        o += g.below(4) == 0 ? "=3D" : (g.below(5) == 0 ? "=E9 " : " ");
    }
    o += g.below(3) == 0 ? "=\n" : "\n";
}

// An 8-bit Latin-1 line of 40 to 200 bytes with its LF: words with
// accented letters now and then.
inline void latin1_line(std::string &o, Gen &g) {
    static const char *const accented[] = {"caf\xe9",  "d\xe9j\xe0",    "cr\xe8me",
                                           "na\xefve", "\xfc" "ber", "se\xf1or"};
    const size_t start = o.size(), want = 40 + g.below(161);
    while (o.size() - start < want) {
        o += g.below(6) == 0 ? accented[g.below(6)] : kWords[g.below(sizeof kWords / sizeof *kWords)];
        o += ' ';
    }
    o.back() = '\n';
}

inline void b64_line(std::string &o, Gen &g) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 76; ++i) o += a[g.below(64)];
    o += '\n';
}

// Lines of one kind until n more bytes are written.
template <typename Line>
inline void fill(std::string &o, Gen &g, size_t n, Line line) {
    size_t end = o.size() + n;
    do line(o, g);
    while (o.size() < end);
}

inline void leaf_header(std::string &o, const char *type, const char *encoding) {
    o += "Content-Type: ";
    o += type;
    o += "\n";
    if (encoding) {
        o += "Content-Transfer-Encoding: ";
        o += encoding;
        o += "\n";
    }
    o += "\n";
}

inline void boundary(std::string &o, const std::string &b, bool close = false) {
    o += "--" + b + (close ? "--\n" : "\n");
}

inline void small_message(std::string &o, Gen &g, int k, size_t body) {
    o += "From: sender" + std::to_string(k) + "@example.org\nTo: rcpt@example.net\nSubject: part " +
         std::to_string(k) + "\nMIME-Version: 1.0\n";
    leaf_header(o, "text/plain; charset=us-ascii", nullptr);
    fill(o, g, body, text_line);
}

// One unit of the mix with leaves of about `budget` bytes in all.
inline void unit(std::string &o, Gen &g, int k, size_t budget, bool eight = false) {
    const std::string n = std::to_string(k);
    const std::string sub = "=_sub_" + n, alt = "=_alt_" + n, dig = "=_dig_" + n;
    o += "Content-Type: multipart/mixed; boundary=\"" + sub + "\"\n\n";
    boundary(o, sub);
    o += "Content-Type: multipart/alternative; boundary=\"" + alt + "\"\n\n";
    boundary(o, alt);
    leaf_header(o, "text/plain; charset=us-ascii", "7bit");
    fill(o, g, budget / 10, text_line);
    boundary(o, alt);
    leaf_header(o, "text/html; charset=us-ascii", nullptr);
    o += "<html><body>\n";
    fill(o, g, budget / 10, text_line);
    o += "</body></html>\n";
    boundary(o, alt, true);
    boundary(o, sub, true);
    boundary(o, "=_top");
    if (eight) {
        leaf_header(o, "text/plain; charset=iso-8859-1", "8bit");
        fill(o, g, budget / 5, latin1_line);
    } else {
        leaf_header(o, "text/plain; charset=us-ascii", nullptr);
        fill(o, g, budget / 5, text_line);
    }
    boundary(o, "=_top");
    leaf_header(o, "text/plain; charset=iso-8859-1", "quoted-printable");
    fill(o, g, budget / 5, qp_line);
    boundary(o, "=_top");
    o += "Content-Disposition: attachment; filename=\"data" + n + ".bin\"\n";
    leaf_header(o, "application/octet-stream", "base64");
    fill(o, g, budget / 4, b64_line);
    boundary(o, "=_top");
    leaf_header(o, "message/rfc822", nullptr);
    small_message(o, g, k, budget / 20);
    boundary(o, "=_top");
    o += "Content-Type: multipart/digest; boundary=\"" + dig + "\"\n\n";
    for (int i = 0; i < 3; ++i) {
        boundary(o, dig);
        o += "\n";
        small_message(o, g, k * 3 + i, budget / 30);
    }
    boundary(o, dig, true);
}

inline std::string make_mix(size_t size, bool eight = false) {
    Gen g(0x6d696d65u + size);
    std::string o;
    o.reserve(size + size / 16 + 4096);
    o += "From: bench@example.org\nTo: rcpt@example.net\nSubject: the mix\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"=_top\"\n\nThis is a message in MIME format.\n";
    for (int k = 0; k < kUnits; ++k) {
        boundary(o, "=_top");
        unit(o, g, k, size / kUnits, eight);
    }
    boundary(o, "=_top", true);
    return o;
}

// One message of many small text leaves.
inline std::string make_many(int leaves) {
    Gen g(1000);
    std::string o = "From: bench@example.org\nTo: rcpt@example.net\nSubject: many parts\nMIME-Version: 1.0\n"
                    "Content-Type: multipart/mixed; boundary=\"=_many\"\n\n";
    for (int i = 0; i < leaves; ++i) {
        boundary(o, "=_many");
        leaf_header(o, "text/plain; charset=us-ascii", nullptr);
        fill(o, g, 200 + g.below(400), text_line);
    }
    boundary(o, "=_many", true);
    return o;
}

// One message of `leaves` Latin-1 8-bit text leaves of about size / leaves
// bytes each, about `size` bytes in all.
inline std::string make_parts(int leaves, size_t size) {
    Gen g(2000);
    std::string o = "From: bench@example.org\nTo: rcpt@example.net\nSubject: parts\nMIME-Version: 1.0\n"
                    "Content-Type: multipart/mixed; boundary=\"=_parts\"\n\n";
    o.reserve(size + 4096);
    const size_t each = size / static_cast<size_t>(leaves);
    for (int i = 0; i < leaves; ++i) {
        boundary(o, "=_parts");
        leaf_header(o, "text/plain; charset=iso-8859-1", "8bit");
        fill(o, g, each > 120 ? each - 100 : 20, latin1_line);
    }
    boundary(o, "=_parts", true);
    return o;
}

}  // namespace mime_mix

#endif
