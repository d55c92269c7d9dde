#!/usr/bin/python3
"""client_aiosmtpd_server.py - a real SMTP server (python3-aiosmtpd) for
the SMTP client's whole-call tests, its replies scripted per command
through the handler's hooks.

Usage: client_aiosmtpd_server.py --script FILE --record FILE --ready FILE

It listens on 127.0.0.1 at a port it picks, writes the port into the ready
file once the server answers, and serves until it is stopped (SIGTERM).

The script (JSON):
  "replies"  command (EHLO, HELO, MAIL, RCPT, RSET, DATA, QUIT; DATA's
             hook runs once the text has arrived, so its reply is the
             reply to the text) -> a
             reply, or a list of replies for the command's first, second
             ... use on a connection (the last repeating); a command
             without one gets aiosmtpd's own handling.  EHLO's reply
             replaces the whole of aiosmtpd's (lines separated by "\\n").
  "drop"     command -> list of connection numbers on which that command
             closes the connection instead of answering
  "kill"     [command, n]: the n-th use of command (counted from 1 over
             all connections) kills the server (SIGKILL) before it answers;
             "TEXT" as command kills it once the message text has arrived,
             before the reply to it

The record file gets one line per event, fields separated by a tab:
  N  cmd  plain  WORD argument   a command, as the hook saw it
  N  text  RCPTS  message          a message accepted (recipients joined
                                   by ",", the text with line ends
                                   written \\n)
Tabs, line feeds and backslashes in text are written \\t, \\n and \\\\.
N counts connections (those that sent a command) from 0.  A command is
recorded before it is answered.
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading

from aiosmtpd.controller import Controller


class Handler:
    def __init__(self, script, record):
        self.script = script
        self.record = open(record, "a", encoding="utf-8", errors="replace")
        self.sessions = {}
        self.uses = {}
        self.lock = threading.Lock()

    def number(self, session):
        with self.lock:
            key = id(session)
            if key not in self.sessions:
                self.sessions[key] = (len(self.sessions), {})
            return self.sessions[key]

    def write(self, *fields):
        text = "\t".join(
            str(f).replace("\\", "\\\\").replace("\t", "\\t").replace("\r\n", "\n").replace("\n", "\\n")
            for f in fields)
        self.record.write(text + "\n")
        self.record.flush()

    def step(self, server, session, word, arg):
        """Records the command; the scripted reply, or None for aiosmtpd's
        own; closes the connection or kills the server where told."""
        n, counts = self.number(session)
        self.write(n, "cmd", "plain", (word + " " + arg).strip())
        self.check_kill(word)
        if n in self.script.get("drop", {}).get(word, []):
            server.transport.close()
            return "421 4.3.0 closing"
        replies = self.script.get("replies", {})
        if word not in replies:
            return None
        chosen = replies[word]
        if isinstance(chosen, list):
            use = counts.get(word, 0)
            counts[word] = use + 1
            chosen = chosen[min(use, len(chosen) - 1)]
        return chosen

    def check_kill(self, word):
        kill = self.script.get("kill")
        if not kill or kill[0] != word:
            return
        with self.lock:
            self.uses[word] = self.uses.get(word, 0) + 1
            use = self.uses[word]
        if use == kill[1]:
            os.kill(os.getpid(), signal.SIGKILL)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        reply = self.step(server, session, "EHLO", hostname)
        if reply is None:
            return responses
        return reply.split("\n")

    async def handle_HELO(self, server, session, envelope, hostname):
        session.host_name = hostname
        return self.step(server, session, "HELO", hostname) or "250 {}".format(server.hostname)

    async def handle_MAIL(self, server, session, envelope, address, options):
        reply = self.step(server, session, "MAIL", " ".join([address] + options))
        if reply is None or reply.startswith("2"):
            envelope.mail_from = address
            envelope.mail_options.extend(options)
        return reply or "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        reply = self.step(server, session, "RCPT", " ".join([address] + options))
        if reply is None or reply.startswith("2"):
            envelope.rcpt_tos.append(address)
        return reply or "250 OK"

    async def handle_RSET(self, server, session, envelope):
        return self.step(server, session, "RSET", "") or "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        return self.step(server, session, "QUIT", "") or "221 Bye"

    async def handle_DATA(self, server, session, envelope):
        n, _ = self.number(session)
        self.check_kill("TEXT")
        reply = self.step(server, session, "DATA", "")
        if reply is None or reply.startswith("2"):
            text = envelope.content.decode("latin-1") if isinstance(envelope.content, bytes) else envelope.content
            self.write(n, "text", ",".join(envelope.rcpt_tos), text)
        return reply or "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    handler = Handler(script, args.record)
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    controller = Controller(handler, hostname="127.0.0.1", port=port, server_hostname="aio.test",
                            ident="ESMTP aiosmtpd")
    controller.start()
    with open(args.ready + ".tmp", "w") as f:
        f.write("%d\n" % port)
    os.rename(args.ready + ".tmp", args.ready)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
