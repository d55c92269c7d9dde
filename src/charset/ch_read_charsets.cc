// ch_read_charsets.cc - the character sets file, "charsets.txt", and the
// PostScript glyph names, "charsets_ps.txt".
//
// Interface (ch_internal.h): ch_read_charsets fills charset_def,
// charset_name/charset_ref, chardup_def, esc_table and us_ascii_index;
// ch_read_charsets_ps sets ps_offset and ps_count over pairs of strings.
//
// The charsets file is a run of definitions built by commands ("&charset
// NAME", "&code N" and so on); an empty line closes the open definition.
// After "&code N" the lines are the mnemonic list, after "&code2" and
// "&comb2" lines are skipped: both end at an empty line (which closes the
// definition), at the end of file, or at a line of "&" and a non-blank,
// which is then read as a command with the definition still open.  The
// escape commands take hexadecimal digits ("x" skipped anywhere) and may
// be followed by a further command on the same line.
//
// Diagnostics: 201 with the line position of the character sets (or
// PostScript character sets) file, texts below; 170 when a file cannot be
// opened.
#include <cstring>

#include "charset/ch_read_common.h"
#include "vorl/util/strings.h"

namespace vorl::charset {
namespace {

// Decides how line() treats a non-empty line: none sends it to command(), code feeds it to
// mnemonics(), and skip drops it. In the last two modes a line that looks like a command still
// ends the list.
enum class list_mode { none, code, skip };

// State carried from one line to the next while the file is read. open counts from 1, so def()
// subtracts 1 and may be called only while open is not 0; command() checks this before it hands
// over to the methods that use def().
struct charsets_reader {
    ch_master_record *m;
    ch_table_file file{"character sets"};
    int32_t open = 0;  // the open definition's index, 0 none
    list_mode mode = list_mode::none;

    ch_charset_def &def() { return m->charset_def[open - 1]; }
    // Must be read before the first string of a list is stored, because chars_use moves on as
    // strings are added.
    int32_t next_string_index() const { return m->chars_use + 2; }

