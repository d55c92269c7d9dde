// readers_test.cc - the table-file readers: what each file fills in the
// database, and the exact reply of each kind of bad line.
//
// The installation holds the committed tables; a case replaces the one
// file it is about.  Cases about what a load holds run from the tables and
// through an image; cases about failures read table files only.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "charset/charset_fixture.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

// One bad-file case. The reply is compared for equality, so it must hold the message and its line
// suffix exactly as the reader builds them.
struct BadFile {
    std::string text;   // the file's contents
    std::string reply;  // the whole reply text
};

// The helpers read ch_master_table at the moment of the call, so a case must have loaded
// successfully before it uses def, mnemonic_at or code_of.
class Readers : public vorl::test::CharsetDatabase {
  protected:
    // Loads with file replaced by each case's text in turn; every load must
    // fail with reply 170 and exactly the case's text.
    void expect_failures(const std::string &file, const std::vector<BadFile> &cases) {
        // The file is rewritten before each load, so no case sees the text of the one before it.
        // The case text is attached to both checks because the loop would otherwise not show which
        // entry failed.
        for (const BadFile &c : cases) {
            write_table(file, c.text);
            EXPECT_EQ(load(), 170) << c.text;
            EXPECT_EQ(reply_text(), c.reply) << c.text;
        }
    }
    // Set numbers start at 1 and the array at 0, so def(1) is charset_def[0]. An index of 0 is not
    // valid here. The result refers into the loaded table, not to a copy.
    const ch_charset_def &def(int index) { return ch_master_table->charset_def[index - 1]; }
    std::string mnemonic_at(int ch, int index) {
        vstring out;
        ch_char_to_mnemonic(ch, index, &out);
        return str(out);
    }
    // Gives -1 when the set has no such mnemonic; the lookup is case-sensitive, so "A" is not
    // found in a set that only lists "a".
    int code_of(const char *mnemonic, int index) {
        vstring m = vs(mnemonic);
        return ch_mnemonic_to_char(&m, index);
    }
};

TEST_F(Readers, CharnamesFailuresNameTheLine) {
    VORL_CHARSET_TABLES_ONLY();
    const std::string at1 = " -- line #1 of character name/mnemonic file";
    expect_failures("charnames.txt",
                    {
                        {"AB 41\n", "charname entry missing descriptive text" + at1},
                        {"AB\n", "charname entry missing numeric position" + at1},
                        {"ABCDEFGHIJKLMNOPQRST 41 x\n", "mnemonic must be less than 20 characters long" + at1},
                        {"AB 4G x\n", "charname numeric value must be an integer" + at1},
                        {"AB 10000 x\n", "charname numeric value outside valid range" + at1},
                        {"AB -1 x\n", "charname numeric value outside valid range" + at1},
                        {"! c\n\nAB 41 x\nCD 41 y\n",
                         "charname numeric value previously specified -- line #4 of character name/mnemonic file"},
                        {"AB 41 x\nAB 42 y\n",
                         "Duplicate mnemonics are not allowed -- line #2 of character name/mnemonic file"},
                    });
}

