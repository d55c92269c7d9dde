// fixup_test.cc - parsing with repair: the repairs as one table (read from
// tests/fixtures/addresses/broken.txt), the bracketed retry at its length
// limit, the debug lines, the fix-up callback's answers with nothing left
// allocated, the text-to-tree entry with reversed domains and restricted
// decoding, and the property that every repaired mailbox renders and
// parses back to itself.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "address/broken_cases.h"
#include "address/roundtrip_kit.h"
#include "address/tree_dump.h"
#include "header/python_oracle.h"
#include "vorl/address/parse.h"
#include "vorl/address/route.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace {

using vorl::test::dump;
using vorl::test::free_cells;
using vorl::test::Input;

// The trees in kKept below spell the host out as remote.example, so changing kRepairRemote also
// means rewriting that table. The tests that build their expected text from kRemote follow the
// constant by themselves.
constexpr const char *kLocal = vorl::test::kRepairLocal;
constexpr const char *kRemote = vorl::test::kRepairRemote;

// The setting is global and is not put back here, so it also holds for tests that run later in the
// same process.
void pool_on() { os_environment.malloc_check = OS_MALLOC_BYPASS_CACHES; }

// Runs ap_fixup_parse with the two shared defaults and hands `defaults` on, which reaches the
// callback unchanged (scripted() expects its 7). The caller owns the list that comes back and
// gives it to ap_dispose_address_list.
ap_address_list *fixup(const Input &in, ap_local_fixup_routine cb = ap_null_fixup, int32_t defaults = 0) {
    vstring local, remote;
    initstrings(&local, kLocal);
    initstrings(&remote, kRemote);
    return ap_fixup_parse(in.text(), in.chain(), defaults, &local, &remote, cb);
}

// The tree is copied into a string before the list is disposed of, so the result outlives both the
// list and the Input it was parsed from.
std::string repaired(const std::string &text, ap_local_fixup_routine cb = ap_null_fixup) {
    Input in(text);
    ap_address_list *list = fixup(in, cb);
    std::string out = dump(list);
    ap_dispose_address_list(list);
    return out;
}

// The table: tests/fixtures/addresses/broken.txt.
TEST(AddressFixup, RepairsTable) {
    const std::vector<vorl::test::BrokenCase> cases = vorl::test::broken_cases();
    ASSERT_GE(cases.size(), 30u);  // the file was read, and read whole
    for (const auto &c : cases) EXPECT_EQ(repaired(c.text), c.tree) << c.name << ": " << c.text;
}

// Texts that fail to parse as a whole, so that every piece goes through the
// rescan: a source route of several hops, a group, and a quote, domain
// literal or comment holding a comma must each stay one address (or the
// group's members come out as addresses), never be cut at those commas.
// Where Python's email reads the text sensibly (python true), its
// addr-specs are held against ours, a bare local part taking our remote
// host; case is not compared (its reader of obsolete routes sometimes
// reports the display name's case in the local part).
struct KeptCase {
    // `tree` is in dump()'s notation: " | " between the addresses of the list, {…} round a phrase
    // or group name, #{…} for the comments of an address, and REJECT where no address comes out at
    // all.
    const char *text, *tree;
    // Selects the case for the comparison with Python only; its exact tree is checked either way.
    bool python;
};

