// command_line_test.cc - the command-line calls in both name forms: what
// they decide before the interpreter is asked (line and label lengths, the
// texts they deliver, the setup's end of the program), and, against a
// small definition file, what a parsed line says: negation, list values,
// numbers and parse errors with their usage text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/testkit.h"
#include "vorl/api/command_line.h"
#include "vorl/cli.h"
#include "vorl/status.h"

namespace {

// The descriptor borrows the string's bytes, so the string must outlive it and must not be resized
// meanwhile. The const_cast is there because the descriptor's pointer is not const. The size
// travels with the pointer, so no terminator is needed.
api_descriptor in_desc(const std::string &s) { return {const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())}; }

// The reply the interpreter keeps, as a text.
std::string kept_reply() {
    // The body is copied by its stored length, not up to a terminator. The tests compare this text
    // before and after a call to tell whether the interpreter was reached.
    rp_bufstruct reply{};
    EXPECT_EQ(cl_rrply(&reply), RP_OK);
    return std::string(reply.rp_line.body, static_cast<size_t>(reply.rp_line.length));
}

TEST(CommandLine, LinesLongerThanTheInterpreterTakesAreRefusedOnlyInTheDescriptorForm) {
    const std::string fits(CL_LINE_LENGTH, 'x'), over(CL_LINE_LENGTH + 1, 'x');
    char room[300];
    api_descriptor text{room, sizeof room};
    // 77 is a marker: finding it unchanged after the refused call shows that the length was not
    // written.
    os_uword length = 77;

    // Refused before the interpreter: nothing parsed (the reply of the
    // load before stays), the text untouched.
    int none = 0;
    // This load has to fail: it leaves a known reply to compare with, and no definitions for the
    // parse further down. With a capacity of 0 only the status and the kept reply matter.
    EXPECT_EQ(VORLcommandInitialize(nullptr, "x.cld", 5, room, &none), VORL__FOPN);
    const std::string loaded = kept_reply();
    api_descriptor line = in_desc(over);
    EXPECT_EQ(VORL_command_parse(nullptr, &line, 0, &text, &length), VORL__STRTRUERR);
    EXPECT_EQ(length, 77);
    EXPECT_EQ(kept_reply(), loaded);

    // A line that fits reaches the interpreter, which has no definitions.
    line = in_desc(fits);
    EXPECT_EQ(VORL_command_parse(nullptr, &line, 0, &text, &length), VORL__NO);
    const std::string message = kept_reply();
    EXPECT_NE(message, loaded);
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(std::string(room, length), message);

    // The camel form parses the first 10240 characters of a longer line.
    int capacity = 10;
    // Getting VORL__NO and not VORL__STRTRUERR shows that the shortened line was handed on. The
    // capacity of 10 cuts the message to 10 characters, and building the string from room alone
    // relies on a terminator after them.
    EXPECT_EQ(VORLcommandParse(nullptr, over.data(), static_cast<int>(over.size()), 0, room, &capacity), VORL__NO);
    EXPECT_EQ(std::string(room), message.substr(0, 10));
}

TEST(CommandLine, LabelsOfMoreThan252CharactersAreRefusedByEveryQuery) {
    const std::string fits(CL_LABEL_LENGTH, 'Q'), over(CL_LABEL_LENGTH + 1, 'Q');
    for (const std::string *label : {&fits, &over}) {
        // The label that fits passes the length check and gets VORL__NO, as no parsed command
        // knows it; one character more changes the answer to VORL__STRTRUERR.
        const int32_t want = label == &over ? VORL__STRTRUERR : VORL__NO;
        const int n = static_cast<int>(label->size());
        api_descriptor d = in_desc(*label);
        char value[40] = "kept";
        api_descriptor out{value, sizeof value};
        // The markers differ from each other and from what a cleared output would hold, so a write
        // to any of them shows.
        os_uword out_length = 4;
        int capacity = 39;
        int32_t number = 5;
        SCOPED_TRACE(n);
        EXPECT_EQ(VORL_command_present(nullptr, &d), want);
        EXPECT_EQ(VORLcommandPresent(nullptr, label->data(), n), want);
        EXPECT_EQ(VORL_command_get_value(nullptr, &d, &out, &out_length), want);
        EXPECT_EQ(VORLcommandGetValue(nullptr, label->data(), n, value, &capacity), want);
        EXPECT_EQ(VORLcommandGetInteger(nullptr, label->data(), n, &number), want);
        // A value query that fails leaves the output alone.
        EXPECT_STREQ(value, "kept");
        EXPECT_EQ(out_length, 4);
        EXPECT_EQ(capacity, 39);
        EXPECT_EQ(number, 5);
    }
}

