// x400_module.cc - the 1988 gateway module's reply record, abort routine
// and write encoding.
//
// The module's instance of the BER codec reports its failures in
// x400_reply and ends the program through x400_abort_program: a line end,
// the date and time, the text, optionally " -- " and the reply text, a
// line end, and the fatal error exit (which unwinds to the program's
// recovery point).  x400_wencoding stays base64 until the module reads its
// options.
//
// Interface (vorl/x40088/module.h): x400_reply, x400_wencoding,
// x400_abort_program.
// Diagnostics: the abort text itself.
#include <stdio.h>

#include "os/fatal_exit.h"
#include "vorl/os/debug.h"
#include "vorl/x40088/module.h"

extern "C" {

rp_bufstruct x400_reply;
content_encodings x400_wencoding = content_encoding_base64;

void x400_abort_program(FILE *f, const char *text, int32_t length, boolean reply) {
    if (f == nullptr) {
        os_insure_open_output();
        f = os_output_file() != nullptr ? os_output_file() : stderr;
    }
    const int n = text != nullptr && length > 0 ? static_cast<int>(length) : 0;
    fputc('\n', f);
    os_write_datetime(f, FALSE);
    fprintf(f, "%.*s", n, n > 0 ? text : "");
    if (reply) {
        const int r = x400_reply.rp_line.length;
        fprintf(f, " -- %.*s", r > 0 && r <= VSTRING_CAPACITY ? r : 0, x400_reply.rp_line.body);
    }
    fputc('\n', f);
    fflush(f);
    vorl::os::fatal_exit(1);
}

}  // extern "C"
