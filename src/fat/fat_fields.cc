// fat_fields.cc - the job controller client's arguments and reply fields.
//
// Names on the wire are separated by ":" and end at a line feed, so a
// name must hold neither.  A channel or file name that holds ":" or a
// control character (below 0x20, or 0x7f), or that is longer than 32
// characters, is refused with VORL__IVVALU before anything is sent.  Hosts
// and owners come from the network and from submitters; they are cut to
// 32 characters and sent with "_" in place of each ":" and control
// character.  Reply fields copied out are cut at FAT_NAME_MAX characters.
//
// A command routine's failed exchange writes "Problem communicating with
// the job controller" and the status code's text to standard error; a "Z"
// reply to A, F, E, a or j writes "Channel NAME is not defined".

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fat/fat_internal.h"
#include "vorl/status.h"

namespace vorl::fat {

namespace {

bool bad_byte(unsigned char c) { return c == ':' || c < 0x20 || c == 0x7f; }

// The text a length stands for: up to the NUL within length, or the whole
// text up to its NUL when length is 0 or below (and zero_is_text).
std::string_view text_of(const char *text, int32_t length, bool zero_is_text) {
    if (text == nullptr) return {};
    if (length <= 0) return zero_is_text ? std::string_view(text) : std::string_view();
    return std::string_view(text, strnlen(text, static_cast<size_t>(length)));
}

}  // namespace

bool holds_bad_byte(std::string_view text) {
    for (unsigned char c : text)
        if (bad_byte(c)) return true;
    return false;
}

std::string sanitized(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (bad_byte(static_cast<unsigned char>(c))) c = '_';
    return out;
}

int32_t take_channel(const char *channel, int32_t length, const char *dflt, name_view *out) {
    name_view name = text_of(channel, length, true);
    if (name.empty()) name = dflt;
    if (name.size() > FAT_CHANNEL_MAX || holds_bad_byte(name)) return VORL__IVVALU;
    *out = name;
    return VORL__OK;
}

int32_t take_file(const char *file, int32_t length, bool zero_is_text, name_view *out) {
    const name_view name = text_of(file, length, zero_is_text);
    if (name.size() > FAT_NAME_MAX || holds_bad_byte(name)) return VORL__IVVALU;
    *out = name;
    return VORL__OK;
}

std::string send_host(const char *host, int32_t length) {
    std::string_view text = text_of(host, length, true);
    if (text.empty()) return " ";
    if (text.size() > 32) text = text.substr(0, 32);
    return sanitized(text);
}

std::string send_owner(const char *owner, int32_t length) {
    std::string_view text = text_of(owner, length, true);
    if (text.size() > 32) {
        const size_t at = text.find('@');
        if (at != std::string_view::npos) text = text.substr(0, at);
        if (text.size() > 32) text = {};
    }
    if (text.empty()) return " ";
    return sanitized(text);
}

bool build_line(std::string *line, const char *format, ...) {
    char text[kReplySize + 64];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0 || n > kLineMax) return false;
    line->assign(text, static_cast<size_t>(n));
    return true;
}

int32_t command(const char *routine, bool get, name_view channel, const std::string &line, char *reply,
                int32_t limit) {
    trace(routine, "entry");
    const int32_t st = converse(get, channel, line, reply, limit);
    if (st != VORL__OK) {
        trace(routine, "error %s", VORLerrorToText(st));
        fprintf(stderr, "Problem communicating with the job controller\n%s\n", VORLerrorToText(st));
    }
    return st;
}

int32_t judge(const char *reply, char own, const char *handled) {
    const char c = reply[0];
    if (c == own) return VORL__OK;
    if (c != '\0' && strchr(handled, c) != nullptr) {
        if (c == 'Z') return VORL__NOCHANNEL;
        if (c == 'Y') return VORL__DOK;
        return VORL__EOF;
    }
    return VORL__RPLY;
}

void report_undefined_channel(name_view channel) {
    fprintf(stderr, "Channel %.*s is not defined\n", static_cast<int>(channel.size()), channel.data());
}

int split_fields(std::string_view text, std::string_view *fields, int n) {
    int count = 0;
    while (count < n) {
        const size_t colon = count + 1 < n ? text.find(':') : std::string_view::npos;
        if (colon == std::string_view::npos) {
            fields[count++] = text;
            break;
        }
        fields[count++] = text.substr(0, colon);
        text.remove_prefix(colon + 1);
    }
    return count;
}

namespace {

// Sign and digits as far as they go, wrapping as 32-bit arithmetic does.
uint32_t leading_number(std::string_view field, bool *negative) {
    size_t i = 0;
    *negative = false;
    if (i < field.size() && (field[i] == '-' || field[i] == '+')) *negative = field[i++] == '-';
    uint32_t value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
        value = value * 10u + static_cast<uint32_t>(field[i] - '0');
    return value;
}

}  // namespace

int32_t decimal(std::string_view field) {
    bool negative = false;
    const uint32_t v = leading_number(field, &negative);
    return static_cast<int32_t>(negative ? 0u - v : v);
}

uint32_t udecimal(std::string_view field) {
    bool negative = false;
    const uint32_t v = leading_number(field, &negative);
    return negative ? 0u - v : v;
}

int32_t copy_field(std::string_view field, char *buffer) {
    if (field.size() > FAT_NAME_MAX) field = field.substr(0, FAT_NAME_MAX);
    if (buffer != nullptr) {
        memcpy(buffer, field.data(), field.size());
        buffer[field.size()] = '\0';
    }
    return static_cast<int32_t>(field.size());
}

int queue_letter(std::string_view field, bool more) {
    if (field.empty()) return -1;
    switch (field[0]) {
    case 'N': return FAT_NORMAL;
    case 'D': return FAT_DELAY;
    case 'B': return FAT_BOUNCE;
    case 'I': return FAT_BUSY;
    case 'M': return more ? FAT_MORE : -1;
    default: return -1;
    }
}

char wait_letter(int32_t type) {
    static constexpr char kWaitletter[] = "NDB";
    return type >= 0 && type <= 2 ? kWaitletter[type] : '\0';
}

}  // namespace vorl::fat
