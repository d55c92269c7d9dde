/*
 * circuit_check.h - reading the circuit-check configuration.
 *
 * mo_read_config_file (reply) reads "VORL_TABLE:circuitcheck.cnf" into the
 * master record's monitor_paths and monitor_names; true when it was read
 * or does not exist, false with the failure in *reply.
 */
#ifndef VORL_MONITOR_CIRCUIT_CHECK_H
#define VORL_MONITOR_CIRCUIT_CHECK_H

#include "vorl/base.h"
#include "vorl/util/reply.h"

VORL_BEGIN_DECLS

VORL_API boolean mo_read_config_file(rp_bufstruct *reply);

VORL_END_DECLS

#endif
