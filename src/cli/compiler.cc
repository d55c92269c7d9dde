// compiler.cc - the command definition file: its reader, preprocessor,
// tokens and the compiler of its language into the master record's tables.
//
// Interface: vorl::cli::read_command_file (definitions.h).
//
// Lines come from the include-file reader (five files deep, trailing blanks
// and empty lines dropped); "!+!" markers are removed, "%" lines are
// directives, lines of inactive branches are dropped, and the rest is handed
// out a character at a time and cut into tokens.  The first error ends the
// compilation: its text, followed by " -- line #N in file NAME", goes to
// cl_global_reply.  A byte outside printable ASCII is shown as \xNN in a
// message, so the text is safe to print on a terminal.  Disallow clauses
// are parsed to at most 100 levels of nesting.
//
// Diagnostics: with debug 5 and more every line read, with 6 and more
// every disallow node, on the debug output.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "cli/definitions.h"
#include "vorl/os/debug.h"
#include "vorl/os/files.h"
#include "vorl/util/config_text.h"
#include "vorl/util/strings.h"

namespace vorl::cli {
namespace {

// The limit is tested after a character has been added, so a token of exactly 96 characters passes
// and the 97th raises the error.
constexpr int kTokenLength = 96;
constexpr int kEntityLength = 64;
constexpr int kEntityRoom = 511;
// The names that run() predefines sit in the same set, so with those three in place 196 further
// %DEFINE names fit before the table counts as full.
constexpr int kDefineRoom = 199;
// Parentheses and NOT both add a level. The limit bounds the recursion of expression, relation and
// factor, so a long nested clause ends in a message and not in an exhausted stack.
constexpr int kDisallowDepth = 100;

// Thrown by Compiler::error once the reply has been set and caught in Compiler::run. It carries no
// data because the reply already holds the message.
struct Failed {};

std::string upper(std::string s) {
    // The cast to unsigned char matters: toupper is undefined for negative values, which a signed
    // char yields for bytes above 127.
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A text shown in a message: bytes outside printable ASCII as \xNN.
std::string shown(const std::string &s) {
    // Most texts are plain, so they are returned unchanged without building a second string. The
    // lambda takes unsigned char so that bytes from 128 up fail the range test.
    if (std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 32 && c < 127; })) return s;
    std::string out;
    // Walking the text as unsigned char keeps the value given to %02X within 0 to 255. Byte 0x07
    // comes out as the four characters \x07, which fit the buffer with their terminator.
    for (unsigned char c : s) {
        if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// Character classes of the reader, by byte.
enum : uint8_t { kBlank = 1, kStart = 2, kWord = 4, kPath = 8, kPunct = 16 };

// Builds one byte of class bits for each byte value. A byte can hold several bits: '.' is both
// path and punctuation, so the meaning depends on where get_token meets it.
constexpr std::array<uint8_t, 256> classes() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || c == '_' || c == '$') t[c] |= kStart | kWord;
    }
    // These may open a word but are not word characters. In an ordinary token they end a word that
    // has already begun, while in a path token they continue it.
    for (char c : {'/', '[', ']', '\\', '<', '>'}) t[static_cast<unsigned char>(c)] |= kStart;
    // A hyphen may continue a word but not open one: A-B is one token, while -B is reported as an
    // illegal character.
    t['-'] |= kWord;
    // '.', ':' and ';' are path characters so that A:B.C;1 stays one token when a path is being
    // read. In an ordinary token the same text stops at the colon.
    for (char c : {'.', '/', ':', ';', '<', '>', '[', '\\', ']'}) t[static_cast<unsigned char>(c)] |= kPath;
    // The newline that next_line puts at the end of each line counts as a blank, so a word ends
    // with its line.
    for (char c : {' ', '\t', '\n', '\v', '\r'}) t[static_cast<unsigned char>(c)] |= kBlank;
    for (char c : {'(', ')', '+', ',', '.', ':', '='}) t[static_cast<unsigned char>(c)] |= kPunct;
    return t;
}
// Computed at compile time, so the table is ready before any code runs and is only read
// afterwards.
constexpr std::array<uint8_t, 256> kClass = classes();

// The mask makes a negative char a valid index. Callers pass bytes straight from a std::string,
// which may be signed.
bool is_blank(int c) { return kClass[c & 0xff] & kBlank; }
bool word_start(int c) { return kClass[c & 0xff] & kStart; }
bool word_char(int c) { return kClass[c & 0xff] & kWord; }
bool path_char(int c) { return kClass[c & 0xff] & kPath; }
// Folds ASCII letters only and ignores the locale, unlike upper(), which goes through toupper.
char upper_char(int c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); }

// Text longer than size - 1 is cut without an error, so a caller that wants one must test the
// length first. The result is terminated in either case, which the strcmp and strlen calls in
// sort_type rely on.
void copy_field(char *field, size_t size, const std::string &text) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

enum EntityKind { kTypeEntity = 0, kSyntaxEntity = 1, kVerbEntity = 2 };

// A type, syntax or verb known by name. The tables may refer to one before it is defined: they
// store its position in entities_ counted from 1, and finish() swaps that for the number held
// here.
struct Entity {
    std::string name;
    int kind;
    int32_t number;  // defined entry number; 0 while only referenced
};

// Built-in types have negative numbers, so finish(), which resolves only positive values, leaves
// them alone. A lookup needs an upper-case name, which is how get_token delivers words.
const std::map<std::string, int32_t> &builtin_types() {
    static const std::map<std::string, int32_t> types = {
        {"$INFILE", -2},  {"$OUTFILE", -3},  {"$REST_OF_LINE", -4}, {"$EXPRESSION", -5},
        {"$NUMBER", -6},  {"$ACL", -7},      {"$DATETIME", -8},     {"$DELTATIME", -9},
        {"$FILE", -10},   {"$PARENTHESIZED_VALUE", -11},            {"$QUOTED_STRING", -12},
        {"$LITERAL", -13}, {"$UIC", -14},    {"$DEVICE", -15},      {"$DIRECTORY", -16},
        {"$PROCESS", -17}, {"$NODE", -18}};
    return types;
}

// The position in the list is the operator's number, so the list must keep step with the
// cl_disallow_ values. Numbers outside 0 to 7 give an empty text.
const char *op_name(int op) {
    static const char *const names[] = {"AND", "OR", "ANY2", "NOT", "NEG", "", "LEAF", "CONST"};
    return op >= 0 && op <= 7 ? names[op] : "";
}

class Compiler {
  public:
    explicit Compiler(cl_master_record *m) : m_(m) {}
    // The stack is closed here and not in run(), so a finished compilation and one ended by an
    // error both pass through it.
    ~Compiler() { close_file_stack(&fs_); }

    bool run(const vstring &name);

  private:
    // ---- reader ----
    [[noreturn]] void error(rp_replyval status, const char *format, ...) __attribute__((format(printf, 3, 4)));
    bool next_line();
    void get_char();
    void skip_line();
    // Context 1 also takes path characters into a word. It is used for image names, default values
    // and descriptions, which may be written without quotes.
    void get_token(int context = 0);
    void remove_embedded_comments(std::string &line);
    void handle_directive(const std::string &line);
    // Directive names are stored in upper case, so the lookup folds its argument and %IFDEF debug
    // finds DEBUG.
    bool defined(const std::string &name) const { return symbols_.count(upper(name)) != 0; }
    void debug_line(const std::string &line);

