// sy_vars.cc - the variable branch of the built-in evaluator: run-time name
// resolution, plain variable operations, element and range references,
// and the lookup of a built-in's variable argument.
//
// Interface (sy_vars.h): sy_eval_variable, sy_variable_arg.  The name
// table and the value array come from malloc on first use and belong to
// the context (sy_value.cc frees them).  External values handed out by the
// context's extvars routine stay the caller's: they are read and copied,
// never freed or changed.  Every check that can fail is made before a
// variable is changed, so a failure leaves every variable as it was.
//
// Diagnostics: those listed in sy_vars.h, into freason with fresult the
// integer 0.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "sieve/sy_internal.h"
#include "sieve/sy_routines.h"
#include "sieve/sy_vars.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

constexpr int32_t kMaxElementText = BIGVSTRING_CAPACITY;

// One variable operation as the evaluator received it.
struct Ref {
    sy_eval_context *c;
    int32_t fop;
    const vstring *fname;
    int32_t fref;
    int32_t argc;
    sy_fparams *fp;
    const char *store;
    sy_value *result;
    vstring *reason;
    int32_t code = 1; // 1, or -1 once the undefined value was used
};

// ---- failures ----

// Fails the call; when owned, what the result holds is freed first.
int32_t fail(Ref &r, const char *text, bool owned = false) {
    if (owned) sy_dispose_value(r.result);
    sy_set_integer(r.result, 0);
    if (r.reason != nullptr && text != nullptr) initstrings(r.reason, text);
    return 0;
}

// Fails with the text followed by the name (and the tail, when given).
int32_t fail_name(Ref &r, const char *text, const vstring *name, const char *tail, bool owned) {
    fail(r, text, owned);
    if (r.reason != nullptr) {
        catvstring(r.reason, name);
        if (tail != nullptr) catvstrings(r.reason, tail);
    }
    return 0;
}

int32_t fail_undefined(Ref &r, bool owned) {
    return fail_name(r, "Undefined function or variable \"", r.fname, "\" referenced", owned);
}

// ---- the tables ----

bool ensure_table(sy_eval_context *c) {
    if (c->vars != nullptr) return true;
    void *table = std::malloc(static_cast<size_t>(c->vars_size) * sizeof(sy_tableentry));
    if (table == nullptr) return false;
    c->vars = static_cast<sy_tableentry *>(table);
    sy_initialize(c->vars, c->vars_size, 0); // case-folded
    return true;
}

// The value array; entry 0 and every variable start as the empty string.
bool ensure_values(sy_eval_context *c) {
    if (c->vars_values != nullptr) return true;
    int32_t n = (c->vars_size > 0 ? c->vars_size : 0) + 1;
    auto *values = static_cast<sy_value *>(std::calloc(static_cast<size_t>(n), sizeof(sy_value)));
    if (values == nullptr) return false;
    for (int32_t k = 0; k < n; ++k) sy_set_string(&values[k], {});
    c->vars_values = values;
    return true;
}

// Looks name up in the table (adding it when add); *number becomes the
// entry, or stays as it was when the name is absent.  Failures as text.
const char *lookup(sy_eval_context *c, const vstring *name, bool add, int32_t *number) {
    if (!ensure_table(c)) return "Internal error: Error looking up variable: ";
    int32_t first = 1;
    switch (sy_find(name, c->vars, c->vars_size, add ? sy_oldnewsym : sy_oldsym, &first, c->vars_size)) {
    case sy_success: *number = first; return nullptr;
    case sy_notfound: return nullptr;
    case sy_noroom: return "No room in table for variable: ";
    case sy_toolong: return "Name too long for variable: ";
    default: return "Internal error: Error looking up variable: ";
    }
}

