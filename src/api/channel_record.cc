// channel_record.cc - reading a configured channel's settings through a
// keyword item list.
//
// Interface (vorl/api/channel.h): VORL_channel_get_keyword,
// VORLchannelGetKeyword.
//
// kItems is the one table of item codes: for each code the kind of result
// and the routine that reads the value out of the channel record, and for
// a mapped item the stored values with the number each one is given (a
// value not listed gives 0).  The one-byte fields ehlo, tick, verb, ovrfy
// and ivrfy are signed, so their stored bytes 255 and 254 read as -1 and
// -2.  Texts go out with at most item_blength - 1 characters and the NUL,
// so the terminator never lands past the caller's buffer.  The channel
// record is read-only configuration, shared by every thread.
//
// Diagnostics: none; every entry's outcome is in its item_status.

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "api/item_list.h"
#include "vorl/api/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/pool.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace {

enum class kind : uint8_t { none, integer, flag, five, mapped, character, text };

struct value_map {
    int32_t stored;
    int32_t number;
};

using number_reader = int32_t (*)(const mm_channel &);
using text_reader = void (*)(const mm_channel &, vstring &);

struct item {
    kind k = kind::none;
    number_reader number = nullptr;
    text_reader text = nullptr;
    std::span<const value_map> map{};
};

// ---- readers of the record's fields ----

template <auto Field>
int32_t field_number(const mm_channel &c) {
    return static_cast<int32_t>(c.*Field);
}

template <auto Field>
int32_t field_flag(const mm_channel &c) {
    return c.*Field != 0 ? 1 : 0;
}

// A channel-name field without its trailing blanks (or NUL padding).
template <auto Field>
void name_text(const mm_channel &c, vstring &v) {
    const char *name = c.*Field;
    int32_t n = static_cast<int32_t>(sizeof(ch_chancode));
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\0')) --n;
    initstring(&v, name, n);
}

template <auto Field>
void short_text(const mm_channel &c, vstring &v) {
    const shortvstring &s = c.*Field;
    initstring(&v, s.body, std::clamp(s.length & 0xFF, 0, int32_t{SHORTVSTRING_CAPACITY}));
}

template <auto Field>
void pool_text(const mm_channel &c, vstring &v) {
    mm_get_pool_string(&v, c.*Field);
}

template <auto Field>
void charset_text(const mm_channel &c, vstring &v) {
    mm_get_pool_string(&v, (c.*Field).name);
}

void hostname_text(const mm_channel &c, vstring &v) { copyvstring(&v, &c.official_hostname); }

// The fourth of the five queue-name slots (the normal priority's).
void queue_text(const mm_channel &c, vstring &v) { mm_get_pool_string(&v, c.queue[3]); }

// ---- the stored values of the mapped items and their numbers ----

constexpr value_map kZeroToThree[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
constexpr value_map kZeroToFour[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}};
constexpr value_map kZeroToTwo[] = {{0, 1}, {1, 2}, {2, 3}};
constexpr value_map kCommentinc[] = {{atend, 1}, {removed, 2}, {clean, 3}, {total, 4}};
constexpr value_map kDreceipts[] = {{receiptheader, 1}, {receiptnotary, 2}, {receiptsuppress, 3}};
constexpr value_map kEhlo[] = {{0, 1}, {1, 2}, {-1, 3}, {2, 4}, {-2, 5}};
constexpr value_map kIdent[] = {{identnoneboth, 1},     {identtcpboth, 2},      {identmibboth, 3},
                                {identnonenumeric, 4},  {identtcpnumeric, 5},   {identmibnumeric, 6},
                                {identnonesymbolic, 7}, {identtcpsymbolic, 8},  {identmibsymbolic, 9}};
