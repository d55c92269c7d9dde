// fat_get.cc - taking work from the job controller: G (wait for work of a
// channel, on the get-first connection), F (the next due file for a host)
// and O (reserve a named file).
//
// F and O are get-type commands: the first of them in a process says
// hello once more on the main connection, naming its own channel.  Their
// reply "F:SUBDIR:FILE:LETTER:RCPTS:OWNER:PRIO:SIZE:CREATION:LASTTRY:DUE:
// EXPIRY" fills the caller's outputs; "F" alone is VORL__EOF and a reply
// whose fields cannot all be found VORL__PROT.  The file name and the owner
// are cut at FAT_NAME_MAX characters; a queue letter other than N, D, B or
// I leaves the caller's queue type as it was.
//
// G waits up to its maximum wait for the reply "G:HOST:COUNT:LETTER", so
// its receive time-out is that wait plus the client's usual one.  It takes
// no lock; a failed send or read closes the main connection too.  A hello
// failing on the get-first connection writes "Problem contacting the job
// controller" to standard error.

#include <cstdio>

#include "fat/fat_internal.h"
#include "vorl/status.h"

using namespace vorl::fat;

namespace {

// The outputs of an entry reply; any pointer may be null.
struct entry_outputs {
    FAT_QueueType_t *queuetype;
    int32_t *subdir;
    char *filename;
    int32_t *filenamelength;
    int32_t *recipients;
    char *owner;
    int32_t *ownerlength;
    int32_t *priority;
    int32_t *bytecount;
    os_system_time *creation, *last_try, *due_date, *expiry;
};

template <class T>
void put(T *out, T value) {
    if (out != nullptr) *out = value;
}

// Reads the fields after "F:" into the outputs: VORL__OK or VORL__PROT.
int32_t parse_entry(std::string_view reply, const entry_outputs &out) {
    std::string_view f[11];
    if (split_fields(reply.substr(2), f, 11) < 11) return VORL__PROT;
    put(out.subdir, decimal(f[0]));
    const int32_t namelength = copy_field(f[1], out.filename);
    put(out.filenamelength, namelength);
    const int type = queue_letter(f[2], false);
    if (type >= 0) put(out.queuetype, static_cast<FAT_QueueType_t>(type));
    put(out.recipients, decimal(f[3]));
    const int32_t ownerlength = copy_field(f[4], out.owner);
    put(out.ownerlength, ownerlength);
    put(out.priority, decimal(f[5]));
    put(out.bytecount, decimal(f[6]));
    put(out.creation, udecimal(f[7]));
    put(out.last_try, udecimal(f[8]));
    put(out.due_date, udecimal(f[9]));
    put(out.expiry, udecimal(f[10]));
    return VORL__OK;
}

// The exchange of F or O and the judging of its entry reply.
int32_t get_entry(const char *routine, name_view chan, const std::string &line, const char *handled, bool report_z,
                  const entry_outputs &out) {
    char reply[kReplySize];
    const int32_t st = command(routine, true, chan, line, reply);
    if (st != VORL__OK) return st;
    const std::string_view text(reply);
    if (text == "F") return VORL__EOF;
    const int32_t judged = judge(reply, 'F', handled);
    if (judged != VORL__OK) {
        if (judged == VORL__NOCHANNEL && report_z) report_undefined_channel(chan);
        trace(routine, "reply %s", reply);
        return judged;
    }
    if (text.size() < 2 || text[1] != ':') return VORL__PROT;
    return parse_entry(text, out);
}

// The G exchange on the get-first connection.
int32_t getfirst_exchange(name_view chan, const std::string &line, char *reply, int32_t maxwait) {
    auto hello_failed = [](int32_t st) {
        fprintf(stderr, "Problem contacting the job controller\n");
        trace("FAT_GetFirst", "hello failed: %s", VORLerrorToText(st));
        return st;
    };
    if (!getfirst_is_open()) {
        const int32_t st = hello_get_first(chan);
        if (st != VORL__OK) return hello_failed(st);
    }
    trace("FAT_GetFirst", "sending %.*s", static_cast<int>(shown(line).size()), shown(line).data());
    if (!send_getfirst(line)) {
        close_getfirst();
        retire_main();
        const int32_t st = hello_get_first(chan);
        if (st != VORL__OK) return hello_failed(st);
        if (!send_getfirst(line)) {
            close_getfirst();
            return VORL__NET;
        }
    }
    const auto wait = std::chrono::seconds(maxwait > 0 ? maxwait : 0);
    if (read_getfirst(reply, kCommandLimit, wait) < 0) {
        const int32_t st = hello_get_first(chan);
        if (st != VORL__OK) return hello_failed(st);
        if (!send_getfirst(line)) {
            close_getfirst();
            return VORL__NET;
        }
        if (read_getfirst(reply, kCommandLimit, wait) < 0) return VORL__NET;
    }
    trace("FAT_GetFirst", "received %s", reply);
    return VORL__OK;
}

// Judges the G reply.
int32_t judge_getfirst(std::string_view reply, FAT_QueueType_t *queuetype, char *hostname, int32_t *hostlength,
                       int32_t *numberofmessages) {
    switch (reply.empty() ? '\0' : reply[0]) {
    case 'Z': return VORL__NOCHANNEL;
    case 'X': return VORL__EOF;
    case 'Y': return VORL__DOK;
    case 'G': break;
    default: return VORL__RPLY;
    }
    if (reply.size() < 2 || reply[1] != ':') return VORL__PROT;
    std::string_view f[3];
    if (split_fields(reply.substr(2), f, 3) < 3) return VORL__PROT;
    const int32_t length = copy_field(f[0], hostname);
    put(hostlength, length);
    put(numberofmessages, decimal(f[1]));
    const int type = queue_letter(f[2], true);
    if (type >= 0) put(queuetype, static_cast<FAT_QueueType_t>(type));
    return VORL__OK;
}

}  // namespace

