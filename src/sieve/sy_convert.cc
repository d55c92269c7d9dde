// sy_convert.cc - value conversions to a truth value and to a one-element
// list, and the two truth-value operators.
//
// vtob: an integer or real is true when not 0 (a NaN is true), a character
// set when it has a member, a string when its first character is 1 to 9,
// O, o, T or t (the text is freed); a list fails with "Cannot convert list
// into boolean value".  stol: a string of at most 8192 characters becomes
// one element (pieces joined into the first node, the rest freed), a string
// without pieces one empty element; longer fails with "String too long to
// convert to list".  ntol: an integer becomes one element of its decimal
// text.  "!" (sy_notop) and the truth-value element (sy_boolop) fail with
// "Interpreter stack underflow" on an empty stack.
#include <cstring>

#include "sieve/sy_internal.h"
#include "sieve/sy_interp.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

bool charset_has_member(const charset &set) {
    int32_t words = set.count < 0 ? 0 : (set.count > 8 ? 8 : set.count);
    for (int32_t w = 0; w < words; ++w)
        if (set.bits[w] != 0) return true;
    return false;
}

// The first character of a string's text, or -1 when it is empty.
int first_character(const sy_value &v) {
    for (const bigvstringl *node = v.un.svalue; node != nullptr; node = node->link)
        if (node->val.length > 0) return static_cast<unsigned char>(node->val.body[0]);
    return -1;
}

bool true_text(int c) {
    return (c >= '1' && c <= '9') || c == 'O' || c == 'o' || c == 'T' || c == 't';
}

bool fail(vstring *reason, const char *text) {
    if (reason != nullptr) initstrings(reason, text);
    return false;
}

// The top value, or null (with the underflow text) on an empty stack.
sy_value *top(sy_stack *stack, vstring *reason) {
    if (stack->length < 1) {
        fail(reason, "Interpreter stack underflow");
        return nullptr;
    }
    return sy_stack_entry(stack, stack->length);
}

}  // namespace

bigvstringl *sy_new_element(char attr) {
    bigvstringl *node = nullptr;
    new_bigvstringl_cache(&node);
    if (node == nullptr) return nullptr;
    node->link = nullptr;
    node->prev = nullptr;
    node->val.length = 0;
    node->val.body[0] = '\0';
    sy_set_node_attr(node, attr);
    return node;
}

bool vtob(sy_value *v, vstring *reason) {
    bool truth = false;
    switch (v->tvalue) {
    case sy_integer_type: truth = v->un.nvalue != 0; break;
    case sy_real_type: truth = !(v->un.rvalue == 0.0); break;
    case sy_charset_type: truth = charset_has_member(v->un.scvalue); break;
    case sy_string_type:
        truth = true_text(first_character(*v));
        sy_dispose_value(v);
        break;
    case sy_list_type: return fail(reason, "Cannot convert list into boolean value");
    default: break;
    }
    sy_set_integer(v, truth ? 1 : 0);
    return true;
}

bool stol(sy_value *v, vstring *reason) {
    char attr = v->un.sattr;
    bigvstringl *first = v->un.svalue;
    int64_t total = 0;
    for (const bigvstringl *node = first; node != nullptr; node = node->link) total += sy_piece_length(node);
    if (total > BIGVSTRING_CAPACITY) return fail(reason, "String too long to convert to list");
    if (first == nullptr) {
        first = sy_new_element(attr);
        if (first == nullptr) return fail(reason, "Internal expression error: out of memory");
    } else {
        first->val.length = sy_piece_length(first);
        for (const bigvstringl *node = first->link; node != nullptr; node = node->link) {
            std::memcpy(first->val.body + first->val.length, node->val.body, sy_piece_length(node));
            first->val.length += sy_piece_length(node);
        }
        first->val.body[first->val.length] = '\0';
        dispose_bigvstringl_list(&first->link);
        first->link = nullptr;
        first->prev = nullptr;
        sy_set_node_attr(first, attr);
    }
    v->tvalue = sy_list_type;
    v->un.lvalue = first;
    v->un.llength = 1;
    v->un.lattr = attr;
    return true;
}

void ntol(sy_value *v) {
    int32_t n = v->un.nvalue;
    bigvstringl *node = sy_new_element(' ');
    if (node != nullptr) bigcatinteger(&node->val, n, 10, 0);
    v->tvalue = sy_list_type;
    v->un.lvalue = node;
    v->un.llength = node != nullptr ? 1 : 0;
    v->un.lattr = ' ';
}

bool sy_notop(sy_stack *stack, const sy_element *, vstring *reason) {
    sy_value *v = top(stack, reason);
    if (v == nullptr || !vtob(v, reason)) return false;
    v->un.nvalue = 1 - v->un.nvalue;
    return true;
}

bool sy_boolop(sy_stack *stack, const sy_element *, vstring *reason) {
    sy_value *v = top(stack, reason);
    return v != nullptr && vtob(v, reason);
}

}  // namespace vorl::sieve
