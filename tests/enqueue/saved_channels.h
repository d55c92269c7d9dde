// saved_channels.h - channel records a test changes, put back as they were
// when the test ends (the configuration outlives a test in one process).
#ifndef VORL_TESTS_ENQUEUE_SAVED_CHANNELS_H
#define VORL_TESTS_ENQUEUE_SAVED_CHANNELS_H

#include <gtest/gtest.h>

#include <map>

#include "vorl/address/channel.h"
#include "vorl/config/channel.h"

class SavedChannels {
  public:
    ~SavedChannels() { restore(); }
    // The channel of the name, its record saved the first time.
    mm_channel *get(const char *name) {
        mm_channel *ch = mm_lookup_channel(name);
        EXPECT_NE(ch, nullptr) << name;
        if (ch != nullptr) saved_.try_emplace(ch, *ch);
        return ch;
    }
    void restore() {
        for (auto &[ch, record] : saved_) *ch = record;
        saved_.clear();
    }

  private:
    std::map<mm_channel *, mm_channel> saved_;
};

#endif
