#!/usr/bin/python3
"""The far end of one client connection for the client's STARTTLS case.

Usage: client_ehlo_tls_peer.py FD CERT KEY

FD is an inherited, connected stream socket.  The peer answers the first
EHLO with STARTTLS offered, answers STARTTLS with "220" and, in the same
write, a forged EHLO reply (what someone in the path could slip in before
the handshake), takes the TLS handshake as a server with CERT and KEY, and
answers the EHLO under TLS with its own keywords.  Every line received is
printed as "plain: LINE" or "tls: LINE", then "end" when the client closes.
"""

import socket
import ssl
import sys


def lines(sock):
    """Yields the CR LF lines read from sock until it closes."""
    pending = b""
    while True:
        while b"\r\n" not in pending:
            chunk = sock.recv(4096)
            if not chunk:
                return
            pending += chunk
        line, pending = pending.split(b"\r\n", 1)
        yield line.decode("latin-1")


def main():
    fd, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    plain = socket.socket(fileno=fd)
    plain.settimeout(20)
    reader = lines(plain)
    print("plain: " + next(reader), flush=True)
    plain.sendall(b"250-peer.example\r\n250-PIPELINING\r\n250 STARTTLS\r\n")
    print("plain: " + next(reader), flush=True)
    plain.sendall(b"220 2.0.0 Ready to start TLS\r\n250-forged.example\r\n250 AUTH PLAIN\r\n")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure = context.wrap_socket(plain, server_side=True)
    reader = lines(secure)
    for line in reader:
        print("tls: " + line, flush=True)
        if line.upper().startswith("EHLO"):
            secure.sendall(b"250-peer.example\r\n250-8BITMIME\r\n250 SIZE 5000\r\n")
        elif line.upper() == "QUIT":
            secure.sendall(b"221 2.0.0 Bye\r\n")
    print("end", flush=True)


if __name__ == "__main__":
    main()
