// charset_fixture.h - the character-set database under test: a throwaway
// installation holding the committed table files, loaded either from the
// tables themselves or from an image written from them.
//
// CharsetDatabase (a gtest fixture) makes an Installation, points the
// library's tailor file at it, copies src/charset/tables/ into its table
// directory and sets the tailor options a load needs: VORL_TABLE,
// VORL_NAME_CONTENT_FILE (the copied file whose name holds "content"),
// VORL_CHARSET_OPTION_FILE (the copied file whose name holds "option") and
// VORL_CHARSET_DATA (a file that does not exist yet).  A test may replace
// or add single table files with write_table() before load().
//
// load() runs ch_init.  When the run has VORL_TEST_CHARSET_IMAGE=1 in its
// environment (the "image." copy of the suite), load() first runs the image
// writer on the installation's tables in a child process, then ch_init
// attaches the image; so every case checks both sources of the database.
// Cases about reading table files themselves start with
// VORL_CHARSET_TABLES_ONLY(); cases that need the committed tables start
// with VORL_CHARSET_NEED_TABLES().  TearDown runs ch_end.
#ifndef VORL_TESTS_CHARSET_FIXTURE_H
#define VORL_TESTS_CHARSET_FIXTURE_H

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "support/testkit.h"
#include "vorl/charset/database.h"
#include "vorl/charset/lookup.h"

namespace vorl::test {

class CharsetDatabase : public ::testing::Test {
  public:
    // The committed tables, as copied into every installation.
    static std::string source_tables() { return charset_tables_source_dir(); }
    // True when the committed tables exist (at least names and sets).
    static bool tables_available() {
        struct stat st;
        return stat((source_tables() + "/charnames.txt").c_str(), &st) == 0 &&
               stat((source_tables() + "/charsets.txt").c_str(), &st) == 0;
    }
    // True for the run that loads every case through an image.
    static bool image_mode() {
        const char *v = getenv("VORL_TEST_CHARSET_IMAGE");
        return v != nullptr && std::string(v) == "1";
    }

  protected:
    void SetUp() override {
        unsetenv("VORL_CHARSET_DATA");
        unsetenv("VORL_CHARSET_OPTION_FILE");
        inst_ = std::make_unique<Installation>();
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_->tailor_file().c_str());
        copy_tables();
        inst_->set_tailor("VORL_CHARSET_DATA", image_path());
        ch_environment.force_config_read = FALSE;
        ch_environment.maximum_options = FALSE;
    }
    void TearDown() override { ch_end(); }

    Installation &inst() { return *inst_; }
    // Replaces or adds a file of the table directory; returns its path.
    std::string write_table(const std::string &name, const std::string &contents) {
        return inst_->write_table(name, contents);
    }
    // Where the image of this installation goes.
    std::string image_path() const { return inst_->root() + "/charset.img"; }

    // Writes the image of the installation's tables with the image writer;
    // the writer's exit status (0 written) and its output in *output.
    int write_image(const std::string &path, std::string *output = nullptr) {
        int status = -1;
        std::string out = run_command(std::string(VORL_CHIMAGE) + " -t '" + inst_->tailor_file() + "' '" +
                                          path + "' 2>&1",
                                      &status);
        if (output != nullptr) *output = out;
        return status;
    }

    // Loads the database from the tables, or in image mode through an image
    // of them (a writer failure fails the case and returns its reply 170).
    rp_replyval load() {
        if (image_mode() && !ch_environment.force_config_read) {
            std::string out;
            if (write_image(image_path(), &out) != 0) {
                ADD_FAILURE() << "image writer failed: " << out;
                return 170;
            }
        }
        return ch_init();
    }

    // The charset index of a name or alias; 0 when unknown.
    int index_of(const char *name) {
        vstring n = vs(name);
        return ch_find_charset(&n);
    }
    // The module's last reply text.
    std::string reply_text() {
        rp_bufstruct r;
        ch_rrply(&r);
        return str(r.rp_line);
    }
    rp_replyval reply_value() {
        rp_bufstruct r;
        ch_rrply(&r);
        return r.rp_val;
    }

  private:
    // Copies every committed table file; the name-content and option files
    // are named in the tailor file.
    void copy_tables() {
        for (const auto &[name, path] : copy_charset_tables(inst_->table())) inst_->set_tailor(name, path);
    }

    std::unique_ptr<Installation> inst_;
};

}  // namespace vorl::test

// The case reads table files on purpose: skipped in the image run.
#define VORL_CHARSET_TABLES_ONLY()                                                   \
    do {                                                                             \
        if (::vorl::test::CharsetDatabase::image_mode())                             \
            GTEST_SKIP() << "about reading table files; not run through an image"; \
    } while (0)

// The case needs the committed tables of src/charset/tables/.
#define VORL_CHARSET_NEED_TABLES()                                                        \
    do {                                                                                  \
        if (!::vorl::test::CharsetDatabase::tables_available())                           \
            GTEST_SKIP() << "the generated tables are not in src/charset/tables/ yet"; \
    } while (0)

#endif
