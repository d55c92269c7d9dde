// demo_road.cc - the road of one message through the queue, end to end:
// a message from l to a local recipient and to one the site's access
// mapping refuses (the SEND_ACCESS row for *@blocked.example that
// scripts/demo adds), submitted through the context calls with failures
// per recipient; the message files the submission wrote, one in l's
// queue and the delivery status notification to the sender in the
// process channel; the envelope lines of l's file; then the demo acting
// as l's channel program: the dequeue calls take the file, read its
// recipients and text, write the delivered copy into a file of the
// recipient under the installation (delivered/<local part>), and
// finish the file, which goes; the notification's Subject and Status
// fields; and the message-log lines the road wrote, its "E" lines (the
// notification's too) and the "D" line of the delivery.
//
// The section runs with the submission section's settings in force
// (demo_with_submission_settings: directory scan mode, no system filter,
// l not validating its users, the process channel logging) and reuses the
// submission and dequeue sections' steps and printing.  Runs on the
// configuration the start-up section left loaded.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "vorl/build_config.h"
#include "vorl/enqueue/context.h"
#include "vorl/queue/dequeue.h"
#include "vorl/util/reply.h"

std::string demo_log_file();  // demo_log.cc
std::streamoff demo_file_size(const std::string &path);
void demo_print_log_from(const std::string &path, std::streamoff offset);
bool demo_with_submission_settings(const std::function<void(const std::string &queue)> &body);  // demo_submit.cc
bool demo_submit_message(mm_context *c, std::initializer_list<const char *> recipients, const char *message);
rp_replyval demo_end_submission(mm_context *c);
std::set<std::string> demo_files_below(const std::string &folder);
std::vector<std::string> demo_list_files(const std::set<std::string> &before, const std::string &queue);
void demo_print_envelope(const std::string &file, const std::string &queue);
void demo_print_notification(const std::string &file, const std::string &queue);
qu_context *demo_take_from_l(const std::string &wanted, const std::string &queue);  // demo_dequeue.cc
std::vector<std::string> demo_read_recipients(qu_context *c);
std::vector<std::string> demo_read_text(qu_context *c);

namespace {

namespace fs = std::filesystem;

constexpr char kMessage[] =
    "From: Sender <sender@site-a.example>\n"
    "To: alice@site-a.example, nobody@blocked.example\n"
    "Subject: Lunch\n"
    "Date: Mon, 28 Dec 2026 11:00:00 +0000\n"
    "Message-ID: <demo.road@site-a.example>\n"
    "\n"
    "Lunch is at noon.\n";

// The first of the files that lies in the given channel's queue; "" when
// none does.
std::string file_in(const std::vector<std::string> &files, const std::string &queue, const char *channel) {
    const std::string folder = queue + channel + "/";
    for (const std::string &f : files)
        if (f.rfind(folder, 0) == 0) return f;
    return "";
}

// The submission; the files it wrote, none when it failed.
std::vector<std::string> submit(const std::string &queue) {
    const std::set<std::string> before = demo_files_below(queue);
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    const bool written = demo_submit_message(c, {"alice@site-a.example", "nobody@blocked.example"}, kMessage);
    if (written) demo_end_submission(c);
    else mmc_wkill(c);
    mmc_sbend(&c);
    return written ? demo_list_files(before, queue) : std::vector<std::string>{};
}

// The file of a recipient's delivered copy under the installation, by its
// local part.
std::string copy_file_of(const std::string &recipient) {
    const std::string folder = std::string(VORL_ROOT_PREFIX) + "/delivered";
    mkdir(folder.c_str(), 0755);
    return folder + "/" + recipient.substr(0, recipient.find('@'));
}

// The text written as the delivered copy of each recipient; false when a
// copy could not be written.
bool write_copies(const std::vector<std::string> &recipients, const std::vector<std::string> &text) {
    for (const std::string &r : recipients) {
        const std::string path = copy_file_of(r);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const std::string &l : text) out << l << '\n';
        out.close();
        if (!out) {
            std::printf("  %-34s %s not written\n", "delivered copy:", path.c_str());
            return false;
        }
        std::printf("  delivered copy %s (%zu lines), read back:\n", path.c_str(), text.size());
        std::ifstream in(path, std::ios::binary);
        for (std::string l; std::getline(in, l);) std::printf("    %s\n", l.c_str());
    }
    return true;
}

// l's channel program step: the file taken, its copy delivered, the file
// finished (or, when no copy could be written, requeued).
void deliver(const std::string &file, const std::string &queue) {
    qu_context *c = demo_take_from_l(file, queue);
    if (c == nullptr) return;
    const std::vector<std::string> recipients = demo_read_recipients(c);
    if (write_copies(recipients, demo_read_text(c))) {
        const rp_replyval r = quc_rend(c);
        std::printf("  %-34s result %d, %s %s\n", "quc_rend:", r, file.substr(queue.size()).c_str(),
                    fs::exists(file) ? "still there" : "gone");
    } else {
        std::printf("  %-34s result %d\n", "quc_rkill (3), requeued:", quc_rkill(c, QU_KILL_LOG | QU_KILL_REQUEUE));
    }
    quc_deend(&c);
}

void run_section(const std::string &queue) {
    const std::string log = demo_log_file();
    const std::streamoff log_before = demo_file_size(log);
    const std::vector<std::string> files = submit(queue);
    const std::string local = file_in(files, queue, "l");
    const std::string notice = file_in(files, queue, "process");
    if (local.empty()) {
        std::printf("  the submission queued no file for l\n");
        return;
    }
    demo_print_envelope(local, queue);
    deliver(local, queue);
    if (notice.empty()) std::printf("  %-34s none in %sprocess/\n", "notification:", queue.c_str());
    else demo_print_notification(notice, queue);
    demo_print_log_from(log, log_before);
}

}  // namespace

void demo_road() {
    std::printf("The road of a message\n");
    demo_with_submission_settings(run_section);
}
