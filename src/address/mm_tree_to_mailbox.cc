// mm_tree_to_mailbox.cc - routing one parsed mailbox to its channel
// through the rewrite rules.
//
// The domain of the mailbox (or its first source-route hop) is walked
// suffix by suffix through rewrite_domain: the pseudo-key "$*" on each
// domain's first pass, the whole domain, then ".b.c" and ".c" with the
// labels on their left as input host; a domain literal is also tried with
// its octets dropped one by one from the right.  When nothing applies the
// domain itself is looked up in the host table and then the pseudo-key "."
// is tried.  A rule that leaves rescanning on starts the walk again on its
// new host; one budget of 101 rescans serves the whole routing, nested
// reparses included.  Hops that route to the local channel (or the extra
// local channel) are stripped.  When the routing channel routes local
// parts (localbehavior bit 4) and no rule changed the mailbox, "@", "%" or
// "!" inside the local part is followed by a nested routing of user@host
// (at most 100 levels deep); the bit walk of bangoverpercent advances its
// kind counter 0, 1, 2, 0 on every bit, so that 3 tries "@" then "%", 4
// "!" alone, 7 "@", "%", "!" and 28 "!", "@", "%".  The result is
// rendered in source-route, percent or bang form, with the leading hops of
// explicit and implicit routes, reversed domains and RFC 1137 encoding as
// asked.  A rendered result (or a mailbox text) that would pass 252
// characters is refused: no channel and reply 216, never a shorter,
// different address.
//
// The state of one routing and of each nested level lives on the heap.
//
// Interface (vorl/address/route.h): mmc_tree_to_mailbox,
// mm_tree_to_mailbox; route_mailbox, route_debug_level, route_reply and
// set_route_reply (address/route_internal.h) for header rewriting.
//
// Diagnostics: the reply (the context's mm_local_reply, else
// mm_global_reply): 9, or 216 with the error text of the last applied
// rule.  Debug lines at the context's level (mm_environment.debug without
// one): 2 and up the rewrite engine's, 3 and up the walk's own.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "address/ap_render.h"
#include "address/route_internal.h"
#include "util/caseless.h"
#include "vorl/address/hosts.h"
#include "vorl/address/route.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/encoded_words.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::address {
namespace {

constexpr int32_t kMaxDepth = 100;
constexpr int32_t kMaxRescans = 101;
constexpr int32_t kLongestHost = 251;
constexpr const char *kTooLong = "rewritten address would exceed 252 characters";

std::string_view sv(const vstring &v) { return {v.body, static_cast<size_t>(std::max(v.length, 0))}; }

void set(vstring *v, std::string_view s) {
    const size_t n = std::min<size_t>(s.size(), VSTRING_CAPACITY);
    if (n > 0) std::memcpy(v->body, s.data(), n);
    v->length = static_cast<int32_t>(n);
    v->body[n] = '\0';
}


std::string local_official() {
    return mm_local_channel != nullptr ? std::string(sv(mm_local_channel->official_hostname)) : std::string();
}

bool is_local(const mm_channel *c) {
    return c != nullptr && (c == mm_local_channel || c == mm_extra_local_channel);
}

// ---- domains as label lists ----

struct label {
    std::string text;
    bool literal;
};
using labels = std::vector<label>;

labels labels_of(const ap_domain *d) {
    labels out;
    for (; d != nullptr; d = d->next) out.push_back({std::string(seg_text(d->elem)), d->domlit != 0});
    return out;
}

std::string join(const labels &l, size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to && i < l.size(); ++i) {
        if (i > from) s += '.';
        s += l[i].text;
    }
    return s;
}

