// host_table_entries.h - looking a host up in a master record's host
// tables and checking what its entry holds, for tests that fill the host
// tables by hand and for tests that read them from a whole configuration.
#ifndef VORL_TESTS_CONFIG_HOST_TABLE_ENTRIES_H
#define VORL_TESTS_CONFIG_HOST_TABLE_ENTRIES_H

#include <string>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/config/master.h"
#include "vorl/util/symtab.h"

namespace vorl::test {

// The entry of m's host table holding host (or 0).
inline int32_t host_entry(const mm_master_record *m, const std::string &host) {
    const vstring k = vs(host);
    int32_t first = m->host_hash_size;
    if (sy_find(&k, m->host_hash, m->host_hash_size, sy_oldsym, &first, m->host_hash_size) != sy_success) return 0;
    return first;
}

// Entry n of m's host tables: the channel position it leads to, whether it
// is the channel's own official host, and the official name it stands for.
inline void expect_host_entry(const mm_master_record *m, int32_t n, int32_t position, bool main_entry,
                              const std::string &official) {
    EXPECT_EQ(m->host_channel[n - 1], position);
    EXPECT_EQ(m->host_main_entry[n - 1], main_entry ? TRUE : FALSE);
    EXPECT_EQ(str(m->host_official[n - 1]), official);
}

}  // namespace vorl::test

#endif
