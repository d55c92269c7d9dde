"""Decodes a BER file with pyasn1 against the schema of the tree the test
wrote, and checks every primitive's contents against the test's pattern.

usage: pyasn1_tree.py TREE DATA
TREE: one line per element in pre-order: depth class tag constructed length id.
Prints "ok N" (N primitives checked) or the first difference; exit 1 then.
"""
import sys

from pyasn1.codec.ber import decoder
from pyasn1.type import namedtype, tag, univ

CLASSES = [tag.tagClassUniversal, tag.tagClassApplication, tag.tagClassContext, tag.tagClassPrivate]


def pattern(ident, length):
    period = bytes((ident * 7 + i * 13) % 251 for i in range(251))
    return (period * (length // 251 + 1))[:length]


def build(nodes, at):
    depth, cls, number, cons, length, ident = nodes[at]
    at += 1
    if not cons:
        t = univ.OctetString()
        if (cls, number) != (0, 4):
            t = t.subtype(implicitTag=tag.Tag(CLASSES[cls], tag.tagFormatSimple, number))
        return t, at, ("p", ident, length)
    children, shapes = [], []
    while at < len(nodes) and nodes[at][0] > depth:
        child, at, shape = build(nodes, at)
        children.append(child)
        shapes.append(shape)
    types = namedtype.NamedTypes(*[namedtype.NamedType("c%d" % i, c) for i, c in enumerate(children)])
    t = univ.Sequence(componentType=types)
    if (cls, number) != (0, 16):
        t = t.subtype(implicitTag=tag.Tag(CLASSES[cls], tag.tagFormatConstructed, number))
    return t, at, ("c", shapes)


def check(value, shape, counted):
    if shape[0] == "p":
        _, ident, length = shape
        if bytes(value) != pattern(ident, length):
            sys.exit("contents of element %d differ (%d octets)" % (ident, len(bytes(value))))
        return counted + 1
    for i, child in enumerate(shape[1]):
        counted = check(value[i], child, counted)
    return counted


def main():
    nodes = [tuple(int(x) for x in line.split()) for line in open(sys.argv[1]) if line.strip()]
    spec, _, shape = build(nodes, 0)
    data = open(sys.argv[2], "rb").read()
    value, rest = decoder.decode(data, asn1Spec=spec)
    if rest:
        sys.exit("%d octets after the element" % len(rest))
    print("ok %d" % check(value, shape, 0))


main()
