// locale_strings_test.cc - the register of translatable message texts.
//
// Every case runs in a throwaway installation whose directory database and
// sequence-number file live in its table directory.  Keys are checked
// against OpenSSL's MD4; stability across processes by registering in two
// separate child processes; "no number drawn" by the number the next new
// text gets (the sequence hands out consecutive numbers).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "md/md_oracle.h"
#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/tailor.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/locale_strings.h"
#include "vorl/util/options.h"

namespace {

using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

std::string upper_hex(const std::string &bytes) {
    std::string h = mdtest::hex(bytes);
    for (char &c : h) c = char(toupper(static_cast<unsigned char>(c)));
    return h;
}

class LocaleStrings : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.set_tailor("VORL_DIRECTORY_DATABASE", base_);
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
        saved_output_ = os_environment.output_file;
        os_environment.output_file = fopen(trace_.c_str(), "w");
        ASSERT_NE(os_environment.output_file, nullptr);
        setvbuf(os_environment.output_file, nullptr, _IONBF, 0);
    }
    void TearDown() override {
        os_close_database(directory_database);
        fclose(os_environment.output_file);
        os_environment.output_file = saved_output_;
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, nullptr);
        dispose_options(&os_tailor_options);
        os_tailor_options = nullptr;
    }
    static int32_t reg(const std::string &text, const std::string &source, const std::string &comment = "c") {
        vstring t = vs(text), c = vs(comment), s = vs(source);
        return locale_register_string(&t, &c, &s);
    }
    // The stored values under the exact key, every duplicate.
    static std::vector<std::string> stored(const std::string &key) {
        std::vector<std::string> values;
        os_search_context context;
        os_search_types how = search_first;
        for (;;) {
            vstring k = vs(key), value;
            os_status_bits bits = 0;
            if (os_search_database(directory_database, &k, &value, &bits, how, context) != 1) break;
            values.push_back(str(value));
            how = search_next;
        }
        return values;
    }
    static std::string key_of(const std::string &text, const std::string &stem) {
        auto digest = mdtest::openssl_digest(md4, text);
        EXPECT_TRUE(digest.has_value());
        return upper_hex(digest.value_or("")) + "|" + stem;
    }

    Installation inst_;
    std::string base_ = inst_.table() + "/directory";
    std::string trace_ = inst_.tmp() + "/trace";
    FILE *saved_output_ = nullptr;
};

TEST_F(LocaleStrings, SameTextAgainDrawsNoNumber) {
    int32_t first = reg("Message %s not delivered", "src/queue/deliver.cc", "shown to the sender");
    ASSERT_GE(first, 0);
    EXPECT_EQ(reg("Message %s not delivered", "src/queue/deliver.cc", "another comment"), first);
    EXPECT_EQ(reg("Another text", "src/queue/deliver.cc"), first + 1);  // nothing drawn in between
    EXPECT_EQ(stored(key_of("Message %s not delivered", "deliver")),
              std::vector<std::string>{std::to_string(first) + "|Message %s not delivered|shown to the sender"});
}

TEST_F(LocaleStrings, NumbersFollowTheSourceStem) {
    int32_t n = reg("Hello", "lib/dir/greeting.cc");
    ASSERT_GE(n, 0);
    // The same stem: the last path component without its last extension.
    for (const char *same : {"other/greeting.h", "greeting", "greeting.c", "a.b/greeting", "/greeting.x"})
        EXPECT_EQ(reg("Hello", same), n) << same;
    int32_t next = n;
    for (const char *other : {"lib/dir/greetings.cc", "greeting.tar.gz", "lib/greeting.cc/x", ""}) {
        int32_t m = reg("Hello", other);
        EXPECT_EQ(m, ++next) << other;
        EXPECT_EQ(reg("Hello", other), m) << other;
    }
    EXPECT_EQ(reg("Hello!", "greeting.cc"), ++next);
    for (auto [text, stem] : std::vector<std::pair<std::string, std::string>>{
             {"Hello", "greeting"}, {"Hello", "greetings"}, {"Hello", "greeting.tar"}, {"Hello", "x"}, {"Hello", ""}})
        EXPECT_EQ(stored(key_of(text, stem)).size(), 1u) << stem;
}

TEST_F(LocaleStrings, LongTextIsStoredCutAndStillFound) {
    const std::string text(252, 't'), comment(200, 'c');
    int32_t n = reg(text, "long.cc", comment);
    ASSERT_GE(n, 0);
    auto values = stored(key_of(text, "long"));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], (std::to_string(n) + "|" + text + "|" + comment).substr(0, 252));
    EXPECT_EQ(reg(text, "long.cc", comment), n);
}

