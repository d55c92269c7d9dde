#!/usr/bin/env python3
"""chtables.py - writes the character-set table files of src/charset/tables.

Sources (Debian packages, nothing else is read):
  locales      /usr/share/i18n/charmaps/*.gz   the single-byte character maps
  recode       recode -lfull SET                RFC 1345 mnemonics per set
  vim-runtime  /usr/share/vim/vim90/doc/digraph.txt   digraphs (RFC 1345 based)
  iso-codes    /usr/share/iso-codes/json/iso_3166-1.json, iso_639-2.json
  media-types  /etc/mime.types
  aglfn        /usr/share/aglfn/aglfn.txt
and tools/chtables_kinds.txt beside this script (sets with converters of
their own, ISO 2022 designations).

Output (into --out, default src/charset/tables of this tree):
  charnames.txt charsets.txt charsets_ps.txt charsubs.txt countries.txt
  languages.txt namecontent.txt charset_option.dat hangul.dat

Mnemonics.  Every code point of the maps gets exactly one mnemonic: the
one recode gives it, else vim's digraph when no recode mnemonic already has
that text, else the generated form "U+" followed by the four upper-case
hexadecimal digits of the code point.  RFC 1345 mnemonics never contain
"+" after a capital U followed by more characters, so the generated form
cannot collide with one; it has no blank, is 6 characters long and does not
start with a double quote (which the line-break rule reads as a non-spacing
diacritic).  A byte that a map leaves undefined gets the mnemonic "??",
which charnames.txt defines as U+FFFF "no character" (Unicode 0 is NUL, at
position 0 of every set): the conversion tables treat "??" as a character
that never converts, and the restricted identity converter treats the
value 0xFFFF as absent.

Lines that a reader of the table files would refuse are never written: a
line holds at most 251 characters, names at most 64, mnemonics fewer than
20 and no blank.  Whatever cannot be represented is skipped and counted in
the summary printed on standard error.

The output depends only on the sources: running the script twice writes the
same bytes.
"""

import argparse
import collections
import glob
import gzip
import json
import os
import re
import subprocess
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
MAX_LINE = 251
MAX_NAME = 64
MAX_MNEMONIC = 19
UNDEFINED = "??"
UNDEFINED_VALUE = 0xFFFF
SUB_MAPS = ("T.61-8BIT", "ISO_6937", "ANSI_X3.110-1983")

skipped = collections.Counter()


def skip(reason, n=1):
    skipped[reason] += n


# ---------------------------------------------------------------- charmaps

class Charmap:
    def __init__(self, name):
        self.name = name
        self.aliases = []
        self.single = {}      # byte -> [unicode, ...] in map order
        self.double = []      # (b1, b2, unicode)
        self.desc = {}        # unicode -> description


class _Swap:
    """Presents a match of the symbol-first line form like the usual one."""
    def __init__(self, m):
        self.g = (None, m.group(2), None, m.group(1), m.group(3))

    def group(self, n):
        return self.g[n]


