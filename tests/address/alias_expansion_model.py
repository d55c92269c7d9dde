#!/usr/bin/python3
"""alias_expansion_model.py - a model of alias expansion, written apart from
the library, for aliases without keyword members.

Reads a JSON list of cases on standard input and prints, for every query of
every case, the addresses the expansion hands out (in order) and its result:

    Q <case index> <query index> <name>
    A <address>            (one line per address handed out)
    R <result>

A case describes one installation:
  magic, domains, max_levels, transfer   ALIAS_MAGIC, ALIAS_DOMAINS,
                                         MAX_ALIAS_LEVELS, the local
                                         channel's subaddresstransfer
  use_personal                           USE_PERSONAL_ALIASES (0 or 1)
  sub_char, mail_off, host               SUBADDRESS_CHAR, MAIL_OFF and the
                                         local channel's official host
  context                                a submission context exists
  allowed                                its mm_aliases_allowed
  budget                                 lookups one expansion may make
  file_unfound_top                       (optional) the top name found
                                         nowhere is handed out as well, as
                                         a router files it
  alias_file: [[name, [member, ...]]]    the alias file, in file order
  system, personal: {name: [item, ...]}  the two alias databases
  lists: {path: [line, ...]}             list files ("<path" members);
                                         locked: [path, ...] have a
                                         "-LOCKED" companion
  queries: [{"name": ..., "pcontext": bool}]

The rules: the sources by ALIAS_MAGIC's digits from the least significant
(1 personal database, only while the personal flag holds, which only its
own members inherit; 2 name table, finding nothing; 3 system database; 4
alias file), each under every name variant (the host forms, the wildcard
"*@host", the plain forms: the address, without "~", the "name-*" form, the
name alone); a variant that fails lets the next be tried, a source that
failed ends the search.  Keys: the personal database folds them to lower
case, the system database and the alias file take them as written.  A
member is the pattern with the subaddress put in (the whole address after a
wildcard match); MAIL_OFF members are passed over; a member equal to the
matched variant is expanded without that source; an address already being
expanded further up the path with the same sources allowed (any case), an
address with "%", "@", "!" or ":" under a context, and one at level
MAX_ALIAS_LEVELS are handed out; one found nowhere is handed out below the
top level; without a callback argument the top address itself never is.

With --stats it prints, after the blocks, "S <event> <count>" lines: how
often each rule of the expansion decided something over all the cases, so
a caller can tell that its cases reach every rule.

Only standard library modules are used.
"""

import json
import sys

# Lookup results.
FOUND, NOT_FOUND, LOCKED, NO_LIST, DATABASE = 1, 0, -1, -4, -10
BUDGET_SPENT = -13

# Source bits of aliases_allowed, by ALIAS_MAGIC digit.
BIT_OF_DIGIT = {1: 1, 2: 8, 3: 2, 4: 4}


class BudgetSpent(Exception):
    pass


STATS = {}


def note(event):
    STATS[event] = STATS.get(event, 0) + 1


def catsubaddress(pattern, subaddress, sub_char):
    """Appends the pattern with the subaddress put where a mark asks."""
    out = []
    seps = "+/=" + sub_char
    START, SEP, NORMAL, INSERT = range(4)
    state = START
    pending_sep = ""
    element = None

    def resolve():
        nonlocal state, pending_sep, element
        if state == SEP:
            out.append(pending_sep)
        elif state == INSERT:
            if subaddress:
                out.append(pending_sep)
                if element is None:
                    out.append(subaddress)
                else:
                    parts = subaddress.split(sub_char) if sub_char else [subaddress]
                    if element < len(parts):
                        out.append(parts[element])
        pending_sep = ""
        element = None

    for ch in pattern:
        if ch == "*":
            if state in (SEP, START):
                state = INSERT
                element = None
                continue
            if state == INSERT:
                out.append(pending_sep)
                out.append("*")
                pending_sep = ""
                element = None
                state = NORMAL
                continue
            out.append("*")
            state = NORMAL
            continue
        if state == INSERT and element is None and ch.isdigit():
            element = int(ch)
            continue
        resolve()
        if ch in "!%:":
            out.append(ch)
            state = START
        elif ch in seps:
            pending_sep = ch
            state = SEP
        else:
            out.append(ch)
            state = NORMAL
    resolve()
    return "".join(out)


def split_items(text):
    return [item.strip() for item in text.split(",") if item.strip()]


