// mm_alias_file.cc - the alias file: reading it into the alias table and
// the member list.
//
// The file (logical name VORL_ALIAS_FILE) is read through the include-file
// stack: a carriage return ending a line goes, tailor references are
// expanded, trailing blanks are dropped and empty lines skipped, lines
// beginning with a comment character are skipped, and a line of 2 to 252
// characters that begins with "<" or "@" and holds no further "@" names a
// file read in its place (at most five files open at once, the alias file
// included).  Every other line is an alias line:
//     name: member, member, ...
// The name runs to the first colon outside double quotes, parentheses and
// an angle-bracket address after its "@" (the quotes stay in the name);
// members are split at commas under the same rules.  A member list line
// ending in a backslash goes on at the first non-blank of the next line,
// and " !" outside quotes and parentheses starts a comment there.
//
// Storage: alias k (1-based, file order) is entry k of alias_hash; entry k
// of alias_map is the member number of its first member, and the entry
// after the last alias holds alias_member_use + 1, so the members of alias
// k are alias_member[alias_map[k] .. alias_map[k + 1] - 1] (numbers from 1).
// Each member is a pool string, its text as written without trailing
// blanks.  alias_hash (with alias_map) grows one needed entry at a time to
// at most 32767 entries; alias_member grows by the usual factor to at most
// 40000 entries, one of which always stays free (39999 members).
//
// Duplicate names do not stop the reading at once: each is noted with the
// file and line where it appeared again and the rest of its line
// (continuation lines included) is passed over; the reading stops at the
// fifth, and the duplicates are reported together at the end.
//
// Interface: mm_read_alias_file (vorl/config/readers.h).
//
// Diagnostics (mm_global_reply; the texts of a line are followed by
// " -- line #N in file F" for the file being read, F the logical name
// VORL_ALIAS_FILE or the include file's name as written):
//   170 "cannot open alias file" (no position)
//   170 "cannot open alias include file NAME" (no position; NAME the file
//       holding the include line when it would open a sixth file)
//   201 "illegal line in alias file; no colon: LINE"
//   201 "illegal alias; too long -- NAME"
//   201 "alias too long -- NAME"
//   201 "no room in table for alias NAME"
//   201 "no equivalence addresses for alias NAME"
//   201 "no room in alias member table for alias NAME"
//   201 "bad equivalence for alias NAME"
//   201 "alias member too long for alias NAME" (a member of more than 252
//       characters, which would otherwise be stored cut)
//   201 "no room in pool for alias NAME"
//   201 "duplicate alias(es) found -- NAME (FILE:LINE), ..." (no position)
// The first failure ends the reading and closes every file.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/bigget_internal.h"
#include "config/config_internal.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/os/files.h"
#include "vorl/util/config_text.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace vorl::config {
namespace {

constexpr const char *kAliasFile = "VORL_ALIAS_FILE";
constexpr int32_t kAliasMemberMaximum = 40000;
constexpr int32_t kDuplicateLimit = 5;

struct duplicate_alias {
    std::string name;
    std::string file;
    int32_t line;
};

// One call of mm_read_alias_file.
struct alias_reader {
    mm_master_record *m = nullptr;
    indirect_file_stack stack{};
    int32_t aliases = 0;  // the number of the last alias stored
    std::vector<duplicate_alias> duplicates;
    bool error = false;
};

template <class S>
std::string_view text_of(const S &v) {
    return {v.body, static_cast<size_t>(v.length > 0 ? v.length : 0)};
}

void fail(alias_reader *r, std::string_view what, const vstring &name) {
    std::string text(what);
    text += text_of(name);
    set_global_reply(RP_NO, text);
    mm_add_position(&r->stack);
    r->error = true;
}

void fail_include(alias_reader *r, const vstring &name, int32_t e1, int32_t e2) {
    set_global_reply(RP_FOPN, "cannot open alias include file " + std::string(text_of(name)), e1, e2);
    r->error = true;
}

bool open_alias_file(alias_reader *r) {
    indirect_file_stack &fs = r->stack;
    initstrings(&fs.names[0], kAliasFile);
    vstring open_name = fs.names[0];  // the opener may translate its argument in place
    int32_t e1 = 0, e2 = 0;
    if (os_open_file(&fs.files[0], &open_name, readconfig, 0, &e1, &e2) != 1 || fs.files[0] == nullptr) {
        fs.files[0] = nullptr;
        set_global_reply(RP_FOPN, "cannot open alias file", e1, e2);
        return false;
    }
    mm_add_file_member(&fs.names[0], e1);
    fs.first_ptr = nullptr;
    fs.index = 1;
    fs.line_count[0] = 0;
    fs.report = TRUE;
    fs.report_names = TRUE;
    fs.trim = FILE_STACK_TRIM_TRAILING | FILE_STACK_TRIM_EMPTY;
    fs.maxind = INDIRECT_FILE_STACK_DEPTH;
    fs.flags = FILE_STACK_READCONFIG;
    return true;
}

// Grows alias_hash by one needed entry and alias_map with it.  The map
// grows first: when the table then cannot, the map is merely larger than
// alias_hash_size says and nothing is lost.
bool grow_alias_tables(mm_master_record *m) {
    const int32_t old_size = m->alias_hash_size;
    int32_t new_size = old_size;
    if (!sy_resize_calc(&new_size, SY_MAX_TABLESIZE, 1)) return false;
    void *map = realloc(m->alias_map, sizeof(uint16_t) * static_cast<size_t>(new_size));
    if (map == nullptr) return false;
    m->alias_map = static_cast<uint16_t *>(map);
    int32_t size = old_size;
    if (!sy_resize(&size, SY_MAX_TABLESIZE, 1, &m->alias_hash) || size != new_size) return false;
    memset(m->alias_map + old_size, 0, sizeof(uint16_t) * static_cast<size_t>(new_size - old_size));
    m->alias_hash_size = new_size;
    return true;
}

// Reads one item of the line; a continuation include that could not be
// followed fails the reading as an include line of the main loop does.
bool read_item(alias_reader *r, boolean cont, vstring *item, char terminator, bigvstring *line, int32_t *pos,
               boolean blank_ignore, bool *cut = nullptr) {
    bigget_faults faults;
    const bool got = bigget_item(file_stack_source(&r->stack), cont, item, terminator, line, pos, blank_ignore, &faults) != FALSE;
    if (faults.include_failed) fail_include(r, faults.include_name, faults.errno1, faults.errno2);
    if (cut != nullptr) *cut = faults.cut;
    return got;
}

// Passes over the rest of a duplicate's line, its continuation lines too.
void skip_members(alias_reader *r, bigvstring *line, int32_t *pos) {
    vstring item;
    while (!r->error && *pos <= line->length) read_item(r, TRUE, &item, ',', line, pos, TRUE);
}

void note_duplicate(alias_reader *r, const vstring &name) {
    const indirect_file_stack &fs = r->stack;
    r->duplicates.push_back({std::string(text_of(name)), std::string(text_of(fs.names[fs.index - 1])),
                             fs.line_count[fs.index - 1]});
}

// Adds name as alias number aliases + 1; false (reported, or a duplicate
// noted) when it was not added.
bool add_alias(alias_reader *r, const vstring &name) {
    mm_master_record *m = r->m;
    const int32_t number = r->aliases + 1;
    if (number >= m->alias_hash_size) grow_alias_tables(m);
    if (number >= m->alias_hash_size) {
        fail(r, "no room in table for alias ", name);
        return false;
    }
    int32_t entry = number;
    switch (sy_find(&name, m->alias_hash, m->alias_hash_size, sy_newsym, &entry, number)) {
    case sy_success: break;
    case sy_duplicate: note_duplicate(r, name); return false;
    case sy_toolong: fail(r, "alias too long -- ", name); return false;
    default: fail(r, "no room in table for alias ", name); return false;
    }
    r->aliases = number;
    m->alias_map[number - 1] = static_cast<uint16_t>(m->alias_member_use + 1);
    return true;
}

// The members after the colon, each stored in the pool.
void read_members(alias_reader *r, const vstring &name, bigvstring *line, int32_t *pos) {
    mm_master_record *m = r->m;
    if (!bigskipwhitespace(line, pos)) {
        fail(r, "no equivalence addresses for alias ", name);
        return;
    }
    while (*pos <= line->length) {
        void *array = m->alias_member;
        if (!mm_check_array_size(m->alias_member_use, kAliasMemberMaximum, 2, sizeof(int32_t),
                                 &m->alias_member_size, &array)) {
            fail(r, "no room in alias member table for alias ", name);
            return;
        }
        m->alias_member = static_cast<int32_t *>(array);
        vstring member;
        bool cut = false;
        const bool got = read_item(r, TRUE, &member, ',', line, pos, FALSE, &cut);
        if (r->error) return;
        if (!got) {
            fail(r, "bad equivalence for alias ", name);
            return;
        }
        if (cut) {
            fail(r, "alias member too long for alias ", name);
            return;
        }
        const int32_t index = mm_put_pool_string(&member, FALSE, FALSE);
        if (index < 0) {
            fail(r, "no room in pool for alias ", name);
            return;
        }
        m->alias_member[m->alias_member_use++] = index;
    }
}

void handle_line(alias_reader *r, bigvstring *line) {
    pumpbigvstring(line, line);
    int32_t pos = 1;
    vstring name;
    read_item(r, FALSE, &name, ':', line, &pos, FALSE);
    if (r->error) return;
    if (name.length == 0) {
        set_global_reply(RP_NO, "illegal line in alias file; no colon: " + std::string(text_of(*line)));
        mm_add_position(&r->stack);
        r->error = true;
        return;
    }
    if (name.length > SY_NAME_CAPACITY) {
        fail(r, "illegal alias; too long -- ", name);
        return;
    }
    if (!add_alias(r, name)) {
        if (!r->error) skip_members(r, line, &pos);
        return;
    }
    read_members(r, name, line, &pos);
}

// Reads lines until the end of the stack, a failure or the last duplicate
// that is counted.
void read_lines(alias_reader *r) {
    indirect_file_stack &fs = r->stack;
    bigvstring line;
    while (!r->error && static_cast<int32_t>(r->duplicates.size()) < kDuplicateLimit) {
        int32_t e1 = 0, e2 = 0;
        const int32_t got = bigread_file_stack(&fs, &r->m->comment_chars, &line, &e1, &e2);
        if (got == 0) return;
        if (got == 2) {
            mm_add_file_member(&fs.names[fs.index - 1], e1);
        } else if (got == -1) {
            vstring name;
            initstring(&name, line.body, line.length);
            fail_include(r, name, e1, e2);
        } else {
            handle_line(r, &line);
        }
    }
}

void report_duplicates(const alias_reader &r) {
    std::string text = "duplicate alias(es) found -- ";
    for (size_t i = 0; i < r.duplicates.size(); ++i) {
        const duplicate_alias &d = r.duplicates[i];
        if (i > 0) text += ", ";
        text += d.name + " (" + d.file + ":" + std::to_string(d.line) + ")";
    }
    set_global_reply(RP_NO, text);
}

}  // namespace
}  // namespace vorl::config

using namespace vorl::config;

boolean mm_read_alias_file(void) {
    mm_master_record *m = mm_master_table;
    if (m == nullptr || m->alias_hash == nullptr || m->alias_map == nullptr || m->alias_member == nullptr ||
        m->alias_hash_size < 2) {
        set_global_reply(RP_NO, "no configuration tables to read the alias file into");
        return FALSE;
    }
    m->alias_member_use = 0;
    sy_initialize(m->alias_hash, m->alias_hash_size, m->alias_case % 8);
    alias_reader reader;
    reader.m = m;
    if (!open_alias_file(&reader)) return FALSE;
    read_lines(&reader);
    close_file_stack(&reader.stack);
    if (reader.error) return FALSE;
    if (!reader.duplicates.empty()) {
        report_duplicates(reader);
        return FALSE;
    }
    m->alias_map[reader.aliases] = static_cast<uint16_t>(m->alias_member_use + 1);
    return TRUE;
}
