#!/usr/bin/python3
# ph_server.py - a CCSO nameserver (qi server) for the ph client's tests.
#
# It speaks the ph protocol of RFC 2378 on 127.0.0.1: every command is one
# line ending with a line feed; every response line is an optional "-"
# (more lines follow), a three-digit code, ":" and text.  It listens on a
# free port and prints that port, alone on a line, on stdout once it
# accepts connections; it serves each connection in a thread of its own
# until it is killed.
#
# Commands: status, siteinfo, fields [NAME...], query PATTERN... [return
# FIELD...], login ALIAS, answer ENCODED, change KEY=VALUE... make
# FIELD=VALUE..., logout, quit (or exit).  A query term is a word of the
# name or alias field, or FIELD=WORD; "*" and "?" are wildcards; the
# match ignores case.  Query responses carry one line per field of each
# entry: "-200:N:" and the field name right-aligned in 13 blanks, ":",
# a blank and the value.
#
# Login: "login ALIAS" answers "301:" and a random challenge of 42
# letters and digits; "answer ENCODED" is checked by passing the
# challenge through the cipher keyed by the entry's stored password and
# comparing the encoded texts.  The cipher (crypt_start, crypt_byte,
# encode, decode below) is this server's own, written from the protocol's
# description: a rotor, its inverse and a reflector built from the first
# 13 characters of crypt(3) of the password with itself as salt, the seed
# in signed 32-bit arithmetic that wraps.  After a login, "change" may
# alter the logged-in entry: "make email=..." sets the address, "make
# password=ENCODED" decodes the new password with the cipher state left by
# the answer.
#
# Knobs (options):
#   --split N         write each response in pieces of N bytes, each
#                     sent on its own (no delay: TCP_NODELAY)
#   --drip            write each response one byte at a time, likewise
#   --silent          read commands but never answer
#   --truncate        answer a query with its first two lines only, then
#                     close
#   --too-many N      a query matching more than N entries gets "502"
#                     (default 25)
#   --502-entries N   a query matching more than N entries gets the first
#                     N entries and then "502"
#   --no-mailfield    siteinfo names no mail field
#   --no-email-field  "fields" does not know the e-mail field either
#   --siteinfo-refused  siteinfo answers "598"
#   --mailfield NAME  the mail field siteinfo names (default "email")
#   --maildomain D    the mail domain siteinfo names (default none)
#   --osu             the OSU layout: each entry's e-mail line comes
#                     first, the name field is called "name" and entries
#                     without an address print "Not present in entry."
#   --entries FILE    the directory: a JSON list of objects (field name to
#                     value); "password" is never printed
#   --log FILE        append every command received, as a Python repr,
#                     one a line
import argparse
import json
import random
import socket
import sys
import threading

try:
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt as _crypt

    def des_crypt(pw):
        return _crypt.crypt(pw, pw)
except ImportError:  # Python 3.13 and later: libcrypt through ctypes
    import ctypes

    _lib = ctypes.CDLL("libcrypt.so.1")
    _lib.crypt.restype = ctypes.c_char_p
    _lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]

    def des_crypt(pw):
        r = _lib.crypt(pw.encode("latin-1"), pw.encode("latin-1"))
        return None if r is None else r.decode("latin-1")


DEFAULT_ENTRIES = [
    {"alias": "jdoe", "name": "Jane Doe", "email": "jane.doe@example.org",
     "department": "Physics", "password": "secret1"},
    {"alias": "jodoe", "name": "John Doe", "email": "john.doe@example.org",
     "department": "Chemistry"},
    {"alias": "asmith", "name": "Alice Smith", "email": "alice@example.org"},
    {"alias": "bnomail", "name": "Bob Nomail", "department": "Library"},
    {"alias": "quoted", "name": "Quentin O'Brien", "email": "quentin@example.org"},
] + [
    {"alias": "tester%d" % i, "name": "Tester %s" % w, "email": "tester%d@example.org" % i,
     "department": "Testing"}
    for i, w in enumerate(["One", "Two", "Three", "Four", "Five", "Six", "Seven",
                           "Eight", "Nine", "Ten", "Eleven", "Twelve"], 1)
]

