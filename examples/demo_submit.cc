// demo_submit.cc - a whole submission on site-a through the context calls:
// a message from the local channel l with its return address, three local
// recipients and one remote one (routed to tcp_local), its text, and the
// end of the submission with its reply.  The demo then lists the message
// files the submission wrote below the queue directory (path and
// recipients), prints the header of the copy each destination channel
// got, read back from its file, with the fields in which the two copies
// differ, and prints the message-log lines the submission wrote.  The
// files it wrote are kept for the dequeue section (demo_submit_files).
//
// Each copy's header is made for its destination.  Both complete the
// short form in Delivery-receipt-to by the site's rules; tcp_local speaks
// SMTP, so in its copy the field becomes a Return-receipt-to, and the
// section has tcp_local write one recipient per file, which names its
// recipient in the Received line and in X-Envelope-to.  l's copy keeps
// Delivery-receipt-to and has no X-Envelope-to.
//
// The queue cache is in directory scan mode (mode 1) for the section, so
// that no job controller is needed: the channel programs would find the
// files by scanning their queues.  The wake-up still asks for the job
// controller's address, which the demo installation does not set: what
// the end of the submission writes to the output streams is caught and
// explained in one line.  The settings the section changes are put back
// at its end (SectionSettings).  Runs on the configuration the start-up
// section left loaded.
//
// For the road section (demo_road.cc) the file also gives the section's
// settings around other work (demo_with_submission_settings), a
// submission's calls with their replies (demo_submit_message, with
// failures per recipient, so that a refused recipient becomes a delivery
// status notification to the sender; demo_end_submission), the files
// below a folder (demo_files_below), the envelope lines of a message file
// (demo_print_envelope) and the Subject and Status fields of a
// notification (demo_print_notification).

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vorl/address/channel.h"
#include "vorl/build_config.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/config_states.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/os/tailor.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

std::string demo_log_file();  // demo_log.cc
std::streamoff demo_file_size(const std::string &path);
void demo_print_log_from(const std::string &path, std::streamoff offset);
bool demo_submit_message(mm_context *c, std::initializer_list<const char *> recipients, const char *message);
rp_replyval demo_end_submission(mm_context *c);
std::vector<std::string> demo_list_files(const std::set<std::string> &before, const std::string &queue);

namespace {

namespace fs = std::filesystem;

// The message files the section's submission wrote (full paths).
std::vector<std::string> submitted_files;

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length)); }

constexpr char kMessage[] =
    "From: Sender <sender@site-a.example>\n"
    "To: alice@site-a.example, bob@site-a.example, carol@site-a.example\n"
    "Cc: someone@remote.example\n"
    "Subject: Minutes of the meeting\n"
    "Delivery-receipt-to: sender@site-a\n"
    "Date: Mon, 28 Dec 2026 10:00:00 +0000\n"
    "Message-ID: <demo.submit@site-a.example>\n"
    "\n"
    "The minutes follow.\n"
    "Next meeting: Thursday.\n";

std::set<std::string> files_below(const std::string &folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) out.insert(it->path().string());
    return out;
}

