"""Writes SEQUENCE OF OCTET STRING inputs with pyasn1's encoder: indefinite
or definite lengths, strings cut into segments of at most CHUNK octets,
and one string whose segments are themselves segmented.  Then decodes the
file with pyasn1 and writes each string as pyasn1 reassembles it.

usage: pyasn1_segments.py OUT DEFINITE CHUNK
OUT.ber: the encoding; OUT.N: the N-th string's contents (from 0).
"""
import sys

from pyasn1.codec.ber import decoder, encoder
from pyasn1.type import univ

out, definite, chunk = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
strings = [b"", b"A", bytes(range(256)) * 4, bytes((i * 7) % 256 for i in range(70000)), b"xyz" * 70000]
seq = univ.SequenceOf(componentType=univ.OctetString())
for s in strings:
    seq.append(univ.OctetString(s))
# one more string whose segments are segmented strings themselves
inner1 = encoder.encode(univ.OctetString(b"nested-" * 50), defMode=False, maxChunkSize=chunk)
inner2 = encoder.encode(univ.OctetString(b"tail"), defMode=True, maxChunkSize=0)
nested = b"\x24\x80" + inner1 + inner2 + b"\x00\x00"
# rebuild the outer element with the nested string appended, in the same length form
items = encoder.encode(seq, defMode=definite, maxChunkSize=chunk)
if items[1] == 0x80:
    items = items[:-2] + nested + b"\x00\x00"
else:
    # definite outer: strip its header and write a new one around the items
    n = items[1]
    offset = 2 if n < 0x80 else 2 + (n - 0x80)
    payload = items[offset:] + nested
    length = len(payload)
    octets = length.to_bytes((length.bit_length() + 7) // 8 or 1, "big")
    items = b"\x30" + (bytes([length]) if length < 128 else bytes([0x80 | len(octets)]) + octets) + payload
open(out + ".ber", "wb").write(items)
decoded, rest = decoder.decode(items, asn1Spec=univ.SequenceOf(componentType=univ.OctetString()))
assert not rest
for i, value in enumerate(decoded):
    open("%s.%d" % (out, i), "wb").write(bytes(value))
print(len(decoded))
