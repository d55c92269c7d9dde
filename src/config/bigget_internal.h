// bigget_internal.h - the item reader behind mm_bigget_string and
// mmc_bigget_url_string.
//
// One scanner serves both; they differ only in where a continuation line
// comes from: the alias file's stack of files, or an open URL context.
#ifndef VORL_CONFIG_BIGGET_INTERNAL_H
#define VORL_CONFIG_BIGGET_INTERNAL_H

#include "vorl/util/types.h"

namespace vorl::config {

// A source of continuation lines: read puts the next line into line and
// returns true, or false at the end of the source (or on a failure that
// ends the item).
struct bigget_line_source {
    bool (*read)(void *owner, bigvstring *line);
    void *owner;
};

// mm_bigget_string (vorl/config/pool.h) with its continuation lines taken
// from source.
boolean bigget_item(bigget_line_source source, boolean cont, vstring *s, char c, bigvstring *line,
                    int32_t *lineptr, boolean blank_ignore);

}  // namespace vorl::config

#endif