    // ---- language ----
    template <size_t N>
    bool is(const char (&word)[N]) const {
        // N counts the literal's terminator, hence N - 1. The word must be given in upper case,
        // since get_token folds unquoted words before they are compared here.
        return !punct_ && token_.size() == N - 1 && std::memcmp(token_.data(), word, N - 1) == 0;
    }
    // The flag is tested as well as the text, so a quoted "(" is a string value and not an opening
    // parenthesis.
    bool is_punct(char c) const { return punct_ && token_.size() == 1 && token_[0] == c; }
    void command();
    void define_syntax(bool verb);
    void define_type();
    void ident(bool module);
    void parameter(cl_syntax_info &s, const std::string &owner, const char *kind);
    void qualifier(int32_t header, const std::string &owner, bool verb);
    bool qualifier_clause(cl_type_info &q, bool verb, bool &label, bool &desc, bool &syntax, bool &value,
                          const std::string &n, const std::string &sfx);
    void keyword(int32_t header, const std::string &type);
    void value_clause(cl_value_info &v, const std::string &suffix);
    std::string assigned(int context, const char *blank, const char *missing, const std::string &a1,
                         const std::string &a2 = "");
    int32_t new_type(const std::string &name);
    int32_t new_syntax(const std::string &name);
    int32_t entity(const std::string &name, int kind, bool define, int32_t number);
    void check_length(const char *kind, const std::string &name);
    void sort_type(int32_t header);
    void finish();

    // ---- disallows ----
    void disallow(cl_syntax_info &s, const std::string &suffix);
    void expression(int depth);
    void relation(int depth);
    void factor(int depth);
    void term();
    void append_node(int op, const std::string &name, int32_t value);
    void operator_node(int op);
    void trace_node(const char *what, int32_t n);

    cl_master_record *m_;
    cl_master_head &h() { return m_->head; }
    // Starts zeroed: an index of 0 means no file is current, and error() then leaves out the line
    // and file name.
    indirect_file_stack fs_{};
    std::string line_;
    // Index of the next byte to read. While a line is being read, ch_ is the byte just before it,
    // line_[pos_ - 1], and get_token uses that to copy a word from its first character.
    size_t pos_ = 0;
    // The current character, one ahead of the last token. Zero means the end of all input, which
    // is why NUL bytes are removed from lines.
    int ch_ = 0;
    bool ended_ = false;
    std::string token_;
    // Describe token_ until the next get_token: symbol_ for an unquoted word, punct_ for a single
    // punctuation character, at_end_ for no more input. A quoted string sets none of them, so an
    // empty token without at_end_ is an empty string.
    bool symbol_ = false, punct_ = false, at_end_ = false;
    // True while lines are being kept, false inside a branch that is dropped.
    bool cond_state_ = true;
    // The first counts the conditionals now open. The second is the level of the one that governs
    // cond_state_. Levels above it lie inside a dropped branch and cannot switch lines back on.
    int cond_level_ = 0, cond_state_level_ = 0;
    std::set<std::string> symbols_;
    std::vector<Entity> entities_;
    // Maps a name to its index in entities_. Entities are only appended, so the stored indexes and
    // the references in the tables stay valid.
    std::unordered_map<std::string, size_t> entity_index_;
    bool have_ident_ = false, have_module_ = false;
    int32_t expr_start_ = 0;  // the CONST node of the disallow being compiled
    // Tail for the messages of the disallow clause being compiled, set by disallow() and used down
    // to append_node.
    std::string dsuffix_;
    // The messages' tail for the qualifier or keyword being compiled, kept
    // so that its room is reused.
    std::string entry_suffix_;
};

// ---------------------------------------------------------------- reader

void Compiler::error(rp_replyval status, const char *format, ...) {
    // The formatted text is cut to this buffer if it is longer. The location is added afterwards
    // to a std::string, so a long message does not push it out.
    char text[VSTRING_CAPACITY];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::string reply(text);
    if (fs_.index >= 1 && fs_.index <= INDIRECT_FILE_STACK_DEPTH) {
        // The stack's index counts from 1 and its arrays from 0, so this is the innermost open
        // file, which may be an include file.
        const int i = fs_.index - 1;
        reply += " -- line #" + std::to_string(fs_.line_count[i]) + " in file " +
                 shown(std::string(fs_.names[i].body, static_cast<size_t>(std::max(0, fs_.names[i].length))));
    }
    // The system error values are passed back as they stand in the reply, so those that next_line
    // has just stored there survive.
    set_reply(status, reply, cl_global_reply.os_val1, cl_global_reply.os_val2);
    // Nothing after a call to error() runs. The many checks in this class depend on that and have
    // no return of their own.
    throw Failed{};
}

void Compiler::debug_line(const std::string &line) {
    if (cl_environment.debug < 5) return;
    std::fprintf(os_output_file(), "File line: %.*s\n", static_cast<int>(line.size()), line.data());
}

bool Compiler::next_line() {
    static const charset no_comments{};
    // The line buffer lives on the heap, one per thread: in thread storage
    // its 8 KiB would come off every thread's stack.
    static thread_local std::unique_ptr<bigvstring> line_buffer;
    // Allocated on a thread's first use and kept, so later lines and later compilations on that
    // thread reuse it.
    if (!line_buffer) line_buffer.reset(new bigvstring);
    bigvstring &big = *line_buffer;
    for (;;) {
        int32_t e1 = 0, e2 = 0;
        const int32_t r = bigread_file_stack(&fs_, &no_comments, &big, &e1, &e2);
        // Zero is the end of the input. After it get_char sets ended_ and does not ask again.
        if (r == 0) return false;
        if (r == -1) {
            // Stored before the call because error() has no parameters for these values and takes
            // them from the reply.
            cl_global_reply.os_val1 = e1;
            cl_global_reply.os_val2 = e2;
            error(RP_FOPN, "cannot open command include file");
        }
        // Only a result of 1 brings a line to work on. Other results just lead to the next read.
        if (r != 1) continue;
        std::string &line = line_;
        const size_t n = static_cast<size_t>(std::max(0, big.length));
        size_t start = 0;
        while (start < n && (big.body[start] == ' ' || big.body[start] == '\t')) ++start;
        if (start == n) continue;
        line.assign(big.body + start, n - start);
        // A zero byte in a line would look like the end of input to get_token and silently cut the
        // file short there.
        if (line.find('\0') != std::string::npos) line.erase(std::remove(line.begin(), line.end(), '\0'), line.end());
        debug_line(line);
        // Done before the test for '%', so a line such as "!+! %IFDEF X" is treated as a
        // directive.
        remove_embedded_comments(line);
        pos_ = 0;
        if (!line.empty() && line[0] == '%') {
            // The copy is needed because line is a reference to line_, which is emptied before the
            // directive is handled.
            const std::string directive = line;
            line.clear();
            handle_directive(directive);
            continue;
        }
        // Tested after the directives, since the %ELSE or %ENDIF that ends a dropped branch stands
        // among the dropped lines.
        if (!cond_state_) {
            line.clear();
            continue;
        }
        // The newline ends the last word and any open string of the line. It also makes sure the
        // line is not empty, so get_char can read its first byte without a test.
        line += '\n';
        return true;
    }
}

void Compiler::get_char() {
    if (pos_ < line_.size()) {  // lines hold no NUL: next_line removes them
        ch_ = static_cast<unsigned char>(line_[pos_++]);
        return;
    }
    // Reading on may pull in several lines and run the directives between them. The caller sees
    // only the next kept character.
    if (!ended_ && next_line()) {
        ch_ = static_cast<unsigned char>(line_[pos_++]);
        return;
    }
    // The end is lasting: with the line empty and ended_ set, each further call gives 0 again and
    // touches no file.
    ended_ = true;
    ch_ = 0;
    line_.clear();
    pos_ = 0;
}

