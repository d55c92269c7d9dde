// mm_config_file.cc - the main configuration file: its reading layer and
// the rewrite-rule phase.
//
// The file (logical name VORL_CONFIG_FILE) opens with the rewrite rules,
// one "pattern template" per line up to the first blank line, and goes on
// with the channel blocks (mm_channel_blocks.cc).  Every phase reads
// logical lines through config_readvstring:
//   - a physical line (at most 8191 characters; the rest of a longer one is
//     dropped) loses its trailing blanks and tabs;
//   - a line ending in a backslash goes on with the next physical line,
//     written over the backslash; at the end of an include file it goes on
//     in the file that included it;
//   - "<name" or "@name" opens the include file name (taken literally) and
//     its first line is delivered instead; at most five files are open, the
//     main file and four nested includes; an include file without data
//     delivers one empty line, which is a blank line;
//   - every other line has its tailor references expanded.
// Rule n is stored at entry n of domain_hash under its pattern (folded to
// lower case) plus one copy byte, 0 for the first rule of that pattern, 1
// for the second and so on; slot n of domain_template holds the pool index
// of its template.  Both tables grow one needed entry at a time by the
// usual factor, up to 32767 entries.  Keys are folded to lower case, so the
// copy bytes 65 to 90 are stored as 97 to 122 and those are then taken:
// one pattern has at most 102 copies (bytes 0 to 96 and 123 to 127).
//
// Interface: mm_read_config_file (vorl/config/readers.h); config_readvstring,
// config_eof and config_fail (config_file.h), shared with the channel phase.
//
// Diagnostics (mm_global_reply; the position text " -- line #N in file F"
// names the innermost file open when the message is finished):
//   170 "cannot open configuration file" (no position)
//   170 "cannot open included configuration file NAME" + position
//   201 "configuration includes nested too deeply" + position
//   201 "bad continuation at end of configuration file" + position
//   201 "rewrite rule with one part illegal -- PATTERN" + position
//   201 "duplicate rewrite rule pattern -- PATTERN" + position
//   201 "rewrite rule pattern too long -- PATTERN" + position
//   201 "no room in rewrite rule table for PATTERN" + position
//   201 "string pool overflow on pattern -- PATTERN" + position
//   201 "no local channel found in config file" (no position)
// The first failure ends the rule phase; the message standing is the last
// one written.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config_file.h"
#include "config/config_internal.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/os/files.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

constexpr const char *kConfigFile = "VORL_CONFIG_FILE";
// The longest physical line kept (the line's capacity less its NUL).
constexpr int32_t kLineLimit = BIGVSTRING_CAPACITY - 1;
// Include file names and the split words keep at most this many characters.
constexpr int32_t kNameLimit = VSTRING_CAPACITY;
// Rewrite-rule keys: a pattern of at most 63 characters and a copy byte.
constexpr int32_t kLastCopyByte = 127;
constexpr int32_t kRuleTableMaximum = SY_MAX_TABLESIZE;

std::string_view text_of(const vstring &v) { return {v.body, static_cast<size_t>(v.length > 0 ? v.length : 0)}; }

void empty_line(bigvstring *line) {
    line->length = 0;
    line->body[0] = '\0';
}

void trim_trailing(bigvstring *line) {
    while (line->length > 0 && (line->body[line->length - 1] == ' ' || line->body[line->length - 1] == '\t'))
        --line->length;
    line->body[line->length] = '\0';
}

FILE *innermost(const config_reader *r) { return r->config_file_stack.files[r->config_file_stack.index - 1]; }

// Reads one physical line of the innermost file into line from position
// inilen (0-based) on, counts it and drops its trailing blanks and tabs.
// The part of a line beyond the capacity is read and dropped, so the next
// line starts at a real line start.  False at the end of the file.
bool read_physical(config_reader *r, bigvstring *line, int32_t inilen) {
    FILE *f = innermost(r);
    if (f == nullptr || !readbigvstring(f, line, inilen)) return false;
    if (line->length >= kLineLimit) {
        int c;
        while ((c = getc(f)) != EOF && c != '\n') {
        }
    }
    ++r->config_file_stack.line_count[r->config_file_stack.index - 1];
    trim_trailing(line);
    return true;
}

bool at_end(FILE *f) {
    if (f == nullptr) return true;
    const int c = getc(f);
    if (c == EOF) return true;
    ungetc(c, f);
    return false;
}

