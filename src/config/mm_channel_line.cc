// mm_channel_line.cc - the channel line: words, keywords, arguments.
//
// A channel line is the channel's name and its keywords, some followed by
// an argument.  The line (blanks compressed, one blank appended) is cut
// into words at blanks; only the arguments of daemon, user, description
// and sendetrn may hold blanks inside double quotes, and a line that ends
// inside quotes loses its last word.  The channel name and the keywords
// may hold letters, digits, "_", "$" and "-" only; a keyword is found by
// its exact name in the keyword table, and a word that names no keyword is
// an identifier of the current group (required, granted or revoked).
// Arguments are text (up to 252 characters, kept in the string pool) or
// short (up to 40 characters, upper-cased except sendetrn); the notice,
// backoff and nameservers keywords take lists of values that go on while
// the words look like values.  Each keyword's action changes the work copy
// of the channel record, and the block limits lower the master record's
// min_channel_blocklimit or set its priority_limits.
//
// A backoff value inside one pair of double quotes is decoded without
// them, so a quoted period is read as the period; an unquoted value whose
// second character is no digit (PT30M) is not taken as a value at all and
// becomes an identifier.
//
// Interface (channel_internal.h): start_channel_line, process_channel_line.
// Diagnostics (reply 201, each with the position text, processing goes
// on and the last message stands): "illegal character "C" in channel name
// or channel keyword"; "keyword arguments are limited to 252 characters";
// "keyword arguments are limited to 40 characters"; "too many identifiers
// on NAME"; the integer messages of each numeric keyword and their range
// messages; "notices values must all be integers", "notices values must
// be positive", "too many notices values specified"; "Invalid backoff
// value", "too many backoff values specified"; "no room in pool for
// kanji_dec" / "kanji_jis"; "no room in pool for WORD ARGUMENT".
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "config/channel_internal.h"
#include "vorl/charset/lookup.h"
#include "vorl/config/pool.h"
#include "vorl/header/dates.h"
#include "vorl/util/reply.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

// Names are copied with memcpy at this full width, so the arrays at both ends must hold at least
// this many characters. Shorter names are padded with blanks rather than ended by a NUL, and a
// longer word is cut to this width without a message.
constexpr int kNameWidth = 32;
// Counted on the raw word before quotes are removed, so a quoted argument has room for 250
// characters between its quotes.
constexpr int kTextLimit = 252;
// Quotes count here too: the short form keeps them, and sendetrn stores them while add_backoff
// strips them later.
constexpr int kShortLimit = 40;
// requireid, grantid and revokeid select the groups 0, 1 and 2, and these numbers index
// current_id_counts and current_ids without a check, so there must be at least three groups.
constexpr int kIdGroups = MM_ID_GROUPS;
constexpr int kIdsPerGroup = MM_IDS_PER_GROUP;
// The marker for "no limit" in the record. It is what nolinelimit and noblocklimit store, what the
// smtp keywords look for in addrsperfile, and the value that leaves priority_limits alone and that
// pendingignore stores without adding one.
constexpr int32_t kNoLimit = MM_NO_LIMIT;

// ---- field access by offset ----

template <class T>
T *field(mm_channel *c, size_t offset) {
    // The type T is the caller's promise: nothing here checks that the member at offset really is
    // a T. A table row whose kind does not fit its member's width would overwrite the neighbouring
    // members or leave part of the member unchanged.
    return reinterpret_cast<T *>(reinterpret_cast<char *>(c) + offset);
}

// Turns a member name into its offset so that the tables can stay constant data. The cast to 16
// bits hides a larger offset from the compiler, so the members named in the tables have to lie
// within the first 65536 bytes of mm_channel.
#define F(name) static_cast<uint16_t>(offsetof(mm_channel, name))

// ---- keywords without an argument ----

enum class plain : uint8_t {
    // Also used to reset the fields that hold a string pool index, such as sieve or returnaddress,
    // by storing 0.
    set32,    // the 32-bit field := value
    set8,     // the 8-bit field := value
    bits32,   // the 32-bit field: bits of set on, then bits of clear off
    bits8,    // the same on an 8-bit field
    smtp,     // smtp := value, with the SMTP side effects
    lmtp,     // smtp := value, headerinc := 0
    sendpost, // sendpost and warnpost := value
    kanji,    // charset7 and charset8 := the kanji set named by text
    idgroup,  // the identifier group := value
    blank32,  // the 32-character field := blanks
    empty48   // the short text field := empty
};

// One row per keyword, filled by position. do_plain uses offset for set32, set8, the bit kinds,
// blank32 and empty48; the smtp, lmtp, sendpost and kanji kinds name their fields in the code, so
// changing the offset in such a row changes nothing.
struct plain_action {
    int16_t code;
    plain kind;
    uint16_t offset;
    // For set8 the value is narrowed to a signed 8-bit number, which is why rows such as
    // verb_never (-2) and notick (-1) can hold negative settings.
    int32_t value;  // set32, set8, smtp, lmtp, sendpost, idgroup; bits32/bits8: bits to set
    // Applied after value, so a bit named in both would end up off.
    int32_t clear;  // bits32/bits8: bits to clear
    // Read for the kanji kind alone, where it must not be null because a string_view is built from
    // it.
    const char *text;
};

// Two pairs of bits: 1 and 2 for the client side, 4 and 8 for the server side. In each pair the
// low bit alone means "may" and both bits together mean "must". The sasltrustauth bit, 32, lives
// in the same field but is left out, so notls does not disturb it.
constexpr int32_t kTlsAll = 1 | 2 | 4 | 8;
// The same pairing as for TLS, but the server pair is 8 and 16, because bit 4 belongs to
// saslpassauth. Leaving 4 out lets nosasl switch off both sides and keep saslpassauth as it was.
constexpr int32_t kSaslAll = 1 | 2 | 8 | 16;
// As a clear mask this has its 32 bits on, so noflowthrough leaves the field at 0 whatever it held
// before.
constexpr int32_t kAllBits = -1;

