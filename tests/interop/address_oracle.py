"""Reads address-list texts, one per line in hex, and writes one JSON line
for each: how Python's email package reads it.

  ok       the header registry's address parser found no InvalidHeaderDefect
           and raised nothing
  defects  the names of all defects it reported
  error    the exception's name when it raised one, else null
  groups   its groups in order: group (a named group, not a lone mailbox),
           name, and the mailboxes with name, local part and domain
  pairs    email.utils.getaddresses: (real name, address) in order, read
           the classic way (strict=False where the installed version has
           the flag: its strict check refuses every domain literal)

Every text is hex (UTF-8 with surrogate escapes), so any byte round-trips.
"""
import json
import sys
from email import errors, policy
from email.utils import getaddresses


def hx(s):
    return (s or '').encode('utf-8', 'surrogateescape').hex()


def registry(text):
    header = policy.default.header_factory('To', text)
    groups = [{'group': g.display_name is not None, 'name': hx(g.display_name),
               'mailboxes': [{'name': hx(a.display_name), 'local': hx(a.username),
                              'domain': hx(a.domain)} for a in g.addresses]}
              for g in header.groups]
    return groups, [type(d).__name__ for d in header.defects]


def pairs(text):
    try:
        found = getaddresses([text], strict=False)
    except TypeError:  # a version without the strict flag
        found = getaddresses([text])
    return [[hx(n), hx(a)] for n, a in found]


def main():
    for line in sys.stdin:
        text = bytes.fromhex(line.strip()).decode('utf-8', 'surrogateescape')
        out = {'ok': False, 'defects': [], 'error': None, 'groups': [], 'pairs': []}
        try:
            out['groups'], out['defects'] = registry(text)
            out['ok'] = not any(d == 'InvalidHeaderDefect' for d in out['defects'])
        except Exception as e:  # any failure of the parser is a rejection
            out['error'] = type(e).__name__
        try:
            out['pairs'] = pairs(text)
        except Exception as e:
            out['error'] = out['error'] or type(e).__name__
        print(json.dumps(out, sort_keys=True))


if __name__ == '__main__':
    main()
