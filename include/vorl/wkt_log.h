/*
 * wkt_log.h - log output of multithreaded servers: one log per thread, a
 * shared server log, and the socket layer's message writers.
 *
 * Line flags, passed by address: 1 leaves the time stamp out, 2 the line
 * end; 0 gives a stamped, terminated line.
 *
 * Per-thread logs.  wkt_write_thread_output_init names the base of the
 * per-thread log files and plugs wkt_thread_output_file into the
 * operating-system layer as its output procedure, so that every debug line
 * of the library goes to the writing thread's own file.
 * wkt_thread_output_file gives the calling thread's stream, opened on its
 * first use as the base, "-" and a 14-character unique string, translated
 * as a logical name, created or truncated (permission 0600, close-on-exec,
 * never through a symbolic link at the last name); when that fails the
 * server log gets "Cannot create log file; discarding log" and the error,
 * and the thread writes to the null device instead ("Cannot set thread
 * log file to null" and no stream when even that fails).  The stream is
 * unbuffered and closed when the thread ends.
 *
 * wkt_write_thread_unix_init names the base too and switches Unix I/O
 * mode on: wkt_write_thread_output_file then writes each line with one
 * write to a descriptor of the thread's own, opened like the stream above
 * (failure: "Can't create log file '<name>': <error>" on the server log,
 * the line dropped), stamped "hh:mm:ss.cc: " and cut to 253 characters
 * with its line end.  Its result is that of the write; 0 when the line was
 * dropped (no base name, no file) or the local time could not be formed,
 * -1 when the clock could not be read.  Outside Unix I/O mode the line goes
 * to the operating-system layer's output stream (the thread's own while
 * the output procedure is plugged) with the layer's date and time stamp,
 * and the result is 0.
 *
 * The server log.  wkt_write_server_output_file writes one whole line to
 * the server stream under wkt_server_output_mutex and flushes it; with no
 * server stream it takes the operating-system layer's own output stream
 * (opened when needed).  wkt_write_server_output_init takes that stream
 * as the server stream and returns it; called once an output procedure is
 * plugged it takes the library's fatal error exit instead.
 * wkt_write_server_output_nil closes the server stream and forgets it,
 * in the operating-system layer as well.
 *
 * Message writers.  The message is formatted (the library's bounded
 * formatter, so only its directives) into at most 253 characters, with
 * errno saved first and restored at the end.  wkt_write_message copies it
 * into copy (a buffer of 8192 bytes, or null), writes it to the thread's
 * log, and with print_errno adds a line "    Error: " and the system's text
 * for the saved errno (or "(No formatted text for errno = N)" alone),
 * written as a line of its own and appended to copy without a separator;
 * copy never holds more than 8191 characters and its NUL.
 * wkt_write_message_cond does the same but writes to the log only when
 * write is above 0; copy is filled in any case.  wkt_write_message_simple
 * writes the formatted line only.  wkt_write_server_message writes to the
 * server log, its error line prefixed "          ERRNO Error: ".
 * wkt_write_message_hex_dump writes the stamped heading and then, per
 * piece of 16 bytes, an unstamped line: five blanks and the prefix, the
 * bytes in groups of four (a blank before each group, two upper-case hex
 * digits a byte), two blanks and the bytes as characters (below 0x20 and
 * from 0x80 up as "."); a short last piece is padded so that its
 * characters line up.  The prefix is cut so that a line fits 253
 * characters.
 *
 * Thread contexts.  A thread's context (its stream and descriptor) is
 * kept under a thread-specific key made on first use; wkt_data_set and
 * wkt_data_get store and fetch the calling thread's (0, or the error
 * number of the key layer).  At thread end wkt_data_destruct calls the
 * context's rundown, wkt_disconnect, which closes the stream and the
 * descriptor, frees the context, nulls *context and clears the key's
 * value.
 */
#ifndef VORL_WKT_LOG_H
#define VORL_WKT_LOG_H

#include <stdio.h>

#include "vorl/base.h"
#include "vorl/os/mutex.h"
#include "vorl/util/types.h"

/* Line flags. */
#define WKT_LINE_NO_STAMP 1
#define WKT_LINE_NO_END 2

/* Room of a message writer's copy buffer, its NUL included. */
#define WKT_MESSAGE_COPY_SIZE 8192

typedef struct wkt_thread_context wkt_thread_context;
typedef void (*wkt_rundown_routine)(wkt_thread_context **context);

/* One thread's log output. */
struct wkt_thread_context {
    wkt_rundown_routine rundown; /* called at thread end: wkt_disconnect */
    FILE *output_file;           /* the thread's log stream, or null */
    int32_t output_fd;           /* its descriptor in Unix I/O mode, -1 for none */
};

VORL_BEGIN_DECLS

/* Base name of the per-thread log files; empty: no per-thread logs. */
VORL_API extern vstring wkt_thread_log_file_name;
/* Per-thread logs written with descriptor writes and the layer's stamps. */
VORL_API extern boolean wkt_unixio_mode;
/* The shared server log stream, and the mutex of its lines. */
VORL_API extern FILE *wkt_server_output_file;
VORL_API extern OS_MUTEX wkt_server_output_mutex;

VORL_API void wkt_write_thread_output_init(const vstring *file_name);
VORL_API void wkt_write_thread_unix_init(const vstring *file_name);
VORL_API FILE *wkt_thread_output_file(void);
VORL_API int32_t wkt_write_thread_output_file(const vstring *line, const int32_t *flags);

VORL_API FILE *wkt_write_server_output_init(void);
VORL_API void wkt_write_server_output_file(const vstring *line, const int32_t *flags);
VORL_API void wkt_write_server_output_nil(void);

VORL_API void wkt_write_message(char *copy, boolean print_errno, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
VORL_API void wkt_write_message_cond(int32_t write, char *copy, boolean print_errno, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
VORL_API void wkt_write_message_simple(const char *format, ...) __attribute__((format(printf, 1, 2)));
VORL_API void wkt_write_server_message(boolean print_errno, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
VORL_API void wkt_write_message_hex_dump(const void *buffer, int32_t length, const char *prefix,
                                         const char *format, ...) __attribute__((format(printf, 4, 5)));

VORL_API void wkt_disconnect(wkt_thread_context **context);
VORL_API int wkt_data_set(wkt_thread_context **context);
VORL_API int wkt_data_get(wkt_thread_context **context);
VORL_API void wkt_data_destruct(void *context);

VORL_END_DECLS

#endif
