// information_test.cc - the information calls on site-a: dates and zones
// in children under three TZ settings, read back by Python's email.utils
// and compared with GNU date; the zone decoder; unique strings across
// threads; names, the postmaster address, the build identification and
// the block size, before and after the configuration is loaded; and the
// attempt records and authenticated sender of a dequeued message.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/msgfile_check.h"
#include "support/posix_mutexes.h"
#include "support/testkit.h"
#include "vorl/api/dequeue.h"
#include "vorl/api/enqueue.h"
#include "vorl/api/information.h"
#include "vorl/api/lifecycle.h"
#include "vorl/enqueue/context.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

namespace {

namespace fs = std::filesystem;
using vorl::test::run_command;
using vorl::test::shell_quote;

static_assert(sizeof(VORL_auth_info) == 260, "the record's size");

constexpr char kSender[] = "sender@site-a.example";
constexpr char kPostmaster[] = "postmaster@site-a.example";
constexpr int kBlockSize = 2048;

std::string any_date_time(time_t t) {
    char text[100];
    int length = -1;
    const int32_t status = VORLgetAnyDateTime(text, &length, 99, t);
    EXPECT_EQ(status, VORL__OK);
    return std::string(text, static_cast<size_t>(std::max(length, 0)));
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The date-time text without its zone name in parentheses, a day of one
// digit written with a leading zero as date -R writes it (the library
// pads it with a blank, which RFC 5322 allows as well).
std::string without_zone_name(const std::string &text) {
    std::string out = text.substr(0, text.rfind(" ("));
    if (out.size() > 6 && out.compare(3, 3, ",  ") == 0) out[5] = '0';
    return out;
}
std::string zone_name(const std::string &text) {
    const size_t open = text.rfind(" (");
    return open == std::string::npos ? "" : text.substr(open + 2, text.size() - open - 3);
}

// A date and a zone: what a child under TZ=zone writes, one line each,
// for each time: the date-time text of t; then the zone text and offset
// of now.
struct ZoneResults {
    std::vector<std::string> dates;
    std::string zone_text;
    int offset = 0;
};

ZoneResults in_zone(const std::string &zone, const std::vector<time_t> &times, const std::string &out) {
    const int status = vorl::test::in_child([&] {
        setenv("TZ", zone.c_str(), 1);
        tzset();
        std::ofstream o(out);
        for (time_t t : times) o << any_date_time(t) << "\n";
        char text[60];
        int length = 59, offset = -99999;
        if (VORLgetTimeZoneInfo(text, &length, &offset) != VORL__OK) return 2;
        o << text << "\n" << offset << "\n";
        return o.good() ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << zone;
    ZoneResults r;
    std::vector<std::string> lines = lines_of(vorl::test::read_file(out));
    if (lines.size() != times.size() + 2) {
        ADD_FAILURE() << "child wrote " << lines.size() << " lines";
        return r;
    }
    r.dates.assign(lines.begin(), lines.begin() + static_cast<long>(times.size()));
    r.zone_text = lines[times.size()];
    r.offset = std::stoi(lines[times.size() + 1]);
    return r;
}

// Under each zone the date of fixed winter and summer times agrees with
// GNU date -R and reads back through Python's email.utils as the same
// instant and offset; the zone text of now is " +hhmm (NAME)" with the
// name date gives (GMT at UTC) and its offset in minutes.
TEST(ApiInformation, DatesAndZonesAgreeWithDateAndPython) {
    VORL_REQUIRE_PEER(fs::exists("/usr/share/zoneinfo/Europe/Berlin"), "tzdata");
    const std::vector<time_t> times = {1735689600, 1751328000, 1711846799, 1711846800, 946684799, 2000000000};
    vorl::test::TempDir dir;
    const struct {
        const char *tz;
        const char *now_prefix;  // what the zone text of now starts with; empty: either offset of the zone
    } zones[] = {{"UTC", " +0000 (GMT)"}, {"Europe/Berlin", ""}, {"America/New_York", ""}};
    for (const auto &z : zones) {
        SCOPED_TRACE(z.tz);
        const ZoneResults r = in_zone(z.tz, times, dir.file(std::string("out-") + (z.tz[0] == 'U' ? "u" : "z")));
        ASSERT_EQ(r.dates.size(), times.size());
        std::string python = "import email.utils, sys\nfor line in sys.stdin:\n"
                             "    t = email.utils.parsedate_tz(line.strip())\n"
                             "    print(email.utils.mktime_tz(t), t[9] // 60)\n";
        std::string input;
        for (size_t i = 0; i < times.size(); ++i) {
            SCOPED_TRACE(times[i]);
            const std::string tz = "TZ=" + shell_quote(z.tz) + " ";
            const std::string at = " -d @" + std::to_string(times[i]);
            EXPECT_EQ(without_zone_name(r.dates[i]), vorl::test::shell_line(tz + "date -R" + at));
            const std::string name = vorl::test::shell_line(tz + "date +%Z" + at);
            EXPECT_EQ(zone_name(r.dates[i]), name == "UTC" ? "GMT" : name);
            input += r.dates[i] + "\n";
        }
        int status = -1;
        const std::string read_back = run_command("printf %s " + shell_quote(input) + " | /usr/bin/python3 -c " +
                                                      shell_quote(python),
                                                  &status);
        ASSERT_EQ(status, 0) << read_back;
        const std::vector<std::string> parsed = lines_of(read_back);
        ASSERT_EQ(parsed.size(), times.size());
        for (size_t i = 0; i < times.size(); ++i) {
            const std::string offset = vorl::test::shell_line("TZ=" + shell_quote(z.tz) + " date +%z -d @" +
                                                              std::to_string(times[i]));
            const int minutes = (offset[0] == '-' ? -1 : 1) * (std::stoi(offset.substr(1, 2)) * 60 +
                                                                std::stoi(offset.substr(3, 2)));
            EXPECT_EQ(parsed[i], std::to_string(times[i]) + " " + std::to_string(minutes)) << r.dates[i];
        }
        // The zone of now: the text and its offset match date's for now.
        const std::string now = vorl::test::shell_line("TZ=" + shell_quote(z.tz) + " date '+ %z (%Z)'");
        EXPECT_EQ(r.zone_text, std::string(z.now_prefix).empty() ? now : z.now_prefix);
        const int sign = r.zone_text[1] == '-' ? -1 : 1;
        EXPECT_EQ(r.offset, sign * (std::stoi(r.zone_text.substr(2, 2)) * 60 + std::stoi(r.zone_text.substr(4, 2))));
    }
}

// t = 0 is now: the same text as the current time's, read within one
// second, and as the pointer form of the current date.
TEST(ApiInformation, AnyDateTimeOfZeroIsNow) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const time_t before = time(nullptr);
        const std::string zero = any_date_time(0), given = any_date_time(before);
        char current[100];
        int length = 99;
        ASSERT_EQ(VORLgetDateTime(current, &length), VORL__OK);
        if (time(nullptr) != before) continue;  // the second turned: try again
        EXPECT_EQ(zero, given);
        EXPECT_EQ(std::string(current), given);
        EXPECT_EQ(length, static_cast<int>(given.size()));
        return;
    }
    FAIL() << "the clock turned a second on every attempt";
}

// The capacity argument bounds the text; the length comes back; the
// descriptor form of the current date checks its output first.
TEST(ApiInformation, DateOutputsAreCutToTheirRoom) {
    char text[11];
    int length = -1;
    EXPECT_EQ(VORLgetAnyDateTime(text, &length, 10, 1735689600), VORL__STRTRU);
    EXPECT_EQ(length, 10);
    EXPECT_EQ(strlen(text), 10u);
    EXPECT_EQ(VORLgetAnyDateTime(text, nullptr, 10, 0), VORL__INVSTRDES);
    // Times the library's 32-bit unsigned time cannot hold are refused,
    // not shown as another date; its last second still shows.
    for (const time_t t : {time_t{-1}, time_t{-86400}, time_t{4294967295}, time_t{4294967296 + 60}}) {
        SCOPED_TRACE(t);
        length = 10;
        text[0] = '#';
        EXPECT_EQ(VORLgetAnyDateTime(text, &length, 10, t), VORL__NO);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(text[0], '\0');
    }
    EXPECT_NE(any_date_time(4294967294).find(" Feb 2106 "), std::string::npos);
    std::string buffer(12, '\0');
    api_descriptor d{buffer.data(), 12};
    os_uword n = 0;
    EXPECT_EQ(VORL_get_date_time(&d, &n), VORL__STRTRU);
    EXPECT_EQ(n, 12);
    api_descriptor none{nullptr, 12};
    EXPECT_EQ(VORL_get_date_time(&none, &n), VORL__INVSTRDES);
}

// Offsets of numeric zones and zone names; texts that are no zone give
// VORL__NO with 0.
TEST(ApiInformation, DecodeTimeZone) {
    const struct {
        const char *text;
        int32_t status;
        int offset;
    } cases[] = {{"-0500", VORL__OK, -300},    {"EST", VORL__OK, -300},      {"+0100", VORL__OK, 60},
                 {"+0530", VORL__OK, 330},     {"-1200", VORL__OK, -720},    {"+1300", VORL__OK, 780},
                 {"UTC+0100", VORL__OK, 60},   {"UTC-0800", VORL__OK, -480}, {"GMT", VORL__OK, 0},
                 {"UT", VORL__OK, 0},          {"edt", VORL__OK, -240},      {"Z", VORL__OK, 0},
                 {"A", VORL__OK, -60},         {"+0100 (CET)", VORL__OK, 60}, {"XYZ", VORL__NO, 0},
                 {"+1400", VORL__NO, 0},       {"-1201", VORL__NO, 0},       {"", VORL__NO, 0},
                 {"0100", VORL__OK, 60},       {"+01:00", VORL__NO, 0}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        int offset = 12345;
        EXPECT_EQ(VORLdecodeTimeZone(k.text, static_cast<int>(strlen(k.text)), &offset), k.status);
        EXPECT_EQ(offset, k.offset);
    }
    const std::string longest = std::string(247, ' ') + "-0500", too_long = " " + longest;
    int offset = 1;
    EXPECT_EQ(VORLdecodeTimeZone(too_long.data(), 253, &offset), VORL__STRTRUERR);
    EXPECT_EQ(offset, 1) << "nothing decoded";
    EXPECT_EQ(VORLdecodeTimeZone(longest.data(), 252, &offset), VORL__OK);
    EXPECT_EQ(offset, -300);
}

// Unique strings: 14 base-36 characters, two in a row differ, and
// strings made by eight threads at once are all distinct.
TEST(ApiInformation, UniqueStringsAreDistinctAcrossThreads) {
    vorl::test::posix_mutexes::plug();
    const std::regex form("[0-9A-Z]{14}");
    char a[20], b[20];
    int la = 19, lb = 19;
    ASSERT_EQ(VORLgetUniqueString(a, &la), VORL__OK);
    ASSERT_EQ(VORLgetUniqueString(b, &lb), VORL__OK);
    EXPECT_EQ(la, 14);
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_STRNE(a, b);

    constexpr int kThreads = 8, kEach = 150;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&made, i] {
            for (int k = 0; k < kEach; ++k) {
                std::string s(14, '\0');
                api_descriptor d{s.data(), 14};
                os_uword n = 0;
                if (i % 2 == 0) {
                    if (VORL_get_unique_string(&d, &n) != VORL__OK) return;
                } else {
                    int length = 14;
                    char text[15];
                    if (VORLgetUniqueString(text, &length) != VORL__OK) return;
                    s.assign(text, static_cast<size_t>(length));
                }
                made[static_cast<size_t>(i)].push_back(s);
            }
        });
    for (std::thread &t : threads) t.join();
    std::set<std::string> all;
    for (const auto &list : made) {
        EXPECT_EQ(list.size(), static_cast<size_t>(kEach));
        for (const std::string &s : list) {
            EXPECT_TRUE(std::regex_match(s, form)) << s;
            all.insert(s);
        }
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    vorl::test::posix_mutexes::unplug();

    // A bad descriptor: nothing is made, and a cut one is delivered cut.
    os_uword n = 0;
    api_descriptor none{nullptr, 14};
    EXPECT_EQ(VORL_get_unique_string(&none, &n), VORL__INVSTRDES);
    EXPECT_EQ(VORL_get_unique_string(nullptr, &n), VORL__INVSTRDES);
    char cut[10];
    api_descriptor small{cut, 10};
    EXPECT_EQ(VORL_get_unique_string(&small, &n), VORL__STRTRU);
    EXPECT_EQ(n, 10);
}

TEST(ApiInformation, BuildIdentification) {
    char ident[40], date[40];
    int ident_length = 39, date_length = 39;
    EXPECT_EQ(VORLgetImageInfo(ident, &ident_length, date, &date_length), VORL__OK);
    EXPECT_GT(ident_length, 0);
    EXPECT_EQ(ident_length, static_cast<int>(strlen(ident)));
    EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d\d:\d\d:\d\d, [A-Z][a-z]{2} [ \d]\d \d{4})"))) << date;
    // The first output cut: its code, though the second fits.
    ident_length = 2;
    date_length = 39;
    EXPECT_EQ(VORLgetImageInfo(ident, &ident_length, date, &date_length), VORL__STRTRU);
    EXPECT_EQ(ident_length, 2);
    date_length = 3;
    ident_length = 39;
    EXPECT_EQ(VORLgetImageInfo(ident, &ident_length, date, &date_length), VORL__STRTRU);
    EXPECT_EQ(strlen(date), 3u);
    EXPECT_EQ(date_length, 3);
}