// Row order has no effect, since action_index finds a row by its code; the order of keywords on
// the channel line does. A later keyword works on what the earlier ones left: "mailfromdnsverify"
// turns on bit 8 of returnenvelope, but a following "returnenvelope 1" stores 1 over the whole
// field and the bit is gone, while the opposite order gives 9. virusscan and deliveryflags share a
// field in the same way.
constexpr plain_action kPlainActions[] = {
    // booleans and enumerations of 32 bits
    {kw_logicaldisk, plain::set32, F(logicaldisk), 1, 0, nullptr},
    {kw_nologicaldisk, plain::set32, F(logicaldisk), 0, 0, nullptr},
    {kw_exproute, plain::set32, F(exproute), 1, 0, nullptr},
    {kw_noexproute, plain::set32, F(exproute), 0, 0, nullptr},
    {kw_improute, plain::set32, F(improute), 1, 0, nullptr},
    {kw_noimproute, plain::set32, F(improute), 0, 0, nullptr},
    {kw_logging, plain::set32, F(logging), 1, 0, nullptr},
    {kw_nologging, plain::set32, F(logging), 0, 0, nullptr},
    {kw_grey, plain::set32, F(grey), 1, 0, nullptr},
    {kw_nogrey, plain::set32, F(grey), 0, 0, nullptr},
    {kw_receivedfor, plain::set32, F(receivedfor), 1, 0, nullptr},
    {kw_noreceivedfor, plain::set32, F(receivedfor), 0, 0, nullptr},
    {kw_multigate, plain::set32, F(multigate), 1, 0, nullptr},
    {kw_nomultigate, plain::set32, F(multigate), 0, 0, nullptr},
    {kw_master_debug, plain::set32, F(master_debug), 1, 0, nullptr},
    {kw_nomaster_debug, plain::set32, F(master_debug), 0, 0, nullptr},
    {kw_slave_debug, plain::set32, F(slave_debug), 1, 0, nullptr},
    {kw_noslave_debug, plain::set32, F(slave_debug), 0, 0, nullptr},
    {kw_brindle, plain::set32, F(brindle), 1, 0, nullptr},
    {kw_nobrindle, plain::set32, F(brindle), 0, 0, nullptr},
    {kw_nolocaluser, plain::set32, F(nolocaluser), 1, 0, nullptr},
    {kw_localuser, plain::set32, F(nolocaluser), 0, 0, nullptr},
    {kw_x_env_to, plain::set32, F(x_env_to), 1, 0, nullptr},
    {kw_nox_env_to, plain::set32, F(x_env_to), 0, 0, nullptr},
    {kw_msexchange, plain::set32, F(msexchange), 1, 0, nullptr},
    {kw_nomsexchange, plain::set32, F(msexchange), 0, 0, nullptr},
    {kw_inline, plain::set32, F(in_line), 1, 0, nullptr},
    {kw_noinline, plain::set32, F(in_line), 0, 0, nullptr},
    {kw_rules, plain::set32, F(rules), 1, 0, nullptr},
    {kw_norules, plain::set32, F(rules), 0, 0, nullptr},
    {kw_headertrim, plain::set32, F(headertrim), 1, 0, nullptr},
    {kw_noheadertrim, plain::set32, F(headertrim), 0, 0, nullptr},
    {kw_foreign, plain::set32, F(foreign), 1, 0, nullptr},
    {kw_noforeign, plain::set32, F(foreign), 0, 0, nullptr},
    {kw_convert_octet_stream, plain::set32, F(convert_octet_stream), 1, 0, nullptr},
    {kw_noconvert_octet_stream, plain::set32, F(convert_octet_stream), 0, 0, nullptr},
    {kw_headerread, plain::set32, F(headerread), 1, 0, nullptr},
    {kw_noheaderread, plain::set32, F(headerread), 0, 0, nullptr},
    {kw_sendhead, plain::set32, F(sendhead), 1, 0, nullptr},
    {kw_nosendhead, plain::set32, F(sendhead), 0, 0, nullptr},
    {kw_datefour, plain::set32, F(datefour), 1, 0, nullptr},
    {kw_datetwo, plain::set32, F(datefour), 0, 0, nullptr},
    {kw_dayofweek, plain::set32, F(dayofweek), 1, 0, nullptr},
    {kw_nodayofweek, plain::set32, F(dayofweek), 0, 0, nullptr},
    {kw_defragment, plain::set32, F(defragment), 1, 0, nullptr},
    {kw_nodefragment, plain::set32, F(defragment), 0, 0, nullptr},
    {kw_serviceall, plain::set32, F(service_all), 1, 0, nullptr},
    {kw_noserviceall, plain::set32, F(service_all), 0, 0, nullptr},
    {kw_mrplast, plain::set32, F(mrplast), 1, 0, nullptr},
    {kw_nomrplast, plain::set32, F(mrplast), 0, 0, nullptr},
    {kw_addlineaddrs, plain::set32, F(add_line_addrs), 1, 0, nullptr},
    {kw_noaddlineaddrs, plain::set32, F(add_line_addrs), 0, 0, nullptr},
    {kw_connectcanonical, plain::set32, F(connect_canonical), 1, 0, nullptr},
    {kw_connectalias, plain::set32, F(connect_canonical), 0, 0, nullptr},
    {kw_reverse, plain::set32, F(reverse), 1, 0, nullptr},
    {kw_noreverse, plain::set32, F(reverse), 0, 0, nullptr},
    {kw_inner, plain::set32, F(rewriteinner), 1, 0, nullptr},
    {kw_noinner, plain::set32, F(rewriteinner), 0, 0, nullptr},
    {kw_defaultdomain, plain::set32, F(defaultdomain), 1, 0, nullptr},
    {kw_nodefaultdomain, plain::set32, F(defaultdomain), 0, 0, nullptr},
    {kw_deferred, plain::set32, F(deferred), 1, 0, nullptr},
    {kw_nodeferred, plain::set32, F(deferred), 0, 0, nullptr},
    {kw_notary, plain::set32, F(notary), 1, 0, nullptr},
    {kw_nonotary, plain::set32, F(notary), 0, 0, nullptr},
    {kw_searchqueues, plain::set32, F(searchqueues), 1, 0, nullptr},
    {kw_nosearchqueues, plain::set32, F(searchqueues), 0, 0, nullptr},
    {kw_service, plain::set32, F(service_activate), 1, 0, nullptr},
    {kw_noservice, plain::set32, F(service_activate), 0, 0, nullptr},
    {kw_innertrim, plain::set32, F(innertrim), 1, 0, nullptr},
    {kw_noinnertrim, plain::set32, F(innertrim), 0, 0, nullptr},
    {kw_receivedfrom, plain::set32, F(receivedfrom), 1, 0, nullptr},
    {kw_noreceivedfrom, plain::set32, F(receivedfrom), 0, 0, nullptr},
    {kw_viaaliasrequired, plain::set32, F(via_alias), 1, 0, nullptr},
    {kw_viaaliasoptional, plain::set32, F(via_alias), 0, 0, nullptr},
    {kw_suppressfinal, plain::set32, F(suppressfinal), 1, 0, nullptr},
    {kw_includefinal, plain::set32, F(suppressfinal), 0, 0, nullptr},
    {kw_uma, plain::set32, F(uma), 1, 0, nullptr},
    {kw_nouma, plain::set32, F(uma), 0, 0, nullptr},
    {kw_dropblank, plain::set32, F(dropblank), 1, 0, nullptr},
    {kw_nodropblank, plain::set32, F(dropblank), 0, 0, nullptr},
    {kw_loopcheck, plain::set32, F(loopcheck), 1, 0, nullptr},
    {kw_noloopcheck, plain::set32, F(loopcheck), 0, 0, nullptr},
    {kw_acceptalladdresses, plain::set32, F(acceptall), 1, 0, nullptr},
    {kw_acceptvalidaddresses, plain::set32, F(acceptall), 0, 0, nullptr},
    {kw_subaddressexact, plain::set32, F(subaddresstransfer), 0, 0, nullptr},
    {kw_subaddresswild, plain::set32, F(subaddresstransfer), 1, 0, nullptr},
    {kw_subaddressrelaxed, plain::set32, F(subaddresstransfer), 2, 0, nullptr},
    {kw_maxperiodicnonurgent, plain::set32, F(maxperprio), 2, 0, nullptr},
    {kw_maxperiodicnormal, plain::set32, F(maxperprio), 3, 0, nullptr},
    {kw_maxperiodicurgent, plain::set32, F(maxperprio), 4, 0, nullptr},
    {kw_minperiodicnonurgent, plain::set32, F(minperprio), 2, 0, nullptr},
    {kw_minperiodicnormal, plain::set32, F(minperprio), 3, 0, nullptr},
    {kw_minperiodicurgent, plain::set32, F(minperprio), 4, 0, nullptr},
    {kw_sensitivitynormal, plain::set32, F(sensitivitylimit), 0, 0, nullptr},
    {kw_sensitivitypersonal, plain::set32, F(sensitivitylimit), 1, 0, nullptr},
    {kw_sensitivityprivate, plain::set32, F(sensitivitylimit), 2, 0, nullptr},
    {kw_sensitivitycompanyconfidential, plain::set32, F(sensitivitylimit), 3, 0, nullptr},
    {kw_validatelocalnone, plain::set32, F(validatelocal), 0, 0, nullptr},
    {kw_validatelocalsystem, plain::set32, F(validatelocal), 1, 0, nullptr},
    {kw_validatelocalprofile, plain::set32, F(validatelocal), 2, 0, nullptr},
    {kw_validatelocalmailcrib, plain::set32, F(validatelocal), 3, 0, nullptr},
    {kw_validatelocaldrovenex, plain::set32, F(validatelocal), 4, 0, nullptr},
    {kw_validatelocalexternal, plain::set32, F(validatelocal), 5, 0, nullptr},
    {kw_nodefaulthost, plain::set32, F(defaulthost), 0, 0, nullptr},
    {kw_nofilter, plain::set32, F(sieve), 0, 0, nullptr},
    {kw_nochannelfilter, plain::set32, F(destinationsieve), 0, 0, nullptr},
    {kw_nosourcefilter, plain::set32, F(sourcesieve), 0, 0, nullptr},
    {kw_noreturnaddress, plain::set32, F(returnaddress), 0, 0, nullptr},
    {kw_noreturnpersonal, plain::set32, F(returnpersonal), 0, 0, nullptr},
    {kw_nofileinto, plain::set32, F(fileinto), 0, 0, nullptr},
    {kw_defaultnameservers, plain::set32, F(nameservers), 0, 0, nullptr},
    {kw_nobangorpercent, plain::set32, F(bangoverpercent), 0, 0, nullptr},
    {kw_percentonly, plain::set32, F(bangoverpercent), 3, 0, nullptr},
    {kw_bangonly, plain::set32, F(bangoverpercent), 4, 0, nullptr},
    {kw_nobangoverpercent, plain::set32, F(bangoverpercent), 7, 0, nullptr},
    {kw_bangoverpercent, plain::set32, F(bangoverpercent), 28, 0, nullptr},
    {kw_remotehost, plain::set32, F(remhost), 1, 0, nullptr},
    {kw_noremotehost, plain::set32, F(remhost), -1, 0, nullptr},
    {kw_sourceroute, plain::set32, F(envelope_address_type), 0, 0, nullptr},
    {kw_percents, plain::set32, F(envelope_address_type), 1, 0, nullptr},
    {kw_bangstyle, plain::set32, F(envelope_address_type), 2, 0, nullptr},
    {kw_header_822, plain::set32, F(header_address_type), 0, 0, nullptr},
    {kw_header_733, plain::set32, F(header_address_type), 1, 0, nullptr},
    {kw_header_uucp, plain::set32, F(header_address_type), 2, 0, nullptr},
    {kw_bidirectional, plain::set32, F(direction), 0, 0, nullptr},
    {kw_master, plain::set32, F(direction), 1, 0, nullptr},
    {kw_slave, plain::set32, F(direction), 2, 0, nullptr},
    {kw_headerinc, plain::set32, F(headerinc), 0, 0, nullptr},
    {kw_headerbottom, plain::set32, F(headerinc), 1, 0, nullptr},
    {kw_headeromit, plain::set32, F(headerinc), 2, 0, nullptr},
    {kw_commentinc, plain::set32, F(commentinc), 0, 0, nullptr},
    {kw_commentomit, plain::set32, F(commentinc), 1, 0, nullptr},
    {kw_commentmap, plain::set32, F(commentinc), 2, 0, nullptr},
    {kw_commentstrip, plain::set32, F(commentinc), 3, 0, nullptr},
    {kw_commenttotal, plain::set32, F(commentinc), 4, 0, nullptr},
    {kw_sourcecommentinc, plain::set32, F(sourcecommentinc), 0, 0, nullptr},
    {kw_sourcecommentomit, plain::set32, F(sourcecommentinc), 1, 0, nullptr},
    {kw_sourcecommentmap, plain::set32, F(sourcecommentinc), 2, 0, nullptr},
    {kw_sourcecommentstrip, plain::set32, F(sourcecommentinc), 3, 0, nullptr},
    {kw_sourcecommenttotal, plain::set32, F(sourcecommentinc), 4, 0, nullptr},
    {kw_personalinc, plain::set32, F(personalinc), 0, 0, nullptr},
    {kw_personalstrip, plain::set32, F(personalinc), 1, 0, nullptr},
    {kw_personalmap, plain::set32, F(personalinc), 2, 0, nullptr},
    {kw_personalomit, plain::set32, F(personalinc), 3, 0, nullptr},
    {kw_sourcepersonalinc, plain::set32, F(sourcepersonalinc), 0, 0, nullptr},
    {kw_sourcepersonalstrip, plain::set32, F(sourcepersonalinc), 1, 0, nullptr},
    {kw_sourcepersonalmap, plain::set32, F(sourcepersonalinc), 2, 0, nullptr},
    {kw_sourcepersonalomit, plain::set32, F(sourcepersonalinc), 3, 0, nullptr},
    {kw_nowarnpost, plain::set32, F(warnpost), 0, 0, nullptr},
    {kw_errwarnpost, plain::set32, F(warnpost), 1, 0, nullptr},
    {kw_copywarnpost, plain::set32, F(warnpost), 2, 0, nullptr},
    {kw_warnpost, plain::set32, F(warnpost), 4, 0, nullptr},
    {kw_noexquota, plain::set32, F(exquota), 0, 0, nullptr},
    {kw_holdexquota, plain::set32, F(exquota), 1, 0, nullptr},
    {kw_exquota, plain::set32, F(exquota), 2, 0, nullptr},
    {kw_sevenbit, plain::set32, F(eightbit), 0, 0, nullptr},
    {kw_eightbit, plain::set32, F(eightbit), 1, 0, nullptr},
    {kw_eightnegotiate, plain::set32, F(eightbit), 2, 0, nullptr},
    {kw_eightstrict, plain::set32, F(eightbit), 3, 0, nullptr},
    {kw_defaultmx, plain::set32, F(mx), 0, 0, nullptr},
    {kw_mx, plain::set32, F(mx), 1, 0, nullptr},
    {kw_nomx, plain::set32, F(mx), 2, 0, nullptr},
    {kw_randommx, plain::set32, F(mx), 3, 0, nullptr},
    {kw_nodns, plain::set32, F(mx), 4, 0, nullptr},
    {kw_identnonesymbolic, plain::set32, F(ident), 0, 0, nullptr},
    {kw_identtcpsymbolic, plain::set32, F(ident), 1, 0, nullptr},
    {kw_identmibsymbolic, plain::set32, F(ident), 2, 0, nullptr},
    {kw_identnonenumeric, plain::set32, F(ident), 3, 0, nullptr},
    {kw_identtcpnumeric, plain::set32, F(ident), 4, 0, nullptr},
    {kw_identmibnumeric, plain::set32, F(ident), 5, 0, nullptr},
    {kw_identnone, plain::set32, F(ident), 6, 0, nullptr},
    {kw_identtcp, plain::set32, F(ident), 7, 0, nullptr},
    {kw_identmib, plain::set32, F(ident), 8, 0, nullptr},
    {kw_identnonelimited, plain::set32, F(ident), 9, 0, nullptr},
    {kw_identtcplimited, plain::set32, F(ident), 10, 0, nullptr},
    {kw_identmiblimited, plain::set32, F(ident), 11, 0, nullptr},
    {kw_forwardchecknone, plain::set32, F(forwardcheck), 0, 0, nullptr},
    {kw_forwardchecktag, plain::set32, F(forwardcheck), 1, 0, nullptr},
    {kw_forwardcheckdelete, plain::set32, F(forwardcheck), 2, 0, nullptr},
    {kw_reportheader, plain::set32, F(dreceipts), 0, 0, nullptr},
    {kw_reportnotary, plain::set32, F(dreceipts), 1, 0, nullptr},
    {kw_reportsuppress, plain::set32, F(dreceipts), 2, 0, nullptr},
    {kw_reportboth, plain::set32, F(dreceipts), 3, 0, nullptr},
    {kw_single, plain::set32, F(multiplicity), 0, 0, nullptr},
    {kw_multiple, plain::set32, F(multiplicity), 1, 0, nullptr},
    {kw_single_sys, plain::set32, F(multiplicity), 2, 0, nullptr},
    {kw_noturn, plain::set32, F(turn), 0, 0, nullptr},
    {kw_turn_in, plain::set32, F(turn), 1, 0, nullptr},
    {kw_turn_out, plain::set32, F(turn), 2, 0, nullptr},
    {kw_turn, plain::set32, F(turn), 3, 0, nullptr},
    {kw_nosmtp, plain::set32, F(smtp), 0, 0, nullptr},
    {kw_nocache, plain::set32, F(cache), 0, 0, nullptr},
    {kw_cachesuccesses, plain::set32, F(cache), 1, 0, nullptr},
    {kw_cachefailures, plain::set32, F(cache), 2, 0, nullptr},
    {kw_cacheeverything, plain::set32, F(cache), 3, 0, nullptr},
    {kw_signaturetunnel, plain::set32, F(sigactions), 0, 0, nullptr},
    {kw_signatureremove, plain::set32, F(sigactions), 1, 0, nullptr},
    {kw_signatureprocess, plain::set32, F(sigactions), 2, 0, nullptr},
    {kw_signatureverify, plain::set32, F(sigactions), 3, 0, nullptr},
    {kw_submit, plain::set32, F(opertype), 1, 0, nullptr},
    {kw_relay, plain::set32, F(opertype), 2, 0, nullptr},
    {kw_passthrough, plain::set32, F(opertype), 3, 0, nullptr},
    {kw_blocketrn, plain::set32, F(etrn), 1, 0, nullptr},
    {kw_silentetrn, plain::set32, F(etrn), 2, 0, nullptr},
    {kw_allowetrn, plain::set32, F(etrn), 3, 0, nullptr},
    {kw_domainetrn, plain::set32, F(etrn), 4, 0, nullptr},
    {kw_disableetrn, plain::set32, F(etrn), 5, 0, nullptr},
    {kw_nolinelimit, plain::set32, F(linelimit), kNoLimit, 0, nullptr},
    {kw_noblocklimit, plain::set32, F(blocklimit), kNoLimit, 0, nullptr},
    {kw_norelaxheadertermination, plain::set32, F(headerstrictness), 0, 0, nullptr},
    // 8-bit enumerations
    {kw_nogoldmail, plain::set8, F(goldmail), 0, 0, nullptr},
    {kw_goldmail, plain::set8, F(goldmail), 1, 0, nullptr},
    {kw_readreceiptmail, plain::set8, F(goldmail), 2, 0, nullptr},
    {kw_norestricted, plain::set8, F(restricted_encoding), 0, 0, nullptr},
    {kw_restricted, plain::set8, F(restricted_encoding), 1, 0, nullptr},
    {kw_unrestricted, plain::set8, F(restricted_encoding), 2, 0, nullptr},
    {kw_noswitchchannel, plain::set8, F(switch_), 0, 0, nullptr},
    {kw_allowswitchchannel, plain::set8, F(switch_), 1, 0, nullptr},
    {kw_switchchannel, plain::set8, F(switch_), 2, 0, nullptr},
    {kw_immediate, plain::set8, F(immediate), 0, 0, nullptr},
    {kw_immnonurgent, plain::set8, F(immediate), 1, 0, nullptr},
    {kw_immnormal, plain::set8, F(immediate), 2, 0, nullptr},
    {kw_immurgent, plain::set8, F(immediate), 3, 0, nullptr},
    {kw_periodic, plain::set8, F(immediate), 4, 0, nullptr},
    {kw_notick, plain::set8, F(tick), -1, 0, nullptr},
    {kw_tick, plain::set8, F(tick), 1, 0, nullptr},
    {kw_verb_never, plain::set8, F(verb), -2, 0, nullptr},
    {kw_verb_off, plain::set8, F(verb), -1, 0, nullptr},
    {kw_verb_none, plain::set8, F(verb), 0, 0, nullptr},
    {kw_verb_on, plain::set8, F(verb), 1, 0, nullptr},
    {kw_refuseehlo, plain::set8, F(ehlo), -2, 0, nullptr},
    {kw_noehlo, plain::set8, F(ehlo), -1, 0, nullptr},
    {kw_ehlo, plain::set8, F(ehlo), 1, 0, nullptr},
    {kw_checkehlo, plain::set8, F(ehlo), 2, 0, nullptr},
    {kw_vrfyhide, plain::set8, F(ivrfy), -1, 0, nullptr},
    {kw_vrfydefault, plain::set8, F(ivrfy), 0, 0, nullptr},
    {kw_vrfyallow, plain::set8, F(ivrfy), 1, 0, nullptr},
    {kw_domainvrfy, plain::set8, F(ovrfy), -1, 0, nullptr},
    {kw_novrfy, plain::set8, F(ovrfy), 0, 0, nullptr},
    {kw_localvrfy, plain::set8, F(ovrfy), 1, 0, nullptr},
    // bit sets
    {kw_localbehavior, plain::bits32, F(localbehavior), 1 | 2 | 128, 0, nullptr},
    {kw_aliaslocal, plain::bits32, F(localbehavior), 2, 0, nullptr},
    {kw_routelocal, plain::bits32, F(localbehavior), 4, 0, nullptr},
    {kw_aliaspostmaster, plain::bits32, F(localbehavior), 8, 0, nullptr},
    {kw_aliaswild, plain::bits32, F(localbehavior), 16, 0, nullptr},
    {kw_nolocalbehavior, plain::bits32, F(localbehavior), 0, 1 | 2 | 4 | 128, nullptr},
    {kw_destinationflowthrough, plain::bits32, F(flowthru), 1, 0, nullptr},
    {kw_sourceflowthrough, plain::bits32, F(flowthru), 2, 0, nullptr},
    {kw_flowthrough, plain::bits32, F(flowthru), 1 | 2, 0, nullptr},
    {kw_noflowthrough, plain::bits32, F(flowthru), 0, kAllBits, nullptr},
    {kw_mailfromdnsverify, plain::bits32, F(returnenvelope), 8, 0, nullptr},
    {kw_nomailfromdnsverify, plain::bits32, F(returnenvelope), 0, 8, nullptr},
    {kw_virusscan, plain::bits32, F(deliveryflags), 8, 0, nullptr},
    {kw_novirusscan, plain::bits32, F(deliveryflags), 0, 8, nullptr},
    {kw_relaxheadertermination, plain::bits32, F(headerstrictness), 1, 0, nullptr},
    {kw_interpretencoding, plain::bits32, F(interpret_encoding), 1, 0, nullptr},
    {kw_ignoreencoding, plain::bits32, F(interpret_encoding), 0, 1, nullptr},
    {kw_interpretmultipartencoding, plain::bits32, F(interpret_encoding), 2, 0, nullptr},
    {kw_ignoremultipartencoding, plain::bits32, F(interpret_encoding), 0, 2, nullptr},
    {kw_interpretmessageencoding, plain::bits32, F(interpret_encoding), 4, 0, nullptr},
    {kw_ignoremessageencoding, plain::bits32, F(interpret_encoding), 0, 4, nullptr},
    {kw_maytls, plain::bits8, F(tls), 1 | 4, 2 | 8, nullptr},
    {kw_musttls, plain::bits8, F(tls), kTlsAll, 0, nullptr},
    {kw_maytlsclient, plain::bits8, F(tls), 1, 2, nullptr},
    {kw_musttlsclient, plain::bits8, F(tls), 1 | 2, 0, nullptr},
    {kw_maytlsserver, plain::bits8, F(tls), 4, 8, nullptr},
    {kw_musttlsserver, plain::bits8, F(tls), 4 | 8, 0, nullptr},
    {kw_notls, plain::bits8, F(tls), 0, kTlsAll, nullptr},
    {kw_notlsclient, plain::bits8, F(tls), 0, 1 | 2, nullptr},
    {kw_notlsserver, plain::bits8, F(tls), 0, 4 | 8, nullptr},
    {kw_sasltrustauth, plain::bits8, F(tls), 32, 0, nullptr},
    {kw_nosasltrustauth, plain::bits8, F(tls), 0, 32, nullptr},
    {kw_maysasl, plain::bits8, F(sasl), 1 | 8, 2 | 16, nullptr},
    {kw_mustsasl, plain::bits8, F(sasl), kSaslAll, 0, nullptr},
    {kw_maysaslclient, plain::bits8, F(sasl), 1, 2, nullptr},
    {kw_mustsaslclient, plain::bits8, F(sasl), 1 | 2, 0, nullptr},
    {kw_maysaslserver, plain::bits8, F(sasl), 8, 16, nullptr},
    {kw_mustsaslserver, plain::bits8, F(sasl), 8 | 16, 0, nullptr},
    {kw_nosasl, plain::bits8, F(sasl), 0, kSaslAll, nullptr},
    {kw_nosaslclient, plain::bits8, F(sasl), 0, 1 | 2, nullptr},
    {kw_nosaslserver, plain::bits8, F(sasl), 0, 8 | 16, nullptr},
    {kw_saslpassauth, plain::bits8, F(sasl), 4, 0, nullptr},
    {kw_nosaslpassauth, plain::bits8, F(sasl), 0, 4, nullptr},
    // keywords with side effects
    {kw_smtp, plain::smtp, F(smtp), 4, 0, nullptr},
    {kw_smtp_cr, plain::smtp, F(smtp), 2, 0, nullptr},
    {kw_smtp_crlf, plain::smtp, F(smtp), 1, 0, nullptr},
    {kw_smtp_lf, plain::smtp, F(smtp), 3, 0, nullptr},
    {kw_lmtp, plain::lmtp, F(smtp), 8, 0, nullptr},
    {kw_lmtp_cr, plain::lmtp, F(smtp), 6, 0, nullptr},
    {kw_lmtp_crlf, plain::lmtp, F(smtp), 5, 0, nullptr},
    {kw_lmtp_lf, plain::lmtp, F(smtp), 7, 0, nullptr},
    {kw_sendpost, plain::sendpost, F(sendpost), 4, 0, nullptr},
    {kw_nosendpost, plain::sendpost, F(sendpost), 0, 0, nullptr},
    {kw_errsendpost, plain::sendpost, F(sendpost), 1, 0, nullptr},
    {kw_copysendpost, plain::sendpost, F(sendpost), 2, 0, nullptr},
    {kw_kanji_dec, plain::kanji, F(charset7), 0, 0, "DEC-KANJI"},
    {kw_kanji_jis, plain::kanji, F(charset7), 0, 0, "ISO-2022-JIS"},
    {kw_requireid, plain::idgroup, 0, 0, 0, nullptr},
    {kw_grantid, plain::idgroup, 0, 1, 0, nullptr},
    {kw_revokeid, plain::idgroup, 0, 2, 0, nullptr},
    {kw_nosaslswitchchannel, plain::blank32, F(saslchannel), 0, 0, nullptr},
    {kw_nosendetrn, plain::empty48, F(sendetrn), 0, 0, nullptr},
};

