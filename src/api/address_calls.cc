// address_calls.cc - the interface's address calls: list handles, single
// addresses and their properties, the bare-address check, local-part
// quoting and the special-address switches of a submission context.
//
// Every parse here is the repairing parse with the null local-part
// fix-up, one host name standing for both the local and the remote
// default of a bare local part.  A handle is the parse tree itself; the
// caller never sees inside it and frees it with VORL_address_dispose.
//
// The personal name of an address falls back from its phrase to its
// comments, then to the name attributes of an X.400-style local part
// ("/G=Given/S=Sur/"), then to the local part.
//
// Interface (vorl/api/address.h).  Diagnostics: none.

#include <algorithm>
#include <cstring>

#include "api/lifecycle_internal.h"
#include "api/string_convert.h"
#include "vorl/address/parse.h"
#include "vorl/api/address.h"
#include "vorl/enqueue/settings.h"
#include "vorl/status.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/x400/address.h"

namespace {

constexpr ap_parts_set kAddressParts = AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN;
constexpr ap_parts_set kFullParts = kAddressParts | AP_PART_PHRASE;

enum property_number : int32_t {
    kAddress = 1,
    kDomain = 2,
    kPersonalName = 3,
    kLocalPart = 4,
    kPhrase = 5,
    kFullAddress = 6,
    kRoute = 7,
};

// The name keys of an X.400-style local part, sorted, with their
// positions G 1, GQ 2, PN 3, S 4.
constexpr int32_t kKeyG = 1, kKeyGQ = 2, kKeyPN = 3, kKeyS = 4;
const ORkeyname RFC1327_key_names[] = {
    {1, "G", 1, 3},
    {2, "GQ", 1, 4},
    {2, "PN", 1, 1},
    {1, "S", 1, 2},
};

// The largest address text the single-address calls and the check read.
constexpr int kBigInput = BIGVSTRING_CAPACITY;

void clear(vstring *s) {
    s->length = 0;
    s->body[0] = '\0';
}

bool configured() { return vorl::has_state(vorl::mm); }

vstring local_host() {
    vstring host;
    mm_local_hostname(&host);
    return host;
}

ap_address_list *parse_with_repair(const bigvstring &text, const bigvstringl *chain, const vstring &host) {
    return ap_fixup_parse(&text, chain, 0, &host, &host, ap_null_fixup);
}

// Calls visit with each mailbox of the list's address sequence in order
// until it answers false.
template <typename Visit>
void for_each_mailbox(const ap_address_list *list, Visit visit) {
    for (const ap_address_list *l = list; l != nullptr; l = l->next) {
        const ap_address *a = l->elem;
        if (a == nullptr) continue;
        if (a->kind == ap_group_kind) {
            for (const ap_mailbox_list *m = a->un.grp != nullptr ? a->un.grp->list : nullptr; m != nullptr; m = m->next)
                if (!visit(m->mbox)) return;
        } else if (!visit(a->un.mbx)) {
            return;
        }
    }
}

int32_t sequence_length(const ap_address_list *list) {
    int32_t n = 0;
    for_each_mailbox(list, [&n](const ap_mailbox *) { return ++n, true; });
    return n;
}

// The index-th mailbox (from 1) of the sequence; null when there is none.
const ap_mailbox *nth_mailbox(const ap_address_list *list, int32_t index) {
    const ap_mailbox *found = nullptr;
    if (index <= 0) return nullptr;
    for_each_mailbox(list, [&](const ap_mailbox *m) {
        if (--index > 0) return true;
        found = m;
        return false;
    });
    return found;
}

vstring render(const ap_mailbox *mbox, ap_parts_set parts) {
    vstring out;
    clear(&out);
    ap_mailbox_ref_to_vstring(&out, mbox, FALSE, parts);
    return out;
}

void drop_leading(vstring *s, char c) {
    if (s->length <= 0 || s->body[0] != c) return;
    std::memmove(s->body, s->body + 1, static_cast<size_t>(s->length));  // the NUL moves too
    --s->length;
}

// The parts a property of the handle form renders; false for 3 and any
// unknown number.
bool property_parts(int32_t property, ap_parts_set *parts) {
    switch (property) {
        case kAddress: *parts = kAddressParts; return true;
        case kDomain: *parts = AP_PART_DOMAIN; return true;
        case kLocalPart: *parts = AP_PART_LOCAL; return true;
        case kPhrase: *parts = AP_PART_PHRASE; return true;
        case kFullAddress: *parts = kFullParts; return true;
        case kRoute: *parts = AP_PART_ROUTE; return true;
        default: return false;
    }
}

// ---- handles ----

int32_t parse_list(VORL_address_list *handle, int32_t *count, const vorl::input &text, const vstring &host) {
    bigvstring first;
    bigvstringl *chain = nullptr;
    const int32_t status = vorl::string_tobigvstringl(text.data, text.n, &first, &chain);
    if (status != VORL__OK) return status;
    ap_address_list *list = parse_with_repair(first, chain, host);
    dispose_bigvstringl_list(&chain);
    *handle = list;
    *count = sequence_length(list);
    return VORL__OK;
}

int32_t address_get(const ap_address_list *handle, int32_t index, vstring *out) {
    const ap_mailbox *mbox = handle != nullptr ? nth_mailbox(handle, index) : nullptr;
    if (mbox == nullptr) return VORL__NO;
    *out = render(mbox, kFullParts);
    return VORL__OK;
}

int32_t address_get_property(const ap_address_list *handle, int32_t index, int32_t property, vstring *out) {
    const ap_mailbox *mbox = handle != nullptr ? nth_mailbox(handle, index) : nullptr;
    if (mbox == nullptr) return VORL__NO;
    ap_parts_set parts = 0;
    if (!property_parts(property, &parts)) return VORL__BAD;
    *out = render(mbox, parts);
    if (property == kDomain) drop_leading(out, '@');
    return VORL__OK;
}

// ---- single addresses ----

// The outputs of parse_address; a null pointer is not wanted.
struct address_parts {
    vstring *route = nullptr;
    vstring *local = nullptr;
    vstring *domain = nullptr;
    vstring *phrase = nullptr;
    vstring *address = nullptr;
    vstring *full = nullptr;
};

void fill(vstring *out, const ap_mailbox *mbox, ap_parts_set parts) {
    if (out != nullptr) *out = render(mbox, parts);
}

int32_t parse_address(const bigvstring &text, const address_parts &out) {
    ap_address_list *list = parse_with_repair(text, nullptr, local_host());
    if (list == nullptr) return VORL__PARSE;
    if (list->next != nullptr) {
        ap_dispose_address_list(list);
        return VORL__NO;
    }
    const ap_mailbox *mbox = ap_addr_list_ref_to_mbox_first(list);
    fill(out.route, mbox, AP_PART_ROUTE);
    fill(out.local, mbox, AP_PART_LOCAL);
    fill(out.domain, mbox, AP_PART_DOMAIN);
    if (out.domain != nullptr) drop_leading(out.domain, '@');
    fill(out.phrase, mbox, AP_PART_PHRASE);
    if (out.phrase != nullptr && out.phrase->length >= 2 && out.phrase->body[0] == '"') {
        drop_leading(out.phrase, '"');
        out.phrase->body[--out.phrase->length] = '\0';
    }
    fill(out.address, mbox, kAddressParts);
    fill(out.full, mbox, kFullParts);
    ap_dispose_address_list(list);
    return VORL__OK;
}

// The local part of the one address of text as an attribute-value list,
// keyed by keys first to last of table.
int32_t parse_avpl_address(const bigvstring &text, ORattrvalue **list, int32_t first, int32_t last,
                           const ORkeyname *table, int32_t default_key) {
    ap_address_list *tree = x400_ap_parse(&text);
    if (tree == nullptr) return VORL__PARSE;
    if (tree->next != nullptr) {
        ap_dispose_address_list(tree);
        return VORL__NO;
    }
    const ap_mailbox *mbox = ap_addr_list_ref_to_mbox_first(tree);
    const ap_addr_spec *spec = mbox == nullptr                    ? nullptr
                               : mbox->kind == ap_simple_kind     ? mbox->un.addr
                               : mbox->un.fulladdr != nullptr     ? mbox->un.fulladdr->addr
                                                                  : nullptr;
    vstring local;
    clear(&local);
    ap_quoting_type quotes = quotes_absent;
    if (spec != nullptr) ap_make_mailbox(&local, &quotes, spec->local);
    ap_dispose_address_list(tree);
    if (spec == nullptr || !x400_mbx_to_avpl(&local, list, FALSE, 0, 0)) return VORL__PARSE;
    x400_avpl_key_decode(*list, first, last, table, default_key);
    return VORL__OK;
}

void append(vstring *out, const vstring &piece) { catvstring(out, &piece); }

// The name that the attributes of an X.400-style local part give, empty
// when they give none.
vstring avpl_name(const bigvstring &text) {
    vstring name;
    clear(&name);
    ORattrvalue *list = nullptr;
    if (parse_avpl_address(text, &list, 1, 4, RFC1327_key_names, 0) == VORL__OK) {
        const vstring *key[kKeyS + 1] = {};
        for (const ORattrvalue *a = list; a != nullptr; a = a->link) {
            const int32_t position = a->keycode % 1000;
            if (position >= kKeyG && position <= kKeyS && a->attrval.length > 0) key[position] = &a->attrval;
        }
        if (key[kKeyPN] != nullptr) {
            name = *key[kKeyPN];
            std::replace(name.body, name.body + name.length, '.', ' ');
        } else if (key[kKeyS] != nullptr) {
            if (key[kKeyG] != nullptr) {
                append(&name, *key[kKeyG]);
                catchar(&name, ' ');
            }
            append(&name, *key[kKeyS]);
            if (key[kKeyGQ] != nullptr) {
                catchar(&name, ' ');
                append(&name, *key[kKeyGQ]);
            }
        }
    }
    x400_disp_avpl(&list);
    return name;
}

bool holds(const bigvstring &text, char c) {
    return std::memchr(text.body, c, static_cast<size_t>(std::max(text.length, 0))) != nullptr;
}

int32_t personal_name(const bigvstring &text, vstring *out) {
    vstring local;
    address_parts parts;
    parts.phrase = out;
    parts.local = &local;
    const int32_t status = parse_address(text, parts);
    if (status != VORL__OK) return status;
    if (out->length == 0 && holds(text, '(')) {
        bigvstring outside, comments;
        bigextract_comments(&text, &outside, &comments);
        initstring(out, comments.body, std::min(comments.length, int32_t{VSTRING_CAPACITY}));
    }
    if (out->length == 0 && holds(text, '/')) *out = avpl_name(text);
    if (out->length == 0) *out = local;
    return status;
}

int32_t get_address_property(const bigvstring &text, int32_t property, vstring *out) {
    address_parts parts;
    switch (property) {
        case kAddress: parts.address = out; break;
        case kDomain: parts.domain = out; break;
        case kPersonalName: return personal_name(text, out);
        case kLocalPart: parts.local = out; break;
        case kPhrase: parts.phrase = out; break;
        case kFullAddress: parts.full = out; break;
        case kRoute: parts.route = out; break;
        default: return VORL__BAD;
    }
    return parse_address(text, parts);
}

// The text of a single-address call: at most 8192 characters.
int32_t single_text(const vorl::input &in, bigvstring *text) {
    return vorl::promote_strtru(vorl::string_tobigvstring(in.data, in.n, text));
}

// Delivers route, local part and domain in that order: a cut delivery
// goes on, any other failure stops; the last delivery's code.
template <typename Deliver>
int32_t deliver_three(const vstring (&parts)[3], Deliver deliver) {
    int32_t status = VORL__OK;
    for (int i = 0; i < 3; ++i) {
        status = deliver(i, parts[i]);
        if (status != VORL__OK && status != VORL__STRTRU) break;
    }
    return status;
}

int32_t split_address(const vorl::input &in, vstring (&parts)[3]) {
    if (!configured()) return VORL__NO;
    bigvstring text;
    int32_t status = single_text(in, &text);
    if (status != VORL__OK) return status;
    address_parts out;
    out.route = &parts[0];
    out.local = &parts[1];
    out.domain = &parts[2];
    return parse_address(text, out);
}

int32_t single_property(const vorl::input &in, int32_t property, vstring *out) {
    if (!configured()) return VORL__NO;
    bigvstring text;
    const int32_t status = single_text(in, &text);
    return status == VORL__OK ? get_address_property(text, property, out) : status;
}

// ---- the check and quoting ----

// The bare addresses of the list joined by ","; false when they pass 252
// characters.
bool bare_addresses(const ap_address_list *list, vstring *joined) {
    clear(joined);
    bool fits = true;
    for_each_mailbox(list, [&](const ap_mailbox *m) {
        const vstring one = render(m, kAddressParts);
        if (one.length == 0) return true;
        const int32_t more = one.length + (joined->length > 0 ? 1 : 0);
        if (joined->length + more > VSTRING_CAPACITY) return fits = false;
        if (joined->length > 0) catchar(joined, ',');
        catvstring(joined, &one);
        return true;
    });
    return fits;
}

void quote_local_part(vstring *text) { ap_make_quotedstring(text, text, 1); }

}  // namespace

