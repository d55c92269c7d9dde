#!/usr/bin/env python3
"""cnimagecheck.py - checks a compiled configuration image from its layout.

Usage: cnimagecheck.py IMAGE [--sizes NAME=N,...] [--expect EXPECT.json] [--dump]

The image, as this checker reads it (x86_64: little-endian, 8-byte
pointers, natural alignment):

- Offset 0: the master record, laid out from the field list RECORD below
  (each field at the next multiple of its alignment, the record rounded up
  to 8).  version_string starts with "6.6-1    "; mm_dummyint1 holds the
  layout word: the pointer width times 2^24 plus the low 24 bits of the
  32-bit FNV-1a hash of the little-endian 32-bit words: the 23 record sizes
  of SIZE_ORDER, then the sizes of a name-table entry, a code block, a
  shortvstring and a files-read entry.
- The 24 table pointer fields of TABLES hold byte offsets: each table at a
  multiple of 8 behind the record, max(size, 1) elements of its element
  size inside the file, size being the count field named beside it; a use
  field lies between 0 and its size.  No two tables overlap.
- sieve_exp: 0 (no system filter) or the offset of the first code block: a
  32-bit length (0 to 252 elements) at the block's start, the link (the
  next block's offset, 0 in the last) in the block's last 8 bytes; each
  block at a multiple of 8 inside the file, no block reached twice.
  sieve_str: the offset of the filter's store, slots of 512 bytes: link
  (the slot of the next older node: slot n links to n - 1, slot 0 holds
  0xFFFFFFFF), prev 0xFFFFFFFF, index 0, length 0 to 252, then the text
  and NUL bytes to the slot's end.  Without a filter both fields are 0.
- Every other pointer field is 0.
- Texts are string-pool indexes: the entry is a length byte at index - 1
  and the text from index on, inside the pool's use.

The sizes this checker cannot know from the layout (the address parse
tree nodes, the line context, the records of subsystems not described
here, and a code block, whose element layout the image does not fix) are
taken from --sizes (NAME=N, comma-separated, names as in SIZE_ORDER plus
sy_expression); sizes given there that the checker knows must agree with
its own.  Without them the layout word's low bits and the code chain are
not checked (a note says so).

Channel records are decoded with check_channel_record.py's table and
decoder; conversion entries from their 288-byte layout (CONVERSION).
--dump prints the record's scalar fields, the channels and the conversion
entries as one JSON object.  --expect compares them with a JSON file:
    {"record": {"field": value, ...},
     "channels": [{"fields": {...}}, ...],      (check_channel_record form)
     "conversions": [{"fields": {...}}, ...]}   (texts; null for -1)
Exit 0 when the image is sound and matches; 1 with one line per fault;
2 for a bad command line.
"""

import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_channel_record as channel_record  # noqa: E402

VERSION = b"6.6-1    "
POINTER_WIDTH = 8
ALIGNMENT = 8
PERSONAL_BASE = 10000000

