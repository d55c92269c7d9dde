"""Reads address texts, one per line in hex, and writes one line for each:
the addresses Python's email package finds in it, two fields apart by a
tab.

  first   the header registry's address parser: the addr_spec of every
          mailbox, groups flattened
  second  email.utils.getaddresses: the address of every pair, read the
          classic way (strict=False where the installed version has the flag)

A field is its addresses in hex (UTF-8 with surrogate escapes) apart by
blanks, "-" standing for an empty one; "!" and the exception's name when
that reader raised.
"""
import sys
from email import policy
from email.utils import getaddresses


def hx(s):
    return s.encode('utf-8', 'surrogateescape').hex() or '-'


def registry(text):
    header = policy.default.header_factory('To', text)
    return [a.addr_spec for g in header.groups for a in g.addresses]


def pairs(text):
    try:
        found = getaddresses([text], strict=False)
    except TypeError:  # a version without the strict flag
        found = getaddresses([text])
    return [a for _, a in found]


def field(reader, text):
    try:
        return ' '.join(hx(a) for a in reader(text))
    except Exception as e:  # any failure of the reader is its answer
        return '!' + type(e).__name__


def main():
    for line in sys.stdin:
        text = bytes.fromhex(line.strip()).decode('utf-8', 'surrogateescape')
        print(field(registry, text) + '\t' + field(pairs, text))


if __name__ == '__main__':
    main()
