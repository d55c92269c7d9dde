#!/usr/bin/python3
"""store_profiles.py - the profile half of store_check.py: reads a store's
profile files from their layout alone and holds their references against
the message files' reference bytes.

Profile files (little-endian): a 256-byte head, then 40-byte references.
  head: 0 version, 1 store_type, 2 flags (2 bytes), 4 ulen, 5 plen,
        6 olen, 7 slen, 8 username (32), 40 password (32), 72 owner (40),
        112 site_private (64), 176 quota, 180 return_after, 184 overdraft,
        188..219 accounting block (8 words), 220 message_count,
        224 quota_used, 228 received_messages, 232 received_bytes,
        236 reserved (3), 239 glen, 240 group (16)
  reference: 0 size, 4 last_billing, 8 created, 12 flags, 16 uidl (4),
        20 filename (19), 39 pad
Only the first message_count references are valid; bytes after them are
stale.  The password field of version 3 and above is scrambled: key
stream MD4(name + table[0:64-ulen]) + MD4(name + table[64:64+64-ulen]),
XOR over the 32 bytes, key byte 5 over the length byte (a length above 32
read as 32); the table is the store's default unless one is given.

Message files: recipient_count at 12, reference_count at 16, one reference
byte per slot from 94 (1 live, 0 dropped).  A message named N lives at
MESSAGES/N[10]/N[11]/N[12]/N; a reference's slot is its UIDL read as four
base-94 digits from "!".

Names beginning with "." (a writer's temporary) and per-user ".dir"
directories are skipped.

check(profile_tops, messages_root) gives {"profiles": path -> head with
"refs", "messages": name -> {reference_count, slots, live}, "problems":
[kind, path, detail]}, the kinds:
  short_head        a profile shorter than 256 bytes
  short_list        a list that ends before message_count references
  quota_sum         quota_used differs from the sum of the sizes (mod 2^32)
  bad_ulen          ulen outside 1..32
  stale_mark        a reference carrying a flag other than 0x1 and 0x2
  duplicate_ref     one (uidl, filename) twice in one profile
  bad_mode          a profile whose mode is not 0600
  gone_file         a reference to a message file that does not exist
  dropped_slot      a reference whose slot byte is 0 (or past the bytes)
  bad_message       a message file shorter than its reference bytes
  count_mismatch    reference_count differs from the live slot bytes
  unreferenced_slot a live slot byte that no profile references
  unreferenced_file a message file none of whose live slots is referenced
"""

import os
import struct

DEFAULT_TABLE = bytes.fromhex(
    "493ba7e22f549fc2d2a8e783d36ae45a7e1badd6e6d3ca28204b9d392b3bf275"
    "cc0a854dc185ab0108b60d310fbf36d23b8e4e01bf83ec3a150bea6bf2cdfc1d"
    "620ee57cc6aeda6821c19296fd335442004638a043048930ff16b3efe16d754f"
    "d869ad4b05f135006a410eda2634dae6f4e81a49f00a361d43cb6140bcfc76ff")

HEAD = 256
REF = 40


def md4(data):
    """MD4 (RFC 1320)."""
    def rol(v, s):
        v &= 0xffffffff
        return ((v << s) | (v >> (32 - s))) & 0xffffffff
    rounds = (
        (lambda x, y, z: (x & y) | (~x & z), 0, tuple(range(16)), (3, 7, 11, 19)),
        (lambda x, y, z: (x & y) | (x & z) | (y & z), 0x5a827999,
         tuple((i % 4) * 4 + i // 4 for i in range(16)), (3, 5, 9, 13)),
        (lambda x, y, z: x ^ y ^ z, 0x6ed9eba1,
         (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15), (3, 9, 11, 15)),
    )
    msg = bytearray(data) + b"\x80"
    while len(msg) % 64 != 56:
        msg += b"\x00"
    msg += struct.pack("<Q", (len(data) * 8) & 0xffffffffffffffff)
    state = [0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476]
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off:off + 64])
        v = list(state)
        for fn, constant, order, shifts in rounds:
            for i in range(16):
                a, b, c, d = (v[(-i) % 4], v[(1 - i) % 4], v[(2 - i) % 4], v[(3 - i) % 4])
                v[(-i) % 4] = rol(a + fn(b, c, d) + x[order[i]] + constant, shifts[i % 4])
        state = [(s + t) & 0xffffffff for s, t in zip(state, v)]
    return struct.pack("<4I", *state)


def scramble(name, field, plen, table=DEFAULT_TABLE):
    """The 32-byte password field and its length byte under the name
    (the transform is its own inverse)."""
    name = name[:64]
    pad = 64 - len(name)
    key = md4(name + table[:pad]) + md4(name + table[64:64 + pad])
    return bytes(p ^ k for p, k in zip(field, key)), plen ^ key[5]


