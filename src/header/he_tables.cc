// he_tables.cc - the fixed tables of the header model.
//
// Interface (model.h): he_text_labels, he_invord, he_output_order,
// he_rewrite_flags and he_get_rewrite_flags.  The labels and rewrite codes
// come from labels.def, one entry per known type; the writing order is
// listed here.  A test holds all three against their counts and orders.
#include <cstring>

#include "vorl/header/model.h"

namespace {

// Turns a string literal into the counted form that he_text_labels stores. It is constexpr so that
// the table can be built during compilation and need not wait for start-up code, which matters to
// any static initialiser that reads a label. The copy is a hand-written loop because strlen and
// memcpy cannot be called in a portable constant expression. The text must be non-null, end in a
// zero and fit the body.
constexpr headervstring label(const char *text) {
    // The braces zero the whole structure. A constexpr function may not define an uninitialised
    // variable before C++20, and the bytes of the body behind the copied text are thus zero rather
    // than indeterminate.
    headervstring h{};
    int32_t n = 0;
    // The terminating zero is the only bound here and is not copied. For "Date" the loop stores
    // four characters and leaves with n at 4; for "" it stores none.
    while (text[n] != 0) {
        h.body[n] = text[n];
        ++n;
    }
    // The length is set once the loop is done and leaves the terminator out, so the catch-all rows
    // made with label("") get length 0.
    h.length = n;
    return h;
}

}  // namespace

