// option_file_test.cc - reading the option file into the master record:
// defaults, accepted ranges, the special rules, the table sizes, the
// maximum file, the files read and the failures.
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/option_file_fixture.h"
#include "vorl/util/options.h"

namespace vorl::test {
namespace {

using Record = mm_master_record;

// The set is a bit map in 32-bit words, and just the first count words are in use, so the word
// index is checked before the word is read. For '#', code 35, that means word 1, bit 3; with a
// count of 1 the answer is no without touching word 1.
bool comment_char(const Record &m, unsigned char c) {
    return c / 32 < m.comment_chars.count && ((m.comment_chars.bits[c / 32] >> (c % 32)) & 1u) != 0;
}

// Walks the codes upwards, so the result is sorted and can be compared directly with a literal
// list such as {35, 37, 38}. An empty set gives an empty vector.
std::vector<int> members(const Record &m) {
    std::vector<int> out;
    // The counter is an int because an unsigned char would wrap to 0 after 255 and the loop would
    // not end.
    for (int c = 0; c < 256; ++c)
        if (comment_char(m, static_cast<unsigned char>(c))) out.push_back(c);
    return out;
}

// ---- every default, written from the option table ----

struct IntDefault {
    // Used as the label of a failed check, not to look anything up, which is why entries for
    // fields without an option can carry a description in parentheses.
    const char *option;
    // A pointer to member lets one loop check many fields. It reaches int32_t fields that sit
    // directly in the record; array elements, doubles and the members of mailer_configuration need
    // their own checks in expect_defaults.
    int32_t Record::*field;
    int32_t value;
};

// These are the values after the reader has applied its rules, so some of them belong together:
// LOG_ALQ at 2000 is twice LOG_DEQ at 1000, the same ratio LogDeqSetsAlq expects when 500 gives
// 1000. Likewise RETURN_UNITS at 0 goes with the "+00:30:00" of RETURN_DELTA below. Change one of
// such a pair and the other has to be looked at too. The value 2147483647 is the largest int32_t.
const IntDefault kIntDefaults[] = {
    {"SUPPRESS_CONTENT_DISP", &Record::suppress_cdisp, 0},
    {"VACATION_NOTICE_FORMAT", &Record::vacation_notice_format, 0},
    {"VSCAN_OPTIONS", &Record::vscan_options, 1},
    {"RETURN_ENVELOPE", &Record::global_returnenvelope, 0},
    {"MISSING_RECIPIENT_POLICY", &Record::global_missingrecipientpolicy, 1},
    {"LINES_TO_RETURN", &Record::lines_to_return, 20},
    {"HISTORY_TO_RETURN", &Record::history_to_return, 20},
    {"MAX_INTERNAL_BLOCKS", &Record::max_internal_blocks, 30},
    {"DISABLE_DELIVERY_RECEIPT", &Record::disable_delivery_receipt, 0},
    {"LDAP_PORT", &Record::ldap_port_default, 389},
    {"LDAP_TIMEOUT", &Record::ldap_timeout, 200},
    {"LDAP_TLS_MODE", &Record::ldap_tls_mode, 0},
    {"SNDOPR_PRIORITY", &Record::sndopr_priority, 5},
    {"RETURN_UNITS", &Record::return_units, 0},
    {"RETURN_DELIVERY_HISTORY", &Record::return_delivery_history, 1},
    {"RETURN_DEBUG", &Record::return_debug, 0},
    {"POST_DEBUG", &Record::post_debug, 0},
    {"DEQUEUE_DEBUG", &Record::dequeue_debug, 0},
    {"OS_DEBUG", &Record::os_debug, 0},
    {"MM_DEBUG", &Record::mm_debug, 0},
    {"SYMBIONT_DEBUG", &Record::symbiont_debug, 0},
    {"AP_DEBUG", &Record::ap_debug, 0},
    {"SEPARATE_CONNECTION_LOG", &Record::separate_connection_log, 0},
    {"MM_MBC", &Record::mm_mbc, 4},
    {"MM_MBF", &Record::mm_mbf, 16},
    {"LOG_SNDOPR", &Record::log_sndopr, 0},
    {"LOG_MESSAGE_ID", &Record::log_message_id, 0},
    {"LOG_SENSITIVITY", &Record::log_sensitivity, 0},
    {"LOG_FILENAME", &Record::log_filename, 0},
    {"LOG_NOTARY", &Record::log_notary, 0},
    {"LOG_USERNAME", &Record::log_username, 0},
    {"LOG_FORMAT", &Record::log_format, 1},
    {"LOG_LOCAL", &Record::log_local, 0},
    {"LOG_CONNECTION", &Record::log_connection, 0},
    {"LOG_DEQ", &Record::log_deq, 1000},
    {"LOG_ALQ", &Record::log_alq, 2000},
    {"LOG_DEBUG", &Record::log_debug, 0},
    {"LOG_NODE", &Record::log_node, 0},
    {"LOG_PROCESS", &Record::log_process, 0},
    {"LOG_HEADER", &Record::log_header, 0},
    {"LOG_STATISTICS", &Record::log_statistics, 1},
    {"LOG_CONNECTIONS_SYSLOG", &Record::log_connections_syslog, 0},
    {"LOG_MESSAGES_SYSLOG", &Record::log_messages_syslog, 0},
    {"FSYNC", &Record::fsync, 1},
    {"DEQUEUE_MAP", &Record::dequeue_map, 1},
    {"SAFE_TCL_MODE", &Record::safe_tcl_mode, 3},
    {"MP_SIGNED_MODE", &Record::mp_signed_mode, 0},
    {"NOTARY_QUOTE", &Record::notary_quote, 37},
    {"ALIAS_CASE", &Record::alias_case, 0},
    {"ALIAS_DOMAINS", &Record::alias_domains, 1},
    {"MAILCRIB_CASE", &Record::mailcrib_case, 0},
    {"ALIAS_MAGIC", &Record::alias_magic, 98764321},
    {"CACHE_MAGIC", &Record::cache_magic, 87654321},
    {"FILTER_DISCARD", &Record::sieve_discard, 1},
    {"HELD_SNDOPR", &Record::held_sndopr, 0},
    {"USE_ALIAS_DATABASE", &Record::use_alias_database, 1},
    {"USE_DOMAIN_DATABASE", &Record::use_domain_database, 1},
    {"USE_REVERSE_DATABASE", &Record::use_reverse_database, 5},
    {"USE_ORIG_RETURN", &Record::use_orig_return, 0},
    {"INCLUDE_CONNECTIONINFO", &Record::include_connectioninfo, 0},
    {"ACCESS_ORCPT", &Record::access_orcpt, 0},
    {"USE_FORWARD_DATABASE", &Record::use_forward_database, 0},
    {"USE_PERSONAL_ALIASES", &Record::use_personal_aliases, 1},
    {"USE_ERRORS_TO", &Record::use_errors_to, 0},
    {"USE_WARNINGS_TO", &Record::use_warnings_to, 0},
    {"USE_PRECEDENCE", &Record::use_precedence, 1},
    {"REVERSE_ENVELOPE", &Record::reverse_envelope, 1},
    {"EXPROUTE_FORWARD", &Record::exproute_forward, 1},
    {"IMPROUTE_FORWARD", &Record::improute_forward, 1},
    {"BLOCK_SIZE", &Record::block_size, 1024},
    {"BUFFER_SIZE", &Record::buffer_size, 8192},
    {"MAX_LOCAL_RECEIVED_LINES", &Record::max_local_received_lines, 10},
    {"MAX_RECEIVED_LINES", &Record::max_received_lines, 50},
    {"MAX_X400_RECEIVED_LINES", &Record::max_x400_received_lines, 50},
    {"MAX_MR_RECEIVED_LINES", &Record::max_mr_received_lines, 20},
    {"MAX_TOTAL_RECEIVED_LINES", &Record::max_total_received_lines, 100},
    {"MAX_ALIAS_LEVELS", &Record::max_alias_levels, 10},
    {"MAX_INLINE_DIR_LEVELS", &Record::max_inline_dir_levels, 10},
    {"MAX_MIME_LEVELS", &Record::max_mime_levels, 100},
    {"MAX_MIME_PARTS", &Record::max_mime_parts, 0},
    {"MAX_URLS", &Record::max_urls, 128},
    {"MAX_REDIRECTS", &Record::max_redirectops, 32},
    {"MAX_FILEINTOS", &Record::max_fileintoops, 10},
    {"MAX_LIST_SIZE", &Record::max_list_size, 64},
    {"ACCESS_ERRORS", &Record::explicit_access_error, 0},
    {"DIS_NESTING", &Record::dis_nesting, 10},
    {"EXPANDABLE_DEFAULT", &Record::expandable_default, 1},
    {"LINE_LIMIT", &Record::global_linelimit, 2147483647},
    {"BLOCK_LIMIT", &Record::global_blocklimit, 2147483647},
    {"HEADER_LIMIT", &Record::global_headerlimit, 2147483647},
    {"URGENT_BLOCK_LIMIT", &Record::urgent_global_blocklimit, 2147483647},
    {"NORMAL_BLOCK_LIMIT", &Record::normal_global_blocklimit, 2147483647},
    {"NON_URGENT_BLOCK_LIMIT", &Record::non_urgent_global_blocklimit, 2147483647},
    {"SECOND_CLASS_BLOCK_LIMIT", &Record::second_class_global_blocklimit, 2147483647},
    {"BOUNCE_BLOCK_LIMIT", &Record::bounce_global_blocklimit, 2147483647},
    {"CONTENT_RETURN_BLOCK_LIMIT", &Record::content_global_blocklimit, 2147483647},
    {"ORIGINAL_CHANNEL_PROBE", &Record::original_channel_probe, 0},
    // Fields no option names.
    {"(queue cache mode)", &Record::queue_cache_mode, 2},
    {"(smallest channel block limit)", &Record::min_channel_blocklimit, 2147483647},
    {"(priority limits)", &Record::priority_limits, 0},
    {"(discard without cache)", &Record::discard_nocache, 0},
};

struct TextDefault {
    const char *option;
    // The LDAP host, user name and password are vstring fields too, but they stay out of this
    // table because their default is a length of -1 and not an empty text.
    vstring Record::*field;
    const char *value;
};

// An empty value here means the field must come out with no text. A default that is not empty may
// or may not survive an option given with nothing after the equals sign: DELIVERY_RECEIPT_ON then
// becomes empty, while FORM_NAMES keeps its default, as TextDefaultGivenEmpty and
// TextEmptyGivenEmpty check.
const TextDefault kTextDefaults[] = {
    {"RECEIVED_DOMAIN", &Record::received_domain, ""},
    {"RECEIVED_VERSION", &Record::received_version, ""},
    {"ID_DOMAIN", &Record::id_domain, ""},
    {"VSCAN_CALL", &Record::vscan_call, ""},
    {"RETURN_ADDRESS", &Record::return_address, ""},
    {"RETURN_PERSONAL", &Record::return_personal, ""},
    {"MISSING_ADDRESS", &Record::missing_address, ""},
    {"DELIVERY_RECEIPT_ON", &Record::delivery_receipt_on, "(DELIVERY-RECEIPT)"},
    {"DELIVERY_RECEIPT_OFF", &Record::delivery_receipt_off, "(NO-DELIVERY-RECEIPT)"},
    {"READ_RECEIPT_ON", &Record::read_receipt_on, "(READ-RECEIPT)"},
    {"READ_RECEIPT_OFF", &Record::read_receipt_off, "(NO-READ-RECEIPT)"},
    {"DIGEST_ON", &Record::digest_on, "(DIGEST)"},
    {"MAIL_OFF", &Record::mail_off, "(NOMAIL)"},
    {"FORM_NAMES", &Record::form_names, "fax-form,ph-form,x500-form,ldap-form"},
    {"RETURN_DELTA", &Record::return_delta, "+00:30:00"},
    {"REVERSE_URL", &Record::reverse_url, ""},
    {"NAME_TABLE_NAME", &Record::name_table_name, ""},
    {"DEFRAGMENT_HOST", &Record::defragment_host, ""},
};

// The sizes start-up set stay as they were without an option file.
const IntDefault kStartUpSizes[] = {
    {"HOST_HASH_SIZE", &Record::host_hash_size, 512},
    {"ALIAS_HASH_SIZE", &Record::alias_hash_size, 256},
    {"DOMAIN_HASH_SIZE", &Record::domain_hash_size, 512},
    {"CHANNEL_TABLE_SIZE", &Record::channel_table_size, 256},
    {"ALIAS_MEMBER_SIZE", &Record::alias_member_size, 320},
    {"MAP_NAMES_SIZE", &Record::map_names_size, 32},
    {"CONVERSION_SIZE", &Record::conversion_size, 32},
    {"PERSONAL_CONVERSION_SIZE", &Record::personal_conversion_size, 32},
    {"CIRCUITCHECK_PATHS_SIZE", &Record::monitor_paths_size, 10},
    {"FRUITS_SIZE", &Record::fruits_size, 110},
    {"STRING_POOL_SIZE", &Record::string_pool_size, 65000},
    {"PERSONAL_STRING_POOL_SIZE", &Record::personal_string_pool_size, 5000},
    {"WILD_POOL_SIZE", &Record::wild_pool_size, 8000},
    {"PERSONAL_WILD_POOL_SIZE", &Record::personal_wild_pool_size, 50},
    {"FILE_MEMBER_SIZE", &Record::file_member_size, 32},
};

// Shared by the tests without an option file and with one that sets nothing, so both paths have to
// end in the same record. The checks are EXPECT and not ASSERT, so one run reports each field that
// differs, with its option name. A new field with a default belongs in one of the tables, or here
// if its type does not fit them.
void expect_defaults(const Record &m) {
    for (const IntDefault &d : kIntDefaults) EXPECT_EQ(m.*d.field, d.value) << d.option;
    for (const TextDefault &d : kTextDefaults) EXPECT_EQ(str(m.*d.field), d.value) << d.option;
    // The additions made to a size given in the file must not be applied to the start-up sizes:
    // host_hash_size stays 512, although HOST_HASH_SIZE=100 is stored as 102.
    for (const IntDefault &d : kStartUpSizes) EXPECT_EQ(m.*d.field, d.value) << d.option;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(str(m.alias_urls[i]), "") << "ALIAS_URL" << i;
    // A length of -1 keeps "not given" apart from "given empty", which LdapHostGivenEmpty expects
    // as length 0. The body starts with a NUL in both cases, so code that reads it as a C string
    // sees an empty one.
    for (const vstring *v : {&m.ldap_host_default, &m.ldap_username, &m.ldap_password}) {
        EXPECT_EQ(v->length, -1);
        EXPECT_EQ(v->body[0], '\0');
    }
    // These fields lie in a nested structure, which the Record member pointers of the tables
    // cannot name, so they are checked one by one.
    EXPECT_EQ(m.mailer_configuration.user_case, 1);
    EXPECT_EQ(m.mailer_configuration.use_mail_delivery, 1);
    EXPECT_EQ(m.mailer_configuration.format_restrictions, 1);
    EXPECT_EQ(m.mailer_configuration.quota_checks, 0);
    EXPECT_EQ(str(m.mailer_configuration.mail_delivery_filename), "MAIL.DELIVERY");
    // The field is compared as exactly four characters, the sign followed by three blanks. The
    // explicit length matters because nothing here promises a NUL after them. SUBADDRESS_CHAR=45
    // replaces the first character by '-' and leaves the blanks.
    EXPECT_EQ(std::string(m.mailer_configuration.subaddress_char, 4), "+   ");
    EXPECT_DOUBLE_EQ(m.max_header_block_use, 0.5);
    EXPECT_DOUBLE_EQ(m.max_header_line_use, 0.5);
    // Copying the bins into vectors makes a failure print the whole row. The file may set fewer
    // bins than there are, and the rest then keep the values listed here: LOG_SIZE_BINS=1,2 leaves
    // 1, 2, 50, 100, 500.
    EXPECT_EQ(std::vector<int>(m.log_sizes, m.log_sizes + 5), (std::vector<int>{2, 10, 50, 100, 500}));
    EXPECT_EQ(std::vector<int>(m.log_delays, m.log_delays + 5),
              (std::vector<int>{60, 600, 6000, 60000, 600000}));
    EXPECT_EQ(std::vector<int>(m.monitor_completed, m.monitor_completed + 8),
              (std::vector<int>{120, 300, 900, 1800, 3600, 7200, 14400, 28800}));
    EXPECT_EQ(members(m), (std::vector<int>{'!', ';'}));
    // The first test below puts a non-null pointer here before the read, so this passes there only
    // if the reader clears the field itself and does not rely on a zero-filled record.
    EXPECT_EQ(m.vac_exceptions, nullptr);
}

// No option file is written, and its absence is not an error: the reader returns true. The record
// is spoiled beforehand because SetUp zero-fills it, and a reader that forgot to set a field whose
// default is 0 or null would otherwise go unnoticed.
TEST_F(OptionFile, WithoutAnOptionFileEveryFieldHoldsItsDefault) {
    // Junk where start-up leaves the record undefined.
    memset(&m_->return_delta, 'x', sizeof m_->return_delta);
    // A value that is neither the default of 128 nor one the option accepts, so it can be gone
    // afterwards only if the reader wrote the field.
    m_->max_urls = -7;
    // The record's own address merely serves as a pointer that is not null. The reader has to
    // overwrite it without freeing it, since TearDown frees the record.
    m_->vac_exceptions = reinterpret_cast<mm_vac_exc_type **>(m_);
    EXPECT_TRUE(mm_read_options_file());
    expect_defaults(*m_);
    // Not compiling the configuration: nothing goes on the files-read list.
    EXPECT_EQ(mm_file_member_list, nullptr);
}

// The single line begins with '!' and sets no option, so the file is opened and read to its end
// and the defaults still have to be filled in afterwards.
TEST_F(OptionFile, AnEmptyOptionFileGivesTheDefaultsToo) {
    write_options("! nothing set here\n");
    EXPECT_TRUE(mm_read_options_file());
    expect_defaults(*m_);
}

// With force_config_read set, the reader lists the option file even if it does not exist, and the
// read still succeeds. A time of zero marks the absence, so that a file created later differs from
// what was recorded.
TEST_F(OptionFile, AMissingOptionFileIsRecordedWithTimeZeroWhenCompiling) {
    mm_environment.force_config_read = TRUE;
    EXPECT_TRUE(mm_read_options_file());
    ASSERT_NE(mm_file_member_list, nullptr);
    // The list holds the name by which the file is looked up, not the path the tailor file gives
    // for it.
    EXPECT_EQ(str(mm_file_member_list->val), "VORL_OPTION_FILE");
    // The index member of the list node is a pointer used to carry a number, here the file time,
    // so it is converted back to an integer and must not be followed.
    EXPECT_EQ(reinterpret_cast<intptr_t>(mm_file_member_list->index), 0);
    // A null link shows that the list has exactly one entry.
    EXPECT_EQ(mm_file_member_list->link, nullptr);
}

TEST_F(OptionFile, AnOptionFileReadIsRecordedWithItsModificationTime) {
    write_options("MAX_URLS=5\n");
    struct stat st;
    // The time is taken after the last write and before the read. Reading does not change a
    // modification time, so the two values must be equal; a write placed in between could break
    // the comparison.
    ASSERT_EQ(stat(option_path().c_str(), &st), 0);
    mm_environment.force_config_read = TRUE;
    EXPECT_TRUE(mm_read_options_file());
    ASSERT_NE(mm_file_member_list, nullptr);
    EXPECT_EQ(str(mm_file_member_list->val), "VORL_OPTION_FILE");
    EXPECT_EQ(reinterpret_cast<intptr_t>(mm_file_member_list->index), static_cast<intptr_t>(st.st_mtime));
    EXPECT_EQ(m_->max_urls, 5);
}

// ---- values: one option file line and what it leaves ----

struct ValueCase {
    // Becomes the last part of the test name, so it has to be unique in the table and made of
    // letters, digits and underscores, or the test library refuses it.
    const char *name;
    // A std::string, as some texts are put together at run time, such as the 300-character user
    // name in LdapUserCut. It may hold several lines, which lets a case test how options act on
    // each other or whether reading goes on after a bad value.
    std::string text;
    // Runs for failing cases as well, because a failed read can still leave values behind that the
    // case wants to pin down.
    std::function<void(const Record &)> check;
    bool ok = true;
    // Must be set whenever ok is false, since the test then reads its first character. An empty
    // string says that the read fails without leaving a text.
    const char *reply = nullptr;  // the reply text a failure leaves
};

std::string text(const vstring &v) { return str(v); }

// The table is built on the first call and the same one is returned from then on. That matters
// because the instantiation below asks for its size while static objects are still being set up,
// when a table at namespace scope in another place might not exist yet. It also keeps an index
// valid between registration and run.
const std::vector<ValueCase> &value_cases() {
    static const std::vector<ValueCase> cases = {
        // Ranges: outside them the default stays.
        {"PolicyAtTop", "MISSING_RECIPIENT_POLICY=6\n", [](const Record &m) { EXPECT_EQ(m.global_missingrecipientpolicy, 6); }},
        {"PolicyAboveRange", "MISSING_RECIPIENT_POLICY=7\n", [](const Record &m) { EXPECT_EQ(m.global_missingrecipientpolicy, 1); }},
        {"PolicyBelowRange", "MISSING_RECIPIENT_POLICY=-1\n", [](const Record &m) { EXPECT_EQ(m.global_missingrecipientpolicy, 1); }},
        {"MbcAtTop", "MM_MBC=255\nMM_MBF=256\n", [](const Record &m) { EXPECT_EQ(m.mm_mbc, 255); EXPECT_EQ(m.mm_mbf, 16); }},
        {"BufferSizeBounds", "BUFFER_SIZE=511\n", [](const Record &m) { EXPECT_EQ(m.buffer_size, 8192); }},
        {"BufferSizeLow", "BUFFER_SIZE=512\n", [](const Record &m) { EXPECT_EQ(m.buffer_size, 512); }},
        {"BufferSizeHigh", "BUFFER_SIZE=262144\n", [](const Record &m) { EXPECT_EQ(m.buffer_size, 262144); }},
        {"BufferSizeAbove", "BUFFER_SIZE=262145\n", [](const Record &m) { EXPECT_EQ(m.buffer_size, 8192); }},
        {"BlockSizeZero", "BLOCK_SIZE=0\nMAX_RECEIVED_LINES=0\n", [](const Record &m) { EXPECT_EQ(m.block_size, 1024); EXPECT_EQ(m.max_received_lines, 50); }},
        {"MimePartsAboveZero", "MAX_MIME_PARTS=5\n", [](const Record &m) { EXPECT_EQ(m.max_mime_parts, 5); }},
        {"RedirectsZeroAllowed", "MAX_REDIRECTS=0\nMAX_FILEINTOS=-1\n", [](const Record &m) { EXPECT_EQ(m.max_redirectops, 0); EXPECT_EQ(m.max_fileintoops, 10); }},
        {"RealInside", "MAX_HEADER_BLOCK_USE=0.75\n", [](const Record &m) { EXPECT_DOUBLE_EQ(m.max_header_block_use, 0.75); }},
        {"RealOne", "MAX_HEADER_BLOCK_USE=1\nMAX_HEADER_LINE_USE=0\n", [](const Record &m) { EXPECT_DOUBLE_EQ(m.max_header_block_use, 0.5); EXPECT_DOUBLE_EQ(m.max_header_line_use, 0.5); }},
        {"AnyIntNegative", "LOG_CONNECTION=-3\nDIS_NESTING=0\n", [](const Record &m) { EXPECT_EQ(m.log_connection, -3); EXPECT_EQ(m.dis_nesting, 0); }},
        {"IntRadixForm", "LOG_CONNECTION=16%FF\n", [](const Record &m) { EXPECT_EQ(m.log_connection, 255); }},
        {"IntNotANumber", "LDAP_PORT=abc\nLDAP_TIMEOUT=12x\n", [](const Record &m) { EXPECT_EQ(m.ldap_port_default, 389); EXPECT_EQ(m.ldap_timeout, 200); }},
        {"IntEndedByBlank", "LINES_TO_RETURN=5 lines\n", [](const Record &m) { EXPECT_EQ(m.lines_to_return, 5); }},
        {"NameWithoutRegardToCase", "max_urls=9\n", [](const Record &m) { EXPECT_EQ(m.max_urls, 9); }},
        {"BoolNonZero", "RETURN_DEBUG=7\nFSYNC=0\nUSE_MAIL_DELIVERY=0\n", [](const Record &m) { EXPECT_EQ(m.return_debug, 1); EXPECT_EQ(m.fsync, 0); EXPECT_EQ(m.mailer_configuration.use_mail_delivery, 0); }},
        {"MailerFields", "USER_CASE=0\nLOCAL_QUOTA_CHECKS=3\nLOCAL_FORMAT_RESTRICTIONS=0\n", [](const Record &m) { EXPECT_EQ(m.mailer_configuration.user_case, 0); EXPECT_EQ(m.mailer_configuration.quota_checks, 3); EXPECT_EQ(m.mailer_configuration.format_restrictions, 0); }},
        // Special rules.
        {"SubaddressChar", "SUBADDRESS_CHAR=45\n", [](const Record &m) { EXPECT_EQ(std::string(m.mailer_configuration.subaddress_char, 4), "-   "); }},
        {"MaxUrlsCapped", "MAX_URLS=5000\n", [](const Record &m) { EXPECT_EQ(m.max_urls, 2048); }},
        {"MaxUrlsNegative", "MAX_URLS=-1\n", [](const Record &m) { EXPECT_EQ(m.max_urls, 128); }},
        {"MaxUrlsZero", "MAX_URLS=0\n", [](const Record &m) { EXPECT_EQ(m.max_urls, 0); }},
        {"LogDeqSetsAlq", "LOG_DEQ=500\n", [](const Record &m) { EXPECT_EQ(m.log_deq, 500); EXPECT_EQ(m.log_alq, 1000); }},
        {"LogDeqWithAlq", "LOG_ALQ=300\nLOG_DEQ=500\n", [](const Record &m) { EXPECT_EQ(m.log_deq, 500); EXPECT_EQ(m.log_alq, 300); }},
        {"LogDeqWithAlqOutOfRange", "LOG_DEQ=500\nLOG_ALQ=500000\n", [](const Record &m) { EXPECT_EQ(m.log_alq, 1000); }},
        {"LogDeqOutOfRange", "LOG_DEQ=100000\n", [](const Record &m) { EXPECT_EQ(m.log_deq, 1000); EXPECT_EQ(m.log_alq, 2000); }},
        {"ReturnUnitsOdd", "RETURN_UNITS=1\n", [](const Record &m) { EXPECT_EQ(text(m.return_delta), "+01:00:00"); }},
        {"ReturnUnitsEven", "RETURN_UNITS=2\n", [](const Record &m) { EXPECT_EQ(text(m.return_delta), "+00:30:00"); }},
        {"ReturnDeltaGiven", "RETURN_UNITS=1\nRETURN_DELTA=+02:00:00\n", [](const Record &m) { EXPECT_EQ(text(m.return_delta), "+02:00:00"); }},
        {"FilterDiscard2", "FILTER_DISCARD=2\n", [](const Record &m) { EXPECT_EQ(m.sieve_discard, 2); EXPECT_EQ(m.discard_nocache, 0); }},
        {"FilterDiscard3", "FILTER_DISCARD=3\n", [](const Record &m) { EXPECT_EQ(m.sieve_discard, 2); EXPECT_EQ(m.discard_nocache, 1); }},
        {"FilterDiscard4", "FILTER_DISCARD=4\n", [](const Record &m) { EXPECT_EQ(m.sieve_discard, 1); EXPECT_EQ(m.discard_nocache, 0); }},
        {"AccessErrorsEven", "ACCESS_ERRORS=2\n", [](const Record &m) { EXPECT_EQ(m.explicit_access_error, 0); }},
        {"AccessErrorsOdd", "ACCESS_ERRORS=3\n", [](const Record &m) { EXPECT_EQ(m.explicit_access_error, 1); }},
        {"PriorityLimit", "NON_URGENT_BLOCK_LIMIT=100\n", [](const Record &m) { EXPECT_EQ(m.non_urgent_global_blocklimit, 100); EXPECT_EQ(m.priority_limits, 1); }},
        {"PlainBlockLimitIsNoPriority", "BLOCK_LIMIT=100\nBOUNCE_BLOCK_LIMIT=5\n", [](const Record &m) { EXPECT_EQ(m.global_blocklimit, 100); EXPECT_EQ(m.priority_limits, 0); }},
        {"CommentChars", "COMMENT_CHARS=35, 37:38\n", [](const Record &m) { EXPECT_EQ(members(m), (std::vector<int>{'#', '%', '&'})); }},
        {"CommentCharsBad", "COMMENT_CHARS=x\n", [](const Record &m) { EXPECT_EQ(members(m), (std::vector<int>{'!', ';'})); }},
        {"CommentCharsEmpty", "COMMENT_CHARS=\n", [](const Record &m) { EXPECT_TRUE(members(m).empty()); }},
        // Bins.
        {"BinsPartly", "LOG_SIZE_BINS=1,2\n", [](const Record &m) { EXPECT_EQ(std::vector<int>(m.log_sizes, m.log_sizes + 5), (std::vector<int>{1, 2, 50, 100, 500})); }},
        {"BinsBlanksBefore", "LOG_DELAY_BINS= 7, 8\n", [](const Record &m) { EXPECT_EQ(m.log_delays[0], 7); EXPECT_EQ(m.log_delays[1], 8); EXPECT_EQ(m.log_delays[2], 6000); }},
        {"BinsExtraIgnored", "CIRCUITCHECK_COMPLETED_BINS=1,2,3,4,5,6,7,8,9,x\n", [](const Record &m) { EXPECT_EQ(std::vector<int>(m.monitor_completed, m.monitor_completed + 8), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8})); }},
        {"BinNotANumber", "LOG_SIZE_BINS=1,x\nMAX_URLS=6\n", [](const Record &m) { EXPECT_EQ(m.max_urls, 6); }, false, ""},
        {"BinTrailingText", "LOG_SIZE_BINS=1,2x\n", [](const Record &) {}, false, ""},
        // Texts.
        {"TextGiven", "RECEIVED_DOMAIN=relay.example\nALIAS_URL2=ldap:///x\n", [](const Record &m) { EXPECT_EQ(text(m.received_domain), "relay.example"); EXPECT_EQ(text(m.alias_urls[2]), "ldap:///x"); }},
        {"TextDefaultGivenEmpty", "DELIVERY_RECEIPT_ON=\n", [](const Record &m) { EXPECT_EQ(text(m.delivery_receipt_on), ""); EXPECT_EQ(text(m.delivery_receipt_off), "(NO-DELIVERY-RECEIPT)"); }},
        {"TextDefaultGiven", "MAIL_OFF=(OFF)\n", [](const Record &m) { EXPECT_EQ(text(m.mail_off), "(OFF)"); }},
        {"TextEmptyGivenEmpty", "MAIL_DELIVERY_FILENAME=\nFORM_NAMES=\n", [](const Record &m) { EXPECT_EQ(text(m.mailer_configuration.mail_delivery_filename), "MAIL.DELIVERY"); EXPECT_EQ(text(m.form_names), "fax-form,ph-form,x500-form,ldap-form"); }},
        {"TextEmptyGiven", "FORM_NAMES=a-form\n", [](const Record &m) { EXPECT_EQ(text(m.form_names), "a-form"); }},
        {"LdapHostGiven", "LDAP_HOST=ldap.example\n", [](const Record &m) { EXPECT_EQ(text(m.ldap_host_default), "ldap.example"); EXPECT_EQ(m.ldap_host_default.body[12], '\0'); }},
        {"LdapHostGivenEmpty", "LDAP_HOST=\n", [](const Record &m) { EXPECT_EQ(m.ldap_host_default.length, 0); EXPECT_EQ(m.ldap_host_default.body[0], '\0'); }},
        {"LdapUserCut", "LDAP_USERNAME=" + std::string(300, 'u') + "\n", [](const Record &m) { EXPECT_EQ(m.ldap_username.length, 251); EXPECT_EQ(m.ldap_username.body[251], '\0'); EXPECT_EQ(m.ldap_password.length, -1); }},
        // Table sizes.
        {"HostSizeAdds", "HOST_HASH_SIZE=100\n", [](const Record &m) { EXPECT_EQ(m.host_hash_size, 102); }},
        {"HostSizeCapped", "HOST_HASH_SIZE=32766\n", [](const Record &m) { EXPECT_EQ(m.host_hash_size, 32767); }},
        {"HostSizeAbove", "HOST_HASH_SIZE=40000\nMAX_URLS=6\n", [](const Record &m) { EXPECT_EQ(m.host_hash_size, 32767); EXPECT_EQ(m.max_urls, 6); }, false, "HOST_HASH_SIZE exceeds maximum"},
        {"ChannelSizeAtCap", "CHANNEL_TABLE_SIZE=8190\n", [](const Record &m) { EXPECT_EQ(m.channel_table_size, 8192); }},
        {"ChannelSizeCapped", "CHANNEL_TABLE_SIZE=8191\n", [](const Record &m) { EXPECT_EQ(m.channel_table_size, 8192); }},
        {"ChannelSizeAbove", "CHANNEL_TABLE_SIZE=8193\n", [](const Record &m) { EXPECT_EQ(m.channel_table_size, 8192); }, false, "CHANNEL_TABLE_SIZE exceeds maximum"},
        {"AliasMemberAbove", "ALIAS_MEMBER_SIZE=40001\n", [](const Record &m) { EXPECT_EQ(m.alias_member_size, 40001); }, false, "ALIAS_MEMBER_SIZE exceeds maximum"},
        {"AliasMemberAtMaximum", "ALIAS_MEMBER_SIZE=40000\nALIAS_HASH_SIZE=32767\n", [](const Record &m) { EXPECT_EQ(m.alias_member_size, 40000); EXPECT_EQ(m.alias_hash_size, 32767); }},
        {"LastSizeErrorStands", "DOMAIN_HASH_SIZE=32768\nMAP_NAMES_SIZE=40000\nFILE_MEMBER_SIZE=8193\n", [](const Record &m) { EXPECT_EQ(m.domain_hash_size, 32768); EXPECT_EQ(m.map_names_size, 40000); EXPECT_EQ(m.file_member_size, 8193); }, false, "FILE_MEMBER_SIZE exceeds maximum"},
        {"CappedSizesNoError", "CONVERSION_SIZE=5000\nPERSONAL_CONVERSION_SIZE=2001\nCIRCUITCHECK_PATHS_SIZE=300\nFRUITS_SIZE=30000\nSTRING_POOL_SIZE=20000000\nPERSONAL_STRING_POOL_SIZE=7\nWILD_POOL_SIZE=2000000\nPERSONAL_WILD_POOL_SIZE=1000000\n",
         [](const Record &m) {
             // These sizes are cut to their cap and the read still succeeds, so 5000 becomes 2000
             // here. That differs from HOST_HASH_SIZE=40000, which is cut to 32767 but fails the
             // read, and from ALIAS_MEMBER_SIZE=40001, which fails and keeps the value as given.
             EXPECT_EQ(m.conversion_size, 2000);
             EXPECT_EQ(m.personal_conversion_size, 2000);
             EXPECT_EQ(m.monitor_paths_size, 256);
             EXPECT_EQ(m.fruits_size, 20000);
             EXPECT_EQ(m.string_pool_size, 10000000);
             // A small positive size is taken as it stands, far below the start-up size of 5000.
             // Zero and negative sizes are ignored instead, as PoolSizeZero and PoolSizeNegative
             // check.
             EXPECT_EQ(m.personal_string_pool_size, 7);
             EXPECT_EQ(m.wild_pool_size, 1000000);
             // Exactly at its cap, so the value is kept; the line before it shows 2000000 being
             // cut to the same figure.
             EXPECT_EQ(m.personal_wild_pool_size, 1000000);
         }},
        {"PoolSizeZero", "STRING_POOL_SIZE=0\n", [](const Record &m) { EXPECT_EQ(m.string_pool_size, 65000); }},
        {"PoolSizeNegative", "STRING_POOL_SIZE=-5\nHOST_HASH_SIZE=-1\n", [](const Record &m) { EXPECT_EQ(m.string_pool_size, 65000); EXPECT_EQ(m.host_hash_size, 512); }},
    };
    return cases;
}

