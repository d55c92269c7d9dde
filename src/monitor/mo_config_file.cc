// mo_config_file.cc - the circuit-check configuration: reading
// "VORL_TABLE:circuitcheck.cnf" into the master record's path table.
//
// The file is configuration text (trailing blanks dropped, comment lines
// skipped, include files nested up to five files deep, opened as the file
// itself is).  Its lines are KEYWORD=value items separated by ";"; an
// entry goes on over lines that end with ";", inside double quotes or
// inside a parenthesised comment (joined with nothing between), and ends
// at an empty line, at a line that does not go on, and at the end of the
// file.  One entry with at least one item is one path.  Keywords match
// without regard to case, unknown ones are ignored, the first occurrence
// counts.  The path's name goes into monitor_names as entry n for path n;
// both tables grow by half again, to at most 256 entries, so they hold at
// most 255 paths.  The file and its include files are recorded on the
// files-read list.
//
// EXPIRY is an ISO 8601 period in seconds: a month counts 31 days and a
// year 365 days (a year left uncounted would make every test message of
// such a path expire at once); the sum is held at 2,147,483,647.
//
// Interface (vorl/monitor/circuit_check.h): mo_read_config_file.
//
// Diagnostics (in the caller's reply; 201 followed by " -- line #N in
// file F" for the line at which the entry ended):
//   201 "Too many circuitcheck paths in paths file"
//   201 "Circuitcheck paths must be named"
//   201 "Zero length circuitcheck path name"
//   201 "Circuitcheck path name NAME contains an illegal character"
//   201 "Duplicate circuitcheck path name not allowed"
//   201 "Internal error storing circuitcheck path name"
//   201 "Circuitcheck path definition must contain a destination"
//   201 "Circuitcheck path definition must contain a recurrence formula"
//   201 "Invalid base time in recurrence specification"
//   201 "Invalid recurrence specification in circuitcheck path"
//   201 "Invalid period specification in circuitcheck path"
//   201 "No room in string pool for circuitcheck string"
//   170 "cannot open circuitcheck include file NAME" (os values)
//   170 "cannot open existing circuitcheck configuration file (check file
//        protection)" (os values)
// The first failure ends the reading; the path being stored is dropped.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config_internal.h"
#include "vorl/config/circuit.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/header/dates.h"
#include "vorl/monitor/circuit_check.h"
#include "vorl/os/files.h"
#include "vorl/util/config_text.h"
#include "vorl/util/inline_options.h"
#include "vorl/util/options.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace vorl::monitor {
namespace {

using vorl::config::set_global_reply;

constexpr const char *kConfigFile = "VORL_TABLE:circuitcheck.cnf";
constexpr const char *kEpoch = "19700101T000000Z";
constexpr int32_t kFoldedNames = 0;
constexpr int32_t kLocalZone = 0;

// One call of mo_read_config_file.
struct path_reader {
    mm_master_record *m = nullptr;
    indirect_file_stack stack{};
    option *items = nullptr;
    vstring_option_state state{};
    bool open = false;  // an entry is being read
    bool error = false;
};

// The failure into mm_global_reply, with the position when asked for.
void fail(path_reader *r, rp_replyval value, const std::string &text, bool position, int32_t os1 = 0,
          int32_t os2 = 0) {
    set_global_reply(value, text, os1, os2);
    if (position) mm_add_position(&r->stack);
    r->error = true;
}

void fail_here(path_reader *r, const std::string &text) { fail(r, RP_NO, text, true); }

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(std::max(v.length, 0))); }

bool get_text(option **items, const char *keyword, vstring *value) {
    vstring name;
    initstrings(&name, keyword);
    return get_option_string(items, &name, value) != FALSE;
}

// ---- the table ----

