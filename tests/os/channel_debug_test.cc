// channel_debug_test.cc - which environment variable decides a channel's
// debug switch, and the trace written while debugging.

#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorl/os/channel_debug.h"
#include "vorl/os/environment.h"

namespace {

// chan is a fixed field padded with blanks and has no NUL after the name, so the code under test
// has to find the end of "tcp_local" by itself.
struct ChannelDebug : ::testing::Test {
    void SetUp() override {
        for (const char *v : {"VORL_tcp_local_MASTER_DEBUG", "VORL_tcp_local_SLAVE_DEBUG",
                              "VORL_tcp_local_DEBUG", "VORL_CHANNEL_DEBUG"})
            unsetenv(v);
        memset(chan, ' ', sizeof chan);
        memcpy(chan, "tcp_local", 9);
    }
    ch_chancode chan;
};

TEST_F(ChannelDebug, PrecedenceOfTheVariables) {
    struct Case {
        // A master of 1 asks for the MASTER variable first and 0 for the SLAVE one; -1 asks for
        // neither. Next comes the channel's own variable, then the general one. The first that is
        // set and not empty decides, even when it says off: MASTER "0" beats a general "Yes", but
        // with master 0 it is not consulted and "Yes" wins.
        std::vector<std::pair<const char *, const char *>> env;
        int32_t master;
        bool on;
    } cases[] = {
        {{}, 1, false},
        {{{"VORL_CHANNEL_DEBUG", "Yes"}}, 1, true},
        {{{"VORL_CHANNEL_DEBUG", "Yes"}, {"VORL_tcp_local_MASTER_DEBUG", "0"}}, 1, false},
        {{{"VORL_CHANNEL_DEBUG", "Yes"}, {"VORL_tcp_local_MASTER_DEBUG", "0"}}, 0, true},
        {{{"VORL_CHANNEL_DEBUG", "Yes"}, {"VORL_tcp_local_MASTER_DEBUG", ""}}, 1, true},  // empty: absent
        {{{"VORL_tcp_local_SLAVE_DEBUG", "t"}, {"VORL_tcp_local_DEBUG", "no"}}, 0, true},
        {{{"VORL_tcp_local_SLAVE_DEBUG", "t"}, {"VORL_tcp_local_DEBUG", "no"}}, 1, false},
        {{{"VORL_tcp_local_SLAVE_DEBUG", "t"}, {"VORL_tcp_local_MASTER_DEBUG", "y"}}, -1, false},
        {{{"VORL_tcp_local_DEBUG", "1"}, {"VORL_CHANNEL_DEBUG", "F"}}, -1, true},
        {{{"VORL_tcp_local_DEBUG", "T"}}, 2, true},
        {{{"VORL_CHANNEL_DEBUG", "on"}}, 0, false},  // only 1, T, t, Y, y mean on
    };
    for (const Case &k : cases) {
        // Called by hand because the framework runs it once per test, and variables from one case
        // would otherwise decide the next.
        SetUp();
        for (auto [name, value] : k.env) setenv(name, value, 1);
        EXPECT_EQ(os_channel_debug(chan, k.master) != 0, k.on) << "case " << (&k - cases);
    }
}

TEST_F(ChannelDebug, NameEndsAtNulAndAFullFieldIsUsedWhole) {
    char nul_padded[32] = "tcp_local";
    setenv("VORL_tcp_local_DEBUG", "y", 1);
    EXPECT_TRUE(os_channel_debug(nul_padded, 1));
    // All 32 characters belong to the name here, with neither blank nor NUL to end it, so a search
    // for the end must stop at the field's size.
    ch_chancode full;
    memset(full, 'c', sizeof full);
    const std::string name = "VORL_" + std::string(32, 'c') + "_DEBUG";
    setenv(name.c_str(), "1", 1);
    EXPECT_TRUE(os_channel_debug(full, 1));
    // SetUp does not clear this name, so the test removes it itself.
    unsetenv(name.c_str());
}

TEST_F(ChannelDebug, TracesEachTry) {
    FILE *trace = tmpfile();
    ASSERT_NE(trace, nullptr);
    os_environment.output_file = trace;
    os_environment.debug = TRUE;
    // An empty value is traced as such but counts as absent, so the search goes on through the
    // unset channel variable to the general one, which gives three lines.
    setenv("VORL_tcp_local_MASTER_DEBUG", "", 1);
    setenv("VORL_CHANNEL_DEBUG", "yes", 1);
    EXPECT_TRUE(os_channel_debug(chan, 1));
    // Both settings are shared with other tests and are reset before the file is read and closed.
    os_environment.debug = FALSE;
    os_environment.output_file = nullptr;
    rewind(trace);
    std::vector<std::string> lines;
    char buf[512];
    while (fgets(buf, sizeof buf, trace) != nullptr) lines.emplace_back(buf);
    fclose(trace);
    const char *want[] = {"Translating VORL_tcp_local_MASTER_DEBUG - returned empty string\n",
                          "Translating VORL_tcp_local_DEBUG - failed\n",
                          "Translating VORL_CHANNEL_DEBUG - returned yes\n"};
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const std::string &l = lines[i];
        ASSERT_GE(l.size(), strlen(want[i]));
        EXPECT_EQ(l.substr(l.size() - strlen(want[i])), want[i]);
        // The first "Translating" has to be the one that starts the expected ending, so the text
        // is not repeated earlier in the line.
        EXPECT_EQ(l.find("Translating"), l.size() - strlen(want[i]));  // behind the time stamp
    }
}

}  // namespace
