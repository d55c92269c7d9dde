#!/usr/bin/env python3
"""msgfile_reader.py - an independent reader of queue message files.

Written from the description of the file format alone, so that tests can
check what the library writes against a second reading.  A message file
is a sequence of lines (split at LF, one CR right before it dropped):

  1. envelope lines "x;value" up to the return-address line (m, e, a, o);
  2. recipients: option lines and one address line each, ended by the
     first line that begins with 0x01 0x01 (its whole content is the
     file's boundary string; a line of exactly 0x01 0x01 is the legacy
     form, whose boundary is five 0x01 bytes);
  3. the message text (header, empty line, body) up to the line equal to
     the boundary;
  4./5. records (reason records written at submission, delivery attempt
     records appended later), each closed by a boundary line.

Deferred entries (first envelope line "l;") and notification files (no
"c;" line) are read the same way and reported with their kind.  Each text
section is handed to Python's email parser (policy default, raising on
any defect).

Usage: msgfile_reader.py [--json] [--list NAMES] FILE...  (NAMES: a file of file names, one a line)
Exit status 0 when every file reads cleanly; 1 with one line on standard
error per file that is invalid ("invalid envelope line", "missing
return-address line"), damaged ("missing boundary line", "missing closing
boundary", "record without closing boundary") or whose text the email
parser rejects.
"""

import email.parser
import email.policy
import json
import os
import sys

VALUE_LIMIT = 252
RETURN_LETTERS = {"m": 0, "e": 1, "a": 2, "o": 3}
CONTENT_RETURN = {"f": 2, "h": 1, "s": 3}
NUMERIC_OPTIONS = {"#": 0, "*": None, "d": 276, "r": 0}
RECIPIENT_LETTERS = set("#*bcdefijkmpqrstuvwxy")
STANDARD_MARKER = b"\x01\x01Boundary_(ID_"
BASE64 = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")


class Invalid(Exception):
    """The file is not a message file (the reader deletes such files)."""


class Damaged(Exception):
    """The file ends before a section is closed."""


def text(b):
    return b.decode("latin-1")


def split_lines(data):
    """Lines without their ends, and whether each ended in CR LF."""
    lines = []
    start = 0
    while start < len(data):
        end = data.find(b"\n", start)
        if end < 0:
            lines.append((data[start:], None))
            break
        line = data[start:end]
        crlf = line.endswith(b"\r")
        if crlf:
            line = line[:-1]
        lines.append((line, "crlf" if crlf else "lf"))
        start = end + 1
    return lines


def is_option(line, recipient_section):
    if len(line) < 2 or line[1:2] != b";":
        return False
    return not (recipient_section and line[:1] == b'"')


def number(value, empty):
    try:
        return int(value)
    except ValueError:
        return empty


def read_envelope(lines, pos):
    env = {"lines": [], "delivery_flags": 0, "content_encoding": None, "content_return": 0}
    while True:
        if pos >= len(lines):
            raise Invalid("missing return-address line")
        line, _ = lines[pos]
        pos += 1
        if not is_option(line, False):
            raise Invalid("invalid envelope line %r" % text(line[:40]))
        letter = text(line[:1]).lower()
        value = line[2:2 + VALUE_LIMIT]
        env["lines"].append([text(line[:1]), text(value)])
        if letter == "t":
            env["start_time"] = number(value, 0)
        elif letter == "*":
            env["delivery_flags"] = number(value, 0)
        elif letter == "8":
            env["content_encoding"] = "8bit"
        elif letter == "7":
            env["content_encoding"] = "7bit"
        elif line[:1] == b"B":
            env["content_encoding"] = "binary"
        elif letter == "u":
            env["user"] = text(value)
        elif letter == "j":
            env["source_auth"] = text(value)
        elif letter == "c":
            env["source_channel"] = text(value[:32])
        elif letter == "s":
            env["source_system"] = text(value)
        elif letter == "i":
            env["envelope_id"] = text(value)
        elif letter == "n":
            env["content_return"] = CONTENT_RETURN.get(text(value[:1]).lower(), 0)
        elif letter == "h":
            env["message_id"] = text(value)
        elif letter == "d":
            env["destination_channel"] = text(value[:32])
        elif letter == "v":
            env["conversion_tag"] = text(value)
        elif letter in RETURN_LETTERS:
            env["return_address"] = text(value)
            env["submit_type"] = RETURN_LETTERS[letter]
            return env, pos
        # any other letter ("l" of a deferred entry) is skipped


def read_recipients(lines, pos, env):
    in_force = {"#": 0, "*": env["delivery_flags"], "d": 276, "r": 0,
                "m": env["return_address"], "u": env.get("user", ""), "v": env.get("conversion_tag", "")}
    recipients = []
    once = {}
    while True:
        if pos >= len(lines):
            raise Damaged("missing boundary line")
        line, _ = lines[pos]
        pos += 1
        if line.startswith(b"\x01\x01"):
            return recipients, line, pos
        if is_option(line, True):
            letter = text(line[:1]).lower()
            value = line[2:2 + VALUE_LIMIT]
            if letter in ("f", "j"):
                once[letter] = text(value)
            elif letter in NUMERIC_OPTIONS:
                empty = NUMERIC_OPTIONS[letter]
                in_force[letter] = number(value, 0 if empty is None else empty)
            elif letter in RECIPIENT_LETTERS:
                in_force[letter] = text(value)
            continue
        r = {"address": text(line[:VALUE_LIMIT]), "delivery_receipt": in_force["d"],
             "delivery_flags": in_force["*"], "sequence_number": in_force["#"],
             "read_receipt": in_force["r"]}
        for letter, name in (("m", "envelope_from"), ("u", "user"), ("v", "conversion_tag"),
                             ("b", "bcc"), ("c", "comments"), ("e", "errors_to"), ("i", "importance"),
                             ("k", "deferred"), ("p", "priority"), ("q", "precedence"), ("s", "sensitivity"),
                             ("t", "reply_to"), ("w", "warnings_to"), ("x", "expiry"), ("y", "list_tag")):
            if in_force.get(letter):
                r[name] = in_force[letter]
        kind, original = once.get("j", ""), once.get("f", "")
        if original:
            r["original_type"] = kind
            r["original"] = kind + ";" + original if kind else original
        recipients.append(r)
        once = {}


