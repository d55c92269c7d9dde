// vacation_history.cc - the vacation notice history of a filter: whether a
// sender already had the current notice within the period, and the record
// of each notice sent.
//
// The history lies beside the filter file, named "%.*s-vnhf" after the
// filter's path (1 to 246 characters), mode 0600, one line per notice:
//
//   bytes 0..11   "(" the time, 10 digits, seconds since the epoch ")"
//   bytes 12..26  " [" the Adler-32 of the subject and the text, 10 digits "] <"
//   then          the envelope sender, ASCII letters in lower case, ">" LF
//
// The key of a line is its text from "[" to ">": checksum and sender.  A
// decision searches the mapped file without a lock (Boyer-Moore-Horspool,
// a skip entry per byte value); a key counts only where it ends a line
// and starts one at byte 13, so a sender holding another line's text is
// never taken for that line.  A found key whose line does not start with
// "(" digits ")" (13 bytes before it, within the file), whose time does
// not fit 32 bits or lies in the future makes the file invalid: it is
// deleted and the decision made again, once; a second invalid file (or a
// failed delete) gives -1.  An entry is expired when its time plus days
// times 86,400 seconds (32-bit arithmetic) is earlier than now.
//
// Writers hold the file's exclusive lock, bring the handle to the current
// file and search again: a key found there and not expired gives 1 (a
// concurrent decider recorded it first).  Before writing they check every
// whole line of the file against the format (a malformed line makes the
// file invalid, as above) and leave out a last line without its LF (the
// remains of an interrupted append).  A new key on an intact file is
// appended; otherwise the file is rewritten through the update copy: the
// lines from the first one younger than 30 days (the drop ignores longer
// periods), without the expired line of this key, then the new line.  The
// history is opened without following a symbolic link and only as a
// regular file (AF_NOFOLLOW); the clock is read after the file is mapped,
// so that no line a concurrent writer finished can lie in the future.  A
// history of up to 256 KiB is read rather than mapped: for small files a
// read costs less than setting up and tearing down a mapping.
// A sender holding CR, LF or NUL gets no notice and no line.
//
// Interface (vorl/sieve/vacation.h): notified_already, vacation_vnhf_delete;
// here: vnhf_search, vnhf_append, vnhf_update.
// Diagnostics (debug output): failures always ("error opening VNHF file: %s",
// "error moving to end of VNHF file: %s", "error writing to VNHF file: %s",
// "error closing VNHF file", "error beginning update to VNHF file: %s",
// "error writing to new VNHF file: %s", "error flushing VNHF file: %s",
// "error ending update to VNHF file: %s", "error closing new VNHF file: %s",
// "invalid format in VNHF file (%.*s)" with "    - deleting file", "VNHF
// filename too long (for %.*s)", "sender holds CR, LF or NUL, no vacation
// notice (%.*s)"); the steps at debug level 2 and above or when
// VORL_VAC_NOTICE_DEBUG is set, the details only with the variable.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "vorl/os/afile.h"
#include "vorl/sieve/vacation.h"
#include "vorl/util/debug.h"