// Before a configuration is loaded the calls that read it fail with a
// status; the user name needs none.
TEST(ApiInformation, CallsBeforeTheConfigurationFailWithAStatus) {
    char text[100];
    int length = 99;
    EXPECT_EQ(VORLgetHostName(text, &length), VORL__MMINITERR);
    length = 99;
    EXPECT_EQ(VORLgetPostmasterAddress(text, &length), VORL__MMINITERR);
    std::string buffer(40, '\0');
    api_descriptor d{buffer.data(), 40};
    os_uword n = 0;
    EXPECT_EQ(VORL_get_host_name(&d, &n), VORL__MMINITERR);
    EXPECT_EQ(VORL_get_postmaster_address(&d, &n), VORL__MMINITERR);
    EXPECT_EQ(VORL_get_block_size(), 0);
    EXPECT_EQ(VORLgetBlockSize(), 0);
    length = 99;
    EXPECT_EQ(VORLgetUserName(text, &length), VORL__OK);
    const passwd *me = getpwuid(getuid());
    EXPECT_STREQ(text, me != nullptr ? me->pw_name : "nobody");
}

class ApiInformationSite : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        fs::remove(inst_.table() + "/vorl.filter");
        const std::string options = inst_.table() + "/option.dat";
        std::ofstream(options, std::ios::app) << "RETURN_ADDRESS=" << kPostmaster << "\nBLOCK_SIZE=" << kBlockSize
                                              << "\n";
        setenv("VORL_CHANNEL", "tcp_local", 1);
        ASSERT_EQ(VORL_initialize(1), VORL__OK);
        os_environment.queue_cache_mode = 1;  // no job controller: the directory scan finds the files
    }
    void TearDown() override {
        if (h_ != nullptr) (void)VORL_dequeue_end(&h_);
        VORL_done();
    }

    // Queues a message for tcp_local, with an authenticated sender when
    // auth is not empty.
    void submit(const std::string &auth = "") {
        mm_context *c = nullptr;
        ASSERT_EQ(VORLstartMessageEnvelope(&c, "l", 1, kSender, sizeof kSender - 1), VORL__OK);
        if (!auth.empty()) initstring(&c->mm_source_auth, auth.data(), static_cast<int32_t>(auth.size()));
        ASSERT_EQ(VORLaddRecipient(&c, "a@remote.example", 16, nullptr, 0), VORL__OK);
        ASSERT_EQ(VORLstartMessageHeader(&c), VORL__OK);
        ASSERT_EQ(VORLwriteLine(&c, "Subject: attempts", 17), VORL__OK);
        ASSERT_EQ(VORLstartMessageBody(&c), VORL__OK);
        ASSERT_EQ(VORLwriteLine(&c, "body", 4), VORL__OK);
        ASSERT_EQ(VORLenqueueMessage(&c), VORL__OK);
    }
    // Opens a named file of the queue on the handle.
    void open_file(const std::string &file) {
        if (h_ == nullptr) {
            ASSERT_EQ(VORL_dequeue_initialize(&h_), VORL__OK);
        }
        char from[253];
        int from_length = 252;
        ASSERT_EQ(VORLgetMessageAccess(&h_, file.data(), static_cast<int>(file.size()), from, &from_length),
                  VORL__OK)
            << file;
    }
    void read_text() {
        char line[300];
        int length = 299;
        for (int n = 0; n < 100 && VORLreadText(&h_, line, &length) == VORL__OK; ++n) length = 299;
    }
    std::string next() {
        char file[300], from[300];
        int file_length = 299, from_length = 299;
        EXPECT_EQ(VORLgetMessage(&h_, file, &file_length, from, &from_length), VORL__OK);
        return std::string(file, static_cast<size_t>(std::max(file_length, 0)));
    }
    std::vector<std::string> queued() const {
        std::vector<std::string> files;
        for (const auto &e : fs::directory_iterator(inst_.queue() + "/tcp_local"))
            if (e.is_regular_file()) files.push_back(e.path().string());
        return files;
    }

    vorl::test::Installation inst_;
    api_qu_context *h_ = nullptr;
};

