// sy_attribute_builtins.cc - the attribute, definition, date and
// identifier built-ins of the expression language: gettag, settag,
// defined, datetime, genid.
//
// Interface (sy_builtins.h): one routine per function, called by
// sy_eval_function once the argument count and operation are checked.
//   gettag(subject [, start [, end]]): a string's attribute character; a
//     list's attribute followed by those of its elements start through end
//     (both included, as far as the list goes).  Range as for find.
//   settag(variable, attributes): sets a string variable's attribute, a
//     list's and its elements' in order, or with a subscript one element's
//     (and the list's while that is blank).  Accepted characters: blank,
//     "*", "!", "+".  The result is the attribute string.
//   defined(variable): 1 when the name is in the context's table or the
//     external-variable routine knows it, else 0.
//   datetime(): the local date and time as os_catdatetime writes it, in
//     the zone that TZ names at the time of the call.
//   genid(): 14 base-36 characters from catuniquestring.
// The variable arguments are found by sy_variable_arg (sy_vars.h), which
// evaluates nothing; settag evaluates a subscript only on a list.
//
// Diagnostics: "Variables not allowed", "Attribute value must be a
// string", "Attribute value string cannot be empty", "Attribute value
// string contains an illegal character", "setattrs argument must be a
// variable", "No variable table to set atttibutes into", "Cannot set the
// attributes of an external value", "setattrs argument must be a defined
// variable", "Internal error: Subparameter count must be an integer",
// "Index value must be an integer", "Index value is outside of legal
// range", "Attempt to set the attributes of a set variable", "Attempt to
// set the attributes of a numeric variable", "defined argument must be a
// variable", the variable lookup's texts, and those of the subject range
// (sy_search_builtins.cc).
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "sieve/sy_builtins.h"
#include "sieve/sy_internal.h"
#include "sieve/sy_vars.h"
#include "vorl/os/names.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {


namespace {

// An element's attribute as stored; a node that never had one reads blank.
char stored_attr(const bigvstringl *node) {
    char a = sy_node_attr(node);
    return a == '\0' ? ' ' : a;
}

bool accepted_attr(char c) { return c == ' ' || c == '*' || c == '!' || c == '+'; }

sy_eval_context *context_of(const sy_call &call) { return static_cast<sy_eval_context *>(call.context); }

// The name written as argument k, when it is a variable reference.
bool argument_name(sy_call &call, int32_t k, vstring *name) {
    sy_element got;
    if (!sy_get_arg(k, &got, nullptr, call.fparams)) return false;
    const sy_element *e = &got;
    if (got.token == sy_exprop) {
        sy_cursor at{got.eval, got.estart};
        e = at.at();
    }
    if (e == nullptr || e->token != sy_funcop) return false;
    sy_segcopystring(name, &e->fval, call.fparams->store);
    return true;
}

// Whether the context's external-variable routine knows the name of
// argument k.  The value it lends stays the caller's.
bool external_knows(sy_call &call, int32_t k) {
    sy_eval_context *c = context_of(call);
    vstring name;
    if (c == nullptr || c->extvars == nullptr || !argument_name(call, k, &name)) return false;
    sy_value lent;
    sy_set_integer(&lent, 0);
    vstring why;
    initstrings(&why, "");
    return c->extvars(c, &name, &lent, &why) != 0;
}

}  // namespace

// ---- gettag ----

int32_t sy_builtin_gettag(sy_call &call) {
    int32_t start = 0, end = 0;
    if (!sy_subrange_generic(call, 1, &start, &end)) return 0;
    sy_value *r = call.result;
    std::string tags;
    if (r->tvalue == sy_list_type) {
        tags.push_back(r->un.lattr);
        int32_t index = 1;
        for (const bigvstringl *p = r->un.lvalue; p != nullptr && index <= end; p = p->link, ++index)
            if (index >= start) tags.push_back(stored_attr(p));
    } else {
        tags.push_back(r->un.sattr);
    }
    sy_dispose_value(r);
    sy_set_string(r, tags);
    return call.done();
}

// ---- settag ----