namespace vorl::sieve {
namespace {

constexpr int32_t kPathMax = 246;
constexpr uint32_t kDaySeconds = 86400;
constexpr uint32_t kDropSeconds = 2592000;
constexpr size_t kKeyOffset = 13;   // the key starts after "(" time ") "
constexpr size_t kPrefixLength = 27; // "(" time ") [" checksum "] <"
constexpr size_t kNone = static_cast<size_t>(-1);
constexpr size_t kReadLimit = 256 * 1024;
constexpr int kSearchFlags = AF_READ | AF_CREATE | AF_MAPPABLE | AF_NOFOLLOW;
constexpr int kWriteFlags = AF_READ | AF_WRITE | AF_CREATE | AF_REOPEN | AF_MAPPABLE | AF_NOFOLLOW;

// Results of the locked part beside 0, 1 and -1.
constexpr int kInvalid = -3;

struct Trace {
    bool on;    // the steps
    bool extra; // the details
};

#define VNHF_SAY(cond, ...)                    \
    do {                                       \
        if (cond) debug_write_line(__VA_ARGS__); \
    } while (0)

unsigned hex32(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// The new line for a sender, with its time settable.
struct Candidate {
    std::string line; // the whole line, LF included
    uint32_t checksum = 0;

    void build(uint32_t now, uint32_t sum, const char *sender, size_t n) {
        checksum = sum;
        char head[kPrefixLength + 1];
        snprintf(head, sizeof head, "(%010lu) [%010lu] <", static_cast<unsigned long>(now),
                 static_cast<unsigned long>(sum));
        line.assign(head, kPrefixLength);
        for (size_t i = 0; i < n; ++i) {
            char c = sender[i];
            line += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        line += ">\n";
    }
    void set_time(uint32_t now) {
        char digits[11];
        snprintf(digits, sizeof digits, "%010lu", static_cast<unsigned long>(now));
        line.replace(1, 10, digits, 10);
    }
    // The key: from "[" to ">", without the LF.
    const char *key() const { return line.data() + kKeyOffset; }
    size_t key_length() const { return line.size() - kKeyOffset - 1; }
};

// What a search found.
struct Found {
    bool invalid = false;
    bool found = false;
    bool expired = false;
    size_t start = 0; // the found line
    size_t end = 0;   // one past its LF
};

uint32_t notice_checksum(const mm_vacation *vac) {
    uLong sum = adler32(0L, Z_NULL, 0);
    int32_t n = vac->stext.length;
    if (n > VSTRING_CAPACITY) n = VSTRING_CAPACITY;
    if (n > 0) sum = adler32(sum, reinterpret_cast<const Bytef *>(vac->stext.body), static_cast<uInt>(n));
    for (const bigvstringl *p = vac->atext; p != nullptr; p = p->link) {
        int32_t m = p->val.length;
        if (m > BIGVSTRING_CAPACITY) m = BIGVSTRING_CAPACITY;
        if (m > 0) sum = adler32(sum, reinterpret_cast<const Bytef *>(p->val.body), static_cast<uInt>(m));
    }
    return static_cast<uint32_t>(sum);
}

bool expired_for(uint32_t t, int32_t days, uint32_t now) {
    return static_cast<uint32_t>(t + static_cast<uint32_t>(days) * kDaySeconds) < now;
}

// Reads "(" digits ")" at text[at..limit); false when it is not that or the
// value does not fit 32 bits.
bool parse_time(const unsigned char *text, size_t at, size_t limit, uint32_t *value) {
    if (at >= limit || text[at] != '(') return false;
    uint32_t v = 0;
    size_t i = at + 1, digits = 0;
    for (; i < limit && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        uint32_t d = text[i] - '0';
        if (v > 429496729u || (v == 429496729u && d > 5)) return false;
        v = v * 10 + d;
    }
    if (digits == 0 || i >= limit || text[i] != ')') return false;
    *value = v;
    return true;
}

// Boyer-Moore-Horspool: the first occurrence of key[0..m) in text[from..n).
struct Horspool {
    uint32_t skip[256];
    const unsigned char *key;
    size_t m;

    Horspool(const char *k, size_t len) : key(reinterpret_cast<const unsigned char *>(k)), m(len) {
        for (uint32_t &s : skip) s = static_cast<uint32_t>(m);
        for (size_t i = 0; i + 1 < m; ++i) skip[key[i]] = static_cast<uint32_t>(m - 1 - i);
    }
    size_t find(const unsigned char *text, size_t n, size_t from) const {
        if (m == 0 || n < m || from > n - m) return kNone;
        const unsigned char last = key[m - 1];
        for (size_t i = from + m - 1; i < n; i += skip[text[i]]) {
            if (text[i] != last) continue;
            size_t j = m - 1, q = i;
            while (j > 0 && text[q - 1] == key[j - 1]) --q, --j;
            if (j == 0) return q;
        }
        return kNone;
    }
};

// Searches text[0..n) for the candidate's key at the place of a line's key.
Found scan(const unsigned char *text, size_t n, const Candidate &cand, int32_t days, uint32_t now,
           const Trace &tr) {
    Found f;
    if (n < cand.line.size()) return f;
    VNHF_SAY(tr.extra, "building skip table...\n");
    Horspool h(cand.key(), cand.key_length());
    VNHF_SAY(tr.extra, "doing boyer_moore search...\n");
    const size_t m = cand.key_length();
    for (size_t from = 0;;) {
        size_t p = h.find(text, n, from);
        if (p == kNone) break;
        from = p + 1;
        // The key must end its line: a key followed by more of a sender is
        // another sender's (and an unterminated last line is no entry).
        if (p + m >= n || text[p + m] != '\n') continue;
        // A line break within the 13 bytes before the key, or the start of
        // the file, leaves no room for the time: invalid.
        if (p < kKeyOffset || memchr(text + p - kKeyOffset, '\n', kKeyOffset) != nullptr) return f.invalid = true, f;
        size_t s = p - kKeyOffset;
        // Inside a longer line: part of a sender, not an entry.
        if (s > 0 && text[s - 1] != '\n') continue;
        uint32_t t = 0;
        if (!parse_time(text, s, p, &t) || t > now) return f.invalid = true, f;
        f.found = true;
        f.expired = expired_for(t, days, now);
        f.start = s;
        f.end = p + m + 1;
        break;
    }
    VNHF_SAY(tr.extra, f.found ? "entry found\n" : "entry not found\n");
    return f;
}

bool ten_digits(const unsigned char *p, uint64_t *value) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    *value = v;
    return true;
}

// True when every line of text[0..n) (each ended by its LF) is in the
// format with a time not later than now.
bool well_formed(const unsigned char *text, size_t n, uint32_t now) {
    for (size_t a = 0; a < n;) {
        const void *lf = memchr(text + a, '\n', n - a);
        if (lf == nullptr) return false;
        size_t e = static_cast<size_t>(static_cast<const unsigned char *>(lf) - text);
        const unsigned char *l = text + a;
        uint64_t t = 0, sum = 0;
        if (e - a < kPrefixLength + 1 || l[0] != '(' || !ten_digits(l + 1, &t) || memcmp(l + 11, ") [", 3) != 0 ||
            !ten_digits(l + 14, &sum) || memcmp(l + 24, "] <", 3) != 0 || text[e - 1] != '>')
            return false;
        if (t > now || sum > 0xFFFFFFFFu || (sum & 0xFFFF) >= 65521 || (sum >> 16) >= 65521) return false;
        for (size_t i = a + kPrefixLength; i + 1 < e; ++i)
            if (text[i] == '\r' || text[i] == '\0' || (text[i] >= 'A' && text[i] <= 'Z')) return false;
        a = e + 1;
    }
    return true;
}

// The end of the last whole line of text[0..n).
size_t whole_lines(const unsigned char *text, size_t n) {
    while (n > 0 && text[n - 1] != '\n') --n;
    return n;
}

// An open history handle and its mapped content; closed when it goes.
struct History {
    AFILE *af = nullptr;
    const unsigned char *text = nullptr;
    size_t size = 0;
    ~History() { afclose(&af); }

    std::unique_ptr<unsigned char[]> copy; // a small file's content, read instead of mapped

    // Maps the whole file (nothing for an empty one); a file of at most
    // kReadLimit bytes is read instead, which costs less than a mapping.
    // With opened set the status taken by the open is used (the search);
    // a writer that waited for the lock asks again.
    int map(bool opened = false) {
        off_t sz = af->st.st_size;
        if (!(opened && af->stat_valid) && afquery(af, &sz, nullptr) < 0) return -1;
        size = static_cast<size_t>(sz);
        text = nullptr;
        if (size == 0) return 0;
        if (size <= kReadLimit) {
            copy.reset(new unsigned char[size]);
            size_t got = 0;
            while (got < size) {
                ssize_t n = afread(af, copy.get() + got, size - got);
                if (n < 0) return -1;
                if (n == 0) break;
                got += static_cast<size_t>(n);
            }
            size = got;
            text = copy.get();
            return 0;
        }
        void *addr = nullptr;
        unsigned long len = 0;
        if (afmapread(af, 0, 0, &addr, &len) < 0) return -1;
        text = static_cast<const unsigned char *>(addr);
        return 0;
    }
};

void trace_map(const Trace &tr, const History &h) {
    if (!tr.extra) return;
    debug_write_line("open succeeded; map_start = 0x%08X, map_len = %d, map_end = 0x%08X\n", hex32(h.text),
                     static_cast<int>(h.size), hex32(h.text + h.size));
    debug_write_line("  first 12 chars of map: %.*s\n", static_cast<int>(h.size < 12 ? h.size : 12),
                     h.text ? reinterpret_cast<const char *>(h.text) : "");
}

uint32_t clock_now() { return static_cast<uint32_t>(time(nullptr)); }

// Searches the history without a lock, creating it empty when missing.
// Returns 0 (the result in *f) or -1; *now is read once the file is mapped.
int vnhf_search(const char *name, Candidate &cand, int32_t days, uint32_t *now, const Trace &tr, Found *f) {
    VNHF_SAY(tr.on, "opening VNHF file for searching...\n");
    History h;
    if (afopen(name, 0, kSearchFlags, &h.af) < 0 || h.map(true) < 0) {
        debug_write_line("error opening VNHF file: %s\n", strerror(errno));
        return -1;
    }
    trace_map(tr, h);
    *now = clock_now();
    cand.set_time(*now);
    VNHF_SAY(tr.extra, "time now is %d\n", static_cast<int>(*now));
    VNHF_SAY(tr.extra, "potential history file entry line is: %.*s\n", static_cast<int>(cand.line.size() - 1),
             cand.line.data());
    VNHF_SAY(tr.on, "searching for checksum/env_from combo in VNHF file...\n");
    *f = scan(h.text, h.size, cand, days, *now, tr);
    if (f->found) VNHF_SAY(tr.on, "found in VNHF file %s\n", f->expired ? "(expired)" : "");
    VNHF_SAY(tr.on, "closing VNHF file...\n");
    return 0;
}

// Appends the candidate at the end of the locked file; 0 or -1.
int vnhf_append(History &h, const Candidate &cand) {
    if (afseek(h.af, 0, SEEK_END, nullptr) < 0) {
        debug_write_line("error moving to end of VNHF file: %s\n", strerror(errno));
        return -1;
    }
    ssize_t n = afwrite(h.af, cand.line.data(), cand.line.size());
    if (n != static_cast<ssize_t>(cand.line.size())) {
        if (n >= 0) errno = ENOSPC;
        debug_write_line("error writing to VNHF file: %s\n", strerror(errno));
        return -1;
    }
    if (afclose(&h.af) < 0) {
        debug_write_line("error closing VNHF file\n");
        return -1;
    }
    return 0;
}

// Rewrites the locked file whole[0..end) as the lines younger than 30
// days, without the found line when it is expired, then the candidate.
// 0, -1, or kInvalid.
int vnhf_update(History &h, size_t end, const Found &f, const Candidate &cand, uint32_t now, const Trace &tr) {
    const unsigned char *text = h.text;
    VNHF_SAY(tr.on, "checking for expired entries...\n");
    size_t first = kNone;
    for (size_t a = 0; a < end;) {
        VNHF_SAY(tr.extra, "  line at 0x%08X starts with '%c'\n", hex32(text + a), text[a]);
        uint32_t t = 0;
        if (!parse_time(text, a, end, &t) || t > now) return kInvalid;
        if (static_cast<uint32_t>(t + kDropSeconds) > now) {
            first = a;
            break;
        }
        const void *lf = memchr(text + a, '\n', end - a);
        if (lf == nullptr) return kInvalid;
        a = static_cast<size_t>(static_cast<const unsigned char *>(lf) - text) + 1;
    }
    VNHF_SAY(tr.on, "done checking for expired entries, first_unexpired = 0x%08X\n",
             first == kNone ? 0u : hex32(text + first));
    VNHF_SAY(tr.on, "need to update VNHF file. found = %d, expired = %d, first_unexpired = 0x%08X\n",
             f.found ? 1 : 0, f.expired ? 1 : 0, first == kNone ? 0u : hex32(text + first));
    struct iovec iov[3];
    int count = 0;
    auto piece = [&](const void *p, size_t n) {
        if (n == 0) return;
        iov[count].iov_base = const_cast<void *>(p);
        iov[count].iov_len = n;
        ++count;
    };
    if (first != kNone) {
        VNHF_SAY(tr.on, "adding unexpired entries...\n");
        if (f.found && f.start >= first) {
            piece(text + first, f.start - first);
            piece(text + f.end, end - f.end);
        } else {
            piece(text + first, end - first);
        }
    }
    VNHF_SAY(tr.on, "adding new entry...\n");
    piece(cand.line.data(), cand.line.size());
    VNHF_SAY(tr.on, "writing out new file...\n");
    struct stat before = h.af->st;
    AFILE *newaf = nullptr;
    if (afupdateBegin(h.af, &newaf) < 0) {
        debug_write_line("error beginning update to VNHF file: %s\n", strerror(errno));
        return -1;
    }
    // The name was moved to another file without the lock (a delete): the
    // content read no longer belongs there.
    if (h.af->st.st_ino != before.st_ino || h.af->st.st_dev != before.st_dev) {
        afupdateCancel(h.af, &newaf);
        debug_write_line("error beginning update to VNHF file: %s\n", strerror(ESTALE));
        return -1;
    }
    ssize_t total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<ssize_t>(iov[i].iov_len);
    ssize_t n = afwritev(newaf, iov, count);
    if (n != total) {
        if (n >= 0) errno = ENOSPC;
        debug_write_line("error writing to new VNHF file: %s\n", strerror(errno));
        afupdateCancel(h.af, &newaf);
        return -1;
    }
    if (afsync(newaf) < 0) {
        debug_write_line("error flushing VNHF file: %s\n", strerror(errno));
        afupdateCancel(h.af, &newaf);
        return -1;
    }
    h.text = nullptr;
    if (afupdateEnd(&h.af, &newaf, 0) < 0) {
        debug_write_line("error ending update to VNHF file: %s\n", strerror(errno));
        afclose(&newaf);
        return -1;
    }
    if (afclose(&newaf) < 0) debug_write_line("error closing new VNHF file: %s\n", strerror(errno));
    return 0;
}

// The writer's part of a decision, under the exclusive lock: 0 recorded,
// 1 found there and not expired, -1 failure, kInvalid.
int vnhf_record(const char *name, Candidate &cand, int32_t days, const Trace &tr) {
    VNHF_SAY(tr.on, "opening VNHF file for updating...\n");
    History h;
    if (afopen(name, 0, kWriteFlags, &h.af) < 0 || aflock(h.af, AF_EXLOCK, 0, 0) < 0 ||
        afreopen(h.af, nullptr) < 0 || h.map() < 0) {
        debug_write_line("error opening VNHF file: %s\n", strerror(errno));
        return -1;
    }
    trace_map(tr, h);
    uint32_t now = clock_now();
    cand.set_time(now);
    VNHF_SAY(tr.on, "searching for checksum/env_from combo in VNHF file...\n");
    Found f = scan(h.text, h.size, cand, days, now, tr);
    if (f.invalid) return kInvalid;
    if (f.found && !f.expired) {
        VNHF_SAY(tr.on, "vacation notice already sent, VNHF file not updated\n");
        return 1;
    }
    size_t end = whole_lines(h.text, h.size);
    if (!well_formed(h.text, end, now)) return kInvalid;
    if (!f.found && end == h.size) return vnhf_append(h, cand);
    return vnhf_update(h, end, f, cand, now, tr);
}

// The length of the sender's text before its first CR, LF or NUL.
size_t clean_length(const char *s, size_t n) {
    size_t i = 0;
    while (i < n && s[i] != '\r' && s[i] != '\n' && s[i] != '\0') ++i;
    return i;
}

// The history file's name for a filter path; false when there is none.
bool history_name(const char *fspec, int32_t len, char (&name)[256]) {
    if (fspec == nullptr || len <= 0 || len > kPathMax) return false;
    snprintf(name, sizeof name, "%.*s-vnhf", static_cast<int>(len), fspec);
    return true;
}

int32_t decide(const char *from, size_t from_len, const char *name, const mm_vacation *vac, const Trace &tr) {
    const uint32_t sum = notice_checksum(vac);
    VNHF_SAY(tr.extra, "checksum is %u\n", static_cast<unsigned>(sum));
    Candidate cand;
    cand.build(clock_now(), sum, from, from_len);
    for (int round = 0;; ++round) {
        uint32_t now = 0;
        Found f;
        int rc;
        if (vnhf_search(name, cand, vac->days, &now, tr, &f) < 0) return -1;
        if (f.invalid) {
            rc = kInvalid;
        } else if (f.found && !f.expired) {
            VNHF_SAY(tr.on, "vacation notice already sent, VNHF file not updated\n");
            return 1;
        } else {
            VNHF_SAY(tr.on, f.found ? "old vacation notice has expired, updating VNHF file...\n"
                                    : "no vacation notice sent yet, appending to VNHF file...\n");
            rc = vnhf_record(name, cand, vac->days, tr);
        }
        if (rc != kInvalid) return rc;
        debug_write_line("invalid format in VNHF file (%s)\n", name);
        debug_write_line("    - deleting file\n");
        if (afdelete(name) < 0 && errno != ENOENT) return -1;
        if (round > 0) return -1;
    }
}

}  // namespace
}  // namespace vorl::sieve

using namespace vorl::sieve;

extern "C" {

VORL_API int32_t notified_already(const char *env_from, int32_t env_from_len, const char *sieve_fspec,
                                  int32_t sieve_fspec_len, const mm_vacation *vac_info, int32_t debug) {
    const bool extra = getenv("VORL_VAC_NOTICE_DEBUG") != nullptr;
    const Trace tr{debug >= 2 || extra, extra};
    const size_t from_len = env_from == nullptr || env_from_len < 0 ? 0 : static_cast<size_t>(env_from_len);
    const int fspec_shown = sieve_fspec == nullptr || sieve_fspec_len < 0 ? 0 : sieve_fspec_len;
    // A sender is shown only up to a line break, so that it cannot forge
    // debug lines.
    const size_t clean = env_from == nullptr ? 0 : clean_length(env_from, from_len);
    VNHF_SAY(tr.on, "notified_already called; env_from = %.*s, sieve_fspec = %.*s\n", static_cast<int>(clean),
             env_from ? env_from : "", fspec_shown, sieve_fspec ? sieve_fspec : "");
    int32_t status;
    char name[256];
    if (clean < from_len) {
        debug_write_line("sender holds CR, LF or NUL, no vacation notice (%.*s)\n", static_cast<int>(clean), env_from);
        status = 1;
    } else if (!history_name(sieve_fspec, sieve_fspec_len, name)) {
        debug_write_line("VNHF filename too long (for %.*s)\n", fspec_shown, sieve_fspec ? sieve_fspec : "");
        status = -2;
    } else if (vac_info == nullptr) {
        status = -1;
    } else {
        VNHF_SAY(tr.on, "VNHF file name is %s\n", name);
        status = decide(env_from ? env_from : "", from_len, name, vac_info, tr);
    }
    VNHF_SAY(tr.on, "notified_already returning, status = %d\n", static_cast<int>(status));
    return status;
}

VORL_API int32_t vacation_vnhf_delete(const vstring *sieve_fspec) {
    char name[256];
    if (sieve_fspec == nullptr || !history_name(sieve_fspec->body, sieve_fspec->length, name)) return 0;
    return afdelete(name) < 0 ? -1 : 0;
}

}  // extern "C"
