// mm_file_recipient.cc - filing a routed recipient: the record made from
// the current characteristics, its place in the channel's tree, the merge
// into an equal record and the deferred list.
//
// The list characteristics of a record are shared value nodes: per kind
// the context keeps its latest node (mm_last_envelope_from and so on, each
// the head of the chain that owns the nodes of its kind), and a record
// whose text equals the latest node points at it, so that the records of
// one list share their nodes and the tree compares them by pointer.
// Addresses (envelope from, user name, original address, reply-to,
// errors-to, warnings-to) are equal as vaddressequal says, other texts
// without regard to case; an empty text is no node.  Values a merge makes
// (joined lists, united list tags) are new nodes owned by mm_last_main;
// a node in use is never changed, so records sharing it keep their text.
//
// A record goes into its channel's tree when it is direct (not held back
// for reprocessing, within the expansion limits, or the context is
// reprocessing), else it is only looked up there.  An equal record takes
// the new one over (Bcc joined, errors-to, warnings-to and reply-to
// merged, list tags united, receipts and received flags combined) and the
// new one is freed; a record neither inserted nor merged waits on the
// deferred list, which counts as one copy of the expansion channel.
//
// Interface (vorl/enqueue/recipient_tree.h): mm_file_recipient.
// Diagnostics: none of its own (the tree's debug output on insertion).
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string_view>

#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/recipient_tree.h"
#include "vorl/util/keyword.h"
#include "vorl/util/scan.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

// The sensitivity keywords, matched whole and without regard to case.
constexpr shortvstring mm_text_sensitivity[] = {KEYWORD_ENTRY("Personal", 0), KEYWORD_ENTRY("Private", 0),
                                                KEYWORD_ENTRY("Company-Confidential", 0)};

constexpr int32_t kRedirectFlag = 0x100;
constexpr int32_t kHeldDeliveryFlag = 8;
constexpr int32_t kLocalPart = 1;  // localbehavior: the record keeps the local part

enum class Same { address, folded };

std::string_view view(const vstring &v) {
    return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY))};
}

// A fresh value node holding text, chained in front of *owner; null when
// no memory.
vstringl *new_node(vstringl **owner, std::string_view text) {
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    if (node == nullptr) return nullptr;
    node->link = *owner;
    node->prev = nullptr;
    node->index = nullptr;
    initstring(&node->val, text.data(), static_cast<int32_t>(text.size()));
    *owner = node;
    return node;
}

bool same_text(const vstringl *node, const vstring &text, Same how) {
    return how == Same::address ? vaddressequal(&node->val, &text) != FALSE
                                : vstringequal(&node->val, 0, &text, 0) != FALSE;
}

// The shared node for text of one kind: the latest node when equal, else a
// new latest node.  *fresh tells whether it is new.
struct Shared {
    vstringl *node = nullptr;
    bool fresh = false;
    bool failed = false;
};

Shared share(vstringl **latest, const vstring &text, Same how) {
    Shared s;
    if (text.length <= 0) return s;
    if (*latest != nullptr && same_text(*latest, text, how)) {
        s.node = *latest;
        return s;
    }
    s.node = new_node(latest, view(text));
    s.fresh = s.node != nullptr;
    s.failed = s.node == nullptr;
    return s;
}

// The sensitivity a text names: comments removed and blanks compressed, a
// keyword (1 to 3) or a number 1 to 3; 0 otherwise.
int32_t sensitivity_of(const vstring &text) {
    vstring s;
    compress_comments(&text, &s);
    compress_blanks(&s, &s);
    if (s.length <= 0) return 0;
    const int32_t k = vstringsearch_new(&s, s.length, mm_text_sensitivity, 1, 3, 0, TRUE);
    if (k != 0) return k;
    int32_t position = 1, value = 0;
    if (getnum(&s, &position, &value, nullptr) && value >= 1 && value <= 3) return value;
    return 0;
}

