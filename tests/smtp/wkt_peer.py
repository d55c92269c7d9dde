#!/usr/bin/env python3
"""The far end of one TCP connection for the socket callbacks' tests.

usage: wkt_peer.py PORT READY_FILE MODE [COUNT | TEXT]

Listens on 127.0.0.1:PORT, writes READY_FILE once it listens, takes one
connection, serves it in MODE and exits.  The bytes it sends are the
pattern byte i = (7 * i + 3) % 256, which holds NUL, CR, LF and bytes with
the high bit set.

  lockstep COUNT  COUNT bytes of the pattern, one per send; after each it
                  waits for one byte back before it sends the next
  burst COUNT     COUNT bytes of the pattern in one send, then ends its
                  side and waits for the other end to close
  sink COUNT      reads COUNT bytes, then answers "<count> <sha256>\\r\\n"
                  of what it read and waits for the other end to close
  text TEXT       TEXT in one send, then waits for the other end to close
  close           closes at once
  silent          sends nothing and waits for the other end to close
  reset           closes at once with a reset
"""
import hashlib
import os
import socket
import struct
import sys


def pattern(count):
    return bytes((7 * i + 3) % 256 for i in range(count))


def drain(conn):
    while conn.recv(65536):
        pass


def main():
    port, ready, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    arg = sys.argv[4] if len(sys.argv) > 4 else "0"
    count = int(arg) if arg.isdigit() else 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    with open(ready + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(ready + ".tmp", ready)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if mode == "lockstep":
        for b in pattern(count):
            conn.sendall(bytes([b]))
            if not conn.recv(1):
                break
    elif mode == "burst":
        conn.sendall(pattern(count))
        conn.shutdown(socket.SHUT_WR)
        drain(conn)
    elif mode == "sink":
        got = bytearray()
        while len(got) < count:
            piece = conn.recv(65536)
            if not piece:
                break
            got += piece
        conn.sendall(b"%d %s\r\n" % (len(got), hashlib.sha256(got).hexdigest().encode()))
        drain(conn)
    elif mode == "text":
        conn.sendall(arg.encode("latin-1"))
        drain(conn)
    elif mode == "silent":
        drain(conn)
    elif mode == "reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


if __name__ == "__main__":
    main()
