// send_test.cc - whole messages submitted in one call on site-a: the item
// list's cases, the sender and recipients the envelope records, the header
// the message gets, and the content from files and routines.  Each queued
// file is read by tools/msgfile_reader.py and Python's email package.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/queued_text.h"
#include "e2e/road_kit.h"
#include "support/testkit.h"
#include "vorl/api/lifecycle.h"
#include "vorl/api/send.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

namespace {

using vorl::test::Facts;
using vorl::test::QueuedFile;

constexpr char kLocal[] = "postmaster@site-a.example";
// The site refuses this recipient: alone it gives VORL__ALLADDRBAD, while beside kLocal the call
// still succeeds and queues one file.
constexpr char kUnknown[] = "nosuch@site-a.example";

// An item list under construction; strings and integers it points at stay
// in place while it lives.
class Items {
  public:
    // The string is held through a unique_ptr, so growing the vector moves the pointer and not the
    // text, even for a short string stored inside its own object. data() has to come after
    // reserve(), which may move the text to a new buffer. The length stays that of the value, not
    // of the reserved room.
    Items &text(int32_t code, const std::string &value) {
        strings_.push_back(std::make_unique<std::string>(value));
        std::string &s = *strings_.back();
        s.reserve(260);  // a result text may be written back into an address item
        return add(code, s.data(), static_cast<int32_t>(s.size()));
    }
    Items &number(int32_t code, int32_t value) {
        numbers_.push_back(std::make_unique<int32_t>(value));
        return add(code, numbers_.back().get(), 4);
    }
    Items &routine(int32_t code, void *routine) { return add(code, routine, 1); }
    Items &flag(int32_t code) { return add(code, nullptr, 0); }
    Items &add(int32_t code, void *address, int32_t length) {
        list_.push_back({code, address, 0, length});
        return *this;
    }
    // Closes the list with a code 0 item unless it already ends in one, so calling it again adds
    // nothing. The pointer is into the vector: adding items afterwards may move the records and
    // leave it dangling, so a list is finished before its address goes to VORL_send or into
    // another list.
    item_list_record *list() {
        if (list_.empty() || list_.back().item_code != 0) list_.push_back({0, nullptr, 0, 0});
        return list_.data();
    }
    // Gives access to a record after the call, because VORL_send writes result texts and lengths
    // back into the list. The index counts each item added, flags and numbers included.
    item_list_record &operator[](size_t i) { return list_[i]; }

  private:
    std::vector<item_list_record> list_;
    std::vector<std::unique_ptr<std::string>> strings_;
    std::vector<std::unique_ptr<int32_t>> numbers_;
};

// Each test starts on a newly laid site-a with the library initialized, submits through VORL_send,
// and then looks at what stands in the queue directory. The take functions empty the queue as they
// read it, so one test can send several times and count each result from zero.
class ApiSend : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        std::filesystem::remove(inst_.table() + "/vorl.filter");
        unsetenv("VORL_CHANNEL");
        // The site must be laid and VORL_CHANNEL cleared before this call, so that initialization
        // meets the test's own installation and not a setting inherited from the shell.
        ASSERT_EQ(VORL_initialize(0), VORL__OK);
        os_environment.queue_cache_mode = 1;
    }
    void TearDown() override { VORL_done(); }

    // The queue takes files from any user (this installation has no
    // product account of its own); a first message makes its directories.
    void open_queue_to_all() {
        Items first;
        first.text(VORL_TO, kLocal);
        ASSERT_EQ(VORL_send(first.list()), VORL__OK);
        ASSERT_EQ(take_queued().size(), 1u);
        // The iterator visits what lies below the root but not the root itself, which is why the
        // root gets its permissions in a separate step. Directories made after this loop are not
        // covered.
        for (const auto &e : std::filesystem::recursive_directory_iterator(inst_.root()))
            if (e.is_directory()) std::filesystem::permissions(e.path(), std::filesystem::perms::all);
        std::filesystem::permissions(inst_.root(), std::filesystem::perms::all);
    }

    // The files queued, each removed once read.
    std::vector<QueuedFile> take_queued() {
        std::vector<QueuedFile> files = vorl::test::queued_files(inst_.queue());
        for (const QueuedFile &f : files) std::filesystem::remove(f.path);
        return files;
    }
    // The one queued file as the email package reads it, and its envelope.
    Facts take_one(QueuedFile *envelope = nullptr) {
        std::vector<QueuedFile> files = vorl::test::queued_files(inst_.queue());
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1) return {};
        Facts f = vorl::test::read_queued({files[0].path})[0];
        if (envelope != nullptr) *envelope = files[0];
        // The file goes last, since read_queued works from its path. A copy of the envelope stays
        // with the caller, though its path then names a removed file.
        std::filesystem::remove(files[0].path);
        return f;
    }
    // Walks header.0, header.1 and so on until a number is missing, comparing names without regard
    // to case. Repeated fields are joined with "|": two Comments fields "one" and "two" give
    // "one|two". An equality check on the result therefore also shows that the field occurs just
    // once.
    std::string header(const Facts &f, const std::string &name) {
        std::string out = "<none>";
        for (int i = 0; f.count("header." + std::to_string(i) + ".name"); ++i)
            if (strcasecmp(f.at("header." + std::to_string(i) + ".name").c_str(), name.c_str()) == 0)
                out = out == "<none>" ? f.at("header." + std::to_string(i) + ".value")
                                      : out + "|" + f.at("header." + std::to_string(i) + ".value");
        return out;
    }

    vorl::test::Installation inst_;
    vorl::test::TempDir files_;
};

