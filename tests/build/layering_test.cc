// layering_test.cc - the include graph keeps the subsystems' layering.
//
// Every folder of src/ belongs to one subsystem; a file may include headers
// of its own subsystem, of the subsystems its own may call, and of the few
// named upcalls below.  The shared headers (base types, build settings,
// status codes) belong to no subsystem and are open to all.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// Folder of src/ (or of include/vorl/) to subsystem.
const std::map<std::string, int> kSubsystem = {
    {"util", 1},      {"md", 1},        {"multi", 1},     {"os", 2},         {"afile", 2},
    {"unixdb", 2},    {"pbl", 2},       {"p_thread", 2},  {"sieve", 3},      {"config", 4},
    {"monitor", 4},   {"address", 5},   {"directory", 5}, {"ccso", 5},       {"header", 6},
    {"charset", 6},   {"mime", 7},      {"enqueue", 8},   {"queue", 9},      {"fat", 9},
    {"jbc", 9},       {"api", 10},      {"bs", 10},       {"admin", 10},     {"dirdif", 10},
    {"smtp", 11},     {"wkt", 11},      {"tls", 11},      {"dispatcher", 11}, {"res", 11},  {"qel", 11},
    {"sasl", 12},     {"mailcrib", 13}, {"drovenex", 13}, {"cli", 14},       {"x400", 15},
    {"asn1", 15},     {"db", 15},       {"x40088", 16},   {"x40084", 17},
};

// Which subsystems each subsystem calls.
const std::map<int, std::set<int>> kCalls = {
    {1, {2}},
    {2, {1}},
    {3, {1, 2, 4, 5, 6, 7, 8}},
    {4, {1, 2, 3, 5, 6, 7, 8, 9, 13, 15}},
    {5, {1, 2, 3, 4, 6, 8}},
    {6, {1, 2}},
    {7, {1, 2, 4, 5, 6}},
    {8, {1, 2, 3, 4, 5, 6, 7, 9, 11, 13}},
    {9, {1, 2, 4, 5, 6, 8, 10}},
    {10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15}},
    {11, {1, 2, 4, 5, 6, 7, 8, 9, 10, 12}},
    {12, {1, 2, 4, 10, 11, 13}},
    {13, {1, 2, 5, 6, 7, 8, 10, 11, 12}},
    {14, {1, 2, 3}},
    {15, {1, 2, 4, 5, 6, 7, 8, 9}},
    {16, {1, 2, 4, 5, 6, 7, 8, 9, 15}},
    {17, {1, 2, 4, 5, 6, 7, 8, 9, 15, 16}},
};

// The named upcalls out of the base.
struct Upcall {
    std::string from, to, why;
};
const Upcall kUpcalls[] = {
    {"md", "cli", "the digest-name lookup reads the parsed command line"},
    {"os", "api", "error texts of status codes and the interface's mutex plugging"},
    {"p_thread", "api", "plugging the platform mutexes through the interface"},
    {"p_thread", "wkt", "the socket layer's sleep routine"},
    {"os", "jbc", "the wake-up mutex is created with the layer's mutexes"},
    {"jbc", "wkt", "the wake-up set-up looks the job controller's host name up"},
    {"os", "address", "the hold list checks a channel name"},
    {"asn1", "x40088", "the BER codec reports through its gateway module's reply record and abort routine"},
};

// Headers under include/vorl/ that belong to no subsystem.
const std::set<std::string> kShared = {"base.h", "build_config.h", "status.h", "status_codes.def",
                                       "time_vector.h", "config_states.h"};

std::string folder_of_include(const std::string &inc) {
    // A header named without a folder lies beside the including file.
    if (inc.find('/') == std::string::npos) return "";
    std::string rest = inc;
    if (rest.rfind("vorl/", 0) == 0) {
        rest = rest.substr(5);
        if (kShared.count(rest)) return "";
    }
    auto slash = rest.find('/');
    std::string head = slash == std::string::npos ? rest : rest.substr(0, slash);
    auto dot = head.find('.');
    if (dot != std::string::npos) head = head.substr(0, dot);
    // A header named folder_topic (vorl/pbl_hash.h) belongs to its folder.
    auto under = head.find('_');
    if (!kSubsystem.count(head) && under != std::string::npos && kSubsystem.count(head.substr(0, under)))
        head = head.substr(0, under);
    return head;
}

bool allowed(const std::string &from, const std::string &to) {
    if (from == to) return true;
    int a = kSubsystem.at(from), b = kSubsystem.at(to);
    if (a == b || kCalls.at(a).count(b)) return true;
    for (const auto &u : kUpcalls)
        if (u.from == from && u.to == to) return true;
    return false;
}

TEST(BuildLayering, IncludesFollowTheLayering) {
    const fs::path src = fs::path(VORL_SOURCE_DIR) / "src";
    const std::regex include_re(R"re(^\s*#\s*include\s*"([^"]+)")re");
    int files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        auto ext = entry.path().extension();
        if (ext != ".cc" && ext != ".h") continue;
        std::string from = fs::relative(entry.path(), src).begin()->string();
        ASSERT_TRUE(kSubsystem.count(from)) << "folder not in the layout: " << from;
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, include_re)) continue;
            std::string inc = m[1];
            std::string to = folder_of_include(inc);
            if (to.empty()) continue;
            EXPECT_TRUE(kSubsystem.count(to)) << entry.path() << " includes unknown " << inc;
            if (!kSubsystem.count(to)) continue;
            EXPECT_TRUE(allowed(from, to)) << entry.path() << ": " << from << " may not include " << inc;
        }
    }
    EXPECT_GT(files, 0);
}

TEST(BuildLayering, UpcallsNameKnownFolders) {
    for (const auto &u : kUpcalls) {
        EXPECT_TRUE(kSubsystem.count(u.from)) << u.from;
        EXPECT_TRUE(kSubsystem.count(u.to)) << u.to;
        EXPECT_FALSE(u.why.empty());
    }
}

}  // namespace
