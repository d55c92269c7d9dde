// pending_x400_address.cc - the X.400 address routines this build carries
// without the RFC 822 reader of X.400 addresses and the directory
// renderer: no tree and no text written, so callers fall back to the
// RFC 822 form of an address.
//
// Interface (vorl/x400/address.h): x400_ap_parse, X400_from_entry.
// Diagnostics: none.
#include "vorl/x400/address.h"

ap_address_list *x400_ap_parse(const bigvstring *) { return nullptr; }

void X400_from_entry(const X400_entry_record *, bigvstring *) {}
