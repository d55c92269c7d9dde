/*
 * fat.h - the job controller client: one routine per command of the job
 * controller's line protocol.
 *
 * The job controller is a separate process on this host that keeps the
 * queue cache (an in-memory index of the message files waiting in the
 * channel queues) and runs channel jobs.  The client talks to it over two
 * TCP connections to 127.0.0.1: the main connection, which carries every
 * command but G under one process-wide mutex, and the get-first
 * connection, which carries only G (a blocking wait for work) and takes no
 * lock.  Both stay open between calls and are opened again, with a new
 * hello, by the next call after the job controller closed them.
 *
 * The port and the hello key come from the option file
 * VORL_TABLE:job_controller.cnf (debug, tcp_port, secret; defaults 0,
 * 27442, 0), read on the first call and again on the first call after
 * FAT_Close.
 *
 * Every command and reply is one line ended by a line feed; fields are
 * separated by ":".  A reply starting with the command's own letter is a
 * success; "Z" says the channel is not known (VORL__NOCHANNEL), "Y" that
 * the operation is delayed (VORL__DOK), "X" that nothing is there
 * (VORL__EOF), where the command accepts them; any other first character
 * gives VORL__RPLY and a reply whose fields cannot be found VORL__PROT.
 * An exchange that cannot be made (connect, send or read failing twice, or
 * a reply that does not come within the receive time-out) gives VORL__NET.
 * Nothing after a reply's line feed is taken from the connection; a reply
 * longer than its limit is cut there and the rest of its line dropped.  A
 * refused hello (VORL__NOCHANNEL or VORL__RPLY) is returned as the call's
 * status.  A forked child does not use the connections of its parent: its
 * first call initialises the client afresh.
 *
 * Lengths: a length of 0 stands for the text's own length up to its NUL,
 * for the channel (every routine), the host (A, F, E, r, a) and the file
 * names (A, O, R); D and o take the file name's length as given.  Channel
 * names hold at most FAT_CHANNEL_MAX characters and file names at most
 * FAT_NAME_MAX, and neither may hold ":" or a control character: such an
 * argument gives VORL__IVVALU and nothing is sent (D and o included).
 * Hosts (cut to 32 characters in A, F, E, r and a; a missing one is a
 * single blank) and owners are sent with "_" in place of each ":" and
 * control character.  A missing channel is "l" (F, O, and the hellos of
 * C, T and B) or a single blank (G, E).  The queue type that G and F send
 * must be FAT_NORMAL, FAT_DELAY or FAT_BOUNCE, else VORL__IVVALU.
 *
 * Text outputs (host, file name, owner) go to caller buffers of at least
 * FAT_FIELD_SIZE bytes; a reply field longer than FAT_NAME_MAX characters
 * is cut there.  Each text output is NUL-terminated and its length
 * returned.
 *
 * Standard error: a command routine whose exchange fails writes "Problem
 * communicating with the job controller" and the status text; a hello
 * failing in FAT_GetFirst or a listing writes "Problem contacting the job
 * controller"; FAT_Add, FAT_GetWithHost, FAT_ReleaseHost, FAT_ActivateHost
 * and FAT_ExecChannel write "Channel NAME is not defined" on a "Z" reply;
 * FAT_ExecChannel writes "NULL command for channel NAME" or "Refusing to
 * run PATH for channel NAME" when it does not run the program.
 *
 * The hello that opens a connection carries a checksum: the 32-bit FNV-1a
 * hash (offset basis 2166136261, prime 16777619) over the text made of the
 * hello letter ("h" or "H"), ":", the secret in signed decimal, ":", the
 * process id in decimal, ":" and the channel name, sent in unsigned
 * decimal.  The job controller computes the same to accept the hello.
 */
#ifndef VORL_FAT_H
#define VORL_FAT_H

#include "vorl/base.h"
#include "vorl/status.h"

#define FAT_CHANNEL_MAX 32
#define FAT_NAME_MAX 32
#define FAT_FIELD_SIZE (FAT_NAME_MAX + 1)