TEST_F(Readers, CharsetsFailuresNameTheLine) {
    VORL_CHARSET_TABLES_ONLY();
    // The case "a zzq" reaches its message about zzq only if "a" is found first, so the character
    // names must come from the committed tables.
    VORL_CHARSET_NEED_TABLES();
    auto at = [](int n) { return " -- line #" + std::to_string(n) + " of character sets file"; };
    const std::string set = "&charset A\n";
    // A blank line closes a set: with "&charset A", blank, "&irnum 5", the third line has no set
    // to belong to. Lines under &code2 are skipped, so "zzq zzq" raises no error there, yet the
    // section still counts when &code follows. Names and commands ignore case: alias "a" clashes
    // with "A", and &MIBENUM repeats &mibenum. A repeat fails even with the same value, as the two
    // "&irnum 3" lines show. After the escape digits the rest of the line is read as a command,
    // hence "42" is unrecognized.
    expect_failures(
        "charsets.txt",
        {
            {"&bogus x\n", "unrecognized command in charset file: &bogus" + at(1)},
            {"&code 0\n", "commands out of order -- no name given" + at(1)},
            {set + "\n&irnum 5\n", "commands out of order -- no name given" + at(3)},
            {set + "&code 0\na zzq\n", "unknown mnemonic found: zzq" + at(3)},
            {set + "&code 0\na\n&code 1\n", "multiple &code sections not allowed" + at(4)},
            {set + "&code2\nzzq zzq\n&code 1\n", "multiple &code sections not allowed" + at(4)},
            {set + "&code 1x\n", "noninteger parameter given to code: 1x" + at(2)},
            {set + "&alias a\n", "duplicate charset name found -- a" + at(2)},
            {"&charset " + std::string(65, 'n') + "\n", "charset name too long -- " + std::string(65, 'n') + at(1)},
            {set + "&g0esc\n", "&g%esc command with no parameter" + at(2)},
            {set + "&c1esc 1000000\n", "&g%esc command argument is too large" + at(2)},
            {set + "&g2esc 28z\n", "&g%esc command argument is invalid" + at(2)},
            {set + "&g0esc 28 42\n", "unrecognized command in charset file: 42" + at(2)},
            {set + "&special 1\n&special 2\n", "duplicate special value specified: 2" + at(3)},
            {set + "&special q\n", "noninteger parameter given to special: q" + at(2)},
            {set + "&special 0\n", "nonpositive special value is not allowed" + at(2)},
            {set + "&mibenum 3\n&MIBENUM 4\n", "duplicate MIBenum value specified: 4" + at(3)},
            {set + "&mibenum x\n", "noninteger parameter given to MIBEnum: x" + at(2)},
            {set + "&mibenum -3\n", "nonpositive MIBEnum value is not allowed" + at(2)},
            {set + "&irnum 3\n&irnum 3\n", "duplicate IR number value specified: 3" + at(3)},
            {set + "&irnum q\n", "noninteger parameter given to IR number: q" + at(2)},
            {set + "&irnum 0\n", "nonpositive IR number value is not allowed" + at(2)},
            {set + "&duplicate q a\n", "first duplicate parameter not integer: q" + at(2)},
            {set + "&duplicate 5\n", "missing second parameter in duplicate: &duplicate 5" + at(2)},
        });
}

