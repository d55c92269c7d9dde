// sy_parse.cc - the compiler of the expression language: source text to
// postfix code.
//
// Two surface forms share one expression grammar: expression mode (one or
// more expressions) and statement mode (a require prologue, then
// statements with if/elsif/else, blocks, stop and, when allowed, loops).
// Expressions are parsed by precedence climbing over the levels 2 (* / %)
// to 13 (logical or), with assignments right-associative above them; the
// left side of an assignment is moved through the save area so that it
// follows its value in the code.  Every name is put to the resolver with
// its argument count (+256 when it must be a variable, -1 for an
// increment target, -2 for a require capability).
//
// Statement mode reads filters written in Sieve, where exists ["From",
// "Date"] gives the test a list of names, while the language reads a
// bracketed list after a name as the call's arguments.  A text that fails
// to compile is therefore read a second time, taking such a list as the
// test's first argument where the call cannot stand (takes_string_list);
// a text that compiles as the language reads it keeps that reading.
//
// Code is emitted straight into the 252-element blocks it is delivered in
// (sy_code_blocks), so that a length element can be filled in wherever it
// lies and no element is copied again as the code grows.  An elsif
// chain and the juxtaposed members of a list ({a b c}) are compiled by
// loops, not by recursion; brackets, blocks, statements, calls and
// assignments nested deeper than VORL_EXPR_MAX_NESTING are refused, so
// that no text can exhaust the machine stack.
//
// Interface: sy_parse_expression (expr.h).  On failure the code and text
// list are freed and exp and list are null; include files are closed.
//
// Diagnostics: the lexer's and the directives' messages, and
// "Require argument must be constant string or list", "Require argument
// list must be constant strings", "Right bracket missing after require",
// "Semicolon missing after require", "Junk at end of expression", "Junk at
// end of statement", "Loop not allowed in this context", "Exitif must
// appear inside of loop", "Improperly terminated {} structure",
// "Iun.nvalid comparator specification", "Iun.nvalid parameter for
// comparison operator", "Iun.nvalid comparator parameter", "Comparator
// parameter is too long", "Unrecognized comparator name %v", "Internal
// error: Fabricated string not followed by real string", "Unknown or
// illegal symbol %v", "Closing \")\" is missing from %v function call" (and
// "]"), "Function %v called with too many parameters", "Increment/decrement
// can only be applied to variables", "Closing \")\" is missing from
// expression" (and "]", "}"), "If not allowed in this context" (and Else,
// Elsif, Loop, Exitif, Require), "Illegal terminal element found in
// expression", "Templates cannot be nested", "Improperly terminated template
// expression", "End of expression before end of template", "Template string
// is too long", "Template string contains too many expressions", "Template
// contains too many expressions", "Expression nested too deeply".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sy_internal.h"
#include "sy_lex.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

// ---- code emitters ----

sy_element bare(int32_t token) {
    sy_element e;
    std::memset(&e, 0, sizeof e);
    e.token = token;
    return e;
}

void add_element(sy_parse_state *st, const sy_element &e) { st->code.push_back(e); }
void add_token(sy_parse_state *st, int32_t token) { st->code.push_back(bare(token)); }
// Adds an integer element and returns its position in the code.
size_t add_integer(sy_parse_state *st, int32_t n) {
    sy_element e = bare(sy_numbop);
    e.nval = n;
    st->code.push_back(e);
    return st->code.size() - 1;
}
void add_setundefined(sy_parse_state *st, int32_t n) {
    sy_element e = bare(sy_setundefinedop);
    e.nval = n;
    st->code.push_back(e);
}
// Sets the length element at pos to the elements emitted after it.
void close_length(sy_parse_state *st, size_t pos) {
    st->code[pos].nval = static_cast<int32_t>(st->code.size() - pos - 1);
}

// ---- nesting ----

struct nesting_guard {
    sy_parse_state *st;
    explicit nesting_guard(sy_parse_state *s) : st(s) { st->nesting++; }
    ~nesting_guard() { st->nesting--; }
    bool ok() const {
        return st->nesting <= VORL_EXPR_MAX_NESTING || sy_parse_error(st, "Expression nested too deeply");
    }
};

// Sets one of the parse state's context flags for a stretch of the parse
// and restores it after.
struct flag_guard {
    bool *flag;
    bool was;
    flag_guard(bool *f, bool value) : flag(f), was(*f) { *f = value; }
    ~flag_guard() { *flag = was; }
};

// ---- tokens ----

bool is_token(const sy_parse_state *st, int32_t t) { return st->element.token == t; }
bool next(sy_parse_state *st) { return sy_getelement(st); }

