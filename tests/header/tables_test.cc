// tables_test.cc - the label, writing-order and rewrite-code tables of the
// header model against the reference lists below, which are kept apart
// from the library's own definition of the tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/testkit.h"
#include "vorl/header/model.h"

namespace {

using vorl::test::str;

// One group of the reference list kCodes: a rewrite code together with the labels that should
// carry it. RewriteCodesOfEveryType flattens the groups into one map from type to code, so a label
// belongs in exactly one group. A new label has to be added to a group here as well as to kLabels
// and kOutputOrder, or the size checks in the tests fail.
struct CodeList {
    // Expected for each label of the group in three places: the library's flag table, the accessor
    // function and the row read from labels.def.
    he_rewrite_codes code;
    // Written by hand rather than derived from labels, so that a label dropped from or added to
    // the list by accident shows up as a mismatch within its own group. The counts of the fourteen
    // groups add up to 502, the number of known labels: 305 + 21 + 11 + 22 + 25 + 83 + 7 + 3 + 7 +
    // 1 + 1 + 1 + 14 + 1.
    size_t count;
    // Spelled exactly as in kLabels, with the same letter case and the closing colon, because
    // type_of compares the whole text. The order inside a group does not matter to the test, which
    // looks up each label by itself.
    std::vector<std::string> labels;
};

// The known labels in table order.
const char *const kLabels[] = {
    "A1-format:", "A1-forward:", "A1-function:", "A1-type:", "Action:", "Address:",
    "Addresses-referred-to:", "Alternate-recipient:", "App-message-id:", "Apparently-to:",
    "Application-name:", "Approved-by:", "Approved:", "Arrival-date:", "Article-creation-date:",
    "Attachment-date:", "Attachment-encoding:", "Attachment-import:", "Attachment-name:",
    "Attachment-type:", "Attachment:", "Authentication-Results:", "Authors:", "Auto-forwarded:",
    "Auto-submitted:", "Autoforwarded:", "Autosubmitted:", "Bcc:", "Beak:", "Bilateral-Info:",
    "Btw:", "Cc:", "Certificate:", "Change-history:", "Change-id:", "Comments:",
    "Complete-subject:", "Content-access-control:", "Content-annotation:", "Content-charset:",
    "Content-comments:", "Content-compression:", "Content-correlator:", "Content-creation-date:",
    "Content-creator:", "Content-description:", "Content-disposition:", "Content-encoding:",
    "Content-future-object-size:", "Content-id:", "Content-identifier:", "Content-label:",
    "Content-language:", "Content-last-modification-date:", "Content-last-modifier:",
    "Content-last-read-date:", "Content-last-reader:", "Content-legal-qualifications:",
    "Content-length:", "Content-lines:", "Content-machine:", "Content-MD5:", "Content-mode:",
    "Content-object-size:", "Content-operating-system:", "Content-pathname:",
    "Content-permitted-actions:", "Content-privacy:", "Content-related-stored-file:",
    "Content-return:", "Content-service:", "Content-storage-account:", "Content-transfer-encoding:",
    "Content-type:", "Conversation-id:", "Conversion-with-loss:", "Conversion:", "Copies-to:",
    "Data-description:", "Data-encoding:", "Data-name:", "Data-type:", "Date-delivered:",
    "Date-posted:", "Date-received:", "Date-transferred:", "Date-warning:", "Date:",
    "Deferred-delivery:", "Defragment-failed:", "DEK-info:", "Delivered-to:", "Delivery-date:",
    "Delivery-receipt-to:", "Delivery-report-content-billing-information:",
    "Delivery-report-content-intermediate-trace:", "Delivery-report-content-original:",
    "Delivery-report-content-reported-recipient-info:", "Delivery-report-content-UA-Content-id:",
    "Destination-application:", "Diagnostic-code:", "Discarded-X400-IPMS-Extensions:",
    "Discarded-X400-MTS-Extensions:", "Disclose-recipients:", "Disposition-notification-options:",
    "Disposition-notification-to:", "Disposition:", "Distribution:", "DL-expanded:",
    "DL-expansion-history:", "DL-expansion:", "DomainKey-Signature:", "DomainKey-X509:",
    "DSN-gateway:", "Encoding-info:", "Encoding:", "Encrypted:", "Error-report:", "Errors-to:",
    "Expiration-date:", "Expires:", "Expiry-date:", "Exported-to:", "Fake-sender:", "Fcc:",
    "Final-log-id:", "Final-MTA:", "Final-MTS-type:", "Final-recipient:", "Final-status:",
    "Followup-to:", "Form-type:", "Forwarded:", "From:", "Fruit-of-the-day-warning:",
    "Fruit-of-the-day:", "Full-name:", "Generate-delivery-report:", "Header-encoding:",
    "Hop-count:", "HTTP-Proxy:", "HTTP-User-Agent:", "Importance:", "In-reply-to:",
    "Incomplete-copy:", "Information-type:", "Issuer-certificate:", "Key-info:", "Keywords:",
    "Language:", "Last-attempt-date:", "Latest-delivery-time:", "Licensed-to:", "Lines:",
    "List-Archive:", "List-Digest:", "List-Help:", "List-Host:", "List-Id:", "List-Info:",
    "List-Owner:", "List-Post:", "List-Software:", "List-Subscribe:", "List-Unsubscribe:",
    "Mac-fcreator:", "Mac-ftype:", "Mail-followup-to:", "Mail-system-version:", "Mailer:",
    "MCB-options:", "MCB-type:", "MDN-gateway:", "Message-discard:", "Message-encoding:",
    "Message-id:", "Message-sequence:", "Message-type:", "MHS-id:", "MIC-info:", "MIME-version:",
    "MMDF-Warning:", "MR-Received:", "Msg-class:", "Net-attachment:", "News-software:",
    "Newsgroups:", "Next-attachment:", "NNTP-posting-date:", "NNTP-posting-host:",
    "Notification-correlator:", "Obsoletes:", "Office:", "Organization:",
    "Original-encoded-information-types:", "Original-encoding-types:", "Original-envelope-id:",
    "Original-message-id:", "Original-MTS-type:", "Original-recipient:", "Original-recipients:",
    "Originating-client:", "Originator-and-DL-expansion-history:", "Originator-certificate:",
    "Originator-ID-asymmetric:", "Originator-ID-symmetric:", "Originator-info:",
    "Originator-return-address:", "Originator:", "P1-content-type:", "P1-message-id:",
    "P1-recipient:", "P2-originator:", "Path:", "Phone:", "Posted:", "Posting-date:",
    "Posting-status:", "PP-Warning:", "Precedence:", "Prefer-Language:", "Preferred-Language:",
    "Prev-Resent-date:", "Prev-Resent-from:", "Prev-Resent-to:", "Prevent-nondelivery-report:",
    "Priority:", "Proc-type:", "Re-sent-by:", "Read-receipt-to:", "Received-by:",
    "Received-from-MTA:", "Received-from:", "Received:", "Recipient-ID-asymmetric:",
    "Recipient-ID-symmetric:", "Recipient-ID:", "Recipient-info:", "Recipient-reassignment:",
    "Recipient:", "Redirection-history:", "References:", "Refused-by:",
    "Registered-mail-reply-requested-by:", "Rejected-for:", "Remote-MTA:", "Remote-MTS-type:",
    "Remote-recipient:", "Remote-status:", "Reply-by:", "Reply-copies-to:", "Reply-to:",
    "Reporting-DL-name:", "Reporting-MTA:", "Reporting-UA:", "Repository:",
    "Requested-delivery-method:", "Resent-bcc:", "Resent-cc:", "Resent-date:", "Resent-from:",
    "Resent-message-id:", "Resent-reply-to:", "Resent-sender:", "Resent-to:",
    "Resent-wide-reply-to:", "Respond-by:", "Ret-message:", "Return-path:",
    "Return-receipt-requested:", "Return-receipt-to:", "Send-to:", "Sender-ID:", "Sender:",
    "Sensitivity:", "Service-message:", "Session-id:", "Signature:", "SMF-version:", "Source-info:",
    "Status:", "Structure:", "Subject-submission-identifier:", "Subject:", "Summary:",
    "Supersedes:", "Telefax:", "Text-type:", "To:", "Total-copies-to:", "Total-to:",
    "Transport-options:", "UA-content-id:", "UID:", "UIDL:", "Version:", "Via-host:", "VMS-FDL:",
    "Wanted-X400-conversion:", "Warnings-to:", "Wide-Reply-to:", "Will-retry-until:", "X-10:",
    "X-11:", "X-12:", "X-1:", "X-2:", "X-3:", "X-4:", "X-5:", "X-6:", "X-7:", "X-8:", "X-9:",
    "X-Accept-Language:", "X-Address:", "X-Admin:", "X-Advertisement:", "X-attachments:",
    "X-Authentication-warning:", "X-Authentication:", "X-Author-info:", "X-BCC:", "X-BFT:",
    "X-BTW:", "X-Buckslip:", "X-CC:", "X-Certificate:", "X-Charset:", "X-Comment:",
    "X-Complaints-to:", "X-Confirm-reading-to:", "X-Content-description:", "X-Content-disposition:",
    "X-Content-id:", "X-Content-transfer-encoding:", "X-Content-type:", "X-Corrupt-Content:",
    "X-DEK-info:", "X-Die-Spammers:", "X-Disclaim-Comment:", "X-Disclaim:", "X-Dispatcher:",
    "X-DMW-Body-names:", "X-Envelope-from:", "X-Envelope-to:", "X-EPUB-ListID:", "X-EPUB-MsgID:",
    "X-EPUB-SubID:", "X-EXP32-SerialNo:", "X-Face:", "X-Favorite-drink:", "X-Favourite-drink:",
    "X-FAX-defaults:", "X-FAX-number:", "X-FAX:", "X-Finfo:", "X-Gateway-source-info:",
    "X-Genie-from:", "X-Genie-id:", "X-Hop-count:", "X-HPDesk-priority:", "X-Incognito-format:",
    "X-Incognito-SN:", "X-Info:", "X-Issuer-certificate:", "X-Key-info:", "X-Keywords:",
    "X-Licensed-to:", "X-List-Archive:", "X-List-Digest:", "X-List-Help:", "X-List-Host:",
    "X-List-Id:", "X-List-Info:", "X-List-Owner:", "X-List-Post:", "X-List-Software:",
    "X-List-Subscribe:", "X-List-Unsubscribe:", "X-List:", "X-Listname:",
    "X-Listprocessor-Version:", "X-Listserver:", "X-Listservers:", "X-Loop:", "X-Lotus-FromDomain:",
    "X-LSV-ListID:", "X-Machine:", "X-Mailer:", "X-Mailing-List:", "X-MIC-info:",
    "X-MIME-Autoconverted:", "X-MIME-version:", "X-MIMEOLE:", "X-MIMETrack:", "X-MS-Attachment:",
    "X-MS-Embedded-Report:", "X-MSMail-conversation-id:", "X-MSMail-message-id:",
    "X-MSMail-priority:", "X-MSXMTId:", "X-MTS:", "X-MyDeja-info:", "X-Netmessenger-type:",
    "X-News-software:", "X-Newsgroups:", "X-Newsreader:", "X-No-Archive:", "X-Notes-form:",
    "X-Notes-item:", "X-NS-transfer-id:", "X-NVL-Content-charset:", "X-NVL-Content-filename:",
    "X-NVL-Content-modification-date:", "X-NVL-Content-transfer-encoding:", "X-NVL-Content-type:",
    "X-Open-Mail-hops:", "X-Orcl-application:", "X-Orcl-content-type:", "X-Org-addr:",
    "X-Org-misc:", "X-Organisation:", "X-Organization:", "X-Orig-sender:", "X-OriginalArrivalTime:",
    "X-Originating-IP:", "X-PGP-signed:", "X-PGP-version:", "X-Phone-number:", "X-Phone:",
    "X-PipeGCOS:", "X-Pipehub:", "X-Pipeuser:", "X-DRAV-Allowed:", "X-DRAV-Final-Score:",
    "X-DRAV-Not-Positive:", "X-DRAV-Not-Spam:", "X-DRAV-NoVirus:", "X-DRAV-Quarantined:",
    "X-DRAV-Software:", "X-DRAV-Sophos:", "X-DRAV-Spam:", "X-PMrqc:", "X-PMuue:", "X-Priority:",
    "X-Proc-type:", "X-PS-Qualifiers:", "X-Received:", "X-Recipient-ID:", "X-Reply-to:",
    "X-Report-type:", "X-Reposting-Policy:", "X-Resent-bcc:", "X-Resent-cc:", "X-Resent-date:",
    "X-Resent-from:", "X-Resent-message-id:", "X-Resent-to:", "X-Save-Headers:", "X-Save-Outgoing:",
    "X-Security:", "X-Sender-ID:", "X-Sender:", "X-Server-Date:", "X-SMAP-Received-from:",
    "X-SMTP-Client:", "X-Spook:", "X-Status:", "X-Sun-Charset:", "X-Sun-Content-encoding:",
    "X-Sun-Content-label:", "X-Sun-Content-length:", "X-Sun-Content-lines:",
    "X-Sun-Data-description:", "X-Sun-Data-name:", "X-Sun-Data-type:", "X-Sun-Encoding-info:",
    "X-Sun-Text-type:", "X-To:", "X-trace:", "X-Truth:", "X-UID:", "X-UIDL:", "X-URL:", "X-VMS-Cc:",
    "X-VMS-From:", "X-VMS-To:", "X-WebMail-Urgent:", "X-WM-Posted-At:", "X-X-Sender:", "X-Yow:",
    "X400-Content-correlator:", "X400-Content-identifier:", "X400-Content-return:",
    "X400-Content-type:", "X400-MTS-identifier:", "X400-Originator:", "X400-Received:",
    "X400-Recipients:", "X400-Trace:", "Xref:",
};
// The writing order; "*name" stands for the catch-all he_name.
const char *const kOutputOrder[] = {
    "Return-path:", "Path:", "Delivery-receipt-to:", "Read-receipt-to:", "X-Confirm-reading-to:",
    "Return-receipt-to:", "Return-receipt-requested:", "Disposition-notification-to:",
    "Disposition-notification-options:", "Registered-mail-reply-requested-by:",
    "Prevent-nondelivery-report:", "Generate-delivery-report:", "X-PMrqc:", "Received:",
    "X-Received:", "X400-Received:", "MR-Received:", "X-trace:", "Change-history:", "Change-id:",
    "Alternate-recipient:", "Disclose-recipients:", "Content-return:", "X400-Content-return:",
    "Attachment:", "Attachment-name:", "Attachment-type:", "Attachment-encoding:", "X-URL:",
    "Mac-fcreator:", "Mac-ftype:", "X-Incognito-format:", "X-Incognito-SN:", "Resent-date:",
    "Prev-Resent-date:", "X-Resent-date:", "Date:", "Date-warning:", "MMDF-Warning:", "PP-Warning:",
    "Defragment-failed:", "Resent-from:", "Prev-Resent-from:", "X-Resent-from:", "From:", "X-Face:",
    "Subject:", "Complete-subject:", "In-reply-to:", "Originator-info:", "X-Originating-IP:",
    "X-Author-info:", "Resent-sender:", "Sender:", "Fake-sender:", "X-Sender:", "X-X-Sender:",
    "X-Orig-sender:", "Approved-by:", "Approved:", "Licensed-to:", "X-Licensed-to:",
    "Apparently-to:", "Resent-to:", "Prev-Resent-to:", "X-Resent-to:", "To:", "X-To:", "Resent-cc:",
    "X-Resent-cc:", "Cc:", "X-CC:", "Resent-bcc:", "X-Resent-bcc:", "Bcc:", "X-BCC:", "Errors-to:",
    "Warnings-to:", "Resent-reply-to:", "Reply-to:", "X-Reply-to:", "Resent-wide-reply-to:",
    "Wide-Reply-to:", "Mail-followup-to:", "Resent-message-id:", "X-Resent-message-id:",
    "Message-id:", "App-message-id:", "UIDL:", "X-UIDL:", "UID:", "X-UID:", "Service-message:",
    "Organization:", "X-Organization:", "X-Favorite-drink:", "X-Favourite-drink:",
    "X-PS-Qualifiers:", "X-FAX-defaults:", "X-Envelope-from:", "X-Envelope-to:", "X-VMS-From:",
    "X-VMS-To:", "X-VMS-Cc:", "Autoforwarded:", "Auto-forwarded:", "Forwarded:", "Autosubmitted:",
    "Auto-submitted:", "Bilateral-Info:", "X-Info:", "X-Complaints-to:", "Content-id:",
    "MIME-version:", "X-MIME-version:", "X-MIMEOLE:", "X-MIME-Autoconverted:",
    "Originating-client:", "Mailer:", "X-Mailer:", "X-SMTP-Client:", "Content-privacy:",
    "Content-service:", "Content-annotation:", "Content-type:", "Content-language:",
    "Content-transfer-encoding:", "Content-disposition:", "Content-description:",
    "Content-comments:", "Content-mode:", "Content-MD5:", "Content-access-control:",
    "Content-creation-date:", "Content-creator:", "Content-future-object-size:",
    "Content-last-modification-date:", "Content-last-modifier:", "Content-last-read-date:",
    "Content-last-reader:", "Content-legal-qualifications:", "Content-machine:",
    "Content-object-size:", "Content-operating-system:", "Content-pathname:",
    "Content-permitted-actions:", "Content-related-stored-file:", "Content-storage-account:",
    "Content-charset:", "X-Corrupt-Content:", "X-Charset:", "Content-compression:",
    "X-Content-description:", "X-Content-disposition:", "X-Content-id:",
    "X-Content-transfer-encoding:", "X-Content-type:", "X-DMW-Body-names:", "Encoding:",
    "X-MS-Attachment:", "Next-attachment:", "VMS-FDL:", "X-PMuue:", "X-Finfo:", "X-BFT:",
    "Conversion:", "Conversion-with-loss:", "Deferred-delivery:", "Delivery-date:", "Posting-date:",
    "X-Server-Date:", "NNTP-posting-date:", "Discarded-X400-IPMS-Extensions:",
    "Discarded-X400-MTS-Extensions:", "DL-expansion-history:", "DL-expansion:", "DL-expanded:",
    "Expiry-date:", "Expiration-date:", "Fruit-of-the-day:", "Fruit-of-the-day-warning:",
    "Importance:", "Incomplete-copy:", "Information-type:", "Language:", "Preferred-Language:",
    "Prefer-Language:", "X-Accept-Language:", "Latest-delivery-time:", "Message-type:",
    "Obsoletes:", "Original-encoded-information-types:", "Original-encoding-types:", "X-Org-addr:",
    "X-Org-misc:", "Originator-and-DL-expansion-history:", "Originator-return-address:",
    "P1-content-type:", "P1-message-id:", "P1-recipient:", "P2-originator:", "Source-info:",
    "Priority:", "X-Priority:", "X-HPDesk-priority:", "X-MSMail-priority:", "X-WebMail-Urgent:",
    "X-Notes-form:", "X-Notes-item:", "X-MIMETrack:", "Msg-class:", "Precedence:",
    "Recipient-info:", "Recipient-reassignment:", "Redirection-history:", "Reply-by:",
    "Reporting-DL-name:", "Requested-delivery-method:", "Sensitivity:",
    "Subject-submission-identifier:", "UA-content-id:", "Content-identifier:",
    "X400-Content-identifier:", "Content-correlator:", "X400-Content-correlator:", "X-Hop-count:",
    "X-Loop:", "X400-Content-type:", "X400-MTS-identifier:", "X400-Originator:", "X400-Recipients:",
    "X400-Trace:", "Wanted-X400-conversion:", "X-Buckslip:", "Proc-type:", "X-Proc-type:",
    "DEK-info:", "X-DEK-info:", "Originator-certificate:", "Issuer-certificate:",
    "X-Issuer-certificate:", "MIC-info:", "X-MIC-info:", "Originator-ID-asymmetric:",
    "Recipient-ID-asymmetric:", "Originator-ID-symmetric:", "Recipient-ID-symmetric:", "Key-info:",
    "X-Key-info:", "Certificate:", "X-Certificate:", "Recipient-ID:", "X-Recipient-ID:",
    "Sender-ID:", "X-Sender-ID:", "Encrypted:", "X-PGP-signed:", "X-PGP-version:", "X-Security:",
    "Content-encoding:", "Content-label:", "Content-length:", "Content-lines:", "Data-description:",
    "Data-name:", "Data-type:", "Encoding-info:", "Text-type:", "X-Sun-Charset:",
    "X-Sun-Content-encoding:", "X-Sun-Content-label:", "X-Sun-Content-length:",
    "X-Sun-Content-lines:", "X-Sun-Data-description:", "X-Sun-Data-name:", "X-Sun-Data-type:",
    "X-Sun-Encoding-info:", "X-Sun-Text-type:", "X-NVL-Content-charset:", "X-NVL-Content-filename:",
    "X-NVL-Content-modification-date:", "X-NVL-Content-transfer-encoding:", "X-NVL-Content-type:",
    "A1-format:", "A1-forward:", "A1-function:", "A1-type:",
    "Delivery-report-content-billing-information:", "Delivery-report-content-intermediate-trace:",
    "Delivery-report-content-original:", "Delivery-report-content-reported-recipient-info:",
    "Delivery-report-content-UA-Content-id:", "Data-encoding:", "Structure:", "Application-name:",
    "Addresses-referred-to:", "Attachment-date:", "Attachment-import:", "Copies-to:",
    "Date-delivered:", "Date-posted:", "Posted:", "X-WM-Posted-At:", "Date-received:",
    "Date-transferred:", "Delivered-to:", "Destination-application:", "Error-report:",
    "X-MS-Embedded-Report:", "Exported-to:", "Fcc:", "Form-type:", "Header-encoding:", "Hop-count:",
    "MCB-options:", "Transport-options:", "MCB-type:", "Message-discard:", "Message-encoding:",
    "MHS-id:", "Net-attachment:", "Notification-correlator:", "Authors:", "Conversation-id:",
    "Message-sequence:", "Original-recipients:", "Originator:", "Posting-status:",
    "Reply-copies-to:", "Session-id:", "Summary:", "Total-copies-to:", "Total-to:", "Re-sent-by:",
    "Received-by:", "Refused-by:", "Rejected-for:", "Respond-by:", "Ret-message:", "Send-to:",
    "Signature:", "SMF-version:", "Via-host:", "*other", "*contentother", "*xother", "Newsgroups:",
    "Lines:", "Expires:", "Followup-to:", "News-software:", "Distribution:", "NNTP-posting-host:",
    "Repository:", "References:", "Keywords:", "X-Keywords:", "Btw:", "X-BTW:", "Comments:",
    "Original-MTS-type:", "Original-envelope-id:", "Final-MTS-type:", "Final-MTA:",
    "Received-from:", "X-SMAP-Received-from:", "X-Lotus-FromDomain:", "Recipient:", "Action:",
    "Beak:", "X-Spook:", "X-Yow:", "Full-name:", "Mail-system-version:", "Address:", "Office:",
    "Phone:", "X-Phone-number:", "Telefax:", "X-FAX-number:", "Supersedes:", "Version:",
    "X-Address:", "X-attachments:", "X-Authentication-warning:", "X-Authentication:", "X-Admin:",
    "X-Comment:", "X-FAX:", "X-Gateway-source-info:", "X-Genie-from:", "X-Genie-id:", "X-List:",
    "X-Listname:", "X-Mailing-List:", "List-Owner:", "X-List-Owner:", "List-Post:", "X-List-Post:",
    "List-Subscribe:", "X-List-Subscribe:", "List-Digest:", "X-List-Digest:", "List-Unsubscribe:",
    "X-List-Unsubscribe:", "List-Archive:", "X-List-Archive:", "List-Help:", "X-List-Help:",
    "List-Id:", "X-List-Id:", "List-Info:", "X-List-Info:", "List-Host:", "X-List-Host:",
    "List-Software:", "X-List-Software:", "X-Listprocessor-Version:", "X-Listserver:",
    "X-Listservers:", "X-LSV-ListID:", "X-Reposting-Policy:", "X-No-Archive:", "X-EPUB-ListID:",
    "X-EPUB-SubID:", "X-EPUB-MsgID:", "X-Machine:", "X-Dispatcher:", "X-MSMail-conversation-id:",
    "X-MSMail-message-id:", "X-MSXMTId:", "X-NS-transfer-id:", "X-Orcl-application:",
    "X-Orcl-content-type:", "X-Netmessenger-type:", "X-EXP32-SerialNo:", "X-PipeGCOS:",
    "X-Pipehub:", "X-Pipeuser:", "X-MTS:", "X-News-software:", "X-Newsgroups:", "X-Newsreader:",
    "X-MyDeja-info:", "Article-creation-date:", "HTTP-Proxy:", "HTTP-User-Agent:",
    "X-Open-Mail-hops:", "X-Organisation:", "X-Phone:", "X-Report-type:", "X-Status:", "X-Truth:",
    "Xref:", "Status:", "Disposition:", "X-Save-Outgoing:", "Final-log-id:", "Original-recipient:",
    "Final-recipient:", "Final-status:", "Remote-MTS-type:", "Remote-MTA:", "Remote-recipient:",
    "Remote-status:", "Arrival-date:", "X-OriginalArrivalTime:", "Diagnostic-code:",
    "Last-attempt-date:", "Received-from-MTA:", "Reporting-MTA:", "DSN-gateway:", "MDN-gateway:",
    "Original-message-id:", "Reporting-UA:", "Will-retry-until:", "X-1:", "X-2:", "X-3:", "X-4:",
    "X-5:", "X-6:", "X-7:", "X-8:", "X-9:", "X-10:", "X-11:", "X-12:", "X-Advertisement:",
    "X-Die-Spammers:", "X-Save-Headers:", "X-DRAV-Software:", "X-DRAV-Allowed:",
    "X-DRAV-Quarantined:", "X-DRAV-Final-Score:", "X-DRAV-Spam:", "X-DRAV-Not-Spam:",
    "X-DRAV-Not-Positive:", "DomainKey-Signature:", "DomainKey-X509:", "Authentication-Results:",
    "X-DRAV-Sophos:", "X-DRAV-NoVirus:", "X-Disclaim:", "X-Disclaim-Comment:",
};
// Labels by rewrite code.
const CodeList kCodes[] = {
    {no_rewriting, 305, {
        "Address:", "Addresses-referred-to:", "Alternate-recipient:", "App-message-id:",
        "Application-name:", "Approved-by:", "Approved:", "Article-creation-date:",
        "Attachment-date:", "Attachment-encoding:", "Attachment-import:", "Attachment-name:",
        "Attachment-type:", "Attachment:", "Authentication-Results:", "Authors:", "Auto-forwarded:",
        "Auto-submitted:", "Autoforwarded:", "Autosubmitted:", "Beak:", "Bilateral-Info:",
        "Certificate:", "Content-annotation:", "Content-charset:", "Content-compression:",
        "Content-correlator:", "Content-encoding:", "Content-id:", "Content-identifier:",
        "Content-label:", "Content-length:", "Content-lines:", "Content-MD5:", "Content-privacy:",
        "Content-return:", "Content-service:", "Conversation-id:", "Conversion-with-loss:",
        "Conversion:", "Copies-to:", "Data-description:", "Data-encoding:", "Data-name:",
        "Data-type:", "Defragment-failed:", "DEK-info:", "Delivered-to:",
        "Delivery-report-content-billing-information:",
        "Delivery-report-content-intermediate-trace:", "Delivery-report-content-original:",
        "Delivery-report-content-reported-recipient-info:",
        "Delivery-report-content-UA-Content-id:", "Destination-application:",
        "Discarded-X400-IPMS-Extensions:", "Discarded-X400-MTS-Extensions:", "Disclose-recipients:",
        "Distribution:", "DL-expanded:", "DL-expansion-history:", "DL-expansion:",
        "DomainKey-Signature:", "DomainKey-X509:", "Encoding-info:", "Encoding:", "Encrypted:",
        "Error-report:", "Expires:", "Exported-to:", "Fcc:", "Followup-to:", "Form-type:",
        "Forwarded:", "Fruit-of-the-day-warning:", "Fruit-of-the-day:", "Full-name:",
        "Generate-delivery-report:", "Header-encoding:", "HTTP-Proxy:", "HTTP-User-Agent:",
        "Incomplete-copy:", "Information-type:", "Issuer-certificate:", "Key-info:", "Language:",
        "Licensed-to:", "Lines:", "Mac-fcreator:", "Mac-ftype:", "Mail-system-version:", "Mailer:",
        "MCB-options:", "MCB-type:", "Message-discard:", "Message-encoding:", "Message-sequence:",
        "Message-type:", "MHS-id:", "MIC-info:", "Msg-class:", "Net-attachment:", "News-software:",
        "Newsgroups:", "Next-attachment:", "NNTP-posting-date:", "NNTP-posting-host:",
        "Notification-correlator:", "Obsoletes:", "Office:", "Original-encoded-information-types:",
        "Original-encoding-types:", "Original-recipients:", "Originating-client:",
        "Originator-and-DL-expansion-history:", "Originator-certificate:",
        "Originator-ID-asymmetric:", "Originator-ID-symmetric:", "Originator:", "P1-content-type:",
        "P1-message-id:", "P1-recipient:", "P2-originator:", "Path:", "Phone:", "Posted:",
        "Posting-status:", "Prefer-Language:", "Preferred-Language:", "Prevent-nondelivery-report:",
        "Proc-type:", "Re-sent-by:", "Received-by:", "Recipient-ID-asymmetric:",
        "Recipient-ID-symmetric:", "Recipient-ID:", "Recipient-info:", "Recipient-reassignment:",
        "Redirection-history:", "Refused-by:", "Rejected-for:", "Reply-copies-to:",
        "Reporting-DL-name:", "Repository:", "Requested-delivery-method:", "Respond-by:",
        "Ret-message:", "Return-receipt-requested:", "Send-to:", "Sender-ID:", "Service-message:",
        "Session-id:", "Signature:", "SMF-version:", "Source-info:", "Structure:",
        "Subject-submission-identifier:", "Summary:", "Telefax:", "Text-type:", "Total-copies-to:",
        "Total-to:", "Transport-options:", "UA-content-id:", "UID:", "UIDL:", "Version:",
        "Via-host:", "VMS-FDL:", "X-10:", "X-11:", "X-12:", "X-1:", "X-2:", "X-3:", "X-4:", "X-5:",
        "X-6:", "X-7:", "X-8:", "X-9:", "X-Accept-Language:", "X-Address:", "X-Admin:",
        "X-attachments:", "X-Authentication-warning:", "X-Authentication:", "X-BFT:",
        "X-Certificate:", "X-Charset:", "X-Complaints-to:", "X-Corrupt-Content:", "X-DEK-info:",
        "X-Disclaim-Comment:", "X-Disclaim:", "X-Dispatcher:", "X-DMW-Body-names:",
        "X-EPUB-ListID:", "X-EPUB-MsgID:", "X-EPUB-SubID:", "X-EXP32-SerialNo:", "X-Face:",
        "X-FAX-defaults:", "X-FAX-number:", "X-FAX:", "X-Finfo:", "X-Gateway-source-info:",
        "X-Genie-from:", "X-Genie-id:", "X-HPDesk-priority:", "X-Incognito-format:",
        "X-Incognito-SN:", "X-Info:", "X-Issuer-certificate:", "X-Key-info:", "X-Licensed-to:",
        "X-List:", "X-Listname:", "X-Listprocessor-Version:", "X-Listserver:", "X-Listservers:",
        "X-Loop:", "X-Lotus-FromDomain:", "X-LSV-ListID:", "X-Machine:", "X-Mailer:",
        "X-Mailing-List:", "X-MIC-info:", "X-MIMETrack:", "X-MS-Attachment:",
        "X-MS-Embedded-Report:", "X-MSMail-conversation-id:", "X-MSMail-message-id:",
        "X-MSMail-priority:", "X-MSXMTId:", "X-MyDeja-info:", "X-Netmessenger-type:",
        "X-News-software:", "X-Newsreader:", "X-No-Archive:", "X-Notes-form:", "X-Notes-item:",
        "X-NS-transfer-id:", "X-Open-Mail-hops:", "X-Orcl-application:", "X-Orcl-content-type:",
        "X-Org-addr:", "X-Org-misc:", "X-Orig-sender:", "X-OriginalArrivalTime:",
        "X-Originating-IP:", "X-PGP-signed:", "X-PGP-version:", "X-Phone-number:", "X-Phone:",
        "X-PipeGCOS:", "X-Pipehub:", "X-Pipeuser:", "X-DRAV-Allowed:", "X-DRAV-Final-Score:",
        "X-DRAV-Not-Positive:", "X-DRAV-Not-Spam:", "X-DRAV-NoVirus:", "X-DRAV-Quarantined:",
        "X-DRAV-Software:", "X-DRAV-Sophos:", "X-DRAV-Spam:", "X-PMrqc:", "X-PMuue:",
        "X-Proc-type:", "X-PS-Qualifiers:", "X-Recipient-ID:", "X-Report-type:",
        "X-Reposting-Policy:", "X-Save-Outgoing:", "X-Security:", "X-Sender-ID:", "X-Sender:",
        "X-SMTP-Client:", "X-Spook:", "X-Status:", "X-Sun-Content-encoding:",
        "X-Sun-Content-label:", "X-Sun-Content-length:", "X-Sun-Content-lines:",
        "X-Sun-Data-description:", "X-Sun-Data-name:", "X-Sun-Data-type:", "X-Sun-Encoding-info:",
        "X-Sun-Text-type:", "X-Truth:", "X-UID:", "X-UIDL:", "X-WebMail-Urgent:", "X-WM-Posted-At:",
        "X-X-Sender:", "X-Yow:", "X400-Content-correlator:", "X400-Content-identifier:",
        "X400-Content-return:", "X400-Content-type:", "X400-MTS-identifier:", "X400-Originator:",
        "X400-Recipients:", "X400-Trace:", "Xref:",
    }},
    {rewrite_forward, 21, {
        "Apparently-to:", "Bcc:", "Cc:", "Mail-followup-to:", "Prev-Resent-to:", "Reply-to:",
        "Resent-bcc:", "Resent-cc:", "Resent-reply-to:", "Resent-to:", "Resent-wide-reply-to:",
        "To:", "Wide-Reply-to:", "X-BCC:", "X-CC:", "X-Envelope-to:", "X-Reply-to:",
        "X-Resent-bcc:", "X-Resent-cc:", "X-Resent-to:", "X-To:",
    }},
    {rewrite_backward, 11, {
        "Errors-to:", "Fake-sender:", "From:", "Originator-return-address:", "Prev-Resent-from:",
        "Resent-from:", "Resent-sender:", "Sender:", "Warnings-to:", "X-Envelope-from:",
        "X-Resent-from:",
    }},
    {rewrite_datetime, 22, {
        "Arrival-date:", "Content-creation-date:", "Content-last-modification-date:",
        "Content-last-read-date:", "Date-delivered:", "Date-posted:", "Date-received:",
        "Date-transferred:", "Date:", "Deferred-delivery:", "Delivery-date:", "Expiration-date:",
        "Expiry-date:", "Last-attempt-date:", "Latest-delivery-time:", "Posting-date:",
        "Prev-Resent-date:", "Reply-by:", "Resent-date:", "X-NVL-Content-modification-date:",
        "X-Resent-date:", "X-Server-Date:",
    }},
    {rewrite_text, 25, {
        "Btw:", "Comments:", "Complete-subject:", "Content-comments:", "Content-description:",
        "Date-warning:", "MMDF-Warning:", "Organization:", "PP-Warning:", "Subject:",
        "X-Advertisement:", "X-BTW:", "X-Buckslip:", "X-Comment:", "X-Content-description:",
        "X-Die-Spammers:", "X-Favorite-drink:", "X-Favourite-drink:", "X-MIME-Autoconverted:",
        "X-MIMEOLE:", "X-Organisation:", "X-Organization:", "X-VMS-Cc:", "X-VMS-From:", "X-VMS-To:",
    }},
    {rewrite_struct, 83, {
        "A1-format:", "A1-forward:", "A1-function:", "A1-type:", "Action:", "Change-history:",
        "Change-id:", "Content-access-control:", "Content-creator:", "Content-future-object-size:",
        "Content-last-modifier:", "Content-last-reader:", "Content-legal-qualifications:",
        "Content-machine:", "Content-mode:", "Content-object-size:", "Content-operating-system:",
        "Content-pathname:", "Content-permitted-actions:", "Content-related-stored-file:",
        "Content-storage-account:", "Content-transfer-encoding:", "Diagnostic-code:",
        "Disposition-notification-options:", "Disposition:", "DSN-gateway:", "Final-log-id:",
        "Final-MTA:", "Final-MTS-type:", "Final-status:", "Hop-count:", "Importance:", "Keywords:",
        "List-Digest:", "List-Host:", "List-Id:", "List-Info:", "List-Software:", "MDN-gateway:",
        "MIME-version:", "Original-envelope-id:", "Original-MTS-type:", "Original-recipient:",
        "Originator-info:", "Precedence:", "Priority:", "Received-from-MTA:", "Received-from:",
        "Recipient:", "Remote-MTA:", "Remote-MTS-type:", "Remote-recipient:", "Remote-status:",
        "Reporting-MTA:", "Reporting-UA:", "Sensitivity:", "Status:", "Supersedes:",
        "Wanted-X400-conversion:", "Will-retry-until:", "X-Content-disposition:",
        "X-Content-transfer-encoding:", "X-Content-type:", "X-Hop-count:", "X-Keywords:",
        "X-List-Digest:", "X-List-Host:", "X-List-Id:", "X-List-Info:", "X-List-Software:",
        "X-MIME-version:", "X-MTS:", "X-Newsgroups:", "X-NVL-Content-charset:",
        "X-NVL-Content-filename:", "X-NVL-Content-transfer-encoding:", "X-NVL-Content-type:",
        "X-Priority:", "X-Received:", "X-Save-Headers:", "X-SMAP-Received-from:", "X-Sun-Charset:",
        "X-trace:",
    }},
    {rewrite_refs, 7, {
        "In-reply-to:", "Message-id:", "Original-message-id:", "References:", "Resent-message-id:",
        "X-Content-id:", "X-Resent-message-id:",
    }},
    {rewrite_received, 3, {
        "MR-Received:", "Received:", "X400-Received:",
    }},
    {rewrite_back_env, 7, {
        "Delivery-receipt-to:", "Disposition-notification-to:", "Read-receipt-to:",
        "Registered-mail-reply-requested-by:", "Return-path:", "Return-receipt-to:",
        "X-Confirm-reading-to:",
    }},
    {rewrite_back_dsn, 1, {
        "Final-recipient:",
    }},
    {rewrite_ct, 1, {
        "Content-type:",
    }},
    {rewrite_cd, 1, {
        "Content-disposition:",
    }},
    {rewrite_url, 14, {
        "List-Archive:", "List-Help:", "List-Owner:", "List-Post:", "List-Subscribe:",
        "List-Unsubscribe:", "X-Author-info:", "X-List-Archive:", "X-List-Help:", "X-List-Owner:",
        "X-List-Post:", "X-List-Subscribe:", "X-List-Unsubscribe:", "X-URL:",
    }},
    {rewrite_lang, 1, {
        "Content-language:",
    }},
};
// The enumerators that do not follow the naming rule.
const std::map<std::string, std::string> kNameExceptions = {
    {"Content-last-modification-date:", "he_content_last_mod_date"},
    {"Content-legal-qualifications:", "he_content_legal_qualification"},
    {"Delivery-report-content-billing-information:", "he_del_rep_cont_billing_info"},
    {"Delivery-report-content-intermediate-trace:", "he_del_rep_cont_inter_trace"},
    {"Delivery-report-content-original:", "he_del_rep_cont_original"},
    {"Delivery-report-content-reported-recipient-info:", "he_del_rep_cont_rep_recip_info"},
    {"Delivery-report-content-UA-Content-id:", "he_del_rep_cont_ua_content_id"},
    {"Discarded-X400-IPMS-Extensions:", "he_disc_x400_ipms_extensions"},
    {"Discarded-X400-MTS-Extensions:", "he_disc_x400_mts_extensions"},
    {"Disposition-notification-options:", "he_disp_notification_options"},
    {"Original-encoded-information-types:", "he_original_encoded_info_types"},
    {"Originator-and-DL-expansion-history:", "he_originator_and_dl_exp_hist"},
    {"Registered-mail-reply-requested-by:", "he_registered_mail_rep_req_by"},
    {"Subject-submission-identifier:", "he_subject_submission_id"},
    {"X-Complaints-to:", "he_x_compliants_to"},
    {"X-MyDeja-info:", "he_mydeja_info"},
    {"X-NVL-Content-modification-date:", "he_x_nvl_content_mod_date"},
    {"X-NVL-Content-transfer-encoding:", "he_x_nvl_content_xfer_encoding"},
    {"X-OriginalArrivalTime:", "he_x_originalarrivaltme"},
};

// The library's definition, read through our own expansion of labels.def.
struct DefEntry {
    // The enumerator's own spelling, made by the # operator from the first macro argument, for
    // example "he_bcc". This is what lets a test check identifiers as text, since an enumerator
    // keeps no name at run time.
    const char *name;
    // Label text with its closing colon. The naming rule strips that colon, while the lookup in
    // kNameExceptions needs it.
    const char *label;
    // Numeric value of the same enumerator whose spelling is in name. It is an int so that it can
    // be compared directly with the row's position in kDef.
    int type;
    // Rewrite code stated in the definition, compared with the hand-kept groups in kCodes by
    // RewriteCodesOfEveryType.
    he_rewrite_codes code;
};
// HE_LABEL is defined just for this include and undefined right after it, so each entry of
// labels.def turns into one initializer and the rows keep the order of that file. The entry for
// Bcc, for example, becomes {"he_bcc", "Bcc:", he_bcc, rewrite_forward}. The array has no stated
// size, so its length is the number of entries in the file, and a missing or extra entry shows up
// when std::size(kDef) is compared with HE_KNOWN_LABELS.
const DefEntry kDef[] = {
#define HE_LABEL(type, label, code) {#type, label, type, code},
#include "vorl/header/labels.def"
#undef HE_LABEL
};

// Folds case for the sorting check and for the naming rule. The argument is taken by value, so the
// caller's string keeps its spelling. Hyphens, digits and the colon pass through: "Content-MD5:"
// becomes "content-md5:".
std::string lower(std::string s) {
    // std::tolower is defined only for EOF and values that fit an unsigned char. A plain char may
    // be negative, hence the cast before the call and the cast back on the result.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Giving rfind the start position 0 lets it match at index 0 only, so this is a prefix test that
// does not search the rest of the string. The match is case-sensitive, so it has to be given the
// label as spelled, not the result of lower(): "X-DRAV-Spam:" matches, "x-drav-spam:" does not.
bool is_drav(const std::string &label) { return label.rfind("X-DRAV-", 0) == 0; }

// The type of a reference label or "*catch-all" name.
int type_of(const std::string &name) {
    // The three catch-all types have no label text to search for, so the reference order names
    // them with a leading asterisk. No entry of kLabels begins with one, so these names cannot
    // clash with a real label.
    if (name == "*other") return he_other;
    if (name == "*contentother") return he_contentother;
    if (name == "*xother") return he_xother;
    // Since name is a std::string, each comparison with a const char * element is by content. With
    // two plain pointers std::find would compare addresses instead. The match is exact, so "Bcc"
    // without its colon is not found.
    auto at = std::find(std::begin(kLabels), std::end(kLabels), name);
    // The position in kLabels serves as the type, which holds because
    // EnumeratorsFollowTheNamingRule checks that enumerator i belongs to label i. "A1-format:"
    // gives 0 and "Bcc:" gives 27. An unknown name gives -1, which is no valid table index, so
    // callers have to check for it before using the result; both tests that call this do so with
    // ASSERT_GE.
    return at == std::end(kLabels) ? -1 : static_cast<int>(at - std::begin(kLabels));
}

// Walks he_text_labels next to kLabels to compare the text, then sorts the labels into two groups
// to check their order. The order matters beyond looks: a label's position is also its type
// number, so a label in the wrong place shifts the numbers of those around it.
TEST(HeaderTables, LabelTableHoldsTheKnownLabelsInOrder) {
    // An ASSERT rather than an EXPECT, because the loops below index kLabels up to
    // HE_KNOWN_LABELS. A shorter reference list would be read past its end if the test went on.
    ASSERT_EQ(std::size(kLabels), size_t{HE_KNOWN_LABELS});
    size_t longest = 0;
    for (int i = 0; i < HE_KNOWN_LABELS; ++i) {
        EXPECT_EQ(str(he_text_labels[i]), kLabels[i]) << i;
        // The colon is part of the stored text, not something added on output. The sort order
        // checked below depends on it as well.
        EXPECT_EQ(str(he_text_labels[i]).back(), ':') << i;
        longest = std::max(longest, str(he_text_labels[i]).size());
    }
    // The longest label is "Delivery-report-content-reported-recipient-info:", 47 characters and
    // the colon. A longer new label needs this number changed.
    EXPECT_EQ(longest, 48u);
    // The slots from HE_KNOWN_LABELS up to HE_LINE_TYPES belong to the catch-all types, which
    // stand for many different headers and so have an empty text in the table.
    for (int i = HE_KNOWN_LABELS; i < HE_LINE_TYPES; ++i) EXPECT_EQ(he_text_labels[i].length, 0) << i;

    // Ascending by lower-cased text with colon, except the nine X-DRAV-
    // labels, which stand (in order among themselves) after X-Pipeuser:.
    std::vector<std::string> rest, drav;
    // Splits the labels into the X-DRAV- block and everything else, keeping table order within
    // each. The block sits out of alphabetical place, so one check over the whole table would fail
    // where it begins.
    for (int i = 0; i < HE_KNOWN_LABELS; ++i) {
        // Keeps the original spelling, which is_drav needs for its case-sensitive prefix. Only the
        // copy stored in rest or drav is lower-cased.
        std::string l = str(he_text_labels[i]);
        (is_drav(l) ? drav : rest).push_back(lower(l));
        // The nine slots directly after he_x_pipeuser are the allowed range. Each index is visited
        // once, so together with the count of nine below this means the block fills those slots
        // without a gap and without another label in between.
        if (is_drav(l)) {
            EXPECT_TRUE(i > he_x_pipeuser && i <= he_x_pipeuser + 9) << l;
        }
    }
    // The range test above is measured from he_x_pipeuser, so this ties that enumerator to its
    // label. If the two drifted apart, the block would be checked against the wrong place.
    EXPECT_EQ(str(he_text_labels[he_x_pipeuser]), "X-Pipeuser:");
    // Also keeps the order check on drav from passing for want of data: adjacent_find reports no
    // bad pair in an empty or one-element list.
    EXPECT_EQ(drav.size(), 9u);
    // With greater_equal the search stops at the first neighbours where the left one is not
    // smaller, so reaching the end proves strictly ascending order, which rules out duplicates
    // too. The colon takes part: it sorts after digits and the hyphen, so "x-10:", "x-11:" and
    // "x-12:" come before "x-1:", and "attachment-type:" comes before "attachment:". Lower-casing
    // matters as well: by raw bytes "Content-MD5:" would come before "Content-charset:".
    EXPECT_TRUE(std::adjacent_find(rest.begin(), rest.end(), std::greater_equal<>()) == rest.end());
    // The same strict check within the block. Here "x-drav-not-spam:" comes before
    // "x-drav-novirus:", because the hyphen sorts before the letter v.
    EXPECT_TRUE(std::adjacent_find(drav.begin(), drav.end(), std::greater_equal<>()) == drav.end());
}

// Derives the identifier each label should have and compares it with the spelling captured in
// kDef. Labels listed in kNameExceptions are held to the name given there instead. The same loop
// ties rows, enumerator values and labels together, and type_of and the other tests build on that
// when they use a position in kLabels as a type.
TEST(HeaderTables, EnumeratorsFollowTheNamingRule) {
    // Has to stop the test on a mismatch, since the loop reads kDef[i] for every known label.
    ASSERT_EQ(std::size(kDef), size_t{HE_KNOWN_LABELS});
    // Counts the rows of kDef that hit an entry of the exception map, for the comparison after the
    // loop.
    size_t exceptions = 0;
    for (int i = 0; i < HE_KNOWN_LABELS; ++i) {
        const DefEntry &d = kDef[i];
        // The enumerators must count up from zero in the order of labels.def. If one value were
        // out of step, tables indexed by type would return the entry of another label.
        EXPECT_EQ(d.type, i) << d.name;
        // Both sides are const char * from different arrays, so the STREQ form is needed to
        // compare the characters. EXPECT_EQ would compare the two addresses.
        EXPECT_STREQ(d.label, kLabels[i]);
        // The length strlen - 1 leaves out the closing colon, which cannot be part of an
        // identifier. "X-PS-Qualifiers:" gives "he_x-ps-qualifiers" at this point.
        std::string rule = "he_" + lower(std::string(d.label, std::strlen(d.label) - 1));
        // Hyphens are not allowed in identifiers either, so the example ends up as
        // "he_x_ps_qualifiers".
        std::replace(rule.begin(), rule.end(), '-', '_');
        // The map is keyed by the full label with its colon and original case, not by the derived
        // name.
        auto exception = kNameExceptions.find(d.label);
        if (exception != kNameExceptions.end()) {
            ++exceptions;
            // One operand is a std::string, so this compares text even though d.name is a plain
            // pointer.
            EXPECT_EQ(d.name, exception->second);
            // Keeps the exception list minimal: an entry whose enumerator does follow the rule
            // fails here and should be removed from the map. For "X-MyDeja-info:" the rule gives
            // "he_x_mydeja_info" while the enumerator is he_mydeja_info, so that entry is needed.
            EXPECT_NE(d.name, rule);
        } else {
            EXPECT_EQ(d.name, rule);
        }
    }
    // The number of distinct keys. Adding or removing an exception means changing this line and
    // the next one together.
    EXPECT_EQ(kNameExceptions.size(), 19u);
    // Equal to the map's size only if each key was met in kDef. An entry for a label that has been
    // removed or respelled would otherwise sit in the map unnoticed, since the loop goes through
    // the rows and not through the map.
    EXPECT_EQ(exceptions, 19u);
}

// Translates each name in kOutputOrder to its type and compares it with he_output_order at the
// same position, then uses a set to show that the library's table is a permutation of the line
// types. A type missing from the table would have no place in the writing order, and a repeated
// one would have two.
TEST(HeaderTables, OutputOrderNamesEveryTypeOnce) {
    // The reference list holds the known labels and the three catch-all names, so its length has
    // to match HE_LINE_TYPES before the loop may index it.
    ASSERT_EQ(std::size(kOutputOrder), size_t{HE_LINE_TYPES});
    // Collects the values found in the library's table, not those of the reference list, so the
    // uniqueness check says something about he_output_order itself.
    std::set<int> seen;
    for (int i = 0; i < HE_LINE_TYPES; ++i) {
        int type = type_of(kOutputOrder[i]);
        // A name that type_of cannot resolve means a misspelled reference entry rather than a
        // wrong library table. Stopping here, with the name in the message, keeps the two apart.
        ASSERT_GE(type, 0) << kOutputOrder[i];
        // Position and type are different numbers here: slot 0 is "Return-path:", whose type is
        // 268. The message therefore gives the slot and the name.
        EXPECT_EQ(he_output_order[i], type) << i << " " << kOutputOrder[i];
        // insert() returns false in second when the value is already in the set, so the message
        // shows the slot where a type appears for the second time.
        EXPECT_TRUE(seen.insert(he_output_order[i]).second) << i;
    }
    EXPECT_EQ(seen.size(), size_t{HE_LINE_TYPES});
    // A std::set is sorted, so rbegin() is the largest type in the table. With he_other at 504,
    // nothing above it may appear, which keeps he_weave_first (505) and he_weave_last (506) out of
    // the writing order. Distinct values, a full count and this upper bound together leave no line
    // type out.
    EXPECT_EQ(*seen.rbegin(), he_other);
}

// Turns kCodes into a map from type to code, proves that the map covers each known label exactly
// once, and only then compares it with the library. Checking the reference data first means a
// later mismatch points at the library's tables and not at a slip in the lists above.
TEST(HeaderTables, RewriteCodesOfEveryType) {
    // Keyed by type number, so the comparison loop runs in table order whatever the order of the
    // groups.
    std::map<int, he_rewrite_codes> expected;
    for (const CodeList &list : kCodes) {
        // The streamed value is the group's code, which tells which group has the wrong length.
        EXPECT_EQ(list.labels.size(), list.count) << list.code;
        for (const std::string &label : list.labels) {
            int type = type_of(label);
            // Stops at a label that is not in kLabels. Otherwise -1 would enter the map as a key
            // and be used as an array index further down.
            ASSERT_GE(type, 0) << label;
            // emplace() leaves an existing entry alone and returns false in second, so a label
            // listed in two groups keeps its first code and is reported here.
            EXPECT_TRUE(expected.emplace(type, list.code).second) << label << " listed twice";
        }
    }
    // The keys are distinct positions in kLabels, so reaching the full count means that they are
    // exactly 0 to HE_KNOWN_LABELS - 1. An ASSERT is used because with a label missing the loop
    // below would simply skip it and still pass.
    ASSERT_EQ(expected.size(), size_t{HE_KNOWN_LABELS});
    for (auto [type, code] : expected) {
        // The code is checked in three places, first in the flag table itself. For "Content-type:"
        // the table, the definition row and the accessor must all give rewrite_ct.
        EXPECT_EQ(he_rewrite_flags[type], code) << kLabels[type];
        // Uses the type as a row number in kDef, which relies on the rows being in type order as
        // checked in EnumeratorsFollowTheNamingRule.
        EXPECT_EQ(kDef[type].code, code) << kLabels[type];
        // The accessor takes the enumeration type while the map holds plain ints, hence the cast.
        // Asking it separately matters because callers may go through the function instead of
        // reading the table.
        EXPECT_EQ(he_get_rewrite_flags(static_cast<he_line_types>(type)), code) << kLabels[type];
    }
    // The slots behind the known labels start with the catch-all he_xother at 502. They have no
    // entry in labels.def to take a code from, so both the table and the accessor must report
    // no_rewriting for them. A new slot in this range that needs another code has to be taken out
    // of this loop.
    for (int slot = HE_KNOWN_LABELS; slot < HE_HEADER_SLOTS; ++slot) {
        EXPECT_EQ(he_rewrite_flags[slot], no_rewriting) << slot;
        EXPECT_EQ(he_get_rewrite_flags(static_cast<he_line_types>(slot)), no_rewriting) << slot;
    }
}

// Pins certain types to literal numbers. The other tests compare the tables with one another or
// with the reference lists, so they would still pass if a label were added consistently
// everywhere; this one would not. A new label sorted before "Bcc:" would move he_bcc from 27 to 28
// and shift the later ones as well.
TEST(HeaderTables, NumbersOtherModulesRelyOn) {
    // The values cover both ends of the range: labels from early to late in the table, then the
    // three catch-alls right behind the last known label (501), then the two weave types after
    // he_other. The enumerators convert to int here, so they compare directly with the literals.
    const std::pair<int, int> numbers[] = {
        {he_bcc, 27},         {he_return_path, 268}, {he_subject, 283},       {he_to, 288},
        {he_x_ps_qualifiers, 447}, {he_xother, 502}, {he_contentother, 503},  {he_other, 504},
        {he_weave_first, 505}, {he_weave_last, 506},
    };
    for (auto [type, number] : numbers) EXPECT_EQ(type, number);
    // he_invord must map each line type to itself. Code that goes through this table and code that
    // uses the type directly as an index therefore reach the same slot, and reordering the table
    // would break that agreement.
    for (int i = 0; i < HE_LINE_TYPES; ++i) EXPECT_EQ(he_invord[i], i);
}

}  // namespace
