// break_test.cc - ch_break_ok: where text in each kind of charset may be
// broken, on a small database of one charset per kind.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "charset/ch_internal.h"
#include "vorl/charset/lookup.h"

namespace {

// Charset 1 is single-byte with a short mnemonic list; charset k + 1 has
// kind k for the other kinds.
class Break : public ::testing::Test {
  protected:
    void SetUp() override {
        chars_.assign(4096, 0);
        m_ = {};
        m_.chars = chars_.data();
        m_.chars_size = static_cast<int32_t>(chars_.size());
        defs_.assign(12, ch_charset_def{});
        m_.charset_def = defs_.data();
        m_.charset_def_size = m_.charset_def_use = static_cast<int32_t>(defs_.size());
        for (int k = 0; k < 12; ++k) defs_[k].special = k == 0 ? 0 : k;
        ch_master_table = &m_;
        // Positions 0 to 202: "x" everywhere but 65 a plain letter, 200 an
        // acute accent, 201 a quote mnemonic that is no diacritic, 202 a
        // lone quote.
        ch_charset_def &single = defs_[0];
        single.count = 203;
        for (int pos = 0; pos < single.count; ++pos) {
            std::string mn = pos == 65 ? "A" : pos == 200 ? "\"'" : pos == 201 ? "\"x" : pos == 202 ? "\"" : "x";
            const int32_t index = vorl::charset::ch_new_vstring(mn);
            if (pos == 0) single.offset = index;
        }
    }
    void TearDown() override { ch_master_table = nullptr; }

    static bool ok(const std::string &text, int charset) {
        return ch_break_ok(text.data(), static_cast<int>(text.size()), 'x', charset) != FALSE;
    }

    ch_master_record m_;
    std::vector<unsigned char> chars_;
    std::vector<ch_charset_def> defs_;
};

struct Case {
    int kind;
    const char *text;
    bool ok;
};

TEST_F(Break, ByKind) {
    const Case cases[] = {
        // single-byte: diacritic mnemonics hold on to the next letter
        {0, "abA", true},
        {0, "ab\xC8", false},
        {0, "\xC8" "b", true},
        {0, "ab\xC9", true},
        {0, "ab\xCA", true},
        {0, "ab\xFA", true},  // beyond the list
        // Shift_JIS: lead bytes take their trail byte; EUC-KR: an even run of
        // high-bit bytes at the end
        {1, "ab", true},
        {1, "a\x88", false},         // a lead byte waits for its trail byte
        {1, "a\x88\x9F", true},
        {1, "\xB1\x88", false},      // a half-width kana stands alone, the lead after it does not
        {1, "\x88\x9F\xB1", true},
        {3, "\xB0\xB1" "c\xB2\xB3", true},
        {3, "\xB0", false},
        // 7-bit JIS
        {2, "abc", true},
        {2, "a\x1b$B", false},
        {2, "a\x1b$B\x30\x21", false},
        {2, "a\x1b$B\x30\x21\x1b(B", true},
        {2, "a\x1b$@\x30\x21\x1b(J", true},
        {2, "a\x1b$B\x30\x1b(B", false},  // ESC as a second byte is data
        {2, "a\x1b$", false},
        {2, "a\x1b$A", true},
        // 7-bit Korean
        {4, "ab", true},
        {4, "\x1b$)C", true},
        {4, "\x1b$)C\x0e", false},
        {4, "\x1b$)C\x0e\x30\x21", false},
        {4, "\x1b$)C\x0e\x30\x21\x0f", true},
        {4, "\x0e\x30\x0f", false},  // SI as a second byte is data
        {4, "\x1b", false},
        {4, "\x1b$", false},
        // ISO 2022
        {9, "abc", true},
        {9, "a\x1b(B", false},
        {9, "a\x1b$B", false},
        {9, "a\x1b", false},
        {9, "a\x0e", false},
        {9, "a\x0e" "b\x0f", true},
        {9, "a\x1bN", false},
        {9, "a\x1bNb", true},
        {9, "a\x19", false},
        {9, "a\x19\x8e", false},
        {9, "a\x19" "b", true},
        {10, "a\x1bn", false},
        {10, "a\x1bn\x0f", true},
        {10, "a\x1b}", false},
        {10, "a\x1b}\x1b~", true},
        // any other kind
        {5, "\x1b$B\xB0", true},
        {11, "\x0e", true},
    };
    for (const Case &c : cases) EXPECT_EQ(ok(c.text, c.kind + 1), c.ok) << "kind " << c.kind << " text " << c.text;
}

TEST_F(Break, EmptyTextAndUnknownCharsetAllow) {
    EXPECT_TRUE(ch_break_ok("\xB0", 0, 'x', 2));
    EXPECT_TRUE(ch_break_ok("\xB0", 1, 'x', 0));
    EXPECT_TRUE(ch_break_ok("\xB0", 1, 'x', 13));
    ch_master_table = nullptr;
    EXPECT_TRUE(ch_break_ok("\xB0", 1, 'x', 2));
}

}  // namespace
