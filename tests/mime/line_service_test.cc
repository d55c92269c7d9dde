// line_service_test.cc - conversion services in the streaming converter,
// with real processes: the command tests/peers/line_service.py (variants
// chosen by its command text) and the routines of
// tests/plugins/line_service_routine.c, compiled into a shared image that
// the tailor names and loaded by the converter.  Each case runs a whole
// conversion the way the enqueue engine does (analysis, services put on
// the descriptions, envelope fields set after set-up, da_line_convert
// until 128 or more, da_line_end) and looks at the output and at the
// temporary directory, which must be empty after every conversion.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mime/analysis_kit.h"
#include "mime/line_kit.h"
#include "mime/walk_kit.h"
#include "os/fixed_paths.h"
#include "support/debug_capture.h"
#include "support/posix_mutexes.h"
#include "support/testkit.h"
#include "vorl/config/conversion_match.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/mime/line_convert.h"
#include "vorl/util/strings.h"

namespace {

const std::string peer = VORL_SOURCE_DIR "/tests/peers/line_service.py";

// One installation per process: its temporary directory receives the
// scratch directories, its tailor names the routine image.
const vorl::test::Installation &installation() {
    static const vorl::test::Installation *inst = [] {
        auto *made = new vorl::test::Installation;
        made->set_tailor("VORL_LINE_SERVICE_IMAGE", made->root() + "/line_service.so");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, made->tailor_file().c_str());
        return made;
    }();
    return *inst;
}

// The routine image, compiled once per process.
void build_image() {
    static const bool built = [] {
        const std::string cc = vorl::test::find_program("cc");
        if (cc.empty()) return false;
        int status = -1;
        vorl::test::run_command(cc + " -shared -fPIC -o " + installation().root() + "/line_service.so " +
                                    VORL_SOURCE_DIR "/tests/plugins/line_service_routine.c",
                                &status);
        return status == 0;
    }();
    ASSERT_TRUE(built) << "a C compiler (cc) is needed to build tests/plugins/line_service_routine.c";
}

void require_python() {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "/usr/bin/python3 runs the service command";
}

