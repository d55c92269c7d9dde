// option_writer_test.cc - writing a master record back as an option file:
// line order and conditions, the table size formulas, the real and
// character-set forms, the options whose omission would read back as
// another value, a full round trip through the option file reader, and
// replacing the file on disk (mode kept, nothing cut, failures fatal).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_internal.h"
#include "os/fixed_paths.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/config/master.h"
#include "vorl/config/option_file.h"
#include "vorl/config/pool.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

using vorl::test::Installation;
using vorl::test::read_file;
using vorl::test::str;
using vorl::test::vs;
namespace cfg = vorl::config;

// ---- records ----

struct RecordFree {
    // The null test matters because the table pointers are read through m before m itself is
    // freed. The record and its two tables come from calloc here, so free is the matching release,
    // and a record without tables frees two null pointers harmlessly.
    void operator()(mm_master_record *m) const {
        if (m == nullptr) return;
        free(m->ldap_hash);
        free(m->ldap_reference);
        free(m);
    }
};
using Record = std::unique_ptr<mm_master_record, RecordFree>;

// A zeroed record is not a record of defaults: its strings are empty, its pointers null and its
// numbers 0. Several zeros therefore produce lines, for example SNDOPR_PRIORITY, which is left out
// at 5 and not at 0.
Record zero_record() { return Record(static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)))); }

void set_text(vstring &v, const std::string &text) { v = vs(text); }

// Gives the record an empty LDAP attribute table of size entries.
void empty_ldap_table(mm_master_record *m, int32_t size) {
    // Tables already in the record are freed first, so the pointers must be null or belong to this
    // record alone. A record copied from another has to null them before calling this, or the
    // other record's tables are freed under it.
    free(m->ldap_hash);
    free(m->ldap_reference);
    m->ldap_hash_size = size;
    // The reference array runs parallel to the hash table: the role of entry e is kept at index e
    // - 1, so both arrays need the same number of elements.
    m->ldap_hash_use = 0;
    m->ldap_hash = static_cast<sy_tableentry *>(calloc(size_t(size), sizeof(sy_tableentry)));
    m->ldap_reference = static_cast<int32_t *>(calloc(size_t(size), sizeof(int32_t)));
    sy_initialize(m->ldap_hash, size, 0);
}

// Enters the lists, role 0 first, into the record's table.
void enter_ldap_lists(mm_master_record *m, const std::vector<std::string> &lists) {
    // mm_add_ldap_hash takes no record argument, so the record is handed to it through the global
    // mm_master_table. The old pointer is put back afterwards, because the global would otherwise
    // outlast the record.
    mm_master_record *saved = mm_master_table;
    mm_master_table = m;
    // The position in the vector is the role number, so a role without names still needs its empty
    // string. With {"a", "", "b"}, b is entered under role 2, and the empty list must be accepted
    // as well.
    for (size_t role = 0; role < lists.size(); ++role) {
        const vstring names = vs(lists[role]);
        EXPECT_TRUE(mm_add_ldap_hash(&names, int32_t(role))) << lists[role];
    }
    mm_master_table = saved;
}

// ---- writing and reading the text ----

