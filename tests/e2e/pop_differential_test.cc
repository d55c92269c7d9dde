// The POP server beside dovecot-pop3d: one small corpus stored once in a
// store account (message files and a profile written from the formats by
// tests/peers/store_writer.py, as the delivery channel leaves them) and
// once in a private dovecot's maildir (tests/support/dovecot_pop.h), then
// the same scripts of tests/peers/pop_client.py run against both servers.
//
// What must agree: message counts, numbering, the bytes each RETR and TOP
// gives (the saved texts are also held against the corpus), which
// commands are refused, and the state the next session finds after DELE,
// RSET, QUIT, a dropped connection and a delivery made while a session was
// open (by the store's own adding of a reference, as the delivery channel
// adds it; into dovecot's new/).  Replies' texts are not compared.
//
// What may differ, and how it is compared:
//  - unique ids: each server's own; a listing is compared as the corpus
//    messages its ids stand for in the first session's listing, and every
//    id must be 1 to 70 characters from "!" to "~" (RFC 1939);
//  - sizes: RFC 1939 asks for the size in octets with CR LF line ends.
//    dovecot counts the message itself; our store counts the text as it
//    keeps it for sending, dot-stuffed, so a message has one octet more for
//    each line that begins with ".".  Each side's LIST sizes are mapped
//    back to the corpus message under its own rule, and each STAT total
//    must be the sum of the LIST that follows it.
//  - the mixed CR LF / LF input: dovecot's maildir holds it as given (its
//    reader ends every line in CR LF); the store holds what the delivery
//    channel writes, every line ended by one CR LF.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mailcrib/layer_fixture.h"
#include "mailcrib/message_fixture.h"
#include "mailcrib/session_fixture.h"
#include "e2e/pop_road.h"
#include "support/dovecot_pop.h"
#include "support/testkit.h"

#ifndef VORL_E2E_POP_SERVER
#define VORL_E2E_POP_SERVER ""
#endif

