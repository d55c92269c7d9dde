// ap_parse.cc - the address-list parser: the LR driver over the generated
// tables, the semantic actions that build the tree, the compaction of a
// full stack, and the parser's debug level.
//
// Interface (vorl/address/parse.h): ap_parse, ap_debug, ap_debug_control;
// ap_debug_line (ap_internal.h) for the pool's lines too.
//
// The tables (ap_parse_tables.h) are written by tools/address_lr_tables.py
// from the grammar listed there and spread out at compile time into one
// row per state.  A parse keeps its stack of at most 1000 frames in one
// array on the caller's stack (24 KB; no allocation per frame or per
// parse), and builds every frame where it lies: a shift in the next free
// frame, a reduction in the first frame of its right side.  Token texts
// are copied into the parse's storage chain (once, from where the lexer
// found them) when they are shifted, and the chain moves into the first
// element of the result.  Lists are right-recursive, so every finished
// address of a long list stays on the stack: a full stack hands the
// addresses of all (address, comma) pairs but the last to an overflow list
// and moves the rest down, which leaves the automaton's states valid since
// each such pair leaves it in the same state.  A stack that cannot be
// compacted (a long domain, route or member list) fails the parse.  A
// local part keeps its last word in its frame, so appending a word costs
// no walk.  Nodes come through ap_take_node, straight from the heap while
// the pool is off.
//
// Failure of any kind returns null and gives back every node, the
// overflow list and the storage chain.
//
// Diagnostics: at ap_debug 1 and up "ap_parse: Parsing address." and
// "ap_parse: Returning."; at 2 and up also the text and the continuation's
// address.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "address/ap_internal.h"
#include "address/ap_lex.h"
#include "address/ap_parse_tables.h"
#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/util/strings.h"

int32_t ap_debug = 0;

void ap_debug_control(int32_t level) { ap_debug = level; }

