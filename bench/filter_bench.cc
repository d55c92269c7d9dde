// filter_bench.cc - a Sieve filter of 30 tests run on a 30-header message,
// ours beside libsieve2.
//
// Input, made here: a message of 30 header fields (Received lines, address
// fields, list fields, X- fields) and a short body, and a filter of 30
// rules after one require line, each one test (header :is / :contains /
// :matches, address :domain / :localpart / :all, exists, size :over /
// :under, envelope :is), of which the last four match and record a
// fileinto, a redirect, a keep and a second fileinto, so every test runs.
// Ours reads the message from a submission context built from its bytes
// (the test kit's FilterMessage: header through the header reader, body in
// chunks); libsieve2 reads the same message through its callbacks (each
// header lookup scans the message's fields, unfolded once at set-up, for
// the name without regard to case; envelope and size from the same values)
// and records each action in its callbacks.
//
// Cases (CASE/vorl beside CASE/libsieve2, as scripts/bench reads them):
//  - FilterEval: ours runs the filter compiled once (mm_eval_quick after a
//    wipe of the quick context each time); libsieve2 has no way to keep a
//    compiled script, so its case is one sieve2_execute on a kept context,
//    which parses and runs.
//  - FilterCompileEval: ours compiles (mm_parse_quick) and runs once per
//    message, freeing the code; libsieve2 the same sieve2_execute.
// Both sides check, once before timing, that they record the same actions.

#include <benchmark/benchmark.h>
#include <sieve2.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/filter_message.h"
#include "vorl/config/master.h"
#include "vorl/sieve/filter.h"
#include "vorl/util/strings.h"

