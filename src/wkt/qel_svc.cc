// qel_svc.cc - the name-service order: which sources the host lookup asks,
// in which order and with which status rules.
//
// qel_init_svc reads the name-service order file once per process (under
// the library's global lock: test, lock, test again).  Every source entry
// starts as the end mark 99 and the hosts order as files, then dns; a
// missing file keeps that.  Each line (at most 1024 characters) is
// cleaned: text from "#" on is dropped, letters are lowered, letters,
// digits, "_", "+" and ":" stay and every other run of characters becomes
// one blank, so that "[NOTFOUND=return]" reads as the two words notfound
// and return.  Words are letters, digits, "_" and "+", each optionally
// ending in ":".  A database name starts that database, emptying its
// entries (a known name whose lines are accepted but not kept empties
// nothing); a source word is appended to it, at most 16; a status word
// followed by an action word sets the status's bit on the last source
// appended when the action is not the status's default; a rule that
// follows a source not kept (an ignored or an unknown one) sets nothing.
// The database,
// source and status in force start afresh on every line.
//
// qel_getsvc returns the order (the default until the file was read).
//
// Interface (vorl/qel.h): qel_init_svc, qel_getsvc; (wkt/qel_internal.h)
// reset_svc_for_test.
// Diagnostics (standard error, the file's path as the first value):
// "init_svc:info:%s: unrecognized database \"%s\", ignoring entire line",
// "... source \"%s\" found without preceding database, ignoring",
// "... too many sources defined for database \"%s\" (>%d), ignoring \"%s\"",
// "... \"%s\" found without preceding database, ignoring",
// "... \"%s\" found without preceding source, ignoring",
// "... \"%s\" found without preceding action, ignoring",
// "... unrecognized \"hosts\" source \"%s\", ignoring".
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <string_view>

#include "os/fixed_paths.h"
#include "vorl/os/p_thread.h"
#include "vorl/qel.h"
#include "wkt/qel_internal.h"

namespace {

constexpr int kIgnoredDatabase = 19;
constexpr int kLineRoom = 1024;

struct Name {
    std::string_view word;
    int value;
};

// The databases by name; 19 stands for the names whose lines are read
// but not kept.
constexpr Name kDatabases[] = {
    {"aliases", 0},          {"auth", 1},         {"group", 2},          {"hosts", 3},
    {"netgroup", 4},         {"networks", 5},     {"passwd", 6},         {"protocols", 7},
    {"rpc", 8},              {"services", 9},     {"audit_user", 19},    {"auth_attr", 19},
    {"automount", 19},       {"bootparams", 19},  {"broadcastaddrs", 19}, {"ethers", 19},
    {"exec_attr", 19},       {"ipnodes", 19},     {"netmasks", 19},      {"printers", 19},
    {"prof_attr", 19},       {"project", 19},     {"publickey", 19},     {"sendmailvars", 19},
    {"shadow", 19},          {"user_attr", 19},
};

// The sources kept in an entry, and (value -1) those read but never kept.
constexpr Name kSources[] = {
    {"files", QEL_SRC_FILES}, {"local", QEL_SRC_FILES},     {"nis", QEL_SRC_NIS}, {"yp", QEL_SRC_NIS},
    {"dns", QEL_SRC_DNS},     {"bind", QEL_SRC_DNS},        {"nisplus", QEL_SRC_NISPLUS},
    {"nis+", QEL_SRC_NISPLUS}, {"compat", -1},              {"db", -1},           {"hesiod", -1},
    {"ldap", -1},             {"nds", -1},                  {"user", -1},         {"xfn", -1},
};

enum Status { kNoStatus, kSuccess, kNotFound, kTryAgain, kUnavail };

constexpr Name kStatuses[] = {
    {"success", kSuccess}, {"notfound", kNotFound}, {"tryagain", kTryAgain}, {"unavail", kUnavail}};

// Names of colon words that are passed over without a word.
constexpr std::string_view kSilentColonWords[] = {"passlenmin", "passlenmax", "softexp", "seclevel"};
constexpr std::string_view kSilentWords[] = {"bsd", "upgrade", "enhanced"};

int find(const Name *table, size_t count, std::string_view word) {
    for (size_t i = 0; i < count; i++)
        if (table[i].word == word) return table[i].value;
    return -2;
}

template <size_t N>
int find(const Name (&table)[N], std::string_view word) {
    return find(table, N, word);
}

template <size_t N>
bool listed(const std::string_view (&table)[N], std::string_view word) {
    for (std::string_view w : table)
        if (w == word) return true;
    return false;
}

const char *dbstr(int db) {
    static constexpr const char *kNames[] = {"aliases",  "(unknown)", "group",     "hosts", "netgroup",
                                             "networks", "passwd",    "protocols", "rpc",   "services"};
    return db >= 0 && db < 10 ? kNames[db] : "(unknown)";
}

constexpr svcinfo default_order() {
    svcinfo s{};
    for (auto &db : s.svcpath)
        for (auto &e : db) e = QEL_SRC_END;
    s.svcpath[QEL_DB_HOSTS][0] = QEL_SRC_FILES;
    s.svcpath[QEL_DB_HOSTS][1] = QEL_SRC_DNS;
    return s;
}

svcinfo order = default_order();
std::atomic<bool> order_read{false};

struct GlobalLock {
    GlobalLock() { p_thread_lock_global_np(); }
    ~GlobalLock() { p_thread_unlock_global_np(); }
};

bool keep_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == ':';
}