const KeptCase kKept[] = {
    {"Q <@h1.example,@h2.example:q@x.example>, bare",
     "{Q} <@h1.example,@h2.example:q@x.example> | bare@remote.example", true},
    {"<@h1.example,@h2.example,@h3.example:q@x.example> bare",
     "<@h1.example,@h2.example,@h3.example:q@x.example> | bare@remote.example", false},
    {"Q <@h1.example:a b@x.example>, bare", "{Q} <@h1.example:\"a b\"@x.example> | bare@remote.example", true},
    {"Q <@h1.example,@h2.example:a b@x.example>, bare",
     "{Q} <@h1.example,@h2.example:\"a b\"@x.example> | bare@remote.example", true},
    {"Joe <@r1.example,@r2.example:user>, bare",
     "{Joe} <@r1.example,@r2.example:user@remote.example> | bare@remote.example", true},
    {"Q <@h1.example,@h2.example:q@x.example.>, bare",
     "{Q} <@h1.example,@h2.example:q@x.example> | bare@remote.example", false},
    {"Team: a@x.example, b@y.example;, postmaster",
     "{Team}: a@x.example, b@y.example; | postmaster@remote.example", true},
    {"Team: a@x.example, b;, c@d.example", "a@x.example | b@remote.example | c@d.example", true},
    {"Team: a@x.example (c), b;", "a@x.example | b@remote.example #{(c)}", true},
    {"Team: Q <@h1.example,@h2.example:q@x.example>;, bare",
     "{Team}: {Q} <@h1.example,@h2.example:q@x.example>; | bare@remote.example", true},
    {"Team: \"x, y\" <a@b.example>;, bare", "{Team}: {x, y} <a@b.example>; | bare@remote.example", true},
    {"\"Team, A\": a@b.example;, bare", "{Team, A}: a@b.example; | bare@remote.example", true},
    {"(a, b) Team: a@b.example;, bare", "{Team}: a@b.example; #{(a, b)} | bare@remote.example", true},
    {"node::user@gw.example, bare", "\"node::user\"@gw.example | bare@remote.example", false},
    {"\"a, b\"@y.example, bare", "\"a, b\"@y.example | bare@remote.example", true},
    {"u@[1,2], bare", "u@[1,2] | bare@remote.example", true},
    {"x@y.example (a, b), bare", "x@y.example #{(a, b)} | bare@remote.example", true},
    // A quoted phrase that holds an address and a comma but closes before
    // its "<" is no runaway quote; one that runs into the next quoted
    // phrase still is.
    {"\"J <j@x.example>, K\" <r@s.example>, bare", "{J <j@x.example>, K} <r@s.example> | bare@remote.example", true},
    {"\"Joe <joe@x.example>, \"Bob\" <b@c.example>", "{Joe} <joe@x.example> | {Bob} <b@c.example>", false},
    // A group ends at its ";" (what follows it, comments too, stays its
    // own).  A name and ":" that no ";" closes further on (outside
    // comments, quotes and brackets, and before the ":" of another name)
    // open no group: they stay in the piece, quoted into its local part or
    // its phrase, so that a gateway's "node:user" keeps its node.
    {"Team: a@b.example;(after) c@d.example, bare",
     "{Team}: a@b.example; #{(after)} | c@d.example | bare@remote.example", false},
    {"node:user@gw", "\"node:user\"@gw", false},
    {"Re: foo <a@b>", "{Re: foo} <a@b>", false},
    {"Re: foo <a@b.example>, x@y.example", "{Re: foo} <a@b.example> | x@y.example", true},
    {"node:user@gw.example, bare", "\"node:user\"@gw.example | bare@remote.example", false},
    {"Team: a@x.example, b@y.example", "\"Team: a\"@x.example | b@y.example", false},
    {"node:user@gw.example (a;b), \"c;d\" <e@f.example>, <g;h@i.example>",
     "\"node:user\"@gw.example #{(a;b)} | {c;d} <e@f.example> | <\"g;h\"@i.example>", false},
    {"node:user@gw.example, Team: a@b.example;", "\"node:user\"@gw.example | {Team}: a@b.example;", false},
    {"Team: node::user@gw.example;, bare", "\"node::user\"@gw.example | bare@remote.example", false},
    {"host:user", "REJECT", false},
    // A list cut inside its angle brackets: each half gets its bracket
    // closed or its stray one dropped.
    {"Joe <a@b.example, c@d.example>, bare", "{Joe} <a@b.example> | c@d.example | bare@remote.example", true},
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 can have.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(AddressFixup, NoAddressIsLostWhenThePiecesNeedRepair) {
    // The exact trees come before the check for Python, so they are tested on machines without it
    // too.
    for (const KeptCase &c : kKept) EXPECT_EQ(repaired(c.text), c.tree) << c.text;

    VORL_REQUIRE_PEER(vorl::test::python_has("email.headerregistry"), "python3's email package is missing");
    // All cases are sent, even those with python false, so that answers[i] belongs to kKept[i].
    // Hex keeps each text on one input line whatever quotes, backslashes or blanks it holds.
    std::vector<std::string> texts;
    for (const KeptCase &c : kKept) texts.push_back(vorl::test::to_hex(c.text));
    const std::vector<std::string> answers = vorl::test::python_lines(
        "import sys\n"
        "from email.headerregistry import HeaderRegistry\n"
        "reg = HeaderRegistry()\n"
        "for line in sys.stdin:\n"
        "    try:\n"
        "        h = reg('To', bytes.fromhex(line.strip()).decode())\n"
        "        print(' | '.join(a.addr_spec if a.domain else a.username + '@' + '" +
            std::string(kRemote) + "' for a in h.addresses))\n"
        "    except Exception as e:\n"
        "        print('!' + type(e).__name__)\n",
        texts);
    // Must be an ASSERT: the loop below indexes answers by the position in texts, and a Python run
    // that stopped early would leave it too short.
    ASSERT_EQ(answers.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        if (!kKept[i].python) continue;
        Input in(kKept[i].text);
        ap_address_list *list = fixup(in);
        std::string specs;
        vorl::test::for_each_mailbox(list, [&](const ap_mailbox *m) {
            vstring v;
            ap_mailbox_ref_to_vstring(&v, m, FALSE, AP_PART_LOCAL | AP_PART_DOMAIN);
            specs += (specs.empty() ? "" : " | ") + std::string(v.body, static_cast<size_t>(v.length));
        });
        ap_dispose_address_list(list);
        EXPECT_EQ(lower(specs), lower(answers[i])) << kKept[i].text;
    }
}

TEST(AddressFixup, ChainedTextIsScannedWhole) {
    // The first cut, at 6, falls inside "Smith" ("John S" is six characters), so a scan that
    // treated the end of a segment as the end of a word would lose the local part. The " AT " must
    // also still be read as "@".
    Input in("John Smith AT host, postmaster", {6, 20});
    ap_address_list *list = fixup(in);
    EXPECT_EQ(dump(list), std::string("{John} <Smith@host> | postmaster@") + kRemote);
    ap_dispose_address_list(list);
}

// ---- debug lines ----

struct Debug {
    // Sends the library's debug output to a temporary file for as long as the object lives. The
    // output file and the level are global, so only one Debug may be alive at a time: the inner
    // one's destructor would switch off the outer one's capture.
    explicit Debug(int level) : f(tmpfile()) {
        os_environment.output_file = f;
        ap_debug_control(level);
    }
    // The level and the output file are reset before fclose, so that nothing can write to a closed
    // stream afterwards.
    ~Debug() {
        ap_debug_control(0);
        os_environment.output_file = nullptr;
        fclose(f);
    }
    // The lines without their date stamps and without the plain parser's own.
    std::vector<std::string> lines() {
        // A stream that was written to needs a flush or a repositioning before it is read.
        // Rewinding makes the result hold everything since construction, not just the lines since
        // an earlier call.
        fflush(f);
        rewind(f);
        std::string all;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
        std::vector<std::string> out;
        bool in_parse = false;
        // Takes only lines that end in a newline; an unfinished last line is left out.
        for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string line = all.substr(at, nl - at);
            // A stamp is 23 characters and ": ", so the text proper starts at 25. A line without
            // that shape is kept and marked, which makes the comparison in the test fail visibly
            // instead of cutting off real text.
            line = line.size() > 25 && line.compare(23, 2, ": ") == 0 ? line.substr(25) : "NO STAMP " + line;
            // rfind(…, 0) == 0 tests for a prefix, so "ap_fixup_parse: " lines do not match here.
            // The plain parser's opening line switches in_parse on and its next "ap_parse: " line
            // switches it off; both are dropped.
            if (line.rfind("ap_parse: ", 0) == 0) {
                in_parse = line == "ap_parse: Parsing address.";
                continue;
            }
            // ap_fixup_parse prints an "  Address: " line of the same form, which the tests do
            // want. Only the position between the plain parser's own lines tells the two apart.
            if (in_parse && line.rfind("  Address: ", 0) == 0) continue;
            out.push_back(line);
        }
        return out;
    }
    FILE *f;
};

