#!/usr/bin/env python3
"""check_channel_record.py - checks stored channel records field by field.

A channel record is 7208 bytes, little-endian, its fields at the offsets
of the table below (offset, field, type, base value).  This checker knows
the layout only from that table; it reads a file of records back to back
and an expectation file (JSON) and compares every field of every record:
a field the expectation lists must hold that value, every other field its
base value.

    check_channel_record.py RECORDS EXPECT.json [--pool POOL]

EXPECT.json:
    {"globals": {"returnenvelope": N, "missingrecipientpolicy": N},
     "records": [{"case": "label", "fields": {"field": value, ...}}, ...]}

Values by type:
    chars32            text; the field holds it padded with blanks to 32
    shortvstring,
    vstring            text (the length word and that many body bytes)
    int32, limit, bits32, boolean, pool, enumerations, uint16, uint8,
    int8, bits8        an integer; a pool field may also be given as text,
                       read from the pool dump given with --pool
    mm_charset         [name, index]: name an integer or a pool text
    queue              five values as for pool
    ids                three lists of up to four identifiers (text);
                       missing ones are blank
    notices            three rows of up to five integers; the rest 0
    backoff            three rows of up to eight entries; an entry is an
                       object of period fields (year, month, day, hour,
                       minute, second: default 0; valid: default 1;
                       hundredths, zone, zonetext, zoneexp, wdayexp:
                       checked only when given); its recurrence and every
                       entry after the row's last are all 0 bytes

The fields official_hostname, official_first and official_last have no
base value: unless given they must hold "" and 0.  The pool dump is the
pool's bytes in use: an entry is a length byte and its text; an index is
the position of the entry's first text byte.

The decoder (parse_table, decode_record, Pool, Checker) is also used as a
module by the configuration image checker (cnimagecheck.py).

Prints one line per wrong field ("record N (case): FIELD at OFFSET:
expected X, found Y") and exits 1 when any field is wrong; otherwise prints
the number of records and fields checked and exits 0.
"""

import json
import struct
import sys

RECORD_SIZE = 7208