void Compiler::skip_line() {
    // Moving to the end also passes over the newline, so the current character becomes the first
    // one of the next kept line.
    pos_ = line_.size();
    get_char();
}

// Joins the text on both sides of a marker, taking the blanks after it too: "A !+! B" becomes "A
// B". What follows a marker is thus compiled, where a plain '!' would start a comment.
void Compiler::remove_embedded_comments(std::string &line) {
    if (line.find("!+!") == std::string::npos) return;
    bool quoted = false;
    size_t i = 0;
    while (i < line.size()) {
        // A doubled quote inside a string toggles twice and leaves the state right. Quoting starts
        // afresh on each line, as strings do not run past a line's end.
        if (line[i] == '"') quoted = !quoted;
        // A marker with nothing after it is left in place, and get_token then reads its '!' as the
        // start of a comment.
        if (!quoted && line[i] == '!' && line.compare(i, 3, "!+!") == 0 && i + 3 < line.size()) {
            size_t end = i + 3;
            while (end < line.size() && (line[end] == ' ' || line[end] == '\t')) ++end;
            // The index stays where it is, because another marker may now stand at this place:
            // "!+!!+!X" becomes "X".
            line.erase(i, end - i);
            continue;
        }
        ++i;
    }
}

void Compiler::handle_directive(const std::string &raw) {
    std::vector<std::string> words;
    std::string word;
    // Starts after the '%' and runs one step past the end, where a made-up blank closes the last
    // word. Blanks between '%' and the directive's name are accepted.
    for (size_t i = 1; i <= raw.size(); ++i) {
        const char c = i < raw.size() ? raw[i] : ' ';
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(word), word.clear();
        } else {
            word += c;
        }
    }
    if (words.empty()) {
        // Reported only in kept lines. In a dropped branch a lone '%' is passed over.
        if (cond_state_) error(RP_NO, "blank preprocessor directive illegal");
        return;
    }
    const std::string d = upper(words[0]);
    const std::string arg = words.size() > 1 ? words[1] : "";
    const bool is_if = d == "IFDEF" || d == "IFNDEF", is_elif = d == "ELIFDEF" || d == "ELIFNDEF";
    if (is_if || is_elif) {
        if (is_elif && cond_level_ == 0) error(RP_NO, "unmatched %%%s encountered", d.c_str());
        if (arg.empty()) error(RP_NO, "required argument to %%%s is missing", d.c_str());
        // The two sides agree when the condition holds: %IFDEF of a defined name compares true
        // with true, and %IFNDEF of an undefined one compares false with false.
        const bool test = defined(arg) == (d == "IFDEF" || d == "ELIFDEF");
        if (is_if) {
            // Counted in dropped branches too, so that each inner %ENDIF pairs with its own
            // %IFDEF.
            ++cond_level_;
            // Only a conditional in kept text takes control. If level 1 is dropped, an %IFDEF
            // inside raises cond_level_ to 2 and leaves cond_state_level_ at 1, so its own %ELSE
            // changes nothing.
            if (cond_state_) {
                cond_state_level_ = cond_level_;
                cond_state_ = test;
            }
        } else if (cond_level_ == cond_state_level_) {
            cond_state_ = test;
        }
        return;
    }
    if (d == "ELSE") {
        if (cond_level_ == 0) error(RP_NO, "unmatched %%ELSE encountered");
        if (cond_level_ == cond_state_level_) cond_state_ = !cond_state_;
        return;
    }
    if (d == "ENDIF") {
        if (cond_level_ == 0) error(RP_NO, "unmatched %%ENDIF encountered");
        // Holds for the conditional in control. It took control in kept text, so the text after it
        // is kept again, and control goes back to the level outside. For a conditional inside a
        // dropped branch only the count falls.
        if (cond_level_ <= cond_state_level_) {
            cond_state_ = true;
            cond_state_level_ = cond_level_ - 1;
        }
        --cond_level_;
        return;
    }
    // From here on directives have effects, so none may run in a dropped branch. Unknown
    // directives there are ignored as well.
    if (!cond_state_) return;
    if (d == "DEFINE" || d == "UNDEFINE") {
        if (arg.empty()) error(RP_NO, "required argument to %%DEFINE is missing");
        const std::string a = shown(arg);
        if (arg.size() > kEntityLength) error(RP_NO, "definition %s is too long -- shorten", a.c_str());
        if (d == "DEFINE") {
            if (defined(arg)) error(RP_NO, "%s is already defined", a.c_str());
            // Checked after the duplicate test, so naming an existing symbol reports the duplicate
            // even when the table is full.
            if (symbols_.size() >= kDefineRoom) error(RP_NO, "internal define table has overflowed");
            symbols_.insert(upper(arg));
        } else {
            if (!defined(arg)) error(RP_NO, "%s must be defined to be undefined", a.c_str());
            symbols_.erase(upper(arg));
        }
        return;
    }
    error(RP_NO, "unknown preprocessor directive %s", shown(words[0]).c_str());
}

// Reads one token and leaves ch_ on a character after it. Unquoted words are folded to upper case,
// quoted strings keep their case, and punctuation comes one character at a time. Blanks and
// comments before the token are skipped across lines.
void Compiler::get_token(int context) {
    punct_ = false;
    symbol_ = false;
    at_end_ = false;
    token_.clear();
    for (;;) {
        const int c = ch_;
        if (c == 0) {
            at_end_ = true;
            return;
        }
        if (is_blank(c)) {
            // The rest of a run of blanks, taken from the line at once.
            while (pos_ < line_.size() && is_blank(line_[pos_])) ++pos_;
            get_char();
            continue;
        }
        // A semicolon opens a comment only where a token could start. Inside a path token it
        // belongs to the word, as in A.B;1.
        if (c == '!' || c == ';') {
            skip_line();
            continue;
        }
        if (c == '"') {
            get_char();
            for (;;) {
                if (ch_ == 0) break;
                // A string does not continue on the next line: the newline ends it and is not part
                // of its text.
                if (ch_ == '\n') {
                    get_char();
                    break;
                }
                // Two quotes in a row stand for one: "a""b" gives a"b. When the character after a
                // quote is not another quote, the string is over and that character is left for
                // the next token.
                if (ch_ == '"') {
                    get_char();
                    if (ch_ != '"') break;
                }
                token_ += static_cast<char>(ch_);
                if (token_.size() > kTokenLength) error(RP_NO, "token is too long");
                get_char();
            }
            return;
        }
        // Tested before word_start and regardless of context, so a '.' or ':' that opens a token
        // is punctuation even where a path is expected.
        if (kClass[c & 0xff] & kPunct) {
            token_ = static_cast<char>(c);
            punct_ = true;
            get_char();
            return;
        }
        if (!word_start(c)) {
            const std::string one(1, static_cast<char>(c));
            error(RP_PARSE, "illegal character \"%s\" found", shown(one).c_str());
        }
        // The word: c (the line's byte before pos_) and the run of word
        // characters (in a path token also path characters) that follows,
        // measured first and then copied and folded to upper case at once.
        const uint8_t taken = context == 1 ? (kWord | kPath) : kWord;
        const char *text = line_.data();
        size_t end = pos_;
        // Collects the classes that the characters after the first have in common. The '.' in AB.C
        // lacks kWord, so that path token does not count as a symbol, while AB_C does.
        uint8_t all = kWord;
        for (uint8_t k; end < line_.size() && ((k = kClass[static_cast<unsigned char>(text[end])]) & taken); ++end)
            all &= k;
        symbol_ = (all & kWord) != 0;
        // Starts at pos_ - 1 to include c, which get_char has already stepped past.
        token_.assign(text + pos_ - 1, end - pos_ + 1);
        for (char &d : token_) d = upper_char(static_cast<unsigned char>(d));
        if (token_.size() > kTokenLength) error(RP_NO, "token is too long");
        pos_ = end;
        get_char();
        for (;;) {
            const int d = ch_;
            if (d != 0 && word_char(d)) {
                token_ += upper_char(d);
            } else if (d != 0 && path_char(d) && context == 1) {
                token_ += static_cast<char>(d);
                symbol_ = false;
            } else if (d != 0 && is_blank(d)) {
                // Takes the blank right after the word. If that is the line's end, the next line
                // is read here, and its directives take effect before the caller has used this
                // word.
                get_char();
                break;
            } else if (d == '!') {
                skip_line();
                break;
            } else {
                break;
            }
            if (token_.size() > kTokenLength) error(RP_NO, "token is too long");
            get_char();
        }
        return;
    }
}

