// Returning stored messages through the enqueue engine on site-a (the
// notification read by tests/peers/dsn_check.py), and decoding stored
// messages part by part.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "enqueue/notify_kit.h"
#include "mailcrib/message_file_internal.h"
#include "mailcrib/message_fixture.h"
#include "mailcrib/store_fixture.h"
#include "util/crash_points.h"
#include "vorl/enqueue/context.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/message_decode.h"
#include "vorl/mailcrib/accounts.h"
#include "vorl/mailcrib/message_file.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/session.h"

namespace vorl::test {
namespace {

constexpr char kStored[] = "From: sender@site-a.example\nTo: a@site-a.example, b@site-a.example\n"
                           "Subject: unread\nMessage-ID: <r1@site-a.example>\n\n"
                           "first body line\n.a dotted line\n..two dots\nlast line\n";

class Returns : public NotifyTest {
  protected:
    // The message of kStored as message file name of the started store.
    std::string stored_in_store(const std::string &name) {
        inst_.write_table("mailcrib_option", "");
        EXPECT_EQ(MAILCRIB_init(0, nullptr, "returns", 7), MAILCRIB_OK);
        vstring mpath{};
        EXPECT_EQ(MAILCRIB_msg_to_file(name.c_str(), &mpath, nullptr), MAILCRIB_OK);
        const std::string path(mpath.body, static_cast<size_t>(mpath.length));
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        return files_.write(path,
                            "--channel mailcrib --env-from sender@site-a.example --recipient a@mailcrib,a@site-a.example "
                            "--recipient b@mailcrib,b@site-a.example",
                            kStored);
    }
    // A profile for user holding slot 0 of each named message file (flags:
    // 1 for read ones).
    void account(const std::string &user, const std::vector<std::string> &names, const std::vector<int> &flags = {}) {
        vstring ppath{};
        ASSERT_EQ(MAILCRIB_user_to_file(nullptr, 0, user.data(), static_cast<int32_t>(user.size()), &ppath, nullptr),
                  MAILCRIB_OK);
        char uidl[5] = {};
        MAILCRIB_int_to_uidl(0, uidl);
        std::string refs;
        for (size_t i = 0; i < names.size(); ++i)
            refs += std::string(i == 0 ? "" : ", ") + "{\"size\": 100, \"created\": 1000, \"flags\": " +
                    std::to_string(i < flags.size() ? flags[i] : 0) + ", \"uidl\": \"" + std::string(uidl, 4) +
                    "\", \"filename\": \"" + names[i] + "\"}";
        const std::string spec = files_.dir().write(
            "profile.json", "{\"profiles\": [{\"path\": \"" + std::string(ppath.body, static_cast<size_t>(ppath.length)) +
                                "\", \"username\": \"" + user + "\", \"refs\": [" + refs + "]}]}");
        int status = -1;
        const std::string out = run_command(
            "/usr/bin/python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/store_writer.py") +
                " profile " + shell_quote(spec) + " 2>&1",
            &status);
        ASSERT_EQ(status, 0) << out;
    }
    std::string stored(const std::string &extra = "") {
        return files_.write("m",
                            "--channel mailcrib --env-from sender@site-a.example --env-id ENV77 "
                            "--msg-id '<r1@site-a.example>' --recipient a@mailcrib,a@site-a.example "
                            "--recipient b@mailcrib,b@site-a.example " +
                                extra,
                            kStored);
    }
    MessageFiles files_;
};

// Two failed recipients on one context make one notification that names
// both, with the reason (its line breaks and NUL made blanks) and the
// message as it was sent, less the store's CR LF and dot-stuffing.
TEST_F(Returns, TwoRecipientsOnOneContextGiveOneNotification) {
    const std::string path = stored();
    int fd = -1;
    bool gone = false;
    ASSERT_EQ(vorl::mailcrib::message_open_read(path.c_str(), &fd, {}, &gone), MAILCRIB_OK);
    rtxt_state reader{};
    reader.fd = fd;
    char channel[40] = "mailcrib";
    mm_context *m = nullptr;
    const std::string reason("not read\r\nin\0time", 17);
    ASSERT_EQ(MAILCRIB_message_bounce(&m, 0, channel, "sender@site-a.example", 21, "ENV77", 5, "a@site-a.example",
                                      16, "a@mailcrib", 10, nullptr, 0, reason.data(),
                                      static_cast<int32_t>(reason.size()), MAILCRIB_rtxt, &reader),
              0);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(notices().empty());
    ASSERT_EQ(MAILCRIB_message_bounce(&m, 1, channel, "sender@site-a.example", 21, "ENV77", 5, "b@site-a.example",
                                      16, "b@mailcrib", 10, nullptr, 0, reason.data(),
                                      static_cast<int32_t>(reason.size()), MAILCRIB_rtxt, &reader),
              0);
    EXPECT_EQ(m, nullptr);
    close(fd);
    const auto all = notices();
    ASSERT_EQ(all.size(), 1u);
    const Notice &n = all[0];
    EXPECT_EQ(n.get("errors.count"), "0") << n.dump();
    EXPECT_EQ(n.get("per_recipient.count"), "2") << n.dump();
    for (int i = 0; i < 2; ++i) {
        const std::string r = "per_recipient." + std::to_string(i) + ".";
        EXPECT_EQ(n.get(r + "status").substr(0, 5), "5.0.0") << n.dump();
        EXPECT_EQ(n.get(r + "action"), "failed") << n.dump();
        EXPECT_NE(n.dump().find("not read  in time"), std::string::npos) << n.dump();
    }
    const std::string d = n.dump();
    EXPECT_NE(d.find("a@site-a.example"), std::string::npos) << d;
    EXPECT_NE(d.find("b@site-a.example"), std::string::npos) << d;
    EXPECT_EQ(n.get("returned.type"), "message/rfc822") << d;
    EXPECT_EQ(n.get("returned.body_lines"), "4") << d;
    const std::string file = read_file(n.path);
    // The queue file ends its own lines in CR LF: one each, no stuffing.
    EXPECT_NE(file.find("\r\n.a dotted line\r\n..two dots\r\nlast line\r\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("\r\r"), std::string::npos);
}

TEST_F(Returns, AReaderThatEndsAtOnceReturnsAnEmptyMessage) {
    const std::string empty = files_.dir().write("empty", "");
    rtxt_state reader{};
    reader.fd = open(empty.c_str(), O_RDONLY);
    mm_context *m = nullptr;
    ASSERT_EQ(MAILCRIB_message_bounce(&m, 1, "mailcrib", "sender@site-a.example", 21, "", 0, "a@site-a.example", 16,
                                      "a@mailcrib", 10, nullptr, 0, "gone", 4, MAILCRIB_rtxt, &reader),
              0);
    close(reader.fd);
    const auto all = notices();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].get("returned.body_lines"), "0") << all[0].dump();
}

// A return of a live slot by path submits the notification with the age
// as reason; a source channel the configuration lacks makes the return
// fail with the reference kept (not reported gone).
TEST_F(Returns, AReturnByPathSubmitsOrFailsWithoutDroppingTheReference) {
    const std::string path = stored("--created 1");
    int32_t gone = 1;
    ASSERT_EQ(MAILCRIB_message_return_file(path.c_str(), 1, nullptr, 0, &gone), MAILCRIB_OK);
    EXPECT_EQ(gone, 0);
    auto all = notices();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].dump().find("recipient has not downloaded this message after"), std::string::npos)
        << all[0].dump();
    EXPECT_NE(all[0].dump().find("b@site-a.example"), std::string::npos) << all[0].dump();
    clear_queue();

    const std::string unknown = files_.write("u", "--channel no-such-channel --env-from s@x --recipient a", kStored);
    gone = 1;
    EXPECT_NE(MAILCRIB_message_return_file(unknown.c_str(), 0, "why", 3, &gone), MAILCRIB_OK);
    EXPECT_EQ(gone, 0);
    EXPECT_TRUE(notices().empty());
}

