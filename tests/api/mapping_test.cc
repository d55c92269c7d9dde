// mapping_test.cc - the interface's mapping calls on site-a, with a table
// of this test's own added to the copy of its mapping file: looking
// tables up before and after start-up, the match, result and 32-byte flag
// layout of an application, what the access form adds (the flag "A" for
// templates, the operator's element, the connection-log entry of a
// refusal, read back by the log line grammar tests/peers/
// log_line_grammar.py), and applications on many threads at once.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/lifecycle_internal.h"
#include "support/log_grammar.h"
#include "support/operator_catcher.h"
#include "support/posix_mutexes.h"
#include "support/testkit.h"
#include "vorl/api/database.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/master.h"
#include "vorl/status.h"

namespace {

using Flags = std::array<unsigned char, 32>;

// Probes of the access form and of the flag layout; "$ " is a blank.
constexpr char kProbeTable[] = R"(
API_PROBES
  three|*          text$ one|text$ two|text$ three$<$Y
  hint|*           text$ one|text$ two|text$ three$>$Y
  hint-refused|*   text$ one|text$ two|text$ three$>$N
  refused|*        refused|$0$N$T
  refused-quiet|*  refused|$0$F
  single|*         alone$<$Y
  access|*         $Cwith-a$:A$Y
  access|*         without-a$Y
  flags|*          $0$T$<$y
)";

// The descriptor borrows the string's buffer. The string must outlive it and must not be resized
// meanwhile, and for an output its current size is the capacity offered.
api_descriptor desc(std::string &s) { return {s.data(), static_cast<uint32_t>(s.size())}; }

// What one application left behind. After a refused call result stays empty, while match and flags
// hold their starting marks unless the call changed them.
struct Applied {
    int32_t status;
    int match;
    std::string result;
    Flags flags;
};

class ApiMapping : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.lay_site_a();
        const std::string mappings = inst_.table() + "/mappings";
        // The probe text begins with a newline, so the table name starts a line of its own even if
        // the copied file does not end in one.
        inst_.write_table("mappings", vorl::test::read_file(mappings) + kProbeTable);
    }
    // The started state belongs to the process, not to the fixture. Left started, the library
    // would keep this test's configuration when the next test calls VORL_initialize, but a test
    // that never started it has nothing to end.
    void TearDown() override {
        if (vorl::has_state(vorl::mm)) VORL_done();
    }
    // Starts the library with site-a's option file, LOG_CONNECTION set to
    // the value given.
    void start(int log_connection = 3) {
        std::string options = vorl::test::read_file(inst_.table() + "/option.dat");
        const size_t at = options.find("LOG_CONNECTION=3");
        ASSERT_NE(at, std::string::npos);
        // The 16 characters replaced are exactly "LOG_CONNECTION=3". The file has to be rewritten
        // before VORL_initialize, because later changes to it are not seen until the library is
        // ended and started again.
        options.replace(at, 16, "LOG_CONNECTION=" + std::to_string(log_connection));
        inst_.write_table("option.dat", options);
        ASSERT_EQ(VORL_initialize(0), VORL__OK);
    }
    int table(const char *name) {
        // A failed look-up returns -1. EXPECT is used because a gtest ASSERT cannot stand in a
        // function that returns a value.
        int mapping = -1;
        EXPECT_EQ(VORLmappingLoad(name, static_cast<int>(strlen(name)), &mapping), VORL__OK) << name;
        return mapping;
    }
    // One application (access form when options is not null) into a
    // result buffer of the capacity given.
    Applied apply(int mapping, const std::string &input, const int *options = nullptr, int capacity = 252) {
        Applied a{};
        // The flags, the match and the buffer start with values that no expected answer has, so an
        // output the call left alone can be told from one it cleared.
        a.flags.fill(0xAA);
        a.match = 7;
        // The buffer is larger than the default capacity of 252 because the closing NUL is not
        // counted in the capacity: with capacity 5 a five-character result has its NUL at
        // buffer[5].
        char buffer[300];
        memset(buffer, '#', sizeof buffer);
        int length = capacity;
        // length goes in as the capacity and comes back as the length of the result. Both forms
        // share the other arguments, and the access form takes the options as well.
        a.status = options == nullptr ? VORLmappingApply(mapping, input.data(), static_cast<int>(input.size()), buffer,
                                                         &length, a.flags.data(), &a.match)
                                      : VORLaccessMappingApply(mapping, input.data(), static_cast<int>(input.size()),
                                                               buffer, &length, a.flags.data(), &a.match, *options);
        // A refused call delivers nothing; a delivered result ends in a NUL.
        if (!VORL_STATUS_IS_SUCCESS(a.status) && a.status != VORL__STRTRU) {
            EXPECT_EQ(buffer[0], '#') << "nothing delivered";
            return a;
        }
        // A cut result (VORL__STRTRU) gets here too, since it is delivered although its status is
        // no success.
        a.result.assign(buffer, static_cast<size_t>(length));
        EXPECT_EQ(buffer[length], '\0');
        return a;
    }
    // Passing the address keeps options 0 apart from no options: a pointer to 0 still selects the
    // access form.
    Applied access(int mapping, const std::string &probe, int options) { return apply(mapping, probe, &options); }

    vorl::test::Installation inst_;
};