# offset field type base
TABLE = """
0     chancode                 chars32                blanks
32    user                     chars32                blanks
64    port                     chars32                blanks
96    expandchannel            chars32                blanks
128   saslchannel              chars32                blanks
160   tlschannel               chars32                blanks
192   after                    shortvstring           empty
240   sendetrn                 shortvstring           empty
288   official_hostname        vstring                per-channel
548   period                   int32                  1
552   contposition             int32                  0
556   linelength               int32                  8000
560   maxlines                 limit                  2147483647
564   maxblocks                limit                  2147483647
568   linelimit                limit                  2147483647
572   blocklimit               limit                  2147483647
576   urgent_blocklimit        limit                  2147483647
580   normal_blocklimit        limit                  2147483647
584   non_urgent_blocklimit    limit                  2147483647
588   second_class_blocklimit  limit                  2147483647
592   maxjobs                  int32                  100
596   maxfiles                 limit                  2147483647
600   streaming                int32                  0
604   filesperjob              int32                  0
608   addrsperjob              int32                  0
612   expandlimit              limit                  2147483647
616   holdlimit                limit                  2147483647
620   maxheaderaddrs           limit                  2147483647
624   maxheaderchars           limit                  2147483647
628   flowthru                 bits32                 0
632   subdirs                  int32                  -1
636   addrsperfile             limit                  2147483647
640   returnenvelope           bits32                 global:returnenvelope
644   headerlinelength         int32                  80
648   headerlineincrement      int32                  20
652   headerlabelalignment     int32                  0
656   threaddepth              int32                  10000
660   useresent                int32                  0
664   usereplyto               int32                  0
668   maxprocchars             limit                  2147483647
672   lastresort               pool                   0
676   pendingignore            int32                  0
680   subaddresstransfer       int32                  2
684   maxperprio               int32                  999
688   sensitivitylimit         int32                  4
692   minperprio               int32                  -999
696   sortdirection            int32                  2
700   logicaldisk              boolean                0
704   defaulthost              pool                   0
708   validatelocal            int32                  -1
712   missingrecipientpolicy   int32                  global:missingrecipientpolicy
716   sieve                    pool                   0
720   destinationsieve         pool                   0
724   sourcesieve              pool                   0
728   sourceblocklimit         limit                  2147483647
732   description              pool                   0
736   returnaddress            pool                   0
740   returnpersonal           pool                   0
744   local_alias              pool                   0
748   daemon                   pool                   0
752   fileinto                 pool                   0
756   saslruleset              pool                   0
760   language                 pool                   0
764   nameservers              pool                   0
768   authrewrite              int32                  0
772   queuepriority            int32                  0
776   bangoverpercent          int32                  7
780   localbehavior            bits32                 0
784   interfaceaddress         pool                   0
788   deliveryflags            bits32                 0
792   alt_queue_dir            int32                  -1
796   headerstrictness         bits32                 1
800   interpret_encoding       bits32                 7
804   client_auth              pool                   0
808   remhost                  int32                  0
812   mm_dummyint1             int32                  0
816   mm_dummyint2             int32                  0
820   mm_dummyint3             int32                  0
824   envelope_address_type    mm_address_types       0
828   header_address_type      mm_address_types       0
832   direction                mm_directions          0
836   headerinc                mm_headerplaces        0
840   commentinc               mm_commentplaces       0
844   sourcecommentinc         mm_commentplaces       0
848   personalinc              mm_personalplaces      0
852   sourcepersonalinc        mm_personalplaces      0
856   sendpost                 mm_postmaster_send     3
860   warnpost                 mm_postmaster_send     3
864   exquota                  mm_exquota_actions     2
868   eightbit                 da_eightbit_handling   2
872   mx                       mm_mxsettings          0
876   ident                    mm_idents              6
880   forwardcheck             mm_forwardchecks       0
884   dreceipts                mm_receipts            0
888   multiplicity             mm_multiplicities      1
892   turn                     mm_turn_handling       0
896   smtp                     int32                  0
900   cache                    int32                  3
904   sigactions               int32                  0
908   opertype                 int32                  0
912   etrn                     mm_etrn_types          0
916   charset7                 mm_charset             none
924   charset8                 mm_charset             none
932   headerset7               mm_charset             none
940   headerset8               mm_charset             none
948   charsetesc               mm_charset             none
956   headersetesc             mm_charset             none
964   queue                    queue                  0
984   ids                      ids                    blanks
1368  official_first           uint16                 per-channel
1370  official_last            uint16                 per-channel
1372  exproute                 boolean                0
1376  improute                 boolean                0
1380  logging                  boolean                0
1384  grey                     boolean                0
1388  receivedfor              boolean                1
1392  multigate                boolean                0
1396  master_debug             boolean                0
1400  slave_debug              boolean                0
1404  brindle                  boolean                0
1408  nolocaluser              boolean                0
1412  x_env_to                 boolean                0
1416  msexchange               boolean                0
1420  in_line                  boolean                0
1424  rules                    boolean                1
1428  headertrim               boolean                0
1432  foreign                  boolean                0
1436  convert_octet_stream     boolean                0
1440  headerread               boolean                0
1444  sendhead                 boolean                0
1448  datefour                 boolean                1
1452  dayofweek                boolean                1
1456  defragment               boolean                0
1460  service_all              boolean                0
1464  mrplast                  boolean                0
1468  mm_dummyq                boolean                0
1472  add_line_addrs           boolean                0
1476  connect_canonical        boolean                0
1480  reverse                  boolean                1
1484  rewriteinner             boolean                0
1488  defaultdomain            boolean                1
1492  deferred                 boolean                0
1496  notary                   boolean                1
1500  searchqueues             boolean                1
1504  mm_dummyie               boolean                0
1508  service_activate         boolean                0
1512  innertrim                boolean                0
1516  receivedfrom             boolean                1
1520  via_alias                boolean                0
1524  suppressfinal            boolean                0
1528  reserved                 int32                  0
1532  notaryseparate           boolean                0
1536  uma                      boolean                0
1540  dropblank                boolean                0
1544  loopcheck                boolean                0
1548  acceptall                boolean                0
1552  mm_dummyi                boolean                0
1556  mm_dummyj                boolean                0
1560  mm_dummyc                boolean                0
1564  goldmail                 uint8                  0
1565  restricted_encoding      uint8                  0
1566  switch_                  uint8                  1
1567  immediate                uint8                  2
1568  tick                     int8                   0
1569  verb                     int8                   -2
1570  ehlo                     int8                   0
1571  ivrfy                    int8                   0
1572  ovrfy                    int8                   0
1573  contchar                 uint8                  0
1574  tls                      bits8                  0
1575  sasl                     bits8                  0
1576  notices                  notices                0
1636  backoff                  backoff                0
7204  mm_dummyo                uint8                  0
7205  mm_dummyu                uint8                  0
7206  mm_dummyf                uint8                  0
7207  mm_dummyz                uint8                  0
"""

