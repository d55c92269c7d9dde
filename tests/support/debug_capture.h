// debug_capture.h - the debug stream (os_environment.output_file) held in
// a temporary file while the object lives, and read back whole.
#ifndef VORL_TESTS_DEBUG_CAPTURE_H
#define VORL_TESTS_DEBUG_CAPTURE_H

#include <cstdio>
#include <string>

#include "vorl/os/environment.h"

namespace vorl::test {

struct debug_capture {
    FILE *file = std::tmpfile();
    FILE *saved = os_environment.output_file;
    debug_capture() { os_environment.output_file = file; }
    ~debug_capture() {
        os_environment.output_file = saved;
        if (file) std::fclose(file);
    }
    debug_capture(const debug_capture &) = delete;
    debug_capture &operator=(const debug_capture &) = delete;
    // Everything written to the stream so far.
    std::string text() const {
        if (file == nullptr) return {};
        std::fflush(file);
        std::rewind(file);
        std::string all;
        char buf[1024];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) all.append(buf, n);
        return all;
    }
};

}  // namespace vorl::test

#endif
