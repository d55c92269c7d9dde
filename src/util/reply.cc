/*
 * reply.cc - the reply values: success test, English texts, status codes.
 *
 * Interface: rp_isgood, rp_isbad, catvorlmessage, rpvaluetoerror (see
 * vorl/util/reply.h).  One table holds each reply value in use with its
 * text and the status code the public interface returns for it.  Values
 * outside the table get the text "Unknown VORL error code <n>" and the code
 * VORL__RPUNKNOWN, informational for a good value and an error for a bad
 * one, so that the success test of the code agrees with that of the reply.
 *
 * Diagnostics: none; every integer is accepted.
 */
#include "vorl/util/reply.h"

#include "vorl/status.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

namespace vorl {
namespace {

struct ReplyEntry {
    rp_replyval value;
    const char *text;
    int32_t code;
};

constexpr ReplyEntry kReplies[] = {
    {RP_DONE, "Done", VORL__DONE},
    {RP_OK, "OK", VORL__OK},
    {RP_OKDLY, "OK but delayed", VORL__OK},
    {RP_MOK, "Message OK", VORL__OK},
    {RP_AOK, "Address OK", VORL__OK},
    {RP_HOK, "Host processing OK", VORL__OK},
    {RP_DEFAULT, "Value defaulted", VORL__DEFAULT},
    {RP_CONCAT, "Value concatenated", VORL__CONCAT},
    {RP_AGN, "Try again later", VORL__AGN},
    {RP_TIME, "Timeout", VORL__TIME},
    {RP_NOOP, "No operation performed", VORL__NOOP},
    {RP_EOF, "End of file", VORL__EOF},
    {RP_INCOMPLETE, "Operation incomplete", VORL__INCOMPLETE},
    {RP_NET, "Network error", VORL__NET},
    {RP_BHST, "Foreign host error", VORL__BHST},
    {RP_DHST, "Dead (unresponsive) host", VORL__DHST},
    {RP_NIO, "Temporary network I/O problem", VORL__NIO},
    {RP_NS, "Temporary nameserver problem", VORL__NS},
    {RP_CONFLICT, "Conflicting values", VORL__CONFLICT},
    {RP_IVQUAL, "Invalid qualifier", VORL__IVQUAL},
    {RP_IVKEYW, "Invalid keyword", VORL__IVKEYW},
    {RP_IVQLOC, "Invalid qualifier location", VORL__IVQLOC},
    {RP_IVVALU, "Invalid value", VORL__IVVALU},
    {RP_MAXPARM, "Too many parameters", VORL__MAXPARM},
    {RP_FIO, "File I/O error", VORL__FIO},
    {RP_FCRT, "File create error", VORL__FCRT},
    {RP_FOPN, "File open error", VORL__FOPN},
    {RP_LIO, "Local I/O error", VORL__LIO},
    {RP_LOCK, "Resource currently locked", VORL__LOCK},
    {RP_ABSENT, "Value is absent", VORL__ABSENT},
    {RP_NEGATED, "Value is negated", VORL__NEGATED},
    {RP_LOCNEG, "Value is negated locally", VORL__LOCNEG},
    {RP_HUH, "Cannot parse request", VORL__HUH},
    {RP_NCMD, "No such command", VORL__NCMD},
    {RP_PARM, "Bad parameter", VORL__PARM},
    {RP_UCMD, "Command not implemented", VORL__UCMD},
    {RP_PARSE, "Address parse error", VORL__PARSE},
    {RP_MECH, "Bad mechanism or path", VORL__MECH},
    {RP_NO, "Basic no", VORL__NO},
    {RP_BAD, "Basic no", VORL__BAD},
    {RP_PROT, "Protocol error", VORL__PROT},
    {RP_RPLY, "Bad reply code", VORL__RPLY},
    {RP_HOST, "No such host/domain", VORL__HOST},
    {RP_NAUTH, "Not authorized", VORL__NAUTH},
    {RP_USER, "No such user", VORL__USER},
    {RP_SIZE, "Exceeded storage allocation", VORL__SIZE},
    {RP_LOCAL, "User not local", VORL__LOCAL},
    {RP_NDEL, "Couldn't deliver", VORL__NDEL},
};

// The unknown-reply code keeps its message entry and takes the severity
// that matches the reply's own success test.
constexpr int32_t kUnknownBad = VORL__RPUNKNOWN;
constexpr int32_t kUnknownGood = VORL__RPUNKNOWN - VORL_SEVERITY_E + VORL_SEVERITY_I;

const ReplyEntry *find_reply(rp_replyval value) {
    for (const ReplyEntry &entry : kReplies)
        if (entry.value == value) return &entry;
    return nullptr;
}

}  // namespace
}  // namespace vorl

using vorl::find_reply;

boolean rp_isgood(rp_replyval replyval) { return replyval < 128; }

boolean rp_isbad(rp_replyval replyval) { return replyval >= 128; }

void catvorlmessage(vstring *str, rp_replyval replyval) {
    if (str == nullptr) return;
    vstring message;
    if (const auto *entry = find_reply(replyval)) {
        initstrings(&message, entry->text);
    } else {
        initstrings(&message, "Unknown VORL error code ");
        catinteger(&message, replyval, 10, 0);
    }
    catvstring(str, &message);
}

int32_t rpvaluetoerror(rp_replyval replyval) {
    if (const auto *entry = find_reply(replyval)) return entry->code;
    return rp_isgood(replyval) ? vorl::kUnknownGood : vorl::kUnknownBad;
}
