// demo_dequeue.cc - the channel program of channel l at work on the
// message the submission section queued for it: the dequeue module is
// started (qu_init) with a context for l (quc_deinit), quc_rfile takes the
// file from l's queue, and the demo prints its return address, its
// recipients with their original addresses (quc_radr) and the first lines
// of its text (quc_rtxt).  The delivery fails once: quc_rkill with flags
// 3 logs the recipients as requeued, appends a delivery attempt record and
// counts the attempt in the name (ZZ becomes ZY); the demo prints the new
// name and reads the record back (quc_rinit on the new name, the recipients
// and text read through, quc_rreason), with the file's last lines as they
// stand on disk.  The second attempt succeeds: quc_rend logs the
// recipients as delivered and deletes the file.  The section ends with
// the message-log lines the two finishing calls wrote ("Q", then "D").
//
// The queue cache is in directory scan mode (mode 1) for the section, as
// in the submission section, and put back at its end.  When the scan
// takes another file first, that file is closed unchanged (quc_rkill with
// flags 0) and the submitted one is opened by its name (quc_rinit).  Runs
// on the configuration the start-up section left loaded.
//
// The road section (demo_road.cc) takes its file with the same steps:
// demo_take_from_l (the module started, a context for l, the scan or the
// file by its name), demo_read_recipients and demo_read_text (the text's
// lines).

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vorl/config/master.h"
#include "vorl/os/environment.h"
#include "vorl/os/tailor.h"
#include "vorl/queue/dequeue.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

std::string demo_log_file();                   // demo_log.cc
std::streamoff demo_file_size(const std::string &path);
void demo_print_log_from(const std::string &path, std::streamoff offset);
std::vector<std::string> demo_submit_files();  // demo_submit.cc
std::string demo_queue_directory();
qu_context *demo_take_from_l(const std::string &wanted, const std::string &queue);
std::vector<std::string> demo_read_recipients(qu_context *c);
std::vector<std::string> demo_read_text(qu_context *c);

namespace {

namespace fs = std::filesystem;

// Text lines of the message printed before the rest is only counted.
constexpr int kTextLinesShown = 6;

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length)); }
std::string text_of(const bigvstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length));
}

// A line without its line ending.
std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

bool is_boundary(const std::string &l) { return l.rfind("\x01\x01", 0) == 0; }

// The queue cache in directory scan mode while the section runs.
class ScanMode {
  public:
    ScanMode() : mode_(os_environment.queue_cache_mode) { os_environment.queue_cache_mode = 1; }
    ~ScanMode() { os_environment.queue_cache_mode = mode_; }
    ScanMode(const ScanMode &) = delete;
    ScanMode &operator=(const ScanMode &) = delete;

  private:
    int32_t mode_;
};

// The message file the submission wrote into l's queue; "" when none.
std::string submitted_to_l(const std::string &queue) {
    for (const std::string &f : demo_submit_files())
        if (f.rfind(queue + "l/", 0) == 0) return f;
    return "";
}

// The file of the same message under another attempt countdown (the first
// two characters of the name); "" when there is none.
std::string recounted(const std::string &path) {
    const fs::path p(path);
    const std::string rest = p.filename().string().substr(2);
    const std::string stem = rest.substr(0, rest.rfind('.'));
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(p.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 2 && name.compare(2, stem.size(), stem) == 0 && entry.path() != p)
            return entry.path().string();
    }
    return "";
}

void print_reply(const char *what, rp_replyval result, const qu_context *c) {
    std::printf("  %-34s result %d", what, result);
    if (result != RP_OK && c->qu_local_reply.rp_line.length > 0)
        std::printf(" \"%.*s\"", c->qu_local_reply.rp_line.length, c->qu_local_reply.rp_line.body);
    std::printf("\n");
}

void print_text(qu_context *c) {
    std::printf("  quc_rtxt, the first lines:\n");
    const std::vector<std::string> lines = demo_read_text(c);
    for (size_t i = 0; i < lines.size() && i < kTextLinesShown; ++i) std::printf("    %s\n", lines[i].c_str());
    std::printf("  %-34s %zu lines in all\n", "quc_rtxt:", lines.size());
}

// The requeued file opened again and read through to its attempt records.
bool reopen(qu_context *c, const std::string &path, const std::string &queue) {
    vstring name{}, ret{}, envid{}, original{}, address{};
    initstrings(&name, path.c_str());
    const rp_replyval r = quc_rinit(c, &name, &ret, &envid);
    std::printf("  %-34s result %d, %s\n", "quc_rinit on the new name:", r, path.substr(queue.size()).c_str());
    if (r != RP_OK) return false;
    int recipients = 0;
    for (rp_replyval a; (a = quc_radr(c, &original, &address)) == RP_AOK || a == RP_HOK;) ++recipients;
    bigvstring line{};
    da_flags flags = 0;
    int lines = 0;
    while (quc_rtxt(c, &line, &flags) == RP_OK) ++lines;
    std::printf("  %-34s %d recipients, %d text lines\n", "read through:", recipients, lines);
    vstring when{};
    bigvstring why{};
    rp_replyval rr;
    while ((rr = quc_rreason(c, &when, &why)) == RP_OK)
        std::printf("  %-34s \"%s\"%s%s\n", "quc_rreason attempt record:", text_of(when).c_str(),
                    why.length > 0 ? ", why " : ", no why text", chomp(text_of(why)).c_str());
    std::printf("  %-34s result %d, no further record\n", "quc_rreason:", rr);
    return true;
}