SIZES = {
    "chars32": 32, "shortvstring": 48, "vstring": 260, "int32": 4, "limit": 4,
    "bits32": 4, "boolean": 4, "pool": 4, "uint16": 2, "uint8": 1, "int8": 1,
    "bits8": 1, "mm_charset": 8, "queue": 20, "ids": 384, "notices": 60,
    "backoff": 3 * 8 * 232,
}
INT_FORMATS = {"int32": "<i", "limit": "<i", "bits32": "<i", "boolean": "<i",
               "pool": "<i", "uint16": "<H", "uint8": "<B", "int8": "<b",
               "bits8": "<B"}
BACKOFF_ENTRY = 232
# The period part of a backoff entry: uint16 year month day hour minute
# second hundredths, int16 zone, a 48-byte short string (length word and
# text), then 32-bit zoneexp, wdayexp, valid; 76 bytes; the recurrence
# rule follows, 156 bytes.
PERIOD_FIELDS = [("year", 0, "<H"), ("month", 2, "<H"), ("day", 4, "<H"),
                 ("hour", 6, "<H"), ("minute", 8, "<H"), ("second", 10, "<H"),
                 ("hundredths", 12, "<H"), ("zone", 14, "<h"),
                 ("zoneexp", 64, "<i"), ("wdayexp", 68, "<i"), ("valid", 72, "<i")]
PERIOD_DEFAULTS = {"year": 0, "month": 0, "day": 0, "hour": 0, "minute": 0,
                   "second": 0, "valid": 1}
PERIOD_SIZE = 76


def kind_of(type_name):
    """Enumerations are stored as 32-bit integers."""
    if type_name in SIZES:
        return type_name
    if type_name.startswith(("mm_", "da_")):
        return "int32"
    raise ValueError("unknown type " + type_name)


def parse_table():
    fields = []
    for line in TABLE.strip().splitlines():
        offset, name, type_name, base = line.split(None, 3)
        fields.append((int(offset), name, kind_of(type_name), base.strip()))
    # The table must tile the record exactly.
    at = 0
    for offset, name, kind, _ in fields:
        if offset != at:
            raise ValueError("table: %s at %d, expected %d" % (name, offset, at))
        at += SIZES[kind]
    if at != RECORD_SIZE:
        raise ValueError("table covers %d bytes, not %d" % (at, RECORD_SIZE))
    return fields


class Pool:
    def __init__(self, data):
        self.data = data

    def text(self, index):
        if index <= 0 or self.data is None or index > len(self.data):
            return ""
        n = self.data[index - 1]
        return self.data[index:index + n].decode("latin-1")


def counted_text(raw, capacity):
    (n,) = struct.unpack_from("<i", raw, 0)
    if n < 0 or n > capacity:
        return None
    return raw[4:4 + n].decode("latin-1")


def chars32(text):
    b = text.encode("latin-1")
    return (b + b" " * 32)[:32] if len(b) <= 32 else None


