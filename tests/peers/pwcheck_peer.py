#!/usr/bin/python3
# pwcheck_peer.py - plays the pwcheck server for the system password
# routine's tests: the privileged program that checks and sets host
# account passwords for unprivileged processes.
#
# It listens on a Unix-domain stream socket (--socket; the file is made
# writable by anyone) and serves one connection at a time.  A request is
# total(2) command(1) u(2) user NUL p(2) password NUL [o(2) old NUL], every
# number most significant byte first, total counting the whole request.
# Each request is appended, in hexadecimal, as one line to --record
# (opened before --user takes effect).
#
# Answers: with --reply HEX given (repeatable), the scripted replies in
# turn, the last one for every later request; "close" closes without a
# reply.  Otherwise its own accounts (--account user:password[:props],
# props being the reply's property items as they stand, e.g. "6;5;a@b.c"):
# "c" answers "0" and the props for the right password, "-13:Bad
# password" for a wrong one, "-20:No such user" for an unknown one; "s"
# sets the password when the old one, if sent, is right.  Every reply ends
# with a NUL.  A request that does not parse is answered "-5:Bad request".
#
# --user NAME: the account it runs as from listen() on (so that a peer's
# credentials name that account).  --drip sends replies one byte at a
# time.  It prints "ready" once it listens, and runs until it is killed.
import argparse
import os
import pwd
import socket
import struct
import sys


def parse_request(data):
    """The command and its fields, or None when the bytes do not parse."""
    if len(data) < 3:
        return None
    cmd = chr(data[2])
    fields = []
    at = 3
    while at < len(data):
        if at + 2 > len(data):
            return None
        (n,) = struct.unpack(">H", data[at:at + 2])
        at += 2
        if at + n + 1 > len(data) or data[at + n] != 0:
            return None
        fields.append(data[at:at + n].decode("latin-1"))
        at += n + 1
    if cmd not in "cs" or len(fields) not in (2, 3):
        return None
    return cmd, fields


def own_answer(accounts, request):
    parsed = parse_request(request)
    if parsed is None:
        return b"-5:Bad request"
    cmd, fields = parsed
    user, password = fields[0], fields[1]
    if user not in accounts:
        return b"-20:No such user"
    stored, props = accounts[user]
    if cmd == "c":
        if password != stored:
            return b"-13:Bad password"
        return b"0" + b"".join(b";" + p.encode("latin-1") for p in props)
    if len(fields) == 3 and fields[2] != stored:
        return b"-13:Bad password"
    accounts[user] = (password, props)
    return b"0"


def read_request(conn):
    head = b""
    while len(head) < 2:
        part = conn.recv(2 - len(head))
        if not part:
            return None
        head += part
    (total,) = struct.unpack(">H", head)
    data = head
    while len(data) < total:
        part = conn.recv(total - len(data))
        if not part:
            break
        data += part
    return data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--account", action="append", default=[])
    ap.add_argument("--reply", action="append", default=[])
    ap.add_argument("--user")
    ap.add_argument("--drip", action="store_true")
    args = ap.parse_args()

    accounts = {}
    for a in args.account:
        user, password, *props = a.split(":")
        accounts[user] = (password, props)
    replies = list(args.reply)

    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args.socket)
    os.chmod(args.socket, 0o777)
    record = open(args.record, "a")
    if args.user:
        pw = pwd.getpwnam(args.user)
        os.setgroups([])
        os.setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid)
        os.setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid)
    server.listen(8)
    print("ready", flush=True)

    served = 0
    while True:
        conn, _ = server.accept()
        with conn:
            request = read_request(conn)
            if request is None:
                continue
            record.write(request.hex() + "\n")
            record.flush()
            if replies:
                script = replies[min(served, len(replies) - 1)]
                served += 1
                if script == "close":
                    continue
                reply = bytes.fromhex(script)
            else:
                reply = own_answer(accounts, request) + b"\0"
            if args.drip:
                for i in range(len(reply)):
                    conn.sendall(reply[i:i + 1])
            else:
                conn.sendall(reply)


if __name__ == "__main__":
    sys.exit(main())