FIELD_INFO = {
    "alias": "Unique name for the entry.",
    "name": "Full name.",
    "email": "Electronic mail address.",
    "department": "Department.",
    "phone": "Telephone number.",
}


def to_signed32(v):
    v &= 0xFFFFFFFF
    return v - 0x100000000 if v & 0x80000000 else v


class Cipher:
    """The ph challenge cipher, one state per login."""

    def __init__(self, password):
        key = des_crypt(password)
        if key is None or key.startswith("*") or len(key) < 13:
            raise ValueError("crypt refused the password")
        k = [to_signed32(ord(c) if ord(c) < 128 else ord(c) - 256) for c in key[:13]]
        seed = 123
        for i in range(13):
            seed = to_signed32(k[i] * seed + i)
        t1 = list(range(256))
        t3 = [0] * 256
        for i in range(256):
            seed = to_signed32(5 * seed + k[i % 13])
            # the remainder truncated towards zero, then taken unsigned
            r = abs(seed) % 65521
            if seed < 0:
                r = -r
            r &= 0xFFFFFFFF
            j = 255 - i
            c = (r & 255) % (j + 1)
            t1[j], t1[c] = t1[c], t1[j]
            if t3[j] != 0 or j == 0:
                continue
            c = ((r >> 8) & 255) % j
            while t3[c] != 0:
                c = (c + 1) % j
            t3[j] = c
            t3[c] = j
        t2 = [0] * 256
        for i in range(256):
            t2[t1[i]] = i
        self.t1, self.t2, self.t3 = t1, t2, t3
        self.n1 = 0
        self.n2 = 0

    def byte(self, x):
        y = self.t1[(x + self.n1) & 255]
        y = self.t3[(y + self.n2) & 255]
        y = self.t2[(y - self.n2) & 255]
        out = (y - self.n1) & 255
        self.n1 += 1
        if self.n1 == 256:
            self.n1 = 0
            self.n2 = (self.n2 + 1) % 256
        return out

    def run(self, data):
        return bytes(self.byte(b) for b in data)


def encode(data):
    out = [chr(35 + (len(data) % 64))]
    for i in range(0, len(data), 3):
        g = data[i:i + 3] + b"\0\0"
        b0, b1, b2 = g[0], g[1], g[2]
        for v in (b0 >> 2, ((b0 & 3) << 4) | (b1 >> 4), ((b1 & 15) << 2) | (b2 >> 6), b2 & 63):
            out.append(chr(35 + v))
    return "".join(out)


def decode(text):
    count = (ord(text[0]) - 35) % 64 if text else 0
    vals = [(ord(c) - 35) & 63 for c in text[1:]]
    out = bytearray()
    i = 0
    while len(out) < count and i < len(vals):
        v = vals[i:i + 4] + [0, 0, 0]
        out += bytes([((v[0] << 2) | (v[1] >> 4)) & 255, ((v[1] << 4) | (v[2] >> 2)) & 255,
                      ((v[2] << 6) | v[3]) & 255])
        i += 4
    return bytes(out[:count])


def glob_match(pattern, word):
    import fnmatch
    return fnmatch.fnmatchcase(word.lower(), pattern.lower().replace("[", "[[]"))


def split_words(text):
    """Words of a command line; double quotes group blanks."""
    words, cur, quoted, have = [], [], False, False
    for ch in text:
        if ch == '"':
            quoted = not quoted
            have = True
        elif ch in " \t" and not quoted:
            if have:
                words.append("".join(cur))
            cur, have = [], False
        else:
            cur.append(ch)
            have = True
    if have:
        words.append("".join(cur))
    return words


class Directory:
    def __init__(self, entries):
        self.entries = entries
        self.lock = threading.Lock()

    def matches(self, terms):
        found = []
        for e in self.entries:
            ok = bool(terms)
            for field, pat in terms:
                fields = [field] if field else ["name", "alias"]
                words = []
                for f in fields:
                    v = e.get(f)
                    if v is not None:
                        words += v.split() + [v]
                if not any(glob_match(pat, w) for w in words):
                    ok = False
                    break
            if ok:
                found.append(e)
        return found