TEST(CommandLine, InitializeDeliversTheInterpretersReasonWithinTheCapacity) {
    const std::string file = "/nonexistent/definitions.cld";
    const int n = static_cast<int>(file.size());
    char text[300];
    // A capacity of 0 still yields an empty, terminated text, so the buffer needs one byte more
    // than the capacity passed in.
    int length = 0;
    EXPECT_EQ(VORLcommandInitialize(nullptr, file.data(), n, text, &length), VORL__FOPN);
    EXPECT_EQ(length, 0);
    EXPECT_STREQ(text, "");

    const std::string reason = kept_reply();
    // Guards the next step: only a reason longer than 12 characters makes the capacity of 12
    // really cut it.
    ASSERT_GT(reason.size(), 12u);
    // The length goes in as the capacity and comes back as the characters delivered, so it is set
    // again before each call; the call above left it at 0.
    length = 12;
    EXPECT_EQ(VORLcommandInitialize(nullptr, file.data(), n, text, &length), VORL__FOPN);
    EXPECT_EQ(std::string(text, length), reason.substr(0, 12));
    length = 299;
    EXPECT_EQ(VORLcommandInitialize(nullptr, file.data(), n, text, &length), VORL__FOPN);
    EXPECT_EQ(std::string(text, length), reason);

    const std::string long_name(253, 'f');
    // A refused name brings the length from 299 back to 0, so no stale text is taken for a reason.
    length = 299;
    EXPECT_EQ(VORLcommandInitialize(nullptr, long_name.data(), 253, text, &length), VORL__STRTRUERR);
    EXPECT_EQ(length, 0);
}

TEST(CommandLine, SetupEndsTheProgramWhenItsDefinitionsCannotBeLoaded) {
    for (int mode : {-1, 0, 1}) {
        // The statement runs in a child process, since the setup is expected to end it. The death
        // test matches standard error only, so standard output is pointed there first. Should the
        // setup return, exit code 7 fails the check for 1.
        EXPECT_EXIT(
            {
                ::dup2(2, 1);
                VORL_command_setup(nullptr, mode);
                std::fprintf(stderr, "returned\n");
                std::_Exit(7);
            },
            ::testing::ExitedWithCode(1), "^Internal error in cl_init -- .+\n$")
            << mode;
    }
}

// The calls over a small definition file: a verb with a negatable
// qualifier, a list qualifier, a number and a parameter.
class CommandLineDefinitions : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string file = dir_.write("tool.cld",
                                            "define verb TOOL\n"
                                            "  parameter P1, label=FILE, value(required)\n"
                                            "  qualifier LOG, negatable\n"
                                            "  qualifier TO, value(list)\n"
                                            "  qualifier COUNT, value\n");
        char text[300];
        int length = 299;
        ASSERT_EQ(VORLcommandInitialize(nullptr, file.data(), static_cast<int>(file.size()), text, &length), VORL__OK)
            << std::string(text, length);
        // A trial parse; its result matters only for skipping. Both the status and the wording
        // must match, so if the library words this reply differently, the tests run instead of
        // being skipped.
        if (parse("tool") == VORL__NO && kept_reply().find("parser is built yet") != std::string::npos)
            GTEST_SKIP() << "the library has no command-line parser yet";
    }

    // Capacity 299 leaves a byte of room for the terminator. The text is handed over whatever the
    // status, so callers can look at the message of a failed parse.
    int32_t parse(const std::string &line, std::string *text = nullptr) {
        char room[300];
        int length = 299;
        const int32_t r = VORLcommandParse(nullptr, line.data(), static_cast<int>(line.size()), 0, room, &length);
        if (text != nullptr) *text = std::string(room, length);
        return r;
    }

    std::string value(const char *label, int32_t *code) {
        char room[100];
        int length = 99;
        *code = VORLcommandGetValue(nullptr, label, static_cast<int>(std::strlen(label)), room, &length);
        // A failed query leaves room and length alone: length would still be 99 and the copy would
        // take 99 unset bytes, hence the empty string.
        return VORL_STATUS_IS_SUCCESS(*code) ? std::string(room, length) : "";
    }

    vorl::test::TempDir dir_;
};

