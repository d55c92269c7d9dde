// da_piece_decode.h - decoding the pieces of long lines (da_piece_decode.cc).
#ifndef VORL_SRC_MIME_DA_PIECE_DECODE_H
#define VORL_SRC_MIME_DA_PIECE_DECODE_H

#include "vorl/util/encdec.h"
#include "vorl/util/types.h"

namespace vorl::mime {

// Decodes one input line, or one piece of a longer line when flags hold
// DA_FLAG_NO_BREAK, with rec's decoder into writeline.  carry holds the
// bytes a piece left for the next call; it starts empty with the run.
void decode_piece(bigvstring *in, da_flags flags, void *context1, encdec_decode_writer writeline,
                  encdec_type *rec, vstring *carry);

// Ends the run: what carry still holds, then the decoder's last call.
void decode_pieces_end(void *context1, encdec_decode_writer writeline, encdec_type *rec, vstring *carry);

}  // namespace vorl::mime

#endif
