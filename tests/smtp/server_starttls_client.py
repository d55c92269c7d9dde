#!/usr/bin/env python3
"""A client of the SMTP server's STARTTLS test: connects to 127.0.0.1 on
the port given and runs one dialogue, printing one line per step.

  smtplib  EHLO (the features smtplib read, in order, and XLOOP's value),
           STARTTLS, HELO, EHLO again, STARTTLS once more, QUIT
  inject   EHLO, then "STARTTLS" and "NOOP" in one write; then STARTTLS
           alone and a NOOP in clear after its 220
  switch   EHLO, STARTTLS, EHLO, QUIT
  auth     EHLO, STARTTLS, EHLO (whether AUTH is listed now), AUTH SCRIPT
           with the initial response "test", one message, QUIT
  gnutls   gnutls-cli (the program given after the mode) with STARTTLS:
           EHLO and QUIT under TLS, each sent once the reply before it
           is in; prints what gnutls-cli printed
"""
import socket
import smtplib
import ssl
import subprocess
import sys


def text(reply):
    code, body = reply
    return "%d %s" % (code, body.decode("ascii", "replace").replace("\n", "|"))


def unverified():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def features(client):
    return ",".join(client.esmtp_features)


def run_smtplib(port):
    client = smtplib.SMTP("127.0.0.1", port, timeout=20)
    client.ehlo("client.example")
    print("before", features(client))
    print("xloop", client.esmtp_features.get("xloop", ""))
    print("starttls", text(client.starttls(context=unverified())))
    # A first greeting again, not a repeated one.
    print("helo", text(client.docmd("HELO again.example")))
    client.ehlo("again.example")
    print("after", features(client))
    print("starttls again", text(client.docmd("STARTTLS")))
    print("quit", text(client.quit()))


def run_switch(port):
    client = smtplib.SMTP("127.0.0.1", port, timeout=20)
    client.ehlo("client.example")
    print("starttls", text(client.starttls(context=unverified())))
    print("ehlo", text(client.ehlo("client.example"))[:3])
    print("quit", text(client.quit()))


def run_auth(port):
    client = smtplib.SMTP("127.0.0.1", port, timeout=20)
    client.ehlo("client.example")
    print("auth in clear", "auth" in client.esmtp_features)
    client.starttls(context=unverified())
    client.ehlo("client.example")
    print("auth under tls", client.esmtp_features.get("auth", "").strip())
    print("auth", text(client.auth("SCRIPT", lambda challenge=None: "test")))
    client.sendmail("sender@site-a.example", ["root@site-a.example"],
                    "Subject: under tls and auth\r\n\r\nbody\r\n")
    print("quit", text(client.quit()))


def read_reply(stream):
    lines = []
    while True:
        line = stream.readline()
        if not line:
            return "|".join(lines) + "|(closed)"
        lines.append(line.decode("ascii", "replace").rstrip("\r\n"))
        if len(line) < 4 or line[3:4] != b"-":
            return "|".join(lines)


def run_inject(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    stream = sock.makefile("rb")
    read_reply(stream)
    sock.sendall(b"EHLO client.example\r\n")
    read_reply(stream)
    sock.sendall(b"STARTTLS\r\nNOOP\r\n")
    print("together", read_reply(stream))
    print("noop", read_reply(stream))
    sock.sendall(b"STARTTLS\r\n")
    print("alone", read_reply(stream))
    sock.sendall(b"NOOP\r\n")
    # The server takes the NOOP for its handshake, which fails: the
    # connection ends without an SMTP reply (perhaps after a TLS alert).
    rest = b""
    while True:
        try:
            chunk = sock.recv(4096)
        except ConnectionResetError:
            break
        if not chunk:
            break
        rest += chunk
    print("after noop", "reply" if rest[:3].isdigit() else "no reply", "closed")


def run_gnutls(port):
    cli = subprocess.Popen(
        [sys.argv[3], "--insecure", "--starttls-proto=smtp", "--port", str(port), "127.0.0.1"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = []

    def until(prefix):
        while True:
            line = cli.stdout.readline()
            if not line:
                return
            seen.append(line.decode("ascii", "replace").rstrip("\r\n"))
            if seen[-1].startswith(prefix):
                return

    for command, last in ((b"EHLO after.example\r\n", "250 "), (b"QUIT\r\n", "221 ")):
        cli.stdin.write(command)
        cli.stdin.flush()
        until(last)
    cli.stdin.close()
    cli.wait(timeout=20)
    print("\n".join(seen))


def main():
    port = int(sys.argv[1])
    {"smtplib": run_smtplib, "inject": run_inject, "auth": run_auth, "switch": run_switch, "gnutls": run_gnutls}[sys.argv[2]](port)


if __name__ == "__main__":
    main()