TEST_F(ApiSend, ItemListCases) {
    struct Case {
        const char *name;
        std::function<void(Items &)> build;
        int32_t status;
        size_t queued;
    };
    // Static, so that the lambda in the table can name it without a capture, and so that the
    // records outlive the call that follows the link to them.
    static Items chained;
    chained.text(VORL_TO, kLocal);
    // Neighbouring rows pin down the order of the checks. Code 139 is refused with
    // VORL__BADITEMCODE, yet passes unnoticed behind a code 0. A null integer of 3 bytes reports
    // its size, not its address, so the size is checked first. Two refused recipients give
    // VORL__ALLADDRBAD, but with VORL_BAD_ADDR_IGNORE they are dropped and the list counts as
    // having no addresses.
    const Case cases[] = {
        {"empty list", [](Items &) {}, VORL__NOADDRESSES, 0},
        {"code 0 mid-list ends it", [](Items &i) { i.text(VORL_TO, kLocal).flag(0).flag(139); }, VORL__OK, 1},
        {"code 139", [](Items &i) { i.text(VORL_TO, kLocal).flag(139); }, VORL__BADITEMCODE, 0},
        {"codes 59 to 62 change nothing",
         [](Items &i) { i.flag(59).flag(60).flag(61).flag(62).text(VORL_TO, kLocal); }, VORL__OK, 1},
        {"a 253-character recipient", [](Items &i) { i.text(VORL_TO, std::string(253, 'a')); }, VORL__STRTRUERR, 0},
        {"an attribute before a start item",
         [](Items &i) { i.text(VORL_TO, kLocal).text(VORL_FAX_TN, "123"); }, VORL__MISGNSTART, 0},
        {"an integer of 3 bytes", [](Items &i) { i.text(VORL_TO, kLocal).add(VORL_DEBUG, nullptr, 3); },
         VORL__BADITEMSIZE, 0},
        {"a null integer", [](Items &i) { i.text(VORL_TO, kLocal).add(VORL_DEBUG, nullptr, 4); }, VORL__BADITEMADDR,
         0},
        {"a null string with a length", [](Items &i) { i.add(VORL_TO, nullptr, 5); }, VORL__BADITEMADDR, 0},
        {"a null file name", [](Items &i) { i.text(VORL_TO, kLocal).add(VORL_BODY_FILE, nullptr, 5); },
         VORL__BADITEMADDR, 0},
        {"a chained list", [](Items &i) { i.add(VORL_ITEM_LIST, chained.list(), 0); }, VORL__OK, 1},
        {"one of two refused", [](Items &i) { i.text(VORL_TO, kLocal).text(VORL_TO, kUnknown); }, VORL__OK, 1},
        {"both refused", [](Items &i) { i.text(VORL_TO, kUnknown).text(VORL_CC, kUnknown); }, VORL__ALLADDRBAD, 0},
        {"both refused, ignored",
         [](Items &i) { i.flag(VORL_BAD_ADDR_IGNORE).text(VORL_TO, kUnknown).text(VORL_CC, kUnknown); },
         VORL__NOADDRESSES, 0},
        {"a subaddress without a sender",
         [](Items &i) { i.flag(VORL_CHANNEL_PROGRAM).text(VORL_SUBADDRESS, "x").text(VORL_TO, kLocal); },
         VORL__INCOMPITMS, 0},
        // Until the directory rendering is built a fax address is empty,
        // and refused like any bad address.
        {"a fax recipient alone",
         [](Items &i) { i.flag(VORL_FAX_START).text(VORL_FAX_TN, "123").text(VORL_FAX_DOMAIN, "fax.example"); },
         VORL__ALLADDRBAD, 0},
        {"a source channel of 33", [](Items &i) { i.text(VORL_SOURCE_CHANNEL, std::string(33, 'c')).text(VORL_TO, kLocal); },
         VORL__STRTRUERR, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The flag lives in the process-wide environment, so it is put back before each row and no
        // row depends on what an earlier call left there.
        os_environment.jacket_access = FALSE;
        Items items;
        c.build(items);
        const int32_t status = VORL_send(items.list());
        EXPECT_EQ(status, c.status) << VORLerrorToText(status);
        // Taking the files also clears the queue for the next row, so it runs for rows that expect
        // 0 as well.
        EXPECT_EQ(take_queued().size(), c.queued);
    }
}

// A list that leads back to itself ends with a status, not a loop.
TEST_F(ApiSend, ChainedListBackToItselfIsRefused) {
    Items a, b;
    // The link is added with a null address because the other list does not exist yet. It becomes
    // item 1 here, after the VORL_CC item at index 0, and is filled in below.
    b.text(VORL_CC, kLocal).add(VORL_ITEM_LIST, nullptr, 0);
    a.text(VORL_TO, kLocal).add(VORL_ITEM_LIST, b.list(), 0);
    item_list_record *first = a.list();
    // Closes the ring: the first list leads to the second, whose item 1 now leads back to the
    // first. Both lists already have their end item, so no record moves after the addresses are
    // taken.
    b[1].item_address = first;
    EXPECT_EQ(VORL_send(first), VORL__BADITEMADDR);
    EXPECT_TRUE(take_queued().empty());
}

TEST_F(ApiSend, EnvelopeRecordsSenderNotifyAndResults) {
    Items items;
    // Each VORL_NOTIFY stands before the recipient it applies to. The positions matter below:
    // counting from 0 with the flag, sender and notify items included, "bin" is item 7 and the
    // unknown address is item 8.
    items.flag(VORL_RETURN_RESULTS)
        .text(VORL_ENV_FROM, "<joe>")
        .number(VORL_NOTIFY, 64 | 4)
        .text(VORL_TO, "root@site-a.example")
        .number(VORL_NOTIFY, 0)
        .text(VORL_CC, "daemon@site-a.example")
        .number(VORL_NOTIFY, 3)
        .text(VORL_BCC, "bin")
        .text(VORL_TO, kUnknown);
    ASSERT_EQ(VORL_send(items.list()), VORL__OK);
    const std::vector<QueuedFile> files = take_queued();
    ASSERT_FALSE(files.empty());
    std::map<std::string, long> notify;
    // The recipients may be spread over more than one queued file, so their receipt values are
    // gathered by address before they are compared, while the return address must be the same in
    // each file.
    for (const QueuedFile &f : files) {
        EXPECT_EQ(f.return_address, "joe@site-a.example");
        for (const auto &r : f.recipients) notify[r.address] = r.delivery_receipt;
    }
    // The stored value is 256 plus what is kept of the request: 64 | 4 is stored as 256 + 64 =
    // 320, and a request of 0 as plain 256.
    EXPECT_EQ(notify["root@site-a.example"], 320);
    EXPECT_EQ(notify["daemon@site-a.example"], 256);
    // Integer division does the rounding: 257 / 4 is 64, and 64 * 4 is 256, so the request of 3
    // leaves no trace in the stored value.
    EXPECT_EQ(notify["bin@site-a.example"], 257 / 4 * 4) << "the file keeps no bit below 4";
    EXPECT_EQ(std::string(static_cast<char *>(items[7].item_address)), "address is okay: bin");
    // The result text has replaced the address in the item's own buffer, and the length is now
    // that of the text: 17 characters of "address is okay: " and 3 of "bin". The sign carries the
    // outcome, so a reader of a refused item has to negate the length to get the size of the text.
    EXPECT_EQ(items[7].item_length, 20);
    EXPECT_LT(items[8].item_length, 0) << "a refused address reports a negative length";
    EXPECT_EQ(std::string(static_cast<char *>(items[8].item_address)).size(),
              static_cast<size_t>(-items[8].item_length));

    Items empty_from;
    empty_from.text(VORL_ENV_FROM, "").text(VORL_TO, kLocal);
    ASSERT_EQ(VORL_send(empty_from.list()), VORL__OK);
    const std::vector<QueuedFile> second = take_queued();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0].return_address.empty() || second[0].return_address == "<>") << second[0].return_address;
}

