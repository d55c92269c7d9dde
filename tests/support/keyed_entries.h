// keyed_entries.h - the entries of one of the library's keyed databases as
// an independent reader sees them.
//
// database_entries runs tools/isamcheck.py on the database's main file
// (base + ".pbl") and its index (base + ".idx"): every file is first
// checked by tools/kfcheck.py (the key-file format), then the set by the
// ISAM checker, and the records are read back from the raw blocks.  No
// code of the library is involved.  Test executables only (it needs their
// VORL_SOURCE_DIR).
#ifndef VORL_TESTS_KEYED_ENTRIES_H
#define VORL_TESTS_KEYED_ENTRIES_H

#include <map>
#include <string>

#include "support/testkit.h"

namespace vorl::test {

// The reader: checks the set and prints "name TAB value" per entry.
inline constexpr const char *kKeyedEntriesReader =
    "import sys\n"
    "sys.path.insert(0, sys.argv[1])\n"
    "import isamcheck\n"
    "base = sys.argv[2]\n"
    "isamcheck.check(base + '.pbl', [(base + '.idx', False)], True)\n"
    "data = {}\n"
    "for key, n, piece in isamcheck.records_of(base + '.pbl', True):\n"
    "    if key.endswith(b'\\0'):\n"
    "        data[key[:-1]] = data.get(key[:-1], b'') + piece\n"
    "for key, n, ref in isamcheck.records_of(base + '.idx', True):\n"
    "    rest, main = isamcheck.ref_split(ref)\n"
    "    value = data[isamcheck.main_text(main)][4:]\n"
    "    print((key[:-8] + b'\\t' + value).decode('latin-1'))\n";

// Entry name (without its duplicate counter) -> value (without the status
// word), decoded as Latin-1.  *failure (when given) is empty when the
// checkers passed, else their output.
inline std::map<std::string, std::string> database_entries(const std::string &base, std::string *failure = nullptr) {
    TempDir dir;
    const std::string script = dir.write("read_entries.py", kKeyedEntriesReader);
    int status = -1;
    const std::string out = run_command("python3 '" + script + "' '" VORL_SOURCE_DIR "/tools' '" + base + "' 2>&1",
                                        &status);
    if (failure != nullptr) *failure = status == 0 ? "" : out.empty() ? "the reader did not run" : out;
    std::map<std::string, std::string> m;
    if (status != 0) return m;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string row = out.substr(at, end - at);
        const size_t tab = row.find('\t');
        if (tab != std::string::npos) m[row.substr(0, tab)] = row.substr(tab + 1);
        at = end + 1;
    }
    return m;
}

}  // namespace vorl::test

#endif
