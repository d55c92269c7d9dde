// options_test.cc - the channel's SMTP option file: each option's rule
// as a table of lists applied to a fresh context, a second list clearing
// strings, the file read from the table directory with its debug lines
// (no password shown), site-a's channel files, and the TLS set-up that
// follows: fatal for a channel that requires TLS, kept for one that
// permits it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "smtp/smtp_seams.h"
#include "support/debug_capture.h"
#include "support/testkit.h"
#include "util/charset.h"
#include "vorl/os/environment.h"
#include "vorl/smtp/context.h"
#include "vorl/util/options.h"

namespace {

std::string text(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

// Reads the option text through an in-memory stream, so no file is needed. The stream is opened
// for reading, so casting away const does no harm. The caller owns the returned list and passes it
// to dispose_options; it stays null if the stream cannot be opened.
option *parse(const std::string &body) {
    FILE *f = fmemopen(const_cast<char *>(body.data()), body.size(), "r");
    option *list = nullptr;
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
        EXPECT_TRUE(read_options(f, &list, 0)) << body;
        fclose(f);
    }
    return list;
}

// Replacements for the tls_setup hook. Zero is success; 7 can be recognised later in
// smtp_tls_context and in the fatal message.
int32_t failing_tls() { return 7; }
int32_t working_tls() { return 0; }

// Gives each test the site-a installation and one context, and puts back the process-wide settings
// the tests change.
class SmtpOptions : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved before the assertion: a failed ASSERT leaves SetUp at once, yet gtest still runs
        // TearDown, which copies saved_ back.
        saved_ = smtp_environment;
        ASSERT_TRUE(inst_.start_site_a());
    }
    void TearDown() override {
        smtpc_end(&ctx_);
        smtp_environment = saved_;
        vorl::smtp::tls_setup = saved_tls_;
    }
    // A fresh context for tcp_local with the list applied.
    smtp_context &apply(const std::string &body) {
        // Ends the context of the previous call, so values from one list cannot reach the next. On
        // the first call ctx_ is still null.
        smtpc_end(&ctx_);
        option *list = parse(body);
        smtpc_process_options(&ctx_, &list, "tcp_local");
        // The list is released before the caller checks anything, so the string checks need values
        // that outlive it.
        dispose_options(&list);
        EXPECT_NE(ctx_, nullptr);
        return *ctx_;
    }

    vorl::test::Installation inst_;
    smtp_environment_record saved_;
    // Read when gtest constructs the fixture, so it holds the hook from before the test body
    // replaced it.
    int32_t (*saved_tls_)(void) = vorl::smtp::tls_setup;
    smtp_context *ctx_ = nullptr;
};

