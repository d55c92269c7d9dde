// ph_lookup_test.cc - the CCSO directory lookup: its settings, the text it
// builds (wildcards, queries, choice lines, status lines), and lookups
// against the ph server peer (tests/peers/ph_server.py): server fall-over
// and wrap-around, the mail field kinds, query methods in turn, too many
// matches, not found, and a "too many" answer with entries.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ccso/ph_lookup_internal.h"
#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/ccso/lookup.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

// An option list read from option-file text.
struct Options {
    option *list = nullptr;
    explicit Options(const std::string &text) {
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        EXPECT_NE(f, nullptr);
        EXPECT_TRUE(read_options(f, &list, 0)) << text;
        fclose(f);
    }
    ~Options() { dispose_options(&list); }
};

std::string wild(const std::string &text, bool leading) {
    vstring out;
    out.length = 0;
    vorl::ccso::ph_wildcard(&out, text, leading);
    return str(out);
}

TEST(PhLookupText, WildcardForms) {
    struct Case {
        const char *in;
        bool leading;
        const char *out;
    } const cases[] = {
        {"", false, "*"},
        {"   ", false, "*"},
        {"john", false, "john*"},
        {"  john   smith  ", false, "john* smith*"},
        {"jo% sm* a?", false, "jo% sm* a?"},
        {"jo\\% x", false, "jo\\%* x*"},      // an escaped "%" is no wildcard
        {"jo\\ hn", false, "jo\\ hn*"},      // an escaped blank stays inside the word
        {"ab\\ ", false, "ab\\ "},           // a word ended by an escaped blank gets none
        {"john smith", true, "*john* *smith*"},
        {"%x *y", true, "%x* *y*"},          // a wildcard first is not doubled
        {"\\x y", false, "*\\x* y*"},       // "\" first gets a "*" in any case
    };
    for (const auto &c : cases)
        EXPECT_EQ(wild(c.in, c.leading), c.out) << "in=\"" << c.in << "\" leading=" << c.leading;
}

TEST(PhLookupText, QueryTemplates) {
    struct Case {
        const char *tmpl;
        const char *out;
    } const cases[] = {
        {"%s", "john smith"},
        {"name=%S", "name=john smith"},
        {"%*s", "john* smith*"},
        {"name=%*S host=%h", "name=john* smith* host=ph.example"},
        {"%*h", "ph.example*"},
        {"100\\% %x %*x %", "100% %x %*x %"},  // unknown directives copied with their "%"
        {"\\%s", "%s"},
        {"a\\\\b", "a\\b"},
    };
    for (const auto &c : cases) {
        vstring out;
        vorl::ccso::ph_build_query(&out, c.tmpl, "john smith", "ph.example", false);
        EXPECT_EQ(str(out), c.out) << c.tmpl;
        EXPECT_EQ(out.body[out.length], '\0');
    }
}

TEST(PhLookupText, TranslationAndQuotes) {
    vstring name = vs("\"john.q_public\"");
    vstring from = vs("._"), to = vs(" ");
    vorl::ccso::ph_translate(&name, &from, &to);
    EXPECT_EQ(str(name), "\"john q public\"");
    vorl::ccso::ph_strip_quotes(&name);
    EXPECT_EQ(str(name), "john q public");
    // Without a replacement character nothing changes.
    vstring none = vs("");
    vstring dotted = vs("a.b");
    vorl::ccso::ph_translate(&dotted, &from, &none);
    EXPECT_EQ(str(dotted), "a.b");
    // One quote on either side goes on its own; inner quotes stay.
    struct Case {
        const char *in, *out;
    } const quotes[] = {{"\"a", "a"}, {"a\"", "a"}, {"\"a\"b\"", "a\"b"}, {"\"", ""}, {"\"\"", ""}};
    for (const auto &c : quotes) {
        vstring s = vs(c.in);
        vorl::ccso::ph_strip_quotes(&s);
        EXPECT_EQ(str(s), c.out) << c.in;
    }
}

// Long and odd texts stay inside their strings: names and templates of
// every length up to past the capacity, made of the characters that mean
// something to the builders (fixed seed, so a failure repeats).
TEST(PhLookupText, BuildersStayInsideTheirStrings) {
    const char alphabet[] = "ab %*?\\|sShH.\"_";
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    auto text = [&](size_t n) {
        std::string t;
        for (size_t i = 0; i < n; i++) t += alphabet[next() % (sizeof alphabet - 1)];
        return t;
    };
    for (int round = 0; round < 2000; round++) {
        std::string name = text(next() % 300), tmpl = text(next() % 300);
        vstring out;
        vorl::ccso::ph_build_query(&out, tmpl, name, text(next() % 40), (round & 1) != 0);
        ASSERT_GE(out.length, 0);
        ASSERT_LE(out.length, VSTRING_CAPACITY);
        ASSERT_EQ(out.body[out.length], '\0');
        vstring w;
        w.length = 0;
        vorl::ccso::ph_wildcard(&w, name, (round & 2) != 0);
        ASSERT_LE(w.length, VSTRING_CAPACITY);
        vstring n = vs(name), from = vs(text(next() % 5)), to = vs(text(next() % 2));
        vorl::ccso::ph_translate(&n, &from, &to);
        vorl::ccso::ph_strip_quotes(&n);
        ASSERT_LE(n.length, VSTRING_CAPACITY);
        Options opts("QI_SERVERS=" + text(next() % 60) + "\nQUERY_METHOD_0=" + text(next() % 260) + "\n");
        PH_options_record o;
        vstring host = vs("h");
        int32_t st = vorl::ccso::ph_read_options(&o, opts.list, &host, false);
        if (st == PH_SUCCES) {
            ASSERT_LE(o.set_command[0].length, 251);
            ASSERT_GT(o.query_command[0].length, 0);
            ASSERT_LE(o.query_translate_to[0].length, 1);
        }
    }
}

