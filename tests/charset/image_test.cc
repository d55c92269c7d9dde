// image_test.cc - the compiled image: what the writer lays down (read back
// by the independent checker tools/chimagecheck.py), that an attached image
// gives the database a table-file load gives, and that a damaged or foreign
// image is refused whole and never read out of bounds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "charset/charset_fixture.h"
#include "vorl/charset/database.h"
#include "vorl/os/environ.h"

namespace {

using vorl::test::CharsetDatabase;
using vorl::test::read_file;
using vorl::test::run_command;

// Used as a prefix: the refusal tests look for it at position 0 of the reply and leave the detail
// after the colon open. The mismatch text below is compared whole.
constexpr char kDamaged[] = "compiled character set image is damaged: ";
constexpr char kMismatch[] = "compiled character set version mismatch; recompile with vorl chbuild";

// Each test starts with a freshly written, good image on disk at image_path() and the same bytes
// in image_. Tests that need a bad image change a copy and write that over the file, so image_
// stays the reference to restore from.
class Image : public CharsetDatabase {
  protected:
    void SetUp() override {
        CharsetDatabase::SetUp();
        if (!tables_available()) GTEST_SKIP() << "the generated tables are not in src/charset/tables/ yet";
        std::string out;
        ASSERT_EQ(write_image(image_path(), &out), 0) << out;
        image_ = read_file(image_path());
        // The tests index the header's fields by offset and one casts the bytes to the record, so
        // an image shorter than the record must stop here.
        ASSERT_GE(image_.size(), sizeof(ch_image_master_record));
    }
    // The checker's verdict (0 sound) on a file.
    static int check(const std::string &path, std::string *out = nullptr) {
        // The -1 stands until run_command stores a status. Standard error is folded into the text
        // so that a failing assertion can print the checker's complaint. The path goes between
        // single quotes in a shell command, so it must hold none itself.
        int status = -1;
        std::string text = run_command("python3 " VORL_CHIMAGECHECK " --dump '" + path + "' 2>&1", &status);
        if (out != nullptr) *out = text;
        return status;
    }
    int32_t field(size_t offset) const {
        int32_t v;
        std::memcpy(&v, image_.data() + offset, 4);
        return v;
    }
    // Overwrites four bytes in place, in the machine's own byte order, and does not grow the
    // string: offset + 4 must lie within img. The copy through memcpy also serves offsets that are
    // not aligned.
    void put(std::string &img, size_t offset, int32_t v) const { std::memcpy(&img[offset], &v, 4); }
    std::string image_;
};

// The master record stands at byte 0 of the image, so a field's offset in the struct is its offset
// in the file.
#define AT(f) offsetof(ch_image_master_record, f)

TEST_F(Image, WriterLaysDownTheFormatTheCheckerReads) {
    std::string dump;
    ASSERT_EQ(check(image_path(), &dump), 0) << dump;
    std::map<std::string, long> f;
    std::istringstream in(dump);
    // The dump is read as name=number lines, and lines without "=" are passed over. std::stol
    // throws on a value that does not start with a number, which fails the test.
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) f[line.substr(0, eq)] = std::stol(line.substr(eq + 1));
    }
    // Five characters of version, five spaces and two NULs make the twelve bytes. The explicit
    // length is needed because a plain literal would end at the first NUL.
    EXPECT_EQ(image_.substr(0, 12), std::string("6.0-3     \0\0", 12));
    // Loaded from the tables, the counts are the checker's.
    ch_environment.force_config_read = TRUE;
    ASSERT_EQ(ch_init(), RP_OK) << reply_text();
    const ch_master_record &m = *ch_master_table;
    EXPECT_EQ(f["chars_use"], m.chars_use);
    EXPECT_EQ(f["chars_size"], m.chars_size);
    EXPECT_EQ(f["charset_def_use"], m.charset_def_use);
    EXPECT_EQ(f["charsub_unit_use"], m.charsub_unit_use);
    EXPECT_EQ(f["name_content_use"], m.name_content_use);
    EXPECT_EQ(f["name_content_size"], m.name_content_size);
    EXPECT_EQ(f["magic_entry_use"], m.magic_entry_use);
    EXPECT_EQ(f["oid_table_use"], m.oid_table_use);
    EXPECT_EQ(f["us_ascii_index"], m.us_ascii_index);
    EXPECT_EQ(f["names"], 0);
    for (const char *t : {"chars", "charnames", "charset_def", "esc_table", "hangul_tables", "jis_tables"})
        EXPECT_EQ(f[t] % 8, 0) << t;
    // Keeps the equal counts above from passing on an empty database, where 0 would match 0.
    EXPECT_GT(m.charset_def_use, 0);
}

