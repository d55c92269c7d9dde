// ap_fixup.cc - parsing an address list with repair: the plain and the
// bracketed attempt, the rescan that cuts broken text into one piece per
// address, and the fix-up callback protocol for each piece.
//
// Interface (vorl/address/parse.h): ap_fixup_parse, ap_null_fixup; the
// repairs of one text are in ap_fixup_repair.cc.
//
// The rescan reads the text and its chain character by character and
// keeps the current piece in a string, its comments (without their outer
// parentheses, joined by a blank) in one bigvstringl node that follows the
// piece text as its continuation when the piece is parsed, so that they
// become the comment of its address.  A piece ends at a comma outside
// angle brackets (or inside them once an "@" was seen that does not begin
// a hop of a source route), before a quote, "<", letter or digit that
// follows a ">", before a word that follows a complete-looking
// "local@host", at 8188 characters, at the comma of a runaway quote (a
// quoted string that holds "<", ">", "@" and a dotted domain and does not
// close before a "<" or "@" further on: its opening quote becomes a blank)
// and at the end of the text.  A name and ":" open a group only when a
// ";" outside quotes, comments and brackets closes it further on; its
// piece then runs over its members' commas to that ";" (a quote, "<",
// letter or digit after the ";" starts the next piece).  Without the ";"
// the name and ":" stay text of the piece they are in, and are repaired
// with it (quoted into the local part, or into the phrase before "<").
// Every node the scan, the parser or the callback leaves behind is given
// back on every path; the result owns only the lists that parsed.
//
// Diagnostics: at ap_debug 1 and up the entry and return lines, at 2 and
// up the text, each attempt, every piece and the callback's choice, at 3
// and up the piece text.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "address/ap_fixup.h"
#include "address/ap_internal.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::address {
namespace {

constexpr size_t kPieceLimit = 8187;  // a longer piece is processed at once

enum class angle { unseen, inside, pastone };

// Runaway bits seen inside a quoted string.
enum : int32_t { run_lt = 1, run_gt = 2, run_at = 4, run_dot = 8, run_all = 15 };

struct scan_state {
    ap_local_fixup_routine fixup;
    int32_t defaults;
    repair_hosts hosts;
    std::string intbuf;
    bigvstringl *intcom = nullptr;
    piece_marks marks;
    int32_t intplace = 0;  // >0 comment depth, -1 quoted string, -2 domain literal
    bool intslash = false;
    angle intangle = angle::unseen;
    bool lastlwsp = false;
    bool lastperiod = false;
    size_t quoteloc = 0;  // 1-based position of the opening quote
    int32_t runawayquote = 0;
    int32_t closes_later = -1;  // quote_closes_later for the current quoted string, -1 not yet asked
    bool groups = true;  // a name and ":" may open a group
    // Where the scan is: the text being read, the position of the
    // character in hand, and the chain nodes still to come.
    const bigvstring *text = nullptr;
    int32_t at = 0;
    const bigvstringl *rest = nullptr;
    ap_address_list *result = nullptr;
    ap_address_list *resultlast = nullptr;
};

ap_address_list *rescan(scan_state &s, const bigvstring *text, const bigvstringl *chain);

void append_list(scan_state &s, ap_address_list *list) {
    if (list == nullptr) return;
    if (s.result == nullptr)
        s.result = list;
    else
        s.resultlast->next = list;
    while (list->next != nullptr) list = list->next;
    s.resultlast = list;
}

void comment_char(scan_state &s, char c) {
    if (s.intcom != nullptr) bigcatchar(&s.intcom->val, c);
}

void to_big(bigvstring *b, const std::string &t) {
    biginitstring(b, t.data(), static_cast<int32_t>(std::min<size_t>(t.size(), BIGVSTRING_CAPACITY)));
}

int32_t length_of(const bigvstring &b) { return std::clamp<int32_t>(b.length, 0, BIGVSTRING_CAPACITY); }

std::string from_big(const bigvstring &b) { return std::string(b.body, static_cast<size_t>(length_of(b))); }

// Repairs the piece or the callback's text; the text is emptied either way.
ap_address_list *repair_big(scan_state &s, const bigvstring &text, const bigvstringl *chain) {
    return repair_text(from_big(text), chain, s.marks, s.hosts);
}

ap_address_list *parse_string(const std::string &t, const bigvstringl *chain) {
    bigvstring b;
    to_big(&b, t);
    return ap_parse(&b, chain);
}

// Position of the n-th ":" of a piece outside quotes and domain literals
// (the comments are gone by now), npos when there is none.
size_t nth_colon(const std::string &t, int32_t n) {
    char in = 0;  // '"' or ']' while inside one
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '\\') {
            ++i;
        } else if (in != 0) {
            if (c == in) in = 0;
        } else if (c == '"') {
            in = '"';
        } else if (c == '[') {
            in = ']';
        } else if (c == ':' && --n == 0) {
            return i;
        }
    }
    return std::string::npos;
}