// The parameter is an index into value_cases, not the case itself, so a printed parameter stays a
// plain number. The fixture's SetUp runs for each index, so no case sees a value left by another.
class OptionValue : public OptionFile, public ::testing::WithParamInterface<size_t> {};

// Takes one case through the reader. HostSizeAbove, for instance, writes 40000 for the host table
// and 6 for MAX_URLS: the read must return false, the record must hold 32767 and 6, and the reply
// must be "HOST_HASH_SIZE exceeds maximum" with code 201.
TEST_P(OptionValue, IsStoredAsTheTableSays) {
    const ValueCase &c = value_cases()[GetParam()];
    write_options(c.text);
    // The reader returns an integer truth value, so it is reduced to a bool before the comparison;
    // a non-zero result other than 1 would count as success too.
    EXPECT_EQ(mm_read_options_file() != 0, c.ok);
    c.check(*m_);
    if (!c.ok) {
        // SetUp clears the reply, so a case that expects an empty text checks that the reader left
        // none of its own.
        EXPECT_EQ(reply_text(), c.reply);
        // The code is compared only if a text is expected. The bad bin cases fail with an empty
        // text, and their code is deliberately left open.
        if (c.reply[0] != '\0') {
            EXPECT_EQ(mm_global_reply.rp_val, 201);
        }
    }
}

