/*
 * submit.c - submitting one message through the library's public
 * interface, from a C program that is not a channel program.
 *
 *   submit [-c] [-s SIGNATURE] FROM SUBJECT RECIPIENT... < BODY
 *
 * The program plugs POSIX mutexes into the library, initialises it and
 * submits a message from the local channel with the envelope sender
 * FROM.  Each RECIPIENT is offered to the engine, which judges it at
 * once; a refused one is reported with the engine's text and left out.
 * The header gets Date, From (FROM) and Subject (SUBJECT, any length);
 * the body is standard input as it is read, written in calls of up to
 * 65535 characters (the library cuts them into pieces of its own), and
 * then SIGNATURE, when given, as a line of its own: a signature that
 * already ends in a line feed is followed by an empty line.
 *
 * Every string goes through the underscore form of the calls (string
 * descriptors); -c uses the camel form (pointer and length) instead.
 * Both write the same message.
 *
 * Output: one line per call, "what: status text"; for a refused
 * recipient also "  engine: text".
 * Exit status: 0 when the message was queued, 1 when a call failed, 2 on
 * a usage error (an argument longer than a descriptor holds is one).
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "vorl/api/descriptor.h"
#include "vorl/api/enqueue.h"
#include "vorl/api/lifecycle.h"
#include "vorl/status.h"

#include "program_common.h"

static api_descriptor text(const char *s, size_t n) {
    api_descriptor d = {(char *)s, (uint32_t)n};
    return d;
}

static int32_t start_envelope(struct mm_context **ctx, const char *from) {
    api_descriptor channel = text("", 0), sender = text(from, strlen(from));
    if (camel) return VORLstartMessageEnvelope(ctx, "", 0, from, (int)strlen(from));
    return VORL_start_message_envelope(ctx, &channel, &sender);
}

static int32_t add_recipient(struct mm_context **ctx, const char *to) {
    api_descriptor address = text(to, strlen(to)), none = text("", 0);
    if (camel) return VORLaddRecipient(ctx, to, (int)strlen(to), "", 0);
    return VORL_add_recipient(ctx, &address, &none);
}

static int32_t write_from(struct mm_context **ctx, const char *from) {
    api_descriptor d = text(from, strlen(from));
    return camel ? VORLwriteFrom(ctx, from, (int)strlen(from)) : VORL_write_from(ctx, &d);
}

static int32_t write_subject(struct mm_context **ctx, const char *subject) {
    api_descriptor d = text(subject, strlen(subject));
    return camel ? VORLwriteSubject(ctx, subject, (int)strlen(subject)) : VORL_write_subject(ctx, &d);
}

static int32_t write_text(struct mm_context **ctx, const char *s, size_t n) {
    api_descriptor d = text(s, n);
    return camel ? VORLwriteText(ctx, s, (int)n) : VORL_write_text(ctx, &d);
}

static int32_t write_line(struct mm_context **ctx, const char *s) {
    api_descriptor d = text(s, strlen(s));
    return camel ? VORLwriteLine(ctx, s, (int)strlen(s)) : VORL_write_line(ctx, &d);
}

/* Prints the engine's text for the context's last failing step. */
static void print_engine_text(struct mm_context **ctx) {
    char buffer[253]; /* 252 characters, and the camel form's NUL */
    if (camel) {
        int length = sizeof buffer - 1;
        if (VORLgetErrorText(ctx, buffer, &length) == VORL__OK) printf("  engine: %.*s\n", length, buffer);
    } else {
        api_descriptor d = {buffer, sizeof buffer};
        os_uword length = 0;
        if (VORL_get_error_text(ctx, &d, &length) == VORL__OK) printf("  engine: %.*s\n", (int)length, buffer);
    }
}

/* The header and the body: standard input, then the signature. */
static int write_message(struct mm_context **ctx, const char *from, const char *subject, const char *signature) {
    static char body[65535];
    size_t n;
    if (!report("start header", CALL(VORL_start_message_header, VORLstartMessageHeader, ctx)) ||
        !report("date", CALL(VORL_write_date, VORLwriteDate, ctx)) || !report("from", write_from(ctx, from)) ||
        !report("subject", write_subject(ctx, subject)) ||
        !report("start body", CALL(VORL_start_message_body, VORLstartMessageBody, ctx)))
        return 0;
    while ((n = fread(body, 1, sizeof body, stdin)) > 0)
        if (!report("text", write_text(ctx, body, n))) return 0;
    return signature == NULL || report("signature", write_line(ctx, signature));
}

static int usage(const char *program) {
    fprintf(stderr, "usage: %s [-c] [-s SIGNATURE] FROM SUBJECT RECIPIENT... < BODY\n", program);
    return 2;
}

int main(int argc, char **argv) {
    struct mm_context *ctx = NULL;
    const char *signature = NULL;
    int i = 1, queued = 0;

    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "-c") == 0) camel = 1;
        else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) signature = argv[++i];
        else return usage(argv[0]);
    }
    if (argc - i < 3) return usage(argv[0]);
    /* A descriptor's length has 16 bits: a longer string would be cut. */
    for (int j = 1; j < argc; ++j)
        if (strlen(argv[j]) > 65535) {
            fprintf(stderr, "%s: an argument is longer than 65535 characters\n", argv[0]);
            return 2;
        }
    const char *from = argv[i], *subject = argv[i + 1];

    if (!report("set mutex", plug_mutexes()) ||
        !report("initialize", CALL(VORL_initialize, VORLinitialize, 0)))
        return 1;
    if (report("start envelope", start_envelope(&ctx, from))) {
        for (i += 2; i < argc; ++i) {
            char what[300];
            snprintf(what, sizeof what, "recipient %s", argv[i]);
            if (!report(what, add_recipient(&ctx, argv[i]))) print_engine_text(&ctx);
        }
        queued = write_message(&ctx, from, subject, signature) &&
                 report("enqueue", CALL(VORL_enqueue_message, VORLenqueueMessage, &ctx));
    }
    /* A message that was not queued still holds its context. */
    if (ctx != NULL) report("abort", CALL(VORL_abort_message, VORLabortMessage, &ctx));
    report("done", camel ? VORLdone() : VORL_done());
    return queued ? 0 : 1;
}
