// abort.cc - a program of the interface ending itself through the
// library's fatal error exit, with its message and either its own status
// or the enqueue engine's last detailed reply on the debug output stream.
//
// The message is a 40-character field: a longer one is cut, silently.

#include "api/string_convert.h"
#include "vorl/api/lifecycle.h"
#include "vorl/enqueue/settings.h"
#include "vorl/status.h"

namespace {

[[noreturn]] void abort_program(const shortalfa message, int32_t used, int32_t error_code) {
    if (error_code != 0) mm_abort_program_int(nullptr, message, used, error_code);
    mm_abort_program(nullptr, message, used, TRUE);
}

}  // namespace

void VORL_abort_program(const api_descriptor *message, int32_t error_code) {
    shortalfa text;
    int32_t used = 0;
    if (vorl::desc_toshortalfa(message, text, &used) != VORL__OK) vorl::string_toshortalfa("???", 3, text, &used);
    abort_program(text, used, error_code);
}

void VORLabortProgram(const char *message, int length, int error_code) {
    shortalfa text;
    int32_t used = 0;
    vorl::string_toshortalfa(message, length, text, &used);
    abort_program(text, used, error_code);
}
