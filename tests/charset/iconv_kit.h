// iconv_kit.h - glibc's iconv as the oracle of the conversion tests, and
// the small text helpers those tests share.
//
// Iconv is one direction (to, from), closed with its scope; convert runs
// a whole text from the initial state, flushes what a stateful encoding
// holds back, and gives nothing when iconv refuses or holds back any of
// the text.  convert_text is the same for a single use.
#ifndef VORL_TESTS_CHARSET_ICONV_KIT_H
#define VORL_TESTS_CHARSET_ICONV_KIT_H

#include <iconv.h>
#include <stdio.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vorl::test {

class Iconv {
  public:
    Iconv(const std::string &to, const std::string &from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    std::optional<std::string> convert(const std::string &in) const {
        if (!ok()) return std::nullopt;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string out(in.size() * 4 + 64, '\0');
        char *ip = const_cast<char *>(in.data()), *op = out.data();
        size_t il = in.size(), ol = out.size();
        if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) return std::nullopt;
        if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return std::nullopt;
        out.resize(out.size() - ol);
        return out;
    }
    bool convert(const std::string &in, std::string *out) const {
        auto r = convert(in);
        if (r) *out = std::move(*r);
        return r.has_value();
    }

  private:
    iconv_t cd_;
};

inline std::optional<std::string> convert_text(const char *from, const char *to, const std::string &in) {
    return Iconv(to, from).convert(in);
}

// Bytes as "41 42 " for failure messages and comparisons.
inline std::string hex(const std::string &s) {
    std::string h;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X ", c);
        h += b;
    }
    return h;
}

// The UTF-8 form of a code point up to U+FFFF.
inline std::string utf8(uint32_t v) {
    std::string s;
    if (v < 0x80) {
        s += static_cast<char>(v);
    } else if (v < 0x800) {
        s += static_cast<char>(0xC0 | v >> 6);
        s += static_cast<char>(0x80 | (v & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | v >> 12);
        s += static_cast<char>(0x80 | (v >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (v & 0x3F));
    }
    return s;
}

}  // namespace vorl::test

#endif
