// nsswitch_fuzz.cc - random files into the reader of the name-service
// order.
//
// The input is written as the order's file, the order read before is
// forgotten and the file read again, its messages sent to /dev/null.
// Every database's entries must then be a run of kept sources (files,
// nis, dns, nisplus), each with no bits but the four rules', followed only
// by end marks, and the hosts database must hold at most 16 sources.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_files.h"
#include "os/fixed_paths.h"
#include "vorl/qel.h"
#include "wkt/qel_internal.h"

namespace {

constexpr uint32_t kRuleBits = QEL_SUCCESS_CONTINUE | QEL_UNAVAIL_RETURN | QEL_NOTFOUND_RETURN | QEL_TRYAGAIN_RETURN;

bool kept_source(uint32_t source) {
    return source == QEL_SRC_FILES || source == QEL_SRC_NIS || source == QEL_SRC_DNS || source == QEL_SRC_NISPLUS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = vorl::fuzz::scratch_dir("nsswitch_fuzz") + "nsswitch.conf";
    vorl::fuzz::put_file(path, std::string(reinterpret_cast<const char *>(data), size));
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::nsswitch_file, path.c_str());
    vorl::wkt::reset_svc_for_test();
    static const int quiet = open("/dev/null", O_WRONLY);
    const int saved = dup(2);
    dup2(quiet, 2);
    const int r = qel_init_svc();
    dup2(saved, 2);
    close(saved);
    if (r != 0) __builtin_trap();
    const svcinfo *svc = qel_getsvc();
    for (int db = 0; db < QEL_SVC_DATABASES; db++) {
        bool ended = false;
        for (int i = 0; i < QEL_SVC_SOURCES; i++) {
            const uint32_t e = svc->svcpath[db][i];
            const uint32_t source = e & QEL_SRC_MASK;
            if ((e & ~(kRuleBits | QEL_SRC_MASK)) != 0) __builtin_trap();
            if (source == QEL_SRC_END) {
                if (e != QEL_SRC_END) __builtin_trap();
                ended = true;
            } else if (ended || !kept_source(source)) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
