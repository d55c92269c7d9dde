"""host_fault_server.py - a name server on 127.0.0.1:53 (UDP) whose answers
to A and PTR queries carry the fault that the first label of the name asks
for.

  servfail        response code SERVFAIL, no records
  nxdomain        response code NXDOMAIN with the authority bit
  trunc           the truncation bit and no records (TCP is not served)
  malformed       ancount 3 and bytes that are no records after the question
  many            40 A records, 10.0.0.1 to 10.0.0.40
  long16          an A record of 16 bytes, then one of 10.0.0.16
  badptr          an A record whose owner is a pointer past the message
  selfptr         an A record whose owner is a pointer to itself
  cnloop          CNAME cnloop -> cnloop2 -> cnloop, no address
  ok              one A record of 10.0.0.99
  N.N.N.N.in-addr.arpa PTR: "ptr<N>.t" for the first label N, no answer
                  for 99

The file named by the first argument is written once the socket is bound.
"""
import os
import struct
import sys

from dnslib import A, CNAME, PTR, QTYPE, RCODE, RR, DNSRecord

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dns_fault_server import patch_counts, serve  # noqa: E402


def a_record(owner_bytes, rdata):
    return owner_bytes + struct.pack("!HHIH", 1, 1, 300, len(rdata)) + rdata


def answer(data):
    q = DNSRecord.parse(data)
    name = str(q.q.qname).rstrip(".")
    label = name.split(".")[0].lower()
    r = q.reply()
    r.header.aa = 1
    if q.q.qtype == QTYPE.PTR:
        if label == "99":
            r.header.rcode = RCODE.NXDOMAIN
        else:
            r.add_answer(RR(name, QTYPE.PTR, rdata=PTR("ptr%s.t" % label), ttl=300))
        return r.pack()
    if label == "servfail":
        r.header.rcode = RCODE.SERVFAIL
    elif label == "nxdomain":
        r.header.rcode = RCODE.NXDOMAIN
    elif label == "trunc":
        r.header.tc = 1
    elif label == "malformed":
        return patch_counts(r.pack(), an=3) + b"\x03abc\x00\x00\x01" + b"\xff" * 7
    elif label == "many":
        for i in range(1, 41):
            r.add_answer(RR(name, QTYPE.A, rdata=A("10.0.0.%d" % i), ttl=300))
    elif label == "long16":
        base = r.pack()
        records = a_record(b"\xc0\x0c", bytes(range(16))) + a_record(b"\xc0\x0c", bytes([10, 0, 0, 16]))
        return patch_counts(base, an=2) + records
    elif label == "badptr":
        return patch_counts(r.pack(), an=1) + a_record(b"\xcf\xff", bytes([10, 0, 0, 1]))
    elif label == "selfptr":
        base = r.pack()
        pointer = struct.pack("!H", 0xC000 | len(base))
        return patch_counts(base, an=1) + a_record(pointer, bytes([10, 0, 0, 1]))
    elif label == "cnloop":
        rest = name.split(".", 1)[1]
        r.add_answer(RR(name, QTYPE.CNAME, rdata=CNAME("cnloop2." + rest), ttl=300))
        r.add_answer(RR("cnloop2." + rest, QTYPE.CNAME, rdata=CNAME(name), ttl=300))
    elif label == "ok":
        r.add_answer(RR(name, QTYPE.A, rdata=A("10.0.0.99"), ttl=300))
    else:
        r.header.rcode = RCODE.NXDOMAIN
    return r.pack()


if __name__ == "__main__":
    serve(answer)
