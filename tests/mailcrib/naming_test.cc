// naming_test.cc - where the store's files live: profile paths per naming
// style (a table each), the reverse mapping, message paths, the site
// routines that may rewrite a path and their test entry points, the
// module's start and its failures, a round trip over random names in
// every style and character set, UIDLs and path normalisation.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mailcrib/store_fixture.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"

namespace {

using vorl::test::in_child;
using vorl::test::SiteLibrary;
using vorl::test::StoreInstallation;
using vorl::test::vs;

// Outcome of one forward mapping. On success path and dir are counted from the profile root, so
// the expected values hold whatever directory the installation uses; on failure both are exactly
// what the call left behind.
struct Mapped {
    int32_t status;
    std::string path;  // after the profile root
    int32_t dir;       // directory length after the root
    bool operator==(const Mapped &) const = default;
};
// Lets a failed EXPECT_EQ on a Mapped print its three values instead of raw bytes.
std::ostream &operator<<(std::ostream &o, const Mapped &m) {
    return o << m.status << " \"" << m.path << "\" " << m.dir;
}

struct StyleCase {
    // A bare pointer, so the text must outlive the check() call. The table's std::string(65,
    // 'd').c_str() does, because that temporary lives to the end of the full expression containing
    // the call.
    const char *domain;
    std::string user;
    Mapped expected;
};

class Naming : public ::testing::Test {
  protected:
    // Starts the module from the installation's option file.
    void start(const std::string &options, boolean load_superfluous = TRUE) {
        // The options must be written before the start, which is when they are read. A failed
        // ASSERT here leaves only start(), not the calling test, and root_ then stays empty.
        store_.options(options);
        ASSERT_EQ(MAILCRIB_naming_init(nullptr, TRUE, load_superfluous), 0);
        root_ = store_.inst.profiles() + "/";
    }
    Mapped map(const std::string &domain, const std::string &user) const {
        // The preset text and the -1 below tell two kinds of failure apart: an output emptied on
        // the way shows as "", one refused before anything was written still shows "untouched".
        vstring path = vs("untouched");
        int32_t dir = -1;
        const int32_t rc = MAILCRIB_user_to_file(domain.data(), static_cast<int32_t>(domain.size()), user.data(),
                                                 static_cast<int32_t>(user.size()), &path, &dir);
        std::string p(path.body, static_cast<size_t>(path.length));
        if (rc != 0) return {rc, p, dir};
        EXPECT_EQ(p.substr(0, root_.size()), root_);
        // The directory length includes its final slash: "default/j/o/e/" gives 14 and
        // "example_com/j/o/e/" gives 18.
        return {rc, p.substr(root_.size()), dir - static_cast<int32_t>(root_.size())};
    }
    // The reverse mapping of a path below the root: user, or domain|user
    // when domains are used.
    std::string reverse(const std::string &below_root, int32_t *status = nullptr) const {
        const std::string path = root_ + below_root;
        char domain[MAILCRIB_DOMAIN_MAX + 1] = "", user[64] = "";
        // ulen goes in as the room in user, counting the NUL, and comes back as the name's length;
        // dlen is purely an output.
        int32_t dlen = -1, ulen = MAILCRIB_USER_MAX + 1;
        boolean extension = 2;
        const int32_t rc = MAILCRIB_file_to_user(path.data(), static_cast<int32_t>(path.size()), domain, &dlen, user,
                                                 &ulen, &extension, root_.data(), static_cast<int32_t>(root_.size()));
        if (status != nullptr) *status = rc;
        if (rc != 0) return "";
        // The lengths, not a terminator, bound both parts. The "|" keeps an empty domain visible,
        // so "|x" means that a name was found without one.
        return (MAILCRIB_domains_used() ? std::string(domain, static_cast<size_t>(dlen)) + "|" : std::string()) +
               std::string(user, static_cast<size_t>(ulen));
    }

