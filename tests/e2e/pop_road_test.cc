// The POP road: messages submitted for store accounts of site-a are
// stored by the mailcrib channel's test delivery program
// (tests/e2e/store_channel_program.cc) and fetched through the test POP
// server (tests/e2e/pop_server_program.cc), by the standard poplib
// (tests/peers/pop_client.py) and by mpop as a user would run it.  After
// each road tools/store_check.py reads the whole store from its layout:
// references held against the message files, no stray file left.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/pop_road.h"
#include "enqueue/submission_kit.h"
#include "mailcrib/message_fixture.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/session.h"

namespace vorl::test {
namespace {

// The accounts: ann and bob, cy disabled, dee of another store type;
// their passwords are kept in their profiles (ann's holds blanks).
const std::vector<std::string> kAccounts = {"ann", "bob", "cy", "dee"};
const std::map<std::string, std::string> kAccountFields = {{"cy", ", \"flags\": 1"}, {"dee", ", \"store_type\": 2"}};
std::string password_of(const std::string &user) { return user == "ann" ? "open sesame 1" : user + "-secret"; }

std::string in_source(const std::string &relative) { return shell_quote(std::string(VORL_SOURCE_DIR) + "/" + relative); }

class PopRoad : public SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();
        inst_.write_table("security.cnf", kPopSecurity);
        inst_.set_tailor("VORL_PASSWORD_DATABASE", inst_.table() + "/password");
        start_site();
        inst_.write_table("mailcrib_option", "");
        ASSERT_EQ(MAILCRIB_init(0, nullptr, "road", 4), MAILCRIB_OK);
        make_accounts();
    }
    void TearDown() override {
        // The server ends cleanly on SIGTERM (a sanitizer's report fails it).
        if (server_) {
            EXPECT_EQ(server_->stop(), 0) << server_->log();
        }
        MAILCRIB_end();
        SubmissionTest<>::TearDown();
    }
    void make_accounts() {
        std::string spec = "{\"profiles\": [";
        for (const std::string &user : kAccounts)
            spec += std::string(spec.back() == '[' ? "" : ", ") + "{\"path\": \"" + profile_path(user) +
                    "\", \"username\": \"" + user + "\", \"password\": \"" + password_of(user) + "\"" + (kAccountFields.count(user) ? kAccountFields.at(user) : "") +
                    "}";
        store_writer("profile " + shell_quote(dir_.write("profiles.json", spec + "]}")));
    }
    // Runs tests/peers/store_writer.py with the arguments.
    static void store_writer(const std::string &args) {
        int status = -1;
        const std::string out =
            run_command("/usr/bin/python3 " + in_source("tests/peers/store_writer.py") + " " + args + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
    }
    static std::string profile_path(const std::string &user) {
        vstring path{};
        EXPECT_EQ(MAILCRIB_user_to_file(nullptr, 0, user.data(), static_cast<int32_t>(user.size()), &path, nullptr),
                  MAILCRIB_OK);
        return str(path);
    }
    // Writes the message file name for ann's slot 0 with text as it
    // stands (no dot-stuffing, no line ends added) and gives ann a
    // reference to it.
    void raw_message(const std::string &name, const std::string &text) {
        const std::string path = message_path(name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        store_writer("message " + shell_quote(path) + " --raw --recipient ann --text " +
                     shell_quote(dir_.write("raw.txt", text)));
        const std::string spec = "{\"profiles\": [{\"path\": \"" + profile_path("ann") +
                                 "\", \"username\": \"ann\", \"password\": \"" + password_of("ann") +
                                 "\", \"refs\": [{\"size\": " + std::to_string(text.size()) +
                                 ", \"created\": 1000, \"flags\": 0, \"uidl\": \"!!!!\", \"filename\": \"" + name +
                                 "\"}]}]}";
        store_writer("profile " + shell_quote(dir_.write("raw.json", spec)));
    }
    void start_server(std::vector<std::string> extra = {}) {
        server_ = std::make_unique<PopServer>(inst_.tailor_file(), dir_, extra);
        ASSERT_TRUE(server_->started()) << server_->log();
    }
    // Submits text for the users (local parts at the mailcrib channel) and
    // runs the store channel; the stored message file's name.
    std::string deliver(const std::vector<std::string> &users, const std::string &text) {
        begin();
        for (const std::string &u : users) to(u + "@mailcrib.site-a.example");
        this->text(text);
        submit();
        const std::vector<std::string> queued = msgfile_names(inst_.queue() + "/mailcrib");
        EXPECT_EQ(queued.size(), 1u);
        if (queued.size() != 1) return "";
        const std::string name = std::filesystem::path(queued[0]).filename().string().substr(0, 19);
        int status = -1;
        const std::string out = run_command("VORL_CHANNEL=mailcrib " + shell_quote(VORL_E2E_STORE_CHANNEL) +
                                                " --tailor " + shell_quote(inst_.tailor_file()) + " 2>&1",
                                            &status);
        EXPECT_EQ(status, 0) << out;
        return name;
    }
    // The text a client must receive for a stored message: the stored text
    // as the independent reader reads it, dot-unstuffed.
    std::string client_text(const std::string &name) {
        std::string escaped = MessageFiles::check(message_path(name))["text"], text;
        for (size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] != '\\' || i + 1 == escaped.size()) text += escaped[i];
            else text += escaped[++i] == 'r' ? '\r' : escaped[i] == 'n' ? '\n' : escaped[i];
        }
        std::string out;
        bool line_start = true;
        for (size_t i = 0; i < text.size(); ++i) {
            if (!(line_start && text[i] == '.')) out += text[i];
            line_start = text[i] == '\n';
        }
        return out;
    }
    // A Python expression over tools/store_check.py's report of the whole
    // store: r the report, p(user) the account's profile with its "refs".
    std::string store_eval(const std::string &expr) {
        std::string paths;
        for (const std::string &user : kAccounts) paths += "'" + user + "': '" + profile_path(user) + "', ";
        const std::string script = dir_.write("eval.py", "import json, sys\nr = json.load(sys.stdin)\npaths = {" +
                                                            paths + "}\ndef p(u): return r['profiles'][paths[u]]\n" +
                                                            "print(" + expr + ")\n");
        return shell_line("/usr/bin/python3 " + in_source("tools/store_check.py") + " store " +
                          shell_quote(inst_.profiles()) + " " + shell_quote(inst_.messages()) +
                          " | /usr/bin/python3 " + shell_quote(script) + " 2>&1");
    }
    // What is wrong with the store ("[]" for nothing): the problems
    // store_check.py finds, then any file below the store's roots that is
    // neither an account's profile nor a message file it lists (a writer's
    // temporary, a copy left behind).
    std::string problems() {
        std::set<std::string> known;
        for (const std::string &user : kAccounts) known.insert(normal(profile_path(user)));
        std::istringstream names(store_eval("'\\n'.join(r['messages'])"));
        for (std::string name; std::getline(names, name);) known.insert(normal(message_path(name)));
        std::string stray;
        for (const auto &e : std::filesystem::recursive_directory_iterator(inst_.root() + "/mailcrib"))
            if (e.is_regular_file() && !known.count(normal(e.path()))) stray += " " + e.path().string();
        return store_eval("r['problems']") + (stray.empty() ? "" : " stray:" + stray);
    }
    static std::string normal(const std::filesystem::path &p) { return p.lexically_normal().string(); }
    // "n:VALUE" for each reference of the account in order (n from 1),
    // VALUE a Python expression over x, the reference.
    std::string per_ref(const std::string &user, const std::string &value) {
        return store_eval("' '.join('%d:%s' % (i + 1, " + value + ") for i, x in enumerate(p('" + user + "')['refs']))");
    }
    static constexpr const char *kUid = "x['uidl'] + x['filename']";
    // mpop's configuration for user (a new user's: its own maildir and
    // UIDL file), keep on or off; the maildir.
    std::string mpop_setup(const std::string &user, bool keep) {
        const std::string maildir = dir_.file("Maildir-" + user);
        for (const char *sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(maildir + "/" + sub);
        const std::string config = dir_.write(
            "mpoprc-" + user, "defaults\ntls off\nreceived_header off\n\naccount " + user +
                                  "\nhost 127.0.0.1\nport " + std::to_string(server_->port()) + "\nauth user\nuser " +
                                  user + "\npassword \"" + password_of(user) + "\"\ndelivery maildir " + maildir + "\nuidls_file " +
                                  dir_.file("uidls-" + user) + "\nkeep " + (keep ? "on" : "off") + "\n");
        std::filesystem::permissions(config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        mpop_config_[user] = config;
        return maildir;
    }
    // The command that runs mpop for user's account.
    std::string mpop_command(const std::string &user) {
        return "HOME=" + shell_quote(dir_.path()) + " timeout 60 mpop -C " + shell_quote(mpop_config_[user]) + " " + user;
    }
    static std::string message_path(const std::string &name) {
        vstring path{};
        EXPECT_EQ(MAILCRIB_msg_to_file(name.c_str(), &path, nullptr), MAILCRIB_OK);
        return str(path);
    }
    PopRun pop(const std::string &user, const std::vector<std::string> &steps) {
        return pop_script(server_->port(), user, password_of(user), steps, dir_.path());
    }
    TempDir dir_;
    std::unique_ptr<PopServer> server_;
    std::map<std::string, std::string> mpop_config_;
};

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) out += l + "\n";
    return out;
}

