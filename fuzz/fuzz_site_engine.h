// fuzz_site_engine.h - the enqueue engine of the fuzz targets that submit
// messages: site-a laid out in a scratch directory (in /dev/shm when it can
// be written), its tailor file with the target's own entries named as the
// build's, the engine started with sleeping switched off and its output to
// the null device.
//
// start_site_engine (name, extra tailor entries, drop system filter, &root,
// prepare): true when the engine runs; root receives the directory;
// prepare, when given, may change the laid-out installation before the
// engine starts.  Failures are written to standard error with the target's name.
// lay_site_engine takes the same arguments and does all of that but the
// start itself, for a target that starts the library its own way.
//
// wake_sink_service (): "127.0.0.1:PORT" of a loopback datagram socket
// that nobody reads, for VORL_JBC_SERVICE, so the wake-ups of queued
// messages go nowhere (empty when no socket could be had).
//
// open_site_context (&context, &root): opens the submission context the
// target works with; at exit the context is ended and the scratch
// directory removed (both stay the caller's, living to the end).
//
// start_interface_site (name, extra tailor entries, ischannel, &root,
// prepare): lays the site out as lay_site_engine does (without the system
// filter) and starts the library through VORL_initialize (ischannel),
// with its output to the null device, the queue cache as the directory
// scan (mode 1) and l taking local parts without accounts; true when it
// runs.
//
// listed_status (name, code): code, when status_codes.def lists it and
// VORLerrorToText knows it; otherwise the target stops, naming the code.
#ifndef VORL_FUZZ_SITE_ENGINE_H
#define VORL_FUZZ_SITE_ENGINE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>

#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "support/wake_sink.h"
#include "vorl/address/channel.h"
#include "vorl/address/lookaside.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/start.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

namespace vorl::fuzz {

inline void no_sleep(unsigned int) {}

inline bool lay_site_engine(const std::string &name, const vorl::test::TailorEntries &extra, bool drop_system_filter,
                            std::string *root,
                            const std::function<bool(const vorl::test::SiteA &)> &prepare = nullptr) {
    std::string templ = (access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/") + name + ".XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return false;
    *root = templ;
    vorl::test::SiteAOptions options;
    options.ldap_port = vorl::test::free_port();
    vorl::test::SiteA site = vorl::test::write_site_a(*root, options);
    for (const auto &entry : extra) site.tailor.push_back(entry);
    if (site.tailor_file.empty() || !vorl::test::write_tailor_file(site.tailor_file, site.tailor)) return false;
    if (prepare && !prepare(site)) return false;
    std::error_code ignored;
    if (drop_system_filter) std::filesystem::remove(*root + "/table/vorl.filter", ignored);
    static std::string tailor_file, syslog;
    tailor_file = site.tailor_file;
    syslog = "/nonexistent/" + name;
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor_file.c_str());
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::syslog_socket, syslog.c_str());
    unsetenv("VORL_CONFIG_DATA");
    os_environment.centi_sleep_routine = no_sleep;
    ap_init_lookaside_caches();
    return true;
}

inline bool start_site_engine(const std::string &name, const vorl::test::TailorEntries &extra, bool drop_system_filter,
                              std::string *root,
                              const std::function<bool(const vorl::test::SiteA &)> &prepare = nullptr) {
    if (!lay_site_engine(name, extra, drop_system_filter, root, prepare)) return false;
    if (mm_init() != RP_OK) {
        fprintf(stderr, "%s: start-up failed: %.*s\n", name.c_str(), mm_global_reply.rp_line.length,
                mm_global_reply.rp_line.body);
        return false;
    }
    os_environment.output_file = fopen("/dev/null", "w");
    return true;
}

inline std::string wake_sink_service() {
    static int fd = -1;
    static const std::string service = vorl::test::wake_sink_service(&fd);
    return service;
}

inline bool open_site_context(mm_context **context, const std::string *root) {
    if (mmc_sbinit(context) != RP_OK || *context == nullptr) return false;
    static mm_context **opened;
    static const std::string *scratch;
    opened = context;
    scratch = root;
    atexit([] {
        mmc_sbend(opened);
        std::error_code ignored;
        std::filesystem::remove_all(*scratch, ignored);
    });
    return true;
}

inline bool start_interface_site(const std::string &name, const vorl::test::TailorEntries &extra, int32_t ischannel,
                                 std::string *root,
                                 const std::function<bool(const vorl::test::SiteA &)> &prepare = nullptr) {
    if (!lay_site_engine(name, extra, true, root, prepare)) return false;
    if (const int32_t status = VORL_initialize(ischannel); status != VORL__OK) {
        fprintf(stderr, "%s: start-up failed: %s\n", name.c_str(), VORLerrorToText(status));
        return false;
    }
    os_environment.output_file = fopen("/dev/null", "w");
    os_environment.queue_cache_mode = 1;
    mm_channel *l = mm_lookup_channel("l");
    if (l == nullptr) return false;
    l->validatelocal = 0;
    return true;
}

inline int32_t listed_status(const char *name, int32_t code) {
    static constexpr int32_t listed[] = {
#define VORL_STATUS(idx, status_name, sev, text) VORL__##status_name,
#include "vorl/status_codes.def"
#undef VORL_STATUS
    };
    if (std::find(std::begin(listed), std::end(listed), code) == std::end(listed) ||
        strcmp(VORLerrorToText(code), "Unknown error message") == 0) {
        fprintf(stderr, "%s: unlisted code %d (0x%x)\n", name, code, static_cast<unsigned>(code));
        __builtin_trap();
    }
    return code;
}

}  // namespace vorl::fuzz

#endif
