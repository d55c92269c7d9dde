"""Reads the queued message files' JSON (tools/msgfile_reader.py --json),
decodes each body with Python's base64 into OUT (the first message's), and
describes what pyasn1 decodes from it without a schema: one line per
element, "Type length" for strings, "Type[" ... "]" for sequences.

usage: p2_body_check.py JSON OUT
"""
import base64
import json
import sys

from pyasn1.codec.ber import decoder
from pyasn1.type import univ


def describe(value, depth, out):
    if isinstance(value, univ.SequenceOf) or isinstance(value, univ.Sequence):
        out.append("  " * depth + "Sequence[")
        for i in range(len(value)):
            describe(value[i], depth + 1, out)
        out.append("  " * depth + "]")
    else:
        out.append("  " * depth + "%s %d" % (type(value).__name__, len(bytes(value))))


results = json.load(open(sys.argv[1]))
bodies = [r["text"]["body_lines"] for r in results.values() if isinstance(r, dict) and "text" in r]
if len(bodies) != 1:
    sys.exit("%d message texts" % len(bodies))
data = base64.b64decode("".join(bodies[0]), validate=True)
open(sys.argv[2], "wb").write(data)
value, rest = decoder.decode(data)
if rest:
    sys.exit("%d octets after the element" % len(rest))
lines = []
describe(value, 0, lines)
print("\n".join(lines))
