// code_text.h - readable text of tokens and compiled code for the tests of
// the lexer and the parser: one short name per token, an element as
// "numb 1", "func a/0" (the name with its count element), "func f()/2"
// (arguments in parentheses or brackets), "str 'x'", "kw :k",
// "contains c2", "tmpl 'text' [2 1 ...]".
#ifndef VORL_TESTS_SIEVE_CODE_TEXT_H
#define VORL_TESTS_SIEVE_CODE_TEXT_H

#include <string>
#include <vector>

#include "sieve/sy_internal.h"
#include "vorl/sieve/expr.h"

namespace vorl::test {

inline const char *token_name(int32_t t) {
    static const char *const names[SY_TOKEN_COUNT] = {
        "numb", "str", "list", "set", "real", "func", "expr", "tmpl", "clru", "saveu", "setu", "preinc",
        "predec", "postinc", "postdec", "add", "sub", "bnot", "not", "contains", "cphrase", "matches", "is",
        "mul", "div", "mod", "lsh", "rsh", "lt", "le", "ge", "gt", "eq", "ne", "band", "bxor", "bor", "and",
        "xor", "or", "bool", "quest", "colon", "exch", "ass", "assadd", "asssub", "assmul", "assdiv",
        "assmod", "assand", "assor", "assxor", "asslsh", "assrsh", "stop", "if", "else", "elsif", "loop",
        "exitif", "semi", "comma", "squote", "lparen", "rparen", "lbrack", "rbrack", "lcurl", "rcurl", "eost",
        "debug", "kw", "require"};
    return t >= 0 && t < SY_TOKEN_COUNT ? names[t] : "?";
}

inline std::string slice(const segstring &s, const char *store = nullptr) {
    return std::string(vorl::sieve::sy_slice_text(s, store));
}

// One element; *next is the element after it (a call's count), or null.
inline std::string element_text(const sy_element &e, const sy_element *next, bool *used_next) {
    std::string t = token_name(e.token);
    *used_next = false;
    switch (e.token) {
    case sy_numbop: return t + " " + std::to_string(e.nval);
    case sy_stringop: return t + " '" + slice(e.sval) + "'";
    case sy_keywordop: return t + " :" + slice(e.kval);
    case sy_debugop: return t + " " + std::to_string(e.dval);
    case sy_setundefinedop: return t + " " + std::to_string(e.nval);
    case sy_containsop: case sy_contains_phraseop: case sy_matchesop: case sy_isop:
        return t + " c" + std::to_string(e.cval);
    case sy_preincop: case sy_predecop: case sy_postincop: case sy_postdecop: return t + " " + slice(e.fval);
    case sy_funcop:
        t += " " + slice(e.fval) + (e.flist ? "()" : "");
        if (next != nullptr && next->token == sy_numbop) {
            *used_next = true;
            return t + "/" + std::to_string(next->nval);
        }
        return t;
    case sy_templateop: {
        t += " '" + slice(e.tval) + "' [";
        std::string d = slice(e.tchr);
        for (size_t i = 0; i < d.size(); i++)
            t += (i ? " " : "") + std::to_string(static_cast<unsigned char>(d[i]));
        return t + "]";
    }
    default: return t;
    }
}

// The whole chain, elements joined by ", "; a chain whose inner blocks are
// not full renders as "bad chain".
inline std::string code_text(sy_expression *exp) {
    std::vector<const sy_element *> all;
    for (sy_expression *b = exp; b != nullptr; b = b->link) {
        if (b->link != nullptr && b->length != SY_BLOCK_ELEMENTS) return "bad chain";
        for (int32_t i = 0; i < b->length; i++) all.push_back(&b->body[i]);
    }
    std::string out;
    for (size_t i = 0; i < all.size(); i++) {
        bool used = false;
        const sy_element *next = i + 1 < all.size() ? all[i + 1] : nullptr;
        out += (out.empty() ? "" : ", ") + element_text(*all[i], next, &used);
        if (used) i++;
    }
    return out;
}

}  // namespace vorl::test

#endif
