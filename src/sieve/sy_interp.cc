// sy_interp.cc - the stack interpreter: runs limit elements of postfix code
// from element i of a block on, and leaves the value the code computed in
// result.
//
// Interface (expr.h): sy_inner_eval returns 1 done, -1 done with something
// undefined referenced, -2 done because stop ran, 0 failed (text in reason,
// result the integer 0).  Whatever happens, the stack is left at the height
// it had at entry: every value the run pushed is freed or handed over as
// its result.  Function calls and variable operations go to the caller's
// evaluation routine with their arguments unevaluated; the routine
// evaluates them through sy_eval_arg, which runs this interpreter again on
// the same stack.  result is read on entry only by the "(" element (the
// current value of a compound assignment's target), copied and never freed.
//
// The stack grows on demand and may move while it grows, so nothing here
// keeps a pointer into it across a push or a nested call: a callback gets a
// value of this run's frame to fill, which is then moved into its slot.
// Code may come from a compiled image: every length and skip is checked
// against the end of the chain, a block length beyond 252 is refused, the
// stack counts as empty at the run's entry height (for "pop", the truth
// tests and the operators, which see only the run's own values), and each recursion level keeps its frame
// small (the name buffer comes from the free list when first needed).
//
// Diagnostics: "Interpreter stack overflow", "Interpreter stack underflow",
// "Interpreter stack underflow in list operation", "Stack underflow in
// interpreter", "Internal expression error: Required length is missing",
// "Internal expression error: Noninteger required length", "Internal
// expression error: Skip past end attempted", "Internal error: Too many
// parameters in function call", "Internal error: Too many parameters in
// variable reference", "Left hand side of assignment must be a variable",
// "Keyword ":name" iun.nvalid in this context", "Internal error: Illegal
// checkerror value"; operator texts come from the operators.
//
// At debug level 2 and above each element is listed on the debug stream
// before it runs; above 2 the top value is traced after it.
#include <cstdarg>
#include <cstdio>

#include "sieve/sy_internal.h"
#include "sieve/sy_interp.h"
#include "vorl/os/debug.h"
#include "vorl/util/format.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

// How a step leaves the main loop.
enum class Step { go, finish, fail };

// One run's frame.
struct Run {
    sy_stack *stack;
    void *context;
    sy_cursor pos;
    int32_t limit;
    sy_eval_function_routine eval_function;
    boolean *exitif;
    const char *store;
    sy_value *result;
    vstring *reason;
    int32_t c;        // elements consumed
    int32_t eval_val; // the result code so far
    int32_t ss;       // stack length at entry
    vstring *tmpv;    // the name being called, taken on first use
    vstring *usave;   // per-line undefined flags of a template, taken on first use
    sy_fparams fparams;
};

// Fails the run; a null text keeps what the callee wrote.
Step fail_text(Run &r, const char *fmt, ...) {
    if (fmt != nullptr && r.reason != nullptr) {
        va_list va;
        va_start(va, fmt);
        int out = 0;
        vstrprintf(r.reason->body, VSTRING_CAPACITY, &out, fmt, va);
        r.reason->length = out;
        va_end(va);
    }
    sy_set_integer(r.result, 0);
    r.eval_val = 0;
    return Step::fail;
}

Step fail_v(Run &r, const char *fmt, const vstring *v) {
    if (r.reason != nullptr) {
        int out = 0;
        strlprintf(r.reason->body, VSTRING_CAPACITY, &out, fmt, v);
        r.reason->length = out;
    }
    return fail_text(r, nullptr);
}

sy_value *entry(Run &r, int32_t n) { return sy_stack_entry(r.stack, n); }
sy_value *top(Run &r) { return entry(r, r.stack->length); }

// Pushes the integer 0; *slot receives its stack index.
Step push(Run &r, int32_t *slot = nullptr) {
    if (r.stack->length >= SY_STACK_ENTRIES || !sy_stack_reserve(r.stack, r.stack->length + 1))
        return fail_text(r, "Interpreter stack overflow");
    r.stack->length += 1;
    sy_set_integer(top(r), 0);
    if (slot != nullptr) *slot = r.stack->length;
    return Step::go;
}

