// mo_results_file.cc - the circuit check's results file
// "VORL_TABLE:circuitcheck_results.dat": reading it with each path's next
// run, and writing it back.
//
// Format: one text line per configured path, in path order, 13 fields
// separated by ";" and the line ended by ";" and a line feed:
//   0 the path name as held in monitor_names   7 bogus (obsolete)
//   1 sent                                     8 the eight completed_bins,
//   2 outstanding                                separated by ","
//   3 completed                                9 min_seconds
//   4 expired                                 10 max_seconds
//   5 completed_seconds                       11 abandoned
//   6 failed_                                 12 the next run (YYYYMMDDTHHMMSSZ),
//                                                empty when there is none
// Numbers are decimal.  A reader takes a line of up to 8192 characters,
// passes over the line of a path no longer configured, reads a missing or
// malformed number as 0 (min_seconds as 2,147,483,647), ignores bins past
// the eighth and never reads field 12 (the next run is computed anew).
//
// Writing puts the new lines over the old ones from the start, then cuts
// the file at the end of the new lines and flushes, so a crash in between
// leaves the old counters (or a damaged line, which readers pass over),
// never an empty file.  The stream is the caller's and stays open.
//
// Interface (vorl/monitor/circuit_check.h): mo_global_reply,
// mo_read_results_file, mo_write_results_file.
//
// Diagnostics (mo_global_reply, with the two operating-system values):
//   169 "cannot create circuitcheck results file"
//   170 "cannot open circuitcheck results file (check file protection)"
//   169 "invalid circuitcheck results file open mode"
//   169 "no memory for the circuitcheck results"
//   169 "no circuitcheck paths or results to read into"
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "vorl/config/circuit.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/header/dates.h"
#include "vorl/monitor/circuit_check.h"
#include "vorl/os/files.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

rp_bufstruct mo_global_reply;

namespace vorl::monitor {
namespace {

constexpr const char *kResultsFile = "VORL_TABLE:circuitcheck_results.dat";
constexpr size_t kLineLimit = BIGVSTRING_CAPACITY;
constexpr size_t kFields = 13;

rp_replyval reply(rp_replyval value, const char *text, int32_t os1 = 0, int32_t os2 = 0) {
    mo_global_reply.rp_val = value;
    initstrings(&mo_global_reply.rp_line, text);
    mo_global_reply.os_val1 = os1;
    mo_global_reply.os_val2 = os2;
    return value;
}

// Now, in UTC.
time_vector utc_now() {
    time_vector now{};
    const time_t t = static_cast<time_t>(os_get_time_since_epoch());
    struct tm tm {};
    if (gmtime_r(&t, &tm) == nullptr) return now;
    now.year = static_cast<uint16_t>(tm.tm_year + 1900);
    now.month = static_cast<uint16_t>(tm.tm_mon + 1);
    now.day = static_cast<uint16_t>(tm.tm_mday);
    now.hour = static_cast<uint16_t>(tm.tm_hour);
    now.minute = static_cast<uint16_t>(tm.tm_min);
    now.second = static_cast<uint16_t>(tm.tm_sec);
    now.hundredths = 100;
    now.zoneexp = TRUE;
    now.valid = TRUE;
    return now;
}

// Fresh counters and the next run of path p after now.  The rule is
// copied: the path table may lie in a read-only image.
void start_result(const mo_monitor_path &p, const time_vector &now, mo_monitor_result *r) {
    *r = mo_monitor_result{};
    r->min_seconds = MO_NO_MINIMUM;
    he_recurrence rule = p.recurrence;
    time_vector next{};
    if (he_next_occurrence(&rule, &p.base, &now, &next) && he_encode_iso_8601(&r->next_string, &next)) {
        r->next = next;
        r->next.valid = TRUE;
    } else {
        r->next.valid = FALSE;
        r->next_string.length = 0;
    }
}

// ---- reading ----

// The next line of f (without its line feed, cut at 8192); false at the end.
bool read_line(FILE *f, std::string *line) {
    line->clear();
    int c = getc(f);
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = getc(f))
        if (line->size() < kLineLimit) line->push_back(static_cast<char>(c));
    return true;
}

// A decimal number filling the whole field, else fallback.
int32_t number(std::string_view field, int32_t fallback = 0) {
    int32_t v = 0;
    const char *end = field.data() + field.size();
    const auto [at, ec] = std::from_chars(field.data(), end, v);
    return ec == std::errc() && at == end && !field.empty() ? v : fallback;
}

// The fields of a line split at ";" (at most kFields; missing ones empty).
void split(std::string_view line, char separator, std::string_view *fields, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const size_t at = line.find(separator);
        fields[i] = line.substr(0, at);
        line = at == std::string_view::npos ? std::string_view() : line.substr(at + 1);
    }
}

// The path number of a name, 0 for a name no longer configured.
int32_t path_of(const mm_master_record *m, std::string_view name) {
    if (name.empty() || name.size() > SY_NAME_CAPACITY) return 0;
    vstring v;
    initstring(&v, name.data(), static_cast<int32_t>(name.size()));
    int32_t first = m->monitor_paths_size;
    if (sy_find(&v, m->monitor_names, m->monitor_paths_size, sy_oldsym, &first, m->monitor_paths_size) !=
        sy_success)
        return 0;
    return first >= 1 && first <= m->monitor_paths_use ? first : 0;
}