std::vector<std::string> lines_of(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

bool is_boundary(const std::string &l) { return l.rfind("\x01\x01", 0) == 0; }
bool is_option(const std::string &l) { return l.size() >= 2 && l[1] == ';'; }

// The recipient addresses of a message file: the lines after the return
// address line (m, e, a or o) that are not option lines, up to the
// boundary line.
std::vector<std::string> recipients_of(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    bool after_return = false;
    for (const std::string &l : lines) {
        if (is_boundary(l)) break;
        if (!after_return) {
            after_return = is_option(l) && std::strchr("meao", l[0]) != nullptr;
            continue;
        }
        if (!is_option(l)) out.push_back(l);
    }
    return out;
}

void print_reply(const char *what, rp_replyval result, const mm_context *c) {
    rp_bufstruct r{};
    mmc_rrply(c, &r);
    std::printf("  %-34s result %d, reply %d \"%.*s\"", what, result, r.rp_val, r.rp_line.length, r.rp_line.body);
    if (r.os_val1 != 0) std::printf(", status %d", r.os_val1);
    std::printf("\n");
}

// The library's output stream, standard output and standard error sent
// to a scratch file while the submission ends; the lines they caught.
// The library's own stream is opened once per process, on its first line,
// as a copy of standard output: while the scratch file stands in for
// standard output that copy would go on writing into the scratch file
// after it is gone, so the library is given the scratch file through its
// output routine (os_environment.output_proc) instead, and its own stream
// is left to be opened on the real standard output.
class CaughtOutput {
  public:
    CaughtOutput() {
        std::fflush(stdout);
        std::fflush(stderr);
        catcher_ = std::tmpfile();
        if (catcher_ == nullptr) return;
        current_ = catcher_;
        saved_routine_ = os_environment.output_proc;
        os_environment.output_proc = caught_stream;
        for (int i = 0; i < 2; ++i) {
            saved_[i] = dup(kStreams[i]);
            if (saved_[i] >= 0) dup2(fileno(catcher_), kStreams[i]);
        }
    }
    ~CaughtOutput() { (void)restore(); }
    CaughtOutput(const CaughtOutput &) = delete;
    CaughtOutput &operator=(const CaughtOutput &) = delete;
    std::vector<std::string> restore() {
        std::vector<std::string> out;
        if (catcher_ == nullptr) return out;
        std::fflush(stdout);
        std::fflush(stderr);
        os_environment.output_proc = saved_routine_;
        current_ = nullptr;
        for (int i = 0; i < 2; ++i) {
            if (saved_[i] < 0) continue;
            dup2(saved_[i], kStreams[i]);
            close(saved_[i]);
            saved_[i] = -1;
        }
        std::rewind(catcher_);
        char buffer[1024];
        while (std::fgets(buffer, sizeof buffer, catcher_) != nullptr) {
            std::string l(buffer);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (!l.empty()) out.push_back(l);
        }
        std::fclose(catcher_);
        catcher_ = nullptr;
        return out;
    }

  private:
    static FILE *caught_stream() { return current_; }
    static constexpr int kStreams[2] = {STDOUT_FILENO, STDERR_FILENO};
    static inline FILE *current_ = nullptr;  // the library's stream while catching
    int saved_[2] = {-1, -1};
    FILE *catcher_ = nullptr;
    os_output_routine saved_routine_ = nullptr;
};

// What the end of the submission wrote to the output streams, in one line
// for what the demo installation lacks: a job controller address for the
// wake-up (VORL_JBC_SERVICE is not set) and the seeding command of the
// random source.  Anything else is printed as it came.
void explain(const std::vector<std::string> &lines) {
    int wake = 0, seed = 0;
    for (const std::string &l : lines) {
        if (l.find("JBC: ") != std::string::npos) ++wake;
        else if (l.find("randomization.sh") != std::string::npos) ++seed;
        else std::printf("  %s\n", l.c_str());
    }
    if (wake + seed == 0) return;
    std::string why;
    if (wake > 0) why = std::to_string(wake) + " of the wake-up (no job controller address here)";
    if (seed > 0) why += (why.empty() ? "" : ", ") + std::to_string(seed) + " of the missing random seed command";
    std::printf("  %-34s %d line(s): %s\n", "kept off the output:", wake + seed, why.c_str());
}

// The header lines of a message file: after the envelope's boundary line,
// up to the empty line that ends the header.
std::vector<std::string> header_of(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    bool in_header = false;
    for (const std::string &l : lines) {
        if (!in_header) {
            in_header = is_boundary(l);
            continue;
        }
        if (l.empty() || is_boundary(l)) break;
        out.push_back(l);
    }
    return out;
}

// The fields of a header in the order written: name (lower case) and the
// value with its continuation lines joined.
std::vector<std::pair<std::string, std::string>> fields_of(const std::vector<std::string> &header) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string &l : header) {
        if ((l[0] == ' ' || l[0] == '\t') && !out.empty()) {
            out.back().second += " " + l.substr(l.find_first_not_of(" \t"));
            continue;
        }
        const size_t colon = l.find(':');
        std::string name = l.substr(0, colon);
        for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const size_t value = colon == std::string::npos ? l.size() : l.find_first_not_of(' ', colon + 1);
        out.emplace_back(name, value == std::string::npos ? "" : l.substr(value));
    }
    return out;
}

