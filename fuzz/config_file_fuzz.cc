// config_file_fuzz.cc - the main configuration file as start-up reads it:
// the reading layer, the rewrite rules and the channel blocks.
//
// Arbitrary bytes become the main configuration file of a scratch
// installation, which mm_read_config_file reads into a fresh record whose
// tables are small (four entries, a pool of 100 bytes), so that every
// table grows on the way; then everything is released.  Nothing may
// crash, overrun, leak or loop, and a false result must leave a reply.
//
// Includes and tailor references of random names could reach any file on
// the machine, a terminal or a pipe.  So every '&' of the input becomes
// '+', and an include line survives only when it names "inc" (turned into
// the scratch directory's small include file, which holds rules, a blank
// line and a channel block) or "self" (the main file itself, so that the
// nesting limit is reached); any other loses its '<' or '@'.  The string
// caches are bypassed, so that every list node comes from the heap and
// goes back there.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_config_text.h"
#include "fuzz_installation.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

std::string scratch_dir;



template <class T>
T *alloc(int32_t n) {
    return static_cast<T *>(calloc(static_cast<size_t>(n), sizeof(T)));
}

sy_tableentry *symbols(int32_t n) {
    sy_tableentry *t = alloc<sy_tableentry>(n);
    if (t != nullptr) sy_initialize(t, n, 0);
    return t;
}

mm_master_record *small_record() {
    auto *m = alloc<mm_master_record>(1);
    if (m == nullptr) return nullptr;
    m->domain_hash_size = m->host_hash_size = m->channel_table_size = 4;
    m->string_pool_size = m->personal_string_pool_size = 100;
    m->domain_hash = symbols(4);
    m->domain_template = alloc<int32_t>(4);
    m->host_hash = symbols(4);
    m->host_channel = alloc<int16_t>(4);
    m->host_official = alloc<shortvstring>(4);
    m->host_main_entry = alloc<boolean>(4);
    m->channel_table = alloc<mm_channel>(4);
    m->channame_hash = symbols(4);
    m->string_pool = alloc<unsigned char>(100);
    m->personal_string_pool = alloc<unsigned char>(100);
    for (char c : {'!', '#'}) m->comment_chars.bits[c / 32] |= 1u << (c % 32);
    m->comment_chars.count = 8;
    return m;
}

void release(mm_master_record *m) {
    for (void *p : {(void *)m->domain_hash, (void *)m->domain_template, (void *)m->host_hash,
                    (void *)m->host_channel, (void *)m->host_official, (void *)m->host_main_entry,
                    (void *)m->channel_table, (void *)m->channame_hash, (void *)m->string_pool,
                    (void *)m->personal_string_pool})
        free(p);
    free(m);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    scratch_dir = vorl::fuzz::make_table_dir("/tmp/config_file_fuzz.XXXXXX",
                                             "VORL_TABLE=%D\nVORL_CONFIG_FILE=%Dvorl.cnf\n");
    const std::string inc = "inc.example $U@inc.example\n\nl\ninc-host.example\n";
    vorl::fuzz::write_file(scratch_dir + "inc", inc.data(), inc.size());
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vorl::fuzz::write_reader_input(scratch_dir, "vorl.cnf", data, size);

    mm_master_record *m = small_record();
    if (m == nullptr) return 0;
    mm_master_table = m;
    mm_environment = {};
    mm_global_reply = {};
    mm_environment.force_config_read = size > 0 && (data[0] & 0x80) != 0;  // the files-read list too
    if (!mm_read_config_file() && mm_global_reply.rp_val != 170 && mm_global_reply.rp_val != 201) abort();

    dispose_vstringl_list(&mm_file_member_list);
    release(m);
    mm_master_table = nullptr;
    return 0;
}
