// bench_files.h - files for the benchmarks' throwaway installations: whole
// files read and written, and the committed character-set tables copied
// into a table folder.
#ifndef VORL_BENCH_BENCH_FILES_H
#define VORL_BENCH_BENCH_FILES_H

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace bench_files

#endif
