// config_file.h - what the phases of the main configuration file reader
// share: the reader state, the reading layer, the host tables and the
// channel phase.
//
// mm_read_config_file (mm_config_file.cc) opens the file, runs the
// rewrite-rule phase, then the channel phase (mm_channel_blocks.cc) and
// the creation of the automatic special channels, and reports the last
// failure standing in mm_global_reply.  Every phase reads its lines
// through config_readvstring and stops once error is set.
#ifndef VORL_SRC_CONFIG_CONFIG_FILE_H
#define VORL_SRC_CONFIG_CONFIG_FILE_H

#include <cstdint>
#include <string_view>

#include "vorl/config/master.h"
#include "vorl/util/config_text.h"
#include "vorl/util/types.h"

namespace vorl::config {

// One call of mm_read_config_file.
struct config_reader {
    bool error = false;        // set by any failure; every loop stops
    int32_t errno1 = 0;        // the operating-system values of the last open
    int32_t errno2 = 0;
    indirect_file_stack config_file_stack{};  // at most 5 open files, entry 1 the main file
    int32_t domain_hash_use = 0;              // the number of the last rule stored
    int32_t host_hash_use = 0;                // the number of the last host entry
};

// ---- the reading layer (mm_config_file.cc) ----

// The next logical line: continuation, include lines and tailor
// references handled; on failure error is set, the reply is in
// mm_global_reply and the line is empty.
void config_readvstring(bigvstring *line, config_reader *reader);
// True when no data is left in the main file; finished include files are
// closed and popped on the way.
bool config_eof(config_reader *reader);
// Sets the reply (value, text), appends the position text of the
// innermost open file and sets error.
void config_fail(config_reader *reader, rp_replyval value, std::string_view text);

// ---- host tables (mm_host_tables.cc) ----

// Enters host (case as written, at most 40 characters kept for the
// official name) as the next host entry, belonging to the channel at
// table position channel_position, official or alias; the official name
// recorded for it is official_name.  False after reporting (201 and the
// position) when the table cannot take it.
bool add_host_entry(config_reader *reader, const vstring *host, int32_t channel_position, bool official,
                    const vstring *official_name);

// ---- the channel phase (mm_channel_blocks.cc) ----

// Reads channel blocks until the end of the text or error.
void read_channel_phase(config_reader *reader);
// Creates the special channels the file did not define (bitbucket at
// position 1, filter_discard at 2, and the others the reader creates).
void create_automatic_channels(config_reader *reader);

}  // namespace vorl::config

#endif