// A prompt routine is given no caller context, so what it saw has to travel through a global.
char prompt_seen[300];

// Returning 0 means that no answer was given. For "?Your subject|the default?" the routine is
// shown the part before the bar, and the part after it becomes the Subject.
int32_t no_answer(const char *prompt, char *) {
    snprintf(prompt_seen, sizeof prompt_seen, "%s", prompt);
    return 0;
}

TEST_F(ApiSend, HeaderFromItemsAndExtraLines) {
    vstring me;
    os_my_username(&me);
    // A vstring carries its own length, so the text is built from body and length and does not
    // count on a NUL.
    const std::string sender = std::string(me.body, static_cast<size_t>(me.length)) + "@site-a.example";
    setenv("VORL_HEADER", "X-Extra-One: 1", 1);
    setenv("VORL_HEADER_1", "X-Extra-Two: 2", 1);
    // This line competes with the From item set below. The check on From expects the item's value
    // alone, and header() would show a second From field after a "|", so neither replacing nor
    // adding passes.
    setenv("VORL_HEADER_2", "From: forged@example.org", 1);
    Items items;
    items.text(VORL_TO, kLocal)
        .text(VORL_HDR_SUBJECT, "?Your subject|the default?")
        .routine(VORL_PROMPT_ROUTINE, reinterpret_cast<void *>(no_answer))
        .text(VORL_HDR_FROM, "Somebody Else <else@example.org>")
        .text(VORL_HDR_COMMENTS, "one\r\ntwo")
        .text(VORL_HDR_KEYWORDS, "k1\r\nBcc: y")
        .text(VORL_HDR_LINE, "X-Line: kept")
        .text(VORL_HDR_LINE, "Date: Mon, 1 Jan 2001 00:00:00 +0000")
        .text(VORL_HDR_LINE, "Sender: nobody@example.org")
        .flag(VORL_USER_HEADERS);
    // The status is kept and checked only after the three variables are unset. An ASSERT that
    // failed before that would leave the test at once and let the extra header lines leak into
    // later tests in the same process.
    const int32_t status = VORL_send(items.list());
    unsetenv("VORL_HEADER");
    unsetenv("VORL_HEADER_1");
    unsetenv("VORL_HEADER_2");
    ASSERT_EQ(status, VORL__OK) << VORLerrorToText(status);
    const Facts f = take_one();
    EXPECT_EQ(header(f, "Subject"), "the default");
    EXPECT_EQ(std::string(prompt_seen), "Your subject");
    EXPECT_EQ(header(f, "From"), "Somebody Else <else@example.org>");
    EXPECT_EQ(header(f, "Sender"), sender) << "a different From gets the sender";
    // Comments may hold several lines and become one field for each, while Keywords and Subject
    // are single-line values. In those the "\r\nBcc: y" must stay inside the value, or a caller's
    // text could add a header field of its own.
    EXPECT_EQ(header(f, "Comments"), "one|two");
    EXPECT_EQ(header(f, "Bcc"), "<none>") << "a single-line value never opens a field";
    EXPECT_EQ(header(f, "X-Line"), "kept");
    EXPECT_EQ(header(f, "X-Extra-One"), "1");
    EXPECT_EQ(header(f, "X-Extra-Two"), "2");
    EXPECT_EQ(header(f, "MIME-Version"), "1.0");
    EXPECT_EQ(header(f, "Date").find("2001"), std::string::npos) << "the extra line's Date is dropped";
    EXPECT_EQ(header(f, "Resent-Date"), "<none>");
    const std::string id = header(f, "Message-ID");
    EXPECT_EQ(id.front(), '<');
    EXPECT_NE(id.find("@site-a.example>"), std::string::npos) << id;
}

