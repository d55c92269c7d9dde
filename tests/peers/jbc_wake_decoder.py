#!/usr/bin/python3
# jbc_wake_decoder.py - the job controller's side of the delivery wake-up
# datagram, for the sender's tests.
#
# It binds a UDP socket on 127.0.0.1 to a port the system picks, prints
# that port alone on a line on stdout once it can receive, and then decodes
# every datagram it receives into one JSON line (keys sorted, no blanks)
# appended to the --out file, until it is killed.
#
# The datagram, as the job controller reads it: nine signed 32-bit
# little-endian integers (packet_length, dopoll, numberofjobs, min_prio,
# max_prio, off_queuename, off_start_id, off_name_filter, off_aftertime),
# the channel name in 32 bytes, the start time in 23 bytes, and from byte
# 91 the strings: queue name, start identifier, file name filter and after
# text, each followed by a NUL.
#
# The texts are found by their NULs, not by the offsets; the offsets, the
# length and the fixed fields are then checked against what was found, and
# every disagreement is listed in "problems" (empty for a sound datagram):
# the datagram's length differs from packet_length or lies outside 91 to
# 347; a text has no NUL; the strings hold bytes after the fourth NUL; an
# offset is not where its text starts; the channel or the start time holds
# a NUL; max_prio lies outside 1 to 999.  Texts are given as Latin-1.
# "sender_port" is the UDP port the datagram came from.
import argparse
import json
import socket
import struct
import sys

HEADER = 91
STRINGS_ROOM = 256
FIELDS = ("packet_length", "dopoll", "numberofjobs", "min_prio", "max_prio",
          "off_queuename", "off_start_id", "off_name_filter", "off_aftertime")
TEXTS = ("queuename", "start_id", "name_filter", "aftertime")


def decode(data):
    out = {"length": len(data), "problems": []}
    problems = out["problems"]
    if len(data) < HEADER:
        problems.append("shorter than the fixed part")
        return out
    out.update(zip(FIELDS, struct.unpack_from("<9i", data, 0)))
    chancode, start_time, strings = data[36:68], data[68:91], data[91:]
    out["chancode"] = chancode.decode("latin-1")
    out["start_time"] = start_time.decode("latin-1")
    if out["packet_length"] != len(data):
        problems.append("packet_length %d but %d bytes" % (out["packet_length"], len(data)))
    if not HEADER <= len(data) <= HEADER + STRINGS_ROOM:
        problems.append("length outside 91 to 347")
    if b"\0" in chancode:
        problems.append("NUL in the channel")
    if b"\0" in start_time:
        problems.append("NUL in the start time")
    if not 1 <= out["max_prio"] <= 999:
        problems.append("max_prio outside 1 to 999")
    at = 0
    for name in TEXTS:
        end = strings.find(b"\0", at)
        if end < 0:
            problems.append("no NUL after " + name)
            out[name] = strings[at:].decode("latin-1")
            at = len(strings)
            continue
        out[name] = strings[at:end].decode("latin-1")
        offset = out["off_" + name]
        if offset != at:
            problems.append("off_%s is %d, the text starts at %d" % (name, offset, at))
        at = end + 1
    if at != len(strings):
        problems.append("%d bytes after the last NUL" % (len(strings) - at))
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    opts = p.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1], flush=True)
    with open(opts.out, "a") as out:
        while True:
            data, sender = s.recvfrom(65536)
            record = decode(data)
            record["sender_port"] = sender[1]
            out.write(json.dumps(record, sort_keys=True, separators=(",", ":")) + "\n")
            out.flush()


if __name__ == "__main__":
    sys.exit(main())
