/*
 * bytestream.h - numbered byte-stream file channels.
 *
 * Up to 16 channels (numbers 1 to 16; 0 means no channel), each reading or
 * writing one local file through a buffer.  Line readers accept LF, CR LF
 * and a lone CR as line ends; the text writers append the channel's line
 * end.  Calls return plain integers: 1 for success, 0 for the end of the
 * file or a failure a caller can handle (the reason then goes into the
 * shared error text, fetched with bs_caterrormessage).  Faults of use (a
 * busy channel, closing a channel that is not open) and failed writes,
 * refills, closes and deletes leave through the library's fatal error
 * exit: back to the caller's latest recovery point, else the end of the
 * program.  A failed read is never taken for the end of the file.
 *
 * Only access method 0 (local files) transfers data.  Methods 1 to 4 are
 * accepted by bs_access but move nothing: the opens, searches, deletes and
 * renames answer 0 and give the reason in the error text.
 *
 * After a fatal exit at a close the channel is free and the caller's
 * number 0; after one while reading or writing the channel stays open,
 * its buffer emptied, for its owner to close.  Preparing the module anew
 * (bs_deaccess, then bs_access) leaves open channels as they are.
 *
 * bs_access (options, debug): reads ACCESS_METHOD (0 to 4, default 0),
 *   SLEEP_TIME (seconds, default 2) and REPEAT_COUNT (default 2) the first
 *   time; every call empties the error text and sets the debug switch.
 * bs_deaccess: marks the module not initialised; channels stay.
 * bs_new_channel (state): the first free channel, now in that state; 0
 *   when all 16 are in use.
 * bs_wild (channel, file_name, pattern): the next file of a wildcard
 *   search into file_name.  *channel 0 starts a search for file_name (a
 *   "*" appended when it has none); 0 and the channel freed when no file
 *   is left.  A non-empty pattern filters the paths (case ignored, "$"
 *   the quote character).
 * bs_delete (channel, file_name): deletes the file by the name as given: 1.
 * bs_rename (channel, old_name, new_name): renames (logical names
 *   resolved): 1 or 0.
 * bs_open_read, bs_open_write: a nonzero *channel must be free; 0 asks
 *   for a new channel.  A failed read open gives *channel 0.
 * bs_open_read (channel, file_name, terms, lock): opens a file for reading,
 *   with the exclusive lock when lock is nonzero, retried REPEAT_COUNT
 *   times SLEEP_TIME seconds apart while another holds it: 1 or 0.
 * bs_close_read (channel, deleteit): closes (and deletes when asked);
 *   *channel becomes 0.
 * bs_open_write (channel, file_name, terms, append): opens a file for
 *   writing (appending when append is nonzero): 1 when not appending, 0
 *   when appending (the channel is open then too); 0 with no channel
 *   assigned for an access method other than 0.
 * bs_close_write (channel): flushes and closes; *channel becomes 0.
 * bs_read (channel): refills the buffer: 1 with data, 0 at the end.
 * bs_write (channel): writes the buffer out and empties it.
 * bs_rbin (channel, out, size): up to size bytes (1 to 8192): 1, or 0
 *   at the end with nothing read.
 * bs_wbin, bs_bigwbin (channel, data): writes the bytes: their number.
 * bs_push (channel, line): one pushed-back line (at most 252 characters)
 *   returned by the next bs_rtxt or bs_bigrtxt.
 * bs_rtxt (channel, line): one line, at most 252 characters kept, the
 *   rest of the line dropped: 1, or 0 at the end.
 * bs_bigrtxt (channel, line, size, more): one line or its next piece of
 *   at most size (1 to 8192) characters; *more is 1 when characters of
 *   the line follow (a line of exactly size characters gives 0).
 * bs_rrec (channel, lower, upper, record, length): one line into
 *   record[0 .. upper - lower] (bytes beyond dropped); *length the stored
 *   count.  Does not look at the pushed-back line.
 * bs_wtxt, bs_bigwtxt (channel, line): drops a final line feed from the
 *   caller's line, writes it and the channel's line end.
 * bs_display (channel, type, subtype, parameters): "APPLICATION",
 *   "OCTET-STREAM" and an empty list.
 * bs_caterrormessage (text): appends the last error text (cut to fit).
 */
