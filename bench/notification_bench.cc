// notification_bench.cc - delivery status notifications per second: a
// report about failed recipients built with the returned message and
// written to a file that survives a crash, against GMime building the
// same multipart/report.
//
// Cases: one failed recipient with 4 KiB and 100 KiB of message
// returned, as the header only (return type 1), the whole message (2)
// and the header with the first LINES_TO_RETURN body lines (3); and 1,
// 100 and 10,000 failed recipients in one report about the 4 KiB message
// returned whole.  Two sides, one report each:
//   vorl   on one submission context: mmc_winit from l, one mmc_wnadr
//          entry (failed, 5.1.1) per recipient with the case's return
//          type, the message in mmc_bigwtxt pieces of 8 KiB, then
//          mmc_wtend with mm_wadr_picky 34 as a return of undeliverable
//          messages ends it: the notification written into the process
//          channel's queue under its temporary name, synchronised,
//          named, the directory synchronised; FSYNC on as in production;
//   gmime  the message parsed from memory (g_mime_parser_construct_message),
//          then a message of its own: From, To, Subject, Date and
//          Message-ID, a multipart/report (report-type delivery-status)
//          of a text/plain part (the returned header and one paragraph
//          per recipient, as a template gives), a message/delivery-status
//          part (the per-message fields, then per recipient
//          Original-recipient, Final-recipient, Action, Status) and the
//          returned part (text/rfc822-headers, message/rfc822 or
//          text/plain with the header and the first lines); written with
//          g_mime_object_write_to_stream into a new file under a
//          temporary name, flushed, fsync(2)ed, renamed and its directory
//          fsync(2)ed, as a queue names a file.
//   vorl_names  (the one-recipient cases) the vorl side with the unique
//          strings' clock moved one second on for every string: the
//          names, identifiers and markers of a submission are unique
//          strings, which a process makes at most 1,296 of per second
//          (their counter has two base-36 digits), and each report takes
//          about three, so one process writes at most some 430 reports a
//          second however fast the work is.  This side shows the cost of
//          the work alone; a site runs many submitting processes, each
//          with its own budget.
// Files written in an iteration are removed with the clock stopped.
// Times are wall-clock, five repetitions each; items per second are
// reports.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench_messages.h"
#include "bench_site.h"
#include "gmime_side.h"
#include "os/unique_string.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/notary.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;
using bench_messages::feed_text;
using bench_messages::remove_below;
using bench_messages::sync_directory;

constexpr size_t kKiB = 1024;
constexpr int32_t kPickyReturn = 34;  // as a return of undeliverable messages ends its submission

