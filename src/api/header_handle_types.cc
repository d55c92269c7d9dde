// header_handle_types.cc - the interface's header-type codes: the name of
// every code, and the two conversion tables between the codes and the
// header model's types.
//
// The names are the data; both tables are computed from them and from the
// header model's label list when the library is compiled, and the
// compilation fails unless every known label is matched by exactly one
// name, so the tables are a permutation that no thread ever builds.
#include <algorithm>
#include <string_view>

#include "api/header_handle_internal.h"

namespace vorl {

namespace {

constexpr std::array<const char *, kApiHeaderTypes> kNames = {
    "A1-format", "A1-forward", "A1-function", "A1-type", "Addresses-referred-to", "Alternate-recipient",
    "Application-name", "Attachment-date", "Attachment-encoding", "Attachment-import", "Attachment-name",
    "Attachment-type", "Attachment", "Authors", "Autoforwarded", "Bcc", "Bilateral-Info", "Cc", "Certificate",
    "Comments", "Content-charset", "Content-compression", "Content-correlator", "Content-description",
    "Content-id", "Content-identifier", "Content-return", "Content-transfer-encoding", "Content-type",
    "Conversation-id", "Conversion-with-loss", "Conversion", "Copies-to", "Data-encoding", "Date-delivered",
    "Date-posted", "Date-received", "Date-transferred", "Date-warning", "Date", "Deferred-delivery",
    "DEK-info", "Delivered-to", "Delivery-date", "Delivery-receipt-to",
    "Delivery-report-content-billing-information", "Delivery-report-content-intermediate-trace",
    "Delivery-report-content-original", "Delivery-report-content-reported-recipient-info",
    "Delivery-report-content-UA-Content-id", "Destination-application", "Discarded-X400-IPMS-Extensions",
    "Discarded-X400-MTS-Extensions", "Disclose-recipients", "DL-expanded", "DL-expansion-history", "Encoding",
    "Error-report", "Errors-to", "Expiration-date", "Expiry-date", "Exported-to", "Form-type", "From",
    "Fruit-of-the-day-warning", "Fruit-of-the-day", "Generate-delivery-report", "Header-encoding", "Hop-count",
    "Importance", "In-reply-to", "Incomplete-copy", "Information-type", "Issuer-certificate", "Key-info",
    "Keywords", "Language", "Latest-delivery-time", "Mac-fcreator", "Mac-ftype", "MCB-options", "MCB-type",
    "Message-discard", "Message-encoding", "Message-id", "Message-sequence", "Message-type", "MHS-id",
    "MIC-info", "MIME-version", "MR-Received", "Net-attachment", "Notification-correlator", "Obsoletes",
    "Organization", "Original-encoded-information-types", "Original-recipients",
    "Originator-and-DL-expansion-history", "Originator-certificate", "Originator-ID-asymmetric",
    "Originator-ID-symmetric", "Originator-return-address", "Originator", "P1-content-type", "P1-message-id",
    "P1-recipient", "Posting-date", "Posting-status", "Prevent-nondelivery-report", "Priority", "Proc-type",
    "Re-sent-by", "Read-receipt-to", "Received-by", "Received", "Recipient-ID-asymmetric",
    "Recipient-ID-symmetric", "Recipient-ID", "Recipient-info", "Redirection-history", "References",
    "Refused-by", "Registered-mail-reply-requested-by", "Rejected-for", "Reply-by", "Reply-copies-to",
    "Reply-to", "Reporting-DL-name", "Requested-delivery-method", "Resent-bcc", "Resent-cc", "Resent-date",
    "Resent-from", "Resent-message-id", "Resent-reply-to", "Resent-sender", "Resent-to", "Respond-by",
    "Ret-message", "Return-path", "Return-receipt-requested", "Return-receipt-to", "Send-to", "Sender-ID",
    "Sender", "Sensitivity", "Session-id", "Signature", "SMF-version", "Structure",
    "Subject-submission-identifier", "Subject", "Summary", "To", "Total-copies-to", "Total-to",
    "UA-content-id", "Via-host", "VMS-FDL", "Warnings-to", "X-Certificate", "X-DEK-info", "X-Envelope-to",
    "X-FAX-defaults", "X-Hop-count", "X-Issuer-certificate", "X-Key-info", "X-Mailer", "X-MIC-info",
    "X-MS-Attachment", "X-Organization", "X-Proc-type", "X-PS-Qualifiers", "X-Recipient-ID", "X-Sender-ID",
    "X-VMS-Cc", "X-VMS-To", "X400-Content-type", "X400-MTS-identifier", "X400-Originator", "X400-Received",
    "X400-Recipients", "X400-Trace", nullptr, "Content-privacy", "Content-annotation", "Content-MD5",
    "Content-encoding", "Content-label", "Content-length", "Content-lines", "Data-description", "Data-name",
    "Data-type", "Encoding-info", "Text-type", "X-Sun-Content-encoding", "X-Sun-Content-label",
    "X-Sun-Content-length", "X-Sun-Content-lines", "X-Sun-Data-description", "X-Sun-Data-name",
    "X-Sun-Data-type", "X-Sun-Encoding-info", "X-Sun-Text-type", "X-Incognito-format", "X-Incognito-SN",
    "Next-attachment", "Fcc", "Path", "Newsgroups", "Lines", "Followup-to", "News-software", "Distribution",
    "NNTP-posting-host", "Apparently-to", "Expires", "Encrypted", "X-Sender", "Repository",
    "Originating-client", "X-Orig-sender", nullptr, "X-Finfo", "X-PMrqc", "X-PMuue", "Service-message",
    "Recipient-reassignment", "DL-expansion", "Action", "Final-log-id", "Final-MTA", "Final-MTS-type",
    "Final-recipient", "Final-status", "Original-envelope-id", "Original-MTS-type", "Original-recipient",
    "Received-from", "Recipient", "Remote-MTA", "Remote-MTS-type", "Remote-recipient", "Remote-status",
    "Status", "Beak", "Content-access-control", "Content-creator", "Content-future-object-size",
    "Content-last-modification-date", "Content-last-read-date", "Content-machine", "Content-operating-system",
    "Content-permitted-actions", "Content-storage-account", "Full-name", "Mail-system-version", "Phone",
    "Precedence", "Supersedes", "Version", "X-Address", "X-attachments", "X-Authentication-warning",
    "X-Comment", "X-Content-description", "X-Content-disposition", "X-Content-id",
    "X-Content-transfer-encoding", "X-Content-type", "X-FAX", "X-Gateway-source-info", "X-Genie-from",
    "X-Genie-id", "X-HPDesk-priority", "X-List", "X-Listname", "X-Listprocessor-Version", "X-Machine",
    "X-MSMail-conversation-id", "X-MSMail-message-id", "X-MTS", "X-Newsgroups", "X-Newsreader",
    "X-News-software", "X-NVL-Content-charset", "X-NVL-Content-filename", "X-NVL-Content-modification-date",
    "X-NVL-Content-transfer-encoding", "X-NVL-Content-type", "X-Open-Mail-hops", "X-Organisation", "X-Phone",
    "X-Report-type", "X-Resent-date", "X-Resent-from", "X-Resent-message-id", "X-Resent-to", "X-Status",
    "X-Sun-Charset", "X-Truth", "X-VMS-From", "Xref", "Content-last-modifier", "Content-legal-qualifications",
    "Content-related-stored-file", "Content-pathname", "Content-object-size", "Content-creation-date",
    "Content-disposition", "Content-last-reader", "Arrival-date", "Content-language", "Diagnostic-code",
    "Last-attempt-date", "Received-from-MTA", "Reporting-MTA", "Autosubmitted", "Btw", "Content-service",
    "Fake-sender", "MMDF-Warning", "Original-encoding-types", "P2-originator", "PP-Warning",
    "Resent-wide-reply-to", "Transport-options", "Wide-Reply-to", "X-BTW", "X-CC", "X-Charset",
    "X-MIME-version", "X-Org-addr", "X-Org-misc", "X-PGP-signed", "X-PGP-version", "X-Received", "X-Reply-to",
    "X-Resent-bcc", "X-Resent-cc", "X-To", "X-URL", nullptr, "App-message-id", "Disposition-notification-to",
    "Disposition", "DSN-gateway", "MDN-gateway", "Original-message-id", "Reporting-UA",
    "Wanted-X400-conversion", "Will-retry-until", "X-BCC", "X-Buckslip", "X-Confirm-reading-to",
    "X-Listserver", "X-Listservers", "X-MSXMTId", "X-NS-transfer-id", "X-Orcl-application", "X-PipeGCOS",
    "X-Pipehub", "X-Pipeuser", "X-Priority", "Prev-Resent-date", "Prev-Resent-from", "X-Face",
    "Complete-subject", "X-X-Sender", "Prev-Resent-to", "X-Favorite-drink", "X-Favourite-drink", "Mailer",
    "Content-mode", "X-Phone-number", "X-FAX-number", "Disposition-notification-options", "Originator-info",
    "Licensed-to", "X-Licensed-to", "UIDL", "X-UIDL", "X-Info", "Source-info", "X-MSMail-priority",
    "Msg-class", "X-Loop", "Posted", "X-Mailing-List", "X-Reposting-Policy", "X-Keywords", "X-MIMEOLE",
    "List-Subscribe", "List-Unsubscribe", "List-Help", "List-Info", "X-List-Subscribe", "X-List-Unsubscribe",
    "X-List-Help", "X-List-Info", "Auto-submitted", "X-1", "X-2", "X-3", "X-4", "X-5", "X-6", "X-7", "X-8",
    "X-9", "X-10", "X-11", "X-12", "X-Advertisement", "List-Owner", "X-List-Owner", "List-Digest",
    "X-List-Digest", "List-Software", "X-List-Software", "X-Lotus-FromDomain", "X-MS-Embedded-Report",
    "Defragment-failed", "List-Post", "X-List-Post", "List-Archive", "X-List-Archive", "List-Host",
    "X-List-Host", "X-LSV-ListID", "Mail-followup-to", "Change-history", "Change-id", "List-Id", "X-List-Id",
    "X-Orcl-content-type", "X-Netmessenger-type", "Approved-by", "X-EPUB-ListID", "X-EPUB-SubID",
    "X-EPUB-MsgID", "X-MIME-Autoconverted", "X400-Content-return", "Auto-forwarded", "X-DMW-Body-names",
    "X-SMTP-Client", "X-Notes-form", "X-Accept-Language", "X-SMAP-Received-from", "X-Corrupt-Content",
    "X-Spook", "X-Die-Spammers", "X-trace", "X-Complaints-to", "NNTP-posting-date", "Address", "Telefax",
    "X400-Content-identifier", "X400-Content-correlator", "X-Author-info", "X-Server-Date", "X-Yow",
    "X-Dispatcher", "X-BFT", "Approved", "X-No-Archive", "X-Originating-IP", "Office", "UID", "X-UID",
    "Content-comments", "Preferred-Language", "X-Notes-item", "X-MIMETrack", "X-WebMail-Urgent",
    "X-WM-Posted-At", "X-EXP32-SerialNo", "X-Save-Outgoing", "Forwarded", "X-Authentication", "X-Admin",
    "X-OriginalArrivalTime", "X-Save-Headers", "Prefer-Language", "X-Security", "X-MyDeja-info",
    "Article-creation-date", "HTTP-Proxy", "HTTP-User-Agent", "X-Envelope-from", "X-DRAV-Software",
    "X-DRAV-Allowed", "X-DRAV-Quarantined", "X-DRAV-Final-Score", "X-DRAV-Spam", "X-DRAV-Not-Spam",
    "X-DRAV-Not-Positive", "DomainKey-Signature", "DomainKey-X509", "Authentication-Results", "X-DRAV-Sophos",
    "X-DRAV-NoVirus", "X-Disclaim", "X-Disclaim-Comment",
};

// The model's labels with their colons, in type order.
constexpr std::string_view kLabels[] = {
#define HE_LABEL(type, label, code) label,
#include "vorl/header/labels.def"
#undef HE_LABEL
};
static_assert(std::size(kLabels) == HE_KNOWN_LABELS);

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares two names without regard to case: below, equal or above 0.
constexpr int compare_names(std::string_view a, std::string_view b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return lower(a[i]) < lower(b[i]) ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The names as views, measured once.
constexpr std::array<std::string_view, kApiHeaderTypes> make_name_views() {
    std::array<std::string_view, kApiHeaderTypes> views{};
    for (int code = 0; code < kApiHeaderTypes; ++code)
        if (kNames[code] != nullptr) views[code] = kNames[code];
    return views;
}

constexpr std::array<std::string_view, kApiHeaderTypes> kNameViews = make_name_views();

// The codes that have names, in the order of their names, so that each
// label is found by a binary search (a search of every name for every
// label would take the compiler too long).
constexpr std::array<int16_t, HE_KNOWN_LABELS> make_codes_by_name() {
    std::array<int16_t, HE_KNOWN_LABELS> codes{};
    size_t n = 0;
    for (int code = 0; code < kApiHeaderTypes && n < codes.size(); ++code)
        if (kNames[code] != nullptr) codes[n++] = static_cast<int16_t>(code);
    std::sort(codes.begin(), codes.end(),
              [](int16_t a, int16_t b) { return compare_names(kNameViews[a], kNameViews[b]) < 0; });
    return codes;
}

constexpr std::array<int16_t, HE_KNOWN_LABELS> kCodesByName = make_codes_by_name();

// The code whose name is the label without its colon; -1 when none.
constexpr int code_of_label(std::string_view label) {
    if (label.empty() || label.back() != ':') return -1;
    label.remove_suffix(1);
    size_t low = 0, high = kCodesByName.size();
    while (low < high) {
        const size_t mid = (low + high) / 2;
        const int c = compare_names(kNameViews[kCodesByName[mid]], label);
        if (c == 0) return kCodesByName[mid];
        if (c < 0) low = mid + 1;
        else high = mid;
    }
    return -1;
}

constexpr std::array<uint16_t, kApiHeaderTypes> make_he_line_type_to_api() {
    std::array<uint16_t, kApiHeaderTypes> table{};
    for (int t = 0; t < HE_KNOWN_LABELS; ++t) {
        const int code = code_of_label(kLabels[t]);
        table[t] = static_cast<uint16_t>(code < 0 ? 0xffff : code);
    }
    table[he_xother] = kApiOtherX;
    table[he_contentother] = kApiOtherContent;
    table[he_other] = kApiOtherLabels;
    return table;
}

constexpr std::array<uint16_t, kApiHeaderTypes> kToApi = make_he_line_type_to_api();

// Stores, for every model type t, t at the position of t's code.
constexpr std::array<int32_t, kApiHeaderTypes> make_api_to_he_line_type() {
    std::array<int32_t, kApiHeaderTypes> table{};
    for (auto &entry : table) entry = -1;
    for (int t = 0; t < kApiHeaderTypes; ++t)
        if (kToApi[t] < kApiHeaderTypes) table[kToApi[t]] = t;
    return table;
}

constexpr std::array<int32_t, kApiHeaderTypes> kToModel = make_api_to_he_line_type();

constexpr bool is_permutation() {
    for (int code = 0; code < kApiHeaderTypes; ++code)
        if (kToModel[code] < 0 || kToApi[kToModel[code]] != code) return false;
    return true;
}
static_assert(is_permutation(), "every header type needs exactly one interface code");

}  // namespace

const std::array<const char *, kApiHeaderTypes> api_header_type_names = kNames;
const std::array<uint16_t, kApiHeaderTypes> he_line_type_to_api = kToApi;
const std::array<int32_t, kApiHeaderTypes> api_to_he_line_type = kToModel;

}  // namespace vorl