int32_t operator_level(int32_t token) {
    switch (token) {
    case sy_mulop: case sy_divop: case sy_modop: return 2;
    case sy_addop: case sy_subop: return 3;
    case sy_lshiftop: case sy_rshiftop: return 4;
    case sy_ltop: case sy_leop: case sy_geop: case sy_gtop: return 5;
    case sy_eqop: case sy_neop: return 6;
    case sy_bandop: return 7;
    case sy_bxorop: return 8;
    case sy_borop: return 9;
    case sy_containsop: case sy_contains_phraseop: case sy_matchesop: case sy_isop: return 10;
    case sy_andop: return 11;
    case sy_xorop: return 12;
    case sy_orop: return 13;
    default: return 0;
    }
}

// The two-operand operator of a compound assignment, 0 for = := :=:.
int32_t compound_operator(int32_t token) {
    switch (token) {
    case sy_assaddop: return sy_addop;
    case sy_asssubop: return sy_subop;
    case sy_assmulop: return sy_mulop;
    case sy_assdivop: return sy_divop;
    case sy_assmodop: return sy_modop;
    case sy_assandop: return sy_bandop;
    case sy_assorop: return sy_borop;
    case sy_assxorop: return sy_bxorop;
    case sy_asslshop: return sy_lshiftop;
    case sy_assrshop: return sy_rshiftop;
    default: return 0;
    }
}

bool is_assignment(int32_t token) { return token == sy_assop || token == sy_exchop || compound_operator(token) != 0; }

bool can_start_argument(int32_t token) {
    return token == sy_lbrackop || token == sy_lparenop || token == sy_numbop || token == sy_stringop ||
           token == sy_keywordop || token == sy_funcop;
}

bool expression(sy_parse_state *st, bool inlist);
bool statement(sy_parse_state *st, int32_t loopdepth, bool blocks);
bool template_body(sy_parse_state *st);

// ---- names ----

// A copy of the current token's name: only its characters and the NUL
// behind them, not the whole 256-byte body.
void copy_name(vstring *dst, const vstring *src) {
    int32_t n = src->length < 0 ? 0 : (src->length > VSTRING_CAPACITY ? VSTRING_CAPACITY : src->length);
    dst->length = src->length;
    std::memcpy(dst->body, src->body, static_cast<size_t>(n));
    dst->body[n] = '\0';
}

bool resolve(sy_parse_state *st, const vstring *name, int32_t cargs, int32_t *ref) {
    *ref = 0;
    if (st->check_function != nullptr && !st->check_function(st->context, name, cargs, ref, st->reason))
        return sy_parse_error(st, "Unknown or illegal symbol %v", name);
    st->reason->length = 0; // a text left behind by an accepting resolver means nothing
    return true;
}

// Arguments up to the closing token; *count receives their number.
bool bracketed_arguments(sy_parse_state *st, int32_t closing, const vstring *name, int32_t *count) {
    flag_guard inside(&st->in_adjacent, false);
    if (!next(st)) return false;
    for (;;) {
        size_t len = add_integer(st, 0);
        if (!expression(st, false)) return false;
        close_length(st, len);
        if (++*count > SY_MAX_ARGUMENTS)
            return sy_parse_error(st, "Function %v called with too many parameters", name);
        if (!is_token(st, sy_commaop)) break;
        if (!next(st)) return false;
    }
    if (!is_token(st, closing))
        return sy_parse_error(st, closing == sy_rparenop ? "Closing \")\" is missing from %v function call"
                                                         : "Closing \"]\" is missing from %v function call",
                              name);
    return next(st);
}

// Keyword and juxtaposed style: arguments follow one another.
bool adjacent_arguments(sy_parse_state *st, bool limited, const vstring *name, int32_t *count) {
    flag_guard inside(&st->in_adjacent, true);
    while (can_start_argument(st->element.token)) {
        size_t len = add_integer(st, 0);
        if (!expression(st, false)) return false;
        close_length(st, len);
        if (++*count > SY_MAX_ARGUMENTS && limited)
            return sy_parse_error(st, "Function %v called with too many parameters", name);
    }
    return true;
}

// An increment or decrement element for the name of the current token.
bool increment(sy_parse_state *st, int32_t token, const sy_element &name_el, const vstring *name, bool varonly) {
    sy_element e = bare(token);
    e.fval = name_el.fval;
    if (!resolve(st, name, varonly ? 256 : -1, &e.fref)) return false;
    add_element(st, e);
    return next(st);
}

// The Sieve reading of name [a, b, ...]: in a filter a bracketed list
// right after a test's name is its first argument, a string list, and the
// test's other arguments follow it one after the other.  It is taken only
// where the call reading cannot stand: when a string or another list
// follows the closing bracket, or when the resolver refuses the call with
// the list's members as its arguments; and never inside another call's
// keyword or juxtaposed arguments, where the next value belongs to that
// call.
bool takes_string_list(sy_parse_state *st, const vstring *name, int32_t count, bool varonly) {
    if (!st->sieve_lists || st->in_adjacent || varonly) return false;
    if (is_token(st, sy_stringop) || is_token(st, sy_lbrackop)) return true;
    if (st->check_function == nullptr) return false;
    vstring probe_reason;
    probe_reason.length = 0;
    probe_reason.body[0] = '\0';
    int32_t ref = 0;
    return !st->check_function(st->context, name, count, &ref, &probe_reason);
}