// Two sets: names and aliases, escapes (first wins, "x" skipped, out of
// range ignored, a further command after the digits), a list that a
// command line ends with the set still open, a 257th mnemonic stored
// without lookup, extra positions.
TEST_F(Readers, CharsetsBuildDefinitions) {
    VORL_CHARSET_NEED_TABLES();
    // Sixteen mnemonics to a line, 256 in all, fill positions 0 to 255, so the zzq appended after
    // them lands on position 256. Within the first 256 an unknown mnemonic would fail the load.
    std::string list;
    for (int i = 0; i < 256; ++i) list += i % 16 == 15 ? "a\n" : "a ";
    write_table("charsets.txt",
                "! two sets\n"
                "&charset Alpha\n&alias ALPHA-2\n&g0esc 2842 &rem escape then a remark\n&code 32\n"
                "SP a\n&duplicate 200 e\n&MIBenum 7\n\n"
                "&charset Beta\n&g1esc 0x2842\n&g2esc 2x843\n&g3esc 1B2844\n&code 0\n" +
                    list + "zzq\n&alias US-ASCII\n\n"
                           "&charset Gamma\n\n&alias Delta\n&special 6\n&ascii_equiv\n&code2\nskipped lines\n\n");
    ASSERT_EQ(load(), 9) << reply_text();
    const ch_master_record *m = ch_master_table;
    // Three &charset lines make four definitions. The blank line closes Gamma at once, and the
    // &alias Delta after it opens a definition of its own instead of failing like other commands
    // outside a set.
    ASSERT_EQ(m->charset_def_use, 4);
    EXPECT_EQ(index_of("alpha"), 1);
    EXPECT_EQ(index_of("Alpha-2"), 1);
    EXPECT_EQ(index_of("BETA"), 2);
    // The index follows the name alone: Beta carries the alias US-ASCII and is chosen although its
    // list is nothing like ASCII.
    EXPECT_EQ(m->us_ascii_index, 2);
    EXPECT_EQ(index_of("gamma"), 3);
    EXPECT_EQ(index_of("delta"), 4);
    // Alpha's 2842 claims slot 0x42 first, so Beta's 0x2842, the same value once the x is dropped,
    // does not replace it. Beta's 2x843 reads as 2843 and takes slot 0x43. 1B2844 is out of range,
    // which leaves 0x44 at -1, the mark of an unused slot.
    EXPECT_EQ(m->esc_table[0x42], 1);
    EXPECT_EQ(m->esc_table[0x43], 2);
    EXPECT_EQ(m->esc_table[0x44], -1);

    const ch_charset_def &alpha = def(1);
    EXPECT_EQ(alpha.code, 32);
    EXPECT_EQ(alpha.count, 2);
    EXPECT_EQ(alpha.mibenum, 7);
    EXPECT_EQ(alpha.irnum, -1);
    EXPECT_EQ(alpha.unicode_values[0], 0x20);
    EXPECT_EQ(alpha.unicode_values[1], 0x61);
    // This table runs from character value to offset in the set's list, the reverse of
    // unicode_values: 0x20 is at offset 0 and 0x61 at offset 1. 255 stands for a character the set
    // does not have.
    EXPECT_EQ(alpha.invariant_values[0x20], 0);
    EXPECT_EQ(alpha.invariant_values[0x61], 1);
    EXPECT_EQ(alpha.invariant_values[0x62], 255);
    // The code is the set's start plus the offset: 32 + 1 = 33. The "e" comes from "&duplicate 200
    // e", which adds a second way in at 200 without raising count above 2.
    EXPECT_EQ(code_of("a", 1), 33);
    EXPECT_EQ(code_of("e", 1), 200);
    EXPECT_EQ(code_of("A", 1), -1);

    const ch_charset_def &beta = def(2);
    EXPECT_EQ(beta.count, 257);
    EXPECT_EQ(beta.unicode_values[255], 0x61);
    // Every one of the first 256 entries is "a", and 255 is the offset of the last of them.
    EXPECT_EQ(beta.invariant_values[0x61], 255);
    EXPECT_EQ(mnemonic_at(256, 2), "zzq");
    EXPECT_EQ(code_of("zzq", 2), 256);
    EXPECT_FALSE(beta.ascii_equiv);

    // &special 6 gives the identity invariants; a special set keeps
    // &ascii_equiv, an ordinary one has its flags recomputed at close.
    const ch_charset_def &delta = def(4);
    EXPECT_EQ(delta.special, 6);
    // Delta ends with code 0 although its text gives no number, while Gamma, which has no code
    // line at all, keeps -1.
    EXPECT_EQ(delta.code, 0);
    EXPECT_EQ(delta.invariant_values[0x41], 0x41);
    EXPECT_EQ(delta.invariant_values[127], 127);
    EXPECT_EQ(delta.invariant_values[128], 255);
    EXPECT_TRUE(delta.ascii_equiv);
    EXPECT_EQ(def(3).code, -1);
    EXPECT_FALSE(def(3).invariant_equiv);
}

