// circuit_results_fuzz.cc - the circuit check's results file read from
// arbitrary bytes, written back and shown as display lines.
//
// A scratch installation holds three configured paths; arbitrary bytes
// become the results file, read in the open mode the first byte picks
// (0 for update, 1 read-only, 2 through a stream of ours).  The results
// are then written back, the written file must read again to the same
// counters, and every display line is produced.  Nothing may crash,
// overrun, leak or loop.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_installation.h"
#include "vorl/config/circuit.h"
#include "vorl/config/master.h"
#include "vorl/monitor/circuit_check.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

std::string scratch_dir;
mm_master_record *record = nullptr;

bool same_counters(const mo_monitor_result &a, const mo_monitor_result &b) {
    return a.sent == b.sent && a.outstanding == b.outstanding && a.completed == b.completed &&
           memcmp(a.completed_bins, b.completed_bins, sizeof a.completed_bins) == 0 &&
           a.completed_seconds == b.completed_seconds && a.min_seconds == b.min_seconds &&
           a.max_seconds == b.max_seconds && a.failed_ == b.failed_ && a.bogus == b.bogus &&
           a.expired == b.expired && a.abandoned == b.abandoned;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    scratch_dir = vorl::fuzz::make_table_dir("/tmp/circuit_results_fuzz.XXXXXX", "VORL_TABLE=%D\n");
    const std::string cnf = "NAME=alpha; DESTINATION=a@x; RECURRENCE=\"D1 #0\"\n\n"
                            "NAME=beta; DESTINATION=b@x; RECURRENCE=\"20260101T060000Z H2 #0\"\n\n"
                            "NAME=gamma; DESTINATION=c@x; RECURRENCE=\"W1 MO #3\"\n";
    vorl::fuzz::write_file(scratch_dir + "circuitcheck.cnf", cnf.data(), cnf.size());
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    record = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
    record->monitor_paths_size = 4;
    record->monitor_paths = static_cast<mo_monitor_path *>(calloc(4, sizeof(mo_monitor_path)));
    record->monitor_names = static_cast<sy_tableentry *>(calloc(4, sizeof(sy_tableentry)));
    record->string_pool_size = 64;
    record->string_pool = static_cast<unsigned char *>(calloc(64, 1));
    record->comment_chars.count = 8;
    for (int i = 0; i < 8; ++i) record->monitor_completed[i] = 60 * (i + 1);
    mm_master_table = record;
    if (!mo_read_config_file(&mm_global_reply) || record->monitor_paths_use != 3) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int32_t mode = size > 0 ? data[0] % 3 : 0;
    const std::string path = scratch_dir + "circuitcheck_results.dat";
    vorl::fuzz::write_file(path, data, size);
    FILE *f = mode == 2 ? fopen(path.c_str(), "r+") : nullptr;
    mo_monitor_result *results = nullptr;
    if (mo_read_results_file(&f, nullptr, mode, &results) != RP_OK) abort();
    if (mo_write_results_file(f, nullptr, results) != RP_OK) abort();
    fclose(f);
    f = nullptr;
    mo_monitor_result *again = nullptr;
    if (mo_read_results_file(&f, nullptr, 1, &again) != RP_OK) abort();
    for (int p = 0; p < 3; ++p)
        if (!same_counters(results[p], again[p])) abort();
    fclose(f);
    int32_t state = 0;
    bigvstring line;
    int lines = 0;
    do {
        mo_display_results(results, 1, &state, &line);
        if (++lines > 100) abort();
    } while (state != 0);
    free(results);
    free(again);
    return 0;
}
