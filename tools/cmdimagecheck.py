#!/usr/bin/python3
"""Checks a compiled command image from its byte layout alone.

Usage: cmdimagecheck.py [--dump] image

The image is the master record (10532 bytes) and the syntax (1840 bytes an
entry), type (256) and disallow (48) tables at the offsets the record
gives; parameters are 204 bytes and values 112, all integers 32-bit
little-endian, texts NUL-terminated inside fixed fields.  Exit 0 when every
check passes (with --dump the tables as JSON on standard output), 1 with
the failed check on standard error.
"""
import json
import struct
import sys

MASTER, SYNTAX, PARAMETER, VALUE, TYPE, DISALLOW = 10532, 1840, 204, 112, 256, 48
MAXIMA = {"syntax": 8192, "type": 16384, "disallow": 4096, "label": 512}
VERSION = b"6.0-1     "
OPS = ["AND", "OR", "ANY2", "NOT", "NEG", "NOP", "LEAF", "CONST"]


class Bad(Exception):
    pass


def i32(b, off):
    return struct.unpack_from("<i", b, off)[0]


def u32(b, off):
    return struct.unpack_from("<I", b, off)[0]


def text(b, off, width, what):
    field = b[off:off + width]
    end = field.find(b"\0")
    if end < 0:
        raise Bad("text not ended inside its field: " + what)
    return field[:end].decode("latin-1")


def value(b, off, what):
    return {"type": i32(b, off), "flags": u32(b, off + 4), "count": i32(b, off + 8),
            "default": text(b, off + 12, 97, what + " default")}


def read(b):
    if len(b) < MASTER:
        raise Bad("shorter than the master record")
    if b[:10] != VERSION:
        raise Bad("version mismatch")
    head = {"ident": text(b, 200, 41, "ident"), "module": text(b, 241, 41, "module"),
            "verb_base": i32(b, 196), "label_size": i32(b, 48)}
    for f, o in (("local_prefix", 60), ("qualifier_list_name", 101), ("parameter_list_name", 148)):
        text(b, o, 41, f)
    if not 0 <= i32(b, 284) <= 10240:
        raise Bad("line copy length out of range")
    if not 2 <= head["label_size"] <= MAXIMA["label"]:
        raise Bad("label size out of range")
    tables = {}
    for name, off, rec in (("syntax", 12, SYNTAX), ("type", 24, TYPE), ("disallow", 36, DISALLOW)):
        size, use, where = i32(b, off), i32(b, off + 4), u32(b, off + 8)
        if not 0 <= use <= size <= MAXIMA[name]:
            raise Bad(name + " table: use within size within maximum")
        if where % 4 or where < MASTER or where + use * rec > len(b):
            raise Bad(name + " table outside the file")
        head[name + "_size"] = size
        tables[name] = [b[where + k * rec:where + (k + 1) * rec] for k in range(use)]
    types = []
    for n, r in enumerate(tables["type"], 1):
        w = "type %d" % n
        types.append({"flags": u32(r, 0), "unique": i32(r, 4), "name": text(r, 8, 41, w),
                      "syntax": i32(r, 52), "label": text(r, 56, 41, w), "value": value(r, 100, w),
                      "description": text(r, 212, 41, w)})
    syntaxes = []
    for n, r in enumerate(tables["syntax"], 1):
        w = "syntax %d" % n
        params = []
        for k in range(8):
            o = 4 + k * PARAMETER
            params.append({"flags": u32(r, o), "label": text(r, o + 4, 41, w), "value": value(r, o + 48, w),
                           "prompt": text(r, o + 160, 41, w)})
        syntaxes.append({"flags": u32(r, 0), "parameters": params, "qualifiers": i32(r, 1636),
                         "image": text(r, 1640, 97, w), "routine": text(r, 1737, 97, w),
                         "disallow": i32(r, 1836)})
    nodes = []
    for n, r in enumerate(tables["disallow"], 1):
        op = i32(r, 0)
        if not 0 <= op <= 7:
            raise Bad("disallow node %d: unknown operator" % n)
        node = {"op": OPS[op]}
        if OPS[op] in ("ANY2", "CONST"):
            node["value"] = i32(r, 4)
        else:
            node["name"] = text(r, 4, 41, "disallow %d" % n)
        nodes.append(node)
    check(head, syntaxes, types, nodes)
    return {"head": head, "syntax": syntaxes, "type": types, "disallow": nodes}


def check(head, syntaxes, types, nodes):
    nt, ns, nd = len(types), len(syntaxes), len(nodes)

    def header(n):
        return 1 <= n <= nt and types[n - 1]["value"]["type"] == -n

    def value_type(v):
        t = v["type"]
        return -18 <= t <= 0 or header(t)

    if not header(head["verb_base"]):
        raise Bad("verb base is no type header")
    verb_keys = set()
    for n, t in enumerate(types, 1):
        if t["value"]["type"] == -n:
            c = t["value"]["count"]
            if not 0 <= c <= nt - n:
                raise Bad("type header %d: keywords outside the table" % n)
            if n == head["verb_base"]:
                verb_keys.update(range(n + 1, n + c + 1))
    for n, t in enumerate(types, 1):
        if not 0 <= t["syntax"] <= ns or not 1 <= t["unique"] <= 40:
            raise Bad("type %d: entry number out of range" % n)
        if t["value"]["type"] == -n:
            continue
        ok = 1 <= t["value"]["type"] <= ns if n in verb_keys else value_type(t["value"])
        if not ok:
            raise Bad("type %d: entry number out of range" % n)
    for n, s in enumerate(syntaxes, 1):
        if not header(s["qualifiers"]) or not all(value_type(p["value"]) for p in s["parameters"]):
            raise Bad("syntax %d: entry number out of range" % n)
        d = s["disallow"]
        if d and not (1 <= d <= nd and nodes[d - 1]["op"] == "CONST"):
            raise Bad("syntax %d: entry number out of range" % n)
    for n, node in enumerate(nodes, 1):
        if node["op"] == "ANY2" and not 1 <= node["value"] < n:
            raise Bad("disallow node %d: operands out of range" % n)
        if node["op"] == "CONST" and not 0 <= node["value"] <= nd - n:
            raise Bad("disallow node %d: program outside the table" % n)


def main(argv):
    args = [a for a in argv[1:] if a != "--dump"]
    if len(args) != 1:
        sys.stderr.write("usage: cmdimagecheck.py [--dump] image\n")
        return 2
    with open(args[0], "rb") as f:
        data = f.read()
    try:
        tables = read(data)
    except Bad as e:
        sys.stderr.write("%s: %s\n" % (args[0], e))
        return 1
    if "--dump" in argv:
        json.dump(tables, sys.stdout, indent=1, sort_keys=True)
        sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