// The range excludes its end, so the indexes run from 0 to the last case and a case added to the
// table is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Table, OptionValue, ::testing::Range<size_t>(0, value_cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &i) { return std::string(value_cases()[i.param].name); });

// ---- the files ----

TEST_F(OptionFile, TheMaximumFileWinsAndIsNotRecorded) {
    // The two files disagree on one option so that the winner can be told from the result: 100
    // from the maximum file is stored as 102, while 50 from the option file would leave a smaller
    // number.
    write_maximum("HOST_HASH_SIZE=100\n");
    write_options("HOST_HASH_SIZE=50\nMAX_URLS=7\n");
    mm_environment.maximum_options = TRUE;
    mm_environment.force_config_read = TRUE;
    EXPECT_TRUE(mm_read_options_file());
    EXPECT_EQ(m_->host_hash_size, 102);
    // Set in the option file alone, which shows that the maximum file adds to it and does not
    // replace it.
    EXPECT_EQ(m_->max_urls, 7);
    ASSERT_NE(mm_file_member_list, nullptr);
    EXPECT_EQ(str(mm_file_member_list->val), "VORL_OPTION_FILE");
    // Both files were read while recording was on, yet the list ends after the option file.
    EXPECT_EQ(mm_file_member_list->link, nullptr);
}

