// bigget_internal.h - the item reader behind mm_bigget_string and
// mmc_bigget_url_string.
//
// One scanner serves both; they differ only in where a continuation line
// comes from: the alias file's stack of files, or an open URL context.
#ifndef VORL_CONFIG_BIGGET_INTERNAL_H
#define VORL_CONFIG_BIGGET_INTERNAL_H

#include "vorl/util/config_text.h"
#include "vorl/util/types.h"

namespace vorl::config {

// A source of continuation lines: read puts the next line into line and
// returns 1, or 0 at the end of the source, or -1 for an include line it
// could not follow (the name in line, the opener's values in errno1 and
// errno2); anything else ends the item too.
struct bigget_line_source {
    int32_t (*read)(void *owner, bigvstring *line, int32_t *errno1, int32_t *errno2);
    void *owner;
};

// What the reader's result cannot tell: the item was longer than its
// string and is cut; a continuation line was an include line that could
// not be followed (include_name is the name the source handed back: the
// include file, or the file holding the line at the nesting limit; errno1
// and errno2 the opener's values).  bigget_item sets every field;
// include_name only when include_failed.
struct bigget_faults {
    bool cut;
    bool include_failed;
    vstring include_name;
    int32_t errno1;
    int32_t errno2;
};

// mm_bigget_string (vorl/config/pool.h) with its continuation lines taken
// from source, filling *faults (may be null) as well.
boolean bigget_item(bigget_line_source source, boolean cont, vstring *s, char c, bigvstring *line,
                    int32_t *lineptr, boolean blank_ignore, bigget_faults *faults = nullptr);

// The lines of a file stack; include files opened on the way are recorded
// as configuration file members.
bigget_line_source file_stack_source(indirect_file_stack *file_stack);

}  // namespace vorl::config

#endif