// ---- exported calls ----

int32_t VORL_address_parse_list(VORL_address_list *handle, int32_t *count, const api_descriptor *text) {
    if (handle == nullptr || count == nullptr) return VORL__BAD;
    *handle = nullptr;
    vorl::input in{"", 0};
    const int32_t status = vorl::from_desc(text, in);
    if (status != VORL__OK) return status;
    *count = 0;
    if (!configured()) return VORL__NO;
    return parse_list(handle, count, in, local_host());
}

int32_t VORLaddressParseList(VORL_address_list *handle, int *count, const char *text, int length) {
    if (handle == nullptr || count == nullptr) return VORL__BAD;
    *handle = nullptr;
    *count = 0;
    if (!configured()) return VORL__NO;
    return parse_list(handle, count, vorl::from_pointer(text, length), local_host());
}

int32_t VORLaddressParseList2(VORL_address_list *handle, int *count, const char *text, int length,
                              const char *host, int host_length) {
    if (handle == nullptr || count == nullptr) return VORL__BAD;
    *handle = nullptr;
    *count = 0;
    vstring h;
    const int32_t status = vorl::promote_strtru(vorl::string_tovstring(host, host_length, &h));
    if (status != VORL__OK) return status;
    return parse_list(handle, count, vorl::from_pointer(text, length), h);
}