namespace vorl::address {

void ap_debug_line(const char *format, ...) {
    FILE *stream = os_output_file();
    if (stream == nullptr) return;
    lock_debug_mutex();
    os_write_datetime(stream, FALSE);
    va_list ap;
    va_start(ap, format);
    vfprintf(stream, format, ap);
    va_end(ap);
    unlock_debug_mutex();
}

namespace {

constexpr int32_t kStackFrames = 1000;
// Pairs at positions above this stay where they are (1-based).
constexpr int32_t kHighestPair = 979;

enum symbol_kind : int8_t {
    sym_start = -1,
    sym_address_list = -2,
    sym_address = -3,
    sym_mailbox = -4,
    sym_group = -5,
    sym_phrase = -6,
    sym_mailbox_list = -7,
    sym_addr_spec = -8,
    sym_route_addr = -9,
    sym_route = -10,
    sym_at_domain = -11,
    sym_domain = -12,
    sym_local_part = -13,
    sym_word = -14,
    sym_subdomain = -15,
};

// 24 bytes, so that the whole stack of a parse fits in 24 KB.
struct stackframe {
    int16_t state;
    int8_t symbol;       // a token kind, or a symbol_kind
    uint8_t stk_quoted;  // with stk_seg: the text was a quoted string
    uint8_t stk_domlit;  // with stk_seg: the text is a domain literal
    union {
        segstring stk_seg;
        struct {
            ap_local *stk_local;
            ap_local *stk_local_last;
        };
        ap_domain *stk_domain;
        ap_route_list *stk_route_list;
        ap_addr_spec *stk_addr_spec;
        ap_route_addr *stk_route_addr;
        ap_mailbox *stk_mailbox;
        ap_mailbox_list *stk_mailbox_list;
        ap_group *stk_group;
        ap_address *stk_address;
        ap_address_list *stk_address_list;
    };
};

static_assert(sizeof(stackframe) == 24, "frames stay small");

struct parse_state {
    ap_lexer lx;
    stackframe *stack;  // kStackFrames of them
    int32_t top;        // frames in use
    vstringl *storage_list;
    ap_address_list *overflow_first;
    ap_address_list *overflow_last;
};

// Gives back the node a frame holds (texts and tokens hold none).
void dispose_frame(stackframe &f) {
    switch (f.symbol) {
        case sym_address_list: ap_dispose_address_list(f.stk_address_list); break;
        case sym_address: ap_dispose_address(f.stk_address); break;
        case sym_mailbox: ap_dispose_mailbox(f.stk_mailbox); break;
        case sym_group: ap_dispose_group(f.stk_group); break;
        case sym_mailbox_list: ap_dispose_mailbox_list(f.stk_mailbox_list); break;
        case sym_addr_spec: ap_dispose_addr_spec(f.stk_addr_spec); break;
        case sym_route_addr: ap_dispose_route_addr(f.stk_route_addr); break;
        case sym_route: ap_dispose_route_list(f.stk_route_list); break;
        case sym_at_domain:
        case sym_domain: ap_dispose_domain(f.stk_domain); break;
        case sym_local_part: ap_dispose_local(f.stk_local); break;
        default: break;
    }
    f.symbol = tk_end;
}

// The tables spread out to one row per state number, for lookups without
// a scan; 0 (neither a state nor a production) marks no entry.
constexpr int kTerminals = 10;
constexpr int kNonterminals = 15;

struct dense_tables {
    int16_t action[ap_states_in_use + 1][kTerminals];
    int16_t go[ap_states_in_use + 1][kNonterminals];
};

constexpr dense_tables spread() {
    dense_tables d{};
    for (int32_t s = 0; s < ap_states_in_use; ++s) {
        for (int32_t k = 0; k < ap_actionlist[s].size; ++k) {
            const ap_parse_entry &e = ap_parsetable[ap_actionlist[s].startposition - 1 + k];
            d.action[s + 1][e.symbol] = e.svalue;
        }
        for (int32_t k = 0; k < ap_gotolist[s].size; ++k) {
            const ap_parse_entry &e = ap_parsetable[ap_gotolist[s].startposition - 1 + k];
            d.go[s + 1][-e.symbol - 1] = e.svalue;
        }
    }
    return d;
}

constexpr dense_tables kTables = spread();

// The action for a token kind in a state: a state to shift to, minus a
// production to reduce by, or 0 for none.
int32_t action_of(int32_t state, int32_t kind) { return kTables.action[state][kind]; }

// The state to enter after a nonterminal, 0 for none.
int32_t goto_of(int32_t state, int32_t symbol) { return kTables.go[state][-symbol - 1]; }

bool is_frame(const stackframe &f, int32_t state, int32_t symbol) {
    return f.state == state && f.symbol == symbol;
}

// Moves the addresses of every (address, comma) pair but the last of the
// run above the start frame to the overflow list; false when the bottom of
// the stack is not such a run of two pairs or more, or no list cell could
// be had.
bool compact(parse_state &ps) {
    stackframe *s = ps.stack;
    auto pair_at = [&](int32_t i) {
        return is_frame(s[i], ap_state_list_address, sym_address) &&
               is_frame(s[i + 1], ap_state_list_comma, tk_comma);
    };
    if (ps.top < 5 || !is_frame(s[0], ap_state_start, 0) || !pair_at(1) || !pair_at(3)) return false;
    int32_t last = 3;
    while (last + 2 <= kHighestPair - 1 && last + 3 < ps.top && pair_at(last + 2)) last += 2;
    for (int32_t i = 1; i < last; i += 2) {
        ap_address_list *cell = ap_take_node(ap_new_address_list_cache);
        if (cell == nullptr) return false;  // the frames not yet moved keep their addresses
        cell->next = nullptr;
        cell->elem = s[i].stk_address;
        cell->storage = nullptr;
        s[i].symbol = tk_end;
        if (ps.overflow_last == nullptr)
            ps.overflow_first = cell;
        else
            ps.overflow_last->next = cell;
        ps.overflow_last = cell;
    }
    memmove(&s[1], &s[last], static_cast<size_t>(ps.top - last) * sizeof *s);
    ps.top -= last - 1;
    return true;
}

template <class T>
T *take() {
    if constexpr (std::is_same_v<T, ap_address_list>) return ap_take_node(ap_new_address_list_cache);
    else if constexpr (std::is_same_v<T, ap_address>) return ap_take_node(ap_new_address_cache);
    else if constexpr (std::is_same_v<T, ap_group>) return ap_take_node(ap_new_group_cache);
    else if constexpr (std::is_same_v<T, ap_mailbox_list>) return ap_take_node(ap_new_mailbox_list_cache);
    else if constexpr (std::is_same_v<T, ap_mailbox>) return ap_take_node(ap_new_mailbox_cache);
    else if constexpr (std::is_same_v<T, ap_route_addr>) return ap_take_node(ap_new_route_addr_cache);
    else if constexpr (std::is_same_v<T, ap_route_list>) return ap_take_node(ap_new_route_list_cache);
    else if constexpr (std::is_same_v<T, ap_addr_spec>) return ap_take_node(ap_new_addr_spec_cache);
    else if constexpr (std::is_same_v<T, ap_local>) return ap_take_node(ap_new_local_cache);
    else return ap_take_node(ap_new_domain_cache);
}

// n bytes of text into the storage chain as copysegstring packs them: at
// the end of the head node, or in a fresh node pushed in front when the
// head has no room; the empty segment for no text or no node.
void store_text(vstringl **storage, const char *text, int32_t n, segstring &seg) {
    vstringl *head = *storage;
    if (n > 0 && (head == nullptr || std::clamp<int32_t>(head->val.length, 0, VSTRING_CAPACITY) + n >
                                         VSTRING_CAPACITY)) {
        head = nullptr;
        new_vstringl_cache(&head);
        if (head != nullptr) {
            head->link = *storage;
            head->prev = nullptr;
            head->index = nullptr;
            head->val.length = 0;
            *storage = head;
        }
    }
    if (n <= 0 || head == nullptr) {
        seg = segstring{nullptr, 0, 0};
        return;
    }
    const int32_t base = std::clamp<int32_t>(head->val.length, 0, VSTRING_CAPACITY);
    seg = segstring{head, base, n};
    vorl::move_bytes(head->val.body + base, text, static_cast<size_t>(n));
    head->val.length = base + n;
}

// The semantic actions write the new frame's value into out, which is
// the first frame of the right side; each reads what it needs of the right
// side before it writes, and fails (false) before it writes anything.

bool list_cell(stackframe &out, ap_address *elem, ap_address_list *next) {
    ap_address_list *l = take<ap_address_list>();
    if (l == nullptr) return false;
    *l = {next, elem, nullptr};
    out.stk_address_list = l;
    return true;
}

bool address(parse_state &ps, stackframe &out, ap_addr_kind kind, void *node) {
    ap_address *a = take<ap_address>();
    if (a == nullptr) return false;
    store_text(&ps.storage_list, ps.lx.comment.body, ps.lx.comment.length, a->comment);
    ps.lx.comment.length = 0;
    a->kind = kind;
    if (kind == ap_mailbox_kind)
        a->un.mbx = static_cast<ap_mailbox *>(node);
    else
        a->un.grp = static_cast<ap_group *>(node);
    out.stk_address = a;
    return true;
}

// A new node holding value, stored in slot; false when none can be had.
template <class T>
bool build(T *&slot, const T &value) {
    T *n = take<T>();
    if (n == nullptr) return false;
    *n = value;
    slot = n;
    return true;
}

bool simple_mailbox(stackframe &out, ap_addr_spec *spec) {
    ap_mailbox *m = take<ap_mailbox>();
    if (m == nullptr) return false;
    m->kind = ap_simple_kind;
    m->un.addr = spec;
    out.stk_mailbox = m;
    return true;
}

bool full_mailbox(stackframe &out, segstring name, ap_route_addr *route_addr) {
    ap_mailbox *m = take<ap_mailbox>();
    if (m == nullptr) return false;
    m->kind = ap_full_kind;
    m->un.name = name;
    m->un.fulladdr = route_addr;
    out.stk_mailbox = m;
    return true;
}

// A local word after last (null for the first); out keeps head and last.
bool local_word(stackframe &out, ap_local *head, ap_local *last, segstring word, bool quoted) {
    ap_local *l = take<ap_local>();
    if (l == nullptr) return false;
    *l = {nullptr, word, quoted};
    if (last != nullptr) last->next = l;
    out.stk_local = head != nullptr ? head : l;
    out.stk_local_last = l;
    return true;
}

bool label(stackframe &out, segstring sub, bool domlit, ap_domain *next) {
    ap_domain *d = take<ap_domain>();
    if (d == nullptr) return false;
    *d = {next, sub, domlit};
    out.stk_domain = d;
    return true;
}

// out keeps the text of its frame (the right side's only one).
void text(stackframe &out, bool quoted) { out.stk_quoted = quoted; }

// The next word joins the phrase after one blank; its own text is given
// back first, so the phrase usually grows in place.  When the word lies
// right behind the phrase at the end of the head node the blank is put
// between them where they are, which leaves the node as that does.
void join_phrase(parse_state &ps, stackframe &phrase, stackframe &word) {
    segstring &p = phrase.stk_seg;
    const segstring w = word.stk_seg;
    vstringl *node = p.link;
    if (node != nullptr && p.length > 0 && node == w.link && w.length > 0 && p.base + p.length == w.base &&
        w.base + w.length == node->val.length && node->val.length < VSTRING_CAPACITY &&
        p.length + 1 + w.length <= VSTRING_CAPACITY) {
        char *at = node->val.body + w.base;
        memmove(at + 1, at, static_cast<size_t>(w.length));
        *at = ' ';
        node->val.length += 1;
        p.length += 1 + w.length;
    } else {
        vstring suffix;
        suffix.length = 1;
        suffix.body[0] = ' ';
        segcatstring(&suffix, &word.stk_seg);
        delsegstring(&word.stk_seg);
        catsegstring(&p, &ps.storage_list, &suffix);
    }
    phrase.stk_quoted = phrase.stk_quoted || word.stk_quoted;
}

// The semantic action of production p over its right side r[0..], whose
// first frame takes the value; false fails the parse.
bool reduce(parse_state &ps, int32_t p, stackframe *r) {
    stackframe &out = r[0];
    switch (p) {
        case 1: return true;  // the address_list stays
        case 2: return list_cell(out, r[0].stk_address, nullptr);
        case 3: return list_cell(out, r[0].stk_address, r[2].stk_address_list);
        case 4: return address(ps, out, ap_mailbox_kind, r[0].stk_mailbox);
        case 5: return address(ps, out, ap_group_kind, r[0].stk_group);
        case 6: return build(out.stk_group, ap_group{r[0].stk_seg, r[2].stk_mailbox_list});
        case 7: return build(out.stk_group, ap_group{r[0].stk_seg, nullptr});
        case 8: return build(out.stk_mailbox_list, ap_mailbox_list{nullptr, r[0].stk_mailbox});
        case 9: return build(out.stk_mailbox_list, ap_mailbox_list{r[2].stk_mailbox_list, r[0].stk_mailbox});
        case 10: return simple_mailbox(out, r[0].stk_addr_spec);
        case 11: return full_mailbox(out, segstring{nullptr, 0, 0}, r[0].stk_route_addr);
        case 12: return full_mailbox(out, r[0].stk_seg, r[1].stk_route_addr);
        case 13: return build(out.stk_route_addr, ap_route_addr{nullptr, r[1].stk_addr_spec});
        case 14: return build(out.stk_route_addr, ap_route_addr{r[1].stk_route_list, r[3].stk_addr_spec});
        case 15: return build(out.stk_route_list, ap_route_list{nullptr, r[0].stk_domain});
        case 16: return build(out.stk_route_list, ap_route_list{r[2].stk_route_list, r[0].stk_domain});
        case 17: out.stk_domain = r[1].stk_domain; return true;
        case 18: return build(out.stk_addr_spec, ap_addr_spec{r[0].stk_local, r[2].stk_domain});
        case 19: return local_word(out, nullptr, nullptr, r[0].stk_seg, r[0].stk_quoted);
        case 20: return local_word(out, r[0].stk_local, r[0].stk_local_last, r[2].stk_seg, r[2].stk_quoted);
        case 21: return label(out, r[0].stk_seg, r[0].stk_domlit, nullptr);
        case 22: return label(out, r[0].stk_seg, r[0].stk_domlit, r[2].stk_domain);
        case 23: text(out, false); return true;
        case 24: return true;  // the word's text and flag
        case 25: join_phrase(ps, r[0], r[1]); return true;
        case 26:
            if (r[0].stk_domlit) return false;  // a domain literal is no word
            text(out, false);
            return true;
        case 27: text(out, true); return true;
        default: return false;
    }
}

// Runs the automaton; the accepted list, or null (the stack may still
// hold nodes then).  Frames are built where they lie on the stack: a
// shift fills the next free frame, a reduction its right side's first.
// A reduction never grows the stack (no right side is empty), so only a
// shift can meet a full one.
ap_address_list *run(parse_state &ps, token &tok) {
    stackframe *s = ps.stack;
    s[0].state = ap_state_start;
    s[0].symbol = 0;
    ps.top = 1;
    for (;;) {
        if (!ap_next_token(ps.lx, tok)) return nullptr;
        int32_t action;
        while ((action = action_of(s[ps.top - 1].state, tok.kind)) < 0) {
            const int32_t p = -action;
            const ap_production_entry &prod = ap_productionlist[p - 1];
            const int32_t base = ps.top - prod.rhslength;
            if (!reduce(ps, p, &s[base])) return nullptr;
            if (p == 1) return s[base].stk_address_list;
            s[base].symbol = static_cast<int8_t>(prod.lhssymbol);
            ps.top = base + 1;
            const int32_t next = goto_of(s[base - 1].state, prod.lhssymbol);
            if (next == 0) return nullptr;  // the new frame's node goes with the stack
            s[base].state = static_cast<int16_t>(next);
        }
        if (action == 0) return nullptr;
        if (ps.top == kStackFrames && !compact(ps)) [[unlikely]]
            return nullptr;
        stackframe &f = s[ps.top++];
        f.state = static_cast<int16_t>(action);
        f.symbol = static_cast<int8_t>(tok.kind);
        if (tok.kind == tk_atom || tok.kind == tk_quoted) {
            store_text(&ps.storage_list, tok.at, tok.length, f.stk_seg);
            f.stk_quoted = tok.kind == tk_quoted;
            f.stk_domlit = tok.domlit != 0;
        }
    }
}

}  // namespace
}  // namespace vorl::address

