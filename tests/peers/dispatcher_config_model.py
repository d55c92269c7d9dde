#!/usr/bin/python3
"""A model of the dispatcher configuration file, written from its rules.

    dispatcher_config_model.py --host NAME --zone ZONE [--wp SECONDS] FILE...

ZONE is the built-in block-list zone.  For each file it prints what a
walk over the services gives and the defaults, in the dump program's
format (tests/dispatcher/config_dump.cc):
"== n", then "walk i result name" and the record for each service, the
last walk line with result 0 and the name "*", then the defaults.  The
option-file reading covers what the configuration cases write: NAME=value
lines (names blank-compressed, compared without regard to case, the first
occurrence wins, the value everything after the first "="), comment
lines, empty lines and [name=value] group headers; no includes,
continuations or tailor references.

The short host name is the host name up to its first character that is
not a letter, digit or underscore.  Shares no code with the library.
"""
import argparse
import socket
import sys

RBL_ZONE = None  # set from the command line
NAME_MAX = 15
TEXT_MAX = 255

# (option, field, default, scope); scope g global only, s service only,
# b both.  In the order of the record, which the reading follows.
TABLE = [
    ("port", "ports", None, "s"),
    ("tls_port", "tls_ports", None, "s"),
    ("bind", "bind_addr", None, "g"),
    ("interface_address", "bind_addr", None, "s"),
    ("unix_domain", "unix_domain", "", "b"),
    ("image", "image_name", "", "s"),
    ("logfile", "logfile_name", "", "s"),
    ("min_procs", "min_procs", 0, "b"),
    ("max_procs", "max_procs", 5, "b"),
    ("min_conns", "min_conns", 3, "b"),
    ("max_conns", "max_conns", 10, "b"),
    ("max_shutdown", "max_shutdown", 2, "b"),
    ("max_life_time", "max_life_time", 86400, "b"),
    ("max_life_conns", "max_life_conns", 300, "b"),
    ("max_idle_time", "max_idle_time", 0, "b"),
    ("debug", "debug", 0, "b"),
    ("ucx_hold", "ucx_hold", 1, "b"),
    ("historical_time", "historical_time", 120, "b"),
    ("ident", "do_ident", 0, "b"),
    ("backlog", "backlog", 5, "b"),
    ("astlm", "astlm", 500, "b"),
    ("biolm", "biolm", 100, "b"),
    ("bytlm", "bytlm", 200000, "b"),
    ("cpulm", "cpulm", 0, "b"),
    ("diolm", "diolm", 100, "b"),
    ("enqlm", "enqlm", 0, "b"),
    ("fillm", "fillm", 0, "b"),
    ("jtquota", "jtquota", 0, "b"),
    ("pgflquota", "pgflquota", 500000, "b"),
    ("prclm", "prclm", 0, "b"),
    ("tqelm", "tqelm", 500, "b"),
    ("wsdefault", "wsdefault", 0, "b"),
    ("wsextent", "wsextent", 0, "b"),
    ("wsquota", "wsquota", 0, "b"),
    ("trace_total_buffer_size", "trace_total_buffer_size", 0, "b"),
    ("trace_per_conn_buffer_size", "trace_per_conn_buffer_size", 0, "b"),
    ("priority", "priority", 4, "b"),
    ("parameter", "parameter", "", "b"),
    ("stacksize", "stacksize", 0, "b"),
    ("max_handoffs", "max_handoffs", 5, "b"),
    ("needs_dcl", "needs_dcl", 1, "s"),
    ("set_network", "set_network", 1, "b"),
    ("new_features", "new_features", 1, "b"),
    ("wp_timeout", "wp_timeout", 30, "b"),
    ("user", "user", "", "b"),
    ("group", "group", "", "b"),
    ("enable_rbl", "rbl_verify", 0, "b"),
    ("dns_verify_domain", "dns_verify_domains", None, "b"),
    ("tls_certificate", "certs", None, "b"),
    ("tls_ciphers", "ciphers", "DEFAULT", "b"),
    ("tls_min_bits", "min_bits", 0, "b"),
    ("tls_bits_reject_msg", "bits_reject_msg", "", "b"),
]

SHORT_TEXTS = {"user", "group", "short_name"}
INT32_MAX = 2**31 - 1