TEST(AddressFixup, DebugLinesOfEveryLevel) {
    // The full trace at level 4. A bare "postmaster" passes through all three stages: the plain
    // parse fails for want of a host, "<postmaster>" fails for the same reason, and the rescan
    // then adds the default host.
    const std::vector<std::string> all = {
        "ap_fixup_parse: Parsing with possible fixup.",
        "  Address: \"postmaster\" 0x00000000",
        "  Failed. Add angle brackets and retry.",
        "  Still doesn't work. Perform full scan/rebuild.",
        "  process_local called.",
        "    Processing: postmaster",
        "    Process original using heuristics.",
        "    process_address called.",
        "      Working on: \"postmaster\" 0x00000000",
        "    process_address returning.",
        "  process_local returning.",
        "ap_fixup_parse: Returning.",
    };
    const std::vector<std::vector<size_t>> levels = {
        {}, {0, 11}, {0, 1, 2, 3, 4, 6, 10, 11}, {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11},
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
    for (int level = 0; level <= 4; ++level) {
        Debug d(level);
        EXPECT_EQ(repaired("postmaster"), std::string("postmaster@") + kRemote);
        std::vector<std::string> want;
        for (size_t i : levels[level]) want.push_back(all[i]);
        EXPECT_EQ(d.lines(), want) << "level " << level;
    }
}

TEST(AddressFixup, BracketRetryUpTo8189Characters) {
    // "@r:u@d" is 6 characters, so length - 6 blanks pad it to exactly the wanted size. A source
    // route is valid only inside angle brackets, so the plain parse fails and the retry decides.
    // Both lengths give the same tree, so only the debug lines show which way it was reached;
    // level 2 is the lowest that prints them.
    for (size_t length : {8189u, 8190u}) {
        const std::string text = "@r:u@d" + std::string(length - 6, ' ');
        Debug d(2);
        EXPECT_EQ(repaired(text), "<@r:u@d>") << length;
        const std::vector<std::string> lines = d.lines();
        const bool retried =
            std::find(lines.begin(), lines.end(), "  Failed. Add angle brackets and retry.") != lines.end();
        const bool scanned =
            std::find(lines.begin(), lines.end(), "  Still doesn't work. Perform full scan/rebuild.") != lines.end();
        EXPECT_EQ(retried, length == 8189) << length;
        EXPECT_EQ(scanned, length == 8190) << length;
    }
    Input chained("@r:u@d", {3});  // a chain is never retried in brackets
    Debug d(2);
    ap_address_list *list = fixup(chained);
    ap_dispose_address_list(list);
    const std::vector<std::string> lines = d.lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "  Failed. Add angle brackets and retry."), lines.end());
}

