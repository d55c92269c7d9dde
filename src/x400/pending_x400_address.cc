// pending_x400_address.cc - the X.400 address routines this build
// carries without the O/R reader and the directory renderer: no tree, no
// list, nothing decoded and no text written, so callers fall back to the
// RFC 822 form of an address.  Freeing a list is complete, so a list that
// some caller built by hand never leaks.
//
// Interface (vorl/x400/address.h): x400_ap_parse, x400_mbx_to_avpl,
// x400_avpl_key_decode, x400_disp_avpl, X400_from_entry.
// Diagnostics: none.
#include <cstdlib>

#include "vorl/x400/address.h"

ap_address_list *x400_ap_parse(const bigvstring *) { return nullptr; }

boolean x400_mbx_to_avpl(const vstring *, ORattrvalue **, boolean, int32_t, int32_t) { return FALSE; }

void x400_avpl_key_decode(ORattrvalue *, int32_t, int32_t, const ORkeyname *, int32_t) {}

void x400_disp_avpl(ORattrvalue **head) {
    if (head == nullptr) return;
    ORattrvalue *node = *head;
    while (node != nullptr) {
        ORattrvalue *next = node->link;
        std::free(node);
        node = next;
    }
    *head = nullptr;
}

void X400_from_entry(const X400_entry_record *, bigvstring *) {}