extern "C" {

// Indexed by line type: each entry of labels.def expands to one row here, so an entry's place in
// that file must match its type's value. The macro is undefined after each include because the
// next table defines it again to pick another column. The three empty rows belong to he_xother,
// he_contentother and he_other, in that order. They have no fixed label because such a line
// carries its own in its text: header_line in he_read.cc keeps everything after the digits for
// them. Surplus rows fail to compile, but missing ones are silently filled with zeros.
const headervstring he_text_labels[HE_LINE_TYPES] = {
#define HE_LABEL(type, text, code) label(text),
#include "vorl/header/labels.def"
#undef HE_LABEL
    label(""),
    label(""),
    label(""),
};

// Gives the type that each entry of labels.def names, in the same row order as he_text_labels, so
// row i here tells which type the label in row i was written for. An entry out of place shows up
// as a row whose value differs from its index. With 502 entries in the file, he_xother lands at
// index 502 and he_other at 504, the values asserted at the end. A new catch-all has to be added
// by hand at the same place in the tails of all three tables.
const he_line_types he_invord[HE_LINE_TYPES] = {
#define HE_LABEL(type, text, code) type,
#include "vorl/header/labels.def"
#undef HE_LABEL
    he_xother,
    he_contentother,
    he_other,
};

// Sized by HE_HEADER_SLOTS rather than HE_LINE_TYPES, hence five closing rows where the other
// tables have three. The first three are the catch-all types; the other two are he_weave_first and
// he_weave_last, the slots in which he_store.cc keeps the ends of the woven list. Those two hold
// no line type of their own, but a row for them keeps every header slot number a valid index.
const he_rewrite_codes he_rewrite_flags[HE_HEADER_SLOTS] = {
#define HE_LABEL(type, text, code) code,
#include "vorl/header/labels.def"
#undef HE_LABEL
    no_rewriting, no_rewriting, no_rewriting, no_rewriting, no_rewriting,
};

// Return path and receipt requests, trace fields, dates, originators,
// subject, recipients, identifiers, organisation and MIME fields, X.400
// and security fields, the catch-alls, news and list fields, delivery
// status fields, and last the numbered X- fields, anti-spam, signature,
// authentication-result and disclaimer fields.
const he_line_types he_output_order[HE_LINE_TYPES] = {
    he_return_path, he_path, he_delivery_receipt_to, he_read_receipt_to, he_x_confirm_reading_to,
    he_return_receipt_to, he_return_receipt_requested, he_disposition_notification_to,
    he_disp_notification_options, he_registered_mail_rep_req_by, he_prevent_nondelivery_report,
    he_generate_delivery_report, he_x_pmrqc, he_received, he_x_received, he_x400_received,
    he_mr_received, he_x_trace, he_change_history, he_change_id, he_alternate_recipient,
    he_disclose_recipients, he_content_return, he_x400_content_return, he_attachment,
    he_attachment_name, he_attachment_type, he_attachment_encoding, he_x_url, he_mac_fcreator,
    he_mac_ftype, he_x_incognito_format, he_x_incognito_sn, he_resent_date, he_prev_resent_date,
    he_x_resent_date, he_date, he_date_warning, he_mmdf_warning, he_pp_warning,
    he_defragment_failed, he_resent_from, he_prev_resent_from, he_x_resent_from, he_from, he_x_face,
    he_subject, he_complete_subject, he_in_reply_to, he_originator_info, he_x_originating_ip,
    he_x_author_info, he_resent_sender, he_sender, he_fake_sender, he_x_sender, he_x_x_sender,
    he_x_orig_sender, he_approved_by, he_approved, he_licensed_to, he_x_licensed_to,
    he_apparently_to, he_resent_to, he_prev_resent_to, he_x_resent_to, he_to, he_x_to, he_resent_cc,
    he_x_resent_cc, he_cc, he_x_cc, he_resent_bcc, he_x_resent_bcc, he_bcc, he_x_bcc, he_errors_to,
    he_warnings_to, he_resent_reply_to, he_reply_to, he_x_reply_to, he_resent_wide_reply_to,
    he_wide_reply_to, he_mail_followup_to, he_resent_message_id, he_x_resent_message_id,
    he_message_id, he_app_message_id, he_uidl, he_x_uidl, he_uid, he_x_uid, he_service_message,
    he_organization, he_x_organization, he_x_favorite_drink, he_x_favourite_drink,
    he_x_ps_qualifiers, he_x_fax_defaults, he_x_envelope_from, he_x_envelope_to, he_x_vms_from,
    he_x_vms_to, he_x_vms_cc, he_autoforwarded, he_auto_forwarded, he_forwarded, he_autosubmitted,
    he_auto_submitted, he_bilateral_info, he_x_info, he_x_compliants_to, he_content_id,
    he_mime_version, he_x_mime_version, he_x_mimeole, he_x_mime_autoconverted,
    he_originating_client, he_mailer, he_x_mailer, he_x_smtp_client, he_content_privacy,
    he_content_service, he_content_annotation, he_content_type, he_content_language,
    he_content_transfer_encoding, he_content_disposition, he_content_description,
    he_content_comments, he_content_mode, he_content_md5, he_content_access_control,
    he_content_creation_date, he_content_creator, he_content_future_object_size,
    he_content_last_mod_date, he_content_last_modifier, he_content_last_read_date,
    he_content_last_reader, he_content_legal_qualification, he_content_machine,
    he_content_object_size, he_content_operating_system, he_content_pathname,
    he_content_permitted_actions, he_content_related_stored_file, he_content_storage_account,
    he_content_charset, he_x_corrupt_content, he_x_charset, he_content_compression,
    he_x_content_description, he_x_content_disposition, he_x_content_id,
    he_x_content_transfer_encoding, he_x_content_type, he_x_dmw_body_names, he_encoding,
    he_x_ms_attachment, he_next_attachment, he_vms_fdl, he_x_pmuue, he_x_finfo, he_x_bft,
    he_conversion, he_conversion_with_loss, he_deferred_delivery, he_delivery_date, he_posting_date,
    he_x_server_date, he_nntp_posting_date, he_disc_x400_ipms_extensions,
    he_disc_x400_mts_extensions, he_dl_expansion_history, he_dl_expansion, he_dl_expanded,
    he_expiry_date, he_expiration_date, he_fruit_of_the_day, he_fruit_of_the_day_warning,
    he_importance, he_incomplete_copy, he_information_type, he_language, he_preferred_language,
    he_prefer_language, he_x_accept_language, he_latest_delivery_time, he_message_type,
    he_obsoletes, he_original_encoded_info_types, he_original_encoding_types, he_x_org_addr,
    he_x_org_misc, he_originator_and_dl_exp_hist, he_originator_return_address, he_p1_content_type,
    he_p1_message_id, he_p1_recipient, he_p2_originator, he_source_info, he_priority, he_x_priority,
    he_x_hpdesk_priority, he_x_msmail_priority, he_x_webmail_urgent, he_x_notes_form,
    he_x_notes_item, he_x_mimetrack, he_msg_class, he_precedence, he_recipient_info,
    he_recipient_reassignment, he_redirection_history, he_reply_by, he_reporting_dl_name,
    he_requested_delivery_method, he_sensitivity, he_subject_submission_id, he_ua_content_id,
    he_content_identifier, he_x400_content_identifier, he_content_correlator,
    he_x400_content_correlator, he_x_hop_count, he_x_loop, he_x400_content_type,
    he_x400_mts_identifier, he_x400_originator, he_x400_recipients, he_x400_trace,
    he_wanted_x400_conversion, he_x_buckslip, he_proc_type, he_x_proc_type, he_dek_info,
    he_x_dek_info, he_originator_certificate, he_issuer_certificate, he_x_issuer_certificate,
    he_mic_info, he_x_mic_info, he_originator_id_asymmetric, he_recipient_id_asymmetric,
    he_originator_id_symmetric, he_recipient_id_symmetric, he_key_info, he_x_key_info,
    he_certificate, he_x_certificate, he_recipient_id, he_x_recipient_id, he_sender_id,
    he_x_sender_id, he_encrypted, he_x_pgp_signed, he_x_pgp_version, he_x_security,
    he_content_encoding, he_content_label, he_content_length, he_content_lines, he_data_description,
    he_data_name, he_data_type, he_encoding_info, he_text_type, he_x_sun_charset,
    he_x_sun_content_encoding, he_x_sun_content_label, he_x_sun_content_length,
    he_x_sun_content_lines, he_x_sun_data_description, he_x_sun_data_name, he_x_sun_data_type,
    he_x_sun_encoding_info, he_x_sun_text_type, he_x_nvl_content_charset, he_x_nvl_content_filename,
    he_x_nvl_content_mod_date, he_x_nvl_content_xfer_encoding, he_x_nvl_content_type, he_a1_format,
    he_a1_forward, he_a1_function, he_a1_type, he_del_rep_cont_billing_info,
    he_del_rep_cont_inter_trace, he_del_rep_cont_original, he_del_rep_cont_rep_recip_info,
    he_del_rep_cont_ua_content_id, he_data_encoding, he_structure, he_application_name,
    he_addresses_referred_to, he_attachment_date, he_attachment_import, he_copies_to,
    he_date_delivered, he_date_posted, he_posted, he_x_wm_posted_at, he_date_received,
    he_date_transferred, he_delivered_to, he_destination_application, he_error_report,
    he_x_ms_embedded_report, he_exported_to, he_fcc, he_form_type, he_header_encoding, he_hop_count,
    he_mcb_options, he_transport_options, he_mcb_type, he_message_discard, he_message_encoding,
    he_mhs_id, he_net_attachment, he_notification_correlator, he_authors, he_conversation_id,
    he_message_sequence, he_original_recipients, he_originator, he_posting_status,
    he_reply_copies_to, he_session_id, he_summary, he_total_copies_to, he_total_to, he_re_sent_by,
    he_received_by, he_refused_by, he_rejected_for, he_respond_by, he_ret_message, he_send_to,
    he_signature, he_smf_version, he_via_host, he_other, he_contentother, he_xother, he_newsgroups,
    he_lines, he_expires, he_followup_to, he_news_software, he_distribution, he_nntp_posting_host,
    he_repository, he_references, he_keywords, he_x_keywords, he_btw, he_x_btw, he_comments,
    he_original_mts_type, he_original_envelope_id, he_final_mts_type, he_final_mta,
    he_received_from, he_x_smap_received_from, he_x_lotus_fromdomain, he_recipient, he_action,
    he_beak, he_x_spook, he_x_yow, he_full_name, he_mail_system_version, he_address, he_office,
    he_phone, he_x_phone_number, he_telefax, he_x_fax_number, he_supersedes, he_version,
    he_x_address, he_x_attachments, he_x_authentication_warning, he_x_authentication, he_x_admin,
    he_x_comment, he_x_fax, he_x_gateway_source_info, he_x_genie_from, he_x_genie_id, he_x_list,
    he_x_listname, he_x_mailing_list, he_list_owner, he_x_list_owner, he_list_post, he_x_list_post,
    he_list_subscribe, he_x_list_subscribe, he_list_digest, he_x_list_digest, he_list_unsubscribe,
    he_x_list_unsubscribe, he_list_archive, he_x_list_archive, he_list_help, he_x_list_help,
    he_list_id, he_x_list_id, he_list_info, he_x_list_info, he_list_host, he_x_list_host,
    he_list_software, he_x_list_software, he_x_listprocessor_version, he_x_listserver,
    he_x_listservers, he_x_lsv_listid, he_x_reposting_policy, he_x_no_archive, he_x_epub_listid,
    he_x_epub_subid, he_x_epub_msgid, he_x_machine, he_x_dispatcher, he_x_msmail_conversation_id,
    he_x_msmail_message_id, he_x_msxmtid, he_x_ns_transfer_id, he_x_orcl_application,
    he_x_orcl_content_type, he_x_netmessenger_type, he_x_exp32_serialno, he_x_pipegcos,
    he_x_pipehub, he_x_pipeuser, he_x_mts, he_x_news_software, he_x_newsgroups, he_x_newsreader,
    he_mydeja_info, he_article_creation_date, he_http_proxy, he_http_user_agent,
    he_x_open_mail_hops, he_x_organisation, he_x_phone, he_x_report_type, he_x_status, he_x_truth,
    he_xref, he_status, he_disposition, he_x_save_outgoing, he_final_log_id, he_original_recipient,
    he_final_recipient, he_final_status, he_remote_mts_type, he_remote_mta, he_remote_recipient,
    he_remote_status, he_arrival_date, he_x_originalarrivaltme, he_diagnostic_code,
    he_last_attempt_date, he_received_from_mta, he_reporting_mta, he_dsn_gateway, he_mdn_gateway,
    he_original_message_id, he_reporting_ua, he_will_retry_until, he_x_1, he_x_2, he_x_3, he_x_4,
    he_x_5, he_x_6, he_x_7, he_x_8, he_x_9, he_x_10, he_x_11, he_x_12, he_x_advertisement,
    he_x_die_spammers, he_x_save_headers, he_x_drav_software, he_x_drav_allowed,
    he_x_drav_quarantined, he_x_drav_final_score, he_x_drav_spam, he_x_drav_not_spam,
    he_x_drav_not_positive, he_domainkey_signature, he_domainkey_x509, he_authentication_results,
    he_x_drav_sophos, he_x_drav_novirus, he_x_disclaim, he_x_disclaim_comment,
};

// Looks up the rewrite code by using the type itself as the index, which relies on the rows
// standing in the order of the type values. A result of no_rewriting does not tell the caller
// whether the type was out of range or simply has that code.
he_rewrite_codes he_get_rewrite_flags(he_line_types item) {
    // The cast to int comes first because an enum may have an unsigned underlying type, and a
    // negative value would then never compare below zero. The upper bound is the size of this
    // table, so he_weave_last, 506, still reads its own row.
    if (static_cast<int>(item) < 0 || static_cast<int>(item) >= HE_HEADER_SLOTS) return no_rewriting;
    return he_rewrite_flags[item];
}

}  // extern "C"

// Pins the numbers that the rows above are laid out by. A known type added ahead of he_xother
// would make these values 503, 505 and 507 and stop the build here, a reminder that labels.def and
// he_output_order need the new type as well. The assertion looks at the enum values only and does
// not count table rows. The catch-alls must also stay above the known types, since header_line
// tests type >= he_xother to decide whether the label stays in the text.
static_assert(he_xother == 502 && he_other == 504 && he_weave_last == 506, "header types");
