// sy_search_builtins.cc - the search and pattern built-ins of the
// expression language (find, any, bal), and the two argument readers that
// the position-taking built-ins share: a subject with its range, and a
// character-set argument.
//
// Interface (sy_builtins.h): one routine per function, called by
// sy_eval_function once the argument count and operation are checked.
// Positions lie between characters (elements): 1 before the first, L + 1
// after the last.  A position that a function returns has the context's
// vars_offset taken off; 0 (nothing found) is returned as it is.
//   find(pattern, subject [, start [, end]]): where the pattern starts
//     inside the range, or, in a list, the index of the first element
//     equal to it.  The subject is evaluated before the pattern.
//   any(set, subject [, start [, end]]): start + 1 when the character
//     after position start is in the set, else 0.
//   bal(set, open, close, subject): the first character of the set at
//     bracket depth 0, L + 1 when none and the brackets balance, 0 when a
//     close bracket has no opener or an opener is left unclosed.
//
// sy_subrange_generic and sy_get_cset (sy_builtins.h) serve the built-ins
// of every family; they read their arguments through the call record and
// fail the call themselves.
//
// Diagnostics: "Starting position must be an integer", "Length in find
// must be an integer", "Attempt to access nonexistant subrange", "Index
// pattern value must be a string", "Argument to any must be a string",
// "Argument to bal must be a string"; a failing argument's own reason.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sieve/sy_builtins.h"
#include "sieve/sy_internal.h"
#include "sieve/sy_routines.h"

