#!/usr/bin/python3
"""A model of command definition compiling, compared with a compiled image.

Usage: definitions_model.py VORL_COM_DIR DEFINITION_FILE IMAGE_DUMP_JSON

Compiles the definition file (include lines "<VORL_COM:name" read from
VORL_COM_DIR) into the tables the image dump describes (the dump of
tools/cmdimagecheck.py --dump) and compares them: syntax, type and
disallow tables, the verb base, ident and module.  Written from the
language's description alone: preprocessor, tokens, commands, clauses,
value items, the disallow grammar with its postfix nodes and merging,
reference resolution, the $VERB type, sorting and shortest abbreviations.
Exit 0 when equal, 1 with the first difference.
"""
import json
import os
import sys

NEGATABLE, DEFAULT, NOQUALIFIERS, NOPARAMETERS, BATCH, LOCAL, POSITIONAL, GLOBAL = (
    1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80)
REQUIRED, LIST, CONCATENATE, NODISALLOWS, PARAMETER, QUALIFIER, NOCONCATENATE, OPEN = (
    0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000)
HIDDEN, WORLD = 0x10000, 0x20000
BUILTIN = {"$INFILE": -2, "$OUTFILE": -3, "$REST_OF_LINE": -4, "$EXPRESSION": -5, "$NUMBER": -6,
           "$ACL": -7, "$DATETIME": -8, "$DELTATIME": -9, "$FILE": -10, "$PARENTHESIZED_VALUE": -11,
           "$QUOTED_STRING": -12, "$LITERAL": -13, "$UIC": -14, "$DEVICE": -15, "$DIRECTORY": -16,
           "$PROCESS": -17, "$NODE": -18}


def lines(com_dir, name, depth=1):
    path = os.path.join(com_dir, name.split(":", 1)[-1])
    with open(path, encoding="latin-1") as f:
        for raw in f:
            line = raw.rstrip("\n").rstrip("\r").strip(" \t")
            if not line:
                continue
            if line[0] in "<@" and depth < 5:
                yield from lines(com_dir, line[1:], depth + 1)
                continue
            yield line


def uncomment(line):
    out, i, quoted = "", 0, False
    while i < len(line):
        if line[i] == '"':
            quoted = not quoted
        if not quoted and line.startswith("!+!", i) and i + 3 < len(line):
            i += 3
            while i < len(line) and line[i] in " \t":
                i += 1
            continue
        out += line[i]
        i += 1
    return out


def preprocess(com_dir, name):
    symbols = {"__UNIX", "__LITTLE_ENDIAN", "__LINUX__"}
    state, level, tracking = True, 0, 0
    text = ""
    for line in lines(com_dir, name):
        line = uncomment(line)
        if line.startswith("%"):
            words = line[1:].split()
            d, arg = words[0].upper(), (words[1] if len(words) > 1 else "")
            test = arg.upper() in symbols
            if d in ("IFDEF", "IFNDEF"):
                level += 1
                if state:
                    tracking, state = level, test == (d == "IFDEF")
            elif d in ("ELIFDEF", "ELIFNDEF"):
                if level == tracking:
                    state = test == (d == "ELIFDEF")
            elif d == "ELSE":
                if level == tracking:
                    state = not state
            elif d == "ENDIF":
                if level <= tracking:
                    state, tracking = True, level - 1
                level -= 1
            elif state and d == "DEFINE":
                symbols.add(arg.upper())
            elif state and d == "UNDEFINE":
                symbols.discard(arg.upper())
            continue
        if state:
            text += line + "\n"
    return text