// The maximum file exists, but maximum_options is off after SetUp, so the start-up size of 512 has
// to survive.
TEST_F(OptionFile, TheMaximumFileIsReadOnlyWhenAsked) {
    write_maximum("HOST_HASH_SIZE=100\n");
    EXPECT_TRUE(mm_read_options_file());
    EXPECT_EQ(m_->host_hash_size, 512);
}

// Unlike a missing option file, a missing maximum file is an error once it has been asked for.
TEST_F(OptionFile, AMissingMaximumFileFailsAndTheOptionFileIsNotRead) {
    // This file is valid and would set MAX_URLS to 7, so finding 128 at the end proves that it was
    // not applied. It also shows that the defaults are filled in even when the read fails.
    write_options("MAX_URLS=7\n");
    mm_environment.maximum_options = TRUE;
    EXPECT_FALSE(mm_read_options_file());
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(reply_text(), "missing MAXIMUM option file");
    EXPECT_EQ(m_->max_urls, 128);
    // The LDAP table is made all the same, with the default attributes.
    EXPECT_EQ(role_of("memberURL"), 0);
}

// The valid first line must have no effect either: 512 at the end, and not 102, means that a line
// with no equals sign discards what came before it in the file.
TEST_F(OptionFile, ABadLineInTheMaximumFileFails) {
    write_maximum("HOST_HASH_SIZE=100\nno equals sign here\n");
    mm_environment.maximum_options = TRUE;
    EXPECT_FALSE(mm_read_options_file());
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply_text(), "incorrect MAXIMUM option file");
    EXPECT_EQ(m_->host_hash_size, 512);
}

