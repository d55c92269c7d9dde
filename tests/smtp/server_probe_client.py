#!/usr/bin/python3
"""A client of the SMTP server's probe tests: connects to 127.0.0.1 on the
port given (or to HOST:PORT) and sends each command through smtplib, printing one line per
reply: the command as given, "->", the code and the text (lines joined by
"|").

A command is "verify:ADDRESS" (smtplib's verify), "expn:ADDRESS" (its
expn), "ehlo:NAME", "login:USER:PASSWORD" (AUTH PLAIN) or "docmd:LINE"
(the line as it stands)."""
import smtplib
import sys


def show(what, reply):
    code, text = reply
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    print(what, "->", code, text.replace("\n", "|"), flush=True)


def run(client, command):
    verb, _, rest = command.partition(":")
    if verb == "verify":
        return client.verify(rest)
    if verb == "expn":
        return client.expn(rest)
    if verb == "ehlo":
        return client.ehlo(rest)
    if verb == "login":
        user, _, password = rest.partition(":")
        client.user, client.password = user, password
        return client.auth("PLAIN", client.auth_plain)
    if verb == "echoed":
        client.putcmd(rest)
        echo = client.file.readline().decode("latin-1").rstrip("\r\n")
        code, text = client.getreply()
        return code, "[" + echo + "] " + text.decode("latin-1")
    word, _, argument = rest.partition(" ")
    return client.docmd(word, argument)


def main():
    client = smtplib.SMTP(timeout=20)
    host, _, port = sys.argv[1].rpartition(":")
    show("connect", client.connect(host or "127.0.0.1", int(port)))
    for command in sys.argv[2:]:
        try:
            show(command, run(client, command))
        except smtplib.SMTPException as e:
            print(command, "->", "error", e, flush=True)
    try:
        show("quit", client.quit())
    except smtplib.SMTPServerDisconnected:
        print("quit -> disconnected", flush=True)


if __name__ == "__main__":
    main()