// LF line ends made CR LF.
std::string crlf(const std::string &text) {
    std::string out;
    for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// The unique id of the reference of slot in message file name.
std::string uid(const std::string &name, int32_t slot) {
    char u[4];
    MAILCRIB_int_to_uidl(slot, u);
    return std::string(u, 4) + name;
}

// The header and the empty line after it.
std::string head_of(const std::string &text) { return text.substr(0, text.find("\r\n\r\n") + 4); }

TEST_F(PopRoad, CommandsSeeTheStoredMessages) {
    const std::string body_a = "hello\n.dot line\n", body_b = ".\n..\nend\nlast\n";
    const std::string a = deliver({"ann", "bob"}, "From: sender@site-a.example\nSubject: one\n\n" + body_a);
    const std::string b = deliver({"ann"}, "From: sender@site-a.example\nSubject: two\n\n" + body_b);
    start_server();
    const PopRun run = pop("ann", {"capa", "stat", "list", "uidl", "retr 1", "retr 2", "top 2 2", "top 1 0", "list 2",
                                   "uidl 1", "noop"});
    ASSERT_EQ(run.status, 0) << joined(run.lines);
    const std::string text_a = client_text(a), text_b = client_text(b);
    auto summary = [](const std::string &step, const std::string &text) {
        return step + " ok " + std::to_string(std::count(text.begin(), text.end(), '\n')) + " " +
               std::to_string(text.size());
    };
    const std::vector<std::string> expected = {
        "login ok",
        "capa ok PIPELINING TOP UIDL USER",
        "stat ok 2 " + store_eval("sum(x['size'] for x in p('ann')['refs'])"),
        "list ok " + per_ref("ann", "x['size']"),
        "uidl ok " + per_ref("ann", kUid),
        summary("retr 1", text_a),
        summary("retr 2", text_b),
        summary("top 2 2", head_of(text_b) + ".\r\n..\r\n"),
        summary("top 1 0", head_of(text_a)),
        "list 2 ok " + per_ref("ann", "x['size']").substr(per_ref("ann", "x['size']").find(' ') + 1),
        "uidl 1 ok " + per_ref("ann", kUid).substr(0, per_ref("ann", kUid).find(' ')),
        "noop ok",
        "quit ok"};
    ASSERT_EQ(run.lines.size(), expected.size()) << joined(run.lines);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(run.lines[i].substr(0, expected[i].size()), expected[i]) << joined(run.lines);
    // The client receives the stored message, whose body is the submitted one.
    EXPECT_EQ(read_file(dir_.file("retr-1")), text_a);
    EXPECT_EQ(read_file(dir_.file("retr-2")), text_b);
    EXPECT_EQ(text_b.substr(text_b.size() - crlf(body_b).size()), crlf(body_b));
    EXPECT_NE(text_a.find("\r\nSubject: one\r\n"), std::string::npos);
    EXPECT_EQ(read_file(dir_.file("top-2-2")), head_of(text_b) + ".\r\n..\r\n");
    // Nothing was deleted; the messages retrieved are read now, the one
    // only looked at with TOP is not.
    EXPECT_EQ(per_ref("ann", kUid), "1:" + uid(a, 0) + " 2:" + uid(b, 0));
    EXPECT_EQ(per_ref("ann", "x['flags']"), "1:1 2:1");
    EXPECT_EQ(per_ref("bob", kUid + std::string(" + ':%d' % x['flags']")), "1:" + uid(a, 1) + ":0");
    EXPECT_EQ(problems(), "[]");
}

// Deletions take effect at QUIT only: RSET takes them back, a connection
// that ends without QUIT keeps every message (and its read marks unset).
TEST_F(PopRoad, DeletionsActAtQuitOnly) {
    const std::string m1 = deliver({"ann", "bob"}, "Subject: one\n\nfirst\n");
    const std::string m2 = deliver({"ann"}, "Subject: two\n\nsecond\n");
    const std::string m3 = deliver({"ann"}, "Subject: three\n\nthird\n");
    start_server();
    const std::string all = "1:" + uid(m1, 0) + " 2:" + uid(m2, 0) + " 3:" + uid(m3, 0);
    const std::string total = store_eval("sum(x['size'] for x in p('ann')['refs'])");

    PopRun run = pop("ann", {"retr 3", "dele 1", "dele 1", "retr 1", "uidl", "rset", "uidl", "stat"});
    ASSERT_EQ(run.lines.size(), 10u) << joined(run.lines);
    run.lines.erase(run.lines.begin() + 1);
    EXPECT_EQ(joined(run.lines), "login ok\ndele 1 ok\ndele 1 err\t-ERR message 1 already deleted\n"
                                 "retr 1 err\t-ERR message 1 already deleted\nuidl ok 2:" + uid(m2, 0) + " 3:" + uid(m3, 0) +
                                     "\nrset ok\nuidl ok " + all + "\nstat ok 3 " + total + "\nquit ok\n");
    // RSET takes the deletion back, not the read mark of what was retrieved.
    EXPECT_EQ(per_ref("ann", kUid + std::string(" + ':%d' % x['flags']")),
              "1:" + uid(m1, 0) + ":0 2:" + uid(m2, 0) + ":0 3:" + uid(m3, 0) + ":1");

    run = pop("ann", {"retr 2", "dele 2", "dele 3", "drop"});
    EXPECT_EQ(run.lines.back(), "drop ok") << joined(run.lines);
    ASSERT_TRUE(server_->wait_log("end ann dropped status 0")) << server_->log();
    EXPECT_EQ(per_ref("ann", kUid + std::string(" + ':%d' % x['flags']")),
              "1:" + uid(m1, 0) + ":0 2:" + uid(m2, 0) + ":0 3:" + uid(m3, 0) + ":1");

    run = pop("ann", {"dele 1", "dele 3", "stat", "quit"});
    EXPECT_EQ(run.lines.back(), "quit ok") << joined(run.lines);
    EXPECT_EQ(per_ref("ann", kUid), "1:" + uid(m2, 0));
    EXPECT_EQ(per_ref("bob", kUid), "1:" + uid(m1, 1));  // the other account's copy stays
    EXPECT_FALSE(std::filesystem::exists(message_path(m3)));
    EXPECT_EQ(problems(), "[]");
}

// A message file whose text another writer left unstuffed and without a
// last line end cannot end the reply early or run into the next one; a
// file name with bytes outside the printable range still gives a unique
// id that a client can take.
TEST_F(PopRoad, AnyStoredTextKeepsTheStreamInStep) {
    const std::string name = "RAW MESSAGE%0000001";
    raw_message(name, "Subject: raw\r\n\r\n.\r\n.\nafter\r\nlast");
    start_server();
    const PopRun run = pop("ann", {"uidl", "retr 1", "top 1 1", "stat"});
    ASSERT_EQ(run.lines.size(), 6u) << joined(run.lines);
    EXPECT_EQ(run.lines[1], "uidl ok 1:!!!!RAW%20MESSAGE%250000001");
    EXPECT_EQ(run.lines[4], "stat ok 1 32");
    EXPECT_EQ(read_file(dir_.file("retr-1")), "Subject: raw\r\n\r\n.\r\n.\r\nafter\r\nlast\r\n");
    EXPECT_EQ(read_file(dir_.file("top-1-1")), "Subject: raw\r\n\r\n.\r\n");
    EXPECT_EQ(problems(), "[]");
}

// Refusals: bad message numbers, unknown commands and arguments, commands
// of the other state, over-long lines (the stream stays in step after
// each), an unknown account.
TEST_F(PopRoad, RefusalsKeepTheSessionInStep) {
    deliver({"ann"}, "Subject: one\n\nfirst\n");
    start_server();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"retr 0", "-ERR no such message"},   {"retr 2", "-ERR no such message"},
        {"retr x", "-ERR no such message"},   {"retr -1", "-ERR no such message"},
        {"list 99", "-ERR no such message"},  {"uidl 2", "-ERR no such message"},
        {"dele 4294967297", "-ERR no such message"},
        {"top 1 x", "-ERR TOP takes a message number and a line count"},
        {"raw TOP 1", "-ERR unknown command or bad arguments"},
        {"raw RETR", "-ERR unknown command or bad arguments"},
        {"raw STAT 1", "-ERR unknown command or bad arguments"},
        {"raw FROB", "-ERR unknown command or bad arguments"},
        {"raw USER bob", "-ERR unknown command or bad arguments"},
        {"raw PASS x", "-ERR unknown command or bad arguments"},
        {"long 253", "-ERR unknown command or bad arguments"},  // 255 bytes with CR LF
        {"long 254", "-ERR line too long"},
        {"long 100000", "-ERR line too long"},
    };
    std::vector<std::string> steps;
    for (const auto &[step, reply] : cases) steps.insert(steps.end(), {step, "stat"});
    const PopRun run = pop("ann", steps);
    ASSERT_EQ(run.lines.size(), 2 * cases.size() + 2) << joined(run.lines);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(run.lines[1 + 2 * i], cases[i].first + " err\t" + cases[i].second);
        EXPECT_EQ(run.lines[2 + 2 * i].substr(0, 9), "stat ok 1") << cases[i].first;
    }
    EXPECT_EQ(run.lines.back(), "quit ok");

    // Refused logins: the client learns nothing of an account it has not
    // shown the password of.
    const std::string failed = "login err\t-ERR authentication failed\n";
    EXPECT_EQ(joined(pop("nobody", {"stat"}).lines), failed);
    EXPECT_EQ(joined(pop("cy", {"stat"}).lines), failed);
    EXPECT_EQ(joined(pop_script(server_->port(), "ann", "wrong", {"stat"}).lines), failed);
    EXPECT_EQ(joined(pop("dee", {"stat"}).lines), "login err\t-ERR this account's mail is not kept in this store\n");
    // Before a login: PASS wants USER first, a failed PASS wants USER
    // again, transaction commands are refused.
    RawPop raw(server_->port());
    ASSERT_TRUE(raw.send_text("PASS x\r\nSTAT\r\nUSER nobody\r\nPASS x\r\nPASS x\r\nUSER\r\nCAPA\r\nQUIT\r\n"));
    ASSERT_TRUE(raw.read_until(""));
    std::vector<std::string> firsts;
    for (const std::string &l : reply_lines(raw.got())) firsts.push_back(l.substr(0, l.find(' ')));
    EXPECT_EQ(firsts, (std::vector<std::string>{"+OK", "-ERR", "-ERR", "+OK", "-ERR", "-ERR", "-ERR", "+OK", "USER",
                                                "UIDL", "TOP", "PIPELINING", ".", "+OK"}))
        << raw.got();
    // Sessions are accounted (connections counted); refused logins are not.
    EXPECT_EQ(store_eval("[p(u)['accounting'][1] for u in ('ann', 'cy', 'dee')]"), "[1, 0, 0]");
    EXPECT_EQ(per_ref("ann", "x['flags']"), "1:0");
    EXPECT_EQ(problems(), "[]");
}

