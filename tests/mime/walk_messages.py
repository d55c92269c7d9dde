#!/usr/bin/env python3
"""Writes a generated message and the part tree Python's email package
reads from it, for the MIME walk's tests.

usage: walk_messages.py CASE OUTDIR  ->  OUTDIR/CASE.eml, OUTDIR/CASE.tree

Tree lines, in walk order: depth, type/subtype, then the undecoded body in
hex with a line feed added when it does not end with one ("-" for
containers and empty bodies)."""
import base64
import email
import email.policy
import sys
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText


def tree(msg, depth=1, out=None):
    out = [] if out is None else out
    if msg.is_multipart():
        out.append(f"{depth} {msg.get_content_type()} -")
        for part in msg.get_payload():
            tree(part, depth + 1, out)
    else:
        body = msg.get_payload(decode=False)
        if body and not body.endswith("\n"):
            body += "\n"
        data = body.encode("utf-8", "surrogateescape")
        out.append(f"{depth} {msg.get_content_type()} {data.hex() or '-'}")
    return out


def text(s, sub="plain"):
    return MIMEText(s, sub, "us-ascii")


def nested():
    inner = MIMEMultipart("mixed")
    inner["Subject"] = "inner"
    inner.attach(text("inner text\n"))
    inner.attach(MIMEImage(bytes(range(256)) * 3, "png"))
    alt = MIMEMultipart("alternative")
    alt.attach(text("plain alternative\n\n"))
    alt.attach(text("<p>html</p>", "html"))
    outer = MIMEMultipart("mixed")
    outer["Subject"] = "outer"
    outer.preamble = "This is a preamble.\n"
    outer.epilogue = "An epilogue nobody reads.\n"
    outer.attach(text("first part\nwith two lines\n"))
    outer.attach(alt)
    outer.attach(MIMEApplication(b"\x00\x01binary\xff" * 100))
    outer.attach(MIMEMessage(inner))
    outer.attach(text(""))
    return outer


def deep():
    msg = text("at the bottom\n")
    for i in range(60):
        m = MIMEMultipart("mixed")
        m.attach(msg)
        if i % 7 == 0:
            m.attach(text(f"sibling {i}\n"))
        msg = m
    return msg


def digest():
    d = MIMEMultipart("digest")
    for i in range(3):
        m = text(f"digest message {i}\n")
        m["Subject"] = f"number {i}"
        d.attach(MIMEMessage(m))
    return d


def report():
    r = MIMEMultipart("report", report_type="delivery-status")
    r.attach(text("The message could not be delivered.\n"))
    r.attach(MIMEApplication(b"Reporting-MTA: dns; example.com\n", "octet-stream"))
    r.attach(MIMEMessage(text("original\n")))
    return r


CASES = {"nested": nested, "deep": deep, "digest": digest, "report": report}


def base64_multipart():
    """A multipart whose body is transfer-encoded as a whole."""
    inner = nested()
    raw = inner.as_string()
    head, body = raw.split("\n\n", 1)
    encoded = base64.encodebytes(body.encode()).decode()
    msg = head.replace("MIME-Version: 1.0", "MIME-Version: 1.0\nContent-Transfer-Encoding: base64")
    return msg + "\n\n" + encoded, email.message_from_string(raw)


def binary(outdir):
    """A BINARY part among text parts, written with CR LF line ends; the
    payload Python reads back goes to binary.bin."""
    import random
    from email import encoders
    rng = random.Random(1)
    data = bytes(rng.randrange(256) for _ in range(20000))
    msg = MIMEMultipart("mixed")
    msg.attach(text("before\n"))
    part = MIMEApplication(data, _encoder=encoders.encode_noop)
    part["Content-Transfer-Encoding"] = "binary"
    msg.attach(part)
    msg.attach(text("after\n"))
    raw = msg.as_bytes(policy=email.policy.SMTP)
    payload = email.message_from_bytes(raw).get_payload()[1].get_payload(decode=True)
    with open(f"{outdir}/binary.eml", "wb") as f:
        f.write(raw)
    with open(f"{outdir}/binary.bin", "wb") as f:
        f.write(payload)


def main():
    case, outdir = sys.argv[1], sys.argv[2]
    if case == "binary":
        return binary(outdir)
    if case == "base64":
        raw, parsed = base64_multipart()
    else:
        raw = CASES[case]().as_string()
        parsed = email.message_from_string(raw)
    with open(f"{outdir}/{case}.eml", "w") as f:
        f.write(raw)
    with open(f"{outdir}/{case}.tree", "w") as f:
        f.write("\n".join(tree(parsed)) + "\n")


if __name__ == "__main__":
    main()
