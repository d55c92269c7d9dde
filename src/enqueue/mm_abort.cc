// mm_abort.cc - the fatal aborts of the enqueue module.
//
// Each writes a line feed, a time stamp and its text to the given stream
// (the debug output when it is null), optionally followed by the detailed
// reply it concerns, and takes the library's fatal error exit; none
// returns.  The reply's system error details are written only for the
// configuration failures 169 and 170 with an even, nonzero os_val1 (an
// odd value is a status of the library, not a system error number).
//
// Interface (vorl/enqueue/settings.h): mm_abort_program,
// mm_abort_program_string, mmc_abort_program, mm_abort_program_int,
// mm_abort_program_code.
// Diagnostics: the texts written.
#include <string.h>

#include "os/fatal_exit.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/settings.h"
#include "vorl/os/debug.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

constexpr int kFatalCode = 1;

FILE *stream_or_debug(FILE *stream) {
    if (stream != nullptr) return stream;
    os_insure_open_output();
    return os_output_file() != nullptr ? os_output_file() : stderr;
}

int text_length(const char *text, int32_t length) {
    if (text == nullptr) return 0;
    return length < 0 ? static_cast<int>(strlen(text)) : static_cast<int>(length);
}

// Line feed and time stamp that open every abort text.
FILE *begin(FILE *stream) {
    FILE *out = stream_or_debug(stream);
    fputc('\n', out);
    os_write_datetime(out, FALSE);
    return out;
}

[[noreturn]] void finish(FILE *out) {
    fflush(out);
    vorl::os::fatal_exit(kFatalCode);
}

const rp_bufstruct &reply_of(const mm_context *context) {
    return context != nullptr ? context->mm_local_reply : mm_global_reply;
}

void write_reply_text(FILE *out, const rp_bufstruct &r) {
    fprintf(out, " -- %.*s", r.rp_line.length > 0 ? static_cast<int>(r.rp_line.length) : 0, r.rp_line.body);
}

bool even_nonzero(int32_t v) { return v != 0 && v % 2 == 0; }

}  // namespace

extern "C" {

void mm_abort_program(FILE *stream, const char *text, int32_t length, boolean issue_reply) {
    FILE *out = begin(stream);
    fprintf(out, "%.*s", text_length(text, length), text != nullptr ? text : "");
    if (issue_reply) {
        const rp_bufstruct &r = reply_of(mm_context_default);
        write_reply_text(out, r);
        if ((r.rp_val == 169 || r.rp_val == 170) && even_nonzero(r.os_val1)) {
            fprintf(out, ": %s (%d)", strerror(r.os_val1), static_cast<int>(r.os_val1));
            if (even_nonzero(r.os_val2)) fprintf(out, " (%d)", static_cast<int>(r.os_val2));
        }
    }
    fputs(".\n\n", out);
    finish(out);
}

void mm_abort_program_string(FILE *stream, const char *text, boolean issue_reply) {
    mm_abort_program(stream, text, -1, issue_reply);
}

void mmc_abort_program(struct mm_context *context, FILE *stream, const char *text, int32_t length,
                       boolean issue_reply) {
    FILE *out = begin(stream);
    fprintf(out, "%.*s", text_length(text, length), text != nullptr ? text : "");
    if (issue_reply) write_reply_text(out, reply_of(context));
    fputs(".\n", out);
    finish(out);
}

void mm_abort_program_int(FILE *stream, const char *text, int32_t length, int32_t number) {
    FILE *out = begin(stream);
    fprintf(out, "%.*s, status = %d.\n", text_length(text, length), text != nullptr ? text : "",
            static_cast<int>(number));
    finish(out);
}

void mm_abort_program_code(FILE *stream, const char *text, int32_t kind, int32_t number) {
    FILE *out = begin(stream);
    fprintf(out, "%s (%d) -- ", text != nullptr ? text : "", static_cast<int>(number));
    if (kind == 0) {
        vstring t{};
        catvorlmessage(&t, number);
        fprintf(out, "%.*s", static_cast<int>(t.length), t.body);
    } else if (kind == 1) {
        fputs(strerror(number), out);
    } else if (kind == 2) {
        fprintf(out, "unrecognised run-time status value %d", static_cast<int>(number));
    }
    fputc('\n', out);
    finish(out);
}

}  // extern "C"