// A return cut before its submission sends nothing; cut after it, the
// notification is whole.  Neither touches the message file, so the
// reference stays live for the session's end to decide.
TEST_F(Returns, AReturnCutBeforeOrAfterItsSubmissionLeavesTheFileAsItWas) {
    for (int step : {1, 2}) {
        const std::string path = stored();
        const std::string before = read_file(path);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static int stop_at;
            stop_at = step;
            vorl::mailcrib::return_step_hook = [](int s) {
                if (s == stop_at) _exit(9);
            };
            int32_t gone = 0;
            MAILCRIB_message_return_file(path.c_str(), 0, "cut", 3, &gone);
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
        EXPECT_EQ(read_file(path), before);
        const auto all = notices();
        EXPECT_EQ(all.size(), step == 1 ? 0u : 1u) << step;
        for (const Notice &n : all) EXPECT_EQ(n.get("errors.count"), "0") << n.dump();
        clear_queue();
    }
}

// A session killed after a return marked its reference keeps the
// reference and its slot: the message is returned again by the next
// session (a repeated notification, never a lost one), whose end drops
// the slot and leaves the other recipient's.
TEST_F(Returns, AReturnKilledBeforeItsSessionEndsIsMadeAgain) {
    const std::string path = stored_in_store("M000000042abc000042");
    account("a", {"M000000042abc000042"});
    const auto return_first = [] {
        MAILCRIB_user_context *ctx = nullptr;
        if (MAILCRIB_user_begin(&ctx, "a", 1, 0, "", 0) != MAILCRIB_OK) return 2;
        const int32_t st = MAILCRIB_message_return(ctx, 1, "gone", 4);
        MAILCRIB_user_end(ctx);
        return st == MAILCRIB_OK ? 0 : 3;
    };
    int status = -1;
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        vorl::set_crash_point("mc_return_marked", 1);
        _exit(return_first());
    }
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(notices().size(), 1u);
    auto f = MessageFiles::check(path);
    EXPECT_EQ(f["refbytes.0"] + f["refbytes.1"] + "/" + f["reference_count"], "11/2");

    EXPECT_EQ(return_first(), 0);
    EXPECT_EQ(notices().size(), 2u);
    f = MessageFiles::check(path);
    EXPECT_EQ(f["refbytes.0"] + f["refbytes.1"] + "/" + f["reference_count"], "01/1");
    MAILCRIB_user_context *ctx = nullptr;
    ASSERT_EQ(MAILCRIB_user_begin(&ctx, "a", 1, 0, "", 0), MAILCRIB_OK);
    EXPECT_EQ(ctx->profile->counters.message_count, 0u);
    MAILCRIB_user_end(ctx);
    MAILCRIB_end();
}

