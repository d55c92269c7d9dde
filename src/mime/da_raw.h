// da_raw.h - raw-byte input of the MIME walk (da_raw.cc).
#ifndef VORL_MIME_DA_RAW_H
#define VORL_MIME_DA_RAW_H

#include "da_walk_internal.h"

namespace vorl::mime {

// A line read ahead from raw input in mode 1 carries its line end in its
// cell's index: raw_line_mark - last_line_end.
inline constexpr int32_t raw_line_mark = -10;
// Gives the lines read ahead above the bottom level back to the raw input,
// with their line ends, before a raw part is read in pieces.
void unread_raw_lines(da_context *ctx);

// Mode 1: one line split from the raw bytes.
rp_replyval unpack_line(da_context *ctx, bigvstring *line, da_flags *flags, void *rctx,
                        he_read_line_routine reader);
// Mode 2: a piece of up to 8192 raw bytes.
rp_replyval unpack_read(da_context *ctx, bigvstring *piece, da_flags *flags, void *rctx,
                        he_read_line_routine reader);
// The MIME end rule applied to a raw piece.
rp_replyval raw_boundary_rule(da_context *ctx, da_level *level, bigvstring *piece,
                              rp_replyval status, void *rctx, he_read_line_routine reader);
// The next line of a raw leaf: pieces read and base64-encoded.
rp_replyval raw_leaf_read(da_context *ctx, da_level *bottom, bigvstring *line, da_flags *flags,
                          void *rctx, he_read_line_routine reader);
// A raw piece from the bottom level's input (da_rtxt.cc).
rp_replyval raw_parent_piece(da_context *ctx, da_level *bottom, bigvstring *piece, da_flags *flags,
                             void *rctx, he_read_line_routine reader);

}  // namespace vorl::mime

#endif
