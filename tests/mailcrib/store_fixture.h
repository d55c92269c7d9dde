// store_fixture.h - a throwaway installation for the message store's
// cases.
//
// StoreInstallation lays a bare installation (with the store's roots and
// databases) and points the library's tailor file at it; options() writes
// its "mailcrib_option" file, tailor() sets a tailor option.  SiteLibrary reads what the test library of
// site routines (tests/plugins/mailcrib_site_routines.c) recorded.
#ifndef VORL_TESTS_MAILCRIB_STORE_FIXTURE_H
#define VORL_TESTS_MAILCRIB_STORE_FIXTURE_H

#include <dlfcn.h>

#include <string>
#include <vector>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/os/tailor.h"
#include "vorl/util/options.h"

namespace vorl::test {

class StoreInstallation {
  public:
    StoreInstallation() {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
    }
    void options(const std::string &text) const { inst.write_table("mailcrib_option", text); }
    // Sets a tailor option; the library reads the tailor file again.
    void tailor(const std::string &name, const std::string &value) {
        inst.set_tailor(name, value);
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
    }
    Installation inst;
};

// One event as the test reporter keeps it.
struct SiteEvent {
    char log_id[32];
    uint32_t subid;
    int32_t type;
    char record[64];
    int32_t size;
};

// The test library of site routines, opened beside the store's own load.
class SiteLibrary {
  public:
    explicit SiteLibrary(const char *path) : handle_(dlopen(path, RTLD_NOW)) {}
    ~SiteLibrary() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    SiteLibrary(const SiteLibrary &) = delete;
    SiteLibrary &operator=(const SiteLibrary &) = delete;

    std::vector<SiteEvent> events() const {
        using List = int (*)(const SiteEvent **);
        auto list = reinterpret_cast<List>(dlsym(handle_, "mailcrib_site_events"));
        const SiteEvent *first = nullptr;
        const int n = list != nullptr ? list(&first) : 0;
        return std::vector<SiteEvent>(first, first + n);
    }
    int calls() const { return *static_cast<int *>(dlsym(handle_, "mailcrib_site_calls")); }
    void set_map_length(int32_t n) const { *static_cast<int32_t *>(dlsym(handle_, "mailcrib_site_map_length")) = n; }
    void *symbol(const char *name) const { return dlsym(handle_, name); }

  private:
    void *handle_;
};

}  // namespace vorl::test

#endif
