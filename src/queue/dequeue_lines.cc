// dequeue_lines.cc - the line readers of an open message file.
//
// A mapped file is read in place: quc_next_line finds the next LF from the
// read point and hands out a pointer into the mapping with the length of
// the line less its LF and one CR before it; a last line without LF is not
// a line.  A stream file is read a line at a time into the context's line
// buffer, its CR kept; an over-long line comes in pieces.
//
// The text readers (quc_bigread_line, quc_hugeread_line) hand a line out
// in pieces of at most their capacity less one character, from either kind
// of file: every piece but the last has flags 1 (the line goes on), the
// last flags 0, and one CR right before the LF is dropped; the pieces
// joined are the line's bytes, whatever its length.  A mapped file keeps
// its read point in the middle of the line between pieces.
//
// The reader into a vstring (the recipient and record lines) and
// read_whole_line (the envelope and recipient lines) take a line whole
// and keep its first characters up to their capacity, so that the tail of
// an over-long line never becomes a line of its own.  Nothing reads
// outside the mapping: every look stops at qu_file_length.
//
// Interface (vorl/queue/dequeue.h): qu_nextchar, quc_next_line,
// quc_read_line, quc_bigread_line, quc_hugeread_line;
// (queue/dequeue_internal.h): read_whole_line.  Diagnostics: none.
#include <string.h>

#include <algorithm>

#include "queue/dequeue_internal.h"
#include "util/vstring_impl.h"
#include "vorl/util/strings.h"

namespace vorl::queue {
namespace {

bool mapped(const qu_context *c) {
    return c->qu_file_type == QU_FILE_MAPPED && c->qu_file_start != nullptr && c->qu_char_ptr != nullptr;
}

// One whole line of a stream, of whatever length: its first characters up
// to the capacity are kept, one CR at its end dropped; false at the end of
// the file.
template <sized_string S>
bool read_whole_stream_line(FILE *stream, S *line) {
    if (stream == nullptr) return false;
    int32_t n = 0;
    bool any = false, last_cr = false;
    flockfile(stream);
    for (int ch; (ch = getc_unlocked(stream)) != EOF;) {
        any = true;
        if (ch == '\n') break;
        last_cr = ch == '\r';
        if (n <= capacity_of<S>) line->body[n++] = static_cast<char>(ch);
    }
    funlockfile(stream);
    if (!any) return false;
    if (last_cr && n <= capacity_of<S>) --n;
    line->length = std::min(n, capacity_of<S>);
    return true;
}

// The next piece of a stream's line: at most the capacity less one
// characters, flags 0 when the line ends with it (its LF and one CR
// before that dropped; also for a last line without LF), else 1; false
// at the end of the file.  A line that fills the piece exactly and then
// ends is one line, and a CR is taken as a line end only right before
// its LF, so pieces joined give the line's bytes.
template <sized_string S>
bool read_stream_piece(FILE *stream, S *line, da_flags *flags) {
    if (stream == nullptr) return false;
    constexpr int32_t most = capacity_of<S> - 1;
    int32_t n = 0;
    bool any = false, ended = false;
    flockfile(stream);
    for (int ch; n < most && (ch = getc_unlocked(stream)) != EOF;) {
        any = true;
        if (ch == '\n') {
            ended = true;
            break;
        }
        line->body[n++] = static_cast<char>(ch);
    }
    if (any && !ended) {
        const int next = getc_unlocked(stream);
        if (next == EOF || next == '\n') {
            ended = true;
        } else if (next == '\r') {
            const int after = getc_unlocked(stream);
            if (after == '\n') ended = true;
            else {
                if (after != EOF) ungetc(after, stream);
                line->body[n++] = '\r';  // a CR of the text, not of a line end
            }
        } else {
            ungetc(next, stream);
        }
    }
    funlockfile(stream);
    if (!any) return false;
    if (ended && n > 0 && n <= most && line->body[n - 1] == '\r') --n;
    line->length = n;
    *flags = ended ? 0 : DA_FLAG_NO_LINE_BREAK;
    return true;
}

// The next piece of a mapped line: the line (less its LF and one CR)
// when it fits in the capacity less one, flags 0, the read point behind
// its LF; else that many of its characters, flags 1, the read point
// behind them, in the middle of the line.  A last line without LF is not
// a line.
template <sized_string S>
bool read_mapped_piece(qu_context *c, S *line, da_flags *flags) {
    constexpr int32_t most = capacity_of<S> - 1;
    if (c->qu_position < 0 || c->qu_position >= c->qu_file_length) return false;
    const char *start = c->qu_file_start + c->qu_position;
    const size_t left = static_cast<size_t>(c->qu_file_length - c->qu_position);
    const auto *lf = static_cast<const char *>(memchr(start, '\n', left));
    if (lf == nullptr) {
        char *ignored = nullptr;
        int32_t length = 0;
        quc_next_line(c, &ignored, &length, flags);  // moves the read point to the end
        return false;
    }
    int32_t n = static_cast<int32_t>(lf - start);
    if (n > 0 && start[n - 1] == '\r') --n;
    if (n <= most) {
        char *text = nullptr;
        int32_t length = 0;
        quc_next_line(c, &text, &length, flags);
        cs_set_bytes(line, text, length);
        return true;
    }
    cs_set_bytes(line, start, most);
    c->qu_position += most;
    c->qu_char_ptr = c->qu_file_start + c->qu_position;
    *flags = DA_FLAG_NO_LINE_BREAK;
    return true;
}

// A whole line, its first characters up to the capacity kept.
template <sized_string S>
bool read_whole_line_into(qu_context *c, S *line) {
    if (c->qu_file_type == QU_FILE_STREAM) return read_whole_stream_line(c->qu_msgfile, line);
    char *text = nullptr;
    int32_t length = 0;
    da_flags ignored = 0;
    if (!mapped(c) || quc_next_line(c, &text, &length, &ignored) != 9) return false;
    cs_set_bytes(line, text, length);
    return true;
}

template <sized_string S>
bool read_piece_into(qu_context *c, S *line, da_flags *flags) {
    da_flags ignored = 0;
    if (flags == nullptr) flags = &ignored;
    *flags = 0;
    if (c == nullptr || line == nullptr) return false;
    if (c->qu_file_type == QU_FILE_STREAM) return read_stream_piece(c->qu_msgfile, line, flags);
    return mapped(c) && read_mapped_piece(c, line, flags);
}

}  // namespace

bool read_whole_line(qu_context *c, bigvstring *line) {
    return c != nullptr && line != nullptr && read_whole_line_into(c, line);
}

}  // namespace vorl::queue

