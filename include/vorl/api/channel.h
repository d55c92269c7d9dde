/*
 * channel.h - a program's channel, the settings of configured channels
 * read item by item, and the mappings between channels, hosts and
 * addresses.
 *
 * A channel handle is the address of a channel record of the loaded
 * configuration; it stays valid while the configuration is loaded and
 * needs no freeing (VORL_channel_dispose does nothing).  Every call
 * returns a status code, and every call but VORL_channel_dispose and
 * VORLchannelToMailProtocol reads the loaded configuration, so it follows
 * VORL_initialize (before it a lookup finds nothing).  Strings follow the
 * interface's two name forms (vorl/api/descriptor.h): an input that does
 * not fit fails with VORL__STRTRUERR, an output cut to the caller's size
 * is delivered with VORL__STRTRU; channel names leave without trailing
 * blanks.
 *
 * VORL_get_channel_name (name, length, keywords): the channel the program
 *   runs as (the one VORLsetChannelName stored, else VORL_CHANNEL);
 *   VORL__NOCHANNEL when there is none or it is not configured.  keywords
 *   (may be null) receives the bits 1 header at the top, 2 header at the
 *   bottom, 4 master-side debugging, 8 slave-side debugging, 16
 *   over-quota mail held, 32 over-quota mail delivered; the descriptor
 *   form adds 4 and 8 when the environment switches the channel's
 *   debugging on, the camel form reads the channel's own settings only.
 * VORL_channel_get (channel, name): the handle of the named channel (at
 *   most 32 characters); an empty name, or one starting with a blank
 *   (camel form: a length of 0 or less), means the program's own.
 *   VORL__OK, or VORL__NOCHANNEL with a null handle.
 * VORL_channel_get_keyword (channel, items): fills the item list (below);
 *   VORL__OK when a code-0 entry ends it.  VORL__NO for a null list, a
 *   continuation without an address, or more than
 *   VORL_KEYWORD_MAX_CONTINUATIONS continuations (a list that loops);
 *   VORL__NOCHANNEL for a null handle.  Entries before the failure are
 *   filled.
 * VORLchannelToHost (channel, host): the channel's official host name;
 *   VORL__NO for a channel that is not configured.
 * VORLhostToChannel (host, channel, name): the channel whose host table
 *   serves the host (at most 252 characters), its handle and its name;
 *   VORL__NO, and a null handle, when none does.
 * VORLaddressToChannel (address, envelope, backward, name): the channel
 *   the address (at most 252 characters) routes to through the rewrite
 *   rules, as an envelope or header address (envelope nonzero or 0),
 *   forward or backward (backward 0 or nonzero); VORL__NO when it routes
 *   nowhere.  It routes on the default submission context, so one thread
 *   at a time calls it.
 * VORLchannelToMailProtocol (channel, oid): "1.3.6.1.2.1.28.2.1.24.25"
 *   for a name longer than 4 characters that starts with "tcp_" in any
 *   case, else an empty text; VORL__OK (VORL__STRTRU when cut).
 *
 * The item list.  Each entry names what to return (item_code), the
 * caller's buffer (item_address) and its size in bytes (item_blength);
 * the call stores what it delivered in item_length and the entry's own
 * status code in item_status.  Code 0 ends the list; code 1 goes on with
 * the list at item_address, whose code-0 entry ends the whole call.
 * Codes 2 to 128 but 117 and 125 are items (VORL_KW_...); any other code
 * gives VORL__BADITEMCODE in item_status, item_length untouched, and the
 * list goes on.  Kinds of item:
 *   integer      a 32-bit value, item_length 4;
 *   flag         0 or 1 as a 32-bit value, item_length 1;
 *   five         five 32-bit values (the channel's first row of notice
 *                periods), item_length 20;
 *   mapped       a 32-bit number standing for the stored setting (0 for
 *                a setting without a number), item_length 4;
 *   character    one byte; a size of 0 or less delivers nothing and is
 *                no error; item_length 1 or 0;
 *   text         at most item_blength - 1 characters and a NUL (so the
 *                NUL is always inside the buffer), item_length the
 *                characters delivered; a cut value gives VORL__STRTRU
 *                and a size of 0 or less delivers nothing.
 * A null item_address gives VORL__BADITEMADDR and item_length 0; a buffer
 * below 4 bytes for an integer, flag or mapped item, or below 20 for five
 * values, VORL__BADITEMSIZE and item_length 0.  A failing entry never
 * ends the list.
 */
#ifndef VORL_API_CHANNEL_H
#define VORL_API_CHANNEL_H

#include <stdint.h>

#include "vorl/api/descriptor.h"
#include "vorl/base.h"

struct mm_channel;

/* One entry of a keyword item list.  item_address is a full pointer, so
 * the entry's size is the platform's (24 bytes on x86_64); a list is an
 * array of these records. */