// ---- keywords with an argument ----

enum class arg : uint8_t {
    // The field is written only when the pool accepted the text; otherwise it keeps its earlier
    // index.
    pool,        // the 32-bit field := a new pool entry of the argument
    charset,     // the character-set reference := pool entry and number
    queue_all,   // all five queue slots := one new pool entry
    queue_slot,  // queue slot value := a new pool entry
    // Appends to the list the record already has. Unlike notices and backoff, nothing is cleared
    // when the keyword is met; defaultnameservers is the keyword that sets the field back to 0.
    nameservers, // a list: the field's text, a blank and the value
    user,        // user := the argument, 32 characters blank-padded
    // current_word is in lower case and cut to 32 characters, so the upper-cased copy made by
    // take_argument is not what gets stored for port and the channel names.
    name,        // the 32-character field := current_word
    after,       // must read as an integer; the text is kept
    sendetrn,    // the argument as written
    integer,     // getnum, the range check of check, then the store
    notices,     // a list of notice values for the rows of value
    backoff      // a list of backoff periods for the rows of value
};

// Range checks and stores of the integer keywords.
enum class check : uint8_t {
    // none stores whatever getnum delivered, negative numbers included. The other checks either
    // refuse a value, change it, or also touch the master record.
    none, period, contchar, subdirs, labelalign, lineincrement, linelength, threaddepth,
    pendingignore, recipientpolicy, blocklimit, prioritylimit
};

