#!/usr/bin/python3
"""store_writer.py - writes the message store's files for the tests, from the
store's file formats alone (it never links the library).

    store_writer.py message OUT [options]

    store_writer.py profile SPEC.json

writes the profile files a JSON object describes (below), each mode 0600.

"message" writes one stored message file to OUT.  Integers are 32-bit little-endian
(the host's order on the machines the store runs on).  The head:

    0 msg_version  4 msg_data_pos  8 creation_date  12 recipient_count
    16 reference_count  20 env_id_pos  24 msg_id_pos  28 env_from_pos
    32 first_to_pos  36..47 spare  48 msg_data_len  52 channel (40 bytes,
    NUL-padded)  92 two bytes (written 0)  94 one reference byte per slot

then the envelope identifier, message identifier and envelope From items,
the recipient records (recipient, original recipient and, when the version
is not 0, domain) and the message text.  An item is a tag byte (written 1),
a length byte and the text.

A profile spec: {"profiles": [{"path": P, "username": U, "version": 3,
"password": PW, "flags": 0, "quota": 0, "store_type": 0, "group": "",
"owner": "", "return_after": 0, "overdraft": 0, "accounting": [8 words],
"message_count": N (default: the references), "quota_used": Q (default:
their sizes), "received_messages": 0, "received_bytes": 0, "refs": [{"size":
S, "last_billing": 0, "created": T, "flags": F, "uidl": 4 chars,
"filename": 19 chars}], "tail": hex bytes after the references}]}.  The
profile head (little-endian): 0 version, 1 store_type, 2 flags (2), 4 ulen,
5 plen, 6 olen, 7 slen, 8 username (32), 40 password (32), 72 owner (40),
112 site_private (64), 176 quota, 180 return_after, 184 overdraft, 188 the
accounting block (8 words), 220 message_count, 224 quota_used, 228
received_messages, 232 received_bytes, 236 reserved (3), 239 glen, 240
group (16); then 40-byte references (0 size, 4 last_billing, 8 created,
12 flags, 16 uidl, 20 filename, 39 pad).  A password of version 3 or above
is scrambled under the user name (tools/store_profiles.py).

Options of "message":
    --version N            msg_version (default 1)
    --created T            creation_date (default now)
    --channel NAME         (default "mailcrib")
    --env-id X, --msg-id X, --env-from X   the items; absent: position 0
    --recipient USER[,ORIG[,DOMAIN]]       one slot, in order (repeatable)
    --refbytes B,B,...     the reference bytes (default 1 per slot)
    --refcount N           reference_count (default the number of live bytes)
    --text FILE            the message text, lines ended by LF; it is written
                           with CR LF line ends and dot-stuffed ("-": stdin)
    --raw                  write the text exactly as it stands
    --set FIELD=VALUE      overwrite a head field after layout (damaged files:
                           msg_data_pos, recipient_count, env_id_pos, ...)
    --truncate N           cut the file to N bytes at the end
"""

import argparse
import json
import os
import struct
import sys
import time

HEAD_FIELDS = ["msg_version", "msg_data_pos", "creation_date", "recipient_count", "reference_count",
               "env_id_pos", "msg_id_pos", "env_from_pos", "first_to_pos", "spare1", "spare2", "spare3",
               "msg_data_len"]
REFBYTES = 94


def item(text):
    data = text.encode("latin-1")
    if len(data) > 255:
        raise SystemExit("an item holds at most 255 characters")
    return bytes([1, len(data)]) + data


def pop_form(text):
    """LF lines as CR LF lines with a leading dot doubled."""
    out = []
    for line in text.split(b"\n")[:-1] if text.endswith(b"\n") else text.split(b"\n"):
        if line.startswith(b"."):
            line = b"." + line
        out.append(line + b"\r\n")
    return b"".join(out)