# The dump's order of the integer fields between logfile_name and parameter.
NUMBERS = ["min_procs", "max_procs", "min_conns", "max_conns", "max_shutdown", "max_life_time",
           "max_life_conns", "max_idle_time", "debug", "ucx_hold", "historical_time", "do_ident",
           "backlog", "astlm", "biolm", "bytlm", "cpulm", "diolm", "enqlm", "fillm", "jtquota",
           "pgflquota", "prclm", "tqelm", "wsdefault", "wsextent", "wsquota",
           "trace_total_buffer_size", "trace_per_conn_buffer_size", "priority"]


class ParseError(Exception):
    pass


def parse_options(text):
    """[(lower name, value, is_group)] of the file's lines."""
    out = []
    for line in text.split("\n"):
        if line == "" or line[0] in "!;#":
            continue
        eq = line.find("=")
        if eq < 0:
            eq = len(line)
        stripped = line.rstrip(" \t")
        first = len(line) - len(line.lstrip(" \t"))
        group = (first < eq and line[first] == "[" and stripped.endswith("]")
                 and len(stripped) - 1 > first)
        body, start = line, 0
        if group:
            body = stripped[:-1]
            eq = min(eq, len(body))
            start = first + 1
        if not group and eq == len(body):
            raise ParseError(line)
        name = " ".join(w for w in body[start:eq].replace("\t", " ").split(" ") if w)
        if not name or len(name) > 80:
            raise ParseError(line)
        value = body[eq + 1:] if eq < len(body) else ""
        out.append((name.lower(), value, group))
    return out


def first(part, name):
    for n, v in part:
        if n == name:
            return v
    return None


def every(part, name):
    return [v for n, v in part if n == name]


def digit(c):
    if c.isdigit():
        return ord(c) - ord("0")
    if c.isascii() and c.isalpha():
        return ord(c.lower()) - ord("a") + 10
    return 99


def getnum(s):
    """The option reader's integer: (ok, value)."""
    i = 0
    while i < len(s) and s[i] in " \t":
        i += 1
    if i == len(s):
        return False, 0
    base = 10
    while True:
        if -1 <= base <= 1 or abs(base) > 36:
            return False, 0
        sign = 1
        while i < len(s) and s[i] in "+-":
            if s[i] == "-":
                sign = -sign
            i += 1
        value = 0
        while i < len(s):
            c = s[i]
            if c == "_":
                i += 1
                continue
            d = digit(c)
            if d >= abs(base):
                break
            if (INT32_MAX - d) // abs(base) < abs(value):
                return False, 0
            value = value * base + d
            i += 1
        value *= sign
        if i < len(s) and s[i] == "%":
            i += 1
            base = value
            continue
        return (i == len(s) or s[i] in " \t"), value


def ports(s):
    out, i = [], 0
    while len(out) < 10:
        while i < len(s) and s[i] in " \t":
            i += 1
        j = i
        while j < len(s) and s[j].isdigit() and s[j].isascii():
            j += 1
        if j == i or not 1 <= int(s[i:j]) <= 65535:
            break
        out.append(int(s[i:j]))
        i = j
        while i < len(s) and s[i] in " \t":
            i += 1
        if i >= len(s) or s[i] != ",":
            break
        i += 1
    return out


def address(s):
    if not s or len(s) > 15 or any(c not in "0123456789." for c in s):
        return None
    try:
        return socket.inet_ntoa(socket.inet_aton(s))
    except OSError:
        return None


def with_host(s, host):
    s = s.replace("?", host)
    out, i = "", 0
    while i < len(s):
        if s[i] == "%" and i + 1 < len(s) and s[i + 1] in "sS":
            out += host
            i += 2
        else:
            out += s[i]
            i += 1
    return out


def defaults(wp):
    r = {}
    for _, field, default, _ in TABLE:
        if default is not None:
            r[field] = default
    r.update(ports=[], tls_ports=[], bind_addr="0.0.0.0", short_name="DEFAULT", wp_timeout=wp,
             dns_verify_domains=[], certs=[("VORL_TLS_CERT_PUBLIC", "VORL_TLS_CERT_PRIVATE")])
    return r


def block_lists(r, part):
    lists = [RBL_ZONE] if r["rbl_verify"] != 0 else []
    for v in every(part, "dns_verify_domain"):
        if len(lists) >= 5 or v == "":
            break
        lists.append(v[:TEXT_MAX])
    r["dns_verify_domains"] = lists


def certificates(r, part):
    pairs = []
    for v in every(part, "tls_certificate"):
        if len(pairs) >= 5:
            break
        pub, comma, key = v.partition(",")
        pub, key = pub.strip(" \t"), key.strip(" \t")
        if not comma or not pub or not key:
            continue
        pairs.append((pub[:TEXT_MAX], key[:TEXT_MAX]))
    if pairs:
        r["certs"] = pairs