// ---------------------------------------------------------------- language

void Compiler::check_length(const char *kind, const std::string &name) {
    if (name.size() > CL_SHORT_LENGTH) error(RP_NO, "%s name %s is too long -- shorten", kind, shown(name).c_str());
}

int32_t Compiler::new_type(const std::string &name) {
    // Entries are handed out by count and the table does not grow, so references to entries stay
    // valid while others are added.
    if (h().type_use >= h().type_size) error(RP_NO, "insufficient space in type table for type %s", shown(name).c_str());
    // The tables are zero-filled when allocated and each entry is taken once.
    const int32_t n = ++h().type_use;
    cl_type_info &t = m_->type_def[n - 1];
    // One leading character is enough until sort_type finds a neighbour that needs more.
    t.cl_unique = 1;
    copy_field(t.cl_name, sizeof t.cl_name, name);
    return n;
}

int32_t Compiler::new_syntax(const std::string &name) {
    if (h().syntax_use >= h().syntax_size) error(RP_NO, "insufficient space in syntax table for %s", shown(name).c_str());
    const int32_t n = ++h().syntax_use;
    cl_syntax_info &s = m_->syntax_def[n - 1];
    // All parameter slots get their flags now, defined or not. What marks a slot as defined is a
    // non-zero cl_type, which parameter() sets.
    for (cl_parameter_info &p : s.cl_parameters) p.cl_flags = p.cl_value.cl_flags = CL_PARAMETER;
    return n;
}

// Finds or adds a name and returns its position from 1, for use as a reference. Say type FOO is
// referenced first and becomes entity 3: the tables hold 3. A later DEFINE TYPE FOO at entry 12
// sets number to 12, and finish() replaces the 3.
int32_t Compiler::entity(const std::string &name, int kind, bool define, int32_t number) {
    if (name.size() > kEntityLength) error(RP_NO, "entity name %s too long -- shorten", shown(name).c_str());
    auto it = entity_index_.find(name);
    if (it == entity_index_.end()) {
        if (entities_.size() >= kEntityRoom) error(RP_NO, "internal entity table has overflowed");
        entities_.push_back({name, kind, define ? number : 0});
        entity_index_[name] = entities_.size() - 1;
        return static_cast<int32_t>(entities_.size());
    }
    Entity &e = entities_[it->second];
    // Types, syntaxes and verbs share one set of names, so a verb and a type with the same name
    // conflict. The kind is fixed by whichever use comes first.
    if (e.kind != kind) error(RP_CONFLICT, "improper definition/use of type/syntax/verb %s", shown(name).c_str());
    if (define) {
        // A non-zero number means an earlier definition. One that was only referenced still has 0
        // and is filled in here.
        if (e.number != 0) error(RP_CONFLICT, "duplicate definition of type/syntax/verb %s", shown(name).c_str());
        e.number = number;
    }
    return static_cast<int32_t>(it->second + 1);
}

// Reads "= value" after a clause word: the value token.
std::string Compiler::assigned(int context, const char *blank, const char *missing, const std::string &a1,
                               const std::string &a2) {
    get_token();
    // blank and missing are printf formats. Callers with one name to insert leave a2 empty, and
    // the spare argument is ignored.
    if (at_end_) error(RP_EOF, blank, a1.c_str(), a2.c_str());
    if (!is_punct('=')) error(RP_NO, missing, a1.c_str(), a2.c_str());
    get_token(context);
    // Covers both the end of input and an empty quoted string. A punctuation character gets
    // through, so callers that cannot take one must test for it.
    if (token_.empty()) error(RP_EOF, blank, a1.c_str(), a2.c_str());
    // Returns a copy, with the value still the current token. Callers can therefore test symbol_
    // or punct_ for it and must then read the next token themselves.
    return token_;
}

// Expects the command's first word as the current token. Each handler returns with the first token
// after its command current, which is what run() loops on.
void Compiler::command() {
    if (is("DEFINE")) {
        get_token();
        if (is("VERB")) return define_syntax(true);
        if (is("SYNTAX")) return define_syntax(false);
        if (is("TYPE")) return define_type();
        error(RP_NO, "illegal DEFINE argument %s", shown(token_).c_str());
    }
    if (is("IDENT")) return ident(false);
    if (is("MODULE")) return ident(true);
    error(RP_NO, "unrecognized command %s", shown(token_).c_str());
}

void Compiler::ident(bool module) {
    const char *what = module ? "MODULE" : "IDENT";
    // A reference to the member flag, so setting it below is remembered for the rest of the
    // compilation.
    bool &seen = module ? have_module_ : have_ident_;
    if (seen) error(RP_CONFLICT, "Multiple %s commands not allowed", what);
    seen = true;
    get_token();
    if (token_.empty() || punct_) error(RP_EOF, "Missing %s command argument", what);
    if (token_.size() > CL_SHORT_LENGTH) error(RP_NO, "%s parameter %s too long", what, shown(token_).c_str());
    char *field = module ? h().cl_module : h().cl_ident;
    // The size comes from the type, because field is only a pointer here and sizeof field would
    // give the pointer's size.
    copy_field(field, sizeof(cl_shortvstring), token_);
    get_token();
}

