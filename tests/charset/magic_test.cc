// magic_test.cc - the magic rules: reading magic.dat and recognising
// content by its first bytes, checked against file(1) on real files.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "charset/ch_internal.h"
#include "charset_fixture.h"
#include "vorl/charset/lookup.h"
#include "vorl/util/options.h"

namespace vorl::test {
namespace {

// A bare database holding only a string pool and the magic table; the
// reader runs on the installation's magic.dat.
class Magic : public CharsetDatabase {
  protected:
    void SetUp() override {
        CharsetDatabase::SetUp();
        chars_.assign(20000, 0);
        entries_.assign(64, {});
        // The record is cleared before its pointers are set, because a later reset would lose
        // them. From the last line of SetUp on, the lookup functions see this record instead of a
        // loaded database.
        m_ = {};
        m_.chars = chars_.data();
        m_.chars_size = static_cast<int32_t>(chars_.size());
        m_.magic_entry = entries_.data();
        m_.magic_entry_size = static_cast<int32_t>(entries_.size());
        m_.name_content = &no_rule_;
        ch_master_table = &m_;
    }
    // The global points into the fixture, so it is cleared before m_ is destroyed.
    void TearDown() override { ch_master_table = nullptr; }

    // Writes the text as the installation's magic.dat and reads it into m_. The size is only the
    // limit told to the reader; the array keeps the 64 entries of SetUp, so a caller may pass less
    // but never more.
    bool read(const std::string &text, int size = 64) {
        write_table("magic.dat", text);
        m_.magic_entry_size = size;
        return vorl::charset::ch_read_magic(&m_);
    }
    // The content type that the rules give a sample ("" when none).
    std::string find(const std::string &sample, std::string *params = nullptr) {
        bigvstring s;
        biginitstring(&s, sample.data(), static_cast<int32_t>(sample.size()));
        vstring type, subtype;
        // The pointer starts as a non-null dummy, so the check below proves that a failed search
        // sets it to null. After a successful search the options belong to the caller, which is
        // why they are disposed of here.
        option *p = reinterpret_cast<option *>(1);
        if (!ch_find_magic(&s, &type, &subtype, &p)) {
            EXPECT_EQ(p, nullptr);
            return "";
        }
        // The name is copied out before the list is freed.
        if (params != nullptr && p != nullptr) *params = str(p->optname);
        dispose_options(&p);
        return str(type) + "/" + str(subtype);
    }
    // Entries are numbered from 1 here, as in magic_next, while the array starts at 0. For a
    // string rule, magic_value is not the text itself but what ch_string needs to find it in the
    // pool.
    std::string string_value(int entry) {
        return std::string(vorl::charset::ch_string(&m_, static_cast<int32_t>(m_.magic_entry[entry - 1].magic_value)));
    }

