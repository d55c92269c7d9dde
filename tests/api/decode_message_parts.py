#!/usr/bin/python3
"""decode_message_parts.py - messages as Python's email package takes them
apart: the outside reader of the decoding call's tests.

    decode_message_parts.py FILE...

For each FILE it prints "# FILE" and then, for every MIME part in
depth-first order (a part before its children):

    P LEVEL INDEX KIND TYPE     KIND "c" for a container, "l" for a leaf;
                                TYPE the content type in lower case
    H NAME: VALUE               one per header field of the part
    D RAW TEXT                  leaves only: two SHA-256 digests in hex

LEVEL is 1 for the message and one more below each container; INDEX is the
part's place among its siblings, from 1.  NAME is lower case; VALUE has its
folding undone and every run of white space made one blank, trimmed.  RAW
is the digest of the payload as the package decodes it from its transfer
encoding (get_payload(decode=True)); TEXT that of the same bytes with CR LF
as LF and a final LF added to a text that is not empty and lacks one.  A
message/delivery-status part, which the package holds as header blocks
without text, is a leaf whose digests are "?".  The message is read with
message_from_bytes under the compat32 policy.  A file the package cannot
read prints "error TEXT".
"""
import email
import email.policy
import hashlib
import re
import sys


def clean(value):
    return re.sub(r"[ \t\r\n]+", " ", str(value)).strip()


def text_of(raw):
    text = raw.replace(b"\r\n", b"\n")
    if text and not text.endswith(b"\n"):
        text += b"\n"
    return text


def walk(part, level, index):
    payload = part._payload  # pylint: disable=protected-access
    container = isinstance(payload, list) and part.get_content_type() != "message/delivery-status"
    if part.get_content_maintype() == "multipart":
        container = True
    print("P %d %d %s %s" % (level, index, "c" if container else "l", part.get_content_type()))
    for name, value in part._headers:  # pylint: disable=protected-access
        print("H %s: %s" % (name.strip().lower(), clean(value)))
    if container:
        for k, child in enumerate(payload if isinstance(payload, list) else [], 1):
            walk(child, level + 1, k)
        return
    if isinstance(payload, list):
        print("D ? ?")
        return
    raw = part.get_payload(decode=True) or b""
    print("D %s %s" % (hashlib.sha256(raw).hexdigest(), hashlib.sha256(text_of(raw)).hexdigest()))


def main(files):
    for name in files:
        print("#", name)
        with open(name, "rb") as f:
            data = f.read()
        try:
            walk(email.message_from_bytes(data, policy=email.policy.compat32), 1, 1)
        except Exception as e:  # pylint: disable=broad-except
            print("error", type(e).__name__, str(e).replace("\n", " "))
    sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1:])
