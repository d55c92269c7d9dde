#!/usr/bin/env python3
"""client_outcomes_files.py - message files as the independent reader
(tools/msgfile_reader.py) sees them, one value a line:

  FILE<TAB>kind=message            (or deferred, notification)
  FILE<TAB>recipient.I=ADDRESS     each recipient in file order
  FILE<TAB>original.I=ORIGINAL     its original address, when it has one
  FILE<TAB>records=N               the records after the text
  FILE<TAB>record.I=WHY            each record's reason, line feeds as \\n

Usage: client_outcomes_files.py FILE...; exit status 1 when a file does
not read whole (the reason on standard error).
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import msgfile_reader  # noqa: E402


def main(argv):
    failed = False
    for name in argv:
        reading, why = msgfile_reader.read_path(name)
        if reading is None:
            print("%s: %s" % (name, why), file=sys.stderr)
            failed = True
            continue
        out = [("kind", reading["kind"])]
        for i, r in enumerate(reading["recipients"]):
            out.append(("recipient.%d" % i, r["address"]))
            if "original" in r:
                out.append(("original.%d" % i, r["original"]))
        out.append(("records", str(len(reading["records"]))))
        for i, r in enumerate(reading["records"]):
            out.append(("record.%d" % i, r["why"].replace("\n", "\\n")))
        for key, value in out:
            sys.stdout.write("%s\t%s=%s\n" % (name, key, value))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
