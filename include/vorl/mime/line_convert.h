/*
 * line_convert.h - the streaming converter's records and the pieces it is
 * built from: the state of one conversion (da_line_context), its output
 * levels and output stages, the choice of a part's transfer encodings, and
 * the line writers that deliver converted lines to the innermost stage.
 *
 * Output stages.  A conversion keeps a chain of da_line_service records
 * from service_first (the innermost stage) along service_next to
 * service_last, the base record, whose pending lines are the converter's
 * own output queue.  Every line the converter produces goes to
 * service_first: appended to its pending lines (da_write_line) when it is
 * of kind 0, written to its service_file as it stands when it is of kind 1
 * or 2.  A complete line is delivered with a trailing line feed and flags
 * 0; a line that no line break follows goes without one and with flags 1.
 * No delivered record is longer than 8,192 bytes: a longer text goes as
 * 8,192-byte pieces with flags 1 followed by its rest.
 *
 * Line writers (context: the da_line_context):
 *   da_convert_line_to_pending  the writer of the header writer, the
 *       encoders and the converter: one trailing line feed removed; with
 *       flags 0 a line feed is put back (an 8,192-byte line goes out with
 *       flags 1 and a line feed follows alone with flags 0); other flags
 *       deliver the line as it is; char_count grows by what was delivered.
 *   da_decode_to_pending_proc   a decoder's writer: the decoded line, a line
 *       feed after it when eol, flags 0 with eol and 1 without;
 *       char_count grows by the delivered length.
 *   da_detran_to_pending_proc   the same after mapping the line through
 *       charset_map (the whole mapped text is kept, however long).
 *   da_line_to_encode           char_count grows by the line's length, 2
 *       more when eol; the line is encoded with the base record's
 *       encdec_data_out (eol as given, never last) and every encoded line
 *       goes to da_convert_line_to_pending.
 *   da_line_to_entran           the same with the line mapped first, the
 *       mapped length counted.
 * A service file is not checked for write errors.
 *
 * The choice of transfer encodings (da_line_choose_encoding) decides for
 * one simple part whether its body is decoded and whether and how it is
 * encoded again, from the part's statistics, the destination's line limit
 * and 8-bit handling, the forced output encoding and the charset
 * conversion chosen for it.  Encodings that this library cannot decode
 * (BINARY-8BIT, the compressed and deflate forms, X-C-DATA, unknown ones)
 * are opaque: never decoded, re-encoded or relabelled, copied as they
 * stand with their own header lines.  A forced or described output
 * encoding whose encoder writes nothing is not used.  Text whose charset
 * conversion can produce 8-bit bytes counts as 8-bit for a 7-bit
 * destination; a description that holds only a byte count (a part read
 * as bytes) counts as none.
 *
 * Failures are reply values: 9 success; 201 a conversion service that
 * cannot be started, fails or leaves no readable result; 220 when no
 * memory could be had for the base record.
 */
#ifndef VORL_MIME_LINE_CONVERT_H
#define VORL_MIME_LINE_CONVERT_H

#include <stdio.h>

#include "vorl/charset/map.h"
#include "vorl/config/conversion_match.h"
#include "vorl/header/model.h"
#include "vorl/mime/chunk.h"
#include "vorl/mime/describe.h"
#include "vorl/mime/mode.h"
#include "vorl/mime/walk.h"
#include "vorl/util/encdec.h"
#include "vorl/util/types.h"

/* The output formats; 3 and 6 have no set-up. */
typedef enum da_format {
    da_format_mime = 0,
    da_format_rfc1154 = 1,
    da_format_mailworks = 2,
    da_format_next = 3,
    da_format_mime_header_set = 4,
    da_format_stream_decode = 5,
    da_format_stream_encode = 6
} da_format;

/* The content modes an output may use: bit value 1 shifted left by the
 * mode number. */
typedef int32_t content_modes_set;

