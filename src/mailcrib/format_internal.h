// format_internal.h - the parser's internals shared by the format-file
// reader, the cache and the listing formatter.
#ifndef VORL_MAILCRIB_FORMAT_INTERNAL_H
#define VORL_MAILCRIB_FORMAT_INTERNAL_H

#include "vorl/mailcrib/format.h"

// Element kinds the parser itself knows: the first/last blocks.
constexpr uint8_t MAILCRIB_FORMAT_KIND_FIRST = 2;
constexpr uint8_t MAILCRIB_FORMAT_KIND_LAST = 3;

// A reader fills buffer (size bytes) with the next chunk, NUL-ended:
// nonzero while there is data.
using format_reader_fn = int (*)(void *ctx, char *buffer, int32_t size);

// Parses what the reader hands out into *e_root (null when empty): 0, 92.
int32_t format_parse_internal(MAILCRIB_format_element **e_root, format_reader_fn reader, void *reader_ctx,
                              const table_entry *table, int32_t table_size);
// Replaces every first/last keyword with a conversion text by the parsed
// text, each element carrying the block's condition; every other element
// is always shown.  *e_root may change.  0.
int32_t format_expand_blocks(MAILCRIB_format_element **e_root, const table_entry *table, int32_t table_size);

// The store's keyword table (sorted, with its end entry) and its size.
extern const table_entry mailcrib_format_table[];
extern const int32_t mailcrib_format_table_size;

#endif
