// ap_fixup_repair.cc - the textual repairs that parse repair tries on one
// piece of a broken address list, parsing after each until one parses.
//
// Interface (ap_fixup.h): repair_text.
//
// In order: the text as it is; AT words ("John Smith AT host" becomes
// "John<Smith@ host>"); a DECnet name (two colons in a row) quoted up to
// the first "@"; several "@" made "%" but the last, or a local part with
// non-atom characters quoted; "@" and a local host name for a bare local
// part (also a route with no mailbox domain); an angle bracket that the
// cut left alone closed or dropped; a trailing period dropped;
// the phrase before "<" quoted, or the whole text put in angle brackets.
// Length limits keep every text within one bigvstring.
//
// Diagnostics: at ap_debug 3 and up "    process_address called." and
// "    process_address returning."; at 4 and up the text worked on.
#include <algorithm>
#include <cctype>
#include <cstdint>

#include "address/ap_fixup.h"
#include "address/ap_internal.h"
#include "vorl/util/strings.h"

namespace vorl::address {
namespace {

constexpr size_t npos = std::string::npos;

ap_address_list *parse_text(const std::string &text, const bigvstringl *chain) {
    bigvstring b;
    biginitstring(&b, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), BIGVSTRING_CAPACITY)));
    return ap_parse(&b, chain);
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The word starting at i ends at the returned position (a blank or the end).
size_t word_end(const std::string &t, size_t i) {
    while (i < t.size() && !blank(t[i])) ++i;
    return i;
}

size_t next_word(const std::string &t, size_t i) {
    while (i < t.size() && blank(t[i])) ++i;
    return i;
}

bool is_at_word(const std::string &t, size_t i) {
    return i + 2 < t.size() && std::toupper(static_cast<unsigned char>(t[i])) == 'A' &&
           std::toupper(static_cast<unsigned char>(t[i + 1])) == 'T' && blank(t[i + 2]);
}

// "local AT host" becomes "local@ host", cut after host; a word before the
// local part makes it "words<local@ host>".
void at_words(std::string &t, piece_marks &m) {
    size_t prev = npos, before_prev = npos;  // starts of the two words before
    for (size_t i = next_word(t, 0); i < t.size(); i = next_word(t, word_end(t, i))) {
        if (prev != npos && is_at_word(t, i)) {
            const size_t local_end = word_end(t, prev);
            t.replace(local_end, i + 3 - local_end, "@ ");
            ++m.atsign;
            const size_t host = next_word(t, local_end + 2);
            t.erase(word_end(t, host));
            if (before_prev != npos) {
                t[prev - 1] = '<';  // the blank in front of the local part
                t += '>';
            }
            return;
        }
        before_prev = prev;
        prev = i;
    }
}

// node::user@host gets its local part quoted.
void decnet(std::string &t, piece_marks &m) {
    if (t.size() > 8190 || !m.decnet2 || m.quote || t.find('"') != npos) return;
    const size_t from = t[0] == '<' ? 1 : 0;
    size_t to = t.find('@', from);
    if (to == npos) to = (from == 1 && t.back() == '>') ? t.size() - 1 : t.size();
    t.insert(to, 1, '"');
    t.insert(from, 1, '"');
    m.quote = true;
}

// The ":" that ends a source route right after the "<" at lt, npos when
// the brackets hold no route.
size_t route_end(const std::string &t, size_t lt) {
    if (lt == npos || lt + 1 >= t.size() || t[lt + 1] != '@') return npos;
    return t.find(':', lt);
}

size_t count_at(const std::string &t, size_t from, size_t to) {
    return static_cast<size_t>(std::count(t.begin() + static_cast<std::ptrdiff_t>(std::min(from, t.size())),
                                          t.begin() + static_cast<std::ptrdiff_t>(std::min(to, t.size())), '@'));
}

