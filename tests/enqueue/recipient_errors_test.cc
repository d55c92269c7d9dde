// recipient_errors_test.cc - what each recipient failure carries outward:
// every code in order against a transcription of the system's table, the
// codes that pass on a rewrite's or a mapping's own text and status, and
// a code outside the enumeration.
#include <string>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/enqueue/recipients.h"

namespace vorl::test {
namespace {

// Drives convert_error with one failure code at a time and checks its three results: the text, the
// reply value and the status written into the state. A table row pairs a code with the results it
// must give, while state_with builds the input state, with an error text and a handed-in status
// that some codes pass on. The outputs are loaded beforehand with values no case expects from a
// valid code, so a result that was not written shows up. For a code outside the enumeration those
// same values prove that nothing was touched.
struct Row {
    error_types code;
    const char *text;
    rp_replyval reply;
    int32_t klass, subject, detail;  // -1: the status handed in
};

// Transcribed from the table of recipient failures, in order.
const Row kTable[] = {
    {no_errors_yet, "no addressees", 138, 5, 1, 0},
    {syntax_error, "bad address syntax", 197, 5, 1, 3},
    {unknown_host, "unknown host or domain", 216, 5, 1, 2},
    {unknown_user, "unknown or illegal user", 218, 5, 1, 1},
    {unknown_alias, "unknown or illegal alias", 218, 5, 1, 1},
    {access_failure, "you are not allowed to use this address", 217, 5, 7, 1},
    {alias_locked, "list is currently reserved and locked", 136, 4, 2, 0},
    {alias_auth, "you are not allowed to use this list", 217, 5, 7, 1},
    {alias_fileerror, "error opening file/URL referenced by alias", 136, 4, 5, 0},
    {alias_fileexist, "nonexistant file referenced by alias", 136, 4, 5, 0},
    {alias_temp, "temporary error returned by alias expansion", 136, 4, 0, 0},
    {send_remote_error, "no protocol to SEND/SAML", 210, 5, 6, 1},
    {send_unknown_error, "do not know how to SEND/SAML", 195, 5, 5, 5},
    {block_over, "channel size limit exceeded", 216, 5, 2, 3},
    {line_over, "channel line limit exceeded", 216, 5, 2, 3},
    {list_block_over, "size limit exceeded", 216, 5, 2, 3},
    {list_line_over, "list line limit exceeded", 216, 5, 2, 3},
    {sieve_access, "Filter access error", 136, 4, 7, 1},
    {sieve_syntax, "Filter syntax error", 136, 4, 7, 1},
    {disabled_user, "user disabled; cannot receive new mail", 218, 5, 2, 1},
    {over_quota, "user over quota; cannot receive new mail", 136, 4, 2, 2},
    {temporary_failure, "unknown host or domain", 136, -1, -1, -1},
    {permanent_failure, "unknown host or domain", 216, -1, -1, -1},
    {syntax_8bit, "syntax error; address cannot contain 8bit characters", 197, 5, 1, 3},
    {local_illegal, "invalid material in localpart of address", 197, 5, 1, 3},
    {receipt_it, "message accepted for list expansion processing", 96, 2, 0, 0},
    {multiple_addrs, "multiple addresses not allowed", 197, 5, 1, 3},
    {forced_reprocess, "forced reprocess *** should never appear ***", 136, 4, 0, 0},
    {ambiguous_user, "ambiguous user", 218, 5, 1, 1},
    {dir_temp, "temporary error returned by directory lookup", 136, 4, 0, 0},
};

// Everything not named here is zero; the error text and the handed-in status are inputs, and -9
// marks the output status as not yet written.
wadr_state state_with(const std::string &error_text, mm_status_value handed_in) {
    wadr_state s{};
    s.error_string = vs(error_text);
    s.returned_status_value = handed_in;
    s.error_status_value = {-9, -9, -9};
    return s;
}

TEST(RecipientErrors, EveryCodeInOrderHasItsTextReplyAndStatus) {
    // A code added to the enumeration without a row here stops the build, and the loop below can
    // index the table up to the count without running past its end.
    static_assert(sizeof kTable / sizeof kTable[0] == MM_ERROR_TYPES_COUNT);
    // No fixed row expects 4.4.3, so a code with its own status that wrongly passed on the
    // handed-in one would be caught.
    const mm_status_value handed_in = {4, 4, 3};
    for (int i = 0; i < MM_ERROR_TYPES_COUNT; ++i) {
        const Row &row = kTable[i];
        // The call below uses row.code, so two swapped rows would still match their own results;
        // this line is what ties the position to the number.
        ASSERT_EQ(static_cast<int>(row.code), i) << "the enumeration is numbered in table order";
        wadr_state s = state_with("", handed_in);
        vstring text = vs("stale");
        rp_replyval reply = -1;
        convert_error(row.code, &text, &reply, &s);
        EXPECT_EQ(str(text), row.text) << i;
        EXPECT_EQ(reply, row.reply) << i;
        // Only klass makes the choice: a -1 there takes all three parts from handed_in, so
        // temporary_failure expects 4.4.3 while syntax_error expects 5.1.3.
        const mm_status_value want =
            row.klass < 0 ? handed_in : mm_status_value{row.klass, row.subject, row.detail};
        EXPECT_EQ(s.error_status_value.class_, want.class_) << i;
        EXPECT_EQ(s.error_status_value.subject, want.subject) << i;
        EXPECT_EQ(s.error_status_value.detail, want.detail) << i;
    }
}

// The three codes that pass on a foreign failure, and a fixed code that
// ignores the error text.
TEST(RecipientErrors, ForeignTextAndStatusPassThrough) {
    // error_text and handed_in go in; text, reply and status must come out. The reply of
    // permanent_failure follows the subject of the status: 5.7.1 and 4.7.0 give 217, 5.1.2 gives
    // 216, while temporary_failure stays at 136. unknown_host takes over the text alone and keeps
    // its own 5.1.2. Where a passing code gets an empty error text, its table text is used.
    struct Case {
        error_types code;
        std::string error_text;
        mm_status_value handed_in;
        std::string text;
        rp_replyval reply;
        mm_status_value status;
    } cases[] = {
        {unknown_host, "Rejected because of identifier", {4, 4, 3}, "Rejected because of identifier", 216, {5, 1, 2}},
        {permanent_failure, "", {5, 7, 1}, "unknown host or domain", 217, {5, 7, 1}},
        {permanent_failure, "relaying denied", {5, 1, 2}, "relaying denied", 216, {5, 1, 2}},
        {permanent_failure, "", {4, 7, 0}, "unknown host or domain", 217, {4, 7, 0}},
        {temporary_failure, "", {4, 4, 3}, "unknown host or domain", 136, {4, 4, 3}},
        {temporary_failure, "try later", {4, 3, 0}, "try later", 136, {4, 3, 0}},
        {syntax_error, "ignored", {4, 4, 3}, "bad address syntax", 197, {5, 1, 3}},
    };
    for (const Case &k : cases) {
        wadr_state s = state_with(k.error_text, k.handed_in);
        vstring text{};
        rp_replyval reply = -1;
        convert_error(k.code, &text, &reply, &s);
        EXPECT_EQ(str(text), k.text) << k.code << " " << k.error_text;
        EXPECT_EQ(reply, k.reply) << k.code << " " << k.error_text;
        EXPECT_EQ(s.error_status_value.class_, k.status.class_) << k.code;
        EXPECT_EQ(s.error_status_value.subject, k.status.subject) << k.code;
        EXPECT_EQ(s.error_status_value.detail, k.status.detail) << k.code;
    }
}

TEST(RecipientErrors, ACodeOutsideTheEnumerationChangesNothing) {
    // Valid codes run from 0 to the count less one, so these are the nearest value on each side
    // and one far above.
    for (const int code : {-1, MM_ERROR_TYPES_COUNT, 1000}) {
        wadr_state s = state_with("text", {4, 4, 3});
        vstring text = vs("kept");
        rp_replyval reply = 42;
        convert_error(static_cast<error_types>(code), &text, &reply, &s);
        EXPECT_EQ(str(text), "kept") << code;
        EXPECT_EQ(reply, 42) << code;
        EXPECT_EQ(s.error_status_value.class_, -9) << code;
    }
}

}  // namespace
}  // namespace vorl::test