def boundary_of(line):
    if line == b"\x01\x01":
        return b"\x01" * 5, "legacy"
    standard = (len(line) == 38 and line.startswith(STANDARD_MARKER) and line.endswith(b")")
                and all(c in BASE64 for c in line[len(STANDARD_MARKER):-1]))
    return line, "standard" if standard else "other"


def read_text(lines, pos, boundary, legacy):
    out = []
    while True:
        if pos >= len(lines):
            raise Damaged("missing closing boundary")
        line, end = lines[pos]
        pos += 1
        if legacy and len(line) > 1 and line[:1] == b"\x02":
            out.append((line[1:], end))
            continue
        if line == boundary:
            return out, pos
        out.append((line, end))


def parse_text(section):
    raw = b"".join(line + b"\r\n" for line, _ in section)
    policy = email.policy.default.clone(raise_on_defect=True)
    try:
        msg = email.parser.BytesParser(policy=policy).parsebytes(raw, headersonly=True)
        # A message/partial body is a fragment of another message, not a
        # message of its own: only its header is parsed.
        if msg.get_content_type() != "message/partial":
            msg = email.parser.BytesParser(policy=policy).parsebytes(raw)
        header = [[name, str(value)] for name, value in msg.items()]
        if msg.defects:
            raise ValueError(", ".join(type(d).__name__ for d in msg.defects))
    except Exception as e:  # the parser raises many kinds
        raise ValueError("the email parser rejects the text: %s %s" % (type(e).__name__, e))
    lines = [text(line) for line, _ in section]
    empty = lines.index("") if "" in lines else len(lines)
    return {"header": header, "header_lines": lines[:empty], "body_lines": lines[empty + 1:]}


def read_records(lines, pos, boundary):
    records = []
    current = []
    while pos < len(lines):
        line, end = lines[pos]
        pos += 1
        if line == boundary:
            if current:
                when, end0 = current[0]
                why = "".join(text(l) + "\n" for l, _ in current[1:] if l)
                records.append({"when": text(when), "why": why, "line_end": end0})
            current = []
            continue
        current.append((line, end))
    if current:
        raise Damaged("record without closing boundary")
    return records


def read_file(data):
    lines = split_lines(data)
    env, pos = read_envelope(lines, 0)
    first = env["lines"][0][0].lower()
    letters = {l.lower() for l, _ in env["lines"]}
    kind = "deferred" if first == "l" else "notification" if "c" not in letters else "message"
    recipients, boundary_line, pos = read_recipients(lines, pos, env)
    boundary, form = boundary_of(boundary_line)
    section, pos = read_text(lines, pos, boundary, form == "legacy")
    parsed = parse_text(section)
    records = read_records(lines, pos, boundary)
    return {"kind": kind, "envelope": env, "recipients": recipients, "boundary": text(boundary),
            "boundary_form": form, "text": parsed, "records": records}


def read_path(path):
    """The file at path read whole: (the reading, None), or (None, why not)."""
    try:
        with open(path, "rb") as f:
            return read_file(f.read()), None
    except Exception as e:  # Invalid, Damaged, ValueError, OSError
        return None, "%s: %s" % (type(e).__name__, e)


def read_tree(top, name_pattern):
    """Every regular file below top, by directory and name, as (path,
    reading, why): no reading and no why for a name the pattern does not
    take, no reading and why for a file that does not read whole."""
    for root, _, names in os.walk(top):
        for name in sorted(names):
            path = os.path.join(root, name)
            if name_pattern.match(name):
                yield (path,) + read_path(path)
            else:
                yield path, None, None


def main(argv):
    as_json = "--json" in argv
    files = []
    args = iter(a for a in argv if a != "--json")
    for a in args:
        if a == "--list":
            # One file name per line: lists too long for a command line.
            with open(next(args), encoding="utf-8") as f:
                files.extend(line.rstrip("\n") for line in f if line.strip())
        else:
            files.append(a)
    results = {}
    failed = False
    for name in files:
        try:
            with open(name, "rb") as f:
                results[name] = read_file(f.read())
        except Invalid as e:
            print("%s: invalid: %s" % (name, e), file=sys.stderr)
            failed = True
        except Damaged as e:
            print("%s: damaged: %s" % (name, e), file=sys.stderr)
            failed = True
        except (ValueError, OSError) as e:
            print("%s: %s" % (name, e), file=sys.stderr)
            failed = True
    if as_json:
        json.dump(results, sys.stdout, sort_keys=True, separators=(",", ":"))
        sys.stdout.write("\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