TEST_F(ApiSend, FromEqualToTheSenderGetsNoSender) {
    vstring me;
    os_my_username(&me);
    const std::string sender = std::string(me.body, static_cast<size_t>(me.length)) + "@site-a.example";
    Items items;
    // The address is the sender's own, here with a display name in front, so the comparison that
    // decides on a Sender field has to look at the address and not at the whole text.
    items.text(VORL_TO, kLocal).text(VORL_HDR_FROM, "Me <" + sender + ">").text(VORL_HDR_SUBJECT, "hello\r\nBcc: y");
    ASSERT_EQ(VORL_send(items.list()), VORL__OK);
    const Facts f = take_one();
    // CR and LF each turn into one blank, hence the two blanks after "hello".
    EXPECT_EQ(header(f, "Subject"), "hello  Bcc: y") << "a line break in a value is a blank";
    EXPECT_EQ(header(f, "Bcc"), "<none>");
    EXPECT_EQ(header(f, "Sender"), "<none>");
    EXPECT_NE(header(f, "From").find(sender), std::string::npos) << header(f, "From");
}

// Content routines: the lines, a length beyond the buffer held to it, and
// a failing read that abandons the whole message.
struct RoutineScript {
    std::vector<std::pair<int32_t, std::string>> steps;  // status, data (length -1: report 70000)
    size_t at = 0;
};
// Global because a content routine receives a buffer and a length but no context. Assigning a new
// script also sets its position back to 0, which each further send needs.
RoutineScript script;

// On entry *length holds the room in the buffer, on return the length of the line. "<huge>" fills
// just the room that is there but reports 70000, so the caller is tried with a false length
// without memory being overrun. "<negative>" reports -1. Other data must fit the buffer, as it is
// copied without a check.
int32_t scripted(char *buffer, int32_t *length) {
    if (script.at >= script.steps.size()) return VORL__EOF;
    const auto &[status, data] = script.steps[script.at++];
    if (data == "<huge>") {
        memset(buffer, 'h', static_cast<size_t>(*length));
        *length = 70000;
        return status;
    }
    memcpy(buffer, data.data(), data.size());
    *length = data == "<negative>" ? -1 : static_cast<int32_t>(data.size());
    return status;
}

TEST_F(ApiSend, RoutineSources) {
    script = {{{VORL__OK, "line one\n"}, {VORL__OK, "<huge>"}, {VORL__OK, "<negative>"}, {VORL__OK, "last\r\n"}}, 0};
    Items items;
    items.text(VORL_TO, kLocal).routine(VORL_BODY_ROUTINE, reinterpret_cast<void *>(scripted));
    ASSERT_EQ(VORL_send(items.list()), VORL__OK);
    std::string body = take_one().at("body");
    // A quoted-printable soft break is "=" at the end of a line. Removing these joins the long run
    // of "h" again, so that it can be compared as one line.
    for (size_t soft; (soft = body.find("=\n")) != std::string::npos;) body.erase(soft, 2);  // long lines go as QP
    // The line reported as 70000 is held to 8190 characters, the negative length counts as an
    // empty line, and the CR LF that ended "last" is not part of the content.
    EXPECT_EQ(body, "line one\n" + std::string(8190, 'h') + "\n\nlast");

    // The first line is delivered well before the second read fails, so an empty queue shows that
    // content already accepted is discarded too.
    script = {{{VORL__OK, "line one\n"}, {VORL__NO, ""}}, 0};
    ASSERT_EQ(VORL_send(items.list()), VORL__ERRPROCINP);
    EXPECT_TRUE(take_queued().empty()) << "a failed source queues nothing";
}