int32_t VORL_address_get(VORL_address_list handle, int32_t index, api_descriptor *address, os_uword *length) {
    vstring out;
    const int32_t status = address_get(handle, index, &out);
    return status == VORL__OK ? vorl::vstring_todesc(&out, address, length) : status;
}

int32_t VORLaddressGet(VORL_address_list handle, int index, char *address, int *length) {
    vstring out;
    const int32_t status = address_get(handle, index, &out);
    return status == VORL__OK ? vorl::vstring_tostring(&out, address, length) : status;
}

int32_t VORL_address_get_property(VORL_address_list handle, int32_t index, int32_t property, api_descriptor *text,
                                  os_uword *length) {
    vstring out;
    const int32_t status = address_get_property(handle, index, property, &out);
    return status == VORL__OK ? vorl::vstring_todesc(&out, text, length) : status;
}

int32_t VORLaddressGetProperty(VORL_address_list handle, int index, int property, char *text, int *length) {
    vstring out;
    const int32_t status = address_get_property(handle, index, property, &out);
    return status == VORL__OK ? vorl::vstring_tostring(&out, text, length) : status;
}

int32_t VORL_address_dispose(VORL_address_list handle) {
    if (handle != nullptr) ap_dispose_address_list(handle);
    return VORL__OK;
}