// Turns the arguments behind the count element at countpos (each a length
// element and its code) into one argument holding their list, compiled as
// the list [a, b, ...] is: a single member stands alone.
void arguments_to_list(sy_parse_state *st, size_t countpos, int32_t count) {
    std::vector<sy_element> args;
    st->code.copy_tail(countpos + 1, &args);
    st->code.truncate(countpos + 1);
    size_t len = add_integer(st, 0);
    size_t at = 0;
    for (int32_t k = 0; k < count && at < args.size(); k++) {
        size_t n = static_cast<size_t>(args[at].nval);
        for (size_t i = at + 1; i <= at + n && i < args.size(); i++) add_element(st, args[i]);
        at += n + 1;
        if (count > 1) add_token(st, sy_listop);
        if (k > 0) add_token(st, sy_commaop);
    }
    close_length(st, len);
}

// A name with its arguments; *alone is set when it took none (so that a
// juxtaposed list member may follow).
bool name_terminal(sy_parse_state *st, bool inlist, bool varonly, bool *alone) {
    sy_element call = st->element;
    vstring name;
    copy_name(&name, &st->fname);
    *alone = false;
    if (!next(st)) return false;
    int32_t t = st->element.token;
    if (t == sy_preincop || t == sy_predecop)
        return increment(st, t == sy_preincop ? sy_postincop : sy_postdecop, call, &name, varonly);
    size_t at = st->code.size();
    add_element(st, call);
    size_t countpos = add_integer(st, 0);
    int32_t count = 0;
    nesting_guard guard(st);
    if (t == sy_lparenop || t == sy_lbrackop) {
        if (!guard.ok()) return false;
        st->code[at].flist = true;
        if (!bracketed_arguments(st, t == sy_lparenop ? sy_rparenop : sy_rbrackop, &name, &count)) return false;
        if (t == sy_lbrackop && takes_string_list(st, &name, count, varonly)) {
            arguments_to_list(st, countpos, count);
            st->code[at].flist = false;
            count = 1;
            if (!adjacent_arguments(st, false, &name, &count)) return false;
        }
    } else if (t == sy_keywordop || (!inlist && (t == sy_numbop || t == sy_stringop || t == sy_funcop))) {
        if (!guard.ok()) return false;
        if (!adjacent_arguments(st, t == sy_keywordop, &name, &count)) return false;
    } else {
        *alone = true;
    }
    st->code[countpos].nval = count;
    return resolve(st, &name, count + (varonly ? 256 : 0), &st->code[at].fref);
}

// ---- terminals ----

bool string_terminal(sy_parse_state *st) {
    add_element(st, st->element);
    while (st->element.sfake) {
        if (!next(st)) return false;
        if (!is_token(st, sy_stringop))
            return sy_parse_error(st, "Internal error: Fabricated string not followed by real string");
        add_element(st, st->element);
        add_token(st, sy_addop);
    }
    return next(st);
}

// "(" or "[" ... : an expression or a list; the empty pair is the empty list.
bool bracketed_terminal(sy_parse_state *st, int32_t closing) {
    nesting_guard guard(st);
    flag_guard inside(&st->in_adjacent, false);
    if (!guard.ok() || !next(st)) return false;
    if (is_token(st, closing)) {
        add_token(st, sy_rcurlop);
        return next(st);
    }
    if (!expression(st, false)) return false;
    if (is_token(st, sy_commaop)) {
        add_token(st, sy_listop);
        while (is_token(st, sy_commaop)) {
            if (!next(st) || !expression(st, false)) return false;
            add_token(st, sy_listop);
            add_token(st, sy_commaop);
        }
    }
    if (!is_token(st, closing))
        return sy_parse_error(st, closing == sy_rparenop ? "Closing \")\" is missing from expression"
                                                         : "Closing \"]\" is missing from expression");
    return next(st);
}

bool curly_terminal(sy_parse_state *st) {
    nesting_guard guard(st);
    flag_guard inside(&st->in_adjacent, false);
    if (!guard.ok() || !next(st)) return false;
    if (is_token(st, sy_rcurlop)) {
        add_token(st, sy_rcurlop);
        return next(st);
    }
    if (!expression(st, true)) return false;
    add_token(st, sy_listop);
    while (is_token(st, sy_commaop)) {
        if (!next(st) || !expression(st, true)) return false;
        add_token(st, sy_listop);
        add_token(st, sy_commaop);
    }
    if (!is_token(st, sy_rcurlop)) return sy_parse_error(st, "Closing \"}\" is missing from expression");
    return next(st);
}

