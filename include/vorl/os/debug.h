/*
 * debug.h - the debug output stream, operator messages, error texts, the
 * exit routine, the daemon start and the general timers.
 *
 * Debug output: one stream per process (os_environment.output_file),
 * opened by the first debug line and kept; a program that plugs
 * os_environment.output_proc gets that routine's stream instead (one per
 * thread in a server).  The stream is the file named by the environment
 * variable VORL_OUTPUT with "-" and a unique string appended (created new,
 * permission 0600), else the null device when os_environment.output_null
 * is set, else a copy of standard output.  It is unbuffered, and standard
 * output and standard error are redirected to it.  Lines start with the
 * time stamp "dd-Mmm-yyyy hh:mm:ss.cc: " (the day blank-padded); the
 * time-only form leaves out the date.  Write errors are ignored.  A stream
 * that cannot be opened is fatal: operator message "Fatal error in
 * os_insure_open_output()" and the fatal error exit.
 *
 * Operator messages go to the system log as one datagram "<PRI>%VORL-W-"
 * followed by the message (at most 252 characters of it), facility mail,
 * at the caller's priority (0 emergency ... 7 debug); percent signs are
 * sent unchanged.  They are serialised by os_sndopr_mutex; an empty
 * message is not sent.  Log lines (os_syslog_line) go the same way without
 * the operator prefix, up to 8192 characters.
 *
 * Timers: a timer thread counts its ticker down in steps of 30 seconds
 * (one second in the test build) and calls timed_out on its own thread
 * when the ticker reaches 0 or less, so a timer fires at the first step at
 * or after its time.  os_timer_stop makes sure timed_out is not called
 * afterwards and waits until the thread no longer touches the record
 * (it returns at once when called from timed_out itself).  Setting a timer
 * that is still running stops its earlier thread first.
 */
#ifndef VORL_OS_DEBUG_H
#define VORL_OS_DEBUG_H

#include <pthread.h>
#include <stdio.h>

#include "vorl/base.h"
#include "vorl/util/types.h"

struct option;

VORL_BEGIN_DECLS

/* ---- the debug output stream ---- */

/* The stream for debug output: the plugged output_proc's, else
 * os_environment.output_file, opened on first use. */
VORL_API FILE *os_output_file(void);

/* Opens os_environment.output_file when it is not open. */
VORL_API void os_insure_open_output(void);

/* Writes the time stamp (date and time, or the time alone); nothing when
 * the clock cannot be read or the stream is null. */
VORL_API void os_write_datetime(FILE *stream, boolean timeonly);

/* Stamp, the message's text and a newline on the debug output stream. */
VORL_API void os_output_message(const vstring *message);

/* A line formatted by the bounded formatter (so "%v" and "%m" work), cut at
 * 252 characters, written with os_output_message. */
VORL_API void os_write_message(const char *format, ...);

/* As os_write_message; with print_errno a second line follows: ten blanks,
 * "ERRNO Error: " and the system's text for the error number current on
 * entry (or "(No formatted text for errno = N)" alone). */
VORL_API void os_write_error_message(boolean print_errno, const char *format, ...);

/* Time-only stamp, the text less one trailing LF or CR LF, and a newline. */
VORL_API void os_write_output_file(const char *text, int32_t length);

/* The process id and the thread's small number in lower-case hexadecimal,
 * joined by a dot ("1a2b.3"). */
VORL_API void os_my_process(vstring *process);

/* Makes standard output and standard error copies of the descriptor. */
VORL_API void os_redirect_output(int32_t descriptor);

/* ---- operator messages and error texts ---- */

VORL_API void os_sndopr(const vstring *message, int32_t priority);
/* The sending itself (no mutex taken). */
VORL_API void os_syslog(const vstring *message, int32_t priority);
/* A log line to the system log: one datagram "<PRI>" and the text (at most
 * 8192 characters of it, sent as it is), without the operator prefix;
 * facility mail unless priority holds a facility (bits above the low
 * three); no mutex taken.  An empty text is not sent. */
VORL_API void os_syslog_line(const char *text, int32_t length, int32_t priority);

/* The calling thread's current error number. */
VORL_API int32_t os_errno(void);

/* Sets buffer to the system's text for the error number, or to
 * "(No formatted text for errno = N)". */
VORL_API void os_puterrmsg(vstring *buffer, int32_t error_number);

/* Appends the system's text for the error number; unless multiline, line
 * feeds of the text become blanks. */
VORL_API void caterrormessage(vstring *estring, int32_t error_number, boolean multiline);

/* VORL__PASUNKNOWN, whatever the value. */
VORL_API int32_t statustoerror(int32_t value);

/* Appends "Unknown pascal status value " and the value in decimal. */
VORL_API void catpascalmessage(vstring *cstring, int32_t value);

/* ---- exit and daemon start ---- */

/* Writes "Exit code = CODE (ERRNO) - TEXT" and a blank line to the debug
 * output stream and ends the process with exit status 1, whatever the code.
 * TEXT is the reason (cut at 252 characters); with an empty or null reason
 * and a nonzero code, the text of that status code. */
VORL_API void os_exit(int32_t code, const vstring *reason) __attribute__((noreturn));

/* Forks: the parent ends with status 0; the child starts a new session,
 * changes to the directory VORL_LOG of the tailor file, clears its
 * file-creation mask and gets 0.  -1 when the fork fails. */
VORL_API int32_t os_daemon_init(void);

/* ---- general timers ---- */

struct os_timer_control;
typedef void (*os_timer_routine)(struct os_timer_control *control);

typedef struct os_timer_control {
    int32_t ticker;              /* seconds left */
    os_timer_routine timed_out;  /* called with the record when time is up */
    pthread_t thread;            /* the timer thread of the latest set */
} os_timer_control;

/* timed_out = procedure, ticker = 0; returns 1. */
VORL_API int32_t os_timer_initialize(os_timer_control *control, os_timer_routine procedure);

/* ticker = seconds and a new thread counts it down.  A ticker of 0 or less
 * never fires. */
VORL_API void os_timer_set(os_timer_control *control, int32_t seconds);

/* Cancels the timer: timed_out is not called after this returns. */
VORL_API void os_timer_stop(os_timer_control *control);

/* ---- the output-flush thread ---- */

/* Seconds that the output-flush thread waits before it flushes the debug
 * output stream once; -1 (all bits set) when not configured. */
VORL_API extern os_system_time os_output_rate_delta;

/* Sets os_output_rate_delta from option VORL_OUTPUT_RATE of the list
 * (-1 when absent) and, unless it is 0, starts the output-flush thread.
 * options may be null (no list). */
VORL_API void os_start_output_timer_service(struct option **options);

VORL_END_DECLS

#endif
