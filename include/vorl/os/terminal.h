/*
 * terminal.h - terminals and serial lines for the channel programs that
 * deliver over a modem or a paging terminal.
 *
 * One line per process.  os_initread opens the device named by the
 * environment variable VORL_DEVICE (else the build's terminal device),
 * locks it, sets it to raw mode with the parity, speed and flow control of
 * the caller's option list, and stores the packet terminator;
 * os_finishread closes it again.  The line's state lives in os_environment
 * (terminal_channel, term_buffer, rcv_cnt, rd_ptr, terminator,
 * term_has_lf, verbose, transcribe, parity).
 *
 * Lock files: "LCK.." followed by the last path component of the device
 * name, in the terminal lock directory of the build, holding the owner's
 * process id as a 4-byte integer in the machine's byte order, made by
 * linking a temporary file "LTMP.<pid, 5 digits>" (permission 0444).  A lock
 * whose owner no longer exists, or that holds our own process id, is taken
 * over; one held by a live other process is respected.  The open line is
 * also locked with lockf, so two openers of one device exclude each other
 * even where the lock directory differs.
 *
 * Parity: none, mark, space, even, odd.  Even and odd are asked of the
 * line hardware (seven data bits and a parity bit); mark and space, and the
 * eighth bit of even and odd as well, are made in software: every byte
 * written goes through os_parity_table[parity], and every byte read is cut
 * to seven bits while a parity is set.
 *
 * Reads wait in steps of 5 seconds (the line's read timer); a time limit is
 * counted down by 5 per empty step, so it is rounded up to a multiple of 5
 * seconds, and even a limit of 0 or less makes one step.  Every byte value
 * is data: the status of a read is returned apart from the byte.
 *
 * Writes are watched: a watchdog thread, started by the first os_initread
 * and stopped by os_finishread, restarts suspended output on the line (as
 * an XON would) when one write has been pending across three of its checks
 * (30 seconds apart; one second in the test build).
 *
 * Diagnostics: with os_environment.debug set, or option OS_DEBUG of the
 * list a nonzero number, os_initread, os_finishread and the lock routines
 * trace their steps to the debug output stream ("os_initread called.",
 * "Opening device - ...", "os_ttylock - ...").  Failures come back as
 * system error numbers (11 where the system gave none); no routine here
 * writes an operator message.
 */
#ifndef VORL_OS_TERMINAL_H
#define VORL_OS_TERMINAL_H

#include <stdio.h>

#include "vorl/os/environment.h"
#include "vorl/util/options.h"
#include "vorl/util/types.h"

/* Size of the input buffer (os_environment.term_buffer). */
#define OS_TERM_BUFFER_SIZE 8192

/* A set of up to 256 terminator bytes, given with a count of those in use. */
typedef struct os_term_info {
    unsigned char term[256];
} os_term_info;

/* Results of os_read_port and os_read_char (other values are system error
 * numbers). */
#define OS_READ_TERMINATED 0 /* a terminator was read (not stored) / a byte */
#define OS_READ_FULL 1       /* maxlen bytes were stored */
#define OS_READ_TIMEOUT 2    /* nothing arrived within the time limit */

/* Results of os_read_termbuf below 0. */
#define OS_TERMBUF_TIMEOUT (-1)
#define OS_TERMBUF_ERROR (-2)

VORL_BEGIN_DECLS

/* The five parity tables, indexed by os_parities and the byte to send. */
VORL_API extern const unsigned char os_parity_table[5][256];

/* Lines written to the transcript so far, and the rate at which the
 * transcript is flushed (every os_flush_rate-th line; initially 32). */
VORL_API extern int32_t os_transcript_lines;
VORL_API extern int32_t os_flush_rate;

/* ---- opening, setting up and closing the line ---- */

/* Opens and sets up the line.  *dev_index must be 0 (else *err_no = 6) and
 * is raised by one.  When no line is open: opens the device, checks that it
 * is a terminal, locks it, and sets raw mode from the options HOSTSYNC,
 * TTSYNC, PARITY (NONE, MARK, SPACE, EVEN or ODD) and, with setspeed,
 * EIGHTBIT and BAUDRATE.  Always: clears the descriptor's non-blocking flag
 * and stores terminator (cut at 252), term_has_lf, verbose and transcribe.
 * *err_no is 0 on success, else a system error number (11 when there was
 * none); a failed set-up leaves no lock file and no line open.
 * wait_periods and dev_callback are not used. */
VORL_API void os_initread(const vstring *terminator, boolean term_has_lf, boolean verbose,
                          boolean transcribe, boolean setspeed, int32_t wait_periods, option **optlist,
                          int32_t *dev_index, void *dev_callback, int32_t *err_no);
