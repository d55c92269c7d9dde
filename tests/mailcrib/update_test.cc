// update_test.cc - item lists applied to accounts written from the format
// and single items applied to heads in memory: every code of both
// routines, the lowered message count matched by identifier, the
// adjusting arithmetic, the store-type counters, the password policy and
// its texts, the trace, the activity record and the one write of the head.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mailcrib/session_fixture.h"
#include "support/posix_mutexes.h"
#include "support/traced_child.h"
#include "vorl/mailcrib/password.h"
#include "vorl/mailcrib/update.h"
#include "vorl/mailcrib/userdb.h"
#include "vorl/unixdb/database.h"

namespace {

using vorl::test::AccountStore;

// An item list with its texts and numbers kept in place.
class Items {
  public:
    // For codes that need no argument: the address stays null and the length 0. Like the other
    // adders it returns the object, so a list can be built in one chained expression, in the order
    // in which the routine will read it.
    Items &flag(int32_t code) {
        items_.push_back({code, nullptr, 0});
        return *this;
    }
    Items &text(int32_t code, const std::string &s) { return text(code, s, static_cast<int32_t>(s.size())); }
    // The length is given apart from the text, so a test can claim one that is too long or
    // negative. The item points into the copy in texts_, not into the caller's string, which may
    // be a temporary. A claimed length above the text's own size must be one the routine refuses
    // before it reads.
    Items &text(int32_t code, const std::string &s, int32_t length) {
        texts_.push_back(s);
        items_.push_back({code, texts_.back().data(), length});
        return *this;
    }
    // The item holds the address of the number, not its value, so the number is copied into
    // numbers_ and the item points there.
    Items &number(int32_t code, int32_t n) {
        numbers_.push_back(n);
        items_.push_back({code, &numbers_.back(), 0});
        return *this;
    }
    Items &raw(MAILCRIB_item_list item) {
        items_.push_back(item);
        return *this;
    }
    MAILCRIB_item_list *list() {
        // The end item is added once: a second call finds it at the back and leaves the list
        // alone, so one Items object can serve several updates. Items added after the first call
        // would stand behind the end item, and the returned pointer holds only until the vector
        // grows.
        if (items_.empty() || items_.back().item_code != MAILCRIB_ITEM_END) items_.push_back({0, nullptr, 0});
        return items_.data();
    }

