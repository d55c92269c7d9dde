// da_walk_internal.h - what the walk's modules share: the reading core,
// header analysis, cells kept per walk, and small text helpers.
#ifndef VORL_MIME_DA_WALK_INTERNAL_H
#define VORL_MIME_DA_WALK_INTERNAL_H

#include <string_view>

#include "vorl/mime/walk.h"

namespace vorl::mime {

inline constexpr rp_replyval rp_ok = 9;
inline constexpr rp_replyval rp_eof = 139;
inline constexpr rp_replyval rp_bad = 201;

inline bool bad(rp_replyval s) { return s >= 128; }

// Cells through the walk's own short free list, then the shared cache.
da_pending_lines *take_cell(da_context *ctx);
void give_cell(da_context *ctx, da_pending_lines *cell);
// Pending lists of a level (first in pending, last in pending_last).
void push_back_cell(da_level *level, da_pending_lines *cell);
void push_front_cell(da_level *level, da_pending_lines *cell);
da_pending_lines *pop_cell(da_level *level);
// A cell holding a copy of text, status 9.
da_pending_lines *text_cell(da_context *ctx, const char *text, int32_t length, da_flags flags);

// Headers owned by levels and saved-header cells (da_walk.cc).
he_line_buffer **new_header();
void free_header(he_line_buffer **header);
void push_saved_header(da_context *ctx, he_line_buffer **header);
he_line_buffer **pop_saved_header(da_context *ctx);

// Reading (da_rtxt.cc).
// Delivers a cell into line/flags and gives it back; a failure restores
// the owed da_up calls parked in it.
rp_replyval deliver_cell(da_context *ctx, da_pending_lines *cell, bigvstring *line, da_flags *flags);
// The end of a part at a level's rule: one more da_up owed; 139.
rp_replyval end_part(da_context *ctx, bool closing);
rp_replyval rtxt_internal(da_context *ctx, bigvstring *line, da_flags *flags, void *rctx,
                          he_read_line_routine reader);
// After a line that no break follows: true when the part ends there (its
// last line has no line end), false when more of the line follows.  The
// line read to tell is put back in front of the bottom level's lines.
bool part_ends_next(da_context *ctx, void *rctx, he_read_line_routine reader);
// Prepares a container's decoder when its encoding needs one.
void prepare_decoder(da_level *level);

// Header analysis (da_analyze.cc).
rp_replyval get_header(da_context *ctx, bool skip_blanks, bool stop_on_bogon, void *rctx,
                       he_read_line_routine reader);
da_part analyze_header(da_context *ctx, bool message, bool remove);
void replace_header_line(he_line_buffer **header, he_line_types type, std::string_view value);
bool is_content_header_type(he_line_types type);
// Moves every line of the types moved() selects from one header to
// another, replacing the other's lines of those types.
void move_header_lines(he_line_buffer **from, he_line_buffer **to, bool (*moved)(he_line_types));

// Text helpers.
inline std::string_view view(const vstring &v) { return {v.body, static_cast<size_t>(v.length)}; }
inline std::string_view view(const bigvstring &v) {
    return {v.body, static_cast<size_t>(v.length)};
}
bool equal_nocase(std::string_view a, std::string_view b);
void set_vstring(vstring *v, std::string_view text);
void set_bigvstring(bigvstring *v, std::string_view text);
void debug_line(const da_context *ctx, const char *text);

// Structures of the MIME multiparts whose boundaries end parts.
inline bool is_mime_multipart(int s) {
    return (s >= da_multipart_mixed_front && s <= da_multipart_appledouble_middle) ||
           (s >= da_multipart_header_set_front && s <= da_multipart_unknown_middle);
}
inline bool is_plain_encoding(int e) {
    return e == content_encoding_none || e == content_encoding_8bit ||
           e == content_encoding_7bit || e == content_encoding_binary;
}

// Frees every cached line cell (da_flush_lookaside_caches).
void flush_pending_lines_cache();

}  // namespace vorl::mime

#endif
