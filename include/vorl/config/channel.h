/*
 * channel.h - the record of one configured channel.
 *
 * mm_channel holds a channel's name, official host, limits and the value
 * of every channel keyword.  The master record's channel_table is an array
 * of these records (position 1 "bitbucket", 2 "filter_discard", the file's
 * channels from 3 in file order), and the compiled configuration image
 * stores that table as it is, so the record is 7208 bytes with every field
 * at a fixed offset, little-endian, 32-bit fields 4-byte aligned.  The
 * static_asserts at the end pin each offset.
 *
 * Field conventions:
 *   - channel-name fields (ch_chancode): 32 characters, lower case as
 *     read, padded with blanks;
 *   - pool fields: a string-pool index of the keyword's text, 0 = not given;
 *   - limit fields: int32, MM_NO_LIMIT (2147483647) = no limit;
 *   - boolean fields: 32 bits, 0 or 1;
 *   - enumerated fields are stored as int32 (the enumeration named beside
 *     each field gives the values), so a record read from an image never
 *     holds an out-of-range enumerator;
 *   - the spare fields (mm_dummy...) and reserved are 0 in every record the
 *     reader builds; nothing reads them.
 *
 * mm_channel_base fills the base record, the record a channel starts from
 * when no defaults block is active.  After start-up no record changes.
 */
#ifndef VORL_CONFIG_CHANNEL_H
#define VORL_CONFIG_CHANNEL_H

#include "vorl/base.h"
#include "vorl/header/dates.h"
#include "vorl/time_vector.h"
#include "vorl/util/types.h"

/* A limit field that holds this has no limit. */
#define MM_NO_LIMIT 2147483647

/* Priority rows of the notices and backoff tables. */
#define MM_PRIORITY_ROWS 3
#define MM_NON_URGENT_ROW 0
#define MM_NORMAL_ROW 1
#define MM_URGENT_ROW 2
/* Values a row holds at most. */
#define MM_NOTICE_COUNT 5
#define MM_BACKOFF_COUNT 8
/* Queue slots, one per priority: third class, second class, non-urgent,
 * normal, urgent. */
#define MM_QUEUE_SLOTS 5
/* Identifier groups on the channel line and identifiers per group. */
#define MM_ID_GROUPS 3
#define MM_IDS_PER_GROUP 4

/* Bit values of localbehavior. */
#define MM_LOCAL_BEHAVIOR_ON 1      /* local behaviour on */
#define MM_LOCAL_EXPAND_ALIASES 2   /* expand local addresses as aliases */
#define MM_LOCAL_ROUTE 4            /* route local addresses */
#define MM_LOCAL_ALIAS_POSTMASTER 8 /* postmaster as alias */
#define MM_LOCAL_ALIAS_WILD 16      /* wildcard aliases */
#define MM_LOCAL_EXPLICIT 128       /* local behaviour given explicitly */

/* Bit values of tls. */
#define MM_TLS_MAY_CLIENT 1
#define MM_TLS_MUST_CLIENT 2
#define MM_TLS_MAY_SERVER 4
#define MM_TLS_MUST_SERVER 8
#define MM_TLS_TRUST_AUTH 32

/* Bit values of sasl. */
#define MM_SASL_MAY_CLIENT 1
#define MM_SASL_MUST_CLIENT 2
#define MM_SASL_PASS_AUTH 4 /* the authenticated sender goes on in MAIL FROM */
#define MM_SASL_MAY_SERVER 8
#define MM_SASL_MUST_SERVER 16

/* Bit values of flowthru. */
#define MM_FLOW_DESTINATION 1
#define MM_FLOW_SOURCE 2

/* The bit of returnenvelope that "mailfromdnsverify" sets. */
#define MM_RETURN_DNS_VERIFY 8
/* The bit of deliveryflags that "virusscan" sets. */
#define MM_DELIVERY_VIRUSSCAN 8
/* Bit values of interpret_encoding. */
#define MM_INTERPRET_ENCODING 1
#define MM_INTERPRET_MULTIPART 2
#define MM_INTERPRET_MESSAGE 4
/* The bit of headerstrictness that "relaxheadertermination" sets. */
#define MM_RELAX_HEADER_TERMINATION 1

