// rewrite_internal.h - the working records of the destination header
// rewriter, shared by the header walk (mm_rewrite_header.cc) and the
// encoded-word conversion (mm_rewrite_words.cc).
#ifndef VORL_ENQUEUE_REWRITE_INTERNAL_H
#define VORL_ENQUEUE_REWRITE_INTERNAL_H

#include <cstdint>
#include <string>

#include "vorl/enqueue/context.h"
#include "vorl/header/model.h"
#include "vorl/util/encodings.h"
#include "vorl/util/types.h"

// "No output encoding chosen" of old_encoding and new_encoding.
#define MM_NO_ENCODING 255

typedef enum mm_replace_locations { inprimary = 0, insecondary = 1 } mm_replace_locations;

// The walk over one type's line list and the replacement text of the
// line being converted.  The replacement is collected as one text and
// laid out into replace_ltext and 8192-byte overflow nodes when it is
// stored; replace_location says whether it has passed the first node.
struct mm_rewrite_context_type {
    he_line_buffer **first_ptr;   // the header
    he_line_buffer *last_line;    // last line kept in the type's rebuilt list
    he_line_buffer *current_line;
    he_line_types current_item;
    mm_replace_locations replace_location;
    bool replacing;               // a replacement is under way
    std::string replace_ltext;    // the replacement text
    bigvstringl *replace_lover_first, *replace_lover_last;
    int32_t old_encoding, new_encoding;  // content_encodings; MM_NO_ENCODING not chosen
    vstring new_charset_name;
    vstring new_language_name;
    bigvstring bigtmpv2;          // decoded bytes of a word
    bool word_written;            // an encoded word was appended during re-encoding
};

// The per-call state of the rewriter around its context.
struct mm_rewrite_state {
    struct mm_context *context;
    mm_rewrite_context_type rc;
    he_rewrite_codes current_rewrite;
    int32_t state;                // the encoded-word recogniser, 0 to 6
    size_t current_position;      // 0-based position in the line's text being fed
    size_t saved_position;        // where the "=" that may begin a word lies
    bool saved_in_replacement;    // ... in the replacement (else in the input)
    int32_t old_charset_index, new_charset_index;
    bigvstring bigtmpv1;          // the encoded text, then the converted text
    vstring probe_base;
    vstring old_charset_name;     // at most 32 characters
};

namespace vorl::enqueue {

// Converts the encoded words of one line that the "charset-conversion"
// mapping names; the line's value and overflow chain are replaced only
// when some word was converted.
void convert_line_words(mm_rewrite_state *s, he_line_buffer *line);

}  // namespace vorl::enqueue

#endif
