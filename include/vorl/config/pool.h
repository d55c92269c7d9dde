/*
 * pool.h - the configuration string pool and the readers' shared support.
 *
 * The configuration readers keep the texts of their table entries in the
 * master record's string pool, one entry a length byte followed by that
 * many bytes, entries back to back.  An entry's index is the 1-based
 * position of its length byte (which is the 0-based offset of its first
 * text byte); the next entry's index is index + length + 1.  Index 0 is the
 * empty text; a personal pool entry's index is its position there plus
 * 10,000,000.  Each pool grows to at most 10,000,000 bytes.
 *
 * Besides the pool: the check that grows a table, the list of files read
 * (kept only while the configuration is compiled, force_config_read), the
 * position text readers append to their error texts, the parser of
 * enhanced status codes, the item reader of the alias file and the comment
 * store.  All of these run during start-up, single-threaded, except
 * mm_get_pool_string, which every thread calls afterwards.
 */
#ifndef VORL_CONFIG_POOL_H
#define VORL_CONFIG_POOL_H

#include "vorl/base.h"
#include "vorl/util/config_text.h"
#include "vorl/util/types.h"

/* Capacity limits of the files-read and comment member tables. */
#define MM_FILE_MEMBER_MAXIMUM 8192
#define MM_COMMENT_MEMBER_MAXIMUM 65000

/* An enhanced status code class.subject.detail. */
typedef struct mm_status_value {
    int32_t class_;
    int32_t subject;
    int32_t detail;
} mm_status_value;

VORL_BEGIN_DECLS

/* The files read so far, most recent first: the node's text is the file
 * name, its index field the modification time (0: the file did not exist). */
VORL_API extern vstringl *mm_file_member_list;
/* Member number of the first comment stored. */
VORL_API extern int32_t mm_comment_member_base;

/* Appends str to the main or personal pool and returns its index (plus
 * 10,000,000 for the personal pool); 0 without storing for an empty text
 * unless sequence is set (then a single length byte 0 is stored); -1 when
 * the pool cannot grow. */
VORL_API int32_t mm_put_pool_string(const vstring *str, boolean personal, boolean sequence);
/* Sets str to the entry's text; an index of 0 or less gives the empty text. */
VORL_API void mm_get_pool_string(vstring *str, int32_t pool_index);
/* True when the table (use entries of capacity *size in the malloc'd
 * *array of element_bytes each) has room for need more, growing it to
 * min(max_size, 1.5 x (old + need)) when needed; false when it cannot grow
 * (old + need above max_size, or no memory), nothing changed. */
VORL_API boolean mm_check_array_size(int32_t use, int32_t max_size, int32_t need, int32_t element_bytes,
                                     int32_t *size, void **array);

/* Records a configuration file read (only with force_config_read; an
 * empty name is ignored; a name already listed, compared without regard
 * to case, keeps its first time). */
VORL_API void mm_add_file_member(const vstring *name, int32_t file_time);
/* Moves the files-read list into the record's file_member table: 9 the
 * list was empty, 96 entries were moved, 201 the table or the pool was
 * full (text in mm_global_reply). */
VORL_API rp_replyval mm_dump_file_members(void);
/* Appends " -- line #N in file NAME" for the innermost file of the stack
 * to the text of mm_global_reply. */
VORL_API void mm_add_position(const indirect_file_stack *file_stack);

/* True and the three numbers filled when instr holds class.subject.detail
 * (class 2, 4 or 5; subject and detail 0 to 999; decimal, blanks before a
 * number skipped, the detail ended by a blank or the end); else false and
 * result unchanged. */
VORL_API boolean mm_status_string_to_value(mm_status_value *result, const vstring *instr);

/* Reads one item from line at *lineptr (1-based) up to the terminator c,
 * outside quotes, parentheses and an angle-bracket address holding an at
 * sign; with cont set a trailing backslash continues the item on the next
 * line of file_stack and " !" starts a comment.  True when a non-empty item
 * was read into s. */
VORL_API boolean mm_bigget_string(indirect_file_stack *file_stack, boolean cont, vstring *s, char c,
                                  bigvstring *line, int32_t *lineptr, boolean blank_ignore);

/* Stores a comment line when mm_environment.save_comments is set; true
 * when stored or not kept, false with 201 in mm_global_reply when full. */
VORL_API boolean mm_add_comment_store(const vstring *comment, boolean personal);

VORL_END_DECLS

#endif
