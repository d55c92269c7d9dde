#!/usr/bin/env python3
"""dequeue_compare.py - compares what the dequeue calls read from a message
file with what tools/msgfile_reader.py reads from it.

Usage: dequeue_compare.py MODE FILE READING
MODE is "mapped" or "stream": how the file was read, which decides how a
text line of 8192 bytes or more comes back (mapped: its first 8191 bytes
and LF, the rest skipped; stream: pieces of at most 8191 bytes read up to
and including the LF, each with one trailing CR dropped and LF added).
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


def mapped_lines(line):
    return [text(line[:CAPACITY - 1]) + "\n"]


def stream_lines(line, end):
    raw = line + {"crlf": b"\r\n", "lf": b"\n", None: b""}[end]
    out = []
    while raw:
        piece, raw = raw[:CAPACITY - 1], raw[CAPACITY - 1:]
        cut = piece.find(b"\n")
        if cut >= 0:
            raw = piece[cut + 1:] + raw
            piece = piece[:cut]
        if piece.endswith(b"\r"):
            piece = piece[:-1]
        out.append(text(piece[:CAPACITY - 1]) + "\n")
    return out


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
        text_lines += mapped_lines(line) if mode == "mapped" else stream_lines(line, end)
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
