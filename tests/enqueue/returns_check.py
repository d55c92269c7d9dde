#!/usr/bin/env python3
"""returns_check.py - checks the notification a return wrote.

Usage: returns_check.py FILE... [--status ADDRESS=C.S.D]... [--last LINE]...

Each message file is read by tools/msgfile_reader.py; its text must parse
with python3's email as multipart/report with report-type delivery-status.
Together the files carry one per-recipient block with Final-recipient and
Status for each --status given (and no other), and the first part (the
text part) of one of them ends with the --last lines in order, blank
lines after them ignored.
Exit status 0 when all holds, else 1 with the reasons on standard output.
"""

import email.parser
import email.policy
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
import msgfile_reader  # noqa: E402


def check_file(path, found, endings, problems):
    with open(path, "rb") as f:
        parsed = msgfile_reader.read_file(f.read())
    if parsed["kind"] != "notification":
        problems.append("%s: kind %s" % (path, parsed["kind"]))
    text = parsed["text"]
    raw = "\r\n".join(text["header_lines"] + [""] + text["body_lines"]) + "\r\n"
    msg = email.parser.BytesParser(policy=email.policy.default).parsebytes(raw.encode("latin-1"))
    if msg.get_content_type() != "multipart/report" or msg.get_param("report-type") != "delivery-status":
        problems.append("%s: %s report-type %s" % (path, msg.get_content_type(), msg.get_param("report-type")))
        return
    parts = list(msg.iter_parts())
    if len(parts) < 2 or parts[1].get_content_type() != "message/delivery-status":
        problems.append("%s: parts %r" % (path, [p.get_content_type() for p in parts]))
        return
    lines = parts[0].get_content().splitlines()
    while lines and not lines[-1].strip():
        lines.pop()
    endings.append(lines)
    for block in parts[1].get_payload()[1:]:
        final = str(block.get("Final-recipient", "")).partition(";")[2].strip().lower()
        if final in found:
            problems.append("%s: %s reported twice" % (path, final))
        status = str(block.get("Status", "")).split()
        found[final] = status[0] if status else ""


def main(argv):
    paths, statuses, last = [], {}, []
    args = iter(argv)
    for a in args:
        if a == "--status":
            adr, _, code = next(args).partition("=")
            statuses[adr.lower()] = code
        elif a == "--last":
            last.append(next(args))
        else:
            paths.append(a)
    problems, found, endings = [], {}, []
    for path in paths:
        check_file(path, found, endings, problems)
    if found != statuses:
        problems.append("statuses %r, expected %r" % (found, statuses))
    if last and not any(lines[-len(last):] == last for lines in endings):
        problems.append("no text part ends in %r: %r" % (last, [l[-len(last):] for l in endings]))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