// Comments not starting with "&" carry line breaks as "|".
vstring comments_text(const vstring &comments) {
    vstring t = comments;
    if (t.length > 0 && t.body[0] != '&')
        for (int32_t i = 0; i < t.length && i < VSTRING_CAPACITY; ++i)
            if (t.body[i] == '|') t.body[i] = '\n';
    return t;
}

vstring lower_cased(const vstring &text) {
    vstring t = text;
    for (int32_t i = 0; i < t.length && i < VSTRING_CAPACITY; ++i)
        t.body[i] = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(t.body[i])]);
    return t;
}

// The slices of the address and its host: the host as a slice of the
// address's node when it occurs in the address, else stored anew.
bool store_value(mm_context *c, mm_address *r, const vstring &value, const vstring &host, bool host_inside) {
    copysegstring(&r->val, &c->mm_last_val, &value);
    if (value.length > 0 && r->val.link == nullptr) return false;
    if (host_inside && r->val.link != nullptr && host.length > 0) {
        const std::string_view text(r->val.link->val.body + r->val.base, static_cast<size_t>(r->val.length));
        const size_t at = text.rfind(view(host));
        if (at != std::string_view::npos) {
            r->host = {r->val.link, r->val.base + static_cast<int32_t>(at), host.length};
            return true;
        }
    }
    copysegstring(&r->host, &c->mm_last_val, &host);
    return host.length <= 0 || r->host.link != nullptr;
}

// Gives the slices' space back and frees the record.
void dispose_record(mm_address *r) {
    const bool host_in_value = r->host.link == r->val.link && r->host.base >= r->val.base &&
                               r->host.base + r->host.length <= r->val.base + r->val.length;
    if (!host_in_value) delsegstring(&r->host);
    delsegstring(&r->val);
    free(r);
}

struct Inputs {
    const mm_channel *channel;
    const vstring *address, *mailbox, *host, *header_form;
    const mm_wadr_characteristics *current;
    int32_t do_bcc;
};

// The shared texts of the record; false when a node could not be had.
bool share_texts(mm_context *c, mm_address *r, const Inputs &in) {
    const mm_wadr_characteristics &cur = *in.current;
    const mm_alias_arguments &args = cur.arguments;
    const vstring comments = comments_text(cur.comments);
    struct Field {
        vstringl *mm_address::*field;
        vstringl **latest;
        const vstring *text;
        Same how;
    } fields[] = {
        {&mm_address::envelope_from, &c->mm_last_envelope_from, &cur.envelope_from, Same::address},
        {&mm_address::username, &c->mm_last_username, &cur.username, Same::address},
        {&mm_address::priority, &c->mm_last_priority, &args.priority, Same::folded},
        {&mm_address::sensitivity, &c->mm_last_sensitivity, &args.sensitivity, Same::folded},
        {&mm_address::importance, &c->mm_last_importance, &args.importance, Same::folded},
        {&mm_address::precedence, &c->mm_last_precedence, &args.precedence, Same::folded},
        {&mm_address::deferred, &c->mm_last_deferred, &args.deferred, Same::folded},
        {&mm_address::expiry, &c->mm_last_expiry, &args.expiry, Same::folded},
        {&mm_address::list_tag, &c->mm_last_list_tag, &cur.list_tag, Same::folded},
        {&mm_address::conversion_tag, &c->mm_last_conversion_tag, &args.conversion_tag, Same::folded},
        {&mm_address::original_address, &c->mm_last_original_address, &cur.original_address, Same::address},
        {&mm_address::reply_to, &c->mm_last_reply_to, &cur.reply_to, Same::address},
        {&mm_address::errors_to, &c->mm_last_errors_to, &cur.errors_to, Same::address},
        {&mm_address::warnings_to, &c->mm_last_warnings_to, &cur.warnings_to, Same::address},
        {&mm_address::comments, &c->mm_last_comments, &comments, Same::folded},
    };
    for (const Field &f : fields) {
        const Shared s = share(f.latest, *f.text, f.how);
        if (s.failed) return false;
        r->*f.field = s.node;
        if (s.fresh && f.field == &mm_address::sensitivity)
            c->mm_sensitivityused = std::max(c->mm_sensitivityused, sensitivity_of(s.node->val));
    }
    if ((in.do_bcc & 1) != 0) {
        const vstring *bcc = cur.add_to && in.header_form != nullptr ? in.header_form : &cur.bcc;
        const Shared s = share(&c->mm_last_bcc, *bcc, Same::folded);
        if (s.failed) return false;
        r->bcc = s.node;
    }
    return true;
}

