#!/usr/bin/python3
"""pop_client.py - a POP3 client of the tests, built on the standard poplib:
it logs in to any POP3 server and runs a script of steps, printing one line
per step in a form that does not depend on the server's reply texts.

    pop_client.py [--save DIR] [--timeout S] [--login HOW] HOST PORT USER PASSWORD STEP...

The login (HOW): "user" (the default) USER and PASS; "apop" poplib's own
APOP, its digest of the greeting's timestamp and the password; "apop-upper"
APOP with that digest in upper-case hexadecimal.

Steps (one argument each; numbers decimal):
    stat            "stat ok COUNT SIZE"
    list [N]        "list ok N:SIZE N:SIZE ..."; "list N ok N:SIZE"
    uidl [N]        "uidl ok N:UID ..."; "uidl N ok N:UID"
    retr N          "retr N ok LINES BYTES SHA256": the message as received,
                    dot-unstuffed, lines joined by CR LF with CR LF after the
                    last; with --save also written to DIR/retr-N
    top N K         the same for TOP (saved as DIR/top-N-K)
    dele N, rset, noop, capa ("capa ok NAME NAME ..." upper-cased, sorted)
    raw TEXT        sends TEXT as one command line with a one-line reply:
                    "raw ok" or "raw TEXT err"
    long N          sends a command line of N "X" characters
    mark PATH       creates PATH (so that a test knows the session is open)
    await PATH      waits for the go on the named pipe PATH (the test opens it for
                    writing and closes it)
    quit            QUIT, ending the script
    drop            closes the connection without QUIT, ending the script
A step the server refuses prints "STEP err" and the script goes on; the
server's text follows a tab ("\\t-ERR ...") for the reader, not for
comparing.  The login prints "login ok" or "login err" (then the script
ends).  A script without quit or drop ends with quit.

Exit status 0 when the script ran (refusals included), 1 on a usage error
(an unknown step included), 2 when the connection failed or broke ("broken"
and the reason on the last line).
"""

import hashlib
import os
import poplib
import re
import sys


def text_of(lines):
    return b"".join(line + b"\r\n" for line in lines)


def report(name, data, save, filename):
    if save:
        with open(os.path.join(save, filename), "wb") as f:
            f.write(data)
    return "%s ok %d %d %s" % (name, data.count(b"\r\n"), len(data), hashlib.sha256(data).hexdigest())


def listing(resp_lines):
    return " ".join(line.decode("latin-1").replace(" ", ":", 1) for line in resp_lines)


def single(resp):
    return resp.decode("latin-1").split(" ", 2)[1:3]


def await_go(path):
    """Blocks until the test opens the named pipe at path for writing and
    closes it again: the test's go."""
    with open(path, "rb") as pipe:
        pipe.read()


def step(p, words, save, timeout):
    verb = words[0]
    if verb == "stat":
        count, size = p.stat()
        return "stat ok %d %d" % (count, size)
    if verb in ("list", "uidl"):
        call = p.list if verb == "list" else p.uidl
        if len(words) > 1:
            return "%s %s ok %s" % (verb, words[1], ":".join(single(call(words[1]))))
        return "%s ok %s" % (verb, listing(call()[1]))
    if verb == "retr":
        return report("retr " + words[1], text_of(p.retr(words[1])[1]), save, "retr-" + words[1])
    if verb == "top":
        data = text_of(p.top(words[1], words[2])[1])
        return report("top %s %s" % (words[1], words[2]), data, save, "top-%s-%s" % (words[1], words[2]))
    if verb in ("dele", "rset", "noop"):
        getattr(p, verb)(*words[1:])
        return " ".join(words) + " ok"
    if verb == "capa":
        return "capa ok " + " ".join(sorted(name.upper() for name in p.capa()))
    if verb == "raw":
        p._shortcmd(" ".join(words[1:]))
        return "raw ok"
    if verb == "long":
        p._shortcmd("X" * int(words[1]))
        return "long %s ok" % words[1]
    if verb == "mark":
        open(words[1], "w").close()
        return "mark ok"
    if verb == "await":
        await_go(words[1])
        return "await ok"
    raise ValueError("unknown step " + verb)


def login(p, how, user, password):
    if how == "user":
        p.user(user)
        p.pass_(password)
    elif how == "apop":
        p.apop(user, password)
    else:
        stamp = re.search(br"<.*>", p.welcome)
        if stamp is None:
            raise poplib.error_proto(b"-ERR no APOP timestamp in the greeting")
        digest = hashlib.md5(stamp.group(0) + password.encode("latin-1")).hexdigest().upper()
        p._shortcmd("APOP %s %s" % (user, digest))


def run(host, port, user, password, steps, save, timeout, how):
    p = poplib.POP3(host, port, timeout=timeout)
    try:
        login(p, how, user, password)
    except poplib.error_proto as e:
        print("login err\t%s" % e.args[0].decode("latin-1", "replace"), flush=True)
        p.quit()
        return
    print("login ok", flush=True)
    for s in steps:
        words = s.split()
        if words[0] == "drop":
            p.close()
            print("drop ok", flush=True)
            return
        if words[0] == "quit":
            break
        try:
            line = step(p, words, save, timeout)
        except poplib.error_proto as e:
            line = "%s err\t%s" % (s, e.args[0].decode("latin-1", "replace"))
        print(line, flush=True)
    try:
        p.quit()
        print("quit ok", flush=True)
    except poplib.error_proto as e:
        print("quit err\t%s" % e.args[0].decode("latin-1", "replace"), flush=True)


def main(argv):
    save, timeout, how = None, 20.0, "user"
    while argv and argv[0].startswith("--"):
        if argv[0] == "--save" and len(argv) > 1:
            save, argv = argv[1], argv[2:]
        elif argv[0] == "--timeout" and len(argv) > 1:
            timeout, argv = float(argv[1]), argv[2:]
        elif argv[0] == "--login" and len(argv) > 1 and argv[1] in ("user", "apop", "apop-upper"):
            how, argv = argv[1], argv[2:]
        else:
            break
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 1
    host, port, user, password = argv[0], int(argv[1]), argv[2], argv[3]
    try:
        run(host, port, user, password, argv[4:], save, timeout, how)
    except (OSError, EOFError, poplib.error_proto) as e:
        print("broken\t%s" % e, flush=True)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
