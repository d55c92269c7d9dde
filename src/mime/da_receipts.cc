// da_receipts.cc - whether a message header asks for delivery reports or
// read receipts.
//
// Interface (vorl/mime/services.h): da_dnr_present, da_rrr_present.
//
// The request lines are tested in a fixed order; each one present sets
// the result, so the last present line decides, except that a value that
// is exactly "<>" once blanks are compressed ends the test at once with
// the line's negative value ("< >" is a value like any other).  Only the
// first line of each type is read.
//
// Diagnostics: none.
#include <cstring>

#include "vorl/address/parse.h"
#include "vorl/mime/services.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

bool is_null_path(const he_line_buffer *l) {
    bigvstring value;
    bigvstringl *over = nullptr;
    bigcompress_blanks_over(&l->ltext, l->lover, &value, &over);
    const bool empty_path = over == nullptr && value.length == 2 && std::memcmp(value.body, "<>", 2) == 0;
    dispose_bigvstringl_list(&over);
    return empty_path;
}

struct request_line {
    he_line_types type;
    int32_t value;
};

// Applies the lines in order; false when a "<>" value ended the test.
bool apply(he_line_buffer **header, const request_line *lines, size_t count, int32_t *result) {
    for (size_t i = 0; i < count; ++i) {
        const he_line_buffer *l = header[lines[i].type];
        if (!l) continue;
        if (is_null_path(l)) {
            *result = -lines[i].value;
            return false;
        }
        *result = lines[i].value;
    }
    return true;
}

// The single mailbox of a text as local part and domain; false when the
// text does not parse or holds no single mailbox (*single tells which).
bool single_mailbox(const bigvstring *text, const bigvstringl *over, vstring *mailbox, bool *single) {
    ap_address_list *list = ap_parse(text, over);
    *single = false;
    if (!list) return false;
    const ap_mailbox *m = ap_addr_list_ref_to_mbox_ref(list);
    if (m) {
        *single = true;
        ap_mailbox_ref_to_vstring(mailbox, m, FALSE, AP_PART_LOCAL | AP_PART_DOMAIN);
    }
    ap_dispose_address_list(list);
    return true;
}

bool same_nocase(const vstring &a, const vstring &b) {
    if (a.length != b.length) return false;
    for (int32_t i = 0; i < a.length; ++i)
        if (lower_case(static_cast<unsigned char>(a.body[i])) != lower_case(static_cast<unsigned char>(b.body[i])))
            return false;
    return true;
}

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

int32_t da_dnr_present(he_line_buffer **header, int32_t suppress) {
    if ((suppress & 1) || !header) return 0;
    static constexpr request_line lines[] = {{he_delivery_receipt_to, 2}, {he_return_receipt_to, 1}};
    int32_t result = 0;
    apply(header, lines, 2, &result);
    return result;
}

int32_t da_rrr_present(he_line_buffer **header, int32_t suppress, const vstring *envelope_from) {
    if ((suppress & 1) || !header) return 0;
    static constexpr request_line lines[] = {
        {he_registered_mail_rep_req_by, 3}, {he_read_receipt_to, 2}, {he_x_confirm_reading_to, 2}};
    int32_t result = 0;
    if (!apply(header, lines, 3, &result)) return result;
    const he_line_buffer *l = header[he_disposition_notification_to];
    if (!l) return result;
    vstring notify, sender;
    bool single = false;
    if (!single_mailbox(&l->ltext, l->lover, &notify, &single)) return result;
    if (!single) return -1;
    bigvstring from;
    if (envelope_from)
        biginitstring(&from, envelope_from->body, envelope_from->length);
    else
        from.length = 0;
    if (!single_mailbox(&from, nullptr, &sender, &single) || !single) return result;
    return same_nocase(notify, sender) ? 1 : -1;
}