    ch_master_record m_;
    // m_ keeps raw pointers into this vector and the next, so neither may be resized after SetUp.
    std::vector<unsigned char> chars_;
    std::vector<ch_magic_entry> entries_;
    ch_name_content no_rule_{};
};

TEST_F(Magic, ReaderFailuresNameTheLine) {
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {">0 string a t/s\n", "first magic entry is a continuation -- line #1 of magic number file"},
        {"# c\n! c\n\nx string a t/s\n", "offset value must be an integer -- line #4 of magic number file"},
        {"-4 string a t/s\n", "offset value must not be negative -- line #1 of magic number file"},
        {"0\n", "no type string specified -- line #1 of magic number file"},
        {"0 float 1 t/s\n", "unknown type string encountered: float -- line #1 of magic number file"},
        {"0 string\n", "no value string specified -- line #1 of magic number file"},
        {"0 byte 1\n", "no content-type string specified -- line #1 of magic number file"},
        {"0 byte <>x t/s\n", "comparison value must be an integer -- line #1 of magic number file"},
        {"0 short 65536 t/s\n", "value will not fit in short field -- line #1 of magic number file"},
        {"0 byte 256 t/s\n", "value will not fit in byte field -- line #1 of magic number file"},
        {"0 byte -1 t/s\n", "value will not fit in byte field -- line #1 of magic number file"},
        {"0 byte 1 t/s\n1 byte 1 t/s\n2 byte 1 t/s\n", "magic entry array size exceeded -- line #3 of magic number file"},
    };
    for (const Case &c : cases) {
        // The limit of two entries matters only to the last case, whose third rule no longer fits.
        EXPECT_FALSE(read(c.text, 2)) << c.text;
        EXPECT_EQ(reply_value(), RP_NO) << c.text;
        EXPECT_EQ(reply_text(), c.error) << c.text;
    }
}

TEST_F(Magic, MissingFileIsNoRules) {
    // Either the file is removed now or it was not there; any other failure of unlink would leave
    // rules behind and spoil the test.
    ASSERT_EQ(unlink(inst().table().append("/magic.dat").c_str()) == 0 || errno == ENOENT, true);
    EXPECT_TRUE(vorl::charset::ch_read_magic(&m_));
    EXPECT_EQ(m_.magic_entry_use, 0);
    EXPECT_EQ(find("%PDF-1.4"), "");
}

TEST_F(Magic, StringEscapesAndComparisonPrefixes) {
    // After the C++ escapes, the reader sees single backslashes. Octal 101 and 0102 give A and B,
    // 777 is 511 and keeps its low eight bits, 0xFF, and an unknown escape such as q gives the
    // letter itself. The space must be written as 040, since a plain one would end the value.
    ASSERT_TRUE(read("0 string \\b\\F\\n\\R\\t\\v\\101\\0102\\777\\q\\\\\\040 t/s\n"
                     "0 byte 7 t/s\n0 byte =7 t/s\n0 byte <>7 t/s\n0 short <7 t/s\n"
                     "0 short <=7 t/s\n0 long >7 t/s\n0 long >=16%7F t/s\n"))
        << reply_text();
    EXPECT_EQ(string_value(1), std::string("\b\f\n\r\t\vAB\xFFq\\ "));
    // A bare 7 and =7 both mean equality. The string rule is entry 0, so these seven start at
    // entry 1; the last value is written in hexadecimal, 16%7F.
    const int expected[] = {ch_magic_eq, ch_magic_eq, ch_magic_ne, ch_magic_lt, ch_magic_le, ch_magic_gt, ch_magic_ge};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(m_.magic_entry[i + 1].magic_compare, expected[i]) << i;
        EXPECT_EQ(m_.magic_entry[i + 1].magic_value, i == 6 ? 0x7Fu : 7u) << i;
    }
    EXPECT_EQ(m_.magic_entry[7].magic_type, ch_magic_long);
}

TEST_F(Magic, SampleMustHoldEveryComparedByte) {
    // Numbers are compared with the low byte first: 8B 1F at offset 2 is 0x8B + 0x1F * 256 =
    // 0x1F8B. The long at offset 4 needs bytes 4 to 7, so a sample of 8 bytes can match and one of
    // 7 cannot.
    ASSERT_TRUE(read("0 string %PDF application/pdf\n"
                     "2 short 16%1F8B application/gzip\n"
                     "4 long 16%04030201 t/long\n"
                     "1 byte 16%FF t/byte\n"));
    EXPECT_EQ(find("%PDF-1.7"), "application/pdf");
    EXPECT_EQ(find("%PDF"), "application/pdf");
    EXPECT_EQ(find("%PD"), "");
    EXPECT_EQ(find(std::string("xx\x8B\x1F", 4)), "application/gzip");
    EXPECT_EQ(find(std::string("xx\x1F\x8B", 4)), "");
    EXPECT_EQ(find(std::string("xx\x8B", 3)), "");
    EXPECT_EQ(find(std::string("xxxx\x01\x02\x03\x04", 8)), "t/long");
    EXPECT_EQ(find(std::string("xxxx\x01\x02\x03", 7)), "");
    EXPECT_EQ(find("x\xFF"), "t/byte");
    EXPECT_EQ(find(""), "");
}

TEST_F(Magic, FailedTestSkipsTheRestOfItsRule) {
    ASSERT_TRUE(read("0 string A t/one\n>1 string B t/one\n>2 string C t/one\n"
                     "1 string B t/two\n"
                     "0 string Q t/first\n>1 string R t/second\n"));
    EXPECT_EQ(find("ABC"), "t/one");
    EXPECT_EQ(find("XBC"), "t/two");  // not the continuations of rule one
    // A and B match but C does not, so the type of the first rule is dropped and the search goes
    // on to the rule for B alone.
    EXPECT_EQ(find("ABX"), "t/two");
    EXPECT_EQ(find("QR"), "t/second");  // the last test's type is the result
    EXPECT_EQ(find("QX"), "");
    // magic_next counts entries from 1: 2 leads to the first continuation, and 0 ends the rule.
    EXPECT_EQ(m_.magic_entry[0].magic_next, 2);
    EXPECT_EQ(m_.magic_entry[2].magic_next, 0);
}

