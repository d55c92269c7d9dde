// pending_readers.cc - the configuration readers of start-up that are not
// built yet.
//
// Each does what it does for a file that does not exist, which is the
// only state a test installation can be in until the reader lands, and
// refuses an existing file with 201 rather than pretend to have read it:
//   mm_read_security_file    doit false, or missing: true;
//   mm_read_fruits_file      missing: the name on the files-read list with
//                            time 0 and an empty list; present: empty list
//                            and a debug line (it cannot fail).
//
// Interface (vorl/config/readers.h); probe_config_file, refuse_unbuilt
// (config_internal.h).  Diagnostics: "<reader> not available: the file
// exists but cannot be read by this build" (201).
#include <cstdio>
#include <string>

#include "config/config_internal.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/os/files.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::config {

int probe_config_file(const char *logical, int32_t *e1, int32_t *e2) {
    vstring name;
    initstrings(&name, logical);
    FILE *f = nullptr;
    const int32_t r = os_open_file(&f, &name, readconfig, 0, e1, e2);
    if (r == 1 && f != nullptr) os_close_file(f);
    return r == 1 ? 1 : (r == 0 ? 0 : -1);
}

void refuse_unbuilt(const char *what, rp_bufstruct *reply) {
    const std::string text = std::string(what) + " not available: the file exists but cannot be read by this build";
    if (reply == nullptr) {
        set_global_reply(RP_NO, text);
        return;
    }
    reply->rp_val = RP_NO;
    initstring(&reply->rp_line, text.data(), static_cast<int32_t>(text.size()));
    reply->os_val1 = reply->os_val2 = 0;
}

namespace {

// A reader for which a missing file is an empty one.
boolean may_lack_file(const char *logical, const char *what) {
    int32_t e1 = 0, e2 = 0;
    const int r = probe_config_file(logical, &e1, &e2);
    if (r == 0) return TRUE;
    refuse_unbuilt(what);
    return FALSE;
}

}  // namespace
}  // namespace vorl::config

using namespace vorl::config;

boolean mm_read_security_file(boolean doit) {
    if (mm_master_table != nullptr) mm_master_table->security_options = nullptr;
    if (!doit) return TRUE;
    return may_lack_file("VORL_SECURITY_CONFIG_FILE", "security file reader");
}

void mm_read_fruits_file(void) {
    if (mm_master_table != nullptr) mm_master_table->fruits_use = 0;
    int32_t e1 = 0, e2 = 0;
    if (probe_config_file("VORL_FRUITS_LIST", &e1, &e2) != 1) {
        vstring name;
        initstrings(&name, "VORL_FRUITS_LIST");
        mm_add_file_member(&name, 0);
        return;
    }
    debug_write_line("fruits list reader not available: the list stays empty\n");
}
