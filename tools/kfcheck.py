#!/usr/bin/env python3
"""kfcheck.py - checks a key file (and its part files) from its stored format.

Usage: kfcheck.py [--any-order] [--quiet] FILE

Reads the raw blocks of FILE and verifies every block, the tree (levels,
key order, separators, sibling links), the header item, the data-block list
and every record's data chain, and the free-block list.  --any-order skips
the checks of key order (for files kept under a comparison other than byte
order).  Exit status 0 when the file is sound, 1 with a message otherwise.

The format, as this checker reads it:
- 4096-byte blocks; block n lies in part n // 65535 at (n % 65535) * 4096.
  Part 0 is FILE; part k >= 1 is FILE with "_%04x" % ((k + 1) % 65536)
  inserted before the extension (from the last "." not followed by a "/"
  or "\\"), or appended when there is none.
- Numbers are big-endian.  Block header: level (1 byte: 0 leaf, 1-253
  index, 254 free, 255 data), nblock (4), pblock (4), nentries (2),
  free (2).
- Leaf and index blocks: items from offset 13 up to free; the offset of item
  i is a 2-byte number at 4094 - 2i; unused bytes are zero.  An item:
  keylen (1), common (1), a variable-length number (child block in an index
  block, datalen in a leaf), keylen - common suffix bytes, then in a leaf
  the data (1-1024 bytes) or, above 1024, two variable-length numbers: the
  first data block and the offset of the data in it.
- Variable-length numbers: the first byte's leading bits give the length:
  0xxxxxxx 1, 10xxxxxx 2, 110xxxxx 3, 1110xxxx 4, 1111xxxx 5 (the low four
  bits ignored in the 5-byte form).
- Block 0 is the root; its nblock names the current data block and its
  pblock heads the free list.  Block 1 is the first data block.  The first
  item of every index block has the empty key; the first item of the
  leftmost leaf is the header item, the empty key with the 20 bytes
  "1.00 Dovek's B Tree" and a NUL.
- Data blocks hold the data of one record from offset 13 up to free, 4083
  bytes a block, chained by nblock; nblock and pblock link all data blocks
  in the order they were appended, from block 1 to the current one.
- Free blocks: level 254, nentries 0, free 13, zero bytes after the header;
  those on the free list (block 0's pblock, then nblock) have pblock 0.
  A free-marked block on no list is allowed (an allocation rolled back).
"""

import os
import sys

BLOCK = 4096
HEADER = 13
PER_PART = 65535
MAX_ITEMS = 816
INLINE_MAX = 1024
DATA_SPACE = BLOCK - HEADER
LEVEL_FREE = 254
LEVEL_DATA = 255
MAX_INDEX_LEVEL = 253
MAGIC = b"1.00 Dovek's B Tree\0"


class Damage(Exception):
    pass


def part_name(path, part):
    if part <= 0:
        return path
    dot = path.rfind(".")
    if dot >= 0 and ("/" in path[dot:] or "\\" in path[dot:]):
        dot = -1
    stem, ext = (path[:dot], path[dot:]) if dot >= 0 else (path, "")
    return "%s_%04x%s" % (stem, (part + 1) % 65536, ext)


def read_blocks(path):
    data = bytearray()
    part = 0
    while True:
        name = part_name(path, part)
        if not os.path.exists(name):
            if part == 0:
                raise Damage("file missing: %s" % name)
            break
        with open(name, "rb") as f:
            chunk = f.read()
        if len(chunk) % BLOCK:
            raise Damage("%s: size %d is not a whole number of blocks" % (name, len(chunk)))
        if len(chunk) > PER_PART * BLOCK:
            raise Damage("%s: more than %d blocks" % (name, PER_PART))
        data += chunk
        if len(chunk) < PER_PART * BLOCK:
            break
        part += 1
    nblocks = len(data) // BLOCK
    if nblocks < 2:
        raise Damage("file holds %d blocks, a key file holds at least 2" % nblocks)
    return [bytes(data[i * BLOCK:(i + 1) * BLOCK]) for i in range(nblocks)]


def be(buf, at, width):
    return int.from_bytes(buf[at:at + width], "big")


def var_number(buf, at, limit):
    if at >= limit:
        raise Damage("number runs past the item area")
    first = buf[at]
    if first < 0x80:
        size, value = 1, first
    elif first < 0xC0:
        size, value = 2, first & 0x3F
    elif first < 0xE0:
        size, value = 3, first & 0x1F
    elif first < 0xF0:
        size, value = 4, first & 0x0F
    else:
        size, value = 5, 0
    if at + size > limit:
        raise Damage("number runs past the item area")
    for b in buf[at + 1:at + size]:
        value = (value << 8) | b
    return value, at + size


class Block:
    def __init__(self, number, image):
        self.number = number
        self.image = image
        self.level = image[0]
        self.nblock = be(image, 1, 4)
        self.pblock = be(image, 5, 4)
        self.nentries = be(image, 9, 2)
        self.free = be(image, 11, 2)

    def where(self):
        return "block %d" % self.number


