#!/usr/bin/env python3
"""dequeue_compare.py - compares what the dequeue calls read from a message
file with what tools/msgfile_reader.py reads from it.

Usage: dequeue_compare.py MODE FILE READING
MODE is "mapped" or "stream": how the file was read.  Either way a text
line longer than 8191 bytes comes back in pieces of 8191 bytes without LF
(flags 1), its last piece with LF, so the pieces joined are the line.
READING is the JSON the test wrote.  Exit status 0 when they agree, else 1
with the differences on standard output.
"""

import importlib.util
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "msgfile_reader", os.path.join(HERE, "..", "..", "tools", "msgfile_reader.py"))
reader = importlib.util.module_from_spec(spec)
spec.loader.exec_module(reader)

CAPACITY = 8192
ENCODING = {None: -1, "8bit": 1, "7bit": 2, "binary": 21}


def text(b):
    return b.decode("latin-1")


def text_pieces(line):
    """The pieces the text readers hand out for one line, in either mode."""
    most = CAPACITY - 1
    out = [text(line[k:k + most]) for k in range(0, max(len(line) - 1, 0) // most * most, most)]
    return out + [text(line[len(out) * most:]) + "\n"]


def expected(path, mode):
    with open(path, "rb") as f:
        data = f.read()
    whole = reader.read_file(data)
    lines = reader.split_lines(data)
    env, pos = reader.read_envelope(lines, 0)
    _, boundary_line, pos = reader.read_recipients(lines, pos, env)
    boundary, form = reader.boundary_of(boundary_line)
    section, _ = reader.read_text(lines, pos, boundary, form == "legacy")
    text_lines = []
    for line, end in section:
        text_lines += text_pieces(line)
    e = whole["envelope"]
    envelope = {
        "return_address": e["return_address"], "envelope_id": e.get("envelope_id", ""),
        "message_id": e.get("message_id", ""), "source_channel": e.get("source_channel", ""),
        "destination_channel": e.get("destination_channel", ""), "source_system": e.get("source_system", ""),
        "source_auth": e.get("source_auth", ""), "user": e.get("user", ""),
        "conversion_tag": e.get("conversion_tag", ""), "encoding": ENCODING[e["content_encoding"]],
        "content_return": e["content_return"], "submit_type": e["submit_type"],
        "delivery_flags": e["delivery_flags"], "start_time": e.get("start_time", 0),
    }
    recipients = []
    for r in whole["recipients"]:
        original = r.get("original", "")
        if ";" in original and r.get("original_type"):
            kind, rest = original.split(";", 1)
            original = kind.lower() + ";" + rest
        original = original[:252]
        recipients.append({
            "address": r["address"], "original": original, "envelope_from": r.get("envelope_from", ""),
            "user": r.get("user", ""), "conversion_tag": r.get("conversion_tag", ""),
            "sequence_number": r["sequence_number"], "read_receipt": r["read_receipt"],
            "delivery_receipt": r["delivery_receipt"], "delivery_flags": r["delivery_flags"],
        })
    records = [{"when": r["when"], "why": r["why"]} for r in whole["records"]]
    return {"envelope": envelope, "recipients": recipients, "boundary": whole["boundary"],
            "text": text_lines, "records": records}


def main(argv):
    mode, path, reading_path = argv
    want = expected(path, mode)
    with open(reading_path, encoding="utf-8") as f:
        got = json.load(f)
    problems = []
    for key, value in want["envelope"].items():
        if got["envelope"].get(key) != value:
            problems.append("envelope %s: read %r, reader %r" % (key, got["envelope"].get(key), value))
    if len(got["recipients"]) != len(want["recipients"]):
        problems.append("recipients: read %d, reader %d" % (len(got["recipients"]), len(want["recipients"])))
    for n, (g, w) in enumerate(zip(got["recipients"], want["recipients"])):
        for key, value in w.items():
            if g.get(key) != value:
                problems.append("recipient %d %s: read %r, reader %r" % (n, key, g.get(key), value))
    if got["end"] != 139:
        problems.append("recipient list ended with %r" % got["end"])
    if got["boundary"] != want["boundary"]:
        problems.append("boundary: read %r, reader %r" % (got["boundary"], want["boundary"]))
    if got["text"] != want["text"]:
        for n in range(max(len(got["text"]), len(want["text"]))):
            g = got["text"][n] if n < len(got["text"]) else None
            w = want["text"][n] if n < len(want["text"]) else None
            if g != w:
                problems.append("text line %d: read %r, reader %r" % (n, (g or "")[:80], (w or "")[:80]))
                break
    if got["records"] != want["records"]:
        problems.append("records: read %r, reader %r" % (got["records"], want["records"]))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
