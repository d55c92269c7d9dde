#!/usr/bin/python3
"""python_parts.py - the part tree of messages as Python's email package reads
them: one of the two outside readers against which the MIME walk is tested.

    python_parts.py FILE...
    python_parts.py --payload INDEX FILE

For each FILE it prints "# FILE" and then one line per MIME part, in the form
and by the byte rules written out in tests/peers/mime_oracles.h (which
tests/peers/gmime_parts.c prints too):

    DEPTH INDEX TYPE PARAMS HASH

The message is read with email.message_from_bytes under the compat32 policy,
the package's classic reading and its default for the bytes parser.  The
modern "default" policy parses bodies with the same feed parser, so the tree
is the same; what it changes is the header side: its header registry refolds
and decodes values and parses Content-Type afresh, while compat32 hands back
each header as it stands and reads parameters with the plain splitter plus
RFC 2231 collapsing, the reading closest to a MIME walk that takes
parameters literally.  compat32 also never raises on a malformed header,
so every corpus message gives a tree.

A leaf's undecoded content is its _payload: the feed parser keeps the body
lines of a part exactly as read (line ends included) and strips only the
line end before the next boundary, which is the rule's content C.  The bytes
come back from the surrogate-escaped text with encode("ascii",
"surrogateescape"); get_payload() would re-decode 8-bit text by its charset.
A message/delivery-status part is held as a list of header blocks with no
raw text, so its hash is "?".  A part whose reading fails prints
"error TEXT" in place of its subtree.

With --payload it writes the undecoded content C of the leaf INDEX of FILE
to standard output as it stands (line ends untouched), or exits 1 when there
is no such leaf: the bytes a test compares a raw leaf's encoding against.
"""
import email
import email.policy
import email.utils
import hashlib
import quopri
import sys

SAFE = frozenset(range(0x21, 0x7F)) - frozenset(b"%;=")


def escape(text):
    """A type or parameter text as UTF-8 with unsafe bytes written %XX."""
    if not isinstance(text, str):
        text = str(text)
    raw = text.encode("utf-8", "surrogateescape")
    return "".join(chr(b) if b in SAFE else "%%%02X" % b for b in raw)


def params_of(part):
    """The Content-Type parameters, sorted, or "-"."""
    params = part.get_params(header="content-type")
    if not params:
        return "-"
    out = []
    # The first pair is the type itself.  The splitter also hands back the
    # empty pieces of ";;", which are no parameters.
    for name, value in params[1:]:
        name = name.strip().lower()
        if not name:
            continue
        if isinstance(value, tuple):  # RFC 2231: (charset, language, text)
            value = email.utils.collapse_rfc2231_value(value)
        out.append((escape(name), escape(value)))
    out.sort()
    return ";".join("%s=%s" % nv for nv in out) or "-"


def leaf_text(raw, encoding):
    """The text whose digest a leaf prints (mime_oracles.h)."""
    text = raw.replace(b"\r\n", b"\n")
    if text and not text.endswith(b"\n"):
        text += b"\n"
    if encoding == "quoted-printable":
        text = quopri.decodestring(text)
    return text


def print_part(part, depth, index):
    ctype = part.get_content_type()
    payload = part._payload  # pylint: disable=protected-access
    line = "%d %s %s %s" % (depth, index, escape(ctype), params_of(part))
    if isinstance(payload, list):
        if ctype == "message/delivery-status":
            print(line, "?")
            return
        print(line, "-")
        for k, child in enumerate(payload, 1):
            print_part(child, depth + 1, "%s.%d" % (index, k))
        return
    if part.get_content_maintype() == "multipart":
        print(line, "-")  # no boundary found: a container without parts
        return
    raw = (payload or "").encode("ascii", "surrogateescape")
    encoding = str(part.get("content-transfer-encoding", "")).strip().lower()
    print(line, hashlib.sha256(leaf_text(raw, encoding)).hexdigest())


def find_part(part, index):
    """The part at INDEX ("1", "1.2", ...) below the root part, or None."""
    steps = index.split(".")
    if steps[0] != "1":
        return None
    for step in steps[1:]:
        payload = part._payload  # pylint: disable=protected-access
        k = int(step)
        if not isinstance(payload, list) or not 1 <= k <= len(payload):
            return None
        part = payload[k - 1]
    return part


def write_payload(index, name):
    with open(name, "rb") as f:
        message = email.message_from_bytes(f.read(), policy=email.policy.compat32)
    part = find_part(message, index)
    if part is None or not isinstance(part._payload, str):  # pylint: disable=protected-access
        sys.exit("no leaf %s in %s" % (index, name))
    sys.stdout.buffer.write(part._payload.encode("ascii", "surrogateescape"))  # pylint: disable=protected-access


def print_files(files, print_root):
    """For each of FILES: "# FILE", then print_root(MESSAGE, 0, "1") on the
    message read under the compat32 policy, or "error TEXT" where that
    fails."""
    for name in files:
        print("#", name)
        with open(name, "rb") as f:
            data = f.read()
        try:
            message = email.message_from_bytes(data, policy=email.policy.compat32)
            print_root(message, 0, "1")
        except Exception as e:  # pylint: disable=broad-except
            print("error", type(e).__name__, str(e).replace("\n", " "))
    sys.stdout.flush()


def main(files):
    print_files(files, print_part)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--payload":
        write_payload(sys.argv[2], sys.argv[3])
    else:
        main(sys.argv[1:])
