// ph_client_test.cc - the ph protocol client against a qi server.
//
// The server is the test peer tests/peers/ph_server.py (Python, written
// from RFC 2378), started per case on a free port with the knobs the case
// needs; it prints its port when it accepts connections and logs every
// command it receives.  Net::PH (perl) runs against the same peer, so a
// client that is not ours checks what the peer says.  The response reader
// is also fed hand-made bytes over a socket pair.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/ccso/ph.h"

namespace {

using vorl::test::Peer;
using vorl::test::read_file;
using vorl::test::run_command;
using vorl::test::TempDir;

const std::string peer_script = VORL_SOURCE_DIR "/tests/peers/ph_server.py";

// The test peer with its knobs.
class PhServer {
  public:
    // Starts the peer with its standard output going to a file and polls that file for the port
    // number. A constructor cannot use ASSERT_*, so the outcome is kept in ready_ and each test
    // checks it through NEED_SERVER.
    explicit PhServer(std::vector<std::string> knobs = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3", peer_script, "--log", dir_.file("commands")};
        argv.insert(argv.end(), knobs.begin(), knobs.end());
        peer_ = std::make_unique<Peer>(argv, dir_.file("stdout"));
        ready_ = peer_->wait_ready([this] {
            const std::string out = read_file(dir_.file("stdout"));
            // Wait for the line end before reading the number: a file caught half written could
            // hold "40" of "40123", and atoi would take that as the port.
            if (out.find('\n') == std::string::npos) return false;
            port_ = atoi(out.c_str());
            return port_ > 0;
        });
    }
    // The body runs before the members are destroyed, so the peer is stopped while the directory
    // with its log and output files still exists.
    ~PhServer() { peer_->stop(); }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    // The commands the server received, one a line (Python reprs).
    std::string commands() const { return read_file(dir_.file("commands")); }

