// image_load_test.cc - start-up from the compiled configuration image that
// the configuration compiler (cnbuild) writes of site-a: the lookups
// answer as after the text start, the tables are read in place from a
// read-only mapping, the system filter's blocks with successors are heap
// copies and the last one is mapped; a version or layout mismatch and
// damaged images are refused with 201 (again on a retry, without piling
// up mappings, with the character-set module still started); the text
// files are read when the image is missing, empty or force_config_read is
// set; the personal conversion file, and in a channel program the
// security file, are read after loading; the image keeps the option
// file's permission bits.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_image.h"
#include "config/config_internal.h"
#include "sieve/mm_functions.h"
#include "sieve/sy_internal.h"
#include "support/filter_message.h"
#include "support/testkit.h"
#include "vorl/charset/database.h"
#include "vorl/config/channel.h"
#include "vorl/config/conversion.h"
#include "vorl/config/image.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/os/environment.h"
#include "vorl/enqueue/context.h"
#include "vorl/sieve/expr.h"
#include "vorl/sieve/filter.h"

namespace {

using vorl::test::FilterMessage;
using vorl::test::Installation;
using vorl::test::run_command;
using vorl::test::str;

// Compared as the whole reply, and expected for a wrong layout word as well as for a wrong version
// text.
constexpr const char *kVersionMismatch =
    "compiled configuration version mismatch; recompile the configuration with vorl cnbuild";
// Only the start of a reply; each damage adds the text that has to follow it.
constexpr const char *kDamaged = "compiled configuration image damaged: ";

// The lines of /proc/self/maps that name path, and the range of the first.
struct Mapping {
    // The range includes low and excludes high. When no line matched, both are 0 and holds is
    // false for every pointer. It covers only the first line, so the tests that use it also look
    // at the number of lines or expect the image in one piece.
    int lines = 0;
    uintptr_t low = 0, high = 0;
    std::string perms;
    bool holds(const void *p) const {
        const auto a = reinterpret_cast<uintptr_t>(p);
        return a >= low && a < high;
    }
};

// The path is the last column of a maps line, so the end of the line is compared; the length is
// tested first, or the subtraction would wrap around on short lines. The line of a file that has
// since been replaced ends in (deleted) and is not counted.
Mapping mapping_of(const std::string &path) {
    std::ifstream maps("/proc/self/maps");
    Mapping m;
    for (std::string line; std::getline(maps, line);) {
        if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0) continue;
        if (m.lines++ == 0) {
            std::istringstream in(line);
            std::string range;
            in >> range >> m.perms;
            // The first column is two hexadecimal addresses with a hyphen between them:
            // 7f10a000-7f10c000 gives low 0x7f10a000 and high 0x7f10c000.
            m.low = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
            m.high = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        }
    }
    return m;
}

class ImageLoad : public ::testing::Test {
  protected:
    // The environment records are globals that outlive a test, so each test begins by resetting
    // what an earlier one may have set. No image is written here: a test that wants one calls
    // compile first.
    void SetUp() override {
        unsetenv("VORL_CONFIG_DATA");
        inst_.lay_site_a();
        mm_environment = mm_environment_record{};
        os_environment.jacket_access = FALSE;
    }

    // site-a's tailor file names this image.
    std::string image_path() const { return inst_.root() + "/vorl.cnf.img"; }