    bool open_definition();
    void close_definition();
    bool add_name(std::string_view name);
    bool command(std::string_view line);
    bool escape(std::string_view line, size_t after_command);
    bool code(std::string_view param);
    bool duplicate(std::string_view line);
    bool special(std::string_view param);
    bool number(int32_t *field, std::string_view param, const char *dup, const char *nonint, const char *nonpos);
    bool mnemonics(std::string_view line);
    bool line(std::string_view line);
};

// The use count is raised first and its new value becomes open: the first definition gets open 1
// and lies in charset_def[0]. After the memset, -1 is put where 0 could not mean "not given";
// code() and number() test for it to detect repeats.
bool charsets_reader::open_definition() {
    if (m->charset_def_use >= m->charset_def_size) return file.fail("charset definition table has overflowed");
    open = ++m->charset_def_use;
    ch_charset_def &d = def();
    std::memset(&d, 0, sizeof d);
    d.code = -1;
    d.mibenum = -1;
    d.irnum = -1;
    // Fills every byte with 255, which stays wherever neither the mnemonic list nor a special
    // value supplies a code.
    std::memset(d.invariant_values, 255, sizeof d.invariant_values);
    return true;
}

bool is_invariant_exception(int v) {
    return v == 35 || v == 36 || (v >= 91 && v <= 94) || (v >= 123 && v <= 126);
}

// Compares the first 128 codes with their own numbers. A set that differs from ASCII only by 163
// at code 35 gets ascii_equiv FALSE and invariant_equiv TRUE. Codes the list did not reach are
// still 0, so a list ending before code 127 is never ASCII equivalent. With a special value both
// flags stay as they were.
void charsets_reader::close_definition() {
    // Lets repeated empty lines, and the final call at the end of the file, pass without effect.
    if (open == 0) return;
    ch_charset_def &d = def();
    if (d.special == 0) {
        bool ascii = true, invariant = true;
        for (int v = 0; v < 128; ++v) {
            if (d.unicode_values[v] == v) continue;
            ascii = false;
            if (!is_invariant_exception(v)) invariant = false;
        }
        d.ascii_equiv = ascii ? TRUE : FALSE;
        d.invariant_equiv = invariant ? TRUE : FALSE;
    }
    open = 0;
    mode = list_mode::none;
}

// The first name opens a definition; each further &charset or &alias before it closes adds another
// name for the same one. sy_find gives entries from 1, hence entry - 1 for charset_ref.
bool charsets_reader::add_name(std::string_view name) {
    if (open == 0 && !open_definition()) return false;
    vstring v = ch_vs(name);
    int32_t entry = 1;
    const int32_t size = m->charset_name_size;
    switch (sy_find(&v, m->charset_name, size, sy_newsym, &entry, size)) {
    case sy_success:
        m->charset_ref[entry - 1] = static_cast<ch_charset_ref>(open);
        return true;
    case sy_duplicate: return file.fail("duplicate charset name found -- " + std::string(name));
    case sy_toolong: return file.fail("charset name too long -- " + std::string(name));
    default: return file.fail("no room in table for charset named " + std::string(name));
    }
}

// The caller's field must start at -1. Only positive values are stored, so -1 keeps meaning "not
// given" and a second command for the same field is refused.
bool charsets_reader::number(int32_t *field, std::string_view param, const char *dup, const char *nonint,
                             const char *nonpos) {
    int32_t value = 0;
    if (*field != -1) return file.fail(dup + std::string(param));
    if (!ch_word_int(param, &value)) return file.fail(nonint + std::string(param));
    if (value <= 0) return file.fail(nonpos);
    *field = value;
    return true;
}

// 0 means no special value, which is why only positive ones are accepted. Setting one also stops
// close_definition() from working out the equivalence flags.
bool charsets_reader::special(std::string_view param) {
    ch_charset_def &d = def();
    int32_t value = 0;
    if (d.special != 0) return file.fail("duplicate special value specified: " + std::string(param));
    if (!ch_word_int(param, &value)) return file.fail("noninteger parameter given to special: " + std::string(param));
    if (value <= 0) return file.fail("nonpositive special value is not allowed");
    d.special = value;
    // Values 5 to 7 map each code below 128 to itself, so 65 gives 65, without needing a mnemonic
    // list.
    if (value >= 5 && value <= 7)
        for (int v = 0; v < 128; ++v) d.invariant_values[v] = static_cast<uint8_t>(v);
    return true;
}

bool charsets_reader::code(std::string_view param) {
    ch_charset_def &d = def();
    int32_t value = 0;
    // &code2 sets code to 0, so after it a &code in the same definition is refused too.
    if (d.code >= 0) return file.fail("multiple &code sections not allowed");
    if (!ch_word_int(param, &value)) return file.fail("noninteger parameter given to code: " + std::string(param));
    d.code = value;
    // Taken before any mnemonic is stored, so that it marks where the list begins. A command ends
    // the list and a second &code is refused, so the list's strings are not mixed with those of
    // &duplicate.
    d.offset = next_string_index();
    mode = list_mode::code;
    return true;
}

// Only one definition is open at a time, so its duplicates lie next to each other in chardup_def
// and can be described by an offset and a count. The mnemonic is stored as a string without being
// looked up in the mnemonic table.
bool charsets_reader::duplicate(std::string_view line) {
    if (m->chardup_def_use >= m->chardup_def_size) return file.fail("character duplicate table has overflowed");
    const std::string_view param = ch_word(line, 2);
    int32_t position = 0;
    if (!ch_word_int(param, &position)) return file.fail("first duplicate parameter not integer: " + std::string(param));
    const std::string_view mnemonic = ch_word(line, 3);
    if (mnemonic.empty()) return file.fail("missing second parameter in duplicate: " + std::string(line));
    const int32_t index = ch_new_vstring(mnemonic);
    if (index < 0) return file.fail_current();
    ch_charset_def &d = def();
    m->chardup_def[m->chardup_def_use] = {position, index};
    ++m->chardup_def_use;
    // The use count has already been raised, so the offset counts from 1: a first record in slot 0
    // gives duplicate_offset 1.
    if (d.duplicate_count++ == 0) d.duplicate_offset = m->chardup_def_use;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The escape's hexadecimal parameter; what follows it on the line is
// another command.
bool charsets_reader::escape(std::string_view line, size_t pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size()) return file.fail("&g%esc command with no parameter");
    uint32_t value = 0;
    for (; pos < line.size(); ++pos) {
        const char c = line[pos];
        // Skipping x lets "0x1B" and "1B" both give 27.
        if (c == 'x' || c == 'X') continue;
        const int digit = hex_digit(c);
        if (digit < 0) break;
        value = value * 16 + static_cast<uint32_t>(digit);
        // Tested after every digit, so the value is below 0x1000000 before each multiplication and
        // the 32-bit sum cannot overflow. Six significant digits fit; a seventh is refused, while
        // leading zeros do no harm.
        if (value >= 0x1000000) return file.fail("&g%esc command argument is too large");
    }
    // The first definition to name an escape keeps it; later claims, and values outside the
    // table's range, are passed over without an error.
    if (value >= CH_ESC_TABLE_FIRST && value < CH_ESC_TABLE_FIRST + CH_ESC_TABLE_ENTRIES &&
        m->esc_table[value - CH_ESC_TABLE_FIRST] == -1)
        m->esc_table[value - CH_ESC_TABLE_FIRST] = open;
    if (pos >= line.size()) return true;
    if (line[pos] != ' ' && line[pos] != '\t') return file.fail("&g%esc command argument is invalid");
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    // The rest of the line goes back to command(), so "&g0esc 1B28 &g1esc 1B29" is handled as two
    // commands. Each round gets a shorter text, which ends the recursion.
    return pos >= line.size() || command(line.substr(pos));
}

enum class cmd {
    charset, ecma, code, code2, codex, duplicate, bits, esc, rem, special, close, comb2, ascii_equiv,
    mibenum, irnum, unknown
};

struct command_name {
    const char *name;
    cmd what;
};

// The 21 commands, compared without regard to case.
constexpr command_name kCommands[] = {
    {"&charset", cmd::charset}, {"&alias", cmd::charset},     {"&ecma", cmd::ecma},
    {"&code", cmd::code},       {"&code2", cmd::code2},       {"&codex", cmd::codex},
    {"&duplicate", cmd::duplicate}, {"&bits", cmd::bits},     {"&g0esc", cmd::esc},
    {"&g1esc", cmd::esc},       {"&g2esc", cmd::esc},         {"&g3esc", cmd::esc},
    {"&c0esc", cmd::esc},       {"&c1esc", cmd::esc},         {"&rem", cmd::rem},
    {"&special", cmd::special}, {"__", cmd::close},           {"&comb2", cmd::comb2},
    {"&ascii_equiv", cmd::ascii_equiv}, {"&mibenum", cmd::mibenum}, {"&irnum", cmd::irnum},
};

// Only the word from the file is folded, so names in kCommands must be written in lower case. The
// length test keeps "&code" from matching "&code2".
cmd find_command(std::string_view word) {
    for (const command_name &c : kCommands) {
        if (std::strlen(c.name) != word.size()) continue;
        bool same = true;
        for (size_t i = 0; i < word.size() && same; ++i)
            same = lower_case(static_cast<unsigned char>(word[i])) == static_cast<unsigned char>(c.name[i]);
        if (same) return c.what;
    }
    return cmd::unknown;
}

bool charsets_reader::command(std::string_view line) {
    const std::string_view word = ch_word(line, 1);
    const std::string_view param = ch_word(line, 2);
    const cmd what = find_command(word);
    if (what == cmd::unknown) return file.fail("unrecognized command in charset file: " + std::string(word));
    if (what == cmd::charset) return add_name(param);
    if (what == cmd::esc) return escape(line, word.size());
    if (what == cmd::rem) return true;
    // Names, escapes and remarks are dealt with above; everything below uses def(), which needs an
    // open definition.
    if (open == 0) return file.fail("commands out of order -- no name given");
    ch_charset_def &d = def();
    switch (what) {
    case cmd::code: return code(param);
    case cmd::code2:
    case cmd::close:
        d.code = 0;
        d.offset = next_string_index();
        if (what == cmd::close) close_definition();
        else mode = list_mode::skip;
        return true;
    case cmd::comb2: mode = list_mode::skip; return true;
    case cmd::duplicate: return duplicate(line);
    case cmd::special: return special(param);
    case cmd::ascii_equiv: d.invariant_equiv = d.ascii_equiv = TRUE; return true;
    case cmd::mibenum:
        return number(&d.mibenum, param, "duplicate MIBenum value specified: ", "noninteger parameter given to MIBEnum: ",
                      "nonpositive MIBEnum value is not allowed");
    case cmd::irnum:
        return number(&d.irnum, param, "duplicate IR number value specified: ",
                      "noninteger parameter given to IR number: ", "nonpositive IR number value is not allowed");
    // Accepted without effect, but still refused when no definition is open.
    default: return true;  // &ecma, &codex, &bits
    }
}

// One line of the mnemonic list: each mnemonic names the next code; the
// first 256 are looked up for their Unicode values.
bool charsets_reader::mnemonics(std::string_view line) {
    // The line is compressed: words stand one blank apart.  Walk them once.
    for (size_t pos = 0; pos < line.size();) {
        size_t blank = line.find(' ', pos);
        if (blank == std::string_view::npos) blank = line.size();
        const std::string_view mnemonic = line.substr(pos, blank - pos);
        pos = blank + 1;
        if (mnemonic.empty()) continue;
        ch_charset_def &d = def();
        // Codes from 256 on are only stored as strings, so an unknown mnemonic there is not
        // reported.
        if (d.count < 256) {
            vstring name = ch_vs(mnemonic);
            int32_t entry = 1;
            if (mnemonic.size() > SY_NAME_CAPACITY ||
                sy_find(&name, ch_mnemonic_table, kMnemonicTableSize, sy_oldsym, &entry, kMnemonicTableSize) !=
                    sy_success)
                return file.fail("unknown mnemonic found: " + std::string(mnemonic));
            // Indexed by entry itself, as enter_mnemonic() fills it, unlike charset_ref with its
            // entry - 1. The character names must therefore have been read before this file.
            const uint16_t value = ch_mnemonic_values[entry];
            d.unicode_values[d.count] = value;
            if (value >= 0xE000 && value <= 0xE800) d.private_use = TRUE;
            // The reverse map, from Unicode value to code. If the third mnemonic has value 65,
            // unicode_values[2] is 65 and invariant_values[65] is 2. When a value occurs twice,
            // the later code wins.
            if (value <= 159) d.invariant_values[value] = static_cast<uint8_t>(d.count);
        }
        if (ch_new_vstring(mnemonic) < 0) return file.fail_current();
        // Raised last, because until here count is the code of the current mnemonic.
        ++d.count;
    }
    return true;
}

bool charsets_reader::line(std::string_view text) {
    if (text.empty()) {
        close_definition();
        return true;
    }
    if (mode != list_mode::none) {
        // A lone "&", or "&" followed by a blank, is taken as a mnemonic of the list, so "& ' ("
        // stays in the list while "&comb2" ends it.
        if (text.size() < 2 || text[0] != '&' || text[1] == ' ') {
            return mode == list_mode::skip || mnemonics(text);
        }
        // Cleared before command() runs, since that command may start a new list mode.
        mode = list_mode::none;
    }
    return command(text);
}

}  // namespace

bool ch_read_charsets(ch_master_record *m) {
    m->charset_def_use = 0;
    m->chardup_def_use = 0;
    sy_initialize(m->charset_name, m->charset_name_size, 0);
    for (int i = 0; i < CH_ESC_TABLE_ENTRIES; ++i) m->esc_table[i] = -1;
    m->us_ascii_index = -1;
    charsets_reader reader{m};
    if (reader.file.open("VORL_TABLE:charsets.txt", "cannot open charset file") != 1) return false;
    std::string text;
    for (ch_line_kind kind; (kind = reader.file.next(&text)) != ch_line_end;) {
        if (kind == ch_line_text && !reader.line(text)) return false;
    }
    // The last definition may end with the file instead of an empty line, and its flags still have
    // to be worked out.
    reader.close_definition();
    vstring us_ascii = ch_vs("US-ASCII");
    int32_t entry = 1;
    // Possible only once all names are in. The result is a definition index counted from 1;
    // without that name us_ascii_index stays -1.
    if (sy_find(&us_ascii, m->charset_name, m->charset_name_size, sy_oldsym, &entry, m->charset_name_size) ==
        sy_success)
        m->us_ascii_index = m->charset_ref[entry - 1];
    return true;
}

// The offset is noted before the first string is stored. Each accepted line then adds its first
// and second word in that order, and ps_count counts these pairs, not strings.
bool ch_read_charsets_ps(ch_master_record *m) {
    m->ps_offset = m->chars_use + 2;
    m->ps_count = 0;
    ch_table_file file("PostScript character sets");
    if (file.open("VORL_TABLE:charsets_ps.txt", "cannot open charset ps file") != 1) return false;
    std::string line;
    for (ch_line_kind kind; (kind = file.next(&line)) != ch_line_end;) {
        const std::string_view glyph = ch_word(line, 2);
        // Lines without a second word are skipped without an error, so they do not disturb the
        // pairing.
        if (kind != ch_line_text || glyph.empty()) continue;
        if (ch_new_vstring(ch_word(line, 1)) < 0 || ch_new_vstring(glyph) < 0) return file.fail_current();
        ++m->ps_count;
    }
    return true;
}

}  // namespace vorl::charset