  private:
    // Declared before peer_, so that it is destroyed after it; the peer's files live here.
    TempDir dir_;
    std::unique_ptr<Peer> peer_;
    int port_ = 0;
    bool ready_ = false;
};

// Ends the session politely: the peer logs a 'quit' when a context_ptr goes out of scope. Tests
// that look at the end of the log therefore close their connections with an inner block first.
// unique_ptr does not call this for a null context.
struct context_closer {
    void operator()(PH_context *qi) const { ph_quit(qi); }
};
using context_ptr = std::unique_ptr<PH_context, context_closer>;

// Disposes of a whole list through its head. Pointers reached through next or data are borrowed
// and must not be used after the owning lines_ptr is gone.
struct lines_disposer {
    void operator()(PH_line_data *l) const { ph_dispose_lines(l); }
};
using lines_ptr = std::unique_ptr<PH_line_data, lines_disposer>;

// Each field name travels with its length, and the last name pair is left empty. The function
// returns a value, so it can only use EXPECT here; after a failed open it returns a null pointer,
// which the caller has to expect.
context_ptr open_peer(const PhServer &server, int32_t osu = 0, int32_t timeout = 10) {
    int32_t stat = 0;
    PH_context *qi = ph_open("127.0.0.1", server.port(), timeout, "alias", 5, "name", 4, "department", 10,
                             "email", 5, "", 0, &stat, osu);
    EXPECT_EQ(stat, PH_SUCCES);
    return context_ptr(qi);
}

// Building a std::string from a null pointer is undefined, and a missing field must look different
// from an empty one, hence the "(null)" marker.
std::string text(const char *s) { return s == nullptr ? std::string("(null)") : std::string(s); }

// One line per record: index, first mark, name, e-mail, department.
std::string records(const PH_line_data *l) {
    std::string out;
    // A null list gives an empty string. The first mark prints as "*", so a first line with index
    // 1 begins "1* ".
    for (; l != nullptr; l = l->next)
        out += std::to_string(l->index) + (l->first ? "*" : "") + " " + text(l->data) + " | " + text(l->email) +
               " | " + text(l->dept) + "\n";
    return out;
}

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in; it has
// to leave the test body itself, before a connection to port 0 is tried.
#define NEED_SERVER(server) ASSERT_TRUE((server).ready()) << "the test peer ph_server.py did not start (python3 is needed)"

// Goes out as it stands after the word "return" in the query command. The order here is not the
// order in which records() prints the fields.
constexpr const char *fields = "name department email";

TEST(PhClient, QueryGivesOneRecordPerEntryWhateverTheServersWrites) {
    // Plain, split into pieces of 5 bytes, and dripped a byte at a time.
    for (const std::vector<std::string> &knobs :
         {std::vector<std::string>{}, {"--split", "5"}, {"--drip"}}) {
        PhServer server(knobs);
        NEED_SERVER(server);
        context_ptr qi = open_peer(server);
        ASSERT_TRUE(qi);
        // Starts at -1 so that a count the query leaves untouched cannot pass for a result.
        int32_t lines = -1;
        lines_ptr l(ph_query(qi.get(), "doe", fields, &lines, TRUE));
        ASSERT_TRUE(l) << (knobs.empty() ? "" : knobs[0]);
        EXPECT_EQ(lines, 2);
        EXPECT_EQ(records(l.get()), "1* Jane Doe | jane.doe@example.org | Physics\n"
                                    "2* John Doe | john.doe@example.org | Chemistry\n");
        EXPECT_EQ(qi->ph_status.vms_status, PH_SUCCES);
        // The first code comes from the line that announces the number of matches, the last from
        // the line that ends the response. Both must come out the same however the bytes are
        // split.
        EXPECT_EQ(qi->ph_status.ph_code_first, 102);
        EXPECT_EQ(qi->ph_status.ph_code_last, 200);
        EXPECT_STREQ(qi->ph_status.ph_response_first, "There were 2 matches to your request.");
        EXPECT_STREQ(qi->ph_status.ph_response_last, "Ok.");
        EXPECT_NE(server.commands().find("'query doe return name department email'"), std::string::npos);
    }
}

// The step from a one-digit to a two-digit entry number is where two neighbouring entries could be
// run together or a long number misread. The query matches twelve entries, so the list passes that
// step.
TEST(PhClient, EntriesNineAndTenAreTwoRecords) {
    PhServer server;
    NEED_SERVER(server);
    context_ptr qi = open_peer(server);
    int32_t lines = 0;
    lines_ptr l(ph_query(qi.get(), "tester", fields, &lines, TRUE));
    ASSERT_EQ(lines, 12);
    std::vector<std::string> names;
    // Counts the records by walking the list, so that the number reported in lines is checked
    // against what is really linked.
    for (const PH_line_data *p = l.get(); p != nullptr; p = p->next) names.push_back(text(p->data));
    ASSERT_EQ(names.size(), 12u);
    // The vector counts from 0: names[8] is entry 9 and names[9] is entry 10.
    EXPECT_EQ(names[8], "Tester Nine");
    EXPECT_EQ(names[9], "Tester Ten");
    EXPECT_EQ(names[11], "Tester Twelve");
}

TEST(PhClient, NoMatchTooManyAndTooManyWithEntries) {
    {
        // "tester" matches twelve entries, more than the limit of 5, so that query draws a 502,
        // while "nobody" draws a 501. Both run on one connection: a refused query leaves it
        // usable.
        PhServer server({"--too-many", "5"});
        NEED_SERVER(server);
        context_ptr qi = open_peer(server);
        int32_t lines = -1;
        EXPECT_EQ(ph_query(qi.get(), "nobody", fields, &lines, TRUE), nullptr);
        EXPECT_EQ(lines, 0);
        // 501 is reported as an error response, unlike the bare 502 below, which counts as success
        // with zero lines. A caller must look at ph_code_last as well as the status to tell "too
        // many" from a full list.
        EXPECT_EQ(qi->ph_status.vms_status, PH_ERRORRESP);
        EXPECT_EQ(qi->ph_status.ph_code_last, 501);
        EXPECT_STREQ(qi->ph_status.ph_response_last, "No matches to your query.");
        // 502 alone: accepted, no entries.
        EXPECT_EQ(ph_query(qi.get(), "tester", fields, &lines, TRUE), nullptr);
        EXPECT_EQ(lines, 0);
        EXPECT_EQ(qi->ph_status.vms_status, PH_SUCCES);
        EXPECT_EQ(qi->ph_status.ph_code_last, 502);
    }
    {
        // 502 after entries: the entries sent are still used, and the code
        // tells the caller that the list is cut.
        PhServer server({"--502-entries", "1"});
        // "doe" has two entries and the knob lets one through before the 502.
        NEED_SERVER(server);
        context_ptr qi = open_peer(server);
        int32_t lines = -1;
        lines_ptr l(ph_query(qi.get(), "doe", fields, &lines, TRUE));
        EXPECT_EQ(lines, 1);
        EXPECT_EQ(records(l.get()), "1* Jane Doe | jane.doe@example.org | Physics\n");
        EXPECT_EQ(qi->ph_status.ph_code_last, 502);
    }
}

TEST(PhClient, NotPresentLeavesTheFieldEmptyAndOsuDropsEntriesWithoutAddress) {
    PhServer server;
    NEED_SERVER(server);
    context_ptr qi = open_peer(server);
    int32_t lines = 0;
    lines_ptr l(ph_query(qi.get(), "bob", fields, &lines, TRUE));
    ASSERT_EQ(lines, 1);
    EXPECT_EQ(records(l.get()), "1* Bob Nomail | (null) | Library\n");
    // The length is 0 where the pointer is null, so the two agree for a field the entry lacks.
    EXPECT_EQ(l->emaillen, 0);

    PhServer osu({"--osu"});
    NEED_SERVER(osu);
    // The last argument of ph_open picks the OSU layout for this connection; qi stays open beside
    // it with the normal one.
    context_ptr oq = open_peer(osu, 1);
    // The same entry gave a record on the normal connection. Here the record hangs on the address,
    // so an entry without one yields nothing and the count is 0.
    lines_ptr none(ph_query(oq.get(), "bob", fields, &lines, TRUE));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(lines, 0);
    lines_ptr jane(ph_query(oq.get(), "jane", fields, &lines, TRUE));
    ASSERT_EQ(lines, 1);
    // The OSU record is anchored on the address; the name is in its slot.
    EXPECT_EQ(text(jane->data), "jane.doe@example.org");
    EXPECT_EQ(text(jane->name), "Jane Doe");
    EXPECT_EQ(text(jane->dept), "Physics");

    // The parser choice belongs to each connection: the normal one still
    // reads the normal layout after the OSU connection was opened.
    lines_ptr again(ph_query(qi.get(), "jane", fields, &lines, TRUE));
    EXPECT_EQ(records(again.get()), "1* Jane Doe | jane.doe@example.org | Physics\n");
}

TEST(PhClient, WithoutParsingEveryValueLineStays) {
    PhServer server;
    NEED_SERVER(server);
    context_ptr qi = open_peer(server);
    int32_t lines = 0;
    lines_ptr l(ph_query(qi.get(), "jane", "name email", &lines, FALSE));
    // Two lines for one entry: without parsing, name and e-mail are not folded into a single
    // record.
    ASSERT_EQ(lines, 2);
    EXPECT_EQ(text(l->data), "Jane Doe");
    EXPECT_TRUE(l->first);
    EXPECT_EQ(text(l->next->data), "jane.doe@example.org");
    EXPECT_FALSE(l->next->first);
    // The index counts entries and not lines, so the second line of the entry still has index 1;
    // only the first mark tells the two apart.
    EXPECT_EQ(l->next->index, 1);
    // "all": the value starts after the entry number (mode 2).
    lines_ptr all(ph_query(qi.get(), "jane", "all", &lines, FALSE));
    ASSERT_TRUE(all);
    // The label and its padding stay in the text here, while a query that names its fields gives
    // the bare value, as in "Jane Doe" above.
    EXPECT_EQ(text(all->data), "        alias: jdoe");
}

TEST(PhClient, SiteinfoFindsTheMailField) {
    // The rows fix the fallbacks. A given domain is folded to lower case. Without one, a server
    // that names its mail field gets its host name as domain, but one that names no mail field, or
    // refuses siteinfo, gets an empty domain. The mail field falls back to "email"; the call fails
    // only when the server has no such field either, and then both strings are empty.
    struct {
        std::vector<std::string> knobs;
        int32_t status;
        const char *mailfield;
        const char *maildomain;  // null: the server's short host name
    } cases[] = {
        {{}, PH_SUCCES, "email", nullptr},
        {{"--maildomain", "Example.ORG"}, PH_SUCCES, "email", "example.org"},
        {{"--mailfield", "alias", "--maildomain", "example.org"}, PH_SUCCES, "alias", "example.org"},
        {{"--no-mailfield"}, PH_SUCCES, "email", ""},
        {{"--no-mailfield", "--maildomain", "example.org"}, PH_SUCCES, "email", "example.org"},
        {{"--siteinfo-refused"}, PH_SUCCES, "email", ""},
        {{"--no-mailfield", "--no-email-field"}, PH_NOEMAIL, "", ""},
    };
    for (const auto &c : cases) {
        PhServer server(c.knobs);
        NEED_SERVER(server);
        context_ptr qi = open_peer(server);
        // Copied before the call, so the expected value does not depend on anything ph_siteinfo
        // does to the context.
        const std::string host = qi->ph_host;
        EXPECT_EQ(ph_siteinfo(qi.get()), c.status) << c.knobs.size();
        EXPECT_EQ(qi->ph_status.vms_status, c.status);
        EXPECT_STREQ(qi->ph_mailfield, c.mailfield);
        // Text and length are stored separately, so both are checked; an empty mail field must
        // have length 0.
        EXPECT_EQ(qi->ph_mailfieldlen, static_cast<int32_t>(strlen(c.mailfield)));
        EXPECT_EQ(std::string(qi->ph_maildomain), c.maildomain == nullptr ? host : c.maildomain);
        EXPECT_EQ(qi->ph_maildomainlen, static_cast<int32_t>(strlen(qi->ph_maildomain)));
    }
}

TEST(PhClient, TimeOutAndAStreamThatEndsEarlyFailTheRead) {
    {
        PhServer server({"--silent"});
        NEED_SERVER(server);
        // One second instead of the default ten: both the query and the siteinfo call below have
        // to run into the time-out.
        context_ptr qi = open_peer(server, 0, 1);
        int32_t lines = -1;
        EXPECT_EQ(ph_query(qi.get(), "jane", fields, &lines, TRUE), nullptr);
        EXPECT_EQ(qi->ph_status.vms_status, PH_TIMEOUT);
        EXPECT_EQ(ph_siteinfo(qi.get()), PH_TIMEOUT);
    }
    {
        PhServer server({"--truncate"});
        NEED_SERVER(server);
        context_ptr qi = open_peer(server);
        int32_t lines = -1;
        // Lines that arrived before the stream broke off are not handed out: the caller gets no
        // list and a count of 0. The status sets this apart from the time-out above, where the
        // server stayed connected but said nothing.
        EXPECT_EQ(ph_query(qi.get(), "jane", fields, &lines, TRUE), nullptr);
        EXPECT_EQ(lines, 0);
        EXPECT_EQ(qi->ph_status.vms_status, PH_SERVERDOWN);
        EXPECT_FALSE(PH_STATUS_IS_SUCCESS(qi->ph_status.vms_status));
    }
}

TEST(PhClient, OpenFailures) {
    int32_t stat = 0;
    // The top-level name "invalid" is reserved and does not resolve, so the failure comes from the
    // name lookup and not from a connection attempt.
    EXPECT_EQ(ph_open("no-such-host.invalid", 105, 5, "", 0, "", 0, "", 0, "", 0, "", 0, &stat, 0), nullptr);
    EXPECT_EQ(stat, PH_BADHOSTNAME);
    // No peer is started on this port, so the address is good and the connection itself fails. The
    // two statuses let a caller tell a wrong name from a server that is down.
    const int port = vorl::test::free_port();
    EXPECT_EQ(ph_open("127.0.0.1", port, 5, "", 0, "", 0, "", 0, "", 0, "", 0, &stat, 0), nullptr);
    EXPECT_EQ(stat, PH_CONNECTFAIL);
}

TEST(PhClient, FieldNamesAreCappedAndDefaulted) {
    PhServer server;
    NEED_SERVER(server);
    const std::string longname(300, 'f');
    int32_t stat = 0;
    // Passes a null host, which must still reach the peer on this machine, an overlong name field,
    // and the other names as either "" or null. Both of these forms mean "not given".
    context_ptr qi(ph_open(nullptr, server.port(), 5, "", 0, longname.c_str(), 300, nullptr, 0, "", 0, "", 0,
                           &stat, 0));
    ASSERT_TRUE(qi);
    EXPECT_STREQ(qi->ph_alias, "alias");
    // The stored length follows the cut text, 255, and not the 300 that was passed in.
    EXPECT_EQ(qi->ph_namelen, 255);
    EXPECT_EQ(std::string(qi->ph_name), longname.substr(0, 255));
    EXPECT_STREQ(qi->ph_dept, "department");
    EXPECT_STREQ(qi->ph_email, "email");
    // This field has no default: left out, it stays empty.
    EXPECT_STREQ(qi->ph_pubemail, "");
    EXPECT_EQ(qi->ph_pubemaillen, 0);
    EXPECT_EQ(qi->ph_timeout.tv_sec, 5);
    EXPECT_EQ(qi->ph_maxbuflen, 1023);
}

TEST(PhClient, LineBreaksAndQuotesAreRefusedBeforeAnythingIsSent) {
    PhServer server;
    NEED_SERVER(server);
    context_ptr qi = open_peer(server);
    int32_t lines = -1;
    // A line break would end the query command early and let the rest run as a command of its own,
    // so the pattern is refused wherever the break stands, even alone or as a bare carriage
    // return.
    for (const char *bad : {"jane\nquit", "jane\r", "\n"}) {
        EXPECT_EQ(ph_query(qi.get(), bad, fields, &lines, TRUE), nullptr);
        EXPECT_EQ(qi->ph_status.vms_status, PH_NONAME);
    }
    EXPECT_EQ(ph_query(qi.get(), "jane", "name\nemail", &lines, TRUE), nullptr);
    // 1100 characters do not fit the 1023 that ph_maxbuflen allows; the query is refused rather
    // than sent cut short.
    const std::string long_pattern(1100, 'j');
    EXPECT_EQ(ph_query(qi.get(), long_pattern.c_str(), fields, &lines, TRUE), nullptr);
    EXPECT_NE(ph_send_cmd(qi.get(), "query a\nquit\n", 14), 0);
    // The length of 10 covers the bytes behind the NUL, so the check has to go by the length and
    // not stop where a C string would end.
    EXPECT_NE(ph_send_cmd(qi.get(), "query a\0b\n", 10), 0);
    // Values are sent between double quotes, so a quote inside one would end it early.
    EXPECT_EQ(ph_change(qi.get(), "jdoe", "a\"b@example.org", nullptr), PH_CHANGEEMFAIL);
    // The address alone would be fine, but the password is bad. The status then says that neither
    // was changed: both values are checked before the first command goes out.
    EXPECT_EQ(ph_change(qi.get(), "jdoe", "a@example.org", "pw\nx"), PH_CHANGEEMFAIL2);
    EXPECT_EQ(ph_change(qi.get(), "jd\"oe", nullptr, "newpw"), PH_CHANGEPWFAIL);
    EXPECT_EQ(ph_login(qi.get(), "jdoe\nquit", "secret1"), PH_LOGINFAIL);
    // What was sent: only the command that follows.
    EXPECT_EQ(ph_send_cmd(qi.get(), "status\n", 7), 0);
    // Compares the whole log and not just a part of it, so any byte sent by one of the refused
    // calls would show.
    EXPECT_EQ(server.commands(), "'status'\n");

    // The name with the NUL is built with an explicit length of 5; without it the string would
    // stop at "ja" and count as a good name.
    struct {
        std::string name;
        boolean safe;
    } names[] = {{"Jane Doe", TRUE}, {"", TRUE}, {std::string("ja\0ne", 5), FALSE}, {"ja\rne", FALSE},
                 {"jane\n", FALSE}};
    for (const auto &n : names)
        EXPECT_EQ(ph_name_is_safe(n.name.data(), static_cast<int32_t>(n.name.size())), n.safe) << n.name;
}

TEST(PhClient, LoginTheServerVerifiesThenChanges) {
    PhServer server;
    NEED_SERVER(server);
    {
        context_ptr qi = open_peer(server);
        // A failed login leaves the connection open, and the right password is accepted on it
        // next.
        EXPECT_EQ(ph_login(qi.get(), "jdoe", "wrong77"), PH_LOGINFAIL);
        EXPECT_EQ(qi->ph_status.vms_status, PH_LOGINFAIL);
        EXPECT_EQ(ph_login(qi.get(), "jdoe", "secret1"), PH_SUCCES);
        EXPECT_TRUE(qi->ph_cipher.started);
        // Changes address and password in one call. The password is enciphered with the state this
        // login left behind, so the login must come first on the same connection.
        EXPECT_EQ(ph_change(qi.get(), "jdoe", "jane@new.example.org", "fresh42"), PH_SUCCES);
        int32_t lines = 0;
        lines_ptr l(ph_query(qi.get(), "jane", fields, &lines, TRUE));
        EXPECT_EQ(records(l.get()), "1* Jane Doe | jane@new.example.org | Physics\n");
        EXPECT_EQ(ph_logout(qi.get()), 0);
        EXPECT_FALSE(qi->ph_cipher.started) << "the cipher state is wiped at logout";
        // After the logout the server itself refuses the change with 506. vms_status names the
        // step that failed, and vms_status2 keeps the reason underneath.
        EXPECT_EQ(ph_change(qi.get(), "jdoe", "x@example.org", nullptr), PH_CHANGEEMFAIL);
        EXPECT_EQ(qi->ph_status.ph_code_last, 506);
        EXPECT_EQ(qi->ph_status.vms_status2, PH_ERRORRESP);
    }
    {
        // The new password, decoded by the server with the state the
        // answer left, is the one that logs in now.
        context_ptr qi = open_peer(server);
        EXPECT_EQ(ph_login(qi.get(), "jdoe", "secret1"), PH_LOGINFAIL);
        EXPECT_EQ(ph_login(qi.get(), "jdoe", "fresh42"), PH_SUCCES);
    }
    {
        // A password crypt(3) refuses: no answer is sent.
        context_ptr qi = open_peer(server);
        // The key is made by using the password as its own salt, which takes two characters; a
        // single "x" cannot supply them.
        EXPECT_EQ(ph_login(qi.get(), "jdoe", "x"), PH_LOGINFAIL);
        EXPECT_FALSE(qi->ph_cipher.started);
    }
    // Read after the blocks above have closed their connections, so the last 'quit' is already
    // part of what the test expects to find.
    const std::string log = server.commands();
    EXPECT_NE(log.find("'change alias=\"jdoe\" make email=\"jane@new.example.org\"'"), std::string::npos);
    // Only the beginning is matched, since the value that follows is enciphered.
    EXPECT_NE(log.find("make password=\""), std::string::npos);
    // Four answers (wrong77, secret1, secret1 again, fresh42); none for "x".
    size_t answers = 0;
    // (A repr is in double quotes when the text holds a single quote.)
    for (size_t at = log.find("answer "); at != std::string::npos; at = log.find("answer ", at + 1))
        if (at > 0 && (log[at - 1] == '\'' || log[at - 1] == '"')) ++answers;
    EXPECT_EQ(answers, 4u);
    // From the last login on, the log holds just the login and the quit: the client gave up
    // without sending an answer or the password in clear text.
    EXPECT_EQ(log.substr(log.rfind("'login jdoe'")), "'login jdoe'\n'quit'\n");
}

TEST(PhClient, EachConnectionKeepsTheCipherStateOfItsOwnLogin) {
    // Declared before the server so that the entries file outlives the peer that was given its
    // path.
    TempDir dir;
    const std::string entries = dir.write(
        "entries.json",
        "[{\"alias\": \"ann\", \"name\": \"Ann One\", \"email\": \"ann@x\", \"password\": \"annpass1\"},"
        " {\"alias\": \"ben\", \"name\": \"Ben Two\", \"email\": \"ben@x\", \"password\": \"Zebra-99\"}]");
    PhServer server({"--entries", entries});
    NEED_SERVER(server);
    {
        context_ptr a = open_peer(server);
        context_ptr b = open_peer(server);
        // The order matters: the second login falls between the first login and its password
        // change. With one state shared by all connections, the first change would be enciphered
        // under the wrong key and the login with "annpass2" at the end would fail.
        ASSERT_EQ(ph_login(a.get(), "ann", "annpass1"), PH_SUCCES);
        ASSERT_EQ(ph_login(b.get(), "ben", "Zebra-99"), PH_SUCCES);
        // Ann's new password goes out under the state of Ann's login,
        // although Ben logged in since.
        EXPECT_EQ(ph_change(a.get(), "ann", nullptr, "annpass2"), PH_SUCCES);
        EXPECT_EQ(ph_change(b.get(), "ben", nullptr, "Zebra-100"), PH_SUCCES);
    }
    context_ptr c = open_peer(server);
    EXPECT_EQ(ph_login(c.get(), "ann", "annpass2"), PH_SUCCES);
    // A second login on the same connection starts a fresh cipher state for the new user.
    EXPECT_EQ(ph_login(c.get(), "ben", "Zebra-100"), PH_SUCCES);
}

TEST(PhClient, StatusLines) {
    struct {
        int32_t value;
        const char *line;
    } cases[] = {
        {0x087F8009, "; %CCSO-S-SUCCES, Success\n"},
        {0x087F8012, "; %CCSO-E-AMBIGUOUS, More than one matching entry found\n"},
        {0x087F801A, "; %CCSO-E-BADHOSTNAME, Illegal or unknown host name specified for qi server\n"},
        {0x087F8022, "; %CCSO-E-CANTOPENSOCK, Unable to connect to qi server; cannot create a socket\n"},
        {0x087F802A, "; %CCSO-E-CHANGEEMFAIL, Unable to change the entry's e-mail address\n"},
        {0x087F8032,
         "; %CCSO-E-CHANGEEMFAIL2, Unable to change the entry's e-mail address; address and password not changed\n"},
        {0x087F803A, "; %CCSO-E-CHANGEPWFAIL, Unable to change the entry's password\n"},
        {0x087F8042, "; %CCSO-E-CHANGEPWFAIL2, Unable to change the entry's password; E-mail address was changed\n"},
        {0x087F804A, "; %CCSO-E-CONNECTFAIL, Unable to connect to qi server\n"},
        {0x087F8052, "; %CCSO-E-ERRORRESP, qi server returned an error\n"},
        {0x087F8062,
         "; %CCSO-E-GETSDCFAIL, Cannot translate socket to I/O channel; vaxc$get_sdc() call failed\n"},
        {0x087F806A, "; %CCSO-E-LOGINFAIL, Login failed; password may be incorrect\n"},
        {0x087F8072, "; %CCSO-E-NOEMAIL, qi server does not provide e-mail addresses\n"},
        {0x087F807A, "; %CCSO-E-NOMATCHES, No matches found\n"},
        {0x087F8082, "; %CCSO-E-NONAME, Specify a partial name, department name, or both\n"},
        {0x087F808A, "; %CCSO-E-NOQUERYMETH, No query methods specified in the channel option file\n"},
        {0x087F8092, "; %CCSO-E-NOSERVERS, No qi servers specified in the option file\n"},
        {0x087F809A, "; %CCSO-E-NOTINITIALIZED, PH_ routines not initialized\n"},
        {0x087F80A2, "; %CCSO-E-SERVERDOWN, Cannot contact qi server\n"},
        {0x087F80AA, "; %CCSO-E-SERVERS_ERROR, Error parsing list of servers\n"},
        {0x087F80B2, "; %CCSO-E-TIMEOUT, Timeout reading a response from the qi server\n"},
        {0x087F80BA, "; %CCSO-E-VMERROR, Virtual memory exhausted\n"},
        {0x087F80C2, "; %CCSO-E-TOOMANYMATCHES, Too many matches found\n"},
    };
    // Ties the table to the header: a status added there without a row here stops the build.
    static_assert(sizeof cases / sizeof cases[0] == PH_STATUS_COUNT);
    for (const auto &c : cases) {
        char buf[200];
        // The returned length leaves out the terminating NUL.
        EXPECT_EQ(ph_status_line(c.value, buf, sizeof buf), static_cast<int32_t>(strlen(c.line)));
        EXPECT_STREQ(buf, c.line);
        EXPECT_EQ(PH_STATUS_IS_SUCCESS(c.value), c.value == PH_SUCCES);
    }
    char buf[8];
    // Besides 0 and 1 these are near misses: 0x087F805A lies in the gap between the rows ending in
    // 8052 and 8062, 0x087F8008 is the success value less its lowest bit, and 0x087F80CA is one
    // step of 8 past the last row.
    for (int32_t unknown : {0, 1, 0x087F805A, 0x087F8008, 0x087F80CA}) {
        EXPECT_EQ(ph_status_lookup(unknown, nullptr, nullptr, nullptr), 0) << unknown;
        ph_status_line(unknown, buf, sizeof buf);
        EXPECT_STREQ(buf, "; \n");
    }
    // A short buffer holds a cut line, and the whole length is returned.
    EXPECT_EQ(ph_status_line(PH_SUCCES, buf, sizeof buf), 26);
    // Seven characters and the NUL fill the 8 bytes, while the return value stays 26, so a caller
    // can see that the line was cut by comparing it with the buffer size.
    EXPECT_STREQ(buf, "; %CCSO");
}

TEST(PhClient, NetPhSeesWhatWeSee) {
    // The error output is joined in, so that a missing module shows its own message in the failure
    // text.
    const std::string probe = run_command("perl -MNet::PH -e 'print \"ok\"' 2>&1");
    ASSERT_EQ(probe, "ok") << "Net::PH (libnet-ph-perl, scripts/setup-packages) is needed: " << probe;
    for (const std::vector<std::string> &knobs :
         {std::vector<std::string>{}, {"--split", "3"}, {"--maildomain", "example.org"}}) {
        PhServer server(knobs);
        NEED_SERVER(server);
        int status = -1;
        // The script prints records in the same layout as the loop below, so the two outputs can
        // be compared as whole strings. It stands in single quotes to keep the shell from
        // expanding perl's $ variables.
        const std::string theirs = run_command(
            "perl -MNet::PH -e '$ph = Net::PH->new(\"127.0.0.1\", Port => " + std::to_string(server.port()) +
                ", Timeout => 10) or die; "
                "for $q (qw(doe tester bob)) { $r = $ph->query({name => $q}, [qw(name department email)]); "
                "for $e (@$r) { print join(\" | \", map { exists $e->{$_} ? $e->{$_}->text : \"-\" } "
                "qw(name email department)), \"\\n\" } } "
                "$s = $ph->siteinfo; print \"mailfield=\", $s->{mailfield}->text, \"\\n\"; "
                "print \"maildomain=\", ($s->{maildomain} ? $s->{maildomain}->text : \"\"), \"\\n\"; $ph->quit'",
            &status);
        ASSERT_EQ(status, 0) << theirs;
        context_ptr qi = open_peer(server);
        std::string ours;
        for (const char *q : {"doe", "tester", "bob"}) {
            int32_t lines = 0;
            lines_ptr l(ph_query(qi.get(), q, fields, &lines, TRUE));
            // For a missing field Net::PH passes on the server's own text, whereas our record
            // holds a null pointer; the text is put back here to make the two comparable.
            for (const PH_line_data *p = l.get(); p != nullptr; p = p->next)
                ours += text(p->data) + " | " + (p->email ? p->email : "Not present in entry.") + " | " +
                        (p->dept ? p->dept : "Not present in entry.") + "\n";
        }
        const std::string host = qi->ph_host;
        ASSERT_EQ(ph_siteinfo(qi.get()), PH_SUCCES);
        ours += "mailfield=" + std::string(qi->ph_mailfield) + "\n";
        const std::string domain = qi->ph_maildomain;
        // Our client falls back to the host name when the server gives no domain, and the script
        // prints nothing in that case, so the fallback is turned back into an empty string.
        ours += "maildomain=" + (domain == host ? std::string() : domain) + "\n";
        EXPECT_EQ(ours, theirs);
    }
}

// The response reader on hand-made bytes: a socket pair whose other end
// the test writes and then closes.
class Reader : public ::testing::Test {
  protected:
    // Builds a context by hand, without ph_open. calloc zeroes the fields not set here; the
    // department name therefore stays empty, which is why records in this fixture show no
    // department. The 5-second limit keeps a read from hanging if the other end stays open.
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        qi_ = static_cast<PH_context *>(calloc(1, sizeof(PH_context)));
        qi_->ph_sd = fds_[0];
        qi_->ph_maxbuflen = 1023;
        qi_->ph_timeout.tv_sec = 5;
        // Copies the NUL too, 5 bytes for "name", while the length beside it counts 4.
        memcpy(qi_->ph_name, "name", 5);
        qi_->ph_namelen = 4;
        memcpy(qi_->ph_email, "email", 6);
        qi_->ph_emaillen = 5;
    }
    // ph_close receives the context together with fds_[0]; the test's own end is closed here only
    // if serve() has not done so already.
    void TearDown() override {
        ph_close(qi_);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    // Closing the end after the write does not lose data: the reader gets the buffered bytes first
    // and then the end of the stream, so it need not wait for the time-out. Setting the descriptor
    // to -1 keeps TearDown from closing that number a second time.
    void serve(const std::string &bytes, bool end = true) {
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (end) {
            close(fds_[1]);
            fds_[1] = -1;
        }
    }
    int fds_[2] = {-1, -1};
    PH_context *qi_ = nullptr;
};

TEST_F(Reader, CodesTextsAndContinuationLines) {
    serve("-200:1:  name: A\r\n100:note\n-501:x\n\n200:Ok.\n-200:2:  name: B\n200:Next.\n");
    lines_ptr l(ph_read_resp(qi_));
    ASSERT_TRUE(l);
    std::vector<std::string> texts;
    std::vector<int32_t> codes;
    for (const PH_line_data *p = l.get(); p != nullptr; p = p->next) {
        // The text keeps the colon behind the code, and pos is its length.
        texts.emplace_back(p->line, static_cast<size_t>(p->pos));
        codes.push_back(p->code);
    }
    // "\r\n": the carriage return ends the line; the line feed is skipped
    // before the next code, and so is the empty line.
    EXPECT_EQ(texts, (std::vector<std::string>{":1:  name: A", ":note", ":x", ":Ok."}));
    EXPECT_EQ(codes, (std::vector<int32_t>{200, 100, 501, 200}));
    // The sign is kept here, while the lines above carry the plain 200. A minus sign marks a line
    // with more to follow; "100:note" has none and yet does not end the response, which runs on to
    // "200:Ok.".
    EXPECT_EQ(qi_->ph_status.ph_code_first, -200);
    EXPECT_EQ(qi_->ph_status.ph_code_last, 200);
    // This is the text of the 100 line, although the first code comes from the -200 line before
    // it.
    EXPECT_STREQ(qi_->ph_status.ph_response_first, "note");
    EXPECT_STREQ(qi_->ph_status.ph_response_last, "Ok.");
    // The bytes after the final line are the next response.
    lines_ptr next(ph_read_resp(qi_));
    ASSERT_TRUE(next);
    EXPECT_EQ(qi_->ph_status.ph_code_first, -200);
    EXPECT_STREQ(qi_->ph_status.ph_response_last, "Next.");
    EXPECT_EQ(ph_read_resp(qi_), nullptr);
    EXPECT_EQ(qi_->ph_status.vms_status, PH_SERVERDOWN);
}

TEST_F(Reader, LongLinesAreCutAndTheStreamMayEndAnywhere) {
    // Longer than the 1023 of ph_maxbuflen, so the line does not fit one buffer and the reader
    // still has to find its end.
    const std::string long_text(3000, 'v');
    serve("200:" + long_text + "\n");
    lines_ptr l(ph_read_resp(qi_));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->pos, PH_LINE_TEXT_MAX);
    // The response text has a limit of its own, apart from the one on the line.
    EXPECT_EQ(strlen(qi_->ph_status.ph_response_last), static_cast<size_t>(PH_RESPONSE_TEXT_MAX));
}

