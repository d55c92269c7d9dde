// directory_channel_program.cc - the directory channel program of the
// end-to-end roads: takes every message file queued to its channel,
// converts each recipient through the directory channel's option file and
// submits the converted recipients afresh, with the original text, onto
// the channels they route to.
//
// Usage: VORL_CHANNEL=directory directory_channel_program -t TAILOR [-q MODE]
//   -t  the tailor file of the installation to run in (a test's own);
//   -q  the queue cache mode set after start-up (1: the directory scan).
//
// Per file: the recipients are read, each converted with
// dir_convert_address and handed to one new submission (source channel
// the program's own, the file's return address and envelope id) with
// dir_process_address, the text copied over, and the submission ended.
// A name the directory refuses (not found, ambiguous, no address, or an
// address the submission refuses) is returned to the sender with a
// delivery status notification (failed, 5.1.1, the directory's reason)
// and logged as failed ("R"); then the original file is finished
// (quc_rend).  A temporary failure of the directory keeps the whole file:
// the new submission is abandoned and the file requeued with the reasons
// as its attempt record (quc_wreason), so nothing is submitted twice; so
// is a submission or a return that fails.  A return that fails after the
// converted recipients were submitted leaves them to be submitted again
// on the next run (at least once, never lost).
//
// Standard output: one line per recipient, "converted ORIGINAL ADDRESS
// RESULT", "returned ORIGINAL ADDRESS REASON" or "kept ORIGINAL ADDRESS
// REASON", and "finished FILE" or "requeued FILE" per file.  Exit status:
// 0 when every file taken was finished, 1 when one was requeued, 2 when
// the program could not start.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/fixed_paths.h"
#include "vorl/address/channel.h"
#include "vorl/address/lookaside.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/directory/directory.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/returns.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/os/share.h"
#include "vorl/queue/dequeue.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

constexpr size_t kChancodeLength = sizeof(ch_chancode);

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length)); }

int fail_start(const char *what, const std::string &detail = "") {
    fprintf(stderr, "directory_channel_program: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    return 2;
}

// The directory context on the program's channel, its option file read.
bool open_directory(ch_chancode channel, std::string *error) {
    vstring e{};
    if (!dir_init(&e)) {
        *error = text_of(e);
        return false;
    }
    std::string name(channel, kChancodeLength);
    name.erase(name.find_last_not_of(' ') + 1);
    dir_context_default->dir_chan = mm_lookup_channel(name.c_str());
    if (dir_context_default->dir_chan == nullptr) {
        *error = "no channel " + name;
        return false;
    }
    dir_context_default->dir_chan_index = channel_ptr_to_index(dir_context_default->dir_chan);
    if (dir_get_options(dir_context_default, &e, 0, TRUE) == 0) {
        *error = text_of(e);
        return false;
    }
    return true;
}

// What became of one recipient.
enum class Outcome { taken, refused, later };

// Converts one recipient and adds what it stands for to the submission.
// text gets the converted address, or the reason when it was not taken.
Outcome convert_one(const vstring &original, const vstring &address, std::string *text) {
    vstring result{}, sub{}, reason{}, host{};
    bigvstringl *choices = nullptr;
    const int32_t r = dir_convert_address(dir_context_default, &original, &address, &result, &sub, &choices, &reason,
                                          &host, 0, TRUE);
    dispose_bigvstringl_list(&choices);
    if (r == DIR_TEMPORARY_FAILURE) {
        *text = "temporary directory failure";
        return Outcome::later;
    }
    if (r != DIR_CONVERTED) {
        *text = text_of(reason);
        return Outcome::refused;
    }
    if (dir_process_address(dir_context_default, &original, &result, &sub, &reason) != 1) {
        *text = text_of(reason);
        return Outcome::refused;
    }
    *text = text_of(result);
    return Outcome::taken;
}

// The recipients to return to the sender, in the four lists of a return
// (vorl/enqueue/returns.h): each failed with 5.1.1 and its reason.
struct Returns {
    vstringl *original = nullptr, *address = nullptr, *reason = nullptr;
    mm_action_list *actions = nullptr;
    std::vector<vstring> addresses;  // kept for the log entries after the lists go

    static void append(vstringl **head, const vstring &value, intptr_t index = 0) {
        while (*head != nullptr) head = &(*head)->link;
        new_vstringl_cache(head);
        memset(*head, 0, sizeof **head);
        (*head)->val = value;
        (*head)->index = reinterpret_cast<void *>(index);
    }
    void add(const vstring &orig, const vstring &addr, const std::string &why) {
        append(&original, orig);
        append(&address, addr, 5001001);
        vstring w{};
        initstring(&w, why.data(), static_cast<int32_t>(why.size()));
        append(&reason, w);
        mm_action_list **at = &actions;
        while (*at != nullptr) at = &(*at)->link;
        *at = static_cast<mm_action_list *>(calloc(1, sizeof(mm_action_list)));
        (*at)->action = mm_action_failed;
        addresses.push_back(addr);
    }
    ~Returns() {
        dispose_vstringl_list(&original);
        dispose_vstringl_list(&address);
        dispose_vstringl_list(&reason);
        while (actions != nullptr) {
            mm_action_list *next = actions->link;
            free(actions);
            actions = next;
        }
    }
};

// Leaves the file in the queue with the reasons as its attempt record.
bool requeue(qu_context *q, const vstring &file, const std::string &reasons) {
    bigvstring why;
    biginitstring(&why, reasons.data(), static_cast<int32_t>(reasons.size()));
    quc_wreason(q, &why);
    printf("requeued %s\n", text_of(file).c_str());
    return false;
}

// One message file, opened: converts, resubmits, returns what cannot be
// converted and finishes the file, or requeues it; true when finished.
bool process_file(qu_context *q, const char *source, const vstring &file, vstring *ret, vstring *envid) {
    const bool opened = mm_winit(source, ret, envid) == RP_OK;
    std::string later;
    bool converted = false;
    Returns returns;
    vstring original{}, address{};
    while (rp_isgood(quc_radr(q, &original, &address))) {
        const vstring &orig = original.length > 0 ? original : address;
        std::string text = "the submission could not start";
        const Outcome o = opened ? convert_one(orig, address, &text) : Outcome::later;
        printf("%s %s %s %s\n", o == Outcome::taken ? "converted" : o == Outcome::refused ? "returned" : "kept",
               text_of(orig).c_str(), text_of(address).c_str(), text.c_str());
        if (o == Outcome::taken) converted = true;
        else if (o == Outcome::refused) returns.add(orig, address, text);
        else later += text_of(address) + ": " + text + "\n";
    }
    // A recipient to try again keeps the whole file for the next run.
    if (!later.empty()) {
        mm_wkill();
        return requeue(q, file, later);
    }
    if (!converted) {
        mm_wkill();
    } else if (mm_wall(q, quci_rtxt) != RP_OK || mm_wtend() != RP_OK) {
        mm_wkill();
        return requeue(q, file, "the converted recipients could not be submitted\n");
    }
    if (!returns.addresses.empty()) {
        vstring formats{};
        initstring(&formats, "DIRECTORY", 9);
        const vstring detail{};
        // On failure nothing was returned: the file waits, and its
        // converted recipients are submitted again on the next run.
        if (!rp_isgood(mm_return_bad_messages_reply(dir_context_default->dir_chan, ret, envid, &returns.original,
                                                    &returns.address, &returns.reason, &returns.actions, TRUE,
                                                    &formats, &detail, q, quci_rbtxt, quci_rtxt)))
            return requeue(q, file, "the return to the sender failed\n");
        for (const vstring &a : returns.addresses) quc_change_adr_action(q, &a, 'R');
    }
    const bool finished = quc_rend(q) == RP_OK;
    printf("%s %s\n", finished ? "finished" : "unfinished", text_of(file).c_str());
    return finished;
}

}  // namespace

