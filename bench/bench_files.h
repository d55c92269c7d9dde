// bench_files.h - files for the benchmarks' throwaway installations: whole
// files read and written, the committed character-set tables copied into a
// table folder, and an installation of those tables that the library's
// tailor file points at.
#ifndef VORL_BENCH_BENCH_FILES_H
#define VORL_BENCH_BENCH_FILES_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "os/fixed_paths.h"
#include "vorl/address/lookaside.h"
#include "vorl/config/master.h"
#include "vorl/util/reply.h"

namespace bench_files {

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spill(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Appends text to an existing file; false when it cannot be opened.
inline bool append(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) return false;
    out << text;
    return static_cast<bool>(out);
}

// Points the library at an installation's tailor file and starts its
// configuration; empty, or why it failed.
inline std::string start_configuration(const std::string &tailor_file) {
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor_file.c_str());
    unsetenv("VORL_CONFIG_DATA");
    ap_init_lookaside_caches();
    if (mm_init() != RP_OK) return std::string("mm_init failed: ") + mm_global_reply.rp_line.body;
    return {};
}

// Copies every file of the committed tables (VORL_SOURCE_TABLES) into the
// folder table, which exists, and appends to tailor the lines that name
// the copies of the name-content file and the character-set option file;
// false when the committed folder cannot be listed.
inline bool copy_charset_tables(const std::string &table, std::string *tailor) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(VORL_SOURCE_TABLES, ec)) {
        const std::string name = e.path().filename().string();
        const std::string to = table + "/" + name;
        fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
        if (name.find("content") != std::string::npos) *tailor += "VORL_NAME_CONTENT_FILE=" + to + "\n";
        if (name.find("option") != std::string::npos) *tailor += "VORL_CHARSET_OPTION_FILE=" + to + "\n";
    }
    return !ec;
}

// Makes a throwaway installation of the committed tables in a new folder
// /tmp/<name>-XXXXXX (its path in *root, empty when none was made): table/
// with the copies, etc/, tmp/, and etc/vorl_tailor naming the table folder,
// tmp/ as the temporary and scratch folder, the copied name-content and
// option files, and root/<image> as the character-set data (written or
// not, as the caller decides).  Then points the library's tailor file at
// it and takes VORL_CHARSET_DATA out of the environment, so that the file
// decides.  Empty when all is done, else what failed.  One installation a
// program: the library keeps the tailor path this function holds.
inline std::string make_charset_site(const std::string &name, const std::string &image, std::string *root) {
    namespace fs = std::filesystem;
    root->clear();
    std::string templ = "/tmp/" + name + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return "mkdtemp failed";
    *root = templ;
    const std::string table = *root + "/table";
    for (const char *d : {"/table", "/etc", "/tmp"}) fs::create_directories(*root + d);
    std::string tailor = "VORL_TABLE=" + table + "/\nVORL_TMP=" + *root + "/tmp/\nVORL_SCRATCH=" + *root +
                         "/tmp/\nVORL_CHARSET_DATA=" + *root + "/" + image + "\n";
    if (!copy_charset_tables(table, &tailor)) return "cannot list " VORL_SOURCE_TABLES;
    static std::string tailor_path;
    tailor_path = *root + "/etc/vorl_tailor";
    spill(tailor_path, tailor);
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor_path.c_str());
    unsetenv("VORL_CHARSET_DATA");
    return "";
}

// The installation of a benchmark program (see make_charset_site), made on
// first use and removed at exit.  A bench's Site derives from
// CharsetSite<Site>, befriends it, and calls make() in its constructor;
// its own destructor runs first (to end the database), then the folder
// goes.
template <class Site>
class CharsetSite {
  public:
    static Site &get() {
        static Site site;
        return site;
    }
    bool ok() const { return error_.empty(); }
    // What failed while the installation was made or loaded.
    const std::string &error() const { return error_; }

  protected:
    CharsetSite() = default;
    ~CharsetSite() {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    CharsetSite(const CharsetSite &) = delete;
    CharsetSite &operator=(const CharsetSite &) = delete;
    // Makes the installation in /tmp/<name>-XXXXXX with root/<image> as the
    // character-set data; false when that failed (error() says why).
    bool make(const std::string &name, const std::string &image) {
        error_ = make_charset_site(name, image, &root_);
        return ok();
    }
    const std::string &root() const { return root_; }

    std::string error_;

  private:
    std::string root_;
};

}  // namespace bench_files

#endif