struct World {
    std::string root, error;
    ~World() {
        if (!root.empty()) {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    }
};

World &world() {
    static World w;
    static const bool done = [] {
        w.error = vorl::bench::start_site_a("vorl-notification-bench", &w.root);
        if (w.error.empty()) {
            os_environment.queue_cache_mode = 1;
            os_environment.mm_fsync = TRUE;
            fs::create_directories(w.root + "/queue/process");
        }
        return true;
    }();
    (void)done;
    return w;
}

bool ready(benchmark::State &state) {
    if (!world().error.empty()) {
        state.SkipWithError(world().error.c_str());
        return false;
    }
    return true;
}

// The returned message with about body_bytes of body.
const std::string &message(size_t body_bytes) {
    return bench_messages::sample_message(
        "From: sender@site-a.example\r\nTo: user0@remote.example\r\n"
        "Subject: a message that could not be delivered\r\nDate: Mon, 28 Dec 2026 10:00:00 +0000\r\n"
        "Message-ID: <bench@site-a.example>\r\n\r\n",
        body_bytes);
}

std::string recipient(int i) { return "user" + std::to_string(i) + "@remote.example"; }

// ---- ours ----

// One report: the entries, the text, the end; empty, or what went wrong.
std::string report(mm_context *c, const std::string &text, int entries, mm_return_types return_type) {
    char channel[33];
    snprintf(channel, sizeof channel, "%-32s", "l");
    vstring ret{}, envelope_id{};
    initstrings(&ret, "sender@site-a.example");
    if (mmc_winit(c, channel, &ret, &envelope_id) != RP_OK) return "mmc_winit failed";
    static const shortalfa kBlank = "                                       ";
    static const shortalfa kRfc822 = "rfc822                                 ";
    const mm_status_value failed{5, 1, 1};
    vstring comment{}, empty{};
    initstrings(&comment, "no such user");
    for (int i = 0; i < entries; ++i) {
        vstring adr{}, orig{};
        initstrings(&adr, recipient(i).c_str());
        initstrings(&orig, ("rfc822;" + recipient(i)).c_str());
        if (mmc_wnadr(c, nullptr, kBlank, &orig, kRfc822, &adr, mm_action_failed, return_type, &failed, &comment,
                      &empty, &empty, nullptr, nullptr, nullptr) != RP_OK)
            return "mmc_wnadr failed";
    }
    feed_text(c, text);
    c->mm_wadr_picky = kPickyReturn;
    const rp_replyval result = mmc_wtend(c);
    rp_bufstruct reply{};
    mmc_rrply(c, &reply);
    if (result != RP_OK || rp_isbad(reply.rp_val))
        return std::string(reply.rp_line.body, static_cast<size_t>(std::max<int32_t>(reply.rp_line.length, 0)));
    return {};
}

void BM_vorl(benchmark::State &state, size_t body_bytes, int entries, mm_return_types return_type) {
    if (!ready(state)) return;
    const std::string &text = message(body_bytes);
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    for (auto _ : state) {
        const std::string failure = report(c, text, entries, return_type);
        if (!failure.empty()) {
            state.SkipWithError(("no notification: " + failure).c_str());
            break;
        }
        state.PauseTiming();
        remove_below(world().root + "/queue");
        state.ResumeTiming();
    }
    mmc_sbend(&c);
    remove_below(world().root + "/queue");
    state.SetItemsProcessed(state.iterations());
}

// Each unique string in a second of its own: strictly later than the
// last one handed out, so every string stays unique.
std::atomic<int64_t> names_clock{0};
int64_t names_second() {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    int64_t last = names_clock.load();
    while (!names_clock.compare_exchange_weak(last, std::max(last + 1, now))) {
    }
    return std::max(last + 1, now);
}

void BM_vorl_names(benchmark::State &state, size_t body_bytes, int entries, mm_return_types return_type) {
    vorl::os::set_unique_string_source_for_test(names_second, nullptr);
    BM_vorl(state, body_bytes, entries, return_type);
    vorl::os::set_unique_string_source_for_test(nullptr, nullptr);
}

// ---- GMime ----

// The per-message and per-recipient fields of the report.
std::string delivery_status(int entries) {
    std::string s = "Reporting-MTA: dns;mail.site-a.example\r\nArrival-date: Mon, 28 Dec 2026 10:00:00 +0000\r\n";
    for (int i = 0; i < entries; ++i) {
        s += "\r\nOriginal-recipient: rfc822;" + recipient(i) + "\r\nFinal-recipient: rfc822;" + recipient(i) +
             "\r\nAction: failed\r\nStatus: 5.1.1 (no such user)\r\n";
    }
    return s;
}

// The text part: the returned header and one paragraph per recipient.
std::string notice_text(const std::string &header, int entries) {
    std::string s = "This report relates to a message you sent with the following header fields:\n\n" + header +
                    "\nYour message cannot be delivered to the following recipients:\n";
    for (int i = 0; i < entries; ++i)
        s += "\n  Recipient address: " + recipient(i) + "\n  Original address: " + recipient(i) +
             "\n  Reason: no such user\n";
    return s;
}

GMimeObject *text_part(const std::string &subtype, const std::string &text) {
    GMimeTextPart *part = g_mime_text_part_new_with_subtype(subtype.c_str());
    g_mime_text_part_set_text(part, text.c_str());
    return GMIME_OBJECT(part);
}

GMimeObject *raw_part(const char *type, const char *subtype, const std::string &content) {
    GMimePart *part = g_mime_part_new_with_type(type, subtype);
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(content.data(), content.size());
    GMimeDataWrapper *wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, wrapper);
    g_object_unref(wrapper);
    g_object_unref(stream);
    return GMIME_OBJECT(part);
}

// The returned part of the return type.
GMimeObject *returned_part(GMimeMessage *original, const std::string &text, const std::string &header,
                           mm_return_types return_type) {
    if (return_type == 2) return GMIME_OBJECT(g_mime_message_part_new_with_message("rfc822", original));
    if (return_type == 1) return raw_part("text", "rfc822-headers", header);
    const int32_t lines = mm_master_table != nullptr ? mm_master_table->lines_to_return : 20;
    size_t at = text.find("\r\n\r\n");
    at = at == std::string::npos ? text.size() : at + 4;
    for (int32_t n = 0; n < lines && at < text.size(); ++n) {
        const size_t lf = text.find('\n', at);
        at = lf == std::string::npos ? text.size() : lf + 1;
    }
    return text_part("plain", text.substr(0, at));
}

GMimeMessage *build_report(GMimeMessage *original, const std::string &text, int entries,
                           mm_return_types return_type, long serial) {
    GMimeMessage *r = g_mime_message_new(TRUE);
    g_mime_message_add_mailbox(r, GMIME_ADDRESS_TYPE_FROM, "Mail Delivery System", "postmaster@site-a.example");
    g_mime_message_add_mailbox(r, GMIME_ADDRESS_TYPE_TO, nullptr, "sender@site-a.example");
    g_mime_message_set_subject(r, "Delivery Notification: Delivery has failed", nullptr);
    GDateTime *now = g_date_time_new_now_local();
    g_mime_message_set_date(r, now);
    g_date_time_unref(now);
    g_mime_message_set_message_id(r, ("report" + std::to_string(serial) + "@site-a.example").c_str());
    char *header_text = g_mime_object_get_headers(GMIME_OBJECT(original), nullptr);
    const std::string header = header_text != nullptr ? header_text : "";
    g_free(header_text);
    GMimeMultipart *report = g_mime_multipart_new_with_subtype("report");
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(report), "report-type", "delivery-status");
    GMimeObject *parts[] = {text_part("plain", notice_text(header, entries)),
                            raw_part("message", "delivery-status", delivery_status(entries)),
                            returned_part(original, text, header, return_type)};
    for (GMimeObject *p : parts) {
        g_mime_multipart_add(report, p);
        g_object_unref(p);
    }
    g_mime_message_set_mime_part(r, GMIME_OBJECT(report));
    g_object_unref(report);
    return r;
}