def parse_items(b):
    """Decodes every item of a leaf or index block: (key, datalen, child or
    (datablock, dataoffset) or inline data)."""
    n, leaf, img = b.nentries, b.level == 0, b.image
    if n > MAX_ITEMS:
        raise Damage("%d items, at most %d fit" % (n, MAX_ITEMS))
    if not HEADER <= b.free <= BLOCK - 2 * n:
        raise Damage("free %d outside 13..%d" % (b.free, BLOCK - 2 * n))
    if any(img[b.free:BLOCK - 2 * n]):
        raise Damage("unused bytes are not zero")
    items, extents, prev = [], [], b""
    for i in range(n):
        off = be(img, BLOCK - 2 - 2 * i, 2)
        if not HEADER <= off < b.free:
            raise Damage("item %d at offset %d outside 13..%d" % (i, off, b.free))
        if off + 2 > b.free:
            raise Damage("item %d runs past free" % i)
        keylen, common = img[off], img[off + 1]
        number, p = var_number(img, off + 2, b.free)
        suffix = max(keylen - common, 0)
        if common > keylen:
            raise Damage("item %d: common %d above keylen %d" % (i, common, keylen))
        if common > len(prev):
            raise Damage("item %d: common %d above the previous key length" % (i, common))
        if p + suffix > b.free:
            raise Damage("item %d: key runs past free" % i)
        key = prev[:common] + img[p:p + suffix]
        p += suffix
        shared = 0
        while shared < min(len(prev), len(key)) and prev[shared] == key[shared]:
            shared += 1
        if i > 0 and common != shared:
            raise Damage("item %d: common %d, the keys share %d bytes" % (i, common, shared))
        if leaf:
            datalen = number
            if datalen > INLINE_MAX:
                datablock, p = var_number(img, p, b.free)
                dataoffset, p = var_number(img, p, b.free)
                ref = (datablock, dataoffset)
            else:
                if p + datalen > b.free:
                    raise Damage("item %d: data runs past free" % i)
                ref = img[p:p + datalen]
                p += datalen
            items.append((key, datalen, ref))
        else:
            items.append((key, 0, number))
        extents.append((off, p - off))
        prev = key
    at = HEADER
    for off, size in sorted(extents):
        if off != at:
            raise Damage("items overlap or leave a gap at offset %d" % at)
        at = off + size
    if at != b.free:
        raise Damage("items end at %d, free is %d" % (at, b.free))
    return items


