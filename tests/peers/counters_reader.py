#!/usr/bin/python3
"""Reads the channel counters section and the association section by
offset, as any process of an installation sees them, and prints one
"key value" line per field (names in hexadecimal).

    counters_reader.py CHANNEL_KEY_FILE [ASSOC_KEY_FILE]

The segment keys are ftok of the key files with project number 7.  The
channel section gives its header (version, free, max, lock), its size,
every node (links, name, colour, lock, the message counters and the
connection counters by name), the free list followed through the left
links, and the names below the head in order and the colours, with a
verdict on the red-black rules.  The association section gives its
version, lock and size, and each open connection of its table: the
entry's number, its channel node, and its time stamp and application
texts.  Integers are 32-bit signed in the host's order.
"""
import struct
import sys

import sysv_ipc

PROJECT = 7
NODE = 292
HEADER = 40

CSTATS = [
    (40, "receivedmessages"), (44, "submittedmessages"), (48, "storedmessages"),
    (52, "deliveredmessages"), (56, "rejectedmessages"), (60, "failedmessages"),
    (64, "attemptedmessages"), (68, "receivedvolume"), (72, "submittedvolume"),
    (76, "storedvolume"), (80, "deliveredvolume"), (84, "rejectedvolume"),
    (88, "failedvolume"), (92, "attemptedvolume"), (96, "receivedrecipients"),
    (100, "submittedrecipients"), (104, "storedrecipients"), (108, "deliveredrecipients"),
    (112, "rejectedrecipients"), (116, "failedrecipients"), (120, "attemptedrecipients"),
    (124, "deliveredfirstmessages"), (128, "deliveredqueuecount"), (132, "deliveredqueuetime"),
    (136, "deliveredfirstqueuecount"), (140, "deliveredfirstqueuetime"), (144, "jobmessages"),
    (148, "jobcount"),
]
BINS = [(152, "deliveredvolumebins"), (172, "deliveredfirstqueuecountbins"),
        (192, "deliveredfirstqueuetimebins"), (212, "deliveredqueuecountbins"),
        (232, "deliveredqueuetimebins")]
ASTATS = [
    (252, "accuminboundassocs"), (256, "currentinboundassocs"), (260, "rejectedinboundassocs"),
    (264, "failedinboundassocs"), (268, "accumoutboundassocs"), (272, "currentoutboundassocs"),
    (276, "rejectedoutboundassocs"), (280, "failedoutboundassocs"),
]


def i32(data, offset):
    return struct.unpack_from("=i", data, offset)[0]


def segment(key_file):
    memory = sysv_ipc.SharedMemory(sysv_ipc.ftok(key_file, PROJECT, silence_warning=True))
    data = memory.read()
    memory.detach()
    return data


def node(data, index):
    base = HEADER + NODE * index
    counters = {name: i32(data, base + off) for off, name in CSTATS}
    for off, name in BINS:
        for k in range(5):
            counters["%s[%d]" % (name, k)] = i32(data, base + off + 4 * k)
    for off, name in ASTATS:
        counters[name] = i32(data, base + off)
    return {
        "l": i32(data, base), "r": i32(data, base + 4),
        "name": data[base + 8:base + 40].decode("latin-1"),
        "lock": i32(data, base + 284), "red": i32(data, base + 288),
        "counters": counters,
    }


def black_height(nodes, x, seen):
    """The black height below x, or -1 when a rule is broken."""
    if x == 0:
        return 1
    if x in seen or x >= len(nodes):
        return -1
    seen.add(x)
    n = nodes[x]
    if n["red"] and (nodes[n["l"]]["red"] or nodes[n["r"]]["red"]):
        return -1
    left, right = black_height(nodes, n["l"], seen), black_height(nodes, n["r"], seen)
    if left < 0 or left != right:
        return -1
    return left + (0 if n["red"] else 1)


def in_order(nodes, x, out):
    if x == 0 or len(out) > len(nodes):
        return
    in_order(nodes, nodes[x]["l"], out)
    out.append(nodes[x]["name"])
    in_order(nodes, nodes[x]["r"], out)


