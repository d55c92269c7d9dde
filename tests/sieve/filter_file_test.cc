// filter_file_test.cc - filter files on site-a: the system filter read and
// compiled at start-up without variables, users' and channel filters
// reached through tcp_filtered's filter templates and the URL layer, the
// file-URL-to-path table, the open flags of the two kinds of filter (as the
// URL layer shows them: include files, comment lines, logical names), the
// replies of open, read and compile failures, the size limit, the filter
// cache of a submission context (a second recipient, fileinto rights, the
// source channel's filter, names that differ only in case) and an address
// that would climb out of the filter directory.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sieve/filter_run_kit.h"
#include "sieve/mm_functions.h"
#include "support/filter_message.h"
#include "support/posix_mutexes.h"
#include "support/testkit.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

using vorl::test::FilterMessage;
using vorl::test::Installation;
using vorl::test::str;
using vorl::test::vs;

// The most filter text a file may hold; the reader's build constant.
constexpr size_t kFilterTextLimit = 1024 * 1024;

const std::string kPlain = "From: ann@site-a.example\nSubject: hello\n\nbody\n";
const std::string kInvoice = "From: ann@site-a.example\nSubject: Your invoice\n\nbody\n";
const std::string kInfected = "From: ann@site-a.example\nSubject: hello\nX-Site-A-Scan: infected\n\nbody\n";

// What mm_read_sieve_file gave; the code is released.
struct Read {
    int32_t result;
    rp_replyval value;
    std::string text;
    bool code;
    int32_t os1, os2;
};

Read read_filter(const std::string &name, bool system, mm_context *context = nullptr, int32_t debug = 0) {
    const vstring n = vs(name);
    sy_expression *exp = reinterpret_cast<sy_expression *>(1);
    vstringl *list = reinterpret_cast<vstringl *>(1);
    rp_bufstruct reply{};
    const int32_t r = mm_read_sieve_file(context, &n, &exp, &list, &reply, system ? TRUE : FALSE, debug);
    Read out{r, reply.rp_val, str(reply.rp_line), exp != nullptr, reply.os_val1, reply.os_val2};
    if (r != 1) {
        EXPECT_EQ(exp, nullptr);
        EXPECT_EQ(list, nullptr);
    }
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    return out;
}

// Runs compiled filter e on the message of context: the handling bits, or
// -1 with the failure in *why.
int32_t run_filter(mm_context *context, mm_expression *e, std::string *why = nullptr) {
    if (e->mm_exp_eval_res == nullptr)
        e->mm_exp_eval_res =
            static_cast<mm_expression_eval_results *>(std::calloc(1, sizeof(mm_expression_eval_results)));
    vorl::sieve::mm_clear_eval_results(e->mm_exp_eval_res);
    e->mm_exp_eval_res->handling = 0;
    const mm_eval_context *own = context->mm_int_eval_context;
    mm_eval_context ec{context, own != nullptr ? own->scontext : nullptr, e, 0, nullptr};
    sy_value v;
    vorl::sieve::sy_set_integer(&v, 0);
    vstring reason = vs("");
    const bool ok = sy_eval_expression(&ec, e->exp, mm_eval_function, e->store, &v, &reason);
    sy_dispose_value(&v);
    if (why != nullptr) *why = str(reason);
    return ok ? e->mm_exp_eval_res->handling : -1;
}

// The same for code outside any cache (the system filter's, whose literals
// lie in store, the master record's sieve_base: null for a filter read from
// text, the store inside a mapped image).
int32_t run_code(mm_context *context, sy_expression *code, const void *store = nullptr) {
    mm_expression e{};
    e.exp = code;
    e.store = static_cast<const char *>(store);
    const int32_t h = run_filter(context, &e);
    vorl::sieve::mm_dispose_eval_results(&e.mm_exp_eval_res);
    return h;
}

int cached_filters(const mm_context *c) {
    int n = 0;
    for (const mm_expression *b : c->mm_last_expression)
        for (const mm_expression *e = b; e != nullptr; e = e->link) ++n;
    return n;
}

int chain_length(const mm_sieve *s, bool by_link) {
    int n = 0;
    for (; s != nullptr; s = by_link ? s->link : s->next) ++n;
    return n;
}