void read_logical(bigvstring *line, config_reader *r);

// An include line: name is everything after its first character.
void open_include(bigvstring *line, config_reader *r) {
    indirect_file_stack &fs = r->config_file_stack;
    if (fs.index >= INDIRECT_FILE_STACK_DEPTH) {
        config_fail(r, RP_NO, "configuration includes nested too deeply");
        empty_line(line);
        return;
    }
    const int32_t n = std::min(line->length - 1, kNameLimit);
    vstring &name = fs.names[fs.index];
    initstring(&name, line->body + 1, n);
    ++fs.index;
    fs.files[fs.index - 1] = nullptr;
    fs.line_count[fs.index - 1] = 0;
    vstring open_name = name;
    const int32_t opened = os_open_file(&fs.files[fs.index - 1], &open_name, readconfig, 0, &r->errno1, &r->errno2);
    if (opened != 1 || fs.files[fs.index - 1] == nullptr) {
        set_global_reply(RP_FOPN, std::string("cannot open included configuration file ") + std::string(text_of(name)),
                         r->errno1, r->errno2);
        r->error = true;
        empty_line(line);
        fs.files[fs.index - 1] = nullptr;
        --fs.index;
        mm_add_position(&fs);
        return;
    }
    mm_add_file_member(&name, r->errno1);
    if (at_end(innermost(r))) {
        empty_line(line);  // no data at all: one blank line
        return;
    }
    read_logical(line, r);
}

// The next logical line of the innermost file, which has data left.
void read_logical(bigvstring *line, config_reader *r) {
    if (!read_physical(r, line, 0)) {
        empty_line(line);
        return;
    }
    while (line->length > 0 && line->body[line->length - 1] == '\\') {
        if (config_eof(r)) {
            line->body[line->length - 1] = ' ';
            config_fail(r, RP_NO, "bad continuation at end of configuration file");
            break;
        }
        const int32_t at = line->length - 1;
        if (!read_physical(r, line, at)) {  // a read error of the stream
            line->length = at;
            line->body[at] = '\0';
            break;
        }
        if (line->length == 0) bigcatchar(line, '\\');
    }
    if (line->length >= 2 && (line->body[0] == '<' || line->body[0] == '@')) {
        open_include(line, r);
        return;
    }
    // Tailor references begin with "&"; a line without one stays as it is.
    if (memchr(line->body, '&', static_cast<size_t>(line->length)) != nullptr) pumpbigvstring(line, line);
}

// ---- the rewrite-rule phase ----

// Grows the rule table by one needed entry: domain_template first (to the
// size the table will have), so that the two never disagree.  False when
// either cannot grow.
bool grow_rule_table(mm_master_record *m) {
    const int32_t old_size = m->domain_hash_size;
    int32_t new_size = old_size;
    if (!sy_resize_calc(&new_size, kRuleTableMaximum, 1)) return false;
    auto *slots = static_cast<int32_t *>(calloc(static_cast<size_t>(new_size), sizeof(int32_t)));
    if (slots == nullptr) return false;
    if (!sy_resize(&m->domain_hash_size, kRuleTableMaximum, 1, &m->domain_hash)) {
        free(slots);
        return false;
    }
    if (m->domain_template != nullptr)
        memcpy(slots, m->domain_template, sizeof(int32_t) * static_cast<size_t>(old_size));
    free(m->domain_template);
    m->domain_template = slots;
    return true;
}

// Inserts pattern with the first free copy byte at entry use.
sy_error insert_rule(mm_master_record *m, const vstring &pattern, int32_t use) {
    if (use >= m->domain_hash_size) return sy_noroom;
    vstring key = pattern;
    if (key.length >= VSTRING_CAPACITY) key.length = VSTRING_CAPACITY - 1;  // the byte replaces the last character
    ++key.length;
    sy_error e = sy_duplicate;
    for (int32_t copy = 0; copy <= kLastCopyByte && e == sy_duplicate; ++copy) {
        key.body[key.length - 1] = static_cast<char>(copy);
        key.body[key.length] = '\0';
        int32_t first = use;
        e = sy_find(&key, m->domain_hash, m->domain_hash_size, sy_newsym, &first, use);
    }
    return e;
}

void rule_fail(config_reader *r, const char *why, const vstring &pattern) {
    config_fail(r, RP_NO, std::string(why) + std::string(text_of(pattern)));
}