// Deleting an account with its unread messages returned: one notice for
// the unread message, none for the read one, both references dropped.
TEST_F(Returns, ADeletedAccountReturnsExactlyItsUnreadMessages) {
    const std::string unread = stored_in_store("M000000043abc000043");
    const std::string read = stored_in_store("M000000044abc000044");
    account("a", {"M000000043abc000043", "M000000044abc000044"}, {0, 1});
    ASSERT_EQ(MAILCRIB_user_delete("a", 1, 1), MAILCRIB_OK);
    const auto all = notices();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].dump().find("a@site-a.example"), std::string::npos) << all[0].dump();
    for (const std::string &path : {unread, read}) {
        auto f = MessageFiles::check(path);
        EXPECT_EQ(f["refbytes.0"] + f["refbytes.1"] + "/" + f["reference_count"], "01/1") << path;
    }
    MAILCRIB_user_context *ctx = nullptr;
    EXPECT_EQ(MAILCRIB_user_begin(&ctx, "a", 1, 0, "", 0), MAILCRIB_ERR_NOSUCHUSER);
    MAILCRIB_end();
}

// ---- decoding ----

// What the decoder handed to the callbacks, one entry a call.
struct Shown {
    std::string text;  // the input that is left
    size_t pos = 0;
    std::vector<std::string> calls;
    std::map<int32_t, std::string> bodies;  // part -> its lines (LF-joined) or blocks
    int32_t current = 0;
    int32_t fail_on_line = 0;  // nonzero: output_line answers it
};

