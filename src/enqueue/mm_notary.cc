// mm_notary.cc - notification entries: recording one, failing every
// recipient still waiting, handing every routed recipient back for
// reprocessing, and the disposition-notice entry point.
//
// An entry names the final recipient (typed; an "rfc822" address without
// an at sign is completed with the local host), its original address
// (split at its semicolon when it carries its type in front), the sender
// to notify (null: the context's return address; any other sender is
// reduced to its one mailbox, or dropped when it is not one), the kind,
// the return type, the status and the texts.  The texts are interned in
// the context's pools: an entry reuses the node of the text recorded last
// of its kind when the texts are equal (senders as addresses, the others
// without regard to case).  The list is kept sorted by sender (none
// first), kind and address; a new entry goes in front of its equals.  The
// first entry of a message brings the process channel's block, line and
// sensitivity limits and its logging to the context, since the
// notifications are written as messages of that channel.
//
// Failing the waiting recipients flattens each channel's tree into its
// list order and records one entry per unprocessed recipient there and
// on the deferred list.  Handing them back for reprocessing moves each
// channel's whole list to the front of the deferred list, channel by
// channel, and frees the tree's head.
//
// Interface (vorl/enqueue/notary.h): mmc_wnadr, mm_wnadr, mmc_good_to_bad,
// mm_good_to_bad, mmc_good_to_reprocess, mm_good_to_reprocess, mmc_wdadr,
// mm_wdadr; (enqueue/notary_internal.h) dispose_notary,
// dispose_notary_entries, reduce_to_mailbox.
// Diagnostics: debug lines at the context's level above 0.  Recording
// fails only on an empty address (139), after releasing what it was given.
#include "enqueue/notary_internal.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <set>
#include <string_view>

#include "enqueue/context_internal.h"
#include "vorl/address/parse.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/enqueue/settings.h"
#include "vorl/header/values.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

constexpr char kRfc822[] = "rfc822";

unsigned long as_number(const void *p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

int32_t length_of(const vstring *v) {
    return v == nullptr ? 0 : std::clamp<int32_t>(v->length, 0, VSTRING_CAPACITY);
}

bool blank_type(const char *type) { return type == nullptr || type[0] == ' ' || type[0] == '\0'; }

void set_type(shortalfa type, const char *text, size_t length) {
    memset(type, ' ', sizeof(shortalfa));
    memcpy(type, text, std::min(length, sizeof(shortalfa)));
}

// A type as given: a blank-padded field or a shorter text ended by a
// NUL, never read past the field's width.
void copy_type(shortalfa type, const char *given) {
    set_type(type, given, strnlen(given, sizeof(shortalfa)));
}

bool is_rfc822(const shortalfa type) {
    shortalfa plain;
    set_type(plain, kRfc822, sizeof kRfc822 - 1);
    return memcmp(type, plain, sizeof(shortalfa)) == 0;
}

// The interned node for text: the pool's last node when equal, else a new
// node in front of the pool, which owns it.  Null for an empty text.
vstringl *intern(vstringl **pool, const vstring *text, bool as_address) {
    if (length_of(text) == 0) return nullptr;
    vstringl *last = *pool;
    if (last != nullptr &&
        (as_address ? vaddressequal(&last->val, text) : vstringequal(&last->val, 0, text, 0)))
        return last;
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    if (node == nullptr) return nullptr;
    memset(node, 0, sizeof *node);
    copyvstring(&node->val, text);
    node->link = *pool;
    *pool = node;
    return node;
}

void free_header(he_line_buffer **header) {
    if (header == nullptr) return;
    he_dispose_header(header);
    free(header);
}

// A table of its own holding a copy of every line of header.
he_line_buffer **copy_header(he_line_buffer **header) {
    if (header == nullptr) return nullptr;
    auto **copy = static_cast<he_line_buffer **>(malloc(sizeof(he_header)));
    if (copy != nullptr) he_copy_header(copy, header);
    return copy;
}

// The final recipient: its type, and the local host behind an "rfc822"
// address without an at sign.
void set_recipient(mm_notary *n, const char *adr_type, const vstring *adr) {
    if (blank_type(adr_type)) {
        set_type(n->val_type, kRfc822, sizeof kRfc822 - 1);
    } else {
        copy_type(n->val_type, adr_type);
        for (char &ch : n->val_type) ch = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(ch)]);
    }
    copyvstring(&n->val, adr);
    if (!is_rfc822(n->val_type) || memchr(n->val.body, '@', static_cast<size_t>(length_of(&n->val))) != nullptr)
        return;
    vstring host;
    mm_local_hostname(&host);
    if (host.length <= 0) return;  // no local channel: nothing to complete it with
    catchar(&n->val, '@');
    catvstring(&n->val, &host);
}