/* The converter's states: blank states 11 to 22 are followed by the body
 * state 12 higher; a body state is 11 (copy), 15 (charset conversion) or
 * 19 (content mode), plus 2 when decoded, plus 1 when encoded. */
typedef enum da_line_state {
    da_line_starting = 0,
    da_line_down_start = 1,
    da_line_down_headers = 2,
    da_line_wrap_up = 3,
    da_line_part_up = 4,
    da_line_eof = 5,
    da_line_wrap_start = 6,
    da_line_wrap_headers = 7,
    da_line_wrap_blank = 8,
    da_line_part_start = 9,
    da_line_part_headers = 10,
    da_line_part_blank = 11,
    da_line_encode_blank = 12,
    da_line_decode_blank = 13,
    da_line_recode_blank = 14,
    da_line_tran_blank = 15,
    da_line_entran_blank = 16,
    da_line_detran_blank = 17,
    da_line_retran_blank = 18,
    da_line_mode_blank = 19,
    da_line_enmode_blank = 20,
    da_line_demode_blank = 21,
    da_line_remode_blank = 22,
    da_line_part = 23,
    da_line_encode = 24,
    da_line_decode = 25,
    da_line_recode = 26,
    da_line_tran = 27,
    da_line_entran = 28,
    da_line_detran = 29,
    da_line_retran = 30,
    da_line_mode = 31,
    da_line_enmode = 32,
    da_line_demode = 33,
    da_line_remode = 34
} da_line_state;
#define DA_LINE_STATE_COUNT 35

/* A routine of a conversion service loaded from a shared image: the part
 * file's name and length, the result file's name and length, the info
 * file's name and length, the recipients (ended by a null pointer) and
 * their number.  0 success. */
typedef int32_t (*da_user_service_routine)(const char *part_name, int32_t part_length, const char *result_name,
                                           int32_t result_length, const char *info_name, int32_t info_length,
                                           char **recipients, int32_t recipient_count);

/* The caller's mapping callback: applies the mapping named mapping_name to
 * input; true on success with the result in output. */
typedef boolean (*da_find_and_apply_routine)(const vstring *mapping_name, const vstring *input, vstring *output,
                                             const charset *result_flags);

/* One stage of the output chain. */
typedef struct da_line_service {
    struct da_line_service *service_prev;
    struct da_line_service *service_next; /* towards the base record */
    da_chunk *pending_line_first;
    da_chunk *pending_line_last;
    da_chunk *pending_line_middle; /* read position; null before reading */
    int32_t pending_line_position;
    int32_t service;              /* 0 pass-through (and the base record), 1 routine, 2 command */
    vstring service_command;
    vstring service_name;
    vstring service_input_name;   /* the result file (the base record: the one read back) */
    vstring service_output_name;  /* the file that receives the part */
    vstring service_info_name;    /* the envelope file */
    da_user_service_routine service_call;
    FILE *service_file;
    encdec_type encdec_data_out;  /* this stage's encoder */
    da_level *level;              /* the walk level of the service's part */
    /* The converter's own: the private directory holding this stage's
     * scratch files (empty when none). */
    vstring service_directory;
} da_line_service;

/* The recipients handed to a service routine: the addresses one after
 * another in info_data, each ended by a NUL byte, info_list pointing at
 * each (a null pointer after the last), info_count one more than the
 * number stored.  Addresses beyond the capacity are not stored
 * (info_dropped). */
#define DA_INFO_CAPACITY 10240
typedef struct da_info_context {
    char info_data[DA_INFO_CAPACITY];
    char *info_list[DA_INFO_CAPACITY];
    int32_t info_count;
    int32_t info_length;
    boolean info_dropped;
} da_info_context;

/* What da_mailbox_action calls for each mailbox: its context and the
 * mailbox's text. */
typedef void (*da_mailbox_action_routine)(void *dcontext1, const vstring *text);