TEST_F(ApiSend, DotModes) {
    // In mode 2 a lone "." ends the body, so "after" never gets in, and other lines lose one
    // leading dot: "..two" becomes ".two" and ".x" becomes "x". Mode 1, tried below, ends at the
    // lone "." as well but leaves "..two" as it is.
    script = {{{VORL__OK, "..two"}, {VORL__OK, ".x"}, {VORL__OK, "."}, {VORL__OK, "after"}}, 0};
    Items items;
    items.text(VORL_TO, kLocal).number(VORL_DOT_MODE, 2).routine(VORL_BODY_ROUTINE, reinterpret_cast<void *>(scripted));
    ASSERT_EQ(VORL_send(items.list()), VORL__OK);
    EXPECT_EQ(take_one().at("body"), ".two\nx");
    script = {{{VORL__OK, "..two"}, {VORL__OK, "."}, {VORL__OK, "after"}}, 0};
    Items one;
    one.text(VORL_TO, kLocal).number(VORL_DOT_MODE, 1).routine(VORL_BODY_ROUTINE, reinterpret_cast<void *>(scripted));
    ASSERT_EQ(VORL_send(one.list()), VORL__OK);
    EXPECT_EQ(take_one().at("body"), "..two");
}

TEST_F(ApiSend, UnopenableBodyFileQueuesNothing) {
    Items items;
    items.text(VORL_TO, kLocal).text(VORL_BODY_FILE, files_.path() + "/missing.txt");
    EXPECT_EQ(VORL_send(items.list()), VORL__ERRPROCINP);
    EXPECT_TRUE(take_queued().empty());
}

}  // namespace

namespace {

// Runs send in a child whose real user is vorlother (the effective user
// root when setuid_root, as a set-id program starts); the child's status.
int32_t send_as_other(const std::function<int32_t()> &send, bool setuid_root) {
    const struct passwd *other = getpwnam("vorlother");
    if (other == nullptr) return -1;
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The order matters: the supplementary groups and the group id have to be changed while
        // the process is still root, because after setresuid without setuid_root it no longer may.
        // Emptying the group list also keeps root's own groups from granting the child access.
        if (setgroups(0, nullptr) != 0 || setgid(other->pw_gid) != 0 ||
            setresuid(other->pw_uid, setuid_root ? 0 : other->pw_uid, setuid_root ? 0 : other->pw_uid) != 0)
            _exit(90);
        const int32_t status = send();
        // _exit ends the child without running the test framework's cleanup or flushing output
        // buffers copied from the parent.
        _exit(write(fds[1], &status, sizeof status) == sizeof status ? 0 : 91);
    }
    // The parent must close its own writing end first. Otherwise the read below would never see
    // end of file if the child died without writing, and would wait forever.
    close(fds[1]);
    int32_t status = -1;
    if (read(fds[0], &status, sizeof status) != sizeof status) status = -1;
    close(fds[0]);
    int exit_status = 0;
    waitpid(pid, &exit_status, 0);
    return status;
}

// Changing groups and user ids needs root, and both the account and the group must exist on the
// machine.
bool other_accounts() { return geteuid() == 0 && getpwnam("vorlother") != nullptr && getgrnam("vorl_world") != nullptr; }

}  // namespace

// Sending for another user needs world privilege or, with the world check,
// a listing in the group vorl_world.
TEST_F(ApiSend, AnotherUserNeedsTheWorldGroup) {
    VORL_REQUIRE_PEER(other_accounts(), "root, the account vorlother and the group vorl_world");
    open_queue_to_all();
    Items items;
    items.text(VORL_USER, "daemon").text(VORL_TO, kLocal);
    // Here the real, effective and saved user are all vorlother and no world check is asked for,
    // so naming "daemon" as the user is refused.
    EXPECT_EQ(send_as_other([&] { return VORL_send(items.list()); }, false), VORL__INSUFPRIV);
    EXPECT_TRUE(take_queued().empty());
    Items checked;
    checked.flag(VORL_CHECK_WORLD).text(VORL_USER, "daemon").text(VORL_TO, kLocal);
    // This time the effective user is root, as in a set-id program, and VORL_CHECK_WORLD asks for
    // the group listing of the real user to decide.
    const int32_t status = send_as_other([&] { return VORL_send(checked.list()); }, true);
    EXPECT_EQ(status, VORL__OK) << VORLerrorToText(status);
    const std::vector<QueuedFile> files = take_queued();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].return_address, "daemon@site-a.example");
}

namespace {

// The lines and the position are shared with header_source, which gets no context argument.
// Whoever sends with that routine sets header_at to 0 first, or it reports end of file where the
// previous send stopped.
std::vector<std::string> header_lines;
size_t header_at = 0;

int32_t header_source(char *buffer, int32_t *length) {
    if (header_at >= header_lines.size()) return VORL__EOF;
    const std::string &line = header_lines[header_at++];
    memcpy(buffer, line.data(), line.size());
    *length = static_cast<int32_t>(line.size());
    return VORL__OK;
}

}  // namespace

