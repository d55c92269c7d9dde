// fuzz_installation.h - the scratch installation of the fuzz targets that
// read table files: a directory of their own, named in the tailor file of
// the build's test root.
#ifndef VORL_FUZZ_FUZZ_INSTALLATION_H
#define VORL_FUZZ_FUZZ_INSTALLATION_H

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "vorl/build_config.h"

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

}  // namespace vorl::fuzz

#endif