std::string written(const mm_master_record *m, int32_t host = 0, int32_t alias = 0, int32_t domain = 0,
                    int32_t map_names = 0, boolean growth = TRUE) {
    // open_memstream allocates the buffer and sets pointer and size when the stream is flushed or
    // closed. That is why the stream is closed before the string is built, and why the buffer is
    // freed here. The size is used instead of a terminator, so a zero byte in the output would be
    // kept.
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    mm_write_options_file(f, m, host, alias, domain, map_names, growth);
    fclose(f);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The value of the line NAME=..., or nothing when there is no such line.
std::optional<std::string> line_value(const std::string &text, const std::string &name) {
    // The equals sign is part of the comparison, because some names begin with another name:
    // LOG_CONNECTION must not match the line LOG_CONNECTIONS_SYSLOG=. The first matching line
    // wins, and a line with nothing after the sign gives an empty string, which differs from
    // having no line.
    for (const std::string &line : lines_of(text))
        if (line.compare(0, name.size() + 1, name + "=") == 0) return line.substr(name.size() + 1);
    return std::nullopt;
}

std::vector<std::string> names_of(const std::string &text) {
    std::vector<std::string> names;
    // A line without an equals sign is kept whole, since substr with npos takes everything. A
    // stray line thus turns up in the list of names instead of vanishing.
    for (const std::string &line : lines_of(text)) names.push_back(line.substr(0, line.find('=')));
    return names;
}

// ---- presence and absence ----

struct ConditionCase {
    const char *what;
    // A plain function pointer suffices because the lambdas in the table capture nothing. It
    // changes a record that already holds the test's base values, so a case sets just the fields
    // it is about.
    void (*set)(mm_master_record *);
    const char *name;
    const char *expected;  // null: no line
};

// An expected value of null and one of "" are different demands: null means that the line must be
// absent, "" that the line is there with nothing after the equals sign, as for LDAP_HOST given
// empty.
const ConditionCase kConditionCases[] = {
    {"empty received domain", [](mm_master_record *) {}, "RECEIVED_DOMAIN", nullptr},
    {"received domain", [](mm_master_record *m) { set_text(m->received_domain, "r.example"); }, "RECEIVED_DOMAIN",
     "r.example"},
    {"sndopr priority 5", [](mm_master_record *m) { m->sndopr_priority = 5; }, "SNDOPR_PRIORITY", nullptr},
    {"sndopr priority 3", [](mm_master_record *m) { m->sndopr_priority = 3; }, "SNDOPR_PRIORITY", "3"},
    {"fsync 1", [](mm_master_record *m) { m->fsync = 1; }, "FSYNC", nullptr},
    {"fsync 0", [](mm_master_record *m) { m->fsync = 0; }, "FSYNC", "0"},
    {"alq twice deq",
     [](mm_master_record *m) {
         // The line is dropped when log_alq is exactly twice log_deq: 2 x 500 = 1000 gives no
         // line, while 999 in the next case is one short and is written.
         m->log_deq = 500;
         m->log_alq = 1000;
     },
     "LOG_ALQ", nullptr},
    {"alq not twice deq",
     [](mm_master_record *m) {
         m->log_deq = 500;
         m->log_alq = 999;
     },
     "LOG_ALQ", "999"},
    {"notary quote 37", [](mm_master_record *m) { m->notary_quote = 37; }, "NOTARY_QUOTE", nullptr},
    {"notary quote 12", [](mm_master_record *m) { m->notary_quote = 12; }, "NOTARY_QUOTE", "12"},
    {"ldap host filled in by start-up",
     [](mm_master_record *m) {
         // The text stays in place and just the sign of the length changes: "local.example" has 13
         // characters, and -13 marks it as not given in the option file. A length of 0, in the
         // next case, counts as given and yields an empty value.
         set_text(m->ldap_host_default, "local.example");
         m->ldap_host_default.length = -13;
     },
     "LDAP_HOST", nullptr},
    {"ldap host given empty", [](mm_master_record *m) { m->ldap_host_default.length = 0; }, "LDAP_HOST", ""},
    {"ldap username not given", [](mm_master_record *m) { m->ldap_username.length = -1; }, "LDAP_USERNAME", nullptr},
    {"ldap username", [](mm_master_record *m) { set_text(m->ldap_username, "cn=admin"); }, "LDAP_USERNAME",
     "cn=admin"},
    {"ldap password not given", [](mm_master_record *m) { m->ldap_password.length = -1; }, "LDAP_PASSWORD", nullptr},
    {"filter discard 1",
     [](mm_master_record *m) {
         // FILTER_DISCARD is one number made from two fields. A sieve_discard of 1 is written as 1
         // even with discard_nocache set, and 2 without the flag stays 2.
         m->sieve_discard = 1;
         m->discard_nocache = TRUE;
     },
     "FILTER_DISCARD", "1"},
    {"filter discard 2", [](mm_master_record *m) { m->sieve_discard = 2; }, "FILTER_DISCARD", "2"},
    {"filter discard 3",
     [](mm_master_record *m) {
         // With sieve_discard at 2, the flag raises the written value to 3, so this option carries
         // the flag as well.
         m->sieve_discard = 2;
         m->discard_nocache = TRUE;
     },
     "FILTER_DISCARD", "3"},
    {"boolean other than 1", [](mm_master_record *m) { m->return_debug = 7; }, "RETURN_DEBUG", "1"},
    {"subaddress character", [](mm_master_record *m) { memcpy(m->mailer_configuration.subaddress_char, "#   ", 4); },
     "SUBADDRESS_CHAR", "35"},
    {"size bins",
     [](mm_master_record *m) {
         // Each element gets a different value, so a bin that is skipped, repeated or out of order
         // changes the text.
         for (int i = 0; i < 5; ++i) m->log_sizes[i] = 10 * (i + 1);
     },
     "LOG_SIZE_BINS", "10,20,30,40,50"},
    {"completed bins",
     [](mm_master_record *m) {
         for (int i = 0; i < 8; ++i) m->monitor_completed[i] = i + 1;
     },
     "CIRCUITCHECK_COMPLETED_BINS", "1,2,3,4,5,6,7,8"},
    {"vacation notice format 0", [](mm_master_record *) {}, "VACATION_NOTICE_FORMAT", nullptr},
    {"vacation notice format 2", [](mm_master_record *m) { m->vacation_notice_format = 2; },
     "VACATION_NOTICE_FORMAT", "2"},
    {"empty defragment host", [](mm_master_record *) {}, "DEFRAGMENT_HOST", nullptr},
    // Left out, these would read back as the option's default instead.
    {"alias magic default", [](mm_master_record *m) { m->alias_magic = 98764321; }, "ALIAS_MAGIC", nullptr},
    {"alias magic 4321", [](mm_master_record *m) { m->alias_magic = 4321; }, "ALIAS_MAGIC", "4321"},
    {"cache magic default", [](mm_master_record *m) { m->cache_magic = 87654321; }, "CACHE_MAGIC", nullptr},
    {"cache magic", [](mm_master_record *m) { m->cache_magic = 11; }, "CACHE_MAGIC", "11"},
    {"mm_mbc 0", [](mm_master_record *m) { m->mm_mbc = 0; }, "MM_MBC", "0"},
    {"mm_mbf 0", [](mm_master_record *m) { m->mm_mbf = 0; }, "MM_MBF", "0"},
    {"mm_mbf 16", [](mm_master_record *m) { m->mm_mbf = 16; }, "MM_MBF", "16"},
    {"vscan options 0", [](mm_master_record *m) { m->vscan_options = 0; }, "VSCAN_OPTIONS", "0"},
    {"vscan options 1", [](mm_master_record *m) { m->vscan_options = 1; }, "VSCAN_OPTIONS", "1"},
    {"negative content disposition", [](mm_master_record *m) { m->suppress_cdisp = -1; }, "SUPPRESS_CONTENT_DISP",
     "-1"},
    {"no ldap table", [](mm_master_record *) {}, "LDAP_LIST_URL", ""},
};

TEST(OptionWriterLines, EachLineIsWrittenUnderItsCondition) {
    for (const ConditionCase &c : kConditionCases) {
        Record m = zero_record();
        // These five fields get the values at which their lines are left out, since 0 would cause
        // a line for them. This must come before c.set, which then overrides one of them where the
        // case asks for it.
        m->sndopr_priority = 5;
        m->fsync = 1;
        m->notary_quote = 37;
        m->alias_magic = 98764321;
        m->cache_magic = 87654321;
        c.set(m.get());
        const std::optional<std::string> value = line_value(written(m.get()), c.name);
        if (c.expected == nullptr) {
            EXPECT_FALSE(value.has_value()) << c.what << ": " << c.name << "=" << value.value_or("");
        } else {
            // The value is dereferenced on the next line, so a missing line has to stop here.
            // ASSERT returns from the whole test, which means the cases after a missing line are
            // not run, whereas the EXPECT checks let the loop go on.
            ASSERT_TRUE(value.has_value()) << c.what << ": no " << c.name << " line";
            EXPECT_EQ(*value, c.expected) << c.what;
        }
    }
}

TEST(OptionWriterLines, NullRecordOrStreamWritesNothing) {
    // The table uses are nonzero on purpose: even with sizes that could be computed from the
    // arguments alone, a null record must produce no text.
    EXPECT_EQ(written(nullptr, 3, 3, 3, 3), "");
    Record m = zero_record();
    mm_write_options_file(nullptr, m.get(), 0, 0, 0, 0, TRUE);  // no crash
}

// Every line in the writer's order, with all conditional lines present.
TEST(OptionWriterLines, LinesComeInTheirOrder) {
    Record m = zero_record();
    // These strings are the ones whose lines depend on the text being present, so any nonempty
    // value will do. One forgotten here would drop its name from the output and fail the
    // comparison below.
    for (vstring *t : {&m->received_domain, &m->received_version, &m->id_domain, &m->vscan_call,
                       &m->ldap_host_default, &m->ldap_username, &m->ldap_password, &m->alias_urls[0],
                       &m->alias_urls[1], &m->alias_urls[2], &m->alias_urls[3], &m->reverse_url,
                       &m->name_table_name, &m->defragment_host})
        set_text(*t, "x");
    // The numbers are chosen to miss the values at which a line is left out. fsync has to be 0
    // because 1 is omitted, and a log_alq of 1 is written because log_deq is 0 here and twice 0 is
    // not 1.
    m->vscan_options = 1;
    m->suppress_cdisp = 1;
    m->vacation_notice_format = 1;
    m->sndopr_priority = 1;
    m->log_alq = 1;
    m->mm_mbc = 1;
    m->mm_mbf = 1;
    m->fsync = 0;
    m->notary_quote = 1;
    m->alias_magic = 1;
    m->cache_magic = 1;
    const std::vector<std::string> expected = {
        "RECEIVED_DOMAIN", "RECEIVED_VERSION", "ID_DOMAIN", "RETURN_ADDRESS", "RETURN_PERSONAL", "VSCAN_CALL",
        "VSCAN_OPTIONS", "SUPPRESS_CONTENT_DISP", "VACATION_NOTICE_FORMAT", "MISSING_ADDRESS", "RETURN_ENVELOPE",
        "MISSING_RECIPIENT_POLICY", "LINES_TO_RETURN", "HISTORY_TO_RETURN", "MAX_INTERNAL_BLOCKS",
        "DISABLE_DELIVERY_RECEIPT", "DELIVERY_RECEIPT_ON", "DELIVERY_RECEIPT_OFF", "READ_RECEIPT_ON",
        "READ_RECEIPT_OFF", "DIGEST_ON", "MAIL_OFF", "LDAP_HOST", "LDAP_PORT", "LDAP_TIMEOUT", "LDAP_USERNAME",
        "LDAP_PASSWORD", "LDAP_TLS_MODE",
        // The attribute lists follow the other LDAP options.
        "LDAP_LIST_URL", "LDAP_LIST_DN", "LDAP_LIST_RFC822", "LDAP_ADD_HEADER", "LDAP_REMOVE_HEADER",
        "LDAP_DELIVERY_OPTION",
        //
        "SNDOPR_PRIORITY", "FORM_NAMES", "RETURN_UNITS", "RETURN_DELTA", "RETURN_DELIVERY_HISTORY", "RETURN_DEBUG",
        "POST_DEBUG", "DEQUEUE_DEBUG", "OS_DEBUG", "MM_DEBUG", "SYMBIONT_DEBUG", "AP_DEBUG",
        "SEPARATE_CONNECTION_LOG", "LOG_SNDOPR", "LOG_MESSAGE_ID", "LOG_SENSITIVITY", "LOG_FILENAME", "LOG_NOTARY",
        "LOG_USERNAME", "LOG_FORMAT", "LOG_LOCAL", "LOG_CONNECTION", "LOG_DEQ", "LOG_ALQ", "MM_MBC", "MM_MBF",
        "LOG_DEBUG", "LOG_NODE", "LOG_PROCESS", "LOG_HEADER", "LOG_STATISTICS", "LOG_CONNECTIONS_SYSLOG",
        "LOG_MESSAGES_SYSLOG", "LOG_SIZE_BINS", "LOG_DELAY_BINS", "CIRCUITCHECK_COMPLETED_BINS", "FSYNC",
        "DEQUEUE_MAP", "SAFE_TCL_MODE", "MP_SIGNED_MODE", "COMMENT_CHARS", "NOTARY_QUOTE", "ALIAS_CASE",
        "ALIAS_DOMAINS", "MAILCRIB_CASE", "ALIAS_MAGIC", "ALIAS_URL0", "ALIAS_URL1", "ALIAS_URL2", "ALIAS_URL3",
        "REVERSE_URL", "CACHE_MAGIC", "FILTER_DISCARD", "HELD_SNDOPR", "USER_CASE", "USE_MAIL_DELIVERY",
        "MAIL_DELIVERY_FILENAME", "SUBADDRESS_CHAR", "LOCAL_FORMAT_RESTRICTIONS", "LOCAL_QUOTA_CHECKS",
        "NAME_TABLE_NAME", "USE_ALIAS_DATABASE", "USE_DOMAIN_DATABASE", "USE_REVERSE_DATABASE", "USE_ORIG_RETURN",
        "INCLUDE_CONNECTIONINFO", "ACCESS_ORCPT", "USE_FORWARD_DATABASE", "USE_PERSONAL_ALIASES", "USE_ERRORS_TO",
        "USE_WARNINGS_TO", "USE_PRECEDENCE", "REVERSE_ENVELOPE", "EXPROUTE_FORWARD", "IMPROUTE_FORWARD",
        "BLOCK_SIZE", "BUFFER_SIZE", "MAX_HEADER_BLOCK_USE", "MAX_HEADER_LINE_USE", "MAX_LOCAL_RECEIVED_LINES",
        "MAX_RECEIVED_LINES", "MAX_X400_RECEIVED_LINES", "MAX_MR_RECEIVED_LINES", "MAX_TOTAL_RECEIVED_LINES",
        "MAX_ALIAS_LEVELS", "MAX_INLINE_DIR_LEVELS", "MAX_MIME_LEVELS", "MAX_MIME_PARTS", "MAX_URLS",
        "MAX_REDIRECTS", "MAX_FILEINTOS", "MAX_LIST_SIZE", "ACCESS_ERRORS", "DIS_NESTING", "EXPANDABLE_DEFAULT",
        "LINE_LIMIT", "BLOCK_LIMIT", "HEADER_LIMIT", "URGENT_BLOCK_LIMIT", "NORMAL_BLOCK_LIMIT",
        "NON_URGENT_BLOCK_LIMIT", "SECOND_CLASS_BLOCK_LIMIT", "BOUNCE_BLOCK_LIMIT", "CONTENT_RETURN_BLOCK_LIMIT",
        "ORIGINAL_CHANNEL_PROBE", "HOST_HASH_SIZE", "ALIAS_HASH_SIZE", "DOMAIN_HASH_SIZE", "LDAP_HASH_SIZE",
        "CHANNEL_TABLE_SIZE", "ALIAS_MEMBER_SIZE", "MAP_NAMES_SIZE", "CONVERSION_SIZE", "PERSONAL_CONVERSION_SIZE",
        "FRUITS_SIZE", "CIRCUITCHECK_PATHS_SIZE", "STRING_POOL_SIZE", "PERSONAL_STRING_POOL_SIZE", "WILD_POOL_SIZE",
        "PERSONAL_WILD_POOL_SIZE", "FILE_MEMBER_SIZE", "DEFRAGMENT_HOST"};
    // Whole vectors are compared, so a missing, additional, repeated or misplaced line fails. A
    // new option in the writer needs its name at the same position in the list above.
    EXPECT_EQ(names_of(written(m.get())), expected);
}

// ---- table sizes ----

TEST(OptionWriterSizes, HostTableWithGrowth) {
    Record m = zero_record();
    // Three hosts give 10 + 1.4 x 3 = 14.2, cut to 14. With no hosts the headroom of 10 is all
    // that remains, so the size does not drop to 0. Growth is the default of the helper's last
    // parameter.
    EXPECT_EQ(line_value(written(m.get(), 3), "HOST_HASH_SIZE"), "14");
    EXPECT_EQ(line_value(written(m.get(), 0), "HOST_HASH_SIZE"), "10");
}

struct SizeCase {
    const char *name;
    const char *with_growth;  // use 3 everywhere: headroom + 4 (4.2 rounded toward zero)
};

// Taking the 4 off each value gives the headroom of that table: 10 for hosts, 20 for aliases and
// domains, 5 for LDAP and channels, 40 for alias members, 2 for the mapping, conversion, FRUITS
// and path tables, 1000 for the string pools, 100 for the wild pools and 4 for file members.
const SizeCase kSizeCases[] = {
    {"HOST_HASH_SIZE", "14"},        {"ALIAS_HASH_SIZE", "24"},          {"DOMAIN_HASH_SIZE", "24"},
    {"LDAP_HASH_SIZE", "9"},         {"CHANNEL_TABLE_SIZE", "9"},        {"ALIAS_MEMBER_SIZE", "44"},
    {"MAP_NAMES_SIZE", "6"},         {"CONVERSION_SIZE", "6"},           {"PERSONAL_CONVERSION_SIZE", "6"},
    {"FRUITS_SIZE", "6"},            {"CIRCUITCHECK_PATHS_SIZE", "6"},   {"STRING_POOL_SIZE", "1004"},
    {"PERSONAL_STRING_POOL_SIZE", "1004"}, {"WILD_POOL_SIZE", "104"},    {"PERSONAL_WILD_POOL_SIZE", "104"},
    {"FILE_MEMBER_SIZE", "8"},
};

void set_record_uses(mm_master_record *m, int32_t use) {
    // Twelve of the sixteen sizes come from uses kept in the record. The other four, for hosts,
    // aliases, domains and mapping names, reach the writer as arguments, so callers have to pass
    // the same use there too.
    m->ldap_hash_use = m->channel_table_use = m->alias_member_use = m->conversion_use = use;
    m->personal_conversion_use = m->fruits_use = m->monitor_paths_use = m->string_pool_use = use;
    m->personal_string_pool_use = m->wild_pool_use = m->personal_wild_pool_use = m->file_member_use = use;
}

TEST(OptionWriterSizes, EverySizeWithGrowth) {
    Record m = zero_record();
    set_record_uses(m.get(), 3);
    const std::string text = written(m.get(), 3, 3, 3, 3, TRUE);
    for (const SizeCase &c : kSizeCases) EXPECT_EQ(line_value(text, c.name), c.with_growth) << c.name;
}

TEST(OptionWriterSizes, WithoutGrowthTheUseItself) {
    Record m = zero_record();
    set_record_uses(m.get(), 12345);
    const std::string text = written(m.get(), 12345, 12345, 12345, 12345, FALSE);
    for (const SizeCase &c : kSizeCases) {
        const std::string name = c.name;
        // Two tables keep their headroom even without growth: 12345 + 1000 = 13345 for the string
        // pool and 12345 + 4 = 12349 for file members. The personal string pool does not, although
        // it has the same 1000 when growth is on.
        const char *expected = name == "STRING_POOL_SIZE" ? "13345" : name == "FILE_MEMBER_SIZE" ? "12349" : "12345";
        EXPECT_EQ(line_value(text, name), expected) << name;
    }
}

TEST(OptionWriterSizes, HugeUseIsHeldTo32Bits) {
    Record m = zero_record();
    // Growth would take this to about 3.006 billion (1.4 x 2147483647 + 1000), beyond a signed
    // 32-bit number. The writer has to stop at the largest value instead of wrapping to a negative
    // size.
    m->string_pool_use = 2147483647;
    EXPECT_EQ(line_value(written(m.get()), "STRING_POOL_SIZE"), "2147483647");
}

// ---- reals and character sets ----

TEST(OptionWriterForms, HalfIsWrittenWithItsBlank) {
    Record m = zero_record();
    m->max_header_block_use = 0.5;
    const std::vector<std::string> lines = lines_of(written(m.get()));
    // The whole line is looked up, so the blank between the equals sign and the digits counts. It
    // fills the column where a negative number has its minus sign.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "MAX_HEADER_BLOCK_USE= 5.00000E-01"), lines.end());
}

TEST(OptionWriterForms, RealsMatchAnIndependentFormatter) {
    if (vorl::test::find_program("python3").empty()) GTEST_SKIP() << "python3 is not installed";
    // The values cover rounding to five decimals (0.123456789 becomes 1.23457E-01), a value just
    // under 1, a small and a larger exponent, a minus sign in place of the blank, and zero.
    for (double v : {0.5, 0.123456789, 1e-7, 0.999995, 0.25, 1234.5678, -0.5, 0.0}) {
        char repr[64];
        // Seventeen significant digits are enough to recover a double exactly, so Python formats
        // the same binary value as the writer. With fewer digits, a difference could come from the
        // text passed over and not from the formatting.
        snprintf(repr, sizeof repr, "%.17g", v);
        int status = -1;
        std::string expected = vorl::test::run_command(
            std::string("python3 -c 'import sys; print(\"% .5E\" % float(sys.argv[1]))' ") + repr, &status);
        ASSERT_EQ(status, 0);
        while (!expected.empty() && expected.back() == '\n') expected.pop_back();
        Record m = zero_record();
        m->max_header_line_use = v;
        EXPECT_EQ(line_value(written(m.get()), "MAX_HEADER_LINE_USE"), expected) << repr;
    }
}

TEST(OptionWriterForms, CommentCharsAsAscendingCodes) {
    Record m = zero_record();
    EXPECT_EQ(line_value(written(m.get()), "COMMENT_CHARS"), "");
    const std::vector<std::string> lines = lines_of(written(m.get()));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "COMMENT_CHARS="), lines.end());

    // Character c is bit c % 32 of word c / 32: ';' is 59, so word 1, bit 27. The loop variable is
    // unsigned so that '\xff' becomes 255 (word 7, bit 31) even where char is signed. The
    // characters are entered out of order, so the ascending result comes from the writer.
    for (unsigned char c : {';', '!', '#', '\xff', '\0'}) m->comment_chars.bits[c / 32] |= 1u << (c % 32);
    // count is the number of 32-bit words in use. Eight words cover all 256 codes, and with fewer
    // than eight the bit for 255 would lie outside the set.
    m->comment_chars.count = 8;
    EXPECT_EQ(line_value(written(m.get()), "COMMENT_CHARS"), "0,33,35,59,255");
}

