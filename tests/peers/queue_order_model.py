#!/usr/bin/env python3
"""The order in which a channel program is handed the files of a queue
directory scan, worked out from the ordering rules alone.

The files come in the order of the scan: `find ROOT -name '*.??'` lists
them in directory order, depth first, as the scan reads them.  They pass
through a batch of at most 200 entries: the first request fills it, every
later one adds the next file of the scan (while there is one), and each
request hands out the entry that comes first by these keys, each deciding
only between entries equal in the keys before it:

  1. channel name (32 bytes, blank padded, compared as unsigned bytes): greater first
  2. qclass (1 when the creation time is not before the since time): greater first
  3. retries (36 x first character + second, base 36): greater first
  4. priority: greater first
  5. recipient system (40 bytes, blank padded): greater first
  6. creation time: earlier first
  7. file name (34 bytes, blank padded): smaller first

An entry equal to an earlier one in every key comes out before it.

Usage:
  queue_order_model.py scan QUEUE_PREFIX ROOT CREATIONS
      QUEUE_PREFIX is the queue directory ending in "/", ROOT the directory
      to list (the channel's or the queue's), CREATIONS a file of lines
      "PATH<TAB>TIME TEXT" giving each file's creation time as
      "dd-Mon-yyyy hh:mm:ss" (the day may be blank padded).  Every scanned
      file has priority 3, a blank recipient system and qclass 1.  Prints
      the paths in the order they are handed out.
  queue_order_model.py entries FILE
      FILE holds one JSON object per line with channel, qclass, name,
      priority, system and creation; all enter the batch in that order
      before any is handed out.  Prints the names in hand-out order.

The scan mode also checks that the creation times never go back in the
order of the scan (they are read from the clock as the scan goes) and
exits with status 2 when they do.
"""
import functools
import json
import subprocess
import sys
import time

BATCH = 200


def padded(text, width):
    return text.encode()[:width].ljust(width, b" ")


def base36(c):
    return int(c, 36) if c.isalnum() else -1000


def key_cmp(a, b):
    """Positive when a comes out before b."""
    for field, greater_first in (("channel", True), ("qclass", True), ("retries", True),
                                 ("priority", True), ("system", True), ("creation", False),
                                 ("name", False)):
        x, y = a[field], b[field]
        if x != y:
            return (1 if x > y else -1) * (1 if greater_first else -1)
    return 0


def entry(channel, qclass, name, priority, system, creation):
    return {"channel": padded(channel, 32), "qclass": qclass,
            "retries": 36 * base36(name[0]) + base36(name[1]), "priority": priority,
            "system": padded(system, 40), "creation": creation, "name": padded(name, 34)}


def add(batch, new):
    """Keeps batch ascending: the entry that comes out first is last."""
    batch.append(new)
    i = len(batch) - 1
    while i > 0 and key_cmp(batch[i - 1], new) > 0:
        batch[i] = batch[i - 1]
        i -= 1
    batch[i] = new


def hand_out(stream):
    """The entries of the scan stream in hand-out order."""
    batch, out = [], []
    stream = iter(stream)
    exhausted = False
    while True:
        while len(batch) < BATCH and not exhausted:
            nxt = next(stream, None)
            if nxt is None:
                exhausted = True
            else:
                add(batch, nxt)
        if not batch:
            return out
        out.append(batch.pop())


def creation_seconds(text):
    return int(time.mktime(time.strptime(text.strip(), "%d-%b-%Y %H:%M:%S")))


def scan_mode(prefix, root, creations_file):
    creations = {}
    with open(creations_file) as f:
        for line in f:
            path, text = line.rstrip("\n").split("\t", 1)
            creations[path] = creation_seconds(text)
    listing = subprocess.run(["find", root, "-name", "*.??"], check=True, capture_output=True, text=True)
    paths = [p for p in listing.stdout.split("\n") if p]
    stream, last = [], None
    for path in paths:
        parts = path[len(prefix):].split("/")
        created = creations[path]
        if last is not None and created < last:
            print("creation time goes back at " + path, file=sys.stderr)
            sys.exit(2)
        last = created
        e = entry(parts[0], 1, parts[-1], 3, "", created)
        e["path"] = path
        stream.append(e)
    for e in hand_out(stream):
        print(e["path"])


def entries_mode(path):
    batch = []
    with open(path) as f:
        for line in f:
            if line.strip():
                d = json.loads(line)
                e = entry(d["channel"], d["qclass"], d["name"], d["priority"], d["system"], d["creation"])
                e["label"] = d["name"]
                add(batch, e)
    while batch:
        print(batch.pop()["label"])


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "scan":
        scan_mode(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 3 and sys.argv[1] == "entries":
        entries_mode(sys.argv[2])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
