#!/usr/bin/env python3
"""The client of the SMTP server's identification tests: connects to
127.0.0.1 on the port given and, without a greeting, sends one message
whose Subject is the second argument (MAIL, RCPT, DATA, QUIT through
smtplib's own calls), printing one line per reply: a label, the code and
the text, reply lines joined by "|"."""
import smtplib
import sys


def show(label, reply):
    code, text = reply
    print(label, code, text.decode("latin-1").replace("\n", "|"))


def main():
    port, subject = int(sys.argv[1]), sys.argv[2]
    client = smtplib.SMTP(timeout=20)
    client.connect("127.0.0.1", port)
    show("mail", client.mail("sender@site-a.example"))
    show("rcpt", client.rcpt("root@site-a.example"))
    show("data", client.data(("Subject: %s\r\n\r\nwho sent this?\r\n" % subject).encode("ascii")))
    show("quit", client.quit())


if __name__ == "__main__":
    main()
