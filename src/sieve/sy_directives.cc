// sy_directives.cc - the "%" directive lines of the expression language.
//
// A simple conditional preprocessor: %DEFINE and %UNDEF keep names in a
// table of 128 entries, %IFDEF, %IFNDEF, %ELIFDEF, %ELIFNDEF, %ELSE and
// %ENDIF make text active or inactive, and %INCLUDE reads another file
// (default type ".recipe", found relative to the open include files, the
// innermost first), at most five deep.  Directive names are looked up in a
// perfect hash of 14 names; the five names of the table that are not
// carried out (DEBUG, ELIF, ERROR, IF, NODEBUG) are illegal like any other.
//
// Interface: sy_directive, sy_init_directives, sy_close_includes,
// sy_directive_code (sy_lex.h).
//
// Diagnostics: "Illegal directive %v found in expression", "%%DEFINE
// requires an argument" (and for UNDEF, IFDEF, IFNDEF, ELIFDEF, ELIFNDEF),
// "Duplicate definition of symbol %v", "Symbol name %v is too long", "No
// room in table for symbol %v", "No such symbol %v in %%UNDEF", "Unmatched
// %%ELIFDEF directive" (and ELIFNDEF, ELSE, ENDIF), "Spurious argument
// given to %%ELSE" (and ENDIF), "Include files nested too deeply", "Error
// opening input file \"%v\"".
#include <cctype>
#include <cstring>

#include "sy_lex.h"
#include "vorl/os/files.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

enum directive_code {
    d_else = 4, d_debug, d_define, d_elif, d_endif, d_error, d_elifdef, d_elifndef,
    d_if, d_undef, d_include, d_ifdef, d_ifndef, d_nodebug
};

// Entries for codes 4 to 17, blank-padded to 8 characters.
constexpr const char directive_names[14][9] = {
    "ELSE    ", "DEBUG   ", "DEFINE  ", "ELIF    ", "ENDIF   ", "ERROR   ", "ELIFDEF ",
    "ELIFNDEF", "IF      ", "UNDEF   ", "INCLUDE ", "IFDEF   ", "IFNDEF  ", "NODEBUG ",
};

int32_t letter_value(char c) {
    switch (upper_case(static_cast<unsigned char>(c))) {
    case 'F': return 3;
    case 'I': return 7;
    case 'N': return 10;
    case 'R': return 4;
    case 'U': return 5;
    default: return 0;
    }
}

// The first blank-separated word of the compressed argument.
void first_word(const vstring *arg, vstring *word) {
    vstring compressed;
    compress_blanks(arg, &compressed);
    int32_t n = 0;
    while (n < compressed.length && compressed.body[n] != ' ') n++;
    initstring(word, compressed.body, n);
}

bool defined(sy_parse_state *st, const vstring *name) {
    int32_t first = 1;
    return sy_find(name, st->symbol_table.get(), sy_symbol_table_size, sy_oldsym, &first,
                   sy_symbol_table_size) == sy_success;
}

bool do_define(sy_parse_state *st, const vstring *arg, bool add) {
    vstring word;
    first_word(arg, &word);
    if (word.length == 0)
        return sy_parse_error(st, add ? "%%DEFINE requires an argument" : "%%UNDEF requires an argument");
    int32_t first = 1;
    sy_error e = sy_find(&word, st->symbol_table.get(), sy_symbol_table_size, add ? sy_newsym : sy_deletesym,
                         &first, sy_symbol_table_size);
    switch (e) {
    case sy_success: return true;
    case sy_duplicate: return sy_parse_error(st, "Duplicate definition of symbol %v", &word);
    case sy_toolong: return sy_parse_error(st, "Symbol name %v is too long", &word);
    case sy_noroom: return sy_parse_error(st, "No room in table for symbol %v", &word);
    default:
        if (add) return sy_parse_error(st, "No room in table for symbol %v", &word);
        return sy_parse_error(st, "No such symbol %v in %%UNDEF", &word);
    }
}

bool do_if(sy_parse_state *st, const vstring *arg, bool positive) {
    if (arg->length == 0)
        return sy_parse_error(st, positive ? "%%IFDEF requires an argument" : "%%IFNDEF requires an argument");
    st->conditional_level++;
    if (st->conditional_state) {
        st->conditional_state_level = st->conditional_level;
        st->conditional_state = defined(st, arg) == positive;
        st->conditional_satisfied = st->conditional_state;
    }
    return true;
}

bool do_elif(sy_parse_state *st, const vstring *arg, bool positive) {
    if (arg->length == 0)
        return sy_parse_error(st, positive ? "%%ELIFDEF requires an argument" : "%%ELIFNDEF requires an argument");
    if (st->conditional_level == 0)
        return sy_parse_error(st, positive ? "Unmatched %%ELIFDEF directive" : "Unmatched %%ELIFNDEF directive");
    if (st->conditional_level != st->conditional_state_level) return true;
    if (st->conditional_satisfied) {
        st->conditional_state = false;
    } else {
        st->conditional_state = defined(st, arg) == positive;
        st->conditional_satisfied = st->conditional_state;
    }
    return true;
}

bool do_else(sy_parse_state *st, const vstring *arg) {
    if (st->conditional_level == 0) return sy_parse_error(st, "Unmatched %%ELSE directive");
    if (arg->length != 0) return sy_parse_error(st, "Spurious argument given to %%ELSE");
    if (st->conditional_level != st->conditional_state_level) return true;
    st->conditional_state = !st->conditional_satisfied;
    st->conditional_satisfied = true;
    return true;
}

