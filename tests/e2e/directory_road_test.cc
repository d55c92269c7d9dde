// directory_road_test.cc - the road of a message to a directory domain on
// site-a, end to end.
//
// In line: the directory channel converts at submission; a name at the
// staff directory (LDAP, on a directory server of the test's own) is
// filed under the address the directory gives, on the channel that
// address routes to, and nothing waits in the directory channel's queue;
// a name it does not know, or one several people share, is refused to the
// sender at once.
//
// The directory channel's road: names at the campus nameserver (CCSO)
// are queued to the directory channel; its channel program
// (tests/e2e/directory_channel_program.cc) takes the file, converts each
// name over the nameservers of its option file (the first down, the
// second refusing to name its mail field, the third answering), submits
// the converted recipients afresh with the original text, returns the
// name nobody has to the sender with a delivery status notification and
// finishes the original file.
//
// The queue is judged by the independent message-file reader, the
// notification by the report reader (tests/peers/dsn_check.py), the log
// by the log line grammar.  Without slapd or python3 the cases skip with the
// reason (in CI they fail).
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "address/site_a_directory.h"
#include "enqueue/submission_kit.h"
#include "support/slapd_servers.h"
#include "support/testkit.h"

namespace {

using vorl::test::read_file;
using vorl::test::run_command;
using vorl::test::shell_quote;

// What the reader sees in the queue: per recipient of each message file,
// "<queue> <address> <original> <source channel> <Subject>".
const char kQueueSummary[] = R"PY(
import json, os, sys
files = json.load(open(sys.argv[1]))
for name in sorted(files):
    f = files[name]
    queue = os.path.relpath(os.path.dirname(name), sys.argv[2]).split('/')[0]
    subject = dict((k.lower(), v) for k, v in f['text']['header']).get('subject', '-')
    for r in f['recipients']:
        print(queue, r['address'], r.get('original', '-'), f['envelope'].get('source_channel', '-').strip(),
              subject.replace(' ', '_'))
)PY";

const char kText[] =
    "From: sender@site-a.example\n"
    "To: the directory\n"
    "Subject: Directory road\n"
    "\n"
    "First line of the body.\n"
    "Last line of the body.\n";

class DirectoryRoad : public vorl::test::SubmissionTest<> {
  protected:
    // site-a with the directory channel's option file and databases, the
    // directory domain routed to the directory channel, which logs and has
    // the keywords given, started.
    void start_directory_site(const std::string &domain, const std::string &keywords, int ldap_port, int ph_port,
                              const std::string *option_text = nullptr) {
        inst_.lay_site_a(1, ldap_port);
        std::filesystem::remove(inst_.table() + "/vorl.filter");
        inst_.set_tailor("VORL_PRIMARY_LOG", inst_.log() + "/mail.log_current");
        add_options("LOG_FILENAME=1\n");
        std::string cnf = read_file(inst_.table() + "/vorl.cnf");
        const std::string channel_line = "\ndirectory subaddressrelaxed\n";
        ASSERT_NE(cnf.find(channel_line), std::string::npos);
        cnf.replace(cnf.find(channel_line), channel_line.size(),
                    "\ndirectory subaddressrelaxed logging " + keywords + "\n");
        inst_.write_table("vorl.cnf", cnf);
        inst_.write_table("site_rules.cnf", domain + "    $U%" + domain + "@directory-daemon.site-a.example\n" +
                                                read_file(inst_.table() + "/site_rules.cnf"));
        ASSERT_TRUE(vorl::test::lay_site_a_directory(inst_, ldap_port, ph_port, option_text));
        start_site();
    }

    // Submits the text from l to the recipients.
    void submit_to(const std::vector<std::string> &recipients) {
        begin();
        for (const std::string &r : recipients) to(r);
        text(kText);
        submit();
    }