// The settings read for a domain.
struct Read {
    int32_t status;
    PH_options_record o;
};

Read read_for(const std::string &text, const std::string &host = "ph.example") {
    Options opts(text);
    Read r{};
    vstring h = vs(host);
    r.status = vorl::ccso::ph_read_options(&r.o, opts.list, &h, false);
    return r;
}

TEST(PhLookupOptions, DefaultsAndRequiredKeys) {
    Read r = read_for("QI_SERVERS=a\nQUERY_METHOD_0=\n");
    ASSERT_EQ(r.status, PH_SUCCES);
    EXPECT_EQ(str(r.o.servers), "a");
    EXPECT_EQ(str(r.o.query_command[0]), "%s");
    EXPECT_EQ(r.o.set_command[0].length, 0);
    EXPECT_EQ(r.o.query_command[1].length, 0);
    EXPECT_EQ(str(r.o.email_field_name), "email");
    EXPECT_EQ(str(r.o.dept_field_name), "department");
    EXPECT_EQ(str(r.o.name_field_name), "name");
    EXPECT_EQ(str(r.o.pub_email_field_name), "email");
    EXPECT_EQ(str(r.o.noaddress), "no registered e-mail address");
    EXPECT_EQ(str(r.o.nomatch_host), "");
    EXPECT_EQ(r.o.osu, 0);
    EXPECT_EQ(r.o.timeout, 120);
    EXPECT_EQ(r.o.return_max, 50);
    EXPECT_EQ(r.o.leading_wildcard, 0);
    EXPECT_EQ(r.o.siteinfo, 1);
    EXPECT_EQ(r.o.strip_quotes, 1);
    EXPECT_EQ(str(r.o.return_field), "name department email");

    EXPECT_EQ(read_for("QUERY_METHOD_0=%s\n").status, PH_NOSERVERS);
    EXPECT_EQ(read_for("QI_SERVERS=\nQUERY_METHOD_0=%s\n").status, PH_NOSERVERS);
    EXPECT_EQ(read_for("QI_SERVERS=a\n").status, PH_NOQUERYMETH);
    EXPECT_EQ(read_for("QI_SERVERS=a\nQUERY_METHOD_1=%s\n").status, PH_NOQUERYMETH);
}

TEST(PhLookupOptions, DomainKeyBeforePlainKey) {
    Read r = read_for(
        "QI_SERVERS=plain\nph.example_QI_SERVERS=mine|other+106\n"
        "QUERY_METHOD_0=|plain\nph.example_QUERY_METHOD_0=|mine\n"
        "SIZELIMIT=5\nph.example_SIZELIMIT=-3\nNO_ADDRESS=none here\n"
        "other.example_OSU=1\nEMAIL_FIELD_NAME=MailBox\nDEPT_FIELD_NAME=Unit\n"
        "PUBLIC_EMAIL_FIELD_NAME=PubMail\nph.example_NAME_FIELD_NAME=Full\n");
    ASSERT_EQ(r.status, PH_SUCCES);
    EXPECT_EQ(str(r.o.servers), "mine|other+106");
    EXPECT_EQ(str(r.o.query_command[0]), "mine");
    EXPECT_EQ(r.o.return_max, -3);
    EXPECT_EQ(str(r.o.noaddress), "none here");
    EXPECT_EQ(r.o.osu, 0);  // another domain's key does not apply
    EXPECT_EQ(str(r.o.email_field_name), "mailbox");
    EXPECT_EQ(str(r.o.dept_field_name), "unit");
    EXPECT_EQ(str(r.o.name_field_name), "full");
    EXPECT_EQ(str(r.o.pub_email_field_name), "pubmail");
    EXPECT_EQ(str(r.o.return_field), "full unit mailbox pubmail");
    // DEPARTMENT_FIELD_NAME wins over DEPT_FIELD_NAME.
    Read d = read_for("QI_SERVERS=a\nQUERY_METHOD_0=\nDEPT_FIELD_NAME=x\nDEPARTMENT_FIELD_NAME=Dept\n");
    EXPECT_EQ(str(d.o.dept_field_name), "dept");
    // A domain too long for a domain key name reads the plain keys.
    Read l = read_for("QI_SERVERS=a\nQUERY_METHOD_0=\n", std::string(90, 'd'));
    EXPECT_EQ(l.status, PH_SUCCES);
}