namespace {

const char kSender[] = "owner@lists.example.org";
const char kRecipient[] = "bob@example.net";

std::string message_text() {
    std::string m;
    for (int i = 0; i < 8; ++i)
        m += "Received: from relay" + std::to_string(i) + ".example.org (relay" + std::to_string(i) +
             ".example.org [192.0.2." + std::to_string(i + 1) + "])\n\tby mx.example.net with ESMTP id A" +
             std::to_string(1000 + i) + "; Mon, 7 Dec 2026 10:0" + std::to_string(i) + ":00 +0000\n";
    m += "Return-Path: <owner@lists.example.org>\n"
         "From: List Owner <owner@lists.example.org>\n"
         "Sender: dev-bounces@lists.example.org\n"
         "To: Developers <dev@lists.example.org>\n"
         "Cc: Bob <bob@example.net>, Carol <carol@example.com>\n"
         "Reply-To: dev@lists.example.org\n"
         "Subject: [dev] nightly build report for 2026-12-07\n"
         "Date: Mon, 7 Dec 2026 10:08:00 +0000\n"
         "Message-ID: <build.20261207@lists.example.org>\n"
         "MIME-Version: 1.0\n"
         "Content-Type: text/plain; charset=us-ascii\n"
         "Content-Transfer-Encoding: 7bit\n"
         "List-Id: Developers <dev.lists.example.org>\n"
         "List-Post: <mailto:dev@lists.example.org>\n"
         "List-Unsubscribe: <mailto:dev-leave@lists.example.org>\n"
         "Precedence: list\n"
         "X-Mailer: buildbot 4.2\n"
         "X-Spam-Score: 0.3\n"
         "X-Build-Status: passed\n"
         "Organization: Example Developers\n"
         "Keywords: build, nightly\n"
         "Comments: generated report\n"
         "\n";
    for (int i = 0; i < 20; ++i) m += "step " + std::to_string(i) + " of the build finished without errors\n";
    return m;
}

std::string filter_text() {
    return "require [\"fileinto\", \"envelope\"];\n"
           "if header :contains \"subject\" \"lottery\" { discard; }\n"
           "if header :is \"subject\" \"hello\" { discard; }\n"
           "if header :matches \"subject\" \"*viagra*\" { discard; }\n"
           "if header :contains \"x-spam-score\" \"9.\" { fileinto \"Junk\"; }\n"
           "if header :is \"precedence\" \"bulk\" { fileinto \"Bulk\"; }\n"
           "if header :contains \"list-id\" \"users.lists.example.org\" { fileinto \"Users\"; }\n"
           "if header :contains \"x-mailer\" \"massmailer\" { discard; }\n"
           "if header :matches \"from\" \"*@spam.example\" { discard; }\n"
           "if header :contains \"received\" \"evil.example\" { discard; }\n"
           "if header :is \"x-build-status\" \"failed\" { fileinto \"Alerts\"; }\n"
           "if address :domain :is \"from\" \"spam.example\" { discard; }\n"
           "if address :localpart :is \"from\" \"root\" { fileinto \"System\"; }\n"
           "if address :all :is \"to\" \"boss@example.com\" { fileinto \"Boss\"; }\n"
           "if address :domain :is \"cc\" \"competitor.example\" { fileinto \"Watch\"; }\n"
           "if address :is \"reply-to\" \"noreply@example.com\" { discard; }\n"
           "if address :localpart :is \"sender\" \"mailer-daemon\" { fileinto \"Bounces\"; }\n"
           "if exists \"x-virus\" { discard; }\n"
           "if exists \"x-priority-high\" { fileinto \"Urgent\"; }\n"
           "if exists \"resent-from\" { fileinto \"Resent\"; }\n"
           "if size :over 1M { fileinto \"Large\"; }\n"
           "if size :under 10 { discard; }\n"
           "if envelope :is \"from\" \"spammer@spam.example\" { discard; }\n"
           "if envelope :domain :is \"to\" \"other.example\" { fileinto \"Other\"; }\n"
           "if header :contains \"organization\" \"Acme\" { fileinto \"Acme\"; }\n"
           "if header :contains \"keywords\" \"urgent\" { fileinto \"Urgent\"; }\n"
           "if header :matches \"comments\" \"*secret*\" { fileinto \"Secret\"; }\n"
           "if header :contains \"list-id\" \"dev.lists.example.org\" { fileinto \"Dev\"; }\n"
           "if envelope :is \"from\" \"owner@lists.example.org\" { redirect \"archive@example.net\"; }\n"
           "if envelope :is \"to\" \"bob@example.net\" { keep; }\n"
           "if header :matches \"subject\" \"*nightly build*\" { fileinto \"Builds\"; }\n";
}

// The actions one run recorded, in order: "fileinto Dev", "redirect ...", "keep".
using Actions = std::vector<std::string>;

// ---- ours ----

void configure() {
    static mm_master_record record{};
    if (mm_master_table == nullptr) {
        record.block_size = 1;
        record.max_redirectops = 32;
        record.max_fileintoops = 10;
        mm_master_table = &record;
    }
}

bigvstringl *text_chain(const std::string &text) {
    bigvstringl *head = nullptr;
    new_bigvstringl_cache(&head);
    head->link = nullptr;
    head->index = nullptr;
    biginitstring(&head->val, text.data(), static_cast<int32_t>(text.size())); // the filter fits one piece
    return head;
}

struct Ours {
    vorl::test::FilterMessage message{message_text(), kSender};
    vstring rcpt{};
    mm_eval_context *ctx = nullptr;
    bigvstringl *text = text_chain(filter_text());