// Scans text, the piece's comments after it, again as a list of its own
// in which no group is opened.
ap_address_list *rescan_flat(const scan_state &s, const std::string &text) {
    scan_state m;
    m.fixup = ap_null_fixup;
    m.defaults = s.defaults;
    m.hosts = s.hosts;
    m.groups = false;
    bigvstring b;
    to_big(&b, text);
    return rescan(m, &b, s.intcom);
}

// A piece that opened a group holds the whole group up to its ";", so
// that no member is cut off with the name glued to it (a piece cut short
// of its ";", at the length limit or a runaway quote, ends without it).
// It is tried as it stands, then with the ";" it lacks.  When neither
// parses, the members of a group closed by ";" or of more than one member
// are scanned again as a list and come out as addresses; a lone
// "name:text" is scanned again whole, as though no group had opened.
ap_address_list *repair_group(scan_state &s, const bigvstring &piece) {
    const std::string text = from_big(piece);
    if (text.empty()) return nullptr;
    const bool closed = text.back() == ';';
    ap_address_list *list = parse_string(text, s.intcom);
    if (list == nullptr && !closed) list = parse_string(text + ';', s.intcom);
    if (list != nullptr) return list;
    const size_t colon = nth_colon(text, s.marks.group);
    if (colon == std::string::npos || (!closed && s.marks.members == 0)) return rescan_flat(s, text);
    return rescan_flat(s, text.substr(colon + 1, text.size() - colon - 1 - (closed ? 1 : 0)));
}

ap_address_list *repair_piece(scan_state &s, const bigvstring &piece) {
    return s.marks.group != 0 ? repair_group(s, piece) : repair_big(s, piece, s.intcom);
}

void give_back(ap_address_list **list, bigvstringl **chain) {
    ap_dispose_address_list(*list);
    *list = nullptr;
    dispose_bigvstringl_list(chain);
}

// Calls the callback for the piece until it says the piece is done.
void run_fixup(scan_state &s) {
    void *context = nullptr;
    bigvstring piece, text;
    to_big(&piece, s.intbuf);
    for (;;) {
        ap_address_list *list = nullptr;
        bigvstringl *chain = nullptr;
        text.length = 0;
        text.body[0] = '\0';
        const int32_t r = s.fixup(&context, s.defaults, &list, &text, &chain, &piece, &s.intcom);
        bool again = false;
        if (r == 0) {
            if (ap_debug >= 2) ap_debug_line("    Process original using heuristics.\n");
            append_list(s, repair_piece(s, piece));
            piece.length = 0;
        } else if (r == 1 || r == 2) {
            if (ap_debug >= 2)
                ap_debug_line(r == 1 ? "    Process modified using heuristics.\n"
                                     : "    Process modified using heuristics, looping.\n");
            append_list(s, repair_big(s, text, chain));
            piece.length = 0;
            again = r == 2;
        } else if (r == 3 || r == 4) {
            if (ap_debug >= 2 && (list != nullptr || r == 4))
                ap_debug_line(r == 3 ? "    Add pre-parsed results to result list.\n"
                                     : "    Add pre-parsed results to result list, loop.\n");
            if (list != nullptr) piece.length = 0;
            append_list(s, list);
            list = nullptr;
            again = r == 4;
        }
        give_back(&list, &chain);
        if (!again) break;
    }
    s.intbuf = from_big(piece);
}

