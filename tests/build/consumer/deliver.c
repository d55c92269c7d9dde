/*
 * deliver.c - a channel program written against the library's public
 * interface alone: it empties its channel's queue and delivers each
 * message into files, failing or deferring the recipients its arguments
 * name.
 *
 *   VORL_CHANNEL=NAME deliver [-c] [-0] [-m MODE] [-d DIR] [-f SUFFIX]... [-q SUFFIX]...
 *
 * The channel is the one VORL_CHANNEL names.  Per message the program
 * reads the envelope, every recipient with its flags and notary word, and
 * the text (VORL_read_text), then reads the text once more after
 * rewinding it, line by line (VORL_read_line), and compares the two
 * readings.  Per recipient the first rule whose SUFFIX ends the address
 * decides:
 *   -f  failed, status 5.1.1 "no such user": a failure notice goes back
 *       to the sender;
 *   -q  deferred, status 4.2.1 "mailbox busy": the recipient is tried
 *       again later (in a new message when others were settled);
 *   else delivered: the text goes into DIR/ADDRESS/NAME (NAME the queue
 *       file's name without its directory; without -d it is dropped), and
 *       a success notice goes back when the recipient asked for one.
 * Then the message is ended (VORL_dequeue_message_end).
 *
 * -c uses the camel form of every call (pointer and length) instead of
 * string descriptors; -0 dequeues on the reader's default context (the
 * interface makes the handle for each message); -m sets the queue cache
 * mode after start-up (1: the queue directories are scanned, for an
 * installation without a job controller).
 *
 * Output, per message:
 *   message NAME from SENDER
 *   envelope-id ID
 *   message-id ID
 *   recipient ADDRESS original ORIGINAL flags F notary N   (one a recipient)
 *   text LINES lines BYTES bytes, last line LINE_LENGTH+1 (read_line agrees|
 *     read_line differs at line K)
 *   ADDRESS: delivered|failed|deferred: STATUS TEXT        (the disposition)
 *   end: STATUS TEXT
 * and at last "dequeue end: STATUS TEXT" and "done: STATUS TEXT".
 * Exit status: 0 when every message was ended, 1 when a call failed, 2 on
 * a usage error, 3 when a delivered copy could not be written.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "vorl/api/dequeue.h"
#include "vorl/api/descriptor.h"
#include "vorl/api/lifecycle.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

#include "program_common.h"

/* A string as the library gives it back: at most 8191 characters (a text
 * line) and a NUL. */
typedef struct {
    char text[8193];
    int length;
} out_string;

enum { max_recipients = 1000, max_rules = 32 };

typedef struct {
    out_string address, original;
    int flags, notary;
} recipient;

static recipient recipients[max_recipients];
static const char *fail_rules[max_rules], *defer_rules[max_rules];
static int fail_count, defer_count;

/* An output through either form: the camel form's buffer holds the
 * capacity and a NUL, the underscore form's descriptor the capacity. */
typedef int32_t (*underscore_out)(api_qu_context **, api_descriptor *, os_uword *);
typedef int32_t (*camel_out)(api_qu_context **, char *, int *);

static int32_t get_one(api_qu_context **h, underscore_out u, camel_out c, out_string *out, int capacity) {
    if (camel) {
        out->length = capacity;
        int32_t status = c(h, out->text, &out->length);
        if (!VORL_STATUS_IS_SUCCESS(status) && status != VORL__STRTRU) out->length = 0;
        return status;
    }
    api_descriptor d = {out->text, (uint32_t)capacity};
    os_uword length = 0;
    int32_t status = u(h, &d, &length);
    out->length = VORL_STATUS_IS_SUCCESS(status) || status == VORL__STRTRU ? length : 0;
    out->text[out->length] = '\0';
    return status;
}

static int32_t get_message(api_qu_context **h, out_string *file, out_string *from) {
    if (camel) {
        file->length = from->length = 252;
        return VORLgetMessage(h, file->text, &file->length, from->text, &from->length);
    }
    api_descriptor f = {file->text, 252}, s = {from->text, 252};
    os_uword fl = 0, sl = 0;
    int32_t status = VORL_get_message(h, &f, &fl, &s, &sl);
    file->length = fl;
    from->length = sl;
    file->text[fl] = from->text[sl] = '\0';
    return status;
}