def message_file(args):
    slots = [r.split(",") for r in args.recipient]
    refbytes = [int(b) for b in args.refbytes.split(",")] if args.refbytes else [1] * len(slots)
    head = {name: 0 for name in HEAD_FIELDS}
    head["msg_version"] = args.version
    head["creation_date"] = int(time.time()) if args.created is None else args.created
    head["recipient_count"] = len(slots)
    head["reference_count"] = sum(1 for b in refbytes if b) if args.refcount is None else args.refcount
    body = bytearray()
    pos = REFBYTES + len(refbytes)
    for field, value in (("env_id_pos", args.env_id), ("msg_id_pos", args.msg_id),
                         ("env_from_pos", args.env_from)):
        if value is not None:
            head[field] = pos + len(body)
            body += item(value)
    head["first_to_pos"] = pos + len(body) if slots else 0
    for parts in slots:
        parts = (parts + ["", ""])[:3]
        body += item(parts[0]) + item(parts[1] or parts[0])
        if args.version != 0:
            body += item(parts[2])
    text = b""
    if args.text is not None:
        text = sys.stdin.buffer.read() if args.text == "-" else open(args.text, "rb").read()
        if not args.raw:
            text = pop_form(text)
    head["msg_data_pos"] = pos + len(body)
    head["msg_data_len"] = len(text)
    for assignment in args.set:
        name, value = assignment.split("=", 1)
        head[name] = int(value, 0) & 0xFFFFFFFF
    channel = args.channel.encode("latin-1")[:40].ljust(40, b"\0")
    data = struct.pack("<13I", *(head[n] for n in HEAD_FIELDS)) + channel + b"\0\0"
    data += bytes(refbytes) + bytes(body) + text
    if args.truncate is not None:
        data = data[:args.truncate]
    with open(args.out, "wb") as f:
        f.write(data)


def pad(b, n):
    return (b + b"\0" * n)[:n]


def profile_bytes(p):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
    import store_profiles
    name = p["username"].encode("latin-1")
    password = p.get("password", "").encode("latin-1")
    version = p.get("version", 3)
    field, plen = pad(password, 32), len(password)
    if version >= 3:
        field, plen = store_profiles.scramble(name, field, plen)
    owner = p.get("owner", "").encode("latin-1")
    group = p.get("group", "").encode("latin-1")
    refs = p.get("refs", [])
    body = b"".join(struct.pack("<4I", r["size"], r.get("last_billing", 0), r.get("created", 0), r.get("flags", 0)) +
                    pad(r["uidl"].encode("latin-1"), 4) + pad(r["filename"].encode("latin-1"), 19) + b"\0"
                    for r in refs)
    head = struct.pack("<BBHBBBB", version, p.get("store_type", 0), p.get("flags", 0), len(name), plen,
                       len(owner), 0)
    head += pad(name, 32) + field + pad(owner, 40) + b"\0" * 64
    head += struct.pack("<3I", p.get("quota", 0), p.get("return_after", 0), p.get("overdraft", 0))
    head += struct.pack("<8I", *p.get("accounting", [0] * 8))
    head += struct.pack("<4I", p.get("message_count", len(refs)),
                        p.get("quota_used", sum(r["size"] for r in refs) & 0xFFFFFFFF),
                        p.get("received_messages", 0), p.get("received_bytes", 0))
    head += b"\0" * 3 + bytes([len(group)]) + pad(group, 16)
    return head + body + bytes.fromhex(p.get("tail", ""))


def profile_files(args):
    for p in json.load(open(args.spec))["profiles"]:
        os.makedirs(os.path.dirname(p["path"]), exist_ok=True)
        fd = os.open(p["path"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, profile_bytes(p))
        os.fchmod(fd, 0o600)
        os.close(fd)


def main():
    parser = argparse.ArgumentParser(description="writes the store's files for the tests")
    sub = parser.add_subparsers(dest="kind", required=True)
    m = sub.add_parser("message", help="one stored message file")
    m.add_argument("out")
    m.add_argument("--version", type=int, default=1)
    m.add_argument("--created", type=int)
    m.add_argument("--channel", default="mailcrib")
    m.add_argument("--env-id")
    m.add_argument("--msg-id")
    m.add_argument("--env-from")
    m.add_argument("--recipient", action="append", default=[])
    m.add_argument("--refbytes")
    m.add_argument("--refcount", type=int)
    m.add_argument("--text")
    m.add_argument("--raw", action="store_true")
    m.add_argument("--set", action="append", default=[])
    m.add_argument("--truncate", type=int)
    pr = sub.add_parser("profile", help="profile files from a JSON spec")
    pr.add_argument("spec")
    args = parser.parse_args()
    {"message": message_file, "profile": profile_files}[args.kind](args)


if __name__ == "__main__":
    main()
