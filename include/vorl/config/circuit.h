/*
 * circuit.h - the records of the circuit check: one configured path of
 * the master record's path table, and the counters of one path in the
 * results file.
 *
 * mo_monitor_path is also the element of the path table inside the
 * compiled configuration image, so its field order and widths are fixed:
 * 288 bytes, the offsets asserted below.  Texts are string-pool indexes,
 * -1 when the keyword was not given, 0 when it was given empty.  The
 * path's name lives only in the master record's monitor_names (entry n
 * names path n).
 *
 * mo_monitor_result belongs to the caller of mo_read_results_file, which
 * allocates one per path table entry; it never goes into a stored format
 * as it is (the results file is text).
 */
#ifndef VORL_CONFIG_CIRCUIT_H
#define VORL_CONFIG_CIRCUIT_H

#include <stddef.h>

#include "vorl/base.h"
#include "vorl/header/dates.h"
#include "vorl/time_vector.h"
#include "vorl/util/types.h"

/* Completion-time bins of a path, and the limits of the master record's
 * monitor_completed. */
#define MO_MONITOR_BINS 8
typedef int32_t mo_monitor_bins[MO_MONITOR_BINS];

/* The most paths the table grows to (it holds one path fewer). */
#define MO_MONITOR_PATHS_MAXIMUM 256
/* min_seconds while no message has completed. */
#define MO_NO_MINIMUM 2147483647

typedef struct mo_monitor_path {
    int32_t destination_address;       /* DESTINATION, required */
    int32_t outstanding_limit;         /* OUTSTANDING_MAX: 5, 1 to 64 */
    he_recurrence recurrence;          /* RECURRENCE, the rule */
    time_vector base;                  /* RECURRENCE, the base time (UTC) */
    int32_t size;                      /* SIZE: 0, 0 to 5,000,000 */
    int32_t expiry;                    /* EXPIRY in seconds: 604,800 */
    int32_t priority;                  /* PRIORITY: 3, 0 to 4 */
    int32_t max_threshold;             /* MAXIMUM_THRESHOLD: 0 */
    double average_threshold;          /* AVERAGE_THRESHOLD: 0.0, at most 1e31 */
    int32_t average_threshold_command; /* AVERAGE_THRESHOLD_COMMAND */
    int32_t max_threshold_command;     /* MAXIMUM_THRESHOLD_COMMAND */
    int32_t outstanding_command;       /* OUTSTANDING_COMMAND */
    int32_t expiry_command;            /* EXPIRY_COMMAND */
    int32_t failed_command;            /* FAILED_COMMAND */
    int32_t bogus_command;             /* OBSOLETE_COMMAND */
} mo_monitor_path;

typedef struct mo_monitor_result {
    int32_t sent;
    int32_t outstanding;
    int32_t completed;
    mo_monitor_bins completed_bins;
    int32_t completed_seconds;  /* total round-trip seconds of the completed */
    int32_t min_seconds;        /* MO_NO_MINIMUM while there is none */
    int32_t max_seconds;
    int32_t failed_;
    int32_t bogus;              /* obsolete messages */
    int32_t expired;
    time_vector next;           /* the next run, UTC; next.valid says whether there is one */
    vstring next_string;        /* the next run as YYYYMMDDTHHMMSSZ, empty without one */
    boolean outstanding_limit_hit;
    boolean average_limit_hit;
    boolean max_limit_hit;
    int32_t abandoned;
} mo_monitor_result;

#ifdef __cplusplus
static_assert(sizeof(mo_monitor_path) == 288, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, destination_address) == 0, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, outstanding_limit) == 4, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, recurrence) == 8, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, base) == 164, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, size) == 240, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, expiry) == 244, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, priority) == 248, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, max_threshold) == 252, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, average_threshold) == 256, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, average_threshold_command) == 264, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, max_threshold_command) == 268, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, outstanding_command) == 272, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, expiry_command) == 276, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, failed_command) == 280, "mo_monitor_path layout");
static_assert(offsetof(mo_monitor_path, bogus_command) == 284, "mo_monitor_path layout");
#endif

#endif