    // The queue as the reader sees it (kQueueSummary), sorted.
    std::vector<std::string> queue_summary() {
        std::string json;
        EXPECT_TRUE(vorl::test::msgfile_check_tree(inst_.queue(), &json));
        const std::string data = scratch_.write("files.json", json);
        const std::string script = scratch_.write("summary.py", kQueueSummary);
        int status = -1;
        const std::string out = run_command(
            "python3 " + shell_quote(script) + " " + shell_quote(data) + " " + shell_quote(inst_.queue()) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // The message log's entries, each "<action> <source> <destination>
    // <original-to> <to>", in log order.
    std::vector<std::string> log_entries() {
        std::vector<std::string> out;
        for (auto &r : vorl::test::log_records(inst_.log() + "/mail.log_current"))
            if (r["kind"] == "entry")
                out.push_back(r["action"] + " " + r["source_channel"] + " " + r["dest_channel"] + " " +
                              r["original_to"] + " " + r["to"]);
        return out;
    }

    // A notification as the report reader sees it (tests/peers/dsn_check.py
    // --flat): path to value.
    std::map<std::string, std::string> dsn_fields(const std::string &file) {
        int status = -1;
        const std::string out = run_command(
            "python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/dsn_check.py") + " --flat " +
                shell_quote(file) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        std::map<std::string, std::string> fields;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            const size_t tab = line.find('\t'), eq = line.find('=', tab);
            if (tab != std::string::npos && eq != std::string::npos)
                fields[line.substr(tab + 1, eq - tab - 1)] = line.substr(eq + 1);
        }
        return fields;
    }

    // site-a's directory options with the campus nameservers' list.
    static std::string with_nameservers(const std::string &servers) {
        std::string options = vorl::test::site_a_fixture("directory_option");
        const std::string line = "ph.site-a.example_QI_SERVERS=127.0.0.1+@PH_PORT@";
        const size_t at = options.find(line);
        if (at == std::string::npos) return "";
        return options.replace(at, line.size(), "ph.site-a.example_QI_SERVERS=" + servers);
    }

    // Runs the directory channel program over the installation's queue:
    // its output, its exit status in *status.
    std::string run_directory_channel(int *status) {
        return run_command("VORL_CHANNEL=directory " + shell_quote(VORL_E2E_DIRECTORY_CHANNEL) + " -t " +
                               shell_quote(inst_.tailor_file()) + " -q 1 2>&1",
                           status);
    }

    std::vector<std::string> queued_in(const std::string &channel) {
        return vorl::test::msgfile_names(inst_.queue() + "/" + channel);
    }

    vorl::test::TempDir scratch_;
};

TEST_F(DirectoryRoad, InLineTheStaffDirectoryConvertsAtSubmission) {
    setenv("LDAPNOINIT", "1", 1);
    vorl::test::SlapdServers servers(scratch_.file("slapd.state"));
    VORL_REQUIRE_PEER(servers.state().unavailable.empty(), servers.state().unavailable);
    start_directory_site("staff.site-a.example", "inline", servers.state().plain_port, 1);

    // A name the directory does not know, and one three people share, are
    // refused to the sender at once; the others are taken.
    begin();
    to("dana.smith@staff.site-a.example");
    for (const auto &[address, reply] :
         {std::pair<std::string, std::string>{"nobody@staff.site-a.example",
                                              "unknown or illegal user: nobody@staff.site-a.example"},
          {"smith@staff.site-a.example", "ambiguous user: smith@staff.site-a.example"}}) {
        rp_bufstruct r{};
        EXPECT_EQ(try_to(address, &r), RP_OK) << address;
        EXPECT_EQ(r.rp_val, RP_USER) << address;
        EXPECT_EQ(vorl::test::str(r.rp_line), reply);
    }
    to("Hal.Jones@staff.site-a.example");
    text(kText);
    submit();

    EXPECT_TRUE(queued_in("directory").empty());
    ASSERT_EQ(queued_in("l").size(), 1u);
    EXPECT_EQ(queue_summary(), (std::vector<std::string>{
                                   "l dana.smith@site-a.example rfc822;dana.smith@staff.site-a.example l "
                                   "Directory_road",
                                   "l hal.jones@site-a.example rfc822;Hal.Jones@staff.site-a.example l Directory_road",
                               }));
    EXPECT_EQ(log_entries(), (std::vector<std::string>{
                                 "E l l rfc822;dana.smith@staff.site-a.example dana.smith@site-a.example",
                                 "E l l rfc822;Hal.Jones@staff.site-a.example hal.jones@site-a.example",
                             }));
}

// The campus directory of the answering nameserver.
const char kCampus[] = R"([
 {"alias": "jdoe", "name": "Jane Doe", "email": "jane.doe@gateway.site-a.example"},
 {"alias": "rroe", "name": "Rex Roe", "email": "rex.roe@example.org"}
])";

