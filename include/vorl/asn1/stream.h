/*
 * stream.h - BER streams: the stream record, its bindings, the flush and
 * the refill, identifiers, lengths, constructed elements, skipping and
 * copying whole elements.
 *
 * A stream is one working buffer of 65,535 octets and a binding: nowhere
 * (null output), a file, a chain of memory buffers, the body of the
 * message being enqueued (through the gateway module's write encoding) or
 * the contents of one element of another stream.  Order of use:
 * new_stream, one bind operation, reads or writes, dispose_stream.
 *
 * Writers keep the buffer at or below 65,530 octets and flush before a
 * group of octets that would pass that mark, never inside it.  Readers
 * refill when they reach the end of what is held, asking at most 32,765
 * octets of a refill.
 *
 * Constructed elements written with put_constructor_begin and
 * put_constructor_end get a one-octet definite length when their contents
 * are shorter than 128 octets and were not split by a flush, otherwise the
 * indefinite form and end-of-contents octets.
 *
 * Readers of constructed contents walk them on the stream's stack: definite
 * and indefinite lengths mixed at any depth (512 open elements at most); a
 * piece whose end would pass the end of the innermost definite element
 * around it is refused.  An end-of-contents ends only an indefinite
 * element.  Positions are 64-bit, so inputs past 2 GiB are walked
 * correctly.
 *
 * Failures: readers return false, with the value (201, 139 when a file
 * runs out) and the text in the gateway module's reply record; a failure
 * of a nested step keeps its value and appends a phrase starting "; ".
 * Misuse of a stream, memory that cannot be had and I/O errors of files
 * end the program through the module's abort routine, which unwinds to
 * the calling program's recovery point.
 *
 * These routines are the 1988 gateway module's instance of the codec
 * (reply record x400_reply, abort routine x400_abort_program, write
 * encoding x400_wencoding, vorl/x40088/module.h).
 */
#ifndef VORL_ASN1_STREAM_H
#define VORL_ASN1_STREAM_H

#include "vorl/base.h"
#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"
#include "vorl/util/stream_buffer.h"
#include "vorl/util/types.h"

/* Sizes of the working buffer and the stack, and the writers' mark. */
#define STREAM_BUFFER_MARK 65530
#define STREAM_STACK_SIZE 512
/* The 'left' of a reading entry for an indefinite length: apart from every
 * definite length, 2,147,483,647 among them. */
#define STREAM_INDEFINITE (-1)

typedef uint8_t class_range; /* 0 universal, 1 application, 2 context, 3 private */
typedef uint8_t form_range;  /* 0 primitive, 1 constructed */

/* The binding kinds: odd values are output bindings, even non-zero values
 * input bindings.  stream_in_encoded is never set. */
typedef enum stream_io {
    stream_undefined = 0,
    stream_out_file = 1,
    stream_in_file = 2,
    stream_out_buffer = 3,
    stream_in_buffer = 4,
    stream_out_encoded = 5,
    stream_in_encoded = 6,
    stream_out_stream = 7,
    stream_in_stream = 8,
    stream_out_null = 9
} stream_io;

typedef struct stream_buffer_chain {
    struct stream_buffer_chain *prev;
    struct stream_buffer_chain *next;
    stream_buffer *buffer; /* owned by the node */
} stream_buffer_chain;

/* One open constructed element: a placeholder when writing, the length
 * bookkeeping when reading. */
typedef struct stack_type {
    int32_t stack_id;
    union {
        struct {
            uint8_t element;         /* tag number (one octet), 0 when the caller wrote the identifier */
            int32_t buffer_id;       /* the stream's buffer_id at the push */
            int32_t buffer_position; /* 1-based position of the placeholder length octet */
        };
        struct {
            int32_t left;     /* definite length, or STREAM_INDEFINITE */
            int64_t position; /* absolute position of the first content octet */
            int64_t limit;    /* end of the innermost definite element at or around this one */
        };
    };
} stack_type;

