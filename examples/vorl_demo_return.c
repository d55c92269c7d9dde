/*
 * vorl_demo_return.c - a channel program that sends one queued message
 * back to its sender, written against the library's public interface.
 *
 *   VORL_CHANNEL=NAME vorl_demo_return
 *
 * The program takes the first message of its channel's queue (the queue
 * directories are scanned: no job controller is needed), reads its
 * recipients and its header into a header handle and prints the header's
 * lines, prints two settings of its channel (official host name and job
 * limit), and returns the message to its envelope sender with every
 * recipient listed as rejected.  Only when the return was queued are the
 * recipients recorded as returned (without a notice of their own: the
 * return is the notice) and the message finished; otherwise it is
 * requeued whole.
 *
 * Output: "what: status text" per call, "header: LINE" per header line,
 * "official host name: ..." and "maxjobs: ...".  Exit status: 0 when the
 * message was returned and finished, 1 when a call failed or the queue
 * was empty.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>

#include "vorl/api/channel.h"
#include "vorl/api/dequeue.h"
#include "vorl/api/header.h"
#include "vorl/api/lifecycle.h"
#include "vorl/api/return.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

#include "program_common.h"

enum { max_recipients = 64 };

typedef struct {
    char address[253];
    int length;
} rejected;

static int print_line(const char *text, int length) {
    printf("header: %.*s\n", length, text);
    return 1;
}

/* The channel's official host name and its job limit. */
static int show_channel(void) {
    struct mm_channel *ch = NULL;
    if (!report("channel get", VORLchannelGet(&ch, "", 0))) return 0;
    char host[253] = "";
    int32_t maxjobs = 0;
    keyword_item_list items[] = {
        {VORL_KW_OFFICIAL_HOSTNAME, (int32_t)sizeof host, host, 0, 0},
        {VORL_KW_MAXJOBS, (int32_t)sizeof maxjobs, &maxjobs, 0, 0},
        {VORL_KW_END, 0, NULL, 0, 0},
    };
    if (!report("channel keywords", VORLchannelGetKeyword(ch, items))) return 0;
    printf("official host name: %s (%s)\n", host, VORLerrorToText(items[0].item_status));
    printf("maxjobs: %d (%s)\n", (int)maxjobs, VORLerrorToText(items[1].item_status));
    return VORL_STATUS_IS_SUCCESS(items[0].item_status) && VORL_STATUS_IS_SUCCESS(items[1].item_status);
}

/* Returns the open message to from; 1 when it was returned and finished. */
static int return_one(api_qu_context **h, const char *from, int from_length) {
    static rejected rcpt[max_recipients];
    api_item_list list[max_recipients + 1];
    int n = 0;
    char original[253];
    for (;;) {
        if (n == max_recipients) break;
        int orig_length = (int)sizeof original - 1;
        rcpt[n].length = (int)sizeof rcpt[n].address - 1;
        if (VORLgetRecipient(h, rcpt[n].address, &rcpt[n].length, original, &orig_length) != VORL__OK) break;
        printf("recipient %.*s\n", rcpt[n].length, rcpt[n].address);
        list[n] = (api_item_list){0, rcpt[n].address, 0, rcpt[n].length};
        ++n;
    }
    list[n] = (api_item_list){0, NULL, 0, 0};

    api_header_handle header = NULL;
    int ok = report("read header", VORLreadHeader(h, &header)) &&
             report("output header", VORLoutputHeader(header, print_line));
    VORLdisposeHeader(&header);
    ok = show_channel() && ok;

    int32_t status = VORLreturnMessage(h, "", 0, from, from_length, list);
    report("return message", status);
    if (status != VORL__OK) {
        report("requeue", VORLdeferMessage(h, 1, "", 0));
        return 0;
    }
    static const char why[] = "returned to the sender";
    for (int i = 0; i < n; ++i)
        report("disposition", VORLrecipientDisposition2(h, 64, 6, rcpt[i].address, rcpt[i].length, "", 0, why,
                                                        (int)strlen(why), 5, 0, 0));
    return report("end", VORLdequeueMessageEnd(h, 0, "", 0)) && ok;
}

int main(void) {
    camel = 1;
    if (!report("set mutex", plug_mutexes()) || !report("initialize", VORLinitialize(1))) return 1;
    os_environment.queue_cache_mode = 1;
    api_qu_context *handle = NULL;
    if (!report("dequeue initialize", VORLdequeueInitialize(&handle))) return 1;
    char file[253], from[253];
    int file_length = (int)sizeof file - 1, from_length = (int)sizeof from - 1;
    int ok = 0;
    if (report("get message", VORLgetMessage(&handle, file, &file_length, from, &from_length))) {
        printf("message %.*s from %.*s\n", file_length, file, from_length, from);
        ok = return_one(&handle, from, from_length);
    }
    report("dequeue end", VORLdequeueEnd(&handle));
    report("done", VORLdone());
    return ok ? 0 : 1;
}
