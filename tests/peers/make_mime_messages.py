#!/usr/bin/python3
"""make_mime_messages.py - writes the generated messages of the MIME oracle
and walk tests: every container kind, deep nesting (40 levels, and 150,
beyond the walk's level ceiling), 1,100 parts (beyond its part ceiling),
digests with default parts, a base64-encoded multipart, BINARY and
quoted-printable leaves, enclosed messages, preamble and epilogue, LF and
CR LF line ends.

    make_mime_messages.py DIR

For each message NAME it writes DIR/NAME.eml and DIR/NAME.parts: the part
tree the message was built from, in the oracles' form (tests/peers/
mime_oracles.h), so the two outside readers are checked against the
builder as well as against each other.  The messages are built with
email.mime and written by email.generator.BytesGenerator; a BINARY body is
put in afterwards in place of a marker, since the generator rewrites every
CR and LF of a payload as its line end.  The random bytes come from a fixed
seed, so every run writes the same files; a file already holding the same
bytes is not rewritten.
"""
import email.charset
import email.encoders
import email.generator
import email.policy
import hashlib
import io
import os
import random
import sys
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.encoders import encode_noop

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import python_parts  # noqa: E402  (the oracle's line form and byte rule)

LOREM = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
         "incididunt ut labore et dolore magna aliqua.\n")


def qp_text(text, charset="utf-8"):
    cs = email.charset.Charset(charset)
    cs.body_encoding = email.charset.QP
    return MIMEText(text, "plain", cs)


def binary_part(marker):
    part = MIMEApplication(marker.encode(), "octet-stream", _encoder=encode_noop)
    part["Content-Transfer-Encoding"] = "binary"
    return part


def binary_bytes(seed, size):
    """Random bytes with every byte value, bare CRs and LFs; no line of it
    begins with "--" (so none can be taken for a boundary) and it ends
    with a line feed."""
    rng = random.Random(seed)
    data = bytearray(range(256)) + bytearray(rng.getrandbits(8) for _ in range(size))
    data += b"\r\r\n\n\r\x00\n"
    for i in range(len(data) - 1):
        if data[i] in b"\r\n" and data[i + 1] == ord("-"):
            data[i + 1] = ord("+")
    return bytes(data)


def headed(part, subject):
    part["Subject"] = subject
    part["From"] = "builder@example.test"
    part["To"] = "walker@example.test"
    if "MIME-Version" not in part:
        part["MIME-Version"] = "1.0"
    return part


def simple(subject, text=LOREM):
    return headed(MIMEText(text), subject)


def m_mixed():
    m = MIMEMultipart("mixed")
    m.attach(MIMEText(LOREM))
    m.attach(MIMEApplication(bytes(range(200)), "octet-stream"))
    m.attach(MIMEText("<p>" + LOREM * 3 + "</p>", "html", "iso-8859-1"))
    m.attach(MIMEText("no line end here"))
    m.attach(MIMEText(""))
    m.attach(MIMEText("ends with blank lines\n\n\n"))
    return m


def m_alternative():
    m = MIMEMultipart("alternative")
    m.attach(MIMEText(LOREM))
    m.attach(MIMEText("<html><body>" + LOREM + "</body></html>\n", "html"))
    return m


def m_digest():
    m = MIMEMultipart("digest")
    for i in range(3):
        inner = MIMEMessage(simple("digest member %d" % i, LOREM * (i + 1)))
        del inner["Content-Type"]
        del inner["MIME-Version"]
        inner.set_default_type("message/rfc822")
        m.attach(inner)
    m.attach(MIMEText("an explicit text member\n"))
    return m


def m_parallel():
    m = MIMEMultipart("parallel")
    m.attach(MIMEText(LOREM))
    m.attach(MIMEApplication(b"GIF89a" + bytes(64), "octet-stream"))
    return m


def m_related():
    m = MIMEMultipart("related", type="text/html", start="<root@example.test>")
    html = MIMEText('<img src="cid:img@example.test">\n', "html")
    html["Content-ID"] = "<root@example.test>"
    m.attach(html)
    img = MIMEBase("image", "png")
    img.set_payload(bytes(range(100)))
    email.encoders.encode_base64(img)
    img["Content-ID"] = "<img@example.test>"
    m.attach(img)
    return m


def m_signed():
    m = MIMEMultipart("signed", protocol="application/pgp-signature", micalg="pgp-sha256")
    m.attach(MIMEText("signed text\n"))
    sig = MIMEApplication(b"-----BEGIN PGP SIGNATURE-----\n\niQEz\n=abcd\n-----END PGP SIGNATURE-----\n",
                          "pgp-signature", _encoder=encode_noop)
    m.attach(sig)
    return m


def m_encrypted():
    m = MIMEMultipart("encrypted", protocol="application/pgp-encrypted")
    m.attach(MIMEApplication(b"Version: 1\n", "pgp-encrypted", _encoder=encode_noop))
    m.attach(MIMEApplication(b"-----BEGIN PGP MESSAGE-----\n\nhQEMA\n-----END PGP MESSAGE-----\n",
                             "octet-stream", _encoder=encode_noop))
    return m


def m_deep(levels=40):
    top = MIMEMultipart("mixed")
    cur = top
    for depth in range(1, levels):
        cur.attach(MIMEText("level %d\n" % depth))
        inner = MIMEMultipart("alternative" if depth % 2 else "mixed")
        cur.attach(inner)
        cur = inner
    cur.attach(MIMEText("the bottom\n"))
    return top


def m_deep150():
    """Deeper than the walk's built-in level ceiling."""
    return m_deep(150)


def m_many_parts(count=1100):
    """More parts than the walk's built-in part ceiling."""
    m = MIMEMultipart("mixed")
    for i in range(count):
        m.attach(MIMEText("part %d\n" % i))
    return m