// Commands sent in one write (an over-long line among them) are answered
// one by one in order; a message line that reads as the terminator cannot
// end the text early.
TEST_F(PopRoad, PipelinedCommandsAreAnsweredInOrder) {
    const std::string m1 = deliver({"ann"}, "Subject: one\n\n.\nfirst\n");
    start_server();
    RawPop c(server_->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send_text("USER ann\r\nPASS " + password_of("ann") + "\r\nSTAT\r\n" + std::string(300, 'x') + "\r\nRETR 1\r\ntop 1 1\r\n" +
                            std::string(8000, 'y') + "\nnoop\r\nQUIT\r\n"));
    ASSERT_TRUE(c.read_until(""));
    const std::vector<std::string> lines = reply_lines(c.got());
    std::vector<std::string> firsts;
    for (const std::string &l : lines)
        if (l.rfind("+OK", 0) == 0 || l.rfind("-ERR", 0) == 0) firsts.push_back(l.substr(0, l.find(' ')));
    EXPECT_EQ(firsts, (std::vector<std::string>{"+OK", "+OK", "+OK", "+OK", "-ERR", "+OK", "+OK", "-ERR", "+OK", "+OK"}))
        << c.got();
    const std::string text = client_text(m1);
    EXPECT_NE(c.got().find(" octets\r\n" + text.substr(0, text.find("\r\n\r\n") + 4) + "..\r\nfirst\r\n.\r\n"),
              std::string::npos)
        << c.got();
    EXPECT_TRUE(server_->wait_log("end ann quit status 0"));
    EXPECT_EQ(per_ref("ann", "x['flags']"), "1:1");
    EXPECT_EQ(problems(), "[]");
}

