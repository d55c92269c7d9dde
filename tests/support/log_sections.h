// log_sections.h - the end of a case that made the shared counter and
// connection sections: drop_log_sections deletes them (a failure is the
// case's) and forgets them, so that the next case starts without.
#ifndef VORL_TESTS_LOG_SECTIONS_H
#define VORL_TESTS_LOG_SECTIONS_H

#include <gtest/gtest.h>

#include "vorl/queue/counters.h"

namespace vorl::test {

inline void drop_log_sections() {
    if (log_channel_data == nullptr && log_association_data == nullptr) return;
    int32_t status = 0;
    EXPECT_TRUE(log_delete_sections(&status)) << status;
    log_channel_data = nullptr;
    log_association_data = nullptr;
}

}  // namespace vorl::test

#endif
