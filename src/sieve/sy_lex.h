// sy_lex.h - the parse state of one compilation and the routines of the
// lexer, the "%" directive handler and the error report that work on it.
//
// One sy_parse_state lives for one call of sy_parse_expression.  The lexer
// (sy_lex.cc) reads characters from the source text, its continuation
// chain and any %INCLUDE files (sy_directives.cc), and leaves one token at
// a time in element/fname.  Every failure goes through sy_parse_error
// (sy_parse_error.cc), which builds the reason with its input window and
// returns false; callers pass that false up and the parse is abandoned.
//
// The parser's working fields are here too: the code is emitted straight
// into the 252-element blocks it is delivered in (sy_code_blocks), the save
// area is a vector used as a stack while the left side of an assignment is
// moved behind its value.
#ifndef VORL_SIEVE_SY_LEX_H
#define VORL_SIEVE_SY_LEX_H

#include <cstdio>
#include <memory>
#include <vector>

#include "vorl/build_config.h"
#include "vorl/sieve/expr.h"
#include "vorl/util/symtab.h"

namespace vorl::sieve {

// Modes of a character read.
enum sy_gc { noerror = 0, noskip = 1, skip = 2 };
enum sy_location { inprimary = 0, insecondary = 1 };
enum sy_text_state { in_expression = 0, in_text_middle = 1, in_text_bol = 2, in_text_dot = 3 };

constexpr int32_t sy_window_size = 15;
constexpr int32_t sy_paren_levels = 10;
constexpr int32_t sy_symbol_table_size = 128;
constexpr int32_t sy_include_depth = 5;

// The code of one compilation, emitted into 252-element blocks that are
// chained and handed out when the parse succeeds.  Positions count from 0
// over the whole code, so that a length element can be filled in wherever
// it lies.  Blocks are never moved or copied while the code grows; slots
// given up by truncate are cleared, so a block reads as freshly allocated
// beyond its length.  When a block cannot be allocated the code is marked
// failed: further elements go to a scratch slot and release gives null.
class sy_code_blocks {
  public:
    sy_code_blocks() = default;
    sy_code_blocks(const sy_code_blocks &) = delete;
    sy_code_blocks &operator=(const sy_code_blocks &) = delete;
    ~sy_code_blocks();

    size_t size() const { return size_; }
    sy_element &operator[](size_t pos) {
        size_t b = pos / SY_BLOCK_ELEMENTS;
        if (b >= blocks_.size()) return scratch_;
        return blocks_[b]->body[pos % SY_BLOCK_ELEMENTS];
    }
    void push_back(const sy_element &e) {
        if (size_ == capacity_) grow();
        (*this)[size_++] = e;
    }
    // Copies the elements from pos to the end onto the back of out.
    void copy_tail(size_t pos, std::vector<sy_element> *out);
    // Drops the elements from n on.
    void truncate(size_t n);
    // The code as a block chain (one empty block for no code); null after
    // a failed allocation.  The code is empty afterwards.
    sy_expression *release();

  private:
    void grow();

    std::vector<sy_expression *> blocks_;
    size_t size_ = 0;
    size_t capacity_ = 0; // elements the allocated blocks hold
    bool failed_ = false;
    sy_element scratch_{};
};

struct sy_parse_state {
    // The source.
    const bigvstring *expstring = nullptr;
    const bigvstringl *expover = nullptr; // the piece being read in insecondary
    int32_t location = inprimary;
    int32_t charindex = 1;
    int32_t nextchar = 10;
    bool linebreak = false;
    int32_t state = in_expression;
    bool string_continues = false; // a full string piece: the next token goes on with it

    // The current token.
    sy_element element{};
    vstring fname{};

    // Recent input for error reports.
    char window[sy_window_size] = {};
    int32_t windex = 0;
    int32_t wcount = 0;
    int64_t consumed = 0; // characters read so far: how far a parse got
    int64_t error_at = -1; // consumed when the first error was reported

    // Groups of parentheses: counters of levels 1 to 10.
    int32_t parencount[sy_paren_levels + 1] = {};
    int32_t parenindex = 1;

    // Directives.
    bool directives = false;
    bool conditional_state = true;
    bool conditional_satisfied = true;
    int32_t conditional_level = 0;
    int32_t conditional_state_level = 0;
    std::unique_ptr<sy_tableentry[]> symbol_table;
    FILE *files[sy_include_depth] = {};
    vstring file_names[sy_include_depth] = {};
    int32_t file_depth = 0;
    bigvstring file_line{};
    int32_t filecharindex = 1;

    vstring *reason = nullptr;

    // The text list and the store counter (-1: slices hold node addresses).
    vstringl *list = nullptr;
    int32_t store = -1;

    // The parser.
    void *context = nullptr;
    sy_check_function_routine check_function = nullptr;
    int32_t statements = 0;
    sy_code_blocks code;           // elements emitted so far (explength = code.size())
    std::vector<sy_element> save;  // the save area
    int32_t nesting = 0;           // brackets, blocks, statements and calls open
    bool in_template = false;      // inside an embedded template expression
    bool sieve_lists = false;      // a bracketed list after a name may be its first argument
    bool in_adjacent = false;      // inside a keyword or juxtaposed argument of a call

    ~sy_parse_state();
};

// ---- characters and tokens (sy_lex.cc) ----

// Reads the next character into nextchar in the given mode; false after
// reporting a NUL character.
bool sy_getexpchar(sy_parse_state *st, int mode);
// Reads the next token into element (and its text into fname).
bool sy_getelement(sy_parse_state *st);
// True for space, CR, FF, VT, LF and tab.
bool sy_is_blank(int32_t c);
// Skips blanks when the current character is one.
bool sy_skip_blanks(sy_parse_state *st);
// Stores text in the text list and sets seg to its slice.
void sy_store_text(sy_parse_state *st, segstring *seg, const vstring *text);

// ---- directives (sy_directives.cc) ----

// Carries out the directive line whose "%" is the current character.
bool sy_directive(sy_parse_state *st);
// Prepares the directive symbol table.
void sy_init_directives(sy_parse_state *st);
// Closes every open include file.
void sy_close_includes(sy_parse_state *st);
// The directive number (4 to 17) of a name, 0 for none.
int32_t sy_directive_code(const vstring *name);

// ---- the error report (sy_parse_error.cc) ----

// Builds the error text (format and vstring/int arguments as vstrprintf)
// with its window into reason; always returns false.
bool sy_parse_error(sy_parse_state *st, const char *fmt, ...);

}  // namespace vorl::sieve

#endif
