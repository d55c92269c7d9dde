// jbc_peer_text.h - the texts of the job controller test peer: the hello
// checksum, the transcript's escapes, field splitting, strict numbers and
// the decoding of a delivery wake-up datagram into one JSON line.
//
// Written from the wire format alone: nothing here includes a header of
// the library, so a fault shared by both sides cannot pass unseen.
#ifndef VORL_TESTS_JBC_PEER_TEXT_H
#define VORL_TESTS_JBC_PEER_TEXT_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace jbcpeer {

// 32-bit FNV-1a: offset basis 2166136261, prime 16777619, one byte at a time.
inline uint32_t fnv1a(std::string_view text) {
    uint32_t h = 2166136261u;
    for (unsigned char b : text) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

// The checksum a hello must carry: FNV-1a over LETTER ":" SECRET ":" PID
// ":" CHANNEL, the secret in signed decimal.
inline uint32_t hello_sum(char letter, int32_t secret, std::string_view pid, std::string_view channel) {
    std::string text(1, letter);
    text += ":" + std::to_string(secret) + ":";
    text.append(pid);
    text += ":";
    text.append(channel);
    return fnv1a(text);
}

// A transcript text: every byte below 0x20, 0x7f and above, and the
// backslash become \xHH (two lower-case hex digits), so a line stays one line.
inline std::string escape(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char b : text) {
        if (b < 0x20 || b >= 0x7f || b == '\\') {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

// Splits at every sep; "" gives one empty field.
inline std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            fields.emplace_back(text.substr(start));
            return fields;
        }
        fields.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// A decimal number: an optional "-" and 1 to 18 digits, nothing else,
// within lo..hi.  False (and *out untouched) for anything else.
inline bool parse_number(std::string_view text, long long lo, long long hi, long long *out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == text.size() || text.size() - i > 18) return false;
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    if (value < lo || value > hi) return false;
    *out = value;
    return true;
}

// A JSON string literal; bytes outside printable ASCII are \u00XX (the
// byte as a Latin-1 code point), so the line is printable ASCII throughout.
inline std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char b : text) {
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b < 0x20 || b >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            out += buf;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out + "\"";
}

// One wake-up datagram as a JSON object.  Layout: little-endian signed
// 32-bit packet_length, dopoll, numberofjobs, min_prio, max_prio and the
// offsets of the queue name, start id, name filter and after text at
// bytes 0 to 32; the channel in 32 bytes at 36; the start time in 23 bytes
// at 68; from byte 91 the four NUL-terminated texts, each at its offset.
// A datagram that cannot be read so gives {"error":"..."}.
inline std::string decode_wakeup(const unsigned char *data, size_t size) {
    constexpr size_t header = 91;
    auto error = [](const std::string &why) { return "{\"error\":" + json_string(why) + "}"; };
    if (size < header) return error("datagram of " + std::to_string(size) + " bytes, shorter than 91");
    int32_t field[9];
    for (int i = 0; i < 9; ++i) {
        const unsigned char *p = data + 4 * i;
        field[i] = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    }
    if (field[0] < 0 || static_cast<size_t>(field[0]) != size)
        return error("packet_length " + std::to_string(field[0]) + " but " + std::to_string(size) + " bytes");
    static const char *const names[4] = {"queuename", "start_id", "name_filter", "aftertime"};
    const size_t room = size - header;
    const char *strings = reinterpret_cast<const char *>(data + header);
    std::string texts;
    for (int i = 0; i < 4; ++i) {
        const int32_t off = field[5 + i];
        if (off < 0 || static_cast<size_t>(off) >= room)
            return error(std::string("offset of ") + names[i] + " " + std::to_string(off) + " outside the strings");
        const void *nul = std::memchr(strings + off, '\0', room - static_cast<size_t>(off));
        if (nul == nullptr) return error(std::string("no NUL after ") + names[i]);
        texts += ",\"" + std::string(names[i]) + "\":" +
                 json_string(std::string_view(strings + off, static_cast<const char *>(nul) - (strings + off)));
    }
    std::string out = "{\"length\":" + std::to_string(field[0]) + ",\"dopoll\":" + std::to_string(field[1]) +
                      ",\"numberofjobs\":" + std::to_string(field[2]) + ",\"min_prio\":" +
                      std::to_string(field[3]) + ",\"max_prio\":" + std::to_string(field[4]) + ",\"offsets\":[";
    for (int i = 0; i < 4; ++i) out += (i ? "," : "") + std::to_string(field[5 + i]);
    out += "],\"chancode\":" + json_string(std::string_view(reinterpret_cast<const char *>(data + 36), 32));
    out += ",\"start_time\":" + json_string(std::string_view(reinterpret_cast<const char *>(data + 68), 23));
    return out + texts + "}";
}

}  // namespace jbcpeer

#endif