TEST_F(Readers, CommittedAsciiIsAsciiEquivalent) {
    VORL_CHARSET_NEED_TABLES();
    ASSERT_EQ(load(), 9) << reply_text();
    const int ascii = index_of("us-ascii");
    ASSERT_GT(ascii, 0);
    EXPECT_EQ(ch_master_table->us_ascii_index, ascii);
    EXPECT_TRUE(def(ascii).ascii_equiv);
    EXPECT_TRUE(def(ascii).invariant_equiv);
    EXPECT_EQ(ch_master_table->esc_table[0x42], ascii);
    // Every mnemonic of the names file has its text right after it.
    const int32_t a = ch_master_table->charnames[0x61];
    // 0 means the character has no name. It must be ruled out first, because the length byte is
    // read at a - 2.
    ASSERT_NE(a, 0);
    const unsigned char *chars = ch_master_table->chars;
    // Strings in chars are a length byte followed by the text, and an index is the one-based
    // position of the first text byte. So the length is at a - 2 and the text starts at a - 1. For
    // "a" the length is 1, the next length byte is chars[a], which holds 20, and the description
    // starts at chars[a + 1].
    const int len = chars[a - 2];
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(chars + a - 1), len), "a");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(chars + a + len), chars[a + len - 1]),
              "LATIN SMALL LETTER A");
}

TEST_F(Readers, PostScriptPairs) {
    // Only lines with two words make a pair: "lonely" and the blank line add nothing, and "extra"
    // is ignored. That leaves two pairs.
    write_table("charsets_ps.txt", "! glyphs\nA A\nlonely\n\na: adieresis extra\n");
    ASSERT_EQ(load(), 9) << reply_text();
    const ch_master_record *m = ch_master_table;
    EXPECT_EQ(m->ps_count, 2);
    const auto at = [m](int32_t index) {
        return std::string(reinterpret_cast<const char *>(m->chars + index - 1), m->chars[index - 2]);
    };
    int32_t i = m->ps_offset;
    std::vector<std::string> got;
    // The pairs are stored as consecutive strings, so two pairs are four steps. From one index the
    // next is its length plus 1 further on, the extra 1 being the next length byte: after "A" the
    // step is 2.
    for (int n = 0; n < 4; ++n, i += m->chars[i - 2] + 1) got.push_back(at(i));
    EXPECT_EQ(got, (std::vector<std::string>{"A", "A", "a:", "adieresis"}));
}

TEST_F(Readers, CharsubsBuildGroupsOfStrings) {
    VORL_CHARSET_NEED_TABLES();
    write_table("charsubs.txt", "! groups\n{ a: } { a e }\n{ e: } \\\n  { e a }\n");
    ASSERT_EQ(load(), 9) << reply_text();
    const ch_master_record *m = ch_master_table;
    // A group takes one entry for its string count and one for each string. Two groups of two
    // strings give 3 + 3 = 6 entries, the counts being entries 1 and 4.
    ASSERT_EQ(m->charsub_def_use, 6);
    const std::vector<int32_t> defs(m->charsub_def, m->charsub_def + 6);
    // Group 1 (entry 1): two strings; group 4: two strings over two lines.
    EXPECT_EQ(defs[0], 2);
    EXPECT_EQ(defs[3], 2);
    // Units are numbered from 1, and unit 1 is the root of the tree of mnemonics. Strings that
    // begin alike would share units from the root down.
    auto unit = [m](int32_t n) { return m->charsub_unit[n - 1]; };
    const auto text = [m](int32_t index) {
        return std::string(reinterpret_cast<const char *>(m->chars + index - 1), m->chars[index - 2]);
    };
    EXPECT_EQ(m->charsub_unit_use, 1 + 6);  // root, a:, a, e (under a), e:, e, a (under e)
    // Each last unit ends its group and leads back to the root.
    for (int g : {1, 4}) {
        // Entry g holds the count and entry g + s the last unit of string s. For g = 4 and s = 2
        // that is defs[5]. A next of -g both marks the end of a string and names its group, so a
        // match leads straight to the replacements.
        for (int s = 1; s <= 2; ++s) {
            const ch_charsub_unit u = unit(defs[g - 1 + s]);
            EXPECT_EQ(u.next, -g);
            int depth = 0;
            // Following prev climbs towards the root, so depth is the number of mnemonics in the
            // string: 1 for "a:" and 2 for "a e". The loop stops only at unit 1, so it relies on
            // each chain reaching the root.
            for (int32_t n = defs[g - 1 + s]; n != 1; n = unit(n).prev) ++depth;
            EXPECT_GE(depth, 1);
        }
    }
    // defs[2] is the second string of group 1, "a e". Only its last unit is recorded, and the "a"
    // before it is found through prev.
    const ch_charsub_unit ae_last = unit(defs[2]);
    EXPECT_EQ(text(ae_last.offset), "e");
    EXPECT_EQ(ae_last.unicode_value, 0x65);
    EXPECT_EQ(text(unit(ae_last.prev).offset), "a");
    EXPECT_EQ(unit(ae_last.prev).prev, 1);
    EXPECT_EQ(unit(defs[1]).unicode_value, 0xE4);
}