TEST(PhLookupOptions, QueryMethodParts) {
    Read r = read_for(
        "QI_SERVERS=a\n"
        "QUERY_METHOD_0=set approx=on|name=%s|._| \n"
        "QUERY_METHOD_1=|alias=%s\n"
        "QUERY_METHOD_2=|a\\|b=%s|\\||-\n"
        "QUERY_METHOD_3=" + std::string(300, 's') + "|x\n"
        "QUERY_METHOD_5=|never\n");
    ASSERT_EQ(r.status, PH_SUCCES);
    EXPECT_EQ(str(r.o.set_command[0]), "set approx=on\n");
    EXPECT_EQ(str(r.o.query_command[0]), "name=%s");
    EXPECT_EQ(str(r.o.query_translate_from[0]), "._");
    EXPECT_EQ(str(r.o.query_translate_to[0]), " ");
    EXPECT_EQ(str(r.o.set_command[1]), "");
    EXPECT_EQ(str(r.o.query_command[1]), "alias=%s");
    EXPECT_EQ(str(r.o.query_translate_to[1]), "");
    EXPECT_EQ(str(r.o.query_command[2]), "a\\|b=%s");  // the template keeps its escapes
    EXPECT_EQ(str(r.o.query_translate_from[2]), "|");
    EXPECT_EQ(str(r.o.query_translate_to[2]), "-");
    EXPECT_EQ(r.o.set_command[3].length, 251);  // 250 characters and the line feed
    // Methods stop at the first missing one.
    EXPECT_EQ(r.o.query_command[4].length, 0);
    EXPECT_EQ(r.o.query_command[5].length, 0);
}

TEST(PhLookupOptions, BeginFailsWithoutServersOrMethods) {
    struct Case {
        const char *text;
        int32_t status;
    } const cases[] = {
        {"QUERY_METHOD_0=%s\n", PH_NOSERVERS},
        {"QI_SERVERS=127.0.0.1+1\n", PH_NOQUERYMETH},
        {"QI_SERVERS=127.0.0.1+x\nQUERY_METHOD_0=%s\n", PH_SERVERS_ERROR},
        {"QI_SERVERS=127.0.0.1+70000\nQUERY_METHOD_0=%s\n", PH_SERVERS_ERROR},
        {"QI_SERVERS= | \nQUERY_METHOD_0=%s\n", PH_SERVERDOWN},
    };
    for (const auto &c : cases) {
        Options opts(c.text);
        PH_info_record *ph = reinterpret_cast<PH_info_record *>(1);
        vstring host = vs("ph.example");
        EXPECT_EQ(ph_begin(&ph, opts.list, &host, 0), c.status) << c.text;
        EXPECT_EQ(ph, nullptr);
    }
    // A lookup without a record, and the end of none.
    vstring name = vs("x"), addr, who;
    int32_t matches = 7;
    boolean fwd = TRUE;
    EXPECT_EQ(ph_lookup(nullptr, &name, &addr, &who, nullptr, &matches, &fwd, 0), PH_NOTINITIALIZED);
    EXPECT_EQ(matches, 0);
    EXPECT_FALSE(fwd);
    PH_info_record *none = nullptr;
    EXPECT_EQ(ph_end(&none), PH_SUCCES);
}

// One entry as the client's field parser leaves it.
struct Entry {
    std::string name, dept, email, alias, pubemail;
    PH_line_data rec{};
    explicit Entry(std::string n, std::string d = "", std::string e = "", std::string a = "",
                   std::string p = "")
        : name(std::move(n)), dept(std::move(d)), email(std::move(e)), alias(std::move(a)),
          pubemail(std::move(p)) {
        auto set = [](std::string &s, char **slot, int32_t *len) {
            *slot = s.empty() ? nullptr : s.data();
            *len = static_cast<int32_t>(s.size());
        };
        set(name, &rec.data, &rec.datalen);
        set(dept, &rec.dept, &rec.deptlen);
        set(email, &rec.email, &rec.emaillen);
        set(alias, &rec.alias, &rec.aliaslen);
        set(pubemail, &rec.pubemail, &rec.pubemaillen);
    }
};

