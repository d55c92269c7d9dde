// channel_keywords_test.cc - the channel keyword table and the alias
// keyword table: names, order, codes and synonyms against a transcription.
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "address/alias_keywords.h"
#include "config/channel_internal.h"
#include "config/mm_startup.h"

namespace vorl::test {
namespace {

using vorl::config::channel_action_known;
using vorl::config::find_channel_keyword;

// The 395 keyword names as the table's description lists them, in order.
const char *const kTranscription =
    "733 822 acceptalladdresses acceptvalidaddresses addlineaddrs addrsperfile addrsperjob after aliaslocal "
    "aliaspostmaster aliaswild allowetrn allowswitchchannel authrewrite backoff bangonly bangoverpercent "
    "bangstyle bidirectional blocketrn blocklimit brindle cacheeverything cachefailures cachesuccesses "
    "channelfilter charset7 charset8 charsetesc checkehlo client_auth commentinc commentmap commentomit "
    "commentstrip commenttotal connectalias connectcanonical contchar contposition convert_octet_stream "
    "copysendpost copywarnpost daemon datefour datetwo dayofweek defaultdomain defaulthost defaultmx "
    "defaultnameservers deferred defragment deliveryflags description destinationfilter destinationflowthrough "
    "disableetrn domainetrn domainvrfy dropblank ehlo eightbit eightnegotiate eightstrict errsendpost "
    "errwarnpost expandchannel expandlimit expandlocal exproute exquota fileinto filesperjob filter flowthrough "
    "foreign forwardcheckdelete forwardchecknone forwardchecktag goldmail grantid grey group header_733 "
    "header_822 header_uucp headerbottom headerinc headerlabelalignment headerlineincrement headerlinelength "
    "headeromit headerread headerset7 headerset8 headersetesc headertrim holdexquota holdlimit identmib "
    "identmiblimited identmibnumeric identmibsymbolic identnone identnonelimited identnonenumeric "
    "identnonesymbolic identtcp identtcplimited identtcpnumeric identtcpsymbolic ignoreencoding "
    "ignoremessageencoding ignoremultipartencoding immediate immnonurgent immnormal immurgent improute "
    "includefinal inline inner innertrim interfaceaddress interpretencoding interpretmessageencoding "
    "interpretmultipartencoding kanji_dec kanji_jis language lastresort linelength linelimit lmtp lmtp_cr "
    "lmtp_crlf lmtp_crorlf lmtp_lf localbehavior localuser localvrfy logging logicaldisk loopcheck "
    "mailfromdnsverify master master_debug master_slave maxblocks maxfiles maxheaderaddrs maxheaderchars "
    "maxjobs maxlines maxperiodicnonurgent maxperiodicnormal maxperiodicurgent maxprocchars maysasl "
    "maysaslclient maysaslserver maytls maytlsclient maytlsserver minperiodicnonurgent minperiodicnormal "
    "minperiodicurgent missingrecipientpolicy mrplast msexchange multigate multiple mustsasl mustsaslclient "
    "mustsaslserver musttls musttlsclient musttlsserver mx nameservers noaddlineaddrs nobangorpercent "
    "nobangoverpercent noblocklimit nobrindle nocache nochannelfilter noconvert_octet_stream nodayofweek "
    "nodefaultdomain nodefaulthost nodeferred nodefragment nodestinationfilter nodns nodropblank noehlo "
    "noexproute noexquota nofileinto nofilter noflowthrough noforeign nogoldmail nogrey noheaderread "
    "noheadertrim noimproute noinline noinner noinnertrim nolinelimit nolocalbehavior nolocaluser nologging "
    "nologicaldisk noloopcheck nomailfromdnsverify nomaster_debug nomrplast nomsexchange nomultigate nomx "
    "nonotary nonrandommx nonurgentbackoff nonurgentblocklimit nonurgentnotices nonurgentqueue noreceivedfor "
    "noreceivedfrom norelaxheadertermination noremotehost norestricted noreturnaddress noreturnpersonal "
    "noreverse normalbackoff normalblocklimit normalnotices normalqueue norules nosasl nosaslclient "
    "nosaslpassauth nosaslserver nosaslswitchchannel nosasltrustauth nosearchqueues nosendetrn nosendhead "
    "nosendpost noservice noserviceall noslave_debug nosmtp nosourcefilter noswitchchannel notary notices "
    "notick notls notlsclient notlsserver noturn nouma novirusscan novrfy nowarnpost nox_env_to passthrough "
    "pendingignore percentonly percents period periodic personalinc personalmap personalomit personalstrip pool "
    "port postheadbody postheadonly queue queuepriority randommx readreceiptmail receivedfor receivedfrom "
    "refuseehlo relaxheadertermination relay remotehost reportboth reportheader reportnotary reportsuppress "
    "requireid restricted returnaddress returnenvelope returnpersonal reverse revokeid routelocal rules "
    "saslpassauth saslruleset saslswitchchannel sasltrustauth searchqueues secondclassblocklimit "
    "secondclassqueue sendetrn sendhead sendpost sensitivitycompanyconfidential sensitivitynormal "
    "sensitivitypersonal sensitivityprivate service serviceall sevenbit signatureprocess signatureremove "
    "signaturetunnel signatureverify silentetrn single single_sys slave slave_debug smtp smtp_cr smtp_crlf "
    "smtp_crorlf smtp_lf sourceblocklimit sourcecommentinc sourcecommentmap sourcecommentomit "
    "sourcecommentstrip sourcecommenttotal sourcefilter sourceflowthrough sourcepersonalinc sourcepersonalmap "
    "sourcepersonalomit sourcepersonalstrip sourceroute streaming subaddressexact subaddressrelaxed "
    "subaddresswild subdirs submit suppressfinal switchchannel thirdclassqueue threaddepth tick "
    "tlsswitchchannel turn turn_in turn_out uma unrestricted urgentbackoff urgentblocklimit urgentnotices "
    "urgentqueue user usereplyto useresent uucp validatelocaldrovenex validatelocalexternal "
    "validatelocalmailcrib validatelocalnone validatelocalprofile validatelocalsystem verb_never verb_none "
    "verb_off verb_on viaaliasoptional viaaliasrequired virusscan vrfyallow vrfydefault vrfyhide warnpost "
    "x_env_to";

// Splitting is on whitespace, so the line breaks in the literal carry no meaning. Adjacent string
// pieces are joined with nothing between them, so each piece but the last must keep its trailing
// blank; drop one and two keywords fuse into a single word, which shows up as a count of 394.
std::vector<std::string> transcribed_names() {
    std::istringstream in(kTranscription);
    std::vector<std::string> names;
    for (std::string n; in >> n;) names.push_back(n);
    return names;
}

// Takes exactly 32 bytes instead of stopping at a NUL, because the name field is blank filled.
// Trailing blanks are then cut: "mx" followed by 30 blanks comes back as "mx". For a field of
// blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is an empty
// string.
std::string entry_name(const mm_channel_keyword &e) {
    std::string n(e.name, 32);
    return n.substr(0, n.find_last_not_of(' ') + 1);
}

// The inverse of entry_name: builds the 32-character form that the table stores and that the
// lookups below are given. resize would also cut a longer word, but the longest keyword,
// sensitivitycompanyconfidential, has 30 characters and so still ends in two blanks.
std::string padded(const std::string &word) {
    std::string w = word;
    w.resize(32, ' ');
    return w;
}

TEST(ChannelKeywords, NamesInOrderPaddedAndEnded) {
    const std::vector<std::string> names = transcribed_names();
    // Both sizes are fatal checks because the loop below uses one index for the transcription and
    // the table; with different lengths it would read past the end of the shorter one.
    ASSERT_EQ(names.size(), 395u);
    ASSERT_EQ(sizeof(mm_channel_keywords) / sizeof(mm_channel_keywords[0]), 395u);
    EXPECT_EQ(sizeof(mm_channel_keyword), 36u);
    for (size_t i = 0; i < names.size(); ++i) {
        const mm_channel_keyword &e = mm_channel_keywords[i];
        EXPECT_EQ(entry_name(e), names[i]) << i;
        // Compares all 32 bytes, so a name filled out with NULs instead of blanks fails even
        // though it would print the same.
        EXPECT_EQ(std::string(e.name, 32), padded(names[i])) << i;
        EXPECT_EQ(e.name[32], '\0') << i;
        // Zero has to stay unused as an action, since find_channel_keyword returns 0 for a word it
        // does not find. The upper bound is met by inline, whose code is 999.
        EXPECT_GE(e.action, 1) << names[i];
        EXPECT_LE(e.action, 999) << names[i];
        if (i > 0) {
            // Strictly less, so a repeated name fails as well as a misplaced one. The order is by
            // byte value: blank sorts before digits, underscore and lower-case letters, which puts
            // smtp ahead of smtp_cr, and underscore sorts before lower-case letters, which puts
            // header_uucp ahead of headerbottom. A new keyword has to be inserted by this rule,
            // not by a dictionary order that skips punctuation.
            EXPECT_LT(std::memcmp(mm_channel_keywords[i - 1].name, e.name, 31), 0) << names[i];
        }
    }
    EXPECT_EQ(vorl::config::check_keyword_order(vorl::config::channel_keyword_names(), "Channel"), 0);
}

TEST(ChannelKeywords, SynonymGroupsAndNamedCodes) {
    // Must list each set of keywords that share an action code, complete with its members. Adding
    // a synonym to the table without adding it here fails the test, as does giving two unrelated
    // keywords the same code by accident.
    const std::vector<std::pair<std::vector<std::string>, int>> groups = {
        {{"bidirectional", "master_slave"}, 3},   {{"733", "percents"}, 4},
        {{"bangstyle", "uucp"}, 5},               {{"822", "sourceroute"}, 6},
        {{"group", "pool", "queue"}, 23},         {{"smtp", "smtp_crorlf"}, 28},
        {{"mx", "nonrandommx"}, 30},              {{"nosendhead", "postheadbody"}, 79},
        {{"postheadonly", "sendhead"}, 80},       {{"lmtp", "lmtp_crorlf"}, 209},
        {{"channelfilter", "destinationfilter"}, 274}, {{"nochannelfilter", "nodestinationfilter"}, 275},
        {{"aliaslocal", "expandlocal"}, 349}};
    const std::map<std::string, int> named = {{"master", 1},  {"daemon", 21},       {"notices", 75},
                                              {"charset7", 103}, {"backoff", 360},  {"client_auth", 538},
                                              {"noinline", 998}, {"inline", 999}};
    // Turns the table round, from code to the names that carry it, so that shared codes show up as
    // sets with more than one member.
    std::map<int, std::set<std::string>> by_code;
    for (const mm_channel_keyword &e : mm_channel_keywords) by_code[e.action].insert(entry_name(e));
    std::set<std::string> grouped;
    for (const auto &[members, code] : groups) {
        // Set equality catches an extra synonym as well as a lost one. Indexing with a code that
        // no entry uses creates an empty set, which fails here and also adds one to
        // by_code.size(), so the last check of this test can fail along with it.
        EXPECT_EQ(by_code[code], std::set<std::string>(members.begin(), members.end())) << code;
        grouped.insert(members.begin(), members.end());
    }
    // The loop above proves that the listed groups are right; this count proves that there are no
    // others. With 13 groups listed, a fourteenth shared code anywhere in the table makes the two
    // numbers differ.
    size_t shared = 0;
    for (const auto &[code, members] : by_code)
        if (members.size() > 1) ++shared;
    EXPECT_EQ(shared, groups.size());
    // Goes through the lookup function, not the reversed map, so these codes are checked by the
    // path that callers use. The padded temporary lives until the end of the full expression,
    // which keeps the c_str() pointer valid during the call.
    for (const auto &[name, code] : named) EXPECT_EQ(find_channel_keyword(padded(name).c_str()), code) << name;
    // Each group folds its members into one code and the remaining keywords have one each. The 13
    // groups hold 27 names, so 395 - 27 + 13 = 381 distinct codes.
    EXPECT_EQ(by_code.size(), 395u - grouped.size() + groups.size());
}

TEST(ChannelKeywords, LookupIsExactOnThirtyOneCharacters) {
    // Looks up each entry by its own stored, blank-filled name. Synonyms pass too, since the
    // comparison is on the action and not on which entry was found.
    for (const mm_channel_keyword &e : mm_channel_keywords) {
        EXPECT_EQ(find_channel_keyword(e.name), e.action) << e.name;
        EXPECT_TRUE(channel_action_known(e.action)) << e.name;
    }
    // The misses sit close to real entries or outside the table: smt is a prefix of smtp and smtpx
    // extends it, 00 sorts before the first keyword and zzz after the last, and the long word is
    // one letter short of a 30-character keyword. A lookup that accepted abbreviations or the
    // nearest entry would fail here.
    for (const char *miss : {"smtpx", "smt", "", "zzz", "00", "sensitivitycompanyconfidentia"})
        EXPECT_EQ(find_channel_keyword(padded(miss).c_str()), 0) << miss;
}

// Expected values are plain NUL-terminated words, without the blank fill of the real table, so
// table names have to be trimmed before the two are compared.
struct alias_entry {
    const char *name;
    int action;
};

// The alias keywords and their action numbers as the alias keyword
// description lists them (alphabetical here).
const alias_entry kAliasTranscription[] = {
    {"auth_channel", 50},
    {"auth_list", 1},
    {"auth_mapping", 3},
    {"auth_username", 55},
    {"blocklimit", 29},
    {"cant_channel", 51},
    {"cant_list", 2},
    {"cant_mapping", 4},
    {"cant_username", 56},
    {"conversion_tag", 57},
    {"deferred", 35},
    {"deferred_list", 36},
    {"deferred_mapping", 37},
    {"delay_notifications", 45},
    {"digest_recurrence", 28},
    {"direct_list", 38},
    {"direct_mapping", 39},
    {"envelope_from", 44},
    {"expandable", 5},
    {"expiry", 25},
    {"filter", 48},
    {"header_addition", 49},
    {"header_alias", 10},
    {"header_expansion", 9},
    {"hold_list", 40},
    {"hold_mapping", 41},
    {"importance", 23},
    {"keep_delivery", 15},
    {"keep_read", 16},
    {"linelimit", 30},
    {"list_name", 27},
    {"moderator_address", 19},
    {"moderator_list", 17},
    {"moderator_mapping", 18},
    {"nodelay_notifications", 46},
    {"nohold_list", 42},
    {"nohold_mapping", 43},
    {"nonexpandable", 6},
    {"nooriginator_reply", 14},
    {"noreceivedfor", 32},
    {"noreceivedfrom", 34},
    {"originator_reply", 13},
    {"precedence", 24},
    {"priority", 21},
    {"private", 12},
    {"public", 11},
    {"receivedfor", 31},
    {"receivedfrom", 33},
    {"reprocess", 58},
    {"sensitivity", 22},
    {"sequence_prefix", 7},
    {"sequence_strip", 26},
    {"sequence_suffix", 8},
    {"tag", 47},
    {"username", 20},
    {"username_auth_list", 52},
    {"username_cant_list", 54},
    {"username_moderator_list", 53},
};

TEST(AliasKeywords, FiftyEightNamesSortedWithTheirNumbers) {
    ASSERT_EQ(sizeof(kAliasTranscription) / sizeof(kAliasTranscription[0]), 58u);
    // The 33 name bytes are followed by one byte of alignment, which puts the 16-bit action at
    // offset 34 and the total at 36.
    EXPECT_EQ(sizeof(mm_alias_keyword_entry), 36u);  // 33-byte name, 16-bit action
    std::map<std::string, int> want;
    // Keyed by name, so the order of the transcription does not matter; the order of the real
    // table is checked separately in the loop.
    for (const alias_entry &a : kAliasTranscription) want[a.name] = a.action;
    std::set<int> numbers;
    for (size_t i = 0; i < MM_ALIAS_KEYWORD_COUNT; ++i) {
        const mm_alias_keyword_entry &e = mm_alias_keywords[i];
        std::string n(e.name, 32);
        n = n.substr(0, n.find_last_not_of(' ') + 1);
        // Fatal, and ahead of want[n], because indexing the map with an unknown name would quietly
        // insert it with action 0.
        ASSERT_TRUE(want.count(n)) << n;
        EXPECT_EQ(e.action, want[n]) << n;
        EXPECT_EQ(e.name[32], '\0');
        numbers.insert(e.action);
        if (i > 0) {
            // Same strict byte order as in the channel table, so deferred precedes deferred_list
            // and no name can occur twice.
            EXPECT_LT(std::memcmp(mm_alias_keywords[i - 1].name, e.name, 31), 0) << n;
        }
    }
    // Together with the two bounds that follow, this shows that the actions are exactly 1 to 58
    // without a gap: 58 different integers with minimum 1 and maximum 58 leave no room for a hole.
    // As each entry also matched its transcribed number, it follows that no transcribed keyword is
    // absent from the table.
    EXPECT_EQ(numbers.size(), 58u);
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), 58);
    EXPECT_EQ(vorl::config::check_keyword_order(vorl::address::alias_keyword_names(), "Alias"), 0);
}

}  // namespace
}  // namespace vorl::test