void process_piece(scan_state &s) {
    if (ap_debug >= 2) ap_debug_line("  process_local called.\n");
    if (s.intcom != nullptr) {
        comment_char(s, ')');
        bigcompress_blanks(&s.intcom->val, &s.intcom->val);
    }
    bigvstring piece;
    to_big(&piece, s.intbuf);
    bigcompress_blanks(&piece, &piece);
    s.intbuf = from_big(piece);
    if (ap_debug >= 3)
        ap_debug_line("    Processing: %.*s\n", static_cast<int>(s.intbuf.size()), s.intbuf.data());
    run_fixup(s);
    s.marks = piece_marks{};
    s.intangle = angle::unseen;  // the next piece starts outside brackets
    dispose_bigvstringl_list(&s.intcom);
    if (ap_debug >= 2) ap_debug_line("  process_local returning.\n");
}

void append(scan_state &s, char c) {
    s.intbuf += c;
    if (s.intbuf.size() > kPieceLimit) {
        process_piece(s);
    }
}

void in_comment(scan_state &s, char c) {
    if (s.intslash) {
        s.intslash = false;
        comment_char(s, c);
        return;
    }
    if (c == '(') ++s.intplace;
    if (c == ')' && --s.intplace == 0) return;
    if (c == '\\') s.intslash = true;
    comment_char(s, c);
}

// Reads the text and its chain on from the character in hand, without
// moving the scan.
struct ahead {
    const bigvstring *t;
    const bigvstringl *next;
    int32_t i;
    explicit ahead(const scan_state &s) : t(s.text), next(s.rest), i(s.at) {}
    // The next character; false at the end of the text.
    bool get(char &c) {
        while (t != nullptr) {
            if (++i < length_of(*t)) {
                c = t->body[i];
                return true;
            }
            t = next == nullptr ? nullptr : &next->val;
            next = next == nullptr ? nullptr : next->link;
            i = -1;
        }
        return false;
    }
};

// Whether the quoted string being read closes further on, before the "<"
// or "@" that shows it was a phrase or a local part: then the "<", ">",
// "@" and "." inside it are its own text, not a sign of a runaway quote.
bool quote_closes_later(const scan_state &s) {
    ahead a(s);
    bool escaped = false, closed = false;
    for (char c; a.get(c);) {
        if (closed) {
            if (c != ' ' && c != '\t') return c == '<' || c == '@';
        } else if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            closed = true;
        }
    }
    return false;
}

// Whether the ":" in hand opens a group: a ";" further on closes it,
// outside quotes, comments, angle brackets and domain literals, within
// the piece (before a comma inside brackets after an "@" that begins no
// route hop, or the piece limit, cut it) and before any other ":" there
// that is not half of a DECnet "::" (that one would open a group of its
// own).  A ":" that a second one follows at once is a DECnet node's and
// opens none.  Without such a ";" the name and ":" are text of the
// address ("node:user@gw" is a gateway's local part).  The limits keep
// the look ahead of every ":" short, so the scan stays linear.
bool group_closes_later(const scan_state &s) {
    ahead a(s);
    size_t text = s.intbuf.size(), comment = 0;  // characters the piece and its comments would hold
    int32_t depth = 0;                            // comment nesting
    char in = 0;        // '"' or ']' inside a quoted string or domain literal
    bool angle = false, atsign = false, route = false;
    char before = ':';  // the last character that is not blank outside comments
    int32_t colon = 1;  // a ":" was just read: 1 the one in hand, 2 a later one
    for (char c; a.get(c);) {
        if (depth > 0 ? ++comment > BIGVSTRING_CAPACITY : ++text > kPieceLimit) return false;
        const int32_t after = colon;
        colon = 0;
        if (after != 0 && c == ':') {
            if (after == 1) return false;
            continue;  // "::" of a DECnet member
        }
        if (after == 2) return false;
        if (c == '\\') {
            a.get(c);
        } else if (depth > 0) {
            if (c == '(') ++depth;
            if (c == ')') --depth;
            continue;
        } else if (in != 0) {
            if (c == in) in = 0;
        } else if (c == '(') {
            depth = 1;
            continue;
        } else if (c == '"') {
            in = '"';
        } else if (c == '[') {
            in = ']';
        } else if (c == '@') {
            atsign = true;
            if (angle) route = before == '<' || (route && before == ',');
        } else if (angle) {
            if (c == '>' || c == ':') route = false;
            if (c == '>') angle = false;
            if (c == ',' && atsign && !route) return false;
        } else if (c == '<') {
            angle = true;
        } else if (c == ':') {
            colon = 2;
        } else if (c == ';') {
            return true;
        }
        if (c != ' ' && c != '\t') before = c;
    }
    return false;
}

