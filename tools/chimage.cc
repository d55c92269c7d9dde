// chimage.cc - the image writer: loads the character-set database from the
// table files of an installation and writes its compiled image.
//
// Usage: chimage [-t tailor_file] output
//
// -t points the library at the tailor file of a throwaway installation
// (the test build's fixed path otherwise).  The tables are always read from
// their files (force_config_read), never from an existing image.  Exit 0
// when written; 1 with the load's reply text, or the writing failure, on
// standard error; 2 for a bad command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "charset/ch_image.h"
#include "os/fixed_paths.h"
#include "vorl/charset/database.h"

int main(int argc, char **argv) {
    int arg = 1;
    if (arg + 1 < argc && std::strcmp(argv[arg], "-t") == 0) {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, argv[arg + 1]);
        arg += 2;
    }
    if (arg + 1 != argc) {
        std::fprintf(stderr, "usage: chimage [-t tailor_file] output\n");
        return 2;
    }
    ch_environment.force_config_read = TRUE;
    if (ch_init() != 9) {
        rp_bufstruct r;
        ch_rrply(&r);
        std::fprintf(stderr, "chimage: %d %.*s\n", static_cast<int>(r.rp_val), static_cast<int>(r.rp_line.length),
                     r.rp_line.body);
        return 1;
    }
    std::string error;
    if (!vorl::charset::ch_write_image(ch_master_table, argv[arg], &error)) {
        std::fprintf(stderr, "chimage: %s\n", error.c_str());
        return 1;
    }
    ch_end();
    return 0;
}