typedef struct stream_type {
    int32_t buffer_position; /* next octet to read or write */
    int32_t buffer_id;       /* flushes or refills since creation */
    int64_t buffer_count;    /* octets flushed, or consumed and dropped; + buffer_position = absolute position */
    stream_buffer *buffer;
    stack_type stack[STREAM_STACK_SIZE];
    int32_t stack_index; /* entries in use; innermost is stack[stack_index - 1] */
    int32_t stack_id;    /* last identifier given to a pushed entry */
    struct stream_type *stream_next; /* disposed together with this one */
    stream_io io_type;
    union {
        struct { /* stream_out_file, stream_in_file */
            int32_t file_desp;
            int32_t file_block_length;
            uint8_t file_block[512];
            vstring file_name;
        };
        struct { /* stream_out_buffer, stream_in_buffer */
            stream_buffer_chain *buffer_first;
            stream_buffer_chain *buffer_last;
            stream_buffer_chain *buffer_next;
            int32_t buffer_read;
        };
        encdec_type encdec_data; /* stream_out_encoded */
        struct {                 /* stream_out_stream, stream_in_stream */
            struct stream_type *substream;
            int32_t subform;   /* 0 primitive, 1 constructed piece */
            int32_t substart;  /* the enclosing stream's stack_index at binding */
            int32_t sublength; /* octets left in the current primitive piece; -1 indefinite */
            int32_t subdone;   /* 0 reading, 1 the element ended cleanly, -1 it failed */
        };
    };
} stream_type;

/* Receives the octets of a copied element (get_gobble): a full chunk with
 * last false, then the rest (possibly empty) with last true. */
typedef void (*gobble_output_routine)(void *context, bigvstring *chunk, boolean last);

VORL_BEGIN_DECLS

/* ---- the stream record and its bindings ---- */

VORL_API void new_stream(stream_type *stream);
/* Finishes the binding, frees the working buffer, leaves the stream
 * unbound and disposes stream_next with ok false.  True, except for an
 * enclosed input stream disposed with ok whose element did not end
 * cleanly (a bad or truncated segment, or contents left over); the
 * source is then restored to its stack at binding. */
VORL_API boolean dispose_stream(stream_type *stream, boolean ok);

VORL_API void stream_output_null(stream_type *stream);
/* 9, or 169 when the file cannot be created (the stream stays unbound). */
VORL_API rp_replyval stream_output_file(stream_type *stream, const vstring *file_name);
VORL_API void stream_output_buffer(stream_type *stream);
VORL_API void stream_output_encoded(stream_type *stream);
VORL_API void stream_output_stream(stream_type *stream_out, stream_type *stream_in);
/* 9; 138 no such file, or an empty one (deleted); 170 cannot open or lock. */
VORL_API rp_replyval stream_input_file(stream_type *stream, const vstring *file_name);
VORL_API void stream_input_buffer(stream_type *stream, const bigvstring *start);
VORL_API boolean stream_input_stream(stream_type *stream_out, stream_type *stream_in, int32_t eid,
                                     int32_t elength);

/* The refill and the flush. */
VORL_API boolean get_stream(stream_type *stream, int32_t required);
VORL_API void put_stream(stream_type *stream, boolean last);

VORL_API boolean get_char(stream_type *stream, uint8_t *ch);
VORL_API boolean peek_char(stream_type *stream, uint8_t *ch);

/* Line writers of encoded output: the line to mmci_bigwtxt; 9. */
VORL_API rp_replyval put_stream_writeenc(void *context, const bigvstring *line, da_flags flags);
VORL_API rp_replyval dispose_stream_writeenc(void *context, const bigvstring *line, da_flags flags);

/* ---- identifiers and lengths ---- */

VORL_API boolean get_tag(stream_type *stream, class_range *id_class, form_range *form, int32_t *tag);
VORL_API boolean get_entire_tag(stream_type *stream, int32_t *value);
VORL_API boolean peek_entire_tag(stream_type *stream, int32_t *value);
VORL_API void put_tag(stream_type *stream, class_range id_class, form_range form, int32_t tag);
VORL_API boolean get_length(stream_type *stream, int32_t *length);
VORL_API boolean get_length_length(stream_type *stream, int32_t *count, int32_t *length);
VORL_API void put_length(stream_type *stream, int32_t length);
VORL_API void put_length_length(stream_type *stream, int32_t count, int32_t length);

/* ---- constructed elements, skipping and copying ---- */

VORL_API int32_t put_constructor_begin(stream_type *stream, int32_t id);
VORL_API void put_constructor_end(stream_type *stream, int32_t constructor_id);
VORL_API boolean get_gobble(stream_type *stream, int32_t eid, class_range id_class, int32_t tag,
                            void *context, gobble_output_routine output);
VORL_API void gobble_dummy_output(void *context, bigvstring *chunk, boolean last);
VORL_API void put_gobble(stream_type *stream, const bigvstring *chunk);

VORL_END_DECLS

#endif
