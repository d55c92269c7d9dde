// queue_cache_internal.h - the queue cache client's pieces shared between
// its modules: the environment filters, the batch of a directory scan, the
// names handed out and the context's storage.
//
// The filters are small parsing functions over a value already read from
// the environment, so that they can be driven without one.  The batch
// keeps positions 1 to sort_count of sort_reference in ascending order of
// compare_entries and hands out from the top.
#ifndef VORL_QUEUE_QUEUE_CACHE_INTERNAL_H
#define VORL_QUEUE_QUEUE_CACHE_INTERNAL_H

#include <string_view>

#include "vorl/queue_cache.h"

namespace vorl::queue_cache {

// Result codes of os_qu_get_outbound.
constexpr int32_t kGotFile = 9;
constexpr int32_t kNoFile = 201;

// The default priority range.
constexpr int32_t kMinPriority = -1000;
constexpr int32_t kMaxPriority = 1000;

// ---- the environment filters (queue_cache_filters.cc) ----

enum class SinceNote { none, overridden, illegal };

struct SinceFilter {
    bool on = false;
    os_system_time since = 0;
    SinceNote note = SinceNote::none;
};

// VORL_SINCE: value null when unset.  Trailing blanks and tabs are removed;
// an empty value leaves the filter off at time 0; service_all keeps it off
// (the time is still read); the first ":" after the first "-" and before
// any blank reads as a blank; the first 23 characters are converted, and a
// value that does not convert leaves the filter off at time 0.
SinceFilter parse_since(const char *value, size_t length, bool service_all);

struct PriorityRange {
    int32_t min = kMinPriority;
    int32_t max = kMaxPriority;
};

// VORL_PRIORITY_RANGE: a minimum and optionally a maximum separated by a
// blank, a tab, "," or ":" (getnum's number syntax); an unreadable minimum
// leaves both defaults, an unreadable maximum gives the default maximum.
PriorityRange parse_priority_range(const char *value, size_t length);

// VORL_FILE_NAME_FILTER: the part after the last "/".
void parse_file_name_filter(const char *value, size_t length, vstring *filter);

// VORL_SYSTEM_NAME_FILTER: the value as it stands.
void parse_system_filter(const char *value, size_t length, vstring *filter);

// Reads the four variables into the context, tracing what was ignored.
void read_environment_filters(os_queue_cache_context *ctx, bool service_all);

// ---- the context (queue_cache_context.cc) ----

// A zeroed context with its record of names handed out; null when memory
// runs out.
os_queue_cache_context *allocate_context();

// Frees the context and its names; null is accepted.
void free_context(os_queue_cache_context *ctx);

// The unique part of a message file name (without its two attempt
// characters), up to its first blank.
std::string_view unique_part(const char *filename, size_t size);

// True when the file's unique part was handed out in this iteration.
bool handed_out(const os_queue_cache_context *ctx, std::string_view unique);

// Records a unique part handed out; false when memory runs out.
bool remember_handed_out(os_queue_cache_context *ctx, std::string_view unique);

// Forgets every name handed out.
void forget_handed_out(os_queue_cache_context *ctx);

// Prepares the iteration as os_qu_init_outbound does; keep_handed_out
// keeps the names handed out (the context's own re-initialisation).
void init_outbound(os_queue_cache_context **cache_context, const char *service_channel,
                   const char *service_username, boolean service_all, boolean deferred, boolean service_user,
                   int32_t maxfiles, const int32_t *cache_magic, const bigvstring *hold_list, bool keep_handed_out);

// ---- the batch (queue_cache_batch.cc) ----

// Negative, 0 or positive as a orders below, equal to or above b (the
// entry above is handed out first).
int compare_entries(const os_queue_cache_sort_buffer_rec &a, const os_queue_cache_sort_buffer_rec &b);

// Moves the entry just placed at position sort_count down past every entry
// that orders above it.
void insert_entry(os_queue_cache_context *ctx);

// Fills the record with the next file of the directory scan that passes
// the context's tests; false when the scan is exhausted.
bool accept_next_file(os_queue_cache_context *ctx, os_queue_cache_sort_buffer_rec *rec);

// The base-36 value of a name's two attempt characters.
int32_t retries_of(const char *filename);

// ---- handing out ----

// The outputs of os_qu_get_outbound; any but filename may be null.
struct GetOutputs {
    vstring *filename;
    vstring *username;
    vstring *recipient_system;
    char *creation;
    char *expiry;
    char *deferred;
    char *last_try;
    int32_t *recipient_count;
    int32_t *priority;
    message_information *message_info;
};

// Mode 2: the channel's next file from the job controller
// (queue_cache_fetch.cc); kGotFile or kNoFile.
int32_t fetch_from_job_controller(const os_queue_cache_context *ctx, const GetOutputs &out);

// True when the name has the form of a message file: sixteen digits and
// capitals, "." and two hexadecimal capitals.
bool message_file_name(std::string_view name);

// ---- texts ----

// Copies up to the first blank or NUL of a fixed field.
std::string_view field_text(const char *field, size_t size);

// A time text: os_asctim of t, or blanks for 0 when blank_zero.
void time_text(char *out, os_system_time t, bool blank_zero);

// Appends to the queue directory in *filename the channel, "/", the
// subdirectory as three digits at least and "/" when it is 0 or more, and
// the file name; the path is NUL-terminated.
void append_queue_tail(vstring *filename, std::string_view channel, int32_t subdir, std::string_view name);

}  // namespace vorl::queue_cache

#endif
