#!/usr/bin/env python3
"""line_flat_check.py - reads a flat RFC 1154 or MailWorks message the way
a receiving reader would, independently of the library: Python's email
package parses the header, and the body is cut by the Encoding entries
alone (each entry's count of lines, one empty line between two parts).

Usage: line_flat_check.py FILE...

Prints one line per entry, "part <n> <keyword> <lines> <name or -> <sha256>",
the SHA-256 being that of the part's content (TEXT as its lines, UUENCODE
decoded by binascii.a2b_uu, HEX by bytes.fromhex); then one line
"attachment <value>" per X-MS-Attachment line, "mailer <value>" for an
X-Mailer line, and finally "rest <n>": the body lines no entry counted
(0 for a body that the list describes exactly).  A part shorter than its
count, or a missing separator, prints "error <text>" and ends that file.
With several files, each one's lines follow a line "file <path>".
"""
import binascii
import email
import hashlib
import re
import sys

KEYWORDS = ("TEXT", "UUENCODE", "HEX", "MESSAGE")


def entries(value):
    value = re.sub(r"\([^)]*\)", " ", value)
    out = []
    for entry in value.split(","):
        words = entry.split()
        if not words:
            continue
        count = int(words[0])
        keyword = words[-1].upper()
        name = " ".join(words[1:-1]) or "-"
        out.append((count, keyword, name))
    return out


def content(keyword, lines):
    if keyword == "UUENCODE":
        data = b""
        inside = False
        for line in lines:
            if line.startswith(b"begin "):
                inside = True
                continue
            if line.strip() == b"end":
                inside = False
                continue
            if inside:
                data += binascii.a2b_uu(line)
        return data
    if keyword == "HEX":
        return bytes.fromhex(b"".join(lines).decode("ascii"))
    return b"".join(line + b"\n" for line in lines)


def check(path):
    raw = open(path, "rb").read()
    message = email.message_from_bytes(raw)
    head_end = raw.find(b"\n\n")
    body = raw[head_end + 2:] if head_end >= 0 else b""
    lines = body.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    at = 0
    for n, (count, keyword, name) in enumerate(entries(str(message.get("Encoding", ""))), 1):
        if n > 1:
            if at >= len(lines) or lines[at] != b"":
                print("error no empty line before part %d" % n)
                return
            at += 1
        if at + count > len(lines):
            print("error part %d is shorter than %d lines" % (n, count))
            return
        data = content(keyword, lines[at:at + count])
        at += count
        print("part %d %s %d %s %s" % (n, keyword, count, name, hashlib.sha256(data).hexdigest()))
    for value in message.get_all("X-MS-Attachment", []):
        print("attachment %s" % " ".join(str(value).split()))
    for value in message.get_all("X-Mailer", []):
        print("mailer %s" % value)
    print("rest %d" % (len(lines) - at))


def main():
    paths = sys.argv[1:]
    for path in paths:
        if len(paths) > 1:
            print("file %s" % path)
        try:
            check(path)
        except Exception as e:  # a list or body no reader could take
            print("error %s: %s" % (type(e).__name__, e))


if __name__ == "__main__":
    main()
