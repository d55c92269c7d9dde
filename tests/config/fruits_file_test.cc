// fruits_file_test.cc - the fruits list: how lines become words (blanks
// compressed, comments, empty lines and carriage returns dropped, tailor
// references expanded, includes followed or, when they do not open,
// skipped), as a table of cases; the nesting limit of five files; the
// files-read list; the limit of 19,999 words and a pool that fills up; a
// missing list; and site-a's list read back at start-up, compared with
// what Python makes of the fixture files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/pool_record.h"
#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::Installation;
using vorl::test::str;

constexpr int32_t kPoolMaximum = 10000000;

std::string pool_text(int32_t index) {
    vstring v;
    mm_get_pool_string(&v, index);
    return str(v);
}

std::vector<std::string> fruits_of(const mm_master_record *m) {
    std::vector<std::string> words;
    for (int32_t i = 0; i < m->fruits_use; ++i) words.push_back(pool_text(m->fruits[i]));
    return words;
}

// A master record with the tables start-up allocates for the list, small
// so that both grow, and the comment characters "!" and "#".
class FruitsFile : public vorl::test::PoolRecord {
  protected:
    void SetUp() override {
        PoolRecord::SetUp();
        inst_.set_tailor("VORL_FRUITS_LIST", path());
        inst_.set_tailor("SITE_X", "Xigua");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        m_->fruits_size = 4;
        m_->fruits = static_cast<int32_t *>(calloc(4, sizeof(int32_t)));
        main_pool(100, 0);
        for (char c : {'!', '#'}) m_->comment_chars.bits[c / 32] |= 1u << (c % 32);
        m_->comment_chars.count = 8;
    }
    void TearDown() override {
        free(m_->fruits);
        PoolRecord::TearDown();
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
    }

    std::string path() const { return inst_.table() + "/fruits"; }
    void write(const std::string &text) const { inst_.write_table("fruits", text); }
    // Empties the pool and the list's record of files before a new reading.
    void restart() {
        m_->string_pool_use = 0;
        dispose_vstringl_list(&mm_file_member_list);
    }
    // The files-read list, oldest first: name and time.
    static std::vector<std::pair<std::string, int32_t>> files_read() {
        std::vector<std::pair<std::string, int32_t>> out;
        for (const vstringl *n = mm_file_member_list; n != nullptr; n = n->link)
            out.insert(out.begin(), {str(n->val), int32_t(reinterpret_cast<intptr_t>(n->index))});
        return out;
    }
    int32_t mtime(const std::string &name) const {
        struct stat st {};
        EXPECT_EQ(stat((inst_.table() + "/" + name).c_str(), &st), 0) << name;
        return static_cast<int32_t>(st.st_mtime);
    }

    Installation inst_;
};

struct LinesCase {
    const char *what;
    std::string text;
    std::vector<std::string> words;
};