// The values of one field name, joined by " | "; "(none)" without one.
std::string values_of(const std::vector<std::pair<std::string, std::string>> &fields, const std::string &name) {
    std::string out;
    for (const auto &[n, v] : fields)
        if (n == name) out += (out.empty() ? "" : " | ") + v;
    return out.empty() ? "(none)" : out;
}

// Two values with the words they begin and end with alike cut to "...".
std::pair<std::string, std::string> differing_words(const std::string &a, const std::string &b) {
    auto words = [](const std::string &text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string w; in >> w;) out.push_back(w);
        return out;
    };
    const std::vector<std::string> x = words(a), y = words(b);
    size_t front = 0, back = 0;
    while (front < x.size() && front < y.size() && x[front] == y[front]) ++front;
    while (back < x.size() - front && back < y.size() - front && x[x.size() - 1 - back] == y[y.size() - 1 - back])
        ++back;
    auto cut = [&](const std::vector<std::string> &w) {
        std::string out = front > 0 ? "..." : "";
        for (size_t i = front; i < w.size() - back; ++i) out += (out.empty() ? "" : " ") + w[i];
        return out + (back > 0 ? " ..." : "");
    };
    return {cut(x), cut(y)};
}

// The header of the first file of each destination channel (the folder
// below the queue directory; the notification in the process channel is
// not a copy), then every field name whose values differ
// between the first two copies, with both values (the words both begin
// and end with left out).
void print_copies(const std::vector<std::string> &made, const std::string &queue) {
    std::vector<std::pair<std::string, std::string>> firsts;  // channel, file
    for (const std::string &f : made) {
        const std::string channel = f.substr(queue.size(), f.find('/', queue.size()) - queue.size());
        if (channel == "process") continue;  // the notification, shown on its own
        bool seen = false;
        for (const auto &[ch, file] : firsts) seen = seen || ch == channel;
        if (!seen) firsts.emplace_back(channel, f);
    }
    std::printf("  header of each destination's copy, read back from its file:\n");
    std::vector<std::vector<std::pair<std::string, std::string>>> fields;
    for (const auto &[channel, file] : firsts) {
        std::printf("    %s (%s):\n", channel.c_str(), file.substr(queue.size()).c_str());
        const std::vector<std::string> header = header_of(lines_of(file));
        for (const std::string &l : header) std::printf("      %s\n", l.c_str());
        fields.push_back(fields_of(header));
    }
    if (fields.size() < 2) return;
    std::printf("  fields that differ between the copies for %s and %s:\n", firsts[0].first.c_str(),
                firsts[1].first.c_str());
    std::set<std::string> names;
    for (const auto &f : fields)
        for (const auto &[n, v] : f) names.insert(n);
    for (const std::string &n : names) {
        const std::string a = values_of(fields[0], n), b = values_of(fields[1], n);
        if (a == b) continue;
        const auto [x, y] = differing_words(a, b);
        std::printf("    %-20s %s / %s\n", (n + ":").c_str(), x.c_str(), y.c_str());
    }
}