class Expansion:
    def __init__(self, case, top, pcontext):
        self.case = case
        self.top = top
        self.pcontext = pcontext
        self.allowed = case["allowed"] if case["context"] else 111
        self.personal = bool(case["use_personal"])
        self.worst = 0
        self.count = 0
        self.handed = []
        self.lookups = 0
        self.path = []
        self.alias_file = {name: members for name, members in case["alias_file"]}
        self.personal_db = {k.lower(): v for k, v in case["personal"].items()}

    # ---- handing out ----
    def hand_out(self, addr):
        if not self.pcontext and addr.lower() == self.top.lower():
            note("top_level_exception")
            return
        self.handed.append(addr)
        self.count += 1

    # ---- the members of a found alias ----
    def list_members(self, path):
        if path not in self.case["lists"]:
            note("list_missing")
            return NO_LIST, None
        if path in self.case.get("locked", []):
            note("list_locked")
            return LOCKED, None
        note("list_file")
        items = []
        for line in self.case["lists"][path]:
            items.extend(split_items(line))
        return FOUND, items

    def lookup(self, source, name):
        """(result, raw members) of one variant in one source."""
        self.lookups += 1
        if self.lookups > self.case["budget"]:
            raise BudgetSpent()
        if source == 4:
            members = self.alias_file.get(name)
        else:
            # Personal database keys are folded to lower case; the system
            # database keeps them as written (ALIAS_CASE 8 and up), and the
            # alias file's table is case-sensitive (ALIAS_CASE's low bits 1).
            if source == 1:
                items = self.personal_db.get(name.lower())
            else:
                items = self.case["system"].get(name)
            members = None if items is None else items
        if not members:
            return NOT_FOUND, None
        first = members[0]
        if first.startswith("<") and len(first) > 1:
            return self.list_members(first[1:])
        return FOUND, list(members)

    # ---- one level ----
    def variants(self, addr, sub_start, host):
        c = self.case
        plain = [addr]
        base = addr
        if addr.startswith("~") and len(addr) > 1:
            base = addr[1:]
            plain.append(base)
        if sub_start is not None:
            # The subaddress position inside base.
            cut = sub_start - (len(addr) - len(base))
            star = base[: cut + 1] + "*"
            plain.append(star)
            if c["transfer"] >= 2:
                plain.append(star[:-2])
        out = []
        if c["context"] and (c["domains"] & 2) and host and "@" not in addr:
            out.extend(v + "@" + host for v in plain)
        wildcard = None
        if c["context"] and (c["domains"] & 4) and "@" not in addr:
            wildcard = "*@" + host
            out.append(wildcard)
        # The plain forms need ALIAS_DOMAINS bit 1 or the local channel as
        # the routing channel with its official host.  Expansion is on only
        # in the second state: with a context no channel here has
        # localbehavior 2, and without one nothing is reparsed, so the
        # routing channel and host stay where they start.  So they are
        # always tried.
        out.extend(plain)
        return out, wildcard

    def variant_kinds(self, addr, sub_pos, host, variants):
        """(kind, variant) pairs naming what each variant is."""
        for v in variants:
            hosted = v.endswith("@" + host) and "@" not in addr
            plain = v[: -len(host) - 1] if hosted else v
            if plain == addr:
                kind = "address"
            elif addr.startswith("~") and plain == addr[1:]:
                kind = "tilde"
            elif plain.endswith("*"):
                kind = "star"
            else:
                kind = "base"
            yield kind + ("_host" if hosted else ""), v

    def subaddress_of(self, addr):
        c = self.case
        if c["transfer"] < 1:
            return None
        pos = addr.find(c["sub_char"])
        first_allowed = 2 if addr.startswith("~") else 1
        if pos < first_allowed or pos == len(addr) - 1:
            return None
        return pos

    def expand(self, addr, personal):
        c = self.case
        expansion_on = True
        host = c["host"]
        if c["context"] and any(ch in addr for ch in "%@!:"):
            expansion_on = False
        level = len(self.path) + 1
        key = (addr.lower(), self.allowed)
        if key in self.path:
            note("path_cut")
            self.hand_out(addr)
            return
        if not expansion_on or level >= c["max_levels"]:
            note("expansion_off" if not expansion_on else "depth_cut")
            self.hand_out(addr)
            return
        sub_pos = self.subaddress_of(addr)
        subaddress = "" if sub_pos is None else addr[sub_pos + 1:]
        variants, wildcard = self.variants(addr, sub_pos, host)
        found = None
        failed = False
        magic = c["magic"]
        while magic > 0 and found is None and not failed:
            digit = magic % 10
            magic //= 10
            if digit not in (1, 3, 4):
                continue  # 2: the name table finds nothing; others: no source
            bit = BIT_OF_DIGIT[digit]
            if not (self.allowed & bit):
                continue
            if digit == 1 and not personal:
                continue
            source_failed = False
            for v in variants:
                result, members = self.lookup(digit, v)
                if result == FOUND:
                    found = (digit, v, members)
                    break
                if result == DATABASE and digit != 4:
                    break
                if result < 0:
                    source_failed = True
                    self.worst = min(self.worst, result)
            if found is None and source_failed:
                failed = True
        if found is None:
            if level >= 2 or c.get("file_unfound_top", False):
                self.hand_out(addr)
            return
        digit, matched, members = found
        note("found_in_%d" % digit)
        note("context" if c["context"] else "no_context")
        if matched == wildcard:
            note("wildcard")
            subaddress = addr
        else:
            kinds = {v: k for k, v in self.variant_kinds(addr, sub_pos, host, variants)}
            note("variant_" + kinds.get(matched, "other"))
        self.path.append(key)
        for raw in members:
            produced = catsubaddress(raw, subaddress, c["sub_char"])
            if c["mail_off"] and c["mail_off"].lower() in produced.lower():
                note("mail_off")
                continue
            if produced != raw:
                note("subaddress_inserted" if subaddress else "mark_dropped")
            bit = BIT_OF_DIGIT[digit]
            self_listing = matched in (produced, raw)
            saved = self.allowed
            if self_listing:
                note("self_listing")
                self.allowed &= ~bit
            self.expand(produced, personal if digit == 1 else False)
            self.allowed = saved
        self.path.pop()

    def run(self):
        try:
            self.expand(self.top, self.personal)
        except BudgetSpent:
            return BUDGET_SPENT
        return self.count if self.count > 0 else self.worst


def main():
    # One frame per level: deep chains need more than the default.
    sys.setrecursionlimit(50000)
    stats = "--stats" in sys.argv[1:]
    cases = json.load(sys.stdin)
    out = []
    for ci, case in enumerate(cases):
        for qi, q in enumerate(case["queries"]):
            e = Expansion(case, q["name"], q["pcontext"])
            result = e.run()
            out.append("Q %d %d %s" % (ci, qi, q["name"]))
            out.extend("A " + a for a in e.handed)
            out.append("R %d" % result)
            if result < 0:
                note("result_%d" % -result)
    if stats:
        out.extend("S %s %d" % kv for kv in sorted(STATS.items()))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
