// mm_mapping_call.cc - a call of a mapping table from code of the
// expression language: the table applied to a string, optionally with
// input flags and a variable that receives the result flags.
//
// Interface (mm_functions.h): mm_mapping_call, reached through
// mm_eval_function for references 32868 to 65634.  Arguments: the text
// (a string, its pieces joined up to 252 characters); optionally the
// input flags (a string, one flag per character, or a character set);
// optionally a plain variable reference, which receives the flags the
// mapping set as a string in increasing code order.  The value is the
// mapping's output.  Only the flags variable needs an evaluation context.
// A variable looked up at run time is remembered in the code element
// when the code lives in memory; code kept in a store (a read-only
// image) is never written.
//
// Diagnostics (into freason, result 0; %v is the name as written or the
// variable's name): "Insufficient arguments in call to mapping: %v",
// "Cannot store to a mapping %v", "Excessive arguments in call to
// mapping: %v", "No evaluation context for mapping return flags
// variable", "mapping return flags argument must be a variable", "No room
// in table for variable: %v", "Name too long for variable: %v", "Internal
// error: Error looking up variable: %v", "push list argument must be a
// defined variable", "Mapping flags must be a string", "Mapping argument
// must be a string"; an argument's own failure text.
#include <cstdlib>
#include <string>

#include "sieve/mm_functions.h"
#include "sieve/sy_internal.h"
#include "vorl/config/mapping.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

constexpr int32_t kMaxArgs = 3;

// An evaluated argument, released when it goes.
struct Arg {
    sy_value v;
    Arg() { sy_set_integer(&v, 0); }
    ~Arg() { sy_dispose_value(&v); }
    Arg(const Arg &) = delete;
    Arg &operator=(const Arg &) = delete;
};

// Evaluates argument n; false on failure.  A result of -1 sets *undefined.
bool eval(mm_eval_context *c, int32_t n, Arg &arg, vstring *freason, sy_fparams *fp, bool *undefined) {
    int32_t code = sy_eval_arg(c, n, &arg.v, freason, fp);
    if (code == 0) return false;
    if (code == -1) *undefined = true;
    return true;
}

void add_flag(charset *set, unsigned char ch) {
    int32_t word = ch / 32;
    if (set->count <= word) set->count = word + 1;
    set->bits[word] |= 1u << (ch % 32);
}

bool has_flag(const charset &set, int32_t ch) {
    return ch / 32 < set.count && (set.bits[ch / 32] >> (ch % 32) & 1u) != 0;
}

// The element of a plain variable reference in argument 3, or null.
sy_element *flags_variable(sy_fparams *fp, vstring *freason) {
    sy_element arg{};
    if (!sy_get_arg(3, &arg, freason, fp)) return nullptr;
    if (arg.token != sy_exprop || arg.elength != 2) return nullptr;
    sy_cursor at{arg.eval, arg.estart};
    sy_element *var = at.at();
    if (var == nullptr || var->token != sy_funcop) return nullptr;
    sy_element *count = at.next();
    if (count == nullptr || count->token != sy_numbop || count->nval != 0) return nullptr;
    return var;
}

// Looks the variable's name up in the context's table, adding it when
// absent; 0 with the text in freason on failure, else 1 (*n 0 when the
// table gave no number).
int32_t lookup_variable(sy_eval_context *s, const vstring *name, int32_t *n, vstring *freason) {
    *n = 0;
    if (s->vars_size <= 0) return 1;
    if (s->vars == nullptr) {
        void *table = std::malloc(static_cast<size_t>(s->vars_size) * sizeof(sy_tableentry));
        if (table == nullptr) return mm_fail(freason, "Internal error: Error looking up variable: ", name);
        s->vars = static_cast<sy_tableentry *>(table);
        sy_initialize(s->vars, s->vars_size, 0);
    }
    int32_t first = 1;
    switch (sy_find(name, s->vars, s->vars_size, sy_oldnewsym, &first, s->vars_size)) {
    case sy_success: *n = first; return 1;
    case sy_notfound: return 1;
    case sy_noroom: return mm_fail(freason, "No room in table for variable: ", name);
    case sy_toolong: return mm_fail(freason, "Name too long for variable: ", name);
    default: return mm_fail(freason, "Internal error: Error looking up variable: ", name);
    }
}