int32_t next_line(void *c, char *buffer, int32_t *length, da_flags *flags) {
    Shown *s = static_cast<Shown *>(c);
    if (s->pos >= s->text.size()) return 1;
    size_t end = s->text.find('\n', s->pos);
    end = end == std::string::npos ? s->text.size() : end + 1;
    const size_t n = std::min<size_t>(end - s->pos, static_cast<size_t>(*length));
    memcpy(buffer, s->text.data() + s->pos, n);
    s->pos += n;
    *length = static_cast<int32_t>(n);
    *flags = 0;
    return 0;
}

int32_t start_part(void *c, int32_t part_no, const char *type, int32_t type_len, const char *subtype,
                   int32_t subtype_len, int32_t kind, int32_t level, int32_t index) {
    Shown *s = static_cast<Shown *>(c);
    s->current = part_no;
    s->calls.push_back("part " + std::to_string(part_no) + " " + std::string(type, type_len) + "/" +
                       std::string(subtype, subtype_len) + " kind " + std::to_string(kind) + " level " +
                       std::to_string(level) + " index " + std::to_string(index));
    return 0;
}

int32_t header(void *c, const char *field, int32_t field_len, const char *value, int32_t value_len,
               const char *mailto, int32_t mailto_len, int32_t more) {
    Shown *s = static_cast<Shown *>(c);
    std::string v(value, value_len);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    s->calls.push_back("header [" + std::string(field, field_len) + "] [" + v + "] [" +
                       std::string(mailto, mailto_len) + "] " + std::to_string(more));
    return 0;
}

int32_t line(void *c, const char *text, int32_t length, da_flags flags) {
    Shown *s = static_cast<Shown *>(c);
    if (s->fail_on_line != 0) return s->fail_on_line;
    s->bodies[s->current] += std::string(text, length) + (flags & 1 ? "" : "\n");
    return 0;
}

int32_t block(void *c, const bigvstring *b) {
    Shown *s = static_cast<Shown *>(c);
    s->bodies[s->current] += std::string(b->body, b->length);
    return 0;
}

int32_t decode(Shown &s, int32_t part_to_get = 0) {
    return MAILCRIB_message_decode(&s, 0, part_to_get, next_line, start_part, header, line, block);
}

std::vector<std::string> parts_of(const Shown &s) {
    std::vector<std::string> out;
    for (const std::string &c : s.calls)
        if (c.rfind("part ", 0) == 0) out.push_back(c);
    return out;
}

TEST(Decoding, ASinglePartTextMessageIsOnePartOfLines) {
    Shown s;
    s.text = "Subject: hello\nX-Extra: more\nMIME-Version: 1.0\nContent-Type: text/plain\n\n"
             "line one\n\nline three\n";
    ASSERT_EQ(decode(s), 0);
    ASSERT_GE(s.calls.size(), 3u) << testing::PrintToString(s.calls);
    EXPECT_EQ(s.calls[0], "part 1 text/plain kind 2 level 1 index 1") << testing::PrintToString(s.calls);
    EXPECT_EQ(s.calls[1], "header [Subject] [hello] [] 0");
    EXPECT_EQ(s.calls[2], "header [X-Extra] [more] [] 0");
    EXPECT_EQ(s.bodies[1], "line one\n\nline three\n");
}

constexpr char kMixed[] =
    "From: a@example.com\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BB\"\n\n"
    "preamble\n--BB\nContent-Type: text/plain\n\nthe text\n--BB\n"
    "Content-Type: image/png\nContent-Transfer-Encoding: base64\n\naGVsbG8gd29y\nbGQAAQI=\n--BB--\n";

TEST(Decoding, AMultipartShowsTheContainerTheLinesAndTheDecodedBlocks) {
    Shown s;
    s.text = kMixed;
    ASSERT_EQ(decode(s), 0);
    EXPECT_EQ(parts_of(s), (std::vector<std::string>{"part 1 multipart/mixed kind 0 level 1 index 1",
                                                     "part 2 text/plain kind 2 level 2 index 1",
                                                     "part 3 image/png kind 1 level 2 index 2"}))
        << testing::PrintToString(s.calls);
    EXPECT_EQ(s.bodies[2], "the text\n");
    EXPECT_EQ(s.bodies[3], std::string("hello world\0\1\2", 14));

    Shown only;
    only.text = kMixed;
    ASSERT_EQ(decode(only, 3), 0);
    EXPECT_EQ(parts_of(only), (std::vector<std::string>{"part 3 image/png kind 1 level 2 index 2"}));
    EXPECT_EQ(only.bodies.size(), 1u);
    EXPECT_EQ(only.bodies[3], std::string("hello world\0\1\2", 14));
}