  private:
    std::vector<MAILCRIB_item_list> items_;
    // A deque, because push_back leaves the existing elements where they are. In a vector, growth
    // would move the strings and numbers, and the addresses already stored in items_ would point
    // to freed memory.
    std::deque<std::string> texts_;
    std::deque<int32_t> numbers_;
};

// Fixture for both ways of applying items. update() runs a list through a session against the
// account's files, while fresh_head() supplies a head in memory for the setter. head(),
// file_bytes() and counter() read results back from storage rather than from the session's copy.
class Update : public AccountStore {
  protected:
    // The trace variable and mailcrib_info belong to the whole process. Without this reset, a site
    // routine or activity procedure set by one test would still be called in the next.
    void TearDown() override {
        unsetenv("VERUDE_DEBUG");
        mailcrib_info.log_activity_proc = nullptr;
        mailcrib_info.log_activity = 0;
        mailcrib_info.validate_password = nullptr;
        AccountStore::TearDown();
    }
    // Runs the list on a session of user; the error text into *text.
    int32_t update(const std::string &user, Items &items, std::string *text = nullptr, int32_t max = 64,
                   const std::string &domain = "") {
        MAILCRIB_user_context *ctx = nullptr;
        int32_t status = MAILCRIB_user_begin_dd(&ctx, domain.data(), static_cast<int32_t>(domain.size()), user.data(),
                                                static_cast<int32_t>(user.size()), 0, "t", 1, 0);
        // The added 1000 keeps a session that failed to begin apart from an update that was
        // refused: a begin status of 68 comes back as 1068.
        if (status != 0) return 1000 + status;
        // The buffer has 64 bytes, so max must not be larger. The length starts at -1 so that a
        // routine that never sets it shows up as "unset", which differs from an empty text.
        char buf[64];
        int32_t len = -1;
        status = MAILCRIB_user_update(ctx, items.list(), buf, &len, max);
        if (text != nullptr) *text = len >= 0 ? std::string(buf, static_cast<size_t>(len)) : "unset";
        // The session is ended after a refused update too, and before the caller looks at the
        // files, so what the tests read afterwards includes the work of the session end.
        EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
        return status;
    }
    // The head of user's profile as the file holds it.
    MAILCRIB_user_data head(const std::string &user) const { return head_at(profile_path(user)); }
    // Opens the file directly and takes no lock, so it shows what is stored even when a session's
    // own copy differs. A failed open or read is reported as a test failure and does not stop the
    // test.
    static MAILCRIB_user_data head_at(const std::string &path) {
        MAILCRIB_user_data h{};
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(MAILCRIB_read_profile_head(fd, &h), 0);
        close(fd);
        return h;
    }
    std::string file_bytes(const std::string &user) const { return vorl::test::read_file(profile_path(user)); }
    static std::string password_of(const MAILCRIB_user_data &h) {
        char pw[33];
        int32_t n = 0;
        MAILCRIB_profile_password(&h, pw, &n);
        return std::string(pw, static_cast<size_t>(n));
    }
    // A counter of the user database, read without changing it.
    static int32_t counter(const std::string &name) {
        vstring key;
        // The key is the name between two \x01 bytes, so "native" gives a key of 8 bytes. The
        // offset 0 passed below adds nothing to the counter and just fetches its value.
        const std::string k = "\x01" + name + "\x01";
        key.length = static_cast<int32_t>(k.size());
        memcpy(key.body, k.data(), k.size());
        int32_t value = -1;
        EXPECT_EQ(VORL_DB_ATOMIC(&key, 0, &value), 0);
        return value;
    }
    // A version 3 head in which the user name alone is filled in and all else is zero. The setter
    // works on it without a file or session, so its result can be compared with that of the list
    // for the same code.
    static MAILCRIB_user_data fresh_head(const std::string &user = "ann") {
        MAILCRIB_user_data h{};
        h.version = 3;
        h.ulen = static_cast<uint8_t>(user.size());
        memcpy(h.username, user.data(), user.size());
        return h;
    }
};

// ---- codes and their columns ----

TEST_F(Update, FlagCodesSetAndClearTheirBitsInBothRoutines) {
    for (int code = 1; code <= 48; ++code) {
        // Codes come in pairs that share a bit. Codes 1 to 8 use the low four bits: 5 and 6 give
        // (5 - 1) / 2 = 2, so 1 << 2 = 4. Codes 25 to 48 use the upper twelve: 45 gives (45 - 25)
        // / 2 = 10, so 0x10 << 10 = 0x4000. Codes 9 to 24 must have 0 in the table, which marks
        // them as no flag codes.
        const uint16_t want = code <= 8 ? static_cast<uint16_t>(1u << ((code - 1) / 2))
                                        : code >= 25 ? static_cast<uint16_t>(0x10u << ((code - 25) / 2)) : 0;
        EXPECT_EQ(user_data_set_flags[code], want) << code;
    }
    EXPECT_EQ(user_data_set_flags[0], 0);
    account("ann");
    MAILCRIB_manage(1);
    for (int code = 1; code <= 48; ++code) {
        const uint16_t bit = user_data_set_flags[code];
        if (bit == 0) continue;
        SCOPED_TRACE(code);
        // Odd codes set their bit and even codes clear it. Each run starts from the opposite
        // state, all bits clear or all set, so a code that does nothing fails, and so does one
        // that touches a second bit.
        const bool sets = code % 2 != 0;
        account("ann", "", "\"flags\": " + std::to_string(sets ? 0 : 0xFFFF));
        Items one;
        one.flag(code);
        ASSERT_EQ(update("ann", one), 0);
        EXPECT_EQ(head("ann").flags, sets ? bit : static_cast<uint16_t>(0xFFFF & ~bit));
        MAILCRIB_user_data h = fresh_head();
        h.flags = sets ? 0 : 0xFFFF;
        ASSERT_EQ(MAILCRIB_user_data_set(&h, code), 0);
        EXPECT_EQ(h.flags, sets ? bit : static_cast<uint16_t>(0xFFFF & ~bit));
    }
    // MANAGE only where the process may grant management rights.
    MAILCRIB_manage(0);
    account("ann");
    // Both the setting and the clearing code are refused with 66, through the list, the setter and
    // the one-flag entry point alike.
    for (int code : {7, 8}) {
        Items one;
        one.flag(code);
        EXPECT_EQ(update("ann", one), 66);
        MAILCRIB_user_data h = fresh_head();
        EXPECT_EQ(MAILCRIB_user_data_set(&h, code), 66);
        EXPECT_EQ(MAILCRIB_user_set_flag("ann", 3, code), 66);
    }
    EXPECT_EQ(head("ann").flags, 0);
    MAILCRIB_manage(1);
    // Even with management allowed, the one-flag entry point turns code 7 down, and with 6 rather
    // than 66. The same code passes through a list in the loop above.
    EXPECT_EQ(MAILCRIB_user_set_flag("ann", 3, 7), 6);
    // The one-flag entry point opens its own session.
    EXPECT_EQ(MAILCRIB_user_set_flag("ann", 3, 5), 0);
    EXPECT_EQ(MAILCRIB_user_set_flag_d(nullptr, 0, "ann", 3, 45), 0);
    // Code 5 set LOCKPWD and code 45 set QUOTA_WARN in two separate sessions, so the second call
    // has to keep the bit that the first one stored.
    EXPECT_EQ(head("ann").flags, MAILCRIB_FLAG_LOCKPWD | MAILCRIB_FLAG_QUOTA_WARN);
    EXPECT_EQ(MAILCRIB_user_set_flag("ann", 3, 6), 0);
    EXPECT_EQ(head("ann").flags, MAILCRIB_FLAG_QUOTA_WARN);
    // Code 9 has no bit in the table, and 49 lies beyond its last code, 48. Code 49 is valid in a
    // list, where it needs no argument either, but it is not a flag.
    EXPECT_EQ(MAILCRIB_user_set_flag("ann", 3, 9), 6);
    EXPECT_EQ(MAILCRIB_user_set_flag("ann", 3, 49), 6);
    EXPECT_EQ(MAILCRIB_user_set_flag("nobody", 6, 1), 68);
}

// The number codes: what each sets, the same in both routines.
struct NumberCase {
    int32_t code;
    // A row sets exactly one of the three member pointers, which says whether the code's number
    // lives in the head itself, in its accounting fields or in its counters.
    uint32_t MAILCRIB_user_data::*field;
    uint32_t MAILCRIB_acc_fields::*acc;
    uint32_t MAILCRIB_counters::*counter;
};
// Tries the pointers in turn and takes the counter when the first two are null, so a row with all
// three null would be dereferenced as a null member pointer.
uint32_t value_of(const MAILCRIB_user_data &h, const NumberCase &c) {
    if (c.field != nullptr) return h.*(c.field);
    if (c.acc != nullptr) return h.acc.*(c.acc);
    return h.counters.*(c.counter);
}
const NumberCase kNumbers[] = {
    {13, &MAILCRIB_user_data::quota, nullptr, nullptr},
    {15, nullptr, &MAILCRIB_acc_fields::last_connect, nullptr},
    {16, nullptr, &MAILCRIB_acc_fields::last_disconnect, nullptr},
    {17, nullptr, &MAILCRIB_acc_fields::total_connect, nullptr},
    {23, &MAILCRIB_user_data::overdraft, nullptr, nullptr},
    {24, nullptr, &MAILCRIB_acc_fields::last_billing, nullptr},
    {52, nullptr, nullptr, &MAILCRIB_counters::received_bytes},
    {53, nullptr, nullptr, &MAILCRIB_counters::received_messages},
    {54, nullptr, &MAILCRIB_acc_fields::total_connections, nullptr},
    {61, nullptr, nullptr, &MAILCRIB_counters::quota_used},
    {63, nullptr, &MAILCRIB_acc_fields::last_pwd_change, nullptr},
};

TEST_F(Update, NumberCodesSetTheirFieldsInBothRoutines) {
    account("ann");
    for (const NumberCase &c : kNumbers) {
        SCOPED_TRACE(c.code);
        Items one;
        one.number(c.code, -7);  // the bits as they stand: 0xFFFFFFF9
        ASSERT_EQ(update("ann", one), 0);
        EXPECT_EQ(value_of(head("ann"), c), 0xFFFFFFF9u);
        MAILCRIB_user_data h = fresh_head();
        // A different number from the one sent through the list, in a head of its own, so the
        // setter's result can't be mistaken for what the list wrote.
        ASSERT_EQ(MAILCRIB_user_data_set(&h, c.code, 3000), 0);
        EXPECT_EQ(value_of(h, c), 3000u);
    }
    // Past block-days: a new value clears the remainder, the same value
    // keeps it.
    account("ann", "", "\"accounting\": [0, 0, 0, 0, 0, 0, 4, 777]");
    Items same, other;
    same.number(18, 4);
    other.number(18, 5);
    // The equal value has to go first: the account starts with 4 days and remainder 777, and the
    // following update to 5 clears that remainder.
    ASSERT_EQ(update("ann", same), 0);
    EXPECT_EQ(head("ann").acc.past_block_days_remainder, 777u);
    ASSERT_EQ(update("ann", other), 0);
    EXPECT_EQ(check("p['accounting'][6:]", "ann"), "[5, 0]");
    MAILCRIB_user_data h = fresh_head();
    h.acc.past_block_days = 4;
    h.acc.past_block_days_remainder = 9;
    ASSERT_EQ(MAILCRIB_user_data_set(&h, 18, 4), 0);
    EXPECT_EQ(h.acc.past_block_days_remainder, 9u);
    ASSERT_EQ(MAILCRIB_user_data_set(&h, 18, 6), 0);
    EXPECT_EQ(h.acc.past_block_days_remainder, 0u);
    EXPECT_EQ(problems(), "[]");
}

TEST_F(Update, AdjustingCodesHoldTheSumToTheUnsignedRange) {
    // Sums stop at 0 and at 0xFFFFFFFF instead of wrapping: 3 - 5 gives 0, and 4000000000 +
    // 500000000 = 4500000000 is held to 4294967295. Starting values above 2147483647 catch
    // arithmetic done in signed 32 bits, and INT_MIN catches code that negates the offset in 32
    // bits, where its positive counterpart does not fit.
    const struct {
        uint32_t field;
        int32_t offset;
        uint32_t want;
    } cases[] = {
        {3, -5, 0}, {3, -3, 0}, {3, 2, 5}, {3000000000u, 10, 3000000010u}, {5, INT_MIN, 0},
        {4000000000u, 500000000, 0xFFFFFFFFu}, {0xFFFFFFFFu, -1, 0xFFFFFFFEu}, {0, 0, 0},
    };
    const struct {
        int32_t code;
        const char *name;
        uint32_t MAILCRIB_user_data::*field;
        uint32_t MAILCRIB_counters::*counter;
    } codes[] = {
        {56, "received_bytes", nullptr, &MAILCRIB_counters::received_bytes},
        {57, "received_messages", nullptr, &MAILCRIB_counters::received_messages},
        {58, "overdraft", &MAILCRIB_user_data::overdraft, nullptr},
        {59, "quota", &MAILCRIB_user_data::quota, nullptr},
        {62, "quota_used", nullptr, &MAILCRIB_counters::quota_used},
    };
    for (const auto &code : codes) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(code.code) + " " + std::to_string(c.field) + " " + std::to_string(c.offset));
            // The account is written anew for each pair, so one case's sum never becomes the start
            // of the next.
            account("ann", "", "\"" + std::string(code.name) + "\": " + std::to_string(c.field));
            Items one;
            one.number(code.code, c.offset);
            ASSERT_EQ(update("ann", one), 0);
            EXPECT_EQ(check("p['" + std::string(code.name) + "']", "ann"), std::to_string(c.want));
            MAILCRIB_user_data h = fresh_head();
            if (code.field != nullptr) h.*(code.field) = c.field;
            else h.counters.*(code.counter) = c.field;
            ASSERT_EQ(MAILCRIB_user_data_set(&h, code.code, c.offset), 0);
            EXPECT_EQ(code.field != nullptr ? h.*(code.field) : h.counters.*(code.counter), c.want);
        }
    }
}

