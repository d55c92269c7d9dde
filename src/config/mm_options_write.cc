// mm_options_write.cc - writing a master record back as an option file.
//
// Interface (option_file.h): mm_write_options_file, mm_output_options_file.
//
// mm_write_options_file writes one NAME=value line per option in the
// writer's own order (kWriterLines below), each under its own condition,
// followed by the sixteen table sizes computed from what the configuration
// uses.  The field of each option and its kind come from the vocabulary
// (kOptionFields), so the binding of a name to a field lives in one place.
// Booleans are 0 or 1, reals "% .5E", bin lists comma-separated, the
// comment characters as ascending codes.  An option is left out only when
// leaving it out reads back as the same value; the magic numbers, MM_MBC,
// MM_MBF, VSCAN_OPTIONS, a negative SUPPRESS_CONTENT_DISP or
// VACATION_NOTICE_FORMAT and the six LDAP attribute lists (rebuilt from
// ldap_hash and ldap_reference, right after LDAP_TLS_MODE) are therefore
// written whenever the reader would otherwise take another value.  The
// lines go out through the option-file text writer (write_options), so a
// text holding "&/" or ending in a backslash reads back as it stands.
// LDAP_PASSWORD is written as it was read and never traced.
//
// mm_output_options_file writes a whole option file under a logical name:
// the name is translated, the text goes to NAME.NEW (created with an
// exclusive lock, given the mode of the file it replaces or 0600), is
// flushed to disk and renamed over NAME, and the directory is flushed so
// that the rename cannot be undone by a crash.  A file that cannot be
// created, written, flushed or renamed, or a directory that cannot be
// flushed, writes "Error opening option file for output" to the debug
// output, removes the .NEW file it made (when it is still there) and
// takes the library's fatal error exit: the old file is never replaced by
// a cut one, and a replacement not known to be on disk is never reported
// as done.
// mm_write_options_file reports nothing; write errors show on the stream.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "afile/afile_internal.h"
#include "config/config_internal.h"
#include "os/fatal_exit.h"
#include "util/charset.h"
#include "util/vstring_impl.h"
#include "vorl/config/option_file.h"
#include "vorl/os/environ.h"
#include "vorl/os/environment.h"
#include "vorl/os/files.h"
#include "vorl/os/tailor.h"
#include "vorl/util/debug.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace vorl::config {
namespace {

// ---- the lines and their conditions ----

// When a line is written.
enum class When {
    always,
    not_empty,      // a text that is not empty
    given,          // a text whose length is 0 or more
    not_zero,       // a number other than 0
    not_value,      // a number other than `value`
    zero,           // a number that is 0
    not_twice_deq,  // LOG_ALQ unless it is twice LOG_DEQ
};

// How a value is written, beyond what the option's kind says.
enum class Form { by_kind, number, text, char_code, filter_discard, ldap_lists };

struct WriterLine {
    const char *name;
    When when = When::always;
    int32_t value = 0;
    Form form = Form::by_kind;
};

constexpr WriterLine kWriterLines[] = {
    {"RECEIVED_DOMAIN", When::not_empty},
    {"RECEIVED_VERSION", When::not_empty},
    {"ID_DOMAIN", When::not_empty},
    {"RETURN_ADDRESS"},
    {"RETURN_PERSONAL"},
    {"VSCAN_CALL", When::not_empty},
    {"VSCAN_OPTIONS"},  // 0 or less reads back as 1
    {"SUPPRESS_CONTENT_DISP", When::not_zero},
    {"VACATION_NOTICE_FORMAT", When::not_zero},
    {"MISSING_ADDRESS"},
    {"RETURN_ENVELOPE"},
    {"MISSING_RECIPIENT_POLICY"},
    {"LINES_TO_RETURN"},
    {"HISTORY_TO_RETURN"},
    {"MAX_INTERNAL_BLOCKS"},
    {"DISABLE_DELIVERY_RECEIPT"},
    {"DELIVERY_RECEIPT_ON"},
    {"DELIVERY_RECEIPT_OFF"},
    {"READ_RECEIPT_ON"},
    {"READ_RECEIPT_OFF"},
    {"DIGEST_ON"},
    {"MAIL_OFF"},
    {"LDAP_HOST", When::given},  // a negative length: the local host name start-up put in
    {"LDAP_PORT"},
    {"LDAP_TIMEOUT"},
    {"LDAP_USERNAME", When::given},
    {"LDAP_PASSWORD", When::given},
    {"LDAP_TLS_MODE"},
    {"LDAP_LIST_URL", When::always, 0, Form::ldap_lists},
    {"LDAP_LIST_DN", When::always, 0, Form::ldap_lists},
    {"LDAP_LIST_RFC822", When::always, 0, Form::ldap_lists},
    {"LDAP_ADD_HEADER", When::always, 0, Form::ldap_lists},
    {"LDAP_REMOVE_HEADER", When::always, 0, Form::ldap_lists},
    {"LDAP_DELIVERY_OPTION", When::always, 0, Form::ldap_lists},
    {"SNDOPR_PRIORITY", When::not_value, 5},
    {"FORM_NAMES"},
    {"RETURN_UNITS"},
    {"RETURN_DELTA", When::always, 0, Form::text},
    {"RETURN_DELIVERY_HISTORY"},
    {"RETURN_DEBUG"},
    {"POST_DEBUG"},
    {"DEQUEUE_DEBUG"},
    {"OS_DEBUG"},
    {"MM_DEBUG"},
    {"SYMBIONT_DEBUG"},
    {"AP_DEBUG"},
    {"SEPARATE_CONNECTION_LOG"},
    {"LOG_SNDOPR"},
    {"LOG_MESSAGE_ID"},
    {"LOG_SENSITIVITY"},
    {"LOG_FILENAME"},
    {"LOG_NOTARY"},
    {"LOG_USERNAME"},
    {"LOG_FORMAT"},
    {"LOG_LOCAL"},
    {"LOG_CONNECTION"},
    {"LOG_DEQ", When::always, 0, Form::number},
    {"LOG_ALQ", When::not_twice_deq},
    {"MM_MBC"},  // 0 reads back as 4
    {"MM_MBF"},  // 0 reads back as 16
    {"LOG_DEBUG"},
    {"LOG_NODE"},
    {"LOG_PROCESS"},
    {"LOG_HEADER"},
    {"LOG_STATISTICS"},
    {"LOG_CONNECTIONS_SYSLOG"},
    {"LOG_MESSAGES_SYSLOG"},
    {"LOG_SIZE_BINS"},
    {"LOG_DELAY_BINS"},
    {"CIRCUITCHECK_COMPLETED_BINS"},
    {"FSYNC", When::zero},
    {"DEQUEUE_MAP"},
    {"SAFE_TCL_MODE"},
    {"MP_SIGNED_MODE"},
    {"COMMENT_CHARS"},
    {"NOTARY_QUOTE", When::not_value, 37},
    {"ALIAS_CASE"},
    {"ALIAS_DOMAINS"},
    {"MAILCRIB_CASE"},
    {"ALIAS_MAGIC", When::not_value, 98764321},  // 4321 is a value like any other
    {"ALIAS_URL0", When::not_empty},
    {"ALIAS_URL1", When::not_empty},
    {"ALIAS_URL2", When::not_empty},
    {"ALIAS_URL3", When::not_empty},
    {"REVERSE_URL", When::not_empty},
    {"CACHE_MAGIC", When::not_value, 87654321},
    {"FILTER_DISCARD", When::always, 0, Form::filter_discard},
    {"HELD_SNDOPR"},
    {"USER_CASE"},
    {"USE_MAIL_DELIVERY"},
    {"MAIL_DELIVERY_FILENAME"},
    {"SUBADDRESS_CHAR", When::always, 0, Form::char_code},
    {"LOCAL_FORMAT_RESTRICTIONS"},
    {"LOCAL_QUOTA_CHECKS"},
    {"NAME_TABLE_NAME", When::not_empty},
    {"USE_ALIAS_DATABASE"},
    {"USE_DOMAIN_DATABASE"},
    {"USE_REVERSE_DATABASE"},
    {"USE_ORIG_RETURN"},
    {"INCLUDE_CONNECTIONINFO"},
    {"ACCESS_ORCPT"},
    {"USE_FORWARD_DATABASE"},
    {"USE_PERSONAL_ALIASES"},
    {"USE_ERRORS_TO"},
    {"USE_WARNINGS_TO"},
    {"USE_PRECEDENCE"},
    {"REVERSE_ENVELOPE"},
    {"EXPROUTE_FORWARD"},
    {"IMPROUTE_FORWARD"},
    {"BLOCK_SIZE"},
    {"BUFFER_SIZE"},
    {"MAX_HEADER_BLOCK_USE"},
    {"MAX_HEADER_LINE_USE"},
    {"MAX_LOCAL_RECEIVED_LINES"},
    {"MAX_RECEIVED_LINES"},
    {"MAX_X400_RECEIVED_LINES"},
    {"MAX_MR_RECEIVED_LINES"},
    {"MAX_TOTAL_RECEIVED_LINES"},
    {"MAX_ALIAS_LEVELS"},
    {"MAX_INLINE_DIR_LEVELS"},
    {"MAX_MIME_LEVELS"},
    {"MAX_MIME_PARTS"},
    {"MAX_URLS", When::always, 0, Form::number},
    {"MAX_REDIRECTS"},
    {"MAX_FILEINTOS"},
    {"MAX_LIST_SIZE"},
    {"ACCESS_ERRORS", When::always, 0, Form::number},
    {"DIS_NESTING"},
    {"EXPANDABLE_DEFAULT"},
    {"LINE_LIMIT"},
    {"BLOCK_LIMIT"},
    {"HEADER_LIMIT"},
    {"URGENT_BLOCK_LIMIT"},
    {"NORMAL_BLOCK_LIMIT"},
    {"NON_URGENT_BLOCK_LIMIT"},
    {"SECOND_CLASS_BLOCK_LIMIT", When::always, 0, Form::number},
    {"BOUNCE_BLOCK_LIMIT"},
    {"CONTENT_RETURN_BLOCK_LIMIT"},
    {"ORIGINAL_CHANNEL_PROBE"},
};

// After the table sizes.
constexpr WriterLine kTailLines[] = {
    {"DEFRAGMENT_HOST", When::not_empty},
};

// The LDAP attribute lists by role, in role order.
constexpr const char *kLdapListNames[] = {"LDAP_LIST_URL",   "LDAP_LIST_DN",       "LDAP_LIST_RFC822",
                                          "LDAP_ADD_HEADER", "LDAP_REMOVE_HEADER", "LDAP_DELIVERY_OPTION"};
constexpr int32_t kLdapRoles = 6;

// ---- the table sizes ----

// Where the use count of a size comes from.
enum class UseOf { host, alias, domain, map_names, record };

// One size: headroom x a + b x use, then `plus`.
struct SizeLine {
    const char *name;
    int32_t headroom;
    int32_t plus;
    UseOf use_of;
    int32_t mm_master_record::*use = nullptr;
};

const SizeLine kSizeLines[] = {
    {"HOST_HASH_SIZE", 10, 0, UseOf::host},
    {"ALIAS_HASH_SIZE", 20, 0, UseOf::alias},
    {"DOMAIN_HASH_SIZE", 20, 0, UseOf::domain},
    {"LDAP_HASH_SIZE", 5, 0, UseOf::record, &mm_master_record::ldap_hash_use},
    {"CHANNEL_TABLE_SIZE", 5, 0, UseOf::record, &mm_master_record::channel_table_use},
    {"ALIAS_MEMBER_SIZE", 40, 0, UseOf::record, &mm_master_record::alias_member_use},
    {"MAP_NAMES_SIZE", 2, 0, UseOf::map_names},
    {"CONVERSION_SIZE", 2, 0, UseOf::record, &mm_master_record::conversion_use},
    {"PERSONAL_CONVERSION_SIZE", 2, 0, UseOf::record, &mm_master_record::personal_conversion_use},
    {"FRUITS_SIZE", 2, 0, UseOf::record, &mm_master_record::fruits_use},
    {"CIRCUITCHECK_PATHS_SIZE", 2, 0, UseOf::record, &mm_master_record::monitor_paths_use},
    {"STRING_POOL_SIZE", 0, 1000, UseOf::record, &mm_master_record::string_pool_use},
    {"PERSONAL_STRING_POOL_SIZE", 1000, 0, UseOf::record, &mm_master_record::personal_string_pool_use},
    {"WILD_POOL_SIZE", 100, 0, UseOf::record, &mm_master_record::wild_pool_use},
    {"PERSONAL_WILD_POOL_SIZE", 100, 0, UseOf::record, &mm_master_record::personal_wild_pool_use},
    {"FILE_MEMBER_SIZE", 0, 4, UseOf::record, &mm_master_record::file_member_use},
};

// The use counts that the record does not hold.
struct UseCounts {
    int32_t host, alias, domain, map_names;
};

// headroom x a + b x use, rounded toward zero, plus `plus`; held to 32 bits.
int64_t size_value(const SizeLine &s, int32_t use, bool growth) {
    const double a = growth ? 1.0 : 0.0;
    const double b = growth ? 1.4 : 1.0;
    const double v = std::trunc(s.headroom * a + b * use) + s.plus;
    return static_cast<int64_t>(std::clamp(v, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
}

int32_t use_of(const SizeLine &s, const mm_master_record *m, const UseCounts &u) {
    switch (s.use_of) {
        case UseOf::host: return u.host;
        case UseOf::alias: return u.alias;
        case UseOf::domain: return u.domain;
        case UseOf::map_names: return u.map_names;
        case UseOf::record: break;
    }
    return m->*(s.use);
}

// ---- values as text ----

std::string number(int64_t v) { return std::to_string(v); }

std::string real_text(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "% .5E", v);
    return buffer;
}

std::string text_value(const vstring &v) { return std::string(v.body, static_cast<size_t>(text_length(v))); }

template <class T>
std::string joined(const T *values, int32_t count) {
    std::string out;
    for (int32_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += number(values[i]);
    }
    return out;
}

std::string char_codes(const charset &set) {
    std::string out;
    for (int c = 0; c < 256; ++c) {
        if (!charset_has(&set, static_cast<unsigned char>(c))) continue;
        if (!out.empty()) out += ',';
        out += number(c);
    }
    return out;
}

// The attribute names of each role, joined by commas in entry order.
std::vector<std::string> ldap_lists(const mm_master_record *m) {
    std::vector<std::string> lists(kLdapRoles);
    if (m->ldap_hash == nullptr || m->ldap_reference == nullptr) return lists;
    std::vector<std::pair<int32_t, std::string>> names;
    int32_t bucket = 0, entry = 0;
    vstring name;
    while (sy_get(m->ldap_hash, m->ldap_hash_size, &bucket, &entry, &name))
        if (entry >= 1 && entry < m->ldap_hash_size) names.emplace_back(entry, text_value(name));
    std::sort(names.begin(), names.end());
    for (const auto &[n, text] : names) {
        const int32_t role = m->ldap_reference[n - 1];
        if (role < 0 || role >= kLdapRoles) continue;
        if (!lists[role].empty()) lists[role] += ',';
        lists[role] += text;
    }
    return lists;
}

int32_t ldap_role(std::string_view name) {
    for (int32_t r = 0; r < kLdapRoles; ++r)
        if (name == kLdapListNames[r]) return r;
    return -1;
}

// The value of an option as its kind stores it.
std::string value_by_kind(const mm_master_record *m, const option_field &f) {
    switch (f.kind) {
        case option_kind::BOOL: return *field_of<boolean>(m, f) != 0 ? "1" : "0";
        case option_kind::TEXT:
        case option_kind::TEXTDEF:
        case option_kind::TEXTEMPTY:
        case option_kind::TEXTNUL: return text_value(*field_of<vstring>(m, f));
        case option_kind::REAL: return real_text(*field_of<double>(m, f));
        case option_kind::LIST: return joined(field_of<int32_t>(m, f), static_cast<int32_t>(f.high));
        case option_kind::CHARS: return char_codes(*field_of<charset>(m, f));
        default: return number(*field_of<int32_t>(m, f));
    }
}

// ---- writing ----

// The lines of one file, in order, written at the end by the option-file
// text writer.
class OptionLines {
  public:
    OptionLines() = default;
    OptionLines(const OptionLines &) = delete;
    OptionLines &operator=(const OptionLines &) = delete;
    ~OptionLines() { dispose_options(&list_); }

    void add(std::string_view name, std::string_view value) {
        vstring opt;
        initstring(&opt, name.data(), static_cast<int32_t>(name.size()));
        opt.length = -opt.length;  // appended behind the lines before
        bigvstring val;
        biginitstring(&val, value.data(), static_cast<int32_t>(value.size()));
        put_option_bigstring(&list_, &opt, &val, nullptr);
    }
    void write(FILE *f) const { write_options(f, list_); }

  private:
    option *list_ = nullptr;
};

bool wanted(const WriterLine &line, const mm_master_record *m, const option_field &f) {
    switch (line.when) {
        case When::always: return true;
        case When::not_empty: return field_of<vstring>(m, f)->length > 0;
        case When::given: return field_of<vstring>(m, f)->length >= 0;
        case When::not_zero: return *field_of<int32_t>(m, f) != 0;
        case When::not_value: return *field_of<int32_t>(m, f) != line.value;
        case When::zero: return *field_of<int32_t>(m, f) == 0;
        case When::not_twice_deq: return static_cast<int64_t>(m->log_alq) != 2 * static_cast<int64_t>(m->log_deq);
    }
    return true;
}

std::string value_of(const WriterLine &line, const mm_master_record *m, const option_field &f,
                     const std::vector<std::string> &lists) {
    switch (line.form) {
        case Form::by_kind: return value_by_kind(m, f);
        case Form::number: return number(*field_of<int32_t>(m, f));
        case Form::text: return text_value(*field_of<vstring>(m, f));
        case Form::char_code: return number(static_cast<unsigned char>(field_of<char>(m, f)[0]));
        case Form::filter_discard:
            return m->sieve_discard == 1 ? "1" : m->discard_nocache != 0 ? "3" : "2";
        case Form::ldap_lists: return lists[static_cast<size_t>(ldap_role(line.name))];
    }
    return {};
}

void collect_options(OptionLines &out, const mm_master_record *m, std::span<const WriterLine> table) {
    const std::vector<std::string> lists = ldap_lists(m);
    for (const WriterLine &line : table) {
        const option_field *f = find_option_field(line.name);
        if (f == nullptr || !wanted(line, m, *f)) continue;
        out.add(line.name, value_of(line, m, *f, lists));
    }
}

void collect_sizes(OptionLines &out, const mm_master_record *m, const UseCounts &u, bool growth) {
    for (const SizeLine &s : kSizeLines) out.add(s.name, number(size_value(s, use_of(s, m, u), growth)));
}

// ---- the whole file ----

constexpr int32_t kMostPath = 251;
constexpr std::string_view kNewSuffix = ".NEW";
constexpr mode_t kNewFileMode = 0600;

std::string translated_name(const vstring *name) {
    if (name == nullptr || text_length(*name) == 0) return {};
    os_init_startup();
    vstring value;
    resolve(&value, name, !os_environment_trusted() || os_environment.process_privileges != 0, FALSE);
    return text_value(value);
}

// The failure exit: the message, the .NEW file removed when it is ours
// (an empty path once it was renamed: the name may be another writer's).
[[noreturn]] void output_failed(FILE *f, const std::string &new_path) {
    debug_write_line("Error opening option file for output\n");
    if (f != nullptr) {
        os_close_file(f);
        if (!new_path.empty()) unlink(new_path.c_str());
    }
    vorl::os::fatal_exit(1);
}

// Gives the new file the owner and mode of the file it replaces (0600
// without one); the owner is kept where the process may.
bool take_attributes(FILE *f, const std::string &target) {
    struct stat old {};
    const int fd = fileno(f);
    if (stat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return fchmod(fd, kNewFileMode) == 0;
    (void)!fchown(fd, old.st_uid, old.st_gid);
    return fchmod(fd, old.st_mode & 07777) == 0;
}

bool written_to_disk(FILE *f) { return fflush(f) == 0 && ferror(f) == 0 && fsync(fileno(f)) == 0; }

}  // namespace
}  // namespace vorl::config

using namespace vorl::config;

void mm_write_options_file(FILE *option_file, const mm_master_record *master_table, int32_t host_hash_use,
                           int32_t alias_hash_use, int32_t domain_hash_use, int32_t map_names_use,
                           boolean growth) {
    if (option_file == nullptr || master_table == nullptr) return;
    OptionLines lines;
    collect_options(lines, master_table, kWriterLines);
    collect_sizes(lines, master_table, {host_hash_use, alias_hash_use, domain_hash_use, map_names_use},
                  growth != 0);
    collect_options(lines, master_table, kTailLines);
    lines.write(option_file);
}

void mm_output_options_file(const vstring *opt_file_name, const mm_master_record *master_table,
                            int32_t host_hash_use, int32_t alias_hash_use, int32_t domain_hash_use,
                            int32_t map_names_use) {
    const std::string target = translated_name(opt_file_name);
    const std::string new_path = target + std::string(kNewSuffix);
    if (target.empty() || new_path.size() > static_cast<size_t>(kMostPath)) output_failed(nullptr, new_path);

    vstring new_name;
    initstring(&new_name, new_path.data(), static_cast<int32_t>(new_path.size()));
    FILE *f = nullptr;
    int32_t e1 = 0, e2 = 0;
    // Another writer holding the lock keeps its .NEW file: nothing removed.
    if (os_open_file(&f, &new_name, replace_exclusive, 0, &e1, &e2) != 1) output_failed(nullptr, new_path);
    if (!take_attributes(f, target)) output_failed(f, new_path);

    std::fputs("! option.dat - main VORL option file\n!\n", f);
    mm_write_options_file(f, master_table, host_hash_use, alias_hash_use, domain_hash_use, map_names_use, TRUE);
    // Renamed while still locked, so no other writer can take the file over;
    // the rename itself is on disk only once the directory is.
    if (!written_to_disk(f) || rename(new_path.c_str(), target.c_str()) != 0) output_failed(f, new_path);
    if (vorl::afile::sync_directory(target.c_str(), 0) != 0) output_failed(f, {});
    os_close_file(f);
}
