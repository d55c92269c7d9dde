#!/usr/bin/env python3
"""A client of the SMTP server session test: connects to 127.0.0.1 on the
port given, sends a few session commands through smtplib and prints one
line per reply: the command, the code and the text (lines joined by "|")."""
import smtplib
import sys


def show(what, reply):
    code, text = reply
    print(what, code, text.decode("ascii", "replace").replace("\n", "|"))


def main():
    client = smtplib.SMTP(timeout=20)
    show("connect", client.connect("127.0.0.1", int(sys.argv[1])))
    for command in ("NOOP", "HELP", "RSET", "RSET now", "XYZZY"):
        show(command, client.docmd(command))
    show("quit", client.quit())


if __name__ == "__main__":
    main()