TEST(Decoding, AnAddressFieldGivesOneCallPerAddress) {
    Shown s;
    s.text = "To: Ann <ann@example.com>, bob@example.com, \"C D\" <cd@example.com>\nSubject: s\n\nbody\n";
    ASSERT_EQ(decode(s), 0);
    std::vector<std::string> to;
    for (const std::string &c : s.calls)
        if (c.find("example.com") != std::string::npos) to.push_back(c);
    EXPECT_EQ(to, (std::vector<std::string>{"header [To] [Ann <ann@example.com>] [ann@example.com] 1",
                                            "header [] [bob@example.com] [bob@example.com] 1",
                                            "header [] [C D <cd@example.com>] [cd@example.com] 0"}))
        << testing::PrintToString(s.calls);
}

TEST(Decoding, AFailingOutputEndsTheDecodingWithItsStatus) {
    Shown s;
    s.text = "Subject: x\n\nfirst\nsecond\n";
    s.fail_on_line = 40;
    EXPECT_EQ(decode(s), 40);
}

TEST(Decoding, AQuotedPrintableTextPartIsDecodedIntoLines) {
    Shown s;
    s.text = "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
             "caf=C3=A9 soft=\n break\nsecond=3D\n";
    ASSERT_EQ(decode(s), 0);
    EXPECT_EQ(s.bodies[1], "caf\xC3\xA9 soft break\nsecond=\n");
}

