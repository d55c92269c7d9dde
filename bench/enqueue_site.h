// enqueue_site.h - the installation that the submission benchmarks queue
// into: site-a (tests/support/site_a.h) under /tmp (the disk, not tmpfs,
// so a synchronisation costs what it does in a queue) without its system
// filter, its wake-up datagrams sent to a socket of the benchmark's own
// that nobody reads, its message log in the installation, l taking any
// local part (validatelocalnone, as no system account stands behind the
// benchmarks' recipients), and its compiled configuration image (cnbuild)
// and character-set image (chimage) written, as a production installation
// has them, so that the benchmark and every submission process start from
// them.
//
// Interface: lay_out() writes the installation into a Site and points the
// library's tailor file at it; the caller starts the library afterwards
// (after plugging its mutexes, when it runs threads).  edit_cnf, when
// given, changes the main configuration's text further before it is
// compiled (an empty result refuses it).  A Site removes its tree and
// closes its socket when destroyed.
//
// Diagnostics: lay_out() returns what could not be laid out, written or
// compiled (an error text, empty on success).
#ifndef VORL_BENCH_ENQUEUE_SITE_H
#define VORL_BENCH_ENQUEUE_SITE_H

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "bench_files.h"
#include "bench_messages.h"
#include "bench_process.h"
#include "os/fixed_paths.h"
#include "support/site_a.h"

namespace enqueue_site {

struct Site {
    std::string root, tailor, error;
    int wake_sink = -1;
    Site() = default;
    Site(const Site &) = delete;
    Site &operator=(const Site &) = delete;
    ~Site() {
        if (wake_sink >= 0) close(wake_sink);
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
};

// The main configuration with validatelocalnone on l; empty when it has
// no line for l.
inline std::string l_takes_any_local_part(std::string cnf) {
    const std::string l = "\nl single_sys subaddresswild logging\n";
    const size_t at = cnf.find(l);
    if (at == std::string::npos) return {};
    cnf.insert(at + l.size() - 1, " validatelocalnone");
    return cnf;
}

inline std::string lay_out(Site *s, const std::string &prefix, const std::string &cnbuild,
                           const std::string &chimage,
                           const std::function<std::string(const std::string &)> &edit_cnf = {}) {
    namespace fs = std::filesystem;
    std::string templ = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return "mkdtemp failed";
    s->root = templ;
    vorl::test::SiteA site = vorl::test::write_site_a(s->root);
    if (site.tailor_file.empty()) return "write_site_a failed";
    s->tailor = site.tailor_file;
    const std::string wake = bench_messages::wake_sink(&s->wake_sink);
    if (wake.empty()) return "no wake-up socket";
    site.tailor.emplace_back("VORL_JBC_SERVICE", wake);
    if (!vorl::test::write_tailor_file(s->tailor, site.tailor)) return "write_tailor_file failed";
    std::error_code ec;
    fs::remove(s->root + "/table/vorl.filter", ec);
    std::string cnf = l_takes_any_local_part(bench_files::slurp(s->root + "/table/vorl.cnf"));
    if (!cnf.empty() && edit_cnf) cnf = edit_cnf(cnf);
    if (cnf.empty()) return "site-a's vorl.cnf has no channel l, or its rules could not be extended";
    bench_files::spill(s->root + "/table/vorl.cnf", cnf);
    fs::create_directories(s->root + "/queue/l");
    std::string image, charset_image;
    for (const auto &kv : site.tailor) {
        if (kv.first == "VORL_CONFIG_DATA") image = kv.second;
        if (kv.first == "VORL_CHARSET_DATA") charset_image = kv.second;
    }
    if (image.empty() || !bench_process::run_quiet(cnbuild, {"cnbuild", "-t", s->tailor, image}))
        return "cnbuild could not write the image of the installation";
    if (charset_image.empty() || !bench_process::run_quiet(chimage, {"chimage", "-t", s->tailor, charset_image}))
        return "chimage could not write the character-set image of the installation";
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, s->tailor.c_str());
    unsetenv("VORL_CONFIG_DATA");
    return {};
}

}  // namespace enqueue_site

#endif
