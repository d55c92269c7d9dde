// mapping_engine_fuzz.cc - the mapping engine on tables and probes taken
// from the input: no crash, no endless run.
//
// Input: lines; the first is the probe, each later line an entry
// "pattern<TAB>template" of table "f" (a line without a tab is a pattern
// with an empty template).  Templates that would load routines or draw
// sequence numbers are left out, since their names would come from the
// input; everything else, nested calls of "f" included, runs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"
#include "vorl/util/wild.h"

namespace {

struct Entry {
    std::string pattern, tmpl;
};

void store(mm_master_record *m, const std::vector<Entry> &entries, std::vector<unsigned char> *pool,
           std::vector<match_wild_element> *wild, std::vector<sy_tableentry> *names, int32_t *numbers) {
    names->assign(4, sy_tableentry{});
    sy_initialize(names->data(), 4, 0);
    vstring name{};
    initstrings(&name, "f");
    int32_t first = 1;
    sy_find(&name, names->data(), 4, sy_newsym, &first, 1);
    for (const Entry &e : entries) {
        match_wild_element elements[MATCH_WILD_PATTERN_SIZE];
        int32_t count = 0;
        build_wild_pattern(e.pattern.data(), static_cast<int32_t>(e.pattern.size()), elements, &count,
                           MATCH_WILD_PATTERN_SIZE, TRUE, '$');
        if (count > MATCH_WILD_PATTERN_SIZE) count = MATCH_WILD_PATTERN_SIZE;
        pool->push_back(static_cast<unsigned char>(count));
        pool->push_back(static_cast<unsigned char>(e.pattern.size()));
        pool->insert(pool->end(), e.pattern.begin(), e.pattern.end());
        pool->push_back(static_cast<unsigned char>(e.tmpl.size()));
        pool->insert(pool->end(), e.tmpl.begin(), e.tmpl.end());
        wild->insert(wild->end(), elements, elements + count);
    }
    pool->push_back(0);
    wild->push_back(match_wild_element{});
    numbers[0] = 1;                                     // string pool position
    numbers[1] = 1;                                     // wild pool element
    numbers[2] = static_cast<int32_t>(entries.size());  // entries
    m->map_names_size = 4;
    m->map_names = names->data();
    m->map_string_pool = &numbers[0];
    m->map_wild_pool = &numbers[1];
    m->map_count = &numbers[2];
    m->string_pool = pool->data();
    m->string_pool_use = m->string_pool_size = static_cast<int32_t>(pool->size());
    m->wild_pool = wild->data();
    m->wild_pool_use = m->wild_pool_size = static_cast<int32_t>(wild->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> lines;
    for (size_t start = 0; start <= in.size();) {
        size_t end = in.find('\n', start);
        if (end == std::string_view::npos) end = in.size();
        lines.push_back(in.substr(start, end - start));
        start = end + 1;
    }
    std::vector<Entry> entries;
    for (size_t i = 1; i < lines.size() && entries.size() < 64; ++i) {
        const size_t tab = lines[i].find('\t');
        Entry e{std::string(lines[i].substr(0, std::min<size_t>(tab, 252))),
                tab == std::string_view::npos ? std::string() : std::string(lines[i].substr(tab + 1, 252))};
        if (e.tmpl.find("$[") != std::string::npos || e.tmpl.find("$#") != std::string::npos) continue;
        entries.push_back(std::move(e));
    }
    static mm_master_record *m = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
    std::memset(m, 0, sizeof *m);
    std::vector<unsigned char> pool;
    std::vector<match_wild_element> wild;
    std::vector<sy_tableentry> names;
    int32_t numbers[3];
    store(m, entries, &pool, &wild, &names, numbers);
    mm_master_table = m;
    vstring probe{}, out{};
    initstring(&probe, lines[0].data(), static_cast<int32_t>(std::min<size_t>(lines[0].size(), 252)));
    charset flags{};
    mmc_apply_mapping(nullptr, &probe, 1, &out, &flags);
    mm_master_table = nullptr;
    return 0;
}
