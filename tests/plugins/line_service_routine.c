/*
 * line_service_routine.c - a conversion service routine for the streaming
 * converter's tests, loaded from a shared image.
 *
 * line_service_check checks its eight arguments: each file name's length
 * is the length of its NUL-terminated text, the part and info files can be
 * read, the result file does not exist yet, the recipient array holds
 * count non-null strings and a null pointer after them.  It writes the
 * result file: "Content-type: text/plain", "Content-description: checked",
 * an empty line, "arguments ok" or "arguments bad: WHY", "count N" and the
 * recipients one a line.  0 when every check held, else 1 (the result is
 * written either way).
 * line_service_refuse returns 3 and writes nothing.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define SERVICE_ROUTINE __attribute__((visibility("default"))) int32_t

SERVICE_ROUTINE line_service_check(const char *part_name, int32_t part_length, const char *result_name,
                                   int32_t result_length, const char *info_name, int32_t info_length,
                                   char **recipients, int32_t recipient_count) {
    const char *why = 0;
    if (!part_name || (int32_t)strlen(part_name) != part_length) why = "part name length";
    else if (!result_name || (int32_t)strlen(result_name) != result_length) why = "result name length";
    else if (!info_name || (int32_t)strlen(info_name) != info_length) why = "info name length";
    else if (access(part_name, R_OK) != 0) why = "part file missing";
    else if (access(info_name, R_OK) != 0) why = "info file missing";
    else if (access(result_name, F_OK) == 0) why = "result file exists";
    else if (!recipients) why = "no recipient array";
    else {
        for (int32_t i = 0; i < recipient_count; ++i)
            if (!recipients[i]) why = "null recipient";
        if (!why && recipients[recipient_count]) why = "array not ended by a null pointer";
    }
    FILE *f = fopen(result_name, "wx");
    if (!f) return 2;
    fprintf(f, "Content-type: text/plain\nContent-description: checked\n\n");
    if (why) fprintf(f, "arguments bad: %s\n", why);
    else fprintf(f, "arguments ok\n");
    fprintf(f, "count %d\n", (int)recipient_count);
    for (int32_t i = 0; recipients && i < recipient_count && recipients[i]; ++i) fprintf(f, "%s\n", recipients[i]);
    fclose(f);
    return why ? 1 : 0;
}

SERVICE_ROUTINE line_service_refuse(const char *part_name, int32_t part_length, const char *result_name,
                                    int32_t result_length, const char *info_name, int32_t info_length,
                                    char **recipients, int32_t recipient_count) {
    (void)part_name;
    (void)part_length;
    (void)result_name;
    (void)result_length;
    (void)info_name;
    (void)info_length;
    (void)recipients;
    (void)recipient_count;
    return 3;
}