typedef enum FAT_QueueType_t {
    FAT_NORMAL = 0, /* N */
    FAT_DELAY = 1,  /* D */
    FAT_BOUNCE = 2, /* B */
    FAT_BUSY = 3,   /* I */
    FAT_MORE = 4    /* M, only in the reply to G */
} FAT_QueueType_t;

typedef enum FAT_ChannelState_t {
    FAT_HELD = 0,  /* H */
    FAT_EMPTY = 1, /* E */
    FAT_ACTIVE = 2 /* A */
} FAT_ChannelState_t;

typedef struct fat_cmd_count_t {
    uint32_t total;
    uint32_t good;
} fat_cmd_count_t;

/* The job controller's counters, 51 numbers in this order. */
typedef struct fat_stats_t {
    uint32_t selects;
    fat_cmd_count_t hellogetfirst, helloget, hello, add, getfirst, getwithhost, deletes, requeuehost, requeue,
        listchannels, listmessages, hold, release, submitmaster, submitslave, statistics, rebuild, activatehost,
        submitchannel, execchaninfo, unreserve;
    uint32_t connections, closedconnections, starttime, inserts, headinserts, tailinserts, ipinserts, insertprobes;
} fat_stats_t;

/* One line of the channel listing: the channel and its state. */
typedef int (*FAT_ListChannelsCallback)(void *context, const char *channel, int32_t channellength,
                                        FAT_ChannelState_t state);
/* One line of the message listing; host and owner are NUL-terminated. */
typedef int (*FAT_ListMessagesCallback)(void *context, const char *host, int32_t subdir, const char *filename,
                                        int32_t filenamelength, FAT_QueueType_t queuetype, int32_t recipients,
                                        const char *owner, int32_t priority, int32_t bytecount,
                                        os_system_time creation, os_system_time last_try, os_system_time due,
                                        os_system_time expiry);

VORL_BEGIN_DECLS

/* A: announces a message file.  A missing host or owner is sent as a
 * single blank; a host is cut to 32 characters; an owner over 32 is cut
 * before its first at sign, and sent as a blank when still too long.  A
 * non-zero aftertime ends the line with ":" and its number; otherwise a
 * given afterstr ends it with ":+" and that text (control characters sent
 * as "_", cut where the line would pass 254 characters). */
VORL_API int32_t FAT_Add(const char *channel, int32_t channellength, const char *host, int32_t hostlength,
                         int32_t subdir, const char *filename, int32_t filenamelength, int32_t recipients,
                         const char *owner, int32_t ownerlength, int32_t priority, int32_t bytecount,
                         os_system_time aftertime, os_system_time expiry, const char *afterstr);

/* D: the file is gone from the queue. */
VORL_API int32_t FAT_Delete(const char *channel, int32_t channellength, int32_t subdir, const char *filename,
                            int32_t filenamelen);

/* G, on the get-first connection: waits up to maxwait for work of the
 * channel.  *queuetype selects the letter sent (FAT_NORMAL, FAT_DELAY or
 * FAT_BOUNCE) and receives the queue type of the reply. */
VORL_API int32_t FAT_GetFirst(const char *channel, int32_t channellength, int32_t maxwait, int32_t threaddepth,
                              FAT_QueueType_t *queuetype, char *hostname, int32_t *hostlength,
                              int32_t *numberofmessages);

/* F: the channel's next due file for the host; "F" alone is VORL__EOF.
 * *queuetype selects the letter sent and receives the entry's type. */
VORL_API int32_t FAT_GetWithHost(const char *channel, int32_t channellength, const char *hostname,
                                 int32_t hostlength, FAT_QueueType_t *queuetype, int32_t *subdir, char *filename,
                                 int32_t *filenamelength, int32_t *recipients, char *owner, int32_t *ownerlength,
                                 int32_t *priority, int32_t *bytecount, os_system_time *creation,
                                 os_system_time *last_try, os_system_time *due_date, os_system_time *expiry);