// Takes a syntax entry and a type entry as header, followed by one type entry for each qualifier.
// The qualifiers must lie directly behind the header, as sort_type finds them by position, so
// nothing else may take a type entry before the definition ends.
void Compiler::define_syntax(bool verb) {
    const char *kind = verb ? "verb" : "syntax";
    get_token();
    if (token_.empty()) error(RP_EOF, "%s name not supplied", kind);
    if (!symbol_) error(RP_NO, "%s name %s must be a valid symbol", kind, shown(token_).c_str());
    check_length(kind, token_);
    const std::string name = token_;
    const int32_t sn = new_syntax(name);
    entity(name, verb ? kVerbEntity : kSyntaxEntity, true, sn);
    const int32_t header = new_type(name);
    // The negative own number marks an entry that heads a list. Being negative, it is not taken
    // for an entity reference in finish().
    m_->type_def[header - 1].cl_value.cl_type = -header;
    m_->syntax_def[sn - 1].cl_qualifiers = header;
    const std::string n = shown(name);
    // A format whose %s takes the name, unlike suffix, which is finished text. Passing suffix only
    // as an argument keeps text from the file out of the format.
    const std::string def = std::string(" in %s ") + kind + " definition";
    const std::string suffix = " in " + n + " " + kind + " definition";
    bool image = false, routine = false;
    get_token();
    for (;;) {
        // Commas between clauses are optional.
        if (is_punct(',')) get_token();
        cl_syntax_info &s = m_->syntax_def[sn - 1];
        // The number of qualifiers compiled so far, read anew for each clause so that NOQUALIFIERS
        // sees the ones before it.
        const int32_t qualifiers = m_->type_def[header - 1].cl_value.cl_count;
        if (is("DISALLOW")) {
            // Each excluding pair is tested from both sides, here and under NODISALLOWS, so the
            // conflict is found whichever clause comes first.
            if (s.cl_flags & CL_NODISALLOWS)
                error(RP_CONFLICT, ("disallow/nodisallows incompatibility" + def).c_str(), n.c_str());
            disallow(s, suffix);
        } else if (is("NODISALLOWS")) {
            if (s.cl_disallow != 0)
                error(RP_CONFLICT, ("nodisallows/disallow incompatibility" + def).c_str(), n.c_str());
            s.cl_flags |= CL_NODISALLOWS;
            get_token();
        } else if (is("IMAGE") || is("ROUTINE")) {
            const bool is_image = is("IMAGE");
            const char *what = is_image ? "image" : "routine";
            bool &seen = is_image ? image : routine;
            if (seen) {
                error(is_image || !verb ? RP_CONFLICT : RP_NO, ("more than one %s clause" + def).c_str(), what,
                      n.c_str());
            }
            seen = true;
            // An image name may be a file path, so it is read with context 1. A routine name is an
            // ordinary word.
            get_token(is_image ? 1 : 0);
            if (token_.empty() && !punct_) error(RP_EOF, ("blank %s name" + def).c_str(), what, n.c_str());
            if (punct_)
                error(RP_NO, ("invalid %s name \"%s\"" + def).c_str(), what, shown(token_).c_str(), n.c_str());
            copy_field(is_image ? s.cl_image : s.cl_routine, sizeof(cl_defaultvstring), token_);
            get_token();
        } else if (is("NOPARAMETERS")) {
            for (const cl_parameter_info &p : s.cl_parameters)
                if (p.cl_value.cl_type != 0)
                    error(RP_CONFLICT, ("noparameters/parameters incompatibility" + def).c_str(), n.c_str());
            s.cl_flags |= CL_NOPARAMETERS;
            get_token();
        } else if (is("NOQUALIFIERS")) {
            if (qualifiers > 0)
                error(RP_CONFLICT, ("noqualifiers/qualifier incompatibility" + def).c_str(), n.c_str());
            s.cl_flags |= CL_NOQUALIFIERS;
            get_token();
        } else if (is("PARAMETER")) {
            if (s.cl_flags & CL_NOPARAMETERS)
                error(RP_CONFLICT, ("parameter/noparameters incompatibility" + def).c_str(), n.c_str());
            parameter(s, name, kind);
        } else if (is("QUALIFIER")) {
            if (s.cl_flags & CL_NOQUALIFIERS)
                error(RP_CONFLICT, ("qualifier/noqualifiers incompatibility" + def).c_str(), n.c_str());
            qualifier(header, name, verb);
        } else {
            // Any other word ends the definition and stays current for command(), which reports it
            // if it is no command.
            break;
        }
    }
    // Only possible now that the last qualifier is in: sorting moves entries, and their shortest
    // abbreviations depend on the complete list.
    sort_type(header);
}

void Compiler::parameter(cl_syntax_info &s, const std::string &owner, const char *kind) {
    const std::string n = shown(owner);
    get_token();
    if (token_.empty() && !punct_) error(RP_EOF, "blank parameter name in %s %s definition", n.c_str(), kind);
    // Only P1 to P8 pass, which also keeps the index taken from the digit within 0 to 7: P3 goes
    // to slot 2.
    const bool valid = symbol_ && token_.size() == 2 && token_[0] == 'P' && token_[1] >= '1' && token_[1] <= '8';
    if (!valid)
        error(RP_NO, "invalid parameter name \"%s\" in %s %s definition", shown(token_).c_str(), n.c_str(), kind);
    cl_parameter_info &p = s.cl_parameters[token_[1] - '1'];
    if (p.cl_value.cl_type != 0)
        error(RP_CONFLICT, "multiple %s parameters in %s %s definition", token_.c_str(), n.c_str(), kind);
    p.cl_value.cl_type = CL_TYPE_TEXT;  // defined, text until a value clause says otherwise
    const std::string def = std::string(" in %s ") + kind + " parameter definition";
    const std::string suffix = " in " + n + " " + kind + " parameter definition";
    bool label = false, prompt = false, value = false;
    get_token();
    for (;;) {
        if (is_punct(',')) get_token();
        if (is("DEFAULT")) {
            p.cl_flags |= CL_DEFAULT;
            get_token();
        } else if (is("LABEL")) {
            if (label) error(RP_CONFLICT, ("More than one label clause" + def).c_str(), n.c_str());
            label = true;
            const std::string v = assigned(0, ("blank label value" + def).c_str(),
                                           ("Missing \"=\" in label clause of %s " + std::string(kind) +
                                            " parameter definition").c_str(), n);
            if (!symbol_) error(RP_NO, ("label name must be a valid symbol" + def).c_str(), n.c_str());
            if (v.size() > CL_SHORT_LENGTH) error(RP_NO, ("label name too long" + def).c_str(), n.c_str());
            copy_field(p.cl_label, sizeof p.cl_label, v);
            get_token();
        } else if (is("PROMPT")) {
            if (prompt) error(RP_CONFLICT, ("More than one prompt clause" + def).c_str(), n.c_str());
            prompt = true;
            const std::string v = assigned(0, ("blank prompt" + def).c_str(),
                                           ("Missing \"=\" in prompt clause of %s " + std::string(kind) +
                                            " parameter definition").c_str(), n);
            // A prompt may be any text, quoted or a plain word, so only punctuation is refused. A
            // label must be a symbol.
            if (punct_) error(RP_NO, ("prompt must be a valid string" + def).c_str(), n.c_str());
            if (v.size() > CL_SHORT_LENGTH) error(RP_NO, ("prompt too long" + def).c_str(), n.c_str());
            copy_field(p.cl_prompt, sizeof p.cl_prompt, v);
            get_token();
        } else if (is("VALUE")) {
            if (value) error(RP_CONFLICT, "more than one value clause%s", suffix.c_str());
            value = true;
            // value_clause leaves the token after the clause current, so no get_token follows here
            // as it does in the other branches.
            value_clause(p.cl_value, suffix);
        } else {
            return;
        }
    }
}