void store_rule(config_reader *r, const vstring &pattern, const vstring &tmpl) {
    mm_master_record *m = mm_master_table;
    const int32_t use = ++r->domain_hash_use;
    if (use >= m->domain_hash_size) grow_rule_table(m);  // when it cannot grow, the insertion finds no room
    switch (insert_rule(m, pattern, use)) {
    case sy_success: break;
    case sy_duplicate: rule_fail(r, "duplicate rewrite rule pattern -- ", pattern); return;
    case sy_toolong: rule_fail(r, "rewrite rule pattern too long -- ", pattern); return;
    default: rule_fail(r, "no room in rewrite rule table for ", pattern); return;
    }
    const int32_t index = mm_put_pool_string(&tmpl, FALSE, FALSE);
    if (index < 0) {
        rule_fail(r, "string pool overflow on pattern -- ", pattern);
        return;
    }
    m->domain_template[use - 1] = index;
}

void read_rule_phase(config_reader *r) {
    bigvstring line;
    vstring pattern, tmpl;
    while (!r->error && !config_eof(r)) {
        config_readvstring(&line, r);
        if (r->error) return;
        mm_parse_host_line(&line, &pattern, &tmpl, TRUE);
        if (pattern.length < 0) continue;  // a comment line
        if (pattern.length == 0) return;   // the blank line ending the rules
        if (tmpl.length == 0) {
            rule_fail(r, "rewrite rule with one part illegal -- ", pattern);
            return;
        }
        store_rule(r, pattern, tmpl);
    }
}

bool open_main_file(config_reader *r) {
    indirect_file_stack &fs = r->config_file_stack;
    initstrings(&fs.names[0], kConfigFile);
    vstring open_name = fs.names[0];
    const int32_t opened = os_open_file(&fs.files[0], &open_name, readconfig, 0, &r->errno1, &r->errno2);
    if (opened != 1 || fs.files[0] == nullptr) {
        fs.files[0] = nullptr;
        if (opened == 0) mm_add_file_member(&fs.names[0], 0);  // tried, and not there
        set_global_reply(RP_FOPN, "cannot open configuration file", r->errno1, r->errno2);
        return false;
    }
    mm_add_file_member(&fs.names[0], r->errno1);
    fs.index = 1;
    fs.line_count[0] = 0;
    fs.first_ptr = nullptr;
    return true;
}

// Closes every file still open, the main file last.
void close_all(config_reader *r) {
    indirect_file_stack &fs = r->config_file_stack;
    for (int32_t depth = fs.index; depth >= 1; --depth) {
        if (fs.files[depth - 1] != nullptr) os_close_file(fs.files[depth - 1]);
        fs.files[depth - 1] = nullptr;
    }
    fs.index = 0;
}

}  // namespace

bool config_eof(config_reader *reader) {
    indirect_file_stack &fs = reader->config_file_stack;
    if (fs.index < 1) return true;
    while (at_end(innermost(reader))) {
        if (fs.index == 1) return true;
        if (fs.files[fs.index - 1] != nullptr) os_close_file(fs.files[fs.index - 1]);
        fs.files[fs.index - 1] = nullptr;
        --fs.index;
    }
    return false;
}

void config_readvstring(bigvstring *line, config_reader *reader) {
    if (config_eof(reader)) {
        empty_line(line);
        return;
    }
    read_logical(line, reader);
}

void config_fail(config_reader *reader, rp_replyval value, std::string_view text) {
    set_global_reply(value, text);
    mm_add_position(&reader->config_file_stack);
    reader->error = true;
}

}  // namespace vorl::config

using namespace vorl::config;

boolean mm_read_config_file(void) {
    mm_master_record *m = mm_master_table;
    if (m == nullptr || m->domain_hash == nullptr) {
        set_global_reply(RP_NO, "no configuration tables to read the configuration file into");
        return FALSE;
    }
    config_reader reader;
    if (!open_main_file(&reader)) return FALSE;
    reader.error = false;
    sy_initialize(m->domain_hash, m->domain_hash_size, 0);
    reader.domain_hash_use = 0;

    read_rule_phase(&reader);
    if (!reader.error) read_channel_phase(&reader);
    if (!reader.error && m->local_channel_index < 1) {
        set_global_reply(RP_NO, "no local channel found in config file");
        reader.error = true;
    }
    if (!reader.error) create_automatic_channels(&reader);
    close_all(&reader);
    return reader.error ? FALSE : TRUE;
}