// Recipients from the header: the Resent fields when there are any, the
// refused ones' texts in the caller's buffer within its size.
TEST_F(ApiSend, HeaderRecipients) {
    // The Resent fields win over To, so root is no recipient although the To field stays in the
    // message. Of the Resent addresses just daemon is good: nosuch is refused, and "<<<" does not
    // parse. The empty line ends the header.
    header_lines = {"To: root@site-a.example", "Resent-To: daemon@site-a.example, nosuch@site-a.example",
                    "Resent-Cc: <<<", "Subject: resent", "", "the body"};
    for (const int size : {200, 12}) {
        SCOPED_TRACE(size);
        header_at = 0;
        // The 8 bytes beyond the stated size are filled with "x" and are real memory, so a write
        // past the end shows up as a changed byte at buffer[size].
        std::vector<char> buffer(static_cast<size_t>(size) + 8, 'x');
        Items items;
        items.add(VORL_HEADER_ADDRESSES, buffer.data(), size)
            .routine(VORL_MESSAGE_ROUTINE, reinterpret_cast<void *>(header_source));
        const int32_t status = VORL_send(items.list());
        ASSERT_EQ(status, VORL__OK) << VORLerrorToText(status);
        QueuedFile envelope;
        const Facts f = take_one(&envelope);
        ASSERT_EQ(envelope.recipients.size(), 1u);
        EXPECT_EQ(envelope.recipients[0].address, "daemon@site-a.example");
        EXPECT_EQ(header(f, "To"), "root@site-a.example");
        EXPECT_EQ(header(f, "Subject"), "resent");
        EXPECT_EQ(f.at("body"), "the body");
        // The call replaces the item's length, at first the buffer's size, with the length of the
        // texts written, and puts a NUL behind them.
        const std::string texts(buffer.data(), static_cast<size_t>(items[0].item_length));
        EXPECT_EQ(buffer[static_cast<size_t>(items[0].item_length)], '\0');
        EXPECT_EQ(buffer[static_cast<size_t>(size)], 'x') << "nothing beyond the stated size";
        if (size == 200) {
            const std::vector<std::string> lines = vorl::test::split_on(texts, '\n');
            ASSERT_EQ(lines.size(), 2u) << texts;
            EXPECT_NE(lines[0].find("nosuch"), std::string::npos) << lines[0];
            EXPECT_EQ(lines[1].rfind("Invalid syntax: ", 0), 0u) << lines[1];
        } else {
            // A text that does not fit is left out whole rather than cut: "Invalid syntax: " alone
            // is 16 characters, more than the 12 given, so the length is 0 and the NUL stands at
            // the start.
            EXPECT_EQ(items[0].item_length, 0) << texts;
        }
    }
}

namespace {

// Each part of a queued message as Python's email package decodes it: per
// part its type, NAME and filename parameters, transfer encoding and the
// SHA-256 of the decoded payload; and the boundary.
constexpr char kPartsScript[] = R"PY(
import email, email.policy, hashlib, sys
sys.path.insert(0, sys.argv[1] + "/tools")
import msgfile_reader as mr
raw = mr.split_lines(open(sys.argv[2], "rb").read())
env, pos = mr.read_envelope(raw, 0)
recipients, boundary_line, pos = mr.read_recipients(raw, pos, env)
boundary, form = mr.boundary_of(boundary_line)
section, pos = mr.read_text(raw, pos, boundary, form == "legacy")
text = b"".join(line + b"\n" for line, _ in section)
msg = email.message_from_bytes(text, policy=email.policy.compat32)
for part in msg.walk():
    if part.defects:
        raise SystemExit("defects: %s" % part.defects)
print("boundary\t%s" % (msg.get_boundary() or ""))
open(sys.argv[3], "wb").write(text)
for n, p in enumerate(msg.get_payload() if msg.is_multipart() else [msg]):
    data = p.get_payload(decode=True) or b""
    print("%d\t%s\t%s\t%s\t%s\t%s" % (n, p.get_content_type(), p.get_param("name") or "-",
          p.get_param("filename", header="content-disposition") or "-",
          (p.get("content-transfer-encoding") or "-").lower(), hashlib.sha256(data).hexdigest()))
)PY";

// sha256sum prints the digest, blanks and the file name, so the text up to the first blank is the
// digest.
std::string sha256_of(const std::string &path) {
    int status = -1;
    std::string out = vorl::test::run_command("sha256sum " + vorl::test::shell_quote(path), &status);
    return out.substr(0, out.find(' '));
}

}  // namespace