// The report written under a temporary name, synchronised and named.
bool write_named(GMimeMessage *m, const std::string &dir, const std::string &name) {
    const std::string temporary = dir + "/" + name + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    GMimeStream *out = fd >= 0 ? g_mime_stream_fs_new(fd) : nullptr;
    bool ok = out != nullptr && g_mime_object_write_to_stream(GMIME_OBJECT(m), nullptr, out) >= 0 &&
              g_mime_stream_flush(out) == 0 && fsync(fd) == 0;
    if (out != nullptr) g_object_unref(out);  // closes the file
    return ok && renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, (dir + "/" + name).c_str(), RENAME_NOREPLACE) == 0 &&
           sync_directory(dir);
}

// The report GMime builds, written out and parsed again, is a
// multipart/report of three parts.
bool report_reads_back(GByteArray *bytes, const std::string &text, int entries, mm_return_types return_type) {
    std::string written;
    gmime_side::with_message(bytes, [&](GMimeMessage *original) {
        if (original == nullptr) return;
        GMimeMessage *r = build_report(original, text, entries, return_type, 0);
        char *out = g_mime_object_to_string(GMIME_OBJECT(r), nullptr);
        written = out != nullptr ? out : "";
        g_free(out);
        g_object_unref(r);
    });
    GByteArray *again = gmime_side::byte_array(written);
    bool ok = false;
    gmime_side::with_message(again, [&](GMimeMessage *m) {
        GMimeObject *body = m != nullptr ? g_mime_message_get_mime_part(m) : nullptr;
        ok = body != nullptr && GMIME_IS_MULTIPART(body) &&
             g_mime_content_type_is_type(g_mime_object_get_content_type(body), "multipart", "report") &&
             g_mime_multipart_get_count(GMIME_MULTIPART(body)) == 3;
    });
    g_byte_array_free(again, TRUE);
    return ok;
}

void BM_gmime(benchmark::State &state, size_t body_bytes, int entries, mm_return_types return_type) {
    if (!ready(state)) return;
    const std::string &text = message(body_bytes);
    gmime_side::null_sink();  // GMime set up
    GByteArray *bytes = gmime_side::byte_array(text);
    if (!report_reads_back(bytes, text, entries, return_type)) {
        g_byte_array_free(bytes, TRUE);
        state.SkipWithError("GMime's report does not read back as a multipart/report of three parts");
        return;
    }
    const std::string dir = world().root + "/queue/process";
    long serial = 0;
    bool failed = false;
    for (auto _ : state) {
        gmime_side::with_message(bytes, [&](GMimeMessage *original) {
            GMimeMessage *r =
                original != nullptr ? build_report(original, text, entries, return_type, serial) : nullptr;
            failed = r == nullptr || !write_named(r, dir, "gmime-" + std::to_string(serial++));
            if (r != nullptr) g_object_unref(r);
        });
        if (failed) {
            state.SkipWithError("GMime could not parse the message or write the report");
            break;
        }
        state.PauseTiming();
        remove_below(world().root + "/queue");
        state.ResumeTiming();
    }
    g_byte_array_free(bytes, TRUE);
    state.SetItemsProcessed(state.iterations());
}

// notification_SIZE_typeN/side, then notification_entries_N/side.
void register_all() {
    for (size_t body : {4 * kKiB, 100 * kKiB})
        for (mm_return_types type : {1, 2, 3}) {
            const std::string base =
                "notification_" + std::to_string(body / kKiB) + "KiB_type" + std::to_string(type);
            benchmark::RegisterBenchmark((base + "/vorl").c_str(), BM_vorl, body, 1, type)
                ->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
            benchmark::RegisterBenchmark((base + "/gmime").c_str(), BM_gmime, body, 1, type)
                ->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
            benchmark::RegisterBenchmark((base + "_names/vorl").c_str(), BM_vorl_names, body, 1, type)
                ->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
            benchmark::RegisterBenchmark((base + "_names/gmime").c_str(), BM_gmime, body, 1, type)
                ->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
        }
    for (int entries : {1, 100, 10000}) {
        const std::string base = "notification_entries_" + std::to_string(entries);
        benchmark::RegisterBenchmark((base + "/vorl").c_str(), BM_vorl, 4 * kKiB, entries, 2)
            ->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
        benchmark::RegisterBenchmark((base + "/gmime").c_str(), BM_gmime, 4 * kKiB, entries, 2)
            ->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
    }
}

[[maybe_unused]] const int registered = (register_all(), 0);

}  // namespace
