#!/usr/bin/python3
"""A model of the format-file parser, written from its states alone.

Usage: format_model.py TABLE_JSON TEMPLATE_FILE OPTIONS... [--against JSON_FILE]
TABLE_JSON is a list of [name, kind, slot, format]; the template is read
whole and split into the chunks the parser is handed (file lines of at most
2047 characters), or with "mem" the pieces of a text held in memory (2047
characters, then one line feed).  With "blocks", first/last keywords (kinds
2 and 3) are expanded.  Prints the element list as JSON: [kind, slot,
format, eol, condition, text] each; with --against, "same" when the list in
JSON_FILE is that list, else both.
"""
import json
import sys

KW = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_!")


def chunks_of_file(data):
    out, line = [], b""
    for b in data:
        line += bytes([b])
        if b == 10 or len(line) == 2047:
            out.append(line)
            line = b""
    if line:
        out.append(line)
    return out


def chunks_of_mem(data):
    out = [data[i:i + 2047] for i in range(0, len(data), 2047)]
    return out + [b"\n"]


class Parser:
    def __init__(self, table):
        self.table = {t[0].encode(): t for t in table}
        self.elems = [self.new()]
        self.state = "text"
        self.token = b""

    @staticmethod
    def new():
        return {"kind": 0, "slot": 0, "format": None, "eol": False, "special": 0, "text": b""}

    @property
    def cur(self):
        return self.elems[-1]

    def line_end(self):
        c = self.cur
        if c["kind"] == 0 and not c["text"] and len(self.elems) > 1:
            self.elems[-2]["eol"] = True
            return
        c["eol"] = True
        self.elems.append(self.new())

    def text_char(self, b):
        if b == 0x5C:
            self.state = "esc"
        elif b == 0x25:
            self.token, self.state = b"", "kw"
        elif b == 10:
            self.line_end()
        else:
            self.cur["text"] += bytes([b])

    def end_keyword(self, chunk, i):
        """chunk[i] ended the keyword (i None: end of input); returns bytes used after i."""
        self.state = "text"
        b = chunk[i] if i is not None else None
        word = None
        for n in range(len(self.token), 0, -1):
            if self.token[:n] in self.table:
                word, L = self.table[self.token[:n]], n
                break
        if word is None:
            self.cur["text"] += b"%" + self.token
            if b is None:
                return 0
            if b == 10:
                self.line_end()
            else:
                self.cur["text"] += bytes([b])
            return 0
        if self.cur["kind"] != 0 or self.cur["text"]:
            self.elems.append(self.new())
        c = self.cur
        c["kind"], c["slot"], c["format"] = word[1], word[2], word[3]
        used, braced = 0, False
        if b == 0x7B:
            j = i + 1
            while j < len(chunk) and chunk[j] != 0x7D:
                j += 2 if chunk[j] == 0x5C else 1
            if j < len(chunk):
                inner, k = b"", i + 1
                while k < j:
                    if chunk[k] == 0x5C:
                        k += 1
                    inner += bytes([chunk[k]])
                    k += 1
                c["format"] = inner.decode("latin-1")
                braced, used = True, j - i
        elif b == 10:
            c["eol"] = True
        self.elems.append(self.new())
        self.cur["text"] += self.token[L:]
        if b is not None and not braced and b != 10:
            self.cur["text"] += bytes([b])
        return used

    def feed(self, chunk):
        chunk = chunk.split(b"\0")[0]
        i = 0
        while i < len(chunk):
            b = chunk[i]
            if self.state == "esc":
                self.state = "text"
                self.cur["text"] += bytes([b])
            elif self.state == "text":
                self.text_char(b)
            elif b in KW:
                if len(self.token) < 40:
                    self.token += bytes([b])
                else:
                    self.state = "text"
                    self.cur["text"] += b"%" + self.token + bytes([b])
            else:
                i += self.end_keyword(chunk, i)
            i += 1

    def finish(self):
        if self.state == "kw":
            self.end_keyword(b"", None)
        c = self.cur
        if c["kind"] == 0 and not c["text"] and not c["eol"]:
            self.elems.pop()
        return self.elems


def parse(table, chunks):
    p = Parser(table)
    for c in chunks:
        p.feed(c)
    return p.finish()


CONDITIONS = {(2, 1): 1, (2, 0): 14, (3, 1): 8, (3, 0): 7}


def expand(table, elems):
    out = []
    for e in elems:
        if e["kind"] in (2, 3) and e["format"] is not None:
            block = parse(table, chunks_of_mem(e["format"].encode("latin-1")))
            if block:
                for b in block:
                    b["special"] = CONDITIONS[(e["kind"], e["slot"])]
                out += block
                continue
        e["special"] = 15
        out.append(e)
    return out


def main():
    table = json.load(open(sys.argv[1]))
    data = open(sys.argv[2], "rb").read()
    opts = sys.argv[3:]
    elems = parse(table, chunks_of_mem(data) if "mem" in opts else chunks_of_file(data))
    if "blocks" in opts:
        elems = expand(table, elems)
    model = [[e["kind"], e["slot"], e["format"], e["eol"], e["special"], e["text"].decode("latin-1")] for e in elems]
    if "--against" in opts:
        got = json.load(open(opts[opts.index("--against") + 1], encoding="latin-1"))
        print("same" if got == model else "model " + json.dumps(model) + "\ngot   " + json.dumps(got))
    else:
        print(json.dumps(model))


main()
