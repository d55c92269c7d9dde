#!/usr/bin/env python3
"""queue_check.py - what a queue holds after a process on the road of a
message was killed, read without the library.

    queue_check.py QUEUE_DIR --sink FILE --started N --accepted LIST
                   --channels l,tcp_local [--deliver l] [--keyfile PATH ...]
                   [--from PATTERN]

The messages are numbered 0 to N - 1 by their Message-ID
"<cN@crash.test>", and message N has the subject "road N" (and, with
--from, the envelope's return address PATTERN with its "{n}" replaced
by N); a file on one of the channels whose subject or return address is
another message's is mixed.  LIST is a file of the numbers whose submission was
acknowledged, one a line.  Each message was sent to one recipient on each
of the channels named.  SINK holds one Message-ID a line for each
delivery the channel program made from the channel --deliver names.

Every regular file below QUEUE_DIR is looked at.  A name of a message file
(sixteen letters and digits, a dot and two hexadecimal digits, or
"HELD") must read whole with tools/msgfile_reader.py: envelope,
recipients, text, and every record closed by its boundary; so a file cut
short under its final name is found.  A name ending ".tmp" is a
temporary of a writer that died before naming it, which the queue scan
removes once it is old: counted.  Anything else is listed as other.

Per message and channel: the copies queued there, and for the delivering
channel the deliveries.
- acknowledged: none at all is lost; two queued copies are queued twice;
  a delivery beside a queued copy (or two deliveries) is a redelivery, a
  crash between a delivery and its finish.
- started but not acknowledged: queued at most once per channel; on some
  channels but not all is a submission cut inside the naming loop; on all
  of them is named but never acknowledged.
- never started: nothing may be there (stray).
Each --keyfile is checked by tools/kfcheck.py.

Prints one JSON object: those lists, and under "counts" the length of
each and the numbers of temporaries, message files and deliveries.  Exit status 0 when
nothing is lost, queued twice, stray or mixed, every message file reads
and every key file is sound.
"""
import argparse
import json
import os
import re
import subprocess
import sys

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import msgfile_reader  # noqa: E402

MESSAGE_NAME = re.compile(r"^[0-9A-Z]{16}\.([0-9A-F]{2}|HELD)$")
MESSAGE_ID = re.compile(r"^<c(\d+)@crash\.test>$")


def message_number(parsed):
    for name, value in parsed["text"]["header"]:
        if name.lower() == "message-id":
            m = MESSAGE_ID.match(value.strip())
            return int(m.group(1)) if m else None
    return None


def mixed_with(parsed, n, sender):
    """Why the file of message n holds another message's subject or
    return address, or None."""
    header = dict((name.lower(), value.strip()) for name, value in parsed["text"]["header"])
    if header.get("subject") != "road %d" % n:
        return "subject %r" % header.get("subject")
    if sender and parsed["envelope"].get("return_address") != sender.replace("{n}", str(n)):
        return "return address %r" % parsed["envelope"].get("return_address")
    return None


def read_queue(queue, channels, sender):
    """The copies per (number, channel), the files that did not read, the
    files that mix messages, the temporaries and the other files."""
    copies, bad, mixed, other = {}, [], [], []
    temporaries = files = 0
    for path, parsed, why in msgfile_reader.read_tree(queue, MESSAGE_NAME):
        if path.endswith(".tmp"):
            temporaries += 1
        elif parsed is None and why is None:
            other.append(path)
        elif parsed is None:
            files += 1
            bad.append([path, why])
        else:
            files += 1
            n, channel = message_number(parsed), os.path.relpath(path, queue).split(os.sep)[0]
            if n is not None and channel in channels:
                copies.setdefault((n, channel), []).append(path)
                why = mixed_with(parsed, n, sender)
                if why:
                    mixed.append([path, why])
    return copies, bad, mixed, other, temporaries, files


def read_sink(sink):
    delivered = {}
    if sink and os.path.exists(sink):
        with open(sink, encoding="latin-1") as f:
            for line in f:
                m = MESSAGE_ID.match(line.strip())
                if m:
                    delivered[int(m.group(1))] = delivered.get(int(m.group(1)), 0) + 1
    return delivered


def check_keyfiles(paths):
    out = []
    for path in paths:
        r = subprocess.run([sys.executable, os.path.join(TOOLS, "kfcheck.py"), path], capture_output=True, text=True)
        out.append([path, "ok" if r.returncode == 0 else (r.stdout + r.stderr).strip()])
    return out


def judge(started, accepted, channels, deliver, copies, delivered):
    o = {k: [] for k in ("lost", "queued_twice", "redelivered", "naming_cut", "named_unacknowledged", "stray")}
    for n in range(started):
        queued = {ch: len(copies.get((n, ch), [])) for ch in channels}
        done = delivered.get(n, 0)
        for ch in channels:
            if queued[ch] > 1:
                o["queued_twice"].append([n, ch])
        if n in accepted:
            for ch in channels:
                there = queued[ch] + (done if ch == deliver else 0)
                if there == 0:
                    o["lost"].append([n, ch])
                elif ch == deliver and done > 0 and there > 1:
                    o["redelivered"].append(n)
        else:
            present = [ch for ch in channels if queued[ch] + (done if ch == deliver else 0) > 0]
            if present and len(present) < len(channels):
                o["naming_cut"].append(n)
            elif present:
                o["named_unacknowledged"].append(n)
    o["stray"] = sorted({n for (n, _) in copies if n >= started} | {n for n in delivered if n >= started})
    return o


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("queue")
    p.add_argument("--sink", default="")
    p.add_argument("--started", type=int, required=True)
    p.add_argument("--accepted", required=True)
    p.add_argument("--channels", required=True)
    p.add_argument("--deliver", default="")
    p.add_argument("--keyfile", action="append", default=[])
    p.add_argument("--from", dest="sender", default="")
    a = p.parse_args(argv)
    channels = a.channels.split(",")
    with open(a.accepted) as f:
        accepted = {int(line) for line in f if line.strip()}
    copies, bad, mixed, other, temporaries, files = read_queue(a.queue, channels, a.sender)
    delivered = read_sink(a.sink)
    out = judge(a.started, accepted, channels, a.deliver, copies, delivered)
    out.update({"bad": bad, "mixed": mixed, "other": other, "keyfiles": check_keyfiles(a.keyfile)})
    out["counts"] = dict({k: len(v) for k, v in out.items()}, temporaries=temporaries, files=files,
                         delivered=sum(delivered.values()))
    json.dump(out, sys.stdout, sort_keys=True)
    sys.stdout.write("\n")
    sound = not (out["lost"] or out["queued_twice"] or out["stray"] or bad or mixed) and all(
        k[1] == "ok" for k in out["keyfiles"])
    return 0 if sound else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
