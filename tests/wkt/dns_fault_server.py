"""dns_fault_server.py - a name server on 127.0.0.1:53 (UDP) that answers
with faults chosen by the first label of the name asked for.

  servfail, refused   that response code, no records
  trunc               the truncation bit and no records (TCP is not served)
  garbage             ancount 3 and random bytes after the question
  loop                one record whose owner name points at itself
  rdlen               an MX record whose data length runs past the end
  counts              one MX record under ancount 40 and qdcount 1
  c<N>-<M>            link N of a chain of M CNAMEs, one record per answer;
                      the end of the chain has MX 10 end<M>.chain.
  txt                 a TXT record of the text "tab\there" (tab kept)

The file named by the first argument is written once the socket is bound.
serve and patch_counts serve the other scripted servers too.
"""
import os
import socket
import struct
import sys

from dnslib import CNAME, MX, QTYPE, RCODE, RR, TXT, DNSRecord


def patch_counts(packet, qd=None, an=None):
    head = bytearray(packet)
    if qd is not None:
        struct.pack_into("!H", head, 4, qd)
    if an is not None:
        struct.pack_into("!H", head, 6, an)
    return bytes(head)


def answer(data):
    q = DNSRecord.parse(data)
    name = str(q.q.qname).rstrip(".").lower()
    label = name.split(".")[0]
    r = q.reply()
    r.header.aa = 1
    if label == "servfail":
        r.header.rcode = RCODE.SERVFAIL
    elif label == "refused":
        r.header.rcode = RCODE.REFUSED
    elif label == "trunc":
        r.header.tc = 1
    elif label == "garbage":
        return patch_counts(r.pack(), an=3) + os.urandom(60)
    elif label == "loop":
        base = r.pack()
        pointer = struct.pack("!H", 0xC000 | len(base))
        return patch_counts(base, an=1) + pointer + struct.pack("!HHIH", 15, 1, 300, 4) + b"\x00\x0a\xc0\x0c"
    elif label == "rdlen":
        record = b"\xc0\x0c" + struct.pack("!HHIH", 15, 1, 300, 300) + b"\x00\x0a\x03mx1\xc0\x0c"
        return patch_counts(r.pack(), an=1) + record
    elif label == "counts":
        r.add_answer(RR(name, QTYPE.MX, rdata=MX("mx1." + name, 10), ttl=300))
        return patch_counts(r.pack(), an=40)
    elif label.startswith("c") and "-" in label:
        link, length = (int(x) for x in label[1:].split("-"))
        rest = name.split(".", 1)[1]
        if link < length:
            r.add_answer(RR(name, QTYPE.CNAME, rdata=CNAME("c%d-%d.%s" % (link + 1, length, rest)), ttl=300))
        else:
            r.add_answer(RR(name, QTYPE.MX, rdata=MX("end%d.chain" % length, 10), ttl=300))
    elif label == "txt":
        r.add_answer(RR(name, QTYPE.TXT, rdata=TXT("tab\there"), ttl=300))
    else:
        r.header.rcode = RCODE.NXDOMAIN
    return r.pack()


def serve(answer_of):
    """Answers each datagram on 127.0.0.1:53 with answer_of(query bytes)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    with open(sys.argv[1], "w") as ready:
        ready.write("ready\n")
    while True:
        data, peer = sock.recvfrom(4096)
        try:
            sock.sendto(answer_of(data), peer)
        except Exception as e:  # a query we cannot parse goes unanswered
            sys.stderr.write("fault server: %s\n" % e)


if __name__ == "__main__":
    serve(answer)
