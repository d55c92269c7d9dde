// definitions.h - the steps of loading command definitions that the
// loader, the compiler and the image routines share.
//
// cl_read_command_file compiles a definition file into the tables of
// cl_master_table (allocated and emptied by the caller); false with the
// reply in cl_global_reply.  cl_read_options_file sets the four table sizes
// in *sizes from the option files; false with the reply set.
#ifndef VORL_SRC_CLI_DEFINITIONS_H
#define VORL_SRC_CLI_DEFINITIONS_H

#include <string>

#include "vorl/cli/tables.h"

namespace vorl::cli {

struct TableSizes {
    int32_t syntax = CL_SYNTAX_SIZE, type = CL_TYPE_SIZE, label = CL_LABEL_SIZE, disallow = CL_DISALLOW_SIZE;
};

bool read_command_file(const vstring &command_file_name);
bool read_options_file(const vstring &command_option_name, const vstring &command_file_name, TableSizes *sizes);

// Sets cl_global_reply (the text cut at 252 characters).
void set_reply(rp_replyval value, const std::string &text, int32_t os1 = 0, int32_t os2 = 0);

// The part of a file name after its last "/" or ":".
size_t last_component(const std::string &name);

}  // namespace vorl::cli

#endif