Step pop(Run &r) {
    if (r.stack->length <= r.ss) return fail_text(r, "Interpreter stack underflow");
    sy_dispose_value(top(r));
    r.stack->length -= 1;
    return Step::go;
}

// Steps onto the next element, which must be a length element.
Step getlength(Run &r, int32_t *n) {
    sy_element *e = r.pos.next();
    if (e == nullptr || r.pos.i > SY_BLOCK_ELEMENTS)
        return fail_text(r, "Internal expression error: Required length is missing");
    r.c += 1;
    if (e->token != sy_numbop) return fail_text(r, "Internal expression error: Noninteger required length");
    *n = e->nval;
    return Step::go;
}

Step skipexp(Run &r, int32_t j) {
    if (j < 0 || !r.pos.skip(j) || r.pos.i > SY_BLOCK_ELEMENTS)
        return fail_text(r, "Internal expression error: Skip past end attempted");
    r.c += j;
    return Step::go;
}

// Applies a callback's or nested run's result code.
Step checkerror(Run &r, int32_t code) {
    switch (code) {
    case 1: return Step::go;
    case -1: r.eval_val = -1; return Step::go;
    case 0: return fail_text(r, nullptr);
    case -2: r.eval_val = -2; return Step::finish;
    default: return fail_text(r, "Internal error: Illegal checkerror value");
    }
}

// Takes a vstring from the free list when the frame has none yet.
vstring *buffer(vstring *&v) {
    if (v == nullptr) {
        new_vstring_cache(&v);
        if (v != nullptr) v->length = 0;
    }
    return v;
}

// Records the argument whose length element comes next in entry j.
Step record_argument(Run &r, int32_t j) {
    int32_t limit = 0;
    if (getlength(r, &limit) == Step::fail) return Step::fail;
    sy_params_rec &p = r.fparams.p[j];
    p.limit = limit > 0 ? limit : 0;
    if (p.limit == 0) return Step::go;
    if (skipexp(r, 1) == Step::fail) return Step::fail;
    p.exp = r.pos.block;
    p.i = r.pos.i;
    return skipexp(r, p.limit - 1);
}

// Pushes a slot, calls the evaluation routine for the element's name with
// the frame as filled, and moves its value into the slot.
[[gnu::noinline]] Step callback(Run &r, const sy_element &e, int32_t fop, int32_t argc) {
    int32_t slot = 0;
    if (push(r, &slot) == Step::fail) return Step::fail;
    vstring *name = buffer(r.tmpv);
    if (name == nullptr) return fail_text(r, "Interpreter stack overflow");
    std::string_view text = sy_slice_text(e.fval, r.store);
    initstring(name, text.data(), static_cast<int32_t>(text.size()));
    r.fparams.a = argc;
    r.fparams.list = e.flist;
    sy_value value;
    sy_set_integer(&value, 0);
    int32_t code = r.eval_function(r.context, fop, name, e.fref, argc, &r.fparams, r.store, &value, r.reason);
    *entry(r, slot) = value;
    return checkerror(r, code);
}

Step call(Run &r, const sy_element &e) {
    int32_t a = 0;
    if (getlength(r, &a) == Step::fail) return Step::fail;
    if (a < 0 || a > SY_MAX_ARGUMENTS) return fail_text(r, "Internal error: Too many parameters in function call");
    r.fparams.p[0].limit = 0;
    for (int32_t j = 1; j <= a; ++j)
        if (record_argument(r, j) == Step::fail) return Step::fail;
    return callback(r, e, sy_function_load, a);
}

Step assignment(Run &r, int32_t fop) {
    constexpr const char *kNotVariable = "Left hand side of assignment must be a variable";
    if (record_argument(r, 0) == Step::fail) return Step::fail;
    int32_t k = 0;
    if (getlength(r, &k) == Step::fail) return Step::fail;
    k -= 2;
    if (k < 0) return fail_text(r, kNotVariable);
    if (skipexp(r, 1) == Step::fail) return Step::fail;
    const sy_element &target = *r.pos.at();
    if (target.token != sy_funcop) return fail_text(r, kNotVariable);
    int32_t a = 0;
    if (getlength(r, &a) == Step::fail) return Step::fail;
    if (a < 0 || a > SY_MAX_ARGUMENTS)
        return fail_text(r, "Internal error: Too many parameters in variable reference");
    for (int32_t j = 1; j <= a; ++j) {
        if (record_argument(r, j) == Step::fail) return Step::fail;
        k -= r.fparams.p[j].limit + 1;
    }
    if (k != 0) return fail_text(r, kNotVariable);
    return callback(r, target, fop, a);
}

