#!/usr/bin/env python3
"""A client of the SMTP server's mail transaction tests: connects to
127.0.0.1 on the port given and runs one of the scenarios below through
smtplib's own calls, printing one line per reply (a label, the code and
the text, reply lines joined by "|").

  smtp    no greeting: MAIL with parameters (implied HELO), RCPT with and
          without NOTIFY and ORCPT, DATA of the message in the file named
          by the third argument, RSET, QUIT
  lmtp    smtplib.LMTP: MAIL, four RCPTs (one refused), DATA, one reply
          per accepted recipient read with getreply, QUIT
"""
import smtplib
import sys


def show(label, reply):
    code, text = reply
    print(label, code, text.decode("latin-1").replace("\n", "|"))


def smtp(port, message):
    client = smtplib.SMTP(timeout=20)
    show("connect", client.connect("127.0.0.1", port))
    # No EHLO: the parameters go out because the client is told the
    # server speaks ESMTP, as a client that remembers it would.
    client.does_esmtp = True
    show("mail", client.mail("sender@site-a.example",
                             ["BODY=8BITMIME", "RET=HDRS", "ENVID=env+2B1"]))
    show("rcpt1", client.rcpt("root@site-a.example",
                              ["NOTIFY=SUCCESS,FAILURE", "ORCPT=rfc822;boss+40site-a.example"]))
    show("rcpt2", client.rcpt("alice@site-a.example"))
    show("data", client.data(message))
    show("rset", client.rset())
    show("quit", client.quit())


def lmtp(port):
    client = smtplib.LMTP(timeout=20)
    show("connect", client.connect("127.0.0.1", port))
    show("mail", client.mail("sender@site-a.example"))
    for n, address in enumerate(("root@site-a.example", "alice@site-a.example", "postmaster@site-a.example",
                                 "root@localhost"), 1):
        show("rcpt%d" % n, client.rcpt(address))
    show("data1", client.data(b"Subject: lmtp\r\n\r\nper recipient\r\n"))
    for n in (2, 3):
        show("data%d" % n, client.getreply())
    show("quit", client.quit())


def main():
    port = int(sys.argv[2])
    if sys.argv[1] == "smtp":
        with open(sys.argv[3], "rb") as f:
            smtp(port, f.read())
    else:
        lmtp(port)


if __name__ == "__main__":
    main()