// A client that goes quiet is dropped after the idle time, and a server
// stopped by SIGTERM drops its sessions: neither deletes anything.
TEST_F(PopRoad, IdleAndStoppedSessionsDeleteNothing) {
    const std::string m1 = deliver({"ann"}, "Subject: one\n\nfirst\n");
    start_server({"--idle-seconds", "1"});
    RawPop idle(server_->port());
    ASSERT_TRUE(idle.send_text("USER ann\r\nPASS " + password_of("ann") + "\r\nDELE 1\r\n"));
    ASSERT_TRUE(idle.read_until("deleted\r\n")) << idle.got();
    ASSERT_TRUE(idle.read_until("")) << "the server did not close the idle connection";
    EXPECT_TRUE(server_->wait_log("end ann dropped status 0")) << server_->log();
    EXPECT_EQ(per_ref("ann", kUid), "1:" + uid(m1, 0));

    RawPop open(server_->port());
    ASSERT_TRUE(open.send_text("USER ann\r\nPASS " + password_of("ann") + "\r\nDELE 1\r\n"));
    ASSERT_TRUE(open.read_until("deleted\r\n")) << open.got();
    EXPECT_EQ(server_->stop(), 0);
    server_.reset();
    EXPECT_EQ(per_ref("ann", kUid), "1:" + uid(m1, 0));
    EXPECT_EQ(problems(), "[]");
}

