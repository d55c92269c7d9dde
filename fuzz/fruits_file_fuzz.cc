// fruits_file_fuzz.cc - the fruits list as start-up reads it: line cuts,
// carriage returns, trailing blanks, comments, compression, include files
// and the nesting limit, the table and the pool growing from tiny sizes.
//
// Arbitrary bytes become the fruits list of a scratch installation, read
// by mm_read_fruits_file into a fresh record whose table holds one to four
// entries and whose pool holds 8 bytes, so that both grow on the way.  The
// words stored must be those of a model of the reading written from its
// rules: physical lines cut at 251 characters, one carriage return and
// then the trailing blanks and tabs dropped, empty lines and lines opening
// with "!" or "#" skipped, an include line ("<" or "@" and no further "@")
// read in place while fewer than five files are open and skipped
// otherwise, every other line compressed (blanks and tabs around it
// dropped, inner runs made one blank) and stored when something is left.
// The table keeps one entry free; nothing sets a reply.  Nothing may
// crash, overrun, leak or loop.
//
// Every '&' becomes '+' and an include line survives only when it names
// "inc", a small list that includes itself, so that the nesting limit is
// reached; only the first four such lines survive, as each costs four
// opens.  The first byte's top bit keeps the files-read list; its low bits
// choose the table size.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_config_text.h"
#include "fuzz_files.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"

namespace {

constexpr size_t kWidth = 251;
constexpr int kDeepest = 5;
constexpr size_t kMostIncludes = 4;
constexpr size_t kMostWords = 19999;

std::string dir;

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string compressed(std::string_view line) {
    std::string out;
    bool gap = false;
    for (char c : line) {
        if (blank(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

// The words the reading must give for the text of a file at depth.
void model(const std::string &text, int depth, std::vector<std::string> *words) {
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, std::min(end - start, kWidth));
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        while (!line.empty() && blank(line.back())) line.pop_back();
        if (line.empty() || line[0] == '!' || line[0] == '#') continue;
        if ((line[0] == '<' || line[0] == '@') && line.size() > 1 && line.find('@', 1) == std::string::npos) {
            const std::string name = line.substr(1);
            if (depth < kDeepest && name == dir + "inc")
                model(vorl::fuzz::get_file(name), depth + 1, words);
            continue;
        }
        std::string w = compressed(line);
        if (!w.empty()) words->push_back(w);
    }
}

// The input made harmless, with at most kMostIncludes include lines.
void write_input(const uint8_t *data, size_t size) {
    size_t includes = 0;
    const std::string text = vorl::fuzz::harmless_config_text(data, size, [&](std::string_view name) {
        if (name != "inc" || includes >= kMostIncludes) return std::string();
        ++includes;
        return dir + "inc";
    });
    if (!vorl::fuzz::put_file(dir + "fruits", text)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dir = vorl::fuzz::scratch_dir("fruits_file_fuzz");
    vorl::fuzz::private_tailor(dir, "VORL_TABLE=" + dir + "\nVORL_FRUITS_LIST=" + dir + "fruits\n");
    unsetenv("VORL_FRUITS_LIST");
    if (!vorl::fuzz::put_file(dir + "inc", "Kiwi\n  Blood \t orange  \r\n! a comment\n\n@" + dir + "inc\n"))
        abort();
    os_environment.malloc_check |= OS_MALLOC_BYPASS_CACHES;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    write_input(data, size);
    std::vector<std::string> expected;
    model(vorl::fuzz::get_file(dir + "fruits"), 1, &expected);
    if (expected.size() > kMostWords) expected.resize(kMostWords);  // one entry always stays free

    const uint8_t first = size > 0 ? data[0] : 0;
    auto *m = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
    if (m == nullptr) return 0;
    m->fruits_size = 1 + (first & 3);
    m->fruits = static_cast<int32_t *>(calloc(size_t(m->fruits_size), sizeof(int32_t)));
    m->string_pool_size = 8;
    m->string_pool = static_cast<unsigned char *>(calloc(8, 1));
    for (char c : {'!', '#'}) m->comment_chars.bits[c / 32] |= 1u << (c % 32);
    m->comment_chars.count = 8;
    mm_master_table = m;
    mm_environment = {};
    mm_global_reply = {};
    mm_environment.force_config_read = (first & 0x80) != 0;

    mm_read_fruits_file();
    if (m->fruits_use < 0 || m->fruits_use >= m->fruits_size || m->fruits_size > 20000) abort();
    if (size_t(m->fruits_use) != expected.size()) abort();
    for (int32_t i = 0; i < m->fruits_use; ++i) {
        const int32_t at = m->fruits[i];
        if (at < 1 || at > m->string_pool_use) abort();
        const int32_t n = m->string_pool[at - 1];
        if (at + n > m->string_pool_use) abort();
        if (std::string(reinterpret_cast<const char *>(m->string_pool) + at, size_t(n)) != expected[size_t(i)])
            abort();
    }
    if (mm_global_reply.rp_val != 0) abort();

    dispose_vstringl_list(&mm_file_member_list);
    free(m->fruits);
    free(m->string_pool);
    free(m);
    mm_master_table = nullptr;
    return 0;
}
