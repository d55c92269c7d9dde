// sy_operators.cc - what each operator of the expression language does to
// the two top values (or the top one) of the interpreter stack, for every
// pair of value types, and the interpreter's table from token to operator.
//
// Interface: the operators and sy_operator_for (sy_operators.h,
// sy_interp.h).  A binary operator sees the left operand below the top and
// the right one on top; the result replaces the left one and the right one
// is freed.
//
// Conversions applied: to text (sy_ntos) for an integer, set or real beside
// a string; to a one-element list (ntol, stol) for an integer or string
// beside a list.  The concatenating operators + * | ^ join strings and
// combine lists (modes 0, 1, 2, -1 of listcat; a list beside a single value
// is cycled for + and ^).  Integer-only operators take integers alone.
//
// Integer arithmetic never traps: + and - are computed in 64 bits and fail
// outside 32; * and the shifts wrap through unsigned 32-bit arithmetic;
// -2147483648 / -1 gives -2147483648 and % -1 gives 0.
//
// Diagnostics: "Internal error: Interpreter stack underflow"; per operator
// the incompatible-types texts of the tables below; "Integer overflow",
// "Integer underflow", "Attempt to divide by zero", "Resultant string is
// too long", "Internal error: String length incorrect", "Attempt to
// compare incompatible types", "Attempt to list-concatenate a nonlist
// value"; "List too large" and "String too long to convert to list" from
// the list routines.
#include <cstdint>

#include "sieve/sy_internal.h"
#include "sieve/sy_operators.h"
#include "sieve/sy_routines.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

bool fail(vstring *reason, const char *text) {
    if (reason != nullptr) initstrings(reason, text);
    return false;
}

// The two operands of a binary operator.
struct operands {
    sy_value *left;
    sy_value *right;
};

bool take_operands(sy_stack *stack, operands *o, vstring *reason) {
    if (stack->length < 2) return fail(reason, "Internal error: Interpreter stack underflow");
    o->left = sy_stack_entry(stack, stack->length - 1);
    o->right = sy_stack_entry(stack, stack->length);
    return true;
}

// Frees the right operand and removes it; the left one holds the result.
bool finish(sy_stack *stack) {
    sy_dispose_value(sy_stack_entry(stack, stack->length));
    --stack->length;
    return true;
}

void set_result(sy_value *v, int32_t n) {
    sy_dispose_value(v);
    sy_set_integer(v, n);
}

bool is_int(const sy_value *v) { return v->tvalue == sy_integer_type; }
bool is_str(const sy_value *v) { return v->tvalue == sy_string_type; }
bool is_list(const sy_value *v) { return v->tvalue == sy_list_type; }
bool is_scalar(const sy_value *v) { return is_int(v) || is_str(v); }
bool is_textual(const sy_value *v) {
    return v->tvalue == sy_integer_type || v->tvalue == sy_charset_type || v->tvalue == sy_real_type;
}

bool to_list(sy_value *v, vstring *reason) {
    if (is_int(v)) {
        vorl::sieve::ntol(v);
        return true;
    }
    return vorl::sieve::stol(v, reason);
}

// Makes both operands lists when one is a list and the other an integer or
// string; false (nothing done) for any other pair.
bool lists_pair(operands o) { return (is_list(o.left) && (is_list(o.right) || is_scalar(o.right))) ||
                                     (is_list(o.right) && is_scalar(o.left)); }

bool make_lists(operands o, vstring *reason) {
    if (!is_list(o.left) && !to_list(o.left, reason)) return false;
    return is_list(o.right) || to_list(o.right, reason);
}

// Moves the right string's pieces after the left string's.
bool concatenate(operands o, vstring *reason) {
    if (!stringcat(&o.left->un.svalue, &o.right->un.svalue, &o.left->un.slength, o.right->un.slength, false, true))
        return fail(reason, "Resultant string is too long");
    o.right->un.svalue = nullptr;
    o.right->un.slength = 0;
    return true;
}

// ---- the concatenating operators + * | ^ ----

enum class cat_kind { add, mul, bor, bxor };

struct cat_rule {
    const char *incompatible;
    int32_t list_mode;   // list with list
    int32_t single_mode; // list with a one-element list made from a value
};

constexpr cat_rule cat_rules[] = {
    {"Internal error: Attempt to add incompatible types", SY_LIST_PAIRWISE, SY_LIST_CYCLE},
    {"Internal error: Attempt to multiply incompatible types", SY_LIST_CROSS, SY_LIST_CROSS},
    {"Attempt to bitwise-or non-numeric values", SY_LIST_APPEND, SY_LIST_APPEND},
    {"Internal error: Attempt to bitwise-xor incompatible types", SY_LIST_CYCLE, SY_LIST_CYCLE},
};