// A rule's new host as a fresh domain: one literal, else cut to 251
// characters and split at its dots.
labels labels_from_host(std::string_view host) {
    labels out;
    if (!host.empty() && host.front() == '[') return {{std::string(host), true}};
    host = host.substr(0, std::min<size_t>(host.size(), kLongestHost));
    size_t start = 0;
    for (;;) {
        const size_t dot = host.find('.', start);
        out.push_back({std::string(host.substr(start, dot - start)), false});
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// A host name with its labels in reverse order (a literal stays whole).
std::string reversed(std::string_view host) {
    if (host.empty() || host.front() == '[') return std::string(host);
    std::string out;
    for (size_t end = host.size();;) {
        const size_t dot = end == 0 ? std::string_view::npos : host.rfind('.', end - 1);
        const size_t start = dot == std::string_view::npos ? 0 : dot + 1;
        out.append(host.substr(start, end - start));
        if (dot == std::string_view::npos) break;
        out += '.';
        end = dot;
    }
    return out;
}

std::string quoted(std::string_view text, int32_t mode, bool *whole) {
    char buf[VSTRING_CAPACITY + 2];
    bool w = true;
    const int32_t n = quote_text(text, mode, buf, VSTRING_CAPACITY, &w);
    if (!w) *whole = false;
    return std::string(buf, static_cast<size_t>(n));
}

// ---- the state of one routing ----

struct routing {
    mm_context *ctx = nullptr;
    boolean envelope = FALSE, backward = FALSE;
    int32_t address_type = sourceroute;
    int32_t debug = 0;
    vstring charset{}, language{};
    vstring parse_tag{};  // the tag each level starts from
    vstring host{};       // the routing host
    vstring error{};      // the error text of the last applied rule
    vstring *route1 = nullptr, *route2 = nullptr;
    rewrite_state rs{};
    std::string source, destination, list, transport;
    int32_t depth = 0;
    int32_t rescans = 0;
    bool refused = false;  // a text would pass 252 characters
    std::string local_host;  // the local alias when set, else the official name

    void trace(const char *fmt, std::string_view a = {}) const {
        if (debug >= 3) debug_write_line(fmt, static_cast<int>(a.size()), a.data());
    }
};

// The state of one level (one mailbox being routed).
struct level {
    vstring mbox{};  // the mailbox text (local part)
    bool quoted = false;
    bool mbox_changed = false;
    bool looked_up = false;
    vstring route{}, channel_system{};
    mm_channel *channel = nullptr;
    // scratch of a nested routing and what it must give back
    vstring n_address{}, n_display{}, n_mailbox{};
    vstring saved_parse{}, saved_tag{}, saved_error{};
    vstring scratch{};
};

mm_channel *inner_tree_to_mailbox(routing &r, ap_mailbox *mbox, vstring *address, vstring *display_name,
                                  vstring *mailbox, int32_t grey, int32_t restricted);

bool try_rule(routing &r, level &w, std::string_view inputhost, std::string_view inputdomain,
              std::string_view inputliteral, wildactions wild, boolean *rescan) {
    vstring ih, id, il;
    set(&ih, inputhost);
    set(&id, inputdomain);
    set(&il, inputliteral);
    boolean changed = FALSE;
    *rescan = TRUE;
    const boolean applied = rewrite_domain(&w.mbox, &r.host, &w.route, &w.channel_system, &r.error, &ih, &id, &il,
                                           rescan, &changed, wild, &r.rs);
    if (applied && changed) w.mbox_changed = true;
    return applied != FALSE;
}

// The channel of the channel system through the host table; route 1 gets
// the route before the lookup, route 2 after it.
mm_channel *lookup_channel(routing &r, level &w) {
    set(r.route1, sv(w.route));
    mm_channel *c;
    if (r.envelope && !r.backward && sv(w.route) == sv(r.host)) {
        c = mm_lookup_host(r.ctx, &w.channel_system, &r.host);
        set(&w.route, sv(r.host));
    } else {
        c = mm_lookup_host(r.ctx, &w.channel_system, &w.route);
    }
    set(r.route2, sv(w.route));
    w.looked_up = true;
    w.channel = c;
    return c;
}

// Tries one suffix position: the plain text, and for a literal its
// shortened forms.
bool try_position(routing &r, level &w, const labels &cur, size_t i, boolean *rescan) {
    const std::string inputhost = join(cur, 0, i);
    const std::string prefix = i > 0 ? "." : "";
    const std::string rest = join(cur, i, cur.size());
    if (try_rule(r, w, i > 0 ? inputhost : "", prefix + rest, "", i > 0 ? hostwilddomain : nowild, rescan))
        return true;
    if (!cur[i].literal) return false;
    std::string_view inside = cur[i].text;
    if (inside.size() < 2 || inside.front() != '[' || inside.back() != ']') return false;
    inside = inside.substr(1, inside.size() - 2);
    std::string after;
    if (i + 1 < cur.size()) {
        after = ".";
        after += join(cur, i + 1, cur.size());
    }
    for (size_t cut = inside.rfind('.'); cut != std::string_view::npos && cut > 0; cut = inside.rfind('.', cut - 1)) {
        const std::string domain = prefix + "[" + std::string(inside.substr(0, cut + 1)) + "]" + after;
        if (try_rule(r, w, inputhost, domain, inside.substr(cut + 1), i > 0 ? hostwildliteral : hostliteral, rescan))
            return true;
    }
    return false;
}

// Walks one domain (with its rescans); the channel when one was found.
mm_channel *walk_domain(routing &r, level &w, labels cur) {
    set(&r.host, "");
    set(&w.route, "");
    set(&w.channel_system, "");
    w.looked_up = false;
    w.channel = nullptr;
    for (bool first = true;; first = false) {
        const std::string whole = join(cur, 0, cur.size());
        r.trace("  Walking domain \"%.*s\".\n", whole);
        boolean rescan = TRUE;
        bool applied = first && try_rule(r, w, whole, "$*", "", nowild, &rescan);
        for (size_t i = 0; !applied && i < cur.size(); ++i) applied = try_position(r, w, cur, i, &rescan);
        if (!applied) {
            set(&r.host, whole);
            set(&w.route, whole);
            set(&w.channel_system, whole);
            if (mm_channel *c = lookup_channel(r, w)) return c;
            applied = try_rule(r, w, whole, ".", "", hostwild, &rescan);
            if (!applied) return nullptr;
            w.looked_up = false;
        }
        if (!rescan) return nullptr;
        if (r.rescans >= kMaxRescans) {
            r.trace("  Rescan limit reached at \"%.*s\".\n", sv(r.host));
            return nullptr;
        }
        ++r.rescans;
        r.trace("  Rescanning on \"%.*s\".\n", sv(r.host));
        cur = labels_from_host(sv(r.host));
    }
}

// Routes user@host again, one level deeper; true when it found a channel
// or produced an error text.  The nested mailbox goes to w.n_mailbox.
bool reparse_mailbox(routing &r, level &w, std::string_view text, int32_t grey, int32_t restricted,
                     mm_channel **channel) {
    if (r.depth >= kMaxDepth) {
        r.trace("  Reparse refused beyond 100 levels: \"%.*s\".\n", text);
        return false;
    }
    auto big = std::make_unique_for_overwrite<bigvstring>();
    biginitstring(big.get(), text.data(), static_cast<int32_t>(text.size()));
    ap_address_list *list = mmc_address_to_tree(r.ctx, big.get(), nullptr, grey & MM_GREY_INPUT,
                                                restricted & MM_RESTRICTED_INPUT, -1, FALSE);
    ap_mailbox *m = ap_addr_list_ref_to_mbox_ref(list);
    bool ok = false;
    if (m != nullptr) {
        w.saved_parse = r.parse_tag;
        w.saved_tag = r.rs.tag;
        w.saved_error = r.error;
        r.parse_tag = r.rs.tag;
        set(&r.error, "");
        ++r.depth;
        *channel = inner_tree_to_mailbox(r, m, &w.n_address, &w.n_display, &w.n_mailbox, grey, restricted);
        --r.depth;
        ok = *channel != nullptr || r.error.length > 0;
        if (r.error.length == 0) r.error = w.saved_error;
        r.parse_tag = w.saved_parse;
        r.rs.tag = w.saved_tag;
    }
    ap_dispose_address_list(list);
    return ok;
}

// Position of the character a kind acts on: 0 the last "@", 1 the last
// "%", 2 the first "!" (never doubled; "!" not in the first position).
size_t find_kind(std::string_view lp, int kind) {
    const char c = kind == 0 ? '@' : kind == 1 ? '%' : '!';
    auto single = [&](size_t p) {
        return lp[p] == c && !(p > 0 && lp[p - 1] == c) && !(p + 1 < lp.size() && lp[p + 1] == c);
    };
    if (kind == 2) {
        for (size_t p = 1; p < lp.size(); ++p)
            if (single(p)) return p;
        return std::string_view::npos;
    }
    for (size_t p = lp.size(); p-- > 0;)
        if (single(p)) return p;
    return std::string_view::npos;
}

bool host_text_ok(std::string_view host) {
    for (unsigned char c : host)
        if (!is_atom(c) && c != '.') return false;
    return true;
}

// One action of the local-part walk at position pos.
mm_channel *local_part_action(routing &r, level &w, int kind, size_t pos, int32_t grey, int32_t restricted) {
    const std::string lp(sv(w.mbox));
    std::string user = kind == 2 ? lp.substr(pos + 1) : lp.substr(0, pos);
    std::string host = kind == 2 ? lp.substr(0, pos) : lp.substr(pos + 1);
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (!host_text_ok(host)) return w.channel;
    bool whole = true;
    const std::string text = (w.quoted ? user : quoted(user, 1, &whole)) + "@" + host;
    r.trace(kind == 2 ? "  Local part routing at \"!\": \"%.*s\".\n"
                      : "  Local part routing at \"@\" or \"%%\": \"%.*s\".\n",
            text);
    r.rs.location = kind == 2 ? from_bang_path : from_percent_hack;
    mm_channel *nested = nullptr;
    if (reparse_mailbox(r, w, text, grey, restricted, &nested)) {
        w.mbox = w.n_mailbox;
        w.quoted = true;
        w.channel = nested;
        return nested;
    }
    set(&r.host, r.local_host);
    const char *key = kind == 0 ? "$@" : kind == 1 ? "$%" : "$!";
    boolean rescan = TRUE;
    if (try_rule(r, w, "", key, "", nowild, &rescan)) return lookup_channel(r, w);
    w.channel = mm_local_channel;
    return mm_local_channel;
}

// The bit walk of bangoverpercent: each bit advances the kind counter; a
// 1 bit first acts with the kind it finds, and the first action that
// finds its character ends the walk.
mm_channel *local_part_routing(routing &r, level &w, mm_channel *c, int32_t grey, int32_t restricted) {
    const mm_channel *from = r.ctx != nullptr && r.ctx->mm_source_channel != nullptr ? r.ctx->mm_source_channel
                                                                                   : mm_local_channel;
    uint32_t bits = from != nullptr ? static_cast<uint32_t>(from->bangoverpercent) : 0;
    for (int kind = 0; bits != 0; bits >>= 1, kind = (kind + 1) % 3) {
        if ((bits & 1) == 0) continue;
        const size_t pos = find_kind(sv(w.mbox), kind);
        if (pos != std::string_view::npos) return local_part_action(r, w, kind, pos, grey, restricted);
    }
    return c;
}

void quote_mbox(routing &r, level &w, bool restricted_out) {
    if (w.quoted) return;
    w.quoted = true;
    if (restricted_out) {
        vstring in = w.mbox;
        if (!restricted_encode(&w.mbox, sv(in))) r.refused = true;
        return;
    }
    bool whole = true;
    const std::string q = quoted(sv(w.mbox), 1, &whole);
    if (!whole) r.refused = true;
    set(&w.mbox, q);
}

struct render_input {
    const ap_route_addr *ra;  // with remaining hops, else null
    std::string domain;       // the mailbox's own domain
    std::vector<std::string> further;  // hops after the first
    std::string host, lh, route1;
    bool lead_local, lead_route1;
};

std::string render_sourceroute(const render_input &in, const std::string &mbox) {
    std::vector<std::string> lead;
    if (in.lead_local) lead.push_back(in.lh);
    if (in.lead_route1) lead.push_back(in.route1);
    std::string out;
    if (in.ra != nullptr) {
        out.push_back('@');
        for (const auto &l : lead) {
            out += l;
            out += ",@";
        }
        out += in.host;
        for (const auto &h : in.further) {
            out += ",@";
            out += h;
        }
        out += ":" + mbox + "@" + in.domain;
    } else if (!lead.empty()) {
        out.push_back('@');
        for (size_t i = 0; i < lead.size(); ++i) {
            if (i > 0) out += ",@";
            out += lead[i];
        }
        out += ":" + mbox + "@" + in.host;
    } else {
        out = mbox + "@" + in.host;
    }
    return out;
}

std::string render_percents(const render_input &in, const std::string &mbox, bool mbox_quoted, bool *whole) {
    std::string t = mbox;
    auto at = [&](const std::string &rest) {
        if (!mbox_quoted) t = quoted(t, 1, whole);
        t += "@" + rest;
    };
    if (in.ra != nullptr) {
        t += "%" + in.domain;
        for (auto h = in.further.rbegin(); h != in.further.rend(); ++h) t += "%" + *h;
    }
    if (in.lead_local || in.lead_route1) {
        t += "%" + in.host;
        if (in.lead_route1) {
            if (in.lead_local)
                t += "%" + in.route1;
            else
                at(in.route1);
        }
        if (in.lead_local) at(in.lh);
    } else {
        at(in.host);
    }
    return t;
}

std::string render_bangstyle(const render_input &in, const std::string &mbox) {
    std::string t;
    if (in.lead_local) t += in.lh + "!";
    if (in.lead_route1) t += in.route1 + "!";
    t += in.host;
    if (in.ra != nullptr) {
        for (const auto &h : in.further) t += "!" + h;
        t += "!" + in.domain;
    }
    return t + "!" + mbox;
}

// Step 7: the rendered address of a routed mailbox; false when it would
// pass 252 characters.
void render(routing &r, level &w, const mm_channel *c, const ap_addr_spec *spec, const ap_route_addr *ra,
            vstring *address, vstring *display_name, bool grey_out, bool restricted_out) {
    const mm_master_record *m = mm_master_table;
    const mm_channel *dest = r.ctx != nullptr ? r.ctx->mm_destination_channel : nullptr;
    render_input in;
    auto g = [&](std::string_view h) { return grey_out ? reversed(h) : std::string(h); };
    in.ra = ra != nullptr && ra->routes != nullptr ? ra : nullptr;
    in.host = g(sv(r.host));
    in.lh = g(r.local_host);
    in.route1 = g(sv(*r.route1));
    in.domain = g(join(labels_of(spec->dmn), 0, SIZE_MAX));
    if (in.ra != nullptr)
        for (const ap_route_list *h = in.ra->routes->next; h != nullptr; h = h->next)
            in.further.push_back(g(join(labels_of(h->elem), 0, SIZE_MAX)));
    const bool hops_allowed = c != nullptr && c != dest && !is_local(c) && !vorl::util::caseless_equal(r.local_host, sv(r.host));
    const bool explicit_route = hops_allowed && c->exproute &&
                                (r.backward || (!r.envelope && m != nullptr && m->exproute_forward));
    const bool implicit_route = hops_allowed && dest != nullptr && dest->improute &&
                                (r.backward || (!r.envelope && m != nullptr && m->improute_forward));
    in.lead_local = explicit_route || implicit_route;
    in.lead_route1 = r.rs.add_route && r.route1->length > 0 && !vorl::util::caseless_equal(sv(*r.route1), sv(r.host));

    int32_t type = r.address_type;
    if (r.envelope) {
        const mm_channel *t = r.backward && dest != nullptr ? dest : c;
        if (t != nullptr) type = t->envelope_address_type;
    }
    bool whole = true;
    std::string out;
    if (type == percents) {
        if (restricted_out) quote_mbox(r, w, true);
        out = render_percents(in, std::string(sv(w.mbox)), w.quoted, &whole);
    } else {
        quote_mbox(r, w, restricted_out);
        const std::string m(sv(w.mbox));
        out = type == bangstyle ? render_bangstyle(in, m) : render_sourceroute(in, m);
        if (type != bangstyle && !r.envelope && !out.empty() && out.front() == '@') {
            out = "<" + out + ">";
            if (display_name->length == 0) {
                ap_dequote_vstring(&w.scratch, &w.mbox);
                set(display_name, quoted(sv(w.scratch), 0, &whole));
            }
        }
    }
    if (!whole || out.size() > static_cast<size_t>(kRouteTextLimit)) {
        r.trace("  Refused: the result would exceed 252 characters.\n");
        r.refused = true;
        set(address, "");
        return;
    }
    set(address, out);
}

mm_channel *inner_tree_to_mailbox(routing &r, ap_mailbox *mbox, vstring *address, vstring *display_name,
                                  vstring *mailbox, int32_t grey, int32_t restricted) {
    auto w = std::make_unique<level>();
    const host_locations entry_location = r.rs.location;
    r.rs.tag = r.parse_tag;
    set(address, "");
    set(display_name, "");
    set(mailbox, "");
    const bool full = mbox->kind == ap_full_kind;
    ap_route_addr *ra = full ? mbox->un.fulladdr : nullptr;
    const ap_addr_spec *spec = full ? (ra != nullptr ? ra->addr : nullptr) : mbox->un.addr;
    if (spec == nullptr) return nullptr;

    // 1. the display name and the mailbox text
    if (full && mbox->un.name.length > 0) {
        vstring &phrase = w->scratch;
        set(&phrase, seg_text(mbox->un.name));
        if (std::any_of(phrase.body, phrase.body + phrase.length, [](char ch) { return (ch & 0x80) != 0; }))
            he_encode_vstring(&phrase, &phrase, &r.charset, &r.language, FALSE);
        ap_make_quotedstring(display_name, &phrase, 0);
    }
    ap_quoting_type q = quotes_removed;
    if (!make_mailbox(&w->mbox, &q, spec->local)) r.refused = true;
    w->quoted = q == quotes_remain;
    r.trace("  Routing mailbox \"%.*s\".\n", sv(w->mbox));

    // 2 to 4: walk the first hop or the domain; local hops are stripped
    mm_channel *c = nullptr;
    for (bool stripped = false;;) {
        const bool on_hop = ra != nullptr && ra->routes != nullptr;
        r.rs.location = on_hop ? from_source_route : stripped ? from_right_side : entry_location;
        c = walk_domain(r, *w, labels_of(on_hop ? ra->routes->elem : spec->dmn));
        if (c == nullptr && !w->looked_up) c = lookup_channel(r, *w);
        if (c != nullptr && c == mm_extra_local_channel && c != mm_local_channel) set(&r.host, local_official());
        if (!is_local(c)) break;
        if (r.ctx != nullptr && r.ctx->mm_local_alias.length > 0 && vorl::util::caseless_equal(sv(r.host), local_official()))
            set(&r.host, sv(r.ctx->mm_local_alias));
        if (!on_hop) break;
        r.trace("  Source-route hop \"%.*s\" through the local host removed.\n",
                join(labels_of(ra->routes->elem), 0, SIZE_MAX));
        ap_route_list *gone = ra->routes;
        ra->routes = gone->next;
        gone->next = nullptr;
        ap_dispose_route_list(gone);
        stripped = true;
    }
    w->channel = c;

    // 5. local-part routing
    if (c != nullptr && !w->mbox_changed && (c->localbehavior & MM_LOCAL_ROUTE) != 0)
        c = local_part_routing(r, *w, c, grey, restricted);

    const bool grey_out = (grey & MM_GREY_OUTPUT) != 0 || ((grey & MM_GREY_CHANNEL) != 0 && c != nullptr && c->grey);
    const bool restricted_out =
        (restricted & MM_RESTRICTED_OUTPUT) != 0 ||
        ((restricted & MM_RESTRICTED_CHANNEL) != 0 && c != nullptr && c->restricted_encoding == 1);
    // 6 and 7
    if (r.host.length == 0) quote_mbox(r, *w, restricted_out);
    if (w->mbox.length > 0 && r.host.length > 0 && !r.refused)
        render(r, *w, c, spec, ra, address, display_name, grey_out, restricted_out);
    quote_mbox(r, *w, restricted_out);
    set(mailbox, sv(w->mbox));
    // 8
    r.rs.location = entry_location;
    return c;
}

std::string name_of(const mm_channel *c) {
    if (c == nullptr) return "(none)";
    const std::string n(c->chancode, sizeof c->chancode);
    return n.substr(0, n.find_first_of(std::string(" \0", 2)));
}

}  // namespace

int32_t route_debug_level(const mm_context *context) {
    return context != nullptr ? context->mm_context_debug : mm_environment.debug;
}

rp_bufstruct *route_reply(mm_context *context) {
    return context != nullptr ? &context->mm_local_reply : &mm_global_reply;
}

void set_route_reply(mm_context *context, rp_replyval value, std::string_view text) {
    rp_bufstruct *reply = route_reply(context);
    reply->rp_val = value;
    set(&reply->rp_line, text);
}

mm_channel *route_mailbox(mm_context *context, ap_mailbox *mbox, vstring *address, vstring *display_name,
                          vstring *mailbox, vstring *route1, vstring *route2, unsigned char *flags,
                          boolean envelope, boolean backward, int32_t address_type, int32_t grey,
                          int32_t restricted, const vstring *parse_tag, host_locations location) {
    auto r = std::make_unique<routing>();
    r->ctx = context;
    r->envelope = envelope;
    r->backward = backward;
    r->address_type = address_type;
    r->debug = route_debug_level(context);
    set(address, "");
    set(display_name, "");
    set(mailbox, "");
    set(route1, "");
    set(route2, "");
    r->route1 = route1;
    r->route2 = route2;
    if (parse_tag != nullptr) set(&r->parse_tag, sv(*parse_tag));
    rewrite_state &s = r->rs;
    s.envelope = envelope;
    s.backward = backward;
    s.location = location;
    s.debug = r->debug;
    if (context != nullptr) {
        context->mm_rewrite_user_error = 0;
        context->mm_access_failure = FALSE;
        r->source = sv(context->mm_source_rules_channel);
        r->destination = sv(context->mm_destination_rules_channel);
        r->list = sv(context->mm_destination_list_name);
        r->transport = sv(context->mm_log_misc.transportinfo);
        s.has_context = TRUE;
        s.source_channel = r->source.c_str();
        s.destination_channel = r->destination.c_str();
        s.destination_list = r->list.c_str();
        s.expected_blocks = context->mm_expectedblocks;
        s.expected_lines = context->mm_expectedlines;
        s.right_default = context->mm_right_default.length > 0 ? &context->mm_right_default : nullptr;
        s.transport_info = r->transport.empty() ? nullptr : r->transport.c_str();
        set(&r->charset, sv(context->mm_header_charset8));
        set(&r->language, sv(context->mm_language));
    }
    if (r->charset.length == 0) set(&r->charset, "UNKNOWN");
    r->local_host = context != nullptr && context->mm_local_alias.length > 0 ? std::string(sv(context->mm_local_alias))
                                                                             : local_official();
    if (r->debug >= 3)
        debug_write_line("mmc_tree_to_mailbox: Routing %s address.\n", envelope ? "an envelope" : "a header");
    mm_channel *c = mbox != nullptr ? inner_tree_to_mailbox(*r, mbox, address, display_name, mailbox, grey, restricted)
                                    : nullptr;
    if (r->refused) {
        c = nullptr;
        set(address, "");
        set(&r->error, kTooLong);
    }
    if (flags != nullptr) std::memcpy(flags, s.flags, REWRITE_FLAG_COUNT);
    if (context != nullptr) {
        set(&context->mm_host, sv(r->host));
        context->mm_rewrite_user_error = s.user_error;
    }
    if (c != nullptr)
        set_route_reply(context, RP_OK, "");
    else
        set_route_reply(context, RP_HOST, sv(r->error));
    if (r->debug >= 3)
        debug_write_line("mmc_tree_to_mailbox: Returning channel %s, address \"%.*s\".\n", name_of(c).c_str(),
                         address->length, address->body);
    return c;
}

}  // namespace vorl::address

mm_channel *mmc_tree_to_mailbox(struct mm_context *context, ap_mailbox *mbox, vstring *address,
                                vstring *display_name, vstring *mailbox, vstring *route1, vstring *route2,
                                unsigned char *flags, boolean envelope, boolean backward, int32_t address_type,
                                int32_t grey, int32_t restricted) {
    return vorl::address::route_mailbox(context, mbox, address, display_name, mailbox, route1, route2, flags,
                                        envelope, backward, address_type, grey, restricted, nullptr,
                                        from_right_side);
}

mm_channel *mm_tree_to_mailbox(ap_mailbox *mbox, vstring *address, vstring *display_name, vstring *mailbox,
                               vstring *route1, vstring *route2, boolean envelope, boolean backward,
                               int32_t address_type, int32_t grey, int32_t restricted) {
    unsigned char flags[REWRITE_FLAG_COUNT];
    return mmc_tree_to_mailbox(mm_context_default, mbox, address, display_name, mailbox, route1, route2, flags,
                               envelope, backward, address_type, grey, restricted);
}