// One row per keyword that takes an argument. process_word keeps the negated code while it waits
// for that argument, and since -1 already means "waiting for the channel name", a code in this
// table must be greater than 1.
struct arg_action {
    int16_t code;
    arg kind;
    // Decides which buffer take_argument fills, so it has to agree with kind: the pool, charset,
    // queue, nameservers and user actions read current_vstring and need true, while the integer,
    // after, sendetrn, notices and backoff actions read current_shortvstring and need false.
    bool text;        // a text argument (252 characters) rather than a short one
    uint16_t offset;
    // Rows are named by bits, so 1, 2 and 4 stand for rows 0, 1 and 2. The queue slots are plain
    // indexes from 0 to 4 instead.
    int32_t value;    // queue_slot: the slot; notices, backoff: the rows (bit values)
    check range;
    // Must be set for the pool, charset, queue, after and integer kinds, which put it into a
    // message. It is the text shown to the user and may differ from the keyword: filter reports
    // "sieve".
    const char *word; // the pool word of the pool messages, or the integer message
};

// Bit r selects row r of the notices and backoff arrays: 1 is nonurgent, 2 normal, 4 urgent.
// open_list also compares with this value to tell the general keyword from one that names a single
// row.
constexpr int32_t kAllRows = 1 | 2 | 4;

