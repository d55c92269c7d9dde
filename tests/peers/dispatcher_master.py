#!/usr/bin/python3
"""A small service dispatcher master for the tests of the worker side.

It listens at dispatcher.socket in the locks directory (Unix stream) and on
a TCP port of the loopback address.  Workers connect to the Unix socket;
every packet a worker sends is recorded, one line per packet, in the
record file:

    packet <worker> <hex of the whole packet, length bytes included>
    closed <worker>

Trace packets (18 to 21) and CONN_STATS (22) are also decoded from their
layout (32-bit fields in host order), on a line of their own after the
packet's:

    trace <worker> <command> <index> <time> <length> <hex of the data>
    stats <worker> <index> <time> <bytes read> <bytes sent>
    malformed <worker> <command>      (the payload does not fit the layout)

Each TCP connection accepted is handed to the newest worker (after
"spread": to each worker in turn) as INCOMING (34), INCOMING_TLS (40) or
INCOMING_TRACE (38) after the current mode, with connection indexes 1,
2, 3 ...; the master then closes its copy.

A connection a worker hands back (REHANDOFF, 10: int32 index, int32 tag
length, the tag, and the socket as descriptor) is recorded on a line of
its own after the packet's, and handed over again, with the same index,
as INCOMING to the newest worker, so that the client's session goes on:

    rehandoff <worker> <index> <tag as hex, "-" when empty> <descriptors>

Commands come one a line on standard input; each is answered by "ok" (or
"error <text>") on standard output once done.  "ready" is written once
both sockets listen.  Packets go to the newest worker:

    send <command> [<hex payload>]     one packet in one write
    fds <command> <count> [<hex>]      one packet with count descriptors
                                       (of /dev/null) in one control message
    raw <hex>                          bytes as they are, one write
    fdsraw <count> <hex>               bytes as they are with count descriptors
    bytewise <hex>                     bytes one write each
    mode plain|tls|trace               how TCP connections are handed over
    cert <public> <private>            CERT_PUBLIC then CERT_PRIVATE
    ciphers <list> / bits <n> / rejmsg <text>
    shutdown / stop                    SHUTDOWN (35) / STOP (36)
    hangup                             closes the worker connections
    workers                            answers "ok <number of workers>"
    spread                             hand connections to each worker in turn

Packet framing: 16-bit length in host order counting the whole packet,
command byte, payload.  The master never links the library.
"""
import argparse
import os
import selectors
import socket
import struct
import sys

INCOMING, SHUTDOWN, STOP, INCOMING_TRACE, INCOMING_TLS = 34, 35, 36, 38, 40
TRACE_SENT, TRACE_RECEIVED_CONT, CONN_STATS = 18, 21, 22
REHANDOFF = 10
CERT_PUBLIC, CERT_PRIVATE, TLS_CIPHERS, TLS_BITS, TLS_BITS_REJMSG = 41, 42, 43, 44, 45
MODES = {"plain": INCOMING, "tls": INCOMING_TLS, "trace": INCOMING_TRACE}


def packet(command, payload=b""):
    return struct.pack("=HB", len(payload) + 3, command) + payload


def decoded(worker, whole):
    """The decoded line of a trace or statistics packet, or None."""
    command, payload = whole[2], whole[3:]
    if TRACE_SENT <= command <= TRACE_RECEIVED_CONT:
        if len(payload) >= 12:
            index, when, length = struct.unpack("=iii", payload[:12])
            if 1 <= length <= 4096 and len(payload) == 12 + length:
                return "trace %d %d %d %d %d %s" % (worker, command, index, when, length, payload[12:].hex())
        return "malformed %d %d" % (worker, command)
    if command == CONN_STATS:
        if len(payload) == 16:
            return "stats %d %d %d %d %d" % ((worker,) + struct.unpack("=iiII", payload))
        return "malformed %d %d" % (worker, command)
    return None