// What the temporary directory holds.
std::vector<std::string> scratch_entries() {
    std::vector<std::string> names;
    if (DIR *d = opendir(installation().tmp().c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

struct service {
    int entry;            // the description's position (0 the message)
    int32_t kind;         // 1 routine, 2 command
    std::string name;
    std::string command;  // for kind 2 the variant words after the script
};

std::string command_of(const std::string &variant) { return "/usr/bin/python3 " + peer + " " + variant + " 'SERVICE'"; }

vstringl *cell(const std::string &text, int32_t kind) {
    vstringl *c = nullptr;
    new_vstringl_cache(&c);
    c->link = c->prev = nullptr;
    c->index = reinterpret_cast<void *>(static_cast<intptr_t>(kind));
    initstring(&c->val, text.data(), static_cast<int32_t>(text.size()));
    return c;
}

void append(vstringl **list, vstringl *c) {
    while (*list) list = &(*list)->link;
    *list = c;
}

struct outcome {
    rp_replyval init = 0;
    rp_replyval last = 0;
    std::vector<rp_replyval> values;
    std::string output;
    int handovers = 0;
    bool handover_first = false;
    std::string caller_header; // as the caller wrote it after 96
};


struct run_settings {
    bool caller_header = false;
    std::string recipients = "a@example.org, b@example.org";
    std::string sender = "sender@example.org";
    int stop_after = 0; // calls before stopping early (0: to the end)
    int32_t format = da_format_mime;
    int32_t dbg = 0;
};

outcome convert(const std::string &message, const std::vector<service> &services, const run_settings &s = {}) {
    installation();
    analysis_kit::start_caches();
    outcome r;
    analysis_kit::analysis a(message);
    const std::vector<da_describe *> entries = a.all();
    for (const service &sv : services) {
        da_describe *d = entries.at(static_cast<size_t>(sv.entry));
        append(&d->new_service_names, cell(sv.name, 0));
        append(&d->new_service_commands, cell(sv.kind == 2 ? command_of(sv.command) : sv.command, sv.kind));
    }
    walk_kit::source src;
    src.text = message;
    he_line_buffer *header[HE_HEADER_SLOTS];
    he_line_buffer **header_ptr = line_kit::caller_header(s.caller_header, header, &src, walk_kit::read_line);
    vstring no_charset;
    no_charset.length = 0;
    auto ctx = std::make_unique<da_line_context>();
    r.init = da_line_init(ctx.get(), &src, nullptr, walk_kit::read_line, da_null_rewrite_header, mm_pumpvstring,
                          nullptr, header_ptr, a.first, a.first ? a.first->merge : nullptr, 0, 0, 0, 0, 0,
                          &no_charset, -1, false, da_message_keep, da_multipart_keep, 0, 7, 0, s.format, 0, 0,
                          s.dbg);
    initstring(&ctx->envelope_from, s.sender.data(), static_cast<int32_t>(s.sender.size()));
    biginitstring(&ctx->envelope_to_text, s.recipients.data(), static_cast<int32_t>(s.recipients.size()));
    if (r.init == 9) {
        const line_kit::driven d =
            line_kit::drive(ctx.get(), &src, walk_kit::read_line, mm_pumpvstring, header_ptr, s.stop_after);
        r.last = d.last;
        r.values = d.values;
        r.output = d.output;
        r.handovers = d.handovers;
        r.handover_first = d.handover_first;
        r.caller_header = d.caller_header;
    } else {
        da_line_end(ctx.get());
    }
    if (header_ptr) he_dispose_header(header);
    return r;
}

const std::string simple =
    "From: a@example.org\n"
    "Subject: one part\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "Content-service: old-label\n"
    "\n"
    "first line\n"
    "second line\n";

const std::string mixed =
    "From: a@example.org\n"
    "Subject: two parts\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\n"
    "\n"
    "--b1\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "Content-service: spell\n"
    "\n"
    "alpha\n"
    "--b1\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "\n"
    "omega\n"
    "--b1--\n";

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

class LineService : public ::testing::Test {
  protected:
    void SetUp() override {
        require_python();
        installation();
    }
    void TearDown() override { EXPECT_TRUE(scratch_entries().empty()) << "scratch files left behind"; }
};

// No service named: the "Content-service:" lines go, the rest passes; a
// command service whose name could not stand in a command line is not
// run (the part passes unchanged as well).
TEST_F(LineService, PartsWithoutARunnableServicePassUnchanged) {
    struct row {
        const char *what;
        std::vector<service> services;
    } rows[] = {
        {"no service", {}},
        {"a name with a quote", {{1, 2, "sp'ell", "changed"}}},
        {"a name with a blank", {{1, 2, "sp ell", "changed"}}},
        {"an empty name", {{1, 2, "", "changed"}}},
        {"a name of 65 characters", {{1, 2, std::string(65, 'n'), "changed"}}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        const outcome r = convert(mixed, w.services);
        EXPECT_EQ(r.init, 9);
        EXPECT_EQ(r.last, 139);
        EXPECT_FALSE(contains(r.output, "Content-service")) << r.output;
        EXPECT_TRUE(contains(r.output, "\nalpha\n")) << r.output;
        EXPECT_TRUE(contains(r.output, "\nomega\n")) << r.output;
        EXPECT_FALSE(contains(r.output, ": alpha")) << r.output;
    }
}

// A changed part, a service that writes nothing, a result of a header
// alone, a result line beyond a line record: what replaces the part.
TEST_F(LineService, CommandResultsReplaceThePart) {
    struct row {
        const char *variant;
        std::vector<std::string> present, absent;
    } rows[] = {
        {"changed",
         {"Content-description: spell\n", "\nspell: alpha\n", "\nomega\n"},
         {"\nalpha\n"}},
        {"none", {"\nalpha\n", "\nomega\n"}, {"spell:"}},
        {"header", {"Content-description: header only\n", "\nomega\n"}, {"alpha"}},
        {"long", {std::string(20000, 'x') + "\nend\n", "\nomega\n"}, {"alpha"}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.variant);
        const outcome r = convert(mixed, {{1, 2, "spell", w.variant}});
        EXPECT_EQ(r.last, 139);
        for (const std::string &p : w.present) EXPECT_TRUE(contains(r.output, p)) << p << "\n" << r.output;
        for (const std::string &p : w.absent) EXPECT_FALSE(contains(r.output, p)) << p << "\n" << r.output;
        // The part stays inside its boundaries, the second part follows.
        const size_t open = r.output.find("\n--");
        ASSERT_NE(open, std::string::npos);
        const std::string boundary = r.output.substr(open + 1, r.output.find('\n', open + 1) - open - 1);
        EXPECT_TRUE(contains(r.output, "\n" + boundary + "--\n")) << r.output;
        EXPECT_LT(r.output.find("alpha") == std::string::npos ? open : r.output.find("alpha"),
                  r.output.find("omega"));
    }
}

// Every boundary of an output replaced by "B".
std::string without_boundaries(std::string text) {
    const std::string mark = "Boundary_(";
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, text.find(')', at) + 1 - at, "B");
    return text;
}

// A service that writes no result leaves the part exactly as the
// converter wrote it without the service.
TEST_F(LineService, NoResultLeavesThePartAsWritten) {
    const std::string plain = without_boundaries(convert(mixed, {}).output);
    const outcome r = convert(mixed, {{1, 2, "spell", "none"}});
    EXPECT_EQ(r.last, 139);
    EXPECT_EQ(without_boundaries(r.output), plain);
}

// A part without header lines goes to its service as an empty header and
// its body.
TEST_F(LineService, APartWithoutHeaderLines) {
    const std::string bare = "Subject: bare\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
                             "--b\n\nno header here\n--b\nContent-Type: text/plain\n\nomega\n--b--\n";
    const outcome r = convert(bare, {{1, 2, "bare", "changed"}});
    EXPECT_EQ(r.last, 139);
    EXPECT_TRUE(contains(r.output, "Content-description: bare\n\nbare: no header here\n")) << r.output;
}

// Parts that replace a merged level (a multipart holding one part): inside
// a level their services run as any part's; replacing the top level, whose
// header they take over, they run none, and in both cases their
// "Content-service:" lines go.
TEST_F(LineService, PartsReplacingMergedLevels) {
    const std::string top = "Subject: one\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
                            "--b\nContent-Type: text/plain\nContent-service: x\n\nbody\n--b--\n";
    const std::string inner =
        "Subject: two\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
        "--b\nContent-Type: text/plain\n\nfirst\n--b\nContent-Type: multipart/alternative; boundary=\"i\"\n\n"
        "--i\nContent-Type: text/plain\nContent-service: y\n\ninner\n--i--\n--b--\n";
    struct row {
        const char *what;
        const std::string &message;
        int entry;
        std::string present;
    } rows[] = {
        {"the merged top level", top, 1, "\nbody\n"},
        {"a merged inner level", inner, 3, "Content-description: A\n\nA: inner\n"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        const outcome r = convert(w.message, {{w.entry, 2, "A", "changed"}});
        EXPECT_EQ(r.last, 139);
        EXPECT_TRUE(contains(r.output, w.present)) << r.output;
        EXPECT_FALSE(contains(r.output, "Content-service")) << r.output;
        EXPECT_FALSE(contains(r.output, "multipart/alternative")) << r.output;
    }
}

// A result line longer than a record arrives whole, in pieces.
TEST_F(LineService, ALongResultLineIsDeliveredWhole) {
    const outcome r = convert(simple, {{0, 2, "big", "long"}});
    EXPECT_EQ(r.last, 139);
    EXPECT_TRUE(contains(r.output, "\n\n" + std::string(20000, 'x') + "\nend\n")) << r.output.substr(0, 400);
}

// Two services on one part: the part goes to B, B's result to A, A's
// result replaces the part.
TEST_F(LineService, StackedServicesRunInnermostFirst) {
    const outcome r = convert(mixed, {{1, 2, "A", "changed"}, {1, 2, "B", "changed"}});
    EXPECT_EQ(r.last, 139);
    EXPECT_TRUE(contains(r.output, "\nA: B: alpha\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "Content-description: A\n")) << r.output;
    EXPECT_FALSE(contains(r.output, "Content-description: B\n")) << r.output;
}

// A service on the top-level part of a message whose header the caller
// writes: the header is held, the result's header lines join it, 96 comes
// once, first, and the result's body follows.
TEST_F(LineService, TopLevelResultHeaderJoinsTheCallersHeader) {
    struct row {
        const char *what;
        const std::string &message;
        std::vector<std::string> body;
    } rows[] = {
        {"a simple message", simple, {"top: first line\n", "top: second line\n"}},
        {"a structured message", mixed, {"top: alpha\n", "top: omega\n", "top: --Boundary_("}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        run_settings s;
        s.caller_header = true;
        const outcome r = convert(w.message, {{0, 2, "top", "changed"}}, s);
        EXPECT_EQ(r.last, 139);
        EXPECT_EQ(r.handovers, 1);
        EXPECT_TRUE(r.handover_first);
        EXPECT_TRUE(contains(r.caller_header, "From: a@example.org\n")) << r.caller_header;
        EXPECT_TRUE(contains(r.caller_header, "Content-description: top\n")) << r.caller_header;
        EXPECT_TRUE(contains(r.caller_header, "Content-type: text/plain; charset=us-ascii\n")) << r.caller_header;
        EXPECT_FALSE(contains(r.caller_header, "multipart")) << r.caller_header;
        EXPECT_FALSE(contains(r.caller_header, "Content-service")) << r.caller_header;
        const std::string body = r.output.substr(r.caller_header.size());
        EXPECT_EQ(body.substr(0, 5), "\ntop:") << body;
        for (const std::string &b : w.body) EXPECT_TRUE(contains(body, b)) << b << "\n" << body;
    }
}

// Without a caller header the outer lines are written first, the result
// after them.
TEST_F(LineService, TopLevelServiceWithoutCallerHeader) {
    const outcome r = convert(simple, {{0, 2, "top", "changed"}});
    EXPECT_EQ(r.last, 139);
    EXPECT_EQ(r.handovers, 0);
    EXPECT_TRUE(contains(r.output, "Subject: one part\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "Content-description: top\n\ntop: first line\ntop: second line\n")) << r.output;
    EXPECT_LT(r.output.find("Subject:"), r.output.find("Content-description"));
}

// The info file holds the envelope; the converter removes those lines
// from the result's header again.
TEST_F(LineService, TheInfoFileCarriesTheEnvelope) {
    const outcome r = convert(simple, {{0, 2, "env", "info"}});
    EXPECT_EQ(r.last, 139);
    const size_t body = r.output.find("\n\n");
    ASSERT_NE(body, std::string::npos);
    const std::string head = r.output.substr(0, body), rest = r.output.substr(body + 2);
    EXPECT_FALSE(contains(head, "X-Envelope-to")) << head;
    EXPECT_FALSE(contains(head, "Received-from")) << head;
    EXPECT_TRUE(contains(rest, "X-Envelope-to: a@example.org, b@example.org\n")) << rest;
    EXPECT_TRUE(contains(rest, "Received-from: sender@example.org\n")) << rest;
}

// The files a command sees lie in a private directory of mode 0700 under
// the temporary directory, and are gone afterwards.
TEST_F(LineService, ScratchFilesLieInAPrivateDirectory) {
    const outcome r = convert(simple, {{0, 2, "names", "files"}});
    EXPECT_EQ(r.last, 139);
    const std::string body = r.output.substr(r.output.find("\n\n") + 2);
    std::vector<std::string> names;
    for (size_t at = 0, end; (end = body.find('\n', at)) != std::string::npos; at = end + 1)
        names.push_back(body.substr(at, end - at));
    ASSERT_EQ(names.size(), 3u) << body;
    const std::string dir = names[0].substr(0, names[0].rfind('/'));
    EXPECT_EQ(dir.substr(0, dir.rfind('/') + 1), installation().tmp() + "/");
    for (const std::string &n : names) {
        EXPECT_EQ(n.substr(0, n.rfind('/')), dir);
        EXPECT_EQ(access(n.c_str(), F_OK), -1) << n;
    }
    EXPECT_TRUE(contains(names[0], "/-SERV-OUT-")) << names[0];
    EXPECT_TRUE(contains(names[1], "/-SERV-IN-")) << names[1];
    EXPECT_TRUE(contains(names[2], "/-SERV-INFO-")) << names[2];
    EXPECT_EQ(access(dir.c_str(), F_OK), -1) << dir;
}

// Failures end the conversion with 201 and leave no file: a command that
// exits 1, a command line too long to hold, a routine that fails, an image
// or routine that does not load, a result that is not a regular file.
TEST_F(LineService, FailuresEndWith201AndLeaveNoFile) {
    build_image();
    struct row {
        const char *what;
        service sv;
    } rows[] = {
        {"exit 1", {1, 2, "spell", "fail"}},
        {"command too long", {1, 2, "spell", "changed " + std::string(260, 'w')}},
        {"routine fails", {1, 1, "r", "VORL_LINE_SERVICE_IMAGE|line_service_refuse"}},
        {"no such routine", {1, 1, "r", "VORL_LINE_SERVICE_IMAGE|line_service_absent"}},
        {"no such image", {1, 1, "r", "/nonexistent/image.so|line_service_check"}},
        {"a result that is a link", {1, 2, "spell", "link"}},
        {"a result that is a pipe", {1, 2, "spell", "fifo"}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        const outcome r = convert(mixed, {w.sv});
        EXPECT_EQ(r.last, 201);
        EXPECT_FALSE(contains(r.output, "alpha")) << r.output;
        EXPECT_TRUE(scratch_entries().empty());
    }
}

// A routine gets eight arguments: three names with their lengths, the
// recipients ended by a null pointer and their number.
TEST_F(LineService, RoutineGetsItsArgumentsAndRecipients) {
    build_image();
    struct row {
        std::string recipients;
        std::vector<std::string> want;
    } rows[] = {
        {"a@example.org, \"Bee\" <b@example.org>, grp: c@example.org;", {"a@example.org", "b@example.org",
                                                                         "c@example.org"}},
        {"", {}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.recipients);
        run_settings s;
        s.recipients = w.recipients;
        const outcome r = convert(simple, {{0, 1, "check", "VORL_LINE_SERVICE_IMAGE|line_service_check"}}, s);
        EXPECT_EQ(r.last, 139);
        std::string want = "Content-description: checked\n\narguments ok\ncount " + std::to_string(w.want.size()) + "\n";
        for (const std::string &a : w.want) want += a + "\n";
        EXPECT_TRUE(contains(r.output, want)) << r.output;
    }
}

// Recipients beyond the list's capacity are left out with a debug line.
TEST_F(LineService, RecipientsBeyondTheCapacityAreReported) {
    std::string many;
    for (int i = 0; i < 800; ++i) many += (i ? ", " : "") + std::string("recipient") + std::to_string(i) + "@example.org";
    da_info_context info;
    info.info_count = 1;
    info.info_length = 0;
    info.info_dropped = false;
    bigvstring text;
    biginitstring(&text, many.data(), static_cast<int32_t>(std::min<size_t>(many.size(), 8192)));
    for (int i = 0; i < 2; ++i) da_mailbox_action(&text, nullptr, &info, da_info_action, true, false);
    EXPECT_TRUE(info.info_dropped);
    EXPECT_LE(info.info_length, DA_INFO_CAPACITY);
    int32_t sum = 0;
    for (int32_t i = 0; i < info.info_count - 1; ++i) sum += static_cast<int32_t>(std::strlen(info.info_list[i])) + 1;
    EXPECT_EQ(sum, info.info_length);
    EXPECT_STREQ(info.info_list[0], "recipient0@example.org");
}

// A service on a structured part gets the whole level: its header, its
// parts and its closing boundary; the enclosing level goes on around the
// result.
TEST_F(LineService, AStructuredPartGoesToItsServiceWhole) {
    const std::string nested =
        "Subject: nested\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"o\"\n\n"
        "--o\nContent-Type: multipart/alternative; boundary=\"i\"\n\n"
        "--i\nContent-Type: text/plain\n\nalt-one\n--i\nContent-Type: text/plain\n\nalt-two\n--i--\n"
        "--o\nContent-Type: text/plain\n\nomega\n--o--\n";
    const outcome r = convert(nested, {{1, 2, "nest", "changed"}});
    EXPECT_EQ(r.last, 139);
    EXPECT_TRUE(contains(r.output, "\nnest: alt-one\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "\nnest: alt-two\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "nest: Content-type: text/plain")) << r.output;
    EXPECT_FALSE(contains(r.output, "multipart/alternative")) << r.output;
    EXPECT_TRUE(contains(r.output, "\nomega\n")) << r.output;
    const size_t open = r.output.find("\n--");
    ASSERT_NE(open, std::string::npos);
    const std::string boundary = r.output.substr(open + 1, r.output.find('\n', open + 1) - open - 1);
    EXPECT_TRUE(contains(r.output, "\n" + boundary + "--\n")) << r.output;
}

// Stream decoding writes no headers: its services are not run, the part
// passes decoded as always.
TEST_F(LineService, StreamDecodingRunsNoService) {
    run_settings s;
    s.format = da_format_stream_decode;
    const outcome r = convert(mixed, {{1, 2, "spell", "changed"}}, s);
    EXPECT_EQ(r.last, 139);
    EXPECT_TRUE(contains(r.output, "\nalpha\n")) << r.output;
    EXPECT_FALSE(contains(r.output, "spell")) << r.output;
}

// The debug lines of starting, refusing and finishing services.
TEST_F(LineService, DebugLinesNameServicesAndCommands) {
    struct row {
        service sv;
        std::vector<std::string> lines;
    } rows[] = {
        {{1, 2, "A", "changed"},
         {"  new_service called.\n", "  Describe list present; traversing service list.\n",
          "  Activating service named \"A\", type 0x00000002, parameter \"" + command_of("changed") + "\".\n",
          "Dispose_service called, service = 2\n",
          "  Service command: /usr/bin/python3 " + peer + " changed A\n"}},
        {{1, 2, "sp ell", "changed"}, {"  Service name \"sp ell\" is not usable; the service is not run.\n"}},
        {{1, 2, "A", "fail"}, {"  Service ended with status 1.\n"}},
        {{1, 1, "r", "/nonexistent/image.so|line_service_check"},
         {"  Service call load of image /nonexistent/image.so routine line_service_check failed, status 2.\n"}},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.sv.name + " " + w.sv.command);
        vorl::test::debug_capture capture;
        ASSERT_NE(capture.file, nullptr);
        run_settings s;
        s.dbg = 1;
        convert(mixed, {w.sv}, s);
        const std::string text = capture.text();
        for (const std::string &l : w.lines) EXPECT_TRUE(contains(text, l)) << l << "\n" << text;
    }
}

// Stopping early: da_line_end removes the files of services still open.
TEST_F(LineService, EndAfterAnEarlyStopRemovesTheFiles) {
    for (int calls : {1, 2, 4}) {
        SCOPED_TRACE(calls);
        run_settings s;
        s.stop_after = calls;
        const outcome r = convert(mixed, {{1, 2, "A", "changed"}, {1, 2, "B", "none"}}, s);
        EXPECT_EQ(r.last, 0);
        EXPECT_TRUE(scratch_entries().empty());
    }
}

// Eight threads converting messages with services at once: every output
// holds its own message's parts only, and no scratch file is left.
TEST(LineServiceThreads, EightThreadsMixNoParts) {
    require_python();
    vorl::test::posix_mutexes::plug();
    installation();
    analysis_kit::start_caches();
    std::vector<std::string> outputs(8);
    std::vector<rp_replyval> lasts(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &outputs, &lasts] {
            std::string text;
            for (int round = 0; round < 3; ++round) {
                const std::string tag = "T" + std::to_string(t) + "R" + std::to_string(round);
                const std::string message = "Subject: " + tag + "\nMIME-Version: 1.0\n"
                                            "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
                                            "Content-Type: text/plain\n\nbody-" + tag + "\n--b\n"
                                            "Content-Type: text/plain\n\nplain-" + tag + "\n--b--\n";
                const outcome r = convert(message, {{1, 2, "S" + tag, "changed"}});
                lasts[t] = std::max(lasts[t], r.last);
                text += r.output;
                if (!contains(r.output, "S" + tag + ": body-" + tag + "\n") ||
                    !contains(r.output, "\nplain-" + tag + "\n"))
                    text += "\nMISSING " + tag + "\n";
            }
            outputs[t] = text;
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(lasts[t], 139);
        EXPECT_FALSE(contains(outputs[t], "MISSING")) << outputs[t];
        for (int u = 0; u < 8; ++u)
            if (u != t) {
                EXPECT_FALSE(contains(outputs[t], "-T" + std::to_string(u) + "R")) << outputs[t];
            }
    }
    EXPECT_TRUE(scratch_entries().empty());
    vorl::test::posix_mutexes::unplug();
}

}  // namespace