def m_base64_multipart():
    """A multipart whose own body is base64 text: parsers that do not decode
    a container see no parts in it."""
    inner = MIMEMultipart("mixed", boundary="inner-boundary")
    inner.attach(MIMEText("hidden one\n"))
    inner.attach(MIMEText("hidden two\n"))
    body = inner.as_bytes(policy=email.policy.compat32.clone(linesep="\n")).split(b"\n\n", 1)[1]
    coded = MIMEBase("multipart", "mixed", boundary="inner-boundary")
    coded.set_payload(body)
    email.encoders.encode_base64(coded)
    m = MIMEMultipart("mixed")
    m.attach(MIMEText("before\n"))
    m.attach(coded)
    m.attach(MIMEText("after\n"))
    return m


def m_binary():
    m = MIMEMultipart("mixed")
    m.attach(MIMEText("binary follows\n"))
    m.attach(binary_part("@@BINARY1@@"))
    m.attach(binary_part("@@BINARY2@@"))
    m.attach(MIMEText("binary done\n"))
    return m


def m_quoted_printable():
    m = MIMEMultipart("mixed")
    m.attach(qp_text("caf\u00e9 " * 40 + "\nshort = line\ntrailing space \n"))
    m.attach(qp_text("na\u00efve r\u00e9sum\u00e9 without a line end", "iso-8859-1"))
    m.attach(qp_text("x" * 200 + "\n"))
    return m


def m_enclosed():
    m = MIMEMultipart("mixed")
    m.attach(MIMEText("a forwarded message follows\n"))
    inner = headed(m_alternative(), "inner")
    m.attach(MIMEMessage(inner))
    m.attach(MIMEMessage(simple("inner plain")))
    return m


def m_preamble_epilogue():
    m = m_alternative()
    m.preamble = "This is a preamble.\nIt has two lines."
    m.epilogue = "This is an epilogue.\n"
    return m


def m_top_leaf():
    return MIMEText(LOREM * 5)


def m_top_binary():
    part = binary_part("@@BINARY3@@")
    return part


# name: (builder, line end)
MESSAGES = {
    "gen_mixed": (m_mixed, "\n"),
    "gen_mixed_crlf": (m_mixed, "\r\n"),
    "gen_alternative": (m_alternative, "\n"),
    "gen_digest": (m_digest, "\n"),
    "gen_parallel": (m_parallel, "\n"),
    "gen_related": (m_related, "\n"),
    "gen_signed": (m_signed, "\r\n"),
    "gen_encrypted": (m_encrypted, "\n"),
    "gen_deep40": (m_deep, "\n"),
    "gen_deep150": (m_deep150, "\n"),
    "gen_many_parts": (m_many_parts, "\n"),
    "gen_base64_multipart": (m_base64_multipart, "\n"),
    "gen_binary": (m_binary, "\n"),
    "gen_binary_crlf": (m_binary, "\r\n"),
    "gen_quoted_printable": (m_quoted_printable, "\n"),
    "gen_enclosed": (m_enclosed, "\n"),
    "gen_preamble_epilogue": (m_preamble_epilogue, "\n"),
    "gen_top_leaf": (m_top_leaf, "\n"),
    "gen_top_binary": (m_top_binary, "\r\n"),
}

BINARIES = {"@@BINARY%d@@" % i: binary_bytes(i, 3000 * i) for i in (1, 2, 3)}


def payload_bytes(part):
    raw = part._payload.encode("ascii", "surrogateescape")  # pylint: disable=protected-access
    return BINARIES.get(raw.decode("ascii", "replace"), raw)


def tree_lines(part, depth, index, out):
    """The oracle lines of the part as built."""
    line = "%d %s %s %s" % (depth, index, python_parts.escape(part.get_content_type()),
                            python_parts.params_of(part))
    payload = part._payload  # pylint: disable=protected-access
    if isinstance(payload, list):
        out.append(line + " -")
        for k, child in enumerate(payload, 1):
            tree_lines(child, depth + 1, "%s.%d" % (index, k), out)
    elif part.get_content_maintype() == "multipart":
        out.append(line + " -")  # its parts are inside its encoding
    else:
        encoding = str(part.get("content-transfer-encoding", "")).strip().lower()
        text = python_parts.leaf_text(payload_bytes(part), encoding)
        out.append(line + " " + hashlib.sha256(text).hexdigest())


def render(message, linesep):
    buf = io.BytesIO()
    policy = email.policy.compat32.clone(linesep=linesep, max_line_length=78)
    email.generator.BytesGenerator(buf, mangle_from_=False, policy=policy).flatten(message)
    data = buf.getvalue()
    for marker, value in BINARIES.items():
        data = data.replace(marker.encode(), value)
    return data


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def fix_boundaries(message, name):
    """Fixed boundaries in place of the generator's random ones."""
    parts = [message]
    n = 0
    while parts:
        part = parts.pop()
        if part.get_content_maintype() == "multipart" and part.get_param("boundary") is None:
            n += 1
            part.set_boundary("=_%s_%d" % (name, n))
        if isinstance(part._payload, list):  # pylint: disable=protected-access
            parts.extend(part._payload)  # pylint: disable=protected-access


def main(outdir):
    os.makedirs(outdir, exist_ok=True)
    for name, (build, linesep) in MESSAGES.items():
        message = build()
        fix_boundaries(message, name)
        if "Subject" not in message:
            headed(message, name)
        data = render(message, linesep)
        lines = []
        tree_lines(message, 0, "1", lines)
        write_if_changed(os.path.join(outdir, name + ".eml"), data)
        write_if_changed(os.path.join(outdir, name + ".parts"), ("\n".join(lines) + "\n").encode())


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_mime_messages.py DIR")
    main(sys.argv[1])
