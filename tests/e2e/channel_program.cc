// channel_program.cc - a test channel program of the end-to-end roads: it
// empties its channel's queue with the dequeue calls and delivers into
// files, deferring or failing the recipients its arguments name.
//
//   VORL_CHANNEL=NAME vorl_e2e_channel --tailor FILE --sink DIR
//       [--syslog SOCKET] [--mode N] [--defer SUFFIX]... [--fail SUFFIX]...
//       [--resubmit]
//
// The program starts the configuration that the tailor file FILE names
// (the library's fixed tailor path pointed at it, as in the test kit;
// operator messages go to the datagram socket SOCKET when one is given),
// sets the queue cache mode N when one is given, and takes every file
// the queue cache gives its channel (quc_rfile).  Per recipient, the
// first rule whose SUFFIX ends the address decides (without one, the
// recipient is delivered):
//   delivered  the message text goes into DIR/ADDRESS/NAME, NAME the
//              queue file's name;
//   failed     the recipient is returned to the sender through
//              mm_return_bad_messages (status 5.1.1, "no such user"),
//              which puts the notification into the process channel;
//   deferred   the file is requeued with an attempt record (quc_wreason)
//              once the others are settled.
// The file format has no mark for a recipient already settled, so the
// program keeps its own: DIR/settled holds "message-id TAB address TAB
// D|R" for each recipient delivered or returned.  A settled recipient is
// not handled again; when the file is finished (quc_rend, nothing left
// deferred) each recipient is logged by its settlement: "D" delivered,
// "R" returned.  A return that fails leaves its recipients unsettled, and
// the file is requeued.
//
// With --resubmit the program is a reprocessing channel: every file is
// submitted again from the channel (its recipients and its text through
// the context calls), then finished; one that cannot be submitted is
// requeued.  This is how a notification in the process channel reaches
// its recipient's channel.
//
// Local recipients need no accounts (l's validatelocal is cleared), as in
// the test kit's submissions.
//
// Diagnostics: one line per file on standard output, "NAME: ADDRESS=ACTION
// ... -> finished|requeued" (ACTION D, R, Q, or S for settled earlier), or
// "NAME: resubmitted N -> finished|requeued"; a refusal of the start on
// standard error.
// Exit status: 0 when every file was ended, 1 on a usage error, 2 when
// the configuration does not start, 3 when a file could not be written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "os/fixed_paths.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/returns.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/queue/dequeue.h"
#include "vorl/queue/log.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;

struct Options {
    std::string tailor, sink, syslog;
    int mode = -1;
    std::vector<std::pair<std::string, char>> rules;  // suffix, 'Q' defer or 'R' fail
    bool resubmit = false;
};

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--resubmit") {
            o->resubmit = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--tailor") o->tailor = v;
        else if (a == "--sink") o->sink = v;
        else if (a == "--syslog") o->syslog = v;
        else if (a == "--mode") o->mode = std::atoi(v.c_str());
        else if (a == "--defer") o->rules.emplace_back(v, 'Q');
        else if (a == "--fail") o->rules.emplace_back(v, 'R');
        else return false;
    }
    return !o->tailor.empty() && !o->sink.empty();
}

template <class S>
std::string text_of(const S &v) {
    return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length));
}

vstring counted(const std::string &s) {
    vstring v{};
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// 'D' deliver, 'Q' defer, 'R' fail: the first rule whose suffix ends the
// address.
char rule_for(const Options &o, const std::string &address) {
    for (const auto &[suffix, action] : o.rules)
        if (address.ends_with(suffix)) return action;
    return 'D';
}

// The recipients settled by earlier attempts: (message id, address) ->
// 'D' or 'R'.
class Settled {
  public:
    explicit Settled(std::string path) : path_(std::move(path)) {
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) {
            const size_t a = line.find('\t'), b = line.rfind('\t');
            if (a == std::string::npos || b == a || b + 2 != line.size()) continue;
            done_[{line.substr(0, a), line.substr(a + 1, b - a - 1)}] = line[b + 1];
        }
    }
    char find(const std::string &id, const std::string &address) const {
        const auto it = done_.find({id, address});
        return it == done_.end() ? 0 : it->second;
    }
    bool record(const std::string &id, const std::string &address, char how) {
        done_[{id, address}] = how;
        std::ofstream out(path_, std::ios::app);
        out << id << '\t' << address << '\t' << how << '\n';
        return static_cast<bool>(out.flush());
    }

  private:
    std::string path_;
    std::map<std::pair<std::string, std::string>, char> done_;
};

