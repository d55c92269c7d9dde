// image_check_test.cc - site-a's compiled configuration image read by an
// independent checker, and one image mapped by several processes at once.
//
// tools/cnimagecheck.py knows the image only from its own description of
// the layout (record fields, table list, element sizes) and decodes the
// channel records with tools/check_channel_record.py's offset table.  The
// test starts site-a from its text files in this process, writes what the
// library read (record counts and options, every field of every channel
// by its name in the header, every conversion entry with its texts) as the
// checker's expectation, writes the image with the writer and has the
// checker compare.  Damaged copies of the image (an offset moved, a count
// raised, a link looped, a field changed) must be named by the checker.
//
// The sizes the checker cannot know from the layout come from this build's
// mm_set_size_array (and sizeof(sy_expression)) through --sizes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/host_table_entries.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/conversion.h"
#include "vorl/config/image.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config_states.h"
#include "vorl/sieve/expr.h"

namespace {

using vorl::test::Installation;
using vorl::test::read_file;
using vorl::test::str;
using vorl::test::TempDir;
using vorl::test::vs;

// ---- JSON of what the library read ----

std::string json_text(const std::string &text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += char(ch);
        } else if (ch < 0x20 || ch >= 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", ch);  // the checker reads texts as Latin-1
            out += buf;
        } else {
            out += char(ch);
        }
    }
    return out + "\"";
}

// Callers name T explicitly, as in json_list<int>. A lambda or plain function cannot be matched
// against std::function while T is still being deduced, but converts to it once T is given. An
// empty vector gives [].
template <class T>
std::string json_list(const std::vector<T> &items, const std::function<std::string(const T &)> &one) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + one(items[i]);
    return out + "]";
}

// A JSON object built field by field.
class Object {
  public:
    // The value must already be JSON; only the name is quoted here. The separator depends on
    // whether body_ is empty, so the first field gets no leading comma and the fields keep the
    // order of the calls. A name given twice would appear twice.
    void raw(const char *name, const std::string &json) {
        body_ += (body_.empty() ? "" : ", ") + json_text(name) + ": " + json;
    }
    void number(const char *name, long long v) { raw(name, std::to_string(v)); }
    void text(const char *name, const std::string &t) { raw(name, json_text(t)); }
    std::string json() const { return "{" + body_ + "}"; }

  private:
    std::string body_;
};

// No record is passed in: the index is resolved by the library against the configuration it has in
// place. The expectation must therefore be built after mm_init and from the record that
// mm_master_table points at.
std::string pool_text(int32_t index) {
    vstring v;
    mm_get_pool_string(&v, index);
    return str(v);
}

// A counted string's text; null for a length outside the body.
template <class S>
std::string counted_json(const S &s, int32_t capacity) {
    // The length is tested before str is called, so a bad count is never used to read the body. A
    // length of 0 passes and gives an empty string, which stays distinct from null.
    if (s.length < 0 || s.length > capacity) return "null";
    return json_text(str(s));
}