enum mm_address_types { sourceroute = 0, percents = 1, bangstyle = 2 };
enum mm_directions { bidirectional = 0, master_only = 1, slave_only = 2 };
enum mm_headerplaces { attop = 0, atbottom = 1, nowhere = 2 };
enum mm_commentplaces { atend = 0, removed = 1, comapping = 2, clean = 3, total = 4 };
enum mm_personalplaces { atfront = 0, strip = 1, pemapping = 2, omit = 3, returnpathomit = 4 };
enum mm_postmaster_send { never_send = 0, error_send = 1, copy_send = 2, controlled_send = 3, always_send = 4 };
enum mm_exquota_actions { return_if_over = 0, hold_if_over = 1, deliver_if_over = 2 };
enum da_eightbit_handling { seven_only = 0, eight_always = 1, eight_negotiate = 2, eight_strict = 3 };
enum mm_mxsettings { mxdontknow = 0, mxyes = 1, mxno = 2, mxrandom = 3, nodns = 4 };
enum mm_idents {
    identnonesymbolic = 0,
    identtcpsymbolic = 1,
    identmibsymbolic = 2,
    identnonenumeric = 3,
    identtcpnumeric = 4,
    identmibnumeric = 5,
    identnoneboth = 6,
    identtcpboth = 7,
    identmibboth = 8,
    identnonelimited = 9,
    identtcplimited = 10,
    identmiblimited = 11
};
enum mm_forwardchecks { mm_forwardchecknone = 0, mm_forwardchecktag = 1, mm_forwardcheckdelete = 2 };
enum mm_receipts { receiptheader = 0, receiptnotary = 1, receiptsuppress = 2, receiptboth = 3 };
enum mm_multiplicities { single_ = 0, multiple = 1, single_system = 2 };
enum mm_turn_handling { turn_never = 0, turn_in = 1, turn_out = 2, turn_both = 3 };
enum mm_etrn_types {
    mm_default_etrn = 0,
    mm_block_etrn = 1,
    mm_silent_etrn = 2,
    mm_allow_etrn = 3,
    mm_domain_etrn = 4,
    mm_disable_etrn = 5
};
/* The first index of ids. */
enum mm_id_groups { required_list = 0, granted_list = 1, revoked_list = 2 };

/* A character-set reference: the pool index of the name as written (0 =
 * none) and the number ch_find_charset gave for it (-1 = unknown). */
typedef struct mm_charset {
    int32_t name;
    int32_t index;
} mm_charset;

/* One retry interval: the decoded ISO 8601 period (valid 1 when given)
 * and a recurrence rule the reader leaves all 0. */
typedef struct mm_backoff {
    time_vector delay;
    he_recurrence recurrence;
} mm_backoff;

/* Notice periods per priority row, up to five positive values, 0 after. */
typedef int32_t mm_notices[MM_PRIORITY_ROWS][MM_NOTICE_COUNT];
/* Retry intervals per priority row, up to eight, all 0 after. */
typedef mm_backoff mm_backoff_array[MM_PRIORITY_ROWS][MM_BACKOFF_COUNT];
/* Pool indexes of the queue names, one per priority slot. */
typedef int32_t mm_queues[MM_QUEUE_SLOTS];
/* Identifiers of the channel line: required, granted, revoked groups of
 * four, lower case, blank-padded; one starting with a blank is empty. */
typedef ch_chancode mm_id_lists[MM_ID_GROUPS][MM_IDS_PER_GROUP];