// Grows monitor_paths and monitor_names together by half again; the path
// array grows first, so a table that then cannot grow loses nothing.
bool grow_tables(mm_master_record *m) {
    int32_t size = m->monitor_paths_size;
    if (!sy_resize_calc(&size, MO_MONITOR_PATHS_MAXIMUM, 1)) return false;
    void *paths = realloc(m->monitor_paths, sizeof(mo_monitor_path) * static_cast<size_t>(size));
    if (paths == nullptr) return false;
    const int32_t old = m->monitor_paths_size;
    memset(static_cast<mo_monitor_path *>(paths) + old, 0, sizeof(mo_monitor_path) * static_cast<size_t>(size - old));
    m->monitor_paths = static_cast<mo_monitor_path *>(paths);
    int32_t names_size = old;
    if (!sy_resize(&names_size, MO_MONITOR_PATHS_MAXIMUM, 1, &m->monitor_names) || names_size != size) return false;
    m->monitor_paths_size = size;
    return true;
}

bool legal_name(const vstring &name) {
    for (int32_t i = 0; i < name.length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name.body[i]);
        if (!isalnum(c) || c >= 128) {
            if (c != '-') return false;
        }
    }
    return true;
}

// Adds the entry's name as entry number n; false when reported.
bool store_name(path_reader *r, int32_t n) {
    vstring name;
    if (!get_text(&r->items, "NAME", &name)) {
        fail_here(r, "Circuitcheck paths must be named");
        return false;
    }
    if (name.length == 0) {
        fail_here(r, "Zero length circuitcheck path name");
        return false;
    }
    if (!legal_name(name)) {
        fail_here(r, "Circuitcheck path name " + text_of(name) + " contains an illegal character");
        return false;
    }
    int32_t first = n;
    const sy_error e = sy_find(&name, r->m->monitor_names, r->m->monitor_paths_size, sy_newsym, &first, n);
    if (e == sy_success) return true;
    fail_here(r, e == sy_duplicate ? "Duplicate circuitcheck path name not allowed"
                                   : "Internal error storing circuitcheck path name");
    return false;
}

void drop_name(path_reader *r, int32_t n) {
    vstring name;
    int32_t next1 = 0, next2 = 0;
    while (sy_get(r->m->monitor_names, r->m->monitor_paths_size, &next1, &next2, &name)) {
        if (next2 != n) continue;
        int32_t first = n;
        sy_find(&name, r->m->monitor_names, r->m->monitor_paths_size, sy_deletesym, &first, n);
        return;
    }
}

// ---- the fields ----

// RECURRENCE: "[base-time ]rule"; a value that begins with a digit starts
// with the base time.
bool read_recurrence(path_reader *r, mo_monitor_path *p) {
    vstring value;
    if (get_text(&r->items, "RECURRENCE", &value)) compress_blanks(&value, &value);
    else value.length = 0;
    if (value.length == 0) {
        fail_here(r, "Circuitcheck path definition must contain a recurrence formula");
        return false;
    }
    vstring base, rule;
    initstrings(&base, kEpoch);
    rule = value;
    if (isdigit(static_cast<unsigned char>(value.body[0]))) {
        const char *blank = static_cast<const char *>(memchr(value.body, ' ', static_cast<size_t>(value.length)));
        const int32_t at = blank == nullptr ? value.length : static_cast<int32_t>(blank - value.body);
        initstring(&base, value.body, at);
        const int32_t rest = blank == nullptr ? 0 : value.length - at - 1;
        initstring(&rule, value.body + value.length - rest, rest);
    }
    if (!he_decode_iso_8601(&p->base, &base, kLocalZone) || !he_shift_datetime(&p->base)) {
        fail_here(r, "Invalid base time in recurrence specification");
        return false;
    }
    if (rule.length == 0 || !he_decode_recurrence(&p->recurrence, &rule, kLocalZone)) {
        fail_here(r, "Invalid recurrence specification in circuitcheck path");
        return false;
    }
    return true;
}

constexpr int64_t kDaySeconds = 86400;

