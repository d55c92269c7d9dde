// site_trace.h - a fixture for the routing tests: site A's installation
// started, and the debug stream written into a temporary file the test
// reads back line by line.
#ifndef VORL_TESTS_ADDRESS_SITE_TRACE_H
#define VORL_TESTS_ADDRESS_SITE_TRACE_H

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/os/environment.h"

namespace vorl::test {

class SiteTrace : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(inst_.start_site_a());
        trace_ = std::tmpfile();
        ASSERT_NE(trace_, nullptr);
        saved_ = os_environment.output_file;
        os_environment.output_file = trace_;
    }
    void TearDown() override {
        if (trace_ == nullptr) return;  // SetUp stopped before the stream was taken
        os_environment.output_file = saved_;
        std::fclose(trace_);
        trace_ = nullptr;
    }

    // The debug lines written so far, each whole with its LF.
    std::vector<std::string> trace() const {
        std::vector<std::string> lines;
        if (trace_ == nullptr) return lines;
        std::fflush(trace_);
        std::rewind(trace_);
        std::string line;
        char buf[1024];
        while (std::fgets(buf, sizeof buf, trace_) != nullptr) {
            line += buf;
            if (line.back() != '\n') continue;  // the rest of a long line follows
            lines.push_back(line);
            line.clear();
        }
        if (!line.empty()) lines.push_back(line);
        return lines;
    }

    Installation inst_;
    FILE *trace_ = nullptr;
    FILE *saved_ = nullptr;
};

}  // namespace vorl::test

#endif