constexpr value_map kMx[] = {{mxdontknow, 1}, {mxyes, 2}, {mxno, 3}, {mxrandom, 4}};
constexpr value_map kPersonalinc[] = {{atfront, 1}, {strip, 2}, {omit, 3}};
constexpr value_map kRestricted[] = {{1, 1}, {0, 2}, {2, 3}};
constexpr value_map kSmtp[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}};
constexpr value_map kSwitch[] = {{2, 1}, {0, 2}, {1, 3}};
constexpr value_map kTickOvrfy[] = {{0, 1}, {-1, 2}, {1, 3}};
constexpr value_map kVerb[] = {{-2, 1}, {-1, 2}, {1, 3}, {0, 4}};
constexpr value_map kIvrfy[] = {{-1, 4}, {0, 5}, {1, 6}};
constexpr value_map kOpertype[] = {{0, 1}, {1, 2}, {2, 3}};
constexpr value_map kSensitivity[] = {{1, 1}, {2, 2}, {3, 3}, {0, 4}};
constexpr value_map kValidatelocal[] = {{5, 1}, {4, 2}, {0, 3}, {3, 4}, {2, 5}, {1, 6}};

// ---- the table ----

template <auto Field>
constexpr item integer() {
    return {kind::integer, field_number<Field>};
}
template <auto Field>
constexpr item flag() {
    return {kind::flag, field_flag<Field>};
}
template <auto Field>
constexpr item mapped(std::span<const value_map> map) {
    return {kind::mapped, field_number<Field>, nullptr, map};
}
constexpr item text(text_reader read) { return {kind::text, nullptr, read}; }

constexpr int kHighestCode = 128;

using M = mm_channel;

