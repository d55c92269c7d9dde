// he_write_internal.h - what the modules of the header writer share: the
// engine's request, the folder, the FILL and ADD expander, emphasis and the
// PostScript drawing of output lines.
#ifndef VORL_HEADER_HE_WRITE_INTERNAL_H
#define VORL_HEADER_HE_WRITE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/header/writer.h"

namespace vorl::header {

// The longest output line, its LF included.
constexpr size_t kWriteLineMax = BIGVSTRING_CAPACITY;

// The output methods of the engine.
enum class WriteMethod { callback = 1, chain = 2, postscript = 3 };

// The six emphasis strings, in the order bold, underline, reverse.
struct EmphasisStrings {
    std::string_view on[3];
    std::string_view off[3];
};

// Everything the four entry points hand the engine.
struct WriteRequest {
    he_line_buffer **first = nullptr;
    int line_length = 80;
    int line_increment = 0;
    int label_alignment = 0;
    he_header_options *options = nullptr;
    WriteMethod method = WriteMethod::callback;
    void *hcontext1 = nullptr;
    he_write_line_routine write_line = nullptr;
    // chain output
    bigvstringl **current_first = nullptr;
    bigvstringl **current_last = nullptr;
    // decoded form
    bool decode_header = false;
    const vstring *charset_name_1 = nullptr;
    const vstring *charset_name_2 = nullptr;
    EmphasisStrings emphasis;
    // PostScript
    const double *size = nullptr;
    const double *spacing = nullptr;
    double *x = nullptr;
    double *y = nullptr;
    int page_length = 0;
};

// The engine behind the four entry points.
rp_replyval he_write_header_internal(const WriteRequest &request);

// ---- folding ----

struct FoldLayout {
    int line_length;    // the fold length (1 or more)
    int line_increment; // room growth when no break is found; below 1 hard breaks
    bool structured;    // comments, angle brackets, escapes and token breaks count
    size_t max_line;    // the longest output line without its LF
};

// The receiver of the output lines of one fold: a borrowed reference to
// any callable taking the line as two std::string_views (its lead, then its
// text) and returning bool, which must outlive the fold.  Nothing is copied
// or allocated to make one.
class FoldSink {
  public:
    template <class F>
    FoldSink(const F &f)  // NOLINT: converts from any callable
        : object_(&f), call_([](const void *o, std::string_view lead, std::string_view text) {
              return (*static_cast<const F *>(o))(lead, text);
          }) {}
    bool operator()(std::string_view lead, std::string_view text) const { return call_(object_, lead, text); }

  private:
    const void *object_;
    bool (*call_)(const void *, std::string_view, std::string_view);
};

// Folds the text given as consecutive parts behind lead (prefix, label and
// blanks of the first output line).  Every output line goes to out without
// LF, as its lead (lead itself on the first line, a blank or nothing on
// the others) and its text; out returns false to stop the line.  Nothing of the text is lost: a
// line that reaches max_line is broken there.
void he_fold_text(const std::vector<std::string_view> &parts, std::string_view lead, const FoldLayout &layout,
                  FoldSink out);

// Turns every CR, LF and NUL of p[0..n) into a blank; eight bytes a step
// where none of them is below 14.
inline void he_blank_line_ends(char *p, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    size_t i = 0;
    while (i < n) {
        if (n - i >= 8) {
            uint64_t w;
            std::memcpy(&w, p + i, sizeof w);
            if (((w - kOnes * 14) & ~w & (kOnes * 0x80)) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') p[i] = ' ';
        ++i;
    }
}

// ---- FILL and ADD texts ----

// Expands the "&/name/" and "&/name:default/" substitutions of text into
// *out; false when a substitution has neither a value nor a default.
bool he_expand_fill(const vstring &text, const he_header_options *options, he_line_buffer **header,
                    std::string *out);

// ---- emphasis ----

// How many characters the emphasis of a type can add to one output line.
size_t he_emphasis_reserve(int emphasis, const EmphasisStrings &strings);
// Writes line (no LF) wrapped by the emphasis bits into *out, LF last.
void he_emphasize(std::string_view line, bool first_of_line, int emphasis, const EmphasisStrings &strings,
                  std::string *out);

// ---- PostScript ----

// The longest output line drawn: its escaped form and the drawing
// commands around it stay within one text line.
constexpr size_t kPsLineMax = 4000;

struct PsDrawing {
    const double *size;
    const double *spacing;
    double *x;
    double *y;
    int page_length;
    int drawn = 0;
};

// The two font lines before the header.
rp_replyval he_ps_begin(const PsDrawing &ps, void *hcontext1, he_write_line_routine write);
// One output line (no LF) as drawing commands, unless the page is full.
rp_replyval he_ps_line(PsDrawing &ps, std::string_view line, void *hcontext1, he_write_line_routine write);
// The closing "pop pop".
rp_replyval he_ps_end(void *hcontext1, he_write_line_routine write);

// Hands text (at most 8192 characters) to a line writer as one bigvstring.
rp_replyval he_write_text_line(std::string_view text, void *hcontext1, he_write_line_routine write);

}  // namespace vorl::header

#endif