bool pre_increment(sy_parse_state *st) {
    int32_t token = st->element.token;
    if (!next(st)) return false;
    bool varonly = is_token(st, sy_questop);
    if (varonly && !next(st)) return false;
    if (!is_token(st, sy_funcop)) return sy_parse_error(st, "Increment/decrement can only be applied to variables");
    sy_element name_el = st->element;
    vstring name;
    copy_name(&name, &st->fname);
    return increment(st, token, name_el, &name, varonly);
}

// What a terminal was, for juxtaposition inside a list.
enum terminal_kind { other_kind, value_kind, name_kind };

bool one_terminal(sy_parse_state *st, bool inlist, bool varonly, terminal_kind *kind) {
    *kind = other_kind;
    switch (st->element.token) {
    case sy_numbop:
        *kind = value_kind;
        add_element(st, st->element);
        return next(st);
    case sy_stringop:
        *kind = value_kind;
        return string_terminal(st);
    case sy_keywordop:
        add_element(st, st->element);
        return next(st);
    case sy_funcop: {
        bool alone = false;
        if (!name_terminal(st, inlist, varonly, &alone)) return false;
        if (alone) *kind = name_kind;
        return true;
    }
    case sy_templateop: return template_body(st);
    case sy_preincop:
    case sy_predecop: return pre_increment(st);
    case sy_questop:
        if (!next(st)) return false;
        if (!is_token(st, sy_funcop)) return sy_parse_error(st, "Illegal terminal element found in expression");
        return one_terminal(st, inlist, true, kind);
    case sy_lparenop: return bracketed_terminal(st, sy_rparenop);
    case sy_lbrackop: return bracketed_terminal(st, sy_rbrackop);
    case sy_lcurlop: return curly_terminal(st);
    case sy_ifop: return sy_parse_error(st, "If not allowed in this context");
    case sy_elseop: return sy_parse_error(st, "Else not allowed in this context");
    case sy_elsifop: return sy_parse_error(st, "Elsif not allowed in this context");
    case sy_loopop: return sy_parse_error(st, "Loop not allowed in this context");
    case sy_exitifop: return sy_parse_error(st, "Exitif not allowed in this context");
    case sy_requireop: return sy_parse_error(st, "Require not allowed in this context");
    default: return sy_parse_error(st, "Illegal terminal element found in expression");
    }
}

bool juxtaposes(const sy_parse_state *st, terminal_kind kind) {
    int32_t t = st->element.token;
    if (kind == other_kind) return false;
    if (t == sy_numbop || t == sy_stringop || t == sy_funcop) return true;
    return kind == value_kind && t == sy_lcurlop;
}

// A terminal; inside a list, juxtaposed members a b c compile as a, listop,
// b, listop, c, then listop and commaop once per member after the first.
bool terminal(sy_parse_state *st, bool inlist) {
    terminal_kind kind;
    if (!one_terminal(st, inlist, false, &kind)) return false;
    if (!inlist) return true;
    int32_t members = 0;
    while (juxtaposes(st, kind)) {
        add_token(st, sy_listop);
        members++;
        if (!one_terminal(st, inlist, false, &kind)) return false;
    }
    for (; members > 0; members--) {
        add_token(st, sy_listop);
        add_token(st, sy_commaop);
    }
    return true;
}

// Unary operators in front of a terminal.
bool unary(sy_parse_state *st, bool inlist) {
    int32_t t = st->element.token;
    if (t == sy_addop || t == sy_subop) {
        bool negative = false;
        while (is_token(st, sy_addop) || is_token(st, sy_subop)) {
            if (is_token(st, sy_subop)) negative = !negative;
            if (!next(st)) return false;
        }
        if (negative) add_integer(st, 0);
        if (!terminal(st, inlist)) return false;
        if (negative) add_token(st, sy_subop);
        return true;
    }
    if (t != sy_bnotop && t != sy_notop) return terminal(st, inlist);
    // Runs of one kind, outermost first; applied innermost first.
    std::vector<std::pair<int32_t, int32_t>> runs;
    while (is_token(st, sy_bnotop) || is_token(st, sy_notop)) {
        int32_t kind = st->element.token;
        if (runs.empty() || runs.back().first != kind) runs.push_back({kind, 0});
        runs.back().second++;
        if (!next(st)) return false;
    }
    if (!terminal(st, inlist)) return false;
    for (auto r = runs.rbegin(); r != runs.rend(); ++r) {
        if (r->second % 2 == 1) add_token(st, r->first);
        else if (r->first == sy_notop) add_token(st, sy_boolop);
    }
    return true;
}