#ifndef VORL_API_BYTESTREAM_H
#define VORL_API_BYTESTREAM_H

#include <stdint.h>

#include "vorl/base.h"
#include "vorl/os/search.h"
#include "vorl/util/options.h"
#include "vorl/util/stream_buffer.h"
#include "vorl/util/types.h"

#define BS_CHANNEL_COUNT 16
#define BS_BUFFER_SIZE STREAM_BUFFER_SIZE
#define BS_READ_SIZE 8192
#define BS_WRITE_THRESHOLD 512

typedef enum bs_channel_states {
    bs_state_unused = 0,
    bs_state_wildcard = 1,
    bs_state_reading = 2,
    bs_state_writing = 3
} bs_channel_states;

typedef enum bs_term_types {
    bs_term_none = 0,
    bs_term_CRLF = 1,
    bs_term_CR = 2,
    bs_term_LF = 3
} bs_term_types;

typedef struct _REC_bs_channel_storage {
    bs_channel_states state;
    stream_buffer data_buffer;
    int32_t data_position;           /* bytes of the buffer taken (reading) */
    int64_t data_count;              /* bytes through earlier buffers */
    vstring file_name;               /* resolved name, or the search pattern */
    bs_term_types file_terms;        /* line end of the text writers */
    vstring push_line;               /* pushed-back line; length -1 for none */
    int32_t un;                      /* the open descriptor */
    os_findfile_context_s *search;   /* the walk of a wildcard channel */
} _REC_bs_channel_storage;

VORL_BEGIN_DECLS

/* The channels, element n - 1 for channel n. */
VORL_API extern _REC_bs_channel_storage bs_channel_storage[BS_CHANNEL_COUNT];

VORL_API void bs_access(const option *options, int32_t debug);
VORL_API void bs_deaccess(void);
VORL_API int32_t bs_new_channel(bs_channel_states state);
VORL_API int32_t bs_wild(int32_t *channel, vstring *file_name, const vstring *pattern);
VORL_API int32_t bs_delete(int32_t channel, const vstring *file_name);
VORL_API int32_t bs_rename(int32_t channel, const vstring *old_name, const vstring *new_name);
VORL_API int32_t bs_open_read(int32_t *channel, const vstring *file_name, bs_term_types terms,
                              int32_t lock);
VORL_API int32_t bs_close_read(int32_t *channel, int32_t deleteit);
VORL_API int32_t bs_open_write(int32_t *channel, const vstring *file_name, bs_term_types terms,
                               int32_t append);
VORL_API int32_t bs_close_write(int32_t *channel);
VORL_API int32_t bs_read(int32_t channel);
VORL_API int32_t bs_write(int32_t channel);
VORL_API int32_t bs_rbin(int32_t channel, bigvstring *out, int32_t size);
VORL_API int32_t bs_wbin(int32_t channel, const vstring *data);
VORL_API int32_t bs_bigwbin(int32_t channel, const bigvstring *data);
VORL_API int32_t bs_push(int32_t channel, const vstring *line);
VORL_API int32_t bs_rtxt(int32_t channel, vstring *line);
VORL_API int32_t bs_bigrtxt(int32_t channel, bigvstring *line, int32_t size, int32_t *more);
VORL_API int32_t bs_rrec(int32_t channel, int32_t lower, int32_t upper, char *record,
                         int32_t *length);
VORL_API int32_t bs_wtxt(int32_t channel, vstring *line);
VORL_API int32_t bs_bigwtxt(int32_t channel, bigvstring *line);
VORL_API int32_t bs_display(int32_t channel, vstring *type, vstring *subtype, option **parameters);
VORL_API int32_t bs_caterrormessage(vstring *text);

VORL_END_DECLS

#endif
