// charset_tables_fuzz.cc - the character-set table files from outside.
//
// The input's first byte picks one of the table files (character names,
// character sets, PostScript names, name content, substitutions,
// countries, languages) and the rest becomes that file; the others are
// minimal valid ones.  The database is loaded from the files, asked a few
// questions when the load succeeds, and ended.  Bad input must give a
// refusal, never a crash, an overrun or a loop.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_installation.h"
#include "vorl/build_config.h"
#include "vorl/charset/database.h"
#include "vorl/charset/lookup.h"
#include "vorl/util/strings.h"

namespace {

struct TableFile {
    const char *name;
    const char *minimal;
};

constexpr TableFile kFiles[] = {
    {"charnames.txt", "SP 0020 SPACE\na 0061 LATIN SMALL LETTER A\ne 0065 LATIN SMALL LETTER E\n"},
    {"charsets.txt", "&charset US-ASCII\n&alias ascii\n&g0esc 2842\n&code 32\nSP\n"},
    {"charsets_ps.txt", "a a\n"},
    {"namecontent.txt", "*.txt TEXT text/plain 7BIT\n"},
    {"charsubs.txt", "{ a e }\n"},
    {"countries.txt", "AD Andorra\n"},
    {"languages.txt", "en,eng English\n"},
};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

using vorl::fuzz::write_file;

// The scratch table directory, made once with every minimal file and named
// in the tailor file of the build's test root.
const std::string &table_dir() {
    static const std::string dir = [] {
        const std::string d = vorl::fuzz::make_table_dir(
            "/tmp/chtabfuzzXXXXXX",
            "VORL_TABLE=%D\nVORL_NAME_CONTENT_FILE=%Dnamecontent.txt\nVORL_CHARSET_DATA=%Dabsent.img\n");
        for (const TableFile &t : kFiles) write_file(d + t.name, t.minimal, std::string(t.minimal).size());
        unsetenv("VORL_CHARSET_DATA");
        unsetenv("VORL_CHARSET_OPTION_FILE");
        return d;
    }();
    return dir;
}

void ask_questions() {
    vstring name, out;
    shortvstring short_name;
    initstrings(&name, "ascii");
    const int index = ch_find_charset(&name);
    ch_index_to_name(index, &short_name);
    initstrings(&name, "SP");
    (void)ch_mnemonic_to_char(&name, index);
    for (int ch = 0; ch < 3; ++ch) ch_char_to_mnemonic(ch, index, &out);
    initstrings(&name, "file.txt");
    const int rule = ch_find_name(&name);
    content_modes mode;
    content_encodings encoding;
    vstring sep, type, subtype;
    for (int r : {rule, -rule, 1, -1}) ch_get_name_info(r, &mode, &sep, &type, &subtype, nullptr, &encoding);
    initstrings(&name, "ad");
    (void)ch_country_code_to_name(&name, &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &dir = table_dir();
    if (size == 0) return 0;
    const TableFile &file = kFiles[data[0] % kFileCount];
    write_file(dir + file.name, data + 1, size - 1);
    ch_environment.force_config_read = TRUE;
    ch_environment.maximum_options = FALSE;
    if (ch_init() == 9 && ch_master_table != nullptr) ask_questions();
    ch_end();
    write_file(dir + file.name, file.minimal, std::string(file.minimal).size());
    return 0;
}
