// channel_internal.h - what the channel keyword table, the channel line
// parser and the channel block reader share.
//
// mm_channel_keywords.cc holds the keyword table and its lookup;
// mm_channel_line.cc cuts a channel line into words and applies every
// keyword to the work copy of a channel record; mm_channel_blocks.cc reads
// the blocks around the lines, stores the records and creates the special
// channels the file leaves out.
#ifndef VORL_SRC_CONFIG_CHANNEL_INTERNAL_H
#define VORL_SRC_CONFIG_CHANNEL_INTERNAL_H

#include <cstdint>

#include "config/config_file.h"
#include "vorl/base.h"
#include "vorl/config/channel.h"

// One entry of the channel keyword table (36 bytes): the keyword in lower
// case, blank-padded to 32 characters and ended by a NUL, a byte of fill
// and the action code (1 to 999; synonyms share one).
typedef struct mm_channel_keyword {
    char name[33];
    char fill;
    int16_t action;
} mm_channel_keyword;

#define MM_CHANNEL_KEYWORD_COUNT 395

VORL_BEGIN_DECLS
// The keyword table, sorted by name on the first 31 characters.
VORL_API extern const mm_channel_keyword mm_channel_keywords[MM_CHANNEL_KEYWORD_COUNT];
VORL_END_DECLS