// The original address, split at its first semicolon when a type stands
// in front of it: the semicolon must follow at least one character and
// precede at least one, and a quoted or routed address is never split.
void set_original(mm_notary *n, const char *orig_adr_type, const vstring *orig_adr) {
    const int32_t length = length_of(orig_adr);
    const char *text = orig_adr != nullptr ? orig_adr->body : "";
    const void *found = memchr(text, ';', static_cast<size_t>(length));
    const int32_t p = found != nullptr ? static_cast<int32_t>(static_cast<const char *>(found) - text) + 1 : 0;
    const bool whole = length == 0 || text[0] == '"' || text[0] == '@' || p < 2 || p >= length;
    if (whole) {
        initstring(&n->orig_val, text, length);
        if (blank_type(orig_adr_type))
            set_type(n->orig_val_type, kRfc822, sizeof kRfc822 - 1);
        else
            copy_type(n->orig_val_type, orig_adr_type);
        return;
    }
    initstring(&n->orig_val, text + p, length - p);
    if (blank_type(orig_adr_type))
        set_type(n->orig_val_type, text, static_cast<size_t>(p - 1));
    else
        copy_type(n->orig_val_type, orig_adr_type);
}

// The sender reduced in place to its one mailbox, or emptied when it is
// the context's return address or not one mailbox.
void normalise_sender(const mm_context *c, vstring *from) {
    if (length_of(from) == 0) return;
    if (vaddressequal(from, &c->mm_return_address)) {
        from->length = 0;
        from->body[0] = '\0';
        return;
    }
    (void)reduce_to_mailbox(from);
}

// The order of the list: sender (the same node or none on both sides
// first; none before any; else by text), kind, address.
int32_t rank(const mm_notary *a, const mm_notary *b) {
    if (a->envelope_from != b->envelope_from) {
        if (a->envelope_from == nullptr) return -1;
        if (b->envelope_from == nullptr) return 1;
        const int32_t r = vstringrank(&a->envelope_from->val, &b->envelope_from->val);
        if (r != 0) return r;
    }
    if (a->action != b->action) return a->action < b->action ? -1 : 1;
    return vstringrank(&a->val, &b->val);
}

// The first entry brings the process channel's limits and logging.
void take_process_channel_limits(mm_context *c) {
    const mm_channel *p =
        mm_master_table != nullptr ? channel_index_to_ptr(mm_master_table->process_channel_index) : nullptr;
    if (p == nullptr) return;
    c->mm_blocklimit = std::min(c->mm_blocklimit, p->blocklimit);
    c->mm_linelimit = std::min(c->mm_linelimit, p->linelimit);
    c->mm_sensitivitylimit = std::min(c->mm_sensitivitylimit, p->sensitivitylimit);
    if (p->logging) c->mm_logging_needed = TRUE;
}

// The entries in the list's order, so that a new entry finds its place
// without walking the list.  Entries that rank equal stand newest first
// in both.
struct rank_below {
    bool operator()(const mm_notary *a, const mm_notary *b) const { return rank(a, b) < 0; }
};
using notary_index = std::multiset<mm_notary *, rank_below>;

