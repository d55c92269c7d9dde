#!/usr/bin/env python3
"""address_lr_tables.py - writes the LR tables of the address-list grammar.

Builds the LR(1) automaton of the 27 productions below (canonical LR(1)
items, states of equal core merged, which is LALR(1)) and writes
src/address/ap_parse_tables.h: constexpr tables that the parser in
src/address/ap_parse.cc walks.

Usage: address_lr_tables.py [OUTPUT] [--extra "lhs = rhs ..."]...
OUTPUT defaults to src/address/ap_parse_tables.h beside this tool.  --extra
appends a production (used by the test to show that a conflict fails).

Exit status 0 when the tables were written; 1 with a message on standard
error when the grammar has a shift-reduce or reduce-reduce conflict, when
the three states that the stack compaction needs cannot be found or do not
behave as it assumes, or when the tables do not fit their fixed sizes (300
parse entries, 100 states, 30 productions).

Only the Python standard library is used.
"""

import os
import sys

# Terminals are the token kinds of the lexer.
TERMINALS = [
    ("EOI", 0), (",", 1), (":", 2), (";", 3), ("<", 4), (">", 5),
    ("@", 6), (".", 7), ("atom", 8), ("qstring", 9),
]
# Nonterminals carry negative numbers (the parse stack keeps them in a
# signed byte).
NONTERMINALS = [
    ("start", -1), ("address_list", -2), ("address", -3), ("mailbox", -4),
    ("group", -5), ("phrase", -6), ("mailbox_list", -7), ("addr_spec", -8),
    ("route_addr", -9), ("route", -10), ("at_domain", -11), ("domain", -12),
    ("local_part", -13), ("word", -14), ("subdomain", -15),
]
# Production p is line p; production 1 is reduced on end of input only and
# is the acceptance.
GRAMMAR = """
start = address_list
address_list = address
address_list = address , address_list
address = mailbox
address = group
group = phrase : mailbox_list ;
group = phrase : ;
mailbox_list = mailbox
mailbox_list = mailbox , mailbox_list
mailbox = addr_spec
mailbox = route_addr
mailbox = phrase route_addr
route_addr = < addr_spec >
route_addr = < route : addr_spec >
route = at_domain
route = at_domain , route
at_domain = @ domain
addr_spec = local_part @ domain
local_part = word
local_part = local_part . word
domain = subdomain
domain = subdomain . domain
subdomain = atom
phrase = word
phrase = phrase word
word = atom
word = qstring
"""

PARSE_ENTRIES = 300
STATES = 100
PRODUCTIONS = 30
NO_ENTRY = -99999


class GrammarError(Exception):
    pass


def read_grammar(extra):
    symbols = dict(TERMINALS)
    symbols.update(NONTERMINALS)
    productions = [None]  # 1-based
    for line in GRAMMAR.strip().splitlines() + list(extra):
        lhs, _, rhs = line.partition("=")
        names = [lhs.strip()] + rhs.split()
        for name in names:
            if name not in symbols:
                raise GrammarError("unknown symbol %r in %r" % (name, line))
        if symbols[names[0]] >= 0:
            raise GrammarError("terminal on the left: %r" % line)
        productions.append((symbols[names[0]], tuple(symbols[n] for n in names[1:])))
    return productions


def first_sets(productions):
    first = {n: set() for _, n in NONTERMINALS}
    changed = True
    while changed:
        changed = False
        for lhs, rhs in productions[1:]:
            if not rhs:
                raise GrammarError("empty productions are not supported")
            head = rhs[0]
            add = {head} if head >= 0 else first[head]
            if not add <= first[lhs]:
                first[lhs] |= add
                changed = True
    return first


