// channel_lookup.cc - finding a configured channel by its name.
//
// mm_lookup_channel takes a 32-character channel code, reads the name up to
// its first blank or NUL and returns the channel's record from the
// channel-name table, or null.  The table is filled at start-up
// (register_channel; the configuration loader will take it over) and only
// read afterwards.
//
// Interface: mm_lookup_channel (exported); register_channel,
// clear_channels (channel_table.h).
// Diagnostics: none.

#include <string.h>

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "address/channel_table.h"

namespace vorl::address {

namespace {

constexpr size_t kChannelLength = sizeof(ch_chancode);

struct ChannelTable {
    std::deque<mm_channel> records;  // stable addresses
    std::unordered_map<std::string, mm_channel *> by_name;
};

ChannelTable &channel_table() {
    static auto *table = new ChannelTable;
    return *table;
}

// The name a channel code holds: up to its first blank or NUL.
std::string_view name_of(const char *code) {
    size_t n = 0;
    while (n < kChannelLength && code[n] != ' ' && code[n] != '\0') ++n;
    return {code, n};
}

}  // namespace

mm_channel *register_channel(std::string_view name) {
    if (name.empty()) return nullptr;
    std::string key(name.substr(0, kChannelLength));
    for (char &c : key) {
        auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7f) return nullptr;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    ChannelTable &t = channel_table();
    auto found = t.by_name.find(key);
    if (found != t.by_name.end()) return found->second;
    mm_channel &rec = t.records.emplace_back();
    memset(rec.chancode, ' ', kChannelLength);
    memcpy(rec.chancode, key.data(), key.size());
    t.by_name.emplace(key, &rec);
    return &rec;
}

void clear_channels() {
    ChannelTable &t = channel_table();
    t.by_name.clear();
    t.records.clear();
}

}  // namespace vorl::address

extern "C" VORL_API mm_channel *mm_lookup_channel(const char *chancode) {
    if (chancode == nullptr) return nullptr;
    try {
        auto &t = vorl::address::channel_table();
        auto found = t.by_name.find(std::string(vorl::address::name_of(chancode)));
        return found == t.by_name.end() ? nullptr : found->second;
    } catch (...) {
        return nullptr;
    }
}
