#!/usr/bin/python3
"""turn_client.py - a client that takes its mail with TURN.

    turn_client.py PORT USER PASSWORD [--no-auth] [--drop]

Connects to 127.0.0.1:PORT with smtplib, greets, logs in with AUTH PLAIN
(unless --no-auth) and sends TURN.  Prints "turn CODE TEXT".  When the
code is 250 the roles reverse: the same socket is handed to aiosmtpd's
SMTP protocol, which greets the server and receives what it delivers.
Each message is printed as one JSON line (keys sorted) with "from", "to"
and "subject".  When the connection ends it prints "end" and the JSON
list of the EHLO, MAIL, RSET and QUIT commands received, in order.
With --drop the connection is cut as soon as the first message's text
has arrived, before its reply."""
import asyncio
import email
import json
import smtplib
import sys

from aiosmtpd.smtp import SMTP as SMTPProtocol


class Handler:
    def __init__(self, drop):
        self.drop = drop

    async def handle_DATA(self, server, session, envelope):
        if self.drop:
            server.transport.abort()
        message = email.message_from_bytes(envelope.original_content or envelope.content)
        print(json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                          "subject": message.get("Subject", "")}, sort_keys=True), flush=True)
        return "250 2.0.0 Received"


class Receiver(SMTPProtocol):
    """The protocol, noting each command word and the connection's end."""

    def __init__(self, handler, ended, words):
        super().__init__(handler, hostname="turn-client.example", ident="turn test peer")
        self._ended = ended
        self._words = words

    async def smtp_EHLO(self, arg):
        self._words.append("EHLO")
        return await super().smtp_EHLO(arg)

    async def smtp_MAIL(self, arg):
        self._words.append("MAIL")
        return await super().smtp_MAIL(arg)

    async def smtp_RSET(self, arg):
        self._words.append("RSET")
        return await super().smtp_RSET(arg)

    async def smtp_QUIT(self, arg):
        self._words.append("QUIT")
        return await super().smtp_QUIT(arg)

    def connection_lost(self, error):
        super().connection_lost(error)
        if not self._ended.done():
            self._ended.set_result(True)


async def serve(sock, drop):
    loop = asyncio.get_running_loop()
    ended = loop.create_future()
    words = []
    handler = Handler(drop)
    await loop.connect_accepted_socket(lambda: Receiver(handler, ended, words), sock=sock)
    await asyncio.wait_for(ended, 60)
    return words


def main():
    port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    client = smtplib.SMTP("127.0.0.1", port, timeout=30)
    client.ehlo("turn-client.example")
    if "--no-auth" not in sys.argv[4:]:
        client.user, client.password = user, password
        code, _ = client.auth("PLAIN", client.auth_plain)
        print("auth", code, flush=True)
    code, text = client.docmd("TURN")
    print("turn", code, text.decode("latin-1"), flush=True)
    if code != 250:
        client.quit()
        return
    sock = client.sock
    client.sock = None
    client.file = None
    sock.setblocking(False)
    words = asyncio.run(serve(sock, "--drop" in sys.argv[4:]))
    print("end", json.dumps(words), flush=True)


if __name__ == "__main__":
    main()