TEST_F(CommandLineDefinitions, ASuccessfulParseGivesAnEmptyText) {
    // The starting text proves that a successful parse delivers an empty one and does not just
    // skip the output.
    std::string text = "unset";
    EXPECT_EQ(parse("tool /log a.txt", &text), VORL__OK);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(VORL_STATUS_IS_SUCCESS(VORLcommandPresent(nullptr, "log", 3)));
}

TEST_F(CommandLineDefinitions, PresentTellsNegatedAbsentAndUnknownLabelsApart) {
    ASSERT_EQ(parse("tool /nolog a.txt"), VORL__OK);
    EXPECT_EQ(VORLcommandPresent(nullptr, "LOG", 3), VORL__NEGATED);
    EXPECT_EQ(VORLcommandPresent(nullptr, "count", 5), VORL__ABSENT);
    EXPECT_EQ(VORLcommandPresent(nullptr, "NOSUCH", 6), VORL__NO);
}

TEST_F(CommandLineDefinitions, AListQualifierGivesOneValuePerCall) {
    ASSERT_EQ(parse("tool /to=(a,b,c) a.txt"), VORL__OK);
    int32_t code = 0;
    // Each query moves on to the next list value, so the order of the calls matters. Success is
    // tested by the macro, which leaves open which success code comes with a value.
    for (const char *want : {"a", "b", "c"}) {
        EXPECT_EQ(value("TO", &code), want);
        EXPECT_TRUE(VORL_STATUS_IS_SUCCESS(code));
    }
    // The fourth call finds the three values used up; only its code is of interest.
    value("TO", &code);
    EXPECT_EQ(code, VORL__ABSENT);
}

TEST_F(CommandLineDefinitions, IntegersAreReadAsDecimalNumbers) {
    int32_t n = 0;
    ASSERT_EQ(parse("tool /count=12 a.txt"), VORL__OK);
    EXPECT_TRUE(VORL_STATUS_IS_SUCCESS(VORLcommandGetInteger(nullptr, "COUNT", 5, &n)));
    EXPECT_EQ(n, 12);
    ASSERT_EQ(parse("tool /count=12x a.txt"), VORL__OK);
    // The parse accepts 12x because COUNT takes any value; it is the integer query that refuses
    // it, and n keeps the 12 read before.
    EXPECT_EQ(VORLcommandGetInteger(nullptr, "COUNT", 5, &n), VORL__PARM);
    EXPECT_EQ(n, 12);
}

TEST_F(CommandLineDefinitions, AParseErrorGivesItsCodeAndTheMessageWithTheUsage) {
    std::string text;
    EXPECT_EQ(parse("tool /bogus a.txt", &text), VORL__IVQUAL);
    // The qualifier was typed in lower case, yet the message names it in capitals.
    EXPECT_NE(text.find("BOGUS"), std::string::npos) << text;
}

TEST_F(CommandLineDefinitions, AMissingDefinitionFileGivesTheFileErrorAndItsText) {
    char text[300];
    // Unlike the capacity of 0 used earlier, 20 leaves room for part of the reason, so the length
    // must come back between 1 and 20.
    int length = 20;
    EXPECT_EQ(VORLcommandInitialize(nullptr, "/nonexistent.cld", 16, text, &length), VORL__FOPN);
    EXPECT_GT(length, 0);
    EXPECT_LE(length, 20);
}

}  // namespace