def decode_field(kind, part, pool=None):
    """The value of one field in the form an expectation gives it: names
    without their padding blanks, pool fields as indexes (as texts when a
    pool is given), a backoff row up to its last entry that holds any byte."""
    def pooled(v):
        return pool.text(v) if pool is not None else v
    if kind in INT_FORMATS:
        (v,) = struct.unpack_from(INT_FORMATS[kind], part, 0)
        return pooled(v) if kind == "pool" else v
    if kind == "chars32":
        return bytes(part).decode("latin-1").rstrip(" ")
    if kind in ("shortvstring", "vstring"):
        return counted_text(part, 42 if kind == "shortvstring" else 252)
    if kind == "mm_charset":
        idx, number = struct.unpack_from("<ii", part, 0)
        return [pooled(idx), number]
    if kind == "queue":
        return [pooled(v) for v in struct.unpack_from("<5i", part, 0)]
    if kind == "ids":
        return [[bytes(part[(g * 4 + i) * 32:(g * 4 + i + 1) * 32]).decode("latin-1").rstrip(" ")
                 for i in range(4)] for g in range(3)]
    if kind == "notices":
        return [list(struct.unpack_from("<5i", part, row * 20)) for row in range(3)]
    if kind == "backoff":
        rows = []
        for row in range(3):
            entries = []
            for i in range(8):
                entry = part[(row * 8 + i) * BACKOFF_ENTRY:(row * 8 + i + 1) * BACKOFF_ENTRY]
                period = {f: struct.unpack_from(fmt, entry, at)[0] for f, at, fmt in PERIOD_FIELDS}
                period["zonetext"] = counted_text(entry[16:64], 42)
                entries.append((any(entry), period))
            while entries and not entries[-1][0]:
                entries.pop()
            rows.append([period for _, period in entries])
        return rows
    raise ValueError("unknown kind " + kind)


def decode_record(fields, raw, pool=None):
    """Every field of one record (fields from parse_table), by name."""
    return {name: decode_field(kind, raw[offset:offset + SIZES[kind]], pool)
            for offset, name, kind, _ in fields}