// The comparator of a test operator, when a ":" follows it.
bool comparator(sy_parse_state *st, int32_t token, int32_t *cval) {
    *cval = token == sy_contains_phraseop ? sy_ascii_comparator : sy_octet_comparator;
    if (st->nextchar != ':') return next(st);
    if (!next(st)) return false;
    if (!is_token(st, sy_keywordop)) return sy_parse_error(st, "Iun.nvalid comparator specification");
    if (std::string_view(st->fname.body, static_cast<size_t>(st->fname.length)) != "comparator")
        return sy_parse_error(st, "Iun.nvalid parameter for comparison operator");
    if (!next(st)) return false;
    if (!is_token(st, sy_stringop)) return sy_parse_error(st, "Iun.nvalid comparator parameter");
    if (st->element.sfake) return sy_parse_error(st, "Comparator parameter is too long");
    std::string_view cname(st->fname.body, static_cast<size_t>(st->fname.length));
    if (cname == "i;octet") *cval = sy_octet_comparator;
    else if (cname == "i;ascii-casemap") *cval = sy_ascii_comparator;
    else return sy_parse_error(st, "Unrecognized comparator name %v", &st->fname);
    return next(st);
}

// Precedence climbing: operators of level at most `level`.
bool binary(sy_parse_state *st, int32_t level, bool inlist) {
    if (!unary(st, inlist)) return false;
    for (;;) {
        int32_t op = st->element.token;
        int32_t oplevel = operator_level(op);
        if (oplevel == 0 || oplevel > level) return true;
        sy_element opel = bare(op);
        if (oplevel == 10) {
            if (!comparator(st, op, &opel.cval)) return false;
        } else if (!next(st)) {
            return false;
        }
        if (op == sy_andop || op == sy_orop) {
            add_element(st, opel);
            size_t len = add_integer(st, 0);
            if (!binary(st, oplevel - 1, inlist)) return false;
            add_token(st, sy_boolop);
            close_length(st, len);
        } else {
            if (!binary(st, oplevel - 1, inlist)) return false;
            add_element(st, opel);
        }
    }
}

// An expression: operators, then an optional assignment whose target code
// is moved behind the value code.
bool expression(sy_parse_state *st, bool inlist) {
    size_t start = st->code.size();
    if (!binary(st, 13, inlist)) return false;
    int32_t op = st->element.token;
    if (!is_assignment(op)) return true;
    nesting_guard guard(st);
    if (!guard.ok()) return false;
    size_t saved = st->code.size() - start;
    st->code.copy_tail(start, &st->save);
    st->code.truncate(start);
    add_token(st, op);
    size_t value_len = add_integer(st, 0);
    int32_t binop = compound_operator(op);
    if (binop != 0) add_token(st, sy_lparenop);
    if (!next(st) || !expression(st, false)) return false;
    if (binop != 0) add_token(st, binop);
    close_length(st, value_len);
    add_integer(st, static_cast<int32_t>(saved));
    size_t from = st->save.size() - saved;
    for (size_t i = from; i < st->save.size(); i++) st->code.push_back(st->save[i]);
    st->save.resize(from);
    return true;
}

// ---- templates ----

struct template_chunk {
    vstring text;          // tval
    vstring desc;          // tchr
    std::string line;      // the descriptor bytes of the line being read
    int32_t line_exprs = 0;
    int32_t run_start = 0; // offset of the current literal run in text
    bool line_has_content = false;
};

void start_chunk(sy_parse_state *st, template_chunk *c) {
    c->text.length = 0;
    c->desc.length = 2;
    c->desc.body[0] = 0;
    c->desc.body[1] = 0;
    c->line.clear();
    c->line_exprs = 0;
    c->run_start = 0;
    c->line_has_content = false;
    add_element(st, bare(sy_stringop));
}

void close_run(template_chunk *c) {
    c->line.push_back(static_cast<char>(c->run_start));
    c->line.push_back(static_cast<char>(c->text.length - c->run_start));
    c->run_start = c->text.length;
}

bool add_text(sy_parse_state *st, template_chunk *c, const char *s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (c->text.length >= VSTRING_CAPACITY) return sy_parse_error(st, "Template string is too long");
        c->text.body[c->text.length++] = s[i];
    }
    if (n > 0) c->line_has_content = true;
    return true;
}

// Ends the line: its descriptor joins the chunk's, then saveundefinedop.
bool end_line(sy_parse_state *st, template_chunk *c) {
    close_run(c);
    if (c->desc.length + 1 + static_cast<int32_t>(c->line.size()) > 253)
        return sy_parse_error(st, "Template string contains too many expressions");
    c->desc.body[c->desc.length++] = static_cast<char>(c->line_exprs);
    std::memcpy(c->desc.body + c->desc.length, c->line.data(), c->line.size());
    c->desc.length += static_cast<int32_t>(c->line.size());
    c->desc.body[0] = static_cast<char>(c->desc.body[0] + 1);
    c->line.clear();
    c->line_exprs = 0;
    c->line_has_content = false;
    c->run_start = c->text.length;
    add_token(st, sy_saveundefinedop);
    return true;
}