constexpr std::array<item, kHighestCode + 1> kItems = [] {
    std::array<item, kHighestCode + 1> t{};
    t[VORL_KW_SECOND_CLASS_BLOCKLIMIT] = integer<&M::second_class_blocklimit>();
    t[VORL_KW_ADDRSPERFILE] = integer<&M::addrsperfile>();
    t[VORL_KW_ADDRSPERJOB] = integer<&M::addrsperjob>();
    t[VORL_KW_ADD_LINE_ADDRS] = flag<&M::add_line_addrs>();
    t[VORL_KW_AFTER] = text(short_text<&M::after>);
    t[VORL_KW_BANGOVERPERCENT] = flag<&M::bangoverpercent>();
    t[VORL_KW_BLOCKLIMIT] = integer<&M::blocklimit>();
    t[VORL_KW_CACHE] = mapped<&M::cache>(kZeroToThree);
    t[VORL_KW_CHANCODE] = text(name_text<&M::chancode>);
    t[VORL_KW_CHARSET7] = text(charset_text<&M::charset7>);
    t[VORL_KW_CHARSET8] = text(charset_text<&M::charset8>);
    t[VORL_KW_COMMENTINC] = mapped<&M::commentinc>(kCommentinc);
    t[VORL_KW_CONNECT_CANONICAL] = flag<&M::connect_canonical>();
    t[VORL_KW_CONTCHAR] = {kind::character, field_number<&M::contchar>};
    t[VORL_KW_CONTPOSITION] = integer<&M::contposition>();
    t[VORL_KW_CONVERT_OCTET_STREAM] = flag<&M::convert_octet_stream>();
    t[VORL_KW_DAEMON] = text(pool_text<&M::daemon>);
    t[VORL_KW_DATEFOUR] = flag<&M::datefour>();
    t[VORL_KW_DAYOFWEEK] = flag<&M::dayofweek>();
    t[VORL_KW_DEFAULTDOMAIN] = flag<&M::defaultdomain>();
    t[VORL_KW_DEFERRED] = flag<&M::deferred>();
    t[VORL_KW_DEFRAGMENT] = flag<&M::defragment>();
    t[VORL_KW_DESCRIPTION] = text(pool_text<&M::description>);
    t[VORL_KW_DIRECTION] = mapped<&M::direction>(kZeroToTwo);
    t[VORL_KW_DRECEIPTS] = mapped<&M::dreceipts>(kDreceipts);
    t[VORL_KW_EHLO] = mapped<&M::ehlo>(kEhlo);
    t[VORL_KW_EIGHTBIT] = mapped<&M::eightbit>(kZeroToThree);
    t[VORL_KW_ENVELOPE_ADDRESS_TYPE] = mapped<&M::envelope_address_type>(kZeroToTwo);
    t[VORL_KW_EXPANDLIMIT] = integer<&M::expandlimit>();
    t[VORL_KW_EXPROUTE] = flag<&M::exproute>();
    t[VORL_KW_EXQUOTA] = mapped<&M::exquota>(kZeroToTwo);
    t[VORL_KW_FILESPERJOB] = integer<&M::filesperjob>();
    t[VORL_KW_FOREIGN] = flag<&M::foreign>();
    t[VORL_KW_GREY] = flag<&M::grey>();
    t[VORL_KW_HEADERINC] = mapped<&M::headerinc>(kZeroToTwo);
    t[VORL_KW_HEADERLABELALIGNMENT] = integer<&M::headerlabelalignment>();
    t[VORL_KW_HEADERLINEINCREMENT] = integer<&M::headerlineincrement>();
    t[VORL_KW_HEADERLINELENGTH] = integer<&M::headerlinelength>();
    t[VORL_KW_HEADERREAD] = flag<&M::headerread>();
    t[VORL_KW_HEADERSET7] = text(charset_text<&M::headerset7>);
    t[VORL_KW_HEADERSET8] = text(charset_text<&M::headerset8>);
    t[VORL_KW_HEADERTRIM] = flag<&M::headertrim>();
    t[VORL_KW_HEADER_ADDRESS_TYPE] = mapped<&M::header_address_type>(kZeroToTwo);
    t[VORL_KW_IDENT] = mapped<&M::ident>(kIdent);
    t[VORL_KW_IMMEDIATE] = mapped<&M::immediate>(kZeroToFour);
    t[VORL_KW_IMPROUTE] = flag<&M::improute>();
    t[VORL_KW_INNERTRIM] = flag<&M::innertrim>();
    t[VORL_KW_INTERPRET_ENCODING] = flag<&M::interpret_encoding>();
    t[VORL_KW_LASTRESORT] = integer<&M::lastresort>();
    t[VORL_KW_LINELENGTH] = integer<&M::linelength>();
    t[VORL_KW_LINELIMIT] = integer<&M::linelimit>();
    t[VORL_KW_LOCAL_ALIAS] = text(pool_text<&M::local_alias>);
    t[VORL_KW_LOGGING] = flag<&M::logging>();
    t[VORL_KW_LOGICALDISK] = integer<&M::logicaldisk>();
    t[VORL_KW_MASTER_DEBUG] = flag<&M::master_debug>();
    t[VORL_KW_MAXBLOCKS] = integer<&M::maxblocks>();
    t[VORL_KW_MAXFILES] = integer<&M::maxfiles>();
    t[VORL_KW_MAXHEADERADDRS] = integer<&M::maxheaderaddrs>();
    t[VORL_KW_MAXHEADERCHARS] = integer<&M::maxheaderchars>();
    t[VORL_KW_MAXJOBS] = integer<&M::maxjobs>();
    t[VORL_KW_MAXLINES] = integer<&M::maxlines>();
    t[VORL_KW_MAXPROCCHARS] = integer<&M::maxprocchars>();
    t[VORL_KW_MSEXCHANGE] = flag<&M::msexchange>();
    t[VORL_KW_MULTIGATE] = flag<&M::multigate>();
    t[VORL_KW_MULTIPLICITY] = mapped<&M::multiplicity>(kZeroToTwo);
    t[VORL_KW_MX] = mapped<&M::mx>(kMx);
    t[VORL_KW_NOLOCALUSER] = flag<&M::nolocaluser>();
    t[VORL_KW_NON_URGENT_BLOCKLIMIT] = integer<&M::non_urgent_blocklimit>();
    t[VORL_KW_NORMAL_BLOCKLIMIT] = integer<&M::normal_blocklimit>();
    t[VORL_KW_NOTICES] = {kind::five};
    t[VORL_KW_OFFICIAL_HOSTNAME] = text(hostname_text);
    t[VORL_KW_PENDINGIGNORE] = integer<&M::pendingignore>();
    t[VORL_KW_PERIOD] = integer<&M::period>();
    t[VORL_KW_PERSONALINC] = mapped<&M::personalinc>(kPersonalinc);
    t[VORL_KW_PORT] = text(name_text<&M::port>);
    t[VORL_KW_QUEUE] = text(queue_text);
    t[VORL_KW_RECEIVEDFOR] = flag<&M::receivedfor>();
    t[VORL_KW_RECEIVEDFROM] = flag<&M::receivedfrom>();
    t[VORL_KW_REMHOST] = integer<&M::remhost>();
    t[VORL_KW_RESTRICTED_ENCODING] = mapped<&M::restricted_encoding>(kRestricted);
    t[VORL_KW_RETURNENVELOPE] = integer<&M::returnenvelope>();
    t[VORL_KW_REVERSE] = flag<&M::reverse>();
    t[VORL_KW_REWRITEINNER] = flag<&M::rewriteinner>();
    t[VORL_KW_RULES] = flag<&M::rules>();
    t[VORL_KW_SEARCHQUEUES] = flag<&M::searchqueues>();
    t[VORL_KW_SENDHEAD] = flag<&M::sendhead>();
    t[VORL_KW_SENDPOST] = mapped<&M::sendpost>(kZeroToFour);
    t[VORL_KW_SERVICE_ACTIVATE] = flag<&M::service_activate>();
    t[VORL_KW_SERVICE_ALL] = flag<&M::service_all>();
    t[VORL_KW_SIGACTIONS] = mapped<&M::sigactions>(kZeroToThree);
    t[VORL_KW_SLAVE_DEBUG] = flag<&M::slave_debug>();
    t[VORL_KW_SMTP] = mapped<&M::smtp>(kSmtp);
    t[VORL_KW_STREAMING] = integer<&M::streaming>();
    t[VORL_KW_SUBADDRESSTRANSFER] = integer<&M::subaddresstransfer>();
    t[VORL_KW_SUBDIRS] = integer<&M::subdirs>();
    t[VORL_KW_SWITCH] = mapped<&M::switch_>(kSwitch);
    t[VORL_KW_THREADDEPTH] = integer<&M::threaddepth>();
    t[VORL_KW_BRINDLE] = flag<&M::brindle>();
    t[VORL_KW_TICK] = mapped<&M::tick>(kTickOvrfy);
    t[VORL_KW_TURN] = mapped<&M::turn>(kZeroToThree);
    t[VORL_KW_URGENT_BLOCKLIMIT] = integer<&M::urgent_blocklimit>();
    t[VORL_KW_USER] = text(name_text<&M::user>);
    t[VORL_KW_USEREPLYTO] = integer<&M::usereplyto>();
    t[VORL_KW_USERESENT] = integer<&M::useresent>();
    t[VORL_KW_VERB] = mapped<&M::verb>(kVerb);
    t[VORL_KW_OVRFY] = mapped<&M::ovrfy>(kTickOvrfy);
    t[VORL_KW_WARNPOST] = mapped<&M::warnpost>(kZeroToFour);
    t[VORL_KW_X_ENV_TO] = flag<&M::x_env_to>();
    t[VORL_KW_SIEVE] = text(pool_text<&M::sieve>);
    t[VORL_KW_DESTINATIONSIEVE] = text(pool_text<&M::destinationsieve>);
    t[VORL_KW_DEFAULTHOST] = text(pool_text<&M::defaulthost>);
    t[VORL_KW_EXPANDCHANNEL] = text(name_text<&M::expandchannel>);
    t[VORL_KW_FILEINTO] = text(pool_text<&M::fileinto>);
    t[VORL_KW_FORWARDCHECK] = mapped<&M::forwardcheck>(kZeroToTwo);
    t[VORL_KW_IVRFY] = mapped<&M::ivrfy>(kIvrfy);
    t[VORL_KW_MAXPERPRIO] = mapped<&M::maxperprio>(kZeroToFour);
    t[VORL_KW_MINPERPRIO] = mapped<&M::minperprio>(kZeroToFour);
    t[VORL_KW_MISSINGRECIPIENTPOLICY] = integer<&M::missingrecipientpolicy>();
    t[VORL_KW_OPERTYPE] = mapped<&M::opertype>(kOpertype);
    t[VORL_KW_SENDETRN] = text(short_text<&M::sendetrn>);
    t[VORL_KW_SORTDIRECTION] = integer<&M::sortdirection>();
    t[VORL_KW_SUPPRESSFINAL] = flag<&M::suppressfinal>();
    t[VORL_KW_SENSITIVITYLIMIT] = mapped<&M::sensitivitylimit>(kSensitivity);
    t[VORL_KW_VALIDATELOCAL] = mapped<&M::validatelocal>(kValidatelocal);
    t[VORL_KW_VIA_ALIAS] = flag<&M::via_alias>();
    return t;
}();

