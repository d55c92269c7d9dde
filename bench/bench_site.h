// bench_site.h - site-a laid out under a fresh temporary root and the
// library started on it, for the benchmarks that run on an installation.
#ifndef VORL_BENCH_BENCH_SITE_H
#define VORL_BENCH_BENCH_SITE_H

#include <stdlib.h>

#include <string>

#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"

namespace vorl::bench {

// Makes /tmp/<prefix>-XXXXXX, writes site-a there, points the tailor file
// at it and starts the library from the text files; *root receives the
// directory (the caller removes it).  Returns an error text, empty on
// success.  Whatever must happen before start-up (plugging mutexes,
// caches) is the caller's, before this call.
inline std::string start_site_a(const std::string &prefix, std::string *root) {
    std::string templ = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return "mkdtemp failed";
    *root = templ;
    const vorl::test::SiteA site = vorl::test::write_site_a(*root);
    if (site.tailor_file.empty()) return "write_site_a failed";
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, site.tailor_file.c_str());
    unsetenv("VORL_CONFIG_DATA");
    if (mm_init() != RP_OK) return std::string("mm_init failed: ") + mm_global_reply.rp_line.body;
    return {};
}

}  // namespace vorl::bench

#endif