def channel_section(key_file):
    data = segment(key_file)
    result = {
        "bytes": len(data),
        "version": data[0:10].decode("latin-1"),
        "padding": list(data[10:12]),
        "free": i32(data, 12), "max": i32(data, 16), "lock": i32(data, 20),
        "reserved": list(data[24:40]),
    }
    count = (len(data) - HEADER) // NODE
    nodes = [node(data, i) for i in range(count)]
    result["nodes"] = nodes
    free, x = [], result["free"]
    while x != 0 and len(free) < count:
        free.append(x)
        x = nodes[x]["l"]
    result["free_list"] = free
    names = []
    root = nodes[1]["r"] if count > 1 else 0
    in_order(nodes, root, names)
    result["in_order"] = names
    result["root"] = root
    result["red_black"] = (root == 0 or not nodes[root]["red"]) and black_height(nodes, root, set()) > 0 \
        and nodes[0]["red"] == 0
    return result


TABLE = 16           # the symbol table: 1024 entries of 72 bytes
ENTRIES = 1024
ENTRY = 72
INFO = TABLE + ENTRIES * ENTRY  # the records, 100 bytes each
RECORD = 100


def short_text(data, offset):
    """A counted text of at most 42 characters."""
    length = max(0, min(i32(data, offset), 42))
    return data[offset + 4:offset + 4 + length].decode("latin-1")


def association_section(key_file):
    """The header and every entry in use: the table's last entry holds its
    own header (the number of hash bits); entry j's second word heads
    bucket j, and each chain runs through the first words."""
    data = segment(key_file)
    result = {"bytes": len(data), "version": data[0:10].decode("latin-1"), "lock": i32(data, 12),
              "entries": []}
    def entry(k):
        base = TABLE + ENTRY * (k - 1)
        following, head = struct.unpack_from("=HH", data, base)
        return following, head, base
    hash_bits = data[TABLE + ENTRY * (ENTRIES - 1) + 4]
    buckets = min(1 << hash_bits, ENTRIES)
    seen = set()
    for bucket in range(1, buckets + 1):
        k = entry(bucket)[1]
        while 0 < k < ENTRIES and k not in seen:
            seen.add(k)
            following, _, base = entry(k)
            length = max(0, min(i32(data, base + 4), 64))
            record = INFO + RECORD * (k - 1)
            result["entries"].append({
                "entry": k, "name": data[base + 8:base + 8 + length].decode("latin-1"),
                "channel": i32(data, record), "tstamp": short_text(data, record + 4),
                "ainfo": short_text(data, record + 52)})
            k = following
    return result


def hexname(text):
    return text.encode("latin-1").hex()


def main():
    c = channel_section(sys.argv[1])
    lines = ["%s %s" % (k, c[k]) for k in ("bytes", "free", "max", "lock", "root")]
    lines.append("version %s" % hexname(c["version"]))
    lines.append("zeros %d" % int(not any(c["padding"]) and not any(c["reserved"])))
    lines.append("free_list %s" % ",".join(map(str, c["free_list"])))
    lines.append("in_order %s" % ",".join(hexname(n) for n in c["in_order"]))
    lines.append("red_black %d" % int(c["red_black"]))
    for i, n in enumerate(c["nodes"]):
        for k in ("l", "r", "lock", "red"):
            lines.append("node.%d.%s %d" % (i, k, n[k]))
        lines.append("node.%d.name %s" % (i, hexname(n["name"])))
        for k, v in n["counters"].items():
            lines.append("node.%d.%s %d" % (i, k, v))
    if len(sys.argv) > 2:
        a = association_section(sys.argv[2])
        lines += ["assoc.bytes %d" % a["bytes"], "assoc.version %s" % hexname(a["version"]),
                  "assoc.lock %d" % a["lock"], "assoc.count %d" % len(a["entries"])]
        for e in a["entries"]:
            lines.append("assoc.entry.%s %d %d %s %s" % (hexname(e["name"]), e["entry"], e["channel"],
                                                         hexname(e["tstamp"]), hexname(e["ainfo"])))
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