// A header file and two body files make a multipart/mixed message whose
// parts both readers decode to the files' bytes.
TEST_F(ApiSend, MultipartFromFiles) {
    std::string binary;
    // 7919 is odd, so 256 steps in a row run through each byte value once, starting 0, 239, 222.
    // The 5000 bytes therefore hold NUL, CR, LF and bytes above 127, which a transfer that altered
    // line ends or dropped the high bit would damage.
    for (int i = 0; i < 5000; ++i) binary += static_cast<char>((i * 7919) % 256);
    const std::string header = files_.write("head.txt", "Subject: two files\nDate: Mon, 1 Jan 2001 00:00:00 +0000\nX-From-File: yes\n");
    const std::string text = files_.write("notes.txt", "first line\n.dot line\nlast line\n");
    const std::string data = files_.write("blob.dat", binary);
    Items items;
    items.text(VORL_TO, kLocal)
        .text(VORL_HEADER_FILE, header)
        .text(VORL_ATTACHMENT_NAME, "")
        .text(VORL_BODY_FILE, text)
        .flag(VORL_MODE_BLOCK)
        .text(VORL_BODY_FILE, data);
    const int32_t status = VORL_send(items.list());
    ASSERT_EQ(status, VORL__OK) << VORLerrorToText(status);
    // The files are read without being removed, because the Python script opens the queued file by
    // its path. The script also writes the bare message text to message.eml, which the checks
    // further down and the second reader use.
    std::vector<QueuedFile> files = vorl::test::queued_files(inst_.queue());
    ASSERT_EQ(files.size(), 1u);
    const std::string script = files_.write("parts.py", kPartsScript), message = files_.path() + "/message.eml";
    int exit_status = -1;
    const std::string out = vorl::test::run_command("/usr/bin/python3 " + vorl::test::shell_quote(script) + " " +
                                                        vorl::test::shell_quote(VORL_SOURCE_DIR) + " " +
                                                        vorl::test::shell_quote(files[0].path) + " " +
                                                        vorl::test::shell_quote(message) + " 2>&1",
                                                    &exit_status);
    ASSERT_EQ(exit_status, 0) << out;
    const std::vector<std::string> lines = vorl::test::split_on(out, '\n');
    ASSERT_GE(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0].rfind("boundary\tBoundary_(ID_", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "0\ttext/plain\tnotes.txt\tnotes.txt\tquoted-printable\t" + sha256_of(text)) << out;
    EXPECT_EQ(lines[2], "1\tapplication/octet-stream\tblob.dat\tblob.dat\tbase64\t" + sha256_of(data)) << out;
    const std::string queued = vorl::test::read_file(message);
    // "boundary" and the tab are 9 characters, so the rest of the line is the boundary itself.
    const std::string marker = lines[0].substr(9);
    EXPECT_NE(queued.find("\n\n--" + marker + "\n"), std::string::npos) << "each part after an empty line";
    EXPECT_NE(queued.find("\n--" + marker + "--\n"), std::string::npos) << "the closing line";
    EXPECT_NE(queued.find("\nResent-date: "), std::string::npos) << "the file's Date stays, the new one is Resent-Date";
    EXPECT_NE(queued.find("\nX-From-File: yes\n"), std::string::npos);

    // The second reader comes last, so the checks with Python have already run when its program is
    // looked for.
    const std::string gmime = std::string(VORL_BINARY_DIR) + "/tests/peers/gmime_parts";
    VORL_REQUIRE_PEER(std::filesystem::exists(gmime), "gmime_parts (tests/peers)");
    const std::string tree = vorl::test::run_command(gmime + " " + vorl::test::shell_quote(message) + " 2>&1");
    const std::vector<std::string> rows = vorl::test::split_on(tree, '\n');
    ASSERT_GE(rows.size(), 4u) << tree;
    // Keeps the row up to its third blank. In "0 1 multipart/mixed" the search from index 2 finds
    // the blank at 3, and the one from 4 finds the blank after the type, so whatever follows the
    // type is not compared.
    EXPECT_EQ(rows[1].substr(0, rows[1].find(' ', rows[1].find(' ', 2) + 1)), "0 1 multipart/mixed") << tree;
    EXPECT_EQ(rows[2], "1 1.1 text/plain name=notes.txt " + sha256_of(text)) << tree;
    EXPECT_EQ(rows[3].rfind("1 1.2 application/octet-stream name=blob.dat ", 0), 0u) << tree;
}

// A set-id caller's files are opened as its real user: one it cannot read
// ends the call and nothing is queued, one it can read is sent.
TEST_F(ApiSend, CallerFilesAreOpenedAsTheRealUser) {
    VORL_REQUIRE_PEER(other_accounts(), "root, the account vorlother and the group vorl_world");
    open_queue_to_all();
    // The directory has to be open to vorlother, so that the mode of each file alone decides
    // whether it can be read.
    std::filesystem::permissions(files_.path(), std::filesystem::perms::all);
    const std::string secret = files_.write("secret.txt", "not for vorlother\n");
    const std::string open = files_.write("open.txt", "for anyone\n");
    // The file belongs to root and has mode 0600. The child's effective user is root and could
    // open it, so a refusal shows that the real user's rights were applied.
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(chmod(open.c_str(), 0644), 0);
    for (const std::string code : {"body", "message"}) {
        SCOPED_TRACE(code);
        Items items;
        items.text(VORL_TO, kLocal).text(code == "body" ? VORL_BODY_FILE : VORL_MESSAGE_FILE, secret);
        EXPECT_EQ(send_as_other([&] { return VORL_send(items.list()); }, true), VORL__ERRPROCINP);
        EXPECT_TRUE(take_queued().empty());
    }
    Items readable;
    readable.text(VORL_TO, kLocal).text(VORL_BODY_FILE, open);
    EXPECT_EQ(send_as_other([&] { return VORL_send(readable.list()); }, true), VORL__OK);
    EXPECT_EQ(take_one().at("body"), "for anyone");
}