// ---- the LDAP attribute lists ----

TEST(OptionWriterLdap, ListsRebuiltPerRoleInEntryOrder) {
    Record m = zero_record();
    empty_ldap_table(m.get(), 4);  // grows while the names go in
    enter_ldap_lists(m.get(), {"mgrpDeliverTo,memberURL", "", "rfc822", "addA,addB,addC", "", "opt"});
    const std::string text = written(m.get());
    auto lower = [](std::optional<std::string> s) {
        std::string out = s.value_or("<none>");
        for (char &c : out) c = char(tolower(static_cast<unsigned char>(c)));
        return out;
    };
    EXPECT_EQ(lower(line_value(text, "LDAP_LIST_URL")), "mgrpdeliverto,memberurl");
    EXPECT_EQ(lower(line_value(text, "LDAP_LIST_DN")), "");
    EXPECT_EQ(lower(line_value(text, "LDAP_LIST_RFC822")), "rfc822");
    EXPECT_EQ(lower(line_value(text, "LDAP_ADD_HEADER")), "adda,addb,addc");
    EXPECT_EQ(lower(line_value(text, "LDAP_REMOVE_HEADER")), "");
    EXPECT_EQ(lower(line_value(text, "LDAP_DELIVERY_OPTION")), "opt");
    // 5 + 9.8 is 14.8, and the fraction is cut off, not rounded up.
    EXPECT_EQ(line_value(text, "LDAP_HASH_SIZE"), "14");  // 5 + 1.4 x 7 entries
}