namespace vorl::config {

static_assert(sizeof(mm_channel_keyword) == 36, "channel keyword entry layout");

// The action codes.  Where keywords are synonyms the constant carries the
// name of the first of them.
enum channel_keyword_code : int16_t {
    kw_master = 1,
    kw_acceptalladdresses = 2,
    kw_bidirectional = 3,
    kw_percents = 4,
    kw_bangstyle = 5,
    kw_sourceroute = 6,
    kw_acceptvalidaddresses = 7,
    kw_addlineaddrs = 8,
    kw_addrsperfile = 9,
    kw_addrsperjob = 10,
    kw_after = 11,
    kw_aliaspostmaster = 12,
    kw_aliaswild = 13,
    kw_allowetrn = 14,
    kw_allowswitchchannel = 15,
    kw_authrewrite = 16,
    kw_bangonly = 17,
    kw_bangoverpercent = 18,
    kw_blocketrn = 19,
    kw_blocklimit = 20,
    kw_daemon = 21,
    kw_brindle = 22,
    kw_queue = 23,
    kw_cacheeverything = 24,
    kw_cachefailures = 25,
    kw_cachesuccesses = 26,
    kw_charset8 = 27,
    kw_smtp = 28,
    kw_charsetesc = 29,
    kw_mx = 30,
    kw_checkehlo = 31,
    kw_commentinc = 32,
    kw_commentmap = 33,
    kw_commentomit = 34,
    kw_commentstrip = 35,
    kw_commenttotal = 36,
    kw_connectalias = 37,
    kw_connectcanonical = 38,
    kw_contchar = 39,
    kw_contposition = 40,
    kw_convert_octet_stream = 41,
    kw_copysendpost = 42,
    kw_copywarnpost = 43,
    kw_datefour = 44,
    kw_datetwo = 45,
    kw_dayofweek = 46,
    kw_defaultdomain = 47,
    kw_defaulthost = 48,
    kw_defaultmx = 49,
    kw_defaultnameservers = 50,
    kw_deferred = 51,
    kw_defragment = 52,
    kw_deliveryflags = 53,
    kw_description = 54,
    kw_destinationflowthrough = 55,
    kw_disableetrn = 56,
    kw_domainetrn = 57,
    kw_domainvrfy = 58,
    kw_dropblank = 59,
    kw_ehlo = 60,
    kw_eightbit = 61,
    kw_eightnegotiate = 62,
    kw_eightstrict = 63,
    kw_errsendpost = 64,
    kw_errwarnpost = 65,
    kw_expandchannel = 66,
    kw_expandlimit = 67,
    kw_exproute = 68,
    kw_exquota = 69,
    kw_fileinto = 70,
    kw_filesperjob = 71,
    kw_filter = 72,
    kw_flowthrough = 73,
    kw_foreign = 74,
    kw_notices = 75,
    kw_forwardcheckdelete = 76,
    kw_forwardchecknone = 77,
    kw_forwardchecktag = 78,
    kw_nosendhead = 79,
    kw_sendhead = 80,
    kw_goldmail = 81,
    kw_grantid = 82,
    kw_grey = 83,
    kw_header_733 = 84,
    kw_header_822 = 85,
    kw_header_uucp = 86,
    kw_headerbottom = 87,
    kw_headerinc = 88,
    kw_headerlabelalignment = 89,
    kw_headerlineincrement = 90,
    kw_headerlinelength = 91,
    kw_headeromit = 92,
    kw_headerread = 93,
    kw_headerset7 = 94,
    kw_headerset8 = 95,
    kw_headersetesc = 96,
    kw_headertrim = 97,
    kw_holdexquota = 98,
    kw_holdlimit = 99,
    kw_identmib = 100,
    kw_identmiblimited = 101,
    kw_identmibnumeric = 102,
    kw_charset7 = 103,
    kw_identmibsymbolic = 104,
    kw_identnone = 105,
    kw_identnonelimited = 106,
    kw_identnonenumeric = 107,
    kw_identnonesymbolic = 108,
    kw_identtcp = 109,
    kw_identtcplimited = 110,
    kw_identtcpnumeric = 111,
    kw_identtcpsymbolic = 112,
    kw_ignoreencoding = 113,
    kw_ignoremessageencoding = 114,
    kw_ignoremultipartencoding = 115,
    kw_immediate = 116,
    kw_immnonurgent = 117,
    kw_immnormal = 118,
    kw_immurgent = 119,
    kw_improute = 120,
    kw_includefinal = 121,
    kw_inner = 122,
    kw_innertrim = 123,
    kw_interfaceaddress = 124,
    kw_interpretencoding = 125,
    kw_interpretmessageencoding = 126,
    kw_interpretmultipartencoding = 127,
    kw_kanji_dec = 128,
    kw_kanji_jis = 129,
    kw_language = 130,
    kw_lastresort = 131,
    kw_linelength = 132,
    kw_linelimit = 133,
    kw_lmtp_cr = 134,
    kw_lmtp_crlf = 135,
    kw_lmtp_lf = 136,
    kw_localbehavior = 137,
    kw_localuser = 138,
    kw_localvrfy = 139,
    kw_logging = 140,
    kw_logicaldisk = 141,
    kw_loopcheck = 142,
    kw_mailfromdnsverify = 143,
    kw_master_debug = 144,
    kw_maxblocks = 145,
    kw_maxfiles = 146,
    kw_maxheaderaddrs = 147,
    kw_maxheaderchars = 148,
    kw_maxjobs = 149,
    kw_maxlines = 150,
    kw_maxperiodicnonurgent = 151,
    kw_maxperiodicnormal = 152,
    kw_maxperiodicurgent = 153,
    kw_maxprocchars = 154,
    kw_maysasl = 155,
    kw_maysaslclient = 156,
    kw_maysaslserver = 157,
    kw_maytls = 158,
    kw_maytlsclient = 159,
    kw_maytlsserver = 160,
    kw_minperiodicnonurgent = 161,
    kw_minperiodicnormal = 162,
    kw_minperiodicurgent = 163,
    kw_missingrecipientpolicy = 164,
    kw_mrplast = 165,
    kw_msexchange = 166,
    kw_multigate = 167,
    kw_multiple = 168,
    kw_mustsasl = 169,
    kw_mustsaslclient = 170,
    kw_mustsaslserver = 171,
    kw_musttls = 172,
    kw_musttlsclient = 173,
    kw_musttlsserver = 174,
    kw_nameservers = 175,
    kw_noaddlineaddrs = 176,
    kw_nobangorpercent = 177,
    kw_nobangoverpercent = 178,
    kw_noblocklimit = 179,
    kw_nobrindle = 180,
    kw_nocache = 181,
    kw_noconvert_octet_stream = 182,
    kw_nodayofweek = 183,
    kw_nodefaultdomain = 184,
    kw_nodefaulthost = 185,
    kw_nodeferred = 186,
    kw_nodefragment = 187,
    kw_nodns = 188,
    kw_nodropblank = 189,
    kw_noehlo = 190,
    kw_noexproute = 191,
    kw_noexquota = 192,
    kw_nofileinto = 193,
    kw_nofilter = 194,
    kw_noflowthrough = 195,
    kw_noforeign = 196,
    kw_nogoldmail = 197,
    kw_nogrey = 198,
    kw_noheaderread = 199,
    kw_noheadertrim = 200,
    kw_noimproute = 201,
    kw_noinner = 202,
    kw_noinnertrim = 203,
    kw_nolinelimit = 204,
    kw_nolocalbehavior = 205,
    kw_nolocaluser = 206,
    kw_nologging = 207,
    kw_nologicaldisk = 208,
    kw_lmtp = 209,
    kw_noloopcheck = 210,
    kw_nomailfromdnsverify = 211,
    kw_nomaster_debug = 212,
    kw_nomrplast = 213,
    kw_nomsexchange = 214,
    kw_nomultigate = 215,
    kw_nomx = 216,
    kw_nonotary = 217,
    kw_nonurgentbackoff = 218,
    kw_nonurgentblocklimit = 219,
    kw_nonurgentnotices = 220,
    kw_nonurgentqueue = 221,
    kw_noreceivedfor = 222,
    kw_noreceivedfrom = 223,
    kw_norelaxheadertermination = 224,
    kw_noremotehost = 225,
    kw_norestricted = 226,
    kw_noreturnaddress = 227,
    kw_noreturnpersonal = 228,
    kw_noreverse = 229,
    kw_normalbackoff = 230,
    kw_normalblocklimit = 231,
    kw_normalnotices = 232,
    kw_normalqueue = 233,
    kw_norules = 234,
    kw_nosasl = 235,
    kw_nosaslclient = 236,
    kw_nosaslpassauth = 237,
    kw_nosaslserver = 238,
    kw_nosaslswitchchannel = 239,
    kw_nosasltrustauth = 240,
    kw_nosearchqueues = 241,
    kw_nosendetrn = 242,
    kw_nosendpost = 243,
    kw_noservice = 244,
    kw_noserviceall = 245,
    kw_noslave_debug = 246,
    kw_nosmtp = 247,
    kw_nosourcefilter = 248,
    kw_noswitchchannel = 249,
    kw_notary = 250,
    kw_notick = 251,
    kw_notls = 252,
    kw_notlsclient = 253,
    kw_notlsserver = 254,
    kw_noturn = 255,
    kw_nouma = 256,
    kw_novirusscan = 257,
    kw_novrfy = 258,
    kw_nowarnpost = 259,
    kw_nox_env_to = 260,
    kw_passthrough = 261,
    kw_pendingignore = 262,
    kw_percentonly = 263,
    kw_period = 264,
    kw_periodic = 265,
    kw_personalinc = 266,
    kw_personalmap = 267,
    kw_personalomit = 268,
    kw_personalstrip = 269,
    kw_port = 270,
    kw_queuepriority = 271,
    kw_randommx = 272,
    kw_readreceiptmail = 273,
    kw_channelfilter = 274,
    kw_nochannelfilter = 275,
    kw_receivedfor = 276,
    kw_receivedfrom = 277,
    kw_refuseehlo = 278,
    kw_relaxheadertermination = 279,
    kw_relay = 280,
    kw_remotehost = 281,
    kw_reportboth = 282,
    kw_reportheader = 283,
    kw_reportnotary = 284,
    kw_reportsuppress = 285,
    kw_requireid = 286,
    kw_restricted = 287,
    kw_returnaddress = 288,
    kw_returnenvelope = 289,
    kw_returnpersonal = 290,
    kw_reverse = 291,
    kw_revokeid = 292,
    kw_routelocal = 293,
    kw_rules = 294,
    kw_saslpassauth = 295,
    kw_saslruleset = 296,
    kw_saslswitchchannel = 297,
    kw_sasltrustauth = 298,
    kw_searchqueues = 299,
    kw_secondclassblocklimit = 300,
    kw_secondclassqueue = 301,
    kw_sendetrn = 302,
    kw_sendpost = 303,
    kw_sensitivitycompanyconfidential = 304,
    kw_sensitivitynormal = 305,
    kw_sensitivitypersonal = 306,
    kw_sensitivityprivate = 307,
    kw_service = 308,
    kw_serviceall = 309,
    kw_sevenbit = 310,
    kw_signatureprocess = 311,
    kw_signatureremove = 312,
    kw_signaturetunnel = 313,
    kw_signatureverify = 314,
    kw_silentetrn = 315,
    kw_single = 316,
    kw_single_sys = 317,
    kw_slave = 318,
    kw_slave_debug = 319,
    kw_smtp_cr = 320,
    kw_smtp_crlf = 321,
    kw_smtp_lf = 322,
    kw_sourceblocklimit = 323,
    kw_sourcecommentinc = 324,
    kw_sourcecommentmap = 325,
    kw_sourcecommentomit = 326,
    kw_sourcecommentstrip = 327,
    kw_sourcecommenttotal = 328,
    kw_sourcefilter = 329,
    kw_sourceflowthrough = 330,
    kw_sourcepersonalinc = 331,
    kw_sourcepersonalmap = 332,
    kw_sourcepersonalomit = 333,
    kw_sourcepersonalstrip = 334,
    kw_streaming = 335,
    kw_subaddressexact = 336,
    kw_subaddressrelaxed = 337,
    kw_subaddresswild = 338,
    kw_subdirs = 339,
    kw_submit = 340,
    kw_suppressfinal = 341,
    kw_switchchannel = 342,
    kw_thirdclassqueue = 343,
    kw_threaddepth = 344,
    kw_tick = 345,
    kw_tlsswitchchannel = 346,
    kw_turn = 347,
    kw_turn_in = 348,
    kw_aliaslocal = 349,
    kw_turn_out = 350,
    kw_uma = 351,
    kw_unrestricted = 352,
    kw_urgentbackoff = 353,
    kw_urgentblocklimit = 354,
    kw_urgentnotices = 355,
    kw_urgentqueue = 356,
    kw_user = 357,
    kw_usereplyto = 358,
    kw_useresent = 359,
    kw_backoff = 360,
    kw_validatelocaldrovenex = 361,
    kw_validatelocalexternal = 362,
    kw_validatelocalmailcrib = 363,
    kw_validatelocalnone = 364,
    kw_validatelocalprofile = 365,
    kw_validatelocalsystem = 366,
    kw_verb_never = 367,
    kw_verb_none = 368,
    kw_verb_off = 369,
    kw_verb_on = 370,
    kw_viaaliasoptional = 371,
    kw_viaaliasrequired = 372,
    kw_virusscan = 373,
    kw_vrfyallow = 374,
    kw_vrfydefault = 375,
    kw_vrfyhide = 376,
    kw_warnpost = 377,
    kw_x_env_to = 378,
    kw_client_auth = 538,
    kw_noinline = 998,
    kw_inline = 999,
};

// The code of the keyword whose first 31 characters equal those of word
// (32 characters, lower case, blank-padded); 0 when there is none.
int16_t find_channel_keyword(const char *word);

// Rows of the notice and backoff tables and their bits in the marks of
// the keywords that open one row.
constexpr int kPriorityRows = 3;
constexpr int kNoticeValues = 5;
constexpr int kBackoffValues = 8;

// The state of the parser while one channel line is processed, with the
// notice and backoff bookkeeping the block reader prepares for it.
struct channel_line_state {
    int16_t keyword_action = -1;
    char current_word[32];
    vstring current_vstring;
    shortvstring current_shortvstring;
    bool quoted = false;
    int current_id_group = 0;
    int current_id_counts[3] = {0, 0, 0};
    char current_ids[3][4][32];
    int current_notice_index[kPriorityRows] = {0, 0, 0};
    int current_backoff_index[kPriorityRows] = {0, 0, 0};
    bool default_notice_active[kPriorityRows] = {false, false, false};
    bool default_backoff_active[kPriorityRows] = {false, false, false};
    int current_notice_priority = 0;
    int current_backoff_priority = 0;
    // The rows that the values of the current list keyword go to (bit
    // values 1 non-urgent, 2 normal, 4 urgent).
    int list_rows = 0;
};

// Starts the parser state for a new channel line: no word yet, the
// identifier group required_list, no identifiers, no priority row opened.
// The notice and backoff counts and their inherited marks are the
// caller's (the block reader sets them from the defaults record).
void start_channel_line(channel_line_state *state);

// Whether an action is defined for code (a code of the keyword table).
bool channel_action_known(int16_t code);

// Processes one channel line (blanks compressed, one blank appended) into
// work: every message goes through config_fail, processing goes on.
void process_channel_line(config_reader *reader, const bigvstring *line, mm_channel *work,
                          channel_line_state *state);

// The prefix type of a channel name (32 characters, blank-padded).
enum channel_type : int {
    ct_none = 0, ct_local, ct_p, ct_tcp, ct_dsmtp, ct_sync, ct_mailcrib, ct_drovenex, ct_digest,
    ct_defragment, ct_process, ct_reprocess, ct_bitbucket, ct_disclaimer, ct_script, ct_conversion,
    ct_filter
};
channel_type find_channel_type(const char *name);

}  // namespace vorl::config

#endif
