/*
 * mailcrib_site_routines.c - the six site routines the message store
 * loads by name, for its tests.
 *
 * Each routine records that it ran; the reporter keeps the events it
 * receives (log id, sub-id, type and a copy of the record's text) for the
 * test to read through mailcrib_site_events.  The path routines answer
 * with the length the test sets in mailcrib_site_map_length (0 keeps the
 * computed path): a path of that many "x" characters, its directory
 * length half of it.  Built with -DMAILCRIB_SITE_PARTIAL the library
 * holds validate_password and compute_block_days only, so a look-up of
 * the others fails.
 */
#include <stdint.h>
#include <string.h>

/* The library is built with hidden symbols; these are its exports. */
#define SITE_API __attribute__((visibility("default")))

#define EVENTS 16

struct mailcrib_site_event {
    char log_id[32];
    uint32_t subid;
    int32_t type;
    char record[64];
    int32_t size;
};

static struct mailcrib_site_event events[EVENTS];
static int event_count;
SITE_API int mailcrib_site_calls;
SITE_API int32_t mailcrib_site_map_length;

SITE_API int mailcrib_site_events(const struct mailcrib_site_event **list) {
    *list = events;
    return event_count;
}

SITE_API int32_t validate_password(const char *password, int32_t password_len, const char *user, int32_t user_len,
                          char *errtext, int32_t *errtext_len, int32_t errtext_size) {
    (void)password, (void)password_len, (void)user, (void)user_len, (void)errtext, (void)errtext_size;
    ++mailcrib_site_calls;
    *errtext_len = 0;
    return 0;
}

SITE_API void compute_block_days(uint32_t start_time, uint32_t end_time, uint32_t size, uint32_t *result,
                        uint32_t *remainder) {
    (void)start_time, (void)end_time, (void)size;
    ++mailcrib_site_calls;
    *result = 7;
    *remainder = 0;
}

#ifndef MAILCRIB_SITE_PARTIAL
SITE_API uint32_t compute_connect(uint32_t start_time, uint32_t end_time) {
    (void)start_time, (void)end_time;
    ++mailcrib_site_calls;
    return 99;
}

SITE_API void log_activity(const char *log_id, uint32_t subid, int32_t type, const void *record, int32_t size) {
    if (event_count >= EVENTS) return;
    struct mailcrib_site_event *e = &events[event_count++];
    strncpy(e->log_id, log_id, sizeof e->log_id - 1);
    e->subid = subid;
    e->type = type;
    e->size = size;
    if (record != NULL && size > 0) memcpy(e->record, record, (size_t)size < sizeof e->record ? (size_t)size : sizeof e->record - 1);
}

static void answer(char *out, int32_t *out_length, int32_t *out_dir_length) {
    int32_t n = mailcrib_site_map_length;
    ++mailcrib_site_calls;
    if (n > 0) memset(out, 'x', (size_t)(n < 252 ? n : 252));
    *out_length = n;
    *out_dir_length = n / 2;
}

SITE_API void map_profile_filename(uint32_t version, const char *path, int32_t length, int32_t dir_length, char *out,
                          int32_t *out_length, int32_t capacity, int32_t *out_dir_length) {
    (void)version, (void)path, (void)length, (void)dir_length, (void)capacity;
    answer(out, out_length, out_dir_length);
}

SITE_API void map_message_filename(uint32_t version, const char *path, int32_t length, int32_t dir_length, char *out,
                          int32_t *out_length, int32_t capacity, int32_t *out_dir_length) {
    (void)version, (void)path, (void)length, (void)dir_length, (void)capacity;
    answer(out, out_length, out_dir_length);
}
#endif
