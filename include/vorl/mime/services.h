/*
 * services.h - small services around part descriptions and message
 * headers: copying the description of a part with the parts nested in
 * it, recording a message identifier against a URL, writing a header for
 * an HTML page, and telling whether a header asks for delivery reports or
 * read receipts.
 *
 * da_copy_part copies the record src_ and the records after it in its
 * list whose level_count is greater than src_'s (the parts nested in it)
 * into a new list at *dst: the first copy gets level init_dst_level and
 * part number init_dst_part, the others their levels shifted by the same
 * amount and their part numbers kept.  Everything a copy owns is its own
 * (chunks, blobs, header, merge list, parameter lists, service values);
 * nested lists (dprev, dnext) are not copied and the relabelling targets
 * are reset to "unchanged".  A null src_ gives a null copy.  Nothing is
 * reported; memory exhaustion is not detected.
 *
 * da_enter_header enters the single mailbox of the header's Message-id:
 * line (parsed with repair, rendered as route, local part and domain) as
 * key with this_url as value in id_to_url_database: an existing entry is
 * replaced, a missing database is not created.  9, also when there is no
 * identifier; 170 when the entry could not be written.
 *
 * da_write_html_header writes the header for display in an HTML page:
 * decoded, line length 80, bold as <B></B>, underline as <I></I>, reverse
 * as <EM></EM>, encoded words decoded into US-ASCII or else ISO-8859-1.
 * The header's own text is escaped ("&", "<", ">" and '"' as &amp; &lt;
 * &gt; &quot;), so that only the emphasis tags are markup.  The header
 * writer's reply value, or the line writer's failure.
 *
 * da_dnr_present (delivery reports) and da_rrr_present (read receipts)
 * look at the request lines in a fixed order; each line that exists sets
 * the result, so the last one decides, except that a line whose value is
 * exactly "<>" (blanks compressed) ends the test at once with the negative
 * value.  da_dnr_present: Delivery-receipt-to: 2 (-2), Return-receipt-to:
 * 1 (-1).  da_rrr_present: Registered-mail-reply-requested-by: 3 (-3),
 * Read-receipt-to: 2 (-2), X-Confirm-reading-to: 2 (-2), then
 * Disposition-notification-to: 1 when its single mailbox is the envelope
 * sender (local part and domain, compared without case), -1 when it is
 * another or the line holds no single mailbox; a line that does not
 * parse, or an envelope sender that does not, leaves the result as it
 * was.  With bit value 1 of suppress both give 0.  Callers treat a value
 * above 0 as a request.
 */
#ifndef VORL_MIME_SERVICES_H
#define VORL_MIME_SERVICES_H

#include "vorl/header/model.h"
#include "vorl/header/options.h"
#include "vorl/header/writer.h"
#include "vorl/util/types.h"

/* The description record (vorl/mime/describe.h). */
struct da_describe;

VORL_BEGIN_DECLS

VORL_API void da_copy_part(struct da_describe **dst, struct da_describe *src_, int32_t init_dst_level, int32_t init_dst_part);
VORL_API rp_replyval da_enter_header(he_line_buffer **header, const vstring *this_url);
VORL_API rp_replyval da_write_html_header(he_line_buffer **first, he_header_options *options, void *dcontext1,
                                          he_write_line_routine da_write_line);
VORL_API int32_t da_dnr_present(he_line_buffer **header, int32_t suppress);
VORL_API int32_t da_rrr_present(he_line_buffer **header, int32_t suppress, const vstring *envelope_from);

VORL_END_DECLS

#endif
