#!/usr/bin/env python3
"""chimagecheck.py - checks a compiled character-set image from its format.

Usage: chimagecheck.py [--dump] FILE

Verifies the master record, every table's place in the file, every count
against its size, every string index against the used pool, every record
number against its table's use, the name tables' headers and links and the
object-identifier tree (no node reached twice).  --dump prints the master
record's fields as NAME=VALUE lines.  Exit 0 when the image is sound, 1
with a message otherwise.

The format, as this checker reads it (little-endian, 32-bit integers):
- 0: version text "6.0-3     " (10 bytes), 2 bytes of fill, then in order
  chars_size chars_use chars; charset_def_size charset_def_use charset_def;
  charset_name_size charset_name charset_ref charnames; charsub_def_size
  charsub_def_use charsub_def; charsub_unit_size charsub_unit_use
  charsub_unit; chardup_def_size chardup_def_use chardup_def; ps_count
  ps_offset; name_content_use name_content_size name_content; names;
  magic_entry_use magic_entry_size magic_entry; country_code_hash
  country_name_hash country_hash_size; language_code_hash language_number
  language_hash_size; oid_table_use oid_table_size oid_table;
  hangul_tables; jis_tables; us_ascii_index; esc_table: 176 bytes.  The
  table fields are unsigned offsets from the file's start.
- Record sizes: charset 716 (code count offset special duplicate_count
  duplicate_offset mibenum irnum, then 256 16-bit values, 160 bytes, three
  booleans); extra position 8 (position, string); trie unit 12 (link prev
  next as signed 16-bit, unicode 16-bit, string); name content 20 (name
  mode separator ctype encoding); magic 28 (type-string next offset compare
  index type value); OID node 32 (l r n red val[3] name); language record
  8 (base name); name-table entry 72 (next, indx 16-bit, then a 68-byte
  name: length and 64 bytes; the last entry is the header: hash bits (1
  byte), 3 bytes, case mode); charnames 65,536 x 4; Hangul 65,724 bytes;
  JIS 65,536 bytes; escape table 2,048 x 4 (-1 or a charset number).
- A string index i > 0 names the string whose length byte is pool byte
  i - 1 (1-based: chars[i - 2] in 0-based terms); the whole string lies in
  the first chars_use bytes.  0 means none.
"""
import struct
import sys

FIELDS = ("chars_size chars_use chars charset_def_size charset_def_use charset_def "
          "charset_name_size charset_name charset_ref charnames charsub_def_size "
          "charsub_def_use charsub_def charsub_unit_size charsub_unit_use charsub_unit "
          "chardup_def_size chardup_def_use chardup_def ps_count ps_offset "
          "name_content_use name_content_size name_content names magic_entry_use "
          "magic_entry_size magic_entry country_code_hash country_name_hash "
          "country_hash_size language_code_hash language_number language_hash_size "
          "oid_table_use oid_table_size oid_table hangul_tables jis_tables "
          "us_ascii_index esc_table").split()
OFFSETS = {"chars", "charset_def", "charset_name", "charset_ref", "charnames", "charsub_def",
           "charsub_unit", "chardup_def", "name_content", "names", "magic_entry",
           "country_code_hash", "country_name_hash", "language_code_hash", "language_number",
           "oid_table", "hangul_tables", "jis_tables", "esc_table"}


class Bad(Exception):
    pass


def need(cond, why):
    if not cond:
        raise Bad(why)


def header(data):
    need(len(data) >= 10 and data[:10] == b"6.0-3     ", "version mismatch")
    need(len(data) >= 176, "shorter than the master record")
    fmt = "<" + "".join("I" if f in OFFSETS else "i" for f in FIELDS)
    values = struct.unpack_from(fmt, data, 12)
    need(struct.calcsize(fmt) + 12 == 176, "layout")
    return dict(zip(FIELDS, values))


