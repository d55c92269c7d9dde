#!/usr/bin/python3
"""analysis_model.py - what a message analysis must find in every leaf of a
message, computed from Python's email package and hashlib.

    analysis_model.py FILE...

For each FILE it prints "# FILE" and then one line per leaf (a part that is
not multipart and holds no enclosed message), in document order:

    TYPE PATH LINES LONGEST LOW PRINTABLE HIGH USED MD5

TYPE is the part's type/subtype as Python holds it.  PATH says how the leaf
is read:
  decoded    a text part in quoted-printable or base64: the bytes of
             get_payload(decode=True) cut into lines the way a decoder with
             the Unix terminator cuts them (at LF, CR LF or a lone CR, and
             at 8,190 bytes without a break); a line counts only when a
             break ended it, a piece cut without a break runs on into the
             next for the longest line, and a last unbroken line enters it
             too; the digest covers each line, with CR LF after the broken
             ones;
  undecoded  a text part in 7bit, 8bit, binary or none: its undecoded
             content with CR LF read as LF and a last LF added, as lines;
             every line counts, and is digested followed by CR LF;
  bytes      any other part in base64, quoted-printable or binary: the
             decoded bytes, every line break as CR LF (base64 carries its
             own); LOW is their number, the digest theirs;
  other      an encoding the model does not cover: only TYPE is meaningful.
LOW, PRINTABLE and HIGH count bytes 0-31 and 127, 32-126 and 128-255; USED
is the set of byte values seen as 64 hexadecimal digits (bit c of the
256-bit number, least significant first per 32-bit word, words in order);
MD5 is the digest in Base64.  The message is read under the compat32
policy, as tests/peers/python_parts.py reads it.
"""
import base64
import email
import email.policy
import hashlib
import sys

MAXLEN = 8190


def raw_payload(part):
    payload = part._payload
    if isinstance(payload, bytes):
        return payload
    return payload.encode("ascii", "surrogateescape")


def unix_lines(data):
    """(line, broken) pairs as the decoder with the Unix terminator cuts."""
    out = []
    buf = bytearray()
    for b in data:
        if b == 0x0A:
            if buf.endswith(b"\r"):
                del buf[-1]
            out.append((bytes(buf), True))
            buf = bytearray()
            continue
        if buf.endswith(b"\r"):
            del buf[-1]
            out.append((bytes(buf), True))
            buf = bytearray()
        if len(buf) >= MAXLEN:
            out.append((bytes(buf), False))
            buf = bytearray()
        buf.append(b)
    if buf:
        out.append((bytes(buf), False))
    return out


def text_lines(raw, unbroken_tail=False):
    """The lines of undecoded text; with unbroken_tail a last line without
    LF (the end of the input) is marked unbroken."""
    text = raw.replace(b"\r\n", b"\n")
    tail = unbroken_tail and text and not text.endswith(b"\n")
    if text and not text.endswith(b"\n"):
        text += b"\n"
    lines = [(line, True) for line in text.split(b"\n")[:-1]]
    if tail:
        lines[-1] = (lines[-1][0], False)
    return lines


def statistics(lines, undecoded):
    low = printable = high = 0
    used = [0] * 8
    longest = 0
    current = 0
    count = 0
    md5 = hashlib.md5()
    for line, broken in lines:
        for c in line:
            used[c >> 5] |= 1 << (c & 31)
            if c < 32 or c == 127:
                low += 1
            elif c < 127:
                printable += 1
            else:
                high += 1
        if broken:
            count += 1
        current += len(line)
        if broken or undecoded:
            longest = max(longest, current)
            current = 0
        md5.update(line)
        if broken or undecoded:
            md5.update(b"\r\n")
    longest = max(longest, current)
    used_hex = "".join("%08x" % w for w in used)
    return count, longest, low, printable, high, used_hex, base64.b64encode(md5.digest()).decode()


def leaf_line(part, at_end):
    """The line of a leaf; at_end: the leaf runs to the end of an input
    whose last line has no LF."""
    ctype = part.get_content_type()
    cte = str(part.get("Content-Transfer-Encoding", "")).strip().lower()
    has_type = part.get("Content-Type") is not None
    maintype = part.get_content_maintype()
    is_text = (not has_type) or maintype in ("text", "message") or cte in ("", "none", "7bit", "8bit")
    if is_text and cte in ("quoted-printable", "base64"):
        values = statistics(unix_lines(part.get_payload(decode=True)), False)
        path = "decoded"
    elif is_text and cte in ("", "none", "7bit", "8bit", "binary"):
        values = statistics(text_lines(raw_payload(part), at_end), True)
        path = "undecoded"
    elif cte in ("quoted-printable", "base64", "binary"):
        if cte == "base64":
            data = part.get_payload(decode=True)
        elif cte == "binary":
            data = b"".join(line + b"\r\n" for line, _ in text_lines(raw_payload(part)))
        else:
            data = part.get_payload(decode=True).replace(b"\n", b"\r\n")
        values = (0, 0, len(data), 0, 0, "0" * 64, base64.b64encode(hashlib.md5(data).digest()).decode())
        path = "bytes"
    else:
        values = (0, 0, 0, 0, 0, "0" * 64, "-")
        path = "other"
    return " ".join([ctype, path] + [str(v) for v in values])


def leaves(msg, out):
    """The leaves in document order.  Python holds a delivery status as
    header blocks without text: one leaf the model does not cover.  A
    multipart whose boundary never occurs is a container without parts, as
    tests/peers/mime_oracles.h reads it, not a leaf."""
    if msg.get_content_type() == "message/delivery-status":
        out.append(None)
    elif msg.get_content_maintype() == "multipart" and not msg.is_multipart():
        pass  # a multipart in which no part was found is a container
    elif msg.is_multipart():
        for part in msg.get_payload():
            leaves(part, out)
    else:
        out.append(msg)


def main(paths):
    for path in paths:
        print("# " + path)
        try:
            with open(path, "rb") as f:
                data = f.read()
            msg = email.message_from_bytes(data, policy=email.policy.compat32)
            found = []
            leaves(msg, found)
            # A last line without LF is unbroken in the last leaf, when that
            # leaf runs to the end of the input.
            last_line = data.rsplit(b"\n", 1)[-1].replace(b"\r", b"")
            for i, part in enumerate(found):
                if part is None:
                    print("message/delivery-status other 0 0 0 0 0 " + "0" * 64 + " -")
                    continue
                raw = raw_payload(part).replace(b"\r\n", b"\n")
                at_end = (i == len(found) - 1 and last_line != b"" and not raw.endswith(b"\n")
                          and raw.endswith(last_line))
                print(leaf_line(part, at_end))
        except Exception as e:  # a message the package cannot read
            print("error " + type(e).__name__)
    sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1:])