TEST_F(ApiInformationSite, NamesAddressAndBlockSizeOfTheInstallation) {
    char text[100];
    int length = 99;
    EXPECT_EQ(VORLgetHostName(text, &length), VORL__OK);
    EXPECT_STREQ(text, "site-a.example");
    length = 99;
    EXPECT_EQ(VORLgetPostmasterAddress(text, &length), VORL__OK);
    EXPECT_STREQ(text, kPostmaster);
    length = 5;
    EXPECT_EQ(VORLgetPostmasterAddress(text, &length), VORL__STRTRU);
    EXPECT_STREQ(text, "postm");
    std::string buffer(40, '\0');
    api_descriptor d{buffer.data(), 40};
    os_uword n = 0;
    EXPECT_EQ(VORL_get_host_name(&d, &n), VORL__OK);
    EXPECT_EQ(buffer.substr(0, n), "site-a.example");
    EXPECT_EQ(VORL_get_user_name(&d, &n), VORL__OK);
    const passwd *me = getpwuid(getuid());
    EXPECT_EQ(buffer.substr(0, n), me != nullptr ? me->pw_name : "nobody");
    api_descriptor none{nullptr, 40};
    EXPECT_EQ(VORL_get_host_name(&none, &n), VORL__INVSTRDES);
    EXPECT_EQ(VORL_get_block_size(), kBlockSize);
    EXPECT_EQ(VORLgetBlockSize(), kBlockSize);
}

