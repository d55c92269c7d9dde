// da_enter_header.cc - recording a message's identifier against a URL in
// the identifier-to-URL database.
//
// Interface (vorl/mime/services.h): da_enter_header.
//
// The first Message-id: line (with its overflow chain) is parsed as an
// address list with repair and the null local-part fix-up; a bare local
// part gets the local channel's official host name.  The list's single
// mailbox, rendered as route, local part and domain, is the key.
//
// Diagnostics: none; 170 when the entry could not be written.
#include "vorl/address/parse.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/mime/services.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

rp_replyval da_enter_header(he_line_buffer **header, const vstring *this_url) {
    const he_line_buffer *id = header ? header[he_message_id] : nullptr;
    if (!id) return 9;
    vstring local_host;
    if (mm_local_channel)
        copyvstring(&local_host, &mm_local_channel->official_hostname);
    else
        local_host.length = 0;
    ap_address_list *list = ap_fixup_parse(&id->ltext, id->lover, 0, &local_host, &local_host, ap_null_fixup);
    if (!list) return 9;
    vstring key;
    ap_mailbox_ref_to_vstring(&key, ap_addr_list_ref_to_mbox_ref(list), FALSE,
                              AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN);
    ap_dispose_address_list(list);
    if (key.length <= 0) return 9;
    const int stored = os_make_database_entry(id_to_url_database, &key, this_url, FALSE, 1, FALSE, 0);
    return stored == 1 ? 9 : 170;
}
