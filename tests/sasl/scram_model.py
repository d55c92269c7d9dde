#!/usr/bin/python3
"""An independent model of the SCRAM-MD5 computations, from their roles.

Usage: scram_model.py PASSWORD CCHAL SCHAL SECPROPS (all hexadecimal).
The salt is the first 8 bytes of the server challenge.  Prints one
"name=hex" line each for the verifier (salt, client verifier, server key),
the client key, the client proof, the server proof and the integrity key.
"""
import hashlib
import hmac
import sys


def hm(key, *texts):
    return hmac.new(key, b"".join(texts), "md5").digest()


def main():
    password, cchal, schal, secprops = (bytes.fromhex(a) for a in sys.argv[1:5])
    salt = schal[:8]
    salted = hm(password, salt)
    client_key = hashlib.md5(salted).digest()
    client_verifier = hashlib.md5(client_key).digest()
    server_key = hm(salted, salt)
    signature = hm(client_verifier, schal, cchal, secprops)
    proof = bytes(a ^ b for a, b in zip(client_key, signature))
    out = {
        "verifier": salt + client_verifier + server_key,
        "clientkey": client_key,
        "cproof": proof,
        "sproof": hm(server_key, cchal, schal, secprops),
        "integrity": hm(client_key, schal, cchal, secprops),
    }
    for name, value in out.items():
        print(f"{name}={value.hex()}")


if __name__ == "__main__":
    main()
