// pool_test.cc - the string pool (entry layout, personal pool, growth to
// the 10,000,000-byte limit, guarded fetches), the table growth check and
// the comment store.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/pool_record.h"
#include "support/testkit.h"

namespace {

using vorl::test::PoolRecord;
using vorl::test::vs;

using StringPool = PoolRecord;

std::vector<int> bytes(const unsigned char *p, int n) { return std::vector<int>(p, p + n); }

TEST_F(StringPool, EntryIsLengthByteAndTextIndexedFromOne) {
    const vstring abc = vs("abc");
    EXPECT_EQ(mm_put_pool_string(&abc, FALSE, FALSE), 1);
    EXPECT_EQ(bytes(m_->string_pool, 4), (std::vector<int>{3, 'a', 'b', 'c'}));
    EXPECT_EQ(m_->string_pool_use, 4);

    const vstring xy = vs("xy");
    EXPECT_EQ(mm_put_pool_string(&xy, FALSE, FALSE), 5);
    EXPECT_EQ(m_->string_pool_use, 7);
    EXPECT_EQ(fetch(1), "abc");
    EXPECT_EQ(fetch(5), "xy");
}

TEST_F(StringPool, EmptyTextIsStoredOnlyInASequence) {
    const vstring empty = vs("");
    EXPECT_EQ(mm_put_pool_string(&empty, FALSE, FALSE), 0);
    EXPECT_EQ(m_->string_pool_use, 0);

    EXPECT_EQ(mm_put_pool_string(&empty, FALSE, TRUE), 1);
    EXPECT_EQ(m_->string_pool_use, 1);
    EXPECT_EQ(m_->string_pool[0], 0);
    EXPECT_EQ(fetch(1), "");
    // A walked sequence: the entry after the empty one is at index 2.
    const vstring a = vs("a");
    EXPECT_EQ(mm_put_pool_string(&a, FALSE, TRUE), 2);
}

TEST_F(StringPool, IndexZeroOrLessIsTheEmptyText) {
    const vstring abc = vs("abc");
    ASSERT_EQ(mm_put_pool_string(&abc, FALSE, FALSE), 1);
    EXPECT_EQ(fetch(0), "");
    EXPECT_EQ(fetch(-5), "");
}

TEST_F(StringPool, PersonalPoolIndexesStartAboveTenMillion) {
    const vstring main_text = vs("main");
    const vstring own = vs("own");
    ASSERT_EQ(mm_put_pool_string(&main_text, FALSE, FALSE), 1);
    EXPECT_EQ(mm_put_pool_string(&own, TRUE, FALSE), 10000001);
    EXPECT_EQ(m_->personal_string_pool_use, 4);
    EXPECT_EQ(m_->string_pool_use, 5);
    EXPECT_EQ(bytes(m_->personal_string_pool, 4), (std::vector<int>{3, 'o', 'w', 'n'}));
    EXPECT_EQ(fetch(10000001), "own");
    EXPECT_EQ(fetch(1), "main");
}

TEST_F(StringPool, IndexTenMillionReadsTheMainPool) {
    main_pool(10000002, 10000002);
    m_->string_pool[9999999] = 1;  // the length byte of the entry at index 10,000,000
    m_->string_pool[10000000] = 'm';
    const vstring own = vs("p");
    ASSERT_EQ(mm_put_pool_string(&own, TRUE, FALSE), 10000001);
    EXPECT_EQ(fetch(10000000), "m");
}

TEST_F(StringPool, FetchBeyondTheBytesInUseGivesTheEmptyText) {
    const vstring abc = vs("abc");
    ASSERT_EQ(mm_put_pool_string(&abc, FALSE, FALSE), 1);
    EXPECT_EQ(fetch(5), "");         // past the last entry
    EXPECT_EQ(fetch(9000000), "");   // far past the pool
    EXPECT_EQ(fetch(10000050), "");  // personal pool still empty
    m_->string_pool[0] = 200;        // a length running past the bytes in use
    EXPECT_EQ(fetch(1), "");
}

TEST_F(StringPool, PoolGrowsByHalfAgainKeepingItsBytes) {
    main_pool(4, 4);
    m_->string_pool[0] = 42;
    const vstring abc = vs("abc");
    EXPECT_EQ(mm_put_pool_string(&abc, FALSE, FALSE), 5);
    EXPECT_EQ(m_->string_pool_size, 12);  // 1.5 x (4 + 4)
    EXPECT_EQ(m_->string_pool[0], 42);
    EXPECT_EQ(fetch(5), "abc");
}

TEST_F(StringPool, PoolGrowsToTenMillionBytesAndNoFurther) {
    main_pool(9999990, 9999990);
    const vstring abc = vs("abc");
    const vstring ab = vs("ab");
    EXPECT_EQ(mm_put_pool_string(&abc, FALSE, FALSE), 9999991);
    EXPECT_EQ(m_->string_pool_size, 10000000);
    EXPECT_EQ(mm_put_pool_string(&ab, FALSE, FALSE), 9999995);
    EXPECT_EQ(mm_put_pool_string(&ab, FALSE, FALSE), 9999998);
    EXPECT_EQ(m_->string_pool_use, 10000000);

    const vstring a = vs("a");
    EXPECT_EQ(mm_put_pool_string(&a, FALSE, FALSE), -1);
    EXPECT_EQ(m_->string_pool_use, 10000000);
    EXPECT_EQ(m_->string_pool_size, 10000000);
    EXPECT_EQ(fetch(9999998), "ab");
}

TEST_F(StringPool, PoolStartsFromNothing) {
    free(m_->string_pool);
    m_->string_pool = nullptr;
    m_->string_pool_size = 0;
    const vstring abc = vs("abc");
    EXPECT_EQ(mm_put_pool_string(&abc, FALSE, FALSE), 1);
    EXPECT_EQ(m_->string_pool_size, 6);  // 1.5 x (0 + 4)
    EXPECT_EQ(fetch(1), "abc");
}

TEST_F(StringPool, LongestTextFitsBehindTheLengthByte) {
    const std::string text(VSTRING_CAPACITY, 'x');
    const vstring v = vs(text);
    const int32_t index = mm_put_pool_string(&v, FALSE, FALSE);
    ASSERT_EQ(index, 1);
    EXPECT_EQ(m_->string_pool[0], VSTRING_CAPACITY);
    EXPECT_EQ(fetch(index), text);
}

struct GrowthCase {
    int32_t size, use, max_size, need;
    bool ok;
    int32_t new_size;
};

TEST(TableGrowthCheck, GrowsByTheRuleOrRefuses) {
    const GrowthCase cases[] = {
        {10, 5, 100, 5, true, 10},   // room already
        {10, 10, 100, 2, true, 18},  // 1.5 x (10 + 2)
        {60, 60, 80, 10, true, 80},  // capped at the maximum
        {75, 75, 80, 10, false, 75}, // old + need above the maximum
        {80, 80, 80, 1, false, 80},  // full
    };
    for (const GrowthCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "/" << c.use << "/" << c.max_size << "/" << c.need);
        int32_t size = c.size;
        auto *table = static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(size)));
        for (int32_t i = 0; i < size; ++i) table[i] = i;
        void *array = table;
        EXPECT_EQ(mm_check_array_size(c.use, c.max_size, c.need, 4, &size, &array), c.ok);
        EXPECT_EQ(size, c.new_size);
        auto *after = static_cast<int32_t *>(array);
        for (int32_t i = 0; i < c.size; ++i) ASSERT_EQ(after[i], i);
        free(array);
    }
}

