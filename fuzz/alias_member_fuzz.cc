// alias_member_fuzz.cc - member patterns and subaddresses through
// mm_catsubaddress, checked against a small model of the insertion rules,
// and member lines through mmc_next_user in line mode.
//
// Input: a control byte (the subaddress character, whether a subaddress is
// given, the mail-off test), a byte giving how much of addr is filled
// before the pattern is appended, then the subaddress, the pattern and the
// line, separated by line feeds.
//
// The model keeps the look-behind as the text not written yet (a separator,
// a separator or nothing and a "*", perhaps a digit after it) and settles
// it as the rules say; its result cut at 252 characters must equal ours.
// Line mode must hand out at most one member per comma plus one, each of
// at most 252 characters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/address/alias.h"
#include "vorl/config/master.h"
#include "vorl/util/strings.h"

namespace {

mm_master_record *member_record(char subaddress_char) {
    static mm_master_record *m = nullptr;
    if (m == nullptr) {
        m = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        initstrings(&m->mail_off, "(NOMAIL)");
    }
    m->mailer_configuration.subaddress_char[0] = subaddress_char;
    return m;
}

bool separates(char ch, char sub_char) {
    return ch == '+' || ch == '/' || ch == '=' || (sub_char != '\0' && ch == sub_char);
}

// Element n (0-based) of text split at delim; empty when there is none.
std::string element(const std::string &text, int n, char delim) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        const size_t at = text.find(delim, start);
        if (at == std::string::npos) return "";
        start = at + 1;
    }
    const size_t end = text.find(delim, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The insertion rules over strings, the look-behind held as text.
std::string model(const std::string &prefix, std::string_view pattern, const std::string &sub, char sub_char) {
    std::string out = prefix, held;
    bool component_start = true;
    const auto marked = [&] { return held.find('*') != std::string::npos; };
    const auto settle = [&] {
        if (marked()) {
            if (!sub.empty()) {
                if (held[0] != '*') out += held[0];
                const char last = held.back();
                out += last >= '0' && last <= '9' ? element(sub, last - '0', sub_char) : sub;
            }
        } else {
            out += held;
        }
        held.clear();
    };
    for (const char ch : pattern) {
        if (ch == '*') {
            if (marked()) {
                if (held[0] != '*') out += held[0];
                out += '*';
                held.clear();
            } else if (!held.empty() || component_start) {
                held += '*';
            } else {
                out += '*';
            }
            component_start = false;
            continue;
        }
        if (marked() && held.back() == '*' && ch >= '0' && ch <= '9') {
            held += ch;
            continue;
        }
        settle();
        component_start = false;
        if (ch == '!' || ch == '%' || ch == ':') {
            out += ch;
            component_start = true;
        } else if (separates(ch, sub_char)) {
            held = std::string(1, ch);
        } else {
            out += ch;
        }
    }
    settle();
    return out;
}

std::string_view take_part(std::string_view *rest) {
    const size_t at = rest->find('\n');
    std::string_view part = rest->substr(0, at);
    *rest = at == std::string_view::npos ? std::string_view() : rest->substr(at + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const char kSubChars[8] = {'+', '-', '.', '\0', '*', '%', '1', '_'};
    const uint8_t control = data[0];
    const char sub_char = kSubChars[control & 7];
    const bool no_subaddress = (control & 8) != 0;
    const boolean mail_off = (control & 16) != 0 ? TRUE : FALSE;
    const size_t fill = data[1] % (VSTRING_CAPACITY + 1);
    std::string_view rest(reinterpret_cast<const char *>(data + 2), size - 2);
    const std::string_view sub_text = take_part(&rest);
    const std::string_view pattern = take_part(&rest);
    const std::string_view line_text = rest;

    mm_master_table = member_record(sub_char);
    vstring sub;
    initstring(&sub, sub_text.data(), static_cast<int32_t>(sub_text.size()));

    // The pattern through mm_catsubaddress against the model.
    const std::string prefix(fill, 'a');
    vstring addr;
    initstring(&addr, prefix.data(), static_cast<int32_t>(prefix.size()));
    mm_catsubaddress(&addr, pattern.data(), static_cast<int32_t>(pattern.size()), &sub);
    if (addr.length < 0 || addr.length > VSTRING_CAPACITY) abort();
    const std::string want = model(prefix, pattern, std::string(sub.body, static_cast<size_t>(sub.length)), sub_char)
                                 .substr(0, VSTRING_CAPACITY);
    if (std::string_view(addr.body, static_cast<size_t>(addr.length)) != want) abort();

    // The line through mmc_next_user.
    if (no_subaddress) sub.length = -1;
    bigvstring line;
    biginitstring(&line, line_text.data(), static_cast<int32_t>(line_text.size()));
    size_t commas = 0;
    for (int32_t i = 0; i < line.length; ++i) commas += line.body[i] == ',' ? 1 : 0;
    int32_t lineptr = 1, entry = 0, index = 0;
    vstring raw;
    size_t members = 0;
    while (mmc_next_user(&addr, &raw, &entry, 0, nullptr, &index, mm_using_line, &line, &lineptr, &sub,
                         mail_off) == 1) {
        if (++members > commas + 1) abort();
        if (addr.length < 0 || addr.length > VSTRING_CAPACITY || raw.length < 0 || raw.length > VSTRING_CAPACITY)
            abort();
    }
    mm_master_table = nullptr;
    return 0;
}