typedef struct mm_channel {
    ch_chancode chancode;
    ch_chancode user;
    ch_chancode port;
    ch_chancode expandchannel;
    ch_chancode saslchannel;
    ch_chancode tlschannel;
    shortvstring after;
    shortvstring sendetrn;
    vstring official_hostname;
    int32_t period;
    int32_t contposition;
    int32_t linelength;
    int32_t maxlines;
    int32_t maxblocks;
    int32_t linelimit;
    int32_t blocklimit;
    int32_t urgent_blocklimit;
    int32_t normal_blocklimit;
    int32_t non_urgent_blocklimit;
    int32_t second_class_blocklimit;
    int32_t maxjobs;
    int32_t maxfiles;
    int32_t streaming;
    int32_t filesperjob;
    int32_t addrsperjob;
    int32_t expandlimit;
    int32_t holdlimit;
    int32_t maxheaderaddrs;
    int32_t maxheaderchars;
    int32_t flowthru;
    int32_t subdirs;
    int32_t addrsperfile;
    int32_t returnenvelope;
    int32_t headerlinelength;
    int32_t headerlineincrement;
    int32_t headerlabelalignment;
    int32_t threaddepth;
    int32_t useresent;
    int32_t usereplyto;
    int32_t maxprocchars;
    int32_t lastresort;
    int32_t pendingignore;
    int32_t subaddresstransfer;
    int32_t maxperprio;
    int32_t sensitivitylimit;
    int32_t minperprio;
    int32_t sortdirection;
    boolean logicaldisk;
    int32_t defaulthost;
    int32_t validatelocal;
    int32_t missingrecipientpolicy;
    int32_t sieve;
    int32_t destinationsieve;
    int32_t sourcesieve;
    int32_t sourceblocklimit;
    int32_t description;
    int32_t returnaddress;
    int32_t returnpersonal;
    int32_t local_alias;
    int32_t daemon;
    int32_t fileinto;
    int32_t saslruleset;
    int32_t language;
    int32_t nameservers;
    int32_t authrewrite;
    int32_t queuepriority;
    int32_t bangoverpercent;
    int32_t localbehavior;
    int32_t interfaceaddress;
    int32_t deliveryflags;
    int32_t alt_queue_dir;
    int32_t headerstrictness;
    int32_t interpret_encoding;
    int32_t client_auth;
    int32_t remhost;
    int32_t mm_dummyint1;
    int32_t mm_dummyint2;
    int32_t mm_dummyint3;
    int32_t envelope_address_type; /* enum mm_address_types */
    int32_t header_address_type;   /* enum mm_address_types */
    int32_t direction;             /* enum mm_directions */
    int32_t headerinc;             /* enum mm_headerplaces */
    int32_t commentinc;            /* enum mm_commentplaces */
    int32_t sourcecommentinc;      /* enum mm_commentplaces */
    int32_t personalinc;           /* enum mm_personalplaces */
    int32_t sourcepersonalinc;     /* enum mm_personalplaces */
    int32_t sendpost;              /* enum mm_postmaster_send */
    int32_t warnpost;              /* enum mm_postmaster_send */
    int32_t exquota;               /* enum mm_exquota_actions */
    int32_t eightbit;              /* enum da_eightbit_handling */
    int32_t mx;                    /* enum mm_mxsettings */
    int32_t ident;                 /* enum mm_idents */
    int32_t forwardcheck;          /* enum mm_forwardchecks */
    int32_t dreceipts;             /* enum mm_receipts */
    int32_t multiplicity;          /* enum mm_multiplicities */
    int32_t turn;                  /* enum mm_turn_handling */
    int32_t smtp;                  /* 0 none, 1-4 SMTP, 5-8 LMTP */
    int32_t cache;
    int32_t sigactions;
    int32_t opertype;
    int32_t etrn; /* enum mm_etrn_types */
    mm_charset charset7;
    mm_charset charset8;
    mm_charset headerset7;
    mm_charset headerset8;
    mm_charset charsetesc;
    mm_charset headersetesc;
    mm_queues queue;
    mm_id_lists ids;
    uint16_t official_first;
    uint16_t official_last;
    boolean exproute;
    boolean improute;
    boolean logging;
    boolean grey;
    boolean receivedfor;
    boolean multigate;
    boolean master_debug;
    boolean slave_debug;
    boolean brindle;
    boolean nolocaluser;
    boolean x_env_to;
    boolean msexchange;
    boolean in_line;
    boolean rules;
    boolean headertrim;
    boolean foreign;
    boolean convert_octet_stream;
    boolean headerread;
    boolean sendhead;
    boolean datefour;
    boolean dayofweek;
    boolean defragment;
    boolean service_all;
    boolean mrplast;
    boolean mm_dummyq;
    boolean add_line_addrs;
    boolean connect_canonical;
    boolean reverse;
    boolean rewriteinner;
    boolean defaultdomain;
    boolean deferred;
    boolean notary;
    boolean searchqueues;
    boolean mm_dummyie;
    boolean service_activate;
    boolean innertrim;
    boolean receivedfrom;
    boolean via_alias;
    boolean suppressfinal;
    int32_t reserved;
    boolean notaryseparate;
    boolean uma;
    boolean dropblank;
    boolean loopcheck;
    boolean acceptall;
    boolean mm_dummyi;
    boolean mm_dummyj;
    boolean mm_dummyc;
    uint8_t goldmail;
    uint8_t restricted_encoding;
    uint8_t switch_;
    uint8_t immediate;
    int8_t tick;
    int8_t verb;
    int8_t ehlo;
    int8_t ivrfy;
    int8_t ovrfy;
    uint8_t contchar;
    uint8_t tls;  /* MM_TLS_... bits */
    uint8_t sasl; /* MM_SASL_... bits */
    mm_notices notices;
    mm_backoff_array backoff;
    uint8_t mm_dummyo;
    uint8_t mm_dummyu;
    uint8_t mm_dummyf;
    uint8_t mm_dummyz;
} mm_channel;