notary_index *index_of(mm_context *c) {
    if (c->mm_notary_index == nullptr) {
        auto *index = new (std::nothrow) notary_index;
        if (index == nullptr) return nullptr;
        for (mm_notary *n = c->mm_notary_recipients; n != nullptr; n = n->link) index->insert(index->end(), n);
        c->mm_notary_index = index;
    }
    return static_cast<notary_index *>(c->mm_notary_index);
}

// In front of the first entry that does not rank below it.
void insert_entry(mm_context *c, mm_notary *n) {
    if (c->mm_notary_recipients == nullptr) take_process_channel_limits(c);
    notary_index *index = index_of(c);
    if (index == nullptr) {  // no room for the index: the list is walked
        mm_notary **place = &c->mm_notary_recipients;
        while (*place != nullptr && rank(*place, n) < 0) place = &(*place)->link;
        n->link = *place;
        *place = n;
        return;
    }
    const auto at = index->lower_bound(n);
    mm_notary *before = at == index->begin() ? nullptr : *std::prev(at);
    mm_notary **place = before != nullptr ? &before->link : &c->mm_notary_recipients;
    n->link = *place;
    *place = n;
    index->insert(at, n);
}

// The lines of extra_mains join the notifications' own header.
void take_main_header(mm_context *c, he_line_buffer **extra_mains) {
    if (extra_mains == nullptr) return;
    if (c->mm_notary_header == nullptr) {
        c->mm_notary_header = extra_mains;
        return;
    }
    he_append_header(c->mm_notary_header, extra_mains);
    free(extra_mains);
}

std::string_view channel_name(int32_t index) {
    const mm_channel *ch = channel_index_to_ptr(index);
    if (ch == nullptr) return {};
    return {ch->chancode, sizeof ch->chancode};
}

// One address's entry for mmc_good_to_bad.
struct bad_arguments {
    mm_action_types action;
    mm_return_types return_;
    const mm_status_value *status_value;
    const vstring *status_comment, *remote_mta, *diagnostic_code;
    bigvstringl *detail;            // until an entry takes it
    he_line_buffer **extra_headers; // the first entry's once taken
    bool taken;
    bool called;
    rp_replyval result;
};

void text_of(vstring *dest, const vstringl *node) {
    if (node != nullptr)
        copyvstring(dest, &node->val);
    else
        dest->length = 0, dest->body[0] = '\0';
}

void mark_bad(mm_context *c, mm_address *a, bad_arguments *args) {
    vstring from, original, adr;
    text_of(&from, a->envelope_from);
    text_of(&original, a->original_address);
    segcopystring(&adr, &a->val);
    shortalfa type;
    set_type(type, kRfc822, sizeof kRfc822 - 1);
    // An empty address records nothing: what it would be given stays for
    // the first entry that is recorded.
    const bool records = length_of(&adr) > 0;
    bigvstringl *detail = nullptr;
    he_line_buffer **headers = nullptr;
    if (records && !args->taken) {
        detail = args->detail;
        headers = args->extra_headers;
        args->detail = nullptr;
        args->taken = true;
    } else if (records) {
        headers = copy_header(args->extra_headers);
    }
    const rp_replyval r = mmc_wnadr(c, &from, a->original_address_type, &original, type, &adr, args->action,
                                    args->return_, args->status_value, args->status_comment, args->remote_mta,
                                    args->diagnostic_code, detail, headers, nullptr);
    if (!args->called || r == RP_OK || args->result != RP_OK) args->result = r;
    args->called = true;
    a->processed = 2;
}

void mark_list_bad(mm_context *c, mm_address *first, bad_arguments *args) {
    for (mm_address *a = first; a != nullptr; a = a->link)
        if (a->processed == 0) mark_bad(c, a, args);
}

}  // namespace

