#!/usr/bin/python3
"""A small directory for the CRAM-MD5 relay cases of the LDAP password source.

It speaks LDAPv3 (RFC 4511) on 127.0.0.1 at a free port, which it prints
as "PORT <n>" on its first output line once it accepts, and answers:

  simple bind     anonymous only (success); any other is invalidCredentials
  search          an equality filter on uid under the base: the DN of the
                  matching entry, then the done message
  SASL CRAM-MD5   without credentials: saslBindInProgress (14) with a fresh
                  challenge of this connection; with credentials "DN digest":
                  success when the digest is the HMAC-MD5 (RFC 2195) of that
                  challenge keyed by the entry's password, else
                  invalidCredentials.  A challenge is answered once.
  unbind          closes the connection
  anything else   protocolError, or unwillingToPerform for extended requests

Entries are given as --entry uid=password under --base.  The peer ends by
itself after --lifetime seconds, so a killed test leaves none running.
Runs on Debian's /usr/bin/python3 with python3-pyasn1-modules.
"""

import argparse
import hashlib
import hmac
import os
import random
import socket
import socketserver
import sys
import threading
import time

from pyasn1.codec.ber import decoder, encoder
from pyasn1_modules import rfc2251

SUCCESS, PROTOCOL_ERROR, SASL_IN_PROGRESS = 0, 2, 14
INVALID_CREDENTIALS, UNWILLING = 49, 53


def read_message(sock):
    """One whole BER element from the socket, or None at its end."""
    head = sock.recv(2, socket.MSG_WAITALL)
    if len(head) < 2:
        return None
    length = head[1]
    extra = b""
    if length & 0x80:
        count = length & 0x7F
        extra = sock.recv(count, socket.MSG_WAITALL)
        if len(extra) < count:
            return None
        length = int.from_bytes(extra, "big")
    body = sock.recv(length, socket.MSG_WAITALL) if length else b""
    if len(body) < length:
        return None
    return head + extra + body


def ldap_result(kind, code, message=""):
    res = kind
    res.setComponentByName("resultCode", code)
    res.setComponentByName("matchedDN", "")
    res.setComponentByName("errorMessage", message)
    return res


def envelope(msgid, op_name, op):
    msg = rfc2251.LDAPMessage()
    msg.setComponentByName("messageID", msgid)
    msg.getComponentByName("protocolOp").setComponentByName(op_name, op)
    return encoder.encode(msg)


class Directory:
    def __init__(self, base, entries):
        self.base = base
        self.passwords = {}  # lower-cased DN -> password
        self.dns = {}  # uid -> DN
        for uid, password in entries:
            dn = "uid=%s,%s" % (uid, base)
            self.dns[uid] = dn
            self.passwords[dn.lower()] = password.encode()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        directory = self.server.directory
        challenge = None
        while True:
            data = read_message(self.request)
            if data is None:
                return
            try:
                msg, _ = decoder.decode(data, asn1Spec=rfc2251.LDAPMessage())
            except Exception:
                return
            msgid = int(msg.getComponentByName("messageID"))
            op = msg.getComponentByName("protocolOp")
            name = op.getName()
            if name == "unbindRequest":
                return
            if name == "bindRequest":
                out, challenge = self.bind(directory, op.getComponent(), challenge)
                self.request.sendall(envelope(msgid, "bindResponse", out))
            elif name == "searchRequest":
                for reply in self.search(directory, msgid, op.getComponent()):
                    self.request.sendall(reply)
            elif name == "extendedReq":
                self.request.sendall(
                    envelope(msgid, "extendedResp", ldap_result(rfc2251.ExtendedResponse(), UNWILLING)))
            else:
                return

    @staticmethod
    def bind(directory, req, challenge):
        auth = req.getComponentByName("authentication")
        response = rfc2251.BindResponse()
        if auth.getName() == "simple":
            anonymous = not bytes(req.getComponentByName("name")) and not bytes(auth.getComponent())
            return ldap_result(response, SUCCESS if anonymous else INVALID_CREDENTIALS), challenge
        if auth.getName() != "sasl":
            return ldap_result(response, PROTOCOL_ERROR), challenge
        sasl = auth.getComponent()
        if str(sasl.getComponentByName("mechanism")) != "CRAM-MD5":
            return ldap_result(response, 7), challenge  # authMethodNotSupported
        creds = sasl.getComponentByName("credentials")
        if not creds.isValue or not bytes(creds):
            fresh = "<%d.%d@dir.site-a.example>" % (random.randrange(1 << 30), int(time.time()))
            ldap_result(response, SASL_IN_PROGRESS)
            response.setComponentByName("serverSaslCreds", fresh.encode())
            return response, fresh.encode()
        # One answer per challenge, right or wrong.
        text = bytes(creds)
        dn, _, digest = text.rpartition(b" ")
        password = directory.passwords.get(dn.decode("utf-8", "replace").lower())
        ok = (challenge is not None and password is not None and
              hmac.compare_digest(hmac.new(password, challenge, hashlib.md5).hexdigest().encode(), digest))
        return ldap_result(response, SUCCESS if ok else INVALID_CREDENTIALS), None

    @staticmethod
    def search(directory, msgid, req):
        found = None
        flt = req.getComponentByName("filter")
        if flt.getName() == "equalityMatch":
            ava = flt.getComponent()
            attr = bytes(ava.getComponentByName("attributeDesc")).decode("utf-8", "replace")
            value = bytes(ava.getComponentByName("assertionValue")).decode("utf-8", "replace")
            if attr.lower() == "uid":
                found = directory.dns.get(value)
        base = bytes(req.getComponentByName("baseObject")).decode("utf-8", "replace")
        replies = []
        if found and found.lower().endswith(base.lower()):
            entry = rfc2251.SearchResultEntry()
            entry.setComponentByName("objectName", found)
            entry.setComponentByName("attributes", rfc2251.PartialAttributeList())
            replies.append(envelope(msgid, "searchResEntry", entry))
        replies.append(envelope(msgid, "searchResDone", ldap_result(rfc2251.SearchResultDone(), SUCCESS)))
        return replies


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base", default="ou=accounts,o=site-a")
    parser.add_argument("--entry", action="append", default=[], help="uid=password")
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()
    entries = [tuple(e.split("=", 1)) for e in args.entry]
    server = Server(("127.0.0.1", 0), Handler)
    server.directory = Directory(args.base, entries)
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