struct Recipient {
    std::string original, address;
    char action = 'D';  // what this attempt does: D delivered, R returned, Q deferred, S settled earlier
};

// The recipients, then the text lines, of the open file.
std::vector<Recipient> read_recipients(qu_context *q) {
    std::vector<Recipient> out;
    vstring original{}, address{};
    while (rp_isgood(quc_radr(q, &original, &address))) out.push_back({text_of(original), text_of(address)});
    return out;
}

std::string read_text(qu_context *q) {
    std::string text;
    bigvstring line{};
    da_flags flags = 0;
    // A long line comes in pieces without LF (flags 1): joined, it is whole.
    while (quc_rtxt(q, &line, &flags) == RP_OK) text += text_of(line);
    return text;
}

bool deliver(const Options &o, const std::string &address, const std::string &file, const std::string &text) {
    std::error_code ec;
    const fs::path dir = fs::path(o.sink) / address;
    fs::create_directories(dir, ec);
    std::ofstream out(dir / fs::path(file).filename(), std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// Appends a node holding text (and the number in its index word) to a list.
void append(vstringl **head, const std::string &text, intptr_t index = 0) {
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    memset(node, 0, sizeof *node);
    node->val = counted(text);
    node->index = reinterpret_cast<void *>(index);
    while (*head != nullptr) head = &(*head)->link;
    *head = node;
}

// Returns the failed recipients to the sender: true when the
// notification was written.
bool return_failed(qu_context *q, const mm_channel *channel, const std::vector<Recipient *> &failed) {
    vstringl *orig = nullptr, *bad = nullptr, *why = nullptr;
    mm_action_list *kinds = nullptr;
    mm_action_list **kind = &kinds;
    for (const Recipient *r : failed) {
        append(&orig, r->original.empty() ? r->address : r->original);
        append(&bad, r->address, 5001001);
        append(&why, "no such user");
        *kind = static_cast<mm_action_list *>(calloc(1, sizeof(mm_action_list)));
        (*kind)->action = mm_action_failed;
        kind = &(*kind)->link;
    }
    vstring from = q->qu_return_address, envid = q->qu_envelope_id, names{}, detail{};
    return rp_isgood(mm_return_bad_messages_reply(channel, &from, &envid, &orig, &bad, &why, &kinds, TRUE, &names,
                                                  &detail, q, quci_rbtxt, quci_rtxt));
}

// Delivers, returns or defers each recipient of the open file, then ends
// it; false when a delivery could not be written.
bool handle(const Options &o, qu_context *q, const mm_channel *channel, Settled *settled) {
    const std::string file = text_of(q->qu_entry_info.filename);
    std::vector<Recipient> recipients = read_recipients(q);
    const std::string text = read_text(q);
    const std::string id = text_of(q->qu_message_id);
    bool written = true, deferred = false;
    std::vector<Recipient *> failed;
    for (Recipient &r : recipients) {
        if (const char how = settled->find(id, r.address)) {
            r.action = 'S';
            const vstring a = counted(r.address);
            quc_change_adr_action(q, &a, how);
            continue;
        }
        r.action = rule_for(o, r.address);
        if (r.action == 'R') failed.push_back(&r);
        if (r.action == 'Q') deferred = true;
        if (r.action != 'D') continue;
        if (deliver(o, r.address, file, text)) {
            written = settled->record(id, r.address, 'D') && written;
        } else {
            written = false;
            r.action = 'Q';
            deferred = true;
        }
    }
    if (!failed.empty()) {
        const bool returned = return_failed(q, channel, failed);
        for (Recipient *r : failed) {
            if (!returned) {
                r->action = 'Q';
                deferred = true;
                continue;
            }
            settled->record(id, r->address, 'R');
            const vstring a = counted(r->address);
            quc_change_adr_action(q, &a, 'R');
        }
    }
    std::string line = fs::path(file).filename().string() + ":";
    for (const Recipient &r : recipients) line += " " + r.address + "=" + r.action;
    if (deferred) {
        const std::string reason = "421 4.2.1 deferred by the test channel";
        bigvstring why{};
        biginitstring(&why, reason.data(), static_cast<int32_t>(reason.size()));
        quc_wreason(q, &why);
    } else {
        quc_rend(q);
    }
    printf("%s -> %s\n", line.c_str(), deferred ? "requeued" : "finished");
    return written;
}

// Submits the open file again from the channel, then ends it.
void resubmit(qu_context *q, const char *channel) {
    const std::string file = text_of(q->qu_entry_info.filename);
    const std::vector<Recipient> recipients = read_recipients(q);
    mm_context *c = nullptr;
    vstring ret = q->qu_return_address, envid = q->qu_envelope_id;
    bool ok = rp_isgood(mmc_sbinit(&c)) && rp_isgood(mmc_winit(c, channel, &ret, &envid));
    for (const Recipient &r : recipients) {
        if (!ok) break;
        const vstring original = counted(r.original), address = counted(r.address);
        ok = rp_isgood(mmc_wadr(c, &original, &address));
    }
    ok = ok && rp_isgood(mmc_waend(c)) && quc_rbtxt(q) == RP_OK && rp_isgood(mmc_wall(c, q, quci_rtxt));
    if (ok) {
        rp_bufstruct reply{};
        ok = rp_isgood(mmc_wtend(c));
        mmc_rrply(c, &reply);
        ok = ok && reply.rp_val < 128;  // the submission was taken
    }
    if (!ok && c != nullptr) mmc_wkill(c);
    mmc_sbend(&c);
    if (ok) quc_rend(q);
    else quc_rkill(q, QU_KILL_LOG | QU_KILL_REQUEUE);
    printf("%s: resubmitted %zu -> %s\n", fs::path(file).filename().c_str(), recipients.size(),
           ok ? "finished" : "requeued");
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fputs("usage: VORL_CHANNEL=NAME vorl_e2e_channel --tailor FILE --sink DIR [--syslog SOCKET] [--mode N] "
              "[--defer SUFFIX]... [--fail SUFFIX]... [--resubmit]\n",
              stderr);
        return 1;
    }
    const char *channel_name = getenv("VORL_CHANNEL");
    if (channel_name == nullptr || *channel_name == '\0') {
        fputs("vorl_e2e_channel: VORL_CHANNEL names no channel\n", stderr);
        return 1;
    }
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, o.tailor.c_str());
    if (!o.syslog.empty()) vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::syslog_socket, o.syslog.c_str());
    if (mm_init() != RP_OK) {
        fprintf(stderr, "vorl_e2e_channel: start-up failed: %s\n", text_of(mm_global_reply.rp_line).c_str());
        return 2;
    }
    if (o.mode >= 0) os_environment.queue_cache_mode = o.mode;
    if (mm_channel *local = mm_lookup_channel("l")) local->validatelocal = 0;
    // Blanks: the context reads the queue of the program's own channel.
    char channel[33];
    snprintf(channel, sizeof channel, "%-32s", channel_name);
    const mm_channel *own = mm_lookup_channel(channel_name);
    qu_context *q = nullptr;
    if (own == nullptr || qu_init() != RP_OK || quc_deinit(&q, std::string(32, ' ').c_str()) != RP_OK) {
        fputs("vorl_e2e_channel: the channel's queue cannot be read\n", stderr);
        return 2;
    }
    Settled settled(o.sink + "/settled");
    bool written = true;
    vstring name{}, ret{}, envid{};
    while (quc_rfile(q, &name, &ret, &envid) == RP_OK) {
        if (o.resubmit) resubmit(q, channel);
        else written = handle(o, q, own, &settled) && written;
    }
    quc_deend(&q);
    qu_end();
    log_close_log();
    return written ? 0 : 3;
}
