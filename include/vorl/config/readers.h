/*
 * readers.h - the configuration readers start-up runs after the option
 * file, and the channel lookup by position.
 *
 * Each reader returns true when its file was read (or, where a missing
 * file is allowed, does not exist) and false with the failure's value,
 * text and operating-system values in mm_global_reply:
 *   mm_read_config_file      VORL_CONFIG_FILE: rewrite rules, channels, hosts;
 *   mm_read_alias_file       the alias file;
 *   mm_read_security_file    the security file (doit false only clears
 *                            the list and marks it unread);
 *   mm_security_options      the security option list, the file read on
 *                            first use;
 *   mm_read_conversion_file  the conversion file, or with personal the
 *                            personal one, into the table given by its
 *                            array, size and use;
 *   mm_read_fruits_file      the fruits list; it cannot fail.
 * channel_index_to_ptr gives record channel_index (1-based, 1 to
 * channel_table_use) of channel_table.
 */
#ifndef VORL_CONFIG_READERS_H
#define VORL_CONFIG_READERS_H

#include "vorl/base.h"
#include "vorl/util/types.h"

struct mm_channel;
struct mm_conversion_type;
struct option;

VORL_BEGIN_DECLS

VORL_API boolean mm_read_config_file(void);
VORL_API boolean mm_read_alias_file(void);
VORL_API boolean mm_read_security_file(boolean doit);
/* The security option list (null when the file does not exist), the file
 * read first when it has not been; safe from several threads.  When that
 * reading fails: "Security information is invalid" on the debug output and
 * the fatal error exit; it never returns. */
VORL_API struct option *mm_security_options(void);
VORL_API boolean mm_read_conversion_file(boolean personal, struct mm_conversion_type **conversion,
                                         int32_t *conversion_size, int32_t *conversion_use);
VORL_API void mm_read_fruits_file(void);
VORL_API struct mm_channel *channel_index_to_ptr(int32_t channel_index);
/* The table position of a channel record of channel_table (the inverse
 * of channel_index_to_ptr). */
VORL_API int16_t channel_ptr_to_index(const struct mm_channel *channel);
/* Splits a configuration line: blanks compressed in place, then left the
 * first word and right the next word (rest false) or everything after the
 * first blank (rest true); a line starting with a comment character gives
 * left length -1.  Both hold at most 252 characters. */
VORL_API void mm_parse_host_line(bigvstring *line, vstring *left, vstring *right, boolean rest);

VORL_END_DECLS

#endif