// The external value of the name, or null; it stays the caller's.
const sy_value *external(Ref &r, sy_value *holder) {
    if (r.c->extvars == nullptr) return nullptr;
    sy_set_integer(holder, 0);
    vstring ignored;
    ignored.length = 0;
    return r.c->extvars(r.c, r.fname, holder, &ignored) != 0 ? holder : nullptr;
}

// Checks a variable number against the table and makes the value array.
bool settle_number(Ref &r, int32_t number, bool owned) {
    if (number < 0 || number > r.c->vars_size) {
        fail(r, "Internal error: Variable reference out of range", owned);
        return false;
    }
    if (!ensure_values(r.c)) {
        fail(r, "Internal error: Error looking up variable: ", owned);
        return false;
    }
    return true;
}

// Resolves the call's name at run time.  *number starts as the code's
// reference; 0 on return means the undefined value (result -1).
bool fixup_fref(Ref &r, bool owned, bool refuse_external, bool undefined_error, bool add, int32_t *number) {
    sy_value holder;
    if (refuse_external && external(r, &holder) != nullptr) {
        fail(r, "Attempt to assign to or augment an external variable", owned);
        return false;
    }
    if (r.c->vars_size > 0) {
        int32_t policy = r.c->undef_vars;
        bool adding = policy == 2 || (add && (policy == 1 || policy == 3));
        if (const char *bad = lookup(r.c, r.fname, adding, number)) {
            fail_name(r, bad, r.fname, nullptr, owned);
            return false;
        }
    }
    if (*number < 0) {
        fail(r, "Internal error: Variable reference out of range", owned);
        return false;
    }
    if (*number == 0) {
        if (undefined_error) {
            fail_undefined(r, owned);
            return false;
        }
        r.code = -1;
    }
    return settle_number(r, *number, owned);
}

// The variable a writing operation works on: resolved when the code
// carries no positive reference; never the undefined value.
sy_value *target(Ref &r, bool owned, bool add = false) {
    int32_t n = r.fref;
    if (n <= 0) {
        if (!fixup_fref(r, owned, true, true, add, &n)) return nullptr;
    } else if (!settle_number(r, n, owned)) {
        return nullptr;
    }
    return &r.c->vars_values[n];
}

// ---- value texts ----

// Walks a string's pieces; false when they hold fewer than length
// characters.  Each piece is handed over as (text, count).
template <typename F>
bool walk_string(const sy_value &v, int32_t length, F &&each) {
    int32_t left = length;
    for (const bigvstringl *p = v.un.svalue; p != nullptr && left > 0; p = p->link) {
        int32_t n = p->val.length < 0 ? 0 : (p->val.length > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : p->val.length);
        if (n > left) n = left;
        if (n > 0) each(p->val.body, n);
        left -= n;
    }
    return left == 0;
}

// Element k (1-based) of a list, or null past its end.
bigvstringl *list_node(const sy_value &v, int32_t k) {
    bigvstringl *e = v.un.lvalue;
    for (int32_t j = 1; e != nullptr && j < k; ++j) e = e->link;
    return e;
}

int32_t node_length(const bigvstringl *e) {
    return e->val.length < 0 ? 0 : (e->val.length > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : e->val.length);
}

void set_attr_string(sy_value *v, std::string_view text, char attr) {
    sy_set_string(v, text);
    v->un.sattr = attr;
}

// ---- subscripts ----

// Evaluates argument arg, which must be an integer, into *n.
bool integer_arg(Ref &r, int32_t arg, const char *not_integer, bool owned, int64_t *n) {
    sy_value v;
    sy_set_integer(&v, 0);
    int32_t code = sy_eval_arg(r.c, arg, &v, r.reason, r.fp);
    if (code == 0) {
        fail(r, nullptr, owned);
        return false;
    }
    if (code == -1) r.code = -1;
    if (v.tvalue != sy_integer_type) {
        sy_dispose_value(&v);
        fail(r, not_integer, owned);
        return false;
    }
    *n = v.un.nvalue;
    return true;
}