// Trimming reads the site's option file before the store's own; a header
// trimmed to nothing still gives one call, with everything empty.
TEST(Decoding, TrimmedHeadersFollowTheSitesOptionFileFirst) {
    struct Case {
        const char *site, *own;
        std::vector<std::string> headers;
    } cases[] = {{"DEFAULTS: MAXIMUM=0\n", "DEFAULTS: MAXIMUM=0\nSubject:\n", {"header [] [] [] 0"}},
                 {nullptr, "DEFAULTS: MAXIMUM=0\nSubject:\n", {"header [Subject] [kept] [] 0"}}};
    for (const Case &c : cases) {
        pid_t child = fork();  // the options are read once per process
        ASSERT_GE(child, 0);
        if (child == 0) {
            StoreInstallation store;
            if (c.site != nullptr) store.inst.write_table("mailcrib_site_cgi_headers.opt", c.site);
            store.inst.write_table("mailcrib_cgi_headers.opt", c.own);
            Shown s;
            s.text = "Subject: kept\nX-Gone: x\nMIME-Version: 1.0\nContent-Type: text/plain\n\nbody\n";
            if (MAILCRIB_message_decode(&s, 1, 0, next_line, start_part, header, line, block) != 0) _exit(2);
            std::vector<std::string> headers;
            for (const std::string &call : s.calls)
                if (call.rfind("header", 0) == 0) headers.push_back(call);
            if (headers != c.headers) {
                fprintf(stderr, "%s\n", testing::PrintToString(headers).c_str());
                _exit(1);
            }
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (c.site ? "site file" : "own file");
    }
}

// ---- the same messages as GMime and Python's email read them ----

std::string sha256_hex(const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}

std::string base64_decoded(const std::string &encoded) {
    std::string clean;
    for (char c : encoded)
        if (!isspace(static_cast<unsigned char>(c))) clean += c;
    std::string out(clean.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(clean.data()), static_cast<int>(clean.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    while (!clean.empty() && clean.back() == '=' && !out.empty()) clean.pop_back(), out.pop_back();
    return out;
}

const char *const kOracleMessages[] = {
    "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=A\n\npreamble\n--A\nContent-Type: text/plain\n\n"
    "hi\n.dot\n--A\nContent-Type: message/rfc822\n\nSubject: in\nMIME-Version: 1.0\n"
    "Content-Type: multipart/alternative; boundary=B\n\n--B\nContent-Type: text/plain\n\nx\n--B\n"
    "Content-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n<b>caf=C3=A9</b> long=\n line\n--B--\n"
    "--A\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n"
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\nMDEyMzQ1Njc4OTo7PD0+Pw==\n--A--\n",
    "MIME-Version: 1.0\nContent-Type: multipart/related; boundary=\"r r\"\n\n--r r\n"
    "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain; charset=utf-8\n\none\n\n"
    "three\n--m\nContent-Type: image/gif\nContent-Transfer-Encoding: base64\n\nR0lGODlhAQABAAAAACw=\n--m--\n"
    "--r r\nContent-Type: text/enriched\n\n<bold>e</bold>\n--r r--\n",
    "MIME-Version: 1.0\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
    "a=3Db\nsoft=\nbreak\n",
};

struct OraclePart {
    int depth;
    std::string index, type, hash;
};

std::vector<OraclePart> oracle_parts(const std::string &command, const std::string &file) {
    int status = -1;
    const std::string out = run_command(command + " " + shell_quote(file) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<OraclePart> parts;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        if (l.empty() || l[0] == '#') continue;
        std::istringstream f(l);
        OraclePart p;
        std::string params;
        f >> p.depth >> p.index >> p.type >> params >> p.hash;
        parts.push_back(p);
    }
    return parts;
}

// Part numbers, kinds, levels and indexes against each reader's tree;
// text leaves by their hash, decoded leaves by the decoded content.
TEST(Decoding, PartsMatchWhatGmimeAndPythonRead) {
    const std::string gmime = std::string(VORL_BINARY_DIR) + "/tests/peers/gmime_parts";
    if (!std::filesystem::exists(gmime)) GTEST_SKIP() << "gmime_parts is not built (ninja gmime_parts)";
    TempDir dir;
    const std::string python = "/usr/bin/python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/peers/python_parts.py");
    int n = 0;
    const std::vector<std::string> readers = {shell_quote(gmime), python};
    for (const char *message : kOracleMessages) {
        const std::string file = dir.write("m" + std::to_string(n++) + ".eml", message);
        Shown s;
        s.text = message;
        ASSERT_EQ(decode(s), 0);
        const std::vector<std::string> ours = parts_of(s);
        for (const std::string &reader : readers) {
            const auto theirs = oracle_parts(reader, file);
            ASSERT_EQ(ours.size(), theirs.size()) << reader << "\n" << testing::PrintToString(ours);
            for (size_t i = 0; i < theirs.size(); ++i) {
                const OraclePart &p = theirs[i];
                const std::string last = p.index.substr(p.index.rfind('.') + 1);
                const bool container = p.hash == "-";
                std::istringstream ourline(ours[i]);
                std::string word, type;
                int32_t number = 0, kind = -1, level = 0, index = 0;
                ourline >> word >> number >> type >> word >> kind >> word >> level >> word >> index;
                for (char &c : type) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                EXPECT_EQ(number, static_cast<int32_t>(i + 1));
                EXPECT_EQ(type, p.type) << reader << " " << p.index;
                EXPECT_EQ(level, p.depth + 1) << reader << " " << p.index;
                EXPECT_EQ(std::to_string(index), last) << reader << " " << p.index;
                EXPECT_EQ(kind == MAILCRIB_PART_CONTAINER, container) << reader << " " << p.index;
                if (kind == MAILCRIB_PART_LINES) {
                    std::string text = s.bodies[number];  // the readers' rule: a last line ends in LF
                    if (!text.empty() && text.back() != '\n') text += '\n';
                    EXPECT_EQ(sha256_hex(text), p.hash) << reader << " " << p.index << " [" << text << "]";
                } else if (kind == MAILCRIB_PART_BLOCKS) {
                    const std::string encoded = run_command(python + " --payload " + p.index + " " + shell_quote(file));
                    EXPECT_EQ(s.bodies[number], base64_decoded(encoded)) << p.index;
                }
            }
        }
    }
}

}  // namespace
}  // namespace vorl::test