// The 32 bytes of a flag set holding the characters given.
Flags flag_bytes(std::initializer_list<unsigned char> members) {
    Flags f{};
    // Character c goes to byte c / 8, bit c % 8. 'Y' is 89, so it sets bit 1 of byte 11, and code
    // 0 sets bit 0 of byte 0.
    for (unsigned char c : members) f[c / 8] = static_cast<unsigned char>(f[c / 8] | (1u << (c % 8)));
    return f;
}

TEST_F(ApiMapping, TablesAreFoundByNameOnlyOnceTheConfigurationIsLoaded) {
    // 77 is a mark: a look-up that fails must leave the caller's number as it was, both before the
    // start and for an unknown table.
    int mapping = 77;
    EXPECT_EQ(VORLmappingLoad("REVERSE", 7, &mapping), VORL__NO);
    EXPECT_EQ(mapping, 77);
    start();
    EXPECT_EQ(VORLmappingLoad("NO_SUCH_TABLE", 13, &mapping), VORL__NOMAPPING);
    EXPECT_EQ(mapping, 77) << "unchanged";
    std::string name = "reverse";
    api_descriptor d = desc(name);
    int32_t number = 0;
    ASSERT_EQ(VORL_mapping_load(&d, &number), VORL__OK) << "names compare without regard to case";
    EXPECT_GE(number, 1);
    // Both name forms must give the same number for the same table, whatever the case of the name.
    EXPECT_EQ(table("REVERSE"), number);
    EXPECT_NE(table("API_PROBES"), number);
    // A name of 253 characters is refused outright and not cut to a shorter one that might match.
    const std::string long_name(253, 'R');
    EXPECT_EQ(VORLmappingLoad(long_name.data(), 253, &mapping), VORL__STRTRUERR);
}

TEST_F(ApiMapping, AnApplicationGivesTheMatchTheResultAndThe32ByteFlagSet) {
    start();
    const int reverse = table("REVERSE"), probes = table("API_PROBES");
    Applied a = apply(reverse, "joe@host.site-a.example");
    EXPECT_EQ(a.status, VORL__OK);
    EXPECT_EQ(a.match, 1);
    EXPECT_EQ(a.result, "joe@site-a.example");
    // Besides the template's own 'Y', a match sets the flag with code 0, which is why the expected
    // sets of matching probes include it.
    EXPECT_EQ(a.flags, flag_bytes({0, 'Y'}));

    // "$0" puts in what the "*" matched, here "kept", and the other three sequences only set
    // flags. Flags keep their case: 'y' (121) is bit 1 of byte 15, not the bit of 'Y' in byte 11.
    a = apply(probes, "flags|kept");
    EXPECT_EQ(a.result, "kept");
    EXPECT_EQ(a.flags, flag_bytes({0, 'T', '<', 'y'})) << "code 8k+j is bit value 1 << j of byte k";

    // Finding no match is not an error. The status is still VORL__OK, and only match tells the
    // caller that the empty result came from no entry.
    a = apply(reverse, "joe@elsewhere.example");
    EXPECT_EQ(a.status, VORL__OK);
    EXPECT_EQ(a.match, 0);
    EXPECT_EQ(a.result, "");
    EXPECT_EQ(a.flags, Flags{}) << "no match: every flag clear";

    // With room for 5 characters the result is cut to "joe@s" and still delivered with its match.
    // An input that is too long, as in the last check, is refused instead.
    a = apply(reverse, "joe@host.site-a.example", nullptr, 5);
    EXPECT_EQ(a.status, VORL__STRTRU);
    EXPECT_EQ(a.match, 1);
    EXPECT_EQ(a.result, "joe@s");
    EXPECT_EQ(apply(reverse, std::string(253, 'x')).status, VORL__STRTRUERR);
}