// The top value as a truth value, left on the stack.
Step top_truth(Run &r, bool *truth) {
    if (r.stack->length <= r.ss) return fail_text(r, "Interpreter stack underflow");
    if (!vtob(top(r), r.reason)) return fail_text(r, nullptr);
    *truth = top(r)->un.nvalue != 0;
    return Step::go;
}

// && (and_op) and ||: the right side runs only when the left does not decide.
Step logical(Run &r, bool and_op) {
    bool truth = false;
    int32_t length = 0;
    if (top_truth(r, &truth) == Step::fail || getlength(r, &length) == Step::fail) return Step::fail;
    if (truth == and_op) return pop(r);
    return skipexp(r, length);
}

Step conditional(Run &r) {
    bool truth = false;
    int32_t length = 0;
    if (top_truth(r, &truth) == Step::fail || getlength(r, &length) == Step::fail) return Step::fail;
    return truth ? Step::go : skipexp(r, length);
}

Step skip_counted(Run &r) {
    int32_t length = 0;
    if (getlength(r, &length) == Step::fail) return Step::fail;
    return skipexp(r, length);
}

Step exit_test(Run &r) {
    bool truth = false;
    if (top_truth(r, &truth) == Step::fail) return Step::fail;
    if (!truth) return Step::go;
    *r.exitif = true;
    return Step::finish;
}

// Runs the body until an exit test in it fires; each pass's value replaces
// the loop's value in its slot.
[[gnu::noinline]] Step loop(Run &r) {
    int32_t slot = 0, length = 0;
    if (push(r, &slot) == Step::fail || getlength(r, &length) == Step::fail) return Step::fail;
    if (length < 1) return Step::go;
    if (skipexp(r, 1) == Step::fail) return Step::fail;
    sy_cursor body = r.pos;
    r.fparams.p[0] = sy_params_rec{body.block, body.i, length};
    if (skipexp(r, length - 1) == Step::fail) return Step::fail;
    boolean saved = *r.exitif;
    *r.exitif = false;
    Step step = Step::go;
    while (step == Step::go && !*r.exitif) {
        sy_value value = *entry(r, slot); // lent to the pass, never freed by it
        int32_t code = sy_inner_eval(r.stack, r.context, body.block, body.i, length, r.eval_function, r.exitif,
                                     &r.fparams.debug_level, r.store, &value, r.reason);
        sy_dispose_value(entry(r, slot));
        *entry(r, slot) = value;
        step = checkerror(r, code);
    }
    *r.exitif = saved;
    return step;
}

Step list_element(Run &r) {
    if (r.stack->length <= r.ss) return fail_text(r, "Interpreter stack underflow in list operation");
    sy_value *v = top(r);
    if (v->tvalue == sy_integer_type) ntol(v);
    else if (v->tvalue == sy_string_type && !stol(v, r.reason)) return fail_text(r, nullptr);
    return Step::go;
}

Step push_string(Run &r, const segstring &s) {
    if (push(r) == Step::fail) return Step::fail;
    sy_set_string(top(r), sy_slice_text(s, r.store));
    return Step::go;
}

Step push_copy(Run &r, const sy_value *v) {
    if (push(r) == Step::fail) return Step::fail;
    if (v->tvalue >= sy_integer_type && v->tvalue <= sy_real_type) sy_copy_value(top(r), v);
    return Step::go;
}

Step push_empty_list(Run &r) {
    if (push(r) == Step::fail) return Step::fail;
    sy_value *v = top(r);
    v->tvalue = sy_list_type;
    v->un.lvalue = nullptr;
    v->un.llength = 0;
    v->un.lattr = ' ';
    return Step::go;
}

void save_undefined(Run &r) {
    vstring *flags = buffer(r.usave);
    if (flags != nullptr) catchar(flags, static_cast<char>(r.eval_val > 0 ? r.eval_val : 0));
    r.eval_val = 1;
}

