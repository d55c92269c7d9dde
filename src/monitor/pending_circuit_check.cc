// pending_circuit_check.cc - the circuit-check configuration before its
// reader is built.
//
// A missing "VORL_TABLE:circuitcheck.cnf" means no paths, which is exact;
// an existing file is refused with 201 in the caller's reply.
//
// Interface (vorl/monitor/circuit_check.h): mo_read_config_file.
// Diagnostics: 201 "circuit-check configuration reader not available: ...".
#include "config/config_internal.h"
#include "vorl/monitor/circuit_check.h"

boolean mo_read_config_file(rp_bufstruct *reply) {
    int32_t e1 = 0, e2 = 0;
    if (vorl::config::probe_config_file("VORL_TABLE:circuitcheck.cnf", &e1, &e2) == 0) return TRUE;
    vorl::config::refuse_unbuilt("circuit-check configuration reader", reply);
    return FALSE;
}