class Tokens:
    WORD_START = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$/[]\\<>")
    WORD = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$-")

    def __init__(self, text):
        self.s, self.i = text, 0
        self.next()

    def next(self, path=False):
        s = self.s
        self.tok, self.sym, self.punct, self.end = "", False, False, False
        while True:
            if self.i >= len(s):
                self.end = True
                return
            c = s[self.i]
            if c in " \t\n\v\r":
                self.i += 1
            elif c in "!;":
                self.i = s.index("\n", self.i) + 1
            elif c == '"':
                self.i += 1
                while self.i < len(s):
                    c = s[self.i]
                    self.i += 1
                    if c == "\n":
                        break
                    if c == '"':
                        if s[self.i:self.i + 1] != '"':
                            break
                        self.i += 1
                    self.tok += c
                return
            elif c in "()+,.:=":
                self.tok, self.punct = c, True
                self.i += 1
                return
            elif c in self.WORD_START:
                self.tok, self.sym = c.upper(), True
                self.i += 1
                while self.i < len(s):
                    d = s[self.i]
                    if d in self.WORD:
                        self.tok += d.upper()
                    elif path and d in "./:;<>[\\]":
                        self.tok += d
                        self.sym = False
                    elif d in " \t\n\v\r":
                        self.i += 1
                        break
                    elif d == "!":
                        self.i = s.index("\n", self.i) + 1
                        break
                    else:
                        break
                    self.i += 1
                return
            else:
                raise SystemExit("model: illegal character %r" % c)

    def word(self, w):
        return not self.punct and not self.end and self.tok == w

    def mark(self, c):
        return self.punct and self.tok == c


def value():
    return {"type": 0, "flags": 0, "count": 0, "default": ""}