// A code fills its 32 bytes with trailing blanks and needs no NUL, so the whole array is copied
// and the blanks are then cut: tcp_local followed by 23 blanks gives tcp_local, and an all-blank
// code gives an empty text. The array reference lets only arrays of exactly 32 characters in.
std::string code_text(const char (&code)[32]) {
    std::string t(code, sizeof code);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

// ---- channels ----

#define VORL_CHANNEL_NUMBERS(X)                                                                              \
    X(period) X(contposition) X(linelength) X(maxlines) X(maxblocks) X(linelimit) X(blocklimit)            \
    X(urgent_blocklimit) X(normal_blocklimit) X(non_urgent_blocklimit) X(second_class_blocklimit)           \
    X(maxjobs) X(maxfiles) X(streaming) X(filesperjob) X(addrsperjob) X(expandlimit) X(holdlimit)           \
    X(maxheaderaddrs) X(maxheaderchars) X(flowthru) X(subdirs) X(addrsperfile) X(returnenvelope)            \
    X(headerlinelength) X(headerlineincrement) X(headerlabelalignment) X(threaddepth) X(useresent)          \
    X(usereplyto) X(maxprocchars) X(pendingignore) X(subaddresstransfer) X(maxperprio)                      \
    X(sensitivitylimit) X(minperprio) X(sortdirection) X(logicaldisk) X(validatelocal)                      \
    X(missingrecipientpolicy) X(sourceblocklimit) X(authrewrite) X(queuepriority) X(bangoverpercent)        \
    X(localbehavior) X(deliveryflags) X(alt_queue_dir) X(headerstrictness) X(interpret_encoding)            \
    X(remhost) X(mm_dummyint1) X(mm_dummyint2) X(mm_dummyint3) X(envelope_address_type)                     \
    X(header_address_type) X(direction) X(headerinc) X(commentinc) X(sourcecommentinc) X(personalinc)       \
    X(sourcepersonalinc) X(sendpost) X(warnpost) X(exquota) X(eightbit) X(mx) X(ident) X(forwardcheck)      \
    X(dreceipts) X(multiplicity) X(turn) X(smtp) X(cache) X(sigactions) X(opertype) X(etrn)                 \
    X(official_first) X(official_last) X(exproute) X(improute) X(logging) X(grey) X(receivedfor)            \
    X(multigate) X(master_debug) X(slave_debug) X(brindle) X(nolocaluser) X(x_env_to) X(msexchange)         \
    X(in_line) X(rules) X(headertrim) X(foreign) X(convert_octet_stream) X(headerread) X(sendhead)          \
    X(datefour) X(dayofweek) X(defragment) X(service_all) X(mrplast) X(mm_dummyq) X(add_line_addrs)         \
    X(connect_canonical) X(reverse) X(rewriteinner) X(defaultdomain) X(deferred) X(notary)                  \
    X(searchqueues) X(mm_dummyie) X(service_activate) X(innertrim) X(receivedfrom) X(via_alias)             \
    X(suppressfinal) X(reserved) X(notaryseparate) X(uma) X(dropblank) X(loopcheck) X(acceptall)            \
    X(mm_dummyi) X(mm_dummyj) X(mm_dummyc) X(goldmail) X(restricted_encoding) X(switch_) X(immediate)       \
    X(tick) X(verb) X(ehlo) X(ivrfy) X(ovrfy) X(contchar) X(tls) X(sasl) X(mm_dummyo) X(mm_dummyu)          \
    X(mm_dummyf) X(mm_dummyz)
// These fields hold pool indexes. channel_json writes the text behind each index, not the number.
// Which of the four lists a field stands in decides how it is written, and a field put in two
// lists would give the object the same key twice.
#define VORL_CHANNEL_POOLS(X)                                                                                \
    X(lastresort) X(defaulthost) X(sieve) X(destinationsieve) X(sourcesieve) X(description)                 \
    X(returnaddress) X(returnpersonal) X(local_alias) X(daemon) X(fileinto) X(saslruleset) X(language)      \
    X(nameservers) X(interfaceaddress) X(client_auth)
// Blank-padded arrays of 32 characters, written through code_text without their padding.
#define VORL_CHANNEL_CODES(X) X(chancode) X(user) X(port) X(expandchannel) X(saslchannel) X(tlschannel)
// Each of these has a name, which is a pool index, and an index; they are written as a pair of
// text and number.
#define VORL_CHANNEL_CHARSETS(X) X(charset7) X(charset8) X(headerset7) X(headerset8) X(charsetesc) X(headersetesc)

// Every member is written as it stands, whatever valid says, so a difference in a period that is
// not marked valid shows up too. The zone text goes through counted_json because its length is
// data like the rest.
std::string period_json(const mm_backoff &b) {
    const time_vector &d = b.delay;
    Object o;
    o.number("year", d.year);
    o.number("month", d.month);
    o.number("day", d.day);
    o.number("hour", d.hour);
    o.number("minute", d.minute);
    o.number("second", d.second);
    o.number("hundredths", d.hundredths);
    o.number("zone", d.zone);
    o.raw("zonetext", counted_json(d.zonetext, SHORTVSTRING_CAPACITY));
    o.number("zoneexp", d.zoneexp);
    o.number("wdayexp", d.wdayexp);
    o.number("valid", d.valid);
    return o.json();
}

// Every field of a channel, in the form check_channel_record.py expects.
std::string channel_json(const mm_channel &c) {
    Object o;
// X is defined anew for each list and turns a field into one call: X(maxjobs) becomes
// o.number("maxjobs", c.maxjobs). The key is the header's own spelling, so switch_ keeps its
// underscore in the JSON.
#define X(f) o.number(#f, c.f);
    VORL_CHANNEL_NUMBERS(X)
#undef X
#define X(f) o.text(#f, pool_text(c.f));
    VORL_CHANNEL_POOLS(X)
#undef X
#define X(f) o.text(#f, code_text(c.f));
    VORL_CHANNEL_CODES(X)
#undef X
#define X(f) o.raw(#f, "[" + json_text(pool_text(c.f.name)) + ", " + std::to_string(c.f.index) + "]");
    VORL_CHANNEL_CHARSETS(X)
#undef X
    o.raw("after", counted_json(c.after, SHORTVSTRING_CAPACITY));
    o.raw("sendetrn", counted_json(c.sendetrn, SHORTVSTRING_CAPACITY));
    o.raw("official_hostname", counted_json(c.official_hostname, VSTRING_CAPACITY));
    // All MM_QUEUE_SLOTS slots are written, whether used or not, each as the pool text of its
    // index.
    std::vector<int32_t> queue(c.queue, c.queue + MM_QUEUE_SLOTS);
    o.raw("queue", json_list<int32_t>(queue, [](const int32_t &i) { return json_text(pool_text(i)); }));
    // ids, notices and backoff each have three rows, so this one list of row numbers drives all
    // three. The lambdas take the row number and fetch the data from c, which they hold by
    // reference; they run before channel_json returns.
    std::vector<int> groups = {0, 1, 2};
    o.raw("ids", json_list<int>(groups, [&c](const int &g) {
              std::vector<int> ids = {0, 1, 2, 3};
              return json_list<int>(ids, [&c, g](const int &i) { return json_text(code_text(c.ids[g][i])); });
          }));
    // Each row is copied into a vector of its full MM_NOTICE_COUNT numbers, with no trimming of
    // zeros, unlike the backoff rows that follow.
    o.raw("notices", json_list<int>(groups, [&c](const int &row) {
              std::vector<int32_t> v(c.notices[row], c.notices[row] + MM_NOTICE_COUNT);
              return json_list<int32_t>(v, [](const int32_t &n) { return std::to_string(n); });
          }));
    o.raw("backoff", json_list<int>(groups, [&c](const int &row) {
              static const mm_backoff zero{};
              // Only zero entries at the end of a row are dropped. With periods in places 0 and 2
              // the count stops at 3, so the zero entry between them is written and the positions
              // still agree. The comparison covers the entry's whole storage, any padding
              // included.
              int used = MM_BACKOFF_COUNT;
              while (used > 0 && memcmp(&c.backoff[row][used - 1], &zero, sizeof zero) == 0) --used;
              std::vector<mm_backoff> v(c.backoff[row], c.backoff[row] + used);
              return json_list<mm_backoff>(v, period_json);
          }));
    return o.json();
}

// ---- conversion entries ----

#define VORL_CONVERSION_LISTS(X)                                                                             \
    X(in_parameter_name) X(in_parameter_value) X(in_parameter_default) X(in_dparameter_name)                \
    X(in_dparameter_value) X(in_dparameter_default) X(out_parameter_name) X(out_parameter_value)            \
    X(out_dparameter_name) X(out_dparameter_value) X(parameter_symbol) X(dparameter_symbol)                 \
    X(parameter_copy) X(dparameter_copy)
// Each of these is a single pool index, where -1 stands for no text. conversion_json writes -1 as
// null, so an absent text and an empty one stay apart.
#define VORL_CONVERSION_TEXTS(X)                                                                             \
    X(in_type) X(in_subtype) X(in_channel) X(out_type) X(out_subtype) X(out_channel) X(out_separator)       \
    X(out_a1_type) X(out_a1_format) X(out_a1_function) X(out_disposition) X(out_description) X(command)     \
    X(call) X(in_a1_function) X(fdl_string) X(in_subject) X(in_description) X(in_disposition)               \
    X(in_a1_type) X(in_a1_format) X(service) X(service_call) X(service_command) X(attachment_number)        \
    X(in_language) X(out_language) X(part_number) X(tag)
#define VORL_CONVERSION_NUMBERS(X)                                                                           \
    X(relabel) X(delete_part) X(fdl_override) X(original_header_file) X(override_header_file)               \
    X(override_option_file) X(message_header_file) X(out_mode) X(out_encoding) X(mm_dummy21) X(mm_dummy28)

// The texts of a list lie one after another in the pool with one byte between them, and only the
// first index is stored. Starting at 100 with the texts name and x, the reads are at 100 and 105.
// The step uses the length of the text just read, so the order of the loop matters; a count of 0
// reads nothing.
std::string list_json(const mm_conversion_multiples &l) {
    std::vector<std::string> texts;
    int32_t at = l.first;
    for (int32_t k = 0; k < l.count; ++k) {
        texts.push_back(pool_text(at));
        at += int32_t(texts.back().size()) + 1;
    }
    return json_list<std::string>(texts, json_text);
}

std::string conversion_json(const mm_conversion_type &e) {
    Object o;
// As in channel_json, X is redefined per list: parameter lists become arrays of texts, single
// texts become a string or null, and the rest are plain numbers.
#define X(f) o.raw(#f, list_json(e.f));
    VORL_CONVERSION_LISTS(X)
#undef X
#define X(f) o.raw(#f, e.f == -1 ? std::string("null") : json_text(pool_text(e.f)));
    VORL_CONVERSION_TEXTS(X)
#undef X
#define X(f) o.number(#f, e.f);
    VORL_CONVERSION_NUMBERS(X)
#undef X
    o.raw("mm_dummy12", "[" + std::to_string(e.mm_dummy12.first) + ", " + std::to_string(e.mm_dummy12.count) + "]");
    // Like mm_dummy12, this pair is written as its bare first and count numbers; list_json is not
    // used, so neither is followed into the pool.
    o.raw("mm_dummy19", "[" + std::to_string(e.mm_dummy19.first) + ", " + std::to_string(e.mm_dummy19.count) + "]");
    return o.json();
}

// ---- the record ----

#define VORL_RECORD_NUMBERS(X)                                                                               \
    X(host_hash_size) X(alias_hash_size) X(domain_hash_size) X(channel_table_size) X(channel_table_use)    \
    X(defragment_channel_index) X(reprocess_channel_index) X(process_channel_index)                         \
    X(conversion_channel_index) X(script_channel_index) X(disclaimer_channel_index)                         \
    X(digest_channel_index) X(local_channel_index) X(alias_member_size) X(alias_member_use)                 \
    X(map_names_size) X(conversion_size) X(conversion_use) X(fruits_size) X(fruits_use)                      \
    X(string_pool_size) X(string_pool_use) X(wild_pool_size) X(wild_pool_use) X(monitor_paths_size)        \
    X(monitor_paths_use) X(headertrimused) X(headerreadused) X(buffer_size) X(block_size)                   \
    X(char_conversion_map_index) X(conversion_map_index) X(forward_map_index) X(reverse_map_index)          \
    X(send_access_map_index) X(orig_send_access_map_index) X(port_access_map_index)                         \
    X(from_access_map_index) X(mail_access_map_index) X(orig_mail_access_map_index)                         \
    X(notification_lang_map_index) X(auth_rewrite_map_index) X(global_returnenvelope)                       \
    X(min_channel_blocklimit) X(max_urls) X(ldap_port_default) X(ldap_timeout)                              \
    X(personal_names_map_index) X(comment_strings_map_index) X(pool_hash) X(max_list_size)                  \
    X(script_map_index) X(disclaimer_map_index) X(ldap_hash_size) X(ldap_hash_use) X(file_member_size)      \
    X(file_member_use) X(any_alt_queue_dirs) X(notary_quote)
// Counted strings held in the record itself, not pool indexes, so they are read through
// counted_json and need no pool lookup.
#define VORL_RECORD_TEXTS(X)                                                                                 \
    X(name_table_name) X(return_address) X(missing_address) X(return_personal) X(ldap_host_default)         \
    X(received_domain) X(id_domain) X(ldap_username) X(defragment_host)

std::string record_json(const mm_master_record &m) {
    Object o;
#define X(f) o.number(#f, m.f);
    VORL_RECORD_NUMBERS(X)
#undef X
#define X(f) o.raw(#f, counted_json(m.f, VSTRING_CAPACITY));
    VORL_RECORD_TEXTS(X)
#undef X
    return o.json();
}

// The checker's expectation: what the library read into m.
std::string expectation_json(const mm_master_record &m) {
    // Channels and entries are numbered from 1 and end at the use count, not at the allocated
    // size, so spare slots are left out. The number n reads element n - 1, and the position in the
    // JSON array carries the numbering.
    std::vector<int32_t> channels, entries;
    for (int32_t n = 1; n <= m.channel_table_use; ++n) channels.push_back(n);
    for (int32_t n = 1; n <= m.conversion_use; ++n) entries.push_back(n);
    return "{\"record\": " + record_json(m) + ",\n \"channels\": " +
           json_list<int32_t>(channels,
                              [&m](const int32_t &n) {
                                  return "{\"fields\": " + channel_json(m.channel_table[n - 1]) + "}\n";
                              }) +
           ",\n \"conversions\": " +
           json_list<int32_t>(entries,
                              [&m](const int32_t &n) {
                                  return "{\"fields\": " + conversion_json(m.conversion[n - 1]) + "}\n";
                              }) +
           "}\n";
}

// The record sizes of this build, as --sizes gives them to the checker.
std::string sizes_option() {
    // Each member adds name=value and a comma, and sy_expression closes the string, since
    // mm_size_array is not its source. The comma left by the last X is therefore always followed
    // by another pair.
    mm_size_array s{};
    mm_set_size_array(&s);
    std::string out;
// The # and ## forms tie the name to its member: X(mm_channel) writes mm_channel= followed by
// s.sz_mm_channel, so a size cannot be listed under another record's name.
#define X(f) out += std::string(#f) + "=" + std::to_string(s.sz_##f) + ",";
    X(match_wild_element) X(ap_address_list) X(ap_address) X(ap_mailbox) X(ap_mailbox_list) X(ap_group)
    X(ap_route_addr) X(ap_route_list) X(ap_addr_spec) X(ap_local) X(ap_domain) X(ap_cache_entry)
    X(mo_monitor_path) X(da_line_context) X(mm_address) X(mm_channel) X(mm_conversion_type)
    X(mm_master_record) X(mm_context) X(qu_context) X(qu_message_queue_entry) X(he_recurrence) X(log_misc)
#undef X
    return out + "sy_expression=" + std::to_string(sizeof(sy_expression));
}

// Walks the links until a null one and does not look for a cycle, so it is meant for the chain the
// library built in memory, not for a damaged image. Without a filter the count is 0.
int32_t filter_blocks(const mm_master_record &m) {
    int32_t n = 0;
    for (const sy_expression *e = m.sieve_exp; e != nullptr; e = e->link) ++n;
    return n;
}

// Makes one shell argument of a path or option. The text itself must hold no single quote, since
// that would end the argument.
std::string quoted(const std::string &s) { return "'" + s + "'"; }

// Runs the checker on image with the extra arguments; status gets its exit.
std::string run_checker(const std::string &image, const std::string &extra, int *status) {
    // extra is appended unquoted, so it can carry several arguments, and callers quote the paths
    // in it. It follows --sizes, which lets a caller give another --sizes after the build's own.
    // Standard error is merged into the output so that the tests can search the messages.
    const std::string cmd = "python3 " + quoted(std::string(VORL_SOURCE_DIR) + "/tools/cnimagecheck.py") + " " +
                            quoted(image) + " --sizes " + quoted(sizes_option()) + " " + extra + " 2>&1";
    return vorl::test::run_command(cmd, status);
}

// Lays site-a out at a scale, starts it from its text files in this process
// and writes its image with the writer.
class SiteAImage {
  public:
    ::testing::AssertionResult start(int scale) {
        // A value inherited from the shell that runs the tests would otherwise still be set when
        // mm_init runs.
        unsetenv("VORL_CONFIG_DATA");
        inst_.lay_site_a(scale);
        // The record is a global that an earlier test may have changed. force_config_read has to
        // be set after this reset, which would clear it again.
        mm_environment = mm_environment_record{};
        mm_environment.force_config_read = TRUE;
        if (mm_init() != RP_OK)
            return ::testing::AssertionFailure() << "text start-up: " << str(mm_global_reply.rp_line);
        image_ = inst_.tmp() + "/site-a.img";
        return vorl::test::write_config_image(inst_.tailor_file(), image_);
    }
    const std::string &image() const { return image_; }
    Installation &installation() { return inst_; }

  private:
    Installation inst_;
    // Set only once the text start has succeeded; after a failed start it is still empty.
    std::string image_;
};

// The parameter is the scale handed to lay_site_a.
class ImageCheck : public ::testing::TestWithParam<int> {};

TEST_P(ImageCheck, SiteAImageHoldsWhatTheTextFilesGave) {
    SiteAImage site;
    ASSERT_TRUE(site.start(GetParam()));
    // The record of the text start, so the expectation comes from what the library parsed and not
    // from the image under test.
    const mm_master_record &m = *mm_master_table;
    TempDir dir;
    const std::string expect = dir.write("expect.json", expectation_json(m));
    int status = -1;
    const std::string out = run_checker(site.image(), "--expect " + quoted(expect), &status);
    EXPECT_EQ(status, 0) << out;
    // The summary line names what the checker decoded.
    const std::string summary = std::to_string(m.channel_table_use) + " channels, " +
                                std::to_string(m.conversion_use) + " conversion entries, " +
                                std::to_string(filter_blocks(m)) + " code blocks: sound";
    // The counts come from the library's record, so a checker that passed over part of a table
    // would print other numbers and fail here even with exit status 0.
    EXPECT_NE(out.find(summary), std::string::npos) << out;
    EXPECT_EQ(out.find("note:"), std::string::npos) << out;  // every size known, every check made
    // The dump decodes the channels by name, in position order.
    const std::string dump = run_checker(site.image(), "--dump", &status);
    EXPECT_EQ(status, 0) << dump;
    // Each search begins where the previous channel was found, so a channel dumped ahead of its
    // predecessor is missed. The searched text includes both quotes around the name, so a name
    // that merely begins with it does not match.
    size_t at = 0;
    for (int32_t n = 1; n <= m.channel_table_use; ++n) {
        const std::string name = "\"chancode\": " + json_text(code_text(m.channel_table[n - 1].chancode));
        at = dump.find(name, at);
        ASSERT_NE(at, std::string::npos) << "channel " << n << " " << name;
    }
}

// The test runs once with site-a at scale 1 and once at scale 10, under the names x1 and x10.
INSTANTIATE_TEST_SUITE_P(Scales, ImageCheck, ::testing::Values(1, 10),
                         [](const ::testing::TestParamInfo<int> &info) { return "x" + std::to_string(info.param); });

// ---- damaged images ----

template <class T>
T get_at(const std::string &bytes, size_t offset) {
    // Copying the bytes avoids reading a T through a pointer that may not be aligned for it.
    // Nothing checks the range: offset plus the size of T must lie within the bytes.
    T v;
    memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}
// T decides how many bytes are written. Callers that pass a plain literal name the type, as in
// put_at<uint64_t>(b, AT(host_hash), 8), since a deduced int would leave the upper half of the
// offset as it was.
template <class T>
void put_at(std::string &bytes, size_t offset, T v) {
    memcpy(&bytes[offset], &v, sizeof v);
}
// The record stands at the start of the image, so a field's offset in the struct is also its
// offset in the file.
#define AT(field) offsetof(mm_master_record, field)

// The offset of the last block of the system filter's code in the image.
size_t last_block(const std::string &bytes) {
    // In the file a link is an offset and 0 ends the chain, so the walk stops at the block whose
    // link is 0. A chain without any block would make it read the record itself as a block, which
    // is why the test first asserts that sieve_exp is set.
    uint64_t at = get_at<uint64_t>(bytes, AT(sieve_exp));
    while (uint64_t next = get_at<uint64_t>(bytes, at + offsetof(sy_expression, link))) at = next;
    return at;
}

// One change to a private copy of the image, and a piece of text that the checker must print for
// it.
struct Damage {
    const char *label;
    std::function<void(std::string &)> apply;
    const char *named;  // in the checker's output
};

TEST(ImageCheckDamage, EachDamageIsNamedByTheChecker) {
    SiteAImage site;
    ASSERT_TRUE(site.start(1));
    const mm_master_record &m = *mm_master_table;
    // Some damages edit the first conversion entry and the filter's links, so site-a must have
    // both.
    ASSERT_GT(m.conversion_use, 0);
    ASSERT_NE(m.sieve_exp, nullptr);
    TempDir dir;
    const std::string expect = dir.write("expect.json", expectation_json(m));
    const std::string good = read_file(site.image());
    ASSERT_GT(good.size(), sizeof(mm_master_record));
    // Read once from the good image. The lambdas capture the offsets by value, and they hold for
    // every copy, since each damage starts from the same bytes.
    const size_t channels = get_at<uint64_t>(good, AT(channel_table));
    const size_t conversions = get_at<uint64_t>(good, AT(conversion));
    const Damage damages[] = {
        {"an offset off its alignment",
         [](std::string &b) { put_at(b, AT(channel_table), get_at<uint64_t>(b, AT(channel_table)) + 4); },
         "channel_table: offset"},
        {"an offset beyond the file",
         [](std::string &b) { b[AT(string_pool) + 4] ^= 0x01; }, "string_pool: "},
        {"an offset inside the record", [](std::string &b) { put_at<uint64_t>(b, AT(host_hash), 8); },
         "host_hash: offset 8 lies inside the record"},
        {"a use above its size",
         [](std::string &b) { put_at<int32_t>(b, AT(conversion_use), get_at<int32_t>(b, AT(conversion_size)) + 1); },
         "conversion: conversion_use"},
        {"a truncated file", [](std::string &b) { b.resize(b.size() / 2); }, "end beyond the file"},
        {"a version text", [](std::string &b) { b[6] = 'x'; }, "version text"},
        {"a layout word", [](std::string &b) { b[AT(mm_dummyint1)] ^= 0x01; }, "layout word"},
        {"a cyclic filter link",
         [](std::string &b) {
             // The last block's link gets the offset of the first: a chain A, B, C, end becomes A,
             // B, C, A. Each link still points at a real block, so only a check that remembers
             // visited blocks can notice.
             put_at<uint64_t>(b, last_block(b) + offsetof(sy_expression, link), get_at<uint64_t>(b, AT(sieve_exp)));
         },
         "reached twice"},
        {"a pointer field left set", [](std::string &b) { put_at<uint64_t>(b, AT(security_options), 16); },
         "security_options holds 16"},
        {"a channel field changed",
         [channels](std::string &b) {
             // Skipping three records lands on index 3, which is channel 4 in the checker's count
             // from 1. Adding one to the old value makes sure that the field really differs from
             // the expectation.
             const size_t at = channels + 3 * sizeof(mm_channel) + offsetof(mm_channel, maxjobs);
             put_at<int32_t>(b, at, get_at<int32_t>(b, at) + 1);
         },
         "channel 4: maxjobs at 592"},
        {"a channel renamed in its record",
         [channels](std::string &b) { b[channels + 2 * sizeof(mm_channel)] = 'q'; }, "channel 3: named"},
        {"a conversion text moved",
         [conversions](std::string &b) {
             // No multiple of the record size is added, so this is entry 1. in_type is an index
             // into the pool, not a file offset; table offsets, sizes and uses keep their values.
             const size_t at = conversions + offsetof(mm_conversion_type, in_type);
             put_at<int32_t>(b, at, get_at<int32_t>(b, at) + 1);
         },
         "conversion entry 1: in_type"},
    };
    int status = -1;
    // The control run: with the same expectation the untouched image must pass, or a status of 1
    // for the damaged copies would prove nothing.
    const std::string clean = run_checker(site.image(), "--expect " + quoted(expect), &status);
    ASSERT_EQ(status, 0) << clean;
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.label);
        // A fresh copy for each entry, so damages do not add up and the text found belongs to this
        // one alone.
        std::string bytes = good;
        d.apply(bytes);
        const std::string damaged = dir.write("damaged.img", bytes);
        const std::string out = run_checker(damaged, "--expect " + quoted(expect), &status);
        // A Python script that ends in a traceback also exits with 1, so the status is checked
        // together with the expected text.
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find(d.named), std::string::npos) << out;
    }
    // A record size that this build reports otherwise than the layout gives
    // (the last --sizes counts).
    const std::string out = run_checker(site.image(), "--sizes mm_channel=7200", &status);
    // The image is the good one here and no expectation is given, so the failure can come only
    // from the size on the command line, 7200 against 7208.
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("size of mm_channel: the build reports 7200, the layout gives 7208"), std::string::npos) << out;
}

