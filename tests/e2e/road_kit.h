// road_kit.h - what the roads of a message share: the queue as the
// independent reader sees it, the files of an installation's tree, where
// wake-ups go, the add lines a job controller peer received, and the queue
// directory scan of a channel.
//
// queued_files(queue): every "*.??" file below the queue read by
// tools/msgfile_reader.py (through support/msgfile_check.h), each as a
// QueuedFile: its channel directory, name, envelope and recipients in file
// order; a file the reader rejects fails the calling test.
//
// queued_texts(queue): the text of every queued file as that reader reads
// it (header lines, an empty line, body lines), by its channel directory;
// two files under one channel fail the calling test.
//
// insert_after(inst, file, anchor, text): puts text right after the first
// occurrence of anchor in a table file of the installation (the test's own
// copy of site-a); a failure when the file does not hold anchor.
//
// stray_files(root, expected): the regular files below root that are not
// in expected (temporaries, held or partial copies, anything else).
//
// point_wake_ups_at(inst, decoder): sets VORL_JBC_SERVICE to the port of
// the wake-up decoder (support/wake_decoder.h) and drops the tailor
// options already loaded, so the first wake-up of the process reads it
// (the library keeps its wake-up socket for the life of the process).
//
// add_lines(peer): the A lines the job controller peer received, as
// fields (A, channel, subdirectory, name, host, recipients, owner,
// priority, size, expiry[, after]).
//
// scan_channel(channel): the paths of the files the directory scan (queue
// cache mode 1) hands out for a channel, in the order it hands them out.
//
// start_shared_copy(tailor_file): a rewrite rule calling a routine out of
// the shared library runs it in a second copy of the library in the
// process, with state of its own; this starts that copy's configuration
// from the installation's tailor file (VORL_SHARED_LIBRARY, opened with
// dlopen), as a process holding only that copy would.
//
// json_text, json_number: a field of a decoder line (keys sorted, no
// blanks); split_on, padded_to: a text cut at a separator, a text padded
// with blanks to a width.
#ifndef VORL_TESTS_E2E_ROAD_KIT_H
#define VORL_TESTS_E2E_ROAD_KIT_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "enqueue/submission_kit.h"
#include "support/jbc_peer.h"
#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "support/wake_decoder.h"
#include "vorl/config/master.h"
#include "vorl/os/search.h"
#include "vorl/os/tailor.h"
#include "vorl/queue_cache.h"
#include "vorl/util/options.h"

namespace vorl::test {

struct QueuedRecipient {
    std::string address;
    std::string original;  // "type;address" as the file records it
    long delivery_flags = 0;
    std::string envelope_from;
    long delivery_receipt = 0;  // the delivery-status word (NOTIFY) of the recipient
};

struct QueuedFile {
    std::string path, channel, name, kind;
    std::string return_address, source_channel, source_system, message_id, user, subject;
    long start_time = 0;  // the envelope's submission time, seconds since the epoch
    std::vector<QueuedRecipient> recipients;
};

// The reader's JSON as tab-separated lines: F for a file, R for each of
// its recipients after it.
inline constexpr char kQueuedSummary[] = R"PY(
import json, os, sys
files = json.load(open(sys.argv[1]))
for name in sorted(files):
    f = files[name]
    e = f["envelope"]
    header = f["text"]["header"]
    subject = dict((n.lower(), v) for n, v in header).get("subject", "")
    channel = os.path.relpath(name, sys.argv[2]).split("/")[0]
    print("\t".join(["F", name, channel, os.path.basename(name), f["kind"], e.get("return_address", ""),
                     e.get("source_channel", ""), e.get("source_system", ""), e.get("message_id", ""),
                     e.get("user", ""), subject, str(e.get("start_time", 0))]))
    for r in f["recipients"]:
        print("\t".join(["R", r["address"], r.get("original", ""), str(r["delivery_flags"]),
                         r.get("envelope_from", ""), str(r["delivery_receipt"])]))
)PY";

inline std::vector<std::string> split_on(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep)) out.push_back(item);
    if (!s.empty() && s.back() == sep) out.push_back("");
    return out;
}

inline std::vector<QueuedFile> queued_files(const std::string &queue) {
    const std::vector<std::string> names = msgfile_names(queue);
    if (names.empty()) return {};
    std::string json;
    EXPECT_TRUE(msgfile_read(names, &json));
    TempDir scratch;
    const std::string script = scratch.write("summary.py", kQueuedSummary), data = scratch.write("files.json", json);
    int status = -1;
    const std::string out =
        run_command("python3 " + shell_quote(script) + " " + shell_quote(data) + " " + shell_quote(queue) + " 2>&1",
                    &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<QueuedFile> files;
    for (const std::string &line : split_on(out, '\n')) {
        const std::vector<std::string> f = split_on(line, '\t');
        if (f.size() == 12 && f[0] == "F") {
            files.push_back(
                {f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], std::atol(f[11].c_str()), {}});
        } else if (f.size() == 6 && f[0] == "R" && !files.empty()) {
            files.back().recipients.push_back({f[1], f[2], std::atol(f[3].c_str()), f[4], std::atol(f[5].c_str())});
        } else if (!line.empty()) {
            ADD_FAILURE() << "summary line: " << line;
        }
    }
    return files;
}

