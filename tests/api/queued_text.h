// queued_text.h - what the message text of queue files holds, as Python's
// email package reads it, for the header handle and message return tests.
//
// read_queued reads each file's sections with tools/msgfile_reader.py's
// routines (as a module) and hands its text to the email parser, giving
// per file a flat map of facts:
//   envelope_from, recipients (the envelope addresses joined by ","),
//   header.count, header.N.name, header.N.value (the raw value unfolded:
//   each line end and the white space after it become one blank),
//   header_text (the header lines), body (the body lines joined by LF),
//   content_type, boundary, part.count, part.N.type, part.N.text (a
//   part's payload as it stands), part.N.header.count /
//   part.N.header.K.name / .value (an enclosed message's header), and for
//   an enclosure of message/rfc822 enclosed.header and enclosed.body: the
//   lines between that part's header and the empty line before the closing
//   marker, cut at the first empty line.
// A file that the reader or the parser refuses fails the test.
#ifndef VORL_TESTS_API_QUEUED_TEXT_H
#define VORL_TESTS_API_QUEUED_TEXT_H

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/road_kit.h"
#include "support/testkit.h"

namespace vorl::test {

using Facts = std::map<std::string, std::string>;

inline constexpr char kQueuedTextScript[] = R"PY(
import email, email.policy, re, sys
sys.path.insert(0, sys.argv[1] + "/tools")
import msgfile_reader as mr

def esc(s):
    return s.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t").replace("\r", "\\r")

def unfold(v):
    return re.sub(r"\r?\n[ \t]*", " ", v)

def put(i, key, value):
    print("%d\t%s\t%s" % (i, key, esc(str(value))))

def headers(i, prefix, msg):
    items = msg.items()
    put(i, prefix + "header.count", len(items))
    for n, (k, v) in enumerate(items):
        put(i, prefix + "header.%d.name" % n, k)
        put(i, prefix + "header.%d.value" % n, unfold(v))

for i, path in enumerate(sys.argv[2:]):
    raw = mr.split_lines(open(path, "rb").read())
    env, pos = mr.read_envelope(raw, 0)
    recipients, boundary_line, pos = mr.read_recipients(raw, pos, env)
    boundary, form = mr.boundary_of(boundary_line)
    section, pos = mr.read_text(raw, pos, boundary, form == "legacy")
    lines = [mr.text(line) for line, _ in section]
    cut = lines.index("") if "" in lines else len(lines)
    msg = email.message_from_string("\n".join(lines), policy=email.policy.compat32)
    for part in msg.walk():
        if part.defects:
            raise SystemExit("%s: %s" % (path, part.defects))
    put(i, "envelope_from", env.get("return_address", ""))
    put(i, "recipients", ",".join(r["address"] for r in recipients))
    headers(i, "", msg)
    put(i, "header_text", "\n".join(lines[:cut]))
    put(i, "body", "\n".join(lines[cut + 1:]))
    put(i, "content_type", msg.get_content_type())
    put(i, "boundary", msg.get_boundary() or "")
    parts = msg.get_payload() if msg.is_multipart() else []
    put(i, "part.count", len(parts))
    for n, p in enumerate(parts):
        put(i, "part.%d.type" % n, p.get_content_type())
        if p.get_content_type() == "message/rfc822":
            headers(i, "part.%d." % n, p.get_payload(0))
        else:
            put(i, "part.%d.text" % n, p.get_payload())
    body = lines[cut + 1:]
    if "Content-Type: message/rfc822" in body and msg.get_boundary():
        start = body.index("Content-Type: message/rfc822") + 2
        end = body.index("--" + msg.get_boundary() + "--", start)
        enclosed = body[start:end]
        if enclosed and enclosed[-1] == "":
            enclosed = enclosed[:-1]
        cut = enclosed.index("") if "" in enclosed else len(enclosed)
        put(i, "enclosed.header", "\n".join(enclosed[:cut]))
        put(i, "enclosed.body", "\n".join(enclosed[cut + 1:]))
)PY";

inline std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return out;
}

inline std::vector<Facts> read_queued(const std::vector<std::string> &paths) {
    std::vector<Facts> out(paths.size());
    if (paths.empty()) return out;
    TempDir scratch;
    std::string command = "/usr/bin/python3 " + shell_quote(scratch.write("q.py", kQueuedTextScript)) + " " +
                          shell_quote(VORL_SOURCE_DIR);
    for (const std::string &p : paths) command += " " + shell_quote(p);
    int status = -1;
    const std::string text = run_command(command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << text;
    for (const std::string &line : split_on(text, '\n')) {
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const size_t i = std::stoul(line.substr(0, a));
        if (i < out.size()) out[i][line.substr(a + 1, b - a - 1)] = unescape(line.substr(b + 1));
    }
    return out;
}

// The value of key, "<none>" when absent.
inline std::string fact(const Facts &f, const std::string &key) {
    const auto it = f.find(key);
    return it == f.end() ? "<none>" : it->second;
}

// The header of facts (prefix "" or "part.N.") as name, value pairs.
inline std::vector<std::pair<std::string, std::string>> header_of(const Facts &f, const std::string &prefix = "") {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string count = fact(f, prefix + "header.count");
    for (int n = 0; count != "<none>" && n < std::stoi(count); ++n) {
        const std::string p = prefix + "header." + std::to_string(n) + ".";
        out.emplace_back(fact(f, p + "name"), fact(f, p + "value"));
    }
    return out;
}

}  // namespace vorl::test

#endif
