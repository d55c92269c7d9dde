// sy_builtins.cc - the numeric, logical, conversion and type built-ins of
// the expression language (abs, sign, allof, anyof, max, min, integer,
// length, ord, chr, type), the reserved names without an operation, and
// the call record's helpers that every built-in uses.
//
// Interface (sy_builtins.h): one routine per function, called by
// sy_eval_function once the argument count and operation are checked.
// allof and anyof evaluate their arguments only until the result is
// decided; integer never evaluates its second argument.
//
// Diagnostics: "Integer overflow in abs operation", "Nonnumeric argument
// given to abs", "Nonnumeric argument given to sign", "Non-integer argument
// to allof", "Non-integer argument to anyof", "List argument given to
// max", "List argument given to min", "Internal error: String length
// incorrect", "Integer overflow in integer operation" (a real out of range
// or not a number), "Cannot convert a set to an integer", "Zero length
// string given to integer", "Zero length list given to integer",
// "Multi-element list given to integer", "Numeric base is outside of legal
// range", "Integer value outside of legal range", "Integer value must
// contain at least one digit", "Junk at end of integer value", "Numeric
// argument given to length", "String must contain at least one
// character", "List argument given to ord", "Non-integer argument to chr",
// "Integer argument to chr outside 0..255 range", "Resultant string is too
// long", "Internal error: Unknown function/variable found".
#include <bit>
#include <climits>
#include <cmath>
#include <string>

#include "sieve/sy_builtins.h"
#include "sieve/sy_internal.h"
#include "sieve/sy_routines.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {

// ---- the call record ----

bool sy_call::eval(int32_t k, sy_value *v) {
    int32_t code = sy_eval_arg(context, k, v, reason, fparams);
    if (code == 0) return false;
    if (code == -1) undefined = true;
    return true;
}

int32_t sy_call::abandon() {
    sy_dispose_value(result);
    sy_set_integer(result, 0);
    return 0;
}

int32_t sy_call::fail(const char *text, sy_value *scratch1, sy_value *scratch2) {
    if (scratch1 != nullptr) sy_dispose_value(scratch1);
    if (scratch2 != nullptr) sy_dispose_value(scratch2);
    if (reason != nullptr) initstrings(reason, text);
    return abandon();
}

int32_t sy_call::fail_named(const char *text) {
    fail(text);
    if (reason != nullptr && fname != nullptr) catvstring(reason, fname);
    return 0;
}

int32_t sy_builtin_reserved(sy_call &call) { return call.fail("Internal error: Unknown function/variable found"); }

namespace {

constexpr const char *kTypeNames[] = {"integer", "string", "list", "set", "real"};

// The characters of a text held as a chain of pieces, one at a time.
// With one_piece the reader stops at the end of the first piece (a list
// element).
struct char_reader {
    const bigvstringl *piece;
    bool one_piece = false;
    int32_t at = 0;
    // The current character (0 to 255), or -1 past the end.
    int peek() {
        while (piece != nullptr && at >= sy_piece_length(piece)) {
            piece = one_piece ? nullptr : piece->link;
            at = 0;
        }
        return piece == nullptr ? -1 : static_cast<unsigned char>(piece->val.body[at]);
    }
    void advance() { ++at; }
};

int32_t set_members(const charset &set) {
    int32_t words = set.count < 0 ? 0 : (set.count > 8 ? 8 : set.count);
    int32_t n = 0;
    for (int32_t w = 0; w < words; ++w) n += std::popcount(set.bits[w]);
    return n;
}

// Replaces the value by the string of its text; sets become their members.
void to_string(sy_value *v) {
    if (v->tvalue != sy_string_type) sy_ntos(v);
}

}  // namespace

// ---- abs and sign ----

int32_t sy_builtin_abs(sy_call &call) {
    sy_value *r = call.result;
    if (!call.eval(1, r)) return 0;
    if (r->tvalue == sy_integer_type) {
        if (r->un.nvalue == INT32_MIN) return call.fail("Integer overflow in abs operation");
        if (r->un.nvalue < 0) r->un.nvalue = -r->un.nvalue;
        return call.done();
    }
    if (r->tvalue == sy_real_type) {
        r->un.rvalue = std::fabs(r->un.rvalue);
        return call.done();
    }
    return call.fail("Nonnumeric argument given to abs");
}

int32_t sy_builtin_sign(sy_call &call) {
    sy_value *r = call.result;
    if (!call.eval(1, r)) return 0;
    if (r->tvalue == sy_integer_type) {
        sy_set_integer(r, (r->un.nvalue > 0) - (r->un.nvalue < 0));
        return call.done();
    }
    if (r->tvalue == sy_real_type) {
        double x = r->un.rvalue;
        sy_set_integer(r, (x > 0.0) - (x < 0.0));
        return call.done();
    }
    return call.fail("Nonnumeric argument given to sign");
}

// ---- allof and anyof ----