bool read_expiry(path_reader *r, mo_monitor_path *p) {
    vstring value;
    p->expiry = 7 * kDaySeconds;
    if (!get_text(&r->items, "EXPIRY", &value)) return true;
    time_vector t{};
    if (!he_decode_iso_8601p(&t, &value)) {
        fail_here(r, "Invalid period specification in circuitcheck path");
        return false;
    }
    const int64_t seconds = int64_t(t.second) + 60 * int64_t(t.minute) + 3600 * int64_t(t.hour) +
                            kDaySeconds * (int64_t(t.day) + 31 * int64_t(t.month) + 365 * int64_t(t.year));
    p->expiry = static_cast<int32_t>(std::min<int64_t>(seconds, INT32_MAX));
    return true;
}

struct integer_field {
    const char *keyword;
    int32_t mo_monitor_path::*field;
    int32_t fallback, low, high;
};

constexpr integer_field kIntegers[] = {
    {"OUTSTANDING_MAX", &mo_monitor_path::outstanding_limit, 5, 1, 64},
    {"SIZE", &mo_monitor_path::size, 0, 0, 5000000},
    {"PRIORITY", &mo_monitor_path::priority, 3, 0, 4},
    {"MAXIMUM_THRESHOLD", &mo_monitor_path::max_threshold, 0, 0, INT32_MAX},
};

void read_numbers(path_reader *r, mo_monitor_path *p) {
    for (const integer_field &f : kIntegers) {
        vstring name;
        initstrings(&name, f.keyword);
        int32_t v = 0;
        p->*f.field = get_option_int(&r->items, &name, &v) ? std::clamp(v, f.low, f.high) : f.fallback;
    }
    vstring name;
    initstrings(&name, "AVERAGE_THRESHOLD");
    double v = 0.0;
    p->average_threshold = get_option_real(&r->items, &name, &v) && !std::isnan(v) ? std::min(v, 1e31) : 0.0;
}

struct text_field {
    const char *keyword;
    int32_t mo_monitor_path::*field;
};

constexpr text_field kTexts[] = {
    {"DESTINATION", &mo_monitor_path::destination_address},
    {"AVERAGE_THRESHOLD_COMMAND", &mo_monitor_path::average_threshold_command},
    {"MAXIMUM_THRESHOLD_COMMAND", &mo_monitor_path::max_threshold_command},
    {"OUTSTANDING_COMMAND", &mo_monitor_path::outstanding_command},
    {"EXPIRY_COMMAND", &mo_monitor_path::expiry_command},
    {"FAILED_COMMAND", &mo_monitor_path::failed_command},
    {"OBSOLETE_COMMAND", &mo_monitor_path::bogus_command},
};

bool read_texts(path_reader *r, mo_monitor_path *p) {
    for (const text_field &f : kTexts) {
        vstring value;
        p->*f.field = -1;
        if (!get_text(&r->items, f.keyword, &value)) continue;
        const int32_t index = mm_put_pool_string(&value, FALSE, FALSE);
        if (index < 0) {
            fail_here(r, "No room in string pool for circuitcheck string");
            return false;
        }
        p->*f.field = index;
    }
    return true;
}

// Stores the entry as the next path; false when reported.
bool store_path(path_reader *r) {
    mm_master_record *m = r->m;
    const int32_t n = m->monitor_paths_use + 1;
    if (n >= m->monitor_paths_size && !grow_tables(m)) {
        fail_here(r, "Too many circuitcheck paths in paths file");
        return false;
    }
    if (!store_name(r, n)) return false;
    mo_monitor_path path{};
    vstring probe;
    bool ok = true;
    if (!get_text(&r->items, "DESTINATION", &probe)) {
        fail_here(r, "Circuitcheck path definition must contain a destination");
        ok = false;
    }
    ok = ok && read_recurrence(r, &path) && read_expiry(r, &path);
    if (ok) read_numbers(r, &path);
    const int32_t pool_use = m->string_pool_use;
    ok = ok && read_texts(r, &path);
    if (!ok) {
        m->string_pool_use = pool_use;
        drop_name(r, n);
        return false;
    }
    m->monitor_paths[n - 1] = path;
    m->monitor_paths_use = n;
    return true;
}