def read_part(r, part, service, host):
    for option, field, _, scope in TABLE:
        if scope == ("s" if service is None else "g"):
            continue
        if service is not None and field == "backlog":
            r["backlog"] = max(r["backlog"], min(r["max_procs"] * r["max_conns"], INT32_MAX))
        v = first(part, option)
        if field == "dns_verify_domains":
            block_lists(r, part)
        elif field == "certs":
            certificates(r, part)
        elif v is None:
            continue
        elif field in ("ports", "tls_ports"):
            r[field] = ports(v)
        elif field == "bind_addr":
            a = address(v)
            if a is not None:
                r[field] = a
        elif field == "logfile_name":
            r[field] = with_host(v, host)[:TEXT_MAX]
        elif isinstance(r[field], str):
            r[field] = v[:NAME_MAX if field in SHORT_TEXTS else TEXT_MAX]
        else:
            ok, n = getnum(v)
            if not ok:
                continue
            if field == "max_conns" and n > 50:
                n = 50
            r[field] = n


def configuration(text, host, wp):
    entries = parse_options(text)
    globals_ = []
    i = 0
    while i < len(entries) and not entries[i][2]:
        globals_.append(entries[i][:2])
        i += 1
    default = defaults(wp)
    read_part(default, globals_, None, host)
    services = []
    while i < len(entries):
        name, value, _ = entries[i]
        i += 1
        part = []
        while i < len(entries) and not entries[i][2]:
            part.append(entries[i][:2])
            i += 1
        if name != "service":
            continue
        r = dict(default)
        r["short_name"] = value[:NAME_MAX].translate(str.maketrans("abcdefghijklmnopqrstuvwxyz",
                                                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
        read_part(r, part, r["short_name"], host)
        services.append(r)
    return default, services


def padded(values, n, empty):
    return list(values) + [empty] * (n - len(values))


def record_lines(r):
    out = ["[%s]" % r["short_name"]]
    for field in ("ports", "tls_ports"):
        count = "num_ports" if field == "ports" else "num_tls_ports"
        name = "tcp_port" if field == "ports" else "tls_port"
        out.append("%s=%d" % (count, len(r[field])))
        out.append("%s=%s" % (name, ",".join(str(p) for p in padded(r[field], 10, 0))))
    out.append("bind_addr=" + r["bind_addr"])
    for field in ("unix_domain", "short_name", "image_name", "logfile_name"):
        out.append("%s=%s" % (field, r[field]))
    for field in NUMBERS:
        out.append("%s=%d" % (field, r[field]))
    out.append("parameter=" + r["parameter"])
    for field in ("stacksize", "max_handoffs", "needs_dcl", "set_network", "new_features", "wp_timeout"):
        out.append("%s=%d" % (field, r[field]))
    out.append("user=" + r["user"])
    out.append("group=" + r["group"])
    out.append("rbl_verify=%d" % r["rbl_verify"])
    for k, d in enumerate(padded(r["dns_verify_domains"], 5, "")):
        out.append("dns_verify_domains.%d=%s" % (k, d))
    out.append("num_certs=%d" % len(r["certs"]))
    for k, (pub, key) in enumerate(padded(r["certs"], 5, ("", ""))):
        out.append("cert_public.%d=%s" % (k, pub))
        out.append("cert_private.%d=%s" % (k, key))
    out.append("ciphers=" + r["ciphers"])
    out.append("min_bits=%d" % r["min_bits"])
    out.append("bits_reject_msg=" + r["bits_reject_msg"])
    return out


def short_host(name):
    n = 0
    while n < len(name) and (name[n].isascii() and (name[n].isalnum() or name[n] == "_")):
        n += 1
    return name[:min(n, 63)]


def main():
    global RBL_ZONE
    p = argparse.ArgumentParser()
    p.add_argument("--host", required=True)
    p.add_argument("--wp", type=int, default=30)
    p.add_argument("--zone", required=True)
    p.add_argument("files", nargs="+")
    a = p.parse_args()
    RBL_ZONE = a.zone
    host = short_host(a.host)
    out = []
    for k, path in enumerate(a.files):
        with open(path, encoding="latin-1") as f:
            default, services = configuration(f.read(), host, a.wp)
        out.append("== %d" % k)
        for i, r in enumerate(services):
            out.append("walk %d 1 %s" % (i, r["short_name"]))
            out.extend(record_lines(r))
        out.append("walk %d 0 *" % len(services))
        out.extend(record_lines(default))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