TEST_F(Update, TextCodesKeepTheirLengthRules) {
    // Longer than the greatest length claimed below, 65, so there are real bytes behind each
    // length even if a routine reads before it checks.
    const std::string long_text(70, 'o');
    // Each limit is tested at its last allowed length and one beyond: 40 for code 11, 64 for 12,
    // 16 for 55 and 32 for -2. Too long gives 88 and negative gives 10. The two status columns
    // differ for code 9 alone: a list refuses it with 8 whatever its length, while the setter
    // takes 5 characters, refuses 33 with 88 and refuses an empty name with 10.
    const struct {
        int32_t code;
        int32_t length;
        int32_t list_status, set_status;
    } cases[] = {
        {11, 40, 0, 0},   {11, 41, 88, 88}, {11, -1, 10, 10}, {11, 0, 0, 0},
        {12, 64, 0, 0},   {12, 65, 88, 88}, {12, -1, 10, 10},
        {55, 16, 0, 0},   {55, 17, 88, 88}, {55, -1, 10, 10},
        {9, 5, 8, 0},     {9, 33, 8, 88},   {9, 0, 8, 10},
        {-2, 32, 0, 0},   {-2, 33, 88, 88}, {-2, -1, 10, 10}, {10, -1, 10, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.length));
        account("ann", "", "\"owner\": \"Old Owner\"");
        const std::string before = file_bytes("ann");
        Items one;
        one.text(c.code, long_text, c.length);
        EXPECT_EQ(update("ann", one), c.list_status);
        // A refused item must leave the file the same byte for byte, not just the field it names.
        if (c.list_status != 0) {
            EXPECT_EQ(file_bytes("ann"), before);
        }
        MAILCRIB_user_data h = fresh_head();
        EXPECT_EQ(MAILCRIB_user_data_set(&h, c.code, c.length, long_text.data()), c.set_status);
    }
    // What the texts leave: zero-padded fields and their lengths.
    account("ann", "", "\"owner\": \"A much longer old owner\"");
    Items texts;
    // The explicit count of 6 keeps the trailing zero byte, which building from the literal alone
    // would drop. The stored length must count it too, since the private field holds bytes and not
    // a terminated text.
    texts.text(11, "Ann Example").text(12, std::string("\x01site\x00", 6));
    ASSERT_EQ(update("ann", texts), 0);
    const MAILCRIB_user_data h = head("ann");
    EXPECT_EQ(check("p['owner']", "ann"), "Ann Example");
    // The new owner has 11 characters and the field 40, so 29 zeros follow. The old owner was
    // longer, so any of its letters left behind the new one would show here.
    EXPECT_EQ(std::string(h.owner, sizeof h.owner), "Ann Example" + std::string(29, '\0'));
    EXPECT_EQ(h.slen, 6);
    EXPECT_EQ(std::string(h.site_private, 7), std::string("\x01site\x00\x00", 7));
    // The setter's user name goes through the naming style's fix-up.
    MAILCRIB_user_data s = fresh_head();
    ASSERT_EQ(MAILCRIB_user_data_set(&s, 9, 3, "Bob"), 0);
    char fixed[33];
    // Goes in as the size of the buffer and comes back as the length of the fixed-up name.
    int32_t flen = sizeof fixed;
    ASSERT_EQ(MAILCRIB_user_fixup("Bob", 3, fixed, &flen), 0);
    EXPECT_EQ(std::string(s.username, s.ulen), std::string(fixed, static_cast<size_t>(flen)));
    EXPECT_EQ(s.username[s.ulen], '\0');
    // A length of 3 with no text behind it is refused with 6 before anything is copied from the
    // null pointer.
    EXPECT_EQ(MAILCRIB_user_data_set(&s, 9, 3, nullptr), 6);
}

