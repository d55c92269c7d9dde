// mm_alias_keyword_dates.cc - the times alias keywords set: deferral and
// expiry as now plus a period, deferral to a recurrence's next occurrence,
// and the digest recurrence.
//
// "Now" is the local time with the local zone's offset and name.  A
// recurrence argument is an optional ISO 8601 start (when it begins with a
// digit) and a rule; the rule's termination is ignored for deferrals and
// kept as a count for digests.  Deferral and expiry are written as RFC 822
// date-times (cut to 252), the digest time in basic ISO 8601 UTC form.  A
// text that does not decode leaves the value as it was.
//
// Interface (alias_keyword_internal.h): kw_defer_from_recurrence,
// kw_set_deferred, kw_set_expiry, kw_digest_recurrence.
//
// Diagnostics (debug level 2): "  Literal argument found.", "  Current time
// value obtained.", "  Decoding argument as ISO-8601 period string",
// "  Decode and offset successful", " Resulting time: ...", "  RFC-822
// string encoding has failed.", "  ISO-8601 period decode has failed.".
#include <cstdio>
#include <cstring>
#include <memory>

#include "address/alias_keyword_internal.h"
#include "header/he_dates_internal.h"
#include "vorl/header/dates.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"
#include "vorl/util/timezone.h"

namespace vorl::address {
namespace {

// The local time with its zone's offset and name; false when the clock
// fails (an unknown zone leaves the zone fields unset).
bool local_now(time_vector *now) {
    *now = time_vector{};
    os_system_time t = 0;
    if (!os_time_to_time_vector(&t, now, TRUE)) return false;
    vstring zone{}, name{};
    int32_t minutes = 0;
    if (vorl::header::he_local_offset(static_cast<int64_t>(t), 0, &minutes, &zone)) {
        now->zone = static_cast<int16_t>(minutes);
        now->zoneexp = TRUE;
    }
    vorl::header::he_zone_name(&zone, &name);
    if (name.length <= 0) return true;
    const size_t n = std::min(static_cast<size_t>(name.length), static_cast<size_t>(SHORTVSTRING_CAPACITY));
    memcpy(now->zonetext.body, name.body, n);
    now->zonetext.length = static_cast<int32_t>(n);
    now->zonetext.body[n] = '\0';
    return true;
}

std::string_view trim(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Splits an optional start date-time from the rule that follows it.
void split_start(std::string_view text, std::string_view *start, std::string_view *rule) {
    *start = {};
    *rule = text;
    if (text.empty() || text[0] < '0' || text[0] > '9') return;
    const size_t sp = text.find_first_of(" \t");
    *start = text.substr(0, sp);
    *rule = sp == std::string_view::npos ? std::string_view{} : trim(text.substr(sp));
}

// The RFC 822 form of t into out (cut at 252); false when it cannot be written.
bool write_rfc822(mm_context *context, const time_vector &t, vstring *out) {
    auto big = std::make_unique_for_overwrite<bigvstring>();
    big->length = 0;
    vstring no_charset{};
    if (!he_encode_datetime(&t, big.get(), TRUE, TRUE, &no_charset)) {
        kw_debug(context, "  RFC-822 string encoding has failed.\n");
        return false;
    }
    kw_set(out, std::string_view(big->body, static_cast<size_t>(big->length)));
    kw_debug(context, " Resulting time: %.*s\n", out->length, out->body);
    return true;
}

// now + period into out; false (out unchanged) on a decoding failure.
bool now_plus_period(mm_context *context, std::string_view period, vstring *out) {
    time_vector now{};
    if (!local_now(&now)) return false;
    kw_debug(context, "  Current time value obtained.\n");
    kw_debug(context, "  Decoding argument as ISO-8601 period string\n");
    vstring p{};
    kw_set(&p, period);
    time_vector offset{};
    if (!he_decode_iso_8601p(&offset, &p) || !offset.valid) {
        kw_debug(context, "  ISO-8601 period decode has failed.\n");
        return false;
    }
    he_offset_datetime(&now, &offset);
    if (!now.valid) {
        kw_debug(context, "  ISO-8601 period decode has failed.\n");
        return false;
    }
    kw_debug(context, "  Decode and offset successful\n");
    return write_rfc822(context, now, out);
}

}  // namespace

void kw_defer_from_recurrence(mm_context *context, std::string_view argument, vstring *deferred) {
    std::string_view text = trim(argument);
    const size_t sp = text.find_first_of(" \t");
    if (sp == std::string_view::npos) return;
    text = trim(text.substr(sp));
    if (text.empty()) return;
    time_vector now{};
    if (!local_now(&now)) return;
    std::string_view start_text, rule_text;
    split_start(text, &start_text, &rule_text);
    time_vector start = now;
    if (!start_text.empty()) {
        vstring st{};
        kw_set(&st, start_text);
        if (!he_decode_iso_8601(&start, &st, 0) || !start.valid) return;
    }
    vstring rt{};
    kw_set(&rt, rule_text);
    he_recurrence rule{};
    if (!he_decode_recurrence(&rule, &rt, 0)) return;
    rule.rtermination.ttype = he_recur_term_none;
    time_vector next{};
    if (!he_next_occurrence(&rule, &start, &now, &next) || !next.valid) return;
    vstring out{};
    if (write_rfc822(context, next, &out)) *deferred = out;
}

void kw_set_deferred(mm_context *context, std::string_view argument, vstring *deferred) {
    if (argument == "\\") {
        kw_debug(context, "  Literal argument found.\n");
        deferred->length = 0;
        deferred->body[0] = '\0';
        return;
    }
    vstring out{};
    if (now_plus_period(context, argument, &out)) *deferred = out;
}

void kw_set_expiry(mm_context *context, std::string_view argument, vstring *expiry) {
    if (argument == "\\") {
        kw_debug(context, "  Literal argument found.\n");
        kw_set(expiry, argument);
        return;
    }
    char marker = 0;
    if (!argument.empty() && (argument.back() == '^' || argument.back() == '&' || argument.back() == '*')) {
        marker = argument.back();
        argument = trim(argument.substr(0, argument.size() - 1));
    }
    vstring out{};
    if (!now_plus_period(context, argument, &out)) return;
    if (marker != 0) {
        // The marker stays with the time even when that must lose a character.
        if (out.length >= VSTRING_CAPACITY) out.length = VSTRING_CAPACITY - 1;
        out.body[out.length++] = marker;
        out.body[out.length] = '\0';
    }
    *expiry = out;
}

void kw_digest_recurrence(mm_context *context, std::string_view argument, vstring *digest_delta) {
    std::string_view text = trim(argument), start_text, rule_text;
    split_start(text, &start_text, &rule_text);
    if (start_text.empty()) start_text = "19700101T000000Z";
    vstring st{}, rt{};
    kw_set(&st, start_text);
    kw_set(&rt, rule_text);
    time_vector start{}, now{};
    he_recurrence rule{};
    if (!he_decode_iso_8601(&start, &st, 0) || !start.valid) return;
    if (!he_decode_recurrence(&rule, &rt, 0)) return;
    if (!local_now(&now)) return;
    const int32_t count = rule.rtermination.ttype == he_recur_term_count ? rule.rtermination.un.count : 0;
    rule.rtermination.ttype = he_recur_term_none;
    if (!he_shift_datetime(&start) || !he_shift_datetime(&now)) return;
    time_vector next{};
    if (!he_next_occurrence(&rule, &start, &now, &next) || !next.valid) return;
    vstring out{};
    if (!he_encode_iso_8601(&out, &next)) return;
    char tail[16];
    snprintf(tail, sizeof tail, "-%d", count);
    catvstrings(&out, tail);
    *digest_delta = out;
    kw_debug(context, " Resulting time: %.*s\n", out.length, out.body);
}

}  // namespace vorl::address
