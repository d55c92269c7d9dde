#!/usr/bin/python3
"""store_check.py - reads the message store's files from their layout alone
and prints them as JSON, so that tests see what the store wrote or left.

    store_check.py [--flat] message FILE

    store_check.py store PROFILES [MESSAGES] [--table HEX]

checks a whole store: every profile below PROFILES (or that one file) and,
with MESSAGES, every message file below it, the references held against
the reference bytes (tools/store_profiles.py, the profile half, lists the
checks); prints the report as JSON and exits 1 when it lists a problem.

"message" prints the head fields of a stored message file (32-bit little-endian
integers at 0..51, the NUL-padded channel at 52), the reference bytes from
94 (one per recipient slot), the items (envelope identifier, message
identifier, envelope From; null where the position is 0), the recipient
records (recipient, original, domain when msg_version is not 0) and the
message text, latin-1 decoded.  Every position and length is checked against
the file; what does not fit is listed under "errors".  With --flat one line
per value instead, "path=value" (path the keys and list positions joined by
dots, lists also giving "path.count"); a file that does not exist prints
"missing=1".
"""

import json
import os
import struct
import sys

HEAD_FIELDS = ["msg_version", "msg_data_pos", "creation_date", "recipient_count", "reference_count",
               "env_id_pos", "msg_id_pos", "env_from_pos", "first_to_pos", "spare1", "spare2", "spare3",
               "msg_data_len"]


def read_item(data, pos, errors, what):
    if pos == 0:
        return None, 0
    if pos + 2 > len(data) or pos + 2 + data[pos + 1] > len(data):
        errors.append("%s at %d lies outside the file" % (what, pos))
        return None, len(data)
    n = data[pos + 1]
    return data[pos + 2:pos + 2 + n].decode("latin-1"), pos + 2 + n


def message_file(path):
    data = open(path, "rb").read()
    out = {"size": len(data), "errors": []}
    if len(data) < 92:
        out["errors"].append("shorter than the preamble")
        return out
    head = dict(zip(HEAD_FIELDS, struct.unpack_from("<13I", data, 0)))
    out.update(head)
    out["channel"] = data[52:92].rstrip(b"\0").decode("latin-1")
    count = head["recipient_count"]
    out["refbytes"] = list(data[94:94 + count]) if 94 + count <= len(data) else None
    if out["refbytes"] is None:
        out["errors"].append("reference bytes outside the file")
    for name in ("env_id", "msg_id", "env_from"):
        out[name], _ = read_item(data, head[name + "_pos"], out["errors"], name)
    recipients = []
    pos = head["first_to_pos"]
    per = 2 if head["msg_version"] == 0 else 3
    for slot in range(min(count, 100000)):
        record = []
        for _ in range(per):
            text, pos = read_item(data, pos, out["errors"], "recipient %d" % slot)
            if text is None:
                break
            record.append(text)
        if len(record) < per:
            break
        recipients.append(record)
    out["recipients"] = recipients
    start = head["msg_data_pos"]
    if start > len(data):
        out["errors"].append("msg_data_pos beyond the file")
    out["text"] = data[start:].decode("latin-1")
    return out


def flat(value, path, out):
    if isinstance(value, dict):
        for key, item in value.items():
            flat(item, path + [key], out)
    elif isinstance(value, list):
        out.append((".".join(path + ["count"]), len(value)))
        for i, item in enumerate(value):
            flat(item, path + [str(i)], out)
    else:
        out.append((".".join(path), "" if value is None else value))


def store(args):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import store_profiles
    table = store_profiles.DEFAULT_TABLE
    if "--table" in args:
        at = args.index("--table")
        table = bytes.fromhex(args[at + 1])
        args = args[:at] + args[at + 2:]
    if not 1 <= len(args) <= 2 or len(table) != 128:
        sys.stderr.write("usage: store_check.py store PROFILES [MESSAGES] [--table HEX]\n")
        return 2
    report = store_profiles.check([args[0]], args[1] if len(args) > 1 else None, table)
    print(json.dumps(report))
    return 1 if report["problems"] else 0


def main():
    args = sys.argv[1:]
    if args[:1] == ["store"]:
        return store(args[1:])
    as_flat = args[:1] == ["--flat"]
    if as_flat:
        args = args[1:]
    if len(args) != 2 or args[0] not in ("message",):
        sys.stderr.write("usage: store_check.py [--flat] message FILE\n")
        return 2
    if not os.path.exists(args[1]):
        description = {"missing": 1}
    else:
        description = message_file(args[1])
    if not as_flat:
        print(json.dumps(description))
        return 0
    lines = []
    flat(description, [], lines)
    for key, value in lines:
        text = str(value).replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
        print("%s=%s" % (key, text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
