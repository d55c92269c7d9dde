// pending_filter_file.cc - reading filter files before the filter file
// reader is built.
//
// A file that does not exist gives 0 (nothing to compile), which is exact;
// a file that cannot be opened -8 with 170 and the open's os values; an
// existing file cannot be compiled by this build and gives -9 with 201 in
// valstr.  sieve_exp and sieve_str are always null.
//
// Interface (vorl/sieve/filter_file.h): mm_read_sieve_file.
// Diagnostics: 201 "filter file reader not available: ...".
#include "config/config_internal.h"
#include "vorl/os/files.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/strings.h"

int32_t mm_read_sieve_file(struct mm_context *, const vstring *sieve_filename, sy_expression **sieve_exp,
                           vstringl **sieve_str, rp_bufstruct *valstr, boolean, int32_t) {
    if (sieve_exp != nullptr) *sieve_exp = nullptr;
    if (sieve_str != nullptr) *sieve_str = nullptr;
    if (sieve_filename == nullptr) return 0;
    vstring name = *sieve_filename;
    FILE *f = nullptr;
    int32_t e1 = 0, e2 = 0;
    const int32_t r = os_open_file(&f, &name, readconfig, 0, &e1, &e2);
    if (r == 0) return 0;
    if (r != 1 || f == nullptr) {
        if (valstr != nullptr) {
            valstr->rp_val = RP_FOPN;
            initstrings(&valstr->rp_line, "cannot open filter file");
            valstr->os_val1 = e1;
            valstr->os_val2 = e2;
        }
        return -8;
    }
    os_close_file(f);
    if (valstr != nullptr) vorl::config::refuse_unbuilt("filter file reader", valstr);
    return -9;
}