void take_line(const mm_master_record *m, std::string_view line, bool update, mo_monitor_result *results) {
    std::string_view f[kFields];
    split(line, ';', f, kFields);
    const int32_t p = path_of(m, f[0]);
    if (p == 0) return;
    mo_monitor_result &r = results[p - 1];
    r.sent = number(f[1]);
    r.outstanding = number(f[2]);
    r.completed = number(f[3]);
    r.expired = number(f[4]);
    r.completed_seconds = number(f[5]);
    r.failed_ = number(f[6]);
    r.bogus = number(f[7]);
    std::string_view bins[MO_MONITOR_BINS];
    split(f[8], ',', bins, MO_MONITOR_BINS);
    for (int i = 0; i < MO_MONITOR_BINS; ++i) r.completed_bins[i] = number(bins[i]);
    r.min_seconds = number(f[9], MO_NO_MINIMUM);
    r.max_seconds = number(f[10]);
    r.abandoned = number(f[11]);
    if (update) {
        // Held at the 32-bit limits rather than wrapped by a damaged line.
        const int64_t sum = int64_t(r.abandoned) + r.outstanding;
        r.abandoned = static_cast<int32_t>(sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : sum);
        r.outstanding = 0;
    }
}

// Opens the file by mode: 9, or the failure in mo_global_reply.
rp_replyval open_results(FILE **f, void **rab, int32_t mode, bool *fresh) {
    *fresh = false;
    if (mode == 2) {
        if (*f == nullptr) return reply(RP_FOPN, "cannot open circuitcheck results file (check file protection)");
        return RP_OK;
    }
    if (mode != 0 && mode != 1) return reply(RP_FCRT, "invalid circuitcheck results file open mode");
    vstring name;
    initstrings(&name, kResultsFile);
    int32_t e1 = 0, e2 = 0;
    const int32_t opened = os_open_file_crab(f, rab, &name, read_stream, 0, &e1, &e2);
    if (opened == 1 && *f != nullptr) return RP_OK;
    *f = nullptr;
    if (opened != 0 || mode == 1)
        return reply(RP_FOPN, "cannot open circuitcheck results file (check file protection)", e1, e2);
    initstrings(&name, kResultsFile);
    if (os_open_file_crab(f, rab, &name, create_stream, 0, &e1, &e2) != 1 || *f == nullptr) {
        *f = nullptr;
        return reply(RP_FCRT, "cannot create circuitcheck results file", e1, e2);
    }
    *fresh = true;
    return RP_OK;
}

// ---- writing ----

std::string name_of(const mm_master_record *m, int32_t p) {
    const sy_vstring &n = m->monitor_names[p - 1].un.name;
    return std::string(n.body, static_cast<size_t>(n.length > 0 ? n.length : 0));
}

std::string result_line(const mm_master_record *m, int32_t p, const mo_monitor_result &r) {
    std::string s = name_of(m, p);
    auto put = [&s](int32_t v, char after) {
        s += std::to_string(v);
        s += after;
    };
    s += ';';
    for (int32_t v : {r.sent, r.outstanding, r.completed, r.expired, r.completed_seconds, r.failed_, r.bogus})
        put(v, ';');
    for (int i = 0; i < MO_MONITOR_BINS; ++i) put(r.completed_bins[i], i + 1 < MO_MONITOR_BINS ? ',' : ';');
    for (int32_t v : {r.min_seconds, r.max_seconds, r.abandoned}) put(v, ';');
    if (r.next.valid && r.next_string.length > 0)
        s.append(r.next_string.body, static_cast<size_t>(r.next_string.length));
    s += ";\n";
    return s;
}

}  // namespace
}  // namespace vorl::monitor

using namespace vorl::monitor;

rp_replyval mo_read_results_file(FILE **results_file, void **results_file_rab, int32_t mo_read_only,
                                 mo_monitor_result **results) {
    const mm_master_record *m = mm_master_table;
    if (results_file == nullptr || results == nullptr || m == nullptr)
        return reply(RP_FCRT, "no circuitcheck paths or results to read into");
    const int32_t size = m->monitor_paths_size > 0 ? m->monitor_paths_size : 1;
    *results = static_cast<mo_monitor_result *>(calloc(static_cast<size_t>(size), sizeof(mo_monitor_result)));
    if (*results == nullptr) return reply(RP_FCRT, "no memory for the circuitcheck results");
    const time_vector now = utc_now();
    for (int32_t p = 0; p < m->monitor_paths_use; ++p) start_result(m->monitor_paths[p], now, &(*results)[p]);
    for (int32_t p = m->monitor_paths_use; p < size; ++p) (*results)[p].min_seconds = MO_NO_MINIMUM;
    void *rab = nullptr;
    bool fresh = false;
    if (const rp_replyval r = open_results(results_file, results_file_rab ? results_file_rab : &rab, mo_read_only,
                                           &fresh);
        r != RP_OK)
        return RP_FCRT;
    if (fresh) return RP_OK;
    std::string line;
    while (read_line(*results_file, &line)) take_line(m, line, mo_read_only == 0, *results);
    clearerr(*results_file);
    return RP_OK;
}

rp_replyval mo_write_results_file(FILE *results_file, void *results_file_rab, const mo_monitor_result *results) {
    const mm_master_record *m = mm_master_table;
    if (results_file == nullptr || results == nullptr || m == nullptr) return RP_FIO;
    if (fseek(results_file, 0, SEEK_SET) != 0) return RP_FIO;
    for (int32_t p = 1; p <= m->monitor_paths_use; ++p) {
        const std::string line = result_line(m, p, results[p - 1]);
        if (fwrite(line.data(), 1, line.size(), results_file) != line.size()) return RP_FIO;
    }
    if (fflush(results_file) != 0) return RP_FIO;
    const long end = ftell(results_file);
    if (end < 0 || ftruncate(fileno(results_file), static_cast<off_t>(end)) != 0) return RP_FIO;
    os_flush_file_crab(results_file, results_file_rab);
    return RP_OK;
}
