// log_kit.h - the message log cases' shared pieces.
//
// One installation per process (its tailor names the message log, the
// privileged opener's image, the table with log_header.opt and the key
// files of the two counter sections); every case
// points VORL_PRIMARY_LOG at a file of its own through the environment.
// Settings apply the module's options and give the line grammar
// (tests/peers/log_line_grammar.py) the matching arguments; Ops collects
// an operation's entries; grammar() reads a log file back, one record per
// line, and fails the case when a line does not fit the grammar.
#ifndef VORL_TESTS_QUEUE_LOG_KIT_H
#define VORL_TESTS_QUEUE_LOG_KIT_H

#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "header/header_dump.h"
#include "os/fixed_paths.h"
#include "queue/log_internal.h"
#include "support/log_grammar.h"
#include "support/testkit.h"
#include "vorl/queue/log_parse.h"
#include "vorl/util/strings.h"

namespace logkit {

using Record = std::map<std::string, std::string>;

inline const vorl::test::Installation &installation() {
    static const vorl::test::Installation *inst = [] {
        auto *made = new vorl::test::Installation;
        made->set_tailor("VORL_PRIMARY_LOG", made->log() + "/mail.log");
        made->set_tailor("VORL_PRIV_DISP", made->root() + "/priv_opener.so");
        made->write_table("log_header.opt", "Comments: MAXIMUM=0\n");
        made->set_tailor("VORL_LOG_INFO_KEY", made->locks() + "/log_info");
        made->set_tailor("VORL_ASSOC_INFO_KEY", made->locks() + "/assoc_info");
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, made->tailor_file().c_str());
        return made;
    }();
    return *inst;
}

struct Settings {
    int format = 1;
    bool node = false, process = false, filename = false, notary = false, message_id = false,
         username = false, sensitivity = false, sndopr = false;
    int connection = 0;
    int messages_syslog = 0;
    int sndopr_priority = 5;

    void apply() const {
        const int32_t sizes[5] = {2, 10, 50, 100, 500};
        const int32_t delays[5] = {60, 600, 6000, 60000, 600000};
        log_format_control(format, 1000, 2000, sndopr, node, process, filename, notary, message_id, username,
                           connection, sensitivity, sizes, delays, FALSE, messages_syslog, 0, sndopr_priority);
    }
    std::string grammar_args() const {
        std::string a = "--format " + std::to_string(format < 1 ? 1 : (format > 3 ? 3 : format));
        const std::pair<bool, const char *> flags[] = {
            {node, "--node"}, {process, "--process"}, {notary, "--notary"}, {filename, "--filename"},
            {message_id, "--message-id"}, {username, "--username"}, {(connection & 1) != 0, "--source-system"},
            {sensitivity, "--sensitivity"}, {(connection & 32) != 0, "--transport"},
            {(connection & 64) != 0, "--application"}};
        for (auto &[on, flag] : flags)
            if (on) a += std::string(" ") + flag;
        return a;
    }
};

// An operation's pending entries and their string chain.
struct Ops {
    log_entry_type *entries = nullptr;
    vstringl *strings = nullptr;
    ~Ops() { log_dispose_entries(&entries, &strings); }

    log_entry_type *add(const std::string &ch1, const std::string &ch2, char action, const std::string &from,
                        const std::string &to, const std::string &orig, bool save = true) {
        char c1[33] = {}, c2[33] = {};
        ch1.copy(c1, 32);
        ch2.copy(c2, 32);
        vstring a1 = vorl::test::vs(from), a2 = vorl::test::vs(to), a3 = vorl::test::vs(orig);
        return log_queue_entry(c1, c2, action, &a1, &a2, &a3, save, &entries, &strings);
    }
    // Sets the entry's diagnostic.
    void diag(log_entry_type *e, const std::string &text) {
        vstring d = vorl::test::vs(text);
        copysegstring(&e->diag, &strings, &d);
    }
};

// The optional texts of one call.
struct Call {
    int32_t size = 2;
    int32_t sensitivity = 0;
    std::string message_id = "<m1@x.example>", filename = "/q/tcp_local/ZZ01.00", username = "alice",
                source_system = "mx.x.example";
    log_misc misc{};
    he_line_buffer **header = nullptr;
    bool save = true;
    vstring time_stamp{};

    boolean make(Ops &ops) {
        vstring m = vorl::test::vs(message_id), f = vorl::test::vs(filename), u = vorl::test::vs(username),
                s = vorl::test::vs(source_system);
        return log_make_entries(&ops.entries, &ops.strings, header, size, sensitivity, &time_stamp, &m, &f, &u, &s,
                                &misc, save);
    }
};

// Reads the file with the line grammar: one record per line.
inline std::vector<Record> grammar(const std::string &path, const Settings &s) {
    int status = -1;
    const std::string out = vorl::test::run_command(
        "/usr/bin/python3 " VORL_SOURCE_DIR "/tests/peers/log_line_grammar.py " + s.grammar_args() + " '" + path +
            "' 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    // The library's own reader takes every line's prefix back under the
    // settings it was written with.
    std::ifstream file(path, std::ios::binary);
    for (std::string line; std::getline(file, line);) {
        log_parse_data data{};
        vstring reason{};
        EXPECT_EQ(log_parse_entry(line.data(), static_cast<int32_t>(line.size()), &data, &reason), 1)
            << std::string(reason.body, static_cast<size_t>(reason.length > 0 ? reason.length : 0)) << ": " << line;
    }
    if (status != 0) return {};
    return vorl::test::grammar_records(out);
}

// The case's own log file, named through the environment.
struct LogFileCase : ::testing::Test {
    vorl::test::TempDir dir;
    std::string path = dir.file("mail.log");
    void SetUp() override {
        installation();
        setenv("VORL_PRIMARY_LOG", path.c_str(), 1);
        Settings{}.apply();
        log_debug_control(FALSE);
        log_local_control(nullptr);
    }
    void TearDown() override {
        log_close_log();
        unsetenv("VORL_PRIMARY_LOG");
        Settings{}.apply();
    }
    std::string text() const { return vorl::test::read_file(path); }
};

// A header of one or more lines, read from text ("Label: value\n"...).
inline void push_header(he_line_buffer **h, const std::string &text) { push_pieces(h, text); }

}  // namespace logkit

#endif