/* One open output level. */
typedef struct da_line_level {
    struct da_line_level *prev;
    struct da_line_level *next;
    vstring boundary_marker_raw; /* without the leading "--" */
    int32_t inner_merge;         /* merged levels open inside this one */
    boolean marker;              /* writes boundary lines */
    boolean preblank;            /* an empty line after every opening boundary line */
    boolean sep1154;             /* a separating empty line is due (flat formats) */
    /* The converter's own: a part of this level has been written, and
     * the closing boundary is already out (text after the last part
     * follows it). */
    boolean parted;
    boolean closed;
} da_line_level;

/* The state of one streaming conversion, allocated by its caller. */
typedef struct da_line_context {
    da_context *context;
    da_line_service *service_first;
    da_line_service *service_last;
    da_line_level *line_level_first;
    da_line_level *line_level_last;
    da_describe *describe_list;
    da_merge *new_merge;
    he_line_buffer **pushed_header;
    da_rfc1154_part *rfc1154_list_first;
    da_rfc1154_part *rfc1154_list_last;
    vstring default_charset_name;
    vstring mode_boundary;
    vstring default_date;
    vstring envelope_from;
    int32_t default_charset_index;
    int32_t max_line_length; /* 0 none stated, negative no limit */
    int32_t line_count;
    int32_t char_count;
    int32_t outer_merge;
    int32_t down_count;
    int32_t mode_in_stream;
    int32_t mode_out_stream;
    int32_t mode_state_;
    int32_t hlinelength;
    int32_t hlineincrement;
    int32_t hlabelalignment;
    int32_t linewraplength;
    ch_map charset_map;
    encdec_type encdec_data_in;
    mode_type *mode_context;
    int32_t eightbit; /* enum da_eightbit_handling */
    boolean first_header;
    boolean formatting_pass;
    boolean inner_header_rewrite;
    boolean mode_error;
    boolean debug;
    da_line_state state;
    content_modes mode_in;
    content_modes mode_out;
    da_part inner_structured;
    da_part outer_structured;
    da_format format;
    content_encodings oencoding;
    content_modes_set omodes;
    bigvstring envelope_to_text;
    bigvstringl *envelope_to_over;
    da_find_and_apply_routine find_and_apply_address;
    vstring reason;
    /* The converter's own: the header taken from a merged level until the
     * level or part replacing it takes it over, with its walk's
     * deallocation flag. */
    he_line_buffer **stolen_header;
    boolean stolen_dealloc;
    /* The converter's own, in the flat formats: the last line delivered
     * had no line break after it. */
    boolean flat_line_open;
    /* The converter's own: decoder input a piece of a long line left for
     * the next. */
    vstring piece_carry;
} da_line_context;

/* Why an encoding was chosen; da_encoding_reason_text gives the debug
 * line of each. */
typedef enum da_encoding_reason {
    da_reason_none = 0,
    da_reason_describe_list = 1,
    da_reason_output_encoding = 2,
    da_reason_high_char_count = 3,
    da_reason_line_length = 4,
    da_reason_multiple_factors = 5,
    da_reason_output_mode = 6,
    da_reason_charset_map_8bit = 7,
    da_reason_convert_plain = 8,
    da_reason_contains_8bit = 9,
    da_reason_plain = 10
} da_encoding_reason;

/* What the choice of transfer encodings looks at. */
typedef struct da_encoding_inputs {
    content_encodings encoding;         /* the part's transfer encoding, -1 unknown */
    const da_describe *describe;        /* the part's description, null when none */
    int32_t max_line_length;            /* the destination's limit (see da_line_context) */
    int32_t eightbit;                   /* the destination's 8-bit handling */
    content_encodings oencoding;        /* forced above 2 */
    da_format format;
    boolean multipart;                  /* the part's type is multipart */
    boolean do_text;                    /* the part is text */
    boolean do_convert;                 /* a charset conversion applies */
    boolean out8bit;                    /* the conversion map can produce 8-bit bytes */
    boolean service_active;
    boolean do_mode;                    /* a content-mode conversion was chosen */
    content_modes mode_in;              /* its modes (with do_mode) */
    content_modes mode_out;
} da_encoding_inputs;