TEST(PhLookupText, ChoiceLinesByMailFieldType) {
    static PH_info_record ph{};
    static PH_context qi{};
    ph.ph_context = &qi;
    initstrings(&ph.ph_options.noaddress, "nothing listed");
    Entry full("Jane Doe", "Physics", "jd@example.org", "jdoe", "jane@pub.example");
    Entry bare("Bo Bare");
    struct Case {
        PH_mailfield_type type;
        const char *domain;
        const Entry *e;
        const char *line;
    } const cases[] = {
        {ph_email_field, "", &full, "  Jane Doe, Physics: jd@example.org"},
        {ph_alias_field, "example.edu", &full, "  Jane Doe, Physics: jdoe@example.edu"},
        {ph_dept_field, "", &full, "  Jane Doe, Physics: Physics"},
        {ph_name_field, "", &full, "  Jane Doe, Physics: Jane Doe"},
        {ph_pub_email_field, "", &full, "  Jane Doe, Physics: jane@pub.example"},
        {ph_email_field, "host", &full, "  Jane Doe, Physics: jd@example.org"},  // no second "@"
        {ph_name_field, "host", &full, "  Jane Doe, Physics: Jane Doe@host"},
        {ph_email_field, "host", &bare, "  Bo Bare: nothing listed"},
        {ph_alias_field, "x", &bare, "  Bo Bare: nothing listed"},
    };
    for (const auto &c : cases) {
        ph.ph_mailfieldtyp = c.type;
        snprintf(qi.ph_maildomain, sizeof qi.ph_maildomain, "%s", c.domain);
        qi.ph_maildomainlen = static_cast<int32_t>(strlen(c.domain));
        bigvstring line;
        vorl::ccso::ph_choice_line(&line, &ph, &c.e->rec);
        EXPECT_EQ(str(line), c.line) << c.type;
    }
    // A line holds at most 8,192 characters.
    Entry huge(std::string(9000, 'n'));
    bigvstring line;
    vorl::ccso::ph_choice_line(&line, &ph, &huge.rec);
    EXPECT_EQ(line.length, BIGVSTRING_CAPACITY);
}

// Runs body in a child whose debug output (and standard output) goes to a
// file of dir, and returns that output.
template <class F>
std::string debug_output_of(const vorl::test::TempDir &dir, F body) {
    int rc = vorl::test::in_child([&] {
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file,
                                          dir.file("no_tailor").c_str());
        setenv("VORL_OUTPUT", dir.file("debug.log").c_str(), 1);
        body();
        return 0;
    });
    EXPECT_EQ(rc, 0);
    std::string text;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("debug.log", 0) == 0)
            text += vorl::test::read_file(e.path().string());
    return text;
}

TEST(PhLookupText, ErrorLines) {
    vorl::test::TempDir dir;
    std::string text = debug_output_of(dir, [] {
        ph_error("  ph_begin", PH_NOSERVERS);
        ph_error("  ph_lookup", PH_SUCCES);
        ph_error("odd", 5);
    });
    EXPECT_NE(text.find("  ph_begin returned status = " + std::to_string(0x087F8092) +
                        "; %CCSO-E-NOSERVERS, No qi servers specified in the option file\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  ph_lookup returned status = " + std::to_string(0x087F8009) +
                        "; %CCSO-S-SUCCES, Success\n"),
              std::string::npos)
        << text;
    size_t odd = text.find("odd returned status = 5");
    ASSERT_NE(odd, std::string::npos) << text;
    std::string rest = text.substr(odd, text.find('\n', odd) - odd);
    EXPECT_EQ(rest.find("CCSO"), std::string::npos) << rest;
}

// ---- lookups against the ph server peer ----

const char kEntries[] = R"([
  {"name": "Jane Doe", "alias": "jdoe", "email": "jane.doe@example.org", "department": "Physics"},
  {"name": "John Q Public", "alias": "jqp", "email": "jqp@example.org", "department": "Chemistry",
   "pubmail": "public@example.org"},
  {"name": "John Smith", "alias": "jsmith", "email": "john.smith@example.org", "department": "History"},
  {"name": "Mary Nomail", "alias": "mnomail", "department": "Music"}
])";

// A ph server peer on a port of its own choosing (printed on its standard
// output) or on the one given, serving kEntries and logging the commands it
// receives.
class PhPeer {
  public:
    PhPeer(const vorl::test::TempDir &dir, std::vector<std::string> knobs, int port = 0) {
        static int serial = 0;
        std::string tag = std::to_string(++serial);
        log_ = dir.file("commands-" + tag);
        std::string out = dir.file("peer-" + tag);
        std::string entries = dir.write("entries.json", kEntries);
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(VORL_SOURCE_DIR) + "/tests/peers/ph_server.py",
                                         "--entries", entries, "--log", log_};
        if (port > 0) {
            argv.push_back("--port");
            argv.push_back(std::to_string(port));
        }
        argv.insert(argv.end(), knobs.begin(), knobs.end());
        peer_ = std::make_unique<vorl::test::Peer>(argv, out);
        ready_ = peer_->wait_ready([&] {
            std::string text = vorl::test::read_file(out);
            if (text.find('\n') == std::string::npos) return false;
            port_ = atoi(text.c_str());
            return port_ > 0;
        });
    }
    ~PhPeer() { peer_->stop(); }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string server() const { return "127.0.0.1+" + std::to_string(port_); }
    // The commands received so far, one a line, as Python writes them.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        std::istringstream in(vorl::test::read_file(log_));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::vector<std::string> queries() const {
        std::vector<std::string> out;
        for (const auto &c : commands())
            if (c.rfind("'query ", 0) == 0) out.push_back(c.substr(1, c.size() - 2));
        return out;
    }

  private:
    int port_ = 0;
    std::string log_;
    std::unique_ptr<vorl::test::Peer> peer_;
    bool ready_ = false;
};