int32_t VORLaddressDispose(VORL_address_list handle) { return VORL_address_dispose(handle); }

int32_t VORLaddressCheck(char *buffer, int *length, int capacity, const char *host, int host_length) {
    if (buffer == nullptr || length == nullptr) return VORL__INVSTRDES;
    if (*length > kBigInput || host_length > VSTRING_CAPACITY) return VORL__NO;
    bigvstring text;
    vstring h;
    vorl::string_tobigvstring(buffer, *length, &text);
    vorl::string_tovstring(host, host_length, &h);
    ap_address_list *list = parse_with_repair(text, nullptr, h);
    if (list == nullptr) return VORL__NO;
    vstring joined;
    const bool fits = bare_addresses(list, &joined);
    ap_dispose_address_list(list);
    if (!fits) return VORL__STRTRUERR;
    *length = capacity;
    return vorl::promote_strtru(vorl::vstring_tostring(&joined, buffer, length));
}

int32_t VORL_parse_address(const api_descriptor *text, api_descriptor *route, os_uword *route_length,
                           api_descriptor *local, os_uword *local_length, api_descriptor *domain,
                           os_uword *domain_length) {
    vorl::input in{"", 0};
    int32_t status = vorl::from_desc(text, in);
    if (status != VORL__OK) return status;
    vstring parts[3];
    status = split_address(in, parts);
    if (status != VORL__OK) return status;
    api_descriptor *const descs[3] = {route, local, domain};
    os_uword *const lengths[3] = {route_length, local_length, domain_length};
    return deliver_three(parts, [&](int i, const vstring &v) { return vorl::vstring_todesc(&v, descs[i], lengths[i]); });
}