// ---- entries ----

void end_entry(path_reader *r) {
    if (r->open && r->items != nullptr) store_path(r);
    dispose_options(&r->items);
    r->open = false;
}

bool continues(const path_reader &r, const bigvstring &line) {
    return r.state.quoted || r.state.comment_index > 0 ||
           (line.length > 0 && line.body[line.length - 1] == ';');
}

void take_line(path_reader *r, const bigvstring &line) {
    if (line.length == 0) {
        end_entry(r);
        return;
    }
    bigvstring_options(&line, r->open ? FALSE : TRUE, &r->items, &r->state);
    r->open = true;
    if (!continues(*r, line)) end_entry(r);
}

void read_entries(path_reader *r) {
    indirect_file_stack &fs = r->stack;
    bigvstring line;
    while (!r->error) {
        int32_t e1 = 0, e2 = 0;
        const int32_t got = bigread_file_stack(&fs, &r->m->comment_chars, &line, &e1, &e2);
        if (got == 0) break;
        if (got == 2) {
            mm_add_file_member(&fs.names[fs.index - 1], e1);
        } else if (got == -1) {
            fail(r, RP_FOPN, "cannot open circuitcheck include file " + std::string(line.body, size_t(line.length)),
                 false, e1, e2);
        } else {
            take_line(r, line);
        }
    }
    if (!r->error) end_entry(r);
    dispose_options(&r->items);
}

// Opens the file: 1 opened, 0 no such file, -1 reported.
int open_config_file(path_reader *r) {
    indirect_file_stack &fs = r->stack;
    initstrings(&fs.names[0], kConfigFile);
    vstring open_name = fs.names[0];
    int32_t e1 = 0, e2 = 0;
    const int32_t opened = os_open_file(&fs.files[0], &open_name, readconfig, 0, &e1, &e2);
    if (opened != 1 || fs.files[0] == nullptr) {
        fs.files[0] = nullptr;
        mm_add_file_member(&fs.names[0], 0);
        if (opened == 0) return 0;
        fail(r, RP_FOPN, "cannot open existing circuitcheck configuration file (check file protection)", false, e1,
             e2);
        return -1;
    }
    mm_add_file_member(&fs.names[0], e1);
    fs.first_ptr = nullptr;
    fs.index = 1;
    fs.line_count[0] = 0;
    fs.report = TRUE;
    fs.report_names = TRUE;
    fs.trim = FILE_STACK_TRIM_TRAILING;
    fs.maxind = INDIRECT_FILE_STACK_DEPTH;
    fs.flags = FILE_STACK_READCONFIG;
    return 1;
}

// Reads into the master record; the failure stays in mm_global_reply.
bool read_config(mm_master_record *m) {
    if (m == nullptr || m->monitor_paths == nullptr || m->monitor_names == nullptr) {
        set_global_reply(RP_NO, "no configuration tables to read the circuitcheck paths into");
        return false;
    }
    m->monitor_paths_use = 0;
    sy_initialize(m->monitor_names, m->monitor_paths_size, kFoldedNames);
    path_reader reader;
    reader.m = m;
    const int opened = open_config_file(&reader);
    if (opened <= 0) return opened == 0;
    read_entries(&reader);
    close_file_stack(&reader.stack);
    return !reader.error;
}

}  // namespace
}  // namespace vorl::monitor

boolean mo_read_config_file(rp_bufstruct *reply) {
    // The readers' texts are built in mm_global_reply (the position text
    // is appended there); another reply record gets a copy and the global
    // one is left as it was.
    const rp_bufstruct saved = mm_global_reply;
    const bool ok = vorl::monitor::read_config(mm_master_table);
    if (reply != nullptr && reply != &mm_global_reply) {
        if (!ok) *reply = mm_global_reply;
        mm_global_reply = saved;
    }
    return ok ? TRUE : FALSE;
}
