// map_unicode_runs_test.cc - single-byte sets to UTF-8 on long texts: runs
// of 7-bit bytes between 8-bit ones, every room, and several sets taken in
// turn by one thread.
//
// glibc's iconv is the oracle for each byte (a byte it refuses stands for
// no character: U+FFFD); the whole text is the bytes' forms in order, a
// form that no longer fits the room left out while a later, shorter one
// may still go in.  The sets: ISO-8859-1 and ISO-8859-2, whose 7-bit bytes
// stand for themselves, and IBM037, whose 7-bit bytes do not.

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "map_kit.h"
#include "charset_fixture.h"
#include "iconv_kit.h"
#include "vorl/charset/map.h"

namespace vorl::test {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

class MapUnicodeRuns : public CharsetDatabase {
  protected:
    void SetUp() override {
        VORL_CHARSET_NEED_TABLES();
        CharsetDatabase::SetUp();
        ASSERT_EQ(load(), 9) << reply_text();
        utf8_ = index_of("UTF-8");
        ASSERT_GT(utf8_, 0);
    }

    struct Set {
        ~Set() { ch_dispose_map(&map); }
        std::string name;
        ch_map map;
        std::vector<std::string> forms;  // iconv's UTF-8 for each byte
    };

    void add_set(const char *name) {
        auto set = std::make_unique<Set>();
        set->name = name;
        const int index = index_of(name);
        ASSERT_GT(index, 0) << name;
        ch_init_map(&set->map);
        ASSERT_EQ(ch_build_map(index, utf8_, &set->map, 0), 9) << name << ": " << str(set->map.reason);
        ASSERT_EQ(set->map.converter, ch_use_unicode_table) << name;
        Iconv oracle("UTF-8", name);
        ASSERT_TRUE(oracle.ok()) << "iconv does not know " << name;
        for (int b = 0; b < 256; ++b) {
            std::string form;
            if (!oracle.convert(std::string(1, static_cast<char>(b)), &form)) form = kReplacement;
            set->forms.push_back(form);
        }
        sets_.push_back(std::move(set));
    }

    static std::string apply(ch_map &map, const std::string &in, int room) {
        return map_kit::apply(map, in, room);
    }

    static std::string expected(const Set &set, const std::string &in, size_t room) {
        std::string want;
        for (unsigned char b : in)
            if (want.size() + set.forms[b].size() <= room) want += set.forms[b];
        return want;
    }

    // Runs of 0 to 40 bytes below 0x80 between single bytes of 0x80 or
    // more.
    static std::string text(std::mt19937 &random, size_t length) {
        std::string t;
        while (t.size() < length) {
            const size_t run = random() % 41;
            for (size_t i = 0; i < run && t.size() < length; ++i) t += static_cast<char>(random() % 0x80);
            if (t.size() < length) t += static_cast<char>(0x80 + random() % 0x80);
        }
        return t;
    }

    int utf8_ = 0;
    std::vector<std::unique_ptr<Set>> sets_;
};

TEST_F(MapUnicodeRuns, LongTextsInEveryRoomAsIconvSays) {
    for (const char *name : {"ISO-8859-1", "ISO-8859-2", "IBM037"}) add_set(name);
    std::mt19937 random(34);
    for (auto &set : sets_) {
        for (size_t length : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 63, 200}) {
            const std::string in = text(random, length);
            const std::string whole = expected(*set, in, SIZE_MAX);
            for (size_t room = 0; room <= whole.size() + 13; ++room)
                ASSERT_EQ(hex(apply(set->map, in, static_cast<int>(room))), hex(expected(*set, in, room)))
                    << set->name << " length " << length << " room " << room;
        }
    }
}

TEST_F(MapUnicodeRuns, SetsTakenInTurnEachKeepTheirOwnForms) {
    for (const char *name : {"ISO-8859-1", "ISO-8859-2", "IBM037"}) add_set(name);
    std::mt19937 random(3434);
    for (int round = 0; round < 60; ++round) {
        Set &set = *sets_[static_cast<size_t>(round) % sets_.size()];
        const std::string in = text(random, 1 + random() % 300);
        ASSERT_EQ(hex(apply(set.map, in, 4096)), hex(expected(set, in, SIZE_MAX))) << set.name << " round " << round;
    }
}

}  // namespace
}  // namespace vorl::test
