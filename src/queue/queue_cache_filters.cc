// queue_cache_filters.cc - the environment filters of a directory scan
// iteration.
//
// A channel program narrows the files it takes through four environment
// variables: VORL_SINCE (only files written since a time), VORL_PRIORITY_RANGE
// (a minimum and a maximum priority), VORL_FILE_NAME_FILTER (a wildcard
// pattern for the file name) and VORL_SYSTEM_NAME_FILTER (a wildcard
// pattern for the recipient system).  A value that cannot be read is
// ignored and the default stays in force.
//
// Interface (queue/queue_cache_internal.h): parse_since,
// parse_priority_range, parse_file_name_filter, parse_system_filter,
// read_environment_filters.
//
// Diagnostics: with os_environment.debug set, "The service_all keyword
// overrides the since parameter." and "Since parameter illegal and
// ignored."
#include <string.h>

#include <algorithm>
#include <string>

#include "queue/queue_cache_internal.h"
#include "util/vstring_impl.h"
#include "vorl/os/debug.h"
#include "vorl/os/environ.h"
#include "vorl/os/time.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::queue_cache {

namespace {

std::string_view without_trailing_space(const char *value, size_t length) {
    std::string_view text(value, length);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A date joined to its time by a colon ("1-JAN-2026:10:00") reads as a
// date and a time: the first ":" after the first "-", before any blank.
void split_date_from_time(std::string &text) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos) return;
    for (size_t i = dash + 1; i < text.size() && text[i] != ' '; ++i)
        if (text[i] == ':') {
            text[i] = ' ';
            return;
        }
}

vstring counted(const char *value, size_t length) {
    vstring v;
    initstring(&v, value, static_cast<int32_t>(std::min<size_t>(length, VSTRING_CAPACITY)));
    return v;
}

// The value of an environment variable; false when it is not set.
bool environment_value(const char *name, vstring *value) {
    vstring n;
    initstrings(&n, name);
    return os_get_env(&n, value) != FALSE;
}

}  // namespace

SinceFilter parse_since(const char *value, size_t length, bool service_all) {
    SinceFilter result;
    if (value == nullptr) return result;
    std::string text(without_trailing_space(value, length));
    if (text.empty()) return result;
    result.on = !service_all;
    if (service_all) result.note = SinceNote::overridden;
    split_date_from_time(text);
    if (text.size() > OS_TIMESTR_LENGTH) text.resize(OS_TIMESTR_LENGTH);
    os_system_time since = 0;
    if (os_timestr_to_time(text.c_str(), &since) != 0) {
        result.on = false;
        result.since = 0;
        result.note = SinceNote::illegal;
        return result;
    }
    result.since = since;
    return result;
}

PriorityRange parse_priority_range(const char *value, size_t length) {
    PriorityRange range;
    if (value == nullptr) return range;
    const vstring line = counted(value, length);
    const charset separators = scan_terms(" \t,:");
    int32_t pos = 1, number = 0;
    if (!getnum(&line, &pos, &number, &separators)) return range;
    range.min = number;
    if (getnum(&line, &pos, &number, &separators)) range.max = number;
    return range;
}

void parse_file_name_filter(const char *value, size_t length, vstring *filter) {
    filter->length = 0;
    if (value == nullptr) return;
    std::string_view text(value, length);
    const size_t slash = text.rfind('/');
    if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
    *filter = counted(text.data(), text.size());
}

void parse_system_filter(const char *value, size_t length, vstring *filter) {
    filter->length = 0;
    if (value != nullptr) *filter = counted(value, length);
}

void read_environment_filters(os_queue_cache_context *ctx, bool service_all) {
    vstring value;
    auto read = [&value](const char *name) -> const char * {
        return environment_value(name, &value) ? value.body : nullptr;
    };
    auto length = [&value] { return static_cast<size_t>(vorl::text_length(value)); };

    const char *since_text = read("VORL_SINCE");
    const SinceFilter since = parse_since(since_text, since_text ? length() : 0, service_all);
    ctx->cache_since_matters = since.on ? TRUE : FALSE;
    ctx->cache_since = since.since;
    if (os_environment.debug && since.note == SinceNote::overridden)
        os_write_message("The service_all keyword overrides the since parameter.");
    if (os_environment.debug && since.note == SinceNote::illegal)
        os_write_message("Since parameter illegal and ignored.");

    const char *range_text = read("VORL_PRIORITY_RANGE");
    const PriorityRange range = parse_priority_range(range_text, range_text ? length() : 0);
    ctx->cache_min_prio = range.min;
    ctx->cache_max_prio = range.max;

    const char *name_text = read("VORL_FILE_NAME_FILTER");
    parse_file_name_filter(name_text, name_text ? length() : 0, &ctx->cache_name_filter);
    const char *system_text = read("VORL_SYSTEM_NAME_FILTER");
    parse_system_filter(system_text, system_text ? length() : 0, &ctx->cache_system_filter);
}

}  // namespace vorl::queue_cache