ap_address_list *local_part(std::string &t, const bigvstringl *chain, piece_marks &m) {
    const size_t lt = t.find('<');
    if (m.quote && (lt == npos || t.rfind('"') > lt)) return nullptr;
    if (m.bang || m.percent) return nullptr;
    size_t j = t.find('@');
    size_t k = (lt == npos || (lt > 0 && t[lt - 1] == '\\')) ? 0 : lt + 1;
    // Behind a source route the local part starts after the route's ":",
    // and the hops' at signs are not the mailbox's.
    int32_t atsign = m.atsign;
    if (const size_t colon = k == 0 ? npos : route_end(t, lt); colon != npos) {
        atsign -= static_cast<int32_t>(count_at(t, k, colon));
        k = colon + 1;
        j = t.find('@', k);
    }
    if (j == npos || k >= t.size() || j <= k) return nullptr;
    if (atsign > 1) {
        const size_t last = t.rfind('@');
        std::string tried = t;
        for (size_t p = j; p < last; p = tried.find('@', p + 1)) tried[p] = '%';
        ap_address_list *list = parse_text(tried, chain);
        if (list != nullptr) t = tried;
        return list;
    }
    if (atsign != 1 || t.size() > 8190) return nullptr;
    size_t e = j;
    while (e > k && blank(t[e - 1])) --e;
    bool atoms = true;
    for (size_t p = k; p < e; ++p) atoms = atoms && ap_isatomchar(static_cast<unsigned char>(t[p]));
    if (atoms) return nullptr;
    t.insert(e, 1, '"');
    t.insert(k, 1, '"');
    m.quote = true;
    return parse_text(t, chain);
}

// A bare local part, or "<@route:local>" (of any number of hops), gets
// "@host" before a final ">".
ap_address_list *local_host(std::string &t, const bigvstringl *chain, const piece_marks &m,
                            const repair_hosts &h) {
    const std::string_view host = (m.bang || m.percent) ? h.local : h.remote;
    const size_t lt = t.find('<');
    const size_t colon = route_end(t, lt);
    const bool open_route = m.atsign >= 1 && m.colon == 1 && colon != npos && t.find('@') == lt + 1 &&
                            t.find('@', colon) == npos;
    if (host.empty() || t.size() + host.size() > 8191 || (m.atsign != 0 && !open_route)) return nullptr;
    const size_t at = t.back() == '>' ? t.size() - 1 : t.size();
    t.insert(at, std::string("@").append(host));
    return parse_text(t, chain);
}

// A list cut inside its angle brackets ("Joe <a@b, c@d>") leaves a piece
// with a "<" and no ">", and one with a ">" and no "<": the first gets its
// ">", the second loses its stray one.
ap_address_list *unbalanced_brackets(std::string &t, const bigvstringl *chain) {
    const bool lt = t.find('<') != npos, gt = t.find('>') != npos;
    if (lt && !gt)
        t += '>';
    else if (gt && !lt && t.size() > 1 && t.back() == '>')
        t.pop_back();
    else
        return nullptr;
    return parse_text(t, chain);
}

ap_address_list *trailing_period(std::string &t, const bigvstringl *chain) {
    const size_t end = t.back() == '>' ? t.size() - 1 : t.size();
    if (t.size() <= 3 || end == 0 || t[end - 1] != '.') return nullptr;
    t.erase(end - 1, 1);
    return parse_text(t, chain);
}

ap_address_list *phrase_or_brackets(std::string &t, const bigvstringl *chain) {
    if (t.size() > 8190) return nullptr;
    const size_t lt = t.find('<');
    if (t.back() == '>' && lt != npos && lt >= 1) {
        size_t e = lt;
        while (e > 0 && blank(t[e - 1])) --e;
        t.erase(e, lt - e);
        t.insert(e, 1, '"');
        t.insert(0, 1, '"');
    } else {
        t.insert(0, 1, '<');
        t += '>';
    }
    return parse_text(t, chain);
}

ap_address_list *repair_steps(std::string &t, const bigvstringl *chain, piece_marks &m, const repair_hosts &h) {
    if (ap_debug >= 4)
        ap_debug_line("      Working on: \"%.*s\" 0x%.8lx\n", static_cast<int>(t.size()), t.data(),
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(chain)));
    ap_address_list *list = parse_text(t, chain);
    if (list != nullptr) return list;
    if (m.bracket == 0 && m.atsign == 0) at_words(t, m);
    decnet(t, m);
    if ((list = parse_text(t, chain)) != nullptr) return list;
    if ((list = local_part(t, chain, m)) != nullptr) return list;
    if ((list = local_host(t, chain, m, h)) != nullptr) return list;
    if ((list = unbalanced_brackets(t, chain)) != nullptr) return list;
    if ((list = trailing_period(t, chain)) != nullptr) return list;
    return phrase_or_brackets(t, chain);
}

}  // namespace

ap_address_list *repair_text(std::string text, const bigvstringl *chain, piece_marks &marks,
                             const repair_hosts &hosts) {
    if (ap_debug >= 3) ap_debug_line("    process_address called.\n");
    while (!text.empty() && blank(text.back())) text.pop_back();
    ap_address_list *list = text.empty() ? nullptr : repair_steps(text, chain, marks, hosts);
    if (ap_debug >= 3) ap_debug_line("    process_address returning.\n");
    return list;
}

}  // namespace vorl::address
