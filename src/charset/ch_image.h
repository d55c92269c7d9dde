// ch_image.h - the compiled image of the character-set database, inside the
// library: attaching (and checking) one, and writing one for the image
// writer in tools/.  The layout is described and coded in ch_image.cc.
#ifndef VORL_CHARSET_CH_IMAGE_H
#define VORL_CHARSET_CH_IMAGE_H

#include <string>

#include "vorl/charset/database.h"

namespace vorl::charset {

// Results of ch_attach_image.
enum class AttachResult { attached, refused, absent };

// Maps the image named by VORL_CHARSET_DATA (the environment only while it
// is trusted, else the tailor file, else the name itself) and checks it.
// attached: *out is a malloc'd record pointing into the mapping.  refused:
// the reply is 201 with the reason and nothing stays mapped.  absent: no
// file could be mapped; nothing changed.
AttachResult ch_attach_image(ch_master_record **out);

// Writes the image of a database loaded from table files; false with the
// reason in *error.
bool ch_write_image(const ch_master_record *m, const std::string &path, std::string *error);

}  // namespace vorl::charset

#endif