// ---- the whole file ----

class OptionOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        // The option file name is to come from this installation's tailor file. The variable of
        // the same name is removed so that nothing inherited from the calling shell takes part.
        unsetenv("VORL_OPTION_FILE");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst_.tailor_file().c_str());
        path_ = inst_.table() + "/option.dat";
        inst_.set_tailor("VORL_OPTION_FILE", path_);
        // Both globals start from zero for each test. The round trip tests look at the length of
        // the reply line to see whether the reader left a message, so text from an earlier test
        // would mislead them.
        mm_environment = {};
        mm_global_reply = {};
    }
    void TearDown() override {
        // The file member list and the master table pointer are globals that outlive the fixture.
        // They are cleared here so that the next test in the same process starts without entries
        // or a pointer from this one.
        dispose_vstringl_list(&mm_file_member_list);
        mm_master_table = nullptr;
    }

    // Writes the record as the option file (a fatal exit ends the process).
    void output(const mm_master_record *m, const std::string &name = "VORL_OPTION_FILE") {
        // The four uses all differ, and the host use of 3 is the one that gives the HOST_HASH_SIZE
        // of 14 checked below.
        const vstring n = vs(name);
        mm_output_options_file(&n, m, 3, 4, 5, 6);
    }
    // Reads the option file into a fresh record (with a small LDAP table).
    Record read_back(bool *ok) {
        // The reader works on the global record, so the new record is installed for the call and
        // taken out again before it is handed to the caller. The global then holds no pointer to a
        // record that the caller may free. Just the LDAP table size is set, while the table
        // pointers are still null when the reader starts.
        Record m = zero_record();
        m->ldap_hash_size = 8;
        mm_master_table = m.get();
        *ok = mm_read_options_file() != 0;
        mm_master_table = nullptr;
        return m;
    }
    static int mode_of(const std::string &path) {
        struct stat st {};
        // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file
        // type. A file that cannot be examined gives -1, which equals no real mode.
        return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }
    static bool exists(const std::string &path) {
        struct stat st {};
        // lstat does not follow links, so even a link that points nowhere counts as existing. A
        // leftover under the .NEW name is thus seen whatever its kind.
        return lstat(path.c_str(), &st) == 0;
    }

    Installation inst_;
    // The option file inside the installation. The writer builds the new text beside it under this
    // name with .NEW added, in the same directory, and then renames it.
    std::string path_;
};

