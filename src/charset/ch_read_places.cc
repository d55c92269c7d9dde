// ch_read_places.cc - the Hangul file, the country codes
// ("countries.txt": "CODE country name") and the language codes
// ("languages.txt": "CODE[,CODE...] language name").
//
// Interface (ch_internal.h): ch_read_hangul clears the Hangul tables and
// reads "hangul.dat" through when it exists (its lines change nothing);
// ch_read_countries fills the code and name tables in step, entry j of
// one naming the country of entry j of the other; ch_read_languages fills
// language_code_hash and language_number, every code of a line sharing one
// record whose base is the entry of the line's first code.
//
// Diagnostics: 170 "error opening Hangul character file" for a Hangul file
// that exists but cannot be opened; 170 when the country or language file
// cannot be opened; 201 with the line position of the country code or
// language code file for duplicate, too long, no room and missing names
// ("no language name specified -- " and the line's codes when a name is
// missing, in the form of the country file's text).
#include <cstring>

#include "charset/ch_read_common.h"

namespace vorl::charset {
namespace {

// Adds name to table; its entry in *entry.  With a range, the name must
// take exactly entry *entry.
sy_error enter(sy_tableentry *table, int32_t size, std::string_view name, int32_t *entry, bool ranged) {
    vstring v = ch_vs(name);
    const int32_t last = ranged ? *entry : size;
    if (!ranged) *entry = 1;
    return sy_find(&v, table, size, sy_newsym, entry, last);
}

// The failure text of an enter refusal: one of three prefixes.
std::string refusal(sy_error e, const char *kind, std::string_view name) {
    const std::string n(name);
    if (e == sy_duplicate) return "duplicate " + std::string(kind) + " found -- " + n;
    if (e == sy_toolong) return std::string(kind) + " too long -- " + n;
    return "no room in table for " + std::string(kind) + " " + n;
}

bool read_country(ch_master_record *m, ch_table_file &file, std::string_view line) {
    const std::string_view code = ch_word(line, 1);
    int32_t entry = 0;
    sy_error e = enter(m->country_code_hash, m->country_hash_size, code, &entry, false);
    if (e != sy_success) return file.fail(refusal(e, "country code", code));
    const std::string_view name = ch_rest(line, 2);
    if (name.empty()) return file.fail("no country name specified -- " + std::string(code));
    e = enter(m->country_name_hash, m->country_hash_size, name, &entry, true);
    if (e != sy_success) return file.fail(refusal(e, "country name", name));
    return true;
}

bool read_language(ch_master_record *m, ch_table_file &file, std::string_view line) {
    const std::string_view codes = ch_word(line, 1);
    int32_t first = 0;
    int32_t entries[kTableLineLength / 2 + 1];  // codes of one line
    size_t count = 0;
    for (size_t pos = 0; pos <= codes.size();) {
        size_t comma = codes.find(',', pos);
        if (comma == std::string_view::npos) comma = codes.size();
        const std::string_view code = codes.substr(pos, comma - pos);
        pos = comma + 1;
        if (code.empty()) continue;
        int32_t entry = 0;
        const sy_error e = enter(m->language_code_hash, m->language_hash_size, code, &entry, false);
        if (e != sy_success) return file.fail(refusal(e, "language code", code));
        if (first == 0) first = entry;
        entries[count++] = entry;
    }
    if (count == 0) return true;
    const std::string_view name = ch_rest(line, 2);
    if (name.empty()) return file.fail("no language name specified -- " + std::string(codes));
    const int32_t index = ch_new_vstring(name);
    if (index < 0) return file.fail_current();
    for (size_t i = 0; i < count; ++i) m->language_number[entries[i] - 1] = {first, index};
    return true;
}

template <class F>
bool read_lines(ch_table_file &file, F each) {
    std::string line;
    for (ch_line_kind kind; (kind = file.next(&line)) != ch_line_end;) {
        if (kind == ch_line_text && !line.empty() && !each(line)) return false;
    }
    return true;
}

}  // namespace

bool ch_read_hangul(ch_master_record *m) {
    std::memset(m->hangul_tables, 0, sizeof(ch_hangul_tables));
    ch_table_file file("Hangul character");
    const int32_t opened = file.open("VORL_TABLE:hangul.dat", "error opening Hangul character file", true);
    if (opened < 0) return false;
    return read_lines(file, [](std::string_view) { return true; });
}

bool ch_read_countries(ch_master_record *m) {
    sy_initialize(m->country_code_hash, m->country_hash_size, 0);
    sy_initialize(m->country_name_hash, m->country_hash_size, 0);
    ch_table_file file("country code");
    if (file.open("VORL_TABLE:countries.txt", "cannot open country file") != 1) return false;
    return read_lines(file, [&](std::string_view line) { return read_country(m, file, line); });
}

bool ch_read_languages(ch_master_record *m) {
    sy_initialize(m->language_code_hash, m->language_hash_size, 0);
    ch_table_file file("language code");
    if (file.open("VORL_TABLE:languages.txt", "cannot open language file") != 1) return false;
    return read_lines(file, [&](std::string_view line) { return read_language(m, file, line); });
}

}  // namespace vorl::charset