void end_chunk(sy_parse_state *st, template_chunk *c, bool first) {
    sy_element e = bare(sy_templateop);
    sy_store_text(st, &e.tval, &c->text);
    sy_store_text(st, &e.tchr, &c->desc);
    add_element(st, e);
    if (!first) add_token(st, sy_addop);
}

// An embedded expression; the opening quote or backquote is consumed.
bool embedded(sy_parse_state *st, template_chunk *c, bool backquote) {
    close_run(c);
    c->line_exprs++;
    c->line_has_content = true;
    c->desc.body[1] = static_cast<char>(c->desc.body[1] + 1);
    if (backquote) add_setundefined(st, 2);
    flag_guard inside(&st->in_adjacent, false);
    st->in_template = true;
    if (!sy_skip_blanks(st) || !next(st) || !expression(st, false)) return false;
    if (!is_token(st, sy_squoteop)) return sy_parse_error(st, "Improperly terminated template expression");
    st->in_template = false;
    if (c->desc.length + 1 + static_cast<int32_t>(c->line.size()) + 2 > 252)
        return sy_parse_error(st, "Template contains too many expressions");
    return true;
}

bool template_body(sy_parse_state *st) {
    if (st->in_template) return sy_parse_error(st, "Templates cannot be nested");
    nesting_guard guard(st);
    if (!guard.ok()) return false;
    add_token(st, sy_clearundefinedop);
    template_chunk c;
    bool first = true;
    start_chunk(st, &c);
    // held: blanks not yet known to be inside the line; word: letters that
    // may still spell the closing word, kept out of the text until they fail
    // to, so that a full chunk can still be closed.
    std::string held, word;
    bool word_start = true;
    static constexpr std::string_view end_word = "endtemplate";
    auto release_word = [&] {
        bool ok = add_text(st, &c, word.data(), word.size());
        word.clear();
        return ok;
    };
    auto release_held = [&] {
        bool ok = add_text(st, &c, held.data(), held.size());
        held.clear();
        return ok;
    };
    for (;;) {
        int32_t ch = st->nextchar;
        if (ch == -1) return sy_parse_error(st, "End of expression before end of template");
        if (ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f') {
            if (!release_word()) return false;
            held.push_back(static_cast<char>(ch));
            word_start = true;
        } else if (ch == '\r' || ch == '\n') {
            if (!release_word()) return false;
            while (!held.empty() && (held.back() == ' ' || held.back() == '\t')) held.pop_back();
            if (!release_held()) return false;
            word_start = true;
            if (ch == '\n') {
                if (!end_line(st, &c)) return false;
                if (c.desc.length > 126 || c.text.length > 126) {
                    end_chunk(st, &c, first);
                    first = false;
                    start_chunk(st, &c);
                }
            }
        } else if (ch == '\'' || ch == '`') {
            if (!release_word() || !release_held()) return false;
            if (!sy_getexpchar(st, noskip)) return false;
            word_start = true;
            if (st->nextchar == '\'') {
                if (!add_text(st, &c, "'", 1)) return false;
            } else {
                if (!embedded(st, &c, ch == '`')) return false;
                continue; // the closing quote is consumed
            }
        } else {
            if (!release_held()) return false;
            char one = static_cast<char>(ch);
            char lc = static_cast<char>(lower_case(ch));
            if ((word.empty() && word_start && lc == 'e') ||
                (!word.empty() && lc == end_word[word.size()])) {
                word.push_back(one);
            } else {
                if (!release_word() || !add_text(st, &c, &one, 1)) return false;
            }
            word_start = false;
            if (word.size() == end_word.size()) {
                bool content = c.line_exprs > 0 || c.text.length > c.run_start;
                if (content && !end_line(st, &c)) return false;
                end_chunk(st, &c, first);
                if (!sy_getexpchar(st, noskip) || !sy_skip_blanks(st)) return false;
                return next(st);
            }
        }
        if (!sy_getexpchar(st, noskip)) return false;
    }
}

// ---- statements ----

// After a simple statement: ";"s are skipped; "}" and the end stand.
bool statement_end(sy_parse_state *st) {
    if (is_token(st, sy_rcurlop) || is_token(st, sy_eostop)) return true;
    if (!is_token(st, sy_semiop)) return sy_parse_error(st, "Junk at end of statement");
    while (is_token(st, sy_semiop))
        if (!next(st)) return false;
    return true;
}

