// pending_interpreter.cc - the command-line interpreter's calls before the
// interpreter is built.
//
// Interface: cl_init, cl_parse, cl_present, cl_get_value, cl_bigget_value,
// cl_get_int, cl_rrply, cl_vorl_setup (vorl/cli.h).
//
// No definition file can be read yet, so no definitions are ever loaded
// and no command line is ever parsed: cl_init fails with 201 and keeps the
// reason for cl_rrply, cl_parse fails with 201 for want of definitions,
// and every query of a label answers 201 with an empty value.
// cl_vorl_setup therefore always meets the failure of its own loading:
// it writes the "Internal error in cl_init" line on the library's output
// stream and takes the fatal exit.
//
// The last reply is one of a few fixed texts, chosen by an atomic number,
// so that calls from several threads need no lock.
//
// Diagnostics: the line of cl_vorl_setup on the output stream.

#include <atomic>
#include <cstdio>
#include <cstring>

#include "os/fatal_exit.h"
#include "vorl/cli.h"
#include "vorl/os/debug.h"

namespace {

constexpr rp_replyval kMissing = RP_NO;  // no definitions, no such label

enum last_reply : int { kNone, kInitFailed, kParseFailed };

std::atomic<int> last{kNone};

constexpr const char *kInitText =
    "Command definitions cannot be loaded: this library has no command-line interpreter";
constexpr const char *kParseText = "No command definitions are loaded";

void set_reply(rp_bufstruct *reply, rp_replyval value, const char *text) {
    const size_t n = std::strlen(text);
    reply->rp_val = value;
    reply->rp_line.length = static_cast<int32_t>(n);
    std::memcpy(reply->rp_line.body, text, n + 1);
    reply->os_val1 = 0;
    reply->os_val2 = 0;
}

vstring text(const char *s) {
    vstring v{};
    v.length = static_cast<int32_t>(std::strlen(s));
    std::memcpy(v.body, s, static_cast<size_t>(v.length) + 1);
    return v;
}

template <class Counted>
void empty(Counted *value) {
    if (value == nullptr) return;
    value->length = 0;
    value->body[0] = '\0';
}

}  // namespace

extern "C" {

VORL_API rp_replyval cl_init(const vstring *definitions, const vstring *options, const vstring *image, int32_t debug) {
    (void)definitions, (void)options, (void)image, (void)debug;
    last.store(kInitFailed);
    return kMissing;
}

VORL_API rp_replyval cl_parse(const hugevstring *line, int32_t style) {
    (void)line, (void)style;
    last.store(kParseFailed);
    return kMissing;
}

VORL_API rp_replyval cl_present(const char *label) {
    (void)label;
    return kMissing;
}

VORL_API rp_replyval cl_get_value(const char *thing, vstring *tvalue) {
    (void)thing;
    empty(tvalue);
    return kMissing;
}

VORL_API rp_replyval cl_bigget_value(const char *label, bigvstring *value) {
    (void)label;
    empty(value);
    return kMissing;
}

VORL_API rp_replyval cl_get_int(const char *label, int32_t *value) {
    (void)label, (void)value;
    return kMissing;
}

VORL_API rp_replyval cl_rrply(rp_bufstruct *reply) {
    if (reply == nullptr) return RP_OK;
    switch (last.load()) {
    case kInitFailed: set_reply(reply, kMissing, kInitText); break;
    case kParseFailed: set_reply(reply, kMissing, kParseText); break;
    default: set_reply(reply, 0, ""); break;
    }
    return RP_OK;
}

VORL_API void cl_vorl_setup(int32_t mode) {
    (void)mode;
    const vstring definitions = text("VORL_COM:vorl.cld"), options = text("VORL_COM:vorl.cop"),
                  image = text("VORL_COMMAND_DATA");
    if (rp_isgood(cl_init(&definitions, &options, &image, 0))) return;
    rp_bufstruct reply{};
    cl_rrply(&reply);
    std::fprintf(os_output_file(), "Internal error in cl_init -- %.*s\n", static_cast<int>(reply.rp_line.length),
                 reply.rp_line.body);
    vorl::os::fatal_exit(0);
}

}  // extern "C"
