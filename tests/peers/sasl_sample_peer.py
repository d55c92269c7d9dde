#!/usr/bin/python3
"""sasl_sample_peer.py - drives the system SASL library's sample programs
as an independent DIGEST-MD5 peer for the SASL cases.

    sasl_sample_peer.py client USER PASSWORD SERVICE HOST
    sasl_sample_peer.py server CONFDIR SERVICE HOST

client: runs sasl-sample-client on a pseudo-terminal (it asks for the
password there), reads the server's challenge as one line on standard
input, writes the client's response as one line, reads the rspauth
message as one line and writes "OK" when the client accepts it, else
"ERROR: " and what the client said.

server: runs sasl-sample-server with its configuration (sample.conf and
the password database) in CONFDIR, writes its challenge as one line,
reads the client's response as one line, writes the rspauth message
(or "ERROR: ..." when the server refused) and then "OK" once the server
reports the negotiation complete.

Messages travel as they are on our side and in base64 ("S: " and "C: "
lines) on the sample programs' side.  Every wait is bounded in time.
"""
import base64
import os
import pty
import select
import subprocess
import sys
import termios
import time

TIMEOUT = 10.0


class Lines:
    """Reads lines (and a prompt without its line end) from a descriptor."""

    def __init__(self, fd):
        self.fd = fd
        self.buf = b""
        self.seen = []

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("peer silent: " + repr(self.seen[-5:]))
        ready, _, _ = select.select([self.fd], [], [], left)
        if not ready:
            raise TimeoutError("peer silent: " + repr(self.seen[-5:]))
        try:
            data = os.read(self.fd, 4096)
        except OSError:
            data = b""
        if not data:
            raise EOFError("peer ended: " + repr(self.seen[-5:]))
        self.buf += data

    def wait_for(self, *starts, prompt=None):
        """The first line starting with one of starts, or the prompt text
        when it shows at the start of a line still open."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            while b"\n" in self.buf:
                line, _, self.buf = self.buf.partition(b"\n")
                text = line.decode("latin-1").rstrip("\r")
                self.seen.append(text)
                if any(text.startswith(s) for s in starts):
                    return text
                if prompt and text.endswith(prompt.rstrip()):
                    return prompt
            if prompt and prompt.encode() in self.buf:
                self.buf = self.buf.partition(prompt.encode())[2]
                return prompt
            self._fill(deadline)


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode("ascii")


def unb64(line):
    return base64.b64decode(line[3:].strip()).decode("latin-1")


# Our side's lines are bytes as well: latin-1 maps each byte to one character.
def our_line():
    line = sys.stdin.buffer.readline()
    if not line:
        sys.exit("no input")
    return line.decode("latin-1").rstrip("\r\n")


def say(text):
    sys.stdout.buffer.write(text.encode("latin-1") + b"\n")
    sys.stdout.flush()


def guarded(body, cleanup):
    """Runs one exchange; a peer that stops talking is an error line."""
    try:
        return body()
    except (TimeoutError, EOFError) as e:
        say("ERROR: " + str(e))
        return 1
    finally:
        cleanup()


def conclude(out, *failures, skip=None):
    """OK once the program reports the negotiation complete."""
    ends = ("Negotiation complete",) + failures
    got = out.wait_for(*(ends + ((skip,) if skip else ())))
    if skip and got.startswith(skip):
        got = out.wait_for(*ends)
    say("OK" if got.startswith(ends[0]) else "ERROR: " + got)
    return 0


def run_client(user, password, service, host):
    pid, fd = pty.fork()
    if pid == 0:
        attrs = termios.tcgetattr(0)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(0, termios.TCSANOW, attrs)
        os.execvp("sasl-sample-client",
                  ["sasl-sample-client", "-s", service, "-n", host, "-u", user, "-a", user, "-m", "DIGEST-MD5"])
    out = Lines(fd)
    failures = ("sasl-sample-client: Performing", "sasl-sample-client: Starting")

    def send(text):
        os.write(fd, (text + "\n").encode("latin-1"))

    def body():
        out.wait_for("Waiting for mechanism list")
        send("S: " + b64("DIGEST-MD5"))
        out.wait_for("C: ")  # the mechanism chosen
        out.wait_for("Waiting for server reply")
        send("S: " + b64(our_line()))
        got = out.wait_for("C: ", *failures, prompt="Password: ")
        if got == "Password: ":
            os.write(fd, os.fsencode(password) + b"\n")  # the bytes as given
            got = out.wait_for("C: ", *failures)
        if not got.startswith("C: "):
            say("ERROR: " + got)
            return 1
        say(unb64(got))
        send("S: " + b64(our_line()))
        return conclude(out, *failures, skip="C: ")

    def cleanup():
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)

    return guarded(body, cleanup)


def run_server(confdir, service, host):
    env = dict(os.environ, SASL_CONF_PATH=confdir)
    # stdbuf: the server's lines must reach us as it writes them.
    proc = subprocess.Popen(["stdbuf", "-oL", "-eL", "sasl-sample-server", "-s", service, "-m", "DIGEST-MD5",
                             "-d", host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, cwd=confdir)
    out = Lines(proc.stdout.fileno())
    failure = "sasl-sample-server: Performing"

    def send(text):
        proc.stdin.write((text + "\n").encode("latin-1"))
        proc.stdin.flush()

    def body():
        out.wait_for("S: ")  # the mechanism list
        send("C: " + b64("DIGEST-MD5"))
        say(unb64(out.wait_for("S: ")))
        send("C: " + b64(our_line()))
        got = out.wait_for("S: ", "Negotiation complete", failure)
        if got.startswith(failure):
            say("ERROR: " + got)
            return 1
        if not got.startswith("S: "):
            say("OK")  # done without sending rspauth as a challenge
            return 0
        say(unb64(got))
        send("C: ")
        return conclude(out, failure)

    def cleanup():
        proc.kill()
        proc.wait()

    return guarded(body, cleanup)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "client":
        return run_client(*sys.argv[2:])
    if len(sys.argv) == 5 and sys.argv[1] == "server":
        return run_server(*sys.argv[2:])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