// How a source's mode, encoding and type shape the message, read by
// Python's email package.
TEST_F(ApiSend, ContentModes) {
    // The third line has no colon and no empty line stands before it, so it ends the header and is
    // itself kept as the first line of the body.
    const std::string header_file = files_.write("head.txt", "Subject: from the file\nX-Two: 2\nthis line has no colon\nbody line\n");
    const std::string records = files_.write("rec.lst", "alpha\nbeta\n");
    const std::string inner = files_.write("inner.mime",
                                           "dropped preamble\n--inner\nContent-Type: text/plain\n\nhi\n--inner--\n");
    struct Case {
        const char *name;
        std::function<void(Items &)> build;
        std::function<void(const Facts &)> check;
    };
    const Case cases[] = {
        {"a header line without a colon opens the body",
         [&](Items &i) { i.text(VORL_MESSAGE_FILE, header_file); },
         [&](const Facts &f) {
             EXPECT_EQ(header(f, "Subject"), "from the file");
             EXPECT_EQ(header(f, "X-Two"), "2");
             EXPECT_EQ(f.at("body"), "this line has no colon\nbody line");
         }},
        {"RECORD-ATTRIBUTE with CR LF goes quoted-printable",
         [&](Items &i) { i.flag(VORL_MODE_RECORD_CRLF).text(VORL_BODY_FILE, records); },
         [&](const Facts &f) {
             EXPECT_EQ(header(f, "Content-Transfer-Encoding"), "QUOTED-PRINTABLE");
             // The body is seen still encoded: each record's CR LF is written as =0D=0A, and the
             // closing "=" is a soft break, so the end of the encoded line adds no line end to the
             // data.
             EXPECT_EQ(f.at("body"), "alpha=0D=0Abeta=0D=0A=");
         }},
        {"a routine named by its own name",
         [&](Items &i) {
             i.text(VORL_ATTACHMENT_NAME, "").routine(VORL_BODY_ROUTINE, reinterpret_cast<void *>(header_source));
         },
         [&](const Facts &f) {
             EXPECT_NE(header(f, "Content-Type").find("NAME=--internal-stream--"), std::string::npos)
                 << header(f, "Content-Type");
             EXPECT_EQ(f.at("body"), "routine line");
         }},
        {"a multipart body keeps its own boundary",
         [&](Items &i) { i.text(VORL_CONTENT_TYPE, "multipart/alternative").text(VORL_BODY_FILE, inner); },
         [&](const Facts &f) {
             EXPECT_EQ(f.at("content_type"), "multipart/alternative");
             EXPECT_EQ(f.at("boundary"), "inner");
             // The ASSERT leaves just this lambda, not the test, so the loop goes on to the next
             // case after a failure here.
             ASSERT_EQ(f.at("part.count"), "1");
             EXPECT_EQ(f.at("part.0.text"), "hi");
         }},
        {"no source: an empty body", [&](Items &) {}, [&](const Facts &f) { EXPECT_EQ(f.at("body"), ""); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set afresh for each case, since the case with a routine reads these globals to their
        // end.
        header_lines = {"routine line"};
        header_at = 0;
        Items items;
        items.text(VORL_TO, kLocal);
        c.build(items);
        const int32_t status = VORL_send(items.list());
        ASSERT_EQ(status, VORL__OK) << VORLerrorToText(status);
        c.check(take_one());
    }
}

namespace {

int lines_left = 0;

// Lines of 79 characters, lines_left of them.
int32_t line_source(char *buffer, int32_t *length) {
    if (lines_left-- <= 0) return VORL__EOF;
    memset(buffer, 'b', 79);
    *length = 79;
    return VORL__OK;
}

}  // namespace

// VORL_MAX_BYTES is a limit in the configuration's blocks (1024 bytes
// here): at 10240 bytes a message of 5 KiB goes whole and one of 20 KiB
// is sent in pieces of at most 10 blocks.
TEST_F(ApiSend, MaxBytesLimitsTheMessage) {
    for (const auto &[size, pieces] : {std::pair{5000, 1u}, std::pair{20000, 3u}}) {
        SCOPED_TRACE(size);
        // A line is 79 characters and its line end, 80 bytes: 5000 / 80 gives 62 lines or 4960
        // bytes, and 20000 / 80 gives 250 lines. The limit of 10240 bytes is 10 blocks. The larger
        // body alone takes more than 19.5 of them, which would leave two pieces less than half a
        // block for their headers, and three are expected.
        lines_left = size / 80;
        Items items;
        items.text(VORL_TO, kLocal).number(VORL_MAX_BYTES, 10240).routine(VORL_BODY_ROUTINE,
                                                                          reinterpret_cast<void *>(line_source));
        const int32_t result = VORL_send(items.list());
        EXPECT_EQ(result, VORL__OK) << VORLerrorToText(result);
        EXPECT_EQ(take_queued().size(), pieces);
    }
}

namespace {

// An answer that fills the whole result buffer and has no NUL.
int32_t unterminated_answer(const char *, char *result) {
    memset(result, 'a', 253);
    return 1;
}

}  // namespace

// A prompt's answer is read only up to the end of its buffer.
TEST_F(ApiSend, PromptAnswerWithoutNul) {
    Items items;
    items.text(VORL_TO, kLocal)
        .routine(VORL_PROMPT_ROUTINE, reinterpret_cast<void *>(unterminated_answer))
        .text(VORL_HDR_SUBJECT, "?Subject|unused?");
    ASSERT_EQ(VORL_send(items.list()), VORL__OK);
    // One character fewer than the routine wrote: the last of the 253 bytes is not taken as text.
    EXPECT_EQ(header(take_one(), "Subject"), std::string(252, 'a'));
}
