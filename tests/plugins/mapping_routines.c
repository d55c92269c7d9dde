/*
 * mapping_routines.c - site routines that mapping templates call by name.
 *
 * Each takes the argument text and its length and fills a result buffer of
 * 252 characters and its length; a zero return means failure.
 *   site_upper    the argument in upper case
 *   site_refuse  returns 0 (FALSE)
 *   site_long    fills the buffer and claims 400 characters
 *   site_dollar  the argument with "$N" behind it
 *   site_error   FALSE with the error text "no such user" (negative length)
 *   site_code    the argument, with the argument length set to -150
 *   site_minint  FALSE with both lengths INT32_MIN
 */
#include <stdint.h>

/* Exported whatever visibility the build gives by default. */
#define SITE_ROUTINE __attribute__((visibility("default"))) int32_t

SITE_ROUTINE site_upper(const char *arg, const int32_t *arglen, char *result, int32_t *reslen) {
    int32_t n = *arglen > 252 ? 252 : *arglen;
    for (int32_t i = 0; i < n; ++i) result[i] = (arg[i] >= 'a' && arg[i] <= 'z') ? (char)(arg[i] - 32) : arg[i];
    *reslen = n;
    return 1;
}

SITE_ROUTINE site_refuse(const char *arg, const int32_t *arglen, char *result, int32_t *reslen) {
    (void)arg;
    (void)arglen;
    result[0] = 'x';
    *reslen = 1;
    return 0;
}

SITE_ROUTINE site_long(const char *arg, const int32_t *arglen, char *result, int32_t *reslen) {
    (void)arg;
    (void)arglen;
    for (int i = 0; i < 252; ++i) result[i] = 'L';
    *reslen = 400;
    return 1;
}

SITE_ROUTINE site_dollar(const char *arg, const int32_t *arglen, char *result, int32_t *reslen) {
    int32_t n = *arglen > 248 ? 248 : *arglen;
    for (int32_t i = 0; i < n; ++i) result[i] = arg[i];
    result[n] = '$';
    result[n + 1] = 'N';
    *reslen = n + 2;
    return 1;
}

SITE_ROUTINE site_error(const char *arg, int32_t *arglen, char *result, int32_t *reslen) {
    (void)arg;
    (void)arglen;
    const char text[] = "no such user";
    for (int i = 0; i < 12; ++i) result[i] = text[i];
    *reslen = -12;
    return 0;
}

SITE_ROUTINE site_code(const char *arg, int32_t *arglen, char *result, int32_t *reslen) {
    int32_t n = *arglen > 252 ? 252 : *arglen;
    for (int32_t i = 0; i < n; ++i) result[i] = arg[i];
    *reslen = n;
    *arglen = -150;
    return 1;
}

SITE_ROUTINE site_minint(const char *arg, int32_t *arglen, char *result, int32_t *reslen) {
    (void)arg;
    result[0] = 'm';
    *arglen = INT32_MIN;
    *reslen = INT32_MIN;
    return 0;
}