namespace {

// Folds the integer arguments in order while `going` holds for the result
// so far; each later argument replaces the result when `takes` holds for it.
template <bool kAll>
int32_t fold_truth(sy_call &call, const char *not_integer) {
    sy_value *r = call.result;
    if (!call.eval(1, r)) return 0;
    if (r->tvalue != sy_integer_type) return call.fail(not_integer);
    for (int32_t k = 2; k <= call.argc && ((r->un.nvalue != 0) == kAll); ++k) {
        sy_value e;
        if (!call.eval(k, &e)) return call.abandon();
        if (e.tvalue != sy_integer_type) return call.fail(not_integer, &e);
        if ((e.un.nvalue != 0) != kAll) r->un.nvalue = e.un.nvalue;
    }
    return call.done();
}

}  // namespace

int32_t sy_builtin_allof(sy_call &call) { return fold_truth<true>(call, "Non-integer argument to allof"); }
int32_t sy_builtin_anyof(sy_call &call) { return fold_truth<false>(call, "Non-integer argument to anyof"); }

// ---- max and min ----

namespace {

// The greatest (kMax) or least character of a string, kept as a string of
// that one character with the string's attribute; empty stays empty.
void extreme_character(sy_value *r, bool kMax) {
    char_reader in{r->un.svalue};
    int best = -1;
    for (int c; (c = in.peek()) >= 0; in.advance())
        if (best < 0 || (kMax ? c > best : c < best)) best = c;
    if (best < 0) return;
    char attr = r->un.sattr;
    char one = static_cast<char>(best);
    sy_dispose_value(r);
    sy_set_string(r, std::string_view(&one, 1));
    r->un.sattr = attr;
}

// Whether b beats a: greater for max, lesser for min.
template <typename T>
bool beats(T b, T a, bool kMax) {
    return kMax ? b > a : b < a;
}

// Folds one numeric E into a numeric R; false when R is a string, so that
// E must be compared as a string.
bool fold_number(sy_value *r, sy_value *e, bool kMax) {
    if (r->tvalue == sy_string_type) return false;
    if (e->tvalue == sy_real_type) {
        double x = e->un.rvalue;
        if (r->tvalue == sy_integer_type) {
            double n = r->un.nvalue;
            r->tvalue = sy_real_type;
            r->un.rvalue = beats(x, n, kMax) ? x : n;
        } else if (beats(x, r->un.rvalue, kMax)) {
            r->un.rvalue = x;
        }
        return true;
    }
    int32_t n = e->un.nvalue;
    if (r->tvalue == sy_integer_type) {
        if (beats(n, r->un.nvalue, kMax)) r->un.nvalue = n;
    } else if (beats(static_cast<double>(n), r->un.rvalue, kMax)) {
        r->un.rvalue = n;
    }
    return true;
}

template <bool kMax>
int32_t fold_extreme(sy_call &call) {
    const char *list_text = kMax ? "List argument given to max" : "List argument given to min";
    sy_value *r = call.result;
    if (!call.eval(1, r)) return 0;
    if (r->tvalue == sy_list_type) return call.fail(list_text);
    if (r->tvalue == sy_charset_type) sy_ntos(r);
    if (call.argc == 1) {
        if (r->tvalue == sy_string_type) extreme_character(r, kMax);
        return call.done();
    }
    for (int32_t k = 2; k <= call.argc; ++k) {
        sy_value e;
        if (!call.eval(k, &e)) return call.abandon();
        if (e.tvalue == sy_list_type) return call.fail(list_text, &e);
        if (e.tvalue == sy_charset_type || e.tvalue == sy_string_type) {
            to_string(&e);
            to_string(r);
        } else if (fold_number(r, &e, kMax)) {
            continue;
        } else {
            sy_ntos(&e);
        }
        int32_t rank = srank(r->un.svalue, e.un.svalue, r->un.slength, e.un.slength);
        if (rank == -2) return call.fail("Internal error: String length incorrect", &e);
        if (kMax ? rank < 0 : rank > 0) std::swap(*r, e);
        sy_dispose_value(&e);
    }
    return call.done();
}

}  // namespace

int32_t sy_builtin_max(sy_call &call) { return fold_extreme<true>(call); }
int32_t sy_builtin_min(sy_call &call) { return fold_extreme<false>(call); }

// ---- integer ----

namespace {

// The value of a digit character in bases up to 36, or -1.
int digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
}