using namespace vorl::queue;

extern "C" {

boolean qu_nextchar(qu_context *c) {
    if (c == nullptr) return FALSE;
    if (++c->qu_position >= c->qu_file_length) return FALSE;
    ++c->qu_char_ptr;
    return TRUE;
}

rp_replyval quc_next_line(qu_context *c, char **line, int32_t *length, da_flags *flags) {
    if (flags != nullptr) *flags = 0;
    if (c == nullptr) return 201;
    if (c->qu_file_type == QU_FILE_STREAM) {
        if (!vorl::cs_read(c->qu_msgfile, &c->qu_line_buffer, 0)) return 139;
        if (line != nullptr) *line = c->qu_line_buffer.body;
        if (length != nullptr) *length = c->qu_line_buffer.length;
        return 9;
    }
    if (c->qu_file_type != QU_FILE_MAPPED || c->qu_file_start == nullptr) return 201;
    if (c->qu_position < 0 || c->qu_position >= c->qu_file_length) return 139;
    char *start = c->qu_file_start + c->qu_position;
    const size_t left = static_cast<size_t>(c->qu_file_length - c->qu_position);
    const auto *lf = static_cast<char *>(memchr(start, '\n', left));
    if (lf == nullptr) {
        // An unfinished last line is not a line; the read point stays at
        // the end.
        c->qu_position = c->qu_file_length;
        c->qu_char_ptr = c->qu_file_start + c->qu_file_length;
        return 139;
    }
    int32_t n = static_cast<int32_t>(lf - start);
    c->qu_position += n + 1;
    c->qu_char_ptr = start + n + 1;
    if (n > 0 && start[n - 1] == '\r') --n;
    if (line != nullptr) *line = start;
    if (length != nullptr) *length = n;
    return 9;
}

boolean quc_read_line(qu_context *c, vstring *line, da_flags *flags) {
    if (flags != nullptr) *flags = 0;
    return c != nullptr && line != nullptr && read_whole_line_into(c, line) ? TRUE : FALSE;
}

boolean quc_bigread_line(qu_context *c, bigvstring *line, da_flags *flags) {
    return read_piece_into(c, line, flags) ? TRUE : FALSE;
}

boolean quc_hugeread_line(qu_context *c, hugevstring *line, da_flags *flags) {
    return read_piece_into(c, line, flags) ? TRUE : FALSE;
}

}  // extern "C"
