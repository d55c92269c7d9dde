// program_args_test.cc - positional parameters and options of the command
// line, and the list recorded when the library was loaded (checked against
// the kernel's copy in /proc/self/cmdline).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/os/program_args.h"

namespace {

using vorl::test::str;

// string::copy writes no terminator, so length alone marks the end of the text, and p must fit in
// body. An empty p gives length 0, which the tests pass where they want no prompt.
shortvstring prompt(const std::string &p) {
    shortvstring s;
    s.length = static_cast<int32_t>(p.size());
    p.copy(s.body, p.size());
    return s;
}

// Replaces the recorded list for the whole process, so RecordedAtLoad has to run before the tests
// that call this. A failed assertion here ends the helper, not the calling test.
void use_args(const std::vector<const char *> &args) {
    ASSERT_TRUE(os_set_program_args(static_cast<int32_t>(args.size()), args.data()));
}

TEST(ProgramArgs, RecordedAtLoad) {
    std::vector<std::string> kernel;
    const std::string cmdline = vorl::test::read_file("/proc/self/cmdline");
    for (size_t at = 0; at < cmdline.size();) {
        // An empty argument shows up as two NULs in a row: "ab\0\0c\0" gives "ab", "" and "c". It
        // is kept, so that positions stay in step with the library's.
        const size_t end = cmdline.find('\0', at);
        kernel.push_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_GE(kernel.size(), 1u);
    vstring arg;
    const shortvstring none = prompt("");
    for (size_t i = 1; i < kernel.size(); ++i) {
        ASSERT_TRUE(os_get_arg(&arg, &none, static_cast<int32_t>(i)));
        EXPECT_EQ(str(arg), kernel[i].substr(0, VSTRING_CAPACITY));
    }
    EXPECT_FALSE(os_get_arg(&arg, &none, static_cast<int32_t>(kernel.size())));
}

TEST(ProgramArgs, PositionalParametersAndOptions) {
    use_args({"prog", "-x", "a", "-y=2", "b", "-z"});
    vstring v;
    // Parameters 1 and 2 are counted past the options, so "-y=2" is skipped and "b" is 2.
    // Parameter 0 answers the first argument after the program, even though it is an option.
    struct ParamCase {
        int32_t param;
        bool found;
        const char *value;
    } params[] = {{0, true, "-x"}, {1, true, "a"}, {2, true, "b"}, {3, false, ""}, {-1, false, ""}};
    for (const ParamCase &k : params) {
        initstrings(&v, "unchanged");
        EXPECT_EQ(os_find_param(k.param, &v) != 0, k.found) << k.param;
        if (k.found) {
            EXPECT_EQ(str(v), k.value) << k.param;
        }
    }

    // An option belongs to the parameter it stands before: "-y=2" lies between "a" and "b" and is
    // found with 2, not with 1. "-z" after the last parameter counts as before a third. Param 0
    // looks through the whole line, and letter case is ignored.
    struct OptCase {
        int32_t param;
        const char *prompt;
        bool found;
        const char *value;  // "unchanged" for a bare option
    } opts[] = {
        {2, "-y", true, "2"},         {1, "-x", true, "unchanged"}, {2, "-x", false, "unchanged"},
        {1, "-y", false, "unchanged"}, {0, "-Y", true, "2"},          {0, "-z", true, "unchanged"},
        {3, "-z", true, "unchanged"},  {2, "-z", false, "unchanged"}, {0, "-", false, "unchanged"},
        {0, "", false, "unchanged"},
    };
    for (const OptCase &k : opts) {
        initstrings(&v, "unchanged");
        const shortvstring p = prompt(k.prompt);
        EXPECT_EQ(os_find_param_opt(k.param, &v, &p) != 0, k.found) << k.param << " " << k.prompt;
        EXPECT_EQ(str(v), k.value) << k.param << " " << k.prompt;
    }
}

TEST(ProgramArgs, GetArgByPositionAndPrompt) {
    use_args({"prog", "-x", "a", "-y=2", "-yes", "-v="});
    vstring v;
    const shortvstring none = prompt("");
    ASSERT_TRUE(os_get_arg(&v, &none, 3));
    EXPECT_EQ(str(v), "-y=2");
    EXPECT_FALSE(os_get_arg(&v, &none, 0));
    EXPECT_FALSE(os_get_arg(&v, &none, 6));

    // The prompt has to match the whole name up to "=": "-Y" finds "-y=2", but "-ye" does not find
    // "-yes". "-v=" sets the value to empty, where a bare match leaves it alone.
    struct Case {
        const char *prompt;
        bool found;
        const char *value;
    } cases[] = {{"-Y", true, "2"},      {"-X", true, "unchanged"}, {"-ye", false, "unchanged"},
                 {"-v", true, ""},       {"-w", false, "unchanged"}, {"a", true, "unchanged"}};
    for (const Case &k : cases) {
        initstrings(&v, "unchanged");
        const shortvstring p = prompt(k.prompt);
        EXPECT_EQ(os_get_arg(&v, &p, 0) != 0, k.found) << k.prompt;
        EXPECT_EQ(str(v), k.value) << k.prompt;
    }
}

TEST(ProgramArgs, LongArgumentsAreCutAndEmptyListsAnswerNothing) {
    const std::string long_arg(400, 'q'), long_opt = "-k=" + std::string(400, 'v');
    use_args({"prog", long_arg.c_str(), long_opt.c_str(), nullptr});
    vstring v;
    ASSERT_TRUE(os_find_param(1, &v));
    EXPECT_EQ(str(v), std::string(VSTRING_CAPACITY, 'q'));
    const shortvstring k = prompt("-k");
    ASSERT_TRUE(os_get_arg(&v, &k, 0));
    EXPECT_EQ(str(v), std::string(VSTRING_CAPACITY - 3, 'v'));  // the argument is read as 252
    ASSERT_TRUE(os_find_param(2, &v));                          // a null entry is an empty argument
    EXPECT_EQ(str(v), "");

    // A count of 0 with a null list is accepted and replaces the earlier arguments, so position 1
    // no longer answers.
    ASSERT_TRUE(os_set_program_args(0, nullptr));
    const shortvstring none = prompt("");
    EXPECT_FALSE(os_get_arg(&v, &none, 1));
    EXPECT_FALSE(os_find_param(0, &v));
    EXPECT_FALSE(os_find_param(1, &v));
}

}  // namespace