// Loads the database twice in one process, first from the table files and then from the image, and
// compares the tables byte for byte. Lengths come from the allocated sizes, not the use counts, so
// unused slots have to match as well.
TEST_F(Image, AttachedImageHoldsWhatTheTablesHold) {
    ch_environment.force_config_read = TRUE;
    ASSERT_EQ(ch_init(), RP_OK) << reply_text();
    const ch_master_record &t = *ch_master_table;
    std::map<std::string, std::string> want;
    // Copies the bytes instead of keeping the pointer, since the comparison happens after ch_end
    // has closed the database that t refers to.
    auto keep = [&](const char *name, const void *p, size_t n) {
        want[name] = std::string(static_cast<const char *>(p), n);
    };
    keep("chars", t.chars, size_t(t.chars_size));
    keep("charset_def", t.charset_def, sizeof(ch_charset_def) * size_t(t.charset_def_size));
    keep("charset_name", t.charset_name, sizeof(sy_tableentry) * size_t(t.charset_name_size));
    keep("charnames", t.charnames, 4 * CH_CHARNAMES_ENTRIES);
    keep("charsub_unit", t.charsub_unit, sizeof(ch_charsub_unit) * size_t(t.charsub_unit_size));
    keep("country_name_hash", t.country_name_hash, sizeof(sy_tableentry) * size_t(t.country_hash_size));
    keep("language_number", t.language_number, 8 * size_t(t.language_hash_size));
    keep("oid_table", t.oid_table, sizeof(ch_oid_node) * size_t(t.oid_table_size));
    keep("esc_table", t.esc_table, 4 * CH_ESC_TABLE_ENTRIES);
    ch_end();

    // With the flag cleared ch_init may attach the image again. The status check that follows
    // matters: without it a second load from the tables would compare equal and prove nothing
    // about the image.
    ch_environment.force_config_read = FALSE;
    ASSERT_EQ(ch_init(), RP_OK) << reply_text();
    EXPECT_EQ(ch_environment.config_status, config_mapped);
    const ch_master_record &m = *ch_master_table;
    std::map<std::string, std::string> got;
    auto take = [&](const char *name, const void *p, size_t n) {
        got[name] = std::string(static_cast<const char *>(p), n);
    };
    take("chars", m.chars, size_t(m.chars_size));
    take("charset_def", m.charset_def, sizeof(ch_charset_def) * size_t(m.charset_def_size));
    take("charset_name", m.charset_name, sizeof(sy_tableentry) * size_t(m.charset_name_size));
    take("charnames", m.charnames, 4 * CH_CHARNAMES_ENTRIES);
    take("charsub_unit", m.charsub_unit, sizeof(ch_charsub_unit) * size_t(m.charsub_unit_size));
    take("country_name_hash", m.country_name_hash, sizeof(sy_tableentry) * size_t(m.country_hash_size));
    take("language_number", m.language_number, 8 * size_t(m.language_hash_size));
    take("oid_table", m.oid_table, sizeof(ch_oid_node) * size_t(m.oid_table_size));
    take("esc_table", m.esc_table, 4 * CH_ESC_TABLE_ENTRIES);
    // Compares inside EXPECT_TRUE so that a failure prints the table's name and not two tables of
    // raw bytes. The lookup goes by name, so a table kept above but not taken here would meet an
    // empty string and fail.
    for (const auto &kv : want) EXPECT_TRUE(got[kv.first] == kv.second) << kv.first << " differs";
    EXPECT_EQ(m.names, nullptr);
    // A mapped database is not freed by ch_end.
    ch_master_record *before = ch_master_table;
    EXPECT_EQ(ch_end(), RP_OK);
    EXPECT_EQ(ch_master_table, before);
    EXPECT_EQ(ch_environment.config_status, config_mapped);
    EXPECT_EQ(ch_init(), RP_OK);
}

TEST_F(Image, ForeignVersionIsRefusedAndLeavesTheModuleUnread) {
    std::string img = image_;
    // Byte 4 is the last character of the version, so "6.0-3" becomes "6.0-9" while the rest of
    // the image stays sound. That separates the version refusal from the damage refusal.
    img[4] = '9';
    write_table("../charset.img", img);
    EXPECT_EQ(ch_init(), RP_NO);
    EXPECT_EQ(reply_text(), kMismatch);
    EXPECT_EQ(ch_master_table, nullptr);
    EXPECT_EQ(ch_environment.config_status, config_unread);
    // Not stuck on the foreign image: the next call looks again.
    EXPECT_EQ(ch_init(), RP_NO);
    write_table("../charset.img", image_);
    EXPECT_EQ(ch_init(), RP_OK) << reply_text();
    EXPECT_EQ(ch_environment.config_status, config_mapped);
}

TEST_F(Image, ForceConfigReadIgnoresTheImage) {
    // An attempt to attach this text would be refused, so success together with config_read shows
    // that the tables were used.
    write_table("../charset.img", "not an image at all");
    ch_environment.force_config_read = TRUE;
    ASSERT_EQ(ch_init(), RP_OK) << reply_text();
    EXPECT_EQ(ch_environment.config_status, config_read);
}

