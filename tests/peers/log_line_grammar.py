#!/usr/bin/env python3
"""log_line_grammar.py - reads message log files line by line by the
line grammar of the message log, without the library.

    log_line_grammar.py [settings] FILE...

Settings say which optional fields the lines hold, as the writer's
settings did: --format 1|2|3, --node, --process, --notary, --filename,
--message-id, --username, --source-system, --sensitivity, --transport,
--application; --connection reads connection log lines instead of
entries:

    connection  channel blank direction(+ or -) 12-blanks letter
                blank transport blank application
                [blank message-id] [blank user]     (recorded as more1, more2)

A line is the prefix, then either a header line ("> " and the text) or an
entry:

    prefix   DD-Mon-YYYY hh:mm[:ss[.cc]] blank
             [node blank]                       (--node; the node may be empty)
             [pid.thread.sequence blank]        (--process; hexadecimal pid and
                                                 thread, decimal sequence)
    entry    source-channel blank dest-channel blank action blank size
             blank from blank original-to blank to
             [blank flags] [blank file] [blank message-id] [blank user]
             [blank source-system] [blank sensitivity]
             [blank diagnostic] [blank transport] [blank application]

A channel is at least 12 characters: a shorter name is blank padded to 12,
a longer one whole (no blank inside).  The action is one character that is
not a lower-case letter, followed by "A" (SASL) and then "S" (TLS), each
optional.  Sizes, flags and sensitivity are decimal numbers.  In format 3
every text field is its length in decimal, ":" and that many characters;
in formats 1 and 2 a text field is everything up to the next blank (an
empty one shows as two blanks in a row), except the diagnostic, which
takes what the transport and application fields leave (so it may hold
blanks).  The diagnostic is present when the line holds one field more
than the settings fix.  Every line ends in one line feed and holds no
other byte below 0x20 and no 0x7F.

Prints one record per line, tab-separated NAME=VALUE items (kind, stamp,
seconds, hundredths, node, process, sequence, then the fields); on the
first line that does not fit, prints "FILE:N: reason" to standard error
and exits 1.
"""
import argparse
import re
import sys

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec", "???"]
STAMP = re.compile(r"(\d\d)-([A-Za-z?]{3})-(\d{4}) (\d\d):(\d\d)(?::(\d\d)(?:\.(\d\d))?)? ")
PROCESS = re.compile(r"([0-9a-f]+\.[0-9a-f]+)\.(\d+) ")
NUMBER = re.compile(r"-?\d+$")


class Bad(Exception):
    pass


class Reader:
    def __init__(self, text):
        self.text = text
        self.pos = 0

    def rest(self):
        return self.text[self.pos:]

    def take(self, n):
        if self.pos + n > len(self.text):
            raise Bad("line ends inside a field")
        s = self.text[self.pos:self.pos + n]
        self.pos += n
        return s

    def blank(self, what):
        if self.take(1) != " ":
            raise Bad("no blank before " + what)

    def token(self):
        end = self.text.find(" ", self.pos)
        end = len(self.text) if end < 0 else end
        s = self.text[self.pos:end]
        self.pos = end
        return s

    def at_end(self):
        return self.pos == len(self.text)


def read_prefix(r, opts, rec):
    m = STAMP.match(r.text, r.pos)
    if not m:
        raise Bad("no time stamp")
    day, month, year, hour, minute, second, hundredths = m.groups()
    if month not in MONTHS:
        raise Bad("month " + month)
    if not (1 <= int(day) <= 31 and int(hour) <= 23 and int(minute) <= 59):
        raise Bad("time stamp out of range")
    if second is not None and int(second) > 60:
        raise Bad("second above 60")
    rec["stamp"] = m.group(0)[:-1]
    rec["seconds"] = "yes" if second is not None else "no"
    rec["hundredths"] = "yes" if hundredths is not None else "no"
    r.pos = m.end()
    if opts.node:
        rec["node"] = r.token()
        r.blank("the process field" if opts.process else "the first channel")
    if opts.process:
        m = PROCESS.match(r.text, r.pos)
        if not m:
            raise Bad("no process field")
        rec["process"], rec["sequence"] = m.group(1), m.group(2)
        r.pos = m.end()


def read_channel(r, name, rec):
    head = r.take(12)
    if " " not in head:
        head += r.token()
        value = head
    else:
        value = head.rstrip(" ")
        if " " in value:
            raise Bad(name + " holds a blank")
    if not value:
        value = ""
    rec[name] = value


def read_number(r, name, rec):
    t = r.token()
    if not NUMBER.match(t):
        raise Bad(name + " is not a number: " + repr(t))
    rec[name] = t


def read_counted(r, name, rec):
    t = ""
    while r.pos < len(r.text) and r.text[r.pos].isdigit():
        t += r.take(1)
    if not t or r.take(1) != ":":
        raise Bad(name + " has no count")
    rec[name] = r.take(int(t))