// A 1-based index into L items; a negative one counts from the end.
bool place_index(int64_t *k, int32_t length) {
    if (*k < 0) *k += static_cast<int64_t>(length) + 1;
    return *k >= 1 && *k <= length;
}

// The character at index k of a string variable, in place.
char *string_char(sy_value &v, int32_t k) {
    int32_t at = 0;
    for (bigvstringl *p = v.un.svalue; p != nullptr; p = p->link) {
        int32_t n = node_length(p);
        if (k <= at + n) return &p->val.body[k - at - 1];
        at += n;
    }
    return nullptr;
}

int32_t string_element(Ref &r, sy_value &v, int32_t k, bool store) {
    char *ch = string_char(v, k);
    if (ch == nullptr) return fail(r, "Internal error: String shorter than stored length", store);
    if (!store) {
        set_attr_string(r.result, std::string_view(ch, 1), v.un.sattr);
        return r.code;
    }
    const sy_value &x = *r.result;
    if (x.tvalue != sy_string_type) return fail(r, "Character assignment value must be a string", true);
    if (x.un.slength != 1) return fail(r, "Character assignment requires single character", true);
    char c = 0;
    if (!walk_string(x, 1, [&](const char *t, int32_t) { c = t[0]; }))
        return fail(r, "Internal error: String length mismatch", true);
    *ch = c;
    return r.code;
}

// The value to be stored into a list element as a string of at most
// 8192 characters; false (failed) otherwise.
bool element_text(Ref &r, std::string *text) {
    sy_value &x = *r.result;
    if (x.tvalue == sy_list_type) return fail(r, "Attempt to store a list in a list element", true), false;
    if (x.tvalue != sy_string_type) sy_ntos(&x);
    if (x.un.slength > kMaxElementText) return fail(r, "String too long to store in list element", true), false;
    if (!walk_string(x, x.un.slength, [&](const char *t, int32_t n) { text->append(t, static_cast<size_t>(n)); }))
        return fail(r, "Internal error: String length mismatch", true), false;
    return true;
}

int32_t list_element(Ref &r, sy_value &v, int32_t k, bool store) {
    bigvstringl *e = list_node(v, k);
    if (e == nullptr) return fail(r, "Internal error: Attempt to access nonexistant list element", store);
    if (!store) {
        char attr = sy_node_attr(e);
        set_attr_string(r.result, std::string_view(e->val.body, static_cast<size_t>(node_length(e))),
                        attr == ' ' ? v.un.lattr : attr);
        return r.code;
    }
    std::string text;
    if (!element_text(r, &text)) return 0;
    std::memcpy(e->val.body, text.data(), text.size());
    e->val.length = static_cast<int32_t>(text.size());
    e->val.body[text.size()] = '\0';
    sy_set_node_attr(e, r.result->un.sattr);
    return r.code;
}

// v[i]: a load or store on v (read-only when it is external).
int32_t element(Ref &r, sy_value &v, bool store) {
    int64_t k = 0;
    if (!integer_arg(r, 1, "Index value must be an integer", store, &k)) return 0;
    k += r.c->vars_offset;
    bool other = r.fop != sy_function_load && r.fop != sy_function_store;
    if (v.tvalue == sy_string_type) {
        if (!place_index(&k, v.un.slength)) return fail(r, "Attempt to access nonexistant string character", store);
        if (other) return fail(r, "Cannot augment a structure component");
        return string_element(r, v, static_cast<int32_t>(k), store);
    }
    if (v.tvalue == sy_list_type) {
        if (!place_index(&k, v.un.llength)) return fail(r, "Attempt to access nonexistant list element", store);
        if (other) return fail(r, "Cannot augment a structure component");
        return list_element(r, v, static_cast<int32_t>(k), store);
    }
    return fail(r, "Attempt to access an element of an atomic variable", store);
}

