#!/usr/bin/python3
# header_check.py - reads message headers with Python's email package and
# says what it finds, so that a test can hold a header it produced against
# an independent reader.
#
# Input: one header a line, as hex of its bytes (the lines as written, each
# ending in LF).  Output: one line per header, four tab-separated parts:
#   the number of fields the parser saw;
#   the parser's defects of the message and of every field, comma-separated;
#   for each Date field, the whole seconds between it and now
#   (parsedate_to_datetime), comma-separated, "?" for one it cannot read;
#   for each Message-ID and Resent-Message-ID field, 1 when the whole value
#   is one RFC 5322 msg-id, else 0.
import datetime
import email
import email.errors
import email.policy
import sys
from email import _header_value_parser as hvp
from email.parser import BytesHeaderParser
from email.utils import parsedate_to_datetime


def msg_id_ok(value):
    try:
        token = hvp.get_msg_id(value.strip())
    except Exception:
        return False
    parsed, rest = token
    return rest == "" and not parsed.all_defects and parsed.token_type == "msg-id"


def check(raw):
    msg = BytesHeaderParser(policy=email.policy.default).parsebytes(raw + b"\n")
    # Only the header is given: a multipart type without parts is no fault of it.
    defects = [type(d).__name__ for d in msg.defects
               if not isinstance(d, email.errors.MultipartInvariantViolationDefect)]
    now = datetime.datetime.now(datetime.timezone.utc)
    dates, ids = [], []
    for name, value in msg.items():
        defects += ["%s: %s" % (name, type(d).__name__) for d in getattr(value, "defects", ())]
        lower = name.lower()
        if lower == "date":
            try:
                dates.append((parsedate_to_datetime(str(value)) - now).total_seconds())
            except Exception:
                dates.append(None)
        if lower in ("message-id", "resent-message-id"):
            ids.append(msg_id_ok(str(value)))
    return "%d\t%s\t%s\t%s" % (len(msg.items()), ",".join(defects),
                               ",".join("?" if d is None else "%d" % round(d) for d in dates),
                               "".join("1" if i else "0" for i in ids))


for line in sys.stdin:
    line = line.strip()
    print(check(bytes.fromhex(line)))
