// sink_counters.h - the running counters of an smtp-sink started with -c,
// read back by the SMTP benchmarks that deliver to it.
//
// The sink writes its counters to its standard output, which the
// benchmark points at a file; at every end of data it appends (after a
// carriage return) a line holding "mesg=" and the messages taken so far.
//
// Interface: messages(file) the last count, reading only the file's tail;
// wait_for(file, want) polls for up to ten seconds until the count is want
// and gives the count then; took(file, before, m, why) whether the count
// grew by exactly m from before, false with *why.
#ifndef VORL_BENCH_SINK_COUNTERS_H
#define VORL_BENCH_SINK_COUNTERS_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace sink_counters {

inline int64_t messages(const std::string &file) {
    char tail[128] = {};
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = fd < 0 ? 0 : lseek(fd, 0, SEEK_END);
    const ssize_t n = size <= 0 ? 0 : pread(fd, tail, sizeof tail - 1, std::max<off_t>(0, size - 127));
    if (fd >= 0) close(fd);
    const std::string text(tail, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    const size_t at = text.rfind("mesg=");
    return at == std::string::npos ? 0 : atoll(text.c_str() + at + 5);
}

inline int64_t wait_for(const std::string &file, int64_t want) {
    int64_t have = messages(file);
    for (int i = 0; i < 5000 && have < want; ++i, have = messages(file)) usleep(2000);
    return have;
}

inline bool took(const std::string &file, int64_t before, int64_t m, std::string *why) {
    const int64_t got = wait_for(file, before + m) - before;
    if (got == m) return true;
    *why = "the sink took " + std::to_string(got) + " messages of " + std::to_string(m);
    return false;
}

}  // namespace sink_counters

#endif
