// alias_tables.h - reading the alias table and member list back, as the
// alias expansion does: alias k is entry k of alias_hash, its members are
// alias_member numbers alias_map[k] to alias_map[k + 1] - 1 (from 1).
#ifndef VORL_TESTS_CONFIG_ALIAS_TABLES_H
#define VORL_TESTS_CONFIG_ALIAS_TABLES_H

#include <string>
#include <utility>
#include <vector>

#include "support/testkit.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/util/symtab.h"

namespace vorl::test {

using AliasList = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The entry of name in alias_hash, 0 when it is not there.
inline int32_t alias_entry(const mm_master_record *m, const std::string &name) {
    const vstring n = vs(name);
    int32_t first = m->alias_hash_size;
    if (sy_find(&n, m->alias_hash, m->alias_hash_size, sy_oldsym, &first, m->alias_hash_size) != sy_success)
        return 0;
    return first;
}

inline std::string alias_name(const mm_master_record *m, int32_t k) {
    const sy_vstring &name = m->alias_hash[k - 1].un.name;
    return std::string(name.body, static_cast<size_t>(name.length));
}

inline std::vector<std::string> alias_members(const mm_master_record *m, int32_t k) {
    std::vector<std::string> members;
    for (int32_t n = m->alias_map[k - 1]; n < m->alias_map[k]; ++n) {
        vstring v;
        mm_get_pool_string(&v, m->alias_member[n - 1]);
        members.push_back(str(v));
    }
    return members;
}

// The first count aliases with their members, each name also found by
// look-up at its own entry (a failure there names the alias).
inline AliasList alias_list(const mm_master_record *m, int32_t count) {
    AliasList out;
    for (int32_t k = 1; k <= count && k < m->alias_hash_size; ++k) {
        const std::string name = alias_name(m, k);
        EXPECT_EQ(alias_entry(m, name), k) << name;
        out.emplace_back(name, alias_members(m, k));
    }
    return out;
}

}  // namespace vorl::test

#endif
