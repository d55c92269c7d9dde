// mm_recipient_errors.cc - what a recipient failure carries outward.
//
// Every failure met while a recipient is parsed, routed, expanded or
// checked is one code of error_types.  convert_error turns the code into
// the text shown to the submitter (and put into notification entries),
// the reply value of the submission call and the delivery status triple.
// The texts are the system's own and stay as they are, misspellings
// included.  Three codes pass on what a rewrite or a mapping said: an
// unknown host, a temporary and a permanent failure use the call state's
// error text when there is one; the temporary and the permanent failure
// carry the status handed in, and a permanent failure about security or
// policy (subject 7) is "not authorized" rather than "no such host".
//
// Interface (vorl/enqueue/recipients.h): convert_error.
// Diagnostics: none.  A code outside the enumeration changes nothing; a
// null text or reply pointer is skipped, and without a call state there
// is no error text to pass on and no status to set.
#include <array>

#include "vorl/enqueue/recipients.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

// How the text and the status of a code are found.
enum class error_source {
    fixed,           // the row's text and status
    foreign_text,    // the error text when not empty, else the row's text; the row's status
    foreign_status,  // as foreign_text, with the status handed in
    foreign_policy,  // as foreign_status; subject 7 of that status replies 217
};

struct error_row {
    const char *text;
    rp_replyval reply;
    mm_status_value status;
    error_source source;
};

constexpr const char *kUnknownHost = "unknown host or domain";

// One row per code, in the order of error_types.
constexpr std::array<error_row, MM_ERROR_TYPES_COUNT> kErrors = {{
    {"no addressees", RP_NOOP, {5, 1, 0}, error_source::fixed},
    {"bad address syntax", RP_PARSE, {5, 1, 3}, error_source::fixed},
    {kUnknownHost, RP_HOST, {5, 1, 2}, error_source::foreign_text},
    {"unknown or illegal user", RP_USER, {5, 1, 1}, error_source::fixed},
    {"unknown or illegal alias", RP_USER, {5, 1, 1}, error_source::fixed},
    {"you are not allowed to use this address", RP_NAUTH, {5, 7, 1}, error_source::fixed},
    {"list is currently reserved and locked", RP_AGN, {4, 2, 0}, error_source::fixed},
    {"you are not allowed to use this list", RP_NAUTH, {5, 7, 1}, error_source::fixed},
    {"error opening file/URL referenced by alias", RP_AGN, {4, 5, 0}, error_source::fixed},
    {"nonexistant file referenced by alias", RP_AGN, {4, 5, 0}, error_source::fixed},
    {"temporary error returned by alias expansion", RP_AGN, {4, 0, 0}, error_source::fixed},
    {"no protocol to SEND/SAML", RP_PROT, {5, 6, 1}, error_source::fixed},
    {"do not know how to SEND/SAML", RP_UCMD, {5, 5, 5}, error_source::fixed},
    {"channel size limit exceeded", RP_HOST, {5, 2, 3}, error_source::fixed},
    {"channel line limit exceeded", RP_HOST, {5, 2, 3}, error_source::fixed},
    {"size limit exceeded", RP_HOST, {5, 2, 3}, error_source::fixed},
    {"list line limit exceeded", RP_HOST, {5, 2, 3}, error_source::fixed},
    {"Filter access error", RP_AGN, {4, 7, 1}, error_source::fixed},
    {"Filter syntax error", RP_AGN, {4, 7, 1}, error_source::fixed},
    {"user disabled; cannot receive new mail", RP_USER, {5, 2, 1}, error_source::fixed},
    {"user over quota; cannot receive new mail", RP_AGN, {4, 2, 2}, error_source::fixed},
    {kUnknownHost, RP_AGN, {0, 0, 0}, error_source::foreign_status},
    {kUnknownHost, RP_HOST, {0, 0, 0}, error_source::foreign_policy},
    {"syntax error; address cannot contain 8bit characters", RP_PARSE, {5, 1, 3}, error_source::fixed},
    {"invalid material in localpart of address", RP_PARSE, {5, 1, 3}, error_source::fixed},
    {"message accepted for list expansion processing", RP_AOK, {2, 0, 0}, error_source::fixed},
    {"multiple addresses not allowed", RP_PARSE, {5, 1, 3}, error_source::fixed},
    {"forced reprocess *** should never appear ***", RP_AGN, {4, 0, 0}, error_source::fixed},
    {"ambiguous user", RP_USER, {5, 1, 1}, error_source::fixed},
    {"temporary error returned by directory lookup", RP_AGN, {4, 0, 0}, error_source::fixed},
}};

static_assert(kErrors.size() == dir_temp + 1, "one row per error code");

// The status subject of security or policy failures.
constexpr int32_t kPolicySubject = 7;

}  // namespace
}  // namespace vorl::enqueue

extern "C" {

void convert_error(error_types code, vstring *text, rp_replyval *reply, wadr_state *state) {
    using vorl::enqueue::error_source;
    const int index = static_cast<int>(code);
    if (index < 0 || index >= MM_ERROR_TYPES_COUNT) return;
    const vorl::enqueue::error_row &row = vorl::enqueue::kErrors[static_cast<size_t>(index)];
    const bool foreign = row.source != error_source::fixed;
    const bool handed_in = row.source == error_source::foreign_status || row.source == error_source::foreign_policy;
    if (text != nullptr) {
        if (foreign && state != nullptr && state->error_string.length > 0)
            copyvstring(text, &state->error_string);
        else
            initstrings(text, row.text);
    }
    const mm_status_value status = handed_in ? (state != nullptr ? state->returned_status_value : mm_status_value{})
                                             : row.status;
    if (reply != nullptr) {
        *reply = row.reply;
        if (row.source == error_source::foreign_policy && status.subject == vorl::enqueue::kPolicySubject)
            *reply = RP_NAUTH;
    }
    if (state != nullptr) state->error_status_value = status;
}

}  // extern "C"
