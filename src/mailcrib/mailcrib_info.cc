// mailcrib_info.cc - the store's settings record, its mutexes and the
// small routines every store Part leans on.
//
// mailcrib_info holds the settings of the running store; every start
// copies default_mailcrib_info over it first.  The ten mutexes guard the
// store's shared state (vorl/mailcrib/mailcrib.h says what each guards).
// MAILCRIB_sleep waits through the operating-system layer, and the two
// default accounting routines charge connect time and block-days.
//
// Interface (vorl/mailcrib/mailcrib.h): mailcrib_info,
// default_mailcrib_info, the mailcrib_*_mutex objects, MAILCRIB_sleep,
// MAILCRIB_compute_connect, MAILCRIB_compute_block_days,
// MAILCRIB_error_to_text.  Diagnostics: none.
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/os/lookaside.h"

namespace {

// One block-day (a day times 1024 bytes) in byte-seconds: the unit of the
// remainder.
constexpr uint32_t kBlockDay = 86400u * 1024u;  // 88,473,600

// The texts by code / 2; null where a code has no text.
struct StatusTexts {
    const char *text[76] = {};
    constexpr StatusTexts() {
#define MAILCRIB_STATUS(name, code, text_) text[(code) / 2] = text_;
#include "vorl/mailcrib/status_codes.def"
#undef MAILCRIB_STATUS
    }
};
constexpr StatusTexts kStatusTexts;

}  // namespace

extern "C" {

const MAILCRIB_info default_mailcrib_info = {
    .init = 0,
    .can_set_manage = 0,
    .return_after = MAILCRIB_DEFAULT_RETURN_AFTER,
    .compute_block_days = MAILCRIB_compute_block_days,
    .compute_connect = MAILCRIB_compute_connect,
    .sleep = MAILCRIB_sleep,
    .log_activity = 0,
    .log_activity_proc = nullptr,
    .log_subid = 0,
    .log_id = {},
    .log_activity_2 = 0,
    .log_activity_2_proc = nullptr,
    .reject_over_quota = 0,
    .mgr_flags = 0,
    .magic_key = 0,
    .use_domains = 0,
    .quota_warn = 0,
    .avoid_login_names = 0,
    .realm = nullptr,
    .lock_timeout = 0,
    .pwd_lifetime = 0,
    .pwd_min_len = 0,
    .pwd_reasonable = 0,
    .validate_password = nullptr,
    .spare_words = {},
    .spare_pointers = {},
};

MAILCRIB_info mailcrib_info = default_mailcrib_info;

OS_MUTEX mailcrib_alloc1_mutex;
OS_MUTEX mailcrib_alloc2_mutex;
OS_MUTEX mailcrib_alloc3_mutex;
OS_MUTEX mailcrib_alloc4_mutex;
OS_MUTEX mailcrib_db_group_mutex;
OS_MUTEX mailcrib_db_user_mutex;
OS_MUTEX mailcrib_format_mutex;
OS_MUTEX mailcrib_init_mutex;
OS_MUTEX mailcrib_log_mutex;
OS_MUTEX mailcrib_excl_lock_mutex;

void MAILCRIB_sleep(uint32_t time) { os_centi_sleep(time); }

uint32_t MAILCRIB_compute_connect(os_system_time start_time, os_system_time end_time) {
    return end_time > start_time ? end_time - start_time : 0;
}

void MAILCRIB_compute_block_days(os_system_time start_time, os_system_time end_time, uint32_t size,
                                 uint32_t *result, uint32_t *remainder) {
    if (result == nullptr || remainder == nullptr) return;
    // days x blocks + remainder / block-day, worked in whole byte-seconds so
    // that nothing is lost to rounding; a start after the end charges no
    // time, so only the remainder carries.
    const uint64_t seconds = end_time > start_time ? end_time - start_time : 0;
    const unsigned __int128 total = static_cast<unsigned __int128>(seconds) * size + *remainder;
    const unsigned __int128 days = total / kBlockDay;
    *result = days > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(days);
    *remainder = static_cast<uint32_t>(total % kBlockDay);
}

const char *MAILCRIB_error_to_text(int32_t err) {
    if (err < 0 || err > 150) return "Unknown error";
    if (err % 2 != 0) return "";
    const char *text = kStatusTexts.text[err / 2];
    return text != nullptr ? text : "";
}

}  // extern "C"