// The variable an element or range reference works on, or an external
// value (*external_value set) for a load.
sy_value *component_source(Ref &r, bool store, sy_value *holder, bool *external_value) {
    *external_value = false;
    int32_t n = r.fref;
    if (n > 0) return settle_number(r, n, store) ? &r.c->vars_values[n] : nullptr;
    bool load = r.fop == sy_function_load;
    if (load) {
        if (const sy_value *x = external(r, holder)) {
            *external_value = true;
            return const_cast<sy_value *>(x);
        }
    }
    if (!fixup_fref(r, store, !load, true, false, &n)) return nullptr;
    return &r.c->vars_values[n];
}

int32_t element_reference(Ref &r) {
    bool store = r.fop == sy_function_store;
    if (store) {
        int32_t code = sy_eval_arg(r.c, 0, r.result, r.reason, r.fp);
        if (code == 0) return 0;
        if (code == -1) r.code = -1;
    }
    sy_value holder;
    bool ext = false;
    sy_value *v = component_source(r, store, &holder, &ext);
    if (v == nullptr) return 0;
    if (ext && store) return fail(r, "Attempt to assign to or augment an external variable", true);
    return element(r, *v, store);
}

// ---- ranges ----

// Start and end positions of v[i, j] among L items, held in order: 1, 0
// when they lie outside, -1 when a position failed (already reported).
int32_t range_bounds(Ref &r, int32_t length, int64_t *start, int64_t *end) {
    if (!integer_arg(r, 1, "Substring index value must be an integer", false, start)) return -1;
    *start += r.c->vars_offset;
    if (!integer_arg(r, 2, "Substring length value must be an integer", false, end)) return -1;
    if (*start <= 0) *start += static_cast<int64_t>(length) + 1;
    if (*end <= 0) *end += static_cast<int64_t>(length) + 1;
    if (*end < *start) std::swap(*start, *end);
    return *start >= 1 && *end <= static_cast<int64_t>(length) + 1 ? 1 : 0;
}

int32_t string_range(Ref &r, const sy_value &v, int64_t start, int64_t end) {
    std::string all;
    if (!walk_string(v, v.un.slength, [&](const char *t, int32_t n) { all.append(t, static_cast<size_t>(n)); }))
        return fail(r, "Internal error: String variable shorter than stored length");
    std::string_view part(all);
    part = part.substr(static_cast<size_t>(start - 1), static_cast<size_t>(end - start));
    set_attr_string(r.result, part, v.un.sattr);
    return r.code;
}

int32_t list_range(Ref &r, const sy_value &v, int64_t start, int64_t end) {
    const bigvstringl *e = list_node(v, static_cast<int32_t>(start));
    sy_value out{};
    out.tvalue = sy_list_type;
    out.un.lattr = v.un.lattr;
    for (int64_t k = start; k < end; ++k, e = e->link) {
        if (e == nullptr) {
            sy_dispose_value(&out);
            return fail(r, "Internal error: List variable shorter than stored length");
        }
        sy_list_append(&out, std::string_view(e->val.body, static_cast<size_t>(node_length(e))), sy_node_attr(e));
    }
    *r.result = out;
    return r.code;
}

int32_t range_reference(Ref &r) {
    if (r.fop != sy_function_load) return fail(r, "Cannot store to or augment a subrange");
    sy_value holder;
    bool ext = false;
    const sy_value *v = component_source(r, false, &holder, &ext);
    if (v == nullptr) return 0;
    bool is_string = v->tvalue == sy_string_type;
    if (!is_string && v->tvalue != sy_list_type) return fail(r, "Attempt to access component of an atomic variable");
    int64_t start = 0, end = 0;
    int32_t length = is_string ? v->un.slength : v->un.llength;
    int32_t inside = range_bounds(r, length, &start, &end);
    if (inside < 0) return 0;
    if (inside == 0)
        return fail(r, is_string ? "Attempt to access nonexistant string subrange"
                                 : "Attempt to access nonexistant list subrange");
    return is_string ? string_range(r, *v, start, end) : list_range(r, *v, start, end);
}

