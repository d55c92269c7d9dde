// fuzz_installation.h - the scratch installation of the fuzz targets that
// read table files: a directory of their own, named in the tailor file of
// the build's test root; and the committed character-set tables loaded
// through it.
#ifndef VORL_FUZZ_FUZZ_INSTALLATION_H
#define VORL_FUZZ_FUZZ_INSTALLATION_H

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "vorl/build_config.h"
#include "vorl/charset/database.h"

namespace vorl::fuzz {

inline void write_file(const std::string &path, const void *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (size > 0) fwrite(data, 1, size, f);
    fclose(f);
}

// Makes a scratch directory from the mkdtemp template and writes the
// tailor file with tailor_lines, in which "%D" stands for the directory
// (with its trailing slash); the directory's path.
inline std::string make_table_dir(const char *name_template, std::string tailor_lines) {
    std::string scratch = name_template;
    const std::string d = std::string(mkdtemp(scratch.data())) + "/";
    for (size_t at; (at = tailor_lines.find("%D")) != std::string::npos;) tailor_lines.replace(at, 2, d);
    const std::string tailor = VORL_TAILOR_FILE;
    const std::string etc = tailor.substr(0, tailor.rfind('/'));
    mkdir(etc.substr(0, etc.rfind('/')).c_str(), 0700);
    mkdir(etc.c_str(), 0700);
    write_file(tailor, tailor_lines.data(), tailor_lines.size());
    return d;
}

// The committed character-set tables, with a trailing slash: the directory
// VORL_FUZZ_CHARSET_TABLES names, else src/charset/tables/ of the source
// tree this file is in.
inline std::string charset_tables_dir() {
    if (const char *env = getenv("VORL_FUZZ_CHARSET_TABLES"); env != nullptr && *env != '\0')
        return std::string(env) + "/";
    std::string here = __FILE__;
    here = here.substr(0, here.rfind('/'));  // fuzz/
    here = here.substr(0, here.rfind('/'));  // the source tree
    return here + "/src/charset/tables/";
}

// Loads the database from the committed tables, read in place, through a
// scratch directory made from name_template whose tailor file names them
// (the image named there does not exist, so the tables are read).  A load
// that fails ends the run with a message under the target's name.
inline void load_charset_tables(const char *name_template, const char *target) {
    const std::string t = charset_tables_dir();
    make_table_dir(name_template, "VORL_TABLE=" + t + "\nVORL_NAME_CONTENT_FILE=" + t +
                                      "namecontent.txt\nVORL_CHARSET_OPTION_FILE=" + t +
                                      "charset_option.dat\nVORL_CHARSET_DATA=%Dabsent.img\n");
    unsetenv("VORL_CHARSET_DATA");
    unsetenv("VORL_CHARSET_OPTION_FILE");
    ch_environment.force_config_read = TRUE;
    ch_environment.maximum_options = FALSE;
    if (ch_init() != 9 || ch_master_table == nullptr) {
        fprintf(stderr, "%s: cannot load the tables of %s\n", target, t.c_str());
        abort();
    }
}

}  // namespace vorl::fuzz

#endif