    // Runs the configuration compiler on site-a; its status.
    ::testing::AssertionResult compile() {
        // The compiler runs as a process of its own, so the configuration state of this process is
        // the same before and after. Its messages are collected with the standard output and shown
        // when the exit status is not 0.
        int status = -1;
        const std::string out = run_command(std::string(VORL_CNBUILD) + " -t '" + inst_.tailor_file() + "' '" +
                                                image_path() + "' 2>&1",
                                            &status);
        if (status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "cnbuild exit " << status << ": " << out;
    }
    // Reads the file in binary mode to its end; a missing image gives an empty vector.
    std::vector<char> read_image() const {
        std::ifstream in(image_path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void write_image(const std::vector<char> &bytes) const {
        // A new file, as the compiler writes one: never the mapped one.
        const std::string temp = image_path() + ".new";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the rename makes the file visible under the image's name.
        std::ofstream(temp, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_EQ(rename(temp.c_str(), image_path().c_str()), 0);
    }
    // Copies the bytes out, since the buffer need not be aligned for T. The offset must leave room
    // for a whole T; it is not checked.
    template <class T>
    static T field(const std::vector<char> &image, size_t offset) {
        T v;
        std::memcpy(&v, image.data() + offset, sizeof v);
        return v;
    }
    template <class T>
    static void set_field(std::vector<char> &image, size_t offset, T v) {
        std::memcpy(image.data() + offset, &v, sizeof v);
    }
    std::string reply_text() const { return str(mm_global_reply.rp_line); }
    // The library's own state variable. The tests look at it as well as at
    // mm_environment.config_status, since a refused start has to leave both unread.
    static config_states state() { return static_cast<config_states>(vorl::config::mm_config_read); }

    Installation inst_;
};

// ---- the writer and site-a from its image ----

// What a few lookups answer on the configuration in place.
struct Answers {
    std::vector<std::string> channels;
    int32_t pool_hash = 0;
    std::string rule_key, rule_template;
    int32_t conversion_map = 0, channel_use = 0, personal_use = 0;
    // Compares every field, so one added to the struct takes part in the comparison without
    // further code.
    bool operator==(const Answers &) const = default;
};

// GoogleTest calls this to show both sides when a comparison of Answers fails; otherwise it would
// print raw bytes.
void PrintTo(const Answers &a, std::ostream *os) {
    *os << a.channels.size() << " channels, pool hash " << a.pool_hash << ", rule " << a.rule_key << " -> "
        << a.rule_template << ", conversion map " << a.conversion_map << ", personal conversions "
        << a.personal_use;
}

Answers answers() {
    const mm_master_record *m = mm_master_table;
    Answers a;
    // Channel positions count from 1 up to and including the use count.
    for (int32_t p = 1; p <= m->channel_table_use; ++p) {
        const mm_channel *c = channel_index_to_ptr(p);
        // strnlen stops at the array's size, so a name that fills it without a NUL is still read
        // within bounds. Blank padding is kept, which does no harm as both sides are taken the
        // same way.
        a.channels.emplace_back(c->chancode, strnlen(c->chancode, sizeof c->chancode));
    }
    a.pool_hash = m->pool_hash;
    // The same slot of domain_hash and domain_template is read for the key and its template, so
    // the answers agree only if both starts put the same rule in that slot. The key is a counted
    // string inside the entry; the template is a pool index.
    const sy_vstring &name = m->domain_hash[1].un.name;
    a.rule_key.assign(name.body, static_cast<size_t>(name.length));
    vstring text;
    mm_get_pool_string(&text, m->domain_template[1]);
    a.rule_template = str(text);
    a.conversion_map = m->conversion_map_index;
    a.channel_use = m->channel_table_use;
    a.personal_use = m->personal_conversion_use;
    return a;
}

TEST_F(ImageLoad, SiteAStartedFromItsImageAnswersLikeTheTextStartFromAReadOnlyMapping) {
    // The compiler's read: the files-read list goes into the pool.
    mm_environment = mm_environment_record{};
    mm_environment.force_config_read = TRUE;
    mm_environment.store_sieve = TRUE;
    ASSERT_EQ(mm_init(), RP_OK) << reply_text();
    // All texts in Answers are copies, so they remain valid when the next statement ends this
    // configuration.
    const Answers text = answers();
    ASSERT_EQ(mm_end(TRUE), RP_OK);
    ASSERT_TRUE(compile());

    // The reset also clears force_config_read, without which the image would be passed over again.
    mm_environment = mm_environment_record{};
    ASSERT_EQ(mm_init(), RP_OK) << reply_text();
    EXPECT_EQ(state(), config_mapped);
    EXPECT_EQ(mm_environment.config_status, config_mapped);
    const Mapping map = mapping_of(image_path());
    // A single line means the whole file lies in one range with one protection, so holds can speak
    // for every table.
    ASSERT_EQ(map.lines, 1);
    EXPECT_EQ(map.perms, "r--s");  // a write into it would fault
    const mm_master_record *m = mm_master_table;
    // A table copied to the heap would lie outside the range, so this shows that each one is used
    // where the file was mapped.
    for (const auto &t : vorl::config::kImageTables) EXPECT_TRUE(map.holds(image_table_pointer(m, t))) << t.name;
    EXPECT_EQ(answers(), text);
    EXPECT_GT(text.personal_use, 0);  // the personal conversion file was read after loading
    // These three pointers have no table in the image and must be null after loading, not hold
    // something left from the file.
    EXPECT_EQ(m->comment_member, nullptr);
    EXPECT_EQ(m->mm_dummyptr1, nullptr);
    EXPECT_EQ(m->vac_exceptions, nullptr);

    // mm_end leaves a mapped configuration in place.
    EXPECT_EQ(mm_end(TRUE), RP_OK);
    // The same record at the same address and still one mapping: ending neither frees nor remaps
    // anything here.
    EXPECT_EQ(mm_master_table, m);
    EXPECT_EQ(state(), config_mapped);
    EXPECT_EQ(mapping_of(image_path()).lines, 1);
}

TEST_F(ImageLoad, TheImageKeepsTheOptionFilesPermissionBits) {
    const std::string options = inst_.table() + "/option.dat";
    // Three different modes, so a fixed mode in the compiler could match at most one of them. Each
    // round writes over the image of the round before.
    for (const mode_t mode : {0640, 0600, 0444}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(options.c_str(), mode), 0);
        ASSERT_TRUE(compile());
        struct stat st;
        ASSERT_EQ(stat(image_path().c_str(), &st), 0);
        // The mask removes the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, mode);
    }
}

TEST_F(ImageLoad, WithoutAnOptionFileTheImageIsOnlyForItsOwner) {
    unlink((inst_.table() + "/option.dat").c_str());
    ASSERT_TRUE(compile());
    struct stat st;
    ASSERT_EQ(stat(image_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ImageLoad, TheCompilerExitsTwoOnABadCommandLineAndOneWithTheStartUpsReply) {
    int status = -1;
    std::string out = run_command(std::string(VORL_CNBUILD) + " 2>&1", &status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "usage: cnbuild [-m] [-t tailor_file] output\n");
    // After -t takes x as the tailor file, two names are left where the usage line allows one
    // output.
    out = run_command(std::string(VORL_CNBUILD) + " -t x a b 2>&1", &status);
    EXPECT_EQ(status, 2);

    // A system filter that does not parse: start-up fails, nothing is written.
    inst_.write_table("vorl.filter", "if header :contains \"subject\" {\n");
    out = run_command(std::string(VORL_CNBUILD) + " -t '" + inst_.tailor_file() + "' '" + image_path() + "' 2>&1",
                      &status);
    EXPECT_EQ(status, 1);
    // rfind with start position 0 can match only at the beginning, so this tests a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(out.rfind("cnbuild: 170 Error parsing filter expression", 0), 0u) << out;
    // access must fail: a compiler run that could not start leaves no image behind.
    EXPECT_NE(access(image_path().c_str(), F_OK), 0);

    // An output whose directory does not exist: the writing failure.
    unlink((inst_.table() + "/vorl.filter").c_str());
    // The broken filter has been removed, so start-up succeeds this time and the failure comes
    // from creating the output.
    out = run_command(std::string(VORL_CNBUILD) + " -t '" + inst_.tailor_file() + "' '" + inst_.root() +
                          "/no/such/dir/vorl.img' 2>&1",
                      &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.rfind("cnbuild: cannot create ", 0), 0u) << out;
}

// ---- the version text and the layout word ----

TEST_F(ImageLoad, AVersionOtherThanTheFourBlanksIsRefusedAgainOnEveryRetryWithoutPilingUpMappings) {
    ASSERT_TRUE(compile());
    const std::vector<char> good = read_image();
    // Each text spoils the expected 6.6-1 and four blanks in another way: a letter in the first
    // blank, a NUL in the last, a tab for a blank, and another number. Blank-like characters must
    // not pass for blanks.
    for (const char *version : {"6.6-1x   ", "6.6-1   \0", "6.6-1\t   ", "6.6-2    "}) {
        SCOPED_TRACE(version);
        std::vector<char> image = good;
        // Copied by length, not as a C string, so the text that ends in a NUL is written whole
        // with that NUL.
        std::memcpy(image.data(), version, MM_VERSION_LENGTH);
        write_image(image);
        // Each refused start must leave the state unread, so that the next attempt examines the
        // image again. A mapping left behind by one attempt would show in the line count.
        for (int attempt = 0; attempt < 3; ++attempt) {
            mm_environment = mm_environment_record{};
            EXPECT_EQ(mm_init(), RP_NO);
            EXPECT_EQ(mm_global_reply.rp_val, RP_NO);
            EXPECT_EQ(reply_text(), kVersionMismatch);
            EXPECT_EQ(state(), config_unread);
            EXPECT_EQ(mm_environment.config_status, config_unread);
            EXPECT_EQ(mapping_of(image_path()).lines, 0);
            // The character-set module was started all the same.
            EXPECT_NE(ch_master_table, nullptr);
        }
    }
}

TEST_F(ImageLoad, AfterAVersionMismatchTheCharacterSetModuleStillStartsAndItsFailureIsTheLast) {
    ASSERT_TRUE(compile());
    std::vector<char> image = read_image();
    // Index 5 is the first blank after 6.6-1, so this is a version mismatch like those of the test
    // before.
    image[5] = '-';
    write_image(image);
    // Now two things fail in one start: the version is refused and the character-set file is
    // missing. The reply holds one text, and the expected one is that of the later failure.
    unlink((inst_.table() + "/charsets.txt").c_str());
    EXPECT_EQ(mm_init(), RP_NO);
    EXPECT_EQ(reply_text(), "error initializing ch_ facility: cannot open charset file");
    EXPECT_EQ(mapping_of(image_path()).lines, 0);
}

TEST_F(ImageLoad, AnImageOfAnotherLayoutFailsLikeAVersionMismatch) {
    ASSERT_TRUE(compile());
    std::vector<char> image = read_image();
    const size_t word = offsetof(mm_master_record, mm_dummyint1);
    EXPECT_EQ(field<int32_t>(image, word), vorl::config::image_layout_word());
    // A neighbour that differs in the lowest bit, the value 0x04000000, and 0: the word has to
    // match exactly, not in part, and an unset word is refused too.
    for (const int32_t other : {vorl::config::image_layout_word() ^ 1, int32_t(4) << 24, 0}) {
        set_field(image, word, other);
        write_image(image);
        mm_environment = mm_environment_record{};
        EXPECT_EQ(mm_init(), RP_NO);
        EXPECT_EQ(reply_text(), kVersionMismatch);
        EXPECT_EQ(state(), config_unread);
        EXPECT_EQ(mapping_of(image_path()).lines, 0);
    }
}

// ---- the system filter ----

int32_t run_system_filter(const std::string &raw) {
    FilterMessage msg(raw);
    mm_expression e{};
    // The expression and its store belong to the master record and are only borrowed, so they are
    // not freed here. The evaluation results are allocated for this run and disposed of before
    // returning.
    e.exp = mm_master_table->sieve_exp;
    e.store = static_cast<const char *>(mm_master_table->sieve_base);
    e.mm_exp_eval_res = static_cast<mm_expression_eval_results *>(calloc(1, sizeof(mm_expression_eval_results)));
    vorl::sieve::mm_clear_eval_results(e.mm_exp_eval_res);
    mm_eval_context ec{msg.context(), nullptr, &e, 0, nullptr};
    sy_value v;
    // The value must be initialised before evaluation writes to it, and it is disposed of whether
    // or not evaluation succeeded.
    vorl::sieve::sy_set_integer(&v, 0);
    vstring reason;
    initstrings(&reason, "");
    const bool ok = sy_eval_expression(&ec, e.exp, mm_eval_function, e.store, &v, &reason);
    sy_dispose_value(&v);
    // Read before the results are disposed of. A failed evaluation gives -1, so it cannot be
    // mistaken for the 0 of a message that no rule handled.
    const int32_t h = ok ? e.mm_exp_eval_res->handling : -1;
    vorl::sieve::mm_dispose_eval_results(&e.mm_exp_eval_res);
    return h;
}

TEST_F(ImageLoad, ThreeFilterBlocksEndAsTwoHeapCopiesAndOneMappedBlockAndTheFilterRuns) {
    ASSERT_TRUE(compile());
    ASSERT_EQ(mm_init(), RP_OK) << reply_text();
    const Mapping map = mapping_of(image_path());
    const mm_master_record *m = mm_master_table;
    const sy_expression *first = m->sieve_exp;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->link, nullptr);
    const sy_expression *last = first->link->link;
    ASSERT_NE(last, nullptr);
    // In the file a link is an offset, and the mapping cannot be written, so a block with a
    // successor needs a writable copy to hold a real pointer. The last block has no link to
    // replace and can stay mapped.
    EXPECT_FALSE(map.holds(first));
    EXPECT_FALSE(map.holds(first->link));
    EXPECT_TRUE(map.holds(last));
    EXPECT_EQ(last->link, nullptr);
    // A block that has a successor is filled to SY_BLOCK_ELEMENTS; only the last may be shorter.
    EXPECT_EQ(first->length, SY_BLOCK_ELEMENTS);
    EXPECT_EQ(first->link->length, SY_BLOCK_ELEMENTS);
    EXPECT_GT(last->length, 0);
    EXPECT_TRUE(map.holds(m->sieve_str));
    EXPECT_EQ(static_cast<const void *>(m->sieve_str), m->sieve_base);

    const std::string from = "From: ann@site-a.example\n";
    // The four messages show that the linked blocks still evaluate as one filter: a marked header
    // and a voicemail subject are held, another message is discarded, and the plain one gives 0,
    // so the filter does not simply hold everything.
    EXPECT_EQ(run_system_filter(from + "Subject: hello\nX-Site-A-Scan: infected\n\nbody\n"), MM_HANDLING_HOLD);
    EXPECT_EQ(run_system_filter(from + "Subject: hello\n\nbody\n"), 0);
    EXPECT_EQ(run_system_filter(from + "Subject: Voicemail received\n\nbody\n"), MM_HANDLING_HOLD);
    EXPECT_EQ(run_system_filter("From: x@fast-cash.example\nSubject: hi\nDate: Mon, 28 Dec 2026 06:00:00 +0000\n"
                                "Message-ID: <1@fast-cash.example>\n\nbody\n"),
              MM_HANDLING_DISCARD);
}

TEST_F(ImageLoad, AOneBlockFilterIsUsedInPlaceAndNoFilterLeavesTheThreeFieldsNull) {
    // One short rule fits into a single block, so there is no link and nothing has to be copied to
    // the heap.
    inst_.write_table("vorl.filter", "if header :contains \"x-site-a-scan\" \"infected\" {\n    hold;\n}\n");
    ASSERT_TRUE(compile());
    ASSERT_EQ(mm_init(), RP_OK) << reply_text();
    const Mapping map = mapping_of(image_path());
    ASSERT_NE(mm_master_table->sieve_exp, nullptr);
    EXPECT_TRUE(map.holds(mm_master_table->sieve_exp));
    EXPECT_EQ(mm_master_table->sieve_exp->link, nullptr);
    EXPECT_TRUE(map.holds(mm_master_table->sieve_base));
    EXPECT_EQ(run_system_filter("From: a@b.example\nX-Site-A-Scan: infected\n\nbody\n"), MM_HANDLING_HOLD);
}

TEST_F(ImageLoad, WithoutASystemFilterTheThreeFieldsAreNull) {
    unlink((inst_.table() + "/vorl.filter").c_str());
    ASSERT_TRUE(compile());
    const std::vector<char> image = read_image();
    // In the file the missing filter is offset 0. The loader has to keep that as a null pointer
    // and not add it to the address of the mapping.
    EXPECT_EQ(field<uint64_t>(image, offsetof(mm_master_record, sieve_exp)), 0u);
    ASSERT_EQ(mm_init(), RP_OK) << reply_text();
    EXPECT_EQ(state(), config_mapped);
    EXPECT_EQ(mm_master_table->sieve_exp, nullptr);
    EXPECT_EQ(mm_master_table->sieve_str, nullptr);
    EXPECT_EQ(mm_master_table->sieve_base, nullptr);
}

// ---- when the text files are read ----

TEST_F(ImageLoad, ForceConfigReadIgnoresAValidImage) {
    ASSERT_TRUE(compile());
    mm_environment.force_config_read = TRUE;
    ASSERT_EQ(mm_init(), RP_OK) << reply_text();
    EXPECT_EQ(state(), config_read);
    // The image is valid, yet it must not be mapped at all, not even to be dropped later.
    EXPECT_EQ(mapping_of(image_path()).lines, 0);
}

TEST_F(ImageLoad, AMissingOrEmptyImageMeansTheTextFilesWithoutAMessage) {
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty);
        // In the first round there is no file, as nothing was compiled; the second creates one of
        // zero bytes.
        if (empty) std::ofstream(image_path()).close();
        mm_environment = mm_environment_record{};
        // Cleared before the start, so a length of 0 afterwards shows that this start wrote no
        // message.
        mm_global_reply = rp_bufstruct{};
        ASSERT_EQ(mm_init(), RP_OK) << reply_text();
        EXPECT_EQ(state(), config_read);
        EXPECT_EQ(mm_global_reply.rp_line.length, 0) << reply_text();
        // Ends the text configuration, so the next round has to start afresh.
        ASSERT_EQ(mm_end(TRUE), RP_OK);
    }
}

// ---- what is read after loading ----

TEST_F(ImageLoad, TheSecurityFileIsReadAfterLoadingOnlyInAChannelProgram) {
    ASSERT_TRUE(compile());
    // A line without "=": the reader refuses the file.
    inst_.write_table("security.cnf", "[ruleset]\nthis line has no equals sign\n");
    // Stands for a channel program in these tests; SetUp leaves it FALSE.
    os_environment.jacket_access = TRUE;
    EXPECT_EQ(mm_init(), RP_FOPN);
    // The image was good and the failure came after it was loaded, so the start has to undo the
    // mapping as well as report the error.
    EXPECT_EQ(state(), config_unread);
    EXPECT_EQ(mapping_of(image_path()).lines, 0);
    // The record points at nothing of the unmapped image.
    for (const auto &t : vorl::config::kImageTables) EXPECT_EQ(image_table_pointer(mm_master_table, t), nullptr);
    EXPECT_EQ(mm_master_table->sieve_exp, nullptr);

    // The broken security file is still in place, so this success shows that it is not read when
    // jacket_access is FALSE.
    os_environment.jacket_access = FALSE;
    mm_environment = mm_environment_record{};
    EXPECT_EQ(mm_init(), RP_OK) << reply_text();
    EXPECT_EQ(state(), config_mapped);
    EXPECT_EQ(mapping_of(image_path()).lines, 1);
}

TEST_F(ImageLoad, AChannelProgramGetsNoPersonalTablesAfterLoading) {
    ASSERT_TRUE(compile());
    os_environment.jacket_access = TRUE;
    ASSERT_EQ(mm_init(), RP_OK) << reply_text();
    // The same site-a gives a personal use above 0 in an ordinary start, so the empty table here
    // is due to jacket_access.
    EXPECT_EQ(mm_master_table->personal_conversion, nullptr);
    EXPECT_EQ(mm_master_table->personal_conversion_use, 0);
}

TEST_F(ImageLoad, APersonalConversionFileThatFailsGives170AndUnmapsTheImage) {
    ASSERT_TRUE(compile());
    // One entry more than a conversion table ever holds.
    std::string entries;
    // The loop includes its upper bound, which gives the one entry too many; the blank line ends
    // each entry.
    for (int k = 0; k <= MM_MAX_CONVERSIONS; ++k) entries += "in-type=text\n\n";
    inst_.write_table("personal_conversions", entries);
    EXPECT_EQ(mm_init(), RP_FOPN);
    EXPECT_EQ(state(), config_unread);
    EXPECT_EQ(mapping_of(image_path()).lines, 0);
    // A retry after the file is mended maps the image again.
    std::filesystem::remove(inst_.table() + "/personal_conversions");
    // A fresh environment record for the retry, as in the other tests.
    mm_environment = mm_environment_record{};
    EXPECT_EQ(mm_init(), RP_OK) << reply_text();
    EXPECT_EQ(state(), config_mapped);
}

// ---- damaged images ----

struct Damage {
    // apply is a plain function pointer, so the lambdas capture nothing and look up the offsets
    // they need in the image they are given.
    const char *name;
    void (*apply)(std::vector<char> &image);
    const char *text; // what the refusal names, after "... damaged: "
};

size_t table_field(const char *name) {
    for (const auto &t : vorl::config::kImageTables)
        if (std::strcmp(t.name, name) == 0) return t.pointer_offset;
    // The names must match those in kImageTables: 0 is where the version text stands, so a damage
    // with an unknown name would spoil the version instead and get another reply.
    return 0;
}

// In the image a pointer field holds an eight-byte file offset; field is the place where that
// offset is stored, not the offset itself.
uint64_t offset_at(const std::vector<char> &image, size_t field) {
    uint64_t v;
    std::memcpy(&v, image.data() + field, sizeof v);
    return v;
}
void put_offset(std::vector<char> &image, size_t field, uint64_t v) { std::memcpy(image.data() + field, &v, sizeof v); }

// Each entry breaks one rule and keeps the others, so that the intended check answers. The first
// rounds the size up to a multiple of 8, from 1001 to 1008, an aligned offset beyond the end. The
// second rounds down, from 1001 to 992, an aligned offset inside the file with too little room
// behind it.
const Damage kDamages[] = {
    {"a table past the end",
     [](std::vector<char> &i) { put_offset(i, table_field("string_pool"), (i.size() + 7) / 8 * 8); },
     "table string_pool at offset"},
    {"a table that runs past the end",
     [](std::vector<char> &i) { put_offset(i, table_field("file_member"), (i.size() - 8) / 8 * 8); },
     "table file_member at offset"},
    {"a misaligned offset",
     [](std::vector<char> &i) {
         // The stored offset is aligned, and adding 4 keeps it inside the file but off its
         // alignment.
         const size_t f = table_field("channel_table");
         put_offset(i, f, offset_at(i, f) + 4);
     },
     "table channel_table at offset"},
    {"a table inside the record", [](std::vector<char> &i) { put_offset(i, table_field("fruits"), 8); },
     "table fruits at offset"},
    {"a use above its size",
     [](std::vector<char> &i) {
         // The size stays as it is and the use becomes one more, the smallest excess there is.
         int32_t size;
         std::memcpy(&size, i.data() + offsetof(mm_master_record, channel_table_size), sizeof size);
         size += 1;
         std::memcpy(i.data() + offsetof(mm_master_record, channel_table_use), &size, sizeof size);
     },
     "table channel_table uses"},
    {"a negative size",
     [](std::vector<char> &i) {
         const int32_t size = -1;
         std::memcpy(i.data() + offsetof(mm_master_record, wild_pool_size), &size, sizeof size);
     },
     "table wild_pool has a negative size"},
    {"a personal table too large to allocate",
     [](std::vector<char> &i) {
         // 1 << 30 is 1073741824, the number the refusal repeats. It is still a positive int32_t,
         // so a test for negative sizes would let it through.
         const int32_t size = 1 << 30;
         std::memcpy(i.data() + offsetof(mm_master_record, personal_conversion_size), &size, sizeof size);
     },
     "personal_conversion_size 1073741824 lies outside 0 to 2000"},
    {"a cyclic filter link",
     [](std::vector<char> &i) {
         // The second block is made to lead back to the first: A, B, A and so on. The third block
         // drops out of the chain, and every link still points at a proper block.
         const uint64_t first = offset_at(i, offsetof(mm_master_record, sieve_exp));
         const uint64_t second = offset_at(i, first + offsetof(sy_expression, link));
         put_offset(i, second + offsetof(sy_expression, link), first);
     },
     "the system filter's code blocks form a cycle"},
    {"a filter link past the end",
     [](std::vector<char> &i) {
         // The offset lies inside the file but only eight bytes remain behind it, too few for a
         // block.
         const uint64_t first = offset_at(i, offsetof(mm_master_record, sieve_exp));
         put_offset(i, first + offsetof(sy_expression, link), i.size() - 8);
     },
     "a system filter code block at offset"},
    {"a short block with a successor",
     [](std::vector<char> &i) {
         const uint64_t first = offset_at(i, offsetof(mm_master_record, sieve_exp));
         // A block that has a successor must be full, and this one has; a length of 100 would be
         // acceptable only in the last block.
         const int32_t length = 100;
         std::memcpy(i.data() + first + offsetof(sy_expression, length), &length, sizeof length);
     },
     "a system filter code block has length 100"},
    {"a slice outside the store",
     [](std::vector<char> &i) {
         const uint64_t first = offset_at(i, offsetof(mm_master_record, sieve_exp));
         // Looks for the first string element of the first block and moves its text to offset 1 <<
         // 40, about a million million bytes, beyond any store. Only that element is changed.
         // Without a string element the image would stay intact and the test would fail, as the
         // start would succeed.
         for (int k = 0; k < SY_BLOCK_ELEMENTS; ++k) {
             const size_t at = first + offsetof(sy_expression, body) + size_t(k) * sizeof(sy_element);
             int32_t token;
             std::memcpy(&token, i.data() + at, sizeof token);
             if (token != sy_stringop) continue;
             put_offset(i, at + offsetof(sy_element, sval.link), uint64_t(1) << 40);
             return;
         }
     },
     "a system filter code element"},
    {"an element that holds an address",
     [](std::vector<char> &i) {
         // The fourth element gets a token whose operand would be an address, which a file cannot
         // supply.
         const uint64_t first = offset_at(i, offsetof(mm_master_record, sieve_exp));
         const int32_t token = sy_exprop;
         std::memcpy(i.data() + first + offsetof(sy_expression, body) + 3 * sizeof(sy_element), &token, sizeof token);
     },
     "a system filter code element"},
    {"an unknown token",
     [](std::vector<char> &i) {
         const uint64_t first = offset_at(i, offsetof(mm_master_record, sieve_exp));
         // The count itself is used as a token, so the first element carries a value that names
         // none.
         const int32_t token = SY_TOKEN_COUNT;
         std::memcpy(i.data() + first + offsetof(sy_expression, body), &token, sizeof token);
     },
     "a system filter code element"},
    {"the store past the end",
     [](std::vector<char> &i) { put_offset(i, offsetof(mm_master_record, sieve_str), i.size() + 8); },
     "the system filter's store lies outside the file"},
    {"a truncated file", [](std::vector<char> &i) { i.resize(i.size() / 2); }, "table"},
    {"a file shorter than its record", [](std::vector<char> &i) { i.resize(sizeof(mm_master_record) - 1); },
     "the file has"},
};

TEST_F(ImageLoad, DamagedImagesAreRefusedWith201AndAClearText) {
    ASSERT_TRUE(compile());
    const std::vector<char> good = read_image();
    for (const Damage &d : kDamages) {
        SCOPED_TRACE(d.name);
        std::vector<char> image = good;
        d.apply(image);
        write_image(image);
        // The second attempt shows that a refusal is not remembered as a finished start: the image
        // is examined again and named with the same text.
        for (int attempt = 0; attempt < 2; ++attempt) {
            mm_environment = mm_environment_record{};
            EXPECT_EQ(mm_init(), RP_NO);
            // Only the beginning of the reply is compared, so the offsets and sizes that follow it
            // may change with the image.
            EXPECT_EQ(reply_text().rfind(std::string(kDamaged) + d.text, 0), 0u) << reply_text();
            EXPECT_EQ(state(), config_unread);
            EXPECT_EQ(mapping_of(image_path()).lines, 0);
        }
    }
    // With the good bytes back, a start in the same process succeeds, so the many refusals before
    // it left nothing behind that blocks loading.
    write_image(good);
    mm_environment = mm_environment_record{};
    EXPECT_EQ(mm_init(), RP_OK) << reply_text();
}

// ---- the record sizes ----

TEST(ImageSizes, SetSizeArrayReturnsItsArgumentAndLeavesTheDeltas) {
    mm_size_array sizes;
    // A recognisable filling, not zeros: a size that the function failed to set would read
    // 1515870810.
    std::memset(&sizes, 0x5A, sizeof sizes);
    // The deltas get values of their own, 1000 to 1009, so that any write to them by the function
    // would be noticed.
    for (int k = 0; k < 10; ++k) sizes.sz_deltas[k] = 1000 + k;
    EXPECT_EQ(mm_set_size_array(&sizes), &sizes);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(sizes.sz_deltas[k], 1000 + k);
    EXPECT_EQ(sizes.sz_mm_master_record, static_cast<int32_t>(sizeof(mm_master_record)));
    EXPECT_EQ(sizes.sz_mm_channel, static_cast<int32_t>(sizeof(mm_channel)));
    // Given as a number and not as sizeof, so a change to the struct fails here even though both
    // sides of a sizeof comparison would move together.
    EXPECT_EQ(sizes.sz_mm_conversion_type, 288);
    EXPECT_EQ(sizes.sz_mo_monitor_path, 288);
}

}  // namespace
