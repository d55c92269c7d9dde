// listing_domains.cc - the listing of the store's domains.
//
// The domains are the directories directly below the profile root (or
// the roots the profile list file names), each turned back into a domain
// name; a directory whose name holds a dot and the trash directory are
// never listed.  A manager that belongs to a domain sees that domain
// alone.  Domains are read one ahead, so that the last is known.
//
// Interface (vorl/mailcrib/listing.h): MAILCRIB_format_domains.
// Diagnostics: none.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <string>

#include "mailcrib/listing_expand.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/profile.h"

namespace {

constexpr const char kProfileList[] = "VORL_TABLE:mailcrib_profile_paths";

class DomainScan {
  public:
    DomainScan() {
        char root[253];
        MAILCRIB_get_profile_path(root, 0);
        MAILCRIB_file_scan_init(&scan_, kProfileList, static_cast<int32_t>(sizeof kProfileList - 1), root,
                                static_cast<int32_t>(strlen(root)), 0);
    }
    ~DomainScan() { MAILCRIB_file_scan_end(&scan_); }
    DomainScan(const DomainScan &) = delete;
    DomainScan &operator=(const DomainScan &) = delete;

    // The next domain into out: false at the end.
    bool next(std::string *out) {
        vstring path;
        while (MAILCRIB_file_scan(&scan_, &path) == 0) {
            std::string p(path.body, static_cast<size_t>(path.length));
            while (!p.empty() && p.back() == '/') p.pop_back();
            struct stat st;
            if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            const std::string name = p.substr(p.rfind('/') + 1);
            if (name.empty() || name.find('.') != std::string::npos || name == "vorl_trashcan") continue;
            char domain[VSTRING_CAPACITY + 1];
            const auto n = static_cast<int32_t>(name.size() > VSTRING_CAPACITY ? VSTRING_CAPACITY : name.size());
            MAILCRIB_dir_to_domain(name.data(), n, domain);
            out->assign(domain, static_cast<size_t>(n));
            return true;
        }
        return false;
    }

  private:
    MAILCRIB_file_scan_context scan_{};
};

}  // namespace

int32_t MAILCRIB_format_domains(MAILCRIB_format_element *e, MAILCRIB_user_context *mgr_ctx, void *ctx,
                                MAILCRIB_format_output_t write_output) {
    if (write_output == nullptr) return MAILCRIB_ERR_BADARG;
    if (e == nullptr) return 0;
    listing_state s = listing_start(ctx, write_output);
    std::string cur, ahead;
    if (mgr_ctx != nullptr && mgr_ctx->dlen > 0) {
        cur.assign(mgr_ctx->domain, static_cast<size_t>(mgr_ctx->dlen > 64 ? 64 : mgr_ctx->dlen));
        s.slot[kSlotDomain] = cur.c_str();
        return listing_pass(s, e);
    }
    DomainScan scan;
    if (!scan.next(&cur)) {
        s.none = true;
        return listing_pass(s, e);
    }
    bool more = scan.next(&ahead);
    s.bits = more ? 1 : 3;
    for (;;) {
        s.slot[kSlotDomain] = cur.c_str();
        const int32_t status = listing_pass(s, e);
        if (status != 0 || !more) return status;
        ++s.pass;
        cur.swap(ahead);
        more = scan.next(&ahead);
        s.bits = more ? 0 : 2;
    }
}
