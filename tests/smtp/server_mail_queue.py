#!/usr/bin/env python3
"""Summarises queued message files for the SMTP server's mail transaction
tests, from tools/msgfile_reader.py's reading (JSON on standard input):
per file a line "F <return address> envid=<ENVID> ret=<RET> enc=<body
encoding> auth=<AUTH=>", a line "R <address> notify=<word> orcpt=<type;
original>" per recipient, a line "B <body bytes in hex>" holding the
body as it would go out again (lines ended by CR LF) and a line "P <hex>"
holding the body as Python's email decodes its transfer encoding, without
its last line end."""
import email.parser
import email.policy
import json
import sys


def main():
    files = json.load(sys.stdin)
    for name in sorted(files):
        f = files[name]
        e = f["envelope"]
        print("F %s envid=%s ret=%s enc=%s auth=%s" % (
            e.get("return_address", ""), e.get("envelope_id", ""), e.get("content_return", 0),
            e.get("content_encoding"), e.get("source_auth", "(none)")))
        for r in f["recipients"]:
            print("R %s notify=%s orcpt=%s" % (r["address"], r["delivery_receipt"], r.get("original", "")))
        body = b"".join(line.encode("latin-1") + b"\r\n" for line in f["text"]["body_lines"])
        print("B " + body.hex())
        text = f["text"]
        raw = "\r\n".join(text["header_lines"] + [""] + text["body_lines"]).encode("latin-1")
        message = email.parser.BytesParser(policy=email.policy.default).parsebytes(raw)
        print("P " + message.get_payload(decode=True).rstrip(b"\r\n").hex())


if __name__ == "__main__":
    main()
