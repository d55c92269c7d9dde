// options_file_fuzz.cc - the option file of the configuration as start-up
// reads it into the master record.
//
// Arbitrary bytes become the option file of a scratch installation, which
// mm_read_options_file reads into a fresh record holding start-up's table
// sizes (with "VORL_TABLE:maximum.dat" first when the first byte's top bit
// is set); then everything the reader allocated is released.  Nothing may
// crash, overrun, leak or loop.
//
// Includes and tailor references of random names could reach any file on
// the machine, a terminal or a pipe.  So every '&' of the input becomes
// '+', and an include line survives only when it names "inc", which is
// turned into the scratch directory's small include file; any other loses
// its '<' or '@'.  The string caches are bypassed, so that every list node
// comes from the heap and goes back there.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_config_text.h"
#include "fuzz_installation.h"
#include "config/mm_startup.h"
#include "vorl/config/master.h"
#include "vorl/config/option_file.h"
#include "vorl/config/pool.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

std::string scratch_dir;



}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    scratch_dir = vorl::fuzz::make_table_dir("/tmp/options_file_fuzz.XXXXXX",
                                             "VORL_TABLE=%D\nVORL_OPTION_FILE=%Dvorl_option\n");
    const std::string inc = "MAX_URLS=3\nLDAP_LIST_DN=dnA,dnB\nLOG_SIZE_BINS=1,2\n";
    vorl::fuzz::write_file(scratch_dir + "inc", inc.data(), inc.size());
    const std::string maximum = "HOST_HASH_SIZE=100\nLDAP_HASH_SIZE=4\n";
    vorl::fuzz::write_file(scratch_dir + "maximum.dat", maximum.data(), maximum.size());
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vorl::fuzz::write_reader_input(scratch_dir, "vorl_option", data, size, false);

    auto *m = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
    if (m == nullptr) return 0;
    vorl::config::set_default_table_sizes(m);
    mm_master_table = m;
    mm_environment = {};
    mm_environment.maximum_options = size > 0 && (data[0] & 0x80) != 0;
    mm_read_options_file();

    dispose_vstringl_list(&mm_file_member_list);
    free(m->ldap_hash);
    free(m->ldap_reference);
    free(m);
    mm_master_table = nullptr;
    return 0;
}