bool integer_cat(cat_kind kind, int32_t a, int32_t b, int32_t *out, vstring *reason) {
    uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
    switch (kind) {
    case cat_kind::add: {
        int64_t sum = static_cast<int64_t>(a) + b;
        if (sum > INT32_MAX) return fail(reason, "Integer overflow");
        if (sum < INT32_MIN) return fail(reason, "Integer underflow");
        *out = static_cast<int32_t>(sum);
        return true;
    }
    case cat_kind::mul: *out = static_cast<int32_t>(ua * ub); return true;
    case cat_kind::bor: *out = static_cast<int32_t>(ua | ub); return true;
    case cat_kind::bxor: *out = static_cast<int32_t>(ua ^ ub); return true;
    }
    return false;
}

// Whether the pair joins as strings, converting the non-string side.
bool string_pair(cat_kind kind, operands o) {
    if (is_str(o.left)) return kind != cat_kind::bxor && (is_str(o.right) || is_textual(o.right));
    if (!is_str(o.right)) return false;
    return kind == cat_kind::bxor ? is_int(o.left) : is_textual(o.left);
}

bool concatenating_op(sy_stack *stack, cat_kind kind, vstring *reason) {
    operands o;
    if (!take_operands(stack, &o, reason)) return false;
    const cat_rule &rule = cat_rules[static_cast<int>(kind)];
    if (is_int(o.left) && is_int(o.right)) {
        int32_t n = 0;
        if (!integer_cat(kind, o.left->un.nvalue, o.right->un.nvalue, &n, reason)) return false;
        o.left->un.nvalue = n;
        return finish(stack);
    }
    if (string_pair(kind, o)) {
        if (!is_str(o.left)) sy_ntos(o.left);
        if (!is_str(o.right)) sy_ntos(o.right);
        return concatenate(o, reason) && finish(stack);
    }
    if (lists_pair(o)) {
        int32_t mode = is_list(o.left) && is_list(o.right) ? rule.list_mode : rule.single_mode;
        return make_lists(o, reason) && sy_list_combine(o.left, o.right, mode, reason) && finish(stack);
    }
    return fail(reason, rule.incompatible);
}

// ---- integer-only operators ----

enum class int_kind { sub, div, mod, band, lshift, rshift };

constexpr const char *int_incompatible[] = {
    "Attempt to subtract incompatible types",      "Attempt to divide a noninteger value",
    "Attempt to take the modulus of a noninteger value", "Attempt to bitwise-and a noninteger value",
    "Attempt to left shift a noninteger value",     "Attempt to right shift a noninteger value",
};

bool integer_only(int_kind kind, int32_t a, int32_t b, int32_t *out, vstring *reason) {
    uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
    switch (kind) {
    case int_kind::sub: {
        int64_t diff = static_cast<int64_t>(a) - b;
        if (diff > INT32_MAX) return fail(reason, "Integer overflow");
        if (diff < INT32_MIN) return fail(reason, "Integer underflow");
        *out = static_cast<int32_t>(diff);
        return true;
    }
    case int_kind::div:
    case int_kind::mod:
        if (b == 0) return fail(reason, "Attempt to divide by zero");
        if (b == -1) // the one quotient that does not fit: -2147483648 / -1
            *out = kind == int_kind::div ? static_cast<int32_t>(0u - ua) : 0;
        else
            *out = kind == int_kind::div ? a / b : a % b;
        return true;
    case int_kind::band: *out = static_cast<int32_t>(ua & ub); return true;
    case int_kind::lshift: *out = static_cast<int32_t>(ua << (ub & 31u)); return true;
    case int_kind::rshift: *out = static_cast<int32_t>(ua >> (ub & 31u)); return true;
    }
    return false;
}

bool integer_op(sy_stack *stack, int_kind kind, vstring *reason) {
    operands o;
    if (!take_operands(stack, &o, reason)) return false;
    if (!is_int(o.left) || !is_int(o.right)) return fail(reason, int_incompatible[static_cast<int>(kind)]);
    int32_t n = 0;
    if (!integer_only(kind, o.left->un.nvalue, o.right->un.nvalue, &n, reason)) return false;
    o.left->un.nvalue = n;
    return finish(stack);
}

// ---- comparisons ----

constexpr const char *kIncomparable = "Attempt to compare incompatible types";
constexpr const char *kBadLength = "Internal error: String length incorrect";