TEST_F(Readers, CharsubsFailuresNameTheLine) {
    VORL_CHARSET_TABLES_ONLY();
    VORL_CHARSET_NEED_TABLES();
    auto at = [](int n) { return " -- line #" + std::to_string(n) + " of character set substitution file"; };
    expect_failures("charsubs.txt",
                    {
                        {"x\n", "charsub construct must begin with {" + at(1)},
                        {"{ a { e }\n", "{ inside of {} charsub construct illegal" + at(1)},
                        {"{ a } \\\n", "dangling continuation at end of charsubs" + at(1)},
                        {"{ a zzq }\n", "unknown mnemonic found: zzq" + at(1)},
                        {"{ a: } { a e }\n{ a: }\n", "charsub string ambiguity for string a:" + at(2)},
                        {"{ a }\n! c\n{ a e }\n", "charsub string ambiguity for string e" + at(3)},
                        {"{ a e }\n{ a }\n", "charsub string ambiguity for string a" + at(2)},
                        {"{ " + std::string(128, 'm') + " }\n", "mnemonic too long in charsub construct" + at(1)},
                    });
}

TEST_F(Readers, NameContentRulesThroughIncludes) {
    const std::string included = write_table("more.txt", "*.inc RECORD * *\n");
    // In the file the separator is the four characters \r\n, which the reader turns into CR and
    // LF. The include that does not exist ends the reading without failing the load, so "*.never"
    // yields no entry and four remain.
    const std::string top = write_table("rules.txt", "! rules\n*.txt TEXT text/plain 7BIT\n"
                                                     "*.bin   BLOCK/\\r\\n  application/octet-stream BASE64\n"
                                                     "*.x\n<" + included + "\n<" + inst().root() +
                                                         "/absent.txt\n*.never TEXT\n");
    inst().set_tailor("VORL_NAME_CONTENT_FILE", top);
    ASSERT_EQ(load(), 9) << reply_text();
    const ch_master_record *m = ch_master_table;
    ASSERT_EQ(m->name_content_use, 4);
    struct Want {
        std::string name;
        int mode;
        std::string separator, type;
        int encoding;
    };
    // The included rule follows those above its include line. A bare "*.x" and "*.inc RECORD * *"
    // come out alike, because "*" and an absent field both leave the default, and the default mode
    // is record.
    const Want want[] = {{"*.txt", content_mode_text, "", "text/plain", content_encoding_7bit},
                         {"*.bin", content_mode_block, "\r\n", "application/octet-stream", content_encoding_base64},
                         {"*.x", content_mode_record, "", "", 0},
                         {"*.inc", content_mode_record, "", "", 0}};
    const auto text = [m](int32_t index) {
        // Index 0 means no string was stored; without this test the length would be read from
        // before the array.
        return index == 0 ? std::string()
                          : std::string(reinterpret_cast<const char *>(m->chars + index - 1), m->chars[index - 2]);
    };
    for (int r = 0; r < 4; ++r) {
        const ch_name_content &c = m->name_content[r];
        EXPECT_EQ(text(c.name), want[r].name);
        EXPECT_EQ(c.mode, want[r].mode) << r;
        EXPECT_EQ(text(c.separator), want[r].separator) << r;
        EXPECT_EQ(text(c.ctype), want[r].type) << r;
        EXPECT_EQ(c.encoding, want[r].encoding) << r;
    }
}

