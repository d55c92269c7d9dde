// cmdimage.cc - the command compiler: compiles a command definition file
// and writes its compiled command image.
//
// Usage: cmdimage [-m] [-t tailor_file] [-o option_file] definition_file output
//
// -t points the library at the tailor file of a throwaway installation
// (the test build's fixed path otherwise); -m reads
// "VORL_TABLE:maximum_command.dat" before the command option file, as a
// program that sets maximum_options does; -o names the command option file
// (else it is the definition file's name with ".cop").  The definitions
// are always compiled from the text (force_config_read).  The image (layout
// in vorl/cli/tables.h) is written to a temporary file beside the output,
// synced and renamed over it, so a process mapping the old image never
// sees a half-written one.  Exit 0 when written; 1 with the reply value
// and text on standard error; 2 for a bad command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "os/fixed_paths.h"
#include "vorl/cli.h"
#include "vorl/util/strings.h"

int main(int argc, char **argv) {
    int arg = 1;
    std::string options;
    while (arg < argc && argv[arg][0] == '-') {
        if (std::strcmp(argv[arg], "-m") == 0) {
            cl_environment.maximum_options = true;
            ++arg;
        } else if (std::strcmp(argv[arg], "-t") == 0 && arg + 1 < argc) {
            vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, argv[arg + 1]);
            arg += 2;
        } else if (std::strcmp(argv[arg], "-o") == 0 && arg + 1 < argc) {
            options = argv[arg + 1];
            arg += 2;
        } else {
            break;
        }
    }
    if (argc - arg != 2 || std::strlen(argv[arg]) > VSTRING_CAPACITY || options.size() > VSTRING_CAPACITY) {
        std::fprintf(stderr, "usage: cmdimage [-m] [-t tailor_file] [-o option_file] definition_file output\n");
        return 2;
    }
    vstring definitions{}, option_name{}, none{};
    initstrings(&definitions, argv[arg]);
    initstrings(&option_name, options.c_str());
    cl_environment.force_config_read = true;
    rp_replyval r = cl_init(&definitions, &option_name, &none, 0);
    if (rp_isgood(r)) r = cl_write_image(argv[arg + 1]);
    if (rp_isgood(r)) return 0;
    rp_bufstruct reply{};
    cl_rrply(&reply);
    std::fprintf(stderr, "%d %.*s\n", r, static_cast<int>(reply.rp_line.length), reply.rp_line.body);
    return 1;
}