TEST_F(SmtpOptions, EachOptionFollowsItsRule) {
    // Must be set before the first list is applied: smtp_max_local_packet_size comes out as the
    // smaller of this value and smtp_packet_size_limit.
    smtp_environment.max_packet_size = 1024;
    const struct Row {
        const char *body;
        std::function<void(const smtp_context &)> check;
    } rows[] = {
        {"PACKET_SIZE_LIMIT=20000\n",
         [](const smtp_context &c) {
             // 20000 is held to 10240, which is also the default; the local size then stops at the
             // environment's 1024.
             EXPECT_EQ(c.smtp_packet_size_limit, 10240);
             EXPECT_EQ(c.smtp_max_local_packet_size, 1024);
         }},
        {"PACKET_SIZE_LIMIT=512\n",
         [](const smtp_context &c) {
             // 512 is below both bounds, so it is taken as given and pulls the local size down
             // too.
             EXPECT_EQ(c.smtp_packet_size_limit, 512);
             EXPECT_EQ(c.smtp_max_local_packet_size, 512) << "packets of 512";
         }},
        // A capacity below 1 could read nothing: ignored.
        {"PACKET_SIZE_LIMIT=0\n", [](const smtp_context &c) { EXPECT_EQ(c.smtp_packet_size_limit, 10240); }},
        {"PACKET_SIZE_LIMIT=-3\n", [](const smtp_context &c) { EXPECT_EQ(c.smtp_packet_size_limit, 10240); }},
        {"MAX_MX_RECORDS=0\nMAX_A_RECORDS=7\n",
         [](const smtp_context &c) {
             // Zero is raised to 1, as is -5 in the next row. The packet size differs: there such
             // values leave the default.
             EXPECT_EQ(c.smtp_max_mx_records, 1);
             EXPECT_EQ(c.smtp_max_a_records, 7);
         }},
        {"MAX_MX_RECORDS=-5\n", [](const smtp_context &c) { EXPECT_EQ(c.smtp_max_mx_records, 1); }},
        {"DISABLE_GENERAL=1\n",
         [](const smtp_context &c) {
             // Without DISABLE_CIRCUIT in the list, the circuit switch copies the general one; in
             // the next row an explicit 0 wins.
             EXPECT_TRUE(c.smtp_disable_general);
             EXPECT_TRUE(c.smtp_disable_circuit) << "follows the general switch";
         }},
        {"DISABLE_GENERAL=1\nDISABLE_CIRCUIT=0\n",
         [](const smtp_context &c) {
             EXPECT_TRUE(c.smtp_disable_general);
             EXPECT_FALSE(c.smtp_disable_circuit);
         }},
        {"HIDE_VERIFY=7\nCHECK_SOURCE=7\nDISABLE_EXPAND=2\n",
         [](const smtp_context &c) {
             // HIDE_VERIFY and DISABLE_EXPAND are switches, so 7 and 2 both become TRUE, while
             // CHECK_SOURCE keeps the number itself.
             EXPECT_EQ(c.smtp_hide_verify, TRUE);
             EXPECT_EQ(c.smtp_check_source, 7);
             EXPECT_EQ(c.smtp_disable_expand, TRUE);
         }},
        {"CONTINUATION_CHARS=45,43\n",
         [](const smtp_context &c) {
             // The list gives decimal character codes: 45 is '-' and 43 is '+'. They join the
             // backslash that comes from cont_out_char.
             EXPECT_TRUE(vorl::charset_has(&c.smtp_cont_in_charset, '-'));
             EXPECT_TRUE(vorl::charset_has(&c.smtp_cont_in_charset, '+'));
             EXPECT_TRUE(vorl::charset_has(&c.smtp_cont_in_charset, '\\')) << "the site's own stays";
         }},
        {"STATUS_RECEIVE_TIME=16%1E\nstatus_rcpt_receive_time=3\nSTATUS_DATA_RECV_PER_BLOCK_TIME=0.5\n",
         [](const smtp_context &c) {
             // 16%1E is radix form: 1E in base 16 is 30. The lower-case name in the second line
             // matches as well.
             EXPECT_EQ(c.smtp_integer_option_value_table[SMTP_STATUS_RECEIVE_TIME], 30);
             EXPECT_EQ(c.smtp_integer_option_value_table[SMTP_STATUS_RCPT_RECEIVE_TIME], 3);
             EXPECT_DOUBLE_EQ(c.smtp_real_option_value_table[SMTP_STATUS_DATA_RECV_PER_BLOCK_TIME], 0.5);
         }},
        // A value that does not parse counts as absent.
        {"COMMAND_RECEIVE_TIME=soon\nMAX_J_ENTRIES=x\nSOCKS_PORT=x\n",
         [](const smtp_context &c) {
             EXPECT_EQ(c.smtp_integer_option_value_table[SMTP_COMMAND_RECEIVE_TIME], 10);
             EXPECT_EQ(c.smtp_max_j, 10);
             EXPECT_EQ(c.smtp_socks_port, 1080);
         }},
        {"BANNER_ADDITION=hello there\nEHLO_ADDITION=A|B\nSOCKS_HOST=socks.example\nSOCKS_PORT=1090\n"
         "SOCKS_USERNAME=u\nSOCKS_PASSWORD=secret\nUSERID=uid\nENABLE_XREM=a@b\nINITIAL_COMMAND=NOOP\n"
         "CUSTOM_VERSION_STRING=v1\n",
         [](const smtp_context &c) {
             EXPECT_EQ(text(c.smtp_banner_addition), "hello there");
             EXPECT_EQ(text(c.smtp_ehlo_addition), "A|B");
             EXPECT_EQ(text(c.smtp_socks_host), "socks.example");
             EXPECT_EQ(c.smtp_socks_port, 1090);
             EXPECT_EQ(text(c.smtp_socks_password), "secret");
             EXPECT_EQ(text(c.smtp_userid), "uid");
             EXPECT_EQ(text(c.enable_xrem), "a@b");
             EXPECT_EQ(text(c.smtp_initial_command), "NOOP");
             EXPECT_EQ(text(c.smtp_custom_banner), "v1");
         }},
        {"LOG_CONNECTION=19\nLOG_BANNER=0\nLOG_TRANSPORTINFO=5\nMAX_CLIENT_THREADS=3\nMAX_SERVER_THREADS=4\n"
         "TRACE_LEVEL=2\nMESSAGE_INTERVAL_TIME=9\nLONG_LINE_MODE=3\n",
         [](const smtp_context &c) {
             // LOG_CONNECTION keeps its number, but LOG_TRANSPORTINFO is a switch, so its 5
             // becomes TRUE.
             EXPECT_EQ(c.smtp_log_connection, 19);
             EXPECT_FALSE(c.smtp_log_banner);
             EXPECT_EQ(c.smtp_log_transportinfo, TRUE);
             EXPECT_EQ(c.smtp_max_client_threads, 3);
             EXPECT_EQ(c.smtp_max_server_threads, 4);
             EXPECT_EQ(c.smtp_trace_level, 2);
             EXPECT_EQ(c.smtp_message_interval_time, 9);
             EXPECT_EQ(c.smtp_integer_option_value_table[SMTP_LONG_LINE_MODE], 3);
         }},
        // Only options before the first group header count.
        {"DATA_RECEIVE_TIME=7\n[group]\nDATA_RECEIVE_TIME=8\nHIDE_VERIFY=1\n",
         [](const smtp_context &c) {
             EXPECT_EQ(c.smtp_integer_option_value_table[SMTP_DATA_RECEIVE_TIME], 7);
             EXPECT_FALSE(c.smtp_hide_verify);
         }},
    };
    // Set before the loop because the CONTINUATION_CHARS row expects this character in the new
    // context's set.
    smtp_environment.cont_out_char = '\\';
    for (const Row &row : rows) {
        SCOPED_TRACE(row.body);
        row.check(apply(row.body));
    }
}