class FilterFile : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(inst_.start_site_a()); }
    void TearDown() override { mm_end(TRUE); }

    std::string table() const { return inst_.table() + "/"; }
    std::string write_filter(const std::string &name, const std::string &text) const {
        return inst_.write_table("filters/" + name, text);
    }
    static const mm_channel *channel_named(const std::string &name) {
        for (int32_t p = 1; p <= mm_master_table->channel_table_use; ++p) {
            const mm_channel *c = channel_index_to_ptr(p);
            const size_t n = name.size();
            if (std::string(c->chancode, n) == name &&
                (n == sizeof c->chancode || c->chancode[n] == ' ' || c->chancode[n] == '\0'))
                return c;
        }
        return nullptr;
    }
    // A channel whose four templates are tpl (in the personal pool when the
    // main one is a mapped image's, which is read-only).
    static mm_channel channel_with(const std::string &tpl) {
        mm_channel c{};
        const vstring v = vs(tpl);
        const int32_t item = mm_put_pool_string(&v, mm_environment.config_status == config_mapped, FALSE);
        EXPECT_GT(item, 0);
        c.sieve = c.destinationsieve = c.sourcesieve = c.fileinto = item;
        return c;
    }
    // The URL that a channel's template gives an address, as the enqueue
    // engine asks for it.
    static std::string url_for(const mm_channel *channel, int32_t level, const std::string &address) {
        vstring x = vs(address), mb = vs(""), sub = vs(""), url = vs("");
        EXPECT_EQ(mm_determine_url(channel, level, &x, &mb, &sub, &url), 1) << address;
        return str(url);
    }
    static int32_t process(mm_context *c, const std::string &url, mm_sieve **list, int32_t level,
                           const mm_channel *channel, const std::string &mailbox = "") {
        const vstring n = vs(url), mb = vs(mailbox);
        return mm_process_sieve_file(c, &n, list, level, channel, &mb);
    }
    // Frees a caller's list of source channel records (they are not on the
    // context's chain).
    static void free_list(mm_sieve *list) {
        while (list != nullptr) {
            mm_sieve *next = list->next;
            std::free(list);
            list = next;
        }
    }

    Installation inst_;
};

// ---- the system filter ----

TEST_F(FilterFile, StartUpReadsTheSystemFilterWithItsIncludeFile) {
    mm_master_record *m = mm_master_table;
    ASSERT_NE(m->sieve_exp, nullptr);
    ASSERT_NE(m->sieve_str, nullptr);
    FilterMessage infected(kInfected), plain(kPlain);
    EXPECT_EQ(run_code(infected.context(), m->sieve_exp, m->sieve_base), MM_HANDLING_HOLD);
    EXPECT_EQ(run_code(plain.context(), m->sieve_exp, m->sieve_base), 0);

    // Read again with the files recorded: the include file was opened
    // (and announced) through the URL layer.
    mm_environment.force_config_read = TRUE;
    dispose_vstringl_list(&mm_file_member_list);
    const Read r = read_filter("VORL_TABLE:vorl.filter", true);
    EXPECT_EQ(r.result, 1) << r.text;
    std::vector<std::string> recorded;
    for (const vstringl *n = mm_file_member_list; n != nullptr; n = n->link) recorded.push_back(str(n->val));
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, (std::vector<std::string>{"VORL_TABLE:vorl.filter", "VORL_TABLE:vorl_size.filter"}));
    dispose_vstringl_list(&mm_file_member_list);
}

// The system filter compiles with no language context, so a variable is
// refused; the same text compiles for a submission context.
TEST_F(FilterFile, TheSystemFilterCompilesWithoutVariables) {
    inst_.write_table("vars.filter", "n = 1;\nif header :contains \"subject\" \"x\" { discard; }\n");
    const Read system = read_filter("VORL_TABLE:vars.filter", true);
    EXPECT_EQ(system.result, -9);
    EXPECT_EQ(system.value, 201);
    EXPECT_EQ(system.text.rfind("Error parsing filter expression: ", 0), 0u) << system.text;
    FilterMessage msg(kPlain);
    const Read user = read_filter("VORL_TABLE:vars.filter", false, msg.context());
    EXPECT_EQ(user.result, 1) << user.text;
    // The context made for the compile: 10 variables, policy 1.
    ASSERT_NE(msg.context()->mm_int_eval_context, nullptr);
    EXPECT_EQ(msg.context()->mm_int_eval_context->mcontext, msg.context());
    EXPECT_NE(msg.context()->mm_int_eval_context->scontext, nullptr);
    // Without variables the plain site-a system filter compiles as well.
    EXPECT_EQ(read_filter("VORL_TABLE:vorl.filter", true).result, 1);
}

TEST(FilterFileStartUp, ABrokenSystemFilterFailsStartUpAndAMissingOneIsAccepted) {
    {
        Installation inst;
        inst.lay_site_a();
        inst.write_table("vorl.filter", "if header :contains \"subject\" {\n");
        EXPECT_FALSE(vorl::test::start_configuration());
        EXPECT_EQ(str(mm_global_reply.rp_line).rfind("Error parsing filter expression: ", 0), 0u)
            << str(mm_global_reply.rp_line);
        mm_end(TRUE);
    }
    {
        Installation inst;
        inst.lay_site_a();
        std::filesystem::remove(inst.table() + "/vorl.filter");
        ASSERT_TRUE(vorl::test::start_configuration());
        EXPECT_EQ(mm_master_table->sieve_exp, nullptr);
        mm_end(TRUE);
    }
}

// ---- the open flags, seen through the URL layer ----