    void check(const std::vector<StyleCase> &cases) const {
        for (const StyleCase &c : cases) {
            SCOPED_TRACE(std::string(c.domain) + " / " + c.user);
            EXPECT_EQ(map(c.domain, c.user), c.expected);
        }
    }

    StoreInstallation store_;
    std::string root_;
};

// The two sides of the name limit: 32 characters are mapped, 33 are answered with 88.
const std::string k32(32, 'a'), k33(33, 'a');

// The three directory levels are the first, second and last characters of the converted name:
// "john$doe" lies under j/o/e. A single character serves for all three, and an empty name lies
// under a/a/a.
TEST_F(Naming, StyleTwoSpellsNamesAsTheyAreWithDotsAsDollars) {
    start("");
    EXPECT_EQ(MAILCRIB_username_style(), 2);
    check(
              {
                  {"", "John.Doe", {0, "default/j/o/e/john$doe", 14}},
                  {"", "j", {0, "default/j/j/j/j", 14}},
                  {"", "", {0, "default/a/a/a/", 14}},
                  {"", ".a", {0, "default/$/a/a/$a", 14}},
                  {"Example.COM", "joe", {0, "example_com/j/o/e/joe", 18}},
                  {"", k32, {0, "default/a/a/a/" + k32, 14}},
                  {"", k33, {88, "", -1}},           // the output is emptied
                  {"", "john doe", {50, "", -1}},
                  {"", "jo\xe9", {50, "", -1}},
                  {"x/y", "joe", {136, "untouched", -1}},  // refused before any path is built
                  {"a\x1f", "joe", {136, "untouched", -1}},
                  {std::string(65, 'd').c_str(), "joe", {88, "untouched", -1}},
              });
    // The per-user directory is the profile path with ".dir/" added, so it sits beside the profile
    // file.
    vstring sub;
    ASSERT_EQ(MAILCRIB_user_to_subdir("", 0, "John.Doe", 8, &sub), 0);
    EXPECT_EQ(std::string(sub.body), root_ + "default/j/o/e/john$doe.dir/");
    // Case is lost on the way out, so the reverse yields the folded "john.doe" rather than
    // "John.Doe". The next check shows that a suffix such as ".filter" is dropped and that
    // capitals in the path are folded too.
    EXPECT_EQ(reverse("default/j/o/e/john$doe"), "john.doe");
    EXPECT_EQ(reverse("default/j/o/e/JOHN$DOE.filter"), "john.doe");
    int32_t status = 0;
    // A "+" is not a character this style writes, so the file is reported as no user's, with 48.
    EXPECT_EQ(reverse("default/j/o/e/jo+hn", &status), "");
    EXPECT_EQ(status, 48);
    vstring out = vs("untouched");
    // A negative domain length is a bad argument, answered with 6 before the output is touched.
    EXPECT_EQ(MAILCRIB_user_to_file("", -1, "joe", 3, &out, nullptr), 6);
    EXPECT_EQ(std::string(out.body, static_cast<size_t>(out.length)), "untouched");
}

TEST_F(Naming, StyleOneWritesFoldedBytesInHexadecimal) {
    start("USERNAME_STYLE=1\n");
    // Each byte becomes two digits, so the longest name gives 64 characters in the path. The limit
    // of 32 applies to the name, not to its written form.
    std::string hex_a32;
    for (int i = 0; i < 32; ++i) hex_a32 += "61";
    check(
              {
                  {"", "ab", {0, "default/p/q/q/6162", 14}},  // 0x61 mod 36 = 25, 0x62 mod 36 = 26
                  {"", "AB", {0, "default/p/q/q/6162", 14}},
                  {"", "  a   b  ", {0, "default/p/w/q/612062", 14}},  // blanks collapsed
                  {"", "a\tb", {0, "default/p/w/q/612062", 14}},      // a tab folds to a blank
                  {"", "\xc9", {0, "default/h/h/h/e9", 14}},          // 0xE9 mod 36 = 17
                  {"", "", {0, "default/a/a/a/", 14}},
                  {"", k32, {0, "default/p/p/p/" + hex_a32, 14}},
                  {"", k33, {88, "", -1}},
                  {"", "a\x01", {50, "", -1}},
                  {"", "a\x85", {50, "", -1}},
                  {"", "a\x7f", {50, "", -1}},
              });
    EXPECT_EQ(reverse("default/p/q/q/6162"), "ab");
    // 0x6A is "j", whose own directory letter would not be "p" (106 mod 36 = 34, which is "y").
    // The reverse mapping still accepts the path: it decodes the file name without comparing it
    // with the directories above.
    EXPECT_EQ(reverse("default/p/q/q/6A62"), "jb");  // either case
    int32_t status = 0;
    // An odd number of digits, then a pair that is not hexadecimal.
    for (const char *bad : {"default/p/q/q/616", "default/p/q/q/61zz"}) {
        EXPECT_EQ(reverse(bad, &status), "");
        EXPECT_EQ(status, 48) << bad;
    }
}

TEST_F(Naming, StyleThreeKeepsCaseAndEscapesTheRest) {
    start("USERNAME_STYLE=3\nUSER_DOMAINS=1\n");
    mailcrib_info.use_domains = 1;  // what the store's start would set
    // A run of capitals stands between underscores and other special bytes become "_" with two
    // hexadecimal digits, so "Ann-B" is written _A_nn_2d_B_. The directory letters are folded,
    // with "$" for a byte that is no letter. The postmaster name is folded as a whole, also before
    // an "@", but "Postmasters" is an ordinary name and keeps its capital.
    check(
              {
                  {"Example.COM", "Ann-B", {0, "example_com/a/n/b/_A_nn_2d_B_", 18}},
                  {"", "POSTMASTER", {0, "default/p/o/r/postmaster", 14}},
                  {"", "POSTMASTER@Site.Example",
                   {0, "default/p/o/e/postmaster_40site_2eexample", 14}},
                  {"", "Postmasters", {0, "default/p/o/s/_P_ostmasters", 14}},
                  {"", "Jos\xc3\xa9", {0, "default/j/o/$/_J_os_c3_a9", 14}},
                  {"", " a  b ", {0, "default/a/$/b/a_20b", 14}},
                  {"", k32, {0, "default/a/a/a/" + k32, 14}},
                  {"", k33, {88, "", -1}},
                  {"", "a\xff", {50, "", -1}},          // not UTF-8
                  {"", "\xc0\xaf", {50, "", -1}},       // an over-long "/"
                  {"", "a/b", {50, "", -1}},
                  {"", "a\x7f", {50, "", -1}},
              });
    EXPECT_EQ(reverse("example_com/a/n/b/_A_nn_2d_B_"), "example.com|Ann-B");
    EXPECT_EQ(reverse("default/j/o/$/_J_os_c3_a9"), "|Jos\xc3\xa9");
    EXPECT_EQ(reverse("x"), "|x");  // too short for a domain
    int32_t status = 0;
    // An underscore must open a complete escape: here it stands alone, has one digit, or is
    // followed by letters that are not hexadecimal.
    for (const char *bad : {"default/a/a/a/a_", "default/a/a/a/a_4", "default/a/a/a/_zz"}) {
        EXPECT_EQ(reverse(bad, &status), "");
        EXPECT_EQ(status, 48) << bad;
    }
}

TEST_F(Naming, NothingMapsBeforeTheStartAndBadSettingsFailIt) {
    vstring path;
    // The fixture does not start the module by itself, so these three calls meet it unstarted and
    // get 70.
    EXPECT_EQ(MAILCRIB_user_to_file("", 0, "joe", 3, &path, nullptr), 70);
    char user[33];
    int32_t ulen = 33;
    EXPECT_EQ(MAILCRIB_file_to_user("/a/b", 4, nullptr, nullptr, user, &ulen, nullptr, nullptr, 0), 70);
    EXPECT_EQ(MAILCRIB_msg_to_file("ZZ01234567ABCDEFGHI", &path, nullptr), 70);
    // The numeric settings lie just outside their ranges: styles run from 1 to 3 and user name
    // character sets from 0 to 9. In the fourth case the style is valid, and the malformed line
    // alone fails the start.
    const struct {
        std::string options;
        int32_t status;
    } cases[] = {
        {"USERNAME_STYLE=4\n", 6},
        {"USERNAME_CHARSET=10\n", 6},
        {"CHARSET=-1\n", 6},
        {"USERNAME_STYLE=2\nno value here\n", 84},
        {"map_profile_filename=" + store_.inst.root() + "/missing.so\n", 58},
        {"map_message_filename=" + std::string(VORL_MAILCRIB_SITE_PARTIAL) + "\n", 58},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        store_.options(c.options);
        EXPECT_EQ(MAILCRIB_naming_init(nullptr, TRUE, TRUE), c.status);
        // A failed start must not leave the module half usable, so mapping is still refused after
        // each one.
        EXPECT_EQ(MAILCRIB_user_to_file("", 0, "joe", 3, &path, nullptr), 70);
    }
    // A root of 189 characters leaves no room.
    store_.options("");
    store_.inst.set_tailor("VORL_MAILCRIB_PROFILES", "/" + std::string(188, 'r'));
    // The tailor options already read are dropped, so that the next start takes the root just set.
    // The pointer is cleared because the list it named is gone.
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
    EXPECT_EQ(MAILCRIB_naming_init(nullptr, TRUE, TRUE), 88);
    store_.inst.set_tailor("VORL_MAILCRIB_PROFILES", "/" + std::string(187, 'r'));
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
    // One character less is accepted. The root is then 188 characters, and 189 with the slash that
    // the module appends.
    EXPECT_EQ(MAILCRIB_naming_init(nullptr, TRUE, TRUE), 0);
    char root[VSTRING_CAPACITY + 1];
    MAILCRIB_get_profile_path(root, 0);
    EXPECT_EQ(std::string(root), "/" + std::string(187, 'r') + "/");
    // A refused style leaves the one in force: the default 2 is still reported.
    EXPECT_EQ(MAILCRIB__set_username_style(0), 6);
    EXPECT_EQ(MAILCRIB_username_style(), 2);
}

TEST_F(Naming, AStartWithoutTheMessageRoutineIsCompletedLater) {
    SiteLibrary site(VORL_MAILCRIB_SITE_FULL);
    // A length is set although the routine should not run yet: had the start with FALSE loaded it,
    // the first path below would be 40 "x" instead of the computed one.
    site.set_map_length(40);
    start("map_message_filename=" + std::string(VORL_MAILCRIB_SITE_FULL) + "\nMESSAGE_FILENAME_VERSION=3\n", FALSE);
    vstring path;
    int32_t dir = 0;
    ASSERT_EQ(MAILCRIB_msg_to_file("ZZ01234567ABCDEFGHI", &path, &dir), 0);
    EXPECT_EQ(std::string(path.body), store_.inst.messages() + "/7/A/B/ZZ01234567ABCDEFGHI");
    // Settings read now are taken by the completing start.
    store_.options("map_message_filename=" + std::string(VORL_MAILCRIB_SITE_FULL) + "\nMESSAGE_FILENAME_VERSION=4\n");
    // A started module answers 0 here without taking the new settings, which is why the version
    // stays 3. Only the call with TRUE below loads the message routine and brings in version 4.
    EXPECT_EQ(MAILCRIB_naming_init(nullptr, TRUE, FALSE), 0);  // nothing more asked
    EXPECT_EQ(MAILCRIB_naming_message_version(), 3);
    ASSERT_EQ(MAILCRIB_naming_init(nullptr, TRUE, TRUE), 0);
    EXPECT_EQ(MAILCRIB_naming_message_version(), 4);
    ASSERT_EQ(MAILCRIB_msg_to_file("ZZ01234567ABCDEFGHI", &path, &dir), 0);
    EXPECT_EQ(std::string(path.body), std::string(40, 'x'));
    // The library's routine reports half its path length as the directory length, here 40 / 2.
    EXPECT_EQ(dir, 20);
}

TEST_F(Naming, MessageFilesLieUnderThreeCharactersOfTheirName) {
    start("");
    vstring path = vs("untouched");
    int32_t dir = 0;
    ASSERT_EQ(MAILCRIB_msg_to_file("ZZ01234567ABCDEFGHI", &path, &dir), 0);
    const std::string root = store_.inst.messages() + "/";
    // The directories are the tenth to twelfth characters of the name, 7, A and B. They add 6
    // characters with their slashes, and the name 19 more, hence the 25 below.
    EXPECT_EQ(std::string(path.body), root + "7/A/B/ZZ01234567ABCDEFGHI");
    EXPECT_EQ(path.length, static_cast<int32_t>(root.size()) + 25);
    EXPECT_EQ(dir, static_cast<int32_t>(root.size()) + 6);
    // Names that are not 19 characters, or hold a "/".
    for (const char *bad : {"ZZ0123", "ZZ01234567/BCDEFGHI", "ZZ012345../../EFGHI", ""}) {
        // Reset on each pass, so that every refusal is checked to leave the output alone.
        path = vs("untouched");
        EXPECT_EQ(MAILCRIB_msg_to_file(bad, &path, &dir), 12) << bad;
        EXPECT_EQ(std::string(path.body, static_cast<size_t>(path.length)), "untouched");
    }
    char embedded[20] = "ZZ01234567ABCDEFGHI";
    // The array still holds 19 characters, but the NUL at offset 15 ends the name there, and it is
    // refused as too short.
    embedded[15] = '\0';
    EXPECT_EQ(MAILCRIB_msg_to_file(embedded, &path, &dir), 12);
}

TEST_F(Naming, ASiteRoutineReplacesAPathOnlyWithALengthOfOneTo252) {
    SiteLibrary site(VORL_MAILCRIB_SITE_FULL);
    start("map_profile_filename=" + std::string(VORL_MAILCRIB_SITE_FULL) + "\nPROFILE_FILENAME_VERSION=7\n");
    EXPECT_EQ(MAILCRIB_naming_profile_version(), 7);
    const struct {
        // The values sit on both sides of each limit: 0 and 1, 252 and 253. An unusable answer is
        // not an error, since the computed path and directory length simply stand.
        int32_t answer;
        bool replaced;
    } cases[] = {{0, false}, {-4, false}, {253, false}, {1, true}, {40, true}, {252, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        site.set_map_length(c.answer);
        // The counter shows that the routine is consulted in every case, also where its answer is
        // then ignored.
        const int calls = site.calls();
        vstring path;
        int32_t dir = 0;
        ASSERT_EQ(MAILCRIB_user_to_file("", 0, "joe", 3, &path, &dir), 0);
        EXPECT_EQ(site.calls(), calls + 1);
        if (c.replaced) {
            EXPECT_EQ(std::string(path.body), std::string(static_cast<size_t>(c.answer), 'x'));
            EXPECT_EQ(dir, c.answer / 2);
        } else {
            EXPECT_EQ(std::string(path.body), root_ + "default/j/o/e/joe");
            EXPECT_EQ(dir, static_cast<int32_t>(root_.size()) + 14);
        }
    }
    // The per-user directory goes through the same routine.
    site.set_map_length(0);
    vstring sub;
    ASSERT_EQ(MAILCRIB_user_to_subdir("", 0, "joe", 3, &sub), 0);
    EXPECT_EQ(std::string(sub.body), root_ + "default/j/o/e/joe.dir/");
}

// These entries take a whole path under any root, work out the name in it, and pass the newly
// computed path to the given routine. The name must therefore be valid before the routine matters;
// the ".00" of the message path is not part of it.
TEST_F(Naming, TheTestEntriesHandTheComputedPathToARoutine) {
    SiteLibrary site(VORL_MAILCRIB_SITE_FULL);
    start("");
    // The symbol lookup gives an untyped address, so the cast must match the routine's real
    // signature; nothing checks it.
    auto routine =
        reinterpret_cast<MAILCRIB_map_filename_fncptr_t>(site.symbol("map_profile_filename"));
    ASSERT_NE(routine, nullptr);
    const vstring profile = vs("/elsewhere/default/j/o/e/john$doe"), message = vs("/old/7/A/B/ZZ01234567ABCDEFGHI.00");
    const vstring short_message = vs("/old/7/A/B/ZZ0123.00"), bad_profile = vs("/old/default/j/o/e/jo+e");
    // Unlike the normal mapping, which falls back to the computed path, a test entry reports an
    // unusable answer with 10. The output length is still set, held within 0 to 252: 300 gives 252
    // and -1 gives 0.
    const struct {
        int32_t answer, status, length;
    } cases[] = {{0, 10, 0}, {-1, 10, 0}, {253, 10, 252}, {300, 10, 252}, {40, 0, 40}, {252, 0, 252}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        site.set_map_length(c.answer);
        // The preset has length 3, which matches no expected length, so an output left unwritten
        // would show.
        vstring out = vs("old");
        EXPECT_EQ(MAILCRIB_user_to_file_test(&profile, &out, routine), c.status);
        EXPECT_EQ(out.length, c.length);
        out = vs("old");
        EXPECT_EQ(MAILCRIB_msg_to_file_test(&message, &out, routine), c.status);
        EXPECT_EQ(out.length, c.length);
    }
    // A length the routine may answer, so the 12 and 48 below must come from the names: "ZZ0123"
    // is too short and "jo+e" holds a character that style 2 refuses.
    site.set_map_length(40);
    vstring out = vs("old");
    EXPECT_EQ(MAILCRIB_msg_to_file_test(&short_message, &out, routine), 12);
    EXPECT_EQ(out.length, 0);
    EXPECT_EQ(MAILCRIB_user_to_file_test(&bad_profile, &out, routine), 48);
}

TEST_F(Naming, TheFixupAndFoldingOfTheConfiguredStyle) {
    start("USERNAME_STYLE=1\nUSERNAME_CHARSET=2\n");
    char out[33];
    // In, the room including the NUL; out, the length of the result, 5 for "ann b". With room for
    // 3, "Ann" fails because it needs 4.
    int32_t n = 33;
    ASSERT_EQ(MAILCRIB_user_fixup("  Ann   B ", 10, out, &n), 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "ann b");
    n = 3;
    EXPECT_EQ(MAILCRIB_user_fixup("Ann", 3, out, &n), 88);  // no room for the NUL
    // Exactly four bytes: the folding works by count and adds no terminator, so the result is
    // compared by length.
    char folded[4];
    MAILCRIB_to_lower(folded, "A\xc1\xd1\xa1", 4);  // ISO 8859-2: C1 by 0x10, D1 by 0x20
    EXPECT_EQ(std::string(folded, 4), "a\xd1\xf1\xb1");
    char domain[12];
    MAILCRIB_dir_to_domain("Example_COM", 11, domain);
    EXPECT_EQ(std::string(domain, 11), "example.com");
}

// ---- every style and character set: the round trip ----

// A random name that the style accepts.
std::string random_name(std::mt19937 &rng, int32_t style) {
    // Lengths start at 0, so empty names are tried too. Twelve characters of up to four UTF-8
    // bytes can reach 48 bytes, beyond the limit of 32, so some style 3 names may still be
    // refused.
    std::uniform_int_distribution<int> length(0, 12), pick(0, 1 << 20);
    const std::string style2 = "-._0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const char *const wide[] = {"\xc3\xa9", "\xd0\x96", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3\x9f"};
    std::string name;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) {
        const int r = pick(rng);
        if (style == 2) {
            name += style2[static_cast<size_t>(r) % style2.size()];
        } else if (style == 1) {
            // 95 values map to 0x20-0x7E and 96 to 0xA0-0xFF: 94 gives 0x7E, 95 gives 0xA0 and 190
            // gives 0xFF. The control ranges that style 1 refuses are stepped over.
            const int b = r % 191;  // 0x20-0x7E and 0xA0-0xFF
            name += static_cast<char>(b < 95 ? 0x20 + b : 0xA0 + (b - 95));
        } else if (r % 5 == 0) {
            // The index comes from r / 5 because r % 5 is 0 in this branch and would pick the
            // first entry each time.
            name += wide[static_cast<size_t>(r / 5) % 5];
        } else {
            const char c = static_cast<char>(0x20 + r % 95);
            // Style 3 refuses "/". The underscore put in its place is useful in itself, as it is
            // the style's escape character and must be escaped.
            name += c == '/' ? '_' : c;
        }
    }
    return name;
}