// ---- the callback ----

struct Script {
    std::vector<int32_t> answers;  // one per call, then 5
    size_t calls = 0;
    std::vector<std::string> pieces, comments;
    // One entry per call, true where *context was null on entry.
    std::vector<bool> fresh_context;
    const char *text = nullptr;  // result text given on every call
    const char *list = nullptr;  // list parsed and handed back on every call
};
// The callback's parameters offer no way in for the test's data, as the context starts out null,
// so the running script is reached through this global. It must be set before scripted() is used,
// which dereferences it unchecked. Of marker only the address matters, as a context value to
// recognise.
Script *script = nullptr;
int marker;

int32_t scripted(void **context, int32_t defaults, ap_address_list **preparsed, bigvstring *result,
                 bigvstringl **result_chain, bigvstring *piece, bigvstringl **comments) {
    // The three result slots must arrive empty on every call, also when an answer of 2 or 4 has
    // the same piece offered again: what the previous call handed back must have been taken out by
    // then.
    Script &s = *script;
    EXPECT_EQ(defaults, 7);
    EXPECT_EQ(result->length, 0);
    EXPECT_EQ(*result_chain, nullptr);
    EXPECT_EQ(*preparsed, nullptr);
    s.fresh_context.push_back(*context == nullptr);
    *context = &marker;
    s.pieces.emplace_back(piece->body, static_cast<size_t>(piece->length));
    // Reads only the first cell of the comment chain, so several comments must already have been
    // joined into it. A piece without comments has a null chain.
    s.comments.push_back(*comments == nullptr ? "" : std::string((*comments)->val.body, (*comments)->val.length));
    // A chain always comes back, a list and a text as the script says.
    new_bigvstringl_cache(result_chain);
    (*result_chain)->link = (*result_chain)->prev = nullptr;
    (*result_chain)->index = nullptr;
    // The leading blank matters because the chain continues the result text: "cb@text" and this
    // give "cb@text (from the callback)", hence the comment in the expected trees. Answers that
    // make no use of the chain still get one, so the allocation check covers them too.
    biginitstrings(&(*result_chain)->val, " (from the callback)");
    if (s.text != nullptr) biginitstrings(result, s.text);
    // Read by the plain parser, so the script's list must be valid without repair.
    if (s.list != nullptr) *preparsed = ap_parse(Input(s.list).text(), nullptr);
    // The fallback 5 is none of the answers 0 to 4 and ends the piece. Without it a script of
    // looping answers would never stop: {2, 2} takes three calls, two that each add an address and
    // a third that gets 5.
    const int32_t answer = s.calls < s.answers.size() ? s.answers[s.calls] : 5;
    ++s.calls;
    return answer;
}