// ---- one image, several processes ----

// What a process that started on site-a answers: the channel a host leads
// to, a mapping's result, the pool hash.
std::string lookup_answers() {
    const mm_master_record *m = mm_master_table;
    // Two steps, both counted from 1: the host's entry number selects host_channel[host - 1], and
    // the value there is a channel number that selects channel_table[number - 1]. A result of 0 or
    // less means the host was not found.
    const int32_t host = vorl::test::host_entry(m, "tcp-local-daemon.site-a.example");
    std::string answer = "host " + (host > 0 ? code_text(m->channel_table[m->host_channel[host - 1] - 1].chancode)
                                             : std::string("none"));
    const vstring table = vs("FORWARD"), probe = vs("postmaster@elsewhere.example");
    vstring out = vs("");
    const charset none{};
    // A statement of its own, because out has to be filled before the next line joins it into the
    // answer.
    const bool matched = mm_find_and_apply_mapping(&table, &probe, &out, &none);
    answer += "; forward " + std::string(matched ? "matched " : "unmatched ") + str(out);
    return answer + "; pool hash " + std::to_string(m->pool_hash);
}

// True when this process maps path (a line of /proc/self/maps names it).
bool maps_file(const std::string &path) {
    return read_file("/proc/self/maps").find(path) != std::string::npos;
}

