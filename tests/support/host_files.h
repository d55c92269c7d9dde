// host_files.h - host entries as one line of text, and the hosts and
// name-service files a host lookup case reads.
//
// entry_text writes "NAME ALIAS... = ADDRESS..." or "null CODE", as the
// C library's oracle (glibc_host_lookup.c) prints its answers.  HostFiles
// writes the two files into a directory of the case's own, points the
// library at them and forgets the order and table read before.
#ifndef VORL_TESTS_HOST_FILES_H
#define VORL_TESTS_HOST_FILES_H

#include <arpa/inet.h>
#include <netdb.h>

#include <string>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/qel.h"
#include "vorl/wkt.h"
#include "wkt/hosts_table.h"
#include "wkt/qel_internal.h"

namespace vorl::test {

inline std::string entry_text(const hostent *h, int code) {
    if (h == nullptr) return "null " + std::to_string(code);
    std::string s = h->h_name != nullptr ? h->h_name : "(none)";
    for (char **a = h->h_aliases; *a != nullptr; ++a) s += std::string(" ") + *a;
    s += " =";
    for (char **a = h->h_addr_list; *a != nullptr; ++a) {
        char text[INET_ADDRSTRLEN];
        s += " ";
        s += h->h_length == 4 ? inet_ntop(AF_INET, *a, text, sizeof text) : "len" + std::to_string(h->h_length);
    }
    return s;
}

// The socket layer's lookups as text.
inline std::string by_name(const std::string &name) {
    int32_t code = -1;
    const hostent *h = wkt_gethostbyname(name.c_str(), &code);
    return entry_text(h, code);
}

inline std::string by_address(const std::string &dotted) {
    in_addr a{};
    inet_aton(dotted.c_str(), &a);
    int32_t code = -1;
    const hostent *h = wkt_gethostbyaddr(&a, sizeof a, AF_INET, &code);
    return entry_text(h, code);
}

class HostFiles {
  public:
    HostFiles(const std::string &hosts, const std::string &nsswitch) { rewrite(hosts, nsswitch); }
    ~HostFiles() {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::hosts_file, nullptr);
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::nsswitch_file, nullptr);
        vorl::wkt::reset_svc_for_test();
        qel_reset_htent_for_test();
    }
    void rewrite(const std::string &hosts, const std::string &nsswitch) {
        hosts_ = dir_.write("hosts", hosts);
        nsswitch_ = dir_.write("nsswitch.conf", nsswitch);
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::hosts_file, hosts_.c_str());
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::nsswitch_file, nsswitch_.c_str());
        vorl::wkt::reset_svc_for_test();
        qel_reset_htent_for_test();
        qel_init_svc();
    }
    const std::string &hosts() const { return hosts_; }
    const std::string &nsswitch() const { return nsswitch_; }
    const TempDir &dir() const { return dir_; }

  private:
    TempDir dir_;
    std::string hosts_, nsswitch_;
};

}  // namespace vorl::test

#endif
