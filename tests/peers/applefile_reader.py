#!/usr/bin/env python3
"""Reads an AppleSingle or AppleDouble file by the published layout and
prints every field, one per line, for the engine's tests to compare.

Layout (big-endian): magic (4), version (4), filler (16), entry count (2),
entries of id, offset, length (4 each).  File dates: create, modify,
backup, access (signed 32-bit).  Finder info: type, creator, flags (2),
location v, h (2 each), folder (2), then the 16-byte extension.

Usage: applefile_reader.py FILE  -> lines "key value"; exit 1 on a fault.
"""
import hashlib
import struct
import sys

NAMES = {0x00051600: "AppleSingle", 0x00051607: "AppleDouble"}


def main(path):
    data = open(path, "rb").read()
    magic, version = struct.unpack(">II", data[:8])
    if magic not in NAMES:
        print("fault bad-magic")
        return 1
    print("kind", NAMES[magic])
    print("version %08X" % version)
    print("filler", data[8:24].hex())
    (count,) = struct.unpack(">H", data[24:26])
    print("entries", count)
    end_of_directory = 26 + 12 * count
    for i in range(count):
        eid, off, length = struct.unpack(">III", data[26 + 12 * i:38 + 12 * i])
        if off < end_of_directory or off + length > len(data):
            print("fault entry-outside", eid)
            return 1
        body = data[off:off + length]
        print("entry %d offset %d length %d" % (eid, off, length))
        if eid == 1:
            print("data-sha", hashlib.sha256(body).hexdigest())
        elif eid == 2:
            print("rsrc-sha", hashlib.sha256(body).hexdigest())
        elif eid == 3:
            print("name", body.decode("latin-1"))
        elif eid == 4:
            print("comment", body.decode("latin-1"))
        elif eid == 8:
            print("dates %08X %08X %08X %08X" % struct.unpack(">IIII", body[:16]))
        elif eid == 9:
            ftype, creator, flags, v, h, folder = struct.unpack(">4s4sHhhH", body[:16])
            print("type", ftype.decode("latin-1"))
            print("creator", creator.decode("latin-1"))
            print("flags %04X" % flags)
            print("location %d %d" % (v, h))
            print("folder", folder)
            print("extension", body[16:32].hex())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
