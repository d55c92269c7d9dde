// decode_message_kit.h - a message fed to VORL_decode_message through the
// input routine, or taken from a dequeue handle, and everything the
// output routines were handed, for the decoding call's tests.
//
// Session holds the input lines and what came out: one Part per header
// call (kind, level, index, the handle itself, the header's lines, and the
// leaf's content: text lines each followed by a line feed when complete,
// or the binary blocks joined), and the trace of every routine call in
// order ("input", "header K L I", "line E", "block E").  A routine of the
// test fails with fail_code at its fail_* call (counted from 1).  The
// handles handed out are the session's: it disposes of them at its end.
#ifndef VORL_TESTS_API_DECODE_MESSAGE_KIT_H
#define VORL_TESTS_API_DECODE_MESSAGE_KIT_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vorl/api/decode.h"
#include "vorl/status.h"

namespace vorl::test {

struct DecodedPart {
    int32_t kind, level, index;
    api_header_handle handle;
    std::vector<std::string> header;  // the handle's lines, code by code
    std::string content;
};

struct Session {
    std::vector<std::string> input;  // the lines the input routine gives, as they stand
    size_t next = 0;
    int32_t reported_extra = 0;      // added to the length the routine reports, which is the
                                     // whole line's even when only the room was filled
    int fail_input = 0, fail_header = 0, fail_line = 0, fail_block = 0;
    int32_t fail_code = VORL__NO;
    int inputs = 0, headers = 0, lines = 0, blocks = 0;
    std::vector<std::string> trace;
    std::vector<DecodedPart> parts;

    Session() = default;
    explicit Session(const std::string &text) { set_text(text); }
    ~Session() {
        for (DecodedPart &p : parts) VORL_dispose_header(&p.handle);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // The text as lines, each with its line feed (the last one as it ends).
    void set_text(const std::string &text) {
        input.clear();
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            input.push_back(text.substr(at, end - at));
            at = end;
        }
    }

    static int32_t read(void *passed, char *buffer, int32_t *length) {
        auto *s = static_cast<Session *>(passed);
        s->trace.push_back("input");
        if (++s->inputs == s->fail_input) return s->fail_code;
        if (*length != VORL_DECODE_LINE_CAPACITY) return VORL__BAD;
        if (s->next >= s->input.size()) return VORL__EOF;
        const std::string &line = s->input[s->next++];
        const size_t n = std::min<size_t>(line.size(), static_cast<size_t>(*length));
        memcpy(buffer, line.data(), n);
        *length = static_cast<int32_t>(line.size()) + s->reported_extra;
        return VORL__OK;
    }

    static int32_t header(void *passed, api_header_handle handle, int32_t kind, int32_t level, int32_t index) {
        auto *s = static_cast<Session *>(passed);
        s->trace.push_back("header " + std::to_string(kind) + " " + std::to_string(level) + " " +
                           std::to_string(index));
        DecodedPart part{kind, level, index, handle, {}, {}};
        for (int code = 0; handle != nullptr && code < VORL_HEADER_TYPES; ++code)
            for (const api_header_line *l = handle[code]; l != nullptr; l = l->next)
                part.header.emplace_back(l->line, static_cast<size_t>(l->length));
        s->parts.push_back(std::move(part));
        return ++s->headers == s->fail_header ? s->fail_code : VORL__OK;
    }

    static int32_t line(void *passed, const char *text, int32_t length, int32_t eol) {
        auto *s = static_cast<Session *>(passed);
        s->trace.push_back("line " + std::to_string(eol));
        if (!s->parts.empty()) {
            s->parts.back().content.append(text, static_cast<size_t>(length));
            if (eol) s->parts.back().content += '\n';
        }
        return ++s->lines == s->fail_line ? s->fail_code : VORL__OK;
    }

    static int32_t block(void *passed, const char *data, int32_t length, int32_t eol) {
        auto *s = static_cast<Session *>(passed);
        s->trace.push_back("block " + std::to_string(eol));
        if (!s->parts.empty()) s->parts.back().content.append(data, static_cast<size_t>(length));
        return ++s->blocks == s->fail_block ? s->fail_code : VORL__OK;
    }

    // Decodes from the input routine.
    int32_t run(int32_t flags = 0) { return VORL_decode_message(nullptr, this, flags, read, header, line, block); }
    // Decodes the message open on *handle.
    int32_t run_on(api_qu_context **handle) {
        return VORLdecodeMessage(handle, this, 0, nullptr, header, line, block);
    }

    // The trace without the input calls.
    std::vector<std::string> outputs() const {
        std::vector<std::string> out;
        for (const std::string &t : trace)
            if (t != "input") out.push_back(t);
        return out;
    }
};

}  // namespace vorl::test

#endif
