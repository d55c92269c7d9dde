// sieve_kit.h - small builders the expression-language tests share: text
// chains, code slices and a resolver's verdict on a name.
#ifndef VORL_TESTS_SIEVE_SIEVE_KIT_H
#define VORL_TESTS_SIEVE_SIEVE_KIT_H

#include <map>
#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "support/testkit.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/strings.h"

namespace vorl::test {

// A chain of exactly these pieces (empty ones included); null when none.
inline bigvstringl *chain(const std::vector<std::string> &texts) {
    bigvstringl *head = nullptr, **place = &head;
    for (const std::string &t : texts) {
        new_bigvstringl_cache(place);
        (*place)->link = nullptr;
        (*place)->index = nullptr;
        biginitstring(&(*place)->val, t.data(), static_cast<int32_t>(t.size()));
        place = &(*place)->link;
    }
    return head;
}

// A slice of text stored in the text list *list (node addresses, no store).
inline segstring text_slice(vstringl **list, const std::string &text) {
    segstring seg{};
    vstring v = vs(text);
    int32_t no_store = -1;
    sy_copysegstring(&seg, list, &v, &no_store);
    return seg;
}

// What a resolver says of a name asked with cargs.
struct Resolved {
    bool ok;
    int32_t ref;
    std::string reason;
};

inline Resolved resolve_with(sy_check_function_routine resolver, void *context, const std::string &name,
                             int32_t cargs) {
    vstring n = vs(name), reason = vs("");
    int32_t ref = -99;
    bool ok = resolver(context, &n, cargs, &ref, &reason);
    return {ok, ref, str(reason)};
}

// Read-only external variables handed to an evaluation context by name
// (read_external is its routine); the values stay owned by the table and
// are lent to each read.
inline std::map<std::string, sy_value> &external_table() {
    static std::map<std::string, sy_value> table;
    return table;
}
inline int32_t read_external(sy_eval_context *, const vstring *name, sy_value *value, vstring *) {
    auto it = external_table().find(str(*name));
    if (it == external_table().end()) return 0;
    *value = it->second;
    return 1;
}
// Sets a variable, freeing the value it had; the table owns v.
inline void set_external(const std::string &name, const sy_value &v) {
    auto it = external_table().find(name);
    if (it != external_table().end()) sy_dispose_value(&it->second);
    external_table()[name] = v;
}
inline void clear_externals() {
    for (auto &entry : external_table()) sy_dispose_value(&entry.second);
    external_table().clear();
}

// Compiled statements and their text list; refused holds "parse: " and the
// reason when they did not compile.
struct Prog {
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    std::string refused;
    Prog() = default;
    Prog(const Prog &) = delete;
    Prog &operator=(const Prog &) = delete;
    ~Prog() {
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&list);
    }
};

// Compiles text as statements in the context (may be null) into p.
inline void compile_statements(sy_eval_context *c, const std::string &text, Prog *p) {
    bigvstring in{};
    biginitstring(&in, text.data(), static_cast<int32_t>(text.size()));
    vstring reason{};
    if (!sy_parse_expression(c, &in, nullptr, true, SY_PARSE_STATEMENTS, &p->exp, &p->list, &reason,
                             sy_check_function))
        p->refused = "parse: " + std::string(reason.body, static_cast<size_t>(reason.length));
}

// One run of compiled code: the interpreter's result code, the value's type
// and its text (strings in double quotes when asked), or "!" and the
// failure text when the code failed.
struct Ran {
    int32_t code = 0;
    int32_t type = -1;
    std::string text;
};

inline Ran run_program(sy_eval_context *c, sy_expression *exp, sy_eval_function_routine eval_function,
                       bool quote_strings) {
    sy_stack stack{0, nullptr, 0};
    sy_value result;
    vorl::sieve::sy_set_integer(&result, 0);
    vstring reason{};
    boolean exitif = false;
    int32_t level = 0;
    Ran r;
    r.code = sy_inner_eval(&stack, c, exp, 1, INT32_MAX, eval_function, &exitif, &level, nullptr, &result, &reason);
    r.type = result.tvalue;
    if (r.code == 0)
        r.text = "!" + std::string(reason.body, static_cast<size_t>(reason.length));
    else if (quote_strings && result.tvalue == sy_string_type)
        r.text = "\"" + vorl::sieve::sy_value_text(result) + "\"";
    else
        r.text = vorl::sieve::sy_value_text(result);
    sy_dispose_value(&result);
    vorl::sieve::sy_stack_release(&stack);
    return r;
}

}  // namespace vorl::test

#endif