class Master:
    def __init__(self, locks, port, record):
        self.sel = selectors.DefaultSelector()
        self.record = open(record, "w", buffering=1)
        self.workers = []          # [socket, pending bytes, number]
        self.next_worker = 1
        self.spread = False
        self.next_index = 1
        self.mode = INCOMING
        path = os.path.join(locks, "dispatcher.socket")
        if os.path.exists(path):
            os.unlink(path)
        self.unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.unix.bind(path)
        self.unix.listen(8)
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", port))
        self.tcp.listen(128)
        self.sel.register(self.unix, selectors.EVENT_READ, self.accept_worker)
        self.sel.register(self.tcp, selectors.EVENT_READ, self.accept_client)
        self.sel.register(sys.stdin, selectors.EVENT_READ, self.command)

    def answer(self, text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def accept_worker(self, _):
        conn, _ = self.unix.accept()
        worker = [conn, b"", self.next_worker, []]   # [3]: descriptors not yet claimed
        self.next_worker += 1
        self.workers.append(worker)
        self.sel.register(conn, selectors.EVENT_READ, lambda _s, w=worker: self.read_worker(w))

    def read_worker(self, worker):
        try:
            data, fds, _flags, _addr = socket.recv_fds(worker[0], 65536, 16)
        except OSError:
            data, fds = b"", []
        worker[3].extend(fds)
        if not data:
            for fd in worker[3]:
                os.close(fd)
            self.sel.unregister(worker[0])
            worker[0].close()
            self.workers.remove(worker)
            self.record.write("closed %d\n" % worker[2])
            return
        worker[1] += data
        while len(worker[1]) >= 2:
            (length,) = struct.unpack("=H", worker[1][:2])
            if length < 3 or len(worker[1]) < length:
                break
            self.record.write("packet %d %s\n" % (worker[2], worker[1][:length].hex()))
            line = decoded(worker[2], worker[1][:length])
            if line:
                self.record.write(line + "\n")
            if worker[1][2] == REHANDOFF:
                self.rehandoff(worker, worker[1][:length])
            worker[1] = worker[1][length:]
        if not worker[1]:
            for fd in worker[3]:
                os.close(fd)
            worker[3] = []

    def rehandoff(self, worker, whole):
        """Records a handed-back connection and hands it over again."""
        payload = whole[3:]
        fd = worker[3].pop(0) if worker[3] else None
        if len(payload) < 8:
            self.record.write("malformed %d %d\n" % (worker[2], REHANDOFF))
        else:
            index, size = struct.unpack("=ii", payload[:8])
            tag = payload[8:8 + max(size, 0)].hex() or "-"
            self.record.write("rehandoff %d %d %s %d\n" % (worker[2], index, tag, 0 if fd is None else 1))
            if fd is not None and self.workers:
                socket.send_fds(self.workers[-1][0], [packet(INCOMING, payload[:4])], [fd])
        if fd is not None:
            os.close(fd)

    def accept_client(self, _):
        conn, _ = self.tcp.accept()
        index, self.next_index = self.next_index, self.next_index + 1
        if self.workers:
            worker = self.workers[index % len(self.workers)] if self.spread else self.workers[-1]
            socket.send_fds(worker[0], [packet(self.mode, struct.pack("=i", index))], [conn.fileno()])
        conn.close()

    def to_worker(self, data, fds=()):
        if not self.workers:
            raise RuntimeError("no worker")
        if fds:
            socket.send_fds(self.workers[-1][0], [data], list(fds))
        else:
            self.workers[-1][0].sendall(data)

    def command(self, _):
        line = sys.stdin.readline()
        if not line:
            raise SystemExit(0)
        words = line.split()
        if not words:
            return
        try:
            extra = self.run(words[0], words[1:], line.rstrip("\n").split(" ", 1)[1] if " " in line else "")
            self.answer("ok" + extra)
        except (RuntimeError, OSError, ValueError, IndexError) as e:
            self.answer("error %s" % e)

    def run(self, verb, args, rest):
        if verb == "send":
            self.to_worker(packet(int(args[0]), bytes.fromhex(args[1] if len(args) > 1 else "")))
        elif verb == "fds":
            opened = [os.open(os.devnull, os.O_RDONLY) for _ in range(int(args[1]))]
            try:
                self.to_worker(packet(int(args[0]), bytes.fromhex(args[2] if len(args) > 2 else "")), opened)
            finally:
                for fd in opened:
                    os.close(fd)
        elif verb == "fdsraw":
            opened = [os.open(os.devnull, os.O_RDONLY) for _ in range(int(args[0]))]
            try:
                self.to_worker(bytes.fromhex(args[1]), opened)
            finally:
                for fd in opened:
                    os.close(fd)
        elif verb == "raw":
            self.to_worker(bytes.fromhex(args[0]))
        elif verb == "bytewise":
            for b in bytes.fromhex(args[0]):
                self.to_worker(bytes([b]))
        elif verb == "mode":
            self.mode = MODES[args[0]]
        elif verb == "cert":
            self.to_worker(packet(CERT_PUBLIC, args[0].encode()))
            self.to_worker(packet(CERT_PRIVATE, args[1].encode()))
        elif verb == "ciphers":
            self.to_worker(packet(TLS_CIPHERS, rest.encode()))
        elif verb == "bits":
            self.to_worker(packet(TLS_BITS, struct.pack("=i", int(args[0]))))
        elif verb == "rejmsg":
            self.to_worker(packet(TLS_BITS_REJMSG, rest.encode()))
        elif verb == "shutdown":
            self.to_worker(packet(SHUTDOWN))
        elif verb == "stop":
            self.to_worker(packet(STOP))
        elif verb == "hangup":
            for worker in list(self.workers):
                worker[0].shutdown(socket.SHUT_RDWR)
        elif verb == "workers":
            return " %d" % len(self.workers)
        elif verb == "spread":
            self.spread = True
        else:
            raise ValueError("unknown command " + verb)
        return ""

    def serve(self):
        self.answer("ready")
        while True:
            for key, _ in self.sel.select():
                key.data(key.fileobj)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--locks", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    Master(args.locks, args.port, args.record).serve()


if __name__ == "__main__":
    main()