// if c s [elsif c s]... [else s]; the elsif chain is compiled by a loop:
// every else part's length ends where the last statement of the chain ends.
bool if_statement(sy_parse_state *st, int32_t loopdepth) {
    std::vector<size_t> else_lengths;
    for (;;) {
        if (!next(st) || !expression(st, false)) return false;
        add_token(st, sy_ifop);
        size_t then_len = add_integer(st, 0);
        if (!is_token(st, sy_elseop) && !is_token(st, sy_elsifop)) {
            add_token(st, sy_semiop);
            if (!statement(st, loopdepth, true)) return false;
            while (is_token(st, sy_semiop))
                if (!next(st)) return false;
        }
        if (!is_token(st, sy_elseop) && !is_token(st, sy_elsifop)) {
            close_length(st, then_len);
            break;
        }
        bool elsif = is_token(st, sy_elsifop);
        add_token(st, sy_elseop);
        else_lengths.push_back(add_integer(st, 0));
        close_length(st, then_len);
        if (elsif) continue;
        if (!next(st) || !statement(st, loopdepth, true)) return false;
        break;
    }
    for (size_t pos : else_lengths) close_length(st, pos);
    return true;
}

bool block(sy_parse_state *st, int32_t loopdepth) {
    if (!next(st)) return false;
    for (;;) {
        if (!statement(st, loopdepth, true)) return false;
        if (is_token(st, sy_rcurlop)) return next(st);
        if (is_token(st, sy_eostop)) return sy_parse_error(st, "Improperly terminated {} structure");
        add_token(st, sy_semiop);
    }
}

bool statement(sy_parse_state *st, int32_t loopdepth, bool blocks) {
    nesting_guard guard(st);
    if (!guard.ok()) return false;
    switch (st->element.token) {
    case sy_stopop:
        if (!next(st)) return false;
        if (is_token(st, sy_semiop) || is_token(st, sy_rcurlop) || is_token(st, sy_eostop)) add_token(st, sy_stringop);
        else if (!expression(st, false)) return false;
        add_token(st, sy_stopop);
        return statement_end(st);
    case sy_ifop: return if_statement(st, loopdepth);
    case sy_loopop: {
        if ((st->statements & SY_PARSE_LOOPS) == 0) return sy_parse_error(st, "Loop not allowed in this context");
        add_token(st, sy_loopop);
        size_t len = add_integer(st, 0);
        if (!next(st) || !statement(st, loopdepth + 1, true)) return false;
        close_length(st, len);
        return true;
    }
    case sy_exitifop:
        if (loopdepth <= 0) return sy_parse_error(st, "Exitif must appear inside of loop");
        if (!next(st) || !expression(st, false)) return false;
        add_token(st, sy_exitifop);
        return statement_end(st);
    case sy_lcurlop:
        if (blocks) return block(st, loopdepth);
        [[fallthrough]];
    default:
        if (!expression(st, false)) return false;
        return statement_end(st);
    }
}

// ---- the prologue and the top level ----

bool require_capability(sy_parse_state *st) {
    int32_t ref = 0;
    vstring name;
    copy_name(&name, &st->fname);
    if (!resolve(st, &name, -2, &ref)) return false;
    return next(st);
}

bool require_clauses(sy_parse_state *st) {
    while (is_token(st, sy_requireop)) {
        if (!next(st)) return false;
        if (is_token(st, sy_stringop)) {
            if (!require_capability(st)) return false;
        } else if (is_token(st, sy_lbrackop)) {
            if (!next(st)) return false;
            for (;;) {
                if (!is_token(st, sy_stringop)) return sy_parse_error(st, "Require argument list must be constant strings");
                if (!require_capability(st)) return false;
                if (!is_token(st, sy_commaop)) break;
                if (!next(st)) return false;
            }
            if (!is_token(st, sy_rbrackop)) return sy_parse_error(st, "Right bracket missing after require");
            if (!next(st)) return false;
        } else {
            return sy_parse_error(st, "Require argument must be constant string or list");
        }
        if (!is_token(st, sy_semiop)) return sy_parse_error(st, "Semicolon missing after require");
        if (!next(st)) return false;
    }
    return true;
}

// The whole text; *empty when it holds no statement or expression.
bool parse_text(sy_parse_state *st, boolean multiple, bool *empty) {
    *empty = false;
    if (!sy_getexpchar(st, skip) || !next(st)) return false;
    int32_t debug = (st->statements >> SY_PARSE_DEBUG_SHIFT) & 7;
    if (debug > 0) {
        sy_element e = bare(sy_debugop);
        e.dval = debug;
        add_element(st, e);
    }
    bool statement_mode = (st->statements & SY_PARSE_STATEMENTS) != 0;
    if (statement_mode && !require_clauses(st)) return false;
    if (is_token(st, sy_eostop)) {
        *empty = true;
        return false;
    }
    for (;;) {
        if (statement_mode) {
            if (!statement(st, 0, false)) return false;
        } else {
            if (!expression(st, false)) return false;
            if (!is_token(st, sy_semiop) && !is_token(st, sy_eostop))
                return sy_parse_error(st, "Junk at end of expression");
        }
        if (!multiple) return true;
        while (is_token(st, sy_semiop))
            if (!next(st)) return false;
        if (is_token(st, sy_eostop)) return true;
        add_token(st, sy_semiop);
    }
}