TEST_F(Magic, ComparisonsAndParameters) {
    ASSERT_TRUE(read("0 byte >=16%80 t/high; charset=x\n0 byte <>0 t/nonzero\n"));
    std::string param;
    // 0x90 is 144 and passes >= 128 only because the byte is compared as unsigned; as a signed
    // value it would be -112.
    EXPECT_EQ(find("\x90", &param), "t/high");
    EXPECT_EQ(param, "charset");
    EXPECT_EQ(find("\x01"), "t/nonzero");
    EXPECT_EQ(find(std::string("\0", 1)), "");
}

TEST_F(Magic, DamagedEntriesNeverReadOutsideTheSample) {
    // Eight zero bytes match this rule at any offset inside the sample, so an empty result below
    // can only mean that the offset was refused.
    ASSERT_TRUE(read("0 long 0 t/a\n"));
    ch_magic_entry &e = m_.magic_entry[0];
    // -4 and -1 give ends of 0 and 3, which a check of the end alone would accept. 0x7FFFFFFD plus
    // the four bytes of a long exceeds the largest 32-bit signed number, so a plain sum could wrap
    // round.
    for (int32_t offset : {-4, -1, 0x7FFFFFFF, 0x7FFFFFFD}) {
        e.magic_offset = offset;
        EXPECT_EQ(find(std::string(8, '\0')), "") << offset;
    }
    e.magic_offset = 0;
    e.magic_next = 1;  // a link back to itself ends the chain
    EXPECT_EQ(find(std::string(8, '\0')), "t/a");
    // Without a database the search must still fail in the usual way, with the options pointer set
    // to null.
    ch_master_table = nullptr;
    EXPECT_EQ(find(std::string(8, '\0')), "");
}

// Real files made by python3's zlib, gzip and zipfile and by hand; file(1)
// names their types independently.
TEST_F(Magic, AgreesWithFileCommand) {
    VORL_REQUIRE_PEER(!find_program("file").empty(), "file(1)");
    VORL_REQUIRE_PEER(!find_program("python3").empty(), "python3");
    // The committed rules must fit the 64 entries and the 20,000 bytes of pool given in SetUp; if
    // they outgrow these, enlarge the arrays there.
    ASSERT_TRUE(read(read_file(source_tables() + "/magic.dat"))) << reply_text();
    TempDir dir;
    const std::string script = dir.write("make.py", R"PY(
import gzip, io, struct, sys, zipfile, zlib
d = sys.argv[1]
def put(name, data):
    open(d + "/" + name, "wb").write(data)
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
put("a.png", b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
    + chunk(b"IDAT", zlib.compress(b"\x00\x00")) + chunk(b"IEND", b""))
put("a.gif", b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00"
    b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")
put("b.gif", b"GIF87a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
    b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")
put("a.jpg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" + b"\xff\xd9")
put("a.pdf", b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n")
put("a.gz", gzip.compress(b"hello, world\n" * 20))
z = io.BytesIO()
with zipfile.ZipFile(z, "w") as f:
    f.writestr("hello.txt", "hello, world\n")
put("a.zip", z.getvalue())
)PY");
    int status = -1;
    run_command("python3 '" + script + "' '" + dir.path() + "'", &status);
    ASSERT_EQ(status, 0);
    for (const char *name : {"a.png", "a.gif", "b.gif", "a.jpg", "a.pdf", "a.gz", "a.zip"}) {
        const std::string path = dir.file(name);
        const std::string oracle = run_command("file --mime-type -b '" + path + "'");
        // Cuts the line end from the answer: in "image/png" the last letter is at 8, so 9
        // characters stay. If nothing but line ends came back, npos + 1 wraps to 0 and the
        // expected type is empty.
        std::string expected = oracle.substr(0, oracle.find_last_not_of("\r\n") + 1);
        SCOPED_TRACE(name);
        // The rules get at most the first 4,096 bytes, while file reads the file itself.
        EXPECT_EQ(find(read_file(path).substr(0, 4096)), expected);
    }
}

// The committed rules through a whole load of the database.
TEST_F(CharsetDatabase, MagicRulesOfTheInstallation) {
    VORL_CHARSET_NEED_TABLES();
    ASSERT_EQ(load(), RP_OK) << reply_text();
    // A missing magic.dat counts as success with no entries, so the good reply from load() alone
    // would not show that rules were read.
    ASSERT_GT(ch_master_table->magic_entry_use, 10);
    bigvstring s;
    biginitstrings(&s, "\x89PNG\r\n\x1a\n....");
    vstring type, subtype;
    option *p = nullptr;
    ASSERT_TRUE(ch_find_magic(&s, &type, &subtype, &p));
    EXPECT_EQ(str(type) + "/" + str(subtype), "image/png");
    dispose_options(&p);
}

}  // namespace
}  // namespace vorl::test