/* The decision. */
typedef struct da_encoding_choice {
    content_encodings do_decode; /* the encoding removed, 0 none */
    content_encodings do_encode; /* the encoding applied or labelled, 0 none */
    /* The part's transfer encoding as it goes out: do_encode when set (a
     * new Content-transfer-encoding line), 0 when only decoded (the lines
     * removed), else the part's own (its lines kept). */
    content_encodings label;
    boolean labelled;            /* the part's labelling changed */
    boolean opaque;              /* copied as it stands: no decoding, mapping or encoding */
    da_encoding_reason reason;   /* why do_encode was chosen */
} da_encoding_choice;

/* The caller's header rewriter: rewrites a header in place before it is
 * written; is_message when the header is that of an enclosed message. */
typedef void (*da_rewrite_header_routine)(void *rcontext, he_line_buffer **header, boolean is_message);
/* Rewinds the caller's input to the first line of the message: where it
 * stood at da_line_init (after a top-level header the caller has read). */
typedef rp_replyval (*da_reset_line_routine)(void *rcontext1);
/* The conversion-rule probe that builds a service's command (the enqueue
 * engine passes mm_pumpvstring). */
typedef mm_pump_function *da_pump_routine;

VORL_BEGIN_DECLS

/* ---- the converter ---- */

/* Prepares a conversion (the record is filled in whole; the caller sets
 * nothing before).  header_ptr, when given, is the top-level header the
 * caller has read and writes itself: the first da_line_convert then
 * returns 96 once the header is final.  describe and merge are the
 * caller's analysis of the message (da_gmessage with DA_SAVE_DESCRIBE_ALL:
 * one entry for every part and level, in walk order) with the
 * relabelling targets filled in; both stay the caller's.  max_mime_levels and
 * max_mime_parts of 0 leave the walk's own ceilings, others give their
 * magnitude.  max_length, wrap_length, eig: the destination's line limit
 * (0 none stated, negative none), paragraph margin and 8-bit handling.
 * output_format: da_format_mime, da_format_mime_header_set,
 * da_format_stream_decode, or the flat da_format_rfc1154 and
 * da_format_mailworks, which read the message twice (a counting pass,
 * then reset_line rewinds the input) and always encode in X-UUENCODE;
 * output_encoding above 2 forces that encoding where one is needed.  dbg
 * above 0 writes debug lines, the walk gets dbg - 1.  output_modes: the
 * content modes a part may be converted into (bit 1 shifted by the mode;
 * 0 none).  9; 201 for formats 3 and 6, which are not available, and a
 * flat format without reset_line; the failure of reset_line (the record
 * can still be given to da_line_end). */
VORL_API rp_replyval da_line_init(da_line_context *line_context, void *rcontext1, da_reset_line_routine reset_line,
                                  he_read_line_routine get_line, da_rewrite_header_routine rewrite_header,
                                  da_pump_routine pumpvstring, da_find_and_apply_routine find_and_apply_mapping,
                                  he_line_buffer **header_ptr, da_describe *describe, da_merge *merge,
                                  int32_t max_mime_levels, int32_t max_mime_parts, int32_t max_length,
                                  int32_t wrap_length, int32_t eig, const vstring *def_charset_name,
                                  int32_t def_charset_index, boolean ihr, int32_t message_handling,
                                  int32_t multipart_handling, int32_t brindle, int32_t interpret_encoding,
                                  int32_t suppress_cdisp, int32_t output_format, int32_t output_encoding,
                                  content_modes_set output_modes, int32_t dbg);
/* The next output line in line and *flags (0 a complete line, 1 no line
 * break follows; a line may end in one line feed): 9 with a line; 96 once,
 * first, when the caller's top-level header is final (no line); 139 at
 * the end of the message, and on every call after it; any other value of
 * 128 or more is a failure (of the reader, of a header write, or 201 for
 * a conversion service that cannot be started or fails, or for a content
 * mode whose engine failed on a part), after which every call returns
 * 139. */