TEST_F(DirectoryRoad, TheDirectoryChannelConvertsOverTheNameserversRequeuesAndReturns) {
    VORL_REQUIRE_PEER(!vorl::test::find_program("python3").empty(), "python3 is not installed");
    const std::string ph = std::string(VORL_SOURCE_DIR) + "/tests/peers/ph_server.py";
    const int refusing_port = vorl::test::free_port(), answering_port = vorl::test::free_port();
    vorl::test::Peer refusing({"/usr/bin/python3", ph, "--port", std::to_string(refusing_port), "--siteinfo-refused",
                               "--no-email-field", "--log", scratch_.file("refusing.commands")},
                              scratch_.file("refusing.log"));
    vorl::test::Peer answering({"/usr/bin/python3", ph, "--port", std::to_string(answering_port), "--entries",
                                scratch_.write("campus.json", kCampus), "--log", scratch_.file("answering.commands")},
                               scratch_.file("answering.log"));
    ASSERT_TRUE(refusing.wait_port(refusing_port)) << read_file(scratch_.file("refusing.log"));
    ASSERT_TRUE(answering.wait_port(answering_port)) << read_file(scratch_.file("answering.log"));

    // The nameservers in the order they are tried: one nobody listens on,
    // the refusing one, the answering one.
    const std::string options =
        with_nameservers("127.0.0.1+@DOWN_PORT@|127.0.0.1+" + std::to_string(refusing_port) + "|127.0.0.1+@PH_PORT@");
    ASSERT_FALSE(options.empty());
    start_directory_site("ph.site-a.example", "", 389, answering_port, &options);

    submit_to({"jane.doe@ph.site-a.example", "rex.roe@ph.site-a.example", "nobody@ph.site-a.example"});
    const std::vector<std::string> waiting = queued_in("directory");
    ASSERT_EQ(waiting.size(), 1u) << testing::PrintToString(queue_files());

    int status = -1;
    const std::string out = run_directory_channel(&status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("finished " + waiting[0]), std::string::npos) << out;

    // The original is gone; each converted recipient waits on the channel
    // its address routes to, with the original text and original address;
    // the name nobody has goes back to the sender (and the postmaster's
    // copy) in one notification.
    EXPECT_FALSE(std::filesystem::exists(waiting[0]));
    EXPECT_TRUE(queued_in("directory").empty());
    const std::string failed = "Delivery_Notification:_Delivery_has_failed";
    EXPECT_EQ(queue_summary(),
              (std::vector<std::string>{
                  "process postmaster@site-a.example rfc822;postmaster@site-a.example - " + failed,
                  "process sender@site-a.example rfc822;sender@site-a.example - " + failed,
                  "tcp_local rex.roe@example.org rfc822;rex.roe@ph.site-a.example directory Directory_road",
                  "tcp_relay jane.doe@tcp-relay-daemon.site-a.example rfc822;jane.doe@ph.site-a.example directory "
                  "Directory_road",
              }));
    std::string json;
    ASSERT_TRUE(vorl::test::msgfile_read(queued_in("tcp_relay"), &json));
    EXPECT_NE(json.find(R"("body_lines":["First line of the body.","Last line of the body."])"), std::string::npos)
        << json;
    const std::vector<std::string> notices = queued_in("process");
    ASSERT_EQ(notices.size(), 1u);
    std::map<std::string, std::string> dsn = dsn_fields(notices[0]);
    for (const auto &[field, value] : std::map<std::string, std::string>{
             {"content_type", "multipart/report"},
             {"report_type", "delivery-status"},
             {"errors.count", "0"},
             {"per_recipient.count", "1"},
             {"per_recipient.0.action", "failed"},
             {"per_recipient.0.final-recipient", "rfc822;nobody@ph.site-a.example"},
             {"per_recipient.0.status", "5.1.1 (Not found in directory)"},
             {"returned.type", "message/rfc822"},
         })
        EXPECT_EQ(dsn[field], value) << field;

    // The fall-over: the refusing server was asked for its mail field and
    // passed over, the answering one looked every name up.
    const std::string refused = read_file(scratch_.file("refusing.commands"));
    EXPECT_NE(refused.find("siteinfo"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("query"), std::string::npos) << refused;
    const std::string asked = read_file(scratch_.file("answering.commands"));
    for (const char *name : {"'query name=jane doe return", "'query name=rex roe return", "'query name=nobody return"})
        EXPECT_NE(asked.find(name), std::string::npos) << name << "\n" << asked;

    // Logged in this order: the entries into the directory channel, those
    // out of it onto their channels, then the original finished with the
    // returned name failed.
    const std::vector<std::string> entries = log_entries();
    const std::vector<std::set<std::string>> expected = {
        {"E l directory rfc822;jane.doe@ph.site-a.example jane.doe@ph.site-a.example",
         "E l directory rfc822;rex.roe@ph.site-a.example rex.roe@ph.site-a.example",
         "E l directory rfc822;nobody@ph.site-a.example nobody@ph.site-a.example"},
        {"E directory tcp_local rfc822;rex.roe@ph.site-a.example rex.roe@example.org",
         "E directory tcp_relay rfc822;jane.doe@ph.site-a.example jane.doe@tcp-relay-daemon.site-a.example"},
        {"D directory  rfc822;jane.doe@ph.site-a.example jane.doe@ph.site-a.example",
         "D directory  rfc822;rex.roe@ph.site-a.example rex.roe@ph.site-a.example",
         "R directory  rfc822;nobody@ph.site-a.example nobody@ph.site-a.example"},
    };
    ASSERT_EQ(entries.size(), 8u) << testing::PrintToString(entries);
    for (size_t group = 0, from = 0; group < expected.size(); from += expected[group++].size())
        EXPECT_EQ(std::set<std::string>(entries.begin() + from, entries.begin() + from + expected[group].size()),
                  expected[group])
            << group;
}

// With every nameserver down nothing is converted, submitted or returned:
// the file waits in the directory channel's queue, its attempt counted in
// its name and the reason in its attempt record.
TEST_F(DirectoryRoad, WithTheNameserversDownTheFileWaitsWithTheReason) {
    const std::string options = with_nameservers("127.0.0.1+@DOWN_PORT@");
    ASSERT_FALSE(options.empty());
    start_directory_site("ph.site-a.example", "", 389, 1, &options);
    submit_to({"jane.doe@ph.site-a.example", "rex.roe@ph.site-a.example"});
    const std::vector<std::string> waiting = queued_in("directory");
    ASSERT_EQ(waiting.size(), 1u);

    int status = -1;
    const std::string out = run_directory_channel(&status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("requeued " + waiting[0]), std::string::npos) << out;

    const std::vector<std::string> files = queue_files();
    ASSERT_EQ(files.size(), 1u) << testing::PrintToString(files);
    const std::string name = std::filesystem::path(files[0]).filename().string();
    EXPECT_EQ(std::filesystem::path(files[0]).parent_path(), std::filesystem::path(inst_.queue() + "/directory"));
    EXPECT_EQ(name.substr(0, 2), "ZY");
    EXPECT_EQ(name.substr(2), std::filesystem::path(waiting[0]).filename().string().substr(2));
    std::string json;
    ASSERT_TRUE(vorl::test::msgfile_read(files, &json));
    for (const char *why : {"jane.doe@ph.site-a.example: temporary directory failure\\n",
                            "rex.roe@ph.site-a.example: temporary directory failure\\n"})
        EXPECT_NE(json.find(why), std::string::npos) << why << "\n" << json;
    const std::vector<std::string> entries = log_entries();
    ASSERT_EQ(entries.size(), 4u) << testing::PrintToString(entries);
    EXPECT_EQ(entries[0].substr(0, 14), "E l directory ");
    EXPECT_EQ(std::set<std::string>(entries.begin() + 2, entries.end()),
              (std::set<std::string>{"Q directory  rfc822;jane.doe@ph.site-a.example jane.doe@ph.site-a.example",
                                     "Q directory  rfc822;rex.roe@ph.site-a.example rex.roe@ph.site-a.example"}));
}

}  // namespace