# The master record, in field order: name and type.  Types: int (32-bit
# integer or boolean), ptr, double, vstring (260 bytes), charset (36),
# mailer (the mailbox delivery settings, 544), chars:N, int:N (N ints).
RECORD = """
version_string chars:10
mm_dummy0 chars:2
host_hash_size int
host_hash ptr
host_channel ptr
host_official ptr
host_main_entry ptr
alias_hash_size int
alias_hash ptr
alias_map ptr
domain_hash_size int
domain_hash ptr
domain_template ptr
channel_table_size int
channel_table_use int
channel_table ptr
channame_hash ptr
channel_headertrim_options ptr
channel_headerread_options ptr
defragment_channel_index int
reprocess_channel_index int
process_channel_index int
conversion_channel_index int
script_channel_index int
disclaimer_channel_index int
digest_channel_index int
local_channel_index int
alias_member_size int
alias_member_use int
alias_member ptr
map_names_size int
map_names ptr
map_string_pool ptr
map_wild_pool ptr
map_count ptr
conversion ptr
conversion_size int
conversion_use int
personal_conversion ptr
personal_conversion_size int
personal_conversion_use int
fruits ptr
fruits_size int
fruits_use int
string_pool_size int
string_pool_use int
string_pool ptr
personal_string_pool_size int
personal_string_pool_use int
personal_string_pool ptr
wild_pool_size int
wild_pool_use int
wild_pool ptr
personal_wild_pool_size int
personal_wild_pool_use int
personal_wild_pool ptr
sieve_exp ptr
sieve_str ptr
sieve_base ptr
monitor_paths ptr
monitor_names ptr
monitor_paths_size int
monitor_paths_use int
return_debug int
dequeue_debug int
post_debug int
os_debug int
log_sndopr int
log_message_id int
log_filename int
log_username int
use_alias_database int
use_domain_database int
use_personal_aliases int
use_errors_to int
use_warnings_to int
reverse_envelope int
exproute_forward int
improute_forward int
return_delivery_history int
held_sndopr int
explicit_access_error int
symbiont_debug int
log_local int
log_debug int
log_node int
log_process int
log_header int
headertrimused int
headerreadused int
priority_limits int
original_channel_probe int
expandable_default int
dequeue_map int
separate_connection_log int
log_notary int
log_sensitivity int
fsync int
mm_dummy14 int
access_orcpt int
discard_nocache int
disable_delivery_receipt int
mm_dummybool1 int
mm_dummybool2 int
mm_dummybool3 int
buffer_size int
mailer_configuration mailer
block_size int
max_local_received_lines int
max_received_lines int
max_mr_received_lines int
max_x400_received_lines int
max_total_received_lines int
max_alias_levels int
max_mime_parts int
max_mime_levels int
lines_to_return int
history_to_return int
char_conversion_map_index int
conversion_map_index int
forward_map_index int
reverse_map_index int
send_access_map_index int
orig_send_access_map_index int
port_access_map_index int
from_access_map_index int
mail_access_map_index int
orig_mail_access_map_index int
notification_lang_map_index int
auth_rewrite_map_index int
use_reverse_database int
use_forward_database int
max_internal_blocks int
return_units int
global_returnenvelope int
global_linelimit int
global_blocklimit int
urgent_global_blocklimit int
normal_global_blocklimit int
non_urgent_global_blocklimit int
second_class_global_blocklimit int
bounce_global_blocklimit int
content_global_blocklimit int
min_channel_blocklimit int
dis_nesting int
max_urls int
max_redirectops int
max_fileintoops int
log_format int
log_deq int
log_alq int
log_connection int
mm_debug int
queue_cache_mode int
log_statistics int
safe_tcl_mode int
ap_debug int
alias_case int
mailcrib_case int
alias_magic int
cache_magic int
sieve_discard int
use_precedence int
global_missingrecipientpolicy int
log_connections_syslog int
log_messages_syslog int
global_headerlimit int
ldap_port_default int
ldap_timeout int
sndopr_priority int
vscan_options int
mm_mbc int
mm_mbf int
personal_names_map_index int
comment_strings_map_index int
alias_domains int
use_orig_return int
pool_hash int
mp_signed_mode int
max_list_size int
script_map_index int
ldap_tls_mode int
include_connectioninfo int
disclaimer_map_index int
vacation_notice_format int
suppress_cdisp int
max_inline_dir_levels int
mm_dummyint1 int
mm_dummyint2 int
mm_dummyint3 int
log_sizes int:5
log_delays int:5
monitor_completed int:8
max_header_block_use double
max_header_line_use double
mm_dummyr double
mm_dummyrr double
name_table_name vstring
return_address vstring
missing_address vstring
delivery_receipt_on vstring
delivery_receipt_off vstring
read_receipt_on vstring
read_receipt_off vstring
digest_on vstring
form_names vstring
return_delta vstring
received_domain vstring
id_domain vstring
return_personal vstring
mail_off vstring
ldap_host_default vstring
vscan_call vstring
reverse_url vstring
received_version vstring
ldap_username vstring
ldap_password vstring
defragment_host vstring
mm_dummyh vstring
ldap_hash_size int
ldap_hash_use int
ldap_hash ptr
ldap_reference ptr
alias_urls vstring:4
security_options ptr
comment_chars charset
comment_member_size int
comment_member_use int
comment_member ptr
file_member_size int
file_member_use int
file_member ptr
any_alt_queue_dirs int
notary_quote int
vac_exceptions ptr
mm_dummyptr1 ptr
mmdummyptr2 ptr
mmdummyptr3 ptr
"""

