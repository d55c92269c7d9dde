#!/usr/bin/python3
"""client_auth_aiosmtpd.py - an SMTP server on loopback for the SMTP
client's deliveries with STARTTLS and AUTH, built on Debian's aiosmtpd
(run it with /usr/bin/python3).

    client_auth_aiosmtpd.py --port N --user U --password P --record DIR
                            [--cert CERT --key KEY] [--auth-in-clear]
                            [--lifetime SECONDS]

Offers STARTTLS when a certificate and key are given, and AUTH PLAIN and
LOGIN: only over TLS, or also in clear with --auth-in-clear.  A login is
accepted when its user and password are U and P.  Every message is
accepted with "250 2.0.0 Message accepted".

What the server saw goes to DIR/events, one line an event of
tab-separated name=value items (flags 1 or 0), each written before the
reply it leads to is sent:

    event=ehlo      tls=F
    event=starttls                      once the handshake is done
    event=auth      mechanism=M  initial=F  tls=F
        one per AUTH command; initial: it carried an initial response
    event=login     mechanism=M  user=U  ok=F
        one per exchange that reached the credential check
    event=message   from=F  to=A,B  tls=F  user=U  file=message-N
        the message as received (dots unstuffed, CR LF kept) is in
        DIR/message-N, N counting from 1; user is empty without a login

Stops on SIGTERM or SIGINT, and by itself after --lifetime seconds
(default 120), so that a test killed before it could stop the server
leaves nothing running.
"""

import argparse
import asyncio
import os
import signal
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def flat(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    return "".join(c if c >= " " else " " for c in str(value))


class Recorder:
    def __init__(self, directory):
        self.directory = directory
        self.events = open(os.path.join(directory, "events"), "a", encoding="latin-1")
        self.messages = 0

    def write(self, event, **items):
        line = "event=" + event + "".join("\t%s=%s" % (k, flat(v)) for k, v in items.items())
        self.events.write(line + "\n")
        self.events.flush()

    def message(self, data):
        self.messages += 1
        name = "message-%d" % self.messages
        with open(os.path.join(self.directory, name), "wb") as f:
            f.write(data)
        return name


class RecordingSMTP(SMTP):
    """The aiosmtpd server, with each AUTH command recorded as it comes."""

    def __init__(self, handler, recorder, **kwargs):
        super().__init__(handler, **kwargs)
        self.recorder = recorder

    async def smtp_AUTH(self, arg):
        words = arg.split() if arg else []
        self.recorder.write("auth", mechanism=words[0].upper() if words else "",
                            initial=len(words) > 1, tls=self._tls_protocol is not None)
        await super().smtp_AUTH(arg)


class Handler:
    def __init__(self, recorder):
        self.recorder = recorder

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        self.recorder.write("ehlo", tls=session.ssl is not None)
        return responses

    # Called (not awaited) once the TLS handshake is done.
    def handle_STARTTLS(self, server, session, envelope):
        self.recorder.write("starttls")
        return True

    async def handle_DATA(self, server, session, envelope):
        user = ""
        if session.authenticated and isinstance(session.auth_data, LoginPassword):
            user = session.auth_data.login.decode("latin-1")
        name = self.recorder.message(envelope.original_content)
        self.recorder.write("message", **{"from": envelope.mail_from}, to=",".join(envelope.rcpt_tos),
                            tls=session.ssl is not None, user=user, file=name)
        return "250 2.0.0 Message accepted"


def make_authenticator(recorder, user, password):
    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        login = auth_data.login.decode("latin-1") if isinstance(auth_data, LoginPassword) else ""
        recorder.write("login", mechanism=mechanism, user=login, ok=ok)
        return AuthResult(success=ok, handled=False, auth_data=auth_data)
    return authenticator


async def serve(args):
    loop = asyncio.get_running_loop()
    recorder = Recorder(args.record)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    handler = Handler(recorder)
    authenticator = make_authenticator(recorder, args.user, args.password)

    def factory():
        return RecordingSMTP(handler, recorder, hostname="aiosmtpd.test", tls_context=context,
                             auth_require_tls=not args.auth_in_clear, authenticator=authenticator, loop=loop)

    server = await loop.create_server(factory, "127.0.0.1", args.port)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    loop.call_later(args.lifetime, stop.set)
    async with server:
        await stop.wait()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--auth-in-clear", action="store_true")
    p.add_argument("--lifetime", type=float, default=120)
    asyncio.run(serve(p.parse_args()))


if __name__ == "__main__":
    main()