TEST(ImageShared, SeveralProcessesStartFromOneImageAtOnce) {
    Installation inst;
    unsetenv("VORL_CONFIG_DATA");
    inst.lay_site_a();
    const std::string image = inst.root() + "/vorl.cnf.img";  // the image site-a's tailor file names
    ASSERT_TRUE(vorl::test::write_config_image(inst.tailor_file(), image));
    constexpr int kChildren = 6;
    // No byte is ever sent through this pipe. A read on it blocks while any write end is open and
    // returns 0 once the last one is closed, which releases all children together.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    std::vector<int> results;
    for (int k = 0; k < kChildren; ++k) {
        // One pipe per child, so answers written at the same time cannot mix and each can be
        // matched to its child.
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child inherits its own copy of the write end. If it stayed open, this child's
            // read would never see the end of the pipe, and neither would the others'.
            close(go[1]);
            close(out[0]);
            char c;
            while (read(go[0], &c, 1) > 0) {
            }  // every child starts when the parent closes the pipe
            mm_environment = mm_environment_record{};
            std::string answer;
            if (mm_init() != RP_OK)
                answer = "start-up failed: " + str(mm_global_reply.rp_line);
            else if (mm_environment.config_status != config_mapped || !maps_file(image))
                answer = "started without mapping the image";
            else
                answer = lookup_answers();
            // A short or failed write turns into exit status 1, which the parent reports for this
            // child in addition to the differing answer.
            const bool written = write(out[1], answer.data(), answer.size()) == ssize_t(answer.size());
            // Leaves at once: the child must not go on with the fork loop or the remaining tests,
            // and _exit runs neither destructors nor exit handlers, so the parent's installation
            // and buffered output are not touched from here.
            _exit(written ? 0 : 1);
        }
        // While the parent held this end open, its read loop would never reach the end of the
        // child's answer. Closing it before the next fork also keeps later children from
        // inheriting it.
        close(out[1]);
        pids.push_back(pid);
        results.push_back(out[0]);
    }
    close(go[0]);
    // With the parent's copy gone, the last write end closes and the waiting children go on to
    // mm_init.
    close(go[1]);
    std::vector<std::string> answers;
    for (int k = 0; k < kChildren; ++k) {
        std::string answer;
        char buf[512];
        // A pipe may deliver an answer in pieces, so reading goes on until it is closed. Reading
        // comes before waitpid: a child stuck on a full pipe could not exit while the parent
        // waited for it.
        ssize_t n;
        while ((n = read(results[size_t(k)], buf, sizeof buf)) > 0) answer.append(buf, size_t(n));
        close(results[size_t(k)]);
        int status = 0;
        waitpid(pids[size_t(k)], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << k;
        answers.push_back(answer);
    }
    // This process starts from the text files and must answer alike.
    mm_environment = mm_environment_record{};
    // The children mapped the image; this start goes through the text files instead, which makes
    // its answer an independent one to compare with.
    mm_environment.force_config_read = TRUE;
    ASSERT_EQ(mm_init(), RP_OK) << str(mm_global_reply.rp_line);
    const std::string expected = lookup_answers();
    // Equal answers alone would also be reached if every process failed to find the host, so the
    // expected text itself is pinned down first.
    EXPECT_NE(expected.find("host tcp_local; forward matched postmaster@site-a.example"), std::string::npos) << expected;
    for (int k = 0; k < kChildren; ++k) EXPECT_EQ(answers[size_t(k)], expected) << "child " << k;
}