class Connection:
    def __init__(self, server, sock):
        self.server = server
        self.opts = server.opts
        self.sock = sock
        self.challenge = None
        self.login_entry = None
        self.pending_entry = None
        self.cipher = None
        self.user = None

    def send(self, text):
        data = text.encode("latin-1")
        o = self.opts
        piece = 1 if o.drip else o.split
        if piece:
            for i in range(0, len(data), piece):
                self.sock.sendall(data[i:i + piece])
        else:
            self.sock.sendall(data)

    def log(self, line):
        if self.opts.log:
            with self.server.log_lock, open(self.opts.log, "a") as f:
                f.write(repr(line) + "\n")

    def entry_lines(self, entries, fields):
        out = []
        for n, e in enumerate(entries, 1):
            order = list(fields)
            if self.opts.osu and "email" in order:
                order.remove("email")
                order.insert(0, "email")
            for f in order:
                v = e.get(f)
                if v is None:
                    if self.opts.osu or f in ("email", "department"):
                        v = "Not present in entry."
                    else:
                        continue
                out.append("-200:%d:%13s: %s\n" % (n, f, v))
        return out

    @staticmethod
    def count_line(n):
        return "102:There %s %d match%s to your request.\n" % ("was" if n == 1 else "were", n,
                                                              "" if n == 1 else "es")

    def cmd_query(self, args):
        words = split_words(args)
        fields = ["alias", "name", "email", "department"]
        if "return" in [w.lower() for w in words]:
            i = [w.lower() for w in words].index("return")
            fields = [w.lower() for w in words[i + 1:]] or fields
            words = words[:i]
            if fields == ["all"]:
                fields = ["alias", "name", "email", "department", "phone"]
        terms = []
        for w in words:
            if "=" in w:
                f, _, v = w.partition("=")
                terms.append((f.lower(), v))
            else:
                terms.append(("", w))
        if not terms:
            return "515:No non-null key field in query.\n"
        with self.server.directory.lock:
            found = self.server.directory.matches(terms)
        o = self.opts
        if not found:
            return "501:No matches to your query.\n"
        if o.entries502 is not None and len(found) > o.entries502:
            return self.count_line(o.entries502) + "".join(self.entry_lines(found[:o.entries502], fields)) + \
                "502:Too many entries to print.\n"
        if len(found) > o.too_many:
            return "502:Too many entries to print.\n"
        lines = [self.count_line(len(found))] + self.entry_lines(found, fields)
        if o.truncate:
            return lines[0] + lines[1]
        return "".join(lines) + "200:Ok.\n"

    def cmd_siteinfo(self):
        o = self.opts
        if o.siteinfo_refused:
            return "598:Command unknown.\n"
        out = ["-200:0:version:ph_server 1.0\n", "-200:1:administrator:root@localhost\n"]
        n = 2
        if o.maildomain:
            out.append("-200:%d:maildomain:%s\n" % (n, o.maildomain))
            n += 1
        if not o.no_mailfield:
            out.append("-200:%d:mailfield:%s\n" % (n, o.mailfield))
        return "".join(out) + "200:Ok.\n"

    def cmd_fields(self, args):
        wanted = [w.lower() for w in args.split()] or list(FIELD_INFO)
        out = []
        for n, f in enumerate(FIELD_INFO, 1):
            if f not in wanted or (f == "email" and self.opts.no_email_field):
                continue
            out.append("-200:%d:%s:max 64 Indexed Lookup Public Default\n" % (n, f))
            out.append("-200:%d:%s:%s\n" % (n, f, FIELD_INFO[f]))
        if not out:
            return "507:Field does not exist.\n"
        return "".join(out) + "200:Ok.\n"

    def cmd_login(self, args):
        alias = args.strip()
        with self.server.directory.lock:
            hits = [e for e in self.server.directory.entries if e.get("alias") == alias]
        self.logout()
        if len(hits) != 1 or "password" not in hits[0]:
            return "500:Login failed.\n"
        rnd = random.SystemRandom()
        self.challenge = "".join(rnd.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
                                 for _ in range(42))
        self.pending_entry = hits[0]
        return "301:%s\n" % self.challenge

    def cmd_answer(self, args):
        entry, challenge = self.pending_entry, self.challenge
        self.pending_entry = self.challenge = None
        if entry is None:
            return "500:Login failed.\n"
        try:
            c = Cipher(entry["password"])
        except ValueError:
            return "500:Login failed.\n"
        expected = encode(c.run(challenge.encode("latin-1")))
        if args.strip() != expected:
            return "500:Login failed.\n"
        self.login_entry, self.cipher = entry, c
        return "200:%s:Hi how are you?\n" % entry["alias"]

    def cmd_change(self, args):
        words = split_words(args)
        lower = [w.lower() for w in words]
        if "make" not in lower:
            return "599:Syntax error.\n"
        i = lower.index("make")
        sel = [w.partition("=") for w in words[:i]]
        sets = [w.partition("=") for w in words[i + 1:]]
        if self.login_entry is None:
            return "506:Request refused; must be logged in to execute.\n"
        with self.server.directory.lock:
            hits = [e for e in self.server.directory.entries
                    if all(e.get(f.lower()) == v for f, _, v in sel)]
            if hits != [self.login_entry]:
                return "500:Not authorized.\n"
            for f, _, v in sets:
                f = f.lower()
                if f == "password":
                    try:
                        new = self.cipher.run(decode(v))
                        self.login_entry["password"] = new.decode("latin-1")
                    except Exception:
                        return "500:Bad password encoding.\n"
                else:
                    self.login_entry[f] = v
        return "200:1 entry changed.\n"

    def logout(self):
        self.login_entry = self.cipher = self.pending_entry = self.challenge = None

    def respond(self, line):
        cmd, _, args = line.partition(" ")
        cmd = cmd.lower()
        if cmd == "status":
            return "200:Database ready.\n"
        if cmd == "siteinfo":
            return self.cmd_siteinfo()
        if cmd == "fields":
            return self.cmd_fields(args)
        if cmd in ("query", "ph"):
            return self.cmd_query(args)
        if cmd == "login":
            return self.cmd_login(args)
        if cmd == "answer":
            return self.cmd_answer(args)
        if cmd == "change":
            return self.cmd_change(args)
        if cmd == "logout":
            self.logout()
            return "200:Done.\n"
        if cmd == "id":
            return "200:Thanks.\n"
        if cmd in ("quit", "exit", "stop"):
            return "200:Bye!\n"
        return "598:Command unknown.\n"

    def serve(self):
        buf = b""
        try:
            while True:
                data = self.sock.recv(4096)
                if not data:
                    return
                buf += data
                while b"\n" in buf:
                    raw, buf = buf.split(b"\n", 1)
                    line = raw.decode("latin-1").rstrip("\r")
                    self.log(line)
                    if self.opts.silent:
                        continue
                    self.send(self.respond(line))
                    if self.opts.truncate and line.lower().startswith("query"):
                        return
                    if line.lower().split(" ")[0] in ("quit", "exit", "stop"):
                        return
        except OSError:
            return
        finally:
            try:
                self.sock.close()
            except OSError:
                pass