// A line that cannot be parsed costs the whole file, so the good MAX_URLS=7 ahead of it is lost. A
// line that parses but holds a bad value is milder: in BinNotANumber the read fails as well, but
// MAX_URLS=6 is still stored.
TEST_F(OptionFile, ABadLineInTheOptionFileFailsAndKeepsTheDefaults) {
    write_options("MAX_URLS=7\n=no name\n");
    EXPECT_FALSE(mm_read_options_file());
    EXPECT_EQ(mm_global_reply.rp_val, 201);
    EXPECT_EQ(reply_text(), "incorrect VORL option file");
    EXPECT_EQ(m_->max_urls, 128);
}

TEST_F(OptionFile, AnIncludedFileIsRead) {
    // write_table hands back the path of the file it wrote, which goes after the '<' of the
    // include line.
    const std::string included = inst().write_table("more_options", "MAX_URLS=7\nLOG_DEQ=10\n");
    write_options("LOG_FORMAT=2\n<" + included + "\n");
    EXPECT_TRUE(mm_read_options_file());
    EXPECT_EQ(m_->log_format, 2);
    EXPECT_EQ(m_->max_urls, 7);
    // LOG_DEQ=10 stands in the included file and LOG_ALQ is given nowhere, so it becomes twice 10.
    // The rule therefore has to run after the included options are in.
    EXPECT_EQ(m_->log_alq, 20);
}