TEST_F(Update, RefusedCodesChangeNothing) {
    account("ann", "", "\"quota\": 9");
    const std::string before = file_bytes("ann");
    for (int code : {-3, -1, 9, 21, 60, 64, 1000}) {
        SCOPED_TRACE(code);
        // The bad code refuses the whole list, the good item before it too.
        Items list;
        list.number(13, 1).text(code, "x");
        EXPECT_EQ(update("ann", list), 8);
    }
    EXPECT_EQ(file_bytes("ann"), before);
    MAILCRIB_user_data h = fresh_head();
    // The setter answers 6 to codes it does not know, where the list answers 8. The two also
    // differ in what they accept: the setter takes 60 without complaint and uses 21 as a reset,
    // and a list refuses both.
    for (int code : {-3, -1, 0, 19, 20, 64})
        EXPECT_EQ(MAILCRIB_user_data_set(&h, code, 1, "x"), 6) << code;
    EXPECT_EQ(MAILCRIB_user_data_set(&h, 22), 0);
    EXPECT_EQ(MAILCRIB_user_data_set(&h, 60, 1, "x"), 0);
    EXPECT_EQ(MAILCRIB_user_data_set(nullptr, 13, 1), 72);
    EXPECT_EQ(user_set(nullptr, nullptr, 13, 1), 72);
    // A null list does nothing; a null session, a session without a head.
    Items any;
    any.number(13, 1);
    char text[8] = "x";
    int32_t len = -1;
    // The missing list is noticed before the missing session, so this is success and not 72. The
    // text and its length are cleared all the same, so a caller never reads an old message after a
    // call that did nothing.
    EXPECT_EQ(MAILCRIB_user_update(nullptr, nullptr, text, &len, 8), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(MAILCRIB_user_update(nullptr, any.list(), text, &len, -4), 72);
    MAILCRIB_user_context *ctx = begin("ann");
    MAILCRIB_user_data *profile = ctx->profile;
    // The head is taken away for one call to reach status 76, and put back because the calls below
    // and the session end still need it.
    ctx->profile = nullptr;
    EXPECT_EQ(MAILCRIB_user_update(ctx, any.list(), text, &len, 8), 76);
    ctx->profile = profile;
    // A number item without its number, a continuation to nowhere.
    Items no_number;
    // The item has a valid code but no address to read the number from. This gives 6, unlike the 8
    // for an unknown code.
    no_number.raw({13, nullptr, 0});
    EXPECT_EQ(MAILCRIB_user_update(ctx, no_number.list(), text, &len, 8), 6);
    Items nowhere;
    nowhere.raw({20, nullptr, 0});
    EXPECT_EQ(MAILCRIB_user_update(ctx, nowhere.list(), text, &len, 8), 6);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(file_bytes("ann"), before);
}

TEST_F(Update, SetterOnlyCodes) {
    MAILCRIB_user_data h = fresh_head();
    h.flags = MAILCRIB_FLAG_PWD_ELSEWHERE | MAILCRIB_FLAG_DISMAIL;
    // Read before the password is set, so the stamp the setter takes can't be earlier, even if the
    // second changes in between.
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    // The setter keeps the password in clear until the head is written.
    ASSERT_EQ(MAILCRIB_user_data_set(&h, -2, 6, "s3cret"), 0);
    EXPECT_EQ(std::string(h.password, sizeof h.password), "s3cret" + std::string(26, '\0'));
    EXPECT_EQ(h.plen, 6);
    // A new password clears PWD_ELSEWHERE, since the profile now holds it, and leaves the
    // unrelated DISMAIL bit alone.
    EXPECT_EQ(h.flags, MAILCRIB_FLAG_DISMAIL);
    EXPECT_GE(h.acc.last_pwd_change, now);
    // Length 0 with a null text is allowed here and empties the password, whereas the user name
    // code above refuses a missing text.
    ASSERT_EQ(MAILCRIB_user_data_set(&h, 10, 0, nullptr), 0);
    EXPECT_EQ(h.plen, 0);
    // LOCKPWD does not stop the setter.
    h.flags = MAILCRIB_FLAG_LOCKPWD;
    EXPECT_EQ(MAILCRIB_user_data_set(&h, -2, 2, "pw"), 0);
    // Return-after reaches the record; without one it is refused.
    MAILCRIB_userdb_data record{};
    record.glen = 3;
    ASSERT_EQ(user_set(&h, &record, 14, 600), 0);
    EXPECT_EQ(h.return_after, 600u);
    EXPECT_EQ(record.return_after, 600u);
    // The missing record is noticed before the head is touched: return_after stays at 600, so head
    // and record can't drift apart through a refused call.
    EXPECT_EQ(MAILCRIB_user_data_set(&h, 14, 700), 72);
    EXPECT_EQ(h.return_after, 600u);
    // Store type and group reach the record when there is one, and the
    // counters stay.
    ASSERT_EQ(user_set(&h, &record, 51), 0);
    ASSERT_EQ(user_set(&h, &record, 55, 5, "staff"), 0);
    EXPECT_EQ(h.store_type, 2);
    EXPECT_EQ(record.store_type, 2);
    EXPECT_EQ(std::string(record.group, record.glen), "staff");
    // The name World, in this spelling, stands for no group, so the length becomes 0 and the old
    // letters are zeroed. WORLDS further down is an ordinary group name, which shows that the
    // whole word is compared and not its first five letters.
    ASSERT_EQ(user_set(&h, &record, 55, 5, "World"), 0);
    EXPECT_EQ(h.glen, 0);
    EXPECT_EQ(record.glen, 0);
    EXPECT_EQ(std::string(record.group, sizeof record.group), std::string(16, '\0'));
    ASSERT_EQ(MAILCRIB_user_data_set(&h, 50), 0);
    EXPECT_EQ(h.store_type, 1);
    EXPECT_EQ(MAILCRIB_user_data_set(&h, 55, 6, "WORLDS"), 0);
    EXPECT_EQ(std::string(h.group, h.glen), "WORLDS");
    // Reset zeroes head and record, version 3.
    ASSERT_EQ(user_set(&h, &record, 21), 0);
    MAILCRIB_user_data zero{};
    zero.version = 3;
    EXPECT_EQ(memcmp(&h, &zero, sizeof h), 0);
    const MAILCRIB_userdb_data empty{};
    EXPECT_EQ(memcmp(&record, &empty, sizeof record), 0);
}

// ---- the lowered count ----

class LoweredCount : public Update {
  protected:
    // Stores five messages and an account that refers to them in order, so that message 1 is at
    // index 0 of a session begun afterwards and message 5 at index 4.
    void SetUp() override {
        Update::SetUp();
        std::string refs;
        for (int i = 1; i <= 5; ++i) {
            message(i);
            refs += std::string(i > 1 ? ", " : "") + ref_json(i);
        }
        account("ann", refs);
    }
    // Characters 7 to 9 of each stored file name hold the message number, so the result lists
    // which messages the profile on disk still refers to.
    std::string names() const { return check("[x['filename'][7:10] for x in p['refs']]", "ann"); }
    // Works on a session the caller keeps open, unlike update(), because the marks live in the
    // session's messages and take effect when it ends. No error text is asked for, hence the null
    // buffer with size 0.
    int32_t lower(MAILCRIB_user_context *ctx, int32_t count) {
        Items one;
        one.number(19, count);
        int32_t len = 0;
        return MAILCRIB_user_update(ctx, one.list(), nullptr, &len, 0);
    }
};

TEST_F(LoweredCount, MarksTheLastMessagesForTheSessionEnd) {
    MAILCRIB_user_context *ctx = begin("ann");
    // A count can only be lowered: 6 is more than the five stored and gives 16, while 5 equals
    // them and succeeds without marking anything.
    EXPECT_EQ(lower(ctx, 6), 16);
    EXPECT_EQ(lower(ctx, 5), 0);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(ctx->messages[i].flags, 0u);
    EXPECT_EQ(lower(ctx, 4), 0);
    EXPECT_EQ(ctx->messages[4].flags, static_cast<uint32_t>(MAILCRIB_MARK_DELETED));
    EXPECT_EQ(ctx->profile->counters.message_count, 5u);
    // The stored count is the session end's to change.
    EXPECT_EQ(names(), "['001', '002', '003', '004', '005']");
    // The earlier call with 4 removed nothing yet, so five messages are still stored and this call
    // can mark 3, 4 and 5. The session end then removes those three and leaves 001 and 002.
    EXPECT_EQ(lower(ctx, 2), 0);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(names(), "['001', '002']");
    EXPECT_EQ(problems(), "[]");
}

TEST_F(LoweredCount, MatchesTheStoredMessagesNotPositions) {
    // Another session removes 2 and 4 after this one began.
    MAILCRIB_user_context *ctx = begin("ann");
    MAILCRIB_user_context *other = begin("ann");
    other->messages[1].flags |= MAILCRIB_MARK_DELETED;
    other->messages[3].flags |= MAILCRIB_MARK_DELETED;
    ASSERT_EQ(MAILCRIB_user_end(other), 0);
    ASSERT_EQ(names(), "['001', '003', '005']");
    EXPECT_EQ(lower(ctx, 4), 16);  // three are stored now
    // Messages 1, 3 and 5 are stored, so keeping two means dropping 5. The session still lists all
    // five and has message 5 at index 4, where the mark must land. Going by position would have
    // marked index 2, which is message 3.
    ASSERT_EQ(lower(ctx, 2), 0);
    EXPECT_EQ(ctx->messages[4].flags, static_cast<uint32_t>(MAILCRIB_MARK_DELETED));
    for (int i : {0, 1, 2, 3}) EXPECT_EQ(ctx->messages[i].flags, 0u) << i;
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(names(), "['001', '003']");
    // A delivery after the session began: the stored message above the
    // count is one the session does not have, so nothing is marked.
    ctx = begin("ann");
    message(6);
    MAILCRIB_message_ref r = ref(6);
    ASSERT_EQ(MAILCRIB_add_message(ctx, &r, 1, 1), 0);
    // Stored are now 1, 3 and 6, and the one above a count of 2 is message 6. The session knows
    // just 1 and 3, so it succeeds without a mark, and ending it removes nothing. Going by the
    // session's own list must not cost message 1 or 3 either.
    ASSERT_EQ(lower(ctx, 2), 0);
    EXPECT_EQ(ctx->messages[0].flags | ctx->messages[1].flags, 0u);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(names(), "['001', '003', '006']");
    EXPECT_EQ(problems(), "[]");
}

// The head is read again under the lock: what a delivery wrote after the
// session began stays, and the session's head takes only the items.
TEST_F(Update, ChangesApplyToTheHeadAsStoredNow) {
    message(1);
    message(2);
    account("ann", ref_json(1, 0, 100), "\"quota\": 1000");
    MAILCRIB_user_context *ctx = begin("ann");
    MAILCRIB_message_ref r = ref(2, 0, 250);
    ASSERT_EQ(MAILCRIB_add_message(ctx, &r, 1, 1), 0);
    Items items;
    // The delivery above has already changed the file: two messages, 100 + 250 = 350 bytes used
    // and one received. The items then add 500 to the quota of 1000 and 1 to the received count,
    // which gives 1500 and 2 in the file.
    items.number(59, 500).number(57, 1);
    int32_t len = 0;
    ASSERT_EQ(MAILCRIB_user_update(ctx, items.list(), nullptr, &len, 0), 0);
    EXPECT_EQ(check("[p['quota'], p['message_count'], p['quota_used'], p['received_messages']]", "ann"),
              "[1500, 2, 350, 2]");
    EXPECT_EQ(ctx->profile->quota, 1500u);
    // The session's head has not seen the delivery. It keeps one message, and its received count
    // goes from 0 to 1 through the item alone, while the file has 2.
    EXPECT_EQ(ctx->profile->counters.message_count, 1u);
    EXPECT_EQ(ctx->profile->counters.received_messages, 1u);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(problems(), "[]");
}

// ---- continuation, no operation ----

TEST_F(Update, ContinuationGoesOnAfterTheItemPointedTo) {
    account("ann");
    int32_t quota = 11, overdraft = 22, total = 33;
    // The continuation in the first list points at this array, and reading goes on behind the item
    // pointed to. Code 999 is therefore never looked at, or the list would be refused. The item
    // for code 54 after the continuation isn't reached either, so its number stays 0.
    MAILCRIB_item_list second[] = {{999, nullptr, 0}, {23, &overdraft, 0}, {0, nullptr, 0}};
    MAILCRIB_item_list first[] = {{13, &quota, 0}, {20, second, 0}, {54, &total, 0}, {0, nullptr, 0}};
    MAILCRIB_user_context *ctx = begin("ann");
    int32_t len = 0;
    ASSERT_EQ(MAILCRIB_user_update(ctx, first, nullptr, &len, 0), 0);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(check("[p['quota'], p['overdraft'], p['accounting'][1]]", "ann"), "[11, 22, 0]");
    // A list that continues into itself is refused, not followed for ever.
    MAILCRIB_item_list loop[] = {{13, &quota, 0}, {20, nullptr, 0}};
    // Going on behind loop[0] leads to loop[1], which is the continuation itself, and the array
    // has no end item to stop at. The refusal with 8 is what ends the call.
    loop[1].item_address = &loop[0];  // goes on at loop[1] again
    ctx = begin("ann");
    EXPECT_EQ(MAILCRIB_user_update(ctx, loop, nullptr, &len, 0), 8);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
}

TEST_F(Update, OnlyNoOperationOpensNothing) {
    account("ann");
    MAILCRIB_user_context *ctx = begin("ann");
    // With the file gone, any attempt to open the profile fails. The list of code 22 items must
    // still succeed, and the quota item proves that the trap works. The result of the session end
    // is not checked, since its profile is missing.
    ASSERT_EQ(unlink(profile_path("ann").c_str()), 0);
    Items noop, quota;
    noop.flag(22).flag(22);
    quota.number(13, 1);
    int32_t len = 0;
    EXPECT_EQ(MAILCRIB_user_update(ctx, noop.list(), nullptr, &len, 0), 0);
    EXPECT_NE(MAILCRIB_user_update(ctx, quota.list(), nullptr, &len, 0), 0);
    MAILCRIB_user_end(ctx);
    EXPECT_FALSE(std::filesystem::exists(profile_path("ann")));
}

// ---- the record, the group and the store type ----

TEST_F(Update, ReturnAfterGroupAndStoreTypeInProfileAndRecord) {
    account("ann", "", "\"group\": \"old\"");
    Items items;
    items.number(14, 3600).text(55, "World").flag(50);
    ASSERT_EQ(update("ann", items), 0);
    EXPECT_EQ(check("[p['return_after'], p['glen'], p['store_type']]", "ann"), "[3600, 0, 1]");
    MAILCRIB_user_context *ctx = begin("ann");
    int32_t err = 0;
    MAILCRIB_userdb_data record{};
    // Reads the user database record for the account, to check that the items reached it as well
    // as the profile. The session was begun after the update, so the head passed in is the new
    // one.
    ASSERT_NE(get_userdb(nullptr, 0, &record, ctx->profile, &err), nullptr);
    EXPECT_EQ(record.return_after, 3600u);
    EXPECT_EQ(record.store_type, 1);
    EXPECT_EQ(record.glen, 0);
    Items staff;
    staff.text(55, "staff");
    // Same session and same account: the group goes from none back to a name. The variable err
    // serves here as the place for the text length, which isn't looked at.
    ASSERT_EQ(MAILCRIB_user_update(ctx, staff.list(), nullptr, &err, 0), 0);
    ASSERT_NE(get_userdb(nullptr, 0, &record, ctx->profile, &err), nullptr);
    EXPECT_EQ(std::string(record.group, record.glen), "staff");
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    EXPECT_EQ(check("p['group']", "ann"), "staff");
}

TEST_F(Update, StoreTypeChangesMoveBothCountersByOne) {
    account("ann");
    // Counters are compared with their values at the start, not with fixed numbers, because
    // accounts written straight to a file need not have been counted.
    const int32_t pop = counter("mailcrib"), imap = counter("drovenex"), native = counter("native");
    Items same, to_native;
    // Code 49 names the type the account already has, so neither counter may move. Code 51 then
    // makes it native, type 2.
    same.flag(49);
    to_native.flag(51);
    ASSERT_EQ(update("ann", same), 0);
    EXPECT_EQ(counter("mailcrib"), pop);
    EXPECT_EQ(counter("native"), native);
    ASSERT_EQ(update("ann", to_native), 0);
    // A counter that is already 0 stays there instead of going below, while the other one still
    // rises by one.
    EXPECT_EQ(counter("mailcrib"), pop > 0 ? pop - 1 : 0);
    EXPECT_EQ(counter("native"), native + 1);
    EXPECT_EQ(counter("drovenex"), imap);
    EXPECT_EQ(check("p['store_type']", "ann"), "2");
}

TEST_F(Update, RecordKeysOverEightyCharactersAreRefused) {
    // 64 + 1 + 16 characters: one more than a key holds.
    start("USER_DOMAINS=1\n");
    const std::string domain(64, 'd'), user = "sixteenletterssx";
    vstring path;
    ASSERT_EQ(MAILCRIB_user_to_file(domain.data(), 64, user.data(), 16, &path, nullptr), 0);
    const std::string file = vorl::test::str(path);
    // The user's directory depends on the domain, and this one is new, so it has to exist before
    // the profile can be written into it.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    write_json("{\"profiles\": [{\"path\": \"" + file + "\", \"username\": \"" + user +
               "\", \"return_after\": 5}]}");
    const std::string before = vorl::test::read_file(file);
    // Return-after, group and store type are the items that go into the record as well as the
    // profile. The key is checked before either is written: all three give 88 and the file is
    // unchanged afterwards.
    for (int code : {14, 55, 49}) {
        Items one;
        if (code == 14) one.number(14, 99);
        else if (code == 55) one.text(55, "staff");
        else one.flag(49);
        EXPECT_EQ(update(user, one, nullptr, 64, domain), 88) << code;
    }
    EXPECT_EQ(vorl::test::read_file(file), before);
    // Items that touch the profile alone still pass, and a key of 80 is
    // written.
    Items quota;
    quota.number(13, 4);
    EXPECT_EQ(update(user, quota, nullptr, 64, domain), 0);
    EXPECT_EQ(head_at(file).quota, 4u);
    // Dropping one letter leaves 63 + 1 + 16 = 80 characters, the longest key allowed.
    const std::string shorter = domain.substr(1);
    ASSERT_EQ(MAILCRIB_user_to_file(shorter.data(), 63, user.data(), 16, &path, nullptr), 0);
    std::filesystem::create_directories(std::filesystem::path(vorl::test::str(path)).parent_path());
    write_json("{\"profiles\": [{\"path\": \"" + vorl::test::str(path) + "\", \"username\": \"" + user + "\"}]}");
    Items ret;
    ret.number(14, 99);
    EXPECT_EQ(update(user, ret, nullptr, 64, shorter), 0);
    MAILCRIB_user_data h = head_at(vorl::test::str(path));
    MAILCRIB_userdb_data record{};
    int32_t err = 0;
    ASSERT_NE(get_userdb(shorter.data(), 63, &record, &h, &err), nullptr);
    EXPECT_EQ(record.return_after, 99u);
}