using namespace vorl::address;

ap_address_list *ap_parse(const bigvstring *text, const bigvstringl *chain) {
    if (ap_debug >= 1) ap_debug_line("ap_parse: Parsing address.\n");
    if (ap_debug >= 2)
        ap_debug_line("  Address: \"%.*s\" 0x%.8lx\n",
                      text == nullptr ? 0 : std::clamp<int32_t>(text->length, 0, BIGVSTRING_CAPACITY),
                      text == nullptr ? "" : text->body,
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(chain)));
    parse_state ps;
    ap_lex_start(ps.lx, text, chain);
    ps.top = 0;
    ps.storage_list = nullptr;
    ps.overflow_first = ps.overflow_last = nullptr;
    stackframe stack[kStackFrames];
    ps.stack = stack;
    token tok;
    ap_address_list *result = run(ps, tok);
    if (result != nullptr) {
        if (ps.overflow_first != nullptr) {
            ps.overflow_last->next = result;
            result = ps.overflow_first;
        }
        result->storage = ps.storage_list;
        ps.storage_list = nullptr;
    } else {
        for (int32_t i = 0; i < ps.top; ++i) dispose_frame(ps.stack[i]);
        ap_dispose_address_list(ps.overflow_first);
        dispose_vstringl_list(&ps.storage_list);
    }
    if (ap_debug >= 1) ap_debug_line("ap_parse: Returning.\n");
    return result;
}