    Ours() {
        configure();
        initstring(&rcpt, kRecipient, static_cast<int32_t>(sizeof kRecipient - 1));
        ctx = mm_init_eval_context(64, 3, nullptr, message.context());
        if (ctx != nullptr) ctx->envelope_to = &rcpt;
    }
    ~Ours() {
        dispose_bigvstringl_list(&text);
        mm_dispose_eval_context(&ctx);
    }
    bool compile(sy_expression **exp, vstringl **list, std::string *why) {
        vstring reason{};
        if (ctx != nullptr && mm_parse_quick(&ctx, text, exp, list, &reason)) return true;
        *why = ctx == nullptr ? "no quick context" : std::string(reason.body, static_cast<size_t>(reason.length));
        return false;
    }
    bool run(sy_expression *exp, std::string *why) {
        mm_wipe_eval_context(ctx);
        vstring reason{};
        sy_value v;
        const bool ok = mm_eval_quick(ctx, exp, &v, &reason);
        sy_dispose_value(&v);
        if (!ok) *why = std::string(reason.body, static_cast<size_t>(reason.length));
        return ok;
    }
    Actions actions() const {
        Actions a;
        const mm_expression_eval_results *r = ctx->econtext->mm_exp_eval_res;
        std::vector<std::string> f, d;
        for (const vstringl *n = r->fileintolist; n != nullptr; n = n->link)
            f.insert(f.begin(), "fileinto " + std::string(n->val.body, static_cast<size_t>(n->val.length)));
        for (const vstringl *n = r->redirectlist; n != nullptr; n = n->link)
            d.insert(d.begin(), "redirect " + std::string(n->val.body, static_cast<size_t>(n->val.length)));
        a.insert(a.end(), f.begin(), f.end());
        a.insert(a.end(), d.begin(), d.end());
        if ((r->handling & MM_HANDLING_KEEP) != 0) a.push_back("keep");
        return a;
    }
};

// ---- libsieve2 ----

struct Peer {
    std::string script = filter_text();
    std::string raw = message_text();
    std::vector<std::pair<std::string, std::string>> fields; // name, unfolded value
    std::vector<std::string> values;                          // the last lookup's values
    std::vector<char *> value_ptrs;
    Actions actions;
    int errors = 0;

    Peer() {
        const size_t end = raw.find("\n\n");
        const std::string header = raw.substr(0, end + 1);
        for (size_t at = 0; at < header.size();) {
            size_t eol = header.find('\n', at);
            std::string line = header.substr(at, eol - at);
            at = eol + 1;
            if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
                fields.back().second += line;
                continue;
            }
            const size_t colon = line.find(':');
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            fields.emplace_back(line.substr(0, colon), line.substr(v));
        }
    }
};

Peer *peer_of(void *user) { return static_cast<Peer *>(user); }
char *key(const char *k) { return const_cast<char *>(k); }

int sv_getscript(sieve2_context_t *s, void *user) {
    sieve2_setvalue_string(s, key("script"), peer_of(user)->script.data());
    return SIEVE2_OK;
}

int sv_getheader(sieve2_context_t *s, void *user) {
    Peer *p = peer_of(user);
    const char *name = sieve2_getvalue_string(s, key("header"));
    p->values.clear();
    for (const auto &f : p->fields)
        if (name != nullptr && strcasecmp(f.first.c_str(), name) == 0) p->values.push_back(f.second);
    p->value_ptrs.clear();
    for (std::string &v : p->values) p->value_ptrs.push_back(v.data());
    p->value_ptrs.push_back(nullptr);
    sieve2_setvalue_stringlist(s, key("body"), p->value_ptrs.data());
    return SIEVE2_OK;
}

int sv_getenvelope(sieve2_context_t *s, void *) {
    sieve2_setvalue_string(s, key("from"), const_cast<char *>(kSender));
    sieve2_setvalue_string(s, key("to"), const_cast<char *>(kRecipient));
    return SIEVE2_OK;
}

int sv_getsize(sieve2_context_t *s, void *user) {
    sieve2_setvalue_int(s, key("size"), static_cast<int>(peer_of(user)->raw.size()));
    return SIEVE2_OK;
}

int sv_fileinto(sieve2_context_t *s, void *user) {
    peer_of(user)->actions.push_back(std::string("fileinto ") + sieve2_getvalue_string(s, key("mailbox")));
    return SIEVE2_OK;
}

int sv_redirect(sieve2_context_t *s, void *user) {
    peer_of(user)->actions.push_back(std::string("redirect ") + sieve2_getvalue_string(s, key("address")));
    return SIEVE2_OK;
}

int sv_keep(sieve2_context_t *, void *user) {
    peer_of(user)->actions.push_back("keep");
    return SIEVE2_OK;
}

int sv_discard(sieve2_context_t *, void *user) {
    peer_of(user)->actions.push_back("discard");
    return SIEVE2_OK;
}

int sv_error(sieve2_context_t *, void *user) {
    ++peer_of(user)->errors;
    return SIEVE2_OK;
}