[[gnu::noinline]] void debug_level_line(int32_t level) {
    FILE *stream = os_output_file();
    lock_debug_mutex();
    os_write_datetime(stream, false);
    if (stream != nullptr) fprintf(stream, "  Filter debug level set to %d.\n", level);
    unlock_debug_mutex();
}

// Operators see only the values this run pushed: a view of the stack above
// its entry height, so that malformed code cannot consume a caller's values.
Step operate(Run &r, const sy_element &e) {
    sy_operator_routine op = sy_operator_for(e.token);
    if (op == nullptr) return Step::go;
    sy_stack view{r.stack->length - r.ss, r.stack->body + r.ss, r.stack->capacity - r.ss};
    bool ok = op(&view, &e, r.reason);
    r.stack->length = r.ss + view.length;
    return ok ? Step::go : fail_text(r, nullptr);
}

Step dispatch(Run &r, const sy_element &e) {
    switch (e.token) {
    case sy_numbop:
        if (push(r) == Step::fail) return Step::fail;
        sy_set_integer(top(r), e.nval);
        return Step::go;
    case sy_stringop: return push_string(r, e.sval);
    case sy_listop: return list_element(r);
    case sy_setop:
        if (push(r) == Step::fail) return Step::fail;
        top(r)->tvalue = sy_charset_type;
        top(r)->un.scvalue = e.scval;
        return Step::go;
    case sy_realop:
        if (push(r) == Step::fail) return Step::fail;
        top(r)->tvalue = sy_real_type;
        top(r)->un.rvalue = e.rval;
        return Step::go;
    case sy_funcop: return call(r, e);
    case ::sy_templateop:
        return sy_templateop(r.stack, r.ss, &e, r.store, r.usave, &r.fparams, r.reason) ? Step::go
                                                                                      : fail_text(r, nullptr);
    case sy_clearundefinedop: r.eval_val = 1; return Step::go;
    case sy_saveundefinedop: save_undefined(r); return Step::go;
    case sy_setundefinedop:
        if (r.eval_val > 0 && e.nval > r.eval_val) r.eval_val = e.nval;
        return Step::go;
    case sy_preincop:
    case sy_predecop:
    case sy_postincop:
    case sy_postdecop:
        r.fparams.p[0].limit = 0;
        return callback(r, e, sy_function_preincrement + (e.token - sy_preincop), 0);
    case sy_andop: return logical(r, true);
    case sy_orop: return logical(r, false);
    case sy_exchop: return assignment(r, sy_function_exchange);
    case sy_assop: return assignment(r, sy_function_store);
    case sy_stopop: r.eval_val = -2; return Step::finish;
    case sy_ifop: return conditional(r);
    case sy_elseop:
    case sy_elsifop: return skip_counted(r);
    case sy_loopop: return loop(r);
    case sy_exitifop: return exit_test(r);
    case sy_semiop: return pop(r);
    case sy_lparenop: return push_copy(r, r.result);
    case sy_rcurlop: return push_empty_list(r);
    case sy_debugop:
        if (r.fparams.debug_level > 0 || e.dval > 0) debug_level_line(e.dval);
        r.fparams.debug_level = e.dval;
        return Step::go;
    case sy_keywordop: {
        vstring *name = buffer(r.tmpv);
        if (name == nullptr) return fail_text(r, "Interpreter stack overflow");
        std::string_view text = sy_slice_text(e.kval, r.store);
        initstring(name, text.data(), static_cast<int32_t>(text.size()));
        return fail_v(r, "Keyword \":%v\" iun.nvalid in this context", name);
    }
    default:
        if (e.token >= sy_assaddop && e.token <= sy_assrshop) return assignment(r, sy_function_augment);
        return operate(r, e);
    }
}

// ---- tracing ----

void stamp(FILE *stream, const char *what) {
    os_write_datetime(stream, false);
    fputs(what, stream);
}

void trace_text(FILE *stream, const bigvstringl *chain) {
    int32_t column = 0;
    for (const bigvstringl *node = chain; node != nullptr; node = node->link) {
        int32_t n = node->val.length < 0 ? 0 : (node->val.length > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY
                                                                                       : node->val.length);
        for (int32_t k = 0; k < n; ++k) {
            if (column == 60) {
                fputc('\n', stream);
                stamp(stream, "        ");
                column = 0;
            }
            fputc(node->val.body[k], stream);
            ++column;
        }
    }
}