# Size and alignment of each type.  The mailbox delivery settings: three
# ints, 4 characters, two booleans and two vstrings.
TYPES = {"int": (4, 4), "ptr": (8, 8), "double": (8, 8), "vstring": (260, 4),
         "charset": (36, 4), "mailer": (3 * 4 + 4 + 2 * 4 + 2 * 260, 4)}

# Element sizes the layout gives: a name-table entry (two 16-bit numbers
# and a 68-byte name), a pattern element (ch, back, save and a 36-byte
# union), a short counted string, a files-read entry, a channel record, a
# conversion entry, a circuit-check path (the recurrence rule 156 bytes).
SYMBOL = 72
WILD = 44
SHORTVSTRING = 48
FILE_MEMBER = 8
CHANNEL = channel_record.RECORD_SIZE
CONVERSION_BYTES = 288
MONITOR_PATH = 288
RECURRENCE = 156
SLOT = 512

# The 24 relocated fields in order: field, count field, use field (or
# None), element bytes.
TABLES = [
    ("host_hash", "host_hash_size", None, SYMBOL),
    ("host_channel", "host_hash_size", None, 2),
    ("host_official", "host_hash_size", None, SHORTVSTRING),
    ("host_main_entry", "host_hash_size", None, 4),
    ("alias_hash", "alias_hash_size", None, SYMBOL),
    ("alias_map", "alias_hash_size", None, 2),
    ("domain_hash", "domain_hash_size", None, SYMBOL),
    ("domain_template", "domain_hash_size", None, 4),
    ("ldap_hash", "ldap_hash_size", "ldap_hash_use", SYMBOL),
    ("ldap_reference", "ldap_hash_size", None, 4),
    ("channel_table", "channel_table_size", "channel_table_use", CHANNEL),
    ("channame_hash", "channel_table_size", None, SYMBOL),
    ("alias_member", "alias_member_size", "alias_member_use", 4),
    ("map_names", "map_names_size", None, SYMBOL),
    ("map_string_pool", "map_names_size", None, 4),
    ("map_wild_pool", "map_names_size", None, 4),
    ("map_count", "map_names_size", None, 4),
    ("conversion", "conversion_size", "conversion_use", CONVERSION_BYTES),
    ("fruits", "fruits_size", "fruits_use", 4),
    ("monitor_paths", "monitor_paths_size", "monitor_paths_use", MONITOR_PATH),
    ("monitor_names", "monitor_paths_size", None, SYMBOL),
    ("string_pool", "string_pool_size", "string_pool_use", 1),
    ("wild_pool", "wild_pool_size", "wild_pool_use", WILD),
    ("file_member", "file_member_size", "file_member_use", FILE_MEMBER),
]
# Name tables whose entry number is the table's index: the use stays below
# the size (the last entry is the table's header).
NUMBERED_BY_NAME = {"channel_table": "channame_hash", "monitor_paths": "monitor_names"}

# The record sizes of the layout word, in order; None: not known here.
SIZE_ORDER = ["match_wild_element", "ap_address_list", "ap_address", "ap_mailbox",
              "ap_mailbox_list", "ap_group", "ap_route_addr", "ap_route_list", "ap_addr_spec",
              "ap_local", "ap_domain", "ap_cache_entry", "mo_monitor_path", "da_line_context",
              "mm_address", "mm_channel", "mm_conversion_type", "mm_master_record", "mm_context",
              "qu_context", "qu_message_queue_entry", "he_recurrence", "log_misc"]

