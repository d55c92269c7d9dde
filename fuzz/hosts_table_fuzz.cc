// hosts_table_fuzz.cc - random hosts files into the hashed hosts table.
//
// The input is written as the hosts file, the table is dropped and built
// from it, and every word of the input is looked up by name, every
// record's address by address.  The answers are checked against a plain
// reading of the same text done here line by line: comments cut at "#",
// words split at blanks, tabs, CRs and NULs; a record is a line of at
// least two words whose first has only digits and dots.  A name gives the
// first record holding it (case ignored) with the addresses of every
// record holding it, in file order; an address the first record with it;
// the index has 257, 2003 or 7919 chains by the number of non-empty lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "vorl/wkt_socket.h"
#include "wkt/hosts_table.h"

namespace {

struct Record {
    std::vector<std::string> words;  // names: the first is the official one
    in_addr_t address;
};

bool same(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The lines of text cut into words; *lines counts those with any.
std::vector<std::vector<std::string>> words_of(const std::string &text, int *lines) {
    std::vector<std::vector<std::string>> out;
    size_t start = 0;
    *lines = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        line = line.substr(0, line.find('#'));
        std::vector<std::string> words;
        std::string word;
        for (const char c : line + ' ') {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\0') {
                if (!word.empty()) words.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        if (!words.empty()) ++*lines;
        out.push_back(words);
        start = end + 1;
    }
    return out;
}

void check_name(const std::vector<Record> &records, const std::string &name) {
    const Record *first = nullptr;
    std::vector<in_addr_t> addresses;
    for (const Record &r : records)
        for (size_t i = 1; i < r.words.size(); ++i)
            if (same(r.words[i], name)) {
                if (first == nullptr) first = &r;
                addresses.push_back(r.address);
                break;
            }
    const hostent *h = wkt_gethtbyname(name.c_str());
    if (first == nullptr) {
        if (h != nullptr) abort();
        return;
    }
    if (h == nullptr || first->words[1] != h->h_name || h->h_addrtype != AF_INET || h->h_length != 4) abort();
    size_t i = 0;
    for (; h->h_addr_list[i]; ++i)
        if (i >= addresses.size() || std::memcmp(h->h_addr_list[i], &addresses[i], 4) != 0) abort();
    if (i != addresses.size()) abort();
    size_t a = 0;
    for (; h->h_aliases[a]; ++a)
        if (a + 2 >= first->words.size() || first->words[a + 2] != h->h_aliases[a]) abort();
    if (a + 2 != first->words.size()) abort();
}

void check_address(const std::vector<Record> &records, in_addr_t address) {
    for (const Record &r : records)
        if (r.address == address) {
            const hostent *h = wkt_gethtbyaddr(&address, 4, AF_INET);
            if (h == nullptr || r.words[1] != h->h_name) abort();
            return;
        }
    if (wkt_gethtbyaddr(&address, 4, AF_INET) != nullptr) abort();
}

// Builds the table with its messages on standard error thrown away.
int quiet_build() {
    const int saved = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    const int status = qel_init_htent();
    dup2(saved, 2);
    close(saved);
    close(null);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = vorl::fuzz::scratch_dir("hosts_table_fuzz") + "hosts";
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (!vorl::fuzz::put_file(path, text)) abort();
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::hosts_file, path.c_str());
    qel_reset_htent_for_test();
    if (quiet_build() != 0) abort();

    int lines = 0;
    const std::vector<std::vector<std::string>> all = words_of(text, &lines);
    std::vector<Record> records;
    for (const std::vector<std::string> &words : all) {
        if (words.size() < 2 || words[0].find_first_not_of("0123456789.") != std::string::npos) continue;
        records.push_back({words, wkt_inet_addr(words[0].c_str())});
    }
    int used = 0, chains = 0, longest = 0;
    qel_htent_shape_for_test(&used, &chains, &longest);
    if (used != (lines < 1024 ? 257 : lines < 10240 ? 2003 : 7919)) abort();

    for (const std::vector<std::string> &words : all)
        for (const std::string &word : words) check_name(records, word);
    for (const Record &r : records) check_address(records, r.address);
    check_address(records, inet_addr("127.0.0.1"));
    return 0;
}