TEST_F(FilterFile, SystemAndUserFiltersAreOpenedWithTheirOwnFlags) {
    inst_.write_table("part.filter", "discard;\n");
    struct Case {
        const char *what, *text;
        int32_t system, user;       // results
        rp_replyval system_value, user_value;
    };
    const Case cases[] = {
        {"two semicolons start a comment line", ";; a note\ndiscard;\n", 1, 1, 0, 0},
        {"an include line: followed by the system filter, text for a user's",
         "<VORL_TABLE:part.filter\n", 1, -9, 0, 201},
        {"an include that cannot be opened (a read error)", "<VORL_TABLE:no-such-part.filter\n", -9, -9, 170,
         201},
        {"the configuration's comment characters are filter text", "! ( not a comment here\ndiscard;\n", -9, -9,
         201, 201},
    };
    FilterMessage msg(kPlain);
    for (const Case &c : cases) {
        inst_.write_table("flags.filter", c.text);
        const Read s = read_filter("VORL_TABLE:flags.filter", true);
        EXPECT_EQ(s.result, c.system) << c.what << ": " << s.text;
        if (c.system < 0) {
            EXPECT_EQ(s.value, c.system_value) << c.what;
        }
        if (c.system_value == 170) {
            EXPECT_EQ(s.text, "Error reading filter file");
        }
        const Read u = read_filter("VORL_TABLE:flags.filter", false, msg.context());
        EXPECT_EQ(u.result, c.user) << c.what << ": " << u.text;
        if (c.user < 0) {
            EXPECT_EQ(u.value, c.user_value) << c.what;
        }
    }
    // The include's text is really compiled in: the system filter discards.
    inst_.write_table("flags.filter", "<VORL_TABLE:part.filter\n");
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    rp_bufstruct reply{};
    const vstring name = vs("VORL_TABLE:flags.filter");
    ASSERT_EQ(mm_read_sieve_file(nullptr, &name, &exp, &list, &reply, TRUE, 0), 1);
    EXPECT_EQ(run_code(msg.context(), exp), MM_HANDLING_DISCARD);
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
}

