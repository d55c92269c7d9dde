#!/usr/bin/python3
"""The far end of one client connection for the client's DIGEST-MD5 case.

Usage: client_auth_peer.py FD USER PASSWORD REALM

FD is an inherited, connected stream socket.  The peer expects
"AUTH DIGEST-MD5", sends a challenge whose base64 line is longer than an
ordinary reply line, and checks the client's response value as RFC 2831
computes it for USER, PASSWORD and REALM (service "smtp", the digest-uri
the client names).  A right response gets the server's rspauth, and the
client's empty line after it "235"; a wrong one "535".  Every line
received is printed, then "response ok" or "response wrong", and "end"
when the client closes.
"""

import base64
import hashlib
import re
import socket
import sys


def md5(data):
    return hashlib.md5(data).digest()


def hexmd5(data):
    return hashlib.md5(data).hexdigest()


def fields(text):
    """The directives of a digest response as a dictionary."""
    out = {}
    for m in re.finditer(r'([A-Za-z-]+)=(?:"((?:[^"\\]|\\.)*)"|([^,]*))', text):
        out[m.group(1).lower()] = m.group(2) if m.group(2) is not None else m.group(3)
    return out


def main():
    fd, user, password, realm = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    sock = socket.socket(fileno=fd)
    sock.settimeout(20)
    stream = sock.makefile("rb")

    def line():
        """The next CR LF line, None when the client has closed."""
        raw = stream.readline()
        return raw[:-2].decode("latin-1") if raw.endswith(b"\r\n") else None

    print(line(), flush=True)
    nonce = base64.b64encode(b"a nonce of thirty-three bytes....").decode()
    challenge = ('realm="%s",nonce="%s",qop="auth",charset=utf-8,algorithm=md5-sess,maxbuf=65536,'
                 'cipher="3des,des,rc4-40,rc4,rc4-56"' % (realm, nonce))
    sock.sendall(b"334 " + base64.b64encode(challenge.encode()) + b"\r\n")
    response = base64.b64decode(line()).decode()
    f = fields(response)
    a1 = (md5(("%s:%s:%s" % (user, realm, password)).encode()) +
          (":%s:%s" % (nonce, f.get("cnonce", ""))).encode())
    def value(method):
        a2 = ("%s:%s" % (method, f.get("digest-uri", ""))).encode()
        return hexmd5(("%s:%s:%s:%s:auth:%s" % (hexmd5(a1), nonce, f.get("nc", ""), f.get("cnonce", ""),
                                                   hexmd5(a2))).encode())
    right = (f.get("response") == value("AUTHENTICATE") and f.get("nonce") == nonce
             and f.get("realm") == realm and f.get("username") == user
             and f.get("digest-uri") == "smtp/mx.remote.example")
    print("response ok" if right else "response wrong: " + response, flush=True)
    if right:
        sock.sendall(b"334 " + base64.b64encode(("rspauth=" + value("")).encode()) + b"\r\n")
        print("final: [%s]" % line(), flush=True)
        sock.sendall(b"235 2.7.0 Authentication successful\r\n")
    else:
        sock.sendall(b"535 5.7.8 Authentication credentials invalid\r\n")
    while (text := line()) is not None:
        print(text, flush=True)
        if text.upper() == "QUIT":
            sock.sendall(b"221 2.0.0 Bye\r\n")
    print("end", flush=True)


if __name__ == "__main__":
    main()
