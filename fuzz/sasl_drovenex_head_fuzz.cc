// sasl_drovenex_head_fuzz.cc - damaged profile heads through the store
// password source's profile check.
//
// Input: the first 256 bytes are the profile head as the file holds it
// (a shorter input is padded with zeros); the next byte picks the
// mechanism (low two bits: plain, APOP, CRAM-MD5), whether a password
// lifetime is set (bit 2) and whether the activity routine is asked for
// records (bit 3); the rest is the offered password or response, a NUL,
// and the challenge.  The head lies in a buffer of its own size, so a read
// past it (a length byte above the field) is the sanitizers' finding.
// Properties:
//   - the status is one the check can give: 0, 36, 64, 100, 140 or 142,
//     the account's refusals taking precedence in their order (disabled,
//     the account "default", password elsewhere, plain refused);
//   - the no-password flag is set only with status 64;
//   - an activity record, when one is asked for, carries the status and
//     a head copy whose password field and length are blank.
// Anything else aborts.
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_pieces.h"
#include "sasl/sasl_drovenex.h"
#include "vorl/mailcrib/mailcrib.h"

namespace {

using vorl::fuzz::check;

int32_t reported = -1;
int records = 0;

void reporter(const char *, uint32_t, int32_t type, const void *record, int32_t size) {
    check(size == static_cast<int32_t>(sizeof(MAILCRIB_user_log)) && (type == 4 || type == 5));
    const auto *log = static_cast<const MAILCRIB_user_log *>(record);
    check(log->profile != nullptr && log->profile->plen == 0);
    for (char c : log->profile->password) check(c == 0);
    check(log->ulen >= 0 && log->ulen <= 32);
    reported = log->stat;
    check((type == 4) == (log->stat == 0));
    ++records;
}

// The refusal that precedes any look at the secret, or 0.
int32_t expected_refusal(const MAILCRIB_user_data &head, bool plain) {
    if (head.flags & MAILCRIB_FLAG_DISUSER) return 36;
    if (head.ulen == 7 && std::memcmp(head.username, "default", 7) == 0) return 64;
    if (head.flags & MAILCRIB_FLAG_PWD_ELSEWHERE) return 100;
    if (plain && (head.flags & MAILCRIB_FLAG_PWD_DISPLAIN)) return 140;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static_assert(sizeof(MAILCRIB_user_data) == MAILCRIB_PROFILE_HEAD_SIZE, "the head is the file's 256 bytes");
    auto head = std::make_unique<MAILCRIB_user_data>();
    std::memcpy(head.get(), data, size < sizeof *head ? size : sizeof *head);
    const uint8_t *at = data + (size < sizeof *head ? size : sizeof *head);
    const uint8_t *end = data + size;
    const uint8_t choice = at < end ? *at++ : 0;
    size_t inlen = 0, challen = 0;
    const uint8_t *in = vorl::fuzz::piece(at, end, &inlen);
    const uint8_t *chal = vorl::fuzz::piece(at, end, &challen);

    const int mech = choice & 3;
    mailcrib_info.pwd_lifetime = (choice & 4) ? 86400 : 0;
    mailcrib_info.log_activity = (choice & 8) ? 2 | 4 : 0;
    mailcrib_info.log_activity_proc = reporter;
    MAILCRIB_user_context ctx{};
    ctx.profile = head.get();
    reported = -1;
    records = 0;

    const auto *text = reinterpret_cast<const char *>(in);
    const bool plain = mech != drovenex::CHECK_APOP && mech != drovenex::CHECK_CRAM;
    bool nopw = false;
    const int32_t status = drovenex::pw_check_internal(
        &ctx, true, plain ? text : nullptr, plain ? static_cast<unsigned>(inlen) : 0, mech,
        reinterpret_cast<const char *>(chal), static_cast<unsigned>(challen), plain ? nullptr : text,
        plain ? 0 : static_cast<unsigned>(inlen), &nopw);

    check(status == 0 || status == 36 || status == 64 || status == 100 || status == 140 || status == 142);
    const int32_t refusal = expected_refusal(*head, plain);
    if (refusal != 0) check(status == refusal);
    if (nopw) check(status == 64 && refusal == 0);
    check(records == ((choice & 8) ? 1 : 0));
    if (records) check(reported == status);
    mailcrib_info.log_activity = 0;
    mailcrib_info.log_activity_proc = nullptr;
    return 0;
}