// A new integer keyword needs just a row here when check::none suits it; a range needs a new check
// value and a case in store_integer. The list kinds have offset 0 for notices and backoff because
// their helpers address the record's arrays directly.
constexpr arg_action kArgActions[] = {
    {kw_daemon, arg::pool, true, F(daemon), 0, check::none, "daemon"},
    {kw_user, arg::user, true, F(user), 0, check::none, nullptr},
    {kw_queue, arg::queue_all, true, F(queue), 0, check::none, "queue"},
    {kw_thirdclassqueue, arg::queue_slot, true, F(queue), 0, check::none, "queue"},
    {kw_secondclassqueue, arg::queue_slot, true, F(queue), 1, check::none, "queue"},
    {kw_nonurgentqueue, arg::queue_slot, true, F(queue), 2, check::none, "queue"},
    {kw_normalqueue, arg::queue_slot, true, F(queue), 3, check::none, "queue"},
    {kw_urgentqueue, arg::queue_slot, true, F(queue), 4, check::none, "queue"},
    {kw_charset7, arg::charset, true, F(charset7), 0, check::none, "charset7"},
    {kw_charset8, arg::charset, true, F(charset8), 0, check::none, "charset8"},
    {kw_headerset7, arg::charset, true, F(headerset7), 0, check::none, "headerset7"},
    {kw_headerset8, arg::charset, true, F(headerset8), 0, check::none, "headerset8"},
    {kw_charsetesc, arg::charset, true, F(charsetesc), 0, check::none, "charsetesc"},
    {kw_headersetesc, arg::charset, true, F(headersetesc), 0, check::none, "headersetesc"},
    {kw_lastresort, arg::pool, true, F(lastresort), 0, check::none, "lastresort"},
    {kw_description, arg::pool, true, F(description), 0, check::none, "description"},
    {kw_filter, arg::pool, true, F(sieve), 0, check::none, "sieve"},
    {kw_fileinto, arg::pool, true, F(fileinto), 0, check::none, "fileinto"},
    {kw_defaulthost, arg::pool, true, F(defaulthost), 0, check::none, "defaulthost"},
    {kw_channelfilter, arg::pool, true, F(destinationsieve), 0, check::none, "destination channel sieve"},
    {kw_sourcefilter, arg::pool, true, F(sourcesieve), 0, check::none, "sourcesieve"},
    {kw_returnaddress, arg::pool, true, F(returnaddress), 0, check::none, "returnaddress"},
    {kw_returnpersonal, arg::pool, true, F(returnpersonal), 0, check::none, "returnpersonal"},
    {kw_saslruleset, arg::pool, true, F(saslruleset), 0, check::none, "saslruleset"},
    {kw_language, arg::pool, true, F(language), 0, check::none, "language"},
    {kw_interfaceaddress, arg::pool, true, F(interfaceaddress), 0, check::none, "interfaceaddress"},
    {kw_client_auth, arg::pool, true, F(client_auth), 0, check::none, "client_auth"},
    {kw_nameservers, arg::nameservers, true, F(nameservers), 0, check::none, "nameservers"},
    {kw_port, arg::name, false, F(port), 0, check::none, nullptr},
    {kw_expandchannel, arg::name, false, F(expandchannel), 0, check::none, nullptr},
    {kw_saslswitchchannel, arg::name, false, F(saslchannel), 0, check::none, nullptr},
    {kw_tlsswitchchannel, arg::name, false, F(tlschannel), 0, check::none, nullptr},
    {kw_after, arg::after, false, F(after), 0, check::none, "after value must be an integer"},
    {kw_sendetrn, arg::sendetrn, false, F(sendetrn), 0, check::none, nullptr},
    {kw_notices, arg::notices, false, 0, kAllRows, check::none, nullptr},
    {kw_nonurgentnotices, arg::notices, false, 0, 1, check::none, nullptr},
    {kw_normalnotices, arg::notices, false, 0, 2, check::none, nullptr},
    {kw_urgentnotices, arg::notices, false, 0, 4, check::none, nullptr},
    {kw_backoff, arg::backoff, false, 0, kAllRows, check::none, nullptr},
    {kw_nonurgentbackoff, arg::backoff, false, 0, 1, check::none, nullptr},
    {kw_normalbackoff, arg::backoff, false, 0, 2, check::none, nullptr},
    {kw_urgentbackoff, arg::backoff, false, 0, 4, check::none, nullptr},
    {kw_contposition, arg::integer, false, F(contposition), 0, check::none, "contposition value must be an integer"},
    {kw_linelength, arg::integer, false, F(linelength), 0, check::none, "linelength value must be an integer"},
    {kw_maxblocks, arg::integer, false, F(maxblocks), 0, check::none, "maxblocks value must be an integer"},
    {kw_maxlines, arg::integer, false, F(maxlines), 0, check::none, "maxlines value must be an integer"},
    {kw_maxjobs, arg::integer, false, F(maxjobs), 0, check::none, "maxjobs value must be an integer"},
    {kw_addrsperjob, arg::integer, false, F(addrsperjob), 0, check::none, "addrsperjob value must be an integer"},
    {kw_filesperjob, arg::integer, false, F(filesperjob), 0, check::none, "filesperjob value must be an integer"},
    {kw_expandlimit, arg::integer, false, F(expandlimit), 0, check::none, "expandlimit value must be an integer"},
    {kw_streaming, arg::integer, false, F(streaming), 0, check::none, "streaming value must be an integer"},
    {kw_maxheaderaddrs, arg::integer, false, F(maxheaderaddrs), 0, check::none,
     "maxheaderaddrs value must be an integer"},
    {kw_maxheaderchars, arg::integer, false, F(maxheaderchars), 0, check::none,
     "maxheaderchars value must be an integer"},
    {kw_linelimit, arg::integer, false, F(linelimit), 0, check::none, "linelimit value must be an integer"},
    {kw_maxfiles, arg::integer, false, F(maxfiles), 0, check::none, "maxfiles value must be an integer"},
    {kw_addrsperfile, arg::integer, false, F(addrsperfile), 0, check::none, "addrsperfile value must be an integer"},
    {kw_returnenvelope, arg::integer, false, F(returnenvelope), 0, check::none,
     "returnenvelope value must be an integer"},
    {kw_usereplyto, arg::integer, false, F(usereplyto), 0, check::none, "usereplyto must be an integer"},
    {kw_useresent, arg::integer, false, F(useresent), 0, check::none, "useresent must be an integer"},
    {kw_maxprocchars, arg::integer, false, F(maxprocchars), 0, check::none, "maxprocchars value must be an integer"},
    {kw_holdlimit, arg::integer, false, F(holdlimit), 0, check::none, "holdlimit value must be an integer"},
    {kw_authrewrite, arg::integer, false, F(authrewrite), 0, check::none, "authrewrite value must be an integer"},
    {kw_queuepriority, arg::integer, false, F(queuepriority), 0, check::none,
     "queuepriority value must be an integer"},
    {kw_deliveryflags, arg::integer, false, F(deliveryflags), 0, check::none,
     "deliveryflags value must be an integer"},
    {kw_period, arg::integer, false, F(period), 0, check::period, "illegal period value, must be integer"},
    {kw_contchar, arg::integer, false, F(contchar), 0, check::contchar, "contchar value must be an integer"},
    {kw_subdirs, arg::integer, false, F(subdirs), 0, check::subdirs, "illegal subdirs value, must be integer"},
    {kw_headerlabelalignment, arg::integer, false, F(headerlabelalignment), 0, check::labelalign,
     "headerlabelalignment must be an integer"},
    {kw_headerlineincrement, arg::integer, false, F(headerlineincrement), 0, check::lineincrement,
     "headerlineincrement must be an integer"},
    {kw_headerlinelength, arg::integer, false, F(headerlinelength), 0, check::linelength,
     "headerlinelength must be an integer"},
    {kw_threaddepth, arg::integer, false, F(threaddepth), 0, check::threaddepth, "threaddepth must be an integer"},
    {kw_pendingignore, arg::integer, false, F(pendingignore), 0, check::pendingignore,
     "pendingignore value must be an integer"},
    {kw_missingrecipientpolicy, arg::integer, false, F(missingrecipientpolicy), 0, check::recipientpolicy,
     "missingrecipientpolicy value must be an integer"},
    {kw_blocklimit, arg::integer, false, F(blocklimit), 0, check::blocklimit, "blocklimit value must be an integer"},
    {kw_sourceblocklimit, arg::integer, false, F(sourceblocklimit), 0, check::blocklimit,
     "sourceblocklimit value must be an integer"},
    {kw_urgentblocklimit, arg::integer, false, F(urgent_blocklimit), 0, check::prioritylimit,
     "noninteger urgent_blocklimit value"},
    {kw_normalblocklimit, arg::integer, false, F(normal_blocklimit), 0, check::prioritylimit,
     "noninteger normal_blocklimit value"},
    {kw_nonurgentblocklimit, arg::integer, false, F(non_urgent_blocklimit), 0, check::prioritylimit,
     "noninteger non_urgent_blocklimit value"},
    {kw_secondclassblocklimit, arg::integer, false, F(second_class_blocklimit), 0, check::prioritylimit,
     "noninteger second_class_blocklimit value"},
};

#undef F

// The lowest and highest action code, for the lookup arrays below.
constexpr int kCodes = 1000;

// Lookup from code to the entry of either table (built once, constant).
struct action_index {
    // A code without a row stays null, which is how process_word and channel_action_known tell the
    // tables apart. If a code stood twice in one table, the later row would win silently; if it
    // stood in both tables, process_word would use the argument row because it looks there first.
    const plain_action *plain_by_code[kCodes] = {};
    const arg_action *arg_by_code[kCodes] = {};
    constexpr action_index() {
        for (const plain_action &a : kPlainActions) plain_by_code[a.code] = &a;
        for (const arg_action &a : kArgActions) arg_by_code[a.code] = &a;
    }
};
// Being constexpr, the index is built by the compiler, and a table code outside 0 to 999 stops the
// build because a constant expression may not write outside its array.
constexpr action_index kIndex;

// ---- helpers ----

int32_t &i32(mm_channel *c, uint16_t offset) { return *field<int32_t>(c, offset); }

// Upper-case letters are missing because process_word tests current_word, where the letters are
// already in lower case. A word taken straight from the line would be refused for its capitals.
bool is_name_character(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '-';
}