void Compiler::qualifier(int32_t header, const std::string &owner, bool verb) {
    const char *kind = verb ? "verb" : "syntax";
    get_token();
    if (token_.empty() && !punct_)
        error(RP_EOF, "qualifier name must not be blank in %s %s definition", shown(owner).c_str(), kind);
    if (!symbol_)
        error(RP_NO, verb ? "qualifier name %smust be a valid symbol in %s verb definition"
                          : "qualifier name %s must be a valid symbol in %s syntax definition",
              shown(token_).c_str(), shown(owner).c_str());
    check_length("qualifier", token_);
    const int32_t qn = new_type(token_);
    // The count in the header must grow with each entry, since sort_type takes the length of the
    // list from it.
    ++m_->type_def[header - 1].cl_value.cl_count;
    cl_type_info &q = m_->type_def[qn - 1];
    // Qualifiers can be negated unless NONNEGATABLE says otherwise. CL_QUALIFIER is also how
    // qualifier_clause tells a qualifier from a keyword.
    q.cl_flags = q.cl_value.cl_flags = CL_QUALIFIER | CL_NEGATABLE;
    bool label = false, desc = false, syntax = false, value = false;
    const std::string n = shown(q.cl_name);
    // Refers to the shared entry_suffix_, which the next qualifier or keyword overwrites. It is
    // therefore good only until this method returns.
    const std::string &sfx = entry_suffix_.assign(" in ").append(n).append(" qualifier definition");
    get_token();
    for (;;) {
        if (is_punct(',')) get_token();
        if (!qualifier_clause(q, verb, label, desc, syntax, value, n, sfx)) return;
    }
}

// One clause of a qualifier or keyword: false when the token is none.  n is
// the entry's name as messages show it, sfx the messages' " in ..." tail.
bool Compiler::qualifier_clause(cl_type_info &q, bool verb, bool &label, bool &desc, bool &syntax, bool &value,
                                const std::string &n, const std::string &sfx) {
    // Keyword entries start with no flags, so the missing CL_QUALIFIER identifies them.
    const bool keyword = (q.cl_flags & CL_QUALIFIER) == 0;
    const char *owner = keyword ? " keyword definition" : " qualifier definition";
    auto text = [&](const char *head) { return std::string(head) + " in %s" + owner; };
    if (is("DEFAULT")) {
        q.cl_flags |= CL_DEFAULT;
    } else if (is("HIDDEN") && !verb) {
        q.cl_flags |= CL_HIDDEN;
    } else if (is("NEGATABLE")) {
        q.cl_flags |= CL_NEGATABLE;
    } else if (is("NONNEGATABLE")) {
        q.cl_flags &= ~static_cast<uint32_t>(CL_NEGATABLE);
    } else if (!keyword && is("BATCH")) {
        q.cl_flags |= CL_BATCH;
    } else if (keyword && is("WORLD")) {
        q.cl_flags |= CL_WORLD;
    } else if (is("DESCRIPTION") && !verb) {
        if (desc) error(RP_CONFLICT, text("More than one description clause").c_str(), n.c_str());
        desc = true;
        const std::string v = assigned(1, text("blank description value").c_str(),
                                       (std::string("Missing \"=\" in description clause of %s") + owner).c_str(), n);
        if (v.size() > CL_SHORT_LENGTH) error(RP_NO, text("description too long").c_str(), n.c_str());
        copy_field(q.cl_description, sizeof q.cl_description, v);
    } else if (is("LABEL")) {
        if (label) error(keyword ? RP_NO : RP_CONFLICT, text("More than one label clause").c_str(), n.c_str());
        label = true;
        const std::string v = assigned(0, text("blank label value").c_str(),
                                       (std::string("Missing \"=\" in label clause of %s") + owner).c_str(), n);
        if (!symbol_) error(RP_NO, text("label name must be a valid symbol").c_str(), n.c_str());
        if (v.size() > CL_SHORT_LENGTH) error(RP_NO, text("label name too long").c_str(), n.c_str());
        copy_field(q.cl_label, sizeof q.cl_label, v);
    } else if (!keyword && is("PLACEMENT")) {
        constexpr uint32_t placed = CL_LOCAL | CL_GLOBAL | CL_POSITIONAL;
        // The three placements exclude each other, and repeating one is an error as well.
        if (q.cl_flags & placed) error(RP_CONFLICT, "placement already specified for %s qualifier", n.c_str());
        const std::string v = assigned(0, text("blank placement value").c_str(),
                                       "Missing \"=\" in placement clause of %s qualifier definition", n);
        if (v == "LOCAL") q.cl_flags |= CL_LOCAL;
        else if (v == "GLOBAL") q.cl_flags |= CL_GLOBAL;
        else if (v == "POSITIONAL") q.cl_flags |= CL_POSITIONAL;
        else error(RP_NO, "unknown placement value %s in %s qualifier definition", shown(v).c_str(), n.c_str());
    } else if (is("SYNTAX")) {
        if (syntax) error(RP_CONFLICT, text("More than one syntax clause").c_str(), n.c_str());
        syntax = true;
        const std::string v = assigned(0, text("blank syntax value").c_str(),
                                       (std::string("Missing \"=\" in syntax clause of %s") + owner).c_str(), n);
        if (!symbol_) error(RP_NO, text("syntax name must be a valid symbol").c_str(), n.c_str());
        // Stores a reference and not a syntax number, so the syntax may be defined later in the
        // file. finish() turns it into the number.
        q.cl_syntax = entity(v, kSyntaxEntity, false, 0);
    } else if (is("VALUE")) {
        if (value) error(RP_CONFLICT, "more than one value clause%s", sfx.c_str());
        value = true;
        value_clause(q.cl_value, sfx);
        // Returns before the get_token below because value_clause has already moved on. Reading
        // again would lose a token.
        return true;
    } else {
        return false;
    }
    get_token();
    return true;
}

void Compiler::define_type() {
    get_token();
    if (token_.empty() && !punct_) error(RP_EOF, "type name not supplied");
    if (!symbol_) error(RP_NO, "type name %s must be a valid symbol", shown(token_).c_str());
    check_length("type", token_);
    const std::string name = token_;
    const int32_t header = new_type(name);
    m_->type_def[header - 1].cl_value.cl_type = -header;
    // Registered before the keywords are read, so a keyword's value may refer to the very type
    // being defined.
    entity(name, kTypeEntity, true, header);
    get_token();
    while (is("KEYWORD")) keyword(header, name);
    sort_type(header);
}

void Compiler::keyword(int32_t header, const std::string &type) {
    const std::string t = shown(type);
    get_token();
    if (token_.empty() && !punct_) error(RP_EOF, "keyword name must not be blank in %s type definition", t.c_str());
    if (!symbol_)
        error(RP_NO, "keyword name %smust be a valid symbol in %s type definition", shown(token_).c_str(), t.c_str());
    check_length("keyword", token_);
    const int32_t kn = new_type(token_);
    // As with qualifiers, the entry lies behind its header and the header's count has to include
    // it.
    ++m_->type_def[header - 1].cl_value.cl_count;
    cl_type_info &k = m_->type_def[kn - 1];
    bool label = false, desc = false, syntax = false, value = false;
    const std::string n = shown(k.cl_name);
    const std::string &sfx = entry_suffix_.assign(" in ").append(n).append(" keyword definition");
    get_token();
    for (;;) {
        if (is_punct(',')) get_token();
        if (!qualifier_clause(k, false, label, desc, syntax, value, n, sfx)) return;
    }
}

