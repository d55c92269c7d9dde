// mapping_tables.h - mapping tables for the engine and verdict tests,
// stored the way the mapping file reader stores them: per entry a raw
// count byte, then the pattern and the template as pool strings, and the
// pattern compiled ("$" quotes, folded) into consecutive 44-byte elements
// of the wildcard pool; table names in map_names with the table number as
// entry number.  The record is installed as mm_master_table; debug output
// goes to a scratch stream the test reads back.
#ifndef VORL_TESTS_CONFIG_MAPPING_TABLES_H
#define VORL_TESTS_CONFIG_MAPPING_TABLES_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"
#include "vorl/util/wild.h"

namespace vorl::test {

struct MapEntry {
    std::string pattern, tmpl;
};

class MappingTables : public ::testing::Test {
  protected:
    void SetUp() override {
        m_ = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        ASSERT_NE(m_, nullptr);
        mm_master_table = m_;
        mm_environment = {};
        debug_ = std::tmpfile();
        ASSERT_NE(debug_, nullptr);
        saved_output_ = os_environment.output_file;
        os_environment.output_file = debug_;
    }
    void TearDown() override {
        os_environment.output_file = saved_output_;
        if (debug_ != nullptr) std::fclose(debug_);
        release();
        free(m_);
        mm_master_table = nullptr;
        mm_environment = {};
    }

    // Adds a table; its number is the count of tables so far.
    int32_t add_table(const std::string &name, std::vector<MapEntry> entries) {
        tables_.emplace_back(name, std::move(entries));
        store();
        return static_cast<int32_t>(tables_.size());
    }

    // Everything written to the debug output so far.
    std::string debug_text() {
        std::fflush(debug_);
        std::string out;
        std::rewind(debug_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, debug_)) > 0) out.append(buf, n);
        std::fseek(debug_, 0, SEEK_END);
        return out;
    }

    static vstring vs(const std::string &s) {
        vstring v{};
        initstring(&v, s.data(), static_cast<int32_t>(s.size()));
        return v;
    }
    static std::string str(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

    // Applies table t with context_; flags in holds the input flags.
    std::string apply(int32_t t, const std::string &in, charset *flags = nullptr, const std::string &input_flags = "") {
        charset local{};
        if (flags == nullptr) flags = &local;
        *flags = charset{};
        for (char c : input_flags) {
            const int w = static_cast<unsigned char>(c) / 32;
            while (flags->count <= w) flags->bits[flags->count++] = 0;
            flags->bits[w] |= 1u << (static_cast<unsigned char>(c) % 32);
        }
        vstring vin = vs(in), out{};
        mmc_apply_mapping(context_, &vin, t, &out, flags);
        return str(out);
    }

    // The members of a flag set as a string in code order.
    static std::string members(const charset &f) {
        std::string s;
        for (int c = 0; c < 256; ++c)
            if (c / 32 < f.count && ((f.bits[c / 32] >> (c % 32)) & 1u)) s.push_back(static_cast<char>(c));
        return s;
    }

    mm_master_record *m_ = nullptr;
    // The submission context apply() hands the engine (none by default).
    struct mm_context *context_ = nullptr;

  private:
    FILE *debug_ = nullptr;
    FILE *saved_output_ = nullptr;
    std::vector<std::pair<std::string, std::vector<MapEntry>>> tables_;

    void release() {
        free(m_->string_pool);
        free(m_->wild_pool);
        free(m_->map_names);
        free(m_->map_string_pool);
        free(m_->map_wild_pool);
        free(m_->map_count);
        m_->string_pool = nullptr;
        m_->wild_pool = nullptr;
        m_->map_names = nullptr;
        m_->map_string_pool = m_->map_wild_pool = m_->map_count = nullptr;
    }

    static void pool_string(std::vector<unsigned char> *pool, const std::string &s) {
        pool->push_back(static_cast<unsigned char>(s.size()));
        pool->insert(pool->end(), s.begin(), s.end());
    }

    void store() {
        release();
        std::vector<unsigned char> pool;
        std::vector<match_wild_element> wild;
        const int32_t size = static_cast<int32_t>(tables_.size()) + 2;
        m_->map_names_size = size;
        m_->map_names = static_cast<sy_tableentry *>(calloc(size_t(size), sizeof(sy_tableentry)));
        m_->map_string_pool = static_cast<int32_t *>(calloc(size_t(size), sizeof(int32_t)));
        m_->map_wild_pool = static_cast<int32_t *>(calloc(size_t(size), sizeof(int32_t)));
        m_->map_count = static_cast<int32_t *>(calloc(size_t(size), sizeof(int32_t)));
        sy_initialize(m_->map_names, size, 0);
        for (size_t t = 0; t < tables_.size(); ++t) {
            const int32_t number = static_cast<int32_t>(t + 1);
            vstring name = vs(tables_[t].first);
            int32_t first = number;
            ASSERT_EQ(sy_find(&name, m_->map_names, size, sy_newsym, &first, number), sy_success);
            ASSERT_EQ(first, number);
            m_->map_string_pool[t] = static_cast<int32_t>(pool.size()) + 1;
            m_->map_wild_pool[t] = static_cast<int32_t>(wild.size()) + 1;
            m_->map_count[t] = static_cast<int32_t>(tables_[t].second.size());
            for (const MapEntry &e : tables_[t].second) {
                match_wild_element elements[MATCH_WILD_PATTERN_SIZE];
                int32_t count = 0;
                ASSERT_TRUE(build_wild_pattern(e.pattern.data(), static_cast<int32_t>(e.pattern.size()), elements,
                                               &count, MATCH_WILD_PATTERN_SIZE, TRUE, '$'));
                pool.push_back(static_cast<unsigned char>(count));
                pool_string(&pool, e.pattern);
                pool_string(&pool, e.tmpl);
                wild.insert(wild.end(), elements, elements + count);
            }
        }
        m_->string_pool_size = m_->string_pool_use = static_cast<int32_t>(pool.size());
        m_->string_pool = static_cast<unsigned char *>(malloc(pool.size() + 1));
        std::memcpy(m_->string_pool, pool.data(), pool.size());
        m_->wild_pool_size = m_->wild_pool_use = static_cast<int32_t>(wild.size());
        m_->wild_pool = static_cast<match_wild_element *>(malloc((wild.size() + 1) * sizeof(match_wild_element)));
        if (!wild.empty()) std::memcpy(m_->wild_pool, wild.data(), wild.size() * sizeof(match_wild_element));
    }
};

}  // namespace vorl::test

#endif
