// queue_effects.h - what a submission left in the queue, one line per
// recipient of each message file as the independent reader
// (tools/msgfile_reader.py) sees it, and one per recipient block of each
// notification in the process channel's queue as python3's email package
// reads it; shared by the tests of filter actions.
//
// queue_effects(queue, files): in file order,
//   "<queue> <address> <flags>" with the delivery flags filters set
//     (0x20 discarded, 0x100 redirected, 0x200 a notification);
//   "process <content type> <Action> <Status code>" per delivery-status
//     block of a notification, or "process <content type> - -" for a
//     notification without one.
#ifndef VORL_TESTS_ENQUEUE_QUEUE_EFFECTS_H
#define VORL_TESTS_ENQUEUE_QUEUE_EFFECTS_H

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/msgfile_check.h"
#include "support/testkit.h"

namespace vorl::test {

inline std::vector<std::string> queue_effects(const std::string &queue, const std::vector<std::string> &files) {
    if (files.empty()) return {};
    std::string json;
    EXPECT_TRUE(msgfile_read(files, &json));
    TempDir scratch;
    {
        std::ofstream(scratch.file("files.json")) << json;
    }
    const std::string script = R"PY(
import email, json, os, sys
from email import policy
files = json.load(open(sys.argv[1]))
for name in sorted(files):
    queue = os.path.relpath(os.path.dirname(name), sys.argv[2]).split('/')[0]
    if queue != 'process':
        for r in files[name]['recipients']:
            print(queue, r['address'], r['delivery_flags'] & 0x320)
        continue
    raw = open(name, 'rb').read().replace(b'\r\n', b'\n')
    m = email.message_from_bytes(raw[raw.find(b'\n', raw.find(b'\x01\x01')) + 1:], policy=policy.compat32)
    blocks = [b for p in m.walk() if p.get_content_type() == 'message/delivery-status'
              for b in p.get_payload()[1:]]
    for b in blocks:
        print(queue, m.get_content_type(), b.get('Action'), (b.get('Status') or '-').split()[0])
    if not blocks:
        print(queue, m.get_content_type(), '-', '-')
)PY";
    int status = -1;
    const std::string out = run_command("python3 -c " + shell_quote(script) + " " +
                                            shell_quote(scratch.file("files.json")) + " " + shell_quote(queue) + " 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace vorl::test

#endif
