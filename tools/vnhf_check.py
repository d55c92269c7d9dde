#!/usr/bin/env python3
"""vnhf_check.py - checks a vacation notice history file from its format.

Usage:
  vnhf_check.py [--now SECONDS] [--unique] [--mode] FILE...
  vnhf_check.py --checksum PIECE...   prints the Adler-32 of the pieces
  vnhf_check.py --self-test           checks the Adler-32 against zlib's

The format, as this checker reads it: text lines, each ended by one LF.
Each line is
  "(" TIME ") [" SUM "] <" SENDER ">" LF
where TIME (seconds since the epoch) and SUM (the notice's checksum) are
exactly 10 decimal digits holding a 32-bit unsigned value, and SENDER is
any bytes other than LF, CR and NUL, with no ASCII capital letter (senders
are stored folded to lower case).  TIME lies not later than now (--now, or
the clock).  SUM is an Adler-32 value: each of its 16-bit halves is less
than 65521.  --unique also demands that no key (SUM and SENDER) occurs on
two lines; --mode that the file is a regular file with permission 0600.

Adler-32 (RFC 1950, section 8.2): s1 starts at 1 and s2 at 0; for each
byte, s1 = (s1 + byte) mod 65521 and s2 = (s2 + s1) mod 65521; the value
is s2 * 65536 + s1.  The checksum of a notice runs over the subject, when
there is one, then every piece of the text in order; --checksum takes the
pieces as arguments (UTF-8 encoded; "\\xNN" escapes give single bytes).

Exit status 0 when every file is sound, 1 with a message per fault.
"""

import os
import re
import stat
import sys
import time

BASE = 65521
LINE = re.compile(rb"\((\d{10})\) \[(\d{10})\] <([^\r\n\0]*)>")


def adler32(data, value=1):
    s1 = value & 0xFFFF
    s2 = (value >> 16) & 0xFFFF
    # 5552 bytes keep the sums within 32 bits before the reduction; Python's
    # integers do not need it, but the value is the same.
    for i in range(0, len(data), 5552):
        for b in data[i:i + 5552]:
            s1 += b
            s2 += s1
        s1 %= BASE
        s2 %= BASE
    return (s2 << 16) | s1


def check_bytes(data, now, unique):
    """The list of faults of a history file's content."""
    faults = []
    if data and not data.endswith(b"\n"):
        faults.append("last line lacks its LF")
    seen = {}
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    for number, line in enumerate(lines, 1):
        m = LINE.fullmatch(line)
        if not m:
            faults.append("line %d: not in the format: %r" % (number, line[:80]))
            continue
        when, total, sender = int(m.group(1)), int(m.group(2)), m.group(3)
        if when > 0xFFFFFFFF:
            faults.append("line %d: time %d does not fit 32 bits" % (number, when))
        elif when > now:
            faults.append("line %d: time %d later than now (%d)" % (number, when, now))
        if total > 0xFFFFFFFF or (total & 0xFFFF) >= BASE or (total >> 16) >= BASE:
            faults.append("line %d: %d is no Adler-32 value" % (number, total))
        if re.search(rb"[A-Z]", sender):
            faults.append("line %d: sender not in lower case: %r" % (number, sender))
        key = (total, sender)
        if unique and key in seen:
            faults.append("line %d: key of line %d again" % (number, seen[key]))
        seen.setdefault(key, number)
    return faults


def check_file(path, now, unique, mode):
    try:
        st = os.lstat(path)
    except OSError as e:
        return ["%s: %s" % (path, e.strerror)]
    faults = []
    if not stat.S_ISREG(st.st_mode):
        return ["%s: not a regular file" % path]
    if mode and stat.S_IMODE(st.st_mode) != 0o600:
        faults.append("%s: permission %o, not 600" % (path, stat.S_IMODE(st.st_mode)))
    with open(path, "rb") as f:
        data = f.read()
    return faults + ["%s: %s" % (path, x) for x in check_bytes(data, now, unique)]


def unescape(text):
    out = bytearray()
    raw = text.encode("utf-8", "surrogateescape")
    i = 0
    while i < len(raw):
        if raw[i:i + 2] == b"\\x" and len(raw) >= i + 4:
            out.append(int(raw[i + 2:i + 4], 16))
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return bytes(out)


def self_test():
    import random
    import zlib
    rng = random.Random(1950)
    cases = [b"", b"a", b"abc", b"Wikipedia", b"\xff" * 6000, bytes(range(256)) * 40]
    cases += [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12000))) for _ in range(40)]
    for data in cases:
        ours = adler32(data)
        theirs = zlib.adler32(data) & 0xFFFFFFFF
        if ours != theirs:
            print("adler32 differs from zlib for %d bytes: %d != %d" % (len(data), ours, theirs))
            return 1
        # Piecewise, as over a subject and the text's pieces.
        cut = len(data) // 3
        if adler32(data[cut:], adler32(data[:cut])) != theirs:
            print("piecewise adler32 differs for %d bytes" % len(data))
            return 1
    # The known value of RFC-era examples.
    if adler32(b"Wikipedia") != 0x11E60398:
        print("adler32 of 'Wikipedia' wrong")
        return 1
    good = b"(0000000100) [0000000001] <a@b>\n"
    bad = [b"(0000000100) [0000000001] <A@b>\n", b"(000000010) [0000000001] <a@b>\n",
           b"(0000000100) [0000000001] <a@b>", b"(9999999999) [0000000001] <a@b>\n",
           b"(0000000100) [4294967295] <a@b>\n", b"x(0000000100) [0000000001] <a@b>\n"]
    if check_bytes(good, 200, True) or check_bytes(good * 2, 200, False) != []:
        print("a sound file was refused")
        return 1
    if not check_bytes(good * 2, 200, True) or not check_bytes(good, 99, False):
        print("a repeated key or a future time was accepted")
        return 1
    for b in bad:
        if not check_bytes(b, 200, False):
            print("accepted %r" % b)
            return 1
    print("self-test passed")
    return 0


def main(argv):
    args = argv[1:]
    if args[:1] == ["--self-test"]:
        return self_test()
    if args[:1] == ["--checksum"]:
        value = 1
        for piece in args[1:]:
            value = adler32(unescape(piece), value)
        print(value)
        return 0
    now = int(time.time())
    unique = mode = False
    files = []
    while args:
        a = args.pop(0)
        if a == "--now":
            now = int(args.pop(0))
        elif a == "--unique":
            unique = True
        elif a == "--mode":
            mode = True
        else:
            files.append(a)
    if not files:
        print(__doc__)
        return 2
    faults = []
    for path in files:
        faults += check_file(path, now, unique, mode)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