// Messages delivered while a session is open stay through its QUIT, in
// their order after the ones it kept; the session itself sees only its
// own snapshot.
TEST_F(PopRoad, DeliveriesDuringASessionSurviveItsQuit) {
    const std::string m1 = deliver({"ann"}, "Subject: one\n\nfirst\n");
    const std::string m2 = deliver({"ann"}, "Subject: two\n\nsecond\n");
    start_server();
    const std::string opened = dir_.file("opened"), go = dir_.file("go"), log = dir_.file("client.log");
    ASSERT_TRUE(make_go(go));
    Peer client({"/usr/bin/python3", std::string(VORL_SOURCE_DIR) + "/tests/peers/pop_client.py", "127.0.0.1",
                 std::to_string(server_->port()), "ann", password_of("ann"), "dele 1", "mark " + opened, "await " + go, "stat",
                 "quit"},
                log);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(opened); })) << read_file(log);
    const std::string m3 = deliver({"ann"}, "Subject: three\n\nthird\n");
    const std::string m4 = deliver({"ann", "bob"}, "Subject: four\n\nfourth\n");
    give_go(go);
    ASSERT_TRUE(wait_until([&] { return read_file(log).find("quit ok") != std::string::npos; })) << read_file(log);
    EXPECT_NE(read_file(log).find("stat ok 1 "), std::string::npos) << read_file(log);
    EXPECT_EQ(per_ref("ann", kUid), "1:" + uid(m2, 0) + " 2:" + uid(m3, 0) + " 3:" + uid(m4, 0));
    const PopRun run = pop("ann", {"uidl"});
    EXPECT_EQ(run.lines[1], "uidl ok 1:" + uid(m2, 0) + " 2:" + uid(m3, 0) + " 3:" + uid(m4, 0)) << joined(run.lines);
    EXPECT_FALSE(std::filesystem::exists(message_path(m1)));
    EXPECT_EQ(problems(), "[]");
}

