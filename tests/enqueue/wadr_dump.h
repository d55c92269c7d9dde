// wadr_dump.h - what the recipients of a message left in its submission
// context, as text a test compares in one piece.
//
// records (context, index): the records of the channel with that table
// index in tree order (list order in keep-order mode); deferred: the
// deferred list.  dump_reply gives "reply <value> '<text>' <os_val1>".
// dump_recipients gives one line per item, in this order, leaving out what
// is empty:
//   <channel>: <address> (<host>) [<characteristics>] lr=<n>
//     one line per record of each channel in table order;
//   deferred: <the same>
//     per record of the deferred list, newest first;
//   notary <kind> <type>;<address> orig=<type>;<address> from=<sender|->
//     ret=<n> <class>.<subject>.<detail> '<comment>' [detail=<lines>]
//     per notification entry, in list order;
//   To: / Cc: / Bcc: / local: <the text of the header list>
//   special: <text> (<index>)
//     per node of the specials list.
// A record's characteristics are shown only when set: orig= (the original
// address, "<type>;" before it unless the type is rfc822), from=, user=,
// errors=, warnings=, reply=, comments=, bcc=, tag=, prio=, sens=, imp=,
// prec=, defer=, exp=, conv=, rr=, seq=, fullbcc, added (a header
// addition); dr= and df= (delivery receipt and delivery flags) only when
// they are not the message's own (MessageBase: the context's
// mm_delivery_receipts, and its mm_delivery_flags without the redirect bit
// 0x100).  lr is the logreceived byte.
#ifndef VORL_TESTS_ENQUEUE_WADR_DUMP_H
#define VORL_TESTS_ENQUEUE_WADR_DUMP_H

#include <cstdint>
#include <string>
#include <vector>

#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/notary.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl::test {

// What every record of a message carries unless something changed it.
struct MessageBase {
    int32_t delivery_receipt = MM_RECEIPT_DEFAULT;
    int32_t delivery_flags = 0;
};

inline MessageBase message_base(const mm_context *c) {
    return {c->mm_delivery_receipts, c->mm_delivery_flags & ~0x100};
}

inline std::string node_text(const vstringl *n) {
    return n == nullptr ? std::string() : std::string(n->val.body, static_cast<size_t>(n->val.length));
}

inline std::string slice_text(const segstring &s) {
    if (s.link == nullptr || s.length <= 0) return {};
    return std::string(s.link->val.body + s.base, static_cast<size_t>(s.length));
}

inline std::string trimmed(const char *text, size_t width) {
    std::string t(text, width);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
    return t;
}

// The records below a channel's head, in tree order (list order in
// keep-order mode).
inline std::vector<const mm_address *> records(const mm_context *c, int32_t index) {
    std::vector<const mm_address *> out;
    if (c->mm_channel_addresses == nullptr || index < 1 || index >= c->mm_channel_addresses_count) return out;
    const mm_address *head = c->mm_channel_addresses[index];
    const mm_address *none = c->mm_zero_address;
    if (head == nullptr) return out;
    if (c->mm_keep_order) {
        for (const mm_address *a = head->right; a != nullptr && a != none; a = a->right) out.push_back(a);
        return out;
    }
    std::vector<const mm_address *> path;
    const mm_address *a = head->right;
    while (a != none || !path.empty()) {
        for (; a != none && a != nullptr; a = a->left) path.push_back(a);
        a = path.back();
        path.pop_back();
        out.push_back(a);
        a = a->right;
    }
    return out;
}

inline std::vector<const mm_address *> deferred(const mm_context *c) {
    std::vector<const mm_address *> out;
    for (const mm_address *a = c->mm_wadr_deferred; a != nullptr; a = a->link) out.push_back(a);
    return out;
}

inline std::string channel_name(int32_t index) {
    return trimmed(mm_master_table->channel_table[index - 1].chancode, sizeof(ch_chancode));
}