def read_entry(r, opts, rec):
    read_channel(r, "source_channel", rec)
    r.blank("the second channel")
    read_channel(r, "dest_channel", rec)
    r.blank("the action")
    action = r.token()
    if not action or action[0].islower() or action[1:] not in ("", "A", "S", "AS"):
        raise Bad("action " + repr(action))
    rec["action"] = action
    r.blank("the size")
    read_number(r, "size", rec)
    fixed = [("text", "from"), ("text", "original_to"), ("text", "to")]
    if opts.notary:
        fixed.append(("number", "notary"))
    for flag, name in ((opts.filename, "filename"), (opts.message_id, "message_id"),
                       (opts.username, "username"), (opts.source_system, "source_system")):
        if flag:
            fixed.append(("text", name))
    if opts.sensitivity:
        fixed.append(("number", "sensitivity"))
    tail = [n for f, n in ((opts.transport, "transport"), (opts.application, "application")) if f]
    for kind, name in fixed:
        r.blank(name)
        if kind == "number":
            read_number(r, name, rec)
        elif opts.format == 3:
            read_counted(r, name, rec)
        else:
            rec[name] = r.token()
    if opts.format == 3:
        names = []
        while not r.at_end():
            r.blank("a counted field")
            names.append(None)
            read_counted(r, "field%d" % len(names), rec)
        if len(names) == len(tail) + 1:
            labels = ["diag"] + tail
        elif len(names) == len(tail):
            labels = tail
        else:
            raise Bad("%d fields after the fixed ones, %d expected" % (len(names), len(tail)))
        for i, label in enumerate(labels):
            rec[label] = rec.pop("field%d" % (i + 1))
        return
    if r.at_end():
        if tail:
            raise Bad("no " + tail[0] + " field")
        return
    r.blank("the diagnostic")
    rest = r.rest().split(" ")
    if len(rest) < len(tail):
        raise Bad("too few fields at the end")
    if len(rest) > len(tail):
        rec["diag"] = " ".join(rest[:len(rest) - len(tail)])
    for name, value in zip(tail, rest[len(rest) - len(tail):]):
        rec[name] = value


def read_connection(r, opts, rec):
    read_channel(r, "channel", rec)
    r.blank("the direction")
    direction = r.take(1)
    if direction not in ("+", "-"):
        raise Bad("direction " + repr(direction))
    rec["direction"] = direction
    if r.take(12) != " " * 12:
        raise Bad("no 12 blanks before the event letter")
    letter = r.take(1)
    if letter.islower() or letter == " ":
        raise Bad("event letter " + repr(letter))
    rec["action"] = letter
    names = ["transport", "application"]
    n = 0
    while not r.at_end():
        r.blank("a connection field")
        name = names[n] if n < len(names) else "more%d" % (n - 1)
        if opts.format == 3:
            read_counted(r, name, rec)
        else:
            rec[name] = r.token()
        n += 1
    if n < 2:
        raise Bad("no transport and application fields")
    if n > 4:
        raise Bad("more than message id and user after the application field")


def read_line(line, opts):
    if not line.endswith(b"\n"):
        raise Bad("no line feed at the end")
    body = line[:-1]
    for b in body:
        if b < 0x20 or b == 0x7F:
            raise Bad("control byte 0x%02x" % b)
    r = Reader(body.decode("latin-1"))
    rec = {}
    read_prefix(r, opts, rec)
    if r.rest().startswith("> "):
        rec["kind"] = "header"
        rec["text"] = r.rest()[2:]
    elif opts.connection:
        rec["kind"] = "connection"
        read_connection(r, opts, rec)
    else:
        rec["kind"] = "entry"
        read_entry(r, opts, rec)
    return rec


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--format", type=int, default=1)
    for flag in ("node", "process", "notary", "filename", "message-id", "username", "source-system",
                 "sensitivity", "transport", "application", "connection"):
        p.add_argument("--" + flag, action="store_true")
    p.add_argument("files", nargs="+")
    opts = p.parse_args()
    out = sys.stdout
    for path in opts.files:
        with open(path, "rb") as f:
            data = f.read()
        lines = [piece + b"\n" for piece in data.split(b"\n")[:-1]]
        if data and not data.endswith(b"\n"):
            lines.append(data.rsplit(b"\n", 1)[-1])
        for n, line in enumerate(lines, 1):
            try:
                rec = read_line(line, opts)
            except Bad as e:
                sys.stderr.write("%s:%d: %s: %r\n" % (path, n, e, line[:200]))
                return 1
            first = ["kind"]
            items = [k + "=" + rec[k] for k in first] + [k + "=" + v for k, v in rec.items() if k not in first]
            out.write("\t".join(items) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