// ---- passwords ----

TEST_F(Update, PasswordPolicyAndItsTexts) {
    start("PASSWORD_MINIMUM_LENGTH=8\n");
    // The account begins at version 2 with flag 128, the mark for a password kept elsewhere. An
    // accepted password has to raise the version to 3 and clear the flag, and a refused one has to
    // leave both as they are.
    account("ann", "", "\"version\": 2, \"password\": \"oldpass99\", \"flags\": 128");
    std::string text;
    Items too_long, too_short, good;
    too_long.text(-2, std::string(33, 'p'));
    // Seven characters, one fewer than the configured minimum of 8. The password above is over the
    // fixed limit of 32 and gives 88 instead of 144.
    too_short.text(-2, "short77");
    good.text(-2, "longer888");
    // Texts cut to the caller's five bytes, and whole in a larger buffer.
    EXPECT_EQ(update("ann", too_long, &text, 5), 88);
    EXPECT_EQ(text, "Passw");
    EXPECT_EQ(update("ann", too_short, &text, 5), 144);
    EXPECT_EQ(text, "Passw");
    EXPECT_EQ(update("ann", too_short, &text, 64), 144);
    EXPECT_EQ(text, "Password too short");
    // With no room for text the status still tells the reason, and the length is set to 0 rather
    // than left unset.
    EXPECT_EQ(update("ann", too_short, &text, 0), 144);
    EXPECT_EQ(text, "");
    // A refused change keeps the old password.
    EXPECT_EQ(check("[p['version'], p['password'], p['flags']]", "ann"), "[2, 'oldpass99', 128]");
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    EXPECT_EQ(update("ann", good, &text), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(check("[p['version'], p['password'], p['flags']]", "ann"), "[3, 'longer888', 0]");
    EXPECT_GE(head("ann").acc.last_pwd_change, now);
    // The setter holds the same policy.
    MAILCRIB_user_data h = fresh_head();
    EXPECT_EQ(MAILCRIB_user_data_set(&h, -2, 7, "short77"), 144);
    EXPECT_EQ(MAILCRIB_user_data_set(&h, 10, 7, "short77"), 144);
    EXPECT_EQ(h.plen, 0);
    // LOCKPWD refuses both password codes.
    account("ann", "", "\"flags\": 4, \"password\": \"oldpass99\"");
    EXPECT_EQ(update("ann", good), 80);
    EXPECT_EQ(check("p['password']", "ann"), "oldpass99");
}

// The site's routine: refuses what holds no digit, with its own status
// and text; keeps what it was handed.
std::string site_saw;
int32_t site_rule(const char *password, int32_t length, const char *user, int32_t ulen, char *text,
                  int32_t *text_len, int32_t size) {
    // Records what the routine was handed: password, user name and text size. Reading
    // password[length] looks one byte past the counted text, which is allowed because the store
    // promises a terminating NUL; the "|nul" at the end is the proof of it.
    site_saw = std::string(password, static_cast<size_t>(length)) + "|" + std::string(user, static_cast<size_t>(ulen)) +
               "|" + std::to_string(size) + (password[length] == '\0' ? "|nul" : "");
    if (std::string(password, static_cast<size_t>(length)).find_first_of("0123456789") != std::string::npos) return 0;
    const std::string why = "needs a digit";
    // The text is cut to the size the caller offers. With size 0, as the setter passes it, nothing
    // is copied and the status 150 alone carries the refusal.
    const int32_t n = std::min<int32_t>(size, static_cast<int32_t>(why.size()));
    memcpy(text, why.data(), static_cast<size_t>(n));
    *text_len = n;
    return 150;
}

TEST_F(Update, SiteRoutineJudgesAfterTheStoreRules) {
    account("ann", "", "\"password\": \"oldpass99\"");
    mailcrib_info.validate_password = site_rule;
    std::string text;
    Items no_digit, digit, too_long;
    no_digit.text(-2, "nodigits");
    digit.text(-2, "digit4");
    too_long.text(-2, std::string(40, 'x'));
    EXPECT_EQ(update("ann", no_digit, &text, 32), 150);
    EXPECT_EQ(text, "needs a digit");
    // The size of 32 is the caller's own max, handed on unchanged, and the password arrives in
    // clear so the routine can judge it.
    EXPECT_EQ(site_saw, "nodigits|ann|32|nul");
    EXPECT_EQ(check("p['password']", "ann"), "oldpass99");
    // Cleared so that a routine that isn't called can be told from one that is: the 40 characters
    // fail the store's limit and the string has to stay empty.
    site_saw.clear();
    EXPECT_EQ(update("ann", too_long, &text, 32), 88);
    EXPECT_EQ(site_saw, "");  // the store's own rules come first
    EXPECT_EQ(update("ann", digit, &text, 32), 0);
    EXPECT_EQ(check("p['password']", "ann"), "digit4");
    MAILCRIB_user_data h = fresh_head("bob");
    EXPECT_EQ(MAILCRIB_user_data_set(&h, -2, 8, "nodigits"), 150);
    // The setter takes the user name from the head it is given, here bob, and has no text buffer
    // to offer.
    EXPECT_EQ(site_saw, "nodigits|bob|0|nul");
}

TEST_F(Update, ReasonablenessThroughTheProfilePassword) {
    start("PASSWORD_REASONABLENESS=2\n");
    account("ann", "", "\"owner\": \"Ann Example\", \"password\": \"oldpass99\"");
    std::string text;
    Items same, surname, other_case, fine;
    same.text(-2, "ann");
    surname.text(-2, "EXAMPLE");
    other_case.text(-2, "ANN");
    fine.text(-2, "unrelated");
    // The user name is compared with case, so "ann" is refused as identical. The owner field is
    // searched without regard to case, so "EXAMPLE" is found in "Ann Example".
    EXPECT_EQ(update("ann", same, &text), 146);
    EXPECT_EQ(text, "Password identical to username");
    EXPECT_EQ(update("ann", surname, &text, 5), 146);
    EXPECT_EQ(text, "Passw");
    EXPECT_EQ(update("ann", surname, &text), 146);
    EXPECT_EQ(text, "Password is substring of owner field");
    EXPECT_EQ(check("p['password']", "ann"), "oldpass99");
    EXPECT_EQ(update("ann", fine, &text), 0);
    // "ANN" is not the user name, but it is in the owner field.
    EXPECT_EQ(update("ann", other_case, &text), 146);
    // At level 1 the owner field is no longer searched, and since "ANN" differs from the user name
    // in case, the password refused a moment ago is accepted.
    start("PASSWORD_REASONABLENESS=1\n");
    EXPECT_EQ(update("ann", other_case, &text), 0);
    EXPECT_EQ(check("p['password']", "ann"), "ANN");
}

TEST_F(Update, LockedPasswordStopsTheLayerStepBeforeTheProfileIsOpened) {
    account("ann", "", "\"flags\": 4");
    // Another holder keeps the profile locked: an update that opened it
    // would wait out the time-out (134).
    MAILCRIB_user_context *ctx = begin("ann");
    MAILCRIB_lock_set_timeout(5);
    int fd = -1;
    lock_block lock;
    const std::string path = profile_path("ann");
    // Takes the lock through a descriptor of its own while the session is open. The update must
    // return 80 from the LOCKPWD bit in the session's head, without waiting for this lock.
    ASSERT_EQ(MAILCRIB_open_file_write_excl(&fd, &lock, path.data(), static_cast<int32_t>(path.size()), 0, 0, 0, 0), 0);
    Items pw;
    pw.text(10, "newpass1");
    int32_t len = 0;
    EXPECT_EQ(MAILCRIB_user_update(ctx, pw.list(), nullptr, &len, 0), 80);
    // The lock is given up before the session ends, so the end can't run into it. The time-out is
    // not tied to a session and is set back to 0 below for the tests that follow.
    MAILCRIB_close_file(fd, &lock);
    EXPECT_EQ(MAILCRIB_user_end(ctx), 0);
    MAILCRIB_lock_set_timeout(0);
}

// ---- the password through the authentication layer ----

// site-a whose default ruleset holds the password database source alone.
class LayerUpdate : public Update {
  protected:
    // The security table and the database path have to be in place before the configuration is
    // started, which reads them. If that start fails, the assertion keeps the test body from
    // running.
    void SetUp() override {
        vorl::test::posix_mutexes::plug();
        store_.inst.lay_site_a();
        store_.inst.write_table("security.cnf", "[RULESET=default]\nLOG_LEVEL=1\nENABLE=" + enable() +
                                                    "\n[AUTH_SOURCE=PASSDB]\nADD_SERVICE=YES\n");
        store_.tailor("VORL_PASSWORD_DATABASE", store_.inst.table() + "/password");
        ASSERT_TRUE(vorl::test::start_configuration());
        start("USER_DOMAINS=1\n");
    }
    void TearDown() override {
        // The database handle is global and outlives the test, so it is closed here; otherwise the
        // next test could go on using this one's file.
        os_close_database(password_database);
        Update::TearDown();
    }
    // Names the source for the ENABLE line. It is virtual so that a derived fixture can put
    // another source in front, and SetUp, which runs after construction, reaches the override.
    virtual std::string enable() const { return "PASSDB/*"; }
    // Checks a password through the authentication layer and not through the profile. The tests
    // read 0 as accepted and 64 as a wrong password.
    static int32_t logs_in(const std::string &domain, const std::string &user, const std::string &pw) {
        return MAILCRIB_user_pw_check_private(domain.data(), static_cast<int32_t>(domain.size()), user.data(),
                                              static_cast<int32_t>(user.size()), pw.data(),
                                              static_cast<int32_t>(pw.size()), nullptr);
    }
};

TEST_F(LayerUpdate, PasswordReachesTheLayerAfterTheProfileStep) {
    account("ann", "", "\"password\": \"oldpass1\"");
    Items pw;
    pw.text(10, "newpass1");
    EXPECT_EQ(update("ann", pw), 0);
    EXPECT_EQ(logs_in("", "ann", "newpass1"), 0);
    EXPECT_EQ(logs_in("", "ann", "oldpass1"), 64);
    // With other items: the profile step first, under the lock, then the
    // layer (the store's own source would open the profile again).
    Items more;
    more.text(10, "third333").number(63, 12345).number(13, 77);
    EXPECT_EQ(update("ann", more), 0);
    EXPECT_EQ(logs_in("", "ann", "third333"), 0);
    // Code 10 went to the password database alone, so the profile still holds oldpass1. The 12345
    // from code 63 stands as given and isn't replaced by the time of the password change.
    EXPECT_EQ(check("[p['quota'], p['accounting'][3], p['password']]", "ann"), "[77, 12345, 'oldpass1']");
}

// A password the source refuses (too long for its records): the profile
// step stays, the error detail is kept, and the old password kept in the
// profile is set again unless the profile says it lives elsewhere.
TEST_F(LayerUpdate, RefusedChangeSetsTheOldPasswordAgain) {
    account("bob", "", "\"password\": \"bobs-old\"");
    account("eve", "", "\"password\": \"eves-old\", \"flags\": 128");
    for (const char *user : {"bob", "eve"}) {
        Items interim;
        // Gives the layer a password that differs from the one in the profile. Without this step a
        // restored old password could not be told from one that was never touched.
        interim.text(10, "interim1");
        ASSERT_EQ(update(user, interim), 0);
        Items refused;
        // The password has 8 + 5000 characters, which the source can't store. The quota item in
        // front of it belongs to the profile step, which is complete by then, so the 5 stays
        // although the call returns 124.
        refused.number(13, 5).text(10, "bobs-new" + std::string(5000, 'x'));
        EXPECT_EQ(update(user, refused), 124);
        ASSERT_NE(MAILCRIB_get_sasl_errmsg(), nullptr);
        // The error detail is kept for others to read, so it must not repeat any part of the
        // refused password.
        EXPECT_EQ(std::string(MAILCRIB_get_sasl_errmsg()).find("xxxx"), std::string::npos);
        EXPECT_EQ(check("p['quota']", user), "5");
    }
    // Bob is set back to the password in his profile, so the interim one stops working. Eve's
    // profile has flag 128, so its password isn't the valid one, and she keeps interim1.
    EXPECT_EQ(logs_in("", "bob", "bobs-old"), 0);
    EXPECT_EQ(logs_in("", "bob", "interim1"), 64);
    EXPECT_EQ(logs_in("", "eve", "interim1"), 0);
    EXPECT_EQ(check("p['password']", "bob"), "bobs-old");
}

// The store's own password source in front: the new password comes back
// into the profile through an update of its own (item -2, under the
// policy), which can only run because the first update closed the profile.
class StoreSourceUpdate : public LayerUpdate {
  protected:
    std::string enable() const override { return "DROVENEX/*"; }
};

TEST_F(StoreSourceUpdate, PasswordComesBackThroughTheStoresSource) {
    start("USER_DOMAINS=1\nPASSWORD_MINIMUM_LENGTH=8\n");
    MAILCRIB_lock_set_timeout(5);  // a profile left locked would show as 134
    account("ann", "", "\"password\": \"oldpass1\", \"version\": 2");
    Items pw;
    pw.text(10, "newpass1").number(13, 9);
    ASSERT_EQ(update("ann", pw), 0);
    // The quota comes from the first update and the password from the inner one. Both must
    // survive, so the inner update has to start from the head the first one stored. Version 3
    // shows that the password went through item -2.
    EXPECT_EQ(check("[p['version'], p['password'], p['quota']]", "ann"), "[3, 'newpass1', 9]");
    EXPECT_EQ(logs_in("", "ann", "newpass1"), 0);
    // The policy refuses inside the source: the layer's refusal, the
    // policy's text as its detail, the old password in place.
    Items short_pw;
    short_pw.text(10, "short");
    // The caller sees the layer's general status 124 and not the policy's 144; the reason is found
    // in the error detail alone.
    EXPECT_EQ(update("ann", short_pw), 124);
    ASSERT_NE(MAILCRIB_get_sasl_errmsg(), nullptr);
    EXPECT_NE(std::string(MAILCRIB_get_sasl_errmsg()).find("Password too short"), std::string::npos)
        << MAILCRIB_get_sasl_errmsg();
    EXPECT_EQ(check("p['password']", "ann"), "newpass1");
    EXPECT_EQ(logs_in("", "ann", "newpass1"), 0);
    MAILCRIB_lock_set_timeout(0);
}

// ---- what the update shows ----

struct Modified {
    // Starts at -1, which no report is expected to carry, and the count tells a second report from
    // a first one that is read again.
    int32_t status = -1;
    std::string user;
    MAILCRIB_user_data before{}, after{};
    int count = 0;
};
Modified modified;
void catch_modified(const char *, uint32_t, int32_t type, const void *record, int32_t size) {
    // Other events pass through the same procedure and are ignored, as is a record of another
    // size, since the cast below relies on the exact layout.
    if (type != MAILCRIB_EVENT_ACCOUNT_MODIFIED || size != sizeof(MAILCRIB_user_log)) return;
    const auto *log = static_cast<const MAILCRIB_user_log *>(record);
    modified.status = log->stat;
    modified.user.assign(log->username, static_cast<size_t>(log->ulen));
    // The record's profile leads to two heads in a row, the state before the update and the one
    // after it. Both are copied out, so the test does not depend on the record after the procedure
    // returns.
    memcpy(&modified.before, log->profile, sizeof modified.before);
    memcpy(&modified.after, log->profile + 1, sizeof modified.after);
    ++modified.count;
}

TEST_F(Update, AccountModifiedCarriesTheHeadsBeforeAndAfter) {
    account("ann", "", "\"quota\": 100, \"password\": \"oldpass99\"");
    mailcrib_info.log_activity_proc = catch_modified;
    mailcrib_info.log_activity = 0x200;
    Items items;
    items.number(13, 250).text(-2, "newpass77").flag(3);
    ASSERT_EQ(update("ann", items), 0);
    ASSERT_EQ(modified.count, 1);
    EXPECT_EQ(modified.status, 0);
    EXPECT_EQ(modified.user, "ann");
    EXPECT_EQ(modified.before.quota, 100u);
    EXPECT_EQ(modified.after.quota, 250u);
    EXPECT_EQ(modified.before.flags, 0);
    EXPECT_EQ(modified.after.flags, MAILCRIB_FLAG_DISMAIL);
    for (const MAILCRIB_user_data *h : {&modified.before, &modified.after}) {
        // Both heads are reported without the password and its length, although the old and the
        // new one were both set, so neither reaches an activity log.
        EXPECT_EQ(std::string(h->password, 32), std::string(32, '\0'));
        EXPECT_EQ(h->plen, 0);
    }
    // A list refused before the profile is read: both heads the session's.
    Items refused;
    // The quota item comes before code 7, which is refused with 66. The report is still made, and
    // both its heads show 250, so the good item wasn't applied on the way.
    refused.number(13, 1).flag(7);
    EXPECT_EQ(update("ann", refused), 66);
    ASSERT_EQ(modified.count, 2);
    EXPECT_EQ(modified.status, 66);
    EXPECT_EQ(memcmp(&modified.before, &modified.after, sizeof modified.before), 0);
    EXPECT_EQ(modified.before.quota, 250u);
    // Without the mask bit nothing is reported.
    mailcrib_info.log_activity = 0x1FF;
    ASSERT_EQ(update("ann", items), 0);
    EXPECT_EQ(modified.count, 2);
}

TEST_F(Update, TraceShowsCodesLengthsFlagsAndStatusesOnly) {
    account("ann");
    setenv("VERUDE_DEBUG", "1", 1);
    Items items;
    items.text(-2, "Sup3rSecretPw").text(11, "Ann Example").flag(3).number(13, 4242);
    testing::internal::CaptureStdout();
    const int32_t status = update("ann", items);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0);
    // The search for a match at position 0 makes this a test that the output begins with the line.
    EXPECT_EQ(out.rfind("MAILCRIB_user_update: called\n", 0), 0u) << out;
    for (const char *line :
         {"MAILCRIB_user_update_2: processing item_code=-2\n", "MAILCRIB_user_update_2: item_length=13\n",
          "MAILCRIB_user_update_2: processing item_code=11\n", "MAILCRIB_user_update_2: flags now set to 0x2\n",
          "MAILCRIB_user_update_2: returning 0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // The trace may show that the password has 13 characters, but not the password, the owner's
    // name or the number given for the quota.
    for (const char *secret : {"Sup3rSecretPw", "Ann Example", "4242"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << out;
    // Without the variable, and through the inner routine, no trace.
    unsetenv("VERUDE_DEBUG");
    testing::internal::CaptureStdout();
    EXPECT_EQ(update("ann", items), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Each update writes the whole head in one write at offset 0.
TEST_F(Update, HeadIsWrittenInOneWrite) {
    const std::string strace = vorl::test::find_program("strace");
    VORL_REQUIRE_PEER(!strace.empty(), "strace (Debian package strace)");
    message(1);
    account("ann", ref_json(1), "\"password\": \"oldpass99\"");
    const std::string log = store_.inst.tmp() + "/strace.log";
    int status = 0;
    // The update runs in a traced child process and its status becomes the exit status, so a
    // refused update shows as a failed run rather than as a missing write.
    ASSERT_TRUE(vorl::test::run_traced(
        strace, "trace=write,pwrite64,writev,pwritev", log,
        [&] {
            Items items;
            items.number(13, 5).text(-2, "another1").text(11, "Owner").number(19, 1);
            return update("ann", items);
        },
        &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(log);
    std::string writes;
    for (std::string line; std::getline(in, line);) {
        // The log names the file behind each descriptor, so this keeps the writes to ann's profile
        // and drops those to locks, the database or the terminal.
        if (line.find("/ann>") == std::string::npos) continue;
        // Works from the end, because the written bytes may themselves hold commas and brackets.
        // For a line ending in ", 256, 0) = 256" it finds the closing bracket, then the last two
        // commas, and appends "pwrite64 256@0;". The call's name begins after the process number.
        const size_t close = line.rfind(')');
        const size_t last = line.rfind(", ", close);
        const size_t before = line.rfind(", ", last - 1);
        const size_t call = line.find_first_not_of("0123456789 ");
        writes += line.substr(call, line.find('(') - call) + " " +
                  line.substr(before + 2, last - before - 2) + "@" + line.substr(last + 2, close - last - 2) + ";";
    }
    // Four items, one of them a password, still give a single write of all 256 bytes, so no reader
    // finds a head with some of the items applied. The count of 1 equals the number stored and
    // marks nothing.
    EXPECT_EQ(writes, "pwrite64 256@0;");
    EXPECT_EQ(check("[p['quota'], p['owner'], p['password'], p['message_count']]", "ann"),
              "[5, 'Owner', 'another1', 1]");
}

}  // namespace