TEST_F(Reader, NulBytesFromTheServerAreDropped) {
    // A NUL inside a value once cut the C string while its length counted
    // past it.
    serve(std::string("102:x\n-200:1:  email: j\0\0ane@x\n-200:1:   name: J\0D\n200:Ok.\n", 59));
    // Kept as a raw pointer because it is handed on to ph_extract_fields; the test disposes only
    // of the list that comes back.
    PH_line_data *resp = ph_read_resp(qi_);
    ASSERT_NE(resp, nullptr);
    int32_t lines = 0;
    lines_ptr l(ph_extract_fields(qi_, resp, 3, TRUE, &lines));
    ASSERT_EQ(lines, 1);
    EXPECT_EQ(text(l->data), "JD");
    // The length counts what is left after the NUL is dropped: "J\0D" arrives as three bytes and
    // is stored as two.
    EXPECT_EQ(l->datalen, 2);
    EXPECT_EQ(text(l->email), "jane@x");
    EXPECT_EQ(l->emaillen, 6);
}

TEST_F(Reader, AFinalLineWithoutItsLineEndIsNoResponse) {
    // Without the line end the reader cannot know that "200:Ok." is complete. The whole response
    // is given up, including the finished line before it.
    serve("-200:1: name: A\n200:Ok.");
    EXPECT_EQ(ph_read_resp(qi_), nullptr);
    EXPECT_EQ(qi_->ph_status.vms_status, PH_SERVERDOWN);
}