int32_t FAT_GetFirst(const char *channel, int32_t channellength, int32_t maxwait, int32_t threaddepth,
                     FAT_QueueType_t *queuetype, char *hostname, int32_t *hostlength, int32_t *numberofmessages) {
    name_view chan;
    if (take_channel(channel, channellength, " ", &chan) != VORL__OK) return VORL__IVVALU;
    const char letter = wait_letter(queuetype != nullptr ? *queuetype : FAT_NORMAL);
    if (letter == '\0') return VORL__IVVALU;
    std::string line;
    build_line(&line, "G:%.*s:%d:%c:%d\n", static_cast<int>(chan.size()), chan.data(), maxwait, letter,
               threaddepth);
    ensure_init();
    trace("FAT_GetFirst", "entry");
    char reply[kReplySize];
    getfirst_begin();
    const int32_t st = getfirst_exchange(chan, line, reply, maxwait);
    getfirst_end();
    if (st != VORL__OK) return st;
    return judge_getfirst(reply, queuetype, hostname, hostlength, numberofmessages);
}

int32_t FAT_GetWithHost(const char *channel, int32_t channellength, const char *hostname, int32_t hostlength,
                        FAT_QueueType_t *queuetype, int32_t *subdir, char *filename, int32_t *filenamelength,
                        int32_t *recipients, char *owner, int32_t *ownerlength, int32_t *priority,
                        int32_t *bytecount, os_system_time *creation, os_system_time *last_try,
                        os_system_time *due_date, os_system_time *expiry) {
    name_view chan;
    if (take_channel(channel, channellength, "l", &chan) != VORL__OK) return VORL__IVVALU;
    const char letter = wait_letter(queuetype != nullptr ? *queuetype : FAT_NORMAL);
    if (letter == '\0') return VORL__IVVALU;
    const std::string h = send_host(hostname, hostlength);
    std::string line;
    build_line(&line, "F:%.*s:%s:%c\n", static_cast<int>(chan.size()), chan.data(), h.c_str(), letter);
    const entry_outputs out{queuetype, subdir,   filename,  filenamelength, recipients, owner, ownerlength,
                            priority,  bytecount, creation, last_try,       due_date,   expiry};
    return get_entry("FAT_GetWithHost", chan, line, "ZYX", true, out);
}

int32_t FAT_ReserveMessage(const char *channel, int32_t channellength, const char *file, int32_t filelength,
                           FAT_QueueType_t *queuetype, int32_t *subdir, int32_t *recipients, char *owner,
                           int32_t *ownerlength, int32_t *priority, int32_t *bytecount, os_system_time *creation,
                           os_system_time *last_try, os_system_time *due_date, os_system_time *expiry) {
    name_view chan, name;
    if (take_channel(channel, channellength, "l", &chan) != VORL__OK) return VORL__IVVALU;
    if (take_file(file, filelength, true, &name) != VORL__OK) return VORL__IVVALU;
    std::string line;
    build_line(&line, "O:%.*s\n", static_cast<int>(name.size()), name.data());
    const entry_outputs out{queuetype, subdir,    nullptr,  nullptr,  recipients, owner, ownerlength,
                            priority,  bytecount, creation, last_try, due_date,   expiry};
    return get_entry("FAT_ReserveMessage", chan, line, "ZY", false, out);
}