// A file requeued twice with a reason holds two attempt records; once its
// text is read they come back in file order, then VORL__EOF.
TEST_F(ApiInformationSite, AttemptRecordsOfARequeuedFileInOrder) {
    submit();
    ASSERT_EQ(VORL_dequeue_initialize(&h_), VORL__OK);
    const char *reasons[] = {"first attempt: connection refused", "second attempt: 451 try later"};
    std::string file = next();
    for (const char *reason : reasons) {
        ASSERT_EQ(VORLdeferMessage(&h_, 1, reason, static_cast<int>(strlen(reason))), VORL__OK);
        const std::vector<std::string> files = queued();
        ASSERT_EQ(files.size(), 1u);
        file = files[0];
        open_file(file);
    }
    char date[253], text[300];
    int date_length = 252, text_length = 299;
    EXPECT_NE(VORLreadFailureLog(&h_, date, &date_length, text, &text_length), VORL__OK)
        << "the records follow the text";
    read_text();
    const std::regex stamp(R"([A-Z][a-z]{2}, +\d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [-+]\d{4}.*)");
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        date_length = 252;
        text_length = 299;
        if (i == 0) {
            ASSERT_EQ(VORLreadFailureLog(&h_, date, &date_length, text, &text_length), VORL__OK);
        } else {
            std::string d(252, '\0'), t(299, '\0');
            api_descriptor dd{d.data(), 252}, td{t.data(), 299};
            os_uword dn = 0, tn = 0;
            ASSERT_EQ(VORL_read_failure_log(&h_, &dd, &dn, &td, &tn), VORL__OK);
            d.resize(dn);
            t.resize(tn);
            snprintf(date, sizeof date, "%s", d.c_str());
            snprintf(text, sizeof text, "%s", t.c_str());
            date_length = dn;
            text_length = tn;
        }
        EXPECT_TRUE(std::regex_match(date, stamp)) << date;
        EXPECT_EQ(date_length, static_cast<int>(strlen(date)));
        EXPECT_EQ(std::string(text, static_cast<size_t>(text_length)), reasons[i]) << "no final line feed";
    }
    date_length = text_length = 10;
    EXPECT_EQ(VORLreadFailureLog(&h_, date, &date_length, text, &text_length), VORL__EOF);
}