TEST_F(LocaleStrings, StoredValueWithoutANumberIsAnError) {
    int32_t n = reg("first", "m.cc");
    ASSERT_GE(n, 0);
    struct Case {
        const char *text, *value;
    } cases[] = {{"bad1", "abc|bad1|c"}, {"bad2", "12"}, {"bad3", "12 |bad3|"}, {"bad4", ""}, {"bad5", "-4|bad5|c"}};
    for (const auto &c : cases) {
        vstring k = vs(key_of(c.text, "m")), v = vs(c.value);
        ASSERT_EQ(os_make_database_entry(directory_database, &k, &v, TRUE, 0, FALSE, 0), 1);
        EXPECT_EQ(reg(c.text, "m.cc"), -1) << c.value;
    }
    vstring k = vs(key_of("good", "m")), v = vs("77|good|c");
    ASSERT_EQ(os_make_database_entry(directory_database, &k, &v, TRUE, 0, FALSE, 0), 1);
    EXPECT_EQ(reg("good", "m.cc"), 77);
    EXPECT_EQ(reg("second", "m.cc"), n + 1);  // none of the above drew a number
}

// A register that exists but cannot be read fails the call and draws no
// number, so the same text does not get a new number on every call.
TEST_F(LocaleStrings, UnreadableRegisterFailsWithoutDrawing) {
    int32_t n = reg("first", "m.cc");
    ASSERT_GE(n, 0);
    os_close_database(directory_database);

    // The lock file held by another process through all the retries: until
    // the test closes the holder's pipe.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(release[1]);
        int fd = open((base_ + ".lck").c_str(), O_WRONLY);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        bool ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
        (void)!write(ready[1], ok ? "1" : "0", 1);
        char c;
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char got = 0;
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    close(ready[0]);
    ASSERT_EQ(got, '1');
    EXPECT_EQ(reg("new text", "m.cc"), -1);
    EXPECT_EQ(reg("first", "m.cc"), -1);
    close(release[1]);
    int status;
    waitpid(child, &status, 0);
    EXPECT_NE(vorl::test::read_file(trace_).find("unable to obtain exclusive lock on " + base_ + ".lck"),
              std::string::npos);

    // A data file that is not a key file: the open fails.
    os_close_database(directory_database);
    std::string saved = vorl::test::read_file(base_ + ".pbl");
    { std::FILE *f = std::fopen((base_ + ".pbl").c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs(std::string(8192, 'x').c_str(), f); std::fclose(f); }
    EXPECT_EQ(reg("new text", "m.cc"), -1);
    os_close_database(directory_database);
    { std::FILE *f = std::fopen((base_ + ".pbl").c_str(), "w"); ASSERT_NE(f, nullptr); std::fwrite(saved.data(), 1, saved.size(), f); std::fclose(f); }

    EXPECT_EQ(reg("first", "m.cc"), n);
    EXPECT_EQ(reg("new text", "m.cc"), n + 1);  // the failed calls drew nothing
}

// Registers each text in a separate process and returns the numbers it saw.
std::vector<int32_t> register_in_child(const std::vector<std::pair<std::string, std::string>> &texts) {
    int out[2];
    if (pipe(out) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        for (const auto &[text, source] : texts) {
            vstring t = vs(text), c = vs("comment"), s = vs(source);
            int32_t n = locale_register_string(&t, &c, &s);
            (void)!write(out[1], &n, sizeof n);
        }
        _exit(0);
    }
    close(out[1]);
    std::vector<int32_t> numbers;
    int32_t n;
    while (read(out[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) numbers.push_back(n);
    close(out[0]);
    int status;
    waitpid(child, &status, 0);
    return numbers;
}

TEST_F(LocaleStrings, NumbersAreStableAcrossProcesses) {
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"alpha", "a/one.cc"}, {"beta", "a/one.cc"}, {"alpha", "b/two.cc"}, {"gamma", "one.h"}, {"alpha", "one.c"}};
    std::vector<int32_t> first = register_in_child(texts);
    ASSERT_EQ(first.size(), texts.size());
    for (int32_t n : first) EXPECT_GE(n, 0);
    EXPECT_EQ(first[4], first[0]);  // the same text and stem
    EXPECT_NE(first[2], first[0]);
    // A second process, the texts in the opposite order.
    std::vector<std::pair<std::string, std::string>> reversed(texts.rbegin(), texts.rend());
    std::vector<int32_t> second = register_in_child(reversed);
    ASSERT_EQ(second.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(second[texts.size() - 1 - i], first[i]) << texts[i].first;
    // And this process.
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(reg(texts[i].first, texts[i].second), first[i]);
}

}  // namespace