// The missing file is reported as a fault in the option file that names it, with the same text as
// a bad line, and not with the text for a file that cannot be opened.
TEST_F(OptionFile, AMissingIncludedFileFailsTheRead) {
    write_options("<" + inst().table() + "/no_such_file\n");
    EXPECT_FALSE(mm_read_options_file());
    EXPECT_EQ(reply_text(), "incorrect VORL option file");
}

TEST_F(OptionFile, AnUnreadableOptionFileFailsWithTheOpenText) {
    // Permission bits do not stop the superuser from reading, so the open would succeed there and
    // the checks below would fail for no good reason.
    if (geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000 all the same";
    write_options("MAX_URLS=7\n");
    ASSERT_EQ(chmod(option_path().c_str(), 0), 0);
    // A file that is absent is accepted, but one that exists and cannot be opened must fail, or
    // the program would run on defaults while the options set by the site were ignored.
    EXPECT_FALSE(mm_read_options_file());
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(reply_text(), "cannot open existing VORL option file (check file protection)");
    // The reply carries an operating system value beside the text; any non-zero value will do, as
    // the number differs between systems.
    EXPECT_NE(mm_global_reply.os_val1, 0);
    EXPECT_EQ(m_->max_urls, 128);
}

TEST_F(OptionFile, AnOptionFileThatCannotBeOpenedForAnyReasonFails) {
    // A link to itself exists but never opens, whoever asks.
    ASSERT_EQ(symlink(option_path().c_str(), option_path().c_str()), 0);
    // Following the link fails even for a mere status call, so the reader must not take that
    // failure for a missing file, which would return true. This case also covers runs as root,
    // where the test above is skipped.
    EXPECT_FALSE(mm_read_options_file());
    EXPECT_EQ(mm_global_reply.rp_val, 170);
    EXPECT_EQ(reply_text(), "cannot open existing VORL option file (check file protection)");
}

TEST_F(OptionFile, ThePasswordNeverReachesTheDebugOutput) {
    TempDir out;
    write_options("LDAP_PASSWORD=Zq7-secret-Zq7\nLDAP_USERNAME=cn=reader\nOS_DEBUG=1\n");
    // The results 2 and 3 keep a failed read apart from a wrongly stored password, so the status
    // printed on failure tells which of them happened.
    const int status = in_child([&] {
        setenv("VORL_OUTPUT", out.file("debug").c_str(), 1);
        option_log(OPTION_LOG_ECHO | OPTION_LOG_DUMP);
        if (!mm_read_options_file()) return 2;
        // The password has to arrive intact in the record; if the option had been dropped, its
        // absence from the output would prove nothing.
        return str(m_->ldap_password) == "Zq7-secret-Zq7" ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    std::string all;
    DIR *d = opendir(out.path().c_str());
    ASSERT_NE(d, nullptr);
    // Reads each file in the directory whose name does not begin with a dot, so the check does not
    // depend on the exact name the output was given. The dot test also skips the entries for the
    // directory itself and its parent.
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') all += read_file(out.file(e->d_name));
    closedir(d);
    // Guards the next check: with no output at all, a search for the password would find nothing
    // and pass. The user name option stands in the same file, so its presence shows that the dump
    // took place.
    EXPECT_NE(all.find("LDAP_USERNAME"), std::string::npos) << "the options were dumped";
    // Searches for the front part of the password alone, so a value that was cut short in the
    // output is caught as well.
    EXPECT_EQ(all.find("Zq7-secret"), std::string::npos);
}

}  // namespace
}  // namespace vorl::test
