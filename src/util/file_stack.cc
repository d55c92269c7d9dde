// file_stack.cc - the line reader of configuration files and its include stack.
//
// Hands out one logical line at a time from a stack of open files: the
// top file and up to four nested include files.  On the way each physical
// line loses one trailing carriage return, has its tailor references
// expanded (so a reference may form a comment or an include line), is
// counted in the line count of its file, may lose its trailing blanks and
// tabs, and is then dropped (empty under trim bit 2, comment, ";;" comment),
// followed (an include line "<file" or "@file") or returned.
//
// Interface: read_file_stack, bigread_file_stack (config_text.h; one
// template for both widths) and close_file_stack.  The record's arrays are
// 0-based: depth n lives at index n - 1.
//
// Robustness: a physical line longer than the reader's buffer (251
// characters for a vstring, 8191 for a bigvstring) is cut there and the rest
// of that physical line is read and thrown away, so that its tail can never
// be taken for an include, a comment or an option line.  A nesting limit
// above the record's five depths acts as five, and a record whose index
// lies outside 1..5 reads as ended.  A line that starts with '<' or '@' and
// holds a further '@' is data at every depth, the include limit included.
//
// Diagnostics: none here; result -1 hands the caller the name to report.
#include <string.h>

#include <algorithm>

#include "charset.h"
#include "vorl/os/files.h"
#include "vorl/util/config_text.h"
#include "vstring_impl.h"