// A logical name reaches a filter through "file:" and the tailor file.
TEST_F(FilterFile, AFileUrlMayNameALogicalName) {
    FilterMessage msg(kInvoice);
    mm_context *c = msg.context();
    const mm_channel *filtered = channel_named("tcp_filtered");
    ASSERT_NE(filtered, nullptr);
    mm_sieve *list = nullptr;
    ASSERT_EQ(process(c, "file:VORL_TABLE:filters/joe.filter", &list, MM_SIEVE_USER, filtered), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(run_filter(c, list->exp), MM_HANDLING_FILEINTO);
}

// ---- names ----

TEST_F(FilterFile, FileUrlsBecomePathsByTheTable) {
    struct Case {
        const char *url;
        int32_t result;
        const char *path;
    };
    const Case cases[] = {
        {"file:///etc/x.filter", 1, "/etc/x.filter"},
        {"file:////etc/x.filter", 1, "/etc/x.filter"},
        {"file://localhost/etc/x.filter", 1, "/etc/x.filter"},
        {"FILE://LocalHost/etc/x.filter", 1, "/etc/x.filter"},
        {"file://host/x.filter", 1, "/host/x.filter"},
        {"file:VORL_TABLE:x.filter", 1, "VORL_TABLE:x.filter"},
        {"File:/x.filter", 1, "/x.filter"},
        {"file:x", 1, "x"},
        {"file://", 1, "//"},   // seven characters: the text after "file:"
        {"file://x", 1, "/x"},  // eight characters: the host form
        {"file://localhost", 1, "/localhost"},
        {"file:/", 1, "/"},
        {"file:", 1, ""},
        {"ldap:///o=site-a??sub?(uid=joe)", -1, ""},
        {"mailto:joe@site-a.example", -1, ""},
        {"/plain/x.filter", -1, ""},   // no scheme: kept as text, not a file URL
    };
    for (const Case &k : cases) {
        const mm_channel channel = channel_with(k.url);
        const vstring x = vs("joe@site-a.example"), mb = vs("");
        vstring path = vs("left over");
        EXPECT_EQ(mm_address_to_sieve_file(&channel, &x, &mb, &path), k.result) << k.url;
        EXPECT_EQ(str(path), k.path) << k.url;
    }
}

TEST_F(FilterFile, AnAddressNamesItsFilterFile) {
    const mm_channel *filtered = channel_named("tcp_filtered");
    const mm_channel *local = channel_named("l");
    ASSERT_NE(filtered, nullptr);
    ASSERT_NE(local, nullptr);
    struct Case {
        const mm_channel *channel;
        const char *address, *mbox;
        int32_t result;
        std::string path;
    };
    const Case cases[] = {
        {nullptr, "@", "", 1, "VORL_TABLE:vorl.filter"},  // no template looked at
        {filtered, "@", "", 1, "VORL_TABLE:vorl.filter"},
        {filtered, "joe-box@site-a.example", "", 1, table() + "filters/joe.filter"},
        {filtered, "anything@site-a.example", "joe", 1, table() + "filters/joe.filter"},
        {filtered, "@tcp_filtered", "", 1, table() + "channel.filter"},
        {local, "joe@site-a.example", "", 0, ""},  // no filter template
        {nullptr, "joe@site-a.example", "", 0, ""},
    };
    for (const Case &k : cases) {
        const vstring x = vs(k.address), mb = vs(k.mbox);
        vstring path = vs("left over");
        EXPECT_EQ(mm_address_to_sieve_file(k.channel, &x, &mb, &path), k.result) << k.address;
        EXPECT_EQ(str(path), k.path) << k.address;
    }
}

// The recipient ../x would reach table/x.filter; the URL layer refuses the
// value, so no file is named and nothing is read.
TEST_F(FilterFile, ARecipientThatClimbsOutOfTheFilterDirectoryIsRefused) {
    inst_.write_table("x.filter", "discard;\n");
    const mm_channel *filtered = channel_named("tcp_filtered");
    ASSERT_NE(filtered, nullptr);
    for (const char *mbox : {"", "../x"}) {
        const vstring x = vs("../x@site-a.example"), mb = vs(mbox);
        vstring path = vs("left over");
        EXPECT_LT(mm_address_to_sieve_file(filtered, &x, &mb, &path), 0) << mbox;
        EXPECT_EQ(str(path), "") << mbox;
    }
    vstring x = vs("../x@site-a.example"), mb = vs("../x"), sub = vs(""), url = vs("");
    EXPECT_EQ(mm_determine_url(filtered, MM_SIEVE_USER, &x, &mb, &sub, &url), -1);
    EXPECT_EQ(str(url), "");
    // What the engine then hands over names no file: no filter.
    FilterMessage msg(kPlain);
    mm_sieve *list = nullptr;
    EXPECT_EQ(process(msg.context(), str(url), &list, MM_SIEVE_USER, filtered), 1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(cached_filters(msg.context()), 0);
}

// ---- failures ----

TEST_F(FilterFile, ASyntaxErrorGivesMinusNineAndTheCompilersReasonWithItsWindow) {
    const std::string text = "require [\"fileinto\"];\nif header :contains \"subject\" {\n  fileinto \"x\";\n";
    write_filter("broken.filter", text);
    // The compiler's own reason for the same text.
    mm_eval_context *quick = nullptr;
    const vorl::test::FilterOutcome oracle = vorl::test::QuickFilter::run_in(&quick, text);
    mm_dispose_eval_context(&quick);
    ASSERT_FALSE(oracle.ok);
    FilterMessage msg(kPlain);
    const Read r = read_filter(table() + "filters/broken.filter", false, msg.context());
    EXPECT_EQ(r.result, -9);
    EXPECT_EQ(r.value, 201);
    const std::string head = "Error parsing filter expression: ";
    ASSERT_EQ(r.text.rfind(head, 0), 0u) << r.text;
    const std::string reason = r.text.substr(head.size());
    EXPECT_EQ(reason.rfind(oracle.reason, 0), 0u) << reason;
    EXPECT_NE(reason.find(" ["), std::string::npos) << "no window: " << reason;
    EXPECT_NE(reason.find("fileinto"), std::string::npos) << reason;

    // Through the cache: -9, nothing added, nothing cached, the text on the
    // debug output.
    mm_context *c = msg.context();
    c->mm_context_debug = 2;
    mm_sieve *list = nullptr;
    int32_t result = 0;
    const std::string out = vorl::test::debug_output_of(
        [&] { result = process(c, "file:" + table() + "filters/broken.filter", &list, MM_SIEVE_USER, nullptr); });
    EXPECT_EQ(result, -9);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(cached_filters(c), 0);
    EXPECT_NE(out.find("  " + r.text), std::string::npos) << out;
}

TEST_F(FilterFile, OpenAndReadFailuresGive170) {
    FilterMessage msg(kPlain);
    // A link to itself cannot be opened.
    const std::string through = table() + "filters/loop.filter";
    std::filesystem::create_symlink("loop.filter", through);
    const Read open = read_filter(through, false, msg.context());
    EXPECT_EQ(open.result, -8);
    EXPECT_EQ(open.value, 170);
    EXPECT_EQ(open.text, "Error opening filter file " + through);
    EXPECT_EQ(open.os1, 0);
    EXPECT_EQ(open.os2, 0);
    // For the system filter the reply carries the open's status values.
    const Read system = read_filter(through, true);
    EXPECT_EQ(system.result, -8);
    EXPECT_EQ(system.value, 170);
    EXPECT_EQ(system.text, "Error opening filter file " + through);
    EXPECT_TRUE(system.os1 != 0 || system.os2 != 0);
    // A file that does not exist is no failure: no filter.
    const Read missing = read_filter(table() + "filters/nobody.filter", false, msg.context());
    EXPECT_EQ(missing.result, 0);
    EXPECT_FALSE(missing.code);
    mm_sieve *list = nullptr;
    EXPECT_EQ(process(msg.context(), "file:" + table() + "filters/nobody.filter", &list, MM_SIEVE_USER, nullptr), 1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(process(msg.context(), "file:" + through, &list, MM_SIEVE_CHANNEL, nullptr), -8);
    EXPECT_EQ(list, nullptr);
}

// No free URL context is an open failure, not "no filter": mail must not
// pass unfiltered because the contexts ran out.
TEST_F(FilterFile, NoFreeUrlContextIsAnOpenFailure) {
    std::vector<int32_t> taken;
    for (;;) {
        int32_t uind = 0;
        vstring url = vs("file:" + table() + "option.dat");
        const int32_t r = mmc_open_url(nullptr, &uind, &url, 0);
        if (r != 1) {
            EXPECT_EQ(r, -3);
            break;
        }
        taken.push_back(uind);
        ASSERT_LE(taken.size(), 8u);  // site-a: MAX_URLS=8
    }
    FilterMessage msg(kPlain);
    const std::string name = table() + "filters/joe.filter";
    const Read r = read_filter(name, false, msg.context());
    EXPECT_EQ(r.result, -8);
    EXPECT_EQ(r.value, 170);
    EXPECT_EQ(r.text, "Error opening filter file " + name);
    EXPECT_EQ(read_filter("VORL_TABLE:vorl.filter", true).result, -8);
    mm_sieve *list = nullptr;
    EXPECT_EQ(process(msg.context(), "file:" + name, &list, MM_SIEVE_USER, nullptr), -8);
    EXPECT_EQ(list, nullptr);
    for (int32_t uind : taken) mmc_close_url(uind, mm_url_none);
    EXPECT_EQ(process(msg.context(), "file:" + name, &list, MM_SIEVE_USER, nullptr), 1);
    EXPECT_NE(list, nullptr);
}

// A filter text past the limit is a read error; one at the limit is read.
TEST_F(FilterFile, AFilterTextPastTheLimitIsAReadError) {
    // Comment lines of 63 characters and their line feeds: 16,384 make the limit.
    const std::string line = "# " + std::string(61, 'c') + "\n";
    std::string at_limit;
    while (at_limit.size() < kFilterTextLimit) at_limit += line;
    ASSERT_EQ(at_limit.size(), kFilterTextLimit);
    write_filter("big.filter", at_limit);
    FilterMessage msg(kPlain);
    EXPECT_EQ(read_filter(table() + "filters/big.filter", false, msg.context()).result, 0);  // comments only
    write_filter("big.filter", at_limit + "discard;\n");
    const Read over = read_filter(table() + "filters/big.filter", false, msg.context());
    EXPECT_EQ(over.result, -9);
    EXPECT_EQ(over.value, 170);
    EXPECT_EQ(over.text, "Error reading filter file");
    // Filter text near the limit compiles, in lines of up to 8,192
    // characters, the longest a line may be.
    const std::string stmt = "if header :contains \"subject\" \"" + std::string(200, 'x') + "\" { discard; } ";
    std::string full_line;
    while (full_line.size() + stmt.size() < 8000) full_line += stmt;
    full_line += "# " + std::string(8192 - full_line.size() - 2, 'p');
    ASSERT_EQ(full_line.size(), 8192u);
    std::string code;
    while (code.size() + 2 * full_line.size() < kFilterTextLimit) code += full_line + "\n";
    write_filter("long.filter", code + "if header :contains \"subject\" \"hello\" { discard; }\n");
    mm_sieve *list = nullptr;
    ASSERT_EQ(process(msg.context(), "file:" + table() + "filters/long.filter", &list, MM_SIEVE_USER, nullptr), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(run_filter(msg.context(), list->exp), MM_HANDLING_DISCARD);
}

TEST_F(FilterFile, AnEmptyOrCommentOnlyFileAddsNoFilter) {
    FilterMessage msg(kPlain);
    mm_context *c = msg.context();
    const char *texts[] = {"", "\n\n", ";; only a note\n", "# a comment\n/* and\n another */\n"};
    int k = 0;
    for (const char *t : texts) {
        const std::string name = "empty" + std::to_string(k++) + ".filter";
        write_filter(name, t);
        EXPECT_EQ(read_filter(table() + "filters/" + name, false, c).result, 0) << t;
        mm_sieve *list = nullptr;
        EXPECT_EQ(process(c, "file:" + table() + "filters/" + name, &list, MM_SIEVE_USER, nullptr), 1) << t;
        EXPECT_EQ(list, nullptr) << t;
    }
    // site-a's ann keeps only comments, reached through tcp_filtered.
    const mm_channel *filtered = channel_named("tcp_filtered");
    ASSERT_NE(filtered, nullptr);
    mm_sieve *list = nullptr;
    EXPECT_EQ(process(c, url_for(filtered, MM_SIEVE_USER, "ann@site-a.example"), &list, MM_SIEVE_USER, filtered), 1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(cached_filters(c), 0);
    EXPECT_EQ(c->mm_last_sieve, nullptr);
}

TEST_F(FilterFile, ANameThatIsNotAFileUrlIsIgnoredForAUserAndRefusedForAChannel) {
    FilterMessage msg(kPlain);
    mm_context *c = msg.context();
    c->mm_context_debug = 2;
    mm_sieve *list = nullptr;
    int32_t user = 0, channel = 0;
    const std::string out = vorl::test::debug_output_of([&] {
        user = process(c, "ldap:///o=site-a??sub?(uid=joe)", &list, MM_SIEVE_USER, nullptr);
        channel = process(c, "ldap:///o=site-a??sub?(uid=joe)", &list, MM_SIEVE_CHANNEL, nullptr);
    });
    EXPECT_EQ(user, 1);
    EXPECT_EQ(channel, -9);
    EXPECT_EQ(list, nullptr);
    const auto lines = vorl::test::unstamped_lines(out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  Not a valid file URL; filter ignored"), 2) << out;
}

// ---- the cache ----

// Two recipients with one filter: read once, each with its own record
// over the one compiled filter; a change of the file in between is not
// seen by the context.
TEST_F(FilterFile, ASecondRecipientFindsTheFilterInTheCache) {
    const mm_channel *filtered = channel_named("tcp_filtered");
    ASSERT_NE(filtered, nullptr);
    FilterMessage msg(kInvoice);
    mm_context *c = msg.context();
    c->mm_context_debug = 2;
    const std::string first_url = url_for(filtered, MM_SIEVE_USER, "joe-a@site-a.example");
    const std::string second_url = url_for(filtered, MM_SIEVE_USER, "joe-b@site-a.example");
    ASSERT_EQ(first_url, second_url);
    mm_sieve *first = nullptr, *second = nullptr;
    std::string out = vorl::test::debug_output_of([&] {
        EXPECT_EQ(process(c, first_url, &first, MM_SIEVE_USER, filtered, "joe-a"), 1);
        write_filter("joe.filter", "if {\n");  // broken: would fail if read again
        EXPECT_EQ(process(c, second_url, &second, MM_SIEVE_USER, filtered, "joe-b"), 1);
    });
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->exp, second->exp);
    EXPECT_EQ(cached_filters(c), 1);
    EXPECT_EQ(str(first->exp->name), first_url);
    EXPECT_EQ(str(first->exp->mailbox), "joe-a");  // the mailbox of the read
    EXPECT_FALSE(first->system);
    EXPECT_EQ(first->mm_exp_eval_res, nullptr);
    // The context's chain: newest first.
    EXPECT_EQ(c->mm_last_sieve, second);
    EXPECT_EQ(second->link, first);
    EXPECT_EQ(first->link, nullptr);
    EXPECT_EQ(run_filter(c, second->exp), MM_HANDLING_FILEINTO);

    const auto lines = vorl::test::unstamped_lines(out);
    const std::vector<std::string> wanted = {"Checking for filter \"" + first_url + "\" in cache",
                                             "  Not found in cache",
                                             " Filter successfully loaded",
                                             "Checking for filter \"" + first_url + "\" in cache",
                                             "  Found in cache; no need to reread"};
    std::vector<std::string> got;
    for (const auto &l : lines)
        if (std::find(wanted.begin(), wanted.end(), l) != wanted.end()) got.push_back(l);
    EXPECT_EQ(got, wanted) << out;

    // The caller's list: the filter goes in front.
    mm_sieve *both = nullptr;
    EXPECT_EQ(process(c, first_url, &both, MM_SIEVE_USER, filtered), 1);
    EXPECT_EQ(process(c, url_for(filtered, MM_SIEVE_CHANNEL, "@tcp_filtered"), &both, MM_SIEVE_CHANNEL, filtered), 1);
    ASSERT_EQ(chain_length(both, false), 2);
    EXPECT_TRUE(both->system);
    EXPECT_FALSE(both->next->system);
    EXPECT_EQ(chain_length(c->mm_last_sieve, true), 4);
}

// fileinto stays allowed only while every use is a user's filter on a
// channel with a fileinto template; once lost it is lost for the context.
TEST_F(FilterFile, FileintoRightsAreLostForLaterUses) {
    const mm_channel *filtered = channel_named("tcp_filtered");
    const mm_channel *local = channel_named("l");
    ASSERT_NE(filtered, nullptr);
    ASSERT_NE(local, nullptr);
    FilterMessage msg(kInvoice);
    mm_context *c = msg.context();
    const std::string url = url_for(filtered, MM_SIEVE_USER, "joe@site-a.example");
    mm_sieve *list = nullptr;
    ASSERT_EQ(process(c, url, &list, MM_SIEVE_USER, filtered), 1);
    mm_expression *e = list->exp;
    EXPECT_TRUE(e->fileintook);
    EXPECT_EQ(run_filter(c, e), MM_HANDLING_FILEINTO);
    ASSERT_EQ(process(c, url, &list, MM_SIEVE_USER, filtered), 1);
    EXPECT_TRUE(e->fileintook);
    ASSERT_EQ(process(c, url, &list, MM_SIEVE_CHANNEL, filtered), 1);  // met as a channel filter
    EXPECT_FALSE(e->fileintook);
    ASSERT_EQ(process(c, url, &list, MM_SIEVE_USER, filtered), 1);  // not given back
    EXPECT_FALSE(e->fileintook);
    std::string why;
    EXPECT_EQ(run_filter(c, e, &why), -1);
    EXPECT_NE(why.find("Fileinto not allowed"), std::string::npos) << why;
    EXPECT_EQ(cached_filters(c), 1);

    // Read first where fileinto has no template, or no channel: never allowed.
    struct Case {
        const mm_channel *channel;
        int32_t level;
    };
    const Case cases[] = {{local, MM_SIEVE_USER}, {nullptr, MM_SIEVE_USER}, {filtered, MM_SIEVE_CHANNEL}};
    for (const Case &k : cases) {
        FilterMessage other(kInvoice);
        mm_sieve *l = nullptr;
        ASSERT_EQ(process(other.context(), url, &l, k.level, k.channel), 1);
        EXPECT_FALSE(l->exp->fileintook) << k.level;
    }
}

// The source channel's filter is read for every message and never cached.
TEST_F(FilterFile, TheSourceFilterIsNeverCached) {
    FilterMessage msg(kPlain);
    mm_context *c = msg.context();
    const std::string url = "file:" + table() + "channel.filter";
    mm_sieve *list = nullptr;
    ASSERT_EQ(process(c, url, &list, MM_SIEVE_SOURCE, nullptr), 1);
    ASSERT_NE(list, nullptr);
    mm_expression *first = list->exp;
    EXPECT_EQ(c->mm_source_expression, first);
    EXPECT_TRUE(list->system);
    EXPECT_EQ(cached_filters(c), 0);
    EXPECT_EQ(c->mm_last_sieve, nullptr);  // the source record stays off the chain
    // Changed in between: read again.
    inst_.write_table("channel.filter", "discard;\n");
    ASSERT_EQ(process(c, url, &list, MM_SIEVE_SOURCE, nullptr), 1);
    EXPECT_NE(list->exp, first);
    EXPECT_EQ(c->mm_source_expression, list->exp);
    EXPECT_EQ(run_filter(c, list->exp), MM_HANDLING_DISCARD);
    EXPECT_EQ(cached_filters(c), 0);
    // A user filter of the same name is read once more, into the cache.
    mm_sieve *user = nullptr;
    ASSERT_EQ(process(c, url, &user, MM_SIEVE_CHANNEL, nullptr), 1);
    EXPECT_EQ(cached_filters(c), 1);
    EXPECT_EQ(c->mm_last_sieve, user);
    free_list(list);
}

// Names are compared exactly: a name in other capitals is another file,
// even when it falls in the same bucket.
TEST_F(FilterFile, NamesThatDifferOnlyInCaseAreDifferentFilters) {
    const mm_channel *filtered = channel_named("tcp_filtered");
    ASSERT_NE(filtered, nullptr);
    FilterMessage msg(kInvoice);
    mm_context *c = msg.context();
    // site-a's joe and Joe.
    mm_sieve *joe = nullptr, *Joe = nullptr;
    ASSERT_EQ(process(c, url_for(filtered, MM_SIEVE_USER, "joe@site-a.example"), &joe, MM_SIEVE_USER, filtered), 1);
    ASSERT_EQ(process(c, url_for(filtered, MM_SIEVE_USER, "Joe@site-a.example"), &Joe, MM_SIEVE_USER, filtered), 1);
    ASSERT_NE(joe, nullptr);
    ASSERT_NE(Joe, nullptr);
    EXPECT_NE(joe->exp, Joe->exp);
    EXPECT_EQ(run_filter(c, joe->exp), MM_HANDLING_FILEINTO);
    EXPECT_EQ(run_filter(c, Joe->exp), MM_HANDLING_DISCARD);

    // A spelling of joe's file name in other capitals that shares the
    // bucket of joe's URL.
    const std::string dir = "file:" + table() + "filters/";
    const vstring joe_name = vs(dir + "joe.filter");
    const uint64_t bucket = sy_hash(&joe_name, 5);
    std::string twin;
    const std::string base = "joe.filter";
    for (unsigned mask = 1; mask < (1u << base.size()) && twin.empty(); ++mask) {
        std::string t = base;
        for (size_t i = 0; i < t.size(); ++i)
            if (mask & (1u << i)) t[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[i])));
        if (t == base) continue;
        const vstring v = vs(dir + t);
        if (sy_hash(&v, 5) == bucket) twin = t;
    }
    ASSERT_FALSE(twin.empty()) << "no case twin in joe's bucket";
    write_filter(twin, "bitbucket;\n");
    mm_sieve *other = nullptr;
    ASSERT_EQ(process(c, dir + twin, &other, MM_SIEVE_USER, filtered), 1);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other->exp, joe->exp);
    EXPECT_EQ(run_filter(c, other->exp), MM_HANDLING_BITBUCKET);
    EXPECT_EQ(cached_filters(c), 3);
    // Each is found again under its own name.
    mm_sieve *again = nullptr;
    ASSERT_EQ(process(c, dir + "joe.filter", &again, MM_SIEVE_USER, filtered), 1);
    EXPECT_EQ(again->exp, joe->exp);
    ASSERT_EQ(process(c, dir + twin, &again, MM_SIEVE_USER, filtered), 1);
    EXPECT_EQ(again->exp, other->exp);
}

// Each spelling of a URL is its own cache entry, read from the same file.
TEST_F(FilterFile, EverySpellingOfAFileUrlIsReadOnce) {
    FilterMessage msg(kInvoice);
    mm_context *c = msg.context();
    const std::string path = table() + "filters/joe.filter";  // begins with "/"
    const std::string spellings[] = {"file:" + path, "file://" + path, "file:///" + path, "file://localhost" + path,
                                     "FILE://LOCALHOST" + path};
    std::vector<const mm_expression *> read;
    for (const std::string &u : spellings) {
        mm_sieve *list = nullptr;
        ASSERT_EQ(process(c, u, &list, MM_SIEVE_USER, nullptr), 1) << u;
        ASSERT_NE(list, nullptr) << u;
        EXPECT_NE(list->exp->exp, nullptr) << u;
        EXPECT_EQ(std::find(read.begin(), read.end(), list->exp), read.end()) << u;
        read.push_back(list->exp);
    }
    EXPECT_EQ(cached_filters(c), 5);
    mm_sieve *list = nullptr;
    for (const std::string &u : spellings) ASSERT_EQ(process(c, u, &list, MM_SIEVE_USER, nullptr), 1);
    EXPECT_EQ(cached_filters(c), 5);
    EXPECT_EQ(chain_length(c->mm_last_sieve, true), 10);
}

// Releasing the state leaves the context empty.
TEST_F(FilterFile, TheFilterStateIsReleased) {
    FilterMessage msg(kPlain);
    mm_context *c = msg.context();
    mm_sieve *list = nullptr;
    ASSERT_EQ(process(c, "file:" + table() + "channel.filter", &list, MM_SIEVE_CHANNEL, nullptr), 1);
    ASSERT_EQ(process(c, "file:" + table() + "filters/joe.filter", &list, MM_SIEVE_USER, nullptr), 1);
    mm_sieve *source = nullptr;
    ASSERT_EQ(process(c, "file:" + table() + "channel.filter", &source, MM_SIEVE_SOURCE, nullptr), 1);
    run_filter(c, list->exp);  // gives it a results record
    mm_dispose_sieve_state(c);
    EXPECT_EQ(cached_filters(c), 0);
    EXPECT_EQ(c->mm_last_sieve, nullptr);
    EXPECT_EQ(c->mm_source_expression, nullptr);
    free_list(source);
    mm_dispose_sieve_state(c);  // twice is harmless
}

// The reader's debug lines: its outcomes above level 0, each line read
// above level 1.
TEST_F(FilterFile, TheReaderTellsWhatItDidOnTheDebugOutput) {
    write_filter("two.filter", "discard;\n;; a note\nkeep;\n");
    write_filter("bad.filter", "if {\n");
    struct Case {
        std::string name;
        int32_t debug;
        std::vector<std::string> lines;
    };
    const std::string dir = table() + "filters/";
    const Case cases[] = {
        {dir + "two.filter", 2, {"  Read sieve file line: discard;", "  Read sieve file line: keep;"}},
        {dir + "two.filter", 1, {}},
        {dir + "nobody.filter", 1, {"  Filter file not found."}},
        {dir + "nobody.filter", 0, {}},
        {dir + "bad.filter", 1, {"  Error parsing filter expression: "}},
    };
    for (const Case &k : cases) {
        FilterMessage msg(kPlain);
        const std::string out =
            vorl::test::debug_output_of([&] { read_filter(k.name, false, msg.context(), k.debug); });
        std::vector<std::string> got;
        for (const std::string &l : vorl::test::unstamped_lines(out)) {
            const std::string parse = "  Error parsing filter expression: ";
            if (l.rfind(parse, 0) == 0) got.push_back(parse);
            else if (l.rfind("  Read sieve", 0) == 0 || l.rfind("  Filter file", 0) == 0) got.push_back(l);
        }
        EXPECT_EQ(got, k.lines) << k.name << " at " << k.debug << ":\n" << out;
    }
}

// Reads without a submission context share nothing: threads reading the
// system filter and a broken one at once each get their own outcome.  The
// URL contexts' free lists and the node caches need real mutexes, plugged
// before start-up creates them.
TEST(FilterFileThreads, ReadsWithoutASubmissionContextRunSideBySide) {
    namespace pm = vorl::test::posix_mutexes;
    pm::plug();
    init_lookaside_caches();
    {
        Installation inst;
        inst.lay_site_a();
        ASSERT_TRUE(vorl::test::start_configuration());
        inst.write_table("broken.filter", "if {\n");
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t, &wrong] {
                for (int i = 0; i < 50; ++i) {
                    const bool good = (t + i) % 2 == 0;
                    const Read r = read_filter(good ? "VORL_TABLE:vorl.filter" : "VORL_TABLE:broken.filter", true);
                    if (r.result != (good ? 1 : -9) || r.code != good) ++wrong;
                }
            });
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0);
        mm_end(TRUE);
    }
    flush_lookaside_caches();
    pm::unplug();
}

}  // namespace
