// security_file_fuzz.cc - the security configuration file as start-up and
// first use read it: option lines, group headers, continuation, comments,
// include files and the nesting limit.
//
// Arbitrary bytes become the security file of a scratch installation,
// which mm_read_security_file reads into a fresh record.  The answer must
// agree with read_options over the same file with the same flags (top-file
// groups, a failing include fails): true with the same records, or false
// with 201 "incorrect VORL security file" and no list at all.  A list read
// is then handed out by mm_security_options as it is, without reading the
// file again (it is emptied first, so a second reading would show); after
// a failure mm_security_options reads again, fails again and takes the
// fatal exit, caught here at a recovery point.  Every record's name holds
// 1 to 80 characters.  Nothing may crash, overrun, leak or loop.
//
// Every '&' becomes '+' and an include line survives only when it names
// "inc" (a small include file of options, one of them continued) or
// "self" (the file itself, so that the nesting limit is reached).  The
// first byte's top bit keeps the files-read list.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_config_text.h"
#include "fuzz_files.h"
#include "os/fatal_exit.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/os/environment.h"
#include "vorl/os/files.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

constexpr int32_t kFlags = OPTION_READ_REPORT | OPTION_READ_READCONFIG | OPTION_READ_TOPGROUPS;

std::string dir;

// The records of a list: name, group flag, value.
std::vector<std::string> records(const option *list) {
    std::vector<std::string> out;
    for (const option *o = list; o != nullptr; o = o->link) {
        if (o->optname.length < 1 || o->optname.length > 80) abort();
        std::string r(o->groupname ? "[" : "");
        r.append(o->optname.body, size_t(o->optname.length));
        r += '=';
        const bigvstringl *n = o->optvalptr;
        int32_t off = o->optvalbase, left = o->optvallen;
        if (left < 0) abort();
        while (left > 0) {
            if (n == nullptr) abort();  // a value running past its chain
            if (off >= n->val.length) {
                n = n->link;
                off = 0;
                continue;
            }
            const int32_t k = std::min(left, n->val.length - off);
            r.append(n->val.body + off, size_t(k));
            off += k;
            left -= k;
        }
        out.push_back(r);
    }
    return out;
}

// read_options over the file as the oracle; false when it fails.
bool oracle(std::vector<std::string> *out) {
    vstring name;
    initstrings(&name, "VORL_SECURITY_CONFIG_FILE");
    FILE *f = nullptr;
    if (os_open_file(&f, &name, readconfig, 0, nullptr, nullptr) != 1 || f == nullptr) abort();
    option *list = nullptr;
    const bool ok = read_options(f, &list, kFlags) != FALSE;
    os_close_file(f);
    *out = records(list);
    dispose_options(&list);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dir = vorl::fuzz::scratch_dir("security_file_fuzz");
    vorl::fuzz::private_tailor(dir, "VORL_TABLE=" + dir + "\nVORL_SECURITY_CONFIG_FILE=" + dir + "security.cnf\n");
    unsetenv("VORL_SECURITY_CONFIG_FILE");
    if (!vorl::fuzz::put_file(dir + "inc", "INCLUDED=a value \\\ncontinued\n; a comment\nOTHER=1\n")) abort();
    // The text of the fatal exit goes nowhere.
    os_environment.output_file = fopen("/dev/null", "w");
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vorl::fuzz::write_reader_input(dir, "security.cnf", data, size);
    std::vector<std::string> expected;
    const bool expected_ok = oracle(&expected);

    auto *m = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
    if (m == nullptr) return 0;
    mm_master_table = m;
    mm_environment = {};
    mm_global_reply = {};
    mm_environment.force_config_read = size > 0 && (data[0] & 0x80) != 0;

    const bool ok = mm_read_security_file(TRUE) != FALSE;
    if (ok != expected_ok) abort();
    if (ok) {
        if (records(m->security_options) != expected) abort();
        option *list = m->security_options;
        vorl::fuzz::put_file(dir + "security.cnf", "not an option line\n");
        option *handed = nullptr;
        if (vorl::os::with_recovery_point([&] { handed = mm_security_options(); }) != 0 || handed != list) abort();
    } else {
        if (mm_global_reply.rp_val != 201 || mm_global_reply.rp_line.length < 1 || m->security_options != nullptr)
            abort();
        if (vorl::os::with_recovery_point([] { (void)mm_security_options(); }) != 1) abort();
        if (m->security_options != nullptr) abort();
    }

    mm_read_security_file(FALSE);  // frees the list it read
    if (m->security_options != nullptr) abort();
    dispose_vstringl_list(&mm_file_member_list);
    free(m);
    mm_master_table = nullptr;
    return 0;
}
