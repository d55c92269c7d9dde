#!/usr/bin/env python3
"""finish_crash_check.py - what a channel program killed while finishing
or requeueing messages left behind, read without the library.

    finish_crash_check.py QUEUE_DIR SINK COUNT

The messages are numbered 0 to COUNT - 1 by their Message-ID
"<mN@site-a.example>".  Every regular file below QUEUE_DIR whose name is a
message file's (two-character suffix, "HELD", or "kept", the test's saved
copies) must read whole with tools/msgfile_reader.py: envelope,
recipients, text, and every record closed by its boundary.  SINK holds
one Message-ID a line for each delivery the channel program made.

A message is where it is queued (any of those files but the saved
copies) or delivered (a line of SINK).  Lost: in neither.  Duplicated:
more than once (delivered and still queued, or queued twice).  A saved
copy must be whole too, and belong to a delivered message.  Prints one JSON object:
lost and duplicated message numbers, the files that did not read (with
the reader's reason), other files found, and counts.  Exit status 0 when
nothing is lost and every file reads.
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import msgfile_reader  # noqa: E402

MESSAGE_NAME = re.compile(r"^[0-9A-Z]{16}\.([0-9A-F]{2}|HELD)(\.kept)?$")
KEPT = ".kept"
MESSAGE_ID = re.compile(r"^<m(\d+)@site-a\.example>$")


def message_number(parsed):
    for name, value in parsed["text"]["header"]:
        if name.lower() == "message-id":
            m = MESSAGE_ID.match(value.strip())
            if m:
                return int(m.group(1))
    return None


def main(argv):
    queue, sink, count = argv[0], argv[1], int(argv[2])
    seen = {}
    bad, other, kept, files = [], [], [], 0
    for path, parsed, why in msgfile_reader.read_tree(queue, MESSAGE_NAME):
        if parsed is None and why is None:
            other.append(path)
            continue
        files += 1
        if parsed is None:
            bad.append([path, why])
            continue
        n = message_number(parsed)
        if n is None:
            continue
        if path.endswith(KEPT):
            kept.append(n)
        else:
            seen.setdefault(n, []).append(path)
    delivered = 0
    if os.path.exists(sink):
        with open(sink, encoding="latin-1") as f:
            for line in f:
                m = MESSAGE_ID.match(line.strip())
                if m:
                    delivered += 1
                    seen.setdefault(int(m.group(1)), []).append("sink")
    lost = [n for n in range(count) if n not in seen]
    duplicated = sorted(n for n, where in seen.items() if len(where) > 1)
    for n in kept:
        if "sink" not in seen.get(n, []):
            bad.append([n, "a saved copy of a message not delivered"])
    json.dump({"lost": lost, "duplicated": duplicated, "bad": bad, "other": other, "files": files,
               "delivered": delivered, "kept": sorted(kept)}, sys.stdout, sort_keys=True)
    sys.stdout.write("\n")
    return 0 if not lost and not bad else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
