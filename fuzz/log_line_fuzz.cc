// log_line_fuzz.cc - message-log lines written from arbitrary field texts
// and settings.
//
// The input chooses the settings (format 1 to 3, each optional field, the
// node and process fields, the source-system, transport and application
// bits of the connection set, a local host name) and fills up to four
// entries of one operation (channels from a fixed set, an action letter,
// envelope From, envelope To, original recipient, a diagnostic or none,
// notification flags) and the operation's texts (message id, file name,
// user name, source system, transport and application information), all
// of any bytes.  The entries go through log_queue_entry and one
// log_make_entries into the log file of a scratch directory, which is read
// back; then:
//   - the call wrote exactly one line per entry, each ending in its only LF;
//   - no line holds a byte below 0x20 or 0x7F but that LF;
//   - the line has its prefix, two channels, action and size, and then
//     each field that is due, in order, one blank apart, the text fields
//     of format 3 as "N:" and exactly N bytes; nothing follows the last.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_installation.h"
#include "fuzz_pieces.h"
#include "vorl/queue/log.h"
#include "vorl/util/strings.h"

namespace {

using Input = vorl::fuzz::ByteReader;

void set(vstring *v, const std::string &s) { initstring(v, s.data(), static_cast<int32_t>(s.size())); }

// Channel names without inner blanks, short, exactly 12 and longer than 12.
const char *const kChannels[] = {"l", "tcp_l", "tcp_local", "tcp_intranet", "tcp_submit_authenticated"};
const char kActions[] = "EDRJQZeqdX";

struct Setup {
    std::string log_path;
    Setup() {
        const std::string dir = vorl::fuzz::make_table_dir("/tmp/vorl-logline-XXXXXX", "VORL_PRIMARY_LOG=%Dmail.log\n");
        log_path = dir + "mail.log";
        setenv("VORL_PRIMARY_LOG", log_path.c_str(), 1);
        int32_t status = 0;
        (void)log_init(FALSE, 0, &status);  // the module's mutexes; no counter sections here
    }
};

struct Settings {
    int32_t format;
    bool node, process, filename, notary, message_id, username, sensitivity;
    int32_t connection;
};

struct Expected {
    bool diag;  // the entry has a diagnostic field
};

[[noreturn]] void fail(const char *what, const std::string &line) {
    fprintf(stderr, "log_line: %s in line of %zu bytes: ", what, line.size());
    for (unsigned char c : line) fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
    fprintf(stderr, "\n");
    abort();
}

// A parser of one line from its settings: every field in order, one blank
// apart.  at moves past what it reads; false when the text is not there.
struct Reader {
    const std::string &line;
    size_t at = 0;
    bool blank() { return at < line.size() && line[at++] == ' '; }
    // A field without blanks (time stamp parts, node, process, decimal
    // numbers, the action), possibly empty, followed by its blank.
    bool word() {
        while (at < line.size() && line[at] != ' ' && line[at] != '\n') ++at;
        return blank();
    }
    bool number() {
        if (at < line.size() && line[at] == '-') ++at;
        const size_t from = at;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
        return at > from;
    }
    // A channel: its name, then blanks up to at least 12 characters, then
    // the separating blank.
    bool channel() {
        const size_t from = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\n') ++at;
        while (at < line.size() && line[at] == ' ' && at - from < 12) ++at;
        return at - from >= 12 && blank();
    }
    // A text field; in format 3 "N:" and N bytes, else bytes up to the next
    // blank (texts may hold blanks, so only format 3 is read exactly: the
    // other formats are read to the end by the caller).
    bool counted() {
        const size_t from = at;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
        if (at == from || at - from > 6 || at >= line.size() || line[at] != ':') return false;
        const size_t count = std::stoul(line.substr(from, at - from));
        ++at;
        if (line.size() - at < count + 1) return false;
        at += count;
        return true;
    }
    // After a field: a blank when another follows, else the LF that ends
    // the line.
    bool next(bool more) { return more ? blank() : (at + 1 == line.size() && line[at] == '\n'); }
};

void check_counted_line(const std::string &line, const Settings &s, const Expected &e, bool transport,
                        bool application) {
    Reader r{line};
    if (!r.word() || !r.word()) fail("no time stamp", line);
    if (s.node && !r.word()) fail("no node field", line);
    if (s.process && !r.word()) fail("no process field", line);
    if (!r.channel() || !r.channel()) fail("channels not padded to 12", line);
    if (!r.word()) fail("no action", line);
    // What follows the size, in order: true for a counted text field,
    // false for a decimal one.
    std::vector<bool> fields = {true, true, true};
    if (s.notary) fields.push_back(false);
    if (s.filename) fields.push_back(true);
    if (s.message_id) fields.push_back(true);
    if (s.username) fields.push_back(true);
    if (s.connection & 1) fields.push_back(true);
    if (s.sensitivity) fields.push_back(false);
    if (e.diag) fields.push_back(true);
    if (transport) fields.push_back(true);
    if (application) fields.push_back(true);
    if (!r.number() || !r.blank()) fail("no size", line);
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] ? !r.counted() : !r.number()) fail("a counted field's length does not match", line);
        if (!r.next(i + 1 < fields.size())) fail("fields not one blank apart to the LF", line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup setup;
    Input in{data, size};
    const uint8_t flags = in.byte(), more = in.byte();
    Settings s{};
    s.format = 1 + (flags & 3) % 3;
    s.node = flags & 4;
    s.process = flags & 8;
    s.filename = flags & 16;
    s.notary = flags & 32;
    s.message_id = flags & 64;
    s.username = flags & 128;
    s.sensitivity = more & 1;
    s.connection = ((more & 2) ? 1 : 0) | ((more & 4) ? 32 : 0) | ((more & 8) ? 64 : 0);
    const int32_t sizes[5] = {2, 10, 50, 100, 500};
    const int32_t delays[5] = {60, 600, 6000, 60000, 600000};
    log_format_control(s.format, 1000, 2000, FALSE, s.node, s.process, s.filename, s.notary, s.message_id,
                       s.username, s.connection, s.sensitivity, sizes, delays, FALSE, 0, 0, 5);
    vstring host;
    set(&host, (more & 16) ? in.text(64) : std::string());
    log_local_control(&host);

    const int count = 1 + in.byte() % 4;
    log_entry_type *entries = nullptr;
    vstringl *strings = nullptr;
    std::vector<Expected> expected;
    for (int i = 0; i < count; ++i) {
        ch_chancode c1, c2;
        const char *n1 = kChannels[in.byte() % 5], *n2 = kChannels[in.byte() % 5];
        memset(c1, ' ', sizeof c1);
        memset(c2, ' ', sizeof c2);
        memcpy(c1, n1, strlen(n1));
        memcpy(c2, n2, strlen(n2));
        const char action = kActions[in.byte() % 10];
        vstring from, to, original;
        set(&from, in.text(252));
        set(&to, in.text(252));
        set(&original, in.text(252));
        const uint8_t how = in.byte();
        log_entry_type *e = log_queue_entry(c1, c2, action, &from, &to, &original, (how & 1) == 0 ? TRUE : FALSE,
                                            &entries, &strings);
        if (e == nullptr) continue;
        e->delivery_receipts = static_cast<int8_t>(in.byte());
        const bool diag = (how & 2) == 0;
        vstring d;
        set(&d, diag ? in.text(252) : std::string());
        if (diag)
            copysegstring(&e->diag, &strings, &d);
        else
            e->diag.length = -1;
        if (e->save) expected.push_back({diag});
    }
    vstring message_id, filename, username, source_system, time_stamp;
    set(&message_id, in.text(252));
    set(&filename, in.text(252));
    set(&username, in.text(252));
    set(&source_system, in.text(252));
    log_misc misc{};
    set(&misc.transportinfo, in.text(252));
    set(&misc.applicationinfo, in.text(252));
    const bool transport = (s.connection & 32) != 0, application = (s.connection & 64) != 0;
    if (in.byte() & 1) misc.transportinfo.length = -1;
    if (in.byte() & 1) misc.applicationinfo.length = -1;
    misc.sasl_used = in.byte() & 1;
    misc.tls_used = in.byte() & 1;

    (void)truncate(setup.log_path.c_str(), 0);
    const boolean ok = log_make_entries(&entries, &strings, nullptr, static_cast<int32_t>(in.byte()), 7,
                                        &time_stamp, &message_id, &filename, &username, &source_system, &misc, TRUE);
    if (entries != nullptr || strings != nullptr) {
        fprintf(stderr, "log_line: the entries or their strings were kept\n");
        abort();
    }
    if (!ok) return 0;  // nothing more to check when the file could not be written

    std::ifstream f(setup.log_path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    for (size_t at = 0; at < written.size();) {
        const size_t lf = written.find('\n', at);
        if (lf == std::string::npos) fail("a line without its LF", written.substr(at));
        lines.push_back(written.substr(at, lf + 1 - at));
        at = lf + 1;
    }
    if (lines.size() != expected.size()) {
        fprintf(stderr, "log_line: %zu lines for %zu saved entries\n", lines.size(), expected.size());
        abort();
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        for (size_t k = 0; k + 1 < line.size(); ++k) {
            const unsigned char c = static_cast<unsigned char>(line[k]);
            if (c < 0x20 || c == 0x7F) fail("a control byte inside the line", line);
        }
        if (s.format == 3)
            check_counted_line(line, s, expected[i], transport && misc.transportinfo.length >= 0,
                               application && misc.applicationinfo.length >= 0);
    }
    return 0;
}