// ---- delivery of one entry ----

int32_t put_words(keyword_item_list &e, const int32_t *values, int32_t count, int32_t reported) {
    const int32_t bytes = count * static_cast<int32_t>(sizeof(int32_t));
    if (e.item_blength < bytes) {
        e.item_length = 0;
        return VORL__BADITEMSIZE;
    }
    memcpy(e.item_address, values, static_cast<size_t>(bytes));
    e.item_length = reported;
    return VORL__OK;
}

int32_t put_text(keyword_item_list &e, const vstring &value) {
    const int32_t have = std::clamp(value.length, 0, int32_t{VSTRING_CAPACITY});
    if (e.item_blength <= 0) {
        e.item_length = 0;
        return have > 0 ? VORL__STRTRU : VORL__OK;
    }
    const int32_t n = std::min(have, e.item_blength - 1);
    char *out = static_cast<char *>(e.item_address);
    if (n > 0) memcpy(out, value.body, static_cast<size_t>(n));
    out[n] = '\0';
    e.item_length = n;
    return n < have ? VORL__STRTRU : VORL__OK;
}

int32_t map_value(std::span<const value_map> map, int32_t stored) {
    for (const value_map &m : map)
        if (m.stored == stored) return m.number;
    return 0;
}

int32_t deliver(const mm_channel &c, keyword_item_list &e) {
    if (e.item_code < 0 || e.item_code > kHighestCode || kItems[e.item_code].k == kind::none)
        return VORL__BADITEMCODE;
    if (e.item_address == nullptr) {
        e.item_length = 0;
        return VORL__BADITEMADDR;
    }
    const item &it = kItems[e.item_code];
    int32_t value = 0;
    switch (it.k) {
    case kind::integer:
        value = it.number(c);
        return put_words(e, &value, 1, 4);
    case kind::flag:
        value = it.number(c);
        return put_words(e, &value, 1, 1);
    case kind::mapped:
        value = map_value(it.map, it.number(c));
        return put_words(e, &value, 1, 4);
    case kind::five:
        return put_words(e, c.notices[MM_NON_URGENT_ROW], MM_NOTICE_COUNT, 20);
    case kind::character:
        e.item_length = 0;
        if (e.item_blength > 0) {
            *static_cast<unsigned char *>(e.item_address) = static_cast<unsigned char>(it.number(c));
            e.item_length = 1;
        }
        return VORL__OK;
    case kind::text: {
        vstring v;
        v.length = 0;
        it.text(c, v);
        return put_text(e, v);
    }
    case kind::none:
        break;
    }
    return VORL__BADITEMCODE;
}

}  // namespace

int32_t VORL_channel_get_keyword(const mm_channel *channel, keyword_item_list *items) {
    if (items == nullptr) return VORL__NO;
    if (channel == nullptr) return VORL__NOCHANNEL;
    return vorl::walk_item_list(items, [channel](keyword_item_list &e) { return deliver(*channel, e); });
}

int32_t VORLchannelGetKeyword(const mm_channel *channel, keyword_item_list *items) {
    return VORL_channel_get_keyword(channel, items);
}