void in_quote(scan_state &s, char c) {
    if (c == '"') s.intplace = 0;
    if (c == '\\') s.intslash = true;
    if (c == '%') s.marks.percent = true;
    if (c == '!') s.marks.bang = true;
    if (c == '<') s.runawayquote |= run_lt;
    if (c == '>') s.runawayquote |= run_gt;
    if (c == '@') s.runawayquote |= run_at;
    if (c == '.' && (s.runawayquote & run_at)) s.runawayquote |= run_dot;
    if (c == ',' && s.runawayquote == run_all && s.closes_later < 0) s.closes_later = quote_closes_later(s);
    if (c == ',' && s.runawayquote == run_all && s.closes_later == 0) {
        if (s.quoteloc >= 1 && s.quoteloc <= kPieceLimit && s.quoteloc <= s.intbuf.size())
            s.intbuf[s.quoteloc - 1] = ' ';
        process_piece(s);
        s.intplace = 0;
        return;
    }
    append(s, c);
}

void in_literal(scan_state &s, char c) {
    if (c == '\\') s.intslash = true;
    if (c == ']') s.intplace = 0;
    append(s, c);
}

void open_comment(scan_state &s) {
    s.intplace = 1;
    if (s.intcom == nullptr) {
        new_bigvstringl_cache(&s.intcom);
        if (s.intcom == nullptr) return;
        s.intcom->link = s.intcom->prev = nullptr;
        s.intcom->index = nullptr;
        biginitstrings(&s.intcom->val, "(");
    } else {
        comment_char(s, ' ');
    }
}

// Between a group's name and its ";" the members stay in its piece.
bool in_group(const piece_marks &m) { return m.group != 0 && !m.closed; }

// A quote or "<" starts a new address after a ">" or a group's ";".
bool after_address(const scan_state &s) {
    return s.marks.closed || (!in_group(s.marks) && s.intangle == angle::pastone);
}

// A letter or digit does too, and so after "local@host " (a route's hops
// not counted).
bool starts_address(const scan_state &s) {
    return after_address(s) ||
           (!in_group(s.marks) && s.lastlwsp && s.marks.atsign - s.marks.hops == 1 && !s.lastperiod);
}

char last_nonblank(const std::string &t) {
    const size_t i = t.find_last_not_of(" \t");
    return i == std::string::npos ? '\0' : t[i];
}

// ":" counts; the first after a name with no "@" or "<" before it opens a
// group when a ";" closes that group further on; inside angle brackets it
// ends a source route.
void colon(scan_state &s) {
    piece_marks &m = s.marks;
    ++m.colon;
    if (m.decnet1) {
        m.decnet2 = true;
    } else if (s.intangle == angle::inside) {
        m.route = false;
    } else if (s.groups && m.group == 0 && m.atsign == 0 && m.bracket == 0 && !s.intbuf.empty() &&
               group_closes_later(s)) {
        m.group = m.colon;
    }
}

void outside(scan_state &s, char c) {
    piece_marks &m = s.marks;
    switch (c) {
    case '"':
        if (after_address(s)) process_piece(s);
        s.runawayquote = 0;
        s.closes_later = -1;
        s.quoteloc = s.intbuf.size() + 1;
        m.quote = true;
        s.intplace = -1;
        break;
    case '(': open_comment(s); return;
    case '[': s.intplace = -2; break;
    case '<':
        if (after_address(s)) process_piece(s);
        s.intangle = angle::inside;
        m.route = false;
        if (m.bracket == 0) m.bracket = static_cast<int32_t>(s.intbuf.size()) + 1;
        break;
    case '>':
        s.intangle = angle::pastone;
        m.route = false;
        break;
    case '@':
        ++m.atsign;
        // "<@" starts a source route, and so does "," within one.
        if (s.intangle == angle::inside) {
            const char before = last_nonblank(s.intbuf);
            m.route = before == '<' || (m.route && before == ',');
            if (m.route) ++m.hops;
        }
        break;
    case ',':
        // Inside angle brackets a comma before any "@" or between the hops
        // of a route belongs to the address; between group members it
        // stays in the group's piece.
        if (s.intangle == angle::inside && (m.atsign == 0 || m.route)) break;
        if (in_group(m) && s.intangle != angle::inside) {
            s.intangle = angle::unseen;
            ++m.members;
            break;
        }
        process_piece(s);
        return;
    case ':': colon(s); break;
    case ';':
        if (in_group(m) && s.intangle != angle::inside) m.closed = true;
        break;
    case '\\': s.intslash = true; break;
    case '%': m.percent = true; break;
    case '!': m.bang = true; break;
    case ' ':
    case '\t':
        if (s.intbuf.empty()) return;
        break;
    default:
        if (std::isalnum(static_cast<unsigned char>(c)) && starts_address(s)) process_piece(s);
        break;
    }
    append(s, c);
}

