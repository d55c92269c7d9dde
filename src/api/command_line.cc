// command_line.cc - the interface's command-line calls: a thin layer over
// the library's command-line interpreter.
//
// Interface (vorl/api/command_line.h): VORL_command_setup,
// VORLcommandSetup, VORLcommandInitialize, VORL_command_parse,
// VORLcommandParse, VORL_command_present, VORLcommandPresent,
// VORL_command_get_value, VORLcommandGetValue, VORLcommandGetInteger.
//
// Each call converts its strings, asks the interpreter (vorl/cli.h), and
// turns its reply into a status code.  The interpreter holds the one set
// of definitions and the one parsed line of the process, so the context
// arguments are not read.  Diagnostics: none.

#include "vorl/api/command_line.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "api/string_convert.h"
#include "vorl/cli.h"
#include "vorl/status.h"
#include "vorl/util/reply.h"

namespace {

// A label as the interpreter takes it: NUL-terminated, at most 252
// characters.
struct label_text {
    vstring v;
    const char *c_str() const { return v.body; }
};

int32_t label_of(const api_descriptor *desc, label_text &label) {
    return vorl::promote_strtru(vorl::desc_tovstring(desc, &label.v));
}

int32_t label_of(const char *text, int length, label_text &label) {
    return vorl::promote_strtru(vorl::string_tovstring(text, length, &label.v));
}

// The text a parse leaves for the caller: empty after a success, else the
// interpreter's message.
vstring parse_text(rp_replyval parsed) {
    rp_bufstruct reply{};
    if (rp_isbad(parsed) && rp_isgood(cl_rrply(&reply))) return reply.rp_line;
    vstring none;
    none.length = 0;
    none.body[0] = '\0';
    return none;
}

// The parse's code, unless a successful parse's text could not be
// delivered.
int32_t parse_result(rp_replyval parsed, int32_t delivered) {
    const int32_t code = rpvaluetoerror(parsed);
    return VORL_STATUS_IS_SUCCESS(code) && !VORL_STATUS_IS_SUCCESS(delivered) ? delivered : code;
}

int32_t parse_line(const hugevstring &line, int32_t style, vstring &text) {
    const rp_replyval parsed = cl_parse(&line, style);
    text = parse_text(parsed);
    return parsed;
}

// Asks for a label's value; deliver hands a got value to the caller.
template <class Deliver>
int32_t get_value(const label_text &label, Deliver deliver) {
    bigvstring value;
    const rp_replyval got = cl_bigget_value(label.c_str(), &value);
    return rp_isgood(got) ? deliver(value) : rpvaluetoerror(got);
}

}  // namespace

int32_t VORL_command_setup(void *context, int32_t mode) {
    (void)context;
    cl_vorl_setup(mode);
    return VORL__OK;
}

int32_t VORLcommandSetup(void *context, int mode) { return VORL_command_setup(context, mode); }

int32_t VORLcommandInitialize(void *context, const char *file, int file_length, char *text, int *length) {
    (void)context;
    if (text == nullptr || length == nullptr) return VORL__INVSTRDES;
    vstring name;
    const int32_t converted = vorl::promote_strtru(vorl::string_tovstring(file, file_length, &name));
    if (converted != VORL__OK) {
        *length = 0;
        text[0] = '\0';
        return converted;
    }
    vstring none{};
    const rp_replyval loaded = cl_init(&name, &none, &none, 0);
    rp_bufstruct reply{};
    if (rp_isbad(loaded) && rp_isgood(cl_rrply(&reply))) {
        vorl::vstring_tostring(&reply.rp_line, text, length);
    } else {
        *length = 0;
        text[0] = '\0';
    }
    return rpvaluetoerror(loaded);
}

int32_t VORL_command_parse(void *context, const api_descriptor *line, int32_t style, api_descriptor *text,
                           os_uword *length) {
    (void)context;
    // From the heap: a 10 KiB text in every thread's storage would come
    // off every thread's stack.
    const std::unique_ptr<hugevstring> held(new hugevstring);
    hugevstring &command = *held;
    const int32_t converted = vorl::promote_strtru(vorl::desc_tohugevstring(line, &command));
    if (converted != VORL__OK) return converted;
    vstring out;
    const rp_replyval parsed = parse_line(command, style, out);
    return parse_result(parsed, vorl::vstring_todesc(&out, text, length));
}

int32_t VORLcommandParse(void *context, const char *line, int line_length, int style, char *text, int *length) {
    (void)context;
    const std::unique_ptr<hugevstring> held(new hugevstring);
    hugevstring &command = *held;
    const vorl::input in = vorl::from_pointer(line, line_length);
    command.length = std::min(in.n, static_cast<int32_t>(CL_LINE_LENGTH));
    if (command.length > 0) std::memcpy(command.body, in.data, static_cast<size_t>(command.length));
    command.body[command.length] = '\0';
    vstring out;
    const rp_replyval parsed = parse_line(command, style, out);
    return parse_result(parsed, vorl::vstring_tostring(&out, text, length));
}

int32_t VORL_command_present(void *context, const api_descriptor *label) {
    (void)context;
    label_text name;
    const int32_t converted = label_of(label, name);
    return converted != VORL__OK ? converted : rpvaluetoerror(cl_present(name.c_str()));
}

int32_t VORLcommandPresent(void *context, const char *label, int label_length) {
    (void)context;
    label_text name;
    const int32_t converted = label_of(label, label_length, name);
    return converted != VORL__OK ? converted : rpvaluetoerror(cl_present(name.c_str()));
}

int32_t VORL_command_get_value(void *context, const api_descriptor *label, api_descriptor *value,
                               os_uword *length) {
    (void)context;
    label_text name;
    const int32_t converted = label_of(label, name);
    if (converted != VORL__OK) return converted;
    return get_value(name, [&](const bigvstring &v) { return vorl::bigvstring_todesc(&v, value, length); });
}

int32_t VORLcommandGetValue(void *context, const char *label, int label_length, char *value, int *length) {
    (void)context;
    label_text name;
    const int32_t converted = label_of(label, label_length, name);
    if (converted != VORL__OK) return converted;
    return get_value(name, [&](const bigvstring &v) { return vorl::bigvstring_tostring(&v, value, length); });
}

int32_t VORLcommandGetInteger(void *context, const char *label, int label_length, int32_t *value) {
    (void)context;
    label_text name;
    const int32_t converted = label_of(label, label_length, name);
    if (converted != VORL__OK) return converted;
    int32_t number = 0;
    const rp_replyval got = cl_get_int(name.c_str(), &number);
    if (rp_isgood(got) && value != nullptr) *value = number;
    return rpvaluetoerror(got);
}