TEST_F(OptionOutput, HeaderLinesThenTheOptions) {
    Record m = zero_record();
    output(m.get());
    const std::vector<std::string> lines = lines_of(read_file(path_));
    // The lines are indexed below, so too short a file has to end the test here.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "! option.dat - main VORL option file");
    EXPECT_EQ(lines[1], "!");
    // rfind with position 0 is a test for a prefix. RETURN_ADDRESS comes first because the three
    // options ahead of it in the writer's order are left out when their strings are empty, as they
    // are in a zeroed record.
    EXPECT_EQ(lines[2].rfind("RETURN_ADDRESS=", 0), 0u);
    // mm_output_options_file sizes with growth.
    EXPECT_EQ(line_value(read_file(path_), "HOST_HASH_SIZE"), "14");
}

TEST_F(OptionOutput, ReplacingKeepsTheModeAndLeavesNoNewFile) {
    inst_.write_table("option.dat", "OLD=1\n");
    // 0640 differs from the 0600 that a file without a predecessor gets, so the check shows that
    // the mode was carried over from the old file.
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    Record m = zero_record();
    output(m.get());
    EXPECT_EQ(mode_of(path_), 0640);
    EXPECT_EQ(read_file(path_).find("OLD=1"), std::string::npos);
    EXPECT_FALSE(exists(path_ + ".NEW"));
}

TEST_F(OptionOutput, ANewFileIsPrivateEvenOverAStaleNewFile) {
    // The leftover is 10000 bytes long, so a tail that was not cut off would show as a run of x,
    // and its wide mode must not pass to the result. No option.dat exists in this test, so there
    // is no old mode to keep and 0600 applies.
    inst_.write_table("option.dat.NEW", std::string(10000, 'x'));
    ASSERT_EQ(chmod((path_ + ".NEW").c_str(), 0666), 0);
    Record m = zero_record();
    output(m.get());
    EXPECT_EQ(mode_of(path_), 0600);
    EXPECT_EQ(read_file(path_).find('x' + std::string(20, 'x')), std::string::npos);
    EXPECT_FALSE(exists(path_ + ".NEW"));
}

// Runs the output in a child whose debug output goes to a file; returns
// the child's exit status and the debug text.
int output_in_child(const mm_master_record *m, const std::string &debug_path, bool trace,
                    void (*before)() = nullptr) {
    // Pending stdio output is written first, so that the child does not take along a copy of the
    // buffers and print it a second time.
    fflush(nullptr);
    return vorl::test::in_child([&] {
        os_environment.output_file = fopen(debug_path.c_str(), "w");
        os_environment.debug = trace ? TRUE : FALSE;
        // The hook runs after the debug file has been opened, because it may set limits under
        // which that open would fail or would use up the last descriptor. Such limits stay in the
        // child and do not reach the test process.
        if (before != nullptr) before();
        const vstring n = vs("VORL_OPTION_FILE");
        mm_output_options_file(&n, m, 0, 0, 0, 0);
        // This status is reached when the writer returns. A fatal exit leaves the child earlier
        // with its own status, which the tests expect to be 1.
        return 0;
    });
}

TEST_F(OptionOutput, MissingDirectoryIsFatal) {
    inst_.set_tailor("VORL_OPTION_FILE", inst_.root() + "/no/such/dir/option.dat");
    Record m = zero_record();
    const std::string debug = inst_.root() + "/debug.out";
    EXPECT_EQ(output_in_child(m.get(), debug, false), 1);
    EXPECT_NE(read_file(debug).find("Error opening option file for output\n"), std::string::npos);
    // The writer must not create missing directories on its way to the failure.
    EXPECT_FALSE(exists(inst_.root() + "/no"));
}

