// mime_parameters.h - the parser and writer shared by Content-Type and
// Content-Disposition values.
//
// Both fields are a word (Content-Type: a type and a subtype after "/"),
// then parameters "; name=value".  The two grammars differ only in the
// subtype and in which specials outside quotes are kept; Grammar says
// which.  parse_mime_value adds the parameters at the head of *list (see
// mime_values.h); write_mime_value writes a value back.
#ifndef VORL_UTIL_MIME_PARAMETERS_H
#define VORL_UTIL_MIME_PARAMETERS_H

#include <string_view>

#include "vorl/util/options.h"
#include "vorl/util/types.h"

namespace vorl::mime {

struct Grammar {
    bool has_subtype;            // "/" divides type and subtype (Content-Type)
    bool keeps_specials;         // , : < > @ kept in parameter values
    int32_t word_max;            // written word cut to this length
    int32_t subword_max;         // written subtype cut to this length
    std::string_view tail_name;  // the parameter written with its last 128 characters
};

inline constexpr Grammar content_type_grammar{true, true, 64, 128, "NAME"};
inline constexpr Grammar content_disposition_grammar{false, false, 64, 0, "FILENAME"};

// word and subword are emptied first; subword is unused without a subtype.
void parse_mime_value(const Grammar &g, const bigvstring *line, const bigvstringl *over,
                      vstring *word, vstring *subword, option **list);

// Shortens word and subword in place, then writes the value into line and,
// beyond 8,192 characters, a new chain in *overfirst (set without being read).
void write_mime_value(const Grammar &g, vstring *word, vstring *subword, const option *list,
                      bigvstring *line, bigvstringl **overfirst);

}  // namespace vorl::mime

#endif
