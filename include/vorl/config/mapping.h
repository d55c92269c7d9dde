/*
 * mapping.h - mapping tables: finding a table by name and applying it.
 *
 * The mapping file is read once per process at start-up; its tables are
 * read-only afterwards and shared by all threads.  Other code finds a
 * table by name and from then on works with the table's number (1 or
 * more).
 *
 * mm_read_mapping_file: reads VORL_MAPPING_FILE into map_names and the
 *   pools; true when read completely or absent, false with the failure in
 *   mm_global_reply.
 * mm_find_mapping: the number of the table so named, or -1 when there is
 *   no such table (and for a name the symbol table refuses).
 * mmc_apply_mapping: applies table `mapping` to instring, writes the
 *   result to outstring and the result flags to flags (on entry flags
 *   holds the caller's input flags).  context (the submission context)
 *   may be null.  A table number below 1 copies the input to the output
 *   and leaves the flag set empty.
 */
#ifndef VORL_CONFIG_MAPPING_H
#define VORL_CONFIG_MAPPING_H

#include "vorl/base.h"
#include "vorl/util/types.h"

struct mm_context;

VORL_BEGIN_DECLS

VORL_API boolean mm_read_mapping_file(void);
VORL_API int32_t mm_find_mapping(const vstring *mapping_name);
VORL_API void mmc_apply_mapping(struct mm_context *context, const vstring *instring, int32_t mapping,
                                vstring *outstring, charset *flags);
/* mmc_apply_mapping on the default submission context. */
VORL_API void mm_apply_mapping(const vstring *instring, int32_t mapping, vstring *outstring, charset *flags);
/* Finds the table by name and applies it with no context on a copy of
 * orig_flags; true when the result flags hold Y, y, T or t; false when
 * there is no such table. */
VORL_API boolean mm_find_and_apply_mapping(const vstring *mapping_name, const vstring *instring,
                                           vstring *outstring, const charset *orig_flags);
/* The verdict of an access mapping's result flags: -1 refused, 0
 * accepted, 1 accepted with a referral address (now in argument), 2 the
 * same with S, 3 accepted with K while cookie is false.  global_flags bit
 * 1 compares list entries as plain strings, bit 2 drops subaddresses. */
VORL_API int mm_access_check_flags(int global_flags, const charset *flags, vstring *argument,
                                   const vstring *check_string, vstring *extra, boolean default_,
                                   boolean cookie, boolean debug);

VORL_END_DECLS

#endif