TEST_F(OptionOutput, UncreatableNewFileIsFatalAndTheOldFileStays) {
    inst_.write_table("option.dat", "OLD=1\n");
    ASSERT_EQ(mkdir((path_ + ".NEW").c_str(), 0700), 0);  // not even root opens a directory for writing
    Record m = zero_record();
    const std::string debug = inst_.root() + "/debug.out";
    EXPECT_EQ(output_in_child(m.get(), debug, false), 1);
    EXPECT_NE(read_file(debug).find("Error opening option file for output\n"), std::string::npos);
    EXPECT_EQ(read_file(path_), "OLD=1\n");
    EXPECT_TRUE(exists(path_ + ".NEW"));  // not ours: left alone
}

TEST_F(OptionOutput, WriteFailureIsFatalRemovesTheNewFileAndTheOldFileStays) {
    inst_.write_table("option.dat", "OLD=1\n");
    Record m = zero_record();
    const std::string debug = inst_.root() + "/debug.out";
    // Files of the child stop at 512 bytes: the option text does not fit.
    auto limit = [] {
        // Going past the size limit raises SIGXFSZ, which by default kills the process. With the
        // signal ignored, the write fails with an error instead, and the writer can report it and
        // clean up. The limit covers the debug file too, whose short message fits in 512 bytes.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit r {512, 512};
        setrlimit(RLIMIT_FSIZE, &r);
    };
    EXPECT_EQ(output_in_child(m.get(), debug, false, limit), 1);
    EXPECT_NE(read_file(debug).find("Error opening option file for output\n"), std::string::npos);
    EXPECT_EQ(read_file(path_), "OLD=1\n");
    EXPECT_FALSE(exists(path_ + ".NEW"));
}

// The replacement is on disk only with the directory that holds it: the
// writer (traced by strace in a run of the test above) flushes the new
// file, renames it over the old one and then flushes the directory.
TEST_F(OptionOutput, TheDirectoryIsFlushedAfterTheRename) {
    const std::string strace = vorl::test::find_program("strace");
    VORL_REQUIRE_PEER(!strace.empty(), "strace");
    const std::string trace = inst_.root() + "/strace.out";
    int status = -1;
    // The leak checker of a sanitizer build cannot run under a tracer.
    const std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " +
                                vorl::test::shell_quote(strace) +
                                " -f -qq -e trace=openat,open,rename,renameat,renameat2,fsync,fdatasync -o " +
                                vorl::test::shell_quote(trace) + " /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=OptionOutput.HeaderLinesThenTheOptions 2>&1";
    // The traced program is this test binary, named through the number of this process, since
    // /proc/self/exe would stand for whichever process looks it up. The filter runs a different
    // test, so the run does not start itself again. The trace has its own file and is not mixed
    // with the test output.
    const std::string out = vorl::test::run_command(command, &status);
    ASSERT_EQ(status, 0) << out;
    const std::string calls = read_file(trace);
    // rename("DIR/option.dat.NEW", "DIR/option.dat") = 0, then the
    // directory opened and that descriptor flushed.
    const std::regex renamed(R"(rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]*)/option\.dat\.NEW", )"
                             R"((?:AT_FDCWD, )?"[^"]*/option\.dat"(?:, \w+)?\) += 0)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(calls, m, renamed)) << calls;
    // The directory goes into the next pattern as plain text, so characters with a meaning in a
    // regular expression get a backslash: "a.b" becomes "a\.b".
    const std::string dir = std::regex_replace(m[1].str(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    // The rest of the trace is kept in a named string because the match below stores positions
    // inside it. Searching from here on also enforces the order: a directory opened before the
    // rename does not count.
    const std::string after = m.suffix();
    const std::regex opened(R"(open(?:at)?\((?:AT_FDCWD, )?")" + dir + R"(", [^)]*O_DIRECTORY[^)]*\) += (\d+))");
    std::smatch o;
    ASSERT_TRUE(std::regex_search(after, o, opened)) << "no open of " << dir << " after the rename:\n" << after;
    // The descriptor returned by the open is put into the pattern: if the directory was opened as
    // 5, a later fsync(5) that returned 0 is required. An fsync of another file does not match,
    // nor does fdatasync.
    const std::regex flushed(R"(fsync\()" + o[1].str() + R"(\) += 0)");
    EXPECT_TRUE(std::regex_search(std::string(o.suffix()), flushed)) << after;
}

// A directory that cannot be opened for its flush (no descriptor left:
// the child may hold only the one of the new file) fails the writer
// after the rename, with the message and the fatal exit: never reported
// as done.
TEST_F(OptionOutput, ADirectoryThatCannotBeFlushedIsFatal) {
    inst_.write_table("option.dat", "OLD=1\n");
    Record m = zero_record();
    const std::string debug = inst_.root() + "/debug.out";
    auto one_descriptor_left = [] {
        // dup returns the lowest free descriptor, so all numbers below it are taken. With a limit
        // one above it, a single further descriptor can exist at a time: if lowest is 4 the limit
        // is 5, one open gets 4, and the next fails until 4 is closed.
        const int lowest = dup(0);
        close(lowest);
        const struct rlimit r = {static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)};
        setrlimit(RLIMIT_NOFILE, &r);
    };
    EXPECT_EQ(output_in_child(m.get(), debug, false, one_descriptor_left), 1);
    EXPECT_NE(read_file(debug).find("Error opening option file for output\n"), std::string::npos);
    // It failed after the rename, at the directory.
    EXPECT_EQ(read_file(path_).rfind("! option.dat - main VORL option file\n", 0), 0u) << read_file(path_);
    EXPECT_FALSE(exists(path_ + ".NEW"));
}

TEST_F(OptionOutput, PasswordIsWrittenButNeverTraced) {
    Record m = zero_record();
    set_text(m->ldap_password, "Pw-0f-The-Day");
    const std::string debug = inst_.root() + "/debug.out";
    EXPECT_EQ(output_in_child(m.get(), debug, true), 0);
    EXPECT_EQ(line_value(read_file(path_), "LDAP_PASSWORD"), "Pw-0f-The-Day");
    // An empty debug file would also be free of the password, so the trace must first be shown to
    // contain something. The check on the option file above likewise proves that the password went
    // through the writer in this run.
    EXPECT_NE(read_file(debug).find("option.dat"), std::string::npos);  // the trace is on
    EXPECT_EQ(read_file(debug).find("Pw-0f-The-Day"), std::string::npos);
}

// ---- round trip ----

