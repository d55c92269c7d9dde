// log_parse_entry_fuzz.cc - message log prefixes of arbitrary bytes.
//
// The first byte sets node and process logging; the rest is the line,
// copied into a heap buffer of exactly its size, so that a read past its
// length faults.  A line that parses must give a month of 1 to 12, and
// node and process slices that lie inside the line, in order, each at most
// 8192 characters long.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "vorl/queue/log.h"
#include "vorl/queue/log_parse.h"
#include "vorl/util/strings.h"

namespace {

bool inside(const log_parse_desc &d, int32_t length) {
    return d.offset >= 0 && d.length >= 0 && d.length <= 8192 && d.offset + d.length <= length;
}

bool absent(const log_parse_desc &d) { return d.offset == -1 && d.length == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    log_settings.log_node = (data[0] & 1) ? TRUE : FALSE;
    log_settings.log_process = (data[0] & 2) ? TRUE : FALSE;
    const size_t n = size - 1;
    std::unique_ptr<char[]> line(new char[n == 0 ? 1 : n]);
    if (n > 0) memcpy(line.get(), data + 1, n);
    const int32_t length = static_cast<int32_t>(n);

    log_parse_data pd;
    memset(&pd, 0, sizeof pd);
    vstring reason;
    reason.length = 0;
    if (log_parse_entry(line.get(), length, &pd, &reason) != 1) {
        if (reason.length <= 0) __builtin_trap();
        return 0;
    }
    if (pd.timestamp.month < 1 || pd.timestamp.month > 12) __builtin_trap();
    const bool node = log_settings.log_node, process = log_settings.log_process;
    if (node ? !inside(pd.node, length) : !absent(pd.node)) __builtin_trap();
    if (process ? !inside(pd.pid, length) : !absent(pd.pid)) __builtin_trap();
    if (node && process && pd.pid.offset <= pd.node.offset + pd.node.length) __builtin_trap();
    return 0;
}