// A loopback port held bound but not listening: a connect to it is
// refused, and no other test is handed it while it is held.
class DeadPort {
  public:
    DeadPort() {
        // Close-on-exec: a peer started meanwhile must not hold it too.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~DeadPort() { release(); }
    int port() const { return port_; }
    std::string server() const { return "127.0.0.1+" + std::to_string(port_); }
    // Lets the port go, so that a server may take it.
    void release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

bool have_python() { return !vorl::test::find_program("python3").empty(); }

#define REQUIRE_PH_PEER() VORL_REQUIRE_PEER(have_python(), "python3 for tests/peers/ph_server.py")

// A record opened on the option text (QI_SERVERS and QUERY_METHOD_0
// included by the caller).
struct Directory {
    Options opts;
    PH_info_record *ph = nullptr;
    int32_t status;
    explicit Directory(const std::string &text, int32_t debug = 0) : opts(text) {
        vstring host = vs("ph.example");
        status = ph_begin(&ph, opts.list, &host, debug);
    }
    ~Directory() { ph_end(&ph); }
};

struct Answer {
    int32_t status = 0;
    std::string addr, name;
    std::vector<std::string> lines;
    int32_t matches = 0;
    bool fwd = false;
};

Answer lookup(PH_info_record *ph, const std::string &name, int32_t debug = 0) {
    Answer a;
    vstring in = vs(name), addr, who;
    bigvstringl head{};
    bigvstringl *tail = &head;
    boolean fwd = FALSE;
    a.status = ph_lookup(ph, &in, &addr, &who, &tail, &a.matches, &fwd, debug);
    a.fwd = fwd;
    a.addr = str(addr);
    a.name = str(who);
    for (bigvstringl *n = head.link; n != nullptr; n = n->link) a.lines.push_back(str(n->val));
    EXPECT_EQ(tail == &head, a.lines.empty());
    dispose_bigvstringl_list(&head.link);
    return a;
}

std::string base_options(const PhPeer &p, const std::string &more = "") {
    return "QI_SERVERS=" + p.server() + "\nQUERY_METHOD_0=|%s\nRECV_TIMEOUT=10\n" + more;
}

TEST(PhLookupServer, SingleMatchChoicesAndNotFound) {
    REQUIRE_PH_PEER();
    vorl::test::TempDir dir;
    PhPeer peer(dir, {"--maildomain", "example.edu"});
    ASSERT_TRUE(peer.ready());
    Directory d(base_options(peer));
    ASSERT_EQ(d.status, PH_SUCCES);
    EXPECT_EQ(d.ph->ph_mailfieldtyp, ph_email_field);
    EXPECT_EQ(d.ph->ph_port, peer.port());
    EXPECT_STREQ(d.ph->ph_server, "127.0.0.1");

    Answer jane = lookup(d.ph, "jane");
    EXPECT_EQ(jane.status, PH_SUCCES);
    EXPECT_TRUE(jane.fwd);
    EXPECT_EQ(jane.matches, 1);
    EXPECT_EQ(jane.addr, "jane.doe@example.org");
    EXPECT_EQ(jane.name, "Jane Doe");
    EXPECT_TRUE(jane.lines.empty());

    // Two matches: one choice line each; an address keeps its own domain.
    Answer john = lookup(d.ph, "john");
    EXPECT_EQ(john.status, PH_SUCCES);
    EXPECT_FALSE(john.fwd);
    EXPECT_EQ(john.matches, 2);
    EXPECT_EQ(john.lines, (std::vector<std::string>{"  John Q Public, Chemistry: jqp@example.org",
                                                    "  John Smith, History: john.smith@example.org"}));

    // A quoted name is looked up without its quotes; a match without an
    // address gives an empty address.
    Answer quoted = lookup(d.ph, "\"jane doe\"");
    EXPECT_EQ(quoted.status, PH_SUCCES);
    EXPECT_EQ(quoted.addr, "jane.doe@example.org");
    Answer mary = lookup(d.ph, "mary");
    EXPECT_EQ(mary.status, PH_SUCCES);
    EXPECT_TRUE(mary.fwd);
    EXPECT_EQ(mary.addr, "");
    EXPECT_EQ(mary.name, "Mary Nomail");

    EXPECT_EQ(lookup(d.ph, "nobody").status, PH_NOMATCHES);
    EXPECT_EQ(lookup(d.ph, "\"\"").status, PH_NOMATCHES);
    EXPECT_EQ(peer.queries(), (std::vector<std::string>{
                                  "query jane return name department email",
                                  "query john return name department email",
                                  "query jane doe return name department email",
                                  "query mary return name department email",
                                  "query nobody return name department email"}));

    // Line ends and NULs are refused before anything is sent.
    for (std::string bad : {std::string("jane\r"), std::string("ja\nne"), std::string("ja\0ne", 5)}) {
        Answer a = lookup(d.ph, bad);
        EXPECT_EQ(a.status, PH_NONAME);
        EXPECT_FALSE(a.fwd);
    }
    // A name that would name another field, quote or choose the fields
    // returned names nobody, and nothing is sent.
    for (std::string bad : {"alias=*", "email=x", "ja\"ne", "jane return password", "jane RETURN all"}) {
        Answer a = lookup(d.ph, bad);
        EXPECT_EQ(a.status, PH_NOMATCHES) << bad;
        EXPECT_FALSE(a.fwd);
    }
    EXPECT_EQ(lookup(d.ph, "returning").status, PH_NOMATCHES);  // sent: a word that only starts so
    EXPECT_EQ(peer.queries().size(), 6u);
}

TEST(PhLookupServer, SizeLimits) {
    REQUIRE_PH_PEER();
    vorl::test::TempDir dir;
    PhPeer peer(dir, {"--maildomain", "example.edu"});
    ASSERT_TRUE(peer.ready());
    struct Case {
        int32_t sizelimit;
        const char *name;
        bool fwd;
        int32_t matches;
        size_t lines;
    } const cases[] = {
        {0, "john", false, -2, 0},   // no lines, the count negated
        {0, "jane", true, 1, 0},
        {1, "john", false, 2, 1},    // at most one line
        {-1, "john", false, 2, 2},   // no limit
        {-1, "jane", true, 1, 0},
        {-2, "jane", false, 1, 1},   // even a single match is listed
        {-1000, "john", false, 2, 2},
    };
    for (const auto &c : cases) {
        Directory d(base_options(peer, "SIZELIMIT=" + std::to_string(c.sizelimit) + "\n"));
        ASSERT_EQ(d.status, PH_SUCCES);
        Answer a = lookup(d.ph, c.name);
        EXPECT_EQ(a.status, PH_SUCCES) << c.sizelimit << " " << c.name;
        EXPECT_EQ(a.fwd, c.fwd) << c.sizelimit << " " << c.name;
        EXPECT_EQ(a.matches, c.matches) << c.sizelimit << " " << c.name;
        EXPECT_EQ(a.lines.size(), c.lines) << c.sizelimit << " " << c.name;
    }
}

TEST(PhLookupServer, TooManyMatches) {
    REQUIRE_PH_PEER();
    vorl::test::TempDir dir;
    // More than one match is "too many" without entries.
    PhPeer plain(dir, {"--too-many", "1"});
    ASSERT_TRUE(plain.ready());
    Directory d(base_options(plain));
    ASSERT_EQ(d.status, PH_SUCCES);
    Answer john = lookup(d.ph, "john");
    EXPECT_EQ(john.status, PH_TOOMANYMATCHES);
    EXPECT_EQ(john.matches, 0);
    EXPECT_EQ(lookup(d.ph, "jane").status, PH_SUCCES);

    // A 502 that carries one entry is no unique match: that entry is a
    // choice, never the answer.
    PhPeer cut(dir, {"--502-entries", "1", "--maildomain", "example.edu"});
    ASSERT_TRUE(cut.ready());
    Directory c(base_options(cut));
    ASSERT_EQ(c.status, PH_SUCCES);
    Answer one = lookup(c.ph, "john");
    EXPECT_EQ(one.status, PH_SUCCES);
    EXPECT_FALSE(one.fwd);
    EXPECT_EQ(one.addr, "");
    EXPECT_EQ(one.matches, 1);
    EXPECT_EQ(one.lines, (std::vector<std::string>{"  John Q Public, Chemistry: jqp@example.org"}));
    Directory none(base_options(cut, "SIZELIMIT=0\n"));
    ASSERT_EQ(none.status, PH_SUCCES);
    Answer hidden = lookup(none.ph, "john");
    EXPECT_EQ(hidden.status, PH_SUCCES);
    EXPECT_FALSE(hidden.fwd);
    EXPECT_EQ(hidden.matches, -1);
}

TEST(PhLookupServer, QueryMethodsInTurn) {
    REQUIRE_PH_PEER();
    vorl::test::TempDir dir;
    PhPeer peer(dir, {"--maildomain", "example.edu"});
    ASSERT_TRUE(peer.ready());
    std::string servers = "QI_SERVERS=" + peer.server() + "\n";
    {
        // No match by alias, then by name; the set command goes first.
        Directory d(servers + "QUERY_METHOD_0=|alias=%s\nQUERY_METHOD_1=set approx=on|name=%s\n");
        ASSERT_EQ(d.status, PH_SUCCES);
        Answer a = lookup(d.ph, "smith");
        EXPECT_EQ(a.status, PH_SUCCES);
        EXPECT_EQ(a.addr, "john.smith@example.org");
        EXPECT_EQ(peer.queries(), (std::vector<std::string>{"query alias=smith return name department email",
                                                            "query name=smith return name department email"}));
        auto cmds = peer.commands();
        ASSERT_GE(cmds.size(), 2u);
        EXPECT_EQ(cmds[cmds.size() - 2], "'set approx=on'");
    }
    {
        // Without QUERY_METHOD_1, QUERY_METHOD_2 is never read.
        Directory d(servers + "QUERY_METHOD_0=|alias=%s\nQUERY_METHOD_2=|name=%s\n");
        ASSERT_EQ(d.status, PH_SUCCES);
        size_t before = peer.queries().size();
        EXPECT_EQ(lookup(d.ph, "smith").status, PH_NOMATCHES);
        EXPECT_EQ(peer.queries().size(), before + 1);
    }
    {
        // Dots and underscores become blanks; the wildcard form; the
        // domain of the directory.
        Directory d(servers + "QUERY_METHOD_0=|name=%*s|._| \n");
        ASSERT_EQ(d.status, PH_SUCCES);
        Answer a = lookup(d.ph, "jo.q_pub");
        EXPECT_EQ(a.status, PH_SUCCES);
        EXPECT_EQ(a.addr, "jqp@example.org");
        EXPECT_EQ(peer.queries().back(), "query name=jo* q* pub* return name department email");
    }
    {
        // A final "no match" with NO_MATCH_HOST: the name as received,
        // quoted as a local part, at that host.
        Directory d(servers + "QUERY_METHOD_0=|%s|._| \nNO_MATCH_HOST=fallback.example\n");
        ASSERT_EQ(d.status, PH_SUCCES);
        Answer a = lookup(d.ph, "no.such_one");
        EXPECT_EQ(a.status, PH_SUCCES);
        EXPECT_TRUE(a.fwd);
        EXPECT_EQ(a.addr, "no.such_one@fallback.example");
        Answer b = lookup(d.ph, "no such");
        EXPECT_EQ(b.addr, "\"no such\"@fallback.example");
        // Too many is not "no match".
        Answer c = lookup(d.ph, "john");
        EXPECT_EQ(c.matches, 2);
        EXPECT_FALSE(c.fwd);
    }
}

TEST(PhLookupServer, MailFieldKinds) {
    REQUIRE_PH_PEER();
    vorl::test::TempDir dir;
    struct Case {
        std::vector<std::string> knobs;
        const char *more;
        int32_t status;
        PH_mailfield_type type;
        const char *line;    // the choice line of John Q Public
        const char *query;   // the query sent for "john"
    } const cases[] = {
        {{"--mailfield", "alias", "--maildomain", "example.edu"}, "", PH_SUCCES, ph_alias_field,
         "  John Q Public, Chemistry: jqp@example.edu", "query john return name department email alias"},
        {{"--mailfield", "department", "--maildomain", "example.edu"}, "", PH_SUCCES, ph_dept_field,
         "  John Q Public, Chemistry: Chemistry@example.edu", "query john return name department email"},
        {{"--mailfield", "name", "--maildomain", "example.edu"}, "", PH_SUCCES, ph_name_field,
         "  John Q Public, Chemistry: John Q Public@example.edu", "query john return name department email"},
        // No mail field named: the e-mail field, known to "fields", and no
        // mail domain.
        {{"--no-mailfield"}, "", PH_SUCCES, ph_email_field, "  John Q Public, Chemistry: jqp@example.org",
         "query john return name department email"},
        {{"--siteinfo-refused"}, "", PH_SUCCES, ph_email_field,
         "  John Q Public, Chemistry: jqp@example.org", "query john return name department email"},
        {{"--no-mailfield", "--no-email-field"}, "", PH_NOEMAIL, ph_alias_field, "", ""},
        // Without siteinfo: e-mail or public e-mail by the field names.
        {{"--no-mailfield", "--no-email-field"}, "SITEINFO=0\n", PH_SUCCES, ph_email_field,
         "  John Q Public, Chemistry: jqp@example.org", "query john return name department email"},
        {{"--maildomain", "example.edu"}, "SITEINFO=0\nPUBLIC_EMAIL_FIELD_NAME=PubMail\n", PH_SUCCES,
         ph_pub_email_field, "  John Q Public, Chemistry: public@example.org",
         "query john return name department email pubmail"},
    };
    for (const auto &c : cases) {
        PhPeer peer(dir, c.knobs);
        ASSERT_TRUE(peer.ready());
        Directory d(base_options(peer, c.more));
        std::string what = c.knobs[0] + " " + c.more;
        ASSERT_EQ(d.status, c.status) << what;
        if (c.status != PH_SUCCES) {
            EXPECT_EQ(d.ph, nullptr);
            // The server was told goodbye.
            EXPECT_EQ(peer.commands().back(), "'quit'") << what;
            continue;
        }
        EXPECT_EQ(d.ph->ph_mailfieldtyp, c.type) << what;
        Answer a = lookup(d.ph, "john");
        ASSERT_EQ(a.lines.size(), 2u) << what;
        EXPECT_EQ(a.lines[0], c.line) << what;
        EXPECT_EQ(peer.queries().back(), c.query) << what;
    }
}

TEST(PhLookupServer, OsuLayout) {
    REQUIRE_PH_PEER();
    vorl::test::TempDir dir;
    PhPeer peer(dir, {"--osu", "--maildomain", "example.edu"});
    ASSERT_TRUE(peer.ready());
    Directory d(base_options(peer, "OSU=1\n"));
    ASSERT_EQ(d.status, PH_SUCCES);
    Answer jane = lookup(d.ph, "jane");
    EXPECT_EQ(jane.status, PH_SUCCES);
    EXPECT_TRUE(jane.fwd);
    EXPECT_EQ(jane.addr, "jane.doe@example.org");
    Answer john = lookup(d.ph, "john");
    EXPECT_EQ(john.matches, 2);
    EXPECT_EQ(john.lines.size(), 2u);
}

TEST(PhLookupServer, FallOverTimeOutAndWrapAround) {
    REQUIRE_PH_PEER();
    vorl::test::TempDir dir;
    // Three servers: the first and the third down, the second silent.
    DeadPort first, third;
    ASSERT_GT(first.port(), 0);
    ASSERT_GT(third.port(), 0);
    PhPeer silent(dir, {"--silent"});
    ASSERT_TRUE(silent.ready());
    std::string text = "QI_SERVERS=" + first.server() + " | " + silent.server() + "|" + third.server() +
                       "\nQUERY_METHOD_0=|%s\nRECV_TIMEOUT=1\nSITEINFO=0\n";
    Directory d(text);
    ASSERT_EQ(d.status, PH_SUCCES);
    EXPECT_EQ(d.ph->ph_port, silent.port());
    // The silent server times out and is let go.
    EXPECT_EQ(lookup(d.ph, "jane").status, PH_TIMEOUT);
    EXPECT_EQ(d.ph->ph_context, nullptr);
    // Now the first comes up: the next lookup tries the third, then wraps
    // around to the first.
    first.release();
    PhPeer back(dir, {}, first.port());
    ASSERT_TRUE(back.ready());
    Answer a = lookup(d.ph, "jane");
    EXPECT_EQ(a.status, PH_SUCCES);
    EXPECT_EQ(a.addr, "jane.doe@example.org");
    EXPECT_EQ(d.ph->ph_port, first.port());
}

TEST(PhLookupServer, ThirdServerAfterTimeOut) {
    REQUIRE_PH_PEER();
    vorl::test::TempDir dir;
    DeadPort first;
    PhPeer silent(dir, {"--silent"});
    PhPeer third(dir, {});
    ASSERT_TRUE(silent.ready());
    ASSERT_TRUE(third.ready());
    Directory d("QI_SERVERS=" + first.server() + "|" + silent.server() + "|" + third.server() +
                "\nQUERY_METHOD_0=|%s\nRECV_TIMEOUT=1\nSITEINFO=0\n");
    ASSERT_EQ(d.status, PH_SUCCES);
    EXPECT_EQ(d.ph->ph_port, silent.port());
    EXPECT_EQ(lookup(d.ph, "jane").status, PH_TIMEOUT);
    EXPECT_EQ(lookup(d.ph, "jane").addr, "jane.doe@example.org");
    EXPECT_EQ(d.ph->ph_port, third.port());
    // With every server down the record is not made.
    Directory none("QI_SERVERS=" + first.server() + "\nQUERY_METHOD_0=|%s\n");
    EXPECT_EQ(none.status, PH_CONNECTFAIL);
    EXPECT_EQ(none.ph, nullptr);
}

TEST(PhLookupServer, BrokenExchangeReconnects) {
    REQUIRE_PH_PEER();
    vorl::test::TempDir dir;
    // The server closes in the middle of an answer with entries.
    PhPeer peer(dir, {"--truncate"});
    ASSERT_TRUE(peer.ready());
    Directory d(base_options(peer, "SITEINFO=0\n"));
    ASSERT_EQ(d.status, PH_SUCCES);
    Answer cut = lookup(d.ph, "jane");
    EXPECT_FALSE(PH_STATUS_IS_SUCCESS(cut.status));
    EXPECT_FALSE(cut.fwd);
    EXPECT_EQ(cut.addr, "");
    EXPECT_EQ(d.ph->ph_context, nullptr);
    // The next lookup connects again (the list wraps around to the same
    // server) and gets a whole answer.
    EXPECT_EQ(lookup(d.ph, "nobody").status, PH_NOMATCHES);
    EXPECT_NE(d.ph->ph_context, nullptr);
}

TEST(PhLookupServer, DebugTrace) {
    REQUIRE_PH_PEER();
    vorl::test::TempDir dir;
    PhPeer peer(dir, {"--maildomain", "example.edu"});
    ASSERT_TRUE(peer.ready());
    std::string options = "QI_SERVERS=" + peer.server() +
                          "\nQUERY_METHOD_0=|alias=%s\nQUERY_METHOD_1=|name=%s\nRECV_TIMEOUT=10\n";
    std::string text = debug_output_of(dir, [&] {
        Directory d(options, 1);
        if (d.status != PH_SUCCES) _exit(3);
        lookup(d.ph, "smith");
    });
    for (const char *want : {"QI_SERVERS=127.0.0.1+", "QUERY_METHOD_0=|alias=%s\n", "RECV_TIMEOUT=10\n",
                             "issuing qi command \"query alias=smith return name department email\"\n",
                             "ph_query returned the OS status codes: ",
                             "ph_query returned the qi response: \"501:No matches to your query.\"\n",
                             "issuing qi command \"query name=smith return name department email\"\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

}  // namespace