[[gnu::noinline]] void trace_element(sy_cursor pos, const char *store) {
    FILE *stream = os_output_file();
    if (stream == nullptr) return;
    lock_debug_mutex();
    stamp(stream, "  Eval: ");
    sy_dump_expression(pos.block, pos.i, 1, store, nullptr, sy_eval_output_dump);
    unlock_debug_mutex();
}

[[gnu::noinline]] void trace_top(const sy_value &v) {
    FILE *stream = os_output_file();
    if (stream == nullptr) return;
    lock_debug_mutex();
    stamp(stream, "  TOS: ");
    if (v.tvalue == sy_integer_type) {
        fprintf(stream, "%d\n", v.un.nvalue);
    } else if (v.tvalue == sy_string_type) {
        fputc('"', stream);
        trace_text(stream, v.un.svalue);
        fputs("\"\n", stream);
    } else if (v.tvalue == sy_list_type) {
        fputc('[', stream);
        for (const bigvstringl *node = v.un.lvalue; node != nullptr; node = node->link) {
            fputc('"', stream);
            int32_t n = node->val.length < 0 ? 0 : node->val.length;
            fwrite(node->val.body, 1, static_cast<size_t>(n > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : n), stream);
            fputc('"', stream);
            if (node->link != nullptr) {
                fputs(",\n", stream);
                stamp(stream, "        ");
            }
        }
        fputs("]\n", stream);
    }
    unlock_debug_mutex();
}

// ---- the run ----

Step main_loop(Run &r) {
    while (r.c < r.limit) {
        sy_element *e = r.pos.at();
        if (e == nullptr)
            return r.pos.damaged ? fail_text(r, "Internal expression error: Skip past end attempted") : Step::finish;
        if (r.pos.i > SY_BLOCK_ELEMENTS) return fail_text(r, "Internal expression error: Skip past end attempted");
        if (r.fparams.debug_level > 1) trace_element(r.pos, r.store);
        Step step = dispatch(r, *e);
        if (step != Step::go) return step;
        if (r.fparams.debug_level > 2 && r.stack->length > 0) trace_top(*top(r));
        r.pos.i += 1;
        r.c += 1;
    }
    return Step::finish;
}

Step finish(Run &r) {
    if (r.stack->length <= r.ss) return fail_text(r, "Stack underflow in interpreter");
    *r.result = *top(r);
    r.stack->length -= 1;
    return Step::finish;
}

void clean_up(Run &r) {
    while (r.stack->length > r.ss) {
        sy_dispose_value(top(r));
        r.stack->length -= 1;
    }
    if (r.stack->length > r.ss) r.stack->length = r.ss;
    dispose_vstring_cache(&r.tmpv);
    dispose_vstring_cache(&r.usave);
}

}  // namespace
}  // namespace vorl::sieve

using namespace vorl::sieve;

extern "C" int32_t sy_inner_eval(sy_stack *stack, void *context, sy_expression *exp, int32_t i, int32_t limit,
                                 sy_eval_function_routine eval_function, boolean *exitif, int32_t *debug_level,
                                 const char *store, sy_value *result, vstring *reason) {
    boolean own_exit = false;
    Run r{};
    r.stack = stack;
    r.context = context;
    r.pos = sy_cursor{exp, i < 1 ? 1 : i};
    r.limit = limit;
    r.eval_function = eval_function;
    r.exitif = exitif != nullptr ? exitif : &own_exit;
    r.store = store;
    r.result = result;
    r.reason = reason;
    r.eval_val = 1;
    r.ss = stack->length;
    r.fparams.store = store;
    r.fparams.context = context;
    r.fparams.stack = stack;
    r.fparams.debug_level = debug_level != nullptr ? *debug_level : 0;
    r.fparams.eval_function = eval_function;
    if (main_loop(r) == Step::finish) finish(r);
    clean_up(r);
    if (debug_level != nullptr) *debug_level = r.fparams.debug_level;
    return r.eval_val;
}