TEST_F(Readers, NameContentFailuresNameTheFile) {
    VORL_CHARSET_TABLES_ONLY();
    const std::string included = write_table("bad.txt", "! c\n*.a TEXT text/plain NOSUCH\n");
    // An error inside an include is reported with that file's own path and line number. In the top
    // file the reply gives the option name VORL_NAME_CONTENT_FILE instead of the path.
    const std::string top = write_table("rules.txt", "*.b TEXT\n<" + included + "\n");
    inst().set_tailor("VORL_NAME_CONTENT_FILE", top);
    EXPECT_EQ(load(), 170);
    EXPECT_EQ(reply_text(), "invalid encoding in name content entry: NOSUCH -- line #2 in file " + included);
    write_table("rules.txt", "*.b TEXT * *\n*.c TEXT * BASE65\n");
    EXPECT_EQ(load(), 170);
    EXPECT_EQ(reply_text(), "invalid encoding in name content entry: BASE65 -- line #2 in file VORL_NAME_CONTENT_FILE");
}

TEST_F(Readers, NameContentFileMissing) {
    VORL_CHARSET_TABLES_ONLY();
    // A missing top file fails the load, unlike a missing include, which only stops the reading.
    inst().set_tailor("VORL_NAME_CONTENT_FILE", inst().root() + "/absent.txt");
    EXPECT_EQ(load(), 170);
    EXPECT_EQ(reply_text(), "cannot open name content file");
}

TEST_F(Readers, CountriesAndLanguages) {
    write_table("countries.txt", "! c\nAD Andorra\nGB United  Kingdom\n");
    // The line with just a comma holds no code and is passed over without an error.
    write_table("languages.txt", "en,eng English\n,\nde,deu,ger German\n");
    ASSERT_EQ(load(), 9) << reply_text();
    vstring out;
    vstring code = vs("gb");
    ASSERT_TRUE(ch_country_code_to_name(&code, &out));
    // The stored name is in lower case with the double space reduced to one, and "gb" finds the
    // entry written as GB.
    EXPECT_EQ(str(out), "united kingdom");
    const ch_master_record *m = ch_master_table;
    // The search works on the hash table and gives back a one-based slot, which is also the
    // entry's number in language_number. Hence the - 1 wherever that array is read.
    auto entry = [m](const char *name) {
        vstring n = vs(name);
        int32_t e = 1;
        EXPECT_EQ(sy_find(&n, m->language_code_hash, m->language_hash_size, sy_oldsym, &e, m->language_hash_size),
                  sy_success)
            << name;
        return e;
    };
    const int32_t de = entry("DE"), ger = entry("ger"), en = entry("en");
    // All codes of one line point through base to the first, here "de", and share one stored name.
    // The first code on the line is therefore the main one, and changing the order changes the
    // result.
    EXPECT_EQ(m->language_number[ger - 1].base, de);
    EXPECT_EQ(m->language_number[entry("deu") - 1].base, de);
    EXPECT_EQ(m->language_number[ger - 1].name, m->language_number[de - 1].name);
    EXPECT_EQ(m->language_number[entry("eng") - 1].base, en);
    const int32_t name = m->language_number[de - 1].name;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m->chars + name - 1), m->chars[name - 2]), "German");
}

