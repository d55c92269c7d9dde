// expr_bench.cc - compiling and running the expression language: filters
// beside libsieve2's parser, short template expressions beside Lua 5.4.
//
// Inputs, made here deterministically:
//  - filters of 50, 100 and 200 rules (about 100 bytes a rule, so the
//    200-rule filter is about 20 KB): header, address and size tests,
//    anyof/allof/not, string lists, elsif chains, fileinto, discard, keep
//    and stop, a comment line before each rule, after one require line;
//  - short expressions of the kind mapping templates hold.
// Cases (CASE/vorl beside CASE/PEER, as scripts/bench_ratios.py reads them):
//  - FilterCompile: our parser in statement mode (a resolver that accepts
//    every name; code and text list freed after each parse) beside
//    libsieve2's sieve2_validate on one kept context (its parse of the
//    script, checked against the callbacks registered).  Bytes per second
//    stays flat across the sizes when the cost is linear in the text.
//  - FilterRun/vorl: the compiled filter run by sy_eval_expression through
//    a callback that answers every call with the integer 0, so every test
//    of every rule runs (items are rules; items per second stays flat when
//    the cost is linear in the elements run).  No peer.
//  - ShortRun: one-shot compile and run of `a = 27; b = "high"; a && !b ||
//    c` beside Lua's luaL_loadbuffer and lua_pcall of the same program on
//    one kept lua_State.  Arithmetic and comparison operators are not run
//    here because our interpreter does not provide them yet.
//  - ShortCompile: compile only of `x = 3 * (4 + 5); x > 20` beside
//    luaL_loadbuffer of `x = 3 * (4 + 5); return x > 20`.
//  - MixRun: one-shot compile and run, through the quick interface, of
//    `a = 27; b = a * 3 + 4; c = b % 7; b > 50 && c != 2` (arithmetic,
//    comparison and logic over variables) beside luaL_loadbuffer and
//    lua_pcall of the same program with locals.  Each of our iterations
//    compiles and runs in the one kept quick context, whose variables the
//    program overwrites, and frees code, text list and result.
//  - MixEval: the same program compiled once and run many times with
//    sy_eval_quick, beside lua_pcall of the chunk loaded once (a copy of
//    the loaded function is called each time).

#include <benchmark/benchmark.h>
#include <sieve2.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "bench_inputs.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

namespace {

// ---- inputs ------------------------------------------------------------------------

using bench_inputs::Gen;

std::string rule(Gen &g, int i) {
    static const char *const fields[] = {"subject", "x-mailing-list", "list-id", "comments", "x-spam-flag"};
    static const char *const match[] = {":contains", ":is", ":matches"};
    static const char *const words[] = {"report", "invoice", "meeting", "release", "weekly", "budget"};
    static const char *const hosts[] = {"example.com", "example.net", "lists.example.org"};
    const std::string n = std::to_string(i);
    std::string test;
    switch (g.next() % 4) {
    case 0:
        test = std::string("header ") + g.pick(match) + " \"" + g.pick(fields) + "\" \"" + g.pick(words) + n + "\"";
        break;
    case 1:
        test = std::string("address :domain :is [\"from\", \"sender\"] \"") + g.pick(hosts) + "\"";
        break;
    case 2:
        test = std::string("anyof (size :over ") + std::to_string(10 + i % 90) + "K, not exists \"x-" + n +
               "\", header :contains \"" + g.pick(fields) + "\" [\"" + g.pick(words) + "\", \"x" + n + "\"])";
        break;
    default:
        test = std::string("allof (address :localpart :is \"to\" \"user") + n + "\", header " + g.pick(match) +
               " \"subject\" \"" + g.pick(words) + "\")";
        break;
    }
    std::string action;
    switch (g.next() % 3) {
    case 0: action = "fileinto \"INBOX.Archive.folder" + std::to_string(i % 23) + "\"; stop;"; break;
    case 1: action = "discard;"; break;
    default: action = "keep;"; break;
    }
    return "# rule " + n + "\n" + (i % 3 == 1 ? "elsif " : "if ") + test + " {\n  " + action + "\n}\n";
}

std::string filter(int rules) {
    Gen g(0x5eed + static_cast<uint64_t>(rules));
    std::string s = "require [\"fileinto\"];\n";
    for (int i = 0; i < rules; ++i) s += rule(g, i);
    return s;
}

// ---- our side ----------------------------------------------------------------------

// Text as the parser takes it: the first 8192 bytes, then a continuation
// chain of 8192-byte pieces.
class Source {
  public:
    explicit Source(std::string_view text)
        : n_(text.empty() ? 1 : (text.size() + BIGVSTRING_CAPACITY - 1) / BIGVSTRING_CAPACITY),
          nodes_(std::make_unique<bigvstringl[]>(n_)) {
        for (size_t i = 0; i < n_; ++i) {
            const size_t at = i * BIGVSTRING_CAPACITY;
            const size_t n = std::min<size_t>(BIGVSTRING_CAPACITY, text.size() - at);
            biginitstring(&nodes_[i].val, text.data() + at, static_cast<int32_t>(n));
            nodes_[i].link = i + 1 < n_ ? &nodes_[i + 1] : nullptr;
            nodes_[i].prev = i > 0 ? &nodes_[i - 1] : nullptr;
            nodes_[i].index = nullptr;
        }
    }
    const bigvstring *text() const { return &nodes_[0].val; }
    const bigvstringl *over() const { return n_ > 1 ? &nodes_[1] : nullptr; }