TEST_F(FruitsFile, LinesBecomeWords) {
    inst_.write_table("more", "Kiwi\n  Lime  \n");
    const std::string long_line(300, 'q');
    const std::vector<LinesCase> cases = {
        {"one word a line", "Apple\nBanana\nCherry\n", {"Apple", "Banana", "Cherry"}},
        {"blanks around and inside compressed", "  Granny   Smith  \n\tBlood \t orange\t\n",
         {"Granny Smith", "Blood orange"}},
        {"comment lines of both comment characters", "! heading\nApple\n# note\nBanana\n", {"Apple", "Banana"}},
        {"a comment character inside a line is text", "Apple ! red\n", {"Apple ! red"}},
        {"empty lines and lines of blanks", "\nApple\n\n   \n\t\nBanana\n\n", {"Apple", "Banana"}},
        {"carriage returns", "Apple\r\nBanana\r\n", {"Apple", "Banana"}},
        {"no line end after the last word", "Apple\nBanana", {"Apple", "Banana"}},
        {"a tailor reference", "&/SITE_X/\n&/NO_SUCH:Yuzu/\n", {"Xigua", "Yuzu"}},
        {"an include in place", "Fig\n<VORL_TABLE:more\nMango\n", {"Fig", "Kiwi", "Lime", "Mango"}},
        {"an include with an at sign", "Fig\n@VORL_TABLE:more\n", {"Fig", "Kiwi", "Lime"}},
        {"includes that do not open are skipped", "Fig\n<VORL_TABLE:no_such_file\n@/no/such/dir/x\nMango\n",
         {"Fig", "Mango"}},
        {"a line cut at the reader's width", long_line + "\nApple\n", {long_line.substr(0, 251), "Apple"}},
        {"an empty file", "", {}},
        {"only comments", "! no fruit today\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write(c.text);
        restart();
        m_->fruits_use = 99;
        mm_read_fruits_file();
        EXPECT_EQ(fruits_of(m_), c.words);
        EXPECT_EQ(mm_global_reply.rp_val, 0) << "no reply is set";
    }
}

TEST_F(FruitsFile, IncludesReachFiveFilesDeepAndTheSixthIsSkipped) {
    // fruits includes n2, which includes n3, ... n6: six files in all.
    write("w1\n<VORL_TABLE:n2\nw1 after\n");
    for (int n = 2; n <= 6; ++n) {
        std::string text = "w" + std::to_string(n) + "\n";
        if (n < 6) text += "<VORL_TABLE:n" + std::to_string(n + 1) + "\n";
        inst_.write_table("n" + std::to_string(n), text);
    }
    mm_environment.force_config_read = TRUE;
    mm_read_fruits_file();
    EXPECT_EQ(fruits_of(m_), std::vector<std::string>({"w1", "w2", "w3", "w4", "w5", "w1 after"}));
    std::vector<std::pair<std::string, int32_t>> expected = {{"VORL_FRUITS_LIST", mtime("fruits")}};
    for (int n = 2; n <= 5; ++n)
        expected.emplace_back("VORL_TABLE:n" + std::to_string(n), mtime("n" + std::to_string(n)));
    EXPECT_EQ(files_read(), expected) << "every file opened is recorded, the sixth was not opened";
}

TEST_F(FruitsFile, AMissingListIsEmptyAndRecordedWithTimeZero) {
    mm_environment.force_config_read = TRUE;
    m_->fruits_use = 3;
    mm_read_fruits_file();
    EXPECT_EQ(m_->fruits_use, 0);
    EXPECT_EQ(files_read(), (std::vector<std::pair<std::string, int32_t>>{{"VORL_FRUITS_LIST", 0}}));

    // A list that is not a file that opens counts as missing too.
    restart();
    ASSERT_EQ(symlink(path().c_str(), path().c_str()), 0);
    mm_read_fruits_file();
    EXPECT_EQ(m_->fruits_use, 0);
    EXPECT_EQ(files_read(), (std::vector<std::pair<std::string, int32_t>>{{"VORL_FRUITS_LIST", 0}}));
}

TEST_F(FruitsFile, TheListHoldsAtMost19999Words) {
    // 20,000 words and one more: the 20,000th does not fit (one entry
    // always stays free) and ends the reading.
    std::string text;
    char buf[16];
    for (int i = 1; i <= 20001; ++i) {
        snprintf(buf, sizeof buf, "w%05d\n", i);
        text += buf;
    }
    write(text);
    for (int32_t initial : {4, 20000}) {
        SCOPED_TRACE(initial);
        restart();
        free(m_->fruits);
        m_->fruits_size = initial;
        m_->fruits = static_cast<int32_t *>(calloc(size_t(initial), sizeof(int32_t)));
        mm_read_fruits_file();
        ASSERT_EQ(m_->fruits_use, 19999);
        EXPECT_LE(m_->fruits_size, 20000);
        EXPECT_EQ(pool_text(m_->fruits[0]), "w00001");
        EXPECT_EQ(pool_text(m_->fruits[19998]), "w19999");
        EXPECT_EQ(m_->string_pool_use, 19999 * 7) << "the word that did not fit is not in the pool";
    }
}

TEST_F(FruitsFile, AFullPoolEndsTheReadingAndKeepsTheWordsStored) {
    // The pool near its limit: Apple and Pear fit in its last 15 bytes,
    // Cherry does not, and the reading stops there (Fig, which would still
    // fit in the 4 bytes left, is not read).
    main_pool(kPoolMaximum, kPoolMaximum - 15);
    write("Apple\nPear\nCherry\nFig\n");
    mm_read_fruits_file();
    EXPECT_EQ(fruits_of(m_), std::vector<std::string>({"Apple", "Pear"}));
    EXPECT_EQ(m_->string_pool_use, kPoolMaximum - 4);
    EXPECT_EQ(mm_global_reply.rp_val, 0);
}

// ---- on site-a ----

// What Python makes of site-a's list: lines without a carriage return and
// trailing blanks, comments ("!", "#", ";") and empty lines skipped,
// "<VORL_TABLE:name" read in place, blanks compressed; and whether the
// words ascend without regard to case.
std::string python_fruits(const std::string &table) {
    const std::string script =
        "import sys\n"
        "t = sys.argv[1]\n"
        "def words(name):\n"
        "    for line in open(t + '/' + name, encoding='latin-1').read().split('\\n'):\n"
        "        line = line.rstrip('\\r').rstrip(' \\t')\n"
        "        if not line or line[0] in '!#;':\n"
        "            continue\n"
        "        if line.startswith('<VORL_TABLE:'):\n"
        "            yield from words(line[len('<VORL_TABLE:'):])\n"
        "            continue\n"
        "        w = ' '.join(line.split())\n"
        "        if w:\n"
        "            yield w\n"
        "ws = list(words('fruits'))\n"
        "print('ascending' if ws == sorted(ws, key=str.lower) else 'unordered')\n"
        "for w in ws:\n"
        "    print(w)\n";
    const std::string script_path = table + "/fruits_oracle.py";
    FILE *f = fopen(script_path.c_str(), "w");
    if (f == nullptr) return "";
    fputs(script.c_str(), f);
    fclose(f);
    int status = 0;
    const std::string out = vorl::test::run_command("python3 '" + script_path + "' '" + table + "'", &status);
    return status == 0 ? out : "";
}

class SiteAFruits : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("VORL_CONFIG_DATA");
        inst_.lay_site_a();
    }
    Installation inst_;
};