void Compiler::value_clause(cl_value_info &v, const std::string &suffix) {
    const char *s = suffix.c_str();
    // VALUE without a list means plain text, and a TYPE clause replaces this. The previous 0 meant
    // that no value is taken.
    v.cl_type = CL_TYPE_TEXT;
    get_token();
    // Without a parenthesis the token just read already belongs to what follows, so it is left
    // current.
    if (!is_punct('(')) return;
    bool concat = false, noconcat = false, dflt = false, type = false, required = false;
    get_token();
    for (;;) {
        // Tested at the head of the loop, so an empty list "()" is accepted and a comma before the
        // closing parenthesis does no harm.
        if (is_punct(')')) {
            get_token();
            return;
        }
        if (is("CONCATENATE") || is("NOCONCATENATE")) {
            const bool on = is("CONCATENATE");
            // The word is checked against its opposite, so the conflict is found in either order.
            // Repeating the same word is harmless.
            if (on ? noconcat : concat) error(RP_CONFLICT, "concatenate/noconcatenate conflict%s", s);
            (on ? concat : noconcat) = true;
            v.cl_flags |= on ? CL_CONCATENATE : CL_NOCONCATENATE;
        } else if (is("DEFAULT")) {
            if (dflt) error(RP_CONFLICT, "more than one default clause%s", s);
            if (required) error(RP_CONFLICT, "default/required conflict%s", s);
            dflt = true;
            const std::string d = assigned(1, "blank default value%s", "missing \"=\" in default clause%s", suffix);
            copy_field(v.cl_default, sizeof v.cl_default, d);
            v.cl_flags |= CL_DEFAULT;
        } else if (is("LIST")) {
            v.cl_flags |= CL_LIST;
        } else if (is("OPEN")) {
            v.cl_flags |= CL_OPEN;
        } else if (is("REQUIRED")) {
            required = true;
            v.cl_flags |= CL_REQUIRED;
        } else if (is("TYPE")) {
            if (type) error(RP_CONFLICT, "more than one type clause%s", s);
            type = true;
            const std::string name = assigned(0, "blank type value%s", "missing \"=\" in type clause%s", suffix);
            if (!symbol_) error(RP_NO, "type name must be a valid symbol%s", s);
            auto builtin = builtin_types().find(name);
            // Built-in names are looked up first and give a negative number. Other names give a
            // positive entity reference, resolved in finish().
            v.cl_type = builtin != builtin_types().end() ? builtin->second : entity(name, kTypeEntity, false, 0);
        } else {
            error(RP_NO, "value clause must end with \")\"%s", s);
        }
        get_token();
        if (is_punct(',')) get_token();
    }
}

void Compiler::sort_type(int32_t header) {
    // header counts from 1, so used as an index it gives the entry just behind the header, the
    // first of its list.
    cl_type_info *first = &m_->type_def[header];
    const int32_t count = m_->type_def[header - 1].cl_value.cl_count;
    // Whole entries change places. This is harmless because other entries refer to a list by its
    // header's number and not to the members. Once names are sorted, comparing neighbours is
    // enough, since the longest shared beginning is with one of them.
    std::sort(first, first + count,
              [](const cl_type_info &a, const cl_type_info &b) { return std::strcmp(a.cl_name, b.cl_name) < 0; });
    for (int32_t i = 0; i + 1 < count; ++i) {
        cl_type_info &a = first[i], &b = first[i + 1];
        const int32_t la = static_cast<int32_t>(std::strlen(a.cl_name)), lb = static_cast<int32_t>(std::strlen(b.cl_name));
        const int32_t k = std::min(la, lb);
        int32_t j = 0;
        while (j < k && a.cl_name[j] == b.cl_name[j]) ++j;
        if (j < k) {
            // The names differ at index j, so j + 1 characters tell them apart. The maximum keeps
            // the stricter neighbour: in COMPARE, COPY, CREATE the first pair demands 3 characters
            // of COPY and the second only 2, so it stays 3.
            a.cl_unique = std::max(a.cl_unique, j + 1);
            b.cl_unique = std::max(b.cl_unique, j + 1);
        } else if (la == lb) {
            error(RP_CONFLICT, "keywords/qualifiers with identical name %s not allowed.", shown(a.cl_name).c_str());
        } else {
            // One name is the beginning of the other: LOG needs all 3 of its characters, and
            // LOGFILE needs 4 to differ from it. The shorter name comes first in sorted order, so
            // a is the short one.
            a.cl_unique = std::max(a.cl_unique, k);
            b.cl_unique = std::max(b.cl_unique, k + 1);
        }
    }
}

int32_t resolved(const std::vector<Entity> &entities, int32_t ref, int kind, bool *missing, std::string *name) {
    // ref counts from 1, as entity() returned it.
    const Entity &e = entities[static_cast<size_t>(ref - 1)];
    if (e.number == 0 || e.kind != kind) {
        *missing = true;
        *name = e.name;
    }
    return e.number;
}

// Replaces entity references by table numbers and then builds the verb list. It must run once,
// after all input: resolved numbers are positive too, and a second pass would take them for
// references.
void Compiler::finish() {
    bool missing = false;
    std::string name;
    auto check = [&](const char *kind) {
        if (missing) error(RP_HOST, "%s %s was referenced but never defined", kind, shown(name).c_str());
    };
    for (int32_t i = 0; i < h().type_use; ++i) {
        cl_type_info &t = m_->type_def[i];
        // Only positive values are references. Zero means no syntax was given.
        if (t.cl_syntax > 0) t.cl_syntax = resolved(entities_, t.cl_syntax, kSyntaxEntity, &missing, &name);
        check("syntax");
        if (t.cl_value.cl_type > 0) t.cl_value.cl_type = resolved(entities_, t.cl_value.cl_type, kTypeEntity, &missing, &name);
        check("type");
    }
    for (int32_t i = 0; i < h().syntax_use; ++i) {
        for (cl_parameter_info &p : m_->syntax_def[i].cl_parameters) {
            if (p.cl_value.cl_type > 0)
                p.cl_value.cl_type = resolved(entities_, p.cl_value.cl_type, kTypeEntity, &missing, &name);
            check("type");
        }
    }
    // Made after the loops above, because its entries hold syntax numbers in cl_type that would
    // otherwise be looked up as entities.
    const int32_t verbs = new_type("$VERB");
    h().verb_base = verbs;
    m_->type_def[verbs - 1].cl_value.cl_type = -verbs;
    for (const Entity &e : entities_) {
        if (e.kind != kVerbEntity) continue;
        const int32_t k = new_type(upper(e.name));
        // For a verb this is the number of its syntax entry, not of a type.
        m_->type_def[k - 1].cl_value.cl_type = e.number;
        ++m_->type_def[verbs - 1].cl_value.cl_count;
    }
    // Gives the verbs their order and shortest abbreviations by the same rules as qualifiers.
    sort_type(verbs);
    if (cl_environment.debug >= 6) {
        std::fprintf(os_output_file(), "Disallow token table:\n");
        for (int32_t i = 1; i <= h().disallow_use; ++i) trace_node("  Token", i);
    }
}

// ---------------------------------------------------------------- disallows

void Compiler::trace_node(const char *what, int32_t n) {
    const cl_disallow_node &d = m_->disallow_def[n - 1];
    // The node's union holds a number for these two operators and a name for the others, so op
    // decides which member may be read.
    const bool counted = d.cl_op == cl_disallow_any2 || d.cl_op == cl_disallow_const;
    std::fprintf(os_output_file(), "%s #%d %s \"%s\" %d\n", what, n, op_name(d.cl_op), counted ? "" : d.un.cl_name,
                 counted ? d.un.cl_value : 0);
}

// Nodes are kept in postfix order: operands come first, then the operator that joins them. Each
// clause list starts with a CONST node that holds the number of nodes behind it.
void Compiler::append_node(int op, const std::string &name, int32_t value) {
    if (h().disallow_use >= h().disallow_size) error(RP_NO, "insufficient space in disallows table%s", dsuffix_.c_str());
    const int32_t n = ++h().disallow_use;
    cl_disallow_node &d = m_->disallow_def[n - 1];
    d.cl_op = op;
    if (op == cl_disallow_any2 || op == cl_disallow_const) d.un.cl_value = value;
    else copy_field(d.un.cl_name, sizeof d.un.cl_name, name);
    if (cl_environment.debug >= 6) trace_node("New disallow token", n);
}