TEST_F(Image, DamagedImagesAreRefusedWhole) {
    // h looks into image_, which stays unchanged for the whole test. The cases damage copies, so
    // the counts and offsets they take from h remain those of the good image.
    const ch_image_master_record &h = *reinterpret_cast<const ch_image_master_record *>(image_.data());
    const size_t len = image_.size();
    const size_t charnames = h.charnames, esc = h.esc_table, oid = h.oid_table, defs = h.charset_def;
    struct Case {
        const char *what;
        std::function<void(std::string &)> damage;
    } cases[] = {
        {"cut short", [&](std::string &s) { s.resize(len / 2); }},
        {"cut inside the master record", [&](std::string &s) { s.resize(100); }},
        {"pool offset past the end", [&](std::string &s) { put(s, AT(chars), int32_t(len)); }},
        {"pool offset into the master record", [&](std::string &s) { put(s, AT(chars), 4); }},
        {"misaligned table", [&](std::string &s) { put(s, AT(charset_def), int32_t(defs + 2)); }},
        {"pool use above its size", [&](std::string &s) { put(s, AT(chars_use), h.chars_size + 1); }},
        {"charset use above its size",
         [&](std::string &s) { put(s, AT(charset_def_use), h.charset_def_size + 1); }},
        {"huge charset size", [&](std::string &s) { put(s, AT(charset_def_size), 0x7fffffff); }},
        {"negative size", [&](std::string &s) { put(s, AT(oid_table_size), -1); }},
        {"name table of one entry", [&](std::string &s) { put(s, AT(charset_name_size), 1); }},
        {"name table over 32767", [&](std::string &s) { put(s, AT(country_hash_size), 40000); }},
        {"character name past the pool",
         [&](std::string &s) { put(s, charnames + 4 * 'A', h.chars_use + 2); }},
        {"escape entry past the charsets", [&](std::string &s) { put(s, esc, h.charset_def_use + 1); }},
        {"US-ASCII past the charsets",
         [&](std::string &s) { put(s, AT(us_ascii_index), h.charset_def_use + 1); }},
        {"charset list past the pool", [&](std::string &s) { put(s, defs + 4, h.chars_size); }},
        {"negative PostScript count", [&](std::string &s) { put(s, AT(ps_count), -1); }},
        {"name table header", [&](std::string &s) {
             // Byte 4 of the last 72-byte entry. The exclusive or with a nonzero value is certain
             // to change it, where storing a fixed value might write what was already there.
             s[h.charset_name + 72 * size_t(h.charset_name_size - 1) + 4] ^= 0x7;
         }},
        {"oid node past the table", [&](std::string &s) {
             // With the use count set to 2 the nodes are 0 and 1. Node 1 starts 32 bytes in, and
             // its first field now points to node 7.
             put(s, AT(oid_table_use), 2);
             put(s, oid + 32 + 0, 7);
         }},
        {"oid tree loop", [&](std::string &s) {
             // Sets the count first so that both nodes are in use whatever the tables held. A walk
             // that follows these links without a bound would not end.
             put(s, AT(oid_table_use), 2);
             put(s, oid + 0 + 8, 1);  // node 0 heads node 1 ...
             put(s, oid + 32 + 8, 1); // ... which heads itself
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that one case's damage does not hide another's.
        std::string img = image_;
        c.damage(img);
        const std::string path = write_table("../charset.img", img);
        std::string why;
        EXPECT_NE(check(path, &why), 0) << "the checker took it";
        // Each attempt runs in a child process, so a crash or leftover module state does not reach
        // the next case. The result tells what went wrong: 1 not refused, 2 refused with another
        // message, 3 refused but with the module not back in its unread state.
        EXPECT_EQ(vorl::test::in_child([&] {
                      if (ch_init() != RP_NO) return 1;
                      if (reply_text().rfind(kDamaged, 0) != 0) return 2;
                      return ch_master_table == nullptr && ch_environment.config_status == config_unread ? 0 : 3;
                  }),
                  0);
    }
}

// The two images are told apart by the outcome: the one named in the environment has a wrong
// version and makes ch_init fail, the one from SetUp attaches.
TEST_F(Image, UntrustedEnvironmentDoesNotNameTheImage) {
    VORL_REQUIRE_PEER(geteuid() == 0, "root, to raise the effective group");
    std::string foreign = image_;
    foreign[0] = 'X';
    const std::string elsewhere = write_table("foreign.img", foreign);
    setenv("VORL_CHARSET_DATA", elsewhere.c_str(), 1);
    // Trusted: the environment's foreign image is the one attached.
    EXPECT_EQ(vorl::test::in_child([] { return ch_init() == RP_NO ? 0 : 1; }), 0);
    // Raised privileges: the tailor file's image is attached instead.
    EXPECT_EQ(vorl::test::in_child([] {
                  // Changes the effective group alone, and just in the child, so the parent keeps
                  // its privileges. A 2 means the untrusted state was not reached, a 1 that
                  // ch_init did not attach the good image.
                  if (setegid(65534) != 0 || os_environment_trusted()) return 2;
                  return ch_init() == RP_OK && ch_environment.config_status == config_mapped ? 0 : 1;
              }),
              0);
}

}  // namespace
