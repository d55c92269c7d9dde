// sasl_core_mechlist.cc - mechanism lists: the text that enables, orders
// and marks a connection's mechanism descriptors (SOURCE/MECH), and its
// application to them.
//
// Interface: sasl_mech_apply (conn, mlist, flags).
//
// Syntax: items separated by runs of white space and commas; an item is
// SOURCE/MECH, SOURCE/*, MECH or *, optionally followed by "/" or ":" and a
// decimal minimum strength.  Names are runs of letters, digits, "-" and
// "_", compared whole and without regard to case.  "MECH/digits" ending
// the item reads as a mechanism with a strength.  The list must start with
// an item, and an item runs to a separator or the end of the list (any
// other character makes it malformed); trailing separators are allowed.
//
// Application: the scan starts at the first descriptor, or the second when
// the first is the built-in EXTERNAL (no list touches it); with flags 2
// behind the leading run of enabled descriptors.  Each matching descriptor
// from the scan position on gets the flags added and a given non-zero
// strength; with flags bit 1 or 2 it is also swapped to the scan position,
// which then advances.
//
// Diagnostics: SASL_BADPARAM for a null connection or list, and at the
// first malformed item (the items before it stay applied).
#include <cctype>
#include <climits>
#include <string_view>
#include <utility>

#include "sasl/sasl_internal.h"

namespace {

struct mech_item {
    std::string_view source; // empty: every source
    std::string_view mech;   // "*": every mechanism
    unsigned ssf = 0;
};

bool is_sep(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

std::string_view scan_name(const char *&p) {
    const char *start = p;
    while (is_name_char(*p)) ++p;
    return {start, static_cast<size_t>(p - start)};
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool to_ssf(std::string_view s, unsigned *out) {
    if (!all_digits(s)) return false;
    unsigned long v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > UINT_MAX) return false;
    }
    *out = static_cast<unsigned>(v);
    return true;
}

bool item_ends(char c) { return c == '\0' || is_sep(c); }

// "*" or a name (empty when neither).
std::string_view scan_mech(const char *&p) {
    if (*p == '*') return {p++, 1};
    return scan_name(p);
}

// Reads one item at p, leaving p behind it; false when malformed.
bool parse_item(const char *&p, mech_item *item) {
    std::string_view first = scan_mech(p);
    if (first.empty()) return false;
    if (*p == '/' && first != "*") {
        const char *q = p + 1;
        std::string_view second = scan_mech(q);
        if (second.empty()) return false;
        if (all_digits(second) && item_ends(*q)) {
            item->mech = first;
            p = q;
            return to_ssf(second, &item->ssf);
        }
        item->source = first;
        item->mech = second;
        p = q;
    } else {
        item->mech = first;
    }
    if (*p == '/' || *p == ':') {
        ++p;
        if (!to_ssf(scan_name(p), &item->ssf)) return false;
    }
    return item_ends(*p);
}

bool same_name(std::string_view want, const char *have) {
    if (!have) return false;
    size_t i = 0;
    for (; i < want.size(); ++i) {
        if (have[i] == '\0') return false;
        if (std::tolower(static_cast<unsigned char>(want[i])) != std::tolower(static_cast<unsigned char>(have[i])))
            return false;
    }
    return have[i] == '\0';
}

bool item_matches(const mech_item &item, const mech_desc_t &d) {
    if (!item.source.empty() && !same_name(item.source, d.plugname)) return false;
    return item.mech == "*" || same_name(item.mech, d.mechname);
}

size_t scan_start(const sasl_conn_t *conn, unsigned flags) {
    const mech_desc_t *d = conn->dlist;
    size_t pos = d[0].plugname && d[0].splug == &defexternal ? 1 : 0;
    if (flags == SASL_DESC_TRANS_FROM)
        while (d[pos].plugname && (d[pos].flags & SASL_DESC_ENABLED)) ++pos;
    return pos;
}

void apply_item(sasl_conn_t *conn, const mech_item &item, unsigned flags, size_t *pos) {
    const bool move = flags & (SASL_DESC_ENABLED | SASL_DESC_TRANS_FROM);
    mech_desc_t *d = conn->dlist;
    for (size_t i = *pos; d[i].plugname; ++i) {
        if (!item_matches(item, d[i])) continue;
        d[i].flags |= flags;
        if (item.ssf) d[i].min_ssf = item.ssf;
        if (!move) continue;
        if (i != *pos) std::swap(d[i], d[*pos]);
        ++*pos;
    }
}

} // namespace

VORL_API int sasl_mech_apply(sasl_conn_t *conn, const char *mlist, unsigned flags) {
    if (!conn || !mlist || !conn->dlist) return SASL_BADPARAM;
    size_t pos = scan_start(conn, flags);
    const char *p = mlist;
    while (*p) {
        mech_item item;
        if (!parse_item(p, &item)) return SASL_BADPARAM;
        apply_item(conn, item, flags, &pos);
        while (is_sep(*p)) ++p;
    }
    return SASL_OK;
}
