#!/usr/bin/env python3
"""A mail client of the dispatcher road: connects to 127.0.0.1 on the port
given (plain, or TLS from the first byte with "ssl"), sends one message
from the file named by the third argument through smtplib to the
recipients that follow (root@site-a.example when none do), and prints one
line per reply: a label, the code and the text."""
import smtplib
import ssl
import sys


def show(label, reply):
    code, text = reply
    print(label, code, text.decode("latin-1").replace("\n", "|"))


def main():
    port, mode, message = int(sys.argv[1]), sys.argv[2], open(sys.argv[3], "rb").read()
    recipients = sys.argv[4:] or ["root@site-a.example"]
    if mode == "ssl":
        # Given the host, the client connects at once (the name it offers
        # for TLS is that host); the greeting is read then.
        client = smtplib.SMTP_SSL("127.0.0.1", port, timeout=20, context=ssl._create_unverified_context())
    else:
        client = smtplib.SMTP(timeout=20)
        show("connect", client.connect("127.0.0.1", port))
    # No greeting command: MAIL first, as the server allows.
    show("mail", client.mail("sender@site-a.example"))
    for recipient in recipients:
        show("rcpt", client.rcpt(recipient))
    show("data", client.data(message))
    show("quit", client.quit())


if __name__ == "__main__":
    main()