def u32(b, off):
    return struct.unpack_from("<I", b, off)[0]


def read_head(data, table=DEFAULT_TABLE):
    ulen = data[4]
    name = data[8:8 + min(ulen, 32)]
    field, plen = data[40:72], data[5]
    if data[0] >= 3:
        field, plen = scramble(name, field, plen, table)
    plen = min(plen, 32)
    return {
        "version": data[0], "store_type": data[1], "flags": struct.unpack_from("<H", data, 2)[0],
        "ulen": ulen, "username": name.decode("latin-1"),
        "password": field[:plen].decode("latin-1"),
        "owner": data[72:72 + min(data[6], 40)].decode("latin-1"),
        "quota": u32(data, 176), "return_after": u32(data, 180), "overdraft": u32(data, 184),
        "accounting": list(struct.unpack_from("<8I", data, 188)),
        "message_count": u32(data, 220), "quota_used": u32(data, 224),
        "received_messages": u32(data, 228), "received_bytes": u32(data, 232),
        "glen": data[239], "group": data[240:240 + min(data[239], 16)].decode("latin-1"),
    }


def uidl_to_slot(uidl):
    v = 0
    for c in uidl:
        v = v * 94 + (c - 33)
    return v


def read_ref(data, off):
    size, billed, created, flags = struct.unpack_from("<4I", data, off)
    return {"size": size, "last_billing": billed, "created": created, "flags": flags,
            "uidl": data[off + 16:off + 20].decode("latin-1"),
            "filename": data[off + 20:off + 39].decode("latin-1"), "pad": data[off + 39]}


def check_profile(path, problems, table):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < HEAD:
        problems.append(["short_head", path, len(data)])
        return None
    head = read_head(data, table)
    if not 1 <= head["ulen"] <= 32:
        problems.append(["bad_ulen", path, head["ulen"]])
    mode = os.stat(path).st_mode & 0o7777
    if mode != 0o600:
        problems.append(["bad_mode", path, oct(mode)])
    count = head["message_count"]
    whole = (len(data) - HEAD) // REF
    if whole < count:
        problems.append(["short_list", path, [count, whole]])
    refs = [read_ref(data, HEAD + REF * i) for i in range(min(count, whole))]
    total = sum(r["size"] for r in refs) & 0xffffffff
    if total != head["quota_used"]:
        problems.append(["quota_sum", path, [head["quota_used"], total]])
    seen = set()
    for r in refs:
        ident = r["uidl"] + r["filename"]
        if r["flags"] & ~0x3:
            problems.append(["stale_mark", path, ident])
        if ident in seen:
            problems.append(["duplicate_ref", path, ident])
        seen.add(ident)
    head["refs"] = refs
    head["size"] = len(data)
    return head


def read_message(path, problems):
    with open(path, "rb") as f:
        data = f.read()
    rcount = u32(data, 12) if len(data) >= 16 else 0
    if len(data) < 94 + rcount:
        problems.append(["bad_message", path, len(data)])
        return None
    slots = list(data[94:94 + rcount])
    return {"reference_count": u32(data, 16), "slots": slots, "live": [i for i, b in enumerate(slots) if b & 1]}


def walk(top):
    if os.path.isfile(top):
        yield top
        return
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and not d.endswith(".dir"))
        for name in sorted(filenames):
            if not name.startswith("."):
                yield os.path.join(dirpath, name)


def cross_check(profiles, messages, problems):
    referenced = {}
    for path, head in profiles.items():
        for r in head["refs"]:
            name, slot = r["filename"], uidl_to_slot(r["uidl"].encode("latin-1"))
            info = messages.get(name)
            if info is None:
                problems.append(["gone_file", path, r["uidl"] + name])
                continue
            if slot >= len(info["slots"]) or not info["slots"][slot] & 1:
                problems.append(["dropped_slot", path, r["uidl"] + name])
            referenced.setdefault(name, set()).add(slot)
    for name, info in messages.items():
        kept = referenced.get(name, set())
        if not kept & set(info["live"]):
            problems.append(["unreferenced_file", name, info["live"]])
            continue
        for slot in info["live"]:
            if slot not in kept:
                problems.append(["unreferenced_slot", name, slot])


def check(profile_tops, messages_root=None, table=DEFAULT_TABLE):
    problems = []
    profiles = {}
    for top in profile_tops:
        for path in walk(top):
            head = check_profile(path, problems, table)
            if head is not None:
                profiles[path] = head
    messages = {}
    if messages_root is not None:
        for path in walk(messages_root):
            info = read_message(path, problems)
            if info is None:
                continue
            messages[os.path.basename(path)] = info
            if info["reference_count"] != len(info["live"]):
                problems.append(["count_mismatch", path, [info["reference_count"], len(info["live"])]])
        cross_check(profiles, messages, problems)
    return {"profiles": profiles, "messages": messages, "problems": problems}