// The last lines of a file as they stand on disk.
void print_last_lines(const std::string &path, size_t count) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string l; std::getline(in, l);) lines.push_back(chomp(l));
    std::printf("  last lines of the file:\n");
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        if (is_boundary(lines[i])) std::printf("    %-32s (%zu bytes)\n", "<boundary line>", lines[i].size());
        else std::printf("    %s\n", lines[i].c_str());
    }
}

void run_section(const std::string &queue, const std::string &file) {
    ScanMode scan;
    const std::string log = demo_log_file();
    const std::streamoff log_before = demo_file_size(log);
    qu_context *c = demo_take_from_l(file, queue);
    if (c == nullptr) return;
    demo_read_recipients(c);
    print_text(c);

    // The first attempt fails: requeued with a record, the attempt counted.
    rp_replyval r = quc_rkill(c, QU_KILL_LOG | QU_KILL_REQUEUE);
    const std::string requeued = recounted(file);
    const std::string was = fs::path(file).filename().string();
    const std::string outcome = requeued.empty() || fs::exists(file)
                                    ? was + " kept its name"
                                    : was + " became " + requeued.substr(queue.size());
    std::printf("  %-34s result %d, %s\n", "quc_rkill (3), requeued:", r, outcome.c_str());
    if (r != RP_OK || requeued.empty() || !reopen(c, requeued, queue)) {
        quc_deend(&c);
        return;
    }
    print_last_lines(requeued, 2);

    // The second attempt delivers: the file is finished.
    r = quc_rend(c);
    print_reply("quc_rend:", r, c);
    std::printf("  %-34s %s\n", (requeued.substr(queue.size()) + ":").c_str(),
                fs::exists(requeued) ? "still there" : "gone");
    quc_deend(&c);
    demo_print_log_from(log, log_before);
}

}  // namespace

// The dequeue module started, a context for l made and the wanted file
// taken: quc_rfile's scan of l's queue, or the file by its name when the
// scan gives another one; the context, or null (the context ended) when a
// step failed.
qu_context *demo_take_from_l(const std::string &wanted, const std::string &queue) {
    qu_context *c = nullptr;
    const rp_replyval started = qu_init();
    const rp_replyval made = quc_deinit(&c, "l");
    std::printf("  %-34s result %d; quc_deinit for l: result %d\n", "qu_init:", started, made);
    if (made != RP_OK) {
        quc_deend(&c);
        return nullptr;
    }
    vstring name{}, ret{}, envid{};
    rp_replyval r = quc_rfile(c, &name, &ret, &envid);
    const std::string taken = text_of(name);
    if (r == RP_OK && taken == wanted) {
        std::printf("  %-34s result %d, %s\n", "quc_rfile (directory scan):", r, taken.substr(queue.size()).c_str());
    } else {
        if (r == RP_OK) {
            std::printf("  %-34s result %d, %s, put back\n", "quc_rfile took another file:", r,
                        taken.substr(queue.size()).c_str());
            quc_rkill(c, 0);
        } else {
            std::printf("  %-34s result %d, no file\n", "quc_rfile (directory scan):", r);
        }
        initstrings(&name, wanted.c_str());
        r = quc_rinit(c, &name, &ret, &envid);
        std::printf("  %-34s result %d, %s\n", "quc_rinit by name:", r, wanted.substr(queue.size()).c_str());
        if (r != RP_OK) {
            quc_deend(&c);
            return nullptr;
        }
    }
    std::printf("  %-34s %s\n", "read:", c->qu_file_type == QU_FILE_MAPPED ? "mapped whole" : "as a stream");
    std::printf("  %-34s %s\n", "return address:", text_of(ret).c_str());
    std::printf("  %-34s %s\n", "envelope id:", text_of(envid).c_str());
    return c;
}

// The file's recipients read with quc_radr, each printed with its
// original address; their addresses.
std::vector<std::string> demo_read_recipients(qu_context *c) {
    std::vector<std::string> out;
    vstring original{}, address{};
    rp_replyval r;
    while ((r = quc_radr(c, &original, &address)) == RP_AOK || r == RP_HOK) {
        std::printf("  %-34s %s (original %s)\n", "quc_radr recipient:", text_of(address).c_str(),
                    text_of(original).c_str());
        out.push_back(text_of(address));
    }
    std::printf("  %-34s result %d, the end of the list\n", "quc_radr:", r);
    return out;
}

// The message text, read through with quc_rtxt, one line each without
// its line ending.
std::vector<std::string> demo_read_text(qu_context *c) {
    std::vector<std::string> out;
    bigvstring line{};
    da_flags flags = 0;
    while (quc_rtxt(c, &line, &flags) == RP_OK) out.push_back(chomp(text_of(line)));
    return out;
}

void demo_dequeue() {
    std::printf("Delivery from the queue\n");
    if (mm_master_table == nullptr) {
        std::printf("  no configuration is loaded\n");
        return;
    }
    const std::string queue = demo_queue_directory();
    const std::string file = submitted_to_l(queue);
    if (file.empty()) {
        std::printf("  the submission section queued no file for l\n");
        return;
    }
    run_section(queue, file);
}
