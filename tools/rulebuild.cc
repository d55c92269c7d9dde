// rulebuild.cc - writes an address-mapping rule database from a text file.
//
// Usage: rulebuild [-s MARK=TEXT]... RULES BASE
//
// RULES holds one entry a line: the key, one blank and the rule template
// (the rest of the line, at most 252 characters).  Empty lines and lines
// starting with "!" are skipped; a line without a blank is refused.  Every
// occurrence of MARK in a line is replaced by TEXT first.  The database
// files BASE.pbl, BASE.idx and BASE.lck are written afresh in the keyed
// database layer's own format: key = the name (cut and lower-cased as the
// layer does) followed by its 8-digit duplicate counter, the first line of
// a key "00000000" and each repeat of it the next number, so the layer's
// search_first and search_next read a key's templates in file order;
// record = a zero status word and the template.
//
// Exit status 0 when written, 1 when a line or a file fails (with a
// message on standard error), 2 for a usage error.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "unixdb/database_internal.h"
#include "vorl/pbl_isam.h"

namespace {

using Marks = std::vector<std::pair<std::string, std::string>>;

int fail(const std::string &why) {
    std::fprintf(stderr, "rulebuild: %s\n", why.c_str());
    return 1;
}

std::string substitute(std::string line, const Marks &marks) {
    for (const auto &[mark, text] : marks)
        for (size_t at = 0; (at = line.find(mark, at)) != std::string::npos; at += text.size())
            line.replace(at, mark.size(), text);
    return line;
}

int build(const std::string &rules, const std::string &base, const Marks &marks) {
    std::ifstream in(rules);
    if (!in) return fail("cannot read " + rules);
    const std::string data = base + ".pbl", index = base + ".idx", lock = base + ".lck";
    for (const std::string &f : {data, index}) std::remove(f.c_str());
    if (FILE *l = std::fopen(lock.c_str(), "a")) std::fclose(l);
    const char *index_name = index.c_str();
    const int no_duplicates = 0;
    pblIsamFile_t *file = pblIsamOpen(data.c_str(), 1, nullptr, 1, &index_name, &no_duplicates);
    if (file == nullptr) return fail("cannot create " + data);
    std::map<std::string, std::string> counters;
    std::string line;
    int number = 0, status = 0;
    while (status == 0 && std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '!') continue;
        line = substitute(line, marks);
        const size_t blank = line.find(' ');
        const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (blank == 0 || blank == std::string::npos || value.size() > VSTRING_CAPACITY) {
            status = fail(rules + ":" + std::to_string(number) + ": not a key, a blank and a template");
            break;
        }
        const std::string name = vorl::unixdb::make_key(to_x400_database, line.substr(0, blank), "");
        auto [it, fresh] = counters.try_emplace(name, "00000000");
        if (!fresh) vorl::unixdb::next_counter(it->second.data());
        const std::string key = vorl::unixdb::make_key(to_x400_database, line.substr(0, blank), it->second);
        const std::string list = vorl::unixdb::key_list(key);
        std::string record(vorl::unixdb::kStatusBytes, '\0');
        record += value;
        if (pblIsamInsert(file, list.data(), static_cast<int>(list.size()), record.data(),
                          static_cast<long>(record.size())) != 0)
            status = fail(rules + ":" + std::to_string(number) + ": the entry cannot be stored");
    }
    if (pblIsamClose(file) != 0 && status == 0) status = fail("cannot close " + data);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    Marks marks;
    int a = 1;
    for (; a + 1 < argc && std::strcmp(argv[a], "-s") == 0; a += 2) {
        const std::string m = argv[a + 1];
        const size_t eq = m.find('=');
        if (eq == std::string::npos || eq == 0) break;
        marks.emplace_back(m.substr(0, eq), m.substr(eq + 1));
    }
    if (argc - a != 2) {
        std::fprintf(stderr, "usage: rulebuild [-s MARK=TEXT]... RULES BASE\n");
        return 2;
    }
    return build(argv[a], argv[a + 1], marks);
}
