// tls_seed_test.cc - the TLS set-up's seed file across processes, and the
// set-up run once by many threads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "os/fixed_paths.h"
#include "support/testkit.h"
#include "vorl/wkt_tls.h"

namespace {

using vorl::test::Installation;
using vorl::test::read_file;

// An installation whose randomization command counts its runs in a file.
struct SeedSite {
    Installation inst;
    std::string runs = inst.table() + "/runs";
    std::string seed = inst.table() + "/random_seed.dat";
    SeedSite() {
        const std::string script =
            inst.write_table("seed.sh", "#!/bin/sh\necho run >> " + runs + "\nhead -c 64 /dev/urandom\n");
        chmod(script.c_str(), 0755);
        inst.set_tailor("VORL_RANDOMIZATION_PROCEDURE", script);
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, inst.tailor_file().c_str());
    }
    int command_runs() const {
        const std::string text = read_file(runs);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    // The table directory's names other than the seed file and the site's own.
    std::vector<std::string> strays() const {
        std::vector<std::string> names;
        DIR *d = opendir(inst.table().c_str());
        while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && n != "random_seed.dat" && n != "runs" && n != "seed.sh") names.push_back(n);
        }
        if (d != nullptr) closedir(d);
        return names;
    }
};

mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The first process has no seed file: it seeds from the randomization
// command and leaves a seed file of mode 0600.  The next process loads that
// file instead of running the command, and leaves a new seed in its place;
// its second set-up does nothing more.
TEST(TlsSeed, FirstSetUpMakesTheSeedFileAndTheNextProcessLoadsIt) {
    SeedSite site;
    ASSERT_EQ(vorl::test::in_child([] { return wkt_tls_init(); }), 0);
    EXPECT_EQ(site.command_runs(), 1);
    EXPECT_EQ(mode_of(site.seed), 0600u);
    const std::string first = read_file(site.seed);
    EXPECT_EQ(first.size(), 1024u);
    EXPECT_EQ(site.strays(), std::vector<std::string>{});

    const int next = vorl::test::in_child([&] {
        if (wkt_tls_init() != 0) return 1;
        const std::string second = read_file(site.seed);
        if (second == first || second.size() != 1024) return 2;
        if (wkt_tls_init() != 0 || read_file(site.seed) != second) return 3;
        return 0;
    });
    EXPECT_EQ(next, 0);
    EXPECT_EQ(site.command_runs(), 1);
    EXPECT_EQ(mode_of(site.seed), 0600u);
    EXPECT_EQ(site.strays(), std::vector<std::string>{});
}

// A seed file that others could read is replaced by one of mode 0600.
TEST(TlsSeed, OpenSeedFileIsReplacedByAPrivateOne) {
    SeedSite site;
    site.inst.write_table("random_seed.dat", std::string(1024, 'x'));
    chmod(site.seed.c_str(), 0644);
    ASSERT_EQ(wkt_tls_init(), 0);
    EXPECT_EQ(site.command_runs(), 0);
    EXPECT_EQ(mode_of(site.seed), 0600u);
    EXPECT_NE(read_file(site.seed), std::string(1024, 'x'));
}

// Threads that set up at once: one set-up, one seeding, the same status.
TEST(TlsSeed, ConcurrentSetUpsSeedOnce) {
    SeedSite site;
    std::vector<std::thread> threads;
    std::vector<int32_t> status(8, -2);
    for (size_t i = 0; i < status.size(); ++i) threads.emplace_back([&status, i] { status[i] = wkt_tls_init(); });
    for (auto &t : threads) t.join();
    EXPECT_EQ(status, std::vector<int32_t>(8, 0));
    EXPECT_EQ(site.command_runs(), 1);
}

}  // namespace