void Compiler::operator_node(int op) {
    const int32_t last = h().disallow_use;
    // An operator right after a leaf is folded into it and the leaf's name is kept. "A AND B"
    // becomes LEAF A, AND B. In "A OR B AND C" the last node is already AND C, so OR is added as a
    // node of its own: LEAF A, LEAF B, AND C, OR.
    if (op != cl_disallow_any2 && last > expr_start_ && m_->disallow_def[last - 1].cl_op == cl_disallow_leaf) {
        m_->disallow_def[last - 1].cl_op = op;
        if (cl_environment.debug >= 6) trace_node("Overload disallow token", last);
        return;
    }
    append_node(op, "", 0);
}

void Compiler::disallow(cl_syntax_info &s, const std::string &suffix) {
    dsuffix_ = suffix;
    const bool first = s.cl_disallow == 0;
    if (first) {
        // The count is not known yet, so the node is written with 0 and filled in at the end of
        // this method.
        append_node(cl_disallow_const, "", 0);
        s.cl_disallow = h().disallow_use;
    }
    expr_start_ = s.cl_disallow;
    get_token();
    expression(0);
    // A further DISALLOW clause of the same definition adds to the same run of nodes and is joined
    // by OR. The run has no gaps, as no other definition is compiled in between.
    if (!first) operator_node(cl_disallow_or);
    // The nodes behind the CONST node, counted anew after each clause. DISALLOW A gives 1, and a
    // following DISALLOW B gives 2, for LEAF A and OR B.
    m_->disallow_def[s.cl_disallow - 1].un.cl_value = h().disallow_use - s.cl_disallow;
}

// OR binds loosest: it joins relations, which join factors by AND. Operators of the same rank are
// applied from left to right. Each of these methods starts on its first token and ends on the
// token after its text.
void Compiler::expression(int depth) {
    relation(depth);
    while (is("OR")) {
        get_token();
        relation(depth);
        operator_node(cl_disallow_or);
    }
}

void Compiler::relation(int depth) {
    factor(depth);
    while (is("AND")) {
        get_token();
        factor(depth);
        operator_node(cl_disallow_and);
    }
}

void Compiler::factor(int depth) {
    const char *s = dsuffix_.c_str();
    // Both ways of nesting, parentheses and NOT, come back through here, so this one test covers
    // them.
    if (depth > kDisallowDepth) error(RP_NO, "disallow clause nested too deeply%s", s);
    if (is_punct('(')) {
        get_token();
        expression(depth + 1);
        if (!is_punct(')')) error(RP_NO, "Missing right parenthesis in disallow clause%s", s);
        get_token();
    } else if (is("ANY2")) {
        get_token();
        if (!is_punct('(')) error(RP_NO, "Missing left parenthesis in disallow any2 clause%s", s);
        get_token();
        int32_t terms = 1;
        // ANY2 takes only names, not expressions, so each item adds exactly one leaf.
        term();
        while (is_punct(',')) {
            get_token();
            term();
            ++terms;
        }
        if (!is_punct(')')) error(RP_NO, "Missing right parenthesis in disallow any2 clause%s", s);
        get_token();
        // The operator follows its leaves and tells how many belong to it: ANY2(A, B, C) gives
        // three leaves and then ANY2 with 3.
        append_node(cl_disallow_any2, "", terms);
    } else if (is("NEG")) {
        get_token();
        // NEG applies to a single name, so the node before the operator is a leaf and is turned
        // into NEG with that name.
        term();
        operator_node(cl_disallow_neg);
    } else if (is("NOT")) {
        get_token();
        // NOT takes just the next factor: NOT A AND B means (NOT A) AND B. A chain of NOTs uses up
        // depth like parentheses do.
        factor(depth + 1);
        operator_node(cl_disallow_not);
    } else {
        term();
    }
}

void Compiler::term() {
    const char *s = dsuffix_.c_str();
    if (token_.empty() && !punct_) error(RP_EOF, "disallow clause not supplied%s", s);
    if (!symbol_) error(RP_NO, "disallow value %s must be a valid symbol%s", shown(token_).c_str(), s);
    if (token_.size() > CL_SHORT_LENGTH) error(RP_NO, "disallow value %s is too long%s", shown(token_).c_str(), s);
    std::string name = token_;
    get_token();
    // Outside path tokens a '.' is punctuation, so A.B arrives as three tokens and is put together
    // again here. Blanks around the dot are therefore accepted.
    while (is_punct('.')) {
        get_token();
        if (token_.empty() && !punct_) error(RP_EOF, "disallow clause for is incomplete%s", s);
        if (!symbol_) error(RP_NO, "disallow value %s must be a valid symbol%s", shown(token_).c_str(), s);
        // The 1 is for the dot. The joined name is tested here because the length test above saw
        // only its first part.
        if (name.size() + 1 + token_.size() > CL_SHORT_LENGTH)
            error(RP_NO, "disallow value %s.%s is too long -- shorten%s", shown(name).c_str(), shown(token_).c_str(), s);
        name += "." + token_;
        get_token();
    }
    append_node(cl_disallow_leaf, name, 0);
}

bool Compiler::run(const vstring &file) {
    std::string name(file.body, static_cast<size_t>(std::max(0, file.length)));
    // The dot is looked for from the last component on, so one in a directory name does not count:
    // dir.d/show becomes dir.d/show.cld.
    if (name.find('.', last_component(name)) == std::string::npos) name += ".cld";
    vstring open_name{};
    initstring(&open_name, name.data(), static_cast<int32_t>(name.size()));
    FILE *f = nullptr;
    int32_t e1 = 0, e2 = 0;
    // The open call gets a copy, so open_name remains as it is for the file name in messages.
    vstring probe = open_name;
    if (os_open_file(&f, &probe, read_only, 0, &e1, &e2) != 1 || f == nullptr) {
        // Set directly and not through error(): no file is on the stack yet and the try block has
        // not begun.
        set_reply(RP_FOPN, "cannot open command definition file", e1, e2);
        return false;
    }
    fs_.files[0] = f;
    fs_.index = 1;
    fs_.names[0] = open_name;
    fs_.report = true;
    fs_.trim = FILE_STACK_TRIM_TRAILING | FILE_STACK_TRIM_EMPTY;
    fs_.maxind = INDIRECT_FILE_STACK_DEPTH;
    // Must come before the first get_char, which reads the first line and may already run an
    // %IFDEF on these names.
    for (const char *s : {"__UNIX", "__LITTLE_ENDIAN", "__LINUX__"}) symbols_.insert(s);
    try {
        // Fills ch_, which get_token expects to find loaded. The first token then has to be
        // current before command() is called.
        get_char();
        get_token();
        while (!at_end_) command();
        finish();
    } catch (const Failed &) {
        // The reply was set by error(). Entries already written to the master tables stay there,
        // as nothing is undone here.
        return false;
    }
    return true;
}

}  // namespace

// Compiles into the global master table, which must have its tables allocated. The compiler itself
// is new for each call, so symbols and entities do not carry over from one file to the next.
bool read_command_file(const vstring &command_file_name) {
    Compiler compiler(cl_master_table);
    return compiler.run(command_file_name);
}

}  // namespace vorl::cli