// The settings the section changes, put back when it ends.  The demo
// installation has no accounts for alice, bob and carol, so l does not
// validate its local users (validatelocal 0, as the tests set it);
// tcp_local writes one recipient per file with X-Envelope-to; the system
// filter stays out, so that the copies show the destinations' own
// changes alone; the queue cache scans the directories (mode 1); the
// process channel, which site-a does not define (the configuration adds
// it without logging), logs, so that a notification's "E" lines are in
// the message log.  The start-up section left this process on the
// compiled image, whose channel table is mapped read-only and shared with
// the file: the running configuration gets a private copy of the table
// for the section, and the image's table back at its end.
class SectionSettings {
  public:
    SectionSettings() {
        mm_master_record *m = mm_master_table;
        if (mm_environment.config_status == config_mapped && m->channel_table != nullptr) {
            const auto count = static_cast<size_t>(m->channel_table_size);
            copy_ = static_cast<mm_channel *>(std::malloc(count * sizeof(mm_channel)));
            if (copy_ != nullptr) {
                std::memcpy(copy_, m->channel_table, count * sizeof(mm_channel));
                image_table_ = m->channel_table;
                image_local_ = mm_local_channel;
                m->channel_table = copy_;
                mm_local_channel = channel_index_to_ptr(m->local_channel_index);
            }
        }
        local_ = copy_ != nullptr || mm_environment.config_status != config_mapped ? mm_lookup_channel("l") : nullptr;
        if (local_ != nullptr) {
            validatelocal_ = local_->validatelocal;
            local_->validatelocal = 0;
            remote_ = mm_lookup_channel("tcp_local");
            process_ = channel_index_to_ptr(m->process_channel_index);
        }
        if (remote_ != nullptr) {
            x_env_to_ = remote_->x_env_to;
            multiplicity_ = remote_->multiplicity;
            remote_->x_env_to = TRUE;
            remote_->multiplicity = single_;
        }
        if (process_ != nullptr) {
            process_logging_ = process_->logging;
            process_->logging = TRUE;
        }
        sieve_exp_ = m->sieve_exp;
        m->sieve_exp = nullptr;
        mode_ = os_environment.queue_cache_mode;
        os_environment.queue_cache_mode = 1;
    }
    ~SectionSettings() {
        mm_master_record *m = mm_master_table;
        os_environment.queue_cache_mode = mode_;
        m->sieve_exp = sieve_exp_;
        if (local_ != nullptr) local_->validatelocal = validatelocal_;
        if (process_ != nullptr) process_->logging = process_logging_;
        if (remote_ != nullptr) {
            remote_->x_env_to = x_env_to_;
            remote_->multiplicity = multiplicity_;
        }
        if (copy_ == nullptr) return;
        m->channel_table = image_table_;
        mm_local_channel = image_local_;
        std::free(copy_);
    }
    SectionSettings(const SectionSettings &) = delete;
    SectionSettings &operator=(const SectionSettings &) = delete;
    bool ready() const { return local_ != nullptr && remote_ != nullptr; }

  private:
    mm_channel *copy_ = nullptr;
    mm_channel *image_table_ = nullptr;
    mm_channel *image_local_ = nullptr;
    mm_channel *local_ = nullptr;
    int32_t validatelocal_ = 0;
    mm_channel *remote_ = nullptr;  // tcp_local
    boolean x_env_to_ = FALSE;
    int32_t multiplicity_ = 0;
    mm_channel *process_ = nullptr;
    boolean process_logging_ = FALSE;
    struct sy_expression *sieve_exp_ = nullptr;
    int32_t mode_ = 0;
};

void run_section(const std::string &queue) {
    const std::string log = demo_log_file();
    const std::set<std::string> before = files_below(queue);
    const std::streamoff log_before = demo_file_size(log);

    mm_context *c = nullptr;
    mmc_sbinit(&c);
    if (demo_submit_message(
            c, {"alice@site-a.example", "bob@site-a.example", "carol@site-a.example", "someone@remote.example"},
            kMessage)) {
        demo_end_submission(c);
        submitted_files = demo_list_files(before, queue);
        print_copies(submitted_files, queue);
        demo_print_log_from(log, log_before);
    } else {
        mmc_wkill(c);
    }
    mmc_sbend(&c);
}

}  // namespace

std::vector<std::string> demo_submit_files() { return submitted_files; }

// The queue directory the tailor file names (VORL_QUEUE), with its
// closing slash.
std::string demo_queue_directory() {
    vstring queue{};
    os_get_tailors("VORL_QUEUE", &queue);
    return text_of(queue);
}

// body, given the queue directory, with the section's settings in force;
// false when there is no configuration or it cannot be changed.
bool demo_with_submission_settings(const std::function<void(const std::string &queue)> &body) {
    if (mm_master_table == nullptr) {
        std::printf("  no configuration is loaded\n");
        return false;
    }
    SectionSettings settings;
    if (!settings.ready()) {
        std::printf("  the configuration lacks l or tcp_local, or cannot be changed\n");
        return false;
    }
    body(demo_queue_directory());
    return true;
}