// A fresh parse state for one reading of the text.
std::unique_ptr<sy_parse_state> new_state(void *context, const bigvstring *expstring, const bigvstringl *expover,
                                          int32_t statements, vstring *reason,
                                          sy_check_function_routine check_function, bool sieve_lists) {
    auto st = std::make_unique<sy_parse_state>();
    st->expstring = expstring;
    st->expover = expover;
    st->reason = reason;
    st->context = context;
    st->check_function = check_function;
    st->statements = statements;
    st->store = (statements & SY_PARSE_STORE) != 0 ? 0 : -1;
    st->sieve_lists = sieve_lists;
    if ((statements & SY_PARSE_DIRECTIVES) != 0) sy_init_directives(st.get());
    return st;
}

}  // namespace

// ---- the code blocks ----

sy_code_blocks::~sy_code_blocks() {
    for (sy_expression *b : blocks_) std::free(b);
}

void sy_code_blocks::grow() {
    sy_expression *block = failed_ ? nullptr : sy_new_block();
    if (block == nullptr) {
        failed_ = true;
        capacity_ = SIZE_MAX; // every further element lands in the scratch slot
        return;
    }
    blocks_.push_back(block);
    capacity_ += SY_BLOCK_ELEMENTS;
}

void sy_code_blocks::copy_tail(size_t pos, std::vector<sy_element> *out) {
    for (size_t i = pos; i < size_; i++) out->push_back((*this)[i]);
}

void sy_code_blocks::truncate(size_t n) {
    for (size_t i = n; i < size_; i++) {
        size_t b = i / SY_BLOCK_ELEMENTS;
        if (b < blocks_.size()) std::memset(&blocks_[b]->body[i % SY_BLOCK_ELEMENTS], 0, sizeof(sy_element));
    }
    if (n < size_) size_ = n;
}

sy_expression *sy_code_blocks::release() {
    sy_expression *first = nullptr;
    if (!failed_) {
        if (blocks_.empty()) grow();
        size_t used = size_ == 0 ? 1 : (size_ + SY_BLOCK_ELEMENTS - 1) / SY_BLOCK_ELEMENTS;
        if (!failed_) {
            for (size_t b = used; b < blocks_.size(); b++) std::free(blocks_[b]);
            blocks_.resize(used);
            for (size_t b = 0; b < used; b++) {
                size_t left = size_ - b * SY_BLOCK_ELEMENTS;
                blocks_[b]->length = static_cast<int32_t>(left < SY_BLOCK_ELEMENTS ? left : SY_BLOCK_ELEMENTS);
                blocks_[b]->link = b + 1 < used ? blocks_[b + 1] : nullptr;
            }
            first = blocks_[0];
            blocks_.clear();
        }
    }
    for (sy_expression *b : blocks_) std::free(b);
    blocks_.clear();
    size_ = 0;
    capacity_ = 0;
    failed_ = false;
    return first;
}

}  // namespace vorl::sieve

using namespace vorl::sieve;

extern "C" boolean sy_parse_expression(void *context, const bigvstring *expstring, const bigvstringl *expover,
                                       boolean multiple, int32_t statements, sy_expression **exp,
                                       vstringl **list, vstring *reason, sy_check_function_routine check_function) {
    if (exp != nullptr) *exp = nullptr;
    if (list != nullptr) *list = nullptr;
    vstring scratch;
    if (reason == nullptr) reason = &scratch;
    reason->length = 0;
    reason->body[0] = '\0';
    if (exp == nullptr || list == nullptr) {
        initstrings(reason, "Internal expression error: no place for the code");
        return false;
    }
    auto st = new_state(context, expstring, expover, statements, reason, check_function, false);
    bool empty = false;
    bool ok = parse_text(st.get(), multiple, &empty);
    sy_close_includes(st.get());
    if (!ok && !empty && (statements & SY_PARSE_STATEMENTS) != 0) {
        // A filter that fails as the expression language reads it is read
        // once more with the Sieve string lists; the error shown is the one
        // found further into the text, the first reading's on a tie.
        vstring second_reason;
        second_reason.length = 0;
        second_reason.body[0] = '\0';
        auto second = new_state(context, expstring, expover, statements, &second_reason, check_function, true);
        bool second_empty = false;
        bool second_ok = parse_text(second.get(), multiple, &second_empty);
        sy_close_includes(second.get());
        if (second_ok || second->error_at > st->error_at) {
            copyvstring(reason, &second_reason);
            dispose_vstringl_list(&st->list);
            st = std::move(second);
            ok = second_ok;
        } else {
            dispose_vstringl_list(&second->list);
        }
    }
    sy_expression *code = ok ? st->code.release() : nullptr;
    if (code == nullptr) {
        if (ok) initstrings(reason, "Internal expression error: out of memory");
        if (empty) reason->length = 0;
        dispose_vstringl_list(&st->list);
        return false;
    }
    *exp = code;
    *list = st->list;
    return true;
}