bool reduce_to_mailbox(vstring *address) {
    if (length_of(address) == 0) return false;
    bigvstring text;
    biginitstring(&text, address->body, length_of(address));
    vstring host;
    mm_local_hostname(&host);
    ap_address_list *list = ap_fixup_parse(&text, nullptr, 0, &host, &host, ap_null_fixup);
    const ap_mailbox *mbox = list != nullptr ? ap_addr_list_ref_to_mbox_ref(list) : nullptr;
    address->length = 0;
    if (mbox != nullptr)
        ap_mailbox_ref_to_vstring(address, mbox, FALSE, AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN);
    address->length = length_of(address);
    address->body[address->length] = '\0';
    ap_dispose_address_list(list);
    return address->length > 0;
}

void dispose_notary(mm_notary *entry) {
    if (entry == nullptr) return;
    dispose_bigvstringl_list(&entry->detail);
    free_header(entry->extra_headers);
    free(entry);
}

void dispose_notary_entries(mm_context *c) {
    for (mm_notary *n = c->mm_notary_recipients; n != nullptr;) {
        mm_notary *next = n->link;
        dispose_notary(n);
        n = next;
    }
    c->mm_notary_recipients = nullptr;
    forget_notary_index(c);
}

void forget_notary_index(mm_context *c) {
    delete static_cast<notary_index *>(c->mm_notary_index);
    c->mm_notary_index = nullptr;
}

}  // namespace vorl::enqueue