// The files below a folder, at any depth.
std::set<std::string> demo_files_below(const std::string &folder) { return files_below(folder); }

// The message files written below the queue directory since before was
// taken, each with its recipients.
std::vector<std::string> demo_list_files(const std::set<std::string> &before, const std::string &queue) {
    std::vector<std::string> made;
    for (const std::string &f : files_below(queue))
        if (before.count(f) == 0) made.push_back(f);
    std::printf("  %-34s %zu below %s\n", "message files written:", made.size(), queue.c_str());
    for (const std::string &f : made) {
        std::printf("    %s\n", f.substr(queue.size()).c_str());
        for (const std::string &a : recipients_of(lines_of(f))) std::printf("      recipient %s\n", a.c_str());
    }
    return made;
}

// The start of a submission from l, its recipients and its text, each
// call with its reply; false when a step before the end was refused.  A
// refused recipient fails alone and is reported to the sender.
bool demo_submit_message(mm_context *c, std::initializer_list<const char *> recipients, const char *message) {
    char channel[33];
    std::snprintf(channel, sizeof channel, "%-32s", "l");
    vstring ret, envelope_id{}, none{};
    initstrings(&ret, "sender@site-a.example");
    const rp_replyval started = mmc_winit(c, channel, &ret, &envelope_id);
    print_reply("mmc_winit from l:", started, c);
    if (started != RP_OK) return false;
    c->mm_wadr_picky |= 2;
    for (const char *text : recipients) {
        vstring address;
        initstrings(&address, text);
        const rp_replyval r = mmc_wadr(c, &none, &address);
        print_reply((std::string("mmc_wadr ") + text + ":").c_str(), r, c);
        if (r != RP_OK) return false;
    }
    bigvstring text;
    biginitstrings(&text, message);
    const rp_replyval r = mmc_bigwtxt(c, &text, 0);
    std::printf("  %-34s result %d, %zu bytes\n", "mmc_bigwtxt:", r, std::strlen(message));
    return r == RP_OK;
}

// The end of the submission, its reply, and what it wrote to the output
// streams explained.
rp_replyval demo_end_submission(mm_context *c) {
    std::vector<std::string> caught;
    rp_replyval r;
    {
        CaughtOutput output;
        r = mmc_wtend(c);
        caught = output.restore();
    }
    print_reply("mmc_wtend:", r, c);
    explain(caught);
    return r;
}

// A notification's Subject, and the Final-recipient and Status fields of
// each recipient in its delivery-status part (up to the boundary line
// after them).
void demo_print_notification(const std::string &file, const std::string &queue) {
    const std::vector<std::string> lines = lines_of(file);
    std::printf("  notification %s:\n", file.substr(queue.size()).c_str());
    std::printf("    Subject: %s\n", values_of(fields_of(header_of(lines)), "subject").c_str());
    bool in_status = false, past_part_header = false;
    for (const std::string &l : lines) {
        if (!in_status) {
            in_status = l.rfind("Content-type: message/delivery-status", 0) == 0;
            continue;
        }
        if (l.rfind("--", 0) == 0) break;
        if (!past_part_header) {
            past_part_header = l.empty();
            continue;
        }
        if (l.rfind("Final-recipient:", 0) == 0 || l.rfind("Status:", 0) == 0) std::printf("    %s\n", l.c_str());
    }
}

// The envelope lines of a message file, up to the boundary line that
// opens the message text.
void demo_print_envelope(const std::string &file, const std::string &queue) {
    std::printf("  envelope lines of %s:\n", file.substr(queue.size()).c_str());
    for (const std::string &l : lines_of(file)) {
        if (is_boundary(l)) {
            std::printf("    %-32s (%zu bytes)\n", "<boundary line>", l.size());
            return;
        }
        std::printf("    %s\n", l.c_str());
    }
}

void demo_submit() {
    std::printf("Submission of a message\n");
    demo_with_submission_settings(run_section);
}