class Checker:
    def __init__(self, blocks, check_order):
        self.blocks = [Block(i, img) for i, img in enumerate(blocks)]
        self.order = check_order
        self.tree = {}        # block number -> level, for tree blocks reached
        self.by_level = {}    # level -> tree blocks in key order
        self.records = []     # (key, datalen, ref) in key order
        self.first_leaf = None

    def block(self, n, why):
        if not 0 <= n < len(self.blocks):
            raise Damage("%s names block %d beyond the file (%d blocks)" % (why, n, len(self.blocks)))
        return self.blocks[n]

    def in_order(self, a, b):
        return not self.order or a <= b

    def walk(self, n, level, lo, hi, why):
        b = self.block(n, why)
        if n in self.tree:
            raise Damage("%s reached twice (%s)" % (b.where(), why))
        if b.level > MAX_INDEX_LEVEL or (level is not None and b.level != level):
            raise Damage("%s: level %d where a tree block of level %s belongs" % (b.where(), b.level, level))
        self.tree[n] = b.level
        self.by_level.setdefault(b.level, []).append(b)
        try:
            items = parse_items(b)
        except Damage as e:
            raise Damage("%s: %s" % (b.where(), e))
        keys = [k for k, _, _ in items]
        for i in range(1, len(keys)):
            if not self.in_order(keys[i - 1], keys[i]):
                raise Damage("%s: items %d and %d out of order" % (b.where(), i - 1, i))
        for i, k in enumerate(keys):
            if (i > 0 or b.level == 0) and k and not (self.in_order(lo, k) and (hi is None or self.in_order(k, hi))):
                raise Damage("%s: item %d outside the range its parent gives" % (b.where(), i))
        if b.level == 0:
            self.leaf(b, items)
            return
        if not items or keys[0] != b"":
            raise Damage("%s: an index block's first item must have the empty key" % b.where())
        for i, (key, _, child) in enumerate(items):
            if i > 0 and not key:
                raise Damage("%s: index item %d has the empty key" % (b.where(), i))
            child_lo = key if i > 0 else lo
            child_hi = keys[i + 1] if i + 1 < len(items) else hi
            self.walk(child, b.level - 1, child_lo, child_hi, "%s item %d" % (b.where(), i))

    def leaf(self, b, items):
        for i, (key, datalen, ref) in enumerate(items):
            if self.first_leaf is None and i == 0:
                self.first_leaf = b.number
                if key != b"" or datalen != len(MAGIC) or ref != MAGIC:
                    raise Damage("%s: the first item is not the header item" % b.where())
                continue
            if not key:
                raise Damage("%s: record %d has the empty key" % (b.where(), i))
            if self.records and not self.in_order(self.records[-1][0], key):
                raise Damage("%s: item %d sorts before the record before it" % (b.where(), i))
            self.records.append((key, datalen, ref))
        if self.first_leaf is None:
            raise Damage("%s: the leftmost leaf has no header item" % b.where())

    def siblings(self):
        root_level = self.blocks[0].level
        for level, chain in self.by_level.items():
            if level == root_level:
                continue
            for k, b in enumerate(chain):
                want_prev = chain[k - 1].number if k > 0 else 0
                want_next = chain[k + 1].number if k + 1 < len(chain) else 0
                if b.pblock != want_prev or b.nblock != want_next:
                    raise Damage("%s: siblings %d/%d, the tree gives %d/%d"
                                 % (b.where(), b.pblock, b.nblock, want_prev, want_next))

    def data_list(self):
        current = self.blocks[0].nblock
        listed, seen, prev, n = [], set(), 0, 1
        while n:
            b = self.block(n, "the data-block list")
            if b.level != LEVEL_DATA:
                raise Damage("%s: level %d in the data-block list" % (b.where(), b.level))
            if n in seen:
                raise Damage("%s: the data-block list loops" % b.where())
            if b.pblock != prev:
                raise Damage("%s: pblock %d, the list gives %d" % (b.where(), b.pblock, prev))
            if not HEADER <= b.free <= BLOCK or any(b.image[b.free:]):
                raise Damage("%s: free %d or bytes after it" % (b.where(), b.free))
            listed.append(n)
            seen.add(n)
            prev, n = n, b.nblock
        if listed[-1] != current:
            raise Damage("block 0 names block %d as the current data block, the list ends at %d"
                         % (current, listed[-1]))
        return listed

    def chains(self, listed):
        owner = {}
        for key, datalen, ref in self.records:
            if datalen <= INLINE_MAX:
                continue
            n, offset = ref
            if offset != HEADER:
                raise Damage("record %r: data starts at offset %d, not 13" % (key[:20], offset))
            remaining = datalen
            while remaining > 0:
                b = self.block(n, "record %r" % key[:20])
                if b.level != LEVEL_DATA:
                    raise Damage("record %r: chain reaches %s of level %d" % (key[:20], b.where(), b.level))
                if n in owner:
                    raise Damage("%s holds data of two records" % b.where())
                owner[n] = key
                part = min(remaining, DATA_SPACE)
                if b.free != HEADER + part:
                    raise Damage("%s: free %d, the record's data ends at %d" % (b.where(), b.free, HEADER + part))
                remaining -= part
                n = b.nblock
                if remaining and not n:
                    raise Damage("record %r: chain ends %d bytes early" % (key[:20], remaining))
        current = self.blocks[0].nblock
        for n in listed:
            if n not in owner:
                b = self.blocks[n]
                if b.free != HEADER or n not in (1, current):
                    raise Damage("%s: a data block that no record uses" % b.where())

    def free_list(self):
        on_list, n = set(), self.blocks[0].pblock
        while n:
            b = self.block(n, "the free list")
            if n in on_list:
                raise Damage("%s: the free list loops" % b.where())
            if b.level != LEVEL_FREE or b.pblock != 0:
                raise Damage("%s on the free list: level %d, pblock %d" % (b.where(), b.level, b.pblock))
            on_list.add(n)
            n = b.nblock
        return on_list

    def check(self):
        root = self.blocks[0]
        self.walk(0, None, b"", None, "the root")
        self.siblings()
        listed = self.data_list()
        self.chains(listed)
        listed = set(listed)
        on_list = self.free_list()
        leaked = 0
        for b in self.blocks:
            if b.level == LEVEL_FREE:
                if b.nentries != 0 or b.free != HEADER or any(b.image[HEADER:]):
                    raise Damage("%s: a free block that is not empty" % b.where())
                if b.number not in on_list:
                    leaked += 1
            elif b.level == LEVEL_DATA:
                if b.number not in listed:
                    raise Damage("%s: a data block outside the data-block list" % b.where())
            elif b.number not in self.tree:
                raise Damage("%s: a tree block (level %d) that the tree does not reach" % (b.where(), b.level))
        return "%d blocks, height %d, %d records, %d data blocks, %d free, %d free-marked off the list" % (
            len(self.blocks), root.level + 1, len(self.records), len(listed), len(on_list), leaked)


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    flags = {a for a in argv[1:] if a.startswith("--")}
    if len(args) != 1 or flags - {"--any-order", "--quiet"}:
        print("usage: kfcheck.py [--any-order] [--quiet] FILE", file=sys.stderr)
        return 2
    path = args[0]
    try:
        summary = Checker(read_blocks(path), "--any-order" not in flags).check()
    except Damage as e:
        print("kfcheck: %s: %s" % (path, e))
        return 1
    except RecursionError:
        print("kfcheck: %s: tree too deep" % path)
        return 1
    if "--quiet" not in flags:
        print("kfcheck: %s: sound: %s" % (path, summary))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
