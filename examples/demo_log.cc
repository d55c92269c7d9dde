// demo_log.cc - message-log lines for one operation: a message from
// tcp_local enqueued to two recipients on tcp_relay, its entries queued
// with log_queue_entry and written by one log_make_entries, once in the
// original format and once in the counted format, into the log file that
// the tailor entry VORL_PRIMARY_LOG (added here) names; the lines are
// printed, and the prefix of one is read back with log_parse_entry.  The
// configuration's log settings are put back at the end.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vorl/build_config.h"
#include "vorl/os/tailor.h"
#include "vorl/queue/log.h"
#include "vorl/queue/log_parse.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length)); }

void set_format(int32_t format) {
    const log_settings_record &s = log_settings;
    log_format_control(format, s.log_deq, s.log_alq, s.log_sndopr, TRUE, TRUE, format == 3, FALSE, format == 3,
                       format == 3, 0, FALSE, s.log_sizes, s.log_delays, s.log_connections_separately, 0,
                       s.log_connections_syslog, s.log_sndopr_priority);
}

void pad(ch_chancode out, const char *name) {
    std::memset(out, ' ', sizeof(ch_chancode));
    std::memcpy(out, name, std::strlen(name));
}

// The operation's two entries written in the given format; the prefix the
// call used, or "" when the call failed.
bool write_operation(int32_t format, std::string *prefix) {
    set_format(format);
    ch_chancode source, dest;
    pad(source, "tcp_local");
    pad(dest, "tcp_relay");
    vstring from, to_bob, to_carol, original_bob, original_carol, diag;
    initstrings(&from, "alice@site-a.example");
    initstrings(&to_bob, "bob@relay.site-a.example");
    initstrings(&to_carol, "carol@relay.site-a.example");
    initstrings(&original_bob, "RFC822;Bob@Site-A.Example");  // its type is logged in lower case
    initstrings(&original_carol, "carol@site-a.example");     // no type: "rfc822;" goes in front
    log_entry_type *entries = nullptr;
    vstringl *strings = nullptr;
    log_queue_entry(source, dest, 'E', &from, &to_bob, &original_bob, TRUE, &entries, &strings);
    log_entry_type *carol = log_queue_entry(source, dest, 'e', &from, &to_carol, &original_carol, TRUE, &entries,
                                            &strings);
    initstrings(&diag, "relayed by policy");
    if (carol != nullptr) copysegstring(&carol->diag, &strings, &diag);
    vstring message_id, filename, username, source_system, time_stamp;
    initstrings(&message_id, "<demo.1@site-a.example>");
    initstrings(&filename, "ZZ01DEMO00.00");
    initstrings(&username, "alice");
    initstrings(&source_system, "client.example.org");
    log_misc misc{};
    initstrings(&misc.transportinfo, "");
    initstrings(&misc.applicationinfo, "");
    misc.tls_used = TRUE;
    const bool ok = log_make_entries(&entries, &strings, nullptr, 2, 0, &time_stamp, &message_id, &filename,
                                     &username, &source_system, &misc, TRUE);
    *prefix = text_of(time_stamp);
    return ok;
}

void print_lines(const char *what, const std::string &text, std::vector<std::string> *lines) {
    std::printf("  %s\n", what);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::printf("    %s\n", l.c_str());
        lines->push_back(l);
    }
}

void parse_back(const std::string &line) {
    log_parse_data parsed{};
    vstring reason;
    initstrings(&reason, "");
    const int32_t got = log_parse_entry(line.data(), static_cast<int32_t>(line.size()), &parsed, &reason);
    if (got != 1) {
        std::printf("  %-34s no: %.*s\n", "first line parsed back:", reason.length, reason.body);
        return;
    }
    const time_vector &t = parsed.timestamp;
    std::printf("  %-34s %04u-%02u-%02u %02u:%02u:%02u.%02u\n", "parsed time stamp:", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.hundredths);
    auto slice = [&line](const log_parse_desc &d) {
        return d.offset < 0 ? std::string("(none)") : "\"" + line.substr(static_cast<size_t>(d.offset),
                                                                        static_cast<size_t>(d.length)) + "\"";
    };
    std::printf("  %-34s %s at %d\n", "parsed node:", slice(parsed.node).c_str(), parsed.node.offset);
    std::printf("  %-34s %s at %d\n", "parsed process:", slice(parsed.pid).c_str(), parsed.pid.offset);
}

}  // namespace

// The bytes of a file from offset on, and its size (0 when missing).
std::string demo_file_from(const std::string &path, std::streamoff offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::streamoff demo_file_size(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<std::streamoff>(st.st_size) : 0;
}

// The lines an operation wrote to the log, from offset on.
void demo_print_log_from(const std::string &path, std::streamoff offset) {
    std::printf("  message log lines written to %s:\n", path.c_str());
    std::istringstream in(demo_file_from(path, offset));
    for (std::string l; std::getline(in, l);) std::printf("    %s\n", l.c_str());
}

// The message log's path: the tailor entry when an earlier section made
// it, else the installation's log directory, added to the tailor file
// (which is read again).
std::string demo_log_file() {
    vstring value{};
    if (os_get_tailors("VORL_PRIMARY_LOG", &value) && value.length > 0) return text_of(value);
    const std::string folder = std::string(VORL_ROOT_PREFIX) + "/log";
    mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/mail.log";
    {
        std::ofstream tailor(VORL_TAILOR_FILE, std::ios::app);
        tailor << "VORL_PRIMARY_LOG=" << path << "\n";
    }
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
    return path;
}

void demo_log() {
    std::printf("Message log\n");
    const log_settings_record saved = log_settings;
    const std::string path = demo_log_file();
    std::printf("  %-34s %s\n", "log file:", path.c_str());
    std::vector<std::string> lines;
    std::string prefix;
    const std::streamoff before = demo_file_size(path);
    const bool original = write_operation(1, &prefix);
    const std::streamoff middle = demo_file_size(path);
    std::printf("  %-34s \"%s\" (%s)\n", "format 1 prefix:", prefix.c_str(), original ? "written" : "not written");
    print_lines("format 1, original:", demo_file_from(path, before).substr(0, static_cast<size_t>(middle - before)), &lines);
    const bool counted = write_operation(3, &prefix);
    std::printf("  %-34s \"%s\" (%s)\n", "format 3 prefix:", prefix.c_str(), counted ? "written" : "not written");
    print_lines("format 3, counted:", demo_file_from(path, middle), &lines);
    if (!lines.empty()) parse_back(lines.front());
    log_format_control(saved.log_format, saved.log_deq, saved.log_alq, saved.log_sndopr, saved.log_node,
                       saved.log_process, saved.log_filename, saved.log_notary, saved.log_message_id,
                       saved.log_username, saved.log_connection, saved.log_sensitivity, saved.log_sizes,
                       saved.log_delays, saved.log_connections_separately, saved.log_messages_syslog,
                       saved.log_connections_syslog, saved.log_sndopr_priority);
    log_local_control(&saved.log_local_host);
}