// Clients of two accounts at once, each served in its own thread on the
// store's shared pools: every one sees its account's messages whole.
TEST_F(PopRoad, ParallelSessionsSeeTheirOwnAccounts) {
    std::string long_text = "Subject: long\n\n";
    while (long_text.size() < 300000) long_text += "a line of the long message\n";
    deliver({"ann", "bob"}, long_text);
    deliver({"ann"}, "Subject: two\n\nsecond\n");
    deliver({"bob"}, "Subject: three\n\nthird\n");
    start_server();
    const std::vector<std::string> steps = {"uidl", "retr 1", "retr 2", "top 1 3", "list", "quit"};
    const std::map<std::string, std::string> alone = {{"ann", joined(pop("ann", steps).lines)},
                                                      {"bob", joined(pop("bob", steps).lines)}};
    std::vector<std::unique_ptr<Peer>> clients;
    std::vector<std::pair<std::string, std::string>> logs;
    for (int i = 0; i < 12; ++i) {
        const std::string user = kAccounts[i % 2], log = dir_.file("client" + std::to_string(i));
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(VORL_SOURCE_DIR) + "/tests/peers/pop_client.py",
                                         "127.0.0.1", std::to_string(server_->port()), user, password_of(user)};
        argv.insert(argv.end(), steps.begin(), steps.end());
        clients.push_back(std::make_unique<Peer>(argv, log));
        logs.emplace_back(user, log);
    }
    for (const auto &[user, log] : logs) {
        ASSERT_TRUE(wait_until([&] { return read_file(log).find("quit ") != std::string::npos; })) << read_file(log);
        EXPECT_EQ(read_file(log), alone.at(user));
    }
    EXPECT_NE(alone.at("ann"), alone.at("bob"));
    EXPECT_EQ(problems(), "[]");
}