// A value for every option other than its default, set field by field.
void set_every_option(mm_master_record *m) {
    m->suppress_cdisp = 2;
    m->vacation_notice_format = 1;
    set_text(m->received_domain, "rcv.example");
    set_text(m->received_version, "v9");
    set_text(m->id_domain, "id.example");
    set_text(m->vscan_call, "scan -x");
    m->vscan_options = 0;
    set_text(m->return_address, "postmaster@a.example");
    set_text(m->return_personal, "Post & Office &/REF/ 100%");  // reads back only when "&/" is escaped
    set_text(m->missing_address, "missing@a.example");
    m->global_returnenvelope = 3;
    m->global_missingrecipientpolicy = 4;
    m->lines_to_return = 7;
    m->history_to_return = 8;
    m->max_internal_blocks = 31;
    m->disable_delivery_receipt = 1;
    set_text(m->delivery_receipt_on, "(DR-ON)");
    set_text(m->delivery_receipt_off, "");  // given empty stays empty
    set_text(m->read_receipt_on, "(RR-ON)");
    set_text(m->read_receipt_off, "(RR-OFF)");
    set_text(m->digest_on, "(DG)");
    set_text(m->mail_off, "(NOMAIL2)");
    set_text(m->ldap_host_default, "ldap.a.example");
    m->ldap_port_default = 636;
    m->ldap_timeout = 30;
    set_text(m->ldap_username, "cn=admin");
    set_text(m->ldap_password, "s3cr&/t;!\\");  // ends in a backslash
    m->ldap_tls_mode = 2;
    m->sndopr_priority = 3;
    set_text(m->form_names, "fax-form");
    m->return_units = 1;
    set_text(m->return_delta, "+02:00:00");
    m->return_delivery_history = 0;
    m->return_debug = m->post_debug = m->dequeue_debug = m->os_debug = 1;
    m->mm_debug = 5;
    m->symbiont_debug = 1;
    m->ap_debug = 2;
    m->separate_connection_log = 1;
    m->mm_mbc = 0;
    m->mm_mbf = 0;
    m->log_sndopr = m->log_message_id = m->log_sensitivity = m->log_filename = m->log_notary = 1;
    m->log_username = 1;
    m->log_format = 2;
    m->log_local = 1;
    m->log_connection = 3;
    m->log_deq = 700;
    // Twice the log_deq of 700 is 1400, so 1500 makes the writer include the LOG_ALQ line. At 1400
    // the line would be left out and the field would not be tested as written text.
    m->log_alq = 1500;
    m->log_debug = m->log_node = m->log_process = m->log_header = 1;
    m->log_statistics = 0;
    m->log_connections_syslog = 1;
    m->log_messages_syslog = 2;
    // The three lists use separate ranges, 1 to 5, 6 to 10 and 11 to 18, so a list that is read
    // back into the wrong field is noticed.
    for (int i = 0; i < 5; ++i) m->log_sizes[i] = i + 1;
    for (int i = 0; i < 5; ++i) m->log_delays[i] = i + 6;
    for (int i = 0; i < 8; ++i) m->monitor_completed[i] = i + 11;
    m->fsync = 0;
    m->dequeue_map = 0;
    m->safe_tcl_mode = 1;
    m->mp_signed_mode = 1;
    // The record starts as a copy of the defaults, so the set is emptied before the two characters
    // go in. Otherwise the default characters would stay in it.
    m->comment_chars = {};
    m->comment_chars.count = 8;
    for (unsigned char c : {'#', '%'}) m->comment_chars.bits[c / 32] |= 1u << (c % 32);
    m->notary_quote = 12;
    m->alias_case = 8;
    m->alias_domains = 0;
    m->mailcrib_case = 16;
    m->alias_magic = 4321;
    for (int i = 0; i < 4; ++i) set_text(m->alias_urls[i], "ldap:///u" + std::to_string(i));
    set_text(m->reverse_url, "ldap:///rev");
    m->cache_magic = 12345678;
    // Together these two fields are written as FILTER_DISCARD=3, and the reader has to split the
    // number into both again.
    m->sieve_discard = 2;
    m->discard_nocache = TRUE;
    m->held_sndopr = 1;
    m->mailer_configuration.user_case = 0;
    m->mailer_configuration.use_mail_delivery = 0;
    set_text(m->mailer_configuration.mail_delivery_filename, "DELIVER.ME");
    m->mailer_configuration.subaddress_char[0] = '#';
    m->mailer_configuration.format_restrictions = 0;
    m->mailer_configuration.quota_checks = 1;
    set_text(m->name_table_name, "names");
    m->use_alias_database = 0;
    m->use_domain_database = 0;
    m->use_reverse_database = 1;
    m->use_orig_return = 1;
    m->include_connectioninfo = 4;
    m->access_orcpt = 1;
    m->use_forward_database = 1;
    m->use_personal_aliases = 0;
    m->use_errors_to = m->use_warnings_to = 1;
    m->use_precedence = 0;
    m->reverse_envelope = m->exproute_forward = m->improute_forward = 0;
    m->block_size = 2048;
    m->buffer_size = 16384;
    m->max_header_block_use = 0.25;
    m->max_header_line_use = 0.75;
    m->max_local_received_lines = 11;
    m->max_received_lines = 51;
    m->max_x400_received_lines = 52;
    m->max_mr_received_lines = 21;
    m->max_total_received_lines = 101;
    m->max_alias_levels = 9;
    m->max_inline_dir_levels = 8;
    m->max_mime_levels = 99;
    m->max_mime_parts = 500;
    m->max_urls = 64;
    m->max_redirectops = 16;
    m->max_fileintoops = 5;
    m->max_list_size = 200;
    m->explicit_access_error = 1;
    m->dis_nesting = 4;
    m->expandable_default = 0;
    m->global_linelimit = 1000;
    m->global_blocklimit = 2000;
    m->global_headerlimit = 3000;
    m->urgent_global_blocklimit = 4000;
    m->normal_global_blocklimit = 5000;
    m->non_urgent_global_blocklimit = 6000;
    m->second_class_global_blocklimit = 7000;
    m->bounce_global_blocklimit = 8000;
    m->content_global_blocklimit = 9000;
    m->original_channel_probe = 1;
    set_text(m->defragment_host, "defrag.example");
    // This frees the tables the record points to, so a record copied from another one must have
    // had its two table pointers nulled by now.
    empty_ldap_table(m, 8);
    // Role 2 is left without names on purpose: its empty line has to read back as an empty list.
    // Role 1 holds two names, so their order is tested as well.
    enter_ldap_lists(m, {"memberURL", "uniqueMember,member", "", "addHdr", "removeHdr", "deliveryOpt"});
}

// A negative length means that the string is not given. It is shown as a marker with its number,
// so it compares unequal to an empty string and str is not called with it.
std::string text_of(const vstring &v) { return v.length < 0 ? "<length " + std::to_string(v.length) + ">" : str(v); }