// A bad output costs no record; a handle without a message is refused.
TEST_F(ApiInformationSite, FailureLogNeedsAnOpenMessageAndOutputs) {
    submit();
    ASSERT_EQ(VORL_dequeue_initialize(&h_), VORL__OK);
    char date[253], text[300];
    int date_length = 252, text_length = 299;
    EXPECT_EQ(VORLreadFailureLog(&h_, date, &date_length, text, &text_length), VORL__BADCONTEXT) << "no message";
    EXPECT_EQ(VORLreadFailureLog(nullptr, date, &date_length, text, &text_length), VORL__BADCONTEXT);
    api_qu_context *none = nullptr;
    EXPECT_EQ(VORLreadFailureLog(&none, date, &date_length, text, &text_length), VORL__BADCONTEXT);
    api_qu_context bare{};
    api_qu_context *bare_handle = &bare;
    EXPECT_EQ(VORLreadFailureLog(&bare_handle, date, &date_length, text, &text_length), VORL__BADCONTEXT);

    next();
    ASSERT_EQ(VORLdeferMessage(&h_, 1, "only attempt", 12), VORL__OK);
    open_file(queued().at(0));
    read_text();
    api_descriptor good{date, 252}, bad{nullptr, 10};
    os_uword dn = 0, tn = 0;
    EXPECT_EQ(VORL_read_failure_log(&h_, &good, &dn, &bad, &tn), VORL__INVSTRDES);
    EXPECT_EQ(VORLreadFailureLog(&h_, date, &date_length, nullptr, &text_length), VORL__INVSTRDES);
    text_length = 4;
    EXPECT_EQ(VORLreadFailureLog(&h_, date, &date_length, text, &text_length), VORL__STRTRU)
        << "the record is still there, delivered cut";
    EXPECT_STREQ(text, "only");
    EXPECT_EQ(VORLreadFailureLog(&h_, date, &date_length, text, &text_length), VORL__EOF);
}