// The main pool of a mapped image is read-only: a text stored into it is
// refused like one a full pool cannot take (it used to be written into the
// mapping, a fault); the personal pool still takes texts.
TEST(ImageShared, TheMappedMainPoolTakesNoNewText) {
    Installation inst;
    unsetenv("VORL_CONFIG_DATA");
    inst.lay_site_a();
    ASSERT_TRUE(vorl::test::write_config_image(inst.tailor_file(), inst.root() + "/vorl.cnf.img"));
    // force_config_read stays unset here, so mm_init may take the image.
    mm_environment = mm_environment_record{};
    ASSERT_EQ(mm_init(), RP_OK) << str(mm_global_reply.rp_line);
    // The refusal below concerns a mapped pool, so the test must not go on after a start from the
    // text files.
    ASSERT_EQ(mm_environment.config_status, config_mapped);
    // Kept to show that the refused call did not count the text as stored.
    const int32_t use = mm_master_table->string_pool_use;
    const vstring text = vs("file:/after/start-up");
    EXPECT_EQ(mm_put_pool_string(&text, FALSE, FALSE), -1);
    EXPECT_EQ(mm_master_table->string_pool_use, use);
    const int32_t personal = mm_put_pool_string(&text, TRUE, FALSE);
    // Indexes of the personal pool lie above MM_PERSONAL_POOL_BASE, so the number alone tells
    // mm_get_pool_string which pool to read.
    ASSERT_GT(personal, MM_PERSONAL_POOL_BASE);
    vstring back = vs("");
    mm_get_pool_string(&back, personal);
    EXPECT_EQ(str(back), "file:/after/start-up");
}

}  // namespace