VORL_API rp_replyval da_line_convert(da_line_context *line_context, void *rcontext1, he_read_line_routine get_line,
                                     da_rewrite_header_routine rewrite_header, da_pump_routine pumpvstring,
                                     bigvstring *line, da_flags *flags);
/* Releases everything the conversion holds; also after a failure or an
 * early stop.  The caller's header, descriptions and merge list stay. */
VORL_API void da_line_end(da_line_context *line_context);
/* Releases the services, the output levels and the content-mode engine
 * only. */
VORL_API void da_line_end_internal(da_line_context *line_context);
/* A header rewriter that does nothing. */
VORL_API void da_null_rewrite_header(void *rcontext, he_line_buffer **header, boolean is_message);

/* ---- choice of transfer encodings (library-internal) ---- */

/* True for the encodings whose body cannot be decoded here (see above). */
boolean da_encoding_is_opaque(content_encodings encoding);
/* Decides for one part (see above); *choice is filled in whole. */
void da_line_choose_encoding(const da_encoding_inputs *inputs, da_encoding_choice *choice);
/* The debug line format of a reason (one "%.*s" for the encoding's
 * keyword), null for da_reason_none. */
const char *da_encoding_reason_text(da_encoding_reason reason);
/* With a reason, writes its debug line with the keyword of do_encode. */
void da_line_debug_encoding(const da_encoding_choice *choice);

/* ---- output stages (library-internal) ---- */

/* A cleared base record as both service_first and service_last.  9, or
 * 220 when the heap has none. */
rp_replyval da_line_new_base_service(da_line_context *line_context);
/* From service_first on: pending lines given back, open files closed and
 * named files removed; every record but the base one freed.  The base
 * record stays, empty, as service_first and service_last. */
void da_line_release_services(da_line_context *line_context);
/* Releases the services and frees the base record; both links end null. */
void da_line_dispose_base_service(da_line_context *line_context);
/* Entering a part: every "Content-service:" line is removed from
 * *header_final; then each service the part's description names (the
 * kinds in the index of each new_service_commands cell, the names in
 * new_service_names) is started: its content lines (Content-type,
 * -transfer-encoding, -description, -language, -annotation, -comments,
 * -disposition) become the part's header (*header_final, owned by the
 * walk level), what remains is written into the current innermost stage,
 * or, when write_outer is false, held as pushed_header (for the first
 * service only); a new stage is put in front, with its private directory,
 * its info file written and its part file open.  A command service whose
 * name is not 1 to 64 of [A-Za-z0-9._+-] is not started.  9; 201 with
 * the state da_line_eof when a routine cannot be loaded, a file cannot be
 * made or a header cannot be written. */
rp_replyval da_line_new_service(da_line_context *line_context, he_line_buffer ***header_final,
                                boolean write_outer);
/* Moves every stage's pending lines (and any result it reads) one stage
 * outward, up to the base record. */
void da_line_flush_service(da_line_context *line_context);
/* Finishes the innermost service: runs it on its part file (under
 * da_service_mutex), takes its result (none written: the part file) and
 * writes the result's header to the next stage, or appends it to
 * pushed_header when no service is left and one is held (*merged true);
 * the rest of the result goes to the next stage, or stays open in the
 * base record when it is the last.  9; 201 with the state da_line_eof
 * when the service fails or its result cannot be read, its files
 * removed. */
rp_replyval da_line_dispose_service(da_line_context *line_context, da_pump_routine pumpvstring, boolean *merged);
/* The next line of the result file the base record reads: 9 with the
 * line (a piece of at most 8,190 bytes with flags 1 when the line goes
 * on, else with its line feed and flags 0); 139 at its end, the file then
 * closed and removed with its directory. */
