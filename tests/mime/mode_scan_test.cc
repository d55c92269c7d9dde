// The scan pass with a real scanner: clamscan with a signature file of the
// EICAR test string written by the test (no signature download).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "mode_support.h"

using namespace mode_test;

namespace {

// The EICAR anti-virus test string, assembled so that this source file is
// not itself taken for it.
std::string eicar()
{
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

// An empty scan_dir counts as not gone, so a run that never named a scan directory fails the check
// instead of passing it. run() has already called mode_end by the time this looks.
bool gone(const ModeRun &r)
{
    struct stat st;
    return !r.scan_dir.empty() && stat(r.scan_dir.c_str(), &st) != 0;
}

class ModeScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With CI set, a missing scanner is a failure; elsewhere it is a skip. Both macros return
        // from SetUp, so dir stays empty and TearDown removes nothing.
        if (std::system("command -v clamscan >/dev/null 2>&1") != 0) {
            if (std::getenv("CI")) FAIL() << "clamscan missing";
            GTEST_SKIP() << "clamscan not installed";
        }
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        char t[] = "/tmp/vorl-sig-XXXXXX";
        dir = mkdtemp(t);
        std::string e = eicar();
        std::string hex;
        // Unsigned char keeps a byte of 0x80 or more from being sign-extended into extra digits;
        // 'X' gives "58".
        for (unsigned char c : e) {
            char h[3];
            snprintf(h, sizeof h, "%02x", c);
            hex += h;
        }
        // A body signature: name, any target type, any offset, the bytes.
        std::ofstream(dir + "/test.ndb") << "Vorl.Test.Eicar:0:*:" << hex << "\n";
        // With -d clamscan loads just this signature file, so the outcome does not depend on an
        // installed database.
        call = "clamscan --no-summary -d " + dir + "/test.ndb";
    }
    void TearDown() override
    {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir, call;
};

TEST_F(ModeScan, InputForkScanned)
{
    MacFile bad = sample(1, 0, 10);
    bad.data = eicar();
    // Blocks of at most 17 bytes spread the 68-byte string over at least four calls, so no single
    // block holds the whole signature.
    ModeRun r = run(content_mode_applesingle, content_mode_macbinary, applefile(bad, true), "", 2, 17, nullptr, 1,
                    call.c_str());
    // clamscan exits with 1 when it finds a virus. A result of 128 or more also ends the feeding
    // loop in run().
    EXPECT_EQ(r.result, 201);
    EXPECT_EQ(r.reason, "Virus scan failed with status 1");
    EXPECT_TRUE(r.out.s[0].empty());
    MacFile good = sample(2, 20000, 10);
    ModeRun g = run(content_mode_applesingle, content_mode_macbinary, applefile(good, true), "", 3, 3000, nullptr, 1,
                    call.c_str());
    ASSERT_EQ(g.result, 9) << g.reason;
    EXPECT_TRUE(g.out.s[0] == macbinary(good));
    EXPECT_TRUE(gone(r) && gone(g)) << "no scan file remains";
}

TEST_F(ModeScan, OutputStreamScanned)
{
    MacFile bad = sample(3, 0, 10);
    bad.data = eicar();
    ModeRun r = run(content_mode_macbinary, content_mode_appledouble, macbinary(bad), "", 4, 9, nullptr, 1,
                    call.c_str());
    EXPECT_EQ(r.result, 201);
    EXPECT_EQ(r.reason, "Virus scan failed with status 1");
    EXPECT_TRUE(r.out.s[1].empty());
    MacFile good = sample(4, 9000, 10);
    // The same input without a scan gives the reference for stream 0.
    ModeRun plain = run(content_mode_macbinary, content_mode_appledouble, macbinary(good));
    ModeRun g = run(content_mode_macbinary, content_mode_appledouble, macbinary(good), "", 5, 900, nullptr, 1,
                    call.c_str());
    ASSERT_EQ(g.result, 9) << g.reason;
    EXPECT_TRUE(g.out.s[0] == plain.out.s[0]);
    EXPECT_TRUE(g.out.s[1] == good.data);
    EXPECT_EQ(g.out.lasts[1], 1);
    EXPECT_TRUE(gone(r) && gone(g));
}

TEST(ModeScanNames, PrivateDirectoryAndNames)
{
    static mode_type m;
    vstring call{};
    ASSERT_EQ(mode_init(&m, content_modes(content_mode_applesingle), content_modes(content_mode_macbinary), 1, &call),
              9);
    EXPECT_EQ(m.vscan_state, 1);
    EXPECT_EQ(m.vscan_stream, 0);
    std::string in(m.vscan_infile.body, size_t(m.vscan_infile.length));
    std::string out(m.vscan_outfile.body, size_t(m.vscan_outfile.length));
    EXPECT_NE(in, out);
    EXPECT_NE(in.find("$VSIN$"), std::string::npos);
    EXPECT_NE(out.find("$VSOUT$"), std::string::npos);
    EXPECT_EQ(in.substr(in.size() - 4), ".tmp");
    EXPECT_EQ(out.substr(out.size() - 4), ".tmp");
    // Everything before the last slash must match: both names lie in one directory and differ in
    // the last component.
    EXPECT_EQ(in.substr(0, in.rfind('/')), out.substr(0, out.rfind('/')));
    mode_end(&m);
}

}