/* O: reserves the named file; the reply is that of F. */
VORL_API int32_t FAT_ReserveMessage(const char *channel, int32_t channellength, const char *file,
                                    int32_t filelength, FAT_QueueType_t *queuetype, int32_t *subdir,
                                    int32_t *recipients, char *owner, int32_t *ownerlength, int32_t *priority,
                                    int32_t *bytecount, os_system_time *creation, os_system_time *last_try,
                                    os_system_time *due_date, os_system_time *expiry);

/* o: gives a reservation back. */
VORL_API int32_t FAT_UnReserveMessage(const char *channel, int32_t channellength, const char *file,
                                      int32_t filelength);

/* E: the host's work is finished for now. */
VORL_API int32_t FAT_ReleaseHost(const char *channel, int32_t channellength, const char *hostname,
                                 int32_t hostlength);

/* R: the file got a new name after a failed attempt. */
VORL_API int32_t FAT_Reschedule(const char *channel, int32_t channellength, const char *oldfilename,
                                int32_t oldfilenamelength, const char *newfilename, int32_t newfilenamelength,
                                int32_t recipient_count, int32_t priority, os_system_time due_date,
                                os_system_time expiry);

/* r: every file of the host is due again at due_date. */
VORL_API int32_t FAT_RescheduleHost(const char *channel, int32_t channellength, const char *host,
                                    int32_t hostlength, os_system_time due_date);

/* Q, q, S, s: hold and release a channel, submit its master or slave. */
VORL_API int32_t FAT_Hold(const char *channel, int32_t channellength);
VORL_API int32_t FAT_Release(const char *channel, int32_t channellength);
VORL_API int32_t FAT_SubmitMaster(const char *channel, int32_t channellength);
VORL_API int32_t FAT_SubmitSlave(const char *channel, int32_t channellength);

/* a: makes the host's entries (a single blank: the channel's) active. */
VORL_API int32_t FAT_ActivateHost(const char *channel, int32_t channellength, const char *hostname,
                                  int32_t hostlength);

/* a, then J: submits a channel job. */
VORL_API int32_t FAT_SubmitChannel(const char *channel, int32_t channellength, const char *hostname,
                                   int32_t hostlength, int32_t dopoll);

/* a, then j: runs the channel's program in place of the calling process.
 * The program that the reply names is resolved through the tailor file;
 * only an absolute path of a regular file owned by root or the product
 * account and writable by neither group nor world is run.  Returns only
 * when the program cannot be run: VORL__IVVALU for a channel holding "/",
 * VORL__BAD for an empty or refused path, or the status of the exchange.
 * When exec itself fails the process exits with status 127. */
VORL_API int32_t FAT_ExecChannel(const char *channel, int32_t channellength, int32_t dopoll);

/* C: calls back once per channel while every earlier call returned
 * non-zero; the listing is always read to its end line. */
VORL_API int32_t FAT_ListChannels(void *context, FAT_ListChannelsCallback callback);

/* M: calls back once per message file of the channel, as FAT_ListChannels.
 * A listing that restarts on a new connection may hand lines twice.  A
 * queue letter other than N, D, B or I is handed over as
 * (FAT_QueueType_t)-1.  A listing ended by a line that is not its own
 * (VORL__RPLY, VORL__PROT) closes the main connection, so that its unread
 * rest is never taken for a later reply. */
VORL_API int32_t FAT_ListMessages(void *context, const char *channel, int32_t channellength,
                                  FAT_ListMessagesCallback callback);

/* T: fills the counters that the reply gives. */
VORL_API int32_t FAT_Statistics(fat_stats_t *stats);

/* B: the job controller rebuilds its cache from the queue directories. */
VORL_API int32_t FAT_Sync(void);

/* Closes both connections; the next call reads the option file again. */
VORL_API void FAT_Close(void);

VORL_END_DECLS

#endif