// In a child: starts the module with the character set, then maps random
// names there and back in every style; 0, or the number of the first
// mismatch's kind.
int round_trip(int32_t charset, const std::string &root) {
    // A fixed seed for each character set makes a failure repeatable.
    std::mt19937 rng(static_cast<uint32_t>(1102 + charset));
    mailcrib_info.use_domains = 1;
    // Already in lower case, because the reverse mapping returns domains folded: "Example.COM"
    // would come back as "example.com" and count as a mismatch.
    const char *const domains[] = {"", "example.com", "a.b-c.d9"};
    for (int32_t style = 1; style <= 3; ++style) {
        if (MAILCRIB__set_username_style(style) != 0) return 2;
        for (int i = 0; i < 600; ++i) {
            const std::string name = random_name(rng, style), domain = domains[i % 3];
            char fixed[64];
            int32_t flen = 64;
            // The fixed-up name is what the path can give back, so it is the value compared below.
            // Names that the fixup refuses are skipped, not counted as failures.
            if (MAILCRIB_user_fixup(name.data(), static_cast<int32_t>(name.size()), fixed, &flen) != 0) continue;
            vstring path;
            int32_t dir = 0;
            if (MAILCRIB_user_to_file(domain.data(), static_cast<int32_t>(domain.size()), name.data(),
                                      static_cast<int32_t>(name.size()), &path, &dir) != 0)
                return 3;
            char d[MAILCRIB_DOMAIN_MAX + 1], user[MAILCRIB_USER_MAX + 1];
            int32_t dlen = 0, ulen = MAILCRIB_USER_MAX + 1;
            boolean ext = FALSE;
            if (MAILCRIB_file_to_user(path.body, path.length, d, &dlen, user, &ulen, &ext, root.data(),
                                      static_cast<int32_t>(root.size())) != 0)
                return 4;
            if (std::string(user, static_cast<size_t>(ulen)) != std::string(fixed, static_cast<size_t>(flen)) ||
                std::string(d, static_cast<size_t>(dlen)) != domain || ext) {
                // This runs in a child process, where the parent sees just the exit value, so the
                // details go to stderr. The name read back is printed by its length.
                fprintf(stderr, "charset %d style %d: \"%s\" -> %s -> \"%.*s\"\n", charset, style, name.c_str(),
                        path.body, ulen, user);
                return 5;
            }
        }
    }
    return 0;
}