int main(int argc, char **argv) {
    const char *tailor = nullptr;
    int mode = -1;
    for (int opt; (opt = getopt(argc, argv, "t:q:")) != -1;) {
        if (opt == 't') tailor = optarg;
        else if (opt == 'q') mode = atoi(optarg);
        else return fail_start("usage: directory_channel_program -t TAILOR [-q MODE]");
    }
    if (tailor == nullptr) return fail_start("no tailor file (-t)");
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor);
    // The channel, as the library spells it: lower case, padded with blanks.
    const char *name = getenv("VORL_CHANNEL");
    if (name == nullptr || *name == '\0' || strlen(name) > kChancodeLength)
        return fail_start("VORL_CHANNEL names no channel");
    ch_chancode channel;
    memset(channel, ' ', kChancodeLength);
    for (size_t i = 0; name[i] != '\0'; ++i)
        channel[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
    ap_init_lookaside_caches();
    if (mm_init() != RP_OK) return fail_start("start-up failed", text_of(mm_global_reply.rp_line));
    if (mode >= 0) os_environment.queue_cache_mode = mode;
    std::string error;
    if (!open_directory(channel, &error)) return fail_start("directory options", error);
    if (qu_init() != RP_OK || mm_sbinit() != RP_OK) return fail_start("the dequeue or submission module");

    qu_context *q = nullptr;
    char source[kChancodeLength + 1];
    memcpy(source, channel, kChancodeLength);
    source[kChancodeLength] = '\0';
    if (quc_deinit(&q, source) != RP_OK) return fail_start("no queue for", source);
    int status = 0;
    vstring file{}, ret{}, envid{};
    while (quc_rfile(q, &file, &ret, &envid) == RP_OK)
        if (!process_file(q, source, file, &ret, &envid)) status = 1;
    fflush(stdout);
    quc_deend(&q);
    qu_end();
    mm_sbend();
    dir_end(dir_context_default);
    return status;
}