class Automaton:
    """LR(1) items merged by core: state = {(production, dot): lookaheads}."""

    def __init__(self, productions):
        self.productions = productions
        self.first = first_sets(productions)
        self.by_lhs = {}
        for p, (lhs, _) in enumerate(productions[1:], 1):
            self.by_lhs.setdefault(lhs, []).append(p)
        self.cores = []        # state index -> frozenset of (p, dot)
        self.lookaheads = []   # state index -> {(p, dot): set}
        self.index = {}        # core -> state index
        self.gotos = []        # state index -> {symbol: state index}
        self.done = set()      # states processed at least once
        self.build()

    def closure(self, kernel):
        items = {k: set(v) for k, v in kernel.items()}
        work = list(items)
        while work:
            p, dot = work.pop()
            rhs = self.productions[p][1]
            if dot >= len(rhs) or rhs[dot] >= 0:
                continue
            if dot + 1 < len(rhs):
                nxt = rhs[dot + 1]
                follow = {nxt} if nxt >= 0 else self.first[nxt]
            else:
                follow = items[(p, dot)]
            for q in self.by_lhs[rhs[dot]]:
                have = items.setdefault((q, 0), set())
                if not follow <= have:
                    have |= follow
                    work.append((q, 0))
        return items

    def state_for(self, kernel):
        core = frozenset(kernel)
        if core not in self.index:
            self.index[core] = len(self.cores)
            self.cores.append(core)
            self.lookaheads.append({k: set() for k in kernel})
            self.gotos.append({})
        return self.index[core]

    def build(self):
        self.state_for({(1, 0): {0}})
        self.lookaheads[0][(1, 0)] = {0}
        pending = [0]
        queued = {0}
        order = [s for _, s in TERMINALS] + [s for _, s in NONTERMINALS]
        while pending:
            s = pending.pop(0)
            queued.discard(s)
            items = self.closure(self.lookaheads[s])
            moves = {}
            for (p, dot), la in items.items():
                rhs = self.productions[p][1]
                if dot < len(rhs):
                    moves.setdefault(rhs[dot], {})[(p, dot + 1)] = la
            for sym in order:
                if sym not in moves:
                    continue
                t = self.state_for(moves[sym])
                self.gotos[s][sym] = t
                grown = False
                for k, la in moves[sym].items():
                    if not la <= self.lookaheads[t][k]:
                        self.lookaheads[t][k] |= la
                        grown = True
                if (grown or t not in self.done) and t not in queued:
                    pending.append(t)
                    queued.add(t)
            self.done.add(s)

    def actions(self, s):
        """{terminal: value}: > 0 shift, < 0 reduce; raises on a conflict."""
        out = {}
        items = self.closure(self.lookaheads[s])
        for sym, t in self.gotos[s].items():
            if sym >= 0:
                out[sym] = t + 1
        for (p, dot), la in sorted(items.items()):
            if dot != len(self.productions[p][1]):
                continue
            for t in sorted(la):
                if t in out and out[t] != -p:
                    kind = "shift-reduce" if out[t] > 0 else "reduce-reduce"
                    raise GrammarError("%s conflict in state %d on %s (production %d)"
                                       % (kind, s + 1, name_of(t), p))
                out[t] = -p
        return out


def name_of(symbol):
    for name, value in TERMINALS + NONTERMINALS:
        if value == symbol:
            return name
    return str(symbol)


def compaction_states(auto):
    """The start state, the state after an address at list level and the
    state after the comma that follows it (1-based), checked to be a
    fixed point: an address after that comma leads back to the same state."""
    address, comma = -3, 1
    after_address = auto.gotos[0].get(address)
    if after_address is None or comma not in auto.gotos[after_address]:
        raise GrammarError("no state after an address and its comma at list level")
    after_comma = auto.gotos[after_address][comma]
    if auto.gotos[after_comma].get(address) != after_address:
        raise GrammarError("an address after the list comma leads to another state")
    return 1, after_address + 1, after_comma + 1


def tables(auto, productions):
    parse, actionlist, gotolist = [], [], []
    for s in range(len(auto.cores)):
        acts = sorted(auto.actions(s).items())
        gos = sorted((sym, t + 1) for sym, t in auto.gotos[s].items() if sym < 0)
        for entries, lst in ((acts, actionlist), (gos, gotolist)):
            lst.append((len(parse) + 1 if entries else 0, len(entries)))
            parse.extend(entries)
    if len(parse) > PARSE_ENTRIES or len(auto.cores) > STATES or len(productions) - 1 > PRODUCTIONS:
        raise GrammarError("tables too large: %d parse entries, %d states, %d productions"
                           % (len(parse), len(auto.cores), len(productions) - 1))
    return parse, actionlist, gotolist