def table_bytes(h):
    name_entry = 72
    return {
        "chars": h["chars_size"], "charset_def": h["charset_def_size"] * 716,
        "charset_name": h["charset_name_size"] * name_entry, "charset_ref": h["charset_name_size"] * 2,
        "charnames": 65536 * 4, "charsub_def": h["charsub_def_size"] * 4,
        "charsub_unit": h["charsub_unit_size"] * 12, "chardup_def": h["chardup_def_size"] * 8,
        "name_content": h["name_content_size"] * 20, "magic_entry": h["magic_entry_size"] * 28,
        "country_code_hash": h["country_hash_size"] * name_entry,
        "country_name_hash": h["country_hash_size"] * name_entry,
        "language_code_hash": h["language_hash_size"] * name_entry,
        "language_number": h["language_hash_size"] * 8, "oid_table": h["oid_table_size"] * 32,
        "hangul_tables": 65724, "jis_tables": 65536, "esc_table": 2048 * 4,
    }


def ints(data, off, n, fmt="i"):
    return struct.unpack_from("<%d%s" % (n, fmt), data, off) if n > 0 else ()


class Image:
    def __init__(self, data):
        self.d = data
        self.h = header(data)
        h = self.h
        for name, size in table_bytes(h).items():
            need(size >= 0, name + " size negative")
            need(h[name] >= 176 and h[name] % 4 == 0 and h[name] + size <= len(data),
                 name + " outside the file")
        for use, size in (("chars_use", "chars_size"), ("charset_def_use", "charset_def_size"),
                          ("charsub_def_use", "charsub_def_size"),
                          ("charsub_unit_use", "charsub_unit_size"),
                          ("chardup_def_use", "chardup_def_size"),
                          ("name_content_use", "name_content_size"),
                          ("magic_entry_use", "magic_entry_size"),
                          ("oid_table_use", "oid_table_size")):
            need(0 <= h[use] <= h[size], use + " outside " + size)
        for size in ("charset_name_size", "country_hash_size", "language_hash_size"):
            need(2 <= h[size] <= 32767, size + " outside 2 to 32767")
        need(h["ps_count"] >= 0, "ps_count negative")
        self.pool = data[h["chars"]:h["chars"] + h["chars_use"]]

    def string(self, i, what):
        """Checks a string index; returns the index after the string."""
        need(i == 0 or 2 <= i <= len(self.pool) + 1, what + " string outside the pool")
        if i == 0:
            return 0
        need(i - 1 + self.pool[i - 2] <= len(self.pool), what + " string runs past the pool")
        return i + self.pool[i - 2] + 1

    def strings(self, i, n, what):
        for _ in range(n):
            need(i != 0, what + " list outside the pool")
            i = self.string(i, what)

    def record(self, n, use, what, zero=False):
        need((zero and n == 0) or 1 <= n <= use, what + " record number outside its table")

    def check(self):
        h, d = self.h, self.d
        defs = h["charset_def_use"]
        if h["us_ascii_index"] != -1:
            self.record(h["us_ascii_index"], defs, "US-ASCII")
        for v in ints(d, h["charnames"], 65536):
            self.string(v, "character name")
        self.strings(h["ps_offset"], 2 * h["ps_count"], "PostScript")
        for v in ints(d, h["esc_table"], 2048):
            need(v == -1 or 1 <= v <= defs, "escape table entry outside the charset table")
        for k in range(defs):
            code, count, offset, special, dcount, doffset = struct.unpack_from("<6i", d, h["charset_def"] + 716 * k)
            need(count >= 0 and dcount >= 0, "charset counts negative")
            self.strings(offset, count, "charset")
            if dcount:
                self.record(doffset, h["chardup_def_use"], "extra position")
                self.record(doffset + dcount - 1, h["chardup_def_use"], "extra position")
        for k in range(h["chardup_def_use"]):
            self.string(struct.unpack_from("<2i", d, h["chardup_def"] + 8 * k)[1], "extra position")
        for v in ints(d, h["charset_ref"], h["charset_name_size"], "h"):
            need(0 <= v <= defs, "charset name refers outside the charset table")
        for t, s in (("charset_name", "charset_name_size"), ("country_code_hash", "country_hash_size"),
                     ("country_name_hash", "country_hash_size"), ("language_code_hash", "language_hash_size")):
            self.symbols(h[t], h[s], t)
        self.substitutions()
        self.rules()
        for k in range(h["language_hash_size"]):
            base, name = struct.unpack_from("<2i", d, h["language_number"] + 8 * k)
            need(0 <= base <= h["language_hash_size"], "language base outside its table")
            self.string(name, "language")
        self.oids()

    def symbols(self, off, size, what):
        d = self.d
        nxt, indx, bits, case = struct.unpack_from("<HHB3xi", d, off + 72 * (size - 1))
        need(bits == size.bit_length() - 1 and 0 <= case <= 3 and nxt <= size and indx <= size,
             what + " header damaged")
        for k in range(size - 1):
            nxt, indx, length = struct.unpack_from("<HHi", d, off + 72 * k)
            need(nxt <= size and indx <= size and 0 <= length <= 64, what + " entry damaged")

    def substitutions(self):
        h, d = self.h, self.d
        defs = ints(d, h["charsub_def"], h["charsub_def_use"])
        i = 0
        while i < len(defs):
            n = defs[i]
            need(n >= 0 and i + 1 + n <= len(defs), "substitution group outside its table")
            for u in defs[i + 1:i + 1 + n]:
                self.record(u, h["charsub_unit_use"], "substitution")
            i += n + 1
        use = h["charsub_unit_use"]
        for k in range(use):
            link, prev, nxt, _uv, offset = struct.unpack_from("<hhhHi", d, h["charsub_unit"] + 12 * k)
            need(0 <= link <= use and 0 <= prev <= use and -h["charsub_def_use"] <= nxt <= use,
                 "substitution unit damaged")
            self.string(offset, "substitution")

    def rules(self):
        h, d = self.h, self.d
        for k in range(h["name_content_use"]):
            name, _mode, sep, ctype, _enc = struct.unpack_from("<5i", d, h["name_content"] + 20 * k)
            for v in (name, sep, ctype):
                self.string(v, "name content")
        for k in range(h["magic_entry_use"]):
            ctype, nxt, off, cmp_, idx, typ, val = struct.unpack_from("<6iI", d, h["magic_entry"] + 28 * k)
            self.string(ctype, "magic")
            need(0 <= nxt <= h["magic_entry_use"] and 0 <= idx <= h["name_content_use"] and off >= 0
                 and 0 <= cmp_ <= 5 and 0 <= typ <= 3, "magic test damaged")
            if typ == 0:
                need(val != 0, "magic string missing")
                self.string(val, "magic")

    def oids(self):
        h, d = self.h, self.d
        use = h["oid_table_use"]
        nodes = [struct.unpack_from("<3i", d, h["oid_table"] + 32 * k) for k in range(use)]
        for k in range(use):
            need(all(0 <= v < use for v in nodes[k]), "object identifier node damaged")
            self.string(struct.unpack_from("<i", d, h["oid_table"] + 32 * k + 28)[0], "object identifier")
        if not use:
            return
        seen, stack = {0}, [0]
        while stack:
            for v in nodes[stack.pop()]:
                if v:
                    need(v not in seen, "object identifier tree has a loop")
                    seen.add(v)
                    stack.append(v)


def main(argv):
    args = [a for a in argv[1:] if a != "--dump"]
    if len(args) != 1:
        print("usage: chimagecheck.py [--dump] FILE", file=sys.stderr)
        return 2
    try:
        with open(args[0], "rb") as f:
            data = f.read()
        image = Image(data)
        image.check()
    except (OSError, Bad, struct.error, IndexError) as e:
        print("chimagecheck: %s: %s" % (args[0], e), file=sys.stderr)
        return 1
    if "--dump" in argv:
        for name in FIELDS:
            print("%s=%d" % (name, image.h[name]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
