#!/usr/bin/env python3
"""dsn_check.py - reads notification files as RFC 3464 / RFC 6522 reports.

Each file is split by the independent message-file reader
(tools/msgfile_reader.py); its message text is parsed by Python's email
package (policy default) and described field by field, so that tests
compare the report as a second reader sees it:

  envelope       the envelope lines as [letter, value]
  recipients     the recipient records as the reader gives them
  header_names   the report header's labels in file order
  after_header   the first two body lines (the preamble and the first
                 delimiter of a multipart report)
  content_type, report_type, boundary   of the report
  parts          the content types of the report's parts
  per_message    the per-message fields of the delivery-status part
  per_recipient  one object per recipient block (field names lower case)
  returned       the third part: its type, its header labels and the
                 number of body lines it carries
  text           the whole text of a plain (non-multipart) report
  subject, received, to, from   the report header's lines of that label

Each field value is checked against the RFC 3464 grammar where one
applies; a mismatch is listed under "errors" (empty when the file is a
proper report).

Usage: dsn_check.py [--flat] FILE...  prints one JSON object: file name ->
description; with --flat one line per value instead, "file<TAB>path=value"
(path the keys and list positions joined by dots).
"""

import email
import email.policy
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import msgfile_reader  # noqa: E402

XTEXT = r"(?:[!-*,-<>-~]|\+[0-9A-F]{2})+"
TYPED = re.compile(r"^[A-Za-z0-9-]+;" + XTEXT + r"$")
STATUS = re.compile(r"^[245]\.\d{1,3}\.\d{1,3}(?: \(([^()\\]*)\))?$")
ACTIONS = {"failed", "delayed", "delivered", "relayed", "expanded", "read", "monitor"}


def header_names(raw):
    names = []
    for line in raw.split("\n"):
        if not line.strip():
            break
        if line[:1] in (" ", "\t"):
            continue
        names.append(line.split(":", 1)[0])
    return names


def unfold(value):
    return re.sub(r"\r?\n[ \t]+", " ", str(value)).strip()


def check_block(block, fields, errors, where):
    for name, value in block.items():
        fields[name.lower()] = unfold(value)
    for name in ("original-recipient", "final-recipient"):
        if name in fields and not TYPED.match(fields[name]):
            errors.append("%s: %s not type;xtext: %r" % (where, name, fields[name]))
    if "reporting-mta" in fields and not re.match(r"^dns;\S+ \([^()]*\)$", fields["reporting-mta"]):
        errors.append("%s: reporting-mta %r" % (where, fields["reporting-mta"]))
    if "original-envelope-id" in fields and not re.match("^" + XTEXT + "$", fields["original-envelope-id"]):
        errors.append("%s: original-envelope-id not xtext" % where)
    if "status" in fields and not STATUS.match(fields["status"]):
        errors.append("%s: status %r" % (where, fields["status"]))
    if "action" in fields and fields["action"] not in ACTIONS:
        errors.append("%s: action %r" % (where, fields["action"]))


def describe(path):
    with open(path, "rb") as f:
        data = f.read()
    lines = msgfile_reader.split_lines(data)
    env, pos = msgfile_reader.read_envelope(lines, 0)
    recipients, boundary_line, pos = msgfile_reader.read_recipients(lines, pos, env)
    boundary, form = msgfile_reader.boundary_of(boundary_line)
    section, pos = msgfile_reader.read_text(lines, pos, boundary, form == "legacy")
    raw = b"".join(line + b"\r\n" for line, _ in section)
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    text_lines = [msgfile_reader.text(line) for line, _ in section]
    empty = text_lines.index("") if "" in text_lines else len(text_lines)
    out = {"envelope": env["lines"], "recipients": recipients,
           "header_names": header_names("\n".join(text_lines)),
           "after_header": text_lines[empty + 1:empty + 3],
           "content_type": msg.get_content_type(),
           "report_type": msg.get_param("report-type"), "boundary": msg.get_boundary(),
           "subject": str(msg.get("subject", "")), "received": unfold(msg.get("received", "")), "to": str(msg.get("to", "")), "from": str(msg.get("from", "")),
           "errors": [str(d) for d in msg.defects]}
    if not msg.is_multipart():
        out["text"] = msg.get_content().replace("\r\n", "\n")
        return out
    parts = msg.get_payload()
    out["parts"] = [p.get_content_type() for p in parts]
    if parts and parts[0].get_content_type() == "text/plain":
        out["text_part"] = {"charset": parts[0].get_content_charset() or "",
                            "text": parts[0].get_content().replace("\r\n", "\n")}
    if len(parts) >= 2 and parts[1].get_content_type() == "message/delivery-status":
        blocks = parts[1].get_payload()
        out["per_message"] = {}
        check_block(blocks[0], out["per_message"], out["errors"], "per-message")
        out["per_recipient"] = []
        for i, block in enumerate(blocks[1:]):
            fields = {}
            check_block(block, fields, out["errors"], "recipient %d" % i)
            out["per_recipient"].append(fields)
    if len(parts) >= 3:
        third = parts[2]
        returned = {"type": third.get_content_type()}
        if third.get_content_type() == "message/rfc822":
            inner = third.get_payload()[0]
            returned["header_names"] = list(inner.keys())
            if inner.is_multipart():
                body = inner.as_string().replace("\r\n", "\n").partition("\n\n")[2]
            else:
                body = inner.get_content()
            returned["body_lines"] = len(body.splitlines())
        else:
            content = third.get_payload(decode=True).decode("utf-8", "replace").replace("\r\n", "\n")
            head, _, body = content.partition("\n\n")
            returned["header_names"] = header_names(head + "\n")
            returned["body_lines"] = len([l for l in body.split("\n")]) - 1 if body else 0
        out["returned"] = returned
    return out


def flatten(prefix, value, out):
    if isinstance(value, dict):
        for k in sorted(value):
            flatten(prefix + [str(k)], value[k], out)
    elif isinstance(value, (list, tuple)):
        out.append((".".join(prefix + ["count"]), str(len(value))))
        for i, v in enumerate(value):
            flatten(prefix + [str(i)], v, out)
    else:
        text = "" if value is None else str(value)
        out.append((".".join(prefix), text.replace("\\", "\\\\").replace("\n", "\\n")))


def main(argv):
    flat = "--flat" in argv
    argv = [a for a in argv if a != "--flat"]
    result = {}
    for name in argv:
        try:
            result[name] = describe(name)
        except Exception as e:  # the reader and parser raise many kinds
            result[name] = {"errors": ["%s: %s" % (type(e).__name__, e)]}
    if flat:
        for name in argv:
            pairs = []
            flatten([], result[name], pairs)
            for path, value in pairs:
                sys.stdout.write("%s\t%s=%s\n" % (name, path, value))
        return 0
    json.dump(result, sys.stdout, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