TEST_F(SmtpOptions, ASecondListClearsTheStringsItDoesNotName) {
    smtp_context &c = apply("BANNER_ADDITION=first\nUSERID=me\nCOMMAND_RECEIVE_TIME=4\nHIDE_VERIFY=1\n");
    option *second = parse("USERID=you\n");
    // Called directly, since apply would end the context and hide what carries over. The reference
    // c is used afterwards, so the call has to keep the same context object.
    smtpc_process_options(&ctx_, &second, "tcp_local");
    dispose_options(&second);
    EXPECT_EQ(text(c.smtp_banner_addition), "");
    EXPECT_EQ(text(c.smtp_userid), "you");
    EXPECT_EQ(c.smtp_integer_option_value_table[SMTP_COMMAND_RECEIVE_TIME], 4) << "numbers keep their values";
    EXPECT_TRUE(c.smtp_hide_verify);
}

// The debug lines of a read, in their order; the password's value never
// appears.
TEST_F(SmtpOptions, TheFileIsReadWithItsDebugLines) {
    inst_.write_table("tcp_relay_option",
                      "COMMAND_RECEIVE_TIME=6\nSOCKS_PASSWORD=hunter2-secret\nBANNER_ADDITION=relay\n");
    vorl::test::debug_capture capture;
    // The channel name is padded with blanks; the first expected line shows the file name built
    // without them.
    smtpc_read_options(&ctx_, "tcp_relay                       ", TRUE);
    ASSERT_NE(ctx_, nullptr) << "processing the file made the context";
    EXPECT_EQ(ctx_->smtp_integer_option_value_table[SMTP_COMMAND_RECEIVE_TIME], 6);
    EXPECT_EQ(text(ctx_->smtp_socks_password), "hunter2-secret");
    const std::string out = capture.text();
    // Searching for the first part of the password also catches one that is partly shown.
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    // Lines within one entry must be adjacent; between entries other text may stand.
    const char *const expected[] = {"Checking for SMTP channel options file: VORL_TABLE:tcp_relay_option\n",
                                    "SMTP channel options read:\n- - - - - - - - - - - -\n",
                                    "COMMAND_RECEIVE_TIME=6\n",
                                    "SOCKS_PASSWORD=********\n",
                                    "BANNER_ADDITION=relay\n- - - - - - - - - - - -\n",
                                    "Checking for TLS usage\n",
                                    "SMTP options read and set\n"};
    size_t at = 0;
    for (const char *line : expected) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "in:\n" << out;
        // Starting the next search behind this match is what enforces the order.
        at = found + strlen(line);
    }
    EXPECT_EQ(out.find("Initializing TLS library"), std::string::npos) << "tcp_relay uses no TLS";

    // Without debug nothing is written; a channel without a file keeps
    // the defaults.
    smtpc_end(&ctx_);
    vorl::test::debug_capture quiet;
    // Made beforehand because this channel has no option file and ctx_ is read below. The default
    // 10, not the earlier 6, shows that nothing came over from the ended context.
    smtpc_init(&ctx_, "tcp_rl");
    smtpc_read_options(&ctx_, "tcp_rl", FALSE);
    EXPECT_EQ(quiet.text(), "");
    EXPECT_EQ(ctx_->smtp_integer_option_value_table[SMTP_COMMAND_RECEIVE_TIME], 10);
}