VORL_BEGIN_DECLS

/* Fills *c with the base record: every field at its base value (names and
 * the user, port and switch channels blank, after and sendetrn empty,
 * official_hostname empty, limits MM_NO_LIMIT, period 1, linelength 8000,
 * maxjobs 100, subdirs -1, headerlinelength 80, headerlineincrement 20,
 * threaddepth 10000, subaddresstransfer 2, maxperprio 999,
 * sensitivitylimit 4, minperprio -999, sortdirection 2, validatelocal -1,
 * bangoverpercent 7, alt_queue_dir -1, headerstrictness 1,
 * interpret_encoding 7, sendpost and warnpost 3, exquota 2, eightbit 2,
 * ident 6, multiplicity 1, cache 3, every character-set index -1, ids
 * blank, receivedfor, rules, datefour, dayofweek, reverse, defaultdomain,
 * notary, searchqueues and receivedfrom 1, switch_ 1, immediate 2, verb -2,
 * everything else 0), with returnenvelope and missingrecipientpolicy taken
 * from the master record's global_returnenvelope and
 * global_missingrecipientpolicy (0 when no master record exists). */
VORL_API void mm_channel_base(mm_channel *c);

/* Writes the next display line of chan into buffer and advances *state
 * (start at 0; the call that finds no line left sets it to 0 and leaves
 * buffer as it was; a null chan only sets it to 0).  The low two bits of
 * format choose the first line: 0 "channel", 1 "forward channel",
 * 2 "backward channel" with the channel's name, 3 none.  Every line is a
 * 25-character label ("words", blanks to 23 characters, "= ") and the
 * value.  Returns state. */
VORL_API int32_t *mm_display_channel(int32_t *state, const mm_channel *chan, int32_t format, vstring *buffer);

/* Seconds to wait before the next delivery attempt after retries attempts
 * (clamped to 1..8) of a message of priority (2, 3 or 4; below 2 counts as
 * 2, above 4 as 4): the channel's interval for that priority at that
 * attempt, else the nearest one set for an earlier attempt, else (no
 * channel, or none set) the fixed schedule 1800 x (4, 2, 1 by priority) x
 * (1, 2, 2, 4, 4, 4, 8, 8 by attempt).  A period longer than INT32_MAX
 * seconds gives INT32_MAX. */