static int32_t get_recipient(api_qu_context **h, recipient *r) {
    int32_t status;
    if (camel) {
        r->address.length = r->original.length = 8192;
        status = VORLgetRecipient(h, r->address.text, &r->address.length, r->original.text, &r->original.length);
    } else {
        api_descriptor a = {r->address.text, 8192}, o = {r->original.text, 8192};
        os_uword al = 0, ol = 0;
        status = VORL_get_recipient(h, &a, &al, &o, &ol);
        r->address.length = al;
        r->original.length = ol;
    }
    if (status != VORL__OK) r->address.length = r->original.length = 0;
    r->address.text[r->address.length] = r->original.text[r->original.length] = '\0';
    return status;
}

static int32_t dispose(api_qu_context **h, const recipient *r, int action, const char *why, int s1, int s2,
                       int s3) {
    if (camel)
        return VORLrecipientDisposition2(h, r->flags, action, r->address.text, r->address.length, r->original.text,
                                         r->original.length, why, (int)strlen(why), s1, s2, s3);
    api_descriptor a = {(char *)r->address.text, (uint32_t)r->address.length};
    api_descriptor o = {(char *)r->original.text, (uint32_t)r->original.length};
    api_descriptor w = {(char *)why, (uint32_t)strlen(why)};
    return VORL_recipient_disposition2(h, r->flags, action, &a, &o, &w, s1, s2, s3);
}

static int32_t message_end(api_qu_context **h) {
    if (camel) return VORLdequeueMessageEnd(h, 0, "", 0);
    api_descriptor none = {(char *)"", 0};
    return VORL_dequeue_message_end(h, 0, &none);
}

static int ends_with(const char *s, const char *suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcmp(s + n - m, suffix) == 0;
}

static int matches(const char *address, const char **rules, int count) {
    for (int i = 0; i < count; ++i)
        if (ends_with(address, rules[i])) return 1;
    return 0;
}

/* The delivered copy's file: DIR/ADDRESS/NAME, NAME the file name's part
 * after its last slash.  Null (and errno set) when it cannot be made. */
static FILE *open_copy(const char *dir, const char *address, const char *file) {
    char path[8192 + 600];
    const char *name = strrchr(file, '/');
    name = name != NULL ? name + 1 : file;
    if (strchr(address, '/') != NULL || address[0] == '.') {
        errno = EINVAL;
        return NULL;
    }
    if (snprintf(path, sizeof path, "%s/%s", dir, address) >= (int)sizeof path) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    if (mkdir(path, 0755) != 0 && errno != EEXIST) return NULL;
    if (snprintf(path, sizeof path, "%s/%s/%s", dir, address, name) >= (int)sizeof path) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    return fopen(path, "w");
}

/* Reads the text twice and writes it into each delivered copy: 0, or 1
 * when a call failed, 3 when a copy could not be written. */
static int read_text(api_qu_context **h, FILE **copies, int ncopies) {
    static out_string line;
    long lines = 0, bytes = 0, last = -1;
    int32_t status;
    while ((status = get_one(h, VORL_read_text, VORLreadText, &line, 8192)) == VORL__OK) {
        ++lines;
        bytes += line.length;
        last = line.length;
        for (int i = 0; i < ncopies; ++i)
            if (fwrite(line.text, 1, (size_t)line.length, copies[i]) != (size_t)line.length) return 3;
    }
    if (status != VORL__EOF) return report("read text", status) ? 0 : 1;
    if (!report("rewind", CALL(VORL_rewind_message, VORLrewindMessage, h))) return 1;
    /* Each line again without its line feed: the two readings agree when
     * every line is one character shorter. */
    long again = 0, left = bytes, differs = 0, last_line = -1;
    while ((status = get_one(h, VORL_read_line, VORLreadLine, &line, 8192)) == VORL__OK) {
        ++again;
        last_line = line.length;
        left -= line.length + 1;
        if (differs == 0 && left < 0) differs = again;
    }
    if (status != VORL__EOF) return report("read line", status) ? 0 : 1;
    if (differs == 0 && (again != lines || left != 0)) differs = again + 1;
    printf("text %ld lines %ld bytes, last line %ld+%ld", lines, bytes, last_line, last - last_line);
    if (differs != 0) printf(" (read_line differs at line %ld)\n", differs);
    else printf(" (read_line agrees)\n");
    return 0;
}

static int32_t requeue(api_qu_context **h) {
    if (camel) return VORLdeferMessage(h, 1, "", 0);
    api_descriptor none = {(char *)"", 0};
    return VORL_defer_message(h, 1, &none);
}

