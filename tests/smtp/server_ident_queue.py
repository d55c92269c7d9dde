#!/usr/bin/env python3
"""Summarises queued message files for the SMTP server's identification
tests, from tools/msgfile_reader.py's reading (JSON on standard input):
per file one line "<Subject>\tuser=<the envelope's user>\treceived=<the
first Received field, unfolded, blanks made one>", as Python's email
reads the header."""
import email.parser
import email.policy
import json
import sys


def main():
    files = json.load(sys.stdin)
    for name in sorted(files):
        f = files[name]
        raw = "\r\n".join(f["text"]["header_lines"] + [""]).encode("latin-1")
        header = email.parser.BytesParser(policy=email.policy.default).parsebytes(raw, headersonly=True)
        received = " ".join(str(header.get_all("Received", [""])[0]).split())
        print("%s\tuser=%s\treceived=%s" % (header["Subject"], f["envelope"].get("user", ""), received))


if __name__ == "__main__":
    main()