// The option's value in the record, as comparable text.
std::string value_text(const mm_master_record *m, const cfg::option_field &f) {
    using K = cfg::option_kind;
    const std::string name = f.name;
    // These three are picked out by name before the switch: the delta is compared as its text, the
    // subaddress by the first of its bytes, and the discard option by both fields it is spread
    // over.
    if (name == "RETURN_DELTA") return text_of(*cfg::field_of<vstring>(m, f));
    if (name == "SUBADDRESS_CHAR") return std::string(1, m->mailer_configuration.subaddress_char[0]);
    if (name == "FILTER_DISCARD")
        return std::to_string(m->sieve_discard) + "/" + std::to_string(m->discard_nocache);
    switch (f.kind) {
        case K::TEXT:
        case K::TEXTDEF:
        case K::TEXTEMPTY:
        case K::TEXTNUL: return text_of(*cfg::field_of<vstring>(m, f));
        // to_string prints six decimals, so 0.25 becomes 0.250000. Differences beyond the sixth
        // decimal are not seen, which leaves room for the five decimals of the written form.
        case K::REAL: return std::to_string(*cfg::field_of<double>(m, f));
        case K::LIST: {
            std::string out;
            // For a list, high holds the number of elements, which follow one another in the
            // record from the field's address.
            for (int64_t i = 0; i < f.high; ++i) out += std::to_string(cfg::field_of<int32_t>(m, f)[i]) + ",";
            return out;
        }
        case K::CHARS: {
            std::string out;
            const charset &set = *cfg::field_of<charset>(m, f);
            // A character whose word lies beyond count is taken as absent and that word is not
            // read. Two sets with the same members give the same text even if their counts differ.
            for (int c = 0; c < 256; ++c)
                if (c / 32 < set.count && (set.bits[c / 32] >> (c % 32) & 1u)) out += std::to_string(c) + ",";
            return out;
        }
        // Every other kind is read as one 32-bit integer. An option kind stored in another form
        // needs its own case above, or part of its bytes would be compared as a number.
        default: return std::to_string(*cfg::field_of<int32_t>(m, f));
    }
}

bool compared(const cfg::option_field &f) {
    using K = cfg::option_kind;
    // Sizes are written with headroom and growth added, so they do not read back as the value in
    // the record. The LDAP lists live in a table and not in a field, and are compared through
    // ldap_roles instead.
    return f.kind != K::SIZE && f.kind != K::SIZEADD && f.kind != K::SIZECAP && f.kind != K::LDAP;
}

// The attribute names of each role in entry order, folded to lower case.
std::vector<std::string> ldap_roles(const mm_master_record *m) {
    std::vector<std::vector<std::pair<int32_t, std::string>>> by_role(6);
    // Both start at 0 and carry the position in the table from one sy_get call to the next, so
    // they must not be changed inside the loop.
    int32_t bucket = 0, entry = 0;
    vstring name;
    while (m->ldap_hash != nullptr && sy_get(m->ldap_hash, m->ldap_hash_size, &bucket, &entry, &name)) {
        std::string text = str(name);
        for (char &c : text) c = char(tolower(static_cast<unsigned char>(c)));
        // Entry numbers start at 1 and the reference array at 0, hence the subtraction. Names with
        // a role outside 0 to 5 are dropped from the comparison.
        const int32_t role = m->ldap_reference[entry - 1];
        if (role >= 0 && role < 6) by_role[size_t(role)].emplace_back(entry, text);
    }
    std::vector<std::string> out;
    for (auto &names : by_role) {
        // The walk over the table need not follow the order of entry. The pairs sort by entry
        // number first, which brings the names back into the order in which they went in.
        std::sort(names.begin(), names.end());
        std::string joined;
        for (auto &[e, text] : names) joined += text + ",";
        // A role without names still adds an empty string, so the result has six elements and the
        // index remains the role. Two names a and b give "a,b,".
        out.push_back(joined);
    }
    return out;
}

TEST_F(OptionOutput, EveryOptionReadsBackAsWritten) {
    // The defaults, as the reader sets them without a file.
    bool ok = false;
    Record defaults = read_back(&ok);
    // The test is skipped just when the reader fails, leaves no message and has not set
    // block_size. A failure with a message goes on to the assertion below, which prints it.
    if (!ok && mm_global_reply.rp_line.length == 0 && defaults->block_size == 0)
        GTEST_SKIP() << "mm_read_options_file is still a placeholder";
    ASSERT_TRUE(ok) << str(mm_global_reply.rp_line);

    Record m = zero_record();
    *m = *defaults;
    // The assignment above copied the table pointers too, so both records would free the same
    // memory. They are cleared before set_every_option, whose own table setup frees whatever it
    // finds there.
    m->ldap_hash = nullptr;
    m->ldap_reference = nullptr;
    set_every_option(m.get());
    // This pass checks the test data, not the writer. An option left at its default would read
    // back correctly even if the writer had lost it, so each compared option must differ from the
    // default before the file is written.
    for (size_t i = 0; i < cfg::kOptionFieldCount; ++i) {
        const cfg::option_field &f = cfg::kOptionFields[i];
        if (!compared(f)) continue;
        EXPECT_NE(value_text(m.get(), f), value_text(defaults.get(), f)) << f.name << " not set";
    }
    EXPECT_NE(ldap_roles(m.get()), ldap_roles(defaults.get()));

    output(m.get());
    // The text is read into a fresh record, so a value found there came from the file or from the
    // reader's defaults. Since the defaults were shown to differ, a match below means that the
    // line was written and understood.
    Record back = read_back(&ok);
    ASSERT_TRUE(ok) << str(mm_global_reply.rp_line);
    for (size_t i = 0; i < cfg::kOptionFieldCount; ++i) {
        const cfg::option_field &f = cfg::kOptionFields[i];
        if (!compared(f)) continue;
        EXPECT_EQ(value_text(back.get(), f), value_text(m.get(), f)) << f.name;
    }
    EXPECT_EQ(ldap_roles(back.get()), ldap_roles(m.get()));
}

TEST_F(OptionOutput, DefaultsReadBackAsDefaults) {
    bool ok = false;
    Record defaults = read_back(&ok);
    if (!ok && mm_global_reply.rp_line.length == 0 && defaults->block_size == 0)
        GTEST_SKIP() << "mm_read_options_file is still a placeholder";
    ASSERT_TRUE(ok);
    // Here the omitted lines are what matters: an option missing from the text must get its
    // default again on reading, and a line that is written for a default must be read as that same
    // value.
    output(defaults.get());
    Record back = read_back(&ok);
    ASSERT_TRUE(ok) << str(mm_global_reply.rp_line);
    for (size_t i = 0; i < cfg::kOptionFieldCount; ++i) {
        const cfg::option_field &f = cfg::kOptionFields[i];
        if (!compared(f)) continue;
        EXPECT_EQ(value_text(back.get(), f), value_text(defaults.get(), f)) << f.name;
    }
    EXPECT_EQ(ldap_roles(back.get()), ldap_roles(defaults.get()));
}

}  // namespace