// Expects the positive code, so process_word negates the waiting action before the call. A code
// outside the index, or one with no argument row, gives false.
bool is_list_wait(int16_t code) {
    const arg_action *a = code > 0 && code < kCodes ? kIndex.arg_by_code[code] : nullptr;
    return a != nullptr && (a->kind == arg::notices || a->kind == arg::backoff || a->kind == arg::nameservers);
}

// Whether the parser, waiting for an argument of code, lets a double quote
// open and close a quoted argument.
bool quotes_allowed(int16_t action) {
    // The codes are compared negated, so the answer is true only between the keyword and its
    // argument. Once the argument is done the action turns positive, and a later double quote on
    // the line is an ordinary character again.
    return action == -kw_daemon || action == -kw_user || action == -kw_description || action == -kw_sendetrn;
}

std::string channel_name(const mm_channel *c) {
    // chancode is blank-padded and need not end in a NUL, so the view is bounded by the field's
    // width. Trailing blanks and NULs are then dropped, and a field of nothing but these gives an
    // empty name.
    std::string_view name(c->chancode, kNameWidth);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.remove_suffix(1);
    return std::string(name);
}

// A new pool entry of text; false (message given) when the pool is full.
bool put_pool(config_reader *reader, std::string_view text, const char *word, int32_t *index) {
    // index is written on success only. That lets callers pass the address of a record field
    // directly: when the pool is full, the field still refers to its former text.
    vstring v;
    initstring(&v, text.data(), static_cast<int32_t>(text.size()));
    const int32_t i = mm_put_pool_string(&v, FALSE, FALSE);
    // Only a negative result is a failure; 0 is accepted as an index like other values.
    if (i < 0) {
        config_fail(reader, RP_NO, std::string("no room in pool for ") + word + " " + std::string(text));
        return false;
    }
    *index = i;
    return true;
}

// Laid over the record's character-set members through field(), so those members must be two
// 32-bit integers in this order: the pool index of the name, then the character set's number.
struct charset_ref {
    int32_t name;
    int32_t index;
};

void set_charset(config_reader *reader, mm_channel *c, uint16_t offset, std::string_view text, const char *word) {
    int32_t pool_index = 0;
    // Leaving here keeps name and index a matching pair, since neither has been changed yet.
    if (!put_pool(reader, text, word, &pool_index)) return;
    vstring v;
    initstring(&v, text.data(), static_cast<int32_t>(text.size()));
    charset_ref *ref = field<charset_ref>(c, offset);
    ref->name = pool_index;
    // The result of the lookup is stored as it comes, with no message here for a name the lookup
    // does not know.
    ref->index = ch_find_charset(&v);
}

// The shared reader for the integer, after and notices arguments. It gives no message of its own,
// because each caller has its own wording; callers must not use value when the result is false.
bool read_integer(const shortvstring &arg, int32_t *value) {
    vstring v;
    initstring(&v, arg.body, arg.length);
    charset blank{};
    blank.count = 8;
    // The set is a bit map in 32-bit words. A blank is character 32, so it lies in word 32 / 32 =
    // 1 at bit 32 % 32 = 0, and bits[1] becomes 1.
    blank.bits[' ' / 32] = 1u << (' ' % 32);
    // Reading starts at the first character: positions in a vstring count from 1 here, not from 0.
    int32_t ptr = 1;
    return getnum(&v, &ptr, value, &blank) != FALSE;
}

// ---- the actions ----

void do_plain(config_reader *reader, const plain_action &a, mm_channel *c, channel_line_state *s) {
    switch (a.kind) {
    case plain::set32:
        i32(c, a.offset) = a.value;
        break;
    case plain::set8:
        *field<int8_t>(c, a.offset) = static_cast<int8_t>(a.value);
        break;
    case plain::bits32:
        // Bits are set first and cleared afterwards, and bits in neither mask survive. With
        // localbehavior at 139 (1, 2, 8 and 128), nolocalbehavior clears 1, 2, 4 and 128 and
        // leaves 8, so an earlier aliaspostmaster stays in force.
        i32(c, a.offset) = (i32(c, a.offset) | a.value) & ~a.clear;
        break;
    case plain::bits8: {
        uint8_t &b = *field<uint8_t>(c, a.offset);
        // With tls at 47 (the four TLS bits and 32), maytls sets 1 and 4 and clears 2 and 8, which
        // gives 37: "may" on both sides, with the sasltrustauth bit untouched. The arithmetic is
        // done in int and cast back to the field's 8 bits.
        b = static_cast<uint8_t>((b | a.value) & ~a.clear);
        break;
    }
    case plain::smtp:
        c->smtp = a.value;
        // A headerbottom or headeromit given before the smtp keyword is undone here; given after
        // it, it stands. nosmtp stores 0 in smtp and does not bring back the values changed in
        // this case.
        c->headerinc = 0;
        // Replaces the "no limit" marker only, so a number set by addrsperfile earlier on the line
        // is kept. An addrsperfile after the smtp keyword is stored as given.
        if (c->addrsperfile == kNoLimit) c->addrsperfile = 127;
        // A length that is unset, negative or above 8000 becomes 8000, while 1 to 8000 is kept: 0
        // and 9000 both turn into 8000 and 1024 stays. A linelength keyword later on the line is
        // not held to this bound.
        if (c->linelength < 1 || c->linelength > 8000) c->linelength = 8000;
        break;
    case plain::lmtp:
        // Shares the field with SMTP, where the values 5 to 8 mark the LMTP forms and 1 to 4 the
        // SMTP ones. Unlike the smtp case it leaves addrsperfile and linelength alone.
        c->smtp = a.value;
        c->headerinc = 0;
        break;
    case plain::sendpost:
        c->sendpost = a.value;
        // The sendpost family also sets the warning policy, so a different warnpost setting has to
        // come later on the line: "copywarnpost sendpost" ends with warnpost at 4, "sendpost
        // copywarnpost" with 2.
        c->warnpost = a.value;
        break;
    case plain::kanji: {
        const std::string_view set(a.text);
        vstring v;
        initstring(&v, set.data(), static_cast<int32_t>(set.size()));
        // One pool entry serves both character sets. It is requested before either field changes,
        // so a full pool leaves charset7 and charset8 as they were.
        const int32_t i = mm_put_pool_string(&v, FALSE, FALSE);
        if (i < 0) {
            config_fail(reader, RP_NO,
                        a.code == kw_kanji_dec ? "no room in pool for kanji_dec" : "no room in pool for kanji_jis");
            break;
        }
        const int number = ch_find_charset(&v);
        for (uint16_t off : {static_cast<uint16_t>(offsetof(mm_channel, charset7)),
                             static_cast<uint16_t>(offsetof(mm_channel, charset8))}) {
            field<charset_ref>(c, off)->name = i;
            field<charset_ref>(c, off)->index = number;
        }
        break;
    }
    case plain::idgroup:
        // Changes the parser state, not the record. The group stays selected for the identifiers
        // that follow until another of these three keywords appears.
        s->current_id_group = a.value;
        break;
    case plain::blank32:
        memset(field<char>(c, a.offset), ' ', kNameWidth);
        break;
    case plain::empty48:
        field<shortvstring>(c, a.offset)->length = 0;
        // The body is wiped along with the length, so no characters of an earlier sendetrn
        // argument remain behind the empty text.
        memset(field<shortvstring>(c, a.offset)->body, 0, sizeof(shortvstring::body));
        break;
    }
}

// Clears notice or backoff row r of the record and its count.
void clear_row(mm_channel *c, bool backoff, int r, channel_line_state *s) {
    // The count is reset with the values because add_notice and add_backoff write at that index; a
    // row emptied without it would be filled from the middle. Dropping the "default" flag marks
    // the row as belonging to this line, so that a later general keyword does not take it for an
    // inherited one.
    if (backoff) {
        memset(&c->backoff[r], 0, sizeof(c->backoff[r]));
        s->current_backoff_index[r] = 0;
        s->default_backoff_active[r] = false;
    } else {
        memset(&c->notices[r], 0, sizeof(c->notices[r]));
        s->current_notice_index[r] = 0;
        s->default_notice_active[r] = false;
    }
}

// The list keyword itself: prepares its rows.
void open_list(const arg_action &a, mm_channel *c, channel_line_state *s) {
    const bool backoff = a.kind == arg::backoff;
    // opened holds the bits of the rows started by a single-row keyword on this line; inherited
    // tells which rows still hold values that were there before the line. Notices and backoff keep
    // separate sets of both.
    int &opened = backoff ? s->current_backoff_priority : s->current_notice_priority;
    bool *inherited = backoff ? s->default_backoff_active : s->default_notice_active;
    if (a.value == kAllRows) {
        // The general keyword clears the rows that are still inherited and those a single-row
        // keyword has opened. A row filled by an earlier general keyword is neither, so it keeps
        // its values and the new ones are added behind them.
        for (int r = 0; r < kPriorityRows; ++r)
            if (inherited[r] || (opened & (1 << r)) != 0) clear_row(c, backoff, r, s);
        // Forgetting the opened rows lets a later single-row keyword replace what the general one
        // stored. With inherited rows, "notices 1 2 urgentnotices 5" first puts 1 and 2 into the
        // three rows, then urgentnotices finds bit 4 off, clears row 2 and stores 5; rows 0 and 1
        // still hold 1 and 2.
        opened = 0;
    } else {
        const int r = a.value == 1 ? 0 : (a.value == 2 ? 1 : 2);
        // Only the first use of a single-row keyword clears its row. Repeating it goes on adding:
        // "urgentnotices 5 urgentnotices 7" leaves 5 and 7 in row 2.
        if ((opened & a.value) == 0) {
            opened |= a.value;
            clear_row(c, backoff, r, s);
        }
    }
    // add_notice and add_backoff take their target rows from here, so this must be set before the
    // first value is read.
    s->list_rows = a.value;
}