namespace vorl::sieve {

namespace {

std::string_view piece_text(const bigvstringl *node) {
    return {node->val.body, static_cast<size_t>(sy_piece_length(node))};
}

// The subject's length: characters of a string (its pieces as they are,
// whatever slength says), elements of a list.
int32_t subject_length(const sy_value &v) {
    bool list = v.tvalue == sy_list_type;
    int64_t n = 0;
    for (const bigvstringl *p = list ? v.un.lvalue : v.un.svalue; p != nullptr && n < INT32_MAX; p = p->link)
        n += list ? 1 : sy_piece_length(p);
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// A string value's text, its pieces joined.
std::string flat_text(const sy_value &v) {
    std::string text;
    for (const bigvstringl *p = v.un.svalue; p != nullptr; p = p->link) text.append(piece_text(p));
    return text;
}

// Reads the integer of an optional position argument; false when the call
// failed.
bool position_arg(sy_call &call, int32_t k, const char *not_integer, int32_t *out) {
    sy_value e;
    if (!call.eval(k, &e)) {
        call.abandon();
        return false;
    }
    if (e.tvalue != sy_integer_type) {
        call.fail(not_integer, &e);
        return false;
    }
    *out = e.un.nvalue;
    return true;
}

int32_t offset_of(const sy_call &call) {
    const auto *c = static_cast<const sy_eval_context *>(call.context);
    return c == nullptr ? 0 : c->vars_offset;
}

// A position handed back to the program, in its own reckoning.
int32_t returned_position(const sy_call &call, int32_t position) {
    return static_cast<int32_t>(static_cast<int64_t>(position) - offset_of(call));
}

// Replaces the result by the integer n and answers the call.
int32_t answer(sy_call &call, int32_t n) {
    sy_dispose_value(call.result);
    sy_set_integer(call.result, n);
    return call.done();
}

}  // namespace

bool sy_subrange_generic(sy_call &call, int32_t k, int32_t *start, int32_t *end) {
    sy_value *r = call.result;
    if (!call.eval(k, r)) return false;
    if (r->tvalue != sy_string_type && r->tvalue != sy_list_type) sy_ntos(r);
    int64_t length = subject_length(*r);
    int32_t s = 1;
    int32_t e = static_cast<int32_t>(length + 1 > INT32_MAX ? INT32_MAX : length + 1);
    if (call.argc > k && !position_arg(call, k + 1, "Starting position must be an integer", &s)) return false;
    if (call.argc > k + 1 && !position_arg(call, k + 2, "Length in find must be an integer", &e)) return false;
    // 0 or less counts back from the end position; 64 bits keep the sums.
    int64_t s64 = s > 0 ? s : length + 1 + s;
    int64_t e64 = e > 0 ? e : length + 1 + e;
    if (e64 < s64) std::swap(s64, e64);
    if (s64 < 1 || e64 > length + 1) {
        call.fail("Attempt to access nonexistant subrange");
        return false;
    }
    *start = static_cast<int32_t>(s64);
    *end = static_cast<int32_t>(e64);
    return true;
}

bool sy_get_cset(sy_call &call, int32_t k, charset *set) {
    *set = charset{};
    set->count = 8;
    sy_value v;
    if (!call.eval(k, &v)) {
        call.abandon();
        return false;
    }
    if (v.tvalue == sy_charset_type) {
        for (int32_t w = 0; w < 8; ++w)
            if (w < v.un.scvalue.count) set->bits[w] = v.un.scvalue.bits[w];
        return true;
    }
    if (v.tvalue != sy_string_type && v.tvalue != sy_list_type) sy_ntos(&v);
    for (const bigvstringl *p = v.tvalue == sy_list_type ? v.un.lvalue : v.un.svalue; p != nullptr; p = p->link)
        for (char c : piece_text(p)) sy_add_member(set, static_cast<unsigned char>(c));
    sy_dispose_value(&v);
    return true;
}

// ---- find ----

namespace {

int32_t find_in_string(const std::string &subject, const std::string &pattern, int32_t start, int32_t end) {
    if (pattern.empty()) return start;
    if (static_cast<int64_t>(end) - start < static_cast<int64_t>(pattern.size())) return 0;
    std::string_view range(subject.data() + (start - 1), static_cast<size_t>(end - start));
    size_t at = range.find(pattern);
    return at == std::string_view::npos ? 0 : start + static_cast<int32_t>(at);
}

int32_t find_in_list(const sy_value &subject, const std::string &pattern, int32_t start, int32_t end) {
    if (pattern.size() > static_cast<size_t>(BIGVSTRING_CAPACITY)) return 0;
    int32_t index = 1;
    for (const bigvstringl *p = subject.un.lvalue; p != nullptr && index < end; p = p->link, ++index)
        if (index >= start && piece_text(p) == pattern) return index;
    return 0;
}

}  // namespace

int32_t sy_builtin_find(sy_call &call) {
    int32_t start = 0, end = 0;
    if (!sy_subrange_generic(call, 2, &start, &end)) return 0;
    sy_value pattern;
    if (!call.eval(1, &pattern)) return call.abandon();
    if (pattern.tvalue == sy_list_type) return call.fail("Index pattern value must be a string", &pattern);
    sy_ntos(&pattern);
    std::string wanted = flat_text(pattern);
    sy_dispose_value(&pattern);
    int32_t found = call.result->tvalue == sy_list_type ? find_in_list(*call.result, wanted, start, end)
                                                        : find_in_string(flat_text(*call.result), wanted, start, end);
    return answer(call, found == 0 ? 0 : returned_position(call, found));
}

// ---- any ----

int32_t sy_builtin_any(sy_call &call) {
    charset set;
    if (!sy_get_cset(call, 1, &set)) return 0;
    int32_t start = 0, end = 0;
    if (!sy_subrange_generic(call, 2, &start, &end)) return 0;
    if (call.result->tvalue == sy_list_type) return call.fail("Argument to any must be a string");
    if (end <= start) return answer(call, 0);
    std::string subject = flat_text(*call.result);
    bool hit = sy_is_member(set, static_cast<unsigned char>(subject[start - 1]));
    return answer(call, hit ? returned_position(call, start + 1) : 0);
}

// ---- bal ----

namespace {

// Position of the first set character at depth 0, length + 1 when the
// text ends balanced without one, 0 when the brackets do not balance.
int32_t balanced_position(const std::string &text, const charset &set, const charset &open, const charset &close) {
    int64_t depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (sy_is_member(open, c)) ++depth;
        if (sy_is_member(close, c) && --depth < 0) return 0;
        if (depth == 0 && sy_is_member(set, c)) return static_cast<int32_t>(i + 1);
    }
    return depth == 0 ? static_cast<int32_t>(text.size() + 1) : 0;
}

}  // namespace

int32_t sy_builtin_bal(sy_call &call) {
    charset set, open, close;
    if (!sy_get_cset(call, 1, &set) || !sy_get_cset(call, 2, &open) || !sy_get_cset(call, 3, &close)) return 0;
    if (!call.eval(4, call.result)) return 0;
    if (call.result->tvalue != sy_string_type) return call.fail("Argument to bal must be a string");
    int32_t found = balanced_position(flat_text(*call.result), set, open, close);
    return answer(call, found == 0 ? 0 : returned_position(call, found));
}

}  // namespace vorl::sieve