TEST_F(SiteAFruits, StartUpReadsTheListAndItsIncludeFile) {
    ASSERT_FALSE(vorl::test::find_program("python3").empty()) << "python3 is needed as the oracle of this test";
    const std::string oracle = python_fruits(inst_.table());
    ASSERT_FALSE(oracle.empty()) << "the Python oracle failed";

    mm_environment = {};
    mm_environment.force_config_read = TRUE;  // keeps the files read
    ASSERT_EQ(mm_init(), RP_OK) << str(mm_global_reply.rp_line);
    const mm_master_record *m = mm_master_table;
    std::string got = "ascending\n";
    for (const auto &w : fruits_of(m)) got += w + "\n";
    EXPECT_EQ(got, oracle);
    EXPECT_EQ(m->fruits_use, 17);
    ASSERT_GE(m->fruits_use, 10);
    EXPECT_EQ(pool_text(m->fruits[4]), "Blood orange");
    EXPECT_EQ(pool_text(m->fruits[9]), "Granny Smith");

    // Both files are on the files-read table.
    std::vector<std::string> names;
    for (int32_t i = 0; i < m->file_member_use; ++i) names.push_back(pool_text(m->file_member[i].file_name));
    for (const char *name : {"VORL_FRUITS_LIST", "VORL_TABLE:fruits_more"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

TEST_F(SiteAFruits, WithoutAListStartUpGoesOnWithNoWords) {
    ASSERT_EQ(unlink((inst_.table() + "/fruits").c_str()), 0);
    ASSERT_TRUE(vorl::test::start_configuration());
    EXPECT_EQ(mm_master_table->fruits_use, 0);
}

TEST_F(SiteAFruits, AListOf19999WordsFitsWhenTheOptionsSizeThePool) {
    // FRUITS_SIZE at its maximum and a pool for 20,000 words of seven bytes
    // besides the rest of the configuration.
    std::string text;
    char buf[16];
    for (int i = 1; i <= 20000; ++i) {
        snprintf(buf, sizeof buf, "w%05d\n", i);
        text += buf;
    }
    inst_.write_table("fruits", text);
    inst_.write_table("maximum.dat", "ALIAS_HASH_SIZE=6\nFRUITS_SIZE=20000\nSTRING_POOL_SIZE=400000\n");
    mm_environment = {};
    mm_environment.maximum_options = TRUE;
    ASSERT_EQ(mm_init(), RP_OK) << str(mm_global_reply.rp_line);
    const mm_master_record *m = mm_master_table;
    ASSERT_EQ(m->fruits_use, 19999);
    EXPECT_EQ(m->fruits_size, 20000);
    EXPECT_EQ(pool_text(m->fruits[19998]), "w19999");
}

}  // namespace