sieve2_callback_t sieve_callbacks[] = {
    {SIEVE2_ACTION_REDIRECT, sv_redirect},    {SIEVE2_ACTION_DISCARD, sv_discard},
    {SIEVE2_ACTION_FILEINTO, sv_fileinto},    {SIEVE2_ACTION_KEEP, sv_keep},
    {SIEVE2_ERRCALL_PARSE, sv_error},         {SIEVE2_ERRCALL_RUNTIME, sv_error},
    {SIEVE2_SCRIPT_GETSCRIPT, sv_getscript},  {SIEVE2_MESSAGE_GETHEADER, sv_getheader},
    {SIEVE2_MESSAGE_GETENVELOPE, sv_getenvelope}, {SIEVE2_MESSAGE_GETSIZE, sv_getsize},
    {SIEVE2_VALUE_FIRST, nullptr},
};

// The actions both sides must record; libsieve2 lists keep where it runs,
// ours records it as a bit, after the lists.
const Actions &expected() {
    static const Actions a = {"fileinto Dev", "fileinto Builds", "redirect archive@example.net", "keep"};
    return a;
}

bool same_actions(Actions a) {
    Actions e = expected();
    std::sort(a.begin(), a.end());
    std::sort(e.begin(), e.end());
    return a == e;
}

void run_peer(benchmark::State &state) {
    Peer p;
    sieve2_context_t *ctx = nullptr;
    if (sieve2_alloc(&ctx) != SIEVE2_OK || sieve2_callbacks(ctx, sieve_callbacks) != SIEVE2_OK) {
        state.SkipWithError("libsieve2 set-up failed");
        return;
    }
    const int rc = sieve2_execute(ctx, &p);
    if (rc != SIEVE2_OK || p.errors != 0 || !same_actions(p.actions)) {
        std::string got;
        for (const std::string &a : p.actions) got += " [" + a + "]";
        state.SkipWithError((std::string("libsieve2 run differs: ") + sieve2_errstr(rc) + ", " +
                             std::to_string(p.errors) + " errors," + got)
                                .c_str());
        sieve2_free(&ctx);
        return;
    }
    for (auto _ : state) {
        p.actions.clear();
        sieve2_execute(ctx, &p);
        benchmark::DoNotOptimize(p.actions.data());
    }
    sieve2_free(&ctx);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FilterEval_vorl(benchmark::State &state) {
    Ours o;
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    std::string why;
    if (!o.compile(&exp, &list, &why) || !o.run(exp, &why) || !same_actions(o.actions())) {
        state.SkipWithError(("our run differs: " + why).c_str());
    } else {
        for (auto _ : state) {
            if (!o.run(exp, &why)) {
                state.SkipWithError(("run failed: " + why).c_str());
                break;
            }
        }
    }
    sy_dispose_expression(&exp);
    dispose_vstringl_list(&list);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FilterCompileEval_vorl(benchmark::State &state) {
    Ours o;
    std::string why;
    auto once = [&] {
        sy_expression *exp = nullptr;
        vstringl *list = nullptr;
        const bool ok = o.compile(&exp, &list, &why) && o.run(exp, &why);
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&list);
        return ok;
    };
    if (!once() || !same_actions(o.actions())) {
        state.SkipWithError(("our run differs: " + why).c_str());
        return;
    }
    for (auto _ : state) {
        if (!once()) {
            state.SkipWithError(("run failed: " + why).c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FilterEval_libsieve2(benchmark::State &state) { run_peer(state); }
void BM_FilterCompileEval_libsieve2(benchmark::State &state) { run_peer(state); }

}  // namespace

BENCHMARK(BM_FilterEval_vorl)->Name("FilterEval/vorl");
BENCHMARK(BM_FilterEval_libsieve2)->Name("FilterEval/libsieve2");
BENCHMARK(BM_FilterCompileEval_vorl)->Name("FilterCompileEval/vorl");
BENCHMARK(BM_FilterCompileEval_libsieve2)->Name("FilterCompileEval/libsieve2");