// `calls` counts the closing 5 as well, and an empty `trace` means that no debug line is looked
// for.
struct CallbackCase {
    const char *name;
    std::vector<int32_t> answers;
    const char *text, *list;
    std::string input, tree, trace;
    size_t calls;
};

TEST(AddressFixup, CallbackAnswersLeaveNothingAllocated) {
    pool_on();
    const std::string remote = std::string("@") + kRemote;
    const CallbackCase cases[] = {
        {"0 repairs the piece", {0}, "cb@text", "pre@list", "postmaster (c)", "postmaster" + remote + " #{(c)}",
         "    Process original using heuristics.", 1},
        {"1 repairs its text", {1}, "cb@text", "pre@list", "postmaster (c)", "cb@text #{(from the callback)}",
         "    Process modified using heuristics.", 1},
        {"2 repairs its text and loops", {2, 2}, "cb", "pre@list", "postmaster",
         "cb" + remote + " #{(from the callback)} | cb" + remote + " #{(from the callback)}",
         "    Process modified using heuristics, looping.", 3},
        {"3 adds its list", {3}, nullptr, "pre@list, g: m@n;", "postmaster", "pre@list | {g}: m@n;",
         "    Add pre-parsed results to result list.", 1},
        {"3 without a list keeps the piece", {3, 0}, nullptr, nullptr, "one,two", "onetwo" + remote, "", 2},
        {"4 adds its list and loops", {4, 4}, nullptr, "pre@list", "postmaster", "pre@list | pre@list",
         "    Add pre-parsed results to result list, loop.", 3},
        {"4 without a list loops", {4}, nullptr, nullptr, "postmaster", "REJECT",
         "    Add pre-parsed results to result list, loop.", 2},
        {"other ends the piece", {9}, "cb@text", "pre@list", "postmaster", "REJECT", "", 1},
    };
    for (const CallbackCase &c : cases) {
        Script s;
        s.answers = c.answers;
        s.text = c.text;
        s.list = c.list;
        script = &s;
        Debug d(2);
        Input in(c.input);
        ap_address_list *list = fixup(in, scripted, 7);
        EXPECT_EQ(dump(list), c.tree) << c.name;
        ap_dispose_address_list(list);
        EXPECT_EQ(s.calls, c.calls) << c.name;
        ASSERT_FALSE(s.fresh_context.empty());
        EXPECT_TRUE(s.fresh_context[0]) << c.name;
        // A looping answer keeps the context, so the later calls of {2, 2} and {4, 4} find
        // &marker. In the {3, 0} row the second call comes from continued scanning, not from a
        // loop, and so starts with a null context again. That is the one row for which the
        // expected value is true.
        for (size_t i = 1; i < s.fresh_context.size(); ++i)
            EXPECT_EQ(s.fresh_context[i], c.answers[0] == 3 && c.answers.size() > 1) << c.name << " call " << i;
        if (!c.trace.empty()) {
            const std::vector<std::string> lines = d.lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.trace), lines.end()) << c.name;
        }
        // Taken only after the list has been disposed of, since until then the result still holds
        // storage. Checking after each row ties a cell that was not given back to the answer that
        // kept it.
        EXPECT_EQ(free_cells(), 200) << c.name;
        // s ends with this iteration, so the global must not go on pointing at it.
        script = nullptr;
    }
}

TEST(AddressFixup, CallbackSeesPieceAndJoinedComments) {
    Script s;
    s.answers = {0, 0};
    script = &s;
    // The callback gets the piece with its comments taken out and its blanks tidied: "(a) John (b)
    // Smith AT host" arrives as "John Smith AT host" with "(a b)", and "  bare  " as "bare".
    // Answering 0 then shows that the comments are put back on the address they came with.
    Input in("(a) John (b) Smith AT host, (c)  bare  ");
    ap_address_list *list = fixup(in, scripted, 7);
    EXPECT_EQ(dump(list), std::string("{John} <Smith@host> #{(a b)} | bare@") + kRemote + " #{(c)}");
    ap_dispose_address_list(list);
    EXPECT_EQ(s.pieces, (std::vector<std::string>{"John Smith AT host", "bare"}));
    EXPECT_EQ(s.comments, (std::vector<std::string>{"(a b)", "(c)"}));
    script = nullptr;
}

