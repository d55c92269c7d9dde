// dequeue_lines.cc - the line readers of an open message file.
//
// A mapped file is read in place: quc_next_line finds the next LF from the
// read point and hands out a pointer into the mapping with the length of
// the line less its LF and one CR before it; a last line without LF is not
// a line.  A stream file is read a line at a time into the context's line
// buffer, its CR kept; an over-long line comes in pieces.  The readers
// into counted strings copy from either: from a mapping at most their
// capacity (the rest of the line is skipped), from a stream pieces of at
// most their capacity less one, one trailing CR dropped; except that the
// reader into a vstring (the recipient and record lines) reads a stream
// line whole and keeps its first 252 characters as the mapped reader does,
// so that a line of exactly 252 characters (the writer cuts the original
// address line to that) is not split into a second, bogus line.  The
// envelope is read the same way (read_envelope_line), so that the tail of
// an over-long envelope line never becomes an envelope line or the first
// recipient of its own.  Nothing reads
// outside the mapping: every look stops at qu_file_length.
//
// Interface (vorl/queue/dequeue.h): qu_nextchar, quc_next_line,
// quc_read_line, quc_bigread_line, quc_hugeread_line;
// (queue/dequeue_internal.h): read_envelope_line.  Diagnostics: none.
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

}  // namespace

bool read_envelope_line(qu_context *c, bigvstring *line) {
    if (c == nullptr || line == nullptr) return false;
    if (c->qu_file_type == QU_FILE_STREAM) return read_whole_stream_line(c->qu_msgfile, line);
    da_flags flags = 0;
    return quc_bigread_line(c, line, &flags) != FALSE;
}

namespace {

template <sized_string S>
bool read_line_into(qu_context *c, S *line, da_flags *flags) {
    if (flags != nullptr) *flags = 0;
    if (c == nullptr || line == nullptr) return false;
    if (c->qu_file_type == QU_FILE_STREAM && capacity_of<S> == VSTRING_CAPACITY)
        return read_whole_stream_line(c->qu_msgfile, line);
    if (c->qu_file_type == QU_FILE_STREAM) {
        if (!cs_read(c->qu_msgfile, line, 0)) return false;
        if (line->length > 0 && line->body[line->length - 1] == '\r') --line->length;
        return true;
    }
    char *text = nullptr;
    int32_t length = 0;
    da_flags ignored = 0;
    if (!mapped(c) || quc_next_line(c, &text, &length, &ignored) != 9) return false;
    cs_set_bytes(line, text, length);
    return true;
}

}  // namespace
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
    return read_line_into(c, line, flags) ? TRUE : FALSE;
}

boolean quc_bigread_line(qu_context *c, bigvstring *line, da_flags *flags) {
    return read_line_into(c, line, flags) ? TRUE : FALSE;
}

boolean quc_hugeread_line(qu_context *c, hugevstring *line, da_flags *flags) {
    return read_line_into(c, line, flags) ? TRUE : FALSE;
}

}  // extern "C"