class Server:
    def __init__(self, opts):
        self.opts = opts
        entries = DEFAULT_ENTRIES
        if opts.entries:
            with open(opts.entries) as f:
                entries = json.load(f)
        self.directory = Directory([dict(e) for e in entries])
        self.log_lock = threading.Lock()

    def run(self):
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", self.opts.port))
        ls.listen(64)
        print(ls.getsockname()[1], flush=True)
        while True:
            s, _ = ls.accept()
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=Connection(self, s).serve, daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--split", type=int, default=0)
    p.add_argument("--drip", action="store_true")
    p.add_argument("--silent", action="store_true")
    p.add_argument("--truncate", action="store_true")
    p.add_argument("--too-many", dest="too_many", type=int, default=25)
    p.add_argument("--502-entries", dest="entries502", type=int, default=None)
    p.add_argument("--no-mailfield", dest="no_mailfield", action="store_true")
    p.add_argument("--no-email-field", dest="no_email_field", action="store_true")
    p.add_argument("--siteinfo-refused", dest="siteinfo_refused", action="store_true")
    p.add_argument("--mailfield", default="email")
    p.add_argument("--maildomain", default="")
    p.add_argument("--osu", action="store_true")
    p.add_argument("--entries", default=None)
    p.add_argument("--log", default=None)
    opts = p.parse_args()
    Server(opts).run()


if __name__ == "__main__":
    sys.exit(main())