TEST_F(ApiMapping, TheDescriptorFormNeedsAFlagsDescriptorOf32Bytes) {
    start();
    const int32_t reverse = table("REVERSE");
    // The flags buffer is 40 bytes of 0x55, longer than a flag set, so that a write past byte 32
    // shows up.
    std::string input = "ann@mail.site-a.example", result(100, ' '), flags(40, '\x55');
    api_descriptor in = desc(input), out = desc(result), fl{flags.data(), 31};
    os_uword length = 0;
    int32_t match = 7;
    EXPECT_EQ(VORL_mapping_apply(reverse, &in, &out, &length, &fl, &match), VORL__STRTRUERR);
    // match started at 7, so the 0 shows that the refused call clears it, even though it leaves
    // the flags untouched.
    EXPECT_EQ(match, 0);
    EXPECT_EQ(flags, std::string(40, '\x55')) << "nothing written";
    fl.dsc_w_length = 32;
    ASSERT_EQ(VORL_mapping_apply(reverse, &in, &out, &length, &fl, &match), VORL__OK);
    EXPECT_EQ(match, 1);
    EXPECT_EQ(result.substr(0, length), "ann@site-a.example");
    const Flags want = flag_bytes({0, 'Y'});
    // The expected bytes are built from a range and not from a C string, because most of them are
    // zero and a C string would end at the first one.
    EXPECT_EQ(flags.substr(0, 32), std::string(want.begin(), want.end()));
    EXPECT_EQ(flags.substr(32), std::string(8, '\x55')) << "32 bytes and no more";
    // A null pointer with a length above zero is not taken as an empty buffer but refused as an
    // invalid descriptor.
    api_descriptor no_result{nullptr, 100};
    EXPECT_EQ(VORL_mapping_apply(reverse, &in, &no_result, &length, &fl, &match), VORL__INVSTRDES);
}

TEST_F(ApiMapping, AccessTemplatesSeeTheFlagA) {
    start();
    const int probes = table("API_PROBES");
    // The entry that tests for "A" stands first in the table. The access form satisfies it and
    // gets "with-a", while the plain form falls through to the second entry and gets "without-a".
    EXPECT_EQ(access(probes, "access|x", 0).result, "with-a");
    EXPECT_EQ(apply(probes, "access|x").result, "without-a");
}

// The operator's element, and what the caller is left with.
TEST_F(ApiMapping, TheFirstElementGoesToTheOperatorOnlyWhenAsked) {
    start();
    const int probes = table("API_PROBES");
    vorl::test::OperatorCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    // Emptying the catcher first ensures that the first row sees only the messages of its own
    // call.
    catcher.drain();
    // The number in front joins 16 with the low three bits of the configured priority: a priority
    // of 4 gives "<20>".
    const std::string prefix = "<" + std::to_string(16 | (mm_master_table->sndopr_priority & 7)) + ">%VORL-W-";
    struct Case {
        const char *probe;
        int options;
        const char *caller;
        const char *operator_gets;  // null: nothing sent
    } cases[] = {
        {"three|x", 1, "text two|text three", "text one"},
        {"three|x", 0, "text one|text two", nullptr},
        {"three|x", 2, "text one|text two", nullptr},
        {"hint|x", 1, "text one|text two", nullptr},  // ">" only on a refusal
        {"hint-refused|x", 1, "text two|text three", "text one"},
        {"single|x", 1, "", "alone"},
        {"refused|why", 1, "refused|why", nullptr},
    };
    // The caller gets at most two elements. When the first of "text one|text two|text three" goes
    // to the operator, the other two move up; otherwise the caller gets the first two and the
    // third is dropped. A lone element sent to the operator leaves the caller an empty result.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.probe) + " with options " + std::to_string(c.options));
        const Applied a = access(probes, c.probe, c.options);
        EXPECT_EQ(a.status, VORL__OK);
        EXPECT_EQ(a.match, 1);
        EXPECT_EQ(a.result, c.caller);
        const std::vector<std::string> sent = catcher.drain();  // sent before the call returned
        if (c.operator_gets == nullptr) {
            // gtest evaluates the streamed message only when the check fails, so front() is never
            // called on an empty vector.
            EXPECT_TRUE(sent.empty()) << sent.front();
        } else {
            EXPECT_EQ(sent, std::vector<std::string>{prefix + c.operator_gets});
        }
    }
    const Applied none = access(probes, "nothing|matches", 1);
    EXPECT_EQ(none.match, 0);
    EXPECT_EQ(none.result, "");
    EXPECT_EQ(none.flags, Flags{});
}

