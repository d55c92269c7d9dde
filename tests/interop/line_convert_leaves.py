#!/usr/bin/python3
"""line_convert_leaves.py - the parts of messages as Python's email package
reads them, with a check of every part's transfer-encoding label, for the
tests of the streaming converter.

    line_convert_leaves.py FILE...

For each FILE it prints "# FILE" and, depth first, two lines per part:

    DEPTH INDEX TYPE WHAT
    = INDEX LABEL VERDICT

The first is convert_leaves.py's line (WHAT: "boundary=" and the boundary
of a multipart, "-" for an enclosed message, the SHA-256 of a leaf's
decoded content with CR LF as LF and one final LF taken off).  LABEL is the
part's Content-Transfer-Encoding in lower case ("7bit" when it has none);
VERDICT says whether the part's raw content is what the label promises:

    7bit              only bytes 1 to 127, no line longer than 998
    8bit              no NUL, no line longer than 998
    binary            anything
    quoted-printable  only bytes below 128, every "=" starts a soft line
                      break or a two-digit hex escape, no line longer
                      than 998
    base64            only the Base64 alphabet and white space, a whole
                      number of quanta, "=" only as final padding

A multipart or enclosed message may carry 7bit, 8bit or binary only.  The
verdict is "ok", "bad WHY", "other" for a label not in the list (the test
decides which of those may stand), or "unread" for a part the package
holds as header blocks without its raw text (message/delivery-status).  A part whose reading fails prints
"error TEXT".
"""
import base64
import binascii
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import convert_leaves  # noqa: E402  (the tree lines)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import python_parts  # noqa: E402  (reading the files)

QP_ESCAPE = re.compile(rb"=(?:[0-9A-Fa-f]{2}|[ \t]*$)")


def raw_content(part):
    payload = part._payload  # pylint: disable=protected-access
    if isinstance(payload, bytes):
        return payload
    return payload.encode("ascii", "surrogateescape")


def lines_of(data):
    return data.replace(b"\r\n", b"\n").split(b"\n")


def longest(data):
    return max((len(l) for l in lines_of(data)), default=0)


def verdict(label, data):
    if label == "7bit":
        if any(b == 0 or b > 127 for b in data):
            return "bad 8-bit or NUL byte"
        return "ok" if longest(data) <= 998 else "bad line of %d" % longest(data)
    if label == "8bit":
        if b"\x00" in data:
            return "bad NUL byte"
        return "ok" if longest(data) <= 998 else "bad line of %d" % longest(data)
    if label == "binary":
        return "ok"
    if label == "quoted-printable":
        if any(b > 127 for b in data):
            return "bad 8-bit byte"
        for line in lines_of(data):
            if len(line) > 998:
                return "bad line of %d" % len(line)
            rest = QP_ESCAPE.sub(b"", line)
            if b"=" in rest:
                return "bad escape in %r" % line[:60]
        return "ok"
    if label == "base64":
        text = re.sub(rb"\s+", b"", data)
        if not re.fullmatch(rb"[A-Za-z0-9+/]*={0,2}", text) or len(text) % 4:
            return "bad Base64 text"
        try:
            base64.b64decode(text, validate=True)
        except (binascii.Error, ValueError) as e:
            return "bad Base64: %s" % e
        return "ok"
    return "other"


def label_of(part):
    value = part.get("Content-Transfer-Encoding")
    if value is None:
        return "7bit"
    return re.sub(r"\s+", "", str(value)).lower() or "7bit"


def print_part(part, depth, index):
    label = label_of(part)
    payload = part._payload  # pylint: disable=protected-access
    if part.get_content_maintype() == "multipart" or isinstance(payload, list):
        check = "ok" if label in ("7bit", "8bit", "binary") else "bad container labelled " + label
        if part.get_content_maintype() != "multipart" and part.get_content_type() != "message/rfc822":
            check = "unread"  # held as header blocks (message/delivery-status): no raw text
        head = "%d %s %s" % (depth, index, part.get_content_type())
        if part.get_content_maintype() == "multipart":
            print(head, "boundary=" + str(part.get_param("boundary", "", unquote=True)))
        else:
            print(head, "-")
        print("=", index, label, check)
        for k, child in enumerate(payload if isinstance(payload, list) else [], 1):
            print_part(child, depth + 1, "%s.%d" % (index, k))
        return
    convert_leaves.print_part(part, depth, index)
    print("=", index, label, verdict(label, raw_content(part)))


def main(files):
    python_parts.print_files(files, print_part)


if __name__ == "__main__":
    main(sys.argv[1:])