// The record of the mailbox; null when no memory.
mm_address *make_record(mm_context *c, const Inputs &in, const vstring &mailbox) {
    const mm_wadr_characteristics &cur = *in.current;
    auto *r = static_cast<mm_address *>(calloc(1, sizeof(mm_address)));
    if (r == nullptr) return nullptr;
    const bool local_part = (in.channel->localbehavior & kLocalPart) != 0;
    const bool stored = local_part ? store_value(c, r, mailbox, c->mm_host, false)
                                   : store_value(c, r, *in.address, *in.host, true);
    if (!stored || !share_texts(c, r, in)) {
        dispose_record(r);
        return nullptr;
    }
    if (cur.original_address.length > 0) {
        memcpy(r->original_address_type, cur.orig_adr_type, sizeof(shortalfa));
    } else {
        memset(r->original_address_type, ' ', sizeof(shortalfa));
        memcpy(r->original_address_type, "rfc822", 6);
    }
    r->delivery_flags = (c->mm_delivery_flags & ~kRedirectFlag) |
                        ((cur.holdit & MM_HOLD_DELIVERY_FLAG) != 0 ? kHeldDeliveryFlag : 0);
    r->sequence_number = cur.sequence_number;
    r->delivery_receipt = cur.delivery_receipt;
    r->read_receipt = cur.read_receipt;
    r->full_bcc = (in.do_bcc & 2) != 0 ? TRUE : FALSE;
    r->logreceived = static_cast<uint8_t>((cur.received_for ? 1 : 0) | (cur.received_from ? 2 : 0) |
                                          ((cur.holdit & MM_HOLD_ADDRESSES) != 0 ? 4 : 0));
    r->sieve = cur.sieve;
    r->header_addition = cur.header_addition;
    r->processed = 0;
    return r;
}

// ---- merging ----

bool differ(const vstringl *a, const vstringl *b) {
    if (a == b) return false;
    if (a == nullptr || b == nullptr) return true;
    return vstringequal(&a->val, 0, &b->val, 0) == FALSE;
}

vstring text_of(const vstringl *node) {
    vstring t;
    t.length = 0;
    if (node != nullptr) copyvstring(&t, &node->val);
    return t;
}

// Sets *field to a node holding text (the node itself when its text is
// already that).
void store_merged(mm_context *c, vstringl **field, const vstring &text) {
    if (*field != nullptr && view((*field)->val) == view(text)) return;
    if (text.length <= 0) {
        *field = nullptr;
        return;
    }
    vstringl *node = new_node(&c->mm_last_main, view(text));
    if (node != nullptr) *field = node;  // without memory the old value stays
}

// old + ", " + new, for Bcc.
void join_bcc(mm_context *c, mm_address *old, const mm_address *r) {
    if (r->bcc == nullptr) return;
    if (old->bcc == nullptr) {
        old->bcc = r->bcc;
        return;
    }
    if (old->bcc->val.length + r->bcc->val.length > MM_MERGE_LIMIT) return;
    vstring joined = old->bcc->val;
    catvstrings(&joined, ", ");
    catvstring(&joined, &r->bcc->val);
    store_merged(c, &old->bcc, joined);
}

