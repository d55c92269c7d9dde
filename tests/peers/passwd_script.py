#!/usr/bin/python3
"""A scripted passwd program: it plays the system's passwd on its terminal.

The test names a script file and a record file through the environment
(PASSWD_PEER_SCRIPT, PASSWD_PEER_RECORD).  The script is a JSON list of
steps, run in order:
  ["say", text]     write the text to the terminal
  ["read"]          read one line from the terminal and record it
  ["exit", status]  end with that status
  ["kill"]          end by SIGKILL
  ["hang"]          ignore hang-up and termination, then wait for ever
Running off the end of the script ends with status 0.

The record file gets one line per fact, appended as it happens (so a
killed run leaves what it did): "pid N", "uid N", "args JSON" (the
arguments after the program name), "fds JSON" (descriptors above 2 that
were open at the start), "answer HEX" (each line read, its bytes as they
arrived, the line feed included).
"""
import json
import os
import signal
import sys


def main():
    inherited = []
    for fd in range(3, 1024):
        try:
            os.fstat(fd)
            inherited.append(fd)
        except OSError:
            pass
    with open(os.environ["PASSWD_PEER_SCRIPT"], encoding="utf-8") as f:
        steps = json.load(f)
    record = os.open(os.environ["PASSWD_PEER_RECORD"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)

    def note(line):
        os.write(record, (line + "\n").encode())

    note("pid %d" % os.getpid())
    note("uid %d" % os.getuid())
    note("args " + json.dumps(sys.argv[1:]))
    note("fds " + json.dumps(inherited))
    for step in steps:
        what = step[0]
        if what == "say":
            os.write(1, step[1].encode("utf-8", "surrogateescape"))
        elif what == "read":
            line = os.read(0, 4096)
            note("answer " + line.hex())
        elif what == "exit":
            sys.exit(step[1])
        elif what == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        elif what == "hang":
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            while True:
                signal.pause()
    sys.exit(0)


if __name__ == "__main__":
    main()