class Model:
    def __init__(self, text):
        self.t = Tokens(text)
        self.syntax, self.type, self.disallow = [], [], []
        self.entities, self.ident, self.module = [], "", ""
        while not self.t.end:
            self.command()
        self.finish()

    def entity(self, name, kind, number=0):
        for n, e in enumerate(self.entities, 1):
            if e["name"] == name:
                assert e["kind"] == kind, name
                if number:
                    e["number"] = number
                return n
        self.entities.append({"name": name, "kind": kind, "number": number})
        return len(self.entities)

    def new_type(self, name):
        self.type.append({"flags": 0, "unique": 1, "name": name, "syntax": 0, "label": "",
                          "value": value(), "description": "", })
        return len(self.type)

    def header(self, name):
        h = self.new_type(name)
        self.type[h - 1]["value"]["type"] = -h
        return h

    def assigned(self, path=False):
        t = self.t
        t.next()
        assert t.mark("="), t.tok
        t.next(path)
        return t.tok

    def command(self):
        t = self.t
        if t.word("DEFINE"):
            t.next()
            kind = t.tok
            t.next()
            name = t.tok
            {"VERB": lambda: self.define_syntax(name, 2), "SYNTAX": lambda: self.define_syntax(name, 1),
             "TYPE": lambda: self.define_type(name)}[kind]()
        elif t.word("IDENT") or t.word("MODULE"):
            which = t.tok
            t.next()
            setattr(self, which.lower(), t.tok)
            t.next()
        else:
            raise SystemExit("model: unknown command " + t.tok)

    def define_syntax(self, name, kind):
        t = self.t
        params = [{"flags": PARAMETER, "label": "", "value": dict(value(), flags=PARAMETER), "prompt": ""}
                  for _ in range(8)]
        s = {"flags": 0, "parameters": params, "qualifiers": 0, "image": "", "routine": "", "disallow": 0}
        self.syntax.append(s)
        self.entity(name, kind, len(self.syntax))
        h = self.header(name)
        s["qualifiers"] = h
        t.next()
        while True:
            if t.mark(","):
                t.next()
            if t.word("DISALLOW"):
                self.disallow_clause(s)
            elif t.word("IMAGE") or t.word("ROUTINE"):
                field = t.tok.lower()
                t.next(field == "image")
                s[field] = t.tok
                t.next()
            elif t.word("NODISALLOWS") or t.word("NOPARAMETERS") or t.word("NOQUALIFIERS"):
                s["flags"] |= {"NODISALLOWS": NODISALLOWS, "NOPARAMETERS": NOPARAMETERS,
                               "NOQUALIFIERS": NOQUALIFIERS}[t.tok]
                t.next()
            elif t.word("PARAMETER"):
                t.next()
                self.parameter(params[int(t.tok[1]) - 1])
            elif t.word("QUALIFIER"):
                t.next()
                q = self.type[self.new_type(t.tok) - 1]
                q["flags"] = q["value"]["flags"] = QUALIFIER | NEGATABLE
                self.type[h - 1]["value"]["count"] += 1
                t.next()
                self.clauses(q, kind == 2)
            else:
                break
        self.sort(h)

    def parameter(self, p):
        t = self.t
        p["value"]["type"] = -1
        t.next()
        while True:
            if t.mark(","):
                t.next()
            if t.word("DEFAULT"):
                p["flags"] |= DEFAULT
                t.next()
            elif t.word("LABEL") or t.word("PROMPT"):
                field = t.tok.lower()
                p[field] = self.assigned()
                t.next()
            elif t.word("VALUE"):
                self.value_clause(p["value"])
            else:
                return

    def clauses(self, e, verb):
        t = self.t
        keyword = not e["flags"] & QUALIFIER
        flags = {"DEFAULT": DEFAULT, "NEGATABLE": NEGATABLE}
        flags.update({"WORLD": WORLD} if keyword else {"BATCH": BATCH})
        if not verb:
            flags["HIDDEN"] = HIDDEN
        while True:
            if t.mark(","):
                t.next()
            if t.punct or t.end:
                return
            w = t.tok
            if w in flags:
                e["flags"] |= flags[w]
            elif w == "NONNEGATABLE":
                e["flags"] &= ~NEGATABLE
            elif w == "DESCRIPTION" and not verb:
                e["description"] = self.assigned(True)
            elif w == "LABEL":
                e["label"] = self.assigned()
            elif w == "PLACEMENT" and not keyword:
                e["flags"] |= {"LOCAL": LOCAL, "GLOBAL": GLOBAL, "POSITIONAL": POSITIONAL}[self.assigned()]
            elif w == "SYNTAX":
                e["syntax"] = self.entity(self.assigned(), 1)
            elif w == "VALUE":
                self.value_clause(e["value"])
                continue
            else:
                return
            t.next()

    def value_clause(self, v):
        t = self.t
        v["type"] = -1
        t.next()
        if not t.mark("("):
            return
        t.next()
        while not t.mark(")"):
            w = t.tok
            if w == "DEFAULT":
                v["default"] = self.assigned(True)
                v["flags"] |= DEFAULT
            elif w == "TYPE":
                name = self.assigned()
                v["type"] = BUILTIN[name] if name in BUILTIN else self.entity(name, 0)
            else:
                v["flags"] |= {"CONCATENATE": CONCATENATE, "NOCONCATENATE": NOCONCATENATE, "LIST": LIST,
                               "OPEN": OPEN, "REQUIRED": REQUIRED}[w]
            t.next()
            if t.mark(","):
                t.next()
        t.next()

    def define_type(self, name):
        t = self.t
        h = self.header(name)
        self.entity(name, 0, h)
        t.next()
        while t.word("KEYWORD"):
            t.next()
            k = self.type[self.new_type(t.tok) - 1]
            self.type[h - 1]["value"]["count"] += 1
            t.next()
            self.clauses(k, False)
        self.sort(h)

    # Disallows: postfix nodes; an unnamed operator after a LEAF of the same
    # program takes that LEAF's place and name (never ANY2).
    def node(self, op, name="", val=None):
        self.disallow.append({"op": op, "value": val} if op in ("ANY2", "CONST") else {"op": op, "name": name})

    def operator(self, op):
        if len(self.disallow) > self.start and self.disallow[-1]["op"] == "LEAF":
            self.disallow[-1]["op"] = op
        else:
            self.node(op)

    def disallow_clause(self, s):
        first = s["disallow"] == 0
        if first:
            self.node("CONST", val=0)
            s["disallow"] = len(self.disallow)
        self.start = s["disallow"]
        self.t.next()
        self.expression()
        if not first:
            self.operator("OR")
        self.disallow[s["disallow"] - 1]["value"] = len(self.disallow) - s["disallow"]

    def expression(self):
        self.relation()
        while self.t.word("OR"):
            self.t.next()
            self.relation()
            self.operator("OR")

    def relation(self):
        self.factor()
        while self.t.word("AND"):
            self.t.next()
            self.factor()
            self.operator("AND")

    def factor(self):
        t = self.t
        if t.mark("("):
            t.next()
            self.expression()
            assert t.mark(")")
            t.next()
        elif t.word("ANY2"):
            t.next()
            t.next()
            n = 1
            self.term()
            while t.mark(","):
                t.next()
                self.term()
                n += 1
            t.next()
            self.node("ANY2", val=n)
        elif t.word("NEG") or t.word("NOT"):
            op = t.tok
            t.next()
            self.term() if op == "NEG" else self.factor()
            self.operator(op)
        else:
            self.term()

    def term(self):
        t = self.t
        name = t.tok
        t.next()
        while t.mark("."):
            t.next()
            name += "." + t.tok
            t.next()
        self.node("LEAF", name)

    def sort(self, h):
        n = self.type[h - 1]["value"]["count"]
        keys = sorted(self.type[h:h + n], key=lambda e: e["name"].encode("latin-1"))
        for a, b in zip(keys, keys[1:]):
            x, y = a["name"], b["name"]
            k = min(len(x), len(y))
            j = next((j for j in range(k) if x[j] != y[j]), None)
            if j is not None:
                a["unique"], b["unique"] = max(a["unique"], j + 1), max(b["unique"], j + 1)
            else:
                assert len(x) != len(y), x
                a["unique"], b["unique"] = max(a["unique"], k), max(b["unique"], k + 1)
        self.type[h:h + n] = keys

    def finish(self):
        def resolve(ref, kind):
            e = self.entities[ref - 1]
            assert e["kind"] == kind and e["number"], e
            return e["number"]

        for e in self.type:
            if e["syntax"] > 0:
                e["syntax"] = resolve(e["syntax"], 1)
            if e["value"]["type"] > 0:
                e["value"]["type"] = resolve(e["value"]["type"], 0)
        for s in self.syntax:
            for p in s["parameters"]:
                if p["value"]["type"] > 0:
                    p["value"]["type"] = resolve(p["value"]["type"], 0)
        self.verb_base = self.header("$VERB")
        for e in self.entities:
            if e["kind"] == 2:
                self.type[self.new_type(e["name"].upper()) - 1]["value"]["type"] = e["number"]
                self.type[self.verb_base - 1]["value"]["count"] += 1
        self.sort(self.verb_base)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    model = Model(preprocess(argv[1], argv[2]))
    with open(argv[3]) as f:
        dump = json.load(f)
    want = {"ident": model.ident, "module": model.module, "verb_base": model.verb_base,
            "syntax": model.syntax, "type": model.type, "disallow": model.disallow}
    got = {"ident": dump["head"]["ident"], "module": dump["head"]["module"],
           "verb_base": dump["head"]["verb_base"], "syntax": dump["syntax"], "type": dump["type"],
           "disallow": dump["disallow"]}
    for key in want:
        if want[key] != got[key]:
            if isinstance(want[key], list):
                for n, (a, b) in enumerate(zip(want[key], got[key]), 1):
                    if a != b:
                        sys.stderr.write("%s entry %d: model %s\n  image %s\n" % (key, n, a, b))
                        return 1
                sys.stderr.write("%s: model has %d entries, image %d\n" % (key, len(want[key]), len(got[key])))
            else:
                sys.stderr.write("%s: model %r, image %r\n" % (key, want[key], got[key]))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