inline std::string dump_record(const mm_address *a, const MessageBase &base = {}) {
    std::string out = slice_text(a->val) + " (" + slice_text(a->host) + ")";
    if (a->original_address != nullptr) {
        const std::string type = trimmed(a->original_address_type, sizeof(shortalfa));
        out += " orig=" + (type == "rfc822" ? "" : type + ";") + node_text(a->original_address);
    }
    const std::pair<const char *, const vstringl *> texts[] = {
        {"from", a->envelope_from}, {"user", a->username},     {"errors", a->errors_to},   {"warnings", a->warnings_to},
        {"reply", a->reply_to},     {"comments", a->comments}, {"bcc", a->bcc},            {"tag", a->list_tag},
        {"prio", a->priority},      {"sens", a->sensitivity},  {"imp", a->importance},     {"prec", a->precedence},
        {"defer", a->deferred},     {"exp", a->expiry},        {"conv", a->conversion_tag}};
    for (const auto &[label, node] : texts)
        if (node != nullptr) out += std::string(" ") + label + "=" + node_text(node);
    if (a->delivery_receipt != base.delivery_receipt) out += " dr=" + std::to_string(a->delivery_receipt);
    if (a->read_receipt != 0) out += " rr=" + std::to_string(a->read_receipt);
    if (a->sequence_number != 0) out += " seq=" + std::to_string(a->sequence_number);
    if (a->full_bcc) out += " fullbcc";
    if (a->header_addition != nullptr) out += " added";
    if (a->delivery_flags != base.delivery_flags) out += " df=" + std::to_string(a->delivery_flags);
    return out + " lr=" + std::to_string(a->logreceived);
}

inline std::string dump_notary(const mm_notary *n) {
    const mm_status_value &s = n->status_value;
    std::string out = "notary " + std::to_string(n->action) + " " + trimmed(n->val_type, sizeof(shortalfa)) + ";" +
                      std::string(n->val.body, static_cast<size_t>(n->val.length));
    out += " orig=" + trimmed(n->orig_val_type, sizeof(shortalfa)) + ";" +
           std::string(n->orig_val.body, static_cast<size_t>(n->orig_val.length));
    out += " from=" + (n->envelope_from != nullptr ? node_text(n->envelope_from) : std::string("-"));
    out += " ret=" + std::to_string(n->return_) + " " + std::to_string(s.class_) + "." + std::to_string(s.subject) +
           "." + std::to_string(s.detail) + " '" + node_text(n->status_comment) + "'";
    int lines = 0;
    for (const bigvstringl *d = n->detail; d != nullptr; d = d->link) ++lines;
    if (lines > 0) out += " detail=" + std::to_string(lines);
    return out;
}

inline std::string list_text(const bigvstringl *first) {
    std::string out;
    for (const bigvstringl *n = first; n != nullptr; n = n->link)
        out.append(n->val.body, static_cast<size_t>(n->val.length));
    return out;
}

inline std::string dump_reply(const mm_context *c) {
    rp_bufstruct r{};
    mmc_rrply(c, &r);
    return "reply " + std::to_string(r.rp_val) + " '" +
           std::string(r.rp_line.body, static_cast<size_t>(r.rp_line.length)) + "' " + std::to_string(r.os_val1);
}

inline std::string dump_recipients(const mm_context *c, const MessageBase &base = {}) {
    std::string out;
    for (int32_t i = 1; i < c->mm_channel_addresses_count; ++i)
        for (const mm_address *a : records(c, i)) out += channel_name(i) + ": " + dump_record(a, base) + "\n";
    for (const mm_address *a : deferred(c)) out += "deferred: " + dump_record(a, base) + "\n";
    for (const mm_notary *n = c->mm_notary_recipients; n != nullptr; n = n->link) out += dump_notary(n) + "\n";
    const std::pair<const char *, const bigvstringl *> lists[] = {{"To", c->mm_to_line_first},
                                                                 {"Cc", c->mm_cc_line_first},
                                                                 {"Bcc", c->mm_bcc_line_first},
                                                                 {"local", c->mm_local_line_first}};
    for (const auto &[label, first] : lists)
        if (first != nullptr && !list_text(first).empty()) out += std::string(label) + ": " + list_text(first) + "\n";
    for (const bigvstringl *s = c->mm_specials_first; s != nullptr; s = s->link)
        out += "special: " + std::string(s->val.body, static_cast<size_t>(s->val.length)) + " (" +
               std::to_string(reinterpret_cast<intptr_t>(s->index)) + ")\n";
    return out;
}

}  // namespace vorl::test

#endif