class Checker:
    def __init__(self, fields, pool, globals_):
        self.fields = fields
        self.pool = pool
        self.globals = globals_
        self.wrong = []
        self.checked = 0

    def report(self, where, name, offset, expected, found):
        self.wrong.append("%s: %s at %d: expected %r, found %r" % (where, name, offset, expected, found))

    def base_value(self, kind, base):
        if base.startswith("global:"):
            return self.globals.get(base[len("global:"):], 0)
        if kind in ("chars32",):
            return ""
        if kind in ("shortvstring", "vstring"):
            return ""
        if kind == "mm_charset":
            return [0, -1]
        if kind in ("queue", "ids", "notices", "backoff"):
            return None
        if base == "per-channel":
            return 0
        return int(base)

    def pool_value(self, index, expected):
        return self.pool.text(index) if isinstance(expected, str) else index

    def check_record(self, where, raw, given):
        unknown = set(given) - {f[1] for f in self.fields}
        for name in sorted(unknown):
            self.wrong.append("%s: no field %s in the record" % (where, name))
        for offset, name, kind, base in self.fields:
            expected = given[name] if name in given else self.base_value(kind, base)
            part = raw[offset:offset + SIZES[kind]]
            self.checked += 1
            getattr(self, "check_" + kind, self.check_int)(where, name, offset, kind, part, expected)

    def check_int(self, where, name, offset, kind, part, expected):
        (v,) = struct.unpack_from(INT_FORMATS[kind], part, 0)
        if kind == "pool":
            v = self.pool_value(v, expected)
        if v != expected:
            self.report(where, name, offset, expected, v)

    def check_chars32(self, where, name, offset, kind, part, expected):
        if bytes(part) != chars32(expected):
            self.report(where, name, offset, expected, bytes(part).decode("latin-1"))

    def check_shortvstring(self, where, name, offset, kind, part, expected):
        found = counted_text(part, 42)
        if found != expected:
            self.report(where, name, offset, expected, found)

    def check_vstring(self, where, name, offset, kind, part, expected):
        found = counted_text(part, 252)
        if found != expected:
            self.report(where, name, offset, expected, found)

    def check_mm_charset(self, where, name, offset, kind, part, expected):
        idx, number = struct.unpack_from("<ii", part, 0)
        found = [self.pool_value(idx, expected[0]), number]
        if found != list(expected):
            self.report(where, name, offset, expected, found)

    def check_queue(self, where, name, offset, kind, part, expected):
        expected = list(expected or []) + [0] * 5
        expected = expected[:5]
        found = [self.pool_value(v, e) for v, e in zip(struct.unpack_from("<5i", part, 0), expected)]
        if found != expected:
            self.report(where, name, offset, expected, found)

    def check_ids(self, where, name, offset, kind, part, expected):
        # Groups not given are empty.
        expected = ([list(g) for g in (expected or [])] + [[], [], []])[:3]
        for g in range(3):
            for i in range(4):
                want = expected[g][i] if i < len(expected[g]) else ""
                at = (g * 4 + i) * 32
                if bytes(part[at:at + 32]) != chars32(want):
                    self.report(where, "%s[%d][%d]" % (name, g, i), offset + at, want,
                                bytes(part[at:at + 32]).decode("latin-1"))

    def check_notices(self, where, name, offset, kind, part, expected):
        expected = (list(expected or []) + [[], [], []])[:3]
        for row in range(3):
            want = (list(expected[row]) + [0] * 5)[:5]
            found = list(struct.unpack_from("<5i", part, row * 20))
            if found != want:
                self.report(where, "%s[%d]" % (name, row), offset + row * 20, want, found)

    def check_backoff(self, where, name, offset, kind, part, expected):
        expected = (list(expected or []) + [[], [], []])[:3]
        for row in range(3):
            for i in range(8):
                at = (row * 8 + i) * BACKOFF_ENTRY
                entry = part[at:at + BACKOFF_ENTRY]
                label = "%s[%d][%d]" % (name, row, i)
                if i >= len(expected[row]):
                    if any(entry):
                        self.report(where, label, offset + at, "all 0", "bytes set")
                    continue
                want = dict(PERIOD_DEFAULTS)
                want.update(expected[row][i])
                for field, fat, fmt in PERIOD_FIELDS:
                    if field in want:
                        (v,) = struct.unpack_from(fmt, entry, fat)
                        if v != want[field]:
                            self.report(where, label + "." + field, offset + at + fat, want[field], v)
                if "zonetext" in want:
                    found = counted_text(entry[16:64], 42)
                    if found != want["zonetext"]:
                        self.report(where, label + ".zonetext", offset + at + 16, want["zonetext"], found)
                if any(entry[PERIOD_SIZE:]):
                    self.report(where, label + ".recurrence", offset + at + PERIOD_SIZE, "all 0", "bytes set")


def main(argv):
    args = argv[1:]
    pool_data = None
    if "--pool" in args:
        i = args.index("--pool")
        with open(args[i + 1], "rb") as f:
            pool_data = f.read()
        del args[i:i + 2]
    if len(args) != 2:
        sys.stderr.write("usage: check_channel_record.py RECORDS EXPECT.json [--pool POOL]\n")
        return 2
    with open(args[0], "rb") as f:
        data = f.read()
    with open(args[1]) as f:
        expect = json.load(f)
    fields = parse_table()
    records = expect.get("records", [])
    checker = Checker(fields, Pool(pool_data), expect.get("globals", {}))
    if len(data) != RECORD_SIZE * len(records):
        print("%d bytes for %d records of %d bytes" % (len(data), len(records), RECORD_SIZE))
        return 1
    for n, rec in enumerate(records):
        where = "record %d (%s)" % (n, rec.get("case", ""))
        checker.check_record(where, data[n * RECORD_SIZE:(n + 1) * RECORD_SIZE], rec.get("fields", {}))
    for line in checker.wrong:
        print(line)
    if checker.wrong:
        return 1
    print("%d records, %d fields checked" % (len(records), checker.checked))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
