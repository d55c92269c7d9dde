// names_test.cc - algorithm names and choosing an algorithm by name.

#include <gtest/gtest.h>

#include "vorl/cli.h"
#include "vorl/md.h"

namespace {

TEST(NamesHash, LowerCaseNames) {
    const char *want[] = {"md2", "md4", "md5", "sha1", "haval", "ripemd128", "ripemd160", "tiger", "", ""};
    for (int k = 0; k < 10; ++k) EXPECT_STREQ(md_hash_name(md_algorithms(k)), want[k]) << k;
    EXPECT_STREQ(md_hash_name(md_algorithms(-1)), "");
}

TEST(NamesChoice, ValuesGivenWithADot) {
    const std::pair<const char *, md_algorithms> cases[] = {
        {"", mdnone},         {".", mdnone},        {".S", sha},           {".SHA1", sha},
        {".SHA1X", mdnone},   {".SHAX", mdnone},    {".MD12", rmd128},     {".MD128", rmd128},
        {".MD16", rmd160},    {".MD1", mdnone},     {".MD2", md2},         {".MD4", md4},
        {".md5", md5},        {".MD3", mdnone},     {".H", haval},         {".HAVAL", haval},
        {".T", tiger},        {".TIG", tiger},      {". md 5 ", mdnone},   {" .MD5", mdnone},
        {".  sha  ", sha},    {".MD1280", mdnone},  {".TIGERS", mdnone},   {".M", mdnone},
    };
    for (auto [name, want] : cases) EXPECT_EQ(md_cl_get_hash(name), want) << '"' << name << '"';
    EXPECT_EQ(md_cl_get_hash(nullptr), mdnone);
}

// No command line has been parsed in this library: every label lookup fails
// with 201 and an empty value, and the choice falls back to mdnone.
TEST(NamesChoice, LabelsWithoutACommandLine) {
    vstring v;
    v.length = 3;
    EXPECT_EQ(cl_get_value("HASH", &v), 201);
    EXPECT_EQ(v.length, 0);
    EXPECT_EQ(md_cl_get_hash("HASH"), mdnone);
    EXPECT_EQ(md_cl_get_hash("md5"), mdnone);
}

}  // namespace