rp_replyval da_line_read_result(da_line_context *line_context, bigvstring *line, da_flags *flags);
/* A stage emptied: pending lines given back, its file closed, its named
 * files and its directory removed. */
void da_line_remove_service_files(da_line_service *service);
/* The reader and writer over a stage's service_file (icontext: the
 * da_line_service): one line, its line feed dropped, flags 0, 9 or 139
 * at the end; the line written as it stands, 9. */
rp_replyval da_service_read_line(void *icontext, bigvstring *line, da_flags *flags);
rp_replyval da_service_write_line(void *icontext, const bigvstring *line, da_flags flags);
/* Parses the address list vs (with its overflow chain vsl) and calls
 * action_ with dcontext1_ and the text of every mailbox, group members
 * included (percenthack_: source routes in percent form; includename_:
 * with the phrase).  Text that does not parse calls nothing. */
void da_mailbox_action(const bigvstring *vs, const bigvstringl *vsl, void *dcontext1_,
                       da_mailbox_action_routine action_, boolean percenthack_, boolean includename_);
/* Adds addr to the da_info_context icontext (see above). */
void da_info_action(void *icontext, const vstring *addr);

/* ---- line writers (library-internal; see above) ---- */

rp_replyval da_convert_line_to_pending(void *line_context, const bigvstring *line, da_flags flags);
void da_decode_to_pending_proc(void *line_context, const bigvstring *line, int32_t eol);
void da_detran_to_pending_proc(void *line_context, const bigvstring *line, int32_t eol);
void da_line_to_encode(void *line_context, const bigvstring *line, int32_t eol);
void da_line_to_entran(void *line_context, const bigvstring *line, int32_t eol);
/* The line mapped through charset_map, whole: its text (valid until the
 * next mapping in this thread) and length. */
const char *da_line_map(da_line_context *line_context, const bigvstring *line, int32_t *length);

/* ---- the part-header step (library-internal) ---- */

/* Settles the simple part the walk has just entered (state 9 or 10) before
 * its first body line: relabels it from describe_list (type, subtype and
 * parameters, disposition, A1-type, A1-format, A1-function, description
 * and language lines), gives a text part without CHARSET the default
 * charset (a US-ASCII default does not mark the level labelled), builds
 * charset_map when the description asks for another charset, adds the
 * analysis' Content-MD5 when the part has none, chooses the transfer
 * encodings and prepares the decoder and the base record's encoder,
 * synthesises a file name parameter and a disposition, rewrites the
 * Content-type and Content-disposition lines when anything changed,
 * replaces a Content-MD5 that a charset conversion falsifies by a
 * Content-comments line naming it, and writes the part header to the
 * innermost stage (not in formats 1, 2 and 5).  With output modes a
 * content mode may be chosen (da_line_prepare_mode): the part is then
 * relabelled by it, a Content-MD5 is replaced by a Content-comments line
 * naming it, and the body goes through the engine (states 31 to 34); bare
 * data output of a decoded and encoded part waits with its header until
 * the engine knows the file's type (the top-level part then gives no 96
 * here).  describe_list moves on by one entry.  In formats 1 and 2 the
 * part is flat (da_line_flat_part): no part header, except at the top,
 * where the message header built from the records is written; the first
 * part of a level goes straight to its body state (9, no empty line).
 * Without a description a synthesised disposition is "attachment".  The
 * header of a merged level is taken over (da_line_take_stolen_header)
 * after the coders are prepared.
 *
 * Results: 96 when the part is the top-level one and the caller writes
 * the header itself (the state is then the part's body state, char_count
 * grew by 1); 9 with the state set to the part's blank state; a writer's
 * failure (128 or more) with the state 5; 201 with the state 5 when the
 * walk has no part entered.  With choice non-null the
 * decision on the transfer encodings is copied there. */
rp_replyval da_line_part_header(da_line_context *line_context, void *rcontext1,
                                da_rewrite_header_routine rewrite_header, da_encoding_choice *choice);