// A refusal's "T" entry, by the configuration's LOG_CONNECTION and the
// entry's t flag.
class ApiMappingConnectionLog : public ApiMapping, public ::testing::WithParamInterface<int> {
  protected:
    std::vector<std::map<std::string, std::string>> connection_lines() {
        const std::string path = inst_.log() + "/mail.log";
        // An empty log gives no records, and the script is not run at all.
        if (vorl::test::read_file(path).empty()) return {};
        int status = -1;
        // Error output is joined to the normal output, so that a line the grammar rejects is
        // explained in the failure message below.
        const std::string out = vorl::test::run_command("/usr/bin/python3 " VORL_SOURCE_DIR
                                                        "/tests/peers/log_line_grammar.py --format 2 --connection '" +
                                                            path + "' 2>&1",
                                                        &status);
        EXPECT_EQ(status, 0) << out;
        return vorl::test::grammar_records(out);
    }
};

TEST_P(ApiMappingConnectionLog, ARefusalIsLoggedWithTheTFlagWhenConnectionsAreLogged) {
    start(GetParam());
    const int probes = table("API_PROBES");
    // Three calls, of which one may be logged: a refusal without the t flag, an acceptance, and a
    // refusal with it.
    EXPECT_EQ(access(probes, "refused-quiet|one", 0).result, "refused|one");
    EXPECT_EQ(access(probes, "three|two", 0).match, 1);
    EXPECT_EQ(access(probes, "refused|three", 0).result, "refused|three");
    const auto lines = connection_lines();
    // The bit of value 2 in LOG_CONNECTION decides: 3 has it and logs the refusal, 1 lacks it and
    // must leave no line.
    if ((GetParam() & 2) == 0) {
        EXPECT_TRUE(lines.empty());
        return;
    }
    // This has to be an ASSERT, since the checks after it read lines[0]. Their at() throws on a
    // missing field and so fails the test, where operator[] would quietly add an empty one.
    ASSERT_EQ(lines.size(), 1u) << "only the refusal with t";
    EXPECT_EQ(lines[0].at("kind"), "connection");
    EXPECT_EQ(lines[0].at("channel"), "**");
    EXPECT_EQ(lines[0].at("direction"), "+");
    EXPECT_EQ(lines[0].at("action"), "T");
    EXPECT_EQ(lines[0].at("transport"), "refused|three");
    EXPECT_EQ(lines[0].at("application"), "refused|three");
}

INSTANTIATE_TEST_SUITE_P(LogConnection, ApiMappingConnectionLog, ::testing::Values(3, 1));

TEST_F(ApiMapping, ApplicationsRunOnManyThreadsOnceStarted) {
    vorl::test::posix_mutexes::plug();
    using namespace vorl::test::posix_mutexes;
    // The mutex routines must be set before start(), because VORL_set_mutex answers VORL__NO once
    // the library is started.
    ASSERT_EQ(VORL_set_mutex(create, lock, unlock, remove, nullptr), VORL__OK);
    start();
    const int reverse = table("REVERSE"), probes = table("API_PROBES");
    std::vector<std::thread> threads;
    // Each thread counts in its own element, and the vector never grows while they run, so the
    // counters need no lock.
    std::vector<int> wrong(8, 0);
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Every thread and round has its own user, such as "u2x5", so a result mixed up
                // with that of another thread cannot pass as right.
                const std::string user = "u" + std::to_string(t) + "x" + std::to_string(i);
                if (apply(reverse, user + "@h.site-a.example").result != user + "@site-a.example") ++wrong[t];
                if (access(probes, "access|" + user, 0).result != "with-a") ++wrong[t];
            }
        });
    // All threads must be joined before the counters are read and before TearDown ends the library
    // they use.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
