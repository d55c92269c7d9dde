#!/usr/bin/python3
# line_service.py - a conversion service command for the streaming
# converter's tests.  It reads the part from INPUT_FILE (its content header
# lines, an empty line, the body) and the envelope from INFO_FILE, and
# writes its result to OUTPUT_FILE, as the variant named by its first
# argument says; the second argument is the service's name.
#   changed  the part's header becomes "Content-type: text/plain;
#            charset=us-ascii" and "Content-description: NAME", every body
#            line gets "NAME: " in front; exit 0
#   info     the result's body is the info file's text, its header
#            "Content-type: text/plain" with the envelope lines again
#            (the converter removes those); exit 0
#   long     a body of one line of 20,000 "x" and a line "end"; exit 0
#   none     writes nothing; exit 0
#   header   a header alone ("Content-type: text/plain" and
#            "Content-description: header only"), no empty line; exit 0
#   fail     writes part of a result, then exit 1
#   files    the body lists the three file names, one a line; exit 0
#   link     the result is a symbolic link to the part file; exit 0
#   fifo     the result is a named pipe; exit 0
import os
import sys


def main():
    variant = sys.argv[1]
    name = sys.argv[2] if len(sys.argv) > 2 else ""
    part_name = os.environ["INPUT_FILE"]
    result_name = os.environ["OUTPUT_FILE"]
    info_name = os.environ["INFO_FILE"]
    with open(part_name, "rb") as f:
        part = f.read()
    with open(info_name, "rb") as f:
        info = f.read()
    head, sep, body = part.partition(b"\n\n")
    if not sep:
        body = b""
    if variant == "none":
        return 0
    if variant == "link":
        os.symlink(part_name, result_name)
        return 0
    if variant == "fifo":
        os.mkfifo(result_name, 0o600)
        return 0
    out = open(result_name, "xb")
    if variant == "changed":
        out.write(b"Content-type: text/plain; charset=us-ascii\n")
        out.write(b"Content-description: " + name.encode() + b"\n\n")
        for line in body.splitlines(keepends=True):
            out.write(name.encode() + b": " + line)
    elif variant == "info":
        out.write(b"Content-type: text/plain\n" + info + b"\n" + info)
    elif variant == "long":
        out.write(b"Content-type: text/plain\n\n" + b"x" * 20000 + b"\nend\n")
    elif variant == "header":
        out.write(b"Content-type: text/plain\nContent-description: header only\n")
    elif variant == "files":
        out.write(b"Content-type: text/plain\n\n")
        for n in (part_name, result_name, info_name):
            out.write(n.encode() + b"\n")
    elif variant == "fail":
        out.write(b"Content-type: text/plain\n\nhalf")
        out.close()
        return 1
    out.close()
    return 0


sys.exit(main())