/* Closes the open line (its settings are not restored), removes its lock
 * file, drops buffered input and stops the watchdog thread. */
VORL_API void os_finishread(void);

/* ---- reading ---- */

/* Reads up to maxlen bytes into buffer (*len of them stored) until one of
 * the term_no terminators of terms: OS_READ_TERMINATED (the terminator is
 * not stored), OS_READ_FULL, OS_READ_TIMEOUT, or an error number.  While a
 * parity is set the terminators (in the caller's set) and the bytes are cut
 * to seven bits. */
VORL_API int32_t os_read_port(int32_t timelimit, os_term_info *terms, int32_t term_no, int32_t maxlen,
                              int32_t *len, char *buffer);
/* One byte: OS_READ_TERMINATED with *ch, OS_READ_TIMEOUT, or an error
 * number. */
VORL_API int32_t os_read_char(char *ch, int32_t timelimit);
/* The next byte as 0 to 255, OS_TERMBUF_TIMEOUT, or OS_TERMBUF_ERROR with
 * the error number in *err_no.  Refills the input buffer with one read of
 * up to 8,192 bytes when it is empty. */
VORL_API int32_t os_read_termbuf(int32_t timelimit, int32_t *err_no);

/* ---- writing and line control ---- */

/* Write the bytes to the line: 0, or the error number (EBADF with no line
 * open). */
VORL_API int32_t os_write_port(const vstring *text);
VORL_API int32_t os_write_bigport(const bigvstring *text);
/* Drops buffered and pending input. */
VORL_API void os_flush_port(void);
/* Sends a break (duration argument 200). */
VORL_API void os_break(void);
VORL_API boolean os_isatty(int32_t descriptor);
/* Clears file status flags of the descriptor: 0, or -1 with errno. */
VORL_API int32_t os_clr_fl(int32_t descriptor, int32_t flags);
/* The name of the open line; empty when none is open. */
VORL_API void os_get_device_name(vstring *device);

/* ---- the packet layer ---- */

/* Appends the terminator to the packet, writes it with os_writevstring and,
 * unless the terminator ends a line, ends the transcript and debug lines;
 * then takes the terminator off the packet again. */
VORL_API void os_writeport(vstring *packet, FILE *transcript);
/* Map the text through the parity table in place (when a parity is set),
 * write it to the line, and copy it to the transcript (when transcribing
 * and transcript is not null) and to the debug output (with verbose). */
VORL_API void os_writevstring(vstring *text, FILE *transcript);
VORL_API void os_writebigvstring(bigvstring *text, FILE *transcript);
/* Reads a packet of at most 252 bytes: 1 (terminator or length), 0 time-out,
 * -1 error; *retcode is the result of os_read_port.  A packet is copied with
 * a newline to the transcript and, with verbose, to the debug output. */
VORL_API int32_t os_readport(int32_t timelimit, vstring *packet, FILE *transcript, os_term_info *term_mask,
                             int32_t term_no, int32_t *retcode);
/* The same for at most 8,192 bytes; *term_no gives the number of
 * terminators and receives the error number when the read fails. */
VORL_API int32_t os_readbigport(int32_t timelimit, bigvstring *packet, FILE *transcript,
                                os_term_info *term_mask, int32_t *term_no);
/* One byte: 1, 0 time-out, -1 error (number in *errno_, else 0). */
VORL_API int32_t os_readchar(int32_t timelimit, char *ch, FILE *transcript, int32_t *errno_);
/* Sets the parity (os_parities) and returns the old one; out-of-range
 * values are refused and the parity kept. */
VORL_API int32_t os_set_parity(int32_t parity);
VORL_API int32_t os_get_parity(void);
/* Sets os_flush_rate; a rate below 1 flushes every line. */
VORL_API void os_set_flush_rate(int32_t rate);

/* ---- lock files ---- */

/* Locks the device: its lock file and, with a line open, the line itself.
 * True when locked; else *err_no holds the reason (11: locked by a live
 * process). */
VORL_API boolean os_ttylock(const char *devname, boolean debug, int32_t *err_no);
/* Remove the lock file of the open line, or of the named device, when it
 * holds this process's id: the removal status (0 or -1); otherwise the
 * process id found in it, or -1. */
VORL_API int32_t os_ttyunlock(boolean debug);
VORL_API int32_t os_ttyunlock_with_devname(const char *devname, boolean debug);
/* The process id held by the lock file, or -1. */
VORL_API int32_t os_read_lockpid(const char *lockfile);

VORL_END_DECLS

#endif