// The number of the flags variable of argument 3 (1 to the table's size);
// 0 with the text in freason on failure.
int32_t resolve_flags_variable(mm_eval_context *c, sy_fparams *fp, const char *fstore, vstring *freason) {
    if (c == nullptr || c->scontext == nullptr)
        return mm_fail(freason, "No evaluation context for mapping return flags variable");
    sy_element *var = flags_variable(fp, freason);
    if (var == nullptr) return mm_fail(freason, "mapping return flags argument must be a variable");
    sy_eval_context *s = c->scontext;
    int32_t n = var->fref;
    if (n == 0) {
        std::string_view text = sy_slice_text(var->fval, fstore);
        vstring name;
        initstring(&name, text.data(), static_cast<int32_t>(text.size()));
        if (lookup_variable(s, &name, &n, freason) == 0) return 0;
        if (n != 0 && fstore == nullptr) var->fref = n;
    }
    if (n < 1 || n > s->vars_size) return mm_fail(freason, "push list argument must be a defined variable");
    if (s->vars_values == nullptr) {
        void *values = std::calloc(static_cast<size_t>(s->vars_size) + 1, sizeof(sy_value));
        if (values == nullptr) return mm_fail(freason, "Internal error: Error looking up variable: ");
        s->vars_values = static_cast<sy_value *>(values);
    }
    return n;
}

// The input flags from argument 2.
bool input_flags(mm_eval_context *c, sy_fparams *fp, charset *flags, vstring *freason, bool *undefined) {
    Arg arg;
    if (!eval(c, 2, arg, freason, fp, undefined)) return false;
    if (arg.v.tvalue == sy_charset_type) {
        *flags = arg.v.un.scvalue;
        return true;
    }
    if (arg.v.tvalue != sy_string_type) return mm_fail(freason, "Mapping flags must be a string") != 0;
    for (const bigvstringl *p = arg.v.un.svalue; p != nullptr; p = p->link)
        for (int32_t k = 0; k < p->val.length; ++k) add_flag(flags, static_cast<unsigned char>(p->val.body[k]));
    return true;
}

// The mapping's input text from argument 1, up to 252 characters.
bool input_text(mm_eval_context *c, sy_fparams *fp, vstring *text, vstring *freason, bool *undefined) {
    Arg arg;
    if (!eval(c, 1, arg, freason, fp, undefined)) return false;
    if (arg.v.tvalue != sy_string_type) return mm_fail(freason, "Mapping argument must be a string") != 0;
    text->length = 0;
    for (const bigvstringl *p = arg.v.un.svalue; p != nullptr && text->length < VSTRING_CAPACITY; p = p->link) {
        int32_t room = VSTRING_CAPACITY - text->length;
        int32_t take = p->val.length < room ? p->val.length : room;
        for (int32_t k = 0; k < take; ++k) text->body[text->length++] = p->val.body[k];
    }
    text->body[text->length] = '\0';
    return true;
}

void store_flags(sy_eval_context *s, int32_t n, const charset &flags) {
    std::string text;
    for (int32_t ch = 0; ch < 256; ++ch)
        if (has_flag(flags, ch)) text += static_cast<char>(ch);
    sy_value *v = &s->vars_values[n];
    sy_dispose_value(v);
    sy_set_string(v, text);
}

}  // namespace

int32_t mm_mapping_call(mm_eval_context *c, int32_t fop, const vstring *fname, int32_t table, int32_t argc,
                        sy_fparams *fparams, const char *fstore, sy_value *fresult, vstring *freason) {
    if (argc < 1) return mm_fail(freason, "Insufficient arguments in call to mapping: ", fname);
    if (fop != sy_function_load) return mm_fail(freason, "Cannot store to a mapping ", fname);
    if (argc > kMaxArgs) return mm_fail(freason, "Excessive arguments in call to mapping: ", fname);
    int32_t variable = 0;
    if (argc == kMaxArgs && (variable = resolve_flags_variable(c, fparams, fstore, freason)) == 0) return 0;
    bool undefined = false;
    charset flags{};
    if (argc >= 2 && !input_flags(c, fparams, &flags, freason, &undefined)) return 0;
    vstring text, output;
    if (!input_text(c, fparams, &text, freason, &undefined)) return 0;
    output.length = 0;
    output.body[0] = '\0';
    mmc_apply_mapping(c != nullptr ? c->mcontext : nullptr, &text, table, &output, &flags);
    sy_dispose_value(fresult);
    sy_set_string(fresult, std::string_view(output.body, static_cast<size_t>(output.length)));
    if (variable != 0) store_flags(c->scontext, variable, flags);
    return undefined ? -1 : 1;
}

}  // namespace vorl::sieve