bool do_endif(sy_parse_state *st, const vstring *arg) {
    if (st->conditional_level == 0) return sy_parse_error(st, "Unmatched %%ENDIF directive");
    if (arg->length != 0) return sy_parse_error(st, "Spurious argument given to %%ENDIF");
    if (st->conditional_level > st->conditional_state_level) {
        st->conditional_level--;
        return true;
    }
    st->conditional_state = true;
    st->conditional_satisfied = true;
    st->conditional_level--;
    st->conditional_state_level = st->conditional_level;
    return true;
}

// Opens the completed name; true with *f set when it opened.
bool try_open(vstring *arg, vstring *related, vstring *completed, FILE **f) {
    vstring default_type;
    initstrings(&default_type, ".recipe");
    if (!os_parse_file(arg, &default_type, related, false, completed)) return false;
    *f = nullptr;
    return os_open_file(f, completed, read_only, 0, nullptr, nullptr) == 1 && *f != nullptr;
}

bool do_include(sy_parse_state *st, const vstring *argument) {
    if (st->file_depth >= sy_include_depth) return sy_parse_error(st, "Include files nested too deeply");
    vstring arg = *argument;
    if (arg.length > 2 && arg.body[0] == '"' && arg.body[arg.length - 1] == '"') {
        vstring inner;
        initstring(&inner, arg.body + 1, arg.length - 2);
        arg = inner;
    }
    vstring completed;
    FILE *f = nullptr;
    bool opened = false;
    for (int32_t i = st->file_depth - 1; i >= 0 && !opened; i--) {
        vstring copy = arg;
        opened = try_open(&copy, &st->file_names[i], &completed, &f);
    }
    if (!opened) {
        vstring copy = arg;
        vstring default_type;
        initstrings(&default_type, ".recipe");
        if (!os_parse_file(&copy, &default_type, nullptr, false, &completed)) return true;
        if (os_open_file(&f, &completed, read_only, 0, nullptr, nullptr) != 1 || f == nullptr)
            return sy_parse_error(st, "Error opening input file \"%v\"", argument);
    }
    if (st->file_depth == 0) {
        st->file_line.length = 0;
        st->filecharindex = 1;
    }
    st->files[st->file_depth] = f;
    st->file_names[st->file_depth] = completed;
    st->file_depth++;
    return true;
}

bool carry_out(sy_parse_state *st, int32_t code, const vstring *name, const vstring *arg) {
    bool active = st->conditional_state;
    switch (code) {
    case d_define: return !active || do_define(st, arg, true);
    case d_undef: return !active || do_define(st, arg, false);
    case d_ifdef: return do_if(st, arg, true);
    case d_ifndef: return do_if(st, arg, false);
    case d_elifdef: return do_elif(st, arg, true);
    case d_elifndef: return do_elif(st, arg, false);
    case d_else: return do_else(st, arg);
    case d_endif: return do_endif(st, arg);
    case d_include: return !active || do_include(st, arg);
    default: return sy_parse_error(st, "Illegal directive %v found in expression", name);
    }
}

}  // namespace

int32_t sy_directive_code(const vstring *name) {
    int32_t n = name->length;
    if (n < 1 || n > 8) return 0;
    int32_t code = n + letter_value(name->body[0]) + letter_value(name->body[n - 1]);
    if (code < d_else || code > d_nodebug) return 0;
    const char *entry = directive_names[code - d_else];
    for (int32_t i = 0; i < 8; i++) {
        char want = entry[i];
        if (i >= n) return want == ' ' ? code : 0;
        if (upper_case(static_cast<unsigned char>(name->body[i])) != want) return 0;
    }
    return code;
}

void sy_init_directives(sy_parse_state *st) {
    st->directives = true;
    st->symbol_table = std::make_unique<sy_tableentry[]>(sy_symbol_table_size);
    sy_initialize(st->symbol_table.get(), sy_symbol_table_size, 1);
}

bool sy_directive(sy_parse_state *st) {
    if (!sy_getexpchar(st, skip)) return false;
    vstring name;
    name.length = 0;
    while (st->nextchar != -1 && (std::isalnum(st->nextchar) || st->nextchar == '_' || st->nextchar == '$')) {
        if (name.length < VSTRING_CAPACITY) name.body[name.length++] = static_cast<char>(lower_case(st->nextchar));
        if (!sy_getexpchar(st, noskip)) return false;
    }
    name.body[name.length] = '\0';
    while (st->nextchar == ' ' || st->nextchar == '\t')
        if (!sy_getexpchar(st, noskip)) return false;
    vstring arg;
    arg.length = 0;
    while (st->nextchar != -1 && st->nextchar != '\r' && st->nextchar != '\n') {
        if (arg.length < VSTRING_CAPACITY) arg.body[arg.length++] = static_cast<char>(st->nextchar);
        if (!sy_getexpchar(st, noskip)) return false;
    }
    arg.body[arg.length] = '\0';
    if (!carry_out(st, sy_directive_code(&name), &name, &arg)) return false;
    return sy_getexpchar(st, skip);
}

void sy_close_includes(sy_parse_state *st) {
    while (st->file_depth > 0) {
        os_close_file(st->files[st->file_depth - 1]);
        st->files[--st->file_depth] = nullptr;
    }
}

sy_parse_state::~sy_parse_state() { sy_close_includes(this); }

}  // namespace vorl::sieve
