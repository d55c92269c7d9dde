// circuit_config_fuzz.cc - the circuit-check configuration as start-up
// reads it: entries over continued lines, names, recurrences, periods,
// numbers and the string pool.
//
// Arbitrary bytes become "VORL_TABLE:circuitcheck.cnf" of a scratch
// installation, read into a fresh record whose path table has two
// entries and whose pool has 8 bytes, so both grow on the way.  Every
// path stored must have its name in the name table under its number and
// its texts inside the pool; a false result must leave a reply.  Every
// "&" becomes "+" and an include line survives only when it names "inc"
// (a small file of one path) or "self" (the file itself, so that the
// nesting limit is reached).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_config_text.h"
#include "fuzz_installation.h"
#include "vorl/config/circuit.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/monitor/circuit_check.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

std::string scratch_dir;

mm_master_record *small_record() {
    auto *m = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
    if (m == nullptr) return nullptr;
    m->monitor_paths_size = 2;
    m->monitor_paths = static_cast<mo_monitor_path *>(calloc(2, sizeof(mo_monitor_path)));
    m->monitor_names = static_cast<sy_tableentry *>(calloc(2, sizeof(sy_tableentry)));
    m->string_pool_size = 8;
    m->string_pool = static_cast<unsigned char *>(calloc(8, 1));
    for (char c : {'!', '#'}) m->comment_chars.bits[c / 32] |= 1u << (c % 32);
    m->comment_chars.count = 8;
    return m;
}

void release(mm_master_record *m) {
    free(m->monitor_paths);
    free(m->monitor_names);
    free(m->string_pool);
    free(m);
}

void check_text(const mm_master_record *m, int32_t index) {
    if (index < -1 || index > m->string_pool_use) abort();
    if (index > 0 && index + m->string_pool[index - 1] > m->string_pool_use) abort();
}

void check_paths(const mm_master_record *m) {
    if (m->monitor_paths_use >= m->monitor_paths_size || m->monitor_paths_size > MO_MONITOR_PATHS_MAXIMUM) abort();
    int32_t next1 = 0, number = 0, names = 0;
    vstring name;
    while (sy_get(m->monitor_names, m->monitor_paths_size, &next1, &number, &name)) {
        if (number < 1 || number > m->monitor_paths_use) abort();
        ++names;
    }
    if (names != m->monitor_paths_use) abort();
    for (int32_t p = 0; p < m->monitor_paths_use; ++p) {
        const mo_monitor_path &path = m->monitor_paths[p];
        if (path.destination_address < 0) abort();
        for (int32_t t : {path.destination_address, path.average_threshold_command, path.max_threshold_command,
                          path.outstanding_command, path.expiry_command, path.failed_command, path.bogus_command})
            check_text(m, t);
        if (path.outstanding_limit < 1 || path.outstanding_limit > 64 || path.priority < 0 || path.priority > 4 ||
            path.size < 0 || path.size > 5000000 || path.expiry < 0 || !(path.average_threshold <= 1e31))
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    scratch_dir = vorl::fuzz::make_table_dir("/tmp/circuit_config_fuzz.XXXXXX", "VORL_TABLE=%D\n");
    const std::string inc = "NAME=inc; DESTINATION=i@x; RECURRENCE=\"D1 #0\"\n";
    vorl::fuzz::write_file(scratch_dir + "inc", inc.data(), inc.size());
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vorl::fuzz::write_reader_input(scratch_dir, "circuitcheck.cnf", data, size);
    mm_master_record *m = small_record();
    if (m == nullptr) return 0;
    mm_master_table = m;
    mm_environment = {};
    mm_global_reply = {};
    if (!mo_read_config_file(&mm_global_reply) && mm_global_reply.rp_val != 170 && mm_global_reply.rp_val != 201)
        abort();
    check_paths(m);
    dispose_vstringl_list(&mm_file_member_list);
    release(m);
    mm_master_table = nullptr;
    return 0;
}