// Reads an integer text: signs, digits of the base (with "_" skipped), and
// after a "%" the digits of the base just read.  Null when it is sound.
const char *parse_integer_text(char_reader in, int32_t *out) {
    int64_t base = 10;
    for (;;) {
        if (base >= -1 && base <= 1) return "Numeric base is outside of legal range";
        int64_t magnitude = base < 0 ? -base : base;
        if (magnitude > 36) return "Numeric base is outside of legal range";
        int64_t sign = 1;
        for (int c = in.peek(); c == '+' || c == '-'; in.advance(), c = in.peek())
            if (c == '-') sign = -sign;
        int64_t value = 0;
        int32_t digits = 0;
        for (int c = in.peek(); c >= 0; in.advance(), c = in.peek()) {
            if (c == '_') continue;
            int d = digit_value(c);
            if (d < 0 || d >= magnitude) break;
            if ((INT32_MAX - d) / magnitude < (value < 0 ? -value : value))
                return "Integer value outside of legal range";
            value = value * base + d;
            ++digits;
        }
        if (digits == 0) return "Integer value must contain at least one digit";
        value *= sign;
        if (in.peek() == '%') {
            in.advance();
            base = value;
            continue;
        }
        if (in.peek() >= 0) return "Junk at end of integer value";
        *out = static_cast<int32_t>(value);
        return nullptr;
    }
}

// The text an integer is read from: a string, or a list's one element.
const char *integer_source(const sy_value &v, char_reader *text) {
    if (v.tvalue == sy_string_type) {
        if (sy_chain_length(v.un.svalue) == 0) return "Zero length string given to integer";
        *text = char_reader{v.un.svalue};
        return nullptr;
    }
    const bigvstringl *first = v.un.lvalue;
    if (first == nullptr) return "Zero length list given to integer";
    if (first->link != nullptr) return "Multi-element list given to integer";
    if (sy_piece_length(first) == 0) return "Zero length list given to integer";
    *text = char_reader{first, true};
    return nullptr;
}

}  // namespace

int32_t sy_builtin_integer(sy_call &call) {
    sy_value *r = call.result;
    if (!call.eval(1, r)) return 0;
    switch (r->tvalue) {
    case sy_integer_type: return call.done();
    case sy_real_type: {
        double x = r->un.rvalue;
        // A NaN passes neither comparison but has no integer value either.
        if (!(x <= 2147483647.0 && x >= -2147483647.0)) return call.fail("Integer overflow in integer operation");
        sy_set_integer(r, static_cast<int32_t>(x));
        return call.done();
    }
    case sy_charset_type: return call.fail("Cannot convert a set to an integer");
    case sy_string_type:
    case sy_list_type: {
        char_reader text{nullptr};
        int32_t n = 0;
        const char *bad = integer_source(*r, &text);
        if (bad == nullptr) bad = parse_integer_text(text, &n);
        if (bad != nullptr) return call.fail(bad);
        sy_dispose_value(r);
        sy_set_integer(r, n);
        return call.done();
    }
    default: return call.fail("Internal error: Unknown function/variable found");
    }
}

// ---- length, ord, chr, type ----

int32_t sy_builtin_length(sy_call &call) {
    sy_value *r = call.result;
    if (!call.eval(1, r)) return 0;
    int32_t n = 0;
    switch (r->tvalue) {
    case sy_string_type: n = sy_chain_length(r->un.svalue); break;
    case sy_list_type: n = sy_node_count(r->un.lvalue); break;
    case sy_charset_type: n = set_members(r->un.scvalue); break;
    default: return call.fail("Numeric argument given to length");
    }
    sy_dispose_value(r);
    sy_set_integer(r, n);
    return call.done();
}

int32_t sy_builtin_ord(sy_call &call) {
    sy_value *r = call.result;
    if (!call.eval(1, r)) return 0;
    if (r->tvalue == sy_list_type) return call.fail("List argument given to ord");
    if (r->tvalue == sy_charset_type) sy_ntos(r);
    if (r->tvalue != sy_string_type) return call.done();
    int c = char_reader{r->un.svalue}.peek();
    if (c < 0) return call.fail("String must contain at least one character");
    sy_dispose_value(r);
    sy_set_integer(r, c);
    return call.done();
}

int32_t sy_builtin_chr(sy_call &call) {
    std::string text;
    for (int32_t k = 1; k <= call.argc; ++k) {
        sy_value e;
        if (!call.eval(k, &e)) return call.abandon();
        if (e.tvalue != sy_integer_type) return call.fail("Non-integer argument to chr", &e);
        if (e.un.nvalue < 0 || e.un.nvalue > 255) return call.fail("Integer argument to chr outside 0..255 range");
        if (static_cast<int64_t>(text.size()) + 1 > sy_maxstringsize)
            return call.fail("Resultant string is too long");
        text.push_back(static_cast<char>(e.un.nvalue));
    }
    sy_set_string(call.result, text);
    return call.done();
}

int32_t sy_builtin_type(sy_call &call) {
    sy_value *r = call.result;
    if (!call.eval(1, r)) return 0;
    int32_t t = r->tvalue;
    sy_dispose_value(r);
    if (t < sy_integer_type || t > sy_real_type) return call.fail("Internal error: Unknown function/variable found");
    sy_set_string(r, kTypeNames[t]);
    return call.done();
}

}  // namespace vorl::sieve