typedef struct keyword_item_list {
    int32_t item_code;    /* what to return; 0 ends, 1 continues at item_address */
    int32_t item_blength; /* the size of the buffer at item_address in bytes */
    void *item_address;   /* the caller's buffer, or the next list for code 1 */
    int32_t item_length;  /* out: how much was delivered */
    int32_t item_status;  /* out: this entry's status code */
} keyword_item_list;

/* Continuations (code-1 entries) one keyword query follows at most. */
#define VORL_KEYWORD_MAX_CONTINUATIONS 1024

/* Item codes that end a list or continue it. */
#define VORL_KW_END 0
#define VORL_KW_CONTINUE 1

/* Item codes, named after the channel setting each returns. */
enum vorl_keyword_item_code {
    VORL_KW_SECOND_CLASS_BLOCKLIMIT = 2,
    VORL_KW_ADDRSPERFILE = 3,
    VORL_KW_ADDRSPERJOB = 4,
    VORL_KW_ADD_LINE_ADDRS = 5,
    VORL_KW_AFTER = 6,
    VORL_KW_BANGOVERPERCENT = 7,
    VORL_KW_BLOCKLIMIT = 8,
    VORL_KW_CACHE = 9,
    VORL_KW_CHANCODE = 10,
    VORL_KW_CHARSET7 = 11,
    VORL_KW_CHARSET8 = 12,
    VORL_KW_COMMENTINC = 13,
    VORL_KW_CONNECT_CANONICAL = 14,
    VORL_KW_CONTCHAR = 15,
    VORL_KW_CONTPOSITION = 16,
    VORL_KW_CONVERT_OCTET_STREAM = 17,
    VORL_KW_DAEMON = 18,
    VORL_KW_DATEFOUR = 19,
    VORL_KW_DAYOFWEEK = 20,
    VORL_KW_DEFAULTDOMAIN = 21,
    VORL_KW_DEFERRED = 22,
    VORL_KW_DEFRAGMENT = 23,
    VORL_KW_DESCRIPTION = 24,
    VORL_KW_DIRECTION = 25,
    VORL_KW_DRECEIPTS = 26,
    VORL_KW_EHLO = 27,
    VORL_KW_EIGHTBIT = 28,
    VORL_KW_ENVELOPE_ADDRESS_TYPE = 29,
    VORL_KW_EXPANDLIMIT = 30,
    VORL_KW_EXPROUTE = 31,
    VORL_KW_EXQUOTA = 32,
    VORL_KW_FILESPERJOB = 33,
    VORL_KW_FOREIGN = 34,
    VORL_KW_GREY = 35,
    VORL_KW_HEADERINC = 36,
    VORL_KW_HEADERLABELALIGNMENT = 37,
    VORL_KW_HEADERLINEINCREMENT = 38,
    VORL_KW_HEADERLINELENGTH = 39,
    VORL_KW_HEADERREAD = 40,
    VORL_KW_HEADERSET7 = 41,
    VORL_KW_HEADERSET8 = 42,
    VORL_KW_HEADERTRIM = 43,
    VORL_KW_HEADER_ADDRESS_TYPE = 44,
    VORL_KW_IDENT = 45,
    VORL_KW_IMMEDIATE = 46,
    VORL_KW_IMPROUTE = 47,
    VORL_KW_INNERTRIM = 48,
    VORL_KW_INTERPRET_ENCODING = 49,
    VORL_KW_LASTRESORT = 50,
    VORL_KW_LINELENGTH = 51,
    VORL_KW_LINELIMIT = 52,
    VORL_KW_LOCAL_ALIAS = 53,
    VORL_KW_LOGGING = 54,
    VORL_KW_LOGICALDISK = 55,
    VORL_KW_MASTER_DEBUG = 56,
    VORL_KW_MAXBLOCKS = 57,
    VORL_KW_MAXFILES = 58,
    VORL_KW_MAXHEADERADDRS = 59,
    VORL_KW_MAXHEADERCHARS = 60,
    VORL_KW_MAXJOBS = 61,
    VORL_KW_MAXLINES = 62,
    VORL_KW_MAXPROCCHARS = 63,
    VORL_KW_MSEXCHANGE = 64,
    VORL_KW_MULTIGATE = 65,
    VORL_KW_MULTIPLICITY = 66,
    VORL_KW_MX = 67,
    VORL_KW_NOLOCALUSER = 68,
    VORL_KW_NON_URGENT_BLOCKLIMIT = 69,
    VORL_KW_NORMAL_BLOCKLIMIT = 70,
    VORL_KW_NOTICES = 71,
    VORL_KW_OFFICIAL_HOSTNAME = 72,
    VORL_KW_PENDINGIGNORE = 73,
    VORL_KW_PERIOD = 74,
    VORL_KW_PERSONALINC = 75,
    VORL_KW_PORT = 76,
    VORL_KW_QUEUE = 77,
    VORL_KW_RECEIVEDFOR = 78,
    VORL_KW_RECEIVEDFROM = 79,
    VORL_KW_REMHOST = 80,
    VORL_KW_RESTRICTED_ENCODING = 81,
    VORL_KW_RETURNENVELOPE = 82,
    VORL_KW_REVERSE = 83,
    VORL_KW_REWRITEINNER = 84,
    VORL_KW_RULES = 85,
    VORL_KW_SEARCHQUEUES = 86,
    VORL_KW_SENDHEAD = 87,
    VORL_KW_SENDPOST = 88,
    VORL_KW_SERVICE_ACTIVATE = 89,
    VORL_KW_SERVICE_ALL = 90,
    VORL_KW_SIGACTIONS = 91,
    VORL_KW_SLAVE_DEBUG = 92,
    VORL_KW_SMTP = 93,
    VORL_KW_STREAMING = 94,
    VORL_KW_SUBADDRESSTRANSFER = 95,
    VORL_KW_SUBDIRS = 96,
    VORL_KW_SWITCH = 97,
    VORL_KW_THREADDEPTH = 98,
    VORL_KW_BRINDLE = 99,
    VORL_KW_TICK = 100,
    VORL_KW_TURN = 101,
    VORL_KW_URGENT_BLOCKLIMIT = 102,
    VORL_KW_USER = 103,
    VORL_KW_USEREPLYTO = 104,
    VORL_KW_USERESENT = 105,
    VORL_KW_VERB = 106,
    VORL_KW_OVRFY = 107,
    VORL_KW_WARNPOST = 108,
    VORL_KW_X_ENV_TO = 109,
    VORL_KW_SIEVE = 110,
    VORL_KW_DESTINATIONSIEVE = 111,
    VORL_KW_DEFAULTHOST = 112,
    VORL_KW_EXPANDCHANNEL = 113,
    VORL_KW_FILEINTO = 114,
    VORL_KW_FORWARDCHECK = 115,
    VORL_KW_IVRFY = 116,
    VORL_KW_MAXPERPRIO = 118,
    VORL_KW_MINPERPRIO = 119,
    VORL_KW_MISSINGRECIPIENTPOLICY = 120,
    VORL_KW_OPERTYPE = 121,
    VORL_KW_SENDETRN = 122,
    VORL_KW_SORTDIRECTION = 123,
    VORL_KW_SUPPRESSFINAL = 124,
    VORL_KW_SENSITIVITYLIMIT = 126,
    VORL_KW_VALIDATELOCAL = 127,
    VORL_KW_VIA_ALIAS = 128
};