namespace {

// The attribute string of argument 2 in the result; null when sound.
const char *attribute_text_fault(const sy_value &v, std::string *text) {
    if (v.tvalue != sy_string_type) return "Attribute value must be a string";
    for (const bigvstringl *p = v.un.svalue; p != nullptr; p = p->link)
        text->append(p->val.body, static_cast<size_t>(p->val.length < 0 ? 0 : p->val.length));
    if (text->empty()) return "Attribute value string cannot be empty";
    for (char c : *text)
        if (!accepted_attr(c)) return "Attribute value string contains an illegal character";
    return nullptr;
}

// The subscript written on argument 1, when there is one: *has is set and
// *index holds it.  1, or 0 when the call failed.
int32_t written_subscript(sy_call &call, bool *has, int32_t *index) {
    sy_value v;
    *has = false;
    if (!call.eval(-1, &v)) return call.abandon();
    if (v.tvalue != sy_integer_type) return call.fail("Internal error: Subparameter count must be an integer", &v);
    if (v.un.nvalue < 1) return 1;
    if (!call.eval(-257, &v)) return call.abandon();
    if (v.tvalue != sy_integer_type) return call.fail("Index value must be an integer", &v);
    *has = true;
    *index = v.un.nvalue;
    return 1;
}

// Sets the attributes of a list variable from the text: with a subscript
// one element's (0 and 1 name the first), else the list's and then its
// elements' in order.  1, or 0 when the call failed.
int32_t tag_list(sy_call &call, sy_value *var, const std::string &text, bool has, int32_t index) {
    if (!has) {
        var->un.lattr = text[0];
        size_t next = 1;
        for (bigvstringl *p = var->un.lvalue; p != nullptr && next < text.size(); p = p->link)
            sy_set_node_attr(p, text[next++]);
        return 1;
    }
    int32_t length = 0;
    for (const bigvstringl *p = var->un.lvalue; p != nullptr && length < INT32_MAX; p = p->link) ++length;
    if (index < 0 || index > length || length == 0) return call.fail("Index value is outside of legal range");
    bigvstringl *node = var->un.lvalue;
    for (int32_t k = 2; k <= index; ++k) node = node->link;
    sy_set_node_attr(node, text[0]);
    if (var->un.lattr == ' ') var->un.lattr = text[0];
    return 1;
}

}  // namespace

int32_t sy_builtin_settag(sy_call &call) {
    sy_eval_context *c = context_of(call);
    if (c == nullptr) return call.fail("Variables not allowed");
    if (!call.eval(2, call.result)) return 0;
    std::string text;
    if (const char *bad = attribute_text_fault(*call.result, &text)) return call.fail(bad);
    int32_t n = 0;
    if (!sy_variable_arg(c, 1, call.fparams, "setattrs argument must be a variable",
                         "No variable table to set atttibutes into", &n, call.reason))
        return call.abandon();
    if (n == 0)
        return call.fail(external_knows(call, 1) ? "Cannot set the attributes of an external value"
                                                 : "setattrs argument must be a defined variable");
    sy_value *var = &c->vars_values[n];
    // The subscript may assign to the variable itself, so its type is
    // looked at again once the subscript is known.
    bool has = false;
    int32_t index = 0;
    if (var->tvalue == sy_list_type && written_subscript(call, &has, &index) == 0) return 0;
    switch (var->tvalue) {
    case sy_string_type: var->un.sattr = text[0]; break;
    case sy_list_type:
        if (tag_list(call, var, text, has, index) == 0) return 0;
        break;
    case sy_charset_type: return call.fail("Attempt to set the attributes of a set variable");
    default: return call.fail("Attempt to set the attributes of a numeric variable");
    }
    return call.done();
}

// ---- defined ----

int32_t sy_builtin_defined(sy_call &call) {
    sy_eval_context *c = context_of(call);
    if (c == nullptr) return call.fail("Variables not allowed");
    int32_t n = 0;
    if (!sy_variable_arg(c, 1, call.fparams, "defined argument must be a variable", nullptr, &n, call.reason))
        return call.abandon();
    bool found = n > 0 || external_knows(call, 1);
    sy_set_integer(call.result, found ? 1 : 0);
    return call.done();
}

// ---- datetime and genid ----

int32_t sy_builtin_datetime(sy_call &call) {
    vstring text;
    initstrings(&text, "");
    os_catdatetime(&text);
    sy_set_string(call.result, std::string_view(text.body, static_cast<size_t>(text.length)));
    return call.done();
}

int32_t sy_builtin_genid(sy_call &call) {
    vstring id;
    initstrings(&id, "");
    catuniquestring(&id);
    sy_set_string(call.result, std::string_view(id.body, static_cast<size_t>(id.length)));
    return call.done();
}

}  // namespace vorl::sieve