// The authenticated sender of the open message, an empty one, and the
// refusals.
TEST_F(ApiInformationSite, AuthenticatedSender) {
    const std::string longest(252, 'a');
    submit("alice@site-a.example");
    submit();
    submit(longest);
    ASSERT_EQ(VORL_dequeue_initialize(&h_), VORL__OK);
    VORL_auth_info info;
    EXPECT_EQ(VORLgetAuthInfo(&h_, &info, sizeof info), VORL__BADCONTEXT) << "no message open";
    std::set<std::string> senders;
    for (int i = 0; i < 3; ++i) {
        next();
        memset(&info, '#', sizeof info);
        EXPECT_EQ(VORLgetAuthInfo(&h_, &info, 259), VORL__BADCONTEXT);
        EXPECT_EQ(info.username[0], '#') << "nothing changed";
        EXPECT_EQ(VORLgetAuthInfo(&h_, nullptr, sizeof info), VORL__BADCONTEXT);
        ASSERT_EQ(VORLgetAuthInfo(&h_, &info, sizeof info), VORL__OK);
        EXPECT_EQ(info.username_len, static_cast<int32_t>(strlen(info.username)));
        senders.insert(info.username);
        api_descriptor none{nullptr, 0};
        EXPECT_EQ(VORL_dequeue_message_end(&h_, 1, &none), VORL__OK);
    }
    EXPECT_EQ(senders, (std::set<std::string>{"alice@site-a.example", "", longest}));
    EXPECT_EQ(VORLgetAuthInfo(nullptr, &info, sizeof info), VORL__BADCONTEXT);
}

}  // namespace