  private:
    size_t n_;
    std::unique_ptr<bigvstringl[]> nodes_;
};

boolean accept_all(void *, const vstring *, int32_t, int32_t *cref, vstring *) {
    *cref = 0;
    return true;
}

int32_t zero_for_all(void *, int32_t, const vstring *, int32_t, int32_t, sy_fparams *, const char *,
                     sy_value *fresult, vstring *) {
    fresult->tvalue = sy_integer_type;
    fresult->un.nvalue = 0;
    return 1;
}

struct Code {
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    ~Code() { clear(); }
    void clear() {
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&list);
    }
};

bool compile(const Source &src, int32_t flags, Code *code, vstring *reason) {
    reason->length = 0;
    return sy_parse_expression(nullptr, src.text(), src.over(), true, flags, &code->exp, &code->list, reason,
                               accept_all);
}

bool run(Code *code, vstring *reason) {
    sy_value result;
    std::memset(&result, 0, sizeof result);
    reason->length = 0;
    const bool ok = sy_eval_expression(nullptr, code->exp, zero_for_all, nullptr, &result, reason);
    sy_dispose_value(&result);
    return ok;
}

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(std::max(0, v.length))); }

void BM_FilterCompile_vorl(benchmark::State &state) {
    const std::string text = filter(static_cast<int>(state.range(0)));
    const Source src(text);
    vstring reason;
    for (auto _ : state) {
        Code code;
        if (!compile(src, SY_PARSE_STATEMENTS, &code, &reason)) {
            state.SkipWithError(("parse failed: " + text_of(reason)).c_str());
            break;
        }
        benchmark::DoNotOptimize(code.exp);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_FilterRun_vorl(benchmark::State &state) {
    const int rules = static_cast<int>(state.range(0));
    const Source src(filter(rules));
    Code code;
    vstring reason;
    if (!compile(src, SY_PARSE_STATEMENTS, &code, &reason)) {
        state.SkipWithError(("parse failed: " + text_of(reason)).c_str());
        return;
    }
    for (auto _ : state) {
        if (!run(&code, &reason)) {
            state.SkipWithError(("run failed: " + text_of(reason)).c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rules);
}

constexpr const char *kShortRun = "a = 27; b = \"high\"; a && !b || c";
constexpr const char *kShortCompile = "x = 3 * (4 + 5); x > 20";
constexpr const char *kMix = "a = 27; b = a * 3 + 4; c = b % 7; b > 50 && c != 2";
constexpr char kMixLua[] = "local a=27; local b=a*3+4; local c=b%7; return b>50 and c~=2";

void BM_ShortRun_vorl(benchmark::State &state) {
    const Source src(kShortRun);
    vstring reason;
    for (auto _ : state) {
        Code code;
        if (!compile(src, 0, &code, &reason) || !run(&code, &reason)) {
            state.SkipWithError(("failed: " + text_of(reason)).c_str());
            break;
        }
    }
}

void BM_ShortCompile_vorl(benchmark::State &state) {
    const Source src(kShortCompile);
    vstring reason;
    for (auto _ : state) {
        Code code;
        if (!compile(src, 0, &code, &reason)) {
            state.SkipWithError(("parse failed: " + text_of(reason)).c_str());
            break;
        }
        benchmark::DoNotOptimize(code.exp);
    }
}

// The quick interface's context, kept for a whole case.
struct QuickContext {
    sy_eval_context *context = nullptr;
    ~QuickContext() { sy_dispose_eval_context(&context); }
};

// A one-node program as the quick interface takes it.
struct QuickText {
    bigvstringl node;
    explicit QuickText(const char *text) {
        biginitstrings(&node.val, text);
        node.link = nullptr;
        node.prev = nullptr;
        node.index = nullptr;
    }
};

bool run_quick(sy_eval_context *context, sy_expression *exp, vstring *reason) {
    sy_value result;
    std::memset(&result, 0, sizeof result);
    reason->length = 0;
    const bool ok = sy_eval_quick(context, exp, &result, reason) && result.tvalue == sy_integer_type &&
                    result.un.nvalue == 1;
    if (ok) benchmark::DoNotOptimize(result.un.nvalue);
    sy_dispose_value(&result);
    return ok;
}

void BM_MixRun_vorl(benchmark::State &state) {
    const QuickText text(kMix);
    QuickContext q;
    vstring reason;
    for (auto _ : state) {
        Code code;
        reason.length = 0;
        if (!sy_parse_quick(&q.context, &text.node, &code.exp, &code.list, &reason) ||
            !run_quick(q.context, code.exp, &reason)) {
            state.SkipWithError(("failed: " + text_of(reason)).c_str());
            break;
        }
    }
}

void BM_MixEval_vorl(benchmark::State &state) {
    const QuickText text(kMix);
    QuickContext q;
    Code code;
    vstring reason;
    reason.length = 0;
    if (!sy_parse_quick(&q.context, &text.node, &code.exp, &code.list, &reason)) {
        state.SkipWithError(("parse failed: " + text_of(reason)).c_str());
        return;
    }
    for (auto _ : state) {
        if (!run_quick(q.context, code.exp, &reason)) {
            state.SkipWithError(("run failed: " + text_of(reason)).c_str());
            break;
        }
    }
}

// ---- libsieve2 -----------------------------------------------------------------------

struct SieveInput {
    std::string script;
    int parse_errors = 0;
};

int sv_getscript(sieve2_context_t *s, void *user) {
    sieve2_setvalue_string(s, const_cast<char *>("script"), static_cast<SieveInput *>(user)->script.data());
    return SIEVE2_OK;
}

int sv_parse_error(sieve2_context_t *, void *user) {
    ++static_cast<SieveInput *>(user)->parse_errors;
    return SIEVE2_OK;
}

int sv_ok(sieve2_context_t *, void *) { return SIEVE2_OK; }

sieve2_callback_t sieve_callbacks[] = {
    {SIEVE2_ACTION_REDIRECT, sv_ok},      {SIEVE2_ACTION_DISCARD, sv_ok},
    {SIEVE2_ACTION_FILEINTO, sv_ok},      {SIEVE2_ACTION_KEEP, sv_ok},
    {SIEVE2_ERRCALL_PARSE, sv_parse_error}, {SIEVE2_ERRCALL_RUNTIME, sv_ok},
    {SIEVE2_SCRIPT_GETSCRIPT, sv_getscript}, {SIEVE2_MESSAGE_GETHEADER, sv_ok},
    {SIEVE2_MESSAGE_GETSIZE, sv_ok},      {SIEVE2_VALUE_FIRST, nullptr},
};

void BM_FilterCompile_libsieve2(benchmark::State &state) {
    SieveInput in{filter(static_cast<int>(state.range(0)))};
    sieve2_context_t *ctx = nullptr;
    if (sieve2_alloc(&ctx) != SIEVE2_OK || sieve2_callbacks(ctx, sieve_callbacks) != SIEVE2_OK) {
        state.SkipWithError("libsieve2 set-up failed");
        return;
    }
    for (auto _ : state) {
        const int rc = sieve2_validate(ctx, &in);
        if (rc != SIEVE2_OK || in.parse_errors != 0) {
            state.SkipWithError((std::string("sieve2_validate: ") + sieve2_errstr(rc)).c_str());
            break;
        }
    }
    sieve2_free(&ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.script.size()));
    state.counters["bytes"] = static_cast<double>(in.script.size());
}

// ---- Lua 5.4 ---------------------------------------------------------------------------

struct Lua {
    lua_State *L = luaL_newstate();
    Lua() { luaL_openlibs(L); }
    ~Lua() { lua_close(L); }
};

void BM_ShortRun_lua(benchmark::State &state) {
    static const char prog[] = "a = 27; b = \"high\"; return a and not b or c";
    Lua lua;
    for (auto _ : state) {
        if (luaL_loadbuffer(lua.L, prog, sizeof prog - 1, "expr") != LUA_OK || lua_pcall(lua.L, 0, 1, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(lua.L, -1));
            break;
        }
        benchmark::DoNotOptimize(lua_toboolean(lua.L, -1));
        lua_pop(lua.L, 1);
    }
}

void BM_ShortCompile_lua(benchmark::State &state) {
    static const char prog[] = "x = 3 * (4 + 5); return x > 20";
    Lua lua;
    for (auto _ : state) {
        if (luaL_loadbuffer(lua.L, prog, sizeof prog - 1, "expr") != LUA_OK) {
            state.SkipWithError(lua_tostring(lua.L, -1));
            break;
        }
        lua_pop(lua.L, 1);
    }
}

bool mix_result(lua_State *L) {
    const bool ok = lua_isboolean(L, -1) && lua_toboolean(L, -1);
    lua_pop(L, 1);
    return ok;
}

void BM_MixRun_lua(benchmark::State &state) {
    Lua lua;
    for (auto _ : state) {
        if (luaL_loadbuffer(lua.L, kMixLua, sizeof kMixLua - 1, "expr") != LUA_OK ||
            lua_pcall(lua.L, 0, 1, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(lua.L, -1));
            break;
        }
        if (!mix_result(lua.L)) {
            state.SkipWithError("wrong result");
            break;
        }
    }
}

void BM_MixEval_lua(benchmark::State &state) {
    Lua lua;
    if (luaL_loadbuffer(lua.L, kMixLua, sizeof kMixLua - 1, "expr") != LUA_OK) {
        state.SkipWithError(lua_tostring(lua.L, -1));
        return;
    }
    for (auto _ : state) {
        lua_pushvalue(lua.L, -1);
        if (lua_pcall(lua.L, 0, 1, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(lua.L, -1));
            break;
        }
        if (!mix_result(lua.L)) {
            state.SkipWithError("wrong result");
            break;
        }
    }
}

}  // namespace

BENCHMARK(BM_FilterCompile_vorl)->Name("FilterCompile/vorl")->Arg(50)->Arg(100)->Arg(200);
BENCHMARK(BM_FilterCompile_libsieve2)->Name("FilterCompile/libsieve2")->Arg(50)->Arg(100)->Arg(200);
BENCHMARK(BM_FilterRun_vorl)->Name("FilterRun/vorl")->Arg(50)->Arg(100)->Arg(200);
BENCHMARK(BM_ShortRun_vorl)->Name("ShortRun/vorl");
BENCHMARK(BM_ShortRun_lua)->Name("ShortRun/lua");
BENCHMARK(BM_ShortCompile_vorl)->Name("ShortCompile/vorl");
BENCHMARK(BM_ShortCompile_lua)->Name("ShortCompile/lua");
BENCHMARK(BM_MixRun_vorl)->Name("MixRun/vorl");
BENCHMARK(BM_MixRun_lua)->Name("MixRun/lua");
BENCHMARK(BM_MixEval_vorl)->Name("MixEval/vorl");
BENCHMARK(BM_MixEval_lua)->Name("MixEval/lua");
