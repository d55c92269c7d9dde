// pending_interpreter.cc - the command-line interpreter's calls before the
// interpreter is built.
//
// Interface: cl_parse, cl_present, cl_get_value, cl_bigget_value,
// cl_get_int, cl_vorl_setup (vorl/cli.h).
//
// No command line is parsed yet: cl_parse fails with 201 (its reason kept
// for cl_rrply), and every query of a label answers 201 with an empty
// value.  cl_vorl_setup loads the library's definitions and, when that
// fails, writes the "Internal error in cl_init" line on the library's
// output stream and takes the fatal exit.
//
// Diagnostics: the line of cl_vorl_setup on the output stream.

#include <cstdio>
#include <cstring>

#include "cli/definitions.h"
#include "os/fatal_exit.h"
#include "vorl/cli.h"
#include "vorl/os/debug.h"

namespace {

constexpr rp_replyval kMissing = RP_NO;  // no definitions, no such label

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

VORL_API rp_replyval cl_parse(const hugevstring *line, int32_t style) {
    (void)line, (void)style;
    vorl::cli::set_reply(kMissing, cl_master_table == nullptr ? "Command tables have not been initialized"
                                                              : "No command line parser is built yet");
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