TEST(AddressFixup, NullFixupTouchesNothing) {
    // Context, result and piece start out filled, so that clearing them would show as well as
    // overwriting them. The returned 0 is the answer that has the original piece repaired.
    void *context = &marker;
    ap_address_list *pre = nullptr;
    bigvstring result, piece;
    biginitstrings(&result, "r");
    biginitstrings(&piece, "p");
    bigvstringl *chain = nullptr, *comments = nullptr;
    EXPECT_EQ(ap_null_fixup(&context, 3, &pre, &result, &chain, &piece, &comments), 0);
    EXPECT_EQ(context, &marker);
    EXPECT_EQ(result.length, 1);
    EXPECT_EQ(piece.length, 1);
    EXPECT_EQ(pre, nullptr);
}

// ---- text to tree ----

TEST(AddressToTree, LocalHostsGreyAndRestricted) {
    mm_channel local{};
    initstrings(&local.official_hostname, "here.example");
    mm_local_channel = &local;
    struct {
        const char *text;
        int32_t grey, restricted;
        const char *tree;
    } cases[] = {
        {"postmaster", 0, 0, "postmaster@here.example"},
        {"postmaster", 1, 0, "postmaster@here.example"},  // the right default is reversed too
        {"a%b", 0, 0, "a%b@here.example"},
        {"user@c.b.a", 1, 0, "user@a.b.c"},
        {"Joe <j@z.y, @r2.r1:k@w.v>", 1, 0, "{Joe} <j@y.z> | <@r1.r2:k@v.w>"},
        {"<@r2.r1:k@w.v>", 1, 0, "<@r1.r2:k@v.w>"},
        {"a_b#l#c#r#@x", 0, 1, "\"a b(c)\"@x"},
        {"a_b#l#c#r#@x", 0, 0, "a_b#l#c#r#@x"},
        {"a_b", 0, 1, "\"a b\"@here.example"},
    };
    for (const auto &c : cases) {
        Input in(c.text);
        // The final TRUE asks for a context's right default, but no context is passed here, so the
        // local channel's hostname is the one filled in.
        ap_address_list *list = mm_address_to_tree(in.text(), in.chain(), c.grey, c.restricted, -1, TRUE);
        EXPECT_EQ(dump(list), c.tree) << c.text;
        ap_dispose_address_list(list);
    }
    // local lives on this test's stack, so the global must not outlast it.
    // DebugLinesFollowTheLevel also relies on there being no local channel when it expects REJECT.
    mm_local_channel = nullptr;
}

// The context's right default stands when it is asked for and not empty;
// its debug level replaces mm_environment.debug.
TEST(AddressToTree, ContextGivesTheRightDefaultAndTheDebugLevel) {
    mm_channel local{};
    initstrings(&local.official_hostname, "here.example");
    mm_local_channel = &local;
    auto context = std::make_unique<mm_context>();
    // Two ways lead to the local channel's here.example: `use` is FALSE, or the context's default
    // is empty. In the grey rows the default is reversed before parsing and the whole tree after
    // it, so there.example goes in as example.there and comes out unchanged.
    struct {
        const char *right_default;
        boolean use;
        int32_t grey;
        const char *tree;
    } cases[] = {
        {"there.example", TRUE, 0, "postmaster@there.example"},
        {"there.example", FALSE, 0, "postmaster@here.example"},
        {"", TRUE, 0, "postmaster@here.example"},
        {"there.example", TRUE, 1, "postmaster@there.example"},  // reversed in, and back with the tree
        {"a.b", TRUE, 1, "postmaster@a.b"},
    };
    for (const auto &c : cases) {
        initstrings(&context->mm_right_default, c.right_default);
        Input in("postmaster");
        ap_address_list *list = mmc_address_to_tree(context.get(), in.text(), nullptr, c.grey, 0, 0, c.use);
        EXPECT_EQ(dump(list), c.tree) << c.right_default << " " << c.use << " " << c.grey;
        ap_dispose_address_list(list);
    }
    // Created after the loop, so that only the two calls below are captured. The first runs with
    // the context's level at 4, the second with it at 0 while the global level is 5.
    Debug d(0);
    context->mm_context_debug = 4;
    Input in("postmaster");
    ap_address_list *list = mmc_address_to_tree(context.get(), in.text(), nullptr, 0, 0, 0, TRUE);
    ap_dispose_address_list(list);
    context->mm_context_debug = 0;
    mm_environment.debug = 5;  // not read while a context is given
    list = mmc_address_to_tree(context.get(), in.text(), nullptr, 0, 0, 0, TRUE);
    ap_dispose_address_list(list);
    mm_environment.debug = 0;
    // One set of lines for two calls proves that the second printed nothing. The right default a.b
    // is left over from the last row of the loop above. At level 4 there is no "  Address: " line,
    // which the next test does get at level 5.
    EXPECT_EQ(d.lines(), (std::vector<std::string>{
                             "mmc_address_to_tree: Parsing address.",
                             "  Right default: a.b",
                             "  Parsing address with null fixup.",
                             "mmc_address_to_tree: Returning.",
                         }));
    mm_local_channel = nullptr;
}