# The conversion entry: offset, field, kind (list: first and count; text:
# -1 absent, 0 empty, else a pool index; int: a number).
CONVERSION = """
0 in_parameter_name list
8 in_parameter_value list
16 in_parameter_default list
24 in_dparameter_name list
32 in_dparameter_value list
40 in_dparameter_default list
48 out_parameter_name list
56 out_parameter_value list
64 out_dparameter_name list
72 out_dparameter_value list
80 parameter_symbol list
88 dparameter_symbol list
96 mm_dummy12 list
104 mm_dummy19 list
112 parameter_copy list
120 dparameter_copy list
128 in_type text
132 in_subtype text
136 in_channel text
140 out_type text
144 out_subtype text
148 out_channel text
152 out_separator text
156 out_a1_type text
160 out_a1_format text
164 out_a1_function text
168 out_disposition text
172 out_description text
176 command text
180 call text
184 relabel int
188 delete_part int
192 fdl_override int
196 in_a1_function text
200 fdl_string text
204 in_subject text
208 in_description text
212 in_disposition text
216 in_a1_type text
220 in_a1_format text
224 original_header_file int
228 override_header_file int
232 override_option_file int
236 service text
240 service_call text
244 service_command text
248 message_header_file int
252 attachment_number text
256 out_mode int
260 out_encoding int
264 in_language text
268 out_language text
272 part_number text
276 tag text
280 mm_dummy21 int
284 mm_dummy28 int
"""
# The reserved lists are never set: their texts are not looked up.
RESERVED_LISTS = {"mm_dummy12", "mm_dummy19"}


class Fatal(Exception):
    """A fault after which nothing further can be read."""


