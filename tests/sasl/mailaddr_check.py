"""Checks local mail addresses with Python's own address parser.

Reads lines "LOCAL DOMAIN ADDRESS", each field an "x" and hex (the name given to
the address builder, its domain, and the address it wrote).  For each the
address must parse as one addr-spec without defects, give back the local
part with control and 8-bit bytes dropped and the domain in lower case, and
be quoted exactly when that local part is not a dot-atom.  Prints one line
per address that fails and exits 1 when any did.
"""
import re
import sys
from email.headerregistry import Address

ATEXT = r"[A-Za-z0-9!#$%&'*+\-/=?^_`{|}~]+"
DOT_ATOM = re.compile(ATEXT + r"(\." + ATEXT + r")*")


def check(local, domain, address):
    kept = "".join(c for c in local if 0x20 <= ord(c) <= 0x7E)
    try:
        parsed = Address(addr_spec=address)
    except Exception as e:  # any refusal is a failure of the builder
        return "refused: %s" % e
    if parsed.username != kept:
        return "local part %r" % parsed.username
    if parsed.domain != domain.lower():
        return "domain %r" % parsed.domain
    quoted = address.startswith('"')
    if quoted == bool(DOT_ATOM.fullmatch(kept)):
        return "quoted" if quoted else "not quoted"
    return None


def main():
    failures = 0
    for line in sys.stdin:
        fields = line.split()
        if len(fields) != 3:
            continue
        local, domain, address = (bytes.fromhex(f[1:]).decode("latin-1") for f in fields)
        why = check(local, domain, address)
        if why:
            failures += 1
            print("%r @ %r -> %r: %s" % (local, domain, address, why))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