void add_notice(config_reader *reader, mm_channel *c, channel_line_state *s) {
    int32_t value = 0;
    // A refused value is skipped without ending the list: do_argument still leaves the parser
    // waiting for the next one.
    if (!read_integer(s->current_shortvstring, &value)) {
        config_fail(reader, RP_NO, "notices values must all be integers");
        return;
    }
    if (value <= 0) {
        config_fail(reader, RP_NO, "notices values must be positive");
        return;
    }
    for (int r = 0; r < kPriorityRows; ++r) {
        if ((s->list_rows & (1 << r)) == 0) continue;
        if (s->current_notice_index[r] >= kNoticeValues) {
            config_fail(reader, RP_NO, "too many notices values specified");
            // A full row is passed over while the others may still take the value, because the
            // rows can hold different numbers of values after single-row keywords.
            continue;
        }
        c->notices[r][s->current_notice_index[r]++] = value;
    }
}

void add_backoff(config_reader *reader, mm_channel *c, channel_line_state *s) {
    std::string_view text(s->current_shortvstring.body, size_t(s->current_shortvstring.length));
    // The quotes are needed on the line to make a value such as "PT30M" pass is_list_value, but
    // the decoder wants the bare period. The size test keeps a lone quote from being taken as both
    // the opening and the closing one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    vstring v;
    initstring(&v, text.data(), static_cast<int32_t>(text.size()));
    time_vector period{};
    // The text has already been put into upper case by take_argument, so a period typed as "pt30m"
    // in quotes arrives here as PT30M.
    if (!he_decode_iso_8601p(&period, &v)) {
        config_fail(reader, RP_NO, "Invalid backoff value");
        return;
    }
    // Set after a successful decoding, so an entry that was stored can be told from one that is
    // still zeroed.
    period.valid = TRUE;
    for (int r = 0; r < kPriorityRows; ++r) {
        if ((s->list_rows & (1 << r)) == 0) continue;
        if (s->current_backoff_index[r] >= kBackoffValues) {
            config_fail(reader, RP_NO, "too many backoff values specified");
            continue;
        }
        mm_backoff &entry = c->backoff[r][s->current_backoff_index[r]++];
        // Clearing the entry first leaves its members other than delay at zero.
        memset(&entry, 0, sizeof(entry));
        entry.delay = period;
    }
}

void add_nameserver(config_reader *reader, mm_channel *c, const vstring &value) {
    vstring text;
    mm_get_pool_string(&text, c->nameservers);
    std::string joined(text.body, size_t(text.length));
    if (!joined.empty()) joined += ' ';
    joined.append(value.body, size_t(value.length));
    // Keeps the joined list within the same limit as a single text argument.
    if (joined.size() > size_t(kTextLimit)) joined.resize(kTextLimit);
    vstring v;
    initstring(&v, joined.data(), static_cast<int32_t>(joined.size()));
    const int32_t i = mm_put_pool_string(&v, FALSE, FALSE);
    // When the pool is full the record goes on referring to the list without the new value.
    if (i < 0) {
        config_fail(reader, RP_NO,
                    "no room in pool for nameservers " + std::string(value.body, size_t(value.length)));
        return;
    }
    c->nameservers = i;
}

// Range check and store of an integer keyword's value.
void store_integer(config_reader *reader, const arg_action &a, mm_channel *c, int32_t v) {
    // The 32-bit field (contchar, the one 8-bit field here, is stored apart).
    auto store = [&](int32_t value) { i32(c, a.offset) = value; };
    // May be null, in which case the channel's own field is still stored and the two block-limit
    // cases skip the update of the master record.
    mm_master_record *m = mm_master_table;
    switch (a.range) {
    case check::none:
        store(v);
        break;
    case check::period:
        if (v > 0)
            store(v);
        else
            config_fail(reader, RP_NO, "period values must be greater than zero");
        break;
    case check::contchar:
        // The field is one unsigned byte, so the range is tested before the cast; 256 would
        // otherwise be stored as 0.
        if (v >= 0 && v <= 255)
            c->contchar = static_cast<uint8_t>(v);
        else
            config_fail(reader, RP_NO, "contchar value is outside of char range");
        break;
    case check::subdirs:
        // -1 is accepted as well as 0 to 999; the meaning of a negative setting is left to the
        // code that uses the field.
        if (v >= -1 && v <= 999)
            store(v);
        else
            config_fail(reader, RP_NO, "subdirs value outside of legal range");
        break;
    case check::labelalign:
        if (v >= 0 && v <= 1000)
            store(v);
        else
            config_fail(reader, RP_NO, "headerlabelalignment value out of range");
        break;
    case check::lineincrement:
        if (v >= 1 && v <= 100)
            store(v);
        else
            config_fail(reader, RP_NO, "headerlineincrement value out of range");
        break;
    case check::linelength:
        if (v >= 10 && v <= 1000)
            store(v);
        else
            config_fail(reader, RP_NO, "headerlinelength value is out of range");
        break;
    case check::threaddepth:
        if (v >= 0 && v <= 10000)
            store(v);
        else
            config_fail(reader, RP_NO, "threaddepth value is out of range");
        break;
    case check::pendingignore:
        // Stored one higher than given: 0 becomes 1 and 5 becomes 6, so a 0 in the field never
        // comes from this keyword. Negative values are dropped without a message and leave the
        // field unchanged.
        if (v >= 0) store(v == kNoLimit ? v : v + 1);  // the largest value cannot grow
        break;
    case check::recipientpolicy:
        // Values outside 0 to 6 are dropped without a message, unlike in most of the range checks
        // above.
        if (v >= 0 && v <= 6) store(v);
        break;
    case check::blocklimit:
        store(v);
        // Keeps the smallest limit met so far, for blocklimit and sourceblocklimit alike. From
        // 1000, a limit of 500 lowers it to 500 and a later 800 leaves it there, even when that
        // 800 replaces the 500 in the same channel's field.
        if (m != nullptr && v < m->min_channel_blocklimit) m->min_channel_blocklimit = v;
        break;
    case check::prioritylimit:
        store(v);
        // The flag is only ever turned on here, so one channel with a real priority limit is
        // enough, and a later keyword on the line does not take it back.
        if (m != nullptr && v != kNoLimit) m->priority_limits = TRUE;
        break;
    }
}

// Reads the argument word into current_vstring or current_shortvstring.
void take_argument(config_reader *reader, const arg_action &a, std::string_view word, channel_line_state *s) {
    if (a.text) {
        // An overlong word is reported, cut and still used. The cut comes before the quote test,
        // so what follows works on at most 252 characters.
        if (word.size() > size_t(kTextLimit)) {
            config_fail(reader, RP_NO, "keyword arguments are limited to 252 characters");
            word = word.substr(0, kTextLimit);
        }
        // One pair of quotes is removed from a text argument of whichever keyword; "" gives an
        // empty argument. Two characters are required so that a single quote does not count as a
        // pair.
        const bool quoted = word.size() >= 2 && word.front() == '"' && word.back() == '"';
        if (quoted) word = word.substr(1, word.size() - 2);
        initstring(&s->current_vstring, word.data(), static_cast<int32_t>(word.size()));
        // Quotes protect the case of the daemon and user arguments: Mail.Host becomes mail.host,
        // while "Mail.Host" in quotes is kept as typed. Other text arguments keep their case
        // either way.
        if (!quoted && (a.code == kw_daemon || a.code == kw_user))
            for (int32_t i = 0; i < s->current_vstring.length; ++i)
                s->current_vstring.body[i] =
                    static_cast<char>(lower_case(static_cast<unsigned char>(s->current_vstring.body[i])));
        return;
    }
    if (word.size() > size_t(kShortLimit)) {
        config_fail(reader, RP_NO, "keyword arguments are limited to 40 characters");
        word = word.substr(0, kShortLimit);
    }
    shortvstring &v = s->current_shortvstring;
    // Wiping the whole body keeps the tail of an earlier, longer argument out of the copies that
    // the after and sendetrn actions make of the complete structure.
    memset(v.body, 0, sizeof(v.body));
    v.length = static_cast<int32_t>(word.size());
    for (size_t i = 0; i < word.size(); ++i)
        v.body[i] =
            a.code == kw_sendetrn ? word[i] : static_cast<char>(upper_case(static_cast<unsigned char>(word[i])));
}