extern "C" {

rp_replyval mmc_wnadr(struct mm_context *c, vstring *envelope_from, const char *orig_adr_type,
                      const vstring *orig_adr, const char *adr_type, const vstring *adr, mm_action_types action,
                      mm_return_types return_, const mm_status_value *status_value, const vstring *status_comment,
                      const vstring *remote_mta, const vstring *diagnostic_code, bigvstringl *detail,
                      he_line_buffer **extra_headers, he_line_buffer **extra_mains) {
    using namespace vorl::enqueue;
    const int32_t adr_length = length_of(adr);
    mm_debug(c, 0, "mmc_wnadr(0x%08lx,'%.*s','%.*s') called.\n", as_number(c), length_of(orig_adr),
             orig_adr != nullptr ? orig_adr->body : "", adr_length, adr != nullptr ? adr->body : "");
    if (c == nullptr || adr_length == 0) {
        free_header(extra_mains);
        free_header(extra_headers);
        dispose_bigvstringl_list(&detail);
        return c == nullptr ? RP_NOOP : RP_EOF;
    }
    auto *n = static_cast<mm_notary *>(calloc(1, sizeof(mm_notary)));
    if (n == nullptr) {
        free_header(extra_mains);
        free_header(extra_headers);
        dispose_bigvstringl_list(&detail);
        return RP_AGN;
    }
    set_recipient(n, adr_type, adr);
    set_original(n, orig_adr_type, orig_adr);
    if (envelope_from != nullptr) {
        normalise_sender(c, envelope_from);
        n->envelope_from = intern(&c->mm_last_envelope_from, envelope_from, true);
    }
    if (action == mm_action_prefix) action = mm_action_failed;
    if (action == mm_action_suffix) action = mm_action_forwarded;
    n->action = action;
    const int bit = static_cast<int>(action);
    if (bit >= 0 && bit < 32) c->mm_notary_actions |= static_cast<mm_action_set>(1u << bit);
    n->return_ = return_;
    if (status_value != nullptr) n->status_value = *status_value;
    n->status_comment = intern(&c->mm_last_status_comment, status_comment, false);
    if (action == mm_action_vacation)
        n->subject = intern(&c->mm_last_subject, status_comment, false);
    else
        n->remote_mta = intern(&c->mm_last_remote_mta, remote_mta, false);
    n->diagnostic_code = intern(&c->mm_last_diagnostic_code, diagnostic_code, false);
    n->detail = detail;
    n->extra_headers = extra_headers;
    insert_entry(c, n);
    take_main_header(c, extra_mains);
    return RP_OK;
}

rp_replyval mm_wnadr(vstring *envelope_from, const char *orig_adr_type, const vstring *orig_adr,
                     const char *adr_type, const vstring *adr, mm_action_types action, mm_return_types return_,
                     const mm_status_value *status_value, const vstring *status_comment, const vstring *remote_mta,
                     const vstring *diagnostic_code, bigvstringl *detail, he_line_buffer **extra_headers,
                     he_line_buffer **extra_mains) {
    return mmc_wnadr(mm_context_default, envelope_from, orig_adr_type, orig_adr, adr_type, adr, action, return_,
                     status_value, status_comment, remote_mta, diagnostic_code, detail, extra_headers, extra_mains);
}

rp_replyval mmc_good_to_bad(struct mm_context *c, mm_action_types action, mm_return_types return_,
                            const mm_status_value *status_value, const vstring *status_comment,
                            const vstring *remote_mta, const vstring *diagnostic_code, bigvstringl *detail,
                            he_line_buffer **extra_headers) {
    using namespace vorl::enqueue;
    bad_arguments args{action, return_, status_value, status_comment, remote_mta, diagnostic_code,
                       detail, extra_headers, false, false, RP_NOOP};
    if (c != nullptr) {
        for (int32_t i = 0; c->mm_channel_addresses != nullptr && i < c->mm_channel_addresses_count; ++i) {
            mm_address *head = c->mm_channel_addresses[i];
            if (head == nullptr) continue;
            const std::string_view name = channel_name(i);
            mm_debug(c, 0, "  Marking unprocessed addresses on channel %.*s as bad.\n", static_cast<int>(name.size()),
                     name.data());
            mmc_flatten_addresses(c, head);
            mark_list_bad(c, head->link, &args);
        }
        mark_list_bad(c, c->mm_wadr_deferred, &args);
    }
    dispose_bigvstringl_list(&args.detail);
    if (!args.taken) free_header(extra_headers);
    return args.result;
}

rp_replyval mm_good_to_bad(mm_action_types action, mm_return_types return_, const mm_status_value *status_value,
                           const vstring *status_comment, const vstring *remote_mta, const vstring *diagnostic_code,
                           bigvstringl *detail, he_line_buffer **extra_headers) {
    return mmc_good_to_bad(mm_context_default, action, return_, status_value, status_comment, remote_mta,
                           diagnostic_code, detail, extra_headers);
}

rp_replyval mmc_good_to_reprocess(struct mm_context *c) {
    if (c == nullptr) return RP_NOOP;
    rp_replyval result = RP_NOOP;
    for (int32_t i = 0; c->mm_channel_addresses != nullptr && i < c->mm_channel_addresses_count; ++i) {
        mm_address *head = c->mm_channel_addresses[i];
        if (head == nullptr) continue;
        mmc_flatten_addresses(c, head);
        mm_address *first = head->link;
        if (first != nullptr) {
            mm_address *last = first;
            while (last->link != nullptr) last = last->link;
            last->link = c->mm_wadr_deferred;
            c->mm_wadr_deferred = first;
            result = RP_OK;
        }
        free(head);
        c->mm_channel_addresses[i] = nullptr;
    }
    return result;
}

rp_replyval mm_good_to_reprocess(void) { return mmc_good_to_reprocess(mm_context_default); }

rp_replyval mmc_wdadr(struct mm_context *, vstring *, const char *, const vstring *, const char *, const vstring *,
                      const vstring *, const bigvstring *, he_line_buffer **) {
    return RP_NOOP;
}

rp_replyval mm_wdadr(vstring *envelope_from, const char *orig_adr_type, const vstring *orig_adr,
                     const char *adr_type, const vstring *adr, const vstring *reporting_ua,
                     const bigvstring *disposition, he_line_buffer **extra_headers) {
    return mmc_wdadr(mm_context_default, envelope_from, orig_adr_type, orig_adr, adr_type, adr, reporting_ua,
                     disposition, extra_headers);
}

}  // extern "C"