namespace vorl::test {
namespace {

constexpr char kUser[] = "ann";
constexpr char kPassword[] = "ann-secret";

// The corpus, as it arrives for delivery.
const std::vector<std::string> &corpus() {
    static const std::vector<std::string> messages = {
        "From: a@site-a.example\nTo: ann@site-a.example\nSubject: plain\n\nhello\nworld\n",
        "From: a@site-a.example\nSubject: parts\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\n\npreamble\n--b1\n"
        "Content-Type: text/plain; charset=us-ascii\n\nfirst part\n--b1\n"
        "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n"
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n--b1--\nepilogue\n",
        "Subject: dots\n\n.\n..\n.leading\ntrailing.\n . \n.\n",
        "Subject: long\n\n" + std::string(998, 'L') + "\n" + std::string(1990, 'M') + "\nend\n",
        "Subject: mixed\r\nX-Ends: both\n\r\nline one\r\nline two\nline three\r\n",
        "Subject: empty body\n\n",
    };
    return messages;
}

// A message delivered while a session is open.
const std::string kLate = "Subject: late\n\ndelivered during a session\n";

// Every line ended by LF alone (what the delivery channel reads).
std::string lf_lines(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// The message as a client receives it: CR LF line ends, no stuffing.
std::string sent_form(const std::string &text) {
    std::string out;
    for (char c : lf_lines(text)) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

size_t dot_lines(const std::string &text) {
    size_t n = 0;
    bool line_start = true;
    for (char c : lf_lines(text)) {
        n += line_start && c == '.';
        line_start = c == '\n';
    }
    return n;
}

// The store side runs on site-a, its logins checked by the store's own
// password source against the profile, which holds dovecot's password.
class StoreSide : public PasswordLayer<> {
  protected:
    std::string enable() const override { return "DROVENEX/*,PASSDB/*"; }
};

// One server under test: its port, its rule for sizes, where the client
// saves what it receives.
struct Side {
    std::string name;
    int port;
    bool stuffed_sizes;
    std::string saves;
};

class PopDifferential : public StoreSide {
  protected:
    void SetUp() override {
        StoreSide::SetUp();
        VORL_REQUIRE_PEER(dovecot_pop::DovecotPop::installed(), "dovecot-core and dovecot-pop3d are not installed");
        ASSERT_EQ(access(VORL_E2E_POP_SERVER, X_OK), 0) << "the test POP server is not built";
        dovecot_ = std::make_unique<dovecot_pop::DovecotPop>(std::vector<dovecot_pop::Account>{{kUser, kPassword}});
        ASSERT_EQ(dovecot_->error(), "");
        std::string refs;
        for (size_t i = 0; i < corpus().size(); ++i) {
            store_message(static_cast<int>(i), lf_lines(corpus()[i]));
            refs += (refs.empty() ? "" : ", ") + ref_json(static_cast<int>(i), 0, static_cast<uint32_t>(size(i, true)));
            // Names in delivery order: dovecot numbers new mail by name.
            ASSERT_TRUE(dovecot_->deliver(kUser, std::to_string(1000000001 + i) + ".M" + std::to_string(i) + ".diff",
                                          corpus()[i]));
        }
        account(kUser, refs, std::string("\"password\": \"") + kPassword + "\"");
        const std::string ready = store_.inst.tmp() + "/pop.ready";
        ours_ = std::make_unique<Peer>(std::vector<std::string>{VORL_E2E_POP_SERVER, "--tailor",
                                                                store_.inst.tailor_file(), "--ready-file", ready},
                                       store_.inst.tmp() + "/pop.log");
        ASSERT_TRUE(ours_->wait_ready([&] {
            const std::string t = read_file(ready);
            return !t.empty() && t.back() == '\n';
        })) << read_file(store_.inst.tmp() + "/pop.log");
        sides_ = {{"vorl", std::stoi(read_file(ready)), true, dir_.file("vorl")},
                  {"dovecot", dovecot_->port(), false, dir_.file("dovecot")}};
        for (const Side &s : sides_) std::filesystem::create_directories(s.saves);
    }
    void TearDown() override {
        if (ours_) {
            EXPECT_EQ(ours_->stop(), 0) << read_file(store_.inst.tmp() + "/pop.log");
        }
        if (dovecot_) dovecot_->stop();
        StoreSide::TearDown();
    }

    // The size of corpus message i on the wire, with or without stuffing.
    static size_t size(size_t i, bool stuffed) {
        return sent_form(corpus()[i]).size() + (stuffed ? dot_lines(corpus()[i]) : 0);
    }

    // The client's output for one session's steps on a side.
    std::string session(const Side &s, const std::vector<std::string> &steps) const {
        std::string command = "/usr/bin/python3 " VORL_SOURCE_DIR "/tests/peers/pop_client.py --timeout 20 --save " +
                              shell_quote(s.saves) + " 127.0.0.1 " + std::to_string(s.port) + " " + kUser + " " +
                              kPassword;
        for (const std::string &step : steps) command += " " + shell_quote(step);
        int status = -1;
        const std::string out = run_command(command + " 2>&1", &status);
        EXPECT_EQ(status, 0) << s.name << ": " << out;
        return out;
    }

    // The session's output with what may differ mapped to what must not
    // (see the top of the file); uids_ holds the first listing's ids.
    std::string normalized(const Side &s, const std::string &output) {
        std::map<size_t, size_t> by_size;
        for (size_t i = 0; i < corpus().size(); ++i) by_size[size(i, s.stuffed_sizes)] = i;
        by_size[sent_form(kLate).size()] = corpus().size();
        EXPECT_EQ(by_size.size(), corpus().size() + 1) << "the corpus needs sizes that tell its messages apart";
        std::map<std::string, std::string> &ids = uids_[s.name];
        std::istringstream lines(output);
        std::string out, stat_total;
        for (std::string line; std::getline(lines, line);) {
            line = line.substr(0, line.find('\t'));
            std::istringstream words(line);
            std::string verb, word;
            words >> verb;
            std::string rewritten = verb;
            size_t listed = 0;
            const bool first_listing = verb == "uidl" && ids.empty();
            while (words >> word) {
                const size_t colon = word.find(':');
                if (colon != std::string::npos && (verb == "list" || verb == "uidl")) {
                    const std::string n = word.substr(0, colon), value = word.substr(colon + 1);
                    if (verb == "list") {
                        listed += std::stoul(value);
                        const auto it = by_size.find(std::stoul(value));
                        word = n + ":" + (it == by_size.end() ? "size" + value : "m" + std::to_string(it->second));
                    } else {
                        EXPECT_TRUE(value.size() >= 1 && value.size() <= 70 &&
                                    value.find_first_not_of("!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                            "[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~") == std::string::npos)
                            << s.name << ": " << value;
                        if (first_listing) ids.emplace(value, "m" + std::to_string(std::stoul(n) - 1));
                        word = n + ":" + (ids.count(value) ? ids[value] : "new-id");
                    }
                }
                rewritten += " " + word;
            }
            if (verb == "stat" && line.rfind("stat ok ", 0) == 0) {
                stat_total = rewritten.substr(rewritten.rfind(' ') + 1);
                rewritten = rewritten.substr(0, rewritten.rfind(' '));
            }
            if (verb == "list" && !stat_total.empty() && line.find(" ok") != std::string::npos) {
                EXPECT_EQ(stat_total, std::to_string(listed)) << s.name << ": the STAT total is not the LIST's sum";
                stat_total.clear();
            }
            out += rewritten + "\n";
        }
        return out;
    }

    // Message file n for the account, with the text lines ended by LF.
    void store_message(int n, const std::string &text) {
        const std::string path = message_path(n);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        files_.write(path, std::string("--created 1000 --recipient ") + kUser, text);
    }

    // Delivers kLate to a side: a message file and a reference added to
    // the account as the delivery channel adds it, or a maildir file.
    void deliver_late(const Side &s) {
        if (!s.stuffed_sizes) {
            EXPECT_TRUE(dovecot_->deliver(kUser, "1000000099.M99.diff", kLate));
            return;
        }
        const int n = static_cast<int>(corpus().size());
        store_message(n, kLate);
        MAILCRIB_message_ref r = ref(n, 0, static_cast<uint32_t>(sent_form(kLate).size()));
        MAILCRIB_user_context *ctx = begin(kUser);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(MAILCRIB_add_message(ctx, &r, 1, 1), MAILCRIB_OK);
        MAILCRIB_user_end(ctx);
    }

    // Runs the steps on both sides; the normalized outputs must agree.
    // Steps may hold "@OPEN" and "@GO": the session marks the first when
    // it has run the steps before it and waits for the second, which the
    // test makes once it has delivered kLate to that side.
    void both(const std::vector<std::string> &steps, const std::string &what) {
        std::vector<std::string> outs;
        for (const Side &s : sides_) {
            const std::string opened = s.saves + "/open", go = s.saves + "/go";
            std::vector<std::string> filled;
            for (const std::string &step : steps)
                filled.push_back(step == "@OPEN" ? "mark " + opened : step == "@GO" ? "await " + go : step);
            const bool late = std::find(steps.begin(), steps.end(), "@OPEN") != steps.end();
            if (late) {
                EXPECT_TRUE(make_go(go));
            }
            std::string output;
            std::thread client([&] { output = session(s, filled); });
            if (late) {
                const bool open = wait_until([&] { return std::filesystem::exists(opened); }, std::chrono::seconds(20));
                EXPECT_TRUE(open);
                deliver_late(s);
                if (open) give_go(go);
            }
            client.join();
            outs.push_back(normalized(s, output));
        }
        EXPECT_EQ(outs[0], outs[1]) << what;
        // Sizes that neither rule explains, and broken sessions, fail even
        // when both sides show them alike.
        for (const std::string &o : outs) {
            EXPECT_EQ(o.find(":size"), std::string::npos) << o;
            EXPECT_EQ(o.find("broken"), std::string::npos) << o;
        }
    }

    MessageFiles files_;
    TempDir dir_;
    std::unique_ptr<dovecot_pop::DovecotPop> dovecot_;
    std::unique_ptr<Peer> ours_;
    std::vector<Side> sides_;
    std::map<std::string, std::map<std::string, std::string>> uids_;
};

TEST_F(PopDifferential, RetrievesTheSameBytesAsDovecot) {
    std::vector<std::string> steps = {"stat", "list", "uidl"};
    for (size_t i = 1; i <= corpus().size(); ++i) steps.push_back("retr " + std::to_string(i));
    for (const char *top : {"top 1 0", "top 2 3", "top 3 2", "top 6 5", "list 4", "uidl 5"}) steps.push_back(top);
    for (const char *refused : {"retr 7", "top 9 1", "list 0", "dele 8"}) steps.push_back(refused);
    both(steps, "the first reading");
    for (const Side &s : sides_)
        for (size_t i = 0; i < corpus().size(); ++i)
            EXPECT_EQ(read_file(s.saves + "/retr-" + std::to_string(i + 1)), sent_form(corpus()[i]))
                << s.name << ": message " << i + 1;
}

TEST_F(PopDifferential, DeletionsResetsAndDroppedSessionsLeaveTheSameMessages) {
    both({"stat", "list", "uidl"}, "the listing before any change");
    // Marks, refusals of marked messages, RSET, then a deletion kept by QUIT.
    both({"dele 1", "dele 3", "retr 1", "dele 1", "list 3", "stat", "list", "uidl", "rset", "stat", "list",
          "retr 1", "dele 2", "stat", "list", "quit"},
         "deletions, RSET and QUIT");
    // The next session finds message 2 gone and the others renumbered;
    // a session dropped after marking deletes nothing.
    both({"stat", "list", "uidl", "dele 1", "dele 2", "stat", "list", "drop"}, "a dropped session");
    both({"stat", "list", "uidl", "retr 1", "dele 5", "dele 6", "quit"}, "after the dropped session");
    both({"stat", "list", "uidl"}, "after the last deletions");
}

TEST_F(PopDifferential, MailDeliveredDuringASessionWaitsForTheNextOne) {
    // The open session keeps its listing; its deletion at QUIT leaves the
    // new message, which the next session lists last.
    both({"stat", "dele 1", "@OPEN", "@GO", "stat", "list", "uidl", "quit"}, "a delivery during the session");
    both({"stat", "list", "uidl", "retr 6", "top 6 0"}, "the session after the delivery");
    for (const Side &s : sides_) EXPECT_EQ(read_file(s.saves + "/retr-6"), sent_form(kLate)) << s.name;
}

}  // namespace
}  // namespace vorl::test