TEST_F(Reader, ExtractTellsEntriesByTheLastDigitOfTheirNumber) {
    std::string bytes = "102:There were 3 matches.\n";
    // The last digits run 9, 0, 1, so neighbouring entries differ. The address comes before the
    // name to show that the order within an entry does not matter, and "other" is a field the
    // context does not name.
    for (int n : {9, 10, 11}) {
        bytes += "-200:" + std::to_string(n) + ":  email: e" + std::to_string(n) + "@x\n";
        bytes += "-200:" + std::to_string(n) + ":   name: N" + std::to_string(n) + "\n";
        bytes += "-200:" + std::to_string(n) + ":  other: z\n";
    }
    // A repeated field in the same entry neither replaces the first value nor opens a new record.
    bytes += "-200:11:   name: ignored second name\n200:Ok.\n";
    serve(bytes);
    PH_line_data *resp = ph_read_resp(qi_);
    ASSERT_NE(resp, nullptr);
    int32_t lines = 0;
    lines_ptr l(ph_extract_fields(qi_, resp, 3, TRUE, &lines));
    EXPECT_EQ(lines, 3);
    // The records are numbered afresh from 1; the server's 9, 10 and 11 serve only to tell the
    // entries apart.
    EXPECT_EQ(records(l.get()), "1* N9 | e9@x | (null)\n2* N10 | e10@x | (null)\n3* N11 | e11@x | (null)\n");
}

}  // namespace
