#!/usr/bin/python3
"""convert_leaves.py - the parts of messages as Python's email package reads
them, for the tests of rewriting a message part by part.

    convert_leaves.py FILE...

For each FILE it prints "# FILE" and one line per part, depth first:

    DEPTH INDEX TYPE WHAT

TYPE is the content type in lower case.  For a multipart WHAT is "boundary="
and the boundary parameter; for an enclosed message "-"; for a leaf the
SHA-256 (hex) of its decoded content: get_payload(decode=True), every CR LF
turned into LF and one final LF taken off, so that the line end that belongs
to the next boundary line does not count.  A part whose reading fails prints
"error TEXT".
"""
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import python_parts  # noqa: E402  (reading the files, as the part-tree reader does)


def decoded(part):
    data = part.get_payload(decode=True) or b""
    data = data.replace(b"\r\n", b"\n")
    return data[:-1] if data.endswith(b"\n") else data


def print_part(part, depth, index):
    ctype = part.get_content_type()
    line = "%d %s %s" % (depth, index, ctype)
    payload = part._payload  # pylint: disable=protected-access
    if part.get_content_maintype() == "multipart":
        print(line, "boundary=" + str(part.get_param("boundary", "", unquote=True)))
        for k, child in enumerate(payload if isinstance(payload, list) else [], 1):
            print_part(child, depth + 1, "%s.%d" % (index, k))
        return
    if isinstance(payload, list):
        print(line, "-")
        for k, child in enumerate(payload, 1):
            print_part(child, depth + 1, "%s.%d" % (index, k))
        return
    print(line, hashlib.sha256(decoded(part)).hexdigest())


def main(files):
    python_parts.print_files(files, print_part)


if __name__ == "__main__":
    main(sys.argv[1:])
