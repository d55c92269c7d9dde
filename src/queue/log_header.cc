// log_header.cc - logging a message header after its entries.
//
// Each line the header writer makes (line length 8182, continuation
// increment 20, label alignment 0, under the options of
// "VORL_TABLE:log_header.opt", loaded once per process) becomes a log line:
// the prefix, "> " and the header line without its line end.  With
// log_messages_syslog 0 or positive the lines go to the message log file,
// when negative to the system log only (with the 8192 limit of entry
// lines): never to both.  After a failed write nothing more is written.
//
// Interface (queue/log_internal.h): log_he_write_line, log_header_lines.
// Diagnostics: none; failures are returned.
#include <atomic>

#include "queue/log_internal.h"
#include "vorl/header/options.h"
#include "vorl/os/files.h"
#include "vorl/util/strings.h"

namespace {

constexpr int header_line_length = 8182;
constexpr int header_line_increment = 20;
constexpr int header_label_alignment = 0;

he_header_options *log_header_options = nullptr;
std::atomic<bool> log_header_options_loaded{false};

he_header_options *header_options() {
    if (log_header_options_loaded.load(std::memory_order_acquire)) return log_header_options;
    os_lock_mutex(&log_header_option_mutex);
    if (!log_header_options_loaded.load(std::memory_order_relaxed)) {
        he_init_options(&log_header_options);
        vstring name{};
        initstrings(&name, "VORL_TABLE:log_header.opt");
        FILE *f = nullptr;
        if (os_open_file(&f, &name, read_only, 0, nullptr, nullptr) == 1 && f != nullptr) {
            (void)he_read_options(f, &log_header_options);
            os_close_file(f);
        }
        log_header_options_loaded.store(true, std::memory_order_release);
    }
    os_unlock_mutex(&log_header_option_mutex);
    return log_header_options;
}

}  // namespace

rp_replyval log_he_write_line(void *icontext, const bigvstring *this_, da_flags) {
    auto *c = static_cast<log_context_record *>(icontext);
    if (c->err) return 201;
    c->line.length = c->line_save;
    c->line.body[c->line.length] = '\0';
    log_line_append(&c->line, "> ", 2, FALSE);
    const int32_t n = this_ != nullptr && this_->length > 0 ? this_->length - 1 : 0;
    if (n > 0) log_line_append(&c->line, this_->body, n, TRUE);
    if (log_settings.log_messages_syslog >= 0) {
        int32_t err = 0;
        if (!log_write_line(log_file[0], &c->line, &err)) {
            c->err = TRUE;
            c->errstat = err;
        }
    } else {
        log_syslog_copy(&c->line, c->line_save, log_settings.log_messages_syslog);
    }
    return 9;
}

boolean log_header_lines(he_line_buffer **header, const vstring *prefix, int32_t *errstat) {
    if (!log_open_log_err(0, errstat)) return FALSE;
    auto *c = new log_context_record{};
    log_line_append(&c->line, prefix->body, prefix->length, FALSE);
    c->line_save = c->line.length;
    const rp_replyval status = he_write_aligned_header(header, header_line_length, header_line_increment,
                                                       header_label_alignment, header_options(), c,
                                                       log_he_write_line);
    // A failed last line still returns 9 to the writer: its error counts.
    const boolean ok = status < 128 && !c->err;
    if (c->err) *errstat = c->errstat;
    delete c;
    return ok;
}
