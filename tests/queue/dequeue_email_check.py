#!/usr/bin/env python3
"""dequeue_email_check.py - python3's email package reads a message text as
the dequeue calls gave it, and its header fields must equal the header
model's.

Usage: dequeue_email_check.py BLOCK LINES MODEL
BLOCK: the text as one block (CR LF line ends; an empty file when there is
no block); LINES: the text lines joined (LF ends); MODEL: JSON, the header
model's lines in order as [label, value].  The block, with its CR LF ends
made LF, must equal the lines.  Labels compare without regard to case,
values with their white space runs made one blank.  Exit status 0 when all
agree, else 1 with the differences.
"""

import email.parser
import email.policy
import json
import re
import sys


def fields(raw):
    msg = email.parser.BytesParser(policy=email.policy.compat32).parsebytes(raw)
    return [[name.lower(), norm(value)] for name, value in msg.items()], msg


def norm(value):
    return re.sub(r"\s+", " ", str(value)).strip()


def main(argv):
    with open(argv[0], "rb") as f:
        block = f.read()
    with open(argv[1], "rb") as f:
        lines = f.read()
    with open(argv[2], encoding="utf-8") as f:
        model = [[label.lower(), norm(value)] for label, value in json.load(f)]
    problems = []
    got, msg = fields(lines)
    if msg.defects:
        problems.append("email finds defects in the lines: %r" % msg.defects)
    if got != model:
        problems.append("lines: email %r, header model %r" % (got, model))
    if block:
        if block.replace(b"\r\n", b"\n") != lines:
            problems.append("the block differs from the lines")
        got_block, _ = fields(block)
        if got_block != model:
            problems.append("block: email %r, header model %r" % (got_block, model))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
