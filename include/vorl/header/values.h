/*
 * values.h - structured header values and whole-header operations.
 *
 * Small values from fixed vocabularies (priority, sensitivity, importance,
 * yes-or-no flags, prohibitions, auto-submission, counts, transfer
 * encodings, dates) are read from the first line of their types; a header
 * is decoded into values held in its lines (lvalu, ltime; the text emptied)
 * and encoded back into text.  Headers are copied, appended, prepended and
 * tested for fields beyond a set of types.
 *
 * Words match whole and without regard to case; -1 is "absent or not
 * recognised" throughout.
 */
#ifndef VORL_HEADER_VALUES_H
#define VORL_HEADER_VALUES_H

#include "vorl/header/model.h"
#include "vorl/util/options.h"

#define HE_VCONTAINER_HEADS 64

/* The named-field container. */
typedef struct he_vfield_record {
    struct he_vfield_record *vprev;
    struct he_vfield_record *vnext;
    struct he_vfield_record **vlink; /* a nested table of 64 list heads, or null */
    headervstring vname;
    option *vparameters;
    int32_t vvalbase;                /* the value's slice in the store */
    int32_t vvallen;
} he_vfield_record;

typedef struct he_vcontainer {
    he_vfield_record **vtop;  /* 64 list heads, or null */
    he_vfield_record *vcurrent;
    bigvstringl *vcharstoreptr;
} he_vcontainer;

VORL_BEGIN_DECLS

/* The value words. */
VORL_API extern const headervstring he_text_priority[5];      /* third-class .. urgent, 0-4 */
VORL_API extern const headervstring he_text_sensitivity[3];   /* Personal .. Company-Confidential, 1-3 */
VORL_API extern const headervstring he_text_importance[3];    /* low, normal, high */
VORL_API extern const headervstring he_text_boolean[2];       /* false, true */
VORL_API extern const headervstring he_text_prohibition[2];   /* prohibited, allowed */
VORL_API extern const headervstring he_text_autosubmitted[4]; /* Not-auto-submitted .. Auto-forwarded */
VORL_API extern const headervstring he_text_content_type[1];  /* P2 */

VORL_API int he_get_priority(he_line_buffer **header);
VORL_API int he_get_sensitivity(he_line_buffer **header);
VORL_API int he_get_prohibition(const he_line_buffer *line_ptr);
/* Add a Priority: (0-4) or Sensitivity: (1-3) line at the front; other
 * values do nothing. */
VORL_API void he_put_priority(int i, he_line_buffer **header);
VORL_API void he_put_sensitivity(int i, he_line_buffer **header);

VORL_API void he_decode_header(he_line_buffer **header);
VORL_API void he_encode_header(he_line_buffer **header);

/* A deep copy of a type list (not woven); a null source a null list. */
VORL_API void he_copy_line(he_line_buffer **dst, const he_line_buffer *src);
/* Initialises dst and copies every type list, woven type by type. */
VORL_API void he_copy_header(he_line_buffer **dst, he_line_buffer **src);
/* Move every line of src behind (append) or in front of (prepend) the
 * lines of the same type in dst, and the woven lists likewise; src ends
 * empty. */
VORL_API void he_append_header(he_line_buffer **dst, he_line_buffer **src);
VORL_API void he_prepend_header(he_line_buffer **dst, he_line_buffer **src);
/* True when a type from 0 to 504 has a line that is not excluded: the
 * two sets (charset layout: a word count, then member bits) hold types
 * 0-209 and 210-465 (as type - 210).  Empty catch-all lines do not count. */
VORL_API boolean he_header_present(he_line_buffer **header, const int32_t *exclude1_,
                                   const int32_t *exclude2_);

VORL_API void he_init_vcontainer(he_vcontainer *container);
VORL_API void he_dispose_vcontainer(he_vcontainer *container);
/* Not provided: 201 (he_read_vcontainer initialises the container first). */
VORL_API rp_replyval he_read_vcontainer(he_vcontainer *container, void *vcontext1,
                                        rp_replyval (*he_read_line)(void *, bigvstring *, da_flags *));
VORL_API rp_replyval he_write_vcontainer(he_vcontainer *container, void *vcontext1,
                                         rp_replyval (*he_write_line)(void *, const bigvstring *, da_flags));

VORL_END_DECLS

#endif