inline constexpr char kQueuedTexts[] = R"PY(
import json, os, sys
data = json.load(open(sys.argv[1]))
for i, name in enumerate(sorted(data)):
    t = data[name]["text"]
    path = os.path.join(sys.argv[2], "text%d" % i)
    with open(path, "wb") as f:
        f.write(("\n".join(t["header_lines"] + [""] + t["body_lines"]) + "\n").encode("latin-1"))
    print(os.path.relpath(name, sys.argv[3]).split(os.sep)[0] + "\t" + path)
)PY";

inline std::map<std::string, std::string> queued_texts(const std::string &queue) {
    std::string json;
    EXPECT_TRUE(msgfile_check_tree(queue, &json));
    TempDir scratch;
    const std::string script = scratch.write("texts.py", kQueuedTexts), data = scratch.write("data.json", json);
    int status = -1;
    const std::string out = run_command("python3 " + shell_quote(script) + " " + shell_quote(data) + " " +
                                            shell_quote(scratch.path()) + " " + shell_quote(queue) + " 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
    std::map<std::string, std::string> texts;
    for (const std::string &row : split_on(out, '\n')) {
        const size_t tab = row.find('\t');
        if (tab == std::string::npos) continue;
        EXPECT_TRUE(texts.emplace(row.substr(0, tab), read_file(row.substr(tab + 1))).second) << row;
    }
    return texts;
}

inline ::testing::AssertionResult insert_after(const Installation &inst, const std::string &file,
                                               const std::string &anchor, const std::string &text) {
    std::string body = read_file(inst.table() + "/" + file);
    const size_t at = body.find(anchor);
    if (at == std::string::npos) return ::testing::AssertionFailure() << file << " does not hold " << anchor;
    body.insert(at + anchor.size(), text);
    inst.write_table(file, body);
    return ::testing::AssertionSuccess();
}

inline std::vector<std::string> stray_files(const std::string &root, const std::vector<std::string> &expected) {
    const std::set<std::string> known(expected.begin(), expected.end());
    std::vector<std::string> stray;
    for (const std::string &f : files_below(root))
        if (!known.count(f)) stray.push_back(f);
    return stray;
}

inline void point_wake_ups_at(Installation &inst, const WakeDecoder &decoder) {
    inst.set_tailor("VORL_JBC_SERVICE", decoder.service());
    dispose_options(&os_tailor_options);
    os_tailor_options = nullptr;
}

inline ::testing::AssertionResult start_shared_copy(const std::string &tailor_file) {
    void *lib = dlopen(VORL_SHARED_LIBRARY, RTLD_NOW);
    if (lib == nullptr) return ::testing::AssertionFailure() << dlerror();
    auto read = reinterpret_cast<boolean (*)(FILE *, option **, int32_t)>(dlsym(lib, "read_options"));
    auto hash = reinterpret_cast<void (*)(option *)>(dlsym(lib, "hash_options"));
    auto init = reinterpret_cast<rp_replyval (*)()>(dlsym(lib, "mm_init"));
    auto tailor = static_cast<option **>(dlsym(lib, "os_tailor_options"));
    if (read == nullptr || hash == nullptr || init == nullptr || tailor == nullptr)
        return ::testing::AssertionFailure() << "the shared library lacks an entry point";
    FILE *f = fopen(tailor_file.c_str(), "re");
    if (f == nullptr) return ::testing::AssertionFailure() << "cannot read " << tailor_file;
    const boolean ok = read(f, tailor, 0);
    fclose(f);
    if (!ok) return ::testing::AssertionFailure() << "the tailor file does not read";
    hash(*tailor);
    if (init() != RP_OK) return ::testing::AssertionFailure() << "the shared copy's start-up failed";
    return ::testing::AssertionSuccess();
}

inline std::string json_text(const std::string &json, const std::string &key) {
    const std::regex re("\"" + key + "\":\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(json, m, re) ? m[1].str() : std::string("(absent)");
}
inline long json_number(const std::string &json, const std::string &key) {
    const std::regex re("\"" + key + "\":(-?[0-9]+)");
    std::smatch m;
    return std::regex_search(json, m, re) ? std::stol(m[1].str()) : -999999;
}

inline std::vector<std::vector<std::string>> add_lines(const JbcPeer &peer) {
    std::vector<std::vector<std::string>> out;
    for (const std::string &line : peer.received())
        if (line.rfind("A:", 0) == 0) out.push_back(split_on(line, ':'));
    return out;
}

inline std::string padded_to(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

inline std::vector<std::string> scan_channel(const std::string &channel) {
    os_queue_cache_context *ctx = nullptr;
    const std::string chan = padded_to(channel, 32), user = padded_to("", 36);
    os_qu_init_outbound(&ctx, chan.c_str(), user.c_str(), TRUE, FALSE, FALSE, 100000, nullptr, nullptr);
    std::vector<std::string> out;
    while (ctx != nullptr) {
        vstring filename{}, username{}, system{};
        char creation[23], expiry[23], deferred[23], last_try[23];
        int32_t recipients = -1, priority = -1;
        message_information info{};
        if (os_qu_get_outbound(&ctx, &filename, &username, &system, creation, expiry, deferred, last_try, &recipients,
                               &priority, nullptr, &info) != 9)
            break;
        out.push_back(str(filename));
    }
    os_qu_free_outbound(&ctx);
    os_qu_close_dir();
    return out;
}

}  // namespace vorl::test

#endif