// ---- plain variables ----

int32_t load(Ref &r) {
    sy_value holder;
    if (r.fref <= 0) {
        if (const sy_value *x = external(r, &holder)) {
            sy_copy_value(r.result, x);
            return r.code;
        }
    }
    int32_t n = r.fref;
    if (r.c->vars_size > 0 || n <= 0) {
        if (!fixup_fref(r, false, false, r.c->undef_vars != 3, false, &n)) return 0;
    } else if (!settle_number(r, n, false)) {
        return 0;
    }
    sy_copy_value(r.result, &r.c->vars_values[n]);
    return r.code;
}

int32_t store(Ref &r) {
    int32_t code = sy_eval_arg(r.c, 0, r.result, r.reason, r.fp);
    if (code == 0) return 0;
    if (code == -1) r.code = -1;
    sy_value *v = target(r, true, true);
    if (v == nullptr) return 0;
    sy_dispose_value(v);
    sy_copy_value(v, r.result);
    return r.code;
}

// The variable's value is lent to the value code, whose "(" copies it.
int32_t augment(Ref &r) {
    sy_value *v = target(r, false);
    if (v == nullptr) return 0;
    *r.result = *v;
    int32_t code = sy_eval_arg(r.c, 0, r.result, r.reason, r.fp);
    if (code == 0) return 0;
    if (code == -1) r.code = -1;
    bool same = r.result->tvalue == v->tvalue &&
                ((v->tvalue == sy_string_type && v->un.svalue != nullptr && r.result->un.svalue == v->un.svalue) ||
                 (v->tvalue == sy_list_type && v->un.lvalue != nullptr && r.result->un.lvalue == v->un.lvalue));
    if (same) { // the value code handed the lent value back untouched
        sy_copy_value(r.result, v);
        return r.code;
    }
    sy_dispose_value(v);
    sy_copy_value(v, r.result);
    return r.code;
}

// The variable element that starts the exchange's right-hand operand.
sy_element *exchange_operand(Ref &r) {
    const sy_params_rec &p = r.fp->p[0];
    if (p.limit <= 1 || p.exp == nullptr) return nullptr;
    sy_cursor at{p.exp, p.i};
    sy_element *e = at.at();
    if (e == nullptr || e->token != sy_funcop || e->fref >= SY_BUILTIN_REFERENCE) return nullptr;
    return e;
}

// The number of the right-hand variable, looked up (never added) and kept
// in the code when the code does not carry it yet.
bool exchange_number(Ref &r, sy_element *e, int32_t *number) {
    *number = e->fref;
    if (*number == 0) {
        if (r.c->vars_size <= 0) return fail(r, "No variable table to exchange into"), false;
        vstring name;
        sy_segcopystring(&name, &e->fval, r.store);
        if (const char *bad = lookup(r.c, &name, false, number)) return fail_name(r, bad, &name, nullptr, false), false;
        if (*number == 0) return fail_name(r, "Undefined function or variable \"", &name, "\" referenced", false), false;
        e->fref = *number;
    }
    return settle_number(r, *number, false);
}

int32_t exchange(Ref &r) {
    sy_value *v = target(r, false);
    if (v == nullptr) return 0;
    sy_element *e = exchange_operand(r);
    if (e == nullptr) return fail(r, "left hand side of exchange must be a variable");
    int32_t n = 0;
    if (!exchange_number(r, e, &n)) return 0;
    std::swap(*v, r.c->vars_values[n]);
    sy_copy_value(r.result, v);
    return r.code;
}

