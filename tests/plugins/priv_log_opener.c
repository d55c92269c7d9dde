/*
 * priv_log_opener.c - a privileged opener of the log files for the message
 * log's tests, loaded from a shared image.
 *
 * LOG_PRIV_OPEN_LOG opens the file named by the environment variable
 * VORL_TEST_PRIV_LOG for appending, puts the stream into the slot and
 * returns 1; LOG_PRIV_CLOSE_LOG closes the slot's stream, clears the slot
 * and returns 1.  Built with PRIV_DECLINE both decline (status 0, the slot
 * left alone); with PRIV_OPEN_ONLY the image has no LOG_PRIV_CLOSE_LOG.
 * priv_open_calls and priv_close_calls count the calls.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define PRIV_EXPORT __attribute__((visibility("default")))

PRIV_EXPORT int32_t priv_open_calls = 0;
PRIV_EXPORT int32_t priv_close_calls = 0;

PRIV_EXPORT int32_t LOG_PRIV_OPEN_LOG(FILE **fptr) {
    ++priv_open_calls;
#ifdef PRIV_DECLINE
    (void)fptr;
    return 0;
#else
    const char *path = getenv("VORL_TEST_PRIV_LOG");
    *fptr = path != NULL ? fopen(path, "a") : NULL;
    return *fptr != NULL ? 1 : 0;
#endif
}

#ifndef PRIV_OPEN_ONLY
PRIV_EXPORT int32_t LOG_PRIV_CLOSE_LOG(FILE **fptr) {
    ++priv_close_calls;
#ifdef PRIV_DECLINE
    (void)fptr;
    return 0;
#else
    if (*fptr != NULL) fclose(*fptr);
    *fptr = NULL;
    return 1;
#endif
}
#endif