def parse_charmap(path):
    """Returns a Charmap, or None for a map that is not single-byte."""
    with gzip.open(path, "rt", encoding="latin-1") as f:
        lines = f.read().split("\n")
    comment, escape = "%", "/"
    name = None
    aliases = []
    i = 0
    while i < len(lines) and lines[i].strip() != "CHARMAP":
        line = lines[i]
        m = re.match(r"<code_set_name>\s+(\S+)", line)
        if m:
            name = m.group(1)
        m = re.match(r"<comment_char>\s+(\S)", line)
        if m:
            comment = m.group(1)
        m = re.match(r"<escape_char>\s+(\S)", line)
        if m:
            escape = m.group(1)
        m = re.match(r"<mb_cur_max>\s+(\d+)", line)
        if m and int(m.group(1)) > 1:
            return None
        m = re.match(re.escape(comment) + r"\s*alias\s+(\S+)", line)
        if m:
            aliases.append(m.group(1))
        i += 1
    if i == len(lines):
        skip("character maps without a CHARMAP section")
        return None
    if name is None:
        skip("character maps without a code set name")
        return None
    cm = Charmap(name)
    # Mail labels the Windows code pages by their registered names
    # (windows-1252), which the charmaps do not list.
    m = re.fullmatch(r"CP(125[0-8])", name)
    if m and ("WINDOWS-" + m.group(1)).lower() not in (a.lower() for a in aliases):
        aliases.append("WINDOWS-" + m.group(1))
    cm.aliases = aliases
    cm.stem = os.path.basename(path)[:-3]
    byte_re = re.compile(re.escape(escape) + r"x([0-9a-fA-F]{2})")
    for line in lines[i + 1:]:
        if line.startswith("END CHARMAP"):
            break
        if not line or line.startswith(comment):
            continue
        m = re.match(r"<U([0-9A-Fa-f]{4,8})>(?:\.\.<U([0-9A-Fa-f]{4,8})>)?\s+(\S+)\s*(.*)$", line)
        if not m:
            # the form "<SYMBOL> BYTES <Uxxxx> DESCRIPTION"
            m = re.match(r"<(?:[^>\s]|" + re.escape(escape) + r".)+>\s+(\S+)\s+<U([0-9A-Fa-f]{4,8})>\s*(.*)$", line)
            if m:
                m = _Swap(m)
        if not m:
            if re.match(r"(<U[0-9A-Fa-f]{4,8}>){2,}\s", line):
                skip("bytes standing for several code points")
                continue
            skip("character map lines not understood")
            continue
        first = int(m.group(1), 16)
        last = int(m.group(2), 16) if m.group(2) else first
        codes = [int(b, 16) for b in byte_re.findall(m.group(3))]
        desc = m.group(4).strip()
        for k, u in enumerate(range(first, last + 1)):
            if u > 0xFFFF:
                skip("code points above U+FFFF")
                continue
            if u == UNDEFINED_VALUE:
                skip("maps defining U+FFFF")
                continue
            if len(codes) == 1:
                b = codes[0] + k
                if b > 255:
                    skip("ranges beyond byte 255")
                    continue
                us = cm.single.setdefault(b, [])
                if b == 0 and us and u not in us:
                    # some 94-character maps park what they lack at byte 0
                    skip("further entries at byte 0 (fillers)")
                    continue
                if u in us:
                    continue
                us.append(u)
            elif len(codes) == 2 and k == 0 and first == last:
                cm.double.append((codes[0], codes[1], u))
            else:
                skip("multi-byte entries not of two bytes")
                continue
            if u not in cm.desc:
                cm.desc[u] = desc
    return cm


def read_charmaps(directory):
    maps = []
    for path in sorted(glob.glob(os.path.join(directory, "*.gz"))):
        cm = parse_charmap(path)
        if cm is not None:
            maps.append(cm)
    return maps


# ---------------------------------------------------------------- mnemonics

RECODE_LINE = re.compile(r"^\s*\d+\s+[0-7]+\s+[0-9a-fA-F]+\s+([0-9A-Fa-f]{4})\s+(\S+)(?:\s+(.*))?$")


