/*
 * circuit_check.h - the circuit check's configuration, results file and
 * display lines.
 *
 * mo_read_config_file (reply) reads "VORL_TABLE:circuitcheck.cnf" into the
 * master record's monitor_paths and monitor_names; true when it was read
 * or does not exist, false with the failure (201 or 170) in *reply.
 *
 * mo_read_results_file (results_file, results_file_rab, mo_read_only,
 * results) allocates *results (one record per path table entry, the
 * caller frees it with free), computes each path's next run after now,
 * and reads "VORL_TABLE:circuitcheck_results.dat": mo_read_only 0 opens it
 * for update, creating it when missing, and turns the outstanding counts
 * of the previous run into abandoned ones; 1 opens it only when it exists;
 * 2 reads the stream the caller passes in *results_file.  The stream stays
 * open for the caller.  9, or 169 with mo_global_reply set (170 "cannot
 * open ...", 169 "cannot create ..."); damaged lines are passed over.
 *
 * mo_write_results_file (results_file, results_file_rab, results) writes
 * one line per path from the start of the stream, then cuts the file at
 * the end of the new lines and flushes: a crash in between leaves the old
 * counters behind the new lines, never an empty file.  9, or 168 when the
 * stream cannot be written.
 *
 * mo_display_results (results, flags, state, line) writes the next
 * display line into line; start with *state 0 and call while *state is
 * not 0 after the call.  flags bit 1 adds each path's destination.
 *
 * mo_abort_program (f, message, len, mo_issue_reply) writes the fatal
 * message (len characters; with mo_issue_reply also the text of
 * mo_global_reply and, for 169 and 170, the system's error text) to f
 * and takes the library's fatal error exit; it does not return.
 */
#ifndef VORL_MONITOR_CIRCUIT_CHECK_H
#define VORL_MONITOR_CIRCUIT_CHECK_H

#include <stdio.h>

#include "vorl/base.h"
#include "vorl/config/circuit.h"
#include "vorl/util/reply.h"

VORL_BEGIN_DECLS

/* The circuit check module's own reply record. */
VORL_API extern rp_bufstruct mo_global_reply;

VORL_API boolean mo_read_config_file(rp_bufstruct *reply);
VORL_API rp_replyval mo_read_results_file(FILE **results_file, void **results_file_rab, int32_t mo_read_only,
                                          mo_monitor_result **results);
VORL_API rp_replyval mo_write_results_file(FILE *results_file, void *results_file_rab,
                                           const mo_monitor_result *results);
VORL_API void mo_display_results(const mo_monitor_result *results, int32_t flags, int32_t *state,
                                 bigvstring *line);
VORL_API void mo_abort_program(FILE *f, const char *message, int32_t len, boolean mo_issue_reply)
    __attribute__((noreturn));

VORL_END_DECLS

#endif
