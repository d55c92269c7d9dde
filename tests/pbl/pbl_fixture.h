// pbl_fixture.h - helpers shared by the key-file tests.
//
// FileIsSound runs the independent checker tools/kfcheck.py (python3, the
// format alone) on a file; scan reads every record in key order through
// the library; dataFor makes reproducible data of a given length; Model is
// the std::multimap that the randomized tests compare against (equal keys
// keep their insertion order, as in a key file).
#ifndef VORL_TESTS_PBL_FIXTURE_H
#define VORL_TESTS_PBL_FIXTURE_H

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/pbl.h"

namespace pbltest {

using Model = std::multimap<std::string, std::string>;
using Records = std::vector<std::pair<std::string, std::string>>;

inline ::testing::AssertionResult runChecker(const std::string &path, bool anyOrder, int *status) {
    std::string cmd = std::string("python3 '") + VORL_SOURCE_DIR + "/tools/kfcheck.py' " +
                      (anyOrder ? "--any-order " : "") + "'" + path + "' 2>&1";
    std::string out = vorl::test::run_command(cmd, status);
    return ::testing::AssertionSuccess() << out;
}

// The checker passes the file.
inline ::testing::AssertionResult FileIsSound(const std::string &path, bool anyOrder = false) {
    int status = -1;
    auto out = runChecker(path, anyOrder, &status);
    if (status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "checker status " << status << ": " << out.message();
}

// The checker rejects the file; the message goes to *message.
inline bool checkerRejects(const std::string &path, std::string *message = nullptr) {
    int status = -1;
    auto out = runChecker(path, false, &status);
    if (message) *message = out.message();
    return status == 1;
}

inline std::string dataFor(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// The data of the current record.
inline std::string readCurrent(pblKeyFile *kf, long datalen) {
    std::string buf(size_t(datalen > 0 ? datalen : 0), '\0');
    long got = pblKfRead(kf, buf.empty() ? nullptr : buf.data(), long(buf.size()));
    EXPECT_EQ(got, datalen) << "pbl_errno " << pbl_errno;
    return buf;
}

// Every record in key order, read with an absolute then relative moves.
inline Records scan(pblKeyFile *kf) {
    Records out;
    unsigned char key[PBLKEYLENGTH];
    int keylen = 0;
    for (long n = pblKfGetAbs(kf, 0, key, &keylen); n >= 0; n = pblKfGetRel(kf, 1, key, &keylen))
        out.emplace_back(std::string(reinterpret_cast<char *>(key), size_t(keylen)), readCurrent(kf, n));
    EXPECT_EQ(pbl_errno, PBL_ERROR_NOT_FOUND);
    return out;
}

inline Records records(const Model &m) { return Records(m.begin(), m.end()); }

// Compares two record sequences and names the first difference briefly.
inline ::testing::AssertionResult SameRecords(const Records &got, const Records &want) {
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (got[i] == want[i]) continue;
        return ::testing::AssertionFailure()
               << "record " << i << ": key length " << got[i].first.size() << " vs " << want[i].first.size()
               << (got[i].first == want[i].first ? " (same key)" : " (other key)") << ", data length "
               << got[i].second.size() << " vs " << want[i].second.size();
    }
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " records, want " << want.size();
    return ::testing::AssertionSuccess();
}

inline long find(pblKeyFile *kf, int mode, const std::string &key, std::string *found = nullptr) {
    unsigned char out[PBLKEYLENGTH];
    int outlen = -1;
    long rc = pblKfFind(kf, mode, key.data(), int(key.size()), out, &outlen);
    if (found) *found = rc >= 0 ? std::string(reinterpret_cast<char *>(out), size_t(outlen)) : "";
    return rc;
}

inline int insert(pblKeyFile *kf, const std::string &key, const std::string &data) {
    return pblKfInsert(kf, key.data(), int(key.size()), data.data(), long(data.size()));
}

// Raw blocks of a file.
inline std::string rawBlock(const std::string &path, long n) {
    std::string all = vorl::test::read_file(path);
    if (all.size() < size_t(n + 1) * PBLDATASIZE) return "";
    return all.substr(size_t(n) * PBLDATASIZE, PBLDATASIZE);
}

inline uint32_t be(const std::string &s, size_t at, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + size_t(i)]);
    return v;
}

// A case with a new key file in a scratch directory: created before the
// case, closed after it and then checked by the independent checker.
class NewKeyFileTest : public ::testing::Test {
  protected:
    explicit NewKeyFileTest(const char *name) : path(dir.file(name)) {}
    void SetUp() override {
        kf = pblKfCreate(path.c_str(), nullptr);
        ASSERT_NE(kf, nullptr) << pbl_errno;
    }
    void TearDown() override {
        if (kf != nullptr) {
            EXPECT_EQ(pblKfClose(kf), 0);
        }
        EXPECT_TRUE(FileIsSound(path));
    }

    vorl::test::TempDir dir;
    std::string path;
    pblKeyFile *kf = nullptr;
};

}  // namespace pbltest

#endif
