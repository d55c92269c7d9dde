// Listings of the store through format texts: profiles and messages of a
// store fixture written by tests/peers/store_writer.py and channel
// counters in shared sections of the case's own, as exact output
// pieces (text, eol, literal), numbers held against glibc's snprintf and
// Python's % operator, times against Python's time.ctime, and an output
// routine failing at every piece in turn.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mailcrib/session_fixture.h"
#include "vorl/mailcrib/format.h"
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/listing.h"
#include "vorl/api/database.h"
#include "vorl/mailcrib/userdb.h"
#include "vorl/queue/counters.h"
#include "vorl/queue/log.h"
#include "vorl/status.h"

namespace vorl::test {
namespace {

// Context handed to the library as an opaque pointer and given back to collect() with each piece.
// A count of 3 with fail_at 3 means the third piece was refused: it is counted, but its text is
// not kept.
struct Pieces {
    std::string text;  // every piece as text, then "|" eol literal ";"
    int count = 0;
    int fail_at = 0;  // the piece whose output fails (from 1), 0 never
};

// Output routine for the listings below. A piece "alice" with eol 0 and literal 0 is kept as
// "alice|00;", and a literal ":" that ends its line as ":|11;". The text comes with a length, so
// it is not read as a terminated string.
int32_t collect(void *ctx, const char *text, int32_t len, boolean eol, boolean literal) {
    auto *p = static_cast<Pieces *>(ctx);
    // The count grows before the comparison. It is therefore at least 1 here, and fail_at 0 never
    // matches. Since it also grows on a refused piece, a listing that went on after the failure
    // would show a count above fail_at.
    if (++p->count == p->fail_at) return MAILCRIB_ERR_ABORT;
    p->text += std::string(text, static_cast<size_t>(len)) + "|" + (eol ? "1" : "0") + (literal ? "1" : "0") + ";";
    return 0;
}

// The argument's type picks the overload: 7 / 1024.0 comes here, 7u goes to the unsigned one. The
// conversion in f must fit that type, and text beyond 63 characters is cut by snprintf.
std::string c_format(const char *f, double v) {
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}
std::string c_format(const char *f, unsigned v) {
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}

class FormatListing : public AccountStore {
  protected:
    void SetUp() override {
        AccountStore::SetUp();
        // A fixed zone without daylight saving keeps the expected time texts the same on every
        // machine. tzset() makes the C library take up the new value, and python() sets the same
        // zone for its own process.
        setenv("TZ", "EST5", 1);
        tzset();
        // No counter sections unless a case makes its own: key files that
        // cannot exist, so no case creates sections it would leave behind.
        store_.tailor("VORL_LOG_INFO_KEY", store_.inst.locks() + "/absent/log_info");
        store_.tailor("VORL_ASSOC_INFO_KEY", store_.inst.locks() + "/absent/assoc_info");
    }
    void TearDown() override {
        // The lists are given back while the store still stands, before the base class takes it
        // down.
        for (MAILCRIB_format_element *e : lists_) format_dispose(e);
        AccountStore::TearDown();
    }
    // Writes the text to a template file and reads it back through the store's own reader, so a
    // case tests parser and listing together. The returned list belongs to the fixture; a case
    // must not dispose of it.
    MAILCRIB_format_element *parse(const std::string &text) {
        MAILCRIB_format_element *e = nullptr;
        // Each call reuses the name l.tpl, so the reader is ended first and cannot answer with a
        // list cached for an earlier text. It returns 0 when a reader was set up and 1 when there
        // was none; both are fine here. Lists handed out before stay valid through their own
        // references.
        EXPECT_EQ(MAILCRIB_format_end() >= 0, true);
        const std::string dir = store_.inst.tmp() + "/";
        std::FILE *f = std::fopen((dir + "l.tpl").c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        EXPECT_EQ(MAILCRIB_format_read(&e, "l.tpl", 5, dir.data(), static_cast<int32_t>(dir.size())), 0);
        lists_.push_back(e);
        return e;
    }
    // A profile file and its user-database record.
    void user(const std::string &name, const std::string &extra, const std::string &refs = "", uint8_t stype = 0,
              const std::string &group = "") {
        // Mind the order: account() takes refs before extra, while user() takes extra first
        // because more cases need it alone.
        account(name, refs, extra);
        MAILCRIB_userdb_data r{};
        r.store_type = stype;
        // Group names carry a length instead of a terminator. The name must fit r.group, as the
        // copy below is bounded only by the string's own size.
        r.glen = static_cast<uint8_t>(group.size());
        memcpy(r.group, group.data(), group.size());
        // A failed ASSERT leaves only this helper; the calling case runs on with the failure
        // recorded.
        ASSERT_EQ(put_userdb(nullptr, 0, name.data(), static_cast<int32_t>(name.size()), &r), 0);
    }
    // The expression ends up inside double quotes on a shell command line, so Python strings in it
    // must use single quotes.
    static std::string python(const std::string &expr) {
        return shell_line("TZ=EST5 /usr/bin/python3 -c \"import time; print(" + expr + ")\"");
    }
    // Without a status pointer the listing has to succeed. With one, the caller gets the status
    // and judges it, as the failing-output cases do. The pieces gathered up to the end or the
    // failure are returned either way.
    Pieces profiles(MAILCRIB_format_element *e, const std::string &pattern = "", int fail_at = 0,
                    int32_t *status = nullptr) {
        Pieces p;
        p.fail_at = fail_at;
        const int32_t s = MAILCRIB_format_profiles(e, pattern.data(), static_cast<int32_t>(pattern.size()), &p,
                                                   collect);
        if (status != nullptr) *status = s;
        else EXPECT_EQ(s, 0);
        return p;
    }
    // One reference per parsed list, given back in TearDown even when a case stops early at an
    // ASSERT.
    std::vector<MAILCRIB_format_element *> lists_;
};

TEST_F(FormatListing, ProfilesShowUnitsPluralsAndBlocks) {
    // 90061 seconds are 86400 + 3600 + 60 + 1, shown as "1 01:01:01" and as 90061 / 3600 = 25.02
    // hours. 1536 / 1024 is 1.5, which "%.0f" rounds to 2.
    user("alice", "\"quota\": 1536, \"return_after\": 90061", ref_json(1));
    user("bob", "\"quota\": 0", ref_json(2) + ", " + ref_json(3));
    user("carol", "\"quota\": 3072");
    MAILCRIB_format_element *e = parse(
        "%first{Users:}\n%username %quota_b %quota_k %quota_k{%.0f} %return_after_dhms %return_after_h "
        "%return_after_s\n%message_count message%s %eq{0|no mail|mail}\n%!last{--}\n%last{end}\n");
    const Pieces p = profiles(e);
    // The numbers as glibc and Python render them.
    EXPECT_EQ(c_format("%.2f", 1536 / 1024.0) + "," + c_format("%.0f", 1536 / 1024.0) + "," +
                  c_format("%.2f", 90061 / 3600.0),
              python("'%.2f,%.0f,%.2f' % (1536/1024, 1536/1024, 90061/3600)"));
    // "message%s" follows the number before it: 1 gives an empty piece, 0 and 2 give "s". %eq{0|no
    // mail|mail} tests the same count, so only carol has "no mail". A block whose condition fails
    // writes nothing, not even a line end: "--" is missing after carol and "end" after the others.
    EXPECT_EQ(p.text,
              "Users:|11;"
              "alice|00; |01;1536|00; |01;1.50|00; |01;2|00; |01;1 01:01:01|00; |01;25.02|00; |01;90061|10;"
              "1|00; message|01;|01; |01;mail|11;--|11;"
              "bob|00; |01;0|00; |01;0.00|00; |01;0|00; |01;0 00:00:00|00; |01;0.00|00; |01;0|10;"
              "2|00; message|01;s|01; |01;mail|11;--|11;"
              "carol|00; |01;3072|00; |01;3.00|00; |01;3|00; |01;0 00:00:00|00; |01;0.00|00; |01;0|10;"
              "0|00; message|01;s|01; |01;no mail|11;end|11;");
}

TEST_F(FormatListing, NoMatchWritesTheNoneTextAndObjectlessKeywords) {
    user("alice", "\"quota\": 1");
    MAILCRIB_format_element *e = parse("%none{nobody here}\n%username %first{F}\n%user_domain %ne{0|t|f}%eq{0|t|f}\n");
    // With no object the none block is written, and %user_domain still has a value to show. The
    // spaces, %first and the comparisons on the same lines leave no piece at all.
    EXPECT_EQ(profiles(e, "zz*").text, "nobody here|11;default|00;");
    // Before any number the comparisons see not-a-number: ne true, eq false.
    MAILCRIB_format_element *g = parse("%ne{0|t|f}%eq{0|t|f}%ge{0|t|f}%le{0|t|f}\n");
    Pieces p;
    EXPECT_EQ(MAILCRIB_format_generic(g, &p, collect), 0);
    // The line end travels with the last element of the line, so only the fourth piece has both
    // flags set.
    EXPECT_EQ(p.text, "t|01;f|01;f|01;f|11;");
    // A missing output routine is refused with a status instead of being called.
    EXPECT_EQ(MAILCRIB_format_generic(g, &p, nullptr), MAILCRIB_ERR_BADARG);
}

TEST_F(FormatListing, ConversionsThatDoNotFitFallBackToTheDefault) {
    // The default text for 7 bytes in kilobytes is 7 / 1024 = 0.0068, rounded to 0.01. This is the
    // value seen when a custom format is refused.
    user("alice", "\"quota\": 7, \"owner\": \"Alice A\"");
    // A format is used only if it has exactly one conversion of the kind the value needs. Text
    // values take %s, whole numbers take %u or %x, and fractions take %f or %e. Two conversions,
    // none, %n, a "*" width or a length modifier all bring back the plain default. A width of 511
    // is accepted and 600 is not. The last row would give 500 + 20 characters and is cut to 512.
    struct Case {
        const char *tpl;
        std::string out;
    } cases[] = {
        {"%username{[%8s]}\n", "[   alice]|10;"},
        {"%username{%s%s%n}\n", "alice|10;"},
        {"%username{%d}\n", "alice|10;"},
        {"%username{%*s}\n", "alice|10;"},
        {"%username{%ls}\n", "alice|10;"},
        {"%username{%600s}\n", "alice|10;"},
        {"%username{no conversion}\n", "alice|10;"},
        {"%quota_b{%s}\n", "7|10;"},
        {"%quota_b{%x items}\n", "7 items|10;"},
        {"%quota_b{%%%05u}\n", "%00007|10;"},
        {"%quota_k{%d}\n", "0.01|10;"},
        {"%quota_k{%e}\n", c_format("%e", 7 / 1024.0) + "|10;"},
        {"%owner{<%s>}\n", "<Alice A>|10;"},
        {"%username{%511s}\n", std::string(506, ' ') + "alice|10;"},
        {"%username{%500s0123456789abcdefghij}\n", std::string(495, ' ') + "alice0123456789ab|10;"},
    };
    for (const Case &c : cases) {
        MAILCRIB_format_element *e = parse(c.tpl);
        EXPECT_EQ(profiles(e).text, c.out) << c.tpl;
    }
    // Confirms against glibc the "7 items" that the table above spells out by hand; the u suffix
    // selects the unsigned overload.
    EXPECT_EQ(c_format("%x items", 7u), "7 items");
}

TEST_F(FormatListing, TimesAreLocalTimeTexts) {
    // Only the third accounting number is set. %last_connect shows it as a time, while
    // %last_billing finds a zero and writes a fixed text instead of the start of the epoch.
    user("alice", "\"accounting\": [0, 0, 1700000000, 0, 0, 0, 0, 0]");
    MAILCRIB_format_element *e = parse("%last_connect|%last_billing\n");
    EXPECT_EQ(profiles(e).text, python("time.ctime(1700000000)") + "|00;||01;No time recorded|10;");
}

TEST_F(FormatListing, MessagesOfAUserInListOrder) {
    // The third argument is the size in bytes: 2048 / 1024 gives 2.00, 100 gives 0.10 and 5 rounds
    // down to 0.00. The number of the following file comes from the next entry of the list.
    user("alice", "", ref_json(1, 0, 2048, 1) + ", " + ref_json(2, 1, 100, 0) + ", " + ref_json(3, 2, 5, 0));
    MAILCRIB_user_context *u = begin("alice");
    ASSERT_NE(u, nullptr);
    MAILCRIB_format_element *e =
        parse("%msgr_id %msgr_size_k %msgr_flags_read %msgr_flags{[%s]} next=%msgr_filename_next\n%last{%msgr_id "
              "total}\n");
    Pieces p;
    EXPECT_EQ(MAILCRIB_format_messages(e, u, &p, collect), 0);
    // Keywords inside a block are expanded as well: %last{%msgr_id total} writes the number of the
    // last message as a value piece, then " total" as a literal.
    EXPECT_EQ(p.text, "1|00; |01;2.00|00; |01;Read|00; |01;[READ]|00; next=|01;" + file_name(2) +
                          "|11;"
                          "2|00; |01;0.10|00; |01;Unread|00; |01;[]|00; next=|01;" +
                          file_name(3) +
                          "|11;"
                          // No neighbour after the last: nothing, not even the line end.
                          "3|00; |01;0.00|00; |01;Unread|00; |01;[]|00; next=|01;3|00; total|11;");
    MAILCRIB_user_end(u);
}

TEST_F(FormatListing, AFailingOutputStopsAtItsPieceAndReleasesAll) {
    user("alice", "", ref_json(1));
    user("bob", "");
    user("carol", "");
    // A full run writes eleven pieces: "U:", three for each of the three profiles, and "end".
    MAILCRIB_format_element *e = parse("%first{U:}\n%username %message_count\n%last{end}\n");
    const int total = profiles(e).count;
    // More than six pieces means the failures below also strike after the first profiles, not only
    // in the opening block.
    ASSERT_GT(total, 6);
    // Each round starts a new listing with the same list, so a failed run must leave the parsed
    // elements usable.
    for (int k = 1; k <= total; ++k) {
        int32_t status = 0;
        const Pieces p = profiles(e, "", k, &status);
        EXPECT_EQ(status, MAILCRIB_ERR_ABORT) << k;
        EXPECT_EQ(p.count, k);
    }
    MAILCRIB_user_context *u = begin("alice");
    MAILCRIB_format_element *m = parse("%msgr_id %msgr_filename\n");
    // alice has one message, which gives three pieces: the number, the space and the file name.
    // The loop therefore covers each of them.
    for (int k = 1; k <= 3; ++k) {
        Pieces p;
        p.fail_at = k;
        EXPECT_EQ(MAILCRIB_format_messages(m, u, &p, collect), MAILCRIB_ERR_ABORT);
    }
    MAILCRIB_user_end(u);
}

TEST_F(FormatListing, EveryKindStopsAtAFailingPiece) {
    // A member is enclosed in 0xa7 bytes, so "ops" takes 1 + 3 + 1 = 5 bytes. The length is passed
    // because the value is bytes, not a terminated string.
    ASSERT_EQ(MAILCRIB_group_add(nullptr, 0, "eng", 3, "\xa7ops\xa7", 5, 1), 0);
    ASSERT_EQ(MAILCRIB_group_add(nullptr, 0, "ops", 3, "", 0, 1), 0);
    const std::string root = AccountStore::root(MAILCRIB_get_profile_path);
    for (const char *d : {"one_example", "two_example"}) std::filesystem::create_directories(root + d);
    ASSERT_EQ(VORLdatabaseAddEntry(13, "ann", 3, "to@else", 7, 1, 1, 0, 0), VORL__OK);
    ASSERT_EQ(VORLdatabaseAddEntry(13, "bob", 3, "to@else", 7, 1, 1, 0, 0), VORL__OK);
    // One list serves the five kinds of listing. It mixes keywords of different objects with
    // blocks and literals, so the failures land on different sorts of pieces.
    MAILCRIB_format_element *e = parse("%first{[}%group %group_list %user_domain %fwd_from %none{-} %host\n%last{]}\n");
    using Run = std::function<int32_t(Pieces *)>;
    const std::vector<std::pair<const char *, Run>> kinds = {
        {"groups", [&](Pieces *p) { return MAILCRIB_format_groups_d(e, nullptr, nullptr, 0, "*", 1, 1, 1, p, collect); }},
        {"domains", [&](Pieces *p) { return MAILCRIB_format_domains(e, nullptr, p, collect); }},
        {"forwarding", [&](Pieces *p) { return MAILCRIB_format_forwarding(e, "", 0, 1, p, collect); }},
        {"counters", [&](Pieces *p) { return MAILCRIB_format_counters(e, nullptr, 0, p, collect); }},
        {"generic", [&](Pieces *p) { return MAILCRIB_format_generic(e, p, collect); }},
    };
    for (const auto &[name, run] : kinds) {
        // A run without failure gives the number of pieces to break. The ASSERT that follows it
        // keeps a listing that writes almost nothing from passing with an empty loop.
        Pieces all;
        ASSERT_EQ(run(&all), 0) << name;
        ASSERT_GT(all.count, 1) << name;
        for (int k = 1; k <= all.count; ++k) {
            Pieces p;
            p.fail_at = k;
            EXPECT_EQ(run(&p), MAILCRIB_ERR_ABORT) << name << " " << k;
            EXPECT_EQ(p.count, k) << name;
        }
    }
}

TEST_F(FormatListing, StoreTypeFilterAndProfileView) {
    user("alice", "\"store_type\": 0");
    // The type goes both into the profile, through the extra text, and into the user-database
    // record, through the last argument, so the two agree.
    user("bob", "\"store_type\": 2", "", 2);
    MAILCRIB_format_element *e = parse("%username=%store\n");
    Pieces p;
    // The last argument keeps only accounts of store type 2; alice, with type 0, must not appear.
    EXPECT_EQ(MAILCRIB_format_profiles_stype(e, nullptr, 0, nullptr, 0, "", 0, nullptr, &p, collect, 2), 0);
    EXPECT_EQ(p.text, "bob|00;=|01;native|10;");
    MAILCRIB_user_context *u = begin("alice");
    Pieces q;
    MAILCRIB_format_element *f = parse("%first{first }%username %flags_disuser\n");
    // Shows a single profile from an open context. The caller states its place in a listing
    // through the bit, here the first one, which is why the %first block is written.
    EXPECT_EQ(MAILCRIB_format_profile(f, u, MAILCRIB_FORMAT_BIT_FIRST, &q, collect), 0);
    EXPECT_EQ(q.text, "first |11;alice|00; |01;Disabled|10;");
    MAILCRIB_user_end(u);
    // A pattern of 253 characters is refused with a status instead of being cut, since a shortened
    // pattern could match other accounts.
    const std::string long_pattern(253, 'a');
    int32_t status = 0;
    profiles(e, long_pattern, 0, &status);
    EXPECT_EQ(status, MAILCRIB_ERR_TOOLONG);
}

TEST_F(FormatListing, DomainsAreTheProfileRootsDirectories) {
    const std::string root = AccountStore::root(MAILCRIB_get_profile_path);
    // Underscores in a directory name stand for the dots of the domain: a_b_c is listed as a.b.c.
    // The trash directory, names that hold a dot themselves and the plain file made below are left
    // out.
    for (const char *d : {"example_com", "vorl_trashcan", "a_b_c", "dotted.dir", "site"})
        std::filesystem::create_directories(root + d);
    std::FILE *f = std::fopen((root + "plainfile").c_str(), "w");
    std::fclose(f);
    Pieces p;
    ASSERT_EQ(MAILCRIB_format_domains(parse("%first{[}%user_domain{%s}%last{]}\n"), nullptr, &p, collect), 0);
    // The order in which directories are found is not fixed, so each name is searched for on its
    // own. Only the opening and closing blocks have a place that can be compared.
    for (const char *d : {"a.b.c|00;", "example.com|00;", "site|00;"}) {
        EXPECT_NE(p.text.find(d), std::string::npos) << p.text;
    }
    EXPECT_EQ(p.text.find("trashcan"), std::string::npos);
    EXPECT_EQ(p.text.find("dotted"), std::string::npos);
    EXPECT_EQ(p.text.substr(0, 5), "[|11;");
    EXPECT_EQ(p.text.substr(p.text.size() - 5), "]|11;");
    // "[", three domains and "]": the count shows that no further entry came through, such as the
    // plain file.
    EXPECT_EQ(p.count, 5);
}

TEST_F(FormatListing, ForwardingEntriesStayInTheirDomain) {
    // Keys of a domain are the domain name, a byte 1 and the user name; a key without that byte
    // belongs to the default domain. "john" can therefore exist twice with different targets.
    auto forward = [](const std::string &key, const std::string &to) {
        ASSERT_EQ(VORLdatabaseAddEntry(13, key.data(), static_cast<int>(key.size()), to.data(),
                                       static_cast<int>(to.size()), 1, 1, 0, 0),
                  VORL__OK);
    };
    forward("john", "j@else");
    forward(std::string("example\x01john"), "jx@else");
    // Two traps in one entry: the blanks after the name must not show in the listing, and the
    // quote inside the address must be doubled in the quoted form, giving "a""b@c" within outer
    // quotes.
    forward(std::string("example\x01jane  "), "a\"b@c");
    MAILCRIB_format_element *e = parse("%fwd_from=%fwd_to_quoted{%s}%!last{,}\n%none{none}\n");
    Pieces p;
    EXPECT_EQ(MAILCRIB_format_forwarding(e, "", 0, 1, &p, collect), 0);
    EXPECT_EQ(p.text, "john|00;=|01;j@else|00;");  // the line end is the !last block's
    Pieces d;
    // With the flag 1 the name is a prefix, so "j" finds jane and john. With 0, as further down,
    // "john" matches only itself. The default domain's john with j@else must stay out of both
    // results.
    EXPECT_EQ(MAILCRIB_format_forwarding_d(e, "example", 7, "j", 1, 1, &d, collect), 0);
    EXPECT_EQ(d.text, "jane|00;=|01;\"a\"\"b@c\"|00;,|11;john|00;=|01;jx@else|00;");
    Pieces n;
    EXPECT_EQ(MAILCRIB_format_forwarding_d(e, "example", 7, "john", 4, 0, &n, collect), 0);
    EXPECT_EQ(n.text, "john|00;=|01;jx@else|00;");
    Pieces none;
    EXPECT_EQ(MAILCRIB_format_forwarding(e, "nobody", 6, 0, &none, collect), 0);
    EXPECT_EQ(none.text, "none|11;");
    // A name of 33 characters is refused before anything is written, so the pieces of the previous
    // call do not matter here.
    EXPECT_EQ(MAILCRIB_format_forwarding(e, std::string(33, 'a').c_str(), 33, 0, &none, collect),
              MAILCRIB_ERR_TOOLONG);
    // The profile keyword looks up in the listing's domain.
    user("john", "");
    user("mary", "");
    EXPECT_EQ(profiles(parse("%username:%forwarding\n")).text,
              "john|00;:|01;Your mail is being forwarded to j@else|10;mary|00;:|01;");
    // A failing output at each piece leaves the mutex free for the next read.
    for (int k = 1; k <= 6; ++k) {
        Pieces f;
        f.fail_at = k;
        EXPECT_EQ(MAILCRIB_format_forwarding_d(e, "example", 7, "j", 1, 1, &f, collect), MAILCRIB_ERR_ABORT);
    }
    // A full listing must succeed again after the failed ones. p still holds its earlier pieces,
    // so only the status is checked.
    EXPECT_EQ(MAILCRIB_format_forwarding(e, "", 0, 1, &p, collect), 0);
}

TEST_F(FormatListing, GroupsInPrettyAndMachineForm) {
    auto group = [](const std::string &name, const std::string &value) {
        ASSERT_EQ(MAILCRIB_group_add("example", 7, name.data(), static_cast<int32_t>(name.size()), value.data(),
                                     static_cast<int32_t>(value.size()), 1),
                  0);
    };
    // sales names the other two groups as members, which the nested listing follows. north has a
    // member with a quote in its name that is no group itself, and south is empty.
    group("sales", "\xa7north\xa7\xa7south\xa7");
    group("north", "\xa7x\"y\xa7");
    group("south", "");
    MAILCRIB_format_element *e = parse("%group=%group_list{%s}/%group_delimiter{%s}/%group_list_quoted\n%none{none}\n");
    Pieces pretty, machine, nested, empty;
    // The two numbers after the name's length choose the form and the nesting. Pretty form turns
    // the 0xa7 marks into ", " for the plain list and "," for the quoted one; machine form keeps
    // the stored bytes in both.
    EXPECT_EQ(MAILCRIB_format_groups_d(e, nullptr, "example", 7, "sales", 5, 1, 0, &pretty, collect), 0);
    EXPECT_EQ(pretty.text, "sales|00;=|01;north, south|00;/|01;\xa7|00;/|01;north,south|10;");
    EXPECT_EQ(MAILCRIB_format_groups_d(e, nullptr, "example", 7, "sales", 5, 0, 0, &machine, collect), 0);
    EXPECT_EQ(machine.text, "sales|00;=|01;\xa7north\xa7\xa7south\xa7|00;/|01;\xa7|00;/|01;\xa7north\xa7\xa7south\xa7|10;");
    // Nested groups follow, each once.
    EXPECT_EQ(MAILCRIB_format_groups_d(e, nullptr, "example", 7, "s*", 2, 1, 1, &nested, collect), 0);
    EXPECT_NE(nested.text.find("north|00;=|01;x\"y|00;/|01;\xa7|00;/|01;\"x\"\"y\"|10;"), std::string::npos)
        << nested.text;
    // The first and the last place found are the same, so north is listed exactly once. The line
    // of sales does not disturb this, as its member list has no "north|00;" in it.
    EXPECT_EQ(nested.text.find("north|00;"), nested.text.rfind("north|00;"));
    // An empty member list is still output as an empty piece. For the quoted form at the end of
    // the line that piece also carries the line end.
    EXPECT_NE(nested.text.find("south|00;=|01;|00;/|01;\xa7|00;/|01;|10;"), std::string::npos) << nested.text;
    EXPECT_EQ(MAILCRIB_format_groups_d(e, nullptr, "example", 7, "zz", 2, 1, 1, &empty, collect), 0);
    EXPECT_EQ(empty.text, "none|11;");
}

TEST_F(FormatListing, CountersThatCannotBeHadShowNone) {
    Pieces p;
    // Sections that cannot be opened are no error for the caller: the status is 0 and the none
    // block takes the place of the channels.
    EXPECT_EQ(MAILCRIB_format_counters(parse("%counter_channel %counter_delivered_volume_b\n%none{no counters}\n"),
                                       "tcp_*", 5, &p, collect),
              0);
    EXPECT_EQ(p.text, "no counters|11;");
}

// Channel counter sections of the case's own, made as the first process
// makes them, under the lock of the base's shared-memory cases (their
// segment keys come from the key files' inodes); removed at the end.
class CounterSections {
  public:
    // The order matters: first the lock, then the key paths, then the sections. log_init() must
    // find the new paths, not the absent ones that SetUp() has set.
    explicit CounterSections(StoreInstallation &store) {
        serial_ = open((std::string(VORL_BINARY_DIR) + "/share_tests.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                       0600);
        // Waits until no other process holds the lock on this file. The descriptor stays open for
        // the object's whole life, because closing it ends the lock.
        if (serial_ >= 0) flock(serial_, LOCK_EX);
        store.tailor("VORL_LOG_INFO_KEY", store.inst.locks() + "/log_info");
        store.tailor("VORL_ASSOC_INFO_KEY", store.inst.locks() + "/assoc_info");
        int32_t err = 0;
        EXPECT_TRUE(log_init(TRUE, 16, &err)) << err;
    }
    // The sections go before the lock is released. The other way round, a waiting process could
    // start while these sections still exist.
    ~CounterSections() {
        int32_t st = 0;
        log_delete_sections(&st);
        if (serial_ >= 0) close(serial_);
    }
    // A copy would delete the sections and close the descriptor a second time.
    CounterSections(const CounterSections &) = delete;
    CounterSections &operator=(const CounterSections &) = delete;
    // The channel's counters, its node made when missing.
    static log_channel_cstats &channel(const std::string &name) {
        // Channel names are stored in 32 bytes filled up with blanks, so "l" becomes an l and 31
        // blanks. The reference returned points into the shared section and is good only while the
        // sections exist.
        std::string padded = name;
        padded.resize(32, ' ');
        return log_channel_data->tree[log_channel_data_insert(padded.c_str(), TRUE)].info.cstats;
    }

  private:
    int serial_ = -1;
};

TEST_F(FormatListing, CountersOfTheSharedSectionsInChannelOrder) {
    CounterSections sections(store_);
    ASSERT_NE(log_channel_data, nullptr);
    log_channel_cstats &local = CounterSections::channel("tcp_local");
    // tcp_local gets 2 messages and 3 blocks: 3 * 1024 = 3072.00 bytes or 3.00 kilobytes. The 2048
    // blocks submitted to l below make 2048 * 1024 bytes, shown as 2 MB.
    local.deliveredmessages = 2;
    local.deliveredvolume = 3;  // blocks
    CounterSections::channel("l").submittedvolume = 2048;
    CounterSections::channel("tcp_intranet").deliveredmessages = 1;
    // These two files show up as 2 in the row of every channel, whatever its counters hold: that
    // number is taken from the store, not from a channel.
    message(1);
    message(2);
    // No block size is configured here: volumes count 1024 bytes a block.
    MAILCRIB_format_element *e = parse(
        "%first{Channels:}\n%counter_channel: %counter_delivered_messages message%s, %counter_delivered_volume_b "
        "%counter_delivered_volume_k, %counter_submitted_volume_m{%.0f} MB, %counter_stored_message_files files\n"
        "%none{no counters}\n%last{end}\n");
    // tcp_intranet is expected before tcp_local although its node was made later: channels come in
    // name order, not in order of insertion.
    const std::string intranet = "tcp_intranet|00;: |01;1|00; message|01;|01;, |01;0.00|00; |01;0.00|00;, |01;0|00; "
                                 "MB, |01;2|00; files|11;";
    const std::string tcp_local = "tcp_local|00;: |01;2|00; message|01;s|01;, |01;3072.00|00; |01;3.00|00;, |01;0|00; "
                                  "MB, |01;2|00; files|11;";
    struct Case {
        const char *pattern;
        std::string out;
    } cases[] = {
        {"tcp_*", "Channels:|11;" + intranet + tcp_local + "end|11;"},
        {"l", "Channels:|11;l|00;: |01;0|00; message|01;s|01;, |01;0.00|00; |01;0.00|00;, |01;2|00; MB, |01;2|00; "
              "files|11;end|11;"},
        {"zz*", "no counters|11;"},
    };
    for (const Case &c : cases) {
        Pieces p;
        EXPECT_EQ(MAILCRIB_format_counters(e, c.pattern, static_cast<int32_t>(strlen(c.pattern)), &p, collect), 0);
        EXPECT_EQ(p.text, c.out) << c.pattern;
    }
    // Every channel when no pattern is given.
    Pieces all;
    EXPECT_EQ(MAILCRIB_format_counters(e, nullptr, 0, &all, collect), 0);
    // Only the beginning and the end are looked for, which leaves room for other channels in
    // between.
    EXPECT_NE(all.text.find("Channels:|11;l|00;"), std::string::npos) << all.text;
    EXPECT_NE(all.text.find(intranet + tcp_local + "end|11;"), std::string::npos) << all.text;
    // An output failing at any piece stops the listing with its status,
    // the fetched counter list released (shown under ASan).
    Pieces whole;
    ASSERT_EQ(MAILCRIB_format_counters(e, "tcp_*", 5, &whole, collect), 0);
    for (int k = 1; k <= whole.count; ++k) {
        Pieces p;
        p.fail_at = k;
        EXPECT_EQ(MAILCRIB_format_counters(e, "tcp_*", 5, &p, collect), MAILCRIB_ERR_ABORT) << k;
    }
}

TEST_F(FormatListing, ProfileTextsStayWithinTheirFields) {
    // Length bytes as a damaged profile may hold them.
    MAILCRIB_user_data profile;
    // No terminator is left anywhere, so a text that ran past its field would pick up further z
    // characters and show up as too long.
    memset(&profile, 'z', sizeof profile);
    profile.ulen = profile.olen = profile.slen = profile.glen = 255;
    // A type without a name gives an empty piece, which still carries the end of the line.
    profile.store_type = 7;
    MAILCRIB_user_context ctx{};
    ctx.profile = &profile;
    Pieces p;
    ASSERT_EQ(MAILCRIB_format_profile(parse("%username{%s}/%owner{%s}/%private{%s}/%group_name{%s}/%store\n"), &ctx,
                                      3, &p, collect),
              0);
    // Each length byte claims 255, yet each text stops at the size of its own field: 32, 40, 64
    // and 16 characters.
    EXPECT_EQ(p.text, std::string(32, 'z') + "|00;/|01;" + std::string(40, 'z') + "|00;/|01;" + std::string(64, 'z') +
                          "|00;/|01;" + std::string(16, 'z') + "|00;/|01;|10;");
}

TEST_F(FormatListing, ManagersAndGroupsLimitProfilesAndForwarding) {
    // The first byte of the value is the separator, here a comma, so the length is 1 + 7 = 8.
    // eng-sub is thereby a part of eng, which brings eve into the manager's reach; cal in sales
    // stays outside.
    ASSERT_EQ(MAILCRIB_group_add(nullptr, 0, "eng", 3, ",eng-sub", 8, 1), 0);
    user("ann", "", "", 0, "eng");
    user("cal", "", "", 0, "sales");
    user("eve", "", "", 0, "eng-sub");
    // Made with account() alone, so there is a profile but no user-database record. boss belongs
    // to eng too, yet does not appear in the listing.
    account("boss", "", "\"flags\": 8, \"group\": \"eng\"");
    for (const char *u : {"ann", "cal"})
        ASSERT_EQ(VORLdatabaseAddEntry(13, u, 3, "to@else", 7, 1, 1, 0, 0), VORL__OK);
    MAILCRIB_user_context *mgr = begin("boss");
    ASSERT_NE(mgr, nullptr);
    // Run before the context is passed to the listings as their manager; the manager case for
    // messages further down keeps the same order.
    ASSERT_EQ(MAILCRIB_group_enumerate(mgr), 0);
    MAILCRIB_format_element *e = parse("%username{%s} \n");
    Pieces managed, grouped, forwarded;
    EXPECT_EQ(MAILCRIB_format_profiles_dd(e, nullptr, 0, nullptr, 0, "", 0, mgr, &managed, collect), 0);
    EXPECT_EQ(managed.text, "ann|00; |11;eve|00; |11;");
    EXPECT_EQ(MAILCRIB_format_profiles_d(e, nullptr, 0, "eng", 3, "", 0, &grouped, collect), 0);
    // Naming the group directly and going through its manager must select the same accounts, the
    // nested group included.
    EXPECT_EQ(grouped.text, managed.text);
    EXPECT_EQ(MAILCRIB_format_forwarding_dd(parse("%fwd_from{%s}\n"), mgr, nullptr, 0, "", 0, 1, &forwarded, collect),
              0);
    EXPECT_EQ(forwarded.text, "ann|10;");
    EXPECT_EQ(MAILCRIB_user_end(mgr), 0);
}

// Adds message files on disk to the fixture, with envelope and text under the case's control, and
// a way to view them by file name.
class FormatMessage : public FormatListing {
  protected:
    // Message file n with the given recipients, options and raw text.
    void stored(int n, const std::string &options, const std::string &text) {
        const std::string path = message_path(n);
        // The writer script gets a full path, so the directories above the file have to exist
        // first.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        const std::string tfile = store_.inst.tmp() + "/text";
        // The text goes through a file in binary mode, so carriage returns, lone line feeds and
        // the byte count arrive exactly as given.
        std::FILE *f = std::fopen(tfile.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        // Starts as a failure, so a command that sets no status does not pass. The options are
        // pasted into the command line as they stand; values with shell characters bring their own
        // quotes.
        int status = -1;
        run_command("/usr/bin/python3 " VORL_SOURCE_DIR "/tests/peers/store_writer.py message " + path +
                        " --created 1700000000 --raw --text " + tfile + " " + options,
                    &status);
        ASSERT_EQ(status, 0);
    }
    // Parses the template anew for each call. As in profiles(), a missing status pointer means the
    // view has to succeed.
    Pieces view(const std::string &tpl, const std::string &name, int fail_at = 0, int32_t *status = nullptr) {
        Pieces p;
        p.fail_at = fail_at;
        const int32_t s = MAILCRIB_format_message(parse(tpl), name.data(), static_cast<int32_t>(name.size()), &p,
                                                  collect);
        if (status != nullptr) *status = s;
        else EXPECT_EQ(s, 0);
        return p;
    }
};

TEST_F(FormatMessage, EnvelopeRecipientsAndHead) {
    stored(1, "--recipient a,,x.example --recipient b --recipient c,,y --env-from \"<s@q>\" --env-id E1 "
              "--channel tcp_local",
           "x\r\n");
    // A recipient is written as local part, empty middle field and domain: "c,,y" is shown as c@y,
    // and "b" without a domain stays b. The ", " between them is output as a value piece, not as a
    // literal, and the line end comes with the last recipient.
    EXPECT_EQ(view("%msg_env_to\n", file_name(1)).text, "a@x.example|00;, |00;b|00;, |00;c@y|10;");
    // No message id was stored, and %msg_id then writes no piece at all: the space is followed
    // directly by the literal bar. The size 3 is the text "x" with its CR and LF.
    EXPECT_EQ(view("%msg_env_from{[%s]} %msg_env_id %msg_id|%msg_channel %msg_rcpt_count %msg_size_b\n",
                   file_name(1))
                  .text,
              "[<s@q>]|00; |01;E1|00; |01;||01;tcp_local|00; |01;3|00; |01;3|10;");
    EXPECT_EQ(view("%msg_created %msg_filename\n", file_name(1)).text,
              python("time.ctime(1700000000)") + "|00; |01;" + file_name(1) + "|10;");
}

TEST_F(FormatMessage, TextLinesDotsHeaderAndReads) {
    stored(2, "--recipient a", "..hello\r\n.\r\nSubject: x\rq\n\r\n\r\nbody\r\nend");
    // One leading dot is taken off each line, so "..hello" becomes ".hello" and "." an empty line.
    // Only CR LF together ends a line; the lone CR and LF around "q" stay in the text. The last
    // line ends even without them.
    EXPECT_EQ(view("%msg_content", file_name(2)).text,
              ".hello|10;|10;Subject: x\rq\n|10;|10;body|10;end|10;");
    // The header ends with the first empty line. That is already the second line here, because its
    // only character was the dot taken off.
    EXPECT_EQ(view("%msg_header", file_name(2)).text, ".hello|10;|10;");
    // A line cut by the 512-byte reads comes in two pieces; the "." that
    // begins the second read stays.
    stored(3, "--recipient a", std::string(512, 'a') + ".b\r\n");
    EXPECT_EQ(view("%msg_content", file_name(3)).text, std::string(512, 'a') + "|00;.b|10;");
}

TEST_F(FormatMessage, NamesOutsideTheMessageRootAndMissingFilesShowNone) {
    stored(4, "--recipient a", "x\r\n");
    // The first and the fourth name have 19 characters like a real one, so the length alone does
    // not reject them. The next two are too short and one character too long, and the last is well
    // formed but was never stored.
    for (const std::string &name : {std::string("M00000/../../etc/pa"), std::string("short"),
                                    file_name(4) + "x", std::string("M000000004abc00000\n"), file_name(9)}) {
        EXPECT_EQ(view("%none{no message}\n%msg_env_to %msg_content", name).text, "no message|11;") << name;
    }
}

TEST_F(FormatMessage, AManagerSeesMessagesOfItsAccountsOnly) {
    // The group names itself as a member. The enumeration below must still come to an end and
    // return 0.
    ASSERT_EQ(MAILCRIB_group_add(nullptr, 0, "eng", 3, ",eng", 4, 1), 0);
    user("ann", "", "", 0, "eng");
    user("cal", "", "", 0, "sales");
    account("boss", "", "\"flags\": 8, \"group\": \"eng\"");
    // One recipient within the manager's groups is enough: message 7 is shown with all its
    // recipients, cal included. Message 8 has only cal and is treated like a message that does not
    // exist.
    stored(7, "--version 0 --recipient cal --recipient ann", "x\r\n");
    stored(8, "--version 0 --recipient cal", "x\r\n");
    MAILCRIB_user_context *mgr = begin("boss");
    ASSERT_NE(mgr, nullptr);
    ASSERT_EQ(MAILCRIB_group_enumerate(mgr), 0);
    MAILCRIB_format_element *e = parse("%msg_env_to\n%none{hidden}\n");
    for (const auto &[n, out] : {std::pair{7, "cal|00;, |00;ann|10;"}, std::pair{8, "hidden|11;"}}) {
        Pieces p;
        // The temporary string from file_name() lives until the call has returned, so passing its
        // data pointer is fine; 19 is the length of a file name.
        EXPECT_EQ(MAILCRIB_format_message_d(e, mgr, nullptr, 0, file_name(n).data(), 19, &p, collect), 0);
        EXPECT_EQ(p.text, out) << n;
    }
    MAILCRIB_user_end(mgr);
}

TEST_F(FormatMessage, MimeViewHandsTheContentToTheCallback) {
    stored(5, "--recipient a", "text\r\n");
    user("alice", "", ref_json(5));
    MAILCRIB_user_context *u = begin("alice");
    struct Calls {
        int n = 0;
        MAILCRIB_user_context *seen = nullptr;
    } calls;
    // A lambda without captures turns into the plain function pointer the structure needs, so its
    // state comes in through the context pointer, &calls. u->messages belongs to u, so extra must
    // not be used after MAILCRIB_user_end(u).
    format_extra extra{1, 1, u->messages, u, &calls, [](void *c, MAILCRIB_user_context *ctx) -> int32_t {
                           static_cast<Calls *>(c)->n++;
                           static_cast<Calls *>(c)->seen = ctx;
                           return 0;
                       }};
    const std::string name = file_name(5);
    Pieces p;
    EXPECT_EQ(MAILCRIB_format_message_mime_d(parse("%msgr_id:%msg_header{}%msg_content{}.\n"), 1, nullptr, nullptr, 0,
                                             name.data(), 19, &p, collect, &extra),
              0);
    // The 1 is alice's number for the message, taken from the reference in extra; the file itself
    // is number 5. Header and content write no pieces here, as the content is left to the
    // callback.
    EXPECT_EQ(p.text, "1|00;:|01;.|11;");
    EXPECT_EQ(calls.n, 1);
    EXPECT_EQ(calls.seen, u);
    // Without the MIME switch the content is the text itself.
    Pieces q;
    EXPECT_EQ(MAILCRIB_format_message_mime_d(parse("%msg_content"), 0, nullptr, nullptr, 0, name.data(), 19, &q,
                                             collect, &extra),
              0);
    EXPECT_EQ(q.text, "text|10;");
    MAILCRIB_user_end(u);
}

TEST_F(FormatMessage, AFailingOutputStopsTheViewAndClosesTheFile) {
    stored(6, "--recipient a --recipient b", "l1\r\nl2\r\n");
    const std::string tpl = "%msg_env_to\n%msg_content";
    const int total = view(tpl, file_name(6)).count;
    // Two recipients with the separator between them make three pieces, and the two text lines
    // make five. The failures thus strike both in the envelope and while the text is being read.
    ASSERT_EQ(total, 5);
    for (int k = 1; k <= total; ++k) {
        int32_t status = 0;
        EXPECT_EQ(view(tpl, file_name(6), k, &status).count, k);
        EXPECT_EQ(status, MAILCRIB_ERR_ABORT);
    }
}

}  // namespace
}  // namespace vorl::test