def record_layout():
    """Field name -> (offset, type, count, size); and the record's size."""
    layout = {}
    at = 0
    for line in RECORD.strip().splitlines():
        name, type_name = line.split()
        count = 1
        if type_name.startswith("chars:"):
            size, align = int(type_name[6:]), 1
            kind = "chars"
        else:
            kind, _, n = type_name.partition(":")
            count = int(n) if n else 1
            size, align = TYPES[kind]
            size *= count
        at = (at + align - 1) // align * align
        layout[name] = (at, kind, count, size)
        at += size
    return layout, (at + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT


def fnv1a_words(words):
    h = 2166136261
    for w in words:
        for b in struct.pack("<i", w):
            h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def counted(raw, capacity):
    (n,) = struct.unpack_from("<i", raw, 0)
    if n < 0 or n > capacity:
        return None
    return raw[4:4 + n].decode("latin-1")


class Image:
    def __init__(self, data, given_sizes):
        self.data = data
        self.faults = []
        self.notes = []
        self.layout, self.record_size = record_layout()
        self.given = given_sizes
        self.extents = []  # (start, end, what)
        self.pool = b""
        self.tables = {}
        self.blocks = 0

    def fault(self, text):
        self.faults.append(text)

    # ---- the record ----

    def field(self, name):
        offset, kind, count, size = self.layout[name]
        raw = self.data[offset:offset + size]
        if kind == "int":
            values = list(struct.unpack_from("<%di" % count, raw, 0))
            return values[0] if count == 1 else values
        if kind == "ptr":
            return struct.unpack_from("<Q", raw, 0)[0]
        if kind == "double":
            return struct.unpack_from("<d", raw, 0)[0]
        if kind == "vstring":
            texts = [counted(raw[k * 260:(k + 1) * 260], 252) for k in range(count)]
            return texts[0] if count == 1 else texts
        if kind == "chars":
            return raw.decode("latin-1")
        return raw.hex()

    def scalars(self):
        return {name: self.field(name) for name, (_, kind, _, _) in self.layout.items()
                if kind in ("int", "double", "vstring")}

    def known_sizes(self):
        """The record sizes this checker knows from the layout."""
        return {"match_wild_element": WILD, "mo_monitor_path": MONITOR_PATH, "mm_channel": CHANNEL,
                "mm_conversion_type": CONVERSION_BYTES, "mm_master_record": self.record_size,
                "he_recurrence": RECURRENCE}

    def check_header(self):
        if len(self.data) < self.record_size:
            raise Fatal("image of %d bytes is shorter than the master record (%d bytes)"
                        % (len(self.data), self.record_size))
        if self.data[:9] != VERSION:
            raise Fatal("version text %r, not %r" % (self.data[:9].decode("latin-1"), VERSION.decode()))
        word = self.field("mm_dummyint1") & 0xFFFFFFFF
        if word >> 24 != POINTER_WIDTH:
            raise Fatal("layout word 0x%08x: pointer width %d, not %d" % (word, word >> 24, POINTER_WIDTH))
        known = self.known_sizes()
        for name, value in self.given.items():
            if name in known and known[name] != value:
                self.fault("size of %s: the build reports %d, the layout gives %d" % (name, value, known[name]))
        sizes = dict(self.given)
        sizes.update(known)
        missing = [n for n in SIZE_ORDER + ["sy_expression"] if n not in sizes]
        if missing:
            self.notes.append("layout word: low 24 bits not checked (no size for %s)" % ", ".join(missing))
            return
        words = [sizes[n] for n in SIZE_ORDER] + [SYMBOL, sizes["sy_expression"], SHORTVSTRING, FILE_MEMBER]
        low = fnv1a_words(words) & 0xFFFFFF
        if word & 0xFFFFFF != low:
            raise Fatal("layout word 0x%08x: low 24 bits 0x%06x, the sizes give 0x%06x" % (word, word & 0xFFFFFF, low))

    # ---- the tables ----

    def claim(self, start, end, what):
        self.extents.append((start, end, what))

    def check_tables(self):
        good = {}
        for name, size_field, use_field, element in TABLES:
            offset = self.field(name)
            size = self.field(size_field)
            ok = True
            if size < 0:
                self.fault("%s: size %s is %d" % (name, size_field, size))
                continue
            if use_field is not None:
                use = self.field(use_field)
                limit = size - 1 if name in NUMBERED_BY_NAME else size
                if use < 0 or use > limit:
                    self.fault("%s: %s %d outside 0..%d" % (name, use_field, use, limit))
                    ok = False
            extent = max(size, 1) * element
            if offset % ALIGNMENT:
                self.fault("%s: offset %d is not a multiple of %d" % (name, offset, ALIGNMENT))
                ok = False
            if offset < self.record_size:
                self.fault("%s: offset %d lies inside the record (%d bytes)" % (name, offset, self.record_size))
                ok = False
            if offset + extent > len(self.data):
                self.fault("%s: %d bytes at offset %d end beyond the file (%d bytes)"
                           % (name, extent, offset, len(self.data)))
                ok = False
            if ok:
                self.claim(offset, offset + extent, name)
                good[name] = (offset, size)
        self.tables = good
        if "string_pool" in good:
            offset, _ = good["string_pool"]
            self.pool = self.data[offset:offset + self.field("string_pool_use")]

    def table(self, name, element):
        """The used elements of a table that passed its checks, or None."""
        if name not in self.tables:
            return None
        offset, size = self.tables[name]
        return [self.data[offset + k * element:offset + (k + 1) * element] for k in range(size)]

    def check_symbol_table(self, name):
        entries = self.table(name, SYMBOL)
        if entries is None or len(entries) < 2:
            return None
        size = len(entries)
        header = entries[-1]
        hashsize = header[4]
        if hashsize < 1 or hashsize > 31 or (1 << hashsize) > size:
            self.fault("%s: header holds %d hash bits for %d entries" % (name, hashsize, size))
            return None
        for k, e in enumerate(entries):
            nxt, indx = struct.unpack_from("<HH", e, 0)
            if nxt < 1 or nxt > size:
                self.fault("%s: entry %d links to %d, outside 1..%d" % (name, k + 1, nxt, size))
                return None
            if k < (1 << hashsize) and (indx < 1 or indx > size):
                self.fault("%s: bucket %d starts at %d, outside 1..%d" % (name, k + 1, indx, size))
                return None
        return entries

    def entry_name(self, entries, number):
        (n,) = struct.unpack_from("<i", entries[number - 1], 4)
        if n < 0 or n > 64:
            return None
        return entries[number - 1][8:8 + n].decode("latin-1")

    def check_overlaps(self):
        spans = sorted(self.extents)
        for (s1, e1, w1), (s2, e2, w2) in zip(spans, spans[1:]):
            if s2 < e1:
                self.fault("%s (%d..%d) overlaps %s (%d..%d)" % (w1, s1, e1, w2, s2, e2))

    # ---- the system filter ----

    def check_filter(self):
        first = self.field("sieve_exp")
        store = self.field("sieve_str")
        if first == 0:
            if store != 0:
                self.fault("sieve_str is %d without a system filter" % store)
            return
        block = self.given.get("sy_expression")
        if block is None:
            self.blocks = None
            self.notes.append("code chain not checked (no size for sy_expression)")
        else:
            seen = set()
            at = first
            while at != 0:
                if at in seen:
                    self.fault("code block at %d reached twice (a cycle)" % at)
                    break
                seen.add(at)
                if at % ALIGNMENT or at < self.record_size or at + block > len(self.data):
                    self.fault("code block %d at offset %d: not a whole block at a multiple of %d behind the record"
                               % (len(seen), at, ALIGNMENT))
                    break
                (length,) = struct.unpack_from("<i", self.data, at)
                if length < 0 or length > 252:
                    self.fault("code block %d at offset %d: length %d outside 0..252" % (len(seen), at, length))
                self.claim(at, at + block, "code block %d" % len(seen))
                (at,) = struct.unpack_from("<Q", self.data, at + block - 8)
            self.blocks = len(seen)
        if store % ALIGNMENT or store < self.record_size or store + SLOT > len(self.data):
            self.fault("store at offset %d: no slot at a multiple of %d behind the record inside the file"
                       % (store, ALIGNMENT))
            return
        slots = 0
        while store + (slots + 1) * SLOT <= len(self.data):
            slot = self.data[store + slots * SLOT:store + (slots + 1) * SLOT]
            link, prev, index, length = struct.unpack_from("<IIIi", slot, 0)
            want_link = 0xFFFFFFFF if slots == 0 else (slots - 1) * SLOT
            if link != want_link or prev != 0xFFFFFFFF or index != 0 or not 0 <= length <= 252 \
                    or any(slot[16 + length:]):
                if slots == 0:
                    self.fault("store at offset %d: its first slot is not a slot" % store)
                break
            slots += 1
        self.claim(store, store + slots * SLOT, "store")

    def check_null_pointers(self):
        relocated = {t[0] for t in TABLES} | {"sieve_exp", "sieve_str"}
        for name, (offset, kind, _, _) in self.layout.items():
            if kind == "ptr" and name not in relocated and self.field(name) != 0:
                self.fault("%s holds %d, not 0" % (name, self.field(name)))

    # ---- texts, channels and conversion entries ----

    def text(self, index, where):
        if index == 0:
            return ""
        if index >= PERSONAL_BASE:
            self.fault("%s: pool index %d lies in the personal pool" % (where, index))
            return None
        if index < 1 or index > len(self.pool) or index + self.pool[index - 1] > len(self.pool):
            self.fault("%s: pool index %d outside the pool's %d bytes in use" % (where, index, len(self.pool)))
            return None
        return self.pool[index:index + self.pool[index - 1]].decode("latin-1")

    def channels(self):
        """The used channel records decoded, texts looked up in the pool."""
        records = self.table("channel_table", CHANNEL)
        if records is None:
            return []
        fields = channel_record.parse_table()
        pool_kinds = {name for _, name, kind, _ in fields if kind == "pool"}
        names = self.check_symbol_table("channame_hash")
        out = []
        for n in range(1, self.field("channel_table_use") + 1):
            raw = records[n - 1]
            decoded = channel_record.decode_record(fields, raw)
            where = "channel %d" % n
            for name in pool_kinds:
                decoded[name] = self.text(decoded[name], where + " " + name)
            for name in ("charset7", "charset8", "headerset7", "headerset8", "charsetesc", "headersetesc"):
                decoded[name][0] = self.text(decoded[name][0], where + " " + name)
            decoded["queue"] = [self.text(v, where + " queue") for v in decoded["queue"]]
            if names is not None:
                listed = self.entry_name(names, n)
                if listed != decoded["chancode"]:
                    self.fault("%s: named %r in the record, %r in channame_hash" % (where, decoded["chancode"], listed))
            out.append((raw, decoded))
        return out

    def conversions(self):
        entries = self.table("conversion", CONVERSION_BYTES)
        if entries is None:
            return []
        layout = [line.split() for line in CONVERSION.strip().splitlines()]
        out = []
        for n in range(1, self.field("conversion_use") + 1):
            raw = entries[n - 1]
            where = "conversion entry %d" % n
            entry = {}
            for offset, name, kind in layout:
                offset = int(offset)
                if kind == "list":
                    first, count = struct.unpack_from("<ii", raw, offset)
                    if name in RESERVED_LISTS:
                        entry[name] = [first, count]
                        continue
                    if count < 0:
                        self.fault("%s %s: count %d" % (where, name, count))
                        entry[name] = None
                        continue
                    texts, at = [], first
                    for _ in range(count):
                        t = self.text(at, "%s %s" % (where, name))
                        if t is None:
                            break
                        texts.append(t)
                        at += len(t) + 1
                    entry[name] = texts
                else:
                    (v,) = struct.unpack_from("<i", raw, offset)
                    if kind == "int":
                        entry[name] = v
                    elif v == -1:
                        entry[name] = None
                    elif v < -1:
                        self.fault("%s %s: %d is no pool index" % (where, name, v))
                        entry[name] = v
                    else:
                        entry[name] = self.text(v, "%s %s" % (where, name))
            out.append(entry)
        return out


def compare(image, expect, channels, conversions):
    record = image.scalars()
    for name, want in sorted(expect.get("record", {}).items()):
        if name not in record:
            image.fault("record: no field %s" % name)
        elif record[name] != want:
            image.fault("record: %s: expected %r, found %r" % (name, want, record[name]))
    want_channels = expect.get("channels")
    if want_channels is not None:
        if len(want_channels) != len(channels):
            image.fault("channels: %d expected, %d in the image" % (len(want_channels), len(channels)))
        checker = channel_record.Checker(channel_record.parse_table(), channel_record.Pool(image.pool),
                                         expect.get("globals", {}))
        for n, (want, (raw, _)) in enumerate(zip(want_channels, channels), 1):
            checker.check_record("channel %d" % n, raw, want.get("fields", {}))
        image.faults.extend(checker.wrong)
    want_conversions = expect.get("conversions")
    if want_conversions is not None:
        if len(want_conversions) != len(conversions):
            image.fault("conversions: %d expected, %d in the image" % (len(want_conversions), len(conversions)))
        for n, (want, found) in enumerate(zip(want_conversions, conversions), 1):
            for name, value in sorted(want.get("fields", {}).items()):
                if name not in found:
                    image.fault("conversion entry %d: no field %s" % (n, name))
                elif found[name] != value:
                    image.fault("conversion entry %d: %s: expected %r, found %r" % (n, name, value, found[name]))


def parse_sizes(text):
    sizes = {}
    for item in filter(None, text.split(",")):
        name, _, value = item.partition("=")
        sizes[name.strip()] = int(value)
    return sizes


def main(argv):
    args = argv[1:]
    options = {"--sizes": None, "--expect": None}
    dump = False
    rest = []
    i = 0
    while i < len(args):
        if args[i] in options and i + 1 < len(args):
            options[args[i]] = args[i + 1]
            i += 2
        elif args[i] == "--dump":
            dump = True
            i += 1
        else:
            rest.append(args[i])
            i += 1
    if len(rest) != 1:
        sys.stderr.write("usage: cnimagecheck.py IMAGE [--sizes NAME=N,...] [--expect EXPECT.json] [--dump]\n")
        return 2
    try:
        sizes = parse_sizes(options["--sizes"] or "")
        with open(rest[0], "rb") as f:
            data = f.read()
        expect = None
        if options["--expect"]:
            with open(options["--expect"]) as f:
                expect = json.load(f)
    except (OSError, ValueError) as e:
        sys.stderr.write("cnimagecheck.py: %s\n" % e)
        return 2
    image = Image(data, sizes)
    channels, conversions = [], []
    try:
        image.check_header()
        image.check_tables()
        image.check_filter()
        image.check_overlaps()
        image.check_null_pointers()
        channels = image.channels()
        conversions = image.conversions()
        image.check_symbol_table("monitor_names")
        image.check_symbol_table("map_names")
        if expect is not None:
            compare(image, expect, channels, conversions)
    except Fatal as e:
        image.fault(str(e))
    if dump and not image.faults:
        print(json.dumps({"record": image.scalars(), "channels": [d for _, d in channels],
                          "conversions": conversions}, sort_keys=True))
    for note in image.notes:
        print("note: " + note)
    for fault in image.faults:
        print(fault)
    if image.faults:
        return 1
    blocks = "%d code blocks" % image.blocks if image.blocks is not None else "code blocks not counted"
    print("%s: %d bytes, %d tables, %d channels, %d conversion entries, %s: sound"
          % (rest[0], len(data), len(TABLES), len(channels), len(conversions), blocks))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
