#!/usr/bin/env python3
"""smtp_script_server.py - an SMTP or LMTP server that plays a script.

The SMTP client's tests use it for what no real server does on request:
refusals at chosen steps, broken TLS handshakes, bytes injected after the
STARTTLS reply, odd AUTH challenges, loop-check keywords.  Python's
standard library only.

Usage: smtp_script_server.py --script FILE --record FILE --ready FILE
                             [--port N] [--cert PEM --key PEM]

It listens on 127.0.0.1 (port N, or one it picks), writes the port into
the ready file (whole, by a rename) once it listens, and serves any number
of connections one after another until it is stopped (SIGTERM).

The script (JSON) is one connection script, or an object {"connections":
[script, ...]} whose scripts serve the first, second ... connection (the
last one serves every later connection).  A connection script holds:

  "greeting"    the reply sent on connect (default "220 peer.test ESMTP")
  "replies"     command word -> reply.  The word is the command line's
                first word, upper case, cut at ":" ("MAIL", "RCPT"; the
                final dot of the message is "."); a list gives the replies
                of the command's first, second ... use, its last repeating.
  "auth_response"  the reply to a line the client sends after a 334
                (default "535 5.7.8 no")
  "starttls"    what follows a 2xx reply to STARTTLS: "tls" (a real
                handshake with --cert/--key, the default), "garbage" (bytes
                that are not TLS, then the connection closed), "close"
                (the connection closed), "inject" (a real handshake, but
                the 2xx reply goes in one write with the text of "inject")
  "inject"      the bytes sent after the STARTTLS reply in "inject" mode

A reply is a string whose lines are separated by "\\n" (each sent with
CR LF), {"replies": [reply, ...]} for several replies sent together (the
replies of an LMTP server after the dot), or null to close the connection
without replying.  Defaults: EHLO and LHLO "250 peer.test", HELO "250
peer.test", MAIL, RCPT and RSET "250 2.0.0 ok", DATA "354 go ahead", "."
"250 2.0.0 queued", STARTTLS "220 2.0.0 go ahead", QUIT "221 2.0.0 bye",
anything else "500 5.5.1 unknown".

The record file gets one line per event, flushed at once, fields
separated by a tab (tabs and backslashes in text written \\t and \\\\):

  N  open
  N  cmd   TLS  line      a command line (TLS "tls" or "plain")
  N  data  TLS  line      a line of the message text (before the dot)
  N  tls                   the handshake succeeded
  N  tls-failed  reason
  N  close

N counts connections from 0.  A line is recorded before it is answered, so
a client that has read a reply finds its command in the record.
"""

import argparse
import json
import os
import socket
import ssl
import sys

DEFAULTS = {
    "EHLO": "250 peer.test",
    "LHLO": "250 peer.test",
    "HELO": "250 peer.test",
    "MAIL": "250 2.0.0 ok",
    "RCPT": "250 2.0.0 ok",
    "RSET": "250 2.0.0 ok",
    "DATA": "354 go ahead",
    ".": "250 2.0.0 queued",
    "STARTTLS": "220 2.0.0 go ahead",
    "QUIT": "221 2.0.0 bye",
}
MAX_LINE = 65536


class Closed(Exception):
    pass


class Recorder:
    def __init__(self, path):
        self.out = open(path, "a", encoding="utf-8", errors="replace")

    def write(self, *fields):
        text = "\t".join(str(f).replace("\\", "\\\\").replace("\t", "\\t") for f in fields)
        self.out.write(text + "\n")
        self.out.flush()


def wire(reply):
    """The bytes of one reply (or of several replies sent together)."""
    if isinstance(reply, dict):
        return b"".join(wire(r) for r in reply["replies"])
    return b"".join(line.encode("latin-1") + b"\r\n" for line in reply.split("\n"))


class Connection:
    def __init__(self, number, sock, script, record, tls_context):
        self.n = number
        self.sock = sock
        self.script = script
        self.record = record
        self.tls_context = tls_context
        self.buffer = b""
        self.tls = False
        self.uses = {}

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\n" not in self.buffer:
            if len(self.buffer) > MAX_LINE:
                raise Closed()
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Closed()
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    def reply_for(self, word):
        replies = self.script.get("replies", {})
        if word not in replies:
            return DEFAULTS.get(word, "500 5.5.1 unknown")
        chosen = replies[word]
        if isinstance(chosen, list):
            use = self.uses.get(word, 0)
            self.uses[word] = use + 1
            return chosen[min(use, len(chosen) - 1)]
        return chosen

    def answer(self, reply):
        if reply is None:
            raise Closed()
        self.send(wire(reply))

    def start_tls(self):
        mode = self.script.get("starttls", "tls")
        if mode == "garbage":
            self.send(b"this is not a TLS server hello\r\n" * 4)
            raise Closed()
        if mode == "close":
            raise Closed()
        self.buffer = b""
        try:
            self.sock = self.tls_context.wrap_socket(self.sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.record.write(self.n, "tls-failed", e)
            raise Closed()
        self.tls = True
        self.record.write(self.n, "tls")

    def message_text(self):
        while True:
            line = self.line()
            if line == ".":
                return
            self.record.write(self.n, "data", "tls" if self.tls else "plain", line)

    def serve(self):
        self.answer(self.script.get("greeting", "220 peer.test ESMTP"))
        last = ""
        while True:
            line = self.line()
            self.record.write(self.n, "cmd", "tls" if self.tls else "plain", line)
            if last.startswith("334"):
                last = self.script.get("auth_response", "535 5.7.8 no")
                self.answer(last)
                continue
            word = line.split(" ", 1)[0].split(":", 1)[0].upper()
            reply = self.reply_for(word)
            if word == "STARTTLS" and reply is not None and reply.startswith("2"):
                if self.script.get("starttls") == "inject":
                    self.send(wire(reply) + self.script.get("inject", "").encode("latin-1"))
                else:
                    self.answer(reply)
                self.start_tls()
                last = ""
                continue
            self.answer(reply)
            last = reply if isinstance(reply, str) else ""
            if word == "DATA" and isinstance(reply, str) and reply.startswith("354"):
                self.message_text()
                self.record.write(self.n, "cmd", "tls" if self.tls else "plain", ".")
                self.answer(self.reply_for("."))
            elif word == "QUIT":
                raise Closed()


def scripts_of(script):
    if isinstance(script, dict) and "connections" in script:
        return script["connections"]
    return [script]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    with open(args.script, encoding="utf-8") as f:
        scripts = scripts_of(json.load(f))
    tls_context = None
    if args.cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(args.cert, args.key)
    record = Recorder(args.record)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    port = listener.getsockname()[1]
    with open(args.ready + ".tmp", "w") as f:
        f.write("%d\n" % port)
    os.rename(args.ready + ".tmp", args.ready)
    print(port, flush=True)

    number = 0
    while True:
        sock, _ = listener.accept()
        sock.settimeout(60)
        record.write(number, "open")
        conn = Connection(number, sock, scripts[min(number, len(scripts) - 1)], record, tls_context)
        try:
            conn.serve()
        except (Closed, OSError, ssl.SSLError):
            pass
        try:
            conn.sock.close()
        except OSError:
            pass
        record.write(number, "close")
        number += 1


if __name__ == "__main__":
    sys.exit(main())