def render(auto, productions, parse, actionlist, gotolist, special):
    out = []
    w = out.append
    w("// ap_parse_tables.h - the LR tables of the address-list grammar.")
    w("//")
    w("// Written by tools/address_lr_tables.py; do not edit, run the tool again.")
    w("//")
    w("// Layout: ap_parsetable holds every state's entries, {symbol, svalue}.  A")
    w("// state's action entries (symbol a token kind, 0 to 9) are sorted by token")
    w("// kind; svalue > 0 shifts to that state, < 0 reduces by production -svalue.")
    w("// Its goto entries (symbol a nonterminal, -15 to -1) are sorted by symbol")
    w("// value; svalue is the state to enter.  ap_actionlist and ap_gotolist give")
    w("// state n at index n - 1 as {startposition, size}: size entries from the")
    w("// 1-based position startposition (0 with size 0 for none).")
    w("// ap_productionlist gives production p at index p - 1 as {rhslength,")
    w("// lhssymbol}.  Slots beyond the states and productions in use are zero.  A")
    w("// symbol a state has no entry for reads as ap_no_entry, a syntax error.")
    w("//")
    w("// Grammar (production: left side = right side):")
    for p, (lhs, rhs) in enumerate(productions[1:], 1):
        w("//   %2d: %s = %s" % (p, name_of(lhs), " ".join(name_of(x) for x in rhs)))
    w("#ifndef VORL_SRC_ADDRESS_AP_PARSE_TABLES_H")
    w("#define VORL_SRC_ADDRESS_AP_PARSE_TABLES_H")
    w("")
    w("#include <cstdint>")
    w("")
    w("namespace vorl::address {")
    w("")
    w("struct ap_parse_entry {")
    w("    int16_t symbol;")
    w("    int16_t svalue;")
    w("};")
    w("")
    w("struct ap_list_entry {")
    w("    int16_t startposition;")
    w("    int16_t size;")
    w("};")
    w("")
    w("struct ap_production_entry {")
    w("    int16_t rhslength;")
    w("    int16_t lhssymbol;")
    w("};")
    w("")
    w("inline constexpr int32_t ap_no_entry = %d;" % NO_ENTRY)
    w("inline constexpr int32_t ap_parse_entries = %d;" % PARSE_ENTRIES)
    w("inline constexpr int32_t ap_states = %d;" % STATES)
    w("inline constexpr int32_t ap_productions = %d;" % PRODUCTIONS)
    w("inline constexpr int32_t ap_states_in_use = %d;" % len(auto.cores))
    w("inline constexpr int32_t ap_entries_in_use = %d;" % len(parse))
    w("")
    w("// The states the stack compaction looks for: the start state, the state")
    w("// after a complete address at list level, and the state after the comma")
    w("// that follows it (an address there leads back to ap_state_list_address).")
    w("inline constexpr int32_t ap_state_start = %d;" % special[0])
    w("inline constexpr int32_t ap_state_list_address = %d;" % special[1])
    w("inline constexpr int32_t ap_state_list_comma = %d;" % special[2])
    w("")
    w("inline constexpr ap_parse_entry ap_parsetable[ap_parse_entries] = {")
    for s in range(len(auto.cores)):
        a0, an = actionlist[s]
        g0, gn = gotolist[s]
        first = a0 if an else g0
        count = an + gn
        if count == 0:
            continue
        cells = ", ".join("{%d, %d}" % e for e in parse[first - 1:first - 1 + count])
        w("    %s,  // state %d" % (cells, s + 1))
    w("};")
    for name, lst in (("ap_actionlist", actionlist), ("ap_gotolist", gotolist)):
        w("")
        w("inline constexpr ap_list_entry %s[ap_states] = {" % name)
        for i in range(0, len(lst), 8):
            w("    " + " ".join("{%d, %d}," % e for e in lst[i:i + 8]))
        w("};")
    w("")
    w("inline constexpr ap_production_entry ap_productionlist[ap_productions] = {")
    for p, (lhs, rhs) in enumerate(productions[1:], 1):
        w("    {%d, %d},  // %d" % (len(rhs), lhs, p))
    w("};")
    w("")
    w("}  // namespace vorl::address")
    w("")
    w("#endif")
    return "\n".join(out) + "\n"


def main(argv):
    output = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "address",
                          "ap_parse_tables.h")
    extra = []
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--extra" and args:
            extra.append(args.pop(0))
        else:
            output = a
    try:
        productions = read_grammar(extra)
        auto = Automaton(productions)
        special = compaction_states(auto)
        parse, actionlist, gotolist = tables(auto, productions)
    except GrammarError as e:
        sys.stderr.write("address_lr_tables.py: %s\n" % e)
        return 1
    text = render(auto, productions, parse, actionlist, gotolist, special)
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    os.replace(tmp, output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