// Errors-to, warnings-to and (both set only) reply-to: an empty side takes
// the return address, then the new value follows the old one unless it is
// already there or the two together pass the limit; a trailing marker of
// the old value goes when something follows it.
void merge_list(mm_context *c, vstringl **old_field, const vstringl *new_node_, bool both_set) {
    if (!differ(*old_field, new_node_)) return;
    if (both_set && (*old_field == nullptr || new_node_ == nullptr)) return;
    vstring old_text = text_of(*old_field), new_text = text_of(new_node_);
    if (old_text.length <= 0) copyvstring(&old_text, &c->mm_return_address);
    else if (new_text.length <= 0) copyvstring(&new_text, &c->mm_return_address);
    if (new_text.length > 0 && vstringfind(&old_text, &new_text, 1) == 0 &&
        old_text.length + new_text.length <= MM_MERGE_LIMIT) {
        if (old_text.length > 0 && strchr("^&*", old_text.body[old_text.length - 1]) != nullptr)
            --old_text.length;
        if (old_text.length > 0) catvstrings(&old_text, ", ");
        catvstring(&old_text, &new_text);
    }
    store_merged(c, old_field, old_text);
}

// Appends the tags of text not yet in *tags ("|" separated, compared
// without regard to case); tags that would not fit are left out.
void add_tags(vstring *tags, std::string_view text) {
    while (!text.empty()) {
        const size_t bar = text.find('|');
        const std::string_view tag = text.substr(0, bar);
        text = bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
        if (tag.empty()) continue;
        bool present = false;
        for (std::string_view have = view(*tags); !have.empty() && !present;) {
            const size_t b = have.find('|');
            const std::string_view one = have.substr(0, b);
            present = one.size() == tag.size() && strncasecmp(one.data(), tag.data(), tag.size()) == 0;
            have = b == std::string_view::npos ? std::string_view() : have.substr(b + 1);
        }
        const int32_t need = static_cast<int32_t>(tag.size()) + (tags->length > 0 ? 1 : 0);
        if (present || tags->length + need > VSTRING_CAPACITY) continue;
        if (tags->length > 0) catchar(tags, '|');
        catnchar(tags, tag.data(), static_cast<int32_t>(tag.size()));
    }
}

void unite_list_tags(mm_context *c, mm_address *old, const mm_address *r) {
    if (r->list_tag == nullptr || r->list_tag == old->list_tag) return;
    if (old->list_tag == nullptr) {
        old->list_tag = r->list_tag;
        return;
    }
    vstring united;
    united.length = 0;
    add_tags(&united, view(old->list_tag->val));
    add_tags(&united, view(r->list_tag->val));
    if (view(united) == view(old->list_tag->val)) return;
    for (vstringl *known : {c->mm_last_list_tag, c->mm_last_main})
        if (known != nullptr && view(known->val) == view(united)) {
            old->list_tag = known;
            return;
        }
    store_merged(c, &old->list_tag, united);
}

void merge_into(mm_context *c, mm_address *old, const mm_address *r, int32_t holdit) {
    join_bcc(c, old, r);
    merge_list(c, &old->errors_to, r->errors_to, false);
    merge_list(c, &old->warnings_to, r->warnings_to, false);
    merge_list(c, &old->reply_to, r->reply_to, true);
    unite_list_tags(c, old, r);
    const int32_t a = old->delivery_receipt, b = r->delivery_receipt;
    old->delivery_receipt = ((a | b) & ~2) | (a & b & 2);
    old->read_receipt = std::max(old->read_receipt, r->read_receipt);
    uint8_t received = static_cast<uint8_t>((old->logreceived & ~3) | (old->logreceived & r->logreceived & 3));
    if ((holdit & MM_HOLD_ADDRESSES) != 0) received |= 4;
    old->logreceived = received;
}

// ---- the place of the record ----

void count_deferred(mm_context *c) {
    const int32_t index = c->mm_expand_channel_index;
    const mm_channel *expand = channel_index_to_ptr(index);
    if (expand != nullptr && expand->alt_queue_dir >= 0 && index > 0 && index < MM_CHANNEL_COPY_ESTIMATES)
        c->mm_chan_copy_estimate[index] += 1;
    else
        c->mm_std_copy_estimate += 1;
    c->mm_copy_estimate += 1;
}

