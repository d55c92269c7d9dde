// listing_expand.h - the state of one expansion of an element list.
#ifndef VORL_MAILCRIB_LISTING_EXPAND_H
#define VORL_MAILCRIB_LISTING_EXPAND_H

#include <string>

#include "mailcrib/listing_internal.h"
#include "vorl/mailcrib/listing.h"

struct listing_state {
    const void *slot[kSlots] = {};
    int32_t pass = 1;
    int bits = 3;  // 1 first object, 2 last object
    bool none = false;
    bool plural = false;
    double lastv;  // not a number until a number is shown
    const char *domain = "";
    int32_t dlen = 0;
    const MAILCRIB_message_ref *msgs = nullptr;  // the current message list
    int32_t list_len = 0;
    double block_size = 1024;
    // A message view: the open file, its name as given, the MIME switch.
    int msg_fd = -1;
    const char *fspec = nullptr;
    int32_t fspec_len = 0;
    bool mime = false;
    const format_extra *extra = nullptr;
    int64_t message_files = -1;  // counted on first use in the expansion
    void *ctx = nullptr;
    MAILCRIB_format_output_t write_output = nullptr;
};

// The message elements (slot 2): 0 or the output's status.
int32_t listing_message_element(listing_state &s, const MAILCRIB_format_element *e, const format_message_s &m);

// The forwarding address of user in the listing's domain: false when
// there is none.
bool listing_forward_lookup(const listing_state &s, const char *user, int32_t ulen, std::string *address);

// Whether an element's condition lets it show for the current object.
bool listing_shown(const listing_state &s, int32_t special);
// A fresh expansion writing to write_output, with the listing's domain
// (null: none).
listing_state listing_start(void *ctx, MAILCRIB_format_output_t write_output, const char *domain = nullptr,
                            int32_t dlen = 0);
// One pass over the whole list for the current object: 0 or the output's
// status.
int32_t listing_pass(listing_state &s, const MAILCRIB_format_element *e);
// Writes one element for the current object: 0 or the output's status.
int32_t listing_element(listing_state &s, const MAILCRIB_format_element *e);

#endif