def recode_table(names, recode):
    """ucs -> mnemonic from the first of names that recode knows."""
    for n in names:
        try:
            r = subprocess.run([recode, "-lfull", n], capture_output=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            return None, {}
        if r.returncode != 0:
            continue
        table = {}
        for line in r.stdout.decode("latin-1").split("\n"):
            m = RECODE_LINE.match(line)
            if m:
                table.setdefault(int(m.group(1), 16), m.group(2))
        if table:
            return n, table
    return None, {}


def read_digraphs(path):
    table = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 5 or len(fields[1]) != 2:
                continue
            hexpart = fields[2].lower()
            if hexpart.startswith("0x"):
                hexpart = hexpart[2:]
            if not re.fullmatch(r"[0-9a-f]{2,4}", hexpart) or not fields[3].strip().isdigit():
                continue
            u = int(hexpart, 16)
            if int(fields[3]) != u:
                continue
            table.setdefault(u, fields[1])
    return table


def generated(u):
    return "U+%04X" % u



def assign_mnemonics(codepoints, rfc, vim, stats):
    """One unique, case-sensitive mnemonic per code point."""
    taken = {UNDEFINED: UNDEFINED_VALUE}
    rfc_texts = set(rfc.values())
    result = {}
    for u in sorted(codepoints):
        m = rfc.get(u)
        if m is not None and len(m) <= MAX_MNEMONIC and m not in taken and not re.search(r"\s", m):
            stats["recode"] += 1
        else:
            if m is not None:
                skip("recode mnemonics refused (too long or used twice)")
            m = vim.get(u)
            if m is not None and m not in taken and m not in rfc_texts and not re.search(r"\s", m):
                stats["vim"] += 1
            else:
                m = generated(u)
                stats["generated"] += 1
        taken[m] = u
        result[u] = m
    return result


# ---------------------------------------------------------------- writers

def mnemonic_line_start_ok(m):
    # a list line starting with "!" is a comment, with "&" a command
    return not m.startswith("!") and not m.startswith("&")


def wrap_words(words, width=78):
    """Lines of blank-separated words; no line starts with "!" or "&"."""
    lines, cur = [], []
    for w in words:
        if cur and len(" ".join(cur + [w])) > width:
            # move words down until the next line starts safely
            carry = []
            while len(cur) > 1 and not mnemonic_line_start_ok((carry or [w])[0]):
                carry.insert(0, cur.pop())
            lines.append(" ".join(cur))
            cur = carry
        cur.append(w)
    if cur:
        lines.append(" ".join(cur))
    return [l if mnemonic_line_start_ok(l) else " " + l for l in lines]


def name_ok(n):
    return 0 < len(n) <= MAX_NAME and not re.search(r"\s", n)


def write(out, name, lines):
    data = "".join(l + "\n" for l in lines)
    for l in lines:
        if len(l.encode("utf-8")) > MAX_LINE:
            raise SystemExit("%s: line over %d characters: %r" % (name, MAX_LINE, l))
    with open(os.path.join(out, name), "wb") as f:
        f.write(data.encode("utf-8"))
    return len(lines)


def read_kinds(path):
    sets, escs = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            w = line.split()
            if not w or w[0].startswith("#"):
                continue
            if w[0] == "set":
                opts = dict(x.split("=", 1) for x in w[3:] if "=" in x)
                names = [w[2]] + [x for x in w[3:] if "=" not in x]
                sets.append((int(w[1]), names, opts))
            elif w[0] == "esc":
                escs.append((w[1], w[2], w[3]))
    return sets, escs


def build_charsets(maps, mnem, kinds, escs, summary):
    lines = ["! Character sets: one definition per single-byte character map, then",
             "! the sets with converters of their own.  Written by tools/chtables.py."]
    seen = set()
    esc_by_name = collections.defaultdict(list)
    for n, region, hexv in escs:
        esc_by_name[n.lower()].append((region, hexv))
    used_escs = set()
    for cm in maps:
        names = []
        for n in [cm.name] + cm.aliases:
            if not name_ok(n):
                skip("charset names too long or with blanks")
                continue
            if n.lower() in seen:
                skip("charset names given twice")
                continue
            seen.add(n.lower())
            names.append(n)
        if not names and name_ok(cm.stem) and cm.stem.lower() not in seen:
            # a map whose names all belong to another map: its file name
            skip("character maps named after their file")
            seen.add(cm.stem.lower())
            names.append(cm.stem)
        if not names:
            skip("character maps without a usable name")
            continue
        lines.append("")
        lines.append("&charset " + names[0])
        for n in names[1:]:
            lines.append("&alias " + n)
        irs = [int(a[7:]) for a in cm.aliases if re.fullmatch(r"ISO-IR-\d+", a, re.I)]
        if irs:
            lines.append("&irnum %d" % irs[0])
        for n in names:
            for region, hexv in esc_by_name.get(n.lower(), []):
                lines.append("&%sesc %s" % (region, hexv))
                used_escs.add(n.lower())
        dups = []
        words = []
        for b in range(256):
            us = cm.single.get(b)
            if not us:
                words.append(UNDEFINED)
                summary["undefined positions"] += 1
                continue
            words.append(mnem[us[0]])
            for u in us[1:]:
                dups.append("&duplicate %d %s" % (b, mnem[u]))
        lines.extend(dups)
        lines.append("&code 0")
        lines.extend(wrap_words(words))
        summary["single-byte sets"] += 1
        summary["names"] += len(names)
    for n in esc_by_name:
        if n not in used_escs:
            skip("escape lines naming no set")
    for kind, names, opts in kinds:
        names = [n for n in names if name_ok(n) and n.lower() not in seen]
        if not names:
            skip("kind sets without a usable name")
            continue
        seen.update(n.lower() for n in names)
        lines.append("")
        lines.append("&charset " + names[0])
        for n in names[1:]:
            lines.append("&alias " + n)
        if "mibenum" in opts:
            lines.append("&mibenum " + opts["mibenum"])
        if "irnum" in opts:
            lines.append("&irnum " + opts["irnum"])
        lines.append("&special %d" % kind)
        lines.append("__")
        summary["sets with converters"] += 1
        summary["names"] += len(names)
    return lines


def is_diacritic(cm, u):
    if 0xE000 <= u <= 0xF8FF:
        return "NON-SPACING" in cm.desc.get(u, "")
    return unicodedata.combining(chr(u)) > 0


def build_charsubs(maps, mnem):
    groups = {}     # precomposed -> [(diacritic, base), ...]
    for cm in maps:
        if cm.name not in SUB_MAPS:
            continue
        for b1, b2, p in cm.double:
            d = cm.single.get(b1)
            b = cm.single.get(b2)
            if not d or not b or not is_diacritic(cm, d[0]) or is_diacritic(cm, b[0]):
                skip("two-byte entries not a diacritic and a base")
                continue
            alt = (mnem[d[0]], mnem[b[0]])
            if any(c in "{}" for c in alt + (mnem[p],)):
                skip("substitutions with braces in a mnemonic")
                continue
            g = groups.setdefault(p, [])
            if alt not in g:
                g.append(alt)
    lines = ["! Substitutions: a precomposed character and its non-spacing diacritic",
             "! followed by the base letter.  Written by tools/chtables.py."]
    strings = set()
    for p in sorted(groups):
        parts = ["{ %s }" % mnem[p]]
        for alt in groups[p]:
            if alt in strings:
                skip("substitution strings given twice")
                continue
            strings.add(alt)
            parts.append("{ %s %s }" % alt)
        if len(parts) > 1:
            lines.append(" ".join(parts))
    return lines, len(lines) - 2


def build_charnames(mnem, desc):
    lines = ["! Character mnemonics (RFC 1345 where known), Unicode values and names.",
             "! Written by tools/chtables.py.",
             "%s %04X no character (a position the set leaves undefined)" % (UNDEFINED, UNDEFINED_VALUE)]
    for u in sorted(mnem):
        d = re.sub(r"\s+", " ", desc.get(u, "")).strip()
        if not d:
            try:
                d = unicodedata.name(chr(u))
            except ValueError:
                d = "U+%04X" % u
        line = "%s %04X %s" % (mnem[u], u, d)
        if len(line) > MAX_LINE:
            line = line[:MAX_LINE].rstrip()
        if line.startswith("!"):
            line = " " + line[:MAX_LINE - 1]
        lines.append(line)
    return lines


def build_ps(mnem, aglfn_path):
    names = {}
    with open(aglfn_path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            w = line.strip().split(";")
            if len(w) >= 2 and re.fullmatch(r"[0-9A-F]{4}", w[0]):
                names.setdefault(int(w[0], 16), w[1])
    lines = ["! PostScript glyph names of the mnemonics (Adobe Glyph List For New Fonts).",
             "! Written by tools/chtables.py."]
    for u in sorted(mnem):
        if u in names:
            l = "%s %s" % (mnem[u], names[u])
            lines.append(" " + l if l.startswith("!") else l)
    return lines, len(lines) - 2


def build_countries(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)["3166-1"]
    lines = ["! Countries: ISO 3166-1 alpha-2 code and name.  Written by tools/chtables.py."]
    codes, names = set(), set()
    for e in sorted(data, key=lambda e: e["alpha_2"]):
        code, name = e["alpha_2"], re.sub(r"\s+", " ", e["name"]).strip()
        if not name_ok(code) or not name or len(name) > MAX_NAME or \
                code.lower() in codes or name.lower() in names:
            skip("countries refused")
            continue
        codes.add(code.lower())
        names.add(name.lower())
        lines.append("%s %s" % (code, name))
    return lines, len(lines) - 1


def build_languages(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)["639-2"]
    lines = ["! Languages: ISO 639-1 code (the canonical one when there is one), then the",
             "! ISO 639-2 terminologic and bibliographic codes, then the name.",
             "! Written by tools/chtables.py."]
    seen = set()
    n_codes = 0
    for e in sorted(data, key=lambda e: e["alpha_3"]):
        codes = []
        for k in ("alpha_2", "alpha_3", "bibliographic"):
            c = e.get(k)
            if c and c.lower() not in [x.lower() for x in codes]:
                codes.append(c)
        ok = [c for c in codes if re.fullmatch(r"[A-Za-z]{2,3}", c) and c.lower() not in seen]
        if len(ok) != len(codes):
            skip("language codes refused (ranges or given twice)", len(codes) - len(ok))
        name = re.sub(r"\s+", " ", e.get("name", "")).strip()
        if not ok or not name:
            skip("language lines without a code or a name")
            continue
        seen.update(c.lower() for c in ok)
        n_codes += len(ok)
        lines.append("%s %s" % (",".join(ok), name))
    return lines, len(lines) - 3, n_codes


def build_namecontent(path):
    lines = ["! File names to content: *.EXTENSION MODE TYPE/SUBTYPE [ENCODING], from",
             "! the media types list.  text/* is RECORD with the encoding left to the",
             "! converter; every other type is BLOCK in BASE64.  The first type that",
             "! lists an extension keeps it.  Written by tools/chtables.py."]
    seen = set()
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("#"):
                continue
            w = line.split()
            if len(w) < 2 or "/" not in w[0]:
                continue
            ctype = w[0].lower()
            for ext in w[1:]:
                if ext.lower() in seen or not re.fullmatch(r"[A-Za-z0-9._+~-]+", ext):
                    skip("file-name extensions given twice or not plain")
                    continue
                seen.add(ext.lower())
                if ctype.startswith("text/"):
                    l = "*.%s RECORD %s" % (ext, ctype)
                else:
                    l = "*.%s BLOCK %s BASE64" % (ext, ctype)
                if len(l) > MAX_LINE:
                    skip("file-name rules over the line length")
                    continue
                lines.append(l)
    return lines, len(lines) - 4


def headroom(n):
    """Room for growth: a quarter more, rounded up to a multiple of 64."""
    v = n + n // 4 + 64
    return (v + 63) // 64 * 64


def build_options(counts):
    # maxima of the loader; each value stays below its maximum
    maxima = {"CHARS_SIZE": 10000000, "CHARSET_DEF_SIZE": 1024, "CHARDUP_DEF_SIZE": 32767,
              "CHARSET_NAME_SIZE": 2048, "CHARSUB_DEF_SIZE": 8192, "CHARSUB_UNIT_SIZE": 32767,
              "COUNTRY_HASH_SIZE": 1024, "LANGUAGE_HASH_SIZE": 4096, "NAME_CONTENT_SIZE": 2048}
    lines = ["! Table sizes for the character-set tables of this directory, with",
             "! headroom.  Written by tools/chtables.py."]
    for k in sorted(counts):
        v = min(headroom(counts[k]), maxima[k] - 1)
        if v <= counts[k]:
            raise SystemExit("%s: %d entries do not fit below the maximum %d" % (k, counts[k], maxima[k]))
        lines.append("%s=%d" % (k, v))
    return lines


def chars_needed(out):
    """Bytes of the string pool that the files of out need, counted as the
    readers store them (a length byte per string)."""
    total = 0

    def strings(*texts):
        return sum(len(t.encode("utf-8")) + 1 for t in texts)

    def words(name):
        with open(os.path.join(out, name), encoding="utf-8") as f:
            for line in f:
                if line.startswith("!"):
                    continue
                w = line.split()
                if w:
                    yield w
    for w in words("charnames.txt"):
        total += strings(w[0], " ".join(w[2:]))
    for w in words("charsets.txt"):
        if w[0].startswith("&") and w[0] != "&":
            if w[0] == "&duplicate":
                total += strings(w[2])
            continue
        total += strings(*w)
    for w in words("charsets_ps.txt"):
        total += strings(w[0], w[1])
    for w in words("namecontent.txt"):
        total += strings(*w[:1]) + strings(*w[2:3])
    for w in words("charsubs.txt"):
        total += strings(*[x for x in w if x not in "{}"])
    for w in words("countries.txt"):
        total += strings(w[0], " ".join(w[1:]))
    for w in words("languages.txt"):
        total += strings(" ".join(w[1:]))
    return total


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=os.path.join(HERE, "..", "src", "charset", "tables"))
    ap.add_argument("--charmaps", default="/usr/share/i18n/charmaps")
    ap.add_argument("--recode", default="recode")
    ap.add_argument("--digraphs", default="/usr/share/vim/vim90/doc/digraph.txt")
    ap.add_argument("--iso-codes", default="/usr/share/iso-codes/json")
    ap.add_argument("--mime-types", default="/etc/mime.types")
    ap.add_argument("--aglfn", default="/usr/share/aglfn/aglfn.txt")
    ap.add_argument("--kinds", default=os.path.join(HERE, "chtables_kinds.txt"))
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    summary = collections.Counter()

    maps = read_charmaps(a.charmaps)
    desc = {}
    codepoints = set()
    for cm in maps:
        for us in cm.single.values():
            codepoints.update(us)
        codepoints.update(u for _, _, u in cm.double)
        for u, d in cm.desc.items():
            desc.setdefault(u, d)
    rfc = {}
    recode_known = 0
    for cm in maps:
        known, table = recode_table([cm.name] + cm.aliases, a.recode)
        if known:
            recode_known += 1
        for u, m in table.items():
            rfc.setdefault(u, m)
    vim = read_digraphs(a.digraphs)
    stats = collections.Counter()
    mnem = assign_mnemonics(codepoints, rfc, vim, stats)

    kinds, escs = read_kinds(a.kinds)
    charsets = build_charsets(maps, mnem, kinds, escs, summary)
    subs, n_subs = build_charsubs(maps, mnem)
    ps, n_ps = build_ps(mnem, a.aglfn)
    countries, n_countries = build_countries(os.path.join(a.iso_codes, "iso_3166-1.json"))
    languages, n_lang_lines, n_lang_codes = build_languages(os.path.join(a.iso_codes, "iso_639-2.json"))
    namecontent, n_rules = build_namecontent(a.mime_types)

    write(a.out, "charnames.txt", build_charnames(mnem, desc))
    write(a.out, "charsets.txt", charsets)
    write(a.out, "charsubs.txt", subs)
    write(a.out, "charsets_ps.txt", ps)
    write(a.out, "countries.txt", countries)
    write(a.out, "languages.txt", languages)
    write(a.out, "namecontent.txt", namecontent)
    write(a.out, "hangul.dat", [])

    n_dups = sum(max(0, len(us) - 1) for cm in maps for us in cm.single.values())
    n_sub_strings = sum(l.count("{") for l in subs[2:])
    n_sub_units = sum(len(l.replace("{", " ").replace("}", " ").split()) for l in subs[2:])
    counts = {
        "CHARS_SIZE": chars_needed(a.out),
        "CHARSET_DEF_SIZE": summary["single-byte sets"] + summary["sets with converters"],
        "CHARSET_NAME_SIZE": summary["names"] + 1,
        "CHARDUP_DEF_SIZE": n_dups,
        "CHARSUB_DEF_SIZE": n_subs + n_sub_strings,
        "CHARSUB_UNIT_SIZE": n_sub_units + 1,
        "COUNTRY_HASH_SIZE": n_countries + 1,
        "LANGUAGE_HASH_SIZE": n_lang_codes + 1,
        "NAME_CONTENT_SIZE": n_rules,
    }
    write(a.out, "charset_option.dat", build_options(counts))

    both = set(u for u in codepoints if u in rfc and u in vim)
    report = [
        ("character maps read (single-byte)", len(maps)),
        ("single-byte sets written", summary["single-byte sets"]),
        ("sets with converters written", summary["sets with converters"]),
        ("charset names written", summary["names"]),
        ("sets recode knows", recode_known),
        ("code points", len(codepoints)),
        ("  covered by recode", sum(1 for u in codepoints if u in rfc)),
        ("  covered by vim digraphs", sum(1 for u in codepoints if u in vim)),
        ("  covered by both", len(both)),
        ("  both agree", sum(1 for u in both if rfc[u] == vim[u])),
        ("  mnemonic from recode", stats["recode"]),
        ("  mnemonic from vim", stats["vim"]),
        ("  mnemonic generated", stats["generated"]),
        ("undefined positions (??)", summary["undefined positions"]),
        ("duplicate positions", n_dups),
        ("substitution groups", n_subs),
        ("PostScript names", n_ps),
        ("countries", n_countries),
        ("language lines / codes", "%d / %d" % (n_lang_lines, n_lang_codes)),
        ("name-content rules", n_rules),
    ]
    for k, v in report:
        print("%-40s %s" % (k, v), file=sys.stderr)
    for k in sorted(skipped):
        print("skipped: %-31s %d" % (k, skipped[k]), file=sys.stderr)
    for k in sorted(counts):
        print("needed: %-32s %d" % (k, counts[k]), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