/* Keyword bits of VORL_get_channel_name. */
#define VORL_CHANNEL_HEADER_AT_TOP 1
#define VORL_CHANNEL_HEADER_AT_BOTTOM 2
#define VORL_CHANNEL_MASTER_DEBUG 4
#define VORL_CHANNEL_SLAVE_DEBUG 8
#define VORL_CHANNEL_HOLD_IF_OVER 16
#define VORL_CHANNEL_DELIVER_IF_OVER 32

/* The mail-protocol identifier of the TCP/IP channels. */
#define VORL_TCP_MAIL_PROTOCOL "1.3.6.1.2.1.28.2.1.24.25"

VORL_BEGIN_DECLS

VORL_API int32_t VORL_get_channel_name(api_descriptor *name, os_uword *length, int32_t *keywords);
VORL_API int32_t VORLgetChannelName(char *name, int *length, int *keywords);

VORL_API int32_t VORL_channel_get(struct mm_channel **channel, const api_descriptor *name);
VORL_API int32_t VORLchannelGet(struct mm_channel **channel, const char *name, int length);

VORL_API int32_t VORL_channel_get_keyword(const struct mm_channel *channel, keyword_item_list *items);
VORL_API int32_t VORLchannelGetKeyword(const struct mm_channel *channel, keyword_item_list *items);

VORL_API int32_t VORL_channel_dispose(const struct mm_channel *channel);
VORL_API int32_t VORLchannelDispose(const struct mm_channel *channel);

VORL_API int32_t VORLchannelToHost(const char *channel, int channel_length, char *host, int *host_length);
VORL_API int32_t VORLhostToChannel(const char *host, int host_length, struct mm_channel **channel, char *name,
                                   int *name_length);
VORL_API int32_t VORLaddressToChannel(const char *address, int address_length, int envelope, int backward,
                                      char *name, int *name_length);
VORL_API int32_t VORLchannelToMailProtocol(const char *channel, int channel_length, char *oid, int *oid_length);

VORL_END_DECLS

#endif