// The cleaned line: lowered, kept characters, one blank for every other run.
std::string clean(const char *line) {
    std::string out;
    for (const char *p = line; *p != '\0' && *p != '#'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (keep_char(c))
            out += static_cast<char>(c);
        else if (out.empty() || out.back() != ' ')
            out += ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

bool all_digits(std::string_view w) {
    if (w.empty()) return false;
    for (char c : w)
        if (c < '0' || c > '9') return false;
    return true;
}

// The walk over one line's words.
class LineReader {
  public:
    explicit LineReader(const char *path) : path_(path) {}

    void read(const std::string &line) {
        db_ = -1;
        last_ = -1;
        have_source_ = false;
        status_ = kNoStatus;
        size_t pos = 0;
        while (pos < line.size()) {
            if (line[pos] == ' ') {
                pos++;
                continue;
            }
            size_t end = pos;
            while (end < line.size() && line[end] != ' ' && line[end] != ':') end++;
            const bool colon = end < line.size() && line[end] == ':';
            const std::string_view word(line.data() + pos, end - pos);
            pos = colon ? end + 1 : end;
            if (!take(word, colon)) return;
        }
    }

  private:
    // One message on standard error, the file's path first.
    template <class... Args>
    void info(const char *format, Args... args) {
        fprintf(stderr, format, path_, args...);
    }

    // Takes one word; false when the rest of the line is to be ignored.
    bool take(std::string_view word, bool colon) {
        const std::string w(word);
        const int db = find(kDatabases, word);
        if (db >= 0) return start_database(db);
        if (colon) {
            if (listed(kSilentColonWords, word)) {
                db_ = -1;
                return true;
            }
            info("init_svc:info:%s: unrecognized database \"%s\", ignoring entire line\n", w.c_str());
            return false;
        }
        const int source = find(kSources, word);
        if (source != -2) return add_source(source, w);
        const int status = find(kStatuses, word);
        if (status != -2) return note_status(static_cast<Status>(status), w);
        if (word == "return" || word == "continue") return apply_action(word == "return", w);
        if (listed(kSilentWords, word) || all_digits(word)) return true;
        if (db_ == QEL_DB_HOSTS) info("init_svc:info:%s: unrecognized \"hosts\" source \"%s\", ignoring\n", w.c_str());
        last_ = -1;  // a rule after it is its own, not the kept source's before it
        return true;
    }

    bool start_database(int db) {
        db_ = db;
        if (db != kIgnoredDatabase)
            for (auto &e : order.svcpath[db]) e = QEL_SRC_END;
        count_ = 0;
        last_ = -1;
        have_source_ = false;
        status_ = kNoStatus;
        return true;
    }

    bool add_source(int source, const std::string &w) {
        if (db_ < 0) {
            info("init_svc:info:%s: source \"%s\" found without preceding database, ignoring\n", w.c_str());
            return true;
        }
        have_source_ = true;
        status_ = kNoStatus;
        last_ = -1;
        if (db_ == kIgnoredDatabase || source < 0) return true;
        if (count_ >= QEL_SVC_SOURCES) {
            info("init_svc:info:%s: too many sources defined for database \"%s\" (>%d), ignoring \"%s\"\n",
                 dbstr(db_), QEL_SVC_SOURCES, w.c_str());
            return true;
        }
        last_ = count_;
        order.svcpath[db_][count_++] = static_cast<uint32_t>(source);
        return true;
    }

    // The database and source a status or action word needs.
    bool placed(const std::string &w) {
        if (db_ < 0) {
            info("init_svc:info:%s: \"%s\" found without preceding database, ignoring\n", w.c_str());
            return false;
        }
        if (!have_source_) {
            info("init_svc:info:%s: \"%s\" found without preceding source, ignoring\n", w.c_str());
            return false;
        }
        return true;
    }

    bool note_status(Status status, const std::string &w) {
        if (placed(w)) status_ = status;
        return true;
    }

    bool apply_action(bool ret, const std::string &w) {
        if (!placed(w)) return true;
        if (status_ == kNoStatus) {
            info("init_svc:info:%s: \"%s\" found without preceding action, ignoring\n", w.c_str());
            return true;
        }
        uint32_t bit = 0;
        if (status_ == kSuccess && !ret) bit = QEL_SUCCESS_CONTINUE;
        if (status_ == kUnavail && ret) bit = QEL_UNAVAIL_RETURN;
        if (status_ == kNotFound && ret) bit = QEL_NOTFOUND_RETURN;
        if (status_ == kTryAgain && ret) bit = QEL_TRYAGAIN_RETURN;
        if (last_ >= 0) order.svcpath[db_][last_] |= bit;
        status_ = kNoStatus;
        return true;
    }

    const char *path_;
    int db_ = -1;
    int count_ = 0;
    int last_ = -1;  // the entry of the last source appended on this database
    bool have_source_ = false;
    Status status_ = kNoStatus;
};

void read_order() {
    order = default_order();
    const char *path = vorl::os::fixed_path(vorl::os::FixedPath::nsswitch_file);
    FILE *f = fopen(path, "r");
    if (f == nullptr) return;
    LineReader reader(path);
    char line[kLineRoom + 1];
    while (fgets(line, sizeof line, f) != nullptr) reader.read(clean(line));
    fclose(f);
}

}  // namespace

int qel_init_svc(void) {
    if (order_read.load(std::memory_order_acquire)) return 0;
    GlobalLock lock;
    if (!order_read.load(std::memory_order_relaxed)) {
        read_order();
        order_read.store(true, std::memory_order_release);
    }
    return 0;
}

const struct svcinfo *qel_getsvc(void) { return &order; }

namespace vorl::wkt {

void reset_svc_for_test() {
    GlobalLock lock;
    order = default_order();
    order_read.store(false);
}

}  // namespace vorl::wkt