void scan_char(scan_state &s, char c) {
    if (s.intplace >= 1) {
        in_comment(s, c);
    } else if (s.intslash) {
        s.intslash = false;
        append(s, c);
    } else if (s.intplace == -1) {
        in_quote(s, c);
    } else if (s.intplace == -2) {
        in_literal(s, c);
    } else {
        outside(s, c);
    }
    const bool lwsp = c == ' ' || c == '\t';
    s.marks.decnet1 = c == ':';
    s.lastlwsp = lwsp;
    if (!lwsp) s.lastperiod = c == '.';
}

void scan_text(scan_state &s, const bigvstring &text, const bigvstringl *rest) {
    s.text = &text;
    s.rest = rest;
    const int32_t n = length_of(text);
    for (s.at = 0; s.at < n; ++s.at) scan_char(s, text.body[s.at]);
}

ap_address_list *rescan(scan_state &s, const bigvstring *text, const bigvstringl *chain) {
    scan_text(s, *text, chain);
    for (const bigvstringl *p = chain; p != nullptr; p = p->link) scan_text(s, p->val, p->link);
    if (!s.intbuf.empty()) {
        for (; s.intplace > 1; --s.intplace) comment_char(s, ')');
        process_piece(s);
    }
    dispose_bigvstringl_list(&s.intcom);
    return s.result;
}

ap_address_list *in_brackets(const bigvstring *text) {
    bigvstring b;
    biginitstrings(&b, "<");
    bigcatvstring(&b, text);
    bigcatchar(&b, '>');
    return ap_parse(&b, nullptr);
}

std::string_view view_of(const vstring *v) {
    if (v == nullptr) return {};
    return std::string_view(v->body, static_cast<size_t>(std::clamp<int32_t>(v->length, 0, VSTRING_CAPACITY)));
}

ap_address_list *fixup_parse(const bigvstring *text, const bigvstringl *chain, int32_t defaults,
                             const vstring *hostlocal, const vstring *hostremote, ap_local_fixup_routine fixup) {
    ap_address_list *list = ap_parse(text, chain);
    if (list != nullptr) return list;
    if (chain == nullptr && text->length <= 8189) {
        if (ap_debug >= 2) ap_debug_line("  Failed. Add angle brackets and retry.\n");
        if ((list = in_brackets(text)) != nullptr) return list;
    }
    if (ap_debug >= 2) ap_debug_line("  Still doesn't work. Perform full scan/rebuild.\n");
    scan_state s;
    s.fixup = fixup != nullptr ? fixup : ap_null_fixup;
    s.defaults = defaults;
    s.hosts = {view_of(hostlocal), view_of(hostremote)};
    return rescan(s, text, chain);
}

}  // namespace
}  // namespace vorl::address

using namespace vorl::address;

int32_t ap_null_fixup(void **, int32_t, ap_address_list **, bigvstring *, bigvstringl **, bigvstring *,
                      bigvstringl **) {
    return 0;
}

ap_address_list *ap_fixup_parse(const bigvstring *text, const bigvstringl *chain, int32_t local_fixup_defaults,
                                const vstring *localhostlocal, const vstring *localhostremote,
                                ap_local_fixup_routine local_fixup) {
    if (ap_debug >= 1) ap_debug_line("ap_fixup_parse: Parsing with possible fixup.\n");
    bigvstring empty;
    empty.length = 0;
    empty.body[0] = '\0';
    if (text == nullptr) text = &empty;
    if (ap_debug >= 2)
        ap_debug_line("  Address: \"%.*s\" 0x%.8lx\n", std::clamp<int32_t>(text->length, 0, BIGVSTRING_CAPACITY),
                      text->body, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(chain)));
    ap_address_list *list =
        fixup_parse(text, chain, local_fixup_defaults, localhostlocal, localhostremote, local_fixup);
    if (ap_debug >= 1) ap_debug_line("ap_fixup_parse: Returning.\n");
    return list;
}