/* A header taken from a merged level (stolen_header) becomes the header
 * of the walk's bottom level: that level's content lines (every
 * Content-* line) replace the stolen header's own, the rest of the
 * level's header is freed.  Nothing when no header is held. */
void da_line_take_stolen_header(da_line_context *line_context);

/* ---- content modes (library-internal) ---- */

/* The content-mode step of a simple part (known transfer encoding, output
 * modes non-zero): sets mode_in and mode_out from the level's type and
 * the output modes (none unless allowed); when they differ and the engine
 * takes the pair, sets
 * the engine up (mode_context allocated when absent), gives it the file
 * name, type and creator, prepares the stream fields and mode_boundary,
 * relabels the level by the output mode (AppleDouble output with a fresh
 * boundary from "DA_LINE_CONVERT2") and returns true.  For AppleDouble
 * input describe_list moves past the entries of its inner parts. */
boolean da_line_prepare_mode(da_line_context *line_context, da_level *level, boolean do_text, boolean allowed);
/* One step of the body states 31 to 34: next step (-1); 96 when the
 * caller's waiting header is complete; at the part's end the state 4 and
 * -1 (or 96); a reader's or writer's failure with the state 5. */
rp_replyval da_line_mode_body(da_line_context *line_context, void *rcontext1, he_read_line_routine get_line);
/* Decoder writers feeding the engine: its output goes to da_write_mode
 * (da_line_to_enmode) or da_write_mode_pending (da_demode_to_pending_proc);
 * a failure of the engine is written to the debug output and sets
 * mode_error. */
void da_line_to_enmode(void *line_context, const bigvstring *line, int32_t eol);
void da_demode_to_pending_proc(void *line_context, const bigvstring *line, int32_t eol);
/* The engine's writers: encoded, labelling a waiting header and framing
 * AppleDouble output (da_write_mode), or delivered as lines unencoded
 * (da_write_mode_pending). */
rp_replyval da_write_mode(void *line_context, const bigvstring *output_line, int32_t out_stream, boolean out_last,
                          vstring *reason);
rp_replyval da_write_mode_pending(void *line_context, const bigvstring *output_line, int32_t out_stream,
                                  boolean out_last, vstring *reason);
/* An AppleDouble input line against mode_boundary (one line feed and
 * trailing blanks and tabs ignored): 1 the boundary, -1 the closing
 * boundary, 0 anything else, and 0 when last_read is a failure. */
int32_t da_line_check_boundary(const da_line_context *line_context, const bigvstring *line, rp_replyval last_read);

/* ---- flat RFC 1154 and MailWorks output (library-internal) ---- */

/* True for the flat formats (da_format_rfc1154, da_format_mailworks). */
boolean da_line_flat_format(const da_line_context *line_context);
/* Whether a separating empty line is due before the first part of a
 * structured level entered inside enclosing (null at the top): the
 * enclosing level's sep1154, true at the top.  An enclosed level hands it
 * to its first part (its own sep1154); the top level writes the empty
 * line after the header. */
boolean da_line_flat_level_blank(const da_line_context *line_context, const da_line_level *enclosing);
/* A simple part just settled: whether a separating empty line precedes
 * it (true at the top; else the innermost level's sep1154, which is then
 * set).  During the counting pass the part's record is appended (counts
 * at its first body line, file name, creation date, keyword from the
 * choice's label).  describe_list moves on by one entry. */
boolean da_line_flat_part(da_line_context *line_context, const da_level *level, const da_encoding_choice *choice);
/* Closes the last record: each count still positive becomes itself minus
 * the current line_count or char_count. */
void da_line_flat_close_record(da_line_context *line_context);
/* Builds the flat header from the records into header (see
 * da_line_flat.cc) and frees them; the list ends empty. */
void da_line_flat_build_header(da_line_context *line_context, he_line_buffer **header);

VORL_END_DECLS

#endif