void do_argument(config_reader *reader, const arg_action &a, std::string_view word, mm_channel *c,
                 channel_line_state *s) {
    // Must run before the switch, because the views and references below look into the buffer it
    // fills. For a short argument, text and tv still show an earlier text argument, so the short
    // kinds must not read them.
    take_argument(reader, a, word, s);
    const vstring &text = s->current_vstring;
    const std::string_view tv(text.body, size_t(text.length));
    switch (a.kind) {
    case arg::pool:
        // The field's own address is handed over, which works because put_pool writes it on
        // success only.
        put_pool(reader, tv, a.word, &i32(c, a.offset));
        break;
    case arg::charset:
        set_charset(reader, c, a.offset, tv, a.word);
        break;
    case arg::queue_all: {
        int32_t i = 0;
        if (put_pool(reader, tv, a.word, &i))
            for (int slot = 0; slot < 5; ++slot) field<int32_t>(c, a.offset)[slot] = i;
        break;
    }
    case arg::queue_slot:
        // The row's value picks the slot: 0 for thirdclassqueue, then secondclass, nonurgent,
        // normal and 4 for urgentqueue.
        put_pool(reader, tv, a.word, &field<int32_t>(c, a.offset)[a.value]);
        break;
    case arg::nameservers:
        add_nameserver(reader, c, text);
        break;
    case arg::user: {
        char *user = field<char>(c, a.offset);
        // The field is filled with blanks before the copy so that a shorter name is padded and
        // nothing of an earlier user remains. Characters beyond the 32nd are left out.
        memset(user, ' ', kNameWidth);
        memcpy(user, text.body, size_t(std::min<int32_t>(text.length, kNameWidth)));
        break;
    }
    case arg::name:
        memcpy(field<char>(c, a.offset), s->current_word, kNameWidth);
        break;
    case arg::after: {
        int32_t v = 0;
        // The number is read just to test the argument; what the record gets is the upper-cased
        // text, digits and all.
        if (!read_integer(s->current_shortvstring, &v))
            config_fail(reader, RP_NO, a.word);
        else
            *field<shortvstring>(c, a.offset) = s->current_shortvstring;
        break;
    }
    case arg::sendetrn:
        *field<shortvstring>(c, a.offset) = s->current_shortvstring;
        break;
    case arg::integer: {
        int32_t v = 0;
        if (!read_integer(s->current_shortvstring, &v))
            config_fail(reader, RP_NO, a.word);
        else
            store_integer(reader, a, c, v);
        break;
    }
    case arg::notices:
        add_notice(reader, c, s);
        break;
    case arg::backoff:
        add_backoff(reader, c, s);
        break;
    }
    // The kinds listed here must match those in is_list_wait. A kind missing here would take one
    // value only; a kind missing there would swallow the rest of the line as values.
    const bool list = a.kind == arg::notices || a.kind == arg::backoff || a.kind == arg::nameservers;
    // A list keeps the negated code and so goes on waiting. For the other kinds the positive code
    // means that the argument is done and the next word is looked up as a keyword.
    s->keyword_action = list ? static_cast<int16_t>(-a.code) : a.code;
}

// Identifiers are gathered in the parser state, in the group chosen last, and the channel record
// is used just for the name in the message. A word that does not fit is dropped and the group's
// count stays at its limit.
void add_identifier(config_reader *reader, mm_channel *c, channel_line_state *s) {
    const int g = s->current_id_group;
    if (s->current_id_counts[g] >= kIdsPerGroup) {
        config_fail(reader, RP_NO, "too many identifiers on " + channel_name(c));
        return;
    }
    // Taken from current_word, so an identifier is stored in lower case, cut or padded to 32
    // characters.
    memcpy(s->current_ids[g][s->current_id_counts[g]++], s->current_word, kNameWidth);
}

// Whether word is the next value of the list keyword the parser waits for.
bool is_list_value(int16_t waiting, std::string_view word) {
    // waiting must be the negated code of a list keyword, and word must not be empty; process_word
    // makes sure of both before the call.
    const arg_action *a = kIndex.arg_by_code[-waiting];
    const unsigned char first = static_cast<unsigned char>(word[0]);
    // Two forms are taken: a word opening with a double quote, or one with a digit in second
    // place. P1D passes because its second character is 1, PT4H needs quotes because its second
    // character is T, and smtp ends the list.
    if (a->kind == arg::backoff)
        return first == '"' || (word.size() > 1 && word[1] >= '0' && word[1] <= '9');
    return first == '-' || first == '+' || (first >= '0' && first <= '9');
}

// The state machine of the line, driven by keyword_action: -1 waits for the channel name, a value
// below -1 waits for the argument of the keyword with the negated code, and 0 or more means that
// the next word is looked up as a keyword.
void process_word(config_reader *reader, std::string_view word, mm_channel *c, channel_line_state *s) {
    // Runs of blanks give empty words, which must not count as an argument or an identifier.
    if (word.empty()) return;
    // current_word is prepared for arguments too, because arg::name stores it. The raw word is
    // passed on beside it for the actions that need the original case or more than 32 characters.
    memset(s->current_word, ' ', kNameWidth);
    for (size_t i = 0; i < word.size() && i < size_t(kNameWidth); ++i)
        s->current_word[i] = static_cast<char>(lower_case(static_cast<unsigned char>(word[i])));
    // Arguments are exempt, since they may hold other characters. Once the reader has an error the
    // test is skipped, so its message cannot replace one that is already there. The word is still
    // processed after the message.
    if (s->keyword_action >= -1 && !reader->error) {
        for (size_t i = 0; i < word.size() && i < size_t(kNameWidth); ++i) {
            const unsigned char ch = static_cast<unsigned char>(s->current_word[i]);
            if (is_name_character(ch)) continue;
            config_fail(reader, RP_NO,
                        std::string("illegal character \"") + char(ch) + "\" in channel name or channel keyword");
            break;
        }
    }
    // Decides whether the list goes on before the word is used. In "notices 1 3 smtp" the action
    // is still the negated notices code when smtp arrives; s cannot start a number, so the action
    // becomes 0 and the same word falls through to the keyword lookup.
    if (s->keyword_action < -1 && is_list_wait(static_cast<int16_t>(-s->keyword_action)) &&
        !is_list_value(s->keyword_action, word))
        s->keyword_action = 0;

    if (s->keyword_action == -1) {
        memcpy(c->chancode, s->current_word, kNameWidth);
        s->keyword_action = 0;
        return;
    }
    if (s->keyword_action < 0) {
        const arg_action *a = kIndex.arg_by_code[-s->keyword_action];
        if (a != nullptr) do_argument(reader, *a, word, c, s);
        return;
    }
    // The code found must lie below kCodes, because it indexes the tables directly. It stays in
    // keyword_action, and a positive value there leaves the parser ready for another keyword.
    s->keyword_action = find_channel_keyword(s->current_word);
    if (s->keyword_action == 0) {
        add_identifier(reader, c, s);
        return;
    }
    if (const arg_action *a = kIndex.arg_by_code[s->keyword_action]; a != nullptr) {
        // Done when the keyword is met, not at its first value, so a list keyword followed by no
        // value still clears its inherited rows.
        if (a->kind == arg::notices || a->kind == arg::backoff) open_list(*a, c, s);
        s->keyword_action = static_cast<int16_t>(-s->keyword_action);
        return;
    }
    // A code found in neither table has no effect, and the word is not treated as an identifier
    // either.
    if (const plain_action *p = kIndex.plain_by_code[s->keyword_action]; p != nullptr) do_plain(reader, *p, c, s);
}

}  // namespace

// Tells whether a keyword code has an action in either table. process_word skips a code without
// one silently, so this is the way to find a keyword that was given a code but no row. Codes
// outside 1 to 999 give false.
bool channel_action_known(int16_t code) {
    return code > 0 && code < kCodes && (kIndex.plain_by_code[code] != nullptr || kIndex.arg_by_code[code] != nullptr);
}

// Call before the first process_channel_line for a channel. The default_notice_active and
// default_backoff_active flags and the value counts of the rows are not touched here, yet
// open_list reads the flags and the add functions the counts, so the caller has to have them in
// order.
void start_channel_line(channel_line_state *state) {
    // Makes the first word of the line the channel name rather than a keyword.
    state->keyword_action = -1;
    memset(state->current_word, ' ', sizeof(state->current_word));
    state->current_vstring.length = 0;
    state->current_shortvstring.length = 0;
    state->quoted = false;
    // Identifiers that come before any group keyword go to the required group.
    state->current_id_group = 0;
    for (int g = 0; g < kIdGroups; ++g) state->current_id_counts[g] = 0;
    // Fills the identifiers of all groups with blanks, so unused entries read as blank names.
    memset(state->current_ids, ' ', sizeof(state->current_ids));
    state->current_notice_priority = 0;
    state->current_backoff_priority = 0;
    state->list_rows = 0;
}

// Cuts the line into words and hands them to process_word, where the work is done. The parser
// state lives in state, but the start of the current word is local, so a word cannot continue from
// one call to the next.
void process_channel_line(config_reader *reader, const bigvstring *line, mm_channel *work,
                          channel_line_state *state) {
    // A negative length counts as 0 and one beyond the buffer is held to its capacity, so the view
    // stays inside body.
    const int32_t length = std::max<int32_t>(0, std::min<int32_t>(line->length, BIGVSTRING_CAPACITY));
    const std::string_view text(line->body, size_t(length));
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if ((ch == ' ' || ch == '\t') && !state->quoted) {
            // A word is handed over when the blank behind it is reached; the line therefore has to
            // end in a blank, or its last word is not processed. The same holds for a line that
            // ends with quoted still true.
            process_word(reader, text.substr(start, i - start), work, state);
            start = i + 1;
            continue;
        }
        // Depends on the action left by the previous word. In "description "a b" smtp " the word
        // description sets the negated code, so the first quote turns quoted on and the blank
        // after a does not cut; the second quote turns it off, and the next blank delivers "a b"
        // with its quotes, which take_argument removes.
        if (ch == '"' && quotes_allowed(state->keyword_action)) state->quoted = !state->quoted;
    }
}

}  // namespace vorl::config