TEST(AddressToTree, DebugLinesFollowTheLevel) {
    Input in("postmaster");
    mm_environment.debug = 5;
    Debug d(0);
    // Grey and restricted are both on, yet the expected lines show no conversion for this call,
    // because no address came out of the parse. The fifth argument picks the fixup: 2 here gives
    // the local one, -4 below the null one.
    ap_address_list *list = mm_address_to_tree(in.text(), nullptr, 1, 1, 2, FALSE);
    EXPECT_EQ(dump(list), "REJECT");  // no local channel: no host to add
    ap_dispose_address_list(list);
    Input ok("u@b.a");
    list = mm_address_to_tree(ok.text(), nullptr, 1, 1, -4, FALSE);
    EXPECT_EQ(dump(list), "u@a.b");
    ap_dispose_address_list(list);
    mm_environment.debug = 0;
    EXPECT_EQ(d.lines(), (std::vector<std::string>{
                             "mmc_address_to_tree: Parsing address.",
                             "  Address: \"postmaster\" 0x00000000",
                             "  Right default: ",
                             "  Parsing address with local fixup.",
                             "mmc_address_to_tree: Returning.",
                             "mmc_address_to_tree: Parsing address.",
                             "  Address: \"u@b.a\" 0x00000000",
                             "  Right default: ",
                             "  Parsing address with null fixup.",
                             "  Performing grey conversion.",
                             "  Performing restricted conversion.",
                             "mmc_address_to_tree: Returning.",
                         }));
}

// ---- the property ----

void expect_roundtrips(const std::string &text) {
    Input in(text);
    ap_address_list *list = fixup(in);
    // Checks each mailbox by itself, so a text from which nothing could be recovered has nothing
    // to check and passes.
    vorl::test::for_each_mailbox(list, [&](const ap_mailbox *m) {
        EXPECT_EQ(vorl::test::roundtrip_error(m), "") << "from " << text;
    });
    ap_dispose_address_list(list);
}

TEST(AddressFixup, EveryRepairRendersAndParsesBack) {
    for (const auto &c : vorl::test::broken_cases()) expect_roundtrips(c.text);
    // Broken texts from a fixed alphabet of words and specials.
    const char *pieces[] = {"a",  "Joe", "AT", "at", " ",  "@",  "@",  ".",  ",",  ":",  "::", "<",  ">",  "\"",
                            "(", ")",   "[",  "]",  "\\", "%",  "!",  ";",  "x.y", "1.2", "\t", "q r", "host"};
    // The standard fixes the sequence of mt19937 for a given seed, and plain % is used instead of
    // a library distribution, whose results may differ between implementations. The same 3000
    // texts are therefore tried everywhere, and a failure can be repeated.
    std::mt19937 rng(1);
    for (int n = 0; n < 3000; ++n) {
        std::string text;
        // From 1 to 12 pieces per text. "@" stands in the array twice, which gives it 2 chances in
        // 27 per draw.
        const int words = 1 + static_cast<int>(rng() % 12);
        for (int w = 0; w < words; ++w) text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        expect_roundtrips(text);
        // EXPECT failures do not stop a test, so this ends the run after the first bad text
        // instead of reporting thousands. It also sees failures from the table loop above, in
        // which case only one random text is tried.
        if (HasFailure()) return;
    }
}

}  // namespace
