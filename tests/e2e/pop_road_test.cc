// The POP road: messages submitted for store accounts of site-a are
// stored by the mailcrib channel's test delivery program
// (tests/e2e/store_channel_program.cc) and fetched through the test POP
// server (tests/e2e/pop_server_program.cc), by the standard poplib
// (tests/peers/pop_client.py) and by mpop as a user would run it.  After
// each road tools/store_check.py reads the whole store from its layout:
// references held against the message files, no stray file left.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

const std::vector<std::string> kAccounts = {"ann", "bob"};

std::string in_source(const std::string &relative) { return shell_quote(std::string(VORL_SOURCE_DIR) + "/" + relative); }

class PopRoad : public SubmissionTest<> {
  protected:
    void SetUp() override {
        lay_site();
        start_site();
        inst_.write_table("mailcrib_option", "");
        ASSERT_EQ(MAILCRIB_init(0, nullptr, "road", 4), MAILCRIB_OK);
        make_accounts();
    }
    void TearDown() override {
        if (server_) server_->stop();
        MAILCRIB_end();
        SubmissionTest<>::TearDown();
    }
    void make_accounts() {
        std::string spec = "{\"profiles\": [";
        for (const std::string &user : kAccounts)
            spec += std::string(spec.back() == '[' ? "" : ", ") + "{\"path\": \"" + profile_path(user) +
                    "\", \"username\": \"" + user + "\"}";
        int status = -1;
        const std::string out = run_command("/usr/bin/python3 " + in_source("tests/peers/store_writer.py") + " profile " +
                                                shell_quote(dir_.write("profiles.json", spec + "]}")) + " 2>&1",
                                            &status);
        ASSERT_EQ(status, 0) << out;
    }
    static std::string profile_path(const std::string &user) {
        vstring path{};
        EXPECT_EQ(MAILCRIB_user_to_file(nullptr, 0, user.data(), static_cast<int32_t>(user.size()), &path, nullptr),
                  MAILCRIB_OK);
        return str(path);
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
        vstring path{};
        EXPECT_EQ(MAILCRIB_msg_to_file(name.c_str(), &path, nullptr), MAILCRIB_OK);
        std::string escaped = MessageFiles::check(str(path))["text"], text;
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
    // The problems store_check.py finds ("[]" for none).
    std::string problems() { return store_eval("r['problems']"); }
    // "n:VALUE" for each reference of the account in order (n from 1),
    // VALUE a Python expression over x, the reference.
    std::string per_ref(const std::string &user, const std::string &value) {
        return store_eval("' '.join('%d:%s' % (i + 1, " + value + ") for i, x in enumerate(p('" + user + "')['refs']))");
    }
    static constexpr const char *kUid = "x['uidl'] + x['filename']";
    PopRun pop(const std::string &user, const std::vector<std::string> &steps) {
        return pop_script(server_->port(), user, "secret", steps, dir_.path());
    }
    TempDir dir_;
    std::unique_ptr<PopServer> server_;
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

}  // namespace
}  // namespace vorl::test
