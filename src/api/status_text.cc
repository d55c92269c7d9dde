/*
 * status_text.cc - texts of the status codes and their reply values.
 *
 * Interface: VORLerrorToText and VORL_error_to_rp_replyval (vorl/status.h),
 * error_messages and error_to_text (status_text.h).  The codes and texts
 * come from the one table in status_codes.def; every lookup is an exact
 * match on all 32 bits of a code, never arithmetic on its fields, so a
 * listed index with another severity or another facility is unknown.
 *
 * Diagnostics: none; an unknown code gives "Unknown error message", and
 * a code without a reply value gives 0 with the defined flag cleared.
 */
#include "api/status_text.h"

#include "vorl/status.h"
#include "vorl/util/reply.h"

namespace vorl {
namespace {

constexpr const char *kUnknownText = "Unknown error message";

struct StatusEntry {
    int32_t index;
    int32_t code;
    const char *text;
};

constexpr StatusEntry kStatus[] = {
#define VORL_STATUS(idx, name, sev, text) {idx, VORL__##name, "VORL__" #name ", " text},
#include "vorl/status_codes.def"
};

// Indexes ascend strictly within 1..221.
constexpr bool table_is_sound() {
    int32_t previous = 0;
    for (const StatusEntry &entry : kStatus) {
        if (entry.index <= previous || entry.index >= kErrorMessageCount) return false;
        previous = entry.index;
    }
    return true;
}
static_assert(table_is_sound(), "status table out of order or out of range");

constexpr std::array<const char *, kErrorMessageCount> build_messages() {
    std::array<const char *, kErrorMessageCount> texts{};
    for (auto &text : texts) text = kUnknownText;
    for (const StatusEntry &entry : kStatus) texts[entry.index] = entry.text;
    return texts;
}

// Status code, then the reply value it stands for.
struct ReplyPair {
    int32_t code;
    rp_replyval reply;
};

constexpr ReplyPair kReplyPairs[] = {
    {VORL__AOK, RP_AOK},        {VORL__MOK, RP_MOK},         {VORL__OK, RP_OK},
    {VORL__HOST, RP_HOST},      {VORL__NDEL, RP_NDEL},       {VORL__NO, RP_NO},
    {VORL__AGN, RP_AGN},        {VORL__NOOP, RP_NOOP},       {VORL__FCRT, RP_FCRT},
    {VORL__FOPN, RP_FOPN},      {VORL__EOF, RP_EOF},         {VORL__TIME, RP_TIME},
    {VORL__BADITEMSIZE, RP_IVVALU},                          {VORL__IVVALU, RP_IVVALU},
    {VORL__DONE, RP_DONE},      {VORL__DOK, RP_OKDLY},       {VORL__HOK, RP_HOK},
    {VORL__NET, RP_NET},        {VORL__BHST, RP_BHST},       {VORL__DHST, RP_DHST},
    {VORL__NIO, RP_NIO},        {VORL__NS, RP_NS},           {VORL__FIO, RP_FIO},
    {VORL__LIO, RP_LIO},        {VORL__LOCK, RP_LOCK},       {VORL__HUH, RP_HUH},
    {VORL__NOCHANNEL, RP_HUH},  {VORL__NCMD, RP_NCMD},       {VORL__PARM, RP_PARM},
    {VORL__UCMD, RP_UCMD},      {VORL__PARSE, RP_PARSE},     {VORL__MECH, RP_MECH},
    {VORL__BAD, RP_BAD},        {VORL__PROT, RP_PROT},       {VORL__RPLY, RP_RPLY},
    {VORL__NAUTH, RP_NAUTH},    {VORL__INSUFPRIV, RP_NAUTH}, {VORL__USER, RP_USER},
    {VORL__CONFLICT, RP_CONFLICT},                           {VORL__IVQUAL, RP_IVQUAL},
    {VORL__IVKEYW, RP_IVKEYW},  {VORL__IVQLOC, RP_IVQLOC},   {VORL__MAXPARM, RP_MAXPARM},
    {VORL__ABSENT, RP_ABSENT},  {VORL__NEGATED, RP_NEGATED}, {VORL__LOCNEG, RP_LOCNEG},
    {VORL__INCOMPLETE, RP_INCOMPLETE},                       {VORL__SIZE, RP_SIZE},
    {VORL__LOCAL, RP_LOCAL},
};

}  // namespace

constinit const std::array<const char *, kErrorMessageCount> error_messages = build_messages();

int32_t error_to_text(int32_t code) {
    for (const StatusEntry &entry : kStatus)
        if (entry.code == code) return entry.index;
    return 0;
}

}  // namespace vorl

const char *VORLerrorToText(int32_t code) {
    return vorl::error_messages[vorl::error_to_text(code)];
}

int32_t VORL_error_to_rp_replyval(int32_t VORL_error, int *defined) {
    for (const auto &pair : vorl::kReplyPairs) {
        if (pair.code != VORL_error) continue;
        if (defined != nullptr) *defined = 1;
        return pair.reply;
    }
    if (defined != nullptr) *defined = 0;
    return 0;
}
