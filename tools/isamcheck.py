#!/usr/bin/env python3
"""isamcheck.py - checks an ISAM file set (a main key file and its index
key files) from the stored format.

Usage: isamcheck.py [--any-order] [--quiet] MAIN [u:|d:]INDEX ...

MAIN is the main key file; each INDEX names an index key file in index
order, prefixed "u:" for a unique index (the default) or "d:" for an index
that allows duplicates.  A bare index name (no "/" or "\\") lies in the
directory of MAIN.  --any-order skips the checks of key order in the index
files (for indexes kept under a caller's own comparison).  Exit status 0
when the set is sound, 1 with a message otherwise, 2 for a usage error.

Every file must first pass kfcheck.py (the key-file format).  Then, as this
checker reads the ISAM layout:
- Main keys: 8 lower-case hex digits of the low half L while the high half
  H is 0, else "g", H and L with 8 digits each; H is never 0 in a "g" key.
- Main file, per record in key order: the main entry (key: the main key;
  data: the key list, at most 1024 bytes), then one or more data entries
  (key: the main key and one zero byte; data: pieces of the record's data,
  every piece but the last exactly 1024 bytes, the last at most 1024).
  Nothing else.
- Key list: per index, in index order, a length byte and that many key
  bytes (a unique index's key is not empty); bytes after the last element
  are allowed.
- Reference key: [H as a variable-length number, only when H != 0]
  [L as a variable-length number] [(len H) * 16 + len L]; the shortest form
  of each number.
- Unique index entry: key = the record's key of that index; data = the
  record's reference key.  Duplicate index entry: key = the record's key
  followed by its reference key, no data; entries ordered by the key part
  (byte order, shorter first on a common prefix) and then by main key.
- Every index names every record exactly once, and nothing else.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kfcheck  # noqa: E402

MAX_KEYLIST = 1024
PIECE = 1024
HEX = b"0123456789abcdef"


class Damage(Exception):
    pass


def parse_main_key(key):
    """(H, L) of a main key text, or None when it is not one."""
    def hex8(s):
        if len(s) != 8 or any(c not in HEX for c in s):
            return None
        return int(s, 16)
    if len(key) == 8 and key[:1] != b"g":
        low = hex8(key)
        return None if low is None else (0, low)
    if len(key) == 17 and key[:1] == b"g":
        high, low = hex8(key[1:9]), hex8(key[9:])
        if high is None or low is None or high == 0:
            return None
        return (high, low)
    return None


def var_encode(v):
    if v < 0x80:
        return bytes([v])
    if v < 0x4000:
        return bytes([0x80 | v >> 8, v & 0xFF])
    if v < 0x200000:
        return bytes([0xC0 | v >> 16, v >> 8 & 0xFF, v & 0xFF])
    if v < 0x10000000:
        return bytes([0xE0 | v >> 24, v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF])
    return bytes([0xF0]) + v.to_bytes(4, "big")


def ref_encode(main):
    high, low = main
    h = var_encode(high) if high else b""
    l = var_encode(low)
    return h + l + bytes([len(h) * 16 + len(l)])


def ref_split(key):
    """Splits a reference key off the end of key: (caller part, (H, L));
    raises Damage unless it is in its shortest form."""
    if len(key) < 2:
        raise Damage("key of %d bytes holds no reference key" % len(key))
    hl, ll = key[-1] >> 4, key[-1] & 0x0F
    if not 1 <= ll <= 5 or hl > 5 or hl + ll + 1 > len(key):
        raise Damage("bad reference key length byte 0x%02x" % key[-1])
    start = len(key) - 1 - hl - ll
    high = 0
    if hl:
        high, _ = kfcheck.var_number(key, start, start + hl)
        if high == 0:
            raise Damage("reference key with a zero high half")
    low, _ = kfcheck.var_number(key, start + hl, start + hl + ll)
    main = (high, low)
    ref = key[start:]
    if ref_encode(main) != ref:
        raise Damage("reference key %s is not in its shortest form" % ref.hex())
    return key[:start], main


def main_text(main):
    high, low = main
    return ("%08x" % low if high == 0 else "g%08x%08x" % (high, low)).encode()


def records_of(path, check_order):
    checker = kfcheck.Checker(kfcheck.read_blocks(path), check_order)
    checker.check()
    out = []
    for key, datalen, ref in checker.records:
        if datalen > kfcheck.INLINE_MAX:
            data = None  # large data: never used by the ISAM layout
        else:
            data = bytes(ref)
        out.append((bytes(key), datalen, data))
    return out


def parse_keylist(keylist, nindex, dups):
    keys, at = [], 0
    for i in range(nindex):
        if at >= len(keylist):
            raise Damage("key list ends before index %d" % i)
        n = keylist[at]
        if at + 1 + n > len(keylist):
            raise Damage("key list element %d runs past its end" % i)
        if n == 0 and not dups[i]:
            raise Damage("empty key for unique index %d" % i)
        keys.append(keylist[at + 1:at + 1 + n])
        at += 1 + n
    return keys


def check_main(records, nindex, dups):
    """The records of the main file: main key -> (keys, data length)."""
    out, i = {}, 0
    while i < len(records):
        key, datalen, data = records[i]
        main = parse_main_key(key)
        if main is None:
            raise Damage("main file: entry %r is neither a main entry nor after one" % key[:20])
        if data is None or datalen > MAX_KEYLIST:
            raise Damage("main entry %s: key list of %d bytes" % (key.decode(), datalen))
        keys = parse_keylist(data, nindex, dups)
        pieces, i = [], i + 1
        while i < len(records) and records[i][0] == key + b"\0":
            if records[i][2] is None:
                raise Damage("record %s: a data piece of %d bytes" % (key.decode(), records[i][1]))
            pieces.append(records[i][1])
            i += 1
        if not pieces:
            raise Damage("record %s has no data entry" % key.decode())
        if any(p != PIECE for p in pieces[:-1]) or pieces[-1] > PIECE:
            raise Damage("record %s: data pieces %s" % (key.decode(), pieces))
        out[main] = (keys, sum(pieces))
    return out


def check_index(n, path, dup, records, mains, check_order):
    seen = set()
    prev = None
    for key, datalen, data in records:
        if dup:
            if datalen != 0:
                raise Damage("index %d: entry with %d bytes of data" % (n, datalen))
            caller, main = ref_split(key)
            order = (caller, main)
            if check_order and prev is not None and not prev < order:
                raise Damage("index %d: entries out of order at main key %s" % (n, main_text(main).decode()))
            prev = order
        else:
            if data is None:
                raise Damage("index %d: entry with %d bytes of data" % (n, datalen))
            rest, main = ref_split(data)
            if rest:
                raise Damage("index %d: data is more than a reference key" % n)
            caller = key
        if main not in mains:
            raise Damage("index %d names main key %s, which holds no record" % (n, main_text(main).decode()))
        if mains[main][0][n] != caller:
            raise Damage("index %d: key of record %s differs from its key list" % (n, main_text(main).decode()))
        if main in seen:
            raise Damage("index %d names record %s twice" % (n, main_text(main).decode()))
        seen.add(main)
    missing = set(mains) - seen
    if missing:
        raise Damage("index %d lacks record %s" % (n, main_text(min(missing)).decode()))


def index_path(main_path, name):
    if "/" in name or "\\" in name:
        return name
    cut = max(main_path.rfind("/"), main_path.rfind("\\"))
    return main_path[:cut + 1] + name


def check(main_path, indexes, check_order):
    dups = [d for _, d in indexes]
    mains = check_main(records_of(main_path, True), len(indexes), dups)
    for n, (name, dup) in enumerate(indexes):
        path = index_path(main_path, name)
        try:
            recs = records_of(path, check_order and not dup)
        except kfcheck.Damage as e:
            raise Damage("index %d (%s): %s" % (n, path, e))
        check_index(n, path, dup, recs, mains, check_order)
    return "%d records, %d indexes" % (len(mains), len(indexes))


def main(argv):
    flags = {a for a in argv[1:] if a.startswith("--")}
    args = [a for a in argv[1:] if not a.startswith("--")]
    if not args or flags - {"--any-order", "--quiet"}:
        print("usage: isamcheck.py [--any-order] [--quiet] MAIN [u:|d:]INDEX ...", file=sys.stderr)
        return 2
    indexes = []
    for a in args[1:]:
        dup = a.startswith("d:")
        indexes.append((a[2:] if a[:2] in ("d:", "u:") else a, dup))
    try:
        summary = check(args[0], indexes, "--any-order" not in flags)
    except (Damage, kfcheck.Damage) as e:
        print("isamcheck: %s: %s" % (args[0], e))
        return 1
    except RecursionError:
        print("isamcheck: %s: tree too deep" % args[0])
        return 1
    if "--quiet" not in flags:
        print("isamcheck: %s: sound: %s" % (args[0], summary))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