// The messages in a maildir's new folder, sorted.
std::vector<std::string> maildir_texts(const std::string &maildir) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(maildir + "/new")) out.push_back(read_file(e.path()));
    std::sort(out.begin(), out.end());
    return out;
}

// CR LF line ends made LF, as mpop writes a maildir.
std::string lf(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// mpop as a new user runs it: each message fetched once, nothing on the
// next run while the server keeps them, the new one on a later run, and
// with keep off the fetched messages deleted on the server.
TEST_F(PopRoad, MpopFetchesEachMessageOnce) {
    VORL_REQUIRE_PEER(!find_program("mpop").empty(), "mpop (Debian package mpop)");
    const std::string m1 = deliver({"ann", "bob"}, "Subject: one\n\nfirst\n.dot line\n");
    const std::string m2 = deliver({"ann"}, "Subject: two\n\n.\nsecond\n");
    start_server();
    const std::string maildir = mpop_setup("ann", true);
    auto expected = [&](std::vector<std::string> names) {
        std::vector<std::string> texts;
        for (const std::string &n : names) texts.push_back(lf(client_text(n)));
        std::sort(texts.begin(), texts.end());
        return texts;
    };
    int status = -1;
    std::string out = run_command(mpop_command("ann") + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(maildir_texts(maildir), expected({m1, m2}));
    out = run_command(mpop_command("ann") + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(maildir_texts(maildir), expected({m1, m2}));
    EXPECT_EQ(per_ref("ann", kUid), "1:" + uid(m1, 0) + " 2:" + uid(m2, 0));

    const std::string m3 = deliver({"ann"}, "Subject: three\n\nthird\n");
    const std::vector<std::string> all = expected({m1, m2, m3});
    mpop_setup("ann", false);
    out = run_command(mpop_command("ann") + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(maildir_texts(maildir), all);
    EXPECT_EQ(per_ref("ann", kUid), "");
    EXPECT_EQ(per_ref("bob", kUid), "1:" + uid(m1, 1));
    for (const std::string &gone : {m2, m3}) EXPECT_FALSE(std::filesystem::exists(message_path(gone)));
    EXPECT_TRUE(server_->wait_log("end ann quit status 0"));
    EXPECT_EQ(problems(), "[]");
}

// mpop killed (SIGKILL) while the first message is on its way: the
// dropped session deletes nothing, and the next run fetches every message
// once and deletes them.  (mpop writes its UIDL file at the end of a run,
// so messages it completed before such a kill would come again: that is
// the client's doing, and the kill falls in the first message here.)
TEST_F(PopRoad, MpopKilledMidMessageLosesNothing) {
    VORL_REQUIRE_PEER(!find_program("mpop").empty(), "mpop (Debian package mpop)");
    std::string big = "Subject: big\n\n";
    for (int i = 0; big.size() < 20000000; ++i) big += "." + std::to_string(i) + std::string(70, 'z') + "\n";
    const std::vector<std::string> names = {deliver({"ann"}, big), deliver({"ann"}, "Subject: two\n\nsecond\n"),
                                            deliver({"ann"}, "Subject: three\n\nthird\n")};
    start_server();
    const std::string maildir = mpop_setup("ann", false);
    const std::string all = per_ref("ann", kUid);
    {
        Peer mpop({"/usr/bin/env", "HOME=" + dir_.path(), "mpop", "-C", dir_.file("mpoprc-ann"), "ann"},
                  dir_.file("mpop.log"));
        ASSERT_TRUE(wait_until([&] {
            uintmax_t n = 0;
            for (const auto &e : std::filesystem::directory_iterator(maildir + "/tmp")) n += e.file_size();
            return n > 1000000;
        })) << read_file(dir_.file("mpop.log"));
        kill(mpop.pid(), SIGKILL);
        mpop.stop();
    }
    ASSERT_TRUE(server_->wait_log("end ann dropped status 0")) << server_->log();
    EXPECT_TRUE(maildir_texts(maildir).empty());
    EXPECT_EQ(per_ref("ann", kUid), all);
    EXPECT_EQ(per_ref("ann", "x['flags']"), "1:0 2:0 3:0");

    std::vector<std::string> texts;
    for (const std::string &n : names) texts.push_back(lf(client_text(n)));
    std::sort(texts.begin(), texts.end());
    int status = -1;
    const std::string out = run_command(mpop_command("ann") + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    const std::vector<std::string> got = maildir_texts(maildir);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_TRUE(got == texts) << "the maildir does not hold the three messages once each";
    EXPECT_EQ(per_ref("ann", kUid), "");
    for (const std::string &n : names) EXPECT_FALSE(std::filesystem::exists(message_path(n)));
    EXPECT_EQ(problems(), "[]");
}

}  // namespace
}  // namespace vorl::test
