// get_value.cc - the value of a command-line label.
//
// Interface: cl_get_value (vorl/cli.h).
//
// No command-line interpreter is built into the library yet, so no command
// line has ever been parsed: every lookup empties tvalue and answers 201.
// The command-line interpreter replaces this module with the real lookup.
//
// Diagnostics: none.

#include "vorl/cli.h"

namespace {
constexpr rp_replyval kNoCommandLine = 201;  // no command line has been parsed
}

extern "C" VORL_API rp_replyval cl_get_value(const char *thing, vstring *tvalue) {
    (void)thing;
    if (tvalue != nullptr) {
        tvalue->length = 0;
        tvalue->body[0] = '\0';
    }
    return kNoCommandLine;
}