static int usage(const char *program) {
    fprintf(stderr, "usage: VORL_CHANNEL=NAME %s [-c] [-0] [-m MODE] [-d DIR] [-f SUFFIX]... [-q SUFFIX]...\n", program);
    return 2;
}

int main(int argc, char **argv) {
    const char *dir = NULL;
    int default_context = 0, failed = 0, mode = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-c") == 0) camel = 1;
        else if (strcmp(argv[i], "-0") == 0) default_context = 1;
        else if (strcmp(argv[i], "-m") == 0 && i + 1 < argc) mode = atoi(argv[++i]);
        else if (strcmp(argv[i], "-d") == 0 && i + 1 < argc) dir = argv[++i];
        else if (strcmp(argv[i], "-f") == 0 && i + 1 < argc && fail_count < max_rules) fail_rules[fail_count++] = argv[++i];
        else if (strcmp(argv[i], "-q") == 0 && i + 1 < argc && defer_count < max_rules)
            defer_rules[defer_count++] = argv[++i];
        else return usage(argv[0]);
    }
    if (!report("set mutex", plug_mutexes()) ||
        !report("initialize", CALL(VORL_initialize, VORLinitialize, 1)))
        return 1;
    if (mode != 0) os_environment.queue_cache_mode = mode;
    api_qu_context *handle = NULL;
    if (!report("dequeue initialize",
                CALL(VORL_dequeue_initialize, VORLdequeueInitialize, default_context ? NULL : &handle)))
        return 1;

    static out_string file, from, id;
    while (VORL_STATUS_IS_SUCCESS(get_message(&handle, &file, &from))) {
        printf("message %s from %s\n", file.text, from.text);
        if (get_one(&handle, VORL_get_envelope_id, VORLgetEnvelopeId, &id, 252) == VORL__OK)
            printf("envelope-id %s\n", id.text);
        if (get_one(&handle, VORL_get_message_id, VORLgetMessageId, &id, 252) == VORL__OK)
            printf("message-id %s\n", id.text);
        int n = 0;
        int32_t status;
        while (n < max_recipients && (status = get_recipient(&handle, &recipients[n])) == VORL__OK) {
            recipient *r = &recipients[n++];
            int32_t flags = 0, notary = 0;
            if (camel) {
                int f = 0, w = 0;
                (void)VORLgetNotary(&handle, &w);
                (void)VORLgetRecipientFlags(&handle, &f);
                flags = f;
                notary = w;
            } else {
                (void)VORL_get_notary(&handle, &notary);
                (void)VORL_get_recipient_flags(&handle, &flags);
            }
            r->flags = flags;
            r->notary = notary;
            printf("recipient %s original %s flags %d notary %d\n", r->address.text, r->original.text, r->flags,
                   r->notary);
        }
        FILE *copies[max_recipients];
        int ncopies = 0, outcome = 0;
        for (int i = 0; i < n && dir != NULL && outcome == 0; ++i) {
            const char *a = recipients[i].address.text;
            if (matches(a, fail_rules, fail_count) || matches(a, defer_rules, defer_count)) continue;
            if ((copies[ncopies] = open_copy(dir, a, file.text)) == NULL) outcome = 3;
            else ++ncopies;
        }
        if (outcome == 0) outcome = read_text(&handle, copies, ncopies);
        for (int i = 0; i < ncopies; ++i)
            if (fclose(copies[i]) != 0) outcome = 3;
        if (outcome != 0) {
            /* Nothing was delivered: the whole message waits for another try. */
            report("requeue", requeue(&handle));
            failed = outcome;
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const recipient *r = &recipients[i];
            int32_t status;
            const char *what;
            if (matches(r->address.text, fail_rules, fail_count)) {
                what = "failed";
                status = dispose(&handle, r, 3, "no such user", 5, 1, 1);
            } else if (matches(r->address.text, defer_rules, defer_count)) {
                what = "deferred";
                status = dispose(&handle, r, 1, "mailbox busy", 4, 2, 1);
            } else {
                what = "delivered";
                status = dispose(&handle, r, 2, "", 2, 0, 0);
            }
            printf("%s: %s: %s\n", r->address.text, what, VORLerrorToText(status));
        }
        if (!report("end", message_end(&handle))) failed = failed ? failed : 1;
    }
    if (!default_context) report("dequeue end", CALL(VORL_dequeue_end, VORLdequeueEnd, &handle));
    report("done", camel ? VORLdone() : VORL_done());
    return failed;
}