VORL_API int32_t mm_determine_backoff(int32_t retries, int32_t priority, const mm_channel *chanptr);

VORL_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(mm_charset) == 8, "mm_charset layout");
static_assert(sizeof(mm_backoff) == 232, "mm_backoff layout");
static_assert(offsetof(mm_backoff, delay) == 0, "mm_backoff layout");
static_assert(offsetof(mm_backoff, recurrence) == 76, "mm_backoff layout");
static_assert(sizeof(mm_notices) == 60, "mm_notices layout");
static_assert(sizeof(mm_backoff_array) == 5568, "mm_backoff_array layout");
static_assert(sizeof(mm_queues) == 20, "mm_queues layout");
static_assert(sizeof(mm_id_lists) == 384, "mm_id_lists layout");
static_assert(sizeof(mm_channel) == 7208, "mm_channel layout");

#define VORL_CHANNEL_AT(field, offset) static_assert(offsetof(mm_channel, field) == (offset), "mm_channel." #field)
VORL_CHANNEL_AT(chancode, 0);
VORL_CHANNEL_AT(user, 32);
VORL_CHANNEL_AT(port, 64);
VORL_CHANNEL_AT(expandchannel, 96);
VORL_CHANNEL_AT(saslchannel, 128);
VORL_CHANNEL_AT(tlschannel, 160);
VORL_CHANNEL_AT(after, 192);
VORL_CHANNEL_AT(sendetrn, 240);
VORL_CHANNEL_AT(official_hostname, 288);
VORL_CHANNEL_AT(period, 548);
VORL_CHANNEL_AT(contposition, 552);
VORL_CHANNEL_AT(linelength, 556);
VORL_CHANNEL_AT(maxlines, 560);
VORL_CHANNEL_AT(maxblocks, 564);
VORL_CHANNEL_AT(linelimit, 568);
VORL_CHANNEL_AT(blocklimit, 572);
VORL_CHANNEL_AT(urgent_blocklimit, 576);
VORL_CHANNEL_AT(normal_blocklimit, 580);
VORL_CHANNEL_AT(non_urgent_blocklimit, 584);
VORL_CHANNEL_AT(second_class_blocklimit, 588);
VORL_CHANNEL_AT(maxjobs, 592);
VORL_CHANNEL_AT(maxfiles, 596);
VORL_CHANNEL_AT(streaming, 600);
VORL_CHANNEL_AT(filesperjob, 604);
VORL_CHANNEL_AT(addrsperjob, 608);
VORL_CHANNEL_AT(expandlimit, 612);
VORL_CHANNEL_AT(holdlimit, 616);
VORL_CHANNEL_AT(maxheaderaddrs, 620);
VORL_CHANNEL_AT(maxheaderchars, 624);
VORL_CHANNEL_AT(flowthru, 628);
VORL_CHANNEL_AT(subdirs, 632);
VORL_CHANNEL_AT(addrsperfile, 636);
VORL_CHANNEL_AT(returnenvelope, 640);
VORL_CHANNEL_AT(headerlinelength, 644);
VORL_CHANNEL_AT(headerlineincrement, 648);
VORL_CHANNEL_AT(headerlabelalignment, 652);
VORL_CHANNEL_AT(threaddepth, 656);
VORL_CHANNEL_AT(useresent, 660);
VORL_CHANNEL_AT(usereplyto, 664);
VORL_CHANNEL_AT(maxprocchars, 668);
VORL_CHANNEL_AT(lastresort, 672);
VORL_CHANNEL_AT(pendingignore, 676);
VORL_CHANNEL_AT(subaddresstransfer, 680);
VORL_CHANNEL_AT(maxperprio, 684);
VORL_CHANNEL_AT(sensitivitylimit, 688);
VORL_CHANNEL_AT(minperprio, 692);
VORL_CHANNEL_AT(sortdirection, 696);
VORL_CHANNEL_AT(logicaldisk, 700);
VORL_CHANNEL_AT(defaulthost, 704);
VORL_CHANNEL_AT(validatelocal, 708);
VORL_CHANNEL_AT(missingrecipientpolicy, 712);
VORL_CHANNEL_AT(sieve, 716);
VORL_CHANNEL_AT(destinationsieve, 720);
VORL_CHANNEL_AT(sourcesieve, 724);
VORL_CHANNEL_AT(sourceblocklimit, 728);
VORL_CHANNEL_AT(description, 732);
VORL_CHANNEL_AT(returnaddress, 736);
VORL_CHANNEL_AT(returnpersonal, 740);
VORL_CHANNEL_AT(local_alias, 744);
VORL_CHANNEL_AT(daemon, 748);
VORL_CHANNEL_AT(fileinto, 752);
VORL_CHANNEL_AT(saslruleset, 756);
VORL_CHANNEL_AT(language, 760);
VORL_CHANNEL_AT(nameservers, 764);
VORL_CHANNEL_AT(authrewrite, 768);
VORL_CHANNEL_AT(queuepriority, 772);
VORL_CHANNEL_AT(bangoverpercent, 776);
VORL_CHANNEL_AT(localbehavior, 780);
VORL_CHANNEL_AT(interfaceaddress, 784);
VORL_CHANNEL_AT(deliveryflags, 788);
VORL_CHANNEL_AT(alt_queue_dir, 792);
VORL_CHANNEL_AT(headerstrictness, 796);
VORL_CHANNEL_AT(interpret_encoding, 800);
VORL_CHANNEL_AT(client_auth, 804);
VORL_CHANNEL_AT(remhost, 808);
VORL_CHANNEL_AT(mm_dummyint1, 812);
VORL_CHANNEL_AT(mm_dummyint2, 816);
VORL_CHANNEL_AT(mm_dummyint3, 820);
VORL_CHANNEL_AT(envelope_address_type, 824);
VORL_CHANNEL_AT(header_address_type, 828);
VORL_CHANNEL_AT(direction, 832);
VORL_CHANNEL_AT(headerinc, 836);
VORL_CHANNEL_AT(commentinc, 840);
VORL_CHANNEL_AT(sourcecommentinc, 844);
VORL_CHANNEL_AT(personalinc, 848);
VORL_CHANNEL_AT(sourcepersonalinc, 852);
VORL_CHANNEL_AT(sendpost, 856);
VORL_CHANNEL_AT(warnpost, 860);
VORL_CHANNEL_AT(exquota, 864);
VORL_CHANNEL_AT(eightbit, 868);
VORL_CHANNEL_AT(mx, 872);
VORL_CHANNEL_AT(ident, 876);
VORL_CHANNEL_AT(forwardcheck, 880);
VORL_CHANNEL_AT(dreceipts, 884);
VORL_CHANNEL_AT(multiplicity, 888);
VORL_CHANNEL_AT(turn, 892);
VORL_CHANNEL_AT(smtp, 896);
VORL_CHANNEL_AT(cache, 900);
VORL_CHANNEL_AT(sigactions, 904);
VORL_CHANNEL_AT(opertype, 908);
VORL_CHANNEL_AT(etrn, 912);
VORL_CHANNEL_AT(charset7, 916);
VORL_CHANNEL_AT(charset8, 924);
VORL_CHANNEL_AT(headerset7, 932);
VORL_CHANNEL_AT(headerset8, 940);
VORL_CHANNEL_AT(charsetesc, 948);
VORL_CHANNEL_AT(headersetesc, 956);
VORL_CHANNEL_AT(queue, 964);
VORL_CHANNEL_AT(ids, 984);
VORL_CHANNEL_AT(official_first, 1368);
VORL_CHANNEL_AT(official_last, 1370);
VORL_CHANNEL_AT(exproute, 1372);
VORL_CHANNEL_AT(improute, 1376);
VORL_CHANNEL_AT(logging, 1380);
VORL_CHANNEL_AT(grey, 1384);
VORL_CHANNEL_AT(receivedfor, 1388);
VORL_CHANNEL_AT(multigate, 1392);
VORL_CHANNEL_AT(master_debug, 1396);
VORL_CHANNEL_AT(slave_debug, 1400);
VORL_CHANNEL_AT(brindle, 1404);
VORL_CHANNEL_AT(nolocaluser, 1408);
VORL_CHANNEL_AT(x_env_to, 1412);
VORL_CHANNEL_AT(msexchange, 1416);
VORL_CHANNEL_AT(in_line, 1420);
VORL_CHANNEL_AT(rules, 1424);
VORL_CHANNEL_AT(headertrim, 1428);
VORL_CHANNEL_AT(foreign, 1432);
VORL_CHANNEL_AT(convert_octet_stream, 1436);
VORL_CHANNEL_AT(headerread, 1440);
VORL_CHANNEL_AT(sendhead, 1444);
VORL_CHANNEL_AT(datefour, 1448);
VORL_CHANNEL_AT(dayofweek, 1452);
VORL_CHANNEL_AT(defragment, 1456);
VORL_CHANNEL_AT(service_all, 1460);
VORL_CHANNEL_AT(mrplast, 1464);
VORL_CHANNEL_AT(mm_dummyq, 1468);
VORL_CHANNEL_AT(add_line_addrs, 1472);
VORL_CHANNEL_AT(connect_canonical, 1476);
VORL_CHANNEL_AT(reverse, 1480);
VORL_CHANNEL_AT(rewriteinner, 1484);
VORL_CHANNEL_AT(defaultdomain, 1488);
VORL_CHANNEL_AT(deferred, 1492);
VORL_CHANNEL_AT(notary, 1496);
VORL_CHANNEL_AT(searchqueues, 1500);
VORL_CHANNEL_AT(mm_dummyie, 1504);
VORL_CHANNEL_AT(service_activate, 1508);
VORL_CHANNEL_AT(innertrim, 1512);
VORL_CHANNEL_AT(receivedfrom, 1516);
VORL_CHANNEL_AT(via_alias, 1520);
VORL_CHANNEL_AT(suppressfinal, 1524);
VORL_CHANNEL_AT(reserved, 1528);
VORL_CHANNEL_AT(notaryseparate, 1532);
VORL_CHANNEL_AT(uma, 1536);
VORL_CHANNEL_AT(dropblank, 1540);
VORL_CHANNEL_AT(loopcheck, 1544);
VORL_CHANNEL_AT(acceptall, 1548);
VORL_CHANNEL_AT(mm_dummyi, 1552);
VORL_CHANNEL_AT(mm_dummyj, 1556);
VORL_CHANNEL_AT(mm_dummyc, 1560);
VORL_CHANNEL_AT(goldmail, 1564);
VORL_CHANNEL_AT(restricted_encoding, 1565);
VORL_CHANNEL_AT(switch_, 1566);
VORL_CHANNEL_AT(immediate, 1567);
VORL_CHANNEL_AT(tick, 1568);
VORL_CHANNEL_AT(verb, 1569);
VORL_CHANNEL_AT(ehlo, 1570);
VORL_CHANNEL_AT(ivrfy, 1571);
VORL_CHANNEL_AT(ovrfy, 1572);
VORL_CHANNEL_AT(contchar, 1573);
VORL_CHANNEL_AT(tls, 1574);
VORL_CHANNEL_AT(sasl, 1575);
VORL_CHANNEL_AT(notices, 1576);
VORL_CHANNEL_AT(backoff, 1636);
VORL_CHANNEL_AT(mm_dummyo, 7204);
VORL_CHANNEL_AT(mm_dummyu, 7205);
VORL_CHANNEL_AT(mm_dummyf, 7206);
VORL_CHANNEL_AT(mm_dummyz, 7207);
#undef VORL_CHANNEL_AT
#endif

#endif