TEST_F(SmtpOptions, SiteAsChannelFilesAreRead) {
    // The 0 from this hook lets tcp_intranet, which requires TLS, go on.
    vorl::smtp::tls_setup = working_tls;
    smtpc_read_options(&ctx_, "tcp_local", FALSE);
    ASSERT_NE(ctx_, nullptr);
    EXPECT_EQ(ctx_->smtp_integer_option_value_table[SMTP_STATUS_RECEIVE_TIME], 5);
    EXPECT_EQ(ctx_->smtp_integer_option_value_table[SMTP_ALLOW_RECIPIENTS_PER_TRANSACTION], 100);
    EXPECT_EQ(text(ctx_->smtp_ehlo_addition), "X-SITE-A|X-SITE-A-TEST");
    EXPECT_TRUE(ctx_->smtp_disable_general && ctx_->smtp_disable_circuit);
    EXPECT_EQ(ctx_->smtp_max_mx_records, 5);
    EXPECT_EQ(ctx_->smtp_tls_context, 0);
    // Without this, numbers from tcp_local would remain wherever the next file does not name them.
    smtpc_end(&ctx_);
    smtpc_read_options(&ctx_, "tcp_intranet", FALSE);
    ASSERT_NE(ctx_, nullptr);
    EXPECT_EQ(ctx_->smtp_integer_option_value_table[SMTP_COMMAND_RECEIVE_TIME], 30) << "the group's value is not read";
    EXPECT_EQ(ctx_->smtp_integer_option_value_table[SMTP_LONG_LINE_MODE], 3);
    EXPECT_EQ(ctx_->smtp_packet_size_limit, 4096);
    EXPECT_EQ(ctx_->smtp_check_source, 0);
    EXPECT_EQ(text(ctx_->enable_xrem), "postmaster@site-a.example,admin@site-a.example");
}

// A failed TLS set-up stops a program whose channel requires TLS; one that
// only permits it goes on with the status kept.
TEST_F(SmtpOptions, AFailedTlsSetUpIsFatalOnlyWhereTlsIsRequired) {
    vorl::smtp::tls_setup = failing_tls;
    smtpc_read_options(&ctx_, "tcp_local", FALSE);  // maytls
    ASSERT_NE(ctx_, nullptr);
    EXPECT_EQ(ctx_->smtp_tls_context, 7);
    smtpc_end(&ctx_);

    // The fatal path ends the program, so it runs in a child process and a pipe brings its message
    // back.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Empties the stdio buffers; otherwise the child would inherit unwritten text and could print
    // it a second time.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        // The fatal message goes to output_file, so the child points it at the pipe. The parent's
        // setting is untouched.
        os_environment.output_file = fdopen(pipe_fds[1], "w");
        smtp_context *c = nullptr;
        smtpc_read_options(&c, "tcp_intranet", FALSE);  // musttls
        // Reached only if the read returned, so status 0 is the sign that the program went on.
        _exit(0);
    }
    // The parent must drop its own write end, or the loop below would never see end of file.
    close(pipe_fds[1]);
    std::string out;
    char buf[512];
    // Reads to end of file before waiting, so the child cannot block on a full pipe while the
    // parent waits for it.
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Any end other than a normal exit with 0 counts as stopping, a signal included.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the program went on";
    EXPECT_NE(out.find("Error initializing TLS library, status = 7.\n"), std::string::npos) << out;
}

}  // namespace