using CommentStore = PoolRecord;

TEST_F(CommentStore, NothingIsKeptWithoutSaveComments) {
    const vstring line = vs("! a comment");
    EXPECT_TRUE(mm_add_comment_store(&line, FALSE));
    EXPECT_EQ(m_->comment_member_use, 0);
    EXPECT_EQ(m_->string_pool_use, 0);
    EXPECT_EQ(mm_comment_member_base, 0);
}

TEST_F(CommentStore, KeepsLinesInTheMainOrPersonalPool) {
    mm_environment.save_comments = TRUE;
    const vstring first = vs("! first");
    const vstring second = vs("! second");
    ASSERT_TRUE(mm_add_comment_store(&first, FALSE));
    ASSERT_TRUE(mm_add_comment_store(&second, TRUE));
    ASSERT_EQ(m_->comment_member_use, 2);
    EXPECT_EQ(m_->comment_member[0], 1);
    EXPECT_EQ(m_->comment_member[1], 10000001);
    EXPECT_EQ(fetch(m_->comment_member[0]), "! first");
    EXPECT_EQ(fetch(m_->comment_member[1]), "! second");
    EXPECT_EQ(mm_comment_member_base, 1);
}

TEST_F(CommentStore, FullTableIsRefused) {
    mm_environment.save_comments = TRUE;
    m_->comment_member_size = MM_COMMENT_MEMBER_MAXIMUM;
    m_->comment_member = static_cast<int32_t *>(calloc(MM_COMMENT_MEMBER_MAXIMUM, sizeof(int32_t)));
    m_->comment_member_use = 65000;
    const vstring line = vs("! one too many");
    EXPECT_FALSE(mm_add_comment_store(&line, FALSE));
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply_text(), "no room in comment member table for comment string");
    EXPECT_EQ(m_->comment_member_use, 65000);
}

TEST_F(CommentStore, FullPoolIsRefused) {
    mm_environment.save_comments = TRUE;
    main_pool(10000000, 10000000);
    const vstring line = vs("! no room");
    EXPECT_FALSE(mm_add_comment_store(&line, FALSE));
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply_text(), "no room in pool for comment string");
    EXPECT_EQ(m_->comment_member_use, 0);
}

}  // namespace