TEST_F(Naming, NamesComeBackFromTheirPathsInEveryStyleAndCharacterSet) {
    const std::string root = store_.inst.profiles() + "/";
    for (int32_t charset = 0; charset <= 9; ++charset) {
        store_.options("USERNAME_CHARSET=" + std::to_string(charset) + "\n");
        // A started module keeps its settings when started again, so each character set needs a
        // process in which the module has not been started. The result 1 means that the start
        // failed; 2 to 5 come from round_trip.
        EXPECT_EQ(in_child([&] {
                      if (MAILCRIB_naming_init(nullptr, TRUE, TRUE) != 0) return 1;
                      return round_trip(charset, root);
                  }),
                  0)
            << "charset " << charset;
    }
}

// ---- UIDLs ----

TEST(StoreUidl, MessageNumbersAreFourBaseNinetyFourDigits) {
    // The most significant digit comes first and "!" is zero: 3102 is 33 * 94, so the third place
    // holds "!" + 33 = "B". Numbers wrap at 78074890, slightly below 94 to the fourth power
    // (78074896), so that value comes back as 0 and 78074891 as 1.
    const struct {
        int32_t value;
        const char *uidl;
        int32_t back;
    } cases[] = {
        {0, "!!!!", 0}, {78074890, "!!!!", 0}, {3102, "!!B!", 3102}, {93, "!!!~", 93},
        {94, "!!\"!", 94}, {78074889, "~~~x", 78074889}, {78074891, "!!!\"", 1},
    };
    for (const auto &c : cases) {
        // Four characters and no terminator, hence the explicit length in the comparison.
        char uidl[4];
        MAILCRIB_int_to_uidl(c.value, uidl);
        EXPECT_EQ(std::string(uidl, 4), c.uidl) << c.value;
        int32_t back = -1;
        MAILCRIB_uidl_to_int(uidl, &back);
        EXPECT_EQ(back, c.back) << c.value;
    }
    std::mt19937 rng(94);
    // The upper bound is the largest number that does not wrap, so each value drawn must come back
    // unchanged.
    std::uniform_int_distribution<int32_t> values(0, 78074889);
    for (int i = 0; i < 100000; ++i) {
        const int32_t v = values(rng);
        char uidl[4];
        MAILCRIB_int_to_uidl(v, uidl);
        int32_t back = -1;
        MAILCRIB_uidl_to_int(uidl, &back);
        ASSERT_EQ(back, v);
        // "!" to "~" is the range that POP3 allows in a unique-id, so a blank or control character
        // here would break the protocol.
        for (char ch : uidl) ASSERT_TRUE(ch >= '!' && ch <= '~') << v;
    }
}