int32_t step(Ref &r) {
    bool up = r.fop == sy_function_preincrement || r.fop == sy_function_postincrement;
    bool pre = r.fop == sy_function_preincrement || r.fop == sy_function_predecrement;
    sy_value *v = target(r, false);
    if (v == nullptr) return 0;
    if (v->tvalue != sy_integer_type)
        return fail(r, up ? "Cannot increment a noninteger value" : "Cannot decrement a noninteger value");
    int32_t old = v->un.nvalue;
    if (up && old == INT32_MAX) return fail(r, "Integer overflow in increment operation");
    if (!up && old == INT32_MIN) return fail(r, "Integer overflow in decrement operation");
    v->un.nvalue = up ? old + 1 : old - 1;
    sy_set_integer(r.result, pre ? v->un.nvalue : old);
    return r.code;
}

int32_t plain(Ref &r) {
    switch (r.fop) {
    case sy_function_load: return load(r);
    case sy_function_store: return store(r);
    case sy_function_augment: return augment(r);
    case sy_function_exchange: return exchange(r);
    case sy_function_preincrement:
    case sy_function_predecrement:
    case sy_function_postincrement:
    case sy_function_postdecrement: return step(r);
    default: return fail(r, "Internal error: Illegal variable operation");
    }
}

// ---- variable arguments of built-ins ----

// The variable element that starts argument arg, or null.
sy_element *argument_element(int32_t arg, sy_fparams *fp, vstring *reason, bool *fetched) {
    sy_element got;
    *fetched = sy_get_arg(arg, &got, reason, fp);
    if (!*fetched || got.token != sy_exprop || got.elength <= 1) return nullptr;
    sy_cursor at{got.eval, got.estart};
    sy_element *e = at.at();
    if (e == nullptr || e->token != sy_funcop || e->fref >= SY_BUILTIN_REFERENCE) return nullptr;
    return e;
}

boolean arg_fail(vstring *reason, const char *text, const vstring *name = nullptr) {
    if (reason != nullptr) {
        initstrings(reason, text);
        if (name != nullptr) catvstring(reason, name);
    }
    return false;
}

}  // namespace
}  // namespace vorl::sieve

using namespace vorl::sieve;

extern "C" {

int32_t sy_eval_variable(void *fcontext, int32_t fop, const vstring *fname, int32_t fref, int32_t argc,
                         sy_fparams *fparams, const char *fstore, sy_value *fresult, vstring *freason) {
    Ref r{static_cast<sy_eval_context *>(fcontext), fop, fname, fref, argc, fparams, fstore, fresult, freason};
    if (r.c == nullptr) return fail(r, "Variables not allowed");
    switch (argc) {
    case 0: return plain(r);
    case 1: return element_reference(r);
    case 2: return range_reference(r);
    default: return fail(r, "Variable references cannot have more than two parameters");
    }
}

boolean sy_variable_arg(void *fcontext, int32_t arg, sy_fparams *fparams, const char *not_variable,
                        const char *no_table, int32_t *number, vstring *reason) {
    auto *c = static_cast<sy_eval_context *>(fcontext);
    *number = 0;
    if (c == nullptr) return arg_fail(reason, "Variables not allowed");
    bool fetched = false;
    sy_element *e = argument_element(arg, fparams, reason, &fetched);
    if (!fetched) return false;
    if (e == nullptr) return arg_fail(reason, not_variable);
    int32_t n = e->fref;
    if (n < 0) n = e->fiter == c->iter ? -n : 0;
    if (n == 0) {
        if (c->vars_size < 1) return no_table != nullptr ? arg_fail(reason, no_table) : true;
        vstring name;
        sy_segcopystring(&name, &e->fval, fparams->store);
        if (const char *bad = lookup(c, &name, false, &n)) return arg_fail(reason, bad, &name);
        if (n > 0) {
            e->fref = -n;
            e->fiter = c->iter;
        }
    }
    if (n > c->vars_size) n = 0;
    if (n > 0 && !ensure_values(c)) return arg_fail(reason, "Internal error: Error looking up variable: ");
    *number = n;
    return true;
}

}  // extern "C"