// Brings an ordering or equality pair to two strings or two lists (or
// leaves two integers); false for a pair that cannot be compared.
// A string on the left turns an integer on the right into text, and with
// right_any_text (equality) a set or real too.
bool comparable(operands o, bool right_any_text, vstring *reason, bool *failed) {
    *failed = false;
    if (is_int(o.left) && is_int(o.right)) return true;
    if (is_str(o.left) && (is_str(o.right) || is_int(o.right) || (right_any_text && is_textual(o.right)))) {
        if (!is_str(o.right)) sy_ntos(o.right);
        return true;
    }
    if (is_int(o.left) && is_str(o.right)) {
        sy_ntos(o.left);
        return true;
    }
    if (lists_pair(o)) {
        *failed = !make_lists(o, reason);
        return !*failed;
    }
    return false;
}

bool ordering_result(int32_t token, int32_t r) {
    switch (token) {
    case ::sy_ltop: return r < 0;
    case ::sy_leop: return r < 1;
    case ::sy_geop: return r >= 0;
    default: return r > 0;
    }
}

int32_t three_way(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

bool sy_compareop(sy_stack *stack, const sy_element *element, vstring *reason) {
    operands o;
    bool failed = false;
    if (!take_operands(stack, &o, reason)) return false;
    if (!comparable(o, false, reason, &failed)) return failed ? false : fail(reason, kIncomparable);
    int32_t r;
    if (is_int(o.left)) r = three_way(o.left->un.nvalue, o.right->un.nvalue);
    else if (is_str(o.left)) r = srank(o.left->un.svalue, o.right->un.svalue, o.left->un.slength, o.right->un.slength);
    else r = lrank(o.left->un.lvalue, o.right->un.lvalue);
    if (r == -2) return fail(reason, kBadLength);
    set_result(o.left, ordering_result(element->token, r) ? 1 : 0);
    return finish(stack);
}

bool sy_equalop(sy_stack *stack, const sy_element *element, vstring *reason) {
    operands o;
    bool failed = false;
    if (!take_operands(stack, &o, reason)) return false;
    if (!comparable(o, true, reason, &failed)) return failed ? false : fail(reason, kIncomparable);
    int32_t eq = element->token == ::sy_neop ? 0 : 1;
    int32_t r;
    if (is_int(o.left)) r = (o.left->un.nvalue == o.right->un.nvalue) == (eq == 1) ? 1 : 0;
    else if (is_str(o.left)) r = seq(o.left->un.svalue, o.right->un.svalue, o.left->un.slength, o.right->un.slength, eq);
    else r = leq(o.left->un.lvalue, o.right->un.lvalue, eq);
    if (r == -2) return fail(reason, kBadLength);
    set_result(o.left, r);
    return finish(stack);
}

namespace {

// Brings a match pair to two strings or two lists.
bool matchable(operands o, vstring *reason, bool *failed) {
    *failed = false;
    if (lists_pair(o)) {
        *failed = !make_lists(o, reason);
        return !*failed;
    }
    if (!is_scalar(o.left) || !is_scalar(o.right)) return false;
    if (is_int(o.left)) sy_ntos(o.left);
    if (is_int(o.right)) sy_ntos(o.right);
    return true;
}

int32_t comparator_of(const sy_element *element) {
    if (element->cval != sy_unspecified_comparator) return element->cval;
    return element->token == ::sy_contains_phraseop ? sy_ascii_comparator : sy_octet_comparator;
}

int32_t match_strings(const sy_element *element, operands o) {
    sy_value *l = o.left, *r = o.right;
    int32_t c = comparator_of(element);
    switch (element->token) {
    case ::sy_matchesop: return swild(l->un.svalue, r->un.svalue, l->un.slength, r->un.slength, c);
    case ::sy_isop: return seq(l->un.svalue, r->un.svalue, l->un.slength, r->un.slength, 1);
    default: return sfind(l->un.svalue, r->un.svalue, l->un.slength, r->un.slength, c);
    }
}

int32_t match_lists(const sy_element *element, operands o) {
    int32_t c = comparator_of(element);
    switch (element->token) {
    case ::sy_matchesop: return lwild(o.left->un.lvalue, o.right->un.lvalue, c);
    case ::sy_isop: return lis(o.left->un.lvalue, o.right->un.lvalue);
    default: return lfind(o.left->un.lvalue, o.right->un.lvalue, c);
    }
}

}  // namespace

bool sy_matchop(sy_stack *stack, const sy_element *element, vstring *reason) {
    operands o;
    bool failed = false;
    if (!take_operands(stack, &o, reason)) return false;
    if (!matchable(o, reason, &failed)) return failed ? false : fail(reason, kIncomparable);
    int32_t r = is_str(o.left) ? match_strings(element, o) : match_lists(element, o);
    if (element->token == ::sy_isop && is_str(o.left) && r == -2) return fail(reason, kBadLength);
    set_result(o.left, r);
    return finish(stack);
}

bool sy_addop(sy_stack *stack, const sy_element *, vstring *reason) {
    return concatenating_op(stack, cat_kind::add, reason);
}
bool sy_mulop(sy_stack *stack, const sy_element *, vstring *reason) {
    return concatenating_op(stack, cat_kind::mul, reason);
}
bool sy_borop(sy_stack *stack, const sy_element *, vstring *reason) {
    return concatenating_op(stack, cat_kind::bor, reason);
}
bool sy_bxorop(sy_stack *stack, const sy_element *, vstring *reason) {
    return concatenating_op(stack, cat_kind::bxor, reason);
}
bool sy_subop(sy_stack *stack, const sy_element *, vstring *reason) { return integer_op(stack, int_kind::sub, reason); }
bool sy_divop(sy_stack *stack, const sy_element *, vstring *reason) { return integer_op(stack, int_kind::div, reason); }
bool sy_modop(sy_stack *stack, const sy_element *, vstring *reason) { return integer_op(stack, int_kind::mod, reason); }
bool sy_bandop(sy_stack *stack, const sy_element *, vstring *reason) {
    return integer_op(stack, int_kind::band, reason);
}
bool sy_lshiftop(sy_stack *stack, const sy_element *, vstring *reason) {
    return integer_op(stack, int_kind::lshift, reason);
}
bool sy_rshiftop(sy_stack *stack, const sy_element *, vstring *reason) {
    return integer_op(stack, int_kind::rshift, reason);
}

bool sy_bnotop(sy_stack *stack, const sy_element *, vstring *reason) {
    if (stack->length < 1) return fail(reason, "Interpreter stack underflow in bitwise-not");
    sy_value *v = sy_stack_entry(stack, stack->length);
    if (!is_int(v)) return fail(reason, "Attempt to bitwise-not a noninteger value");
    v->un.nvalue = ~v->un.nvalue;
    return true;
}

bool sy_xorop(sy_stack *stack, const sy_element *, vstring *reason) {
    operands o;
    if (!take_operands(stack, &o, reason)) return false;
    if (!vtob(o.left, reason) || !vtob(o.right, reason)) return false;
    o.left->un.nvalue = o.left->un.nvalue != o.right->un.nvalue ? 1 : 0;
    return finish(stack);
}

bool sy_commaop(sy_stack *stack, const sy_element *, vstring *reason) {
    operands o;
    if (!take_operands(stack, &o, reason)) return false;
    if (!is_list(o.left) || !is_list(o.right)) return fail(reason, "Attempt to list-concatenate a nonlist value");
    return sy_list_combine(o.left, o.right, SY_LIST_APPEND, reason) && finish(stack);
}

sy_operator_routine sy_operator_for(int32_t token) {
    switch (token) {
    case ::sy_addop: return &vorl::sieve::sy_addop;
    case ::sy_subop: return &vorl::sieve::sy_subop;
    case ::sy_bnotop: return &vorl::sieve::sy_bnotop;
    case ::sy_notop: return &vorl::sieve::sy_notop;
    case ::sy_containsop:
    case ::sy_contains_phraseop:
    case ::sy_matchesop:
    case ::sy_isop: return &sy_matchop;
    case ::sy_mulop: return &vorl::sieve::sy_mulop;
    case ::sy_divop: return &vorl::sieve::sy_divop;
    case ::sy_modop: return &vorl::sieve::sy_modop;
    case ::sy_lshiftop: return &vorl::sieve::sy_lshiftop;
    case ::sy_rshiftop: return &vorl::sieve::sy_rshiftop;
    case ::sy_ltop:
    case ::sy_leop:
    case ::sy_geop:
    case ::sy_gtop: return &sy_compareop;
    case ::sy_eqop:
    case ::sy_neop: return &sy_equalop;
    case ::sy_bandop: return &vorl::sieve::sy_bandop;
    case ::sy_bxorop: return &vorl::sieve::sy_bxorop;
    case ::sy_borop: return &vorl::sieve::sy_borop;
    case ::sy_xorop: return &vorl::sieve::sy_xorop;
    case ::sy_boolop: return &vorl::sieve::sy_boolop;
    case ::sy_commaop: return &vorl::sieve::sy_commaop;
    default: return nullptr;
    }
}

}  // namespace vorl::sieve