// ---- path normalisation ----

TEST(StorePathFix, PathsAreNormalisedInPlace) {
    // A ".." removes the part before it and is dropped when none is left: "/a/../../b/" loses "a",
    // ignores the second "..", and ends as "/b". Names such as "..." and "..b" are ordinary parts.
    // A final slash goes unless it is the root itself, and a relative path may shrink to nothing.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"/a/./b//c/../d/", "/a/b/d"}, {"/", "/"},           {"", ""},
        {"a/../b", "b"},               {"/../a", "/a"},      {"./a", "a"},
        {"a/b/../../c", "c"},          {"/a/b/..", "/a"},    {"...", "..."},
        {"/a/.../b", "/a/.../b"},      {"a//b///c", "a/b/c"}, {"/./", "/"},
        {"a/", "a"},                   {"..", ""},           {"/a/..b/.", "/a/..b"},
        {"//", "/"},                   {"/a/../../b/", "/b"}, {"a/./.", "a"},
    };
    for (const auto &c : cases) {
        // The routine edits its argument, so it gets a writable copy of the literal.
        std::string buffer = c.in;
        int32_t length = -1;
        mailcrib_pathfix_l(buffer.data(), &length);
        // Shortening the text moves the NUL but not the std::string's own size, so the result is
        // read up to the NUL.
        EXPECT_EQ(std::string(buffer.c_str()), c.out) << c.in;
        EXPECT_EQ(length, static_cast<int32_t>(std::string(c.out).size())) << c.in;
    }
    // An array rather than a pointer to the literal, because this variant also writes in place; it
    // differs in not returning the length.
    char plain[] = "/x/./y";
    mailcrib_pathfix(plain);
    EXPECT_STREQ(plain, "/x/y");
}

}  // namespace
