// fat_commands.cc - the job controller's one-line commands: A (a file
// announced), D (deleted), o (reservation given back), E (host released),
// R (file renamed after an attempt), r (host's files due again), Q and q
// (channel held and released), S and s (master and slave submitted), a
// (host made active) and J (channel job submitted).
//
// Each routine checks its names (a channel or file name over 32
// characters, or holding ":" or a control character: VORL__IVVALU, nothing
// sent), builds its line, makes the exchange on the main connection and
// judges the reply's first character: its own letter VORL__OK, "Z"
// VORL__NOCHANNEL ("Y" VORL__DOK as well for E), anything else
// VORL__RPLY.  A, E and a also write "Channel NAME is not defined" to
// standard error on "Z".

#include "fat/fat_internal.h"
#include "vorl/status.h"

using namespace vorl::fat;

namespace {

// The exchange of a built line and the judging of its reply.
int32_t run(const char *routine, bool get, name_view chan, const std::string &line, char own,
            const char *handled, bool report_z) {
    char reply[kReplySize];
    const int32_t st = command(routine, get, chan, line, reply);
    if (st != VORL__OK) return st;
    const int32_t judged = judge(reply, own, handled);
    if (judged == VORL__NOCHANNEL && report_z) report_undefined_channel(chan);
    if (judged != VORL__OK) trace(routine, "reply %s", reply);
    return judged;
}

int32_t channel_only(const char *routine, char letter, const char *channel, int32_t channellength) {
    name_view chan;
    if (take_channel(channel, channellength, "", &chan) != VORL__OK) return VORL__IVVALU;
    std::string line;
    build_line(&line, "%c:%.*s\n", letter, static_cast<int>(chan.size()), chan.data());
    return run(routine, false, chan, line, letter, "Z", false);
}

// The text after "+" in A's longer form: control characters replaced, cut
// so that the line stays within its limit.
std::string after_text(const char *afterstr, size_t room) {
    std::string text(afterstr);
    if (text.size() > room) text.resize(room);
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    return text;
}

}  // namespace

int32_t FAT_Add(const char *channel, int32_t channellength, const char *host, int32_t hostlength, int32_t subdir,
                const char *filename, int32_t filenamelength, int32_t recipients, const char *owner,
                int32_t ownerlength, int32_t priority, int32_t bytecount, os_system_time aftertime,
                os_system_time expiry, const char *afterstr) {
    name_view chan, file;
    if (take_channel(channel, channellength, "", &chan) != VORL__OK) return VORL__IVVALU;
    if (take_file(filename, filenamelength, true, &file) != VORL__OK) return VORL__IVVALU;
    const std::string h = send_host(host, hostlength);
    const std::string o = send_owner(owner, ownerlength);
    std::string line;
    build_line(&line, "A:%.*s:%d:%.*s:%s:%d:%s:%d:%d:%u", static_cast<int>(chan.size()), chan.data(), subdir,
               static_cast<int>(file.size()), file.data(), h.c_str(), recipients, o.c_str(), priority, bytecount,
               expiry);
    if (aftertime != 0) {
        line += ":" + std::to_string(aftertime);
    } else if (afterstr != nullptr) {
        line += ":+";
        line += after_text(afterstr, static_cast<size_t>(kLineMax) - 1 - line.size());
    }
    line += "\n";
    return run("FAT_Add", false, chan, line, 'A', "Z", true);
}

int32_t FAT_Delete(const char *channel, int32_t channellength, int32_t subdir, const char *filename,
                   int32_t filenamelen) {
    name_view chan, file;
    if (take_channel(channel, channellength, "", &chan) != VORL__OK) return VORL__IVVALU;
    if (take_file(filename, filenamelen, false, &file) != VORL__OK) return VORL__IVVALU;
    std::string line;
    build_line(&line, "D:%.*s:%d:%.*s\n", static_cast<int>(chan.size()), chan.data(), subdir,
               static_cast<int>(file.size()), file.data());
    return run("FAT_Delete", false, chan, line, 'D', "Z", false);
}

int32_t FAT_UnReserveMessage(const char *channel, int32_t channellength, const char *file, int32_t filelength) {
    name_view chan, name;
    if (take_channel(channel, channellength, "", &chan) != VORL__OK) return VORL__IVVALU;
    if (take_file(file, filelength, false, &name) != VORL__OK) return VORL__IVVALU;
    std::string line;
    build_line(&line, "o:%.*s\n", static_cast<int>(name.size()), name.data());
    return run("FAT_UnReserveMessage", false, chan, line, 'o', "Z", false);
}

