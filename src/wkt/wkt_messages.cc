// wkt_messages.cc - the socket layer's message writers: formatted lines,
// with the error that was current on entry, to the calling thread's log or
// to the server log, an optional copy for the caller, and hex dumps.
//
// errno is saved before anything else and is what the error line names,
// whatever formatting or writing the first line did to it; it is restored
// on the way out.  Messages are cut to 253 characters, as is the error
// line; the caller's copy buffer (8192 bytes) gets the message and then
// the error line behind it, never more than 8191 characters and a NUL.
//
// Interface (vorl/wkt_log.h): wkt_write_message, wkt_write_message_cond,
// wkt_write_message_simple, wkt_write_server_message,
// wkt_write_message_hex_dump.
// Diagnostics: none.
#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "os/error_text.h"
#include "vorl/util/format.h"
#include "vorl/wkt_log.h"

namespace {

constexpr int kLongestLine = 253;
constexpr int kLongestCopy = WKT_MESSAGE_COPY_SIZE - 1;
constexpr int kDumpPiece = 16;
constexpr int kDumpGroup = 4;

constexpr char kThreadErrorPrefix[] = "    Error: ";
constexpr char kServerErrorPrefix[] = "          ERRNO Error: ";

enum class Log { thread, server };

void format_line(vstring *line, const char *format, va_list va) {
    int written = 0;
    (void)vstrprintf(line->body, kLongestLine + 1, &written, format, va);
    line->length = written;
}

void set_line(vstring *line, std::string_view text) {
    line->length = static_cast<int32_t>(std::min(text.size(), static_cast<size_t>(kLongestLine)));
    memcpy(line->body, text.data(), static_cast<size_t>(line->length));
    line->body[line->length] = '\0';
}

// "<prefix><system text>", or the whole line "(No formatted text for
// errno = N)" when the system has no text for the error.
void error_line(vstring *line, const char *prefix, int error_number) {
    if (const char *text = vorl::os::system_error_text(error_number)) {
        set_line(line, std::string(prefix) + text);
    } else {
        vorl::os::set_no_text_message(line, error_number);
    }
}

void write_line(Log log, const vstring *line, int32_t flags = 0) {
    if (log == Log::thread)
        (void)wkt_write_thread_output_file(line, &flags);
    else
        wkt_write_server_output_file(line, &flags);
}

void copy_into(char *copy, int *used, const vstring &line) {
    const int n = std::clamp(std::min(line.length, kLongestCopy - *used), 0, kLongestCopy);
    memcpy(copy + *used, line.body, static_cast<size_t>(n));
    *used += n;
    copy[*used] = '\0';
}

// The common body: the message, its copy and the error line.
void write_message(Log log, bool write, char *copy, bool print_errno, const char *format, va_list va) {
    const int saved = errno;
    vstring line;
    format_line(&line, format, va);
    int used = 0;
    if (copy != nullptr) copy_into(copy, &used, line);
    if (write) write_line(log, &line);
    if (print_errno) {
        error_line(&line, log == Log::thread ? kThreadErrorPrefix : kServerErrorPrefix, saved);
        if (copy != nullptr) copy_into(copy, &used, line);
        if (write) write_line(log, &line);
    }
    errno = saved;
}

const char kHex[] = "0123456789ABCDEF";

// One dump line of up to 16 bytes.
std::string dump_line(const unsigned char *bytes, int count, std::string_view prefix) {
    std::string out = "     ";
    out.append(prefix);
    for (int i = 0; i < kDumpPiece; ++i) {
        if (i % kDumpGroup == 0) out += ' ';
        if (i < count) {
            out += kHex[bytes[i] >> 4];
            out += kHex[bytes[i] & 0xf];
        } else {
            out += "  ";
        }
    }
    out += "  ";
    for (int i = 0; i < count; ++i) out += bytes[i] < 0x20 || bytes[i] >= 0x80 ? '.' : static_cast<char>(bytes[i]);
    return out;
}

}  // namespace

extern "C" {

void wkt_write_message(char *copy, boolean print_errno, const char *format, ...) {
    va_list va;
    va_start(va, format);
    write_message(Log::thread, true, copy, print_errno != 0, format, va);
    va_end(va);
}

void wkt_write_message_cond(int32_t write, char *copy, boolean print_errno, const char *format, ...) {
    va_list va;
    va_start(va, format);
    write_message(Log::thread, write > 0, copy, print_errno != 0, format, va);
    va_end(va);
}

void wkt_write_message_simple(const char *format, ...) {
    va_list va;
    va_start(va, format);
    write_message(Log::thread, true, nullptr, false, format, va);
    va_end(va);
}

void wkt_write_server_message(boolean print_errno, const char *format, ...) {
    va_list va;
    va_start(va, format);
    write_message(Log::server, true, nullptr, print_errno != 0, format, va);
    va_end(va);
}

void wkt_write_message_hex_dump(const void *buffer, int32_t length, const char *prefix, const char *format, ...) {
    const int saved = errno;
    vstring line;
    va_list va;
    va_start(va, format);
    format_line(&line, format, va);
    va_end(va);
    write_line(Log::thread, &line);
    // A full dump line without its prefix takes 59 characters.
    std::string_view lead = prefix != nullptr ? prefix : "";
    lead = lead.substr(0, kLongestLine - 59);
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    for (int32_t at = 0; bytes != nullptr && at < length; at += kDumpPiece) {
        set_line(&line, dump_line(bytes + at, std::min(length - at, kDumpPiece), lead));
        write_line(Log::thread, &line, WKT_LINE_NO_STAMP);
    }
    errno = saved;
}

}  // extern "C"