bool is_direct(const mm_context *c, const mm_channel *channel, const mm_address *r, int32_t state, int32_t holdit) {
    const int32_t reprocess = mm_master_table != nullptr ? mm_master_table->reprocess_channel_index : 0;
    if ((reprocess > 0 && channel_ptr_to_index(channel) == reprocess && r->logreceived == 0) || state < 0)
        return false;
    const int32_t source_limit = c->mm_source_channel != nullptr ? c->mm_source_channel->expandlimit : MM_NO_LIMIT;
    return ((holdit & MM_HOLD_REPROCESS) == 0 && c->mm_wadr_out_count < source_limit &&
            c->mm_wadr_out_count < c->mm_expandlimit) ||
           c->mm_reprocessing;
}

mm_address **head_of(mm_context *c, const mm_channel *channel) {
    const int32_t index = channel_ptr_to_index(channel);
    if (c->mm_channel_addresses == nullptr || index < 1 || index >= c->mm_channel_addresses_count) return nullptr;
    return &c->mm_channel_addresses[index];
}

int32_t place(mm_context *c, mm_address *r, const Inputs &in, int32_t state) {
    const int32_t holdit = in.current->holdit;
    mm_address **head = head_of(c, in.channel);
    const bool direct = is_direct(c, in.channel, r, state, holdit);
    mm_address *equal = nullptr;
    if (head != nullptr) {
        if (!direct) equal = find(c, *head, r, in.channel);
        else if ((equal = insert_(c, head, r, in.channel)) == nullptr) return MM_FILED_INSERTED;
    }
    if (equal != nullptr && equal != r) {
        merge_into(c, equal, r, holdit);
        dispose_record(r);
        --c->mm_wadr_out_count;
        return MM_FILED_MERGED;
    }
    if (c->mm_wadr_deferred == nullptr) count_deferred(c);
    r->link = c->mm_wadr_deferred;
    c->mm_wadr_deferred = r;
    return MM_FILED_DEFERRED;
}

void lower_limits(mm_context *c, const mm_channel *channel) {
    c->mm_blocklimit = std::min(c->mm_blocklimit, channel->blocklimit);
    c->mm_linelimit = std::min(c->mm_linelimit, channel->linelimit);
    c->mm_sensitivitylimit = std::min(c->mm_sensitivitylimit, channel->sensitivitylimit);
}

}  // namespace
}  // namespace vorl::enqueue

extern "C" {

int32_t mm_file_recipient(wadr_state *state, int32_t processing_state, const struct mm_channel *channel,
                          const vstring *address, const vstring *mailbox, const vstring *host,
                          const vstring *header_form, const mm_wadr_characteristics *current) {
    using namespace vorl::enqueue;
    if (state == nullptr || state->context == nullptr || channel == nullptr || current == nullptr ||
        processing_state == 0)
        return MM_FILED_NOTHING;
    mm_context *c = state->context;
    static const vstring empty = {};
    const vstring &routed = address != nullptr ? *address : empty;
    const vstring &routed_host = host != nullptr ? *host : empty;
    const int32_t user_case = mm_master_table != nullptr ? mm_master_table->mailer_configuration.user_case : 0;
    const bool local_part = (channel->localbehavior & 1) != 0;
    const vstring box = mailbox == nullptr ? empty : local_part && user_case == 0 ? lower_cased(*mailbox) : *mailbox;
    if (processing_state >= -1) state->good_found = TRUE;
    if (c->mm_add_envelope == 0) return MM_FILED_NOTHING;
    const Inputs in{channel, &routed, &box, &routed_host, header_form, current, state->do_bcc};
    mm_address *r = make_record(c, in, box);
    if (r == nullptr) return MM_FILED_NO_MEMORY;
    ++c->mm_wadr_out_count;
    if (channel->logging) state->logging_needed = TRUE;
    const int32_t result = place(c, r, in, processing_state);
    lower_limits(c, channel);
    return result;
}

}  // extern "C"