int32_t VORLparseAddress(const char *text, int length, char *route, int *route_length, char *local,
                         int *local_length, char *domain, int *domain_length) {
    vstring parts[3];
    const int32_t status = split_address(vorl::from_pointer(text, length), parts);
    if (status != VORL__OK) return status;
    char *const buffers[3] = {route, local, domain};
    int *const lengths[3] = {route_length, local_length, domain_length};
    return deliver_three(parts, [&](int i, const vstring &v) { return vorl::vstring_tostring(&v, buffers[i], lengths[i]); });
}

int32_t VORL_quote_address(api_descriptor *buffer, os_uword *length) {
    const char *data = nullptr;
    os_uword room = 0;
    if (length == nullptr || vorl::check_descriptor(buffer, &data, &room) != VORL__OK) return VORL__INVSTRDES;
    if (*length > room || *length > VSTRING_CAPACITY) return VORL__STRTRUERR;
    vstring text;
    initstring(&text, data, *length);
    quote_local_part(&text);
    return vorl::vstring_todesc(&text, buffer, length);
}

int32_t VORLquoteaddress(char *buffer, int *length) {
    if (buffer == nullptr || length == nullptr) return VORL__INVSTRDES;
    const int capacity = std::max(*length, 0);
    const size_t n = strnlen(buffer, static_cast<size_t>(capacity));
    if (n > VSTRING_CAPACITY) return VORL__STRTRUERR;
    vstring text;
    initstring(&text, buffer, static_cast<int32_t>(n));
    quote_local_part(&text);
    return vorl::vstring_tostring(&text, buffer, length);
}

int32_t VORL_get_address_property(const api_descriptor *text, int32_t property, api_descriptor *out,
                                  os_uword *length) {
    vorl::input in{"", 0};
    int32_t status = vorl::from_desc(text, in);
    if (status != VORL__OK) return status;
    vstring result;
    status = single_property(in, property, &result);
    return status == VORL__OK ? vorl::vstring_todesc(&result, out, length) : status;
}

int32_t VORLgetAddressProperty(const char *text, int length, int property, char *out, int *out_length) {
    vstring result;
    const int32_t status = single_property(vorl::from_pointer(text, length), property, &result);
    return status == VORL__OK ? vorl::vstring_tostring(&result, out, out_length) : status;
}

int32_t VORL_set_specials(mm_context **nq_context, int32_t aliases_allowed, boolean keep_order) {
    mm_context *context = nq_context != nullptr ? *nq_context : nullptr;
    if (context == nullptr) return VORL__BADCONTEXT;
    bigvstringl *old = nullptr;
    mmc_set_specials(context, &old, aliases_allowed, keep_order);
    dispose_bigvstringl_list(&old);
    return VORL__OK;
}

int32_t VORLsetSpecials(mm_context **nq_context, int aliases_allowed, int keep_order) {
    return VORL_set_specials(nq_context, aliases_allowed, keep_order != 0 ? TRUE : FALSE);
}
