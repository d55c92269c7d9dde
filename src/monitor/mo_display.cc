// mo_display.cc - the circuit check's results as display lines, one line
// a call.
//
// State 0 gives the heading: the eight completion-time limits of
// monitor_completed in whole minutes, each right-aligned in 6 characters,
// ending a line of 80.  State s from 1 stands for path (s - 1) / 9 + 1 and
// line kind (s - 1) mod 9: the name (with flags bit 1 " (destination)"),
// then labelled lines of 14-character labels: Sent; Outstanding when
// above 0; Completed with the bins from column 32 (6 characters each, a
// zero bin blank, trailing blanks removed); Min/Ave/Max in minutes when a
// message completed ("*" for a missing minimum or maximum); Obsolete,
// Abandoned, Failed and Expired when above 0.  A kind whose condition
// fails is passed over in the same call; the call after the last line
// leaves line empty and *state 0.
//
// Interface (vorl/monitor/circuit_check.h): mo_display_results.
// Diagnostics: none.
#include <cstdio>
#include <string>

#include "vorl/config/circuit.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/monitor/circuit_check.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

namespace vorl::monitor {
namespace {

constexpr size_t kLineWidth = 80;
constexpr size_t kBinColumn = 32;
constexpr int32_t kKinds = 9;

std::string right6(int32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%6d", v);
    return b;
}

void set_line(bigvstring *line, const std::string &s) {
    const size_t n = s.size() < BIGVSTRING_CAPACITY ? s.size() : BIGVSTRING_CAPACITY;
    biginitstring(line, s.data(), static_cast<int32_t>(n));
}

std::string heading(const mm_master_record *m) {
    std::string bins;
    for (int i = 0; i < MO_MONITOR_BINS; ++i) bins += right6(m->monitor_completed[i] / 60);
    return std::string(kLineWidth - bins.size(), ' ') + bins;
}

std::string name_line(const mm_master_record *m, int32_t p, int32_t flags) {
    const sy_vstring &n = m->monitor_names[p - 1].un.name;
    std::string s(n.body, static_cast<size_t>(n.length > 0 ? n.length : 0));
    if (flags & 1) {
        vstring destination;
        mm_get_pool_string(&destination, m->monitor_paths[p - 1].destination_address);
        s += " (" + std::string(destination.body, static_cast<size_t>(destination.length)) + ")";
    }
    return s;
}

std::string completed_line(const mo_monitor_result &r) {
    std::string s = " Completed    " + std::to_string(r.completed);
    if (s.size() < kBinColumn) s.resize(kBinColumn, ' ');
    for (int i = 0; i < MO_MONITOR_BINS; ++i)
        s += r.completed_bins[i] == 0 ? std::string(6, ' ') : right6(r.completed_bins[i]);
    const size_t end = s.find_last_not_of(' ');
    s.resize(end == std::string::npos ? 0 : end + 1);
    return s;
}

void cat_minutes(bigvstring *line, double minutes) { bigcatreal(line, &minutes, 6, 3, 8); }

void minimum_line(const mo_monitor_result &r, bigvstring *line) {
    set_line(line, " Min/Ave/Max  ");
    if (r.min_seconds == MO_NO_MINIMUM) bigcatvstrings(line, "*");
    else cat_minutes(line, r.min_seconds / 60.0);
    bigcatvstrings(line, "/");
    cat_minutes(line, double(r.completed_seconds) / r.completed / 60.0);
    bigcatvstrings(line, "/");
    if (r.max_seconds > 0) cat_minutes(line, r.max_seconds / 60.0);
    else bigcatvstrings(line, "*");
}

// The labelled count lines that show only when their count is above 0
// (Sent always shows).
struct count_kind {
    int32_t kind;
    const char *label;
    int32_t mo_monitor_result::*count;
    bool always;
};

constexpr count_kind kCounts[] = {
    {1, " Sent         ", &mo_monitor_result::sent, true},
    {2, " Outstanding  ", &mo_monitor_result::outstanding, false},
    {5, " Obsolete     ", &mo_monitor_result::bogus, false},
    {6, " Abandoned    ", &mo_monitor_result::abandoned, false},
    {7, " Failed       ", &mo_monitor_result::failed_, false},
    {8, " Expired      ", &mo_monitor_result::expired, false},
};

// Line kind k of path p into line; false when its condition fails.
bool kind_line(const mm_master_record *m, const mo_monitor_result &r, int32_t p, int32_t k, int32_t flags,
               bigvstring *line) {
    if (k == 0) {
        set_line(line, name_line(m, p, flags));
        return true;
    }
    if (k == 3) {
        set_line(line, completed_line(r));
        return true;
    }
    if (k == 4) {
        if (r.completed < 1) return false;
        minimum_line(r, line);
        return true;
    }
    for (const count_kind &c : kCounts) {
        if (c.kind != k) continue;
        if (!c.always && r.*c.count < 1) return false;
        set_line(line, std::string(c.label) + std::to_string(r.*c.count));
        return true;
    }
    return false;
}

}  // namespace
}  // namespace vorl::monitor

using namespace vorl::monitor;

void mo_display_results(const mo_monitor_result *results, int32_t flags, int32_t *state, bigvstring *line) {
    const mm_master_record *m = mm_master_table;
    line->length = 0;
    line->body[0] = '\0';
    if (m == nullptr || state == nullptr || *state < 0) {
        if (state != nullptr) *state = 0;
        return;
    }
    if (*state == 0) {
        set_line(line, heading(m));
        *state = 1;
        return;
    }
    for (int32_t s = *state;; ++s) {
        const int32_t p = (s - 1) / kKinds + 1;
        if (p > m->monitor_paths_use || results == nullptr) break;
        if (kind_line(m, results[p - 1], p, (s - 1) % kKinds, flags, line)) {
            *state = s + 1;
            return;
        }
    }
    line->length = 0;
    line->body[0] = '\0';
    *state = 0;
}