TEST_F(Readers, CountryAndLanguageFailuresNameTheLine) {
    VORL_CHARSET_TABLES_ONLY();
    const std::string c2 = " -- line #2 of country code file";
    const std::string longname(65, 'n');
    expect_failures("countries.txt",
                    {
                        {"AD Andorra\nAD Again\n", "duplicate country code found -- AD" + c2},
                        {"AD Andorra\nAE ANDORRA\n", "duplicate country name found -- ANDORRA" + c2},
                        {"AD Andorra\nZZ\n", "no country name specified -- ZZ" + c2},
                        {"AD Andorra\nZZ " + longname + "\n", "country name too long -- " + longname + c2},
                    });
    // The loop above leaves its last bad text in countries.txt. Without a good file here the loads
    // below would stop at the countries and never show a language error.
    write_table("countries.txt", "AD Andorra\n");
    const std::string l2 = " -- line #2 of language code file";
    expect_failures("languages.txt", {
                                         {"en English\nfr,en French\n", "duplicate language code found -- en" + l2},
                                         {"en English\nxx\n", "no language name specified -- xx" + l2},
                                         {"en English\n" + longname + " Long\n",
                                          "language code too long -- " + longname + l2},
                                     });
}

TEST_F(Readers, HangulTablesStayClear) {
    VORL_CHARSET_TABLES_ONLY();
    write_table("hangul.dat", "AC00 0000 anything at all\n");
    ASSERT_EQ(load(), 9) << reply_text();
    // The tables are examined byte by byte, so one nonzero byte anywhere in the structure fails
    // the check. The text in the file has no effect on them.
    const auto *t = reinterpret_cast<const unsigned char *>(ch_master_table->hangul_tables);
    EXPECT_EQ(std::count(t, t + sizeof(ch_hangul_tables), 0), static_cast<long>(sizeof(ch_hangul_tables)));
    // A database that is already up answers without reading again, so it is ended before the file
    // is removed.
    ch_end();
    unlink((inst().table() + "/hangul.dat").c_str());
    EXPECT_EQ(load(), 9) << reply_text();
    ch_end();
    // A hangul.dat that exists but cannot be opened (a link to itself:
    // permissions would not stop a test run as root).
    ASSERT_EQ(symlink("hangul.dat", (inst().table() + "/hangul.dat").c_str()), 0);
    EXPECT_EQ(load(), 170);
    EXPECT_EQ(reply_text(), "error opening Hangul character file");
}

TEST_F(Readers, MissingFilesAndLongLines) {
    VORL_CHARSET_TABLES_ONLY();
    const std::pair<const char *, const char *> required[] = {
        {"charnames.txt", "cannot open character names file"}, {"charsets.txt", "cannot open charset file"},
        {"charsets_ps.txt", "cannot open charset ps file"},    {"charsubs.txt", "cannot open charsub file"},
        {"countries.txt", "cannot open country file"},         {"languages.txt", "cannot open language file"},
    };
    for (const auto &[file, text] : required) {
        const std::string path = inst().table() + "/" + file;
        const std::string saved = vorl::test::read_file(path);
        unlink(path.c_str());
        EXPECT_EQ(load(), 170) << file;
        EXPECT_EQ(reply_text(), text);
        // The file is put back before the next turn; otherwise two files would be missing and the
        // reply could name the wrong one.
        write_table(file, saved);
    }
    // A line over 251 characters is cut there; its rest is not a line.
    write_table("countries.txt", "AD " + std::string(300, 'x') + "\nAE Emirates\n");
    EXPECT_EQ(load(), 170);
    // The cut at 251 characters includes "AD " at the front, so 251 - 3 = 248 letters of the name
    // are left. The next line is still numbered on its own, not as the remainder of this one.
    const std::string whole = "country name too long -- " + std::string(248, 'x') + " -- line #1 of country code file";
    // A reply holds at most VSTRING_CAPACITY characters, so the expected text is cut in the same
    // way.
    EXPECT_EQ(reply_text(), whole.substr(0, VSTRING_CAPACITY));
}

}  // namespace