int32_t FAT_ReleaseHost(const char *channel, int32_t channellength, const char *hostname, int32_t hostlength) {
    name_view chan;
    if (take_channel(channel, channellength, " ", &chan) != VORL__OK) return VORL__IVVALU;
    const std::string h = send_host(hostname, hostlength);
    std::string line;
    build_line(&line, "E:%.*s:%s\n", static_cast<int>(chan.size()), chan.data(), h.c_str());
    return run("FAT_ReleaseHost", true, chan, line, 'E', "ZY", true);
}

int32_t FAT_Reschedule(const char *channel, int32_t channellength, const char *oldfilename,
                       int32_t oldfilenamelength, const char *newfilename, int32_t newfilenamelength,
                       int32_t recipient_count, int32_t priority, os_system_time due_date, os_system_time expiry) {
    name_view chan, oldname, newname;
    if (take_channel(channel, channellength, "", &chan) != VORL__OK) return VORL__IVVALU;
    if (take_file(oldfilename, oldfilenamelength, true, &oldname) != VORL__OK) return VORL__IVVALU;
    if (take_file(newfilename, newfilenamelength, true, &newname) != VORL__OK) return VORL__IVVALU;
    std::string line;
    build_line(&line, "R:%.*s:%.*s:%.*s:%d:%d:%u:%u\n", static_cast<int>(chan.size()), chan.data(),
               static_cast<int>(oldname.size()), oldname.data(), static_cast<int>(newname.size()), newname.data(),
               recipient_count, priority, due_date, expiry);
    return run("FAT_Reschedule", false, chan, line, 'R', "Z", false);
}

int32_t FAT_RescheduleHost(const char *channel, int32_t channellength, const char *host, int32_t hostlength,
                           os_system_time due_date) {
    name_view chan;
    if (take_channel(channel, channellength, "", &chan) != VORL__OK) return VORL__IVVALU;
    const std::string h = send_host(host, hostlength);
    std::string line;
    build_line(&line, "r:%.*s:%s:%u\n", static_cast<int>(chan.size()), chan.data(), h.c_str(), due_date);
    return run("FAT_RescheduleHost", false, chan, line, 'r', "Z", false);
}

int32_t FAT_Hold(const char *channel, int32_t channellength) {
    return channel_only("FAT_Hold", 'Q', channel, channellength);
}

int32_t FAT_Release(const char *channel, int32_t channellength) {
    return channel_only("FAT_Release", 'q', channel, channellength);
}

int32_t FAT_SubmitMaster(const char *channel, int32_t channellength) {
    return channel_only("FAT_SubmitMaster", 'S', channel, channellength);
}

int32_t FAT_SubmitSlave(const char *channel, int32_t channellength) {
    return channel_only("FAT_SubmitSlave", 's', channel, channellength);
}

int32_t FAT_ActivateHost(const char *channel, int32_t channellength, const char *hostname, int32_t hostlength) {
    name_view chan;
    if (take_channel(channel, channellength, "", &chan) != VORL__OK) return VORL__IVVALU;
    const std::string h = send_host(hostname, hostlength);
    std::string line;
    build_line(&line, "a:%.*s:%s\n", static_cast<int>(chan.size()), chan.data(), h.c_str());
    return run("FAT_ActivateHost", false, chan, line, 'a', "Z", true);
}

int32_t FAT_SubmitChannel(const char *channel, int32_t channellength, const char *hostname, int32_t hostlength,
                          int32_t dopoll) {
    name_view chan;
    if (take_channel(channel, channellength, "", &chan) != VORL__OK) return VORL__IVVALU;
    const bool has_host = hostname != nullptr && (hostlength != 0 || hostname[0] != '\0');
    const int32_t st = FAT_ActivateHost(chan.data(), static_cast<int32_t>(chan.size()), has_host ? hostname : nullptr,
                                        has_host ? hostlength : 0);
    if (st != VORL__OK) return st;
    std::string line;
    build_line(&line, "J:%.*s:%d\n", static_cast<int>(chan.size()), chan.data(), dopoll);
    return run("FAT_SubmitChannel", false, chan, line, 'J', "Z", false);
}