namespace vorl {
namespace {

// The longest line that still counts as an include or ";;" comment line in
// the long form.
constexpr int32_t short_line_limit = VSTRING_CAPACITY;

bool read_physical_line(FILE *stream, vstring *line) { return readvstring(stream, line, 0); }
bool read_physical_line(FILE *stream, bigvstring *line) { return readbigvstring(stream, line, 0); }
void pump(const vstring *in, vstring *out) { pumpvstring(in, out); }
void pump(const bigvstring *in, bigvstring *out) { pumpbigvstring(in, out); }

// Reads one physical line, cut at the buffer: when the line filled the
// buffer, the rest of the physical line up to its line feed is discarded.
template <sized_string S>
bool read_cut_line(FILE *stream, S *line) {
    if (!read_physical_line(stream, line)) return false;
    if (line->length < capacity_of<S> - 1) return true;  // ended by a line feed or end of file
    int c;
    while ((c = getc(stream)) != EOF && c != '\n') {
    }
    return true;
}

FILE *current_stream(const indirect_file_stack *fs) {
    if (fs->index == 1 && fs->first_ptr != nullptr) return *fs->first_ptr;
    return fs->files[fs->index - 1];
}

void close_depth(indirect_file_stack *fs, int32_t depth) {
    FILE *&slot = fs->files[depth - 1];
    if (slot != nullptr) os_close_file(slot);
    slot = nullptr;
}

template <sized_string S>
void set_line(S *line, const vstring &text) {
    line->length = 0;
    cs_append(line, &text);
}

void remove_trailing_blanks(char *body, int32_t *length) {
    while (*length > 0 && (body[*length - 1] == ' ' || body[*length - 1] == '\t')) --*length;
}

// The outcome of looking at one expanded line.
enum class Verdict { drop, data, include };

template <sized_string S>
Verdict classify(const indirect_file_stack *fs, const charset *comment_chars, const S &line) {
    const int32_t n = line.length;
    if (n == 0) return (fs->trim & FILE_STACK_TRIM_EMPTY) ? Verdict::drop : Verdict::data;
    if (charset_has(comment_chars, static_cast<unsigned char>(line.body[0]))) return Verdict::drop;
    const bool short_line = n <= short_line_limit;
    if ((fs->flags & FILE_STACK_SEMICOLONS) && n >= 2 && short_line && line.body[0] == ';' &&
        line.body[1] == ';')
        return Verdict::drop;
    if ((fs->flags & FILE_STACK_NO_INCLUDES) || n < 2 || !short_line) return Verdict::data;
    if (line.body[0] != '<' && line.body[0] != '@') return Verdict::data;
    // An address in angle brackets at the start of an alias line is data.
    if (memchr(line.body + 1, '@', static_cast<size_t>(n - 1)) != nullptr) return Verdict::data;
    return Verdict::include;
}

// Follows an include line.  Returns 0 to read on, else the result to hand
// out.
template <sized_string S>
int32_t follow_include(indirect_file_stack *fs, S *line, int32_t *errno1, int32_t *errno2) {
    const int32_t limit = std::min<int32_t>(fs->maxind, INDIRECT_FILE_STACK_DEPTH);
    if (fs->index >= limit) {
        if (!fs->report) return 0;
        set_line(line, fs->names[fs->index - 1]);
        return -1;
    }
    vstring &name = fs->names[fs->index];
    initstring(&name, line->body + 1, line->length - 1);
    vstring open_name = name;  // the opener may translate its argument in place
    FILE *stream = nullptr;
    int32_t e1 = 0, e2 = 0;
    const int32_t mode = (fs->flags & FILE_STACK_READCONFIG) ? readconfig : read_only;
    const int32_t opened = os_open_file(&stream, &open_name, mode, 0, &e1, &e2);
    if (errno1 != nullptr) *errno1 = e1;
    if (errno2 != nullptr) *errno2 = e2;
    if (opened != 1 || stream == nullptr) {
        fs->files[fs->index] = nullptr;
        if (!fs->report) return 0;
        set_line(line, name);
        return -1;
    }
    fs->files[fs->index] = stream;
    fs->line_count[fs->index] = 0;
    ++fs->index;
    if (!fs->report_names) return 0;
    line->length = 0;
    return 2;
}

template <sized_string S>
int32_t read_stack(indirect_file_stack *fs, const charset *comment_chars, S *line, int32_t *errno1,
                   int32_t *errno2) {
    if (fs == nullptr || line == nullptr) return 0;
    for (;;) {
        if (fs->index < 1 || fs->index > INDIRECT_FILE_STACK_DEPTH) return 0;
        if (!read_cut_line(current_stream(fs), line)) {
            if (fs->index == 1) return 0;
            close_depth(fs, fs->index);
            --fs->index;
            continue;
        }
        if (line->length > 0 && line->body[line->length - 1] == '\r') --line->length;
        pump(line, line);
        ++fs->line_count[fs->index - 1];
        if (fs->trim & FILE_STACK_TRIM_TRAILING) remove_trailing_blanks(line->body, &line->length);
        switch (classify(fs, comment_chars, *line)) {
        case Verdict::drop:
            continue;
        case Verdict::data:
            line->body[line->length] = '\0';
            return 1;
        case Verdict::include:
            if (int32_t result = follow_include(fs, line, errno1, errno2); result != 0) return result;
            continue;
        }
    }
}

}  // namespace
}  // namespace vorl

int32_t read_file_stack(indirect_file_stack *file_stack, const charset *comment_chars, vstring *line,
                        int32_t *errno1, int32_t *errno2) {
    return vorl::read_stack(file_stack, comment_chars, line, errno1, errno2);
}

int32_t bigread_file_stack(indirect_file_stack *file_stack, const charset *comment_chars,
                           bigvstring *line, int32_t *errno1, int32_t *errno2) {
    return vorl::read_stack(file_stack, comment_chars, line, errno1, errno2);
}

void close_file_stack(indirect_file_stack *file_stack) {
    if (file_stack == nullptr) return;
    const int32_t top = std::min<int32_t>(file_stack->index, INDIRECT_FILE_STACK_DEPTH);
    for (int32_t depth = top; depth >= 2; --depth) vorl::close_depth(file_stack, depth);
    if (top >= 1 && file_stack->first_ptr == nullptr) vorl::close_depth(file_stack, 1);
    file_stack->index = 0;
}
