// dequeue_finish.cc - ending the message file a dequeue context has open.
//
// quc_rend finishes a delivered message: the header is read for the log
// when the channel logs and LOG_HEADER is set, a success notice ("relayed
// to a system that does not support receipts", 2.0.0) goes out through a
// nested submission for every pending entry still marked "d", the file is
// kept under the name the MESSAGE-SAVE-COPY mapping gives (flag Y, y, T or
// t) or else deleted, its queue cache entry is deleted, and the pending
// entries are written to the message log.  quc_rkill ends an undelivered
// message by its flag bits: 1 logs the pending entries as requeued ("Q")
// with first-attempt notices (4.0.0) for the recipients that asked for
// them (bit value 128) on a file never attempted; 2 appends a delivery
// attempt record, counts the attempt in the file name and moves the queue
// cache entry to the new name; 4 (with 2) holds the file (suffix "HELD")
// and deletes its queue cache entry; without 2 the file is closed as it
// stands and the pending entries are dropped.  quc_wreason requeues with
// the why text in the record and, as diagnostic, in the entries it logs.
// Each call leaves the context with no file open and no pending entry,
// and answers 9; except that a requeue whose attempt record cannot be
// written whole (or, under FSYNC, synchronised) cuts the file back to its
// length before the append, keeps its name and queue cache entry, and
// answers 168 "cannot write delivery attempt record" with the system
// error: a record without its boundary would make the next record's date
// line part of this one's reason.
//
// The order on disk is the one a crash can interrupt safely: notices are
// submitted (and so published whole) before the file is deleted or
// renamed; an attempt record is appended whole before the name counts it;
// the log is written last.  An attempt record always starts on a line of
// its own: when the file does not end in LF (an earlier append cut short)
// a LF goes first.  With FSYNC (os_environment.mm_fsync) the file is
// synced after the append, before its rename.
//
// Reading the remaining recipients (for the rewind of the text, or the
// boundary of the record) can meet the end of a damaged file, which the
// reader then deletes with its queue cache entry; the finishing call then
// touches the file no more.  quc_rend still logs its entries under the
// name the file had; a requeue frees the entries that its reading queued
// (they were not part of the log lines it wrote), so none is left to be
// logged with the next file.
//
// Interface (vorl/queue/dequeue.h): quc_rend, qu_rend, quc_rkill,
// qu_rkill, quc_wreason, qu_wreason, quc_change_last_action,
// qu_change_last_action, quc_change_adr_action, qu_change_adr_action.
// Crash points of test builds (queue/dequeue_internal.h), in the order a
// call passes them: "notice" (the notices' nested submission ended),
// "saverename"/"saverenamed" (around the rename under MESSAGE-SAVE-COPY),
// "unlink"/"unlinked" (around the deletion), "append"/"appended" (around
// the attempt record), "rename"/"renamed" (around counting the attempt in
// the name), "cache"/"cached" (around the queue cache's delete or move),
// "log"/"logged" (around the log write).
// Diagnostics: the trace lines under qu_debug ("quc_rend called." and
// the rest).
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "queue/dequeue_internal.h"
#include "util/charset.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/notary.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/header/model.h"
#include "vorl/os/environment.h"
#include "vorl/os/files.h"
#include "vorl/os/names.h"
#include "vorl/os/share.h"
#include "vorl/os/time.h"
#include "vorl/queue/dequeue.h"
#include "vorl/queue/log.h"
#include "vorl/queue_cache.h"
#include "vorl/util/reply.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"

namespace vorl::queue {
namespace {

constexpr char kSuccessText[] = "Message successfully relayed to a system that does not support receipts";
constexpr char kDeferralText[] = "Temporary failure on first message delivery attempt";
constexpr char kRecordFailed[] = "cannot write delivery attempt record";
// Bit value of the notification flags: a notice at the first failed attempt.
constexpr int32_t kFirstFailureNotice = 128;

// Frees the pending entries without writing them.
void drop_pending(qu_context *c) {
    if (c->qu_log_entries != nullptr) trace("  Deleting any pending log entries.");
    free_pending_entries(c);
}

// The end every finishing call shares: no file, no entries, no size.
rp_replyval finished(qu_context *c) {
    drop_pending(c);
    forget_message_file(c);
    c->qu_entry_info.message_info.bc = 0;
    return RP_OK;
}

// The size of the message for the log, in blocks.
int32_t log_size(const qu_context *c) {
    const int32_t block = std::max(settings().block_size, 1);
    const mm_size_record &s = c->qu_log_size;
    int32_t size = s.blocks + s.bytes / block + (s.bytes % block != 0 ? 1 : 0);
    size = std::max(size, c->qu_entry_info.message_info.bc);
    return size < 1 ? c->qu_block_estimate : size;
}

// Writes the pending entries (consumed) with the header, if any.
void write_log(qu_context *c, he_line_buffer **header) {
    vstring stamp{};
    crash_point("log");
    log_make_entries(&c->qu_log_entries, &c->qu_log_vstrings, header, log_size(c), c->qu_sensitivity, &stamp,
                     &c->qu_message_id, &c->qu_entry_info.filename, &c->qu_entry_info.username,
                     &c->qu_destination_system, &c->qu_log_misc, c->qu_logging);
    crash_point("logged");
}

// ---- notices through a nested submission ----

struct Notices {
    mm_context *mm = nullptr;
    int32_t submitted = 0;
};

// Rewinds the text and begins and starts the nested submission; false
// (nothing left open) when any of it fails.
bool begin_notices(qu_context *c, Notices *n) {
    if (quc_rbtxt(c) != RP_OK || !file_open(c)) return false;
    if (!rp_isgood(mmc_sbinit(&n->mm))) {
        mmc_sbend(&n->mm);
        return false;
    }
    trace("  Submission started.");
    vstring envelope_id{};
    copyvstring(&envelope_id, &c->qu_envelope_id);
    if (!rp_isgood(mmc_winit(n->mm, c->qu_log_channel, &c->qu_return_address, &envelope_id))) {
        mmc_sbend(&n->mm);
        return false;
    }
    trace("  NOTARY message write started.");
    return true;
}

// Hands one pending entry to the nested submission; true when taken.
bool submit_notice(qu_context *c, Notices *n, const log_entry_type *e, mm_action_types action,
                   const mm_status_value &status, const char *text) {
    shortalfa blanks, rfc822;
    memset(blanks, ' ', sizeof blanks);
    memset(rfc822, ' ', sizeof rfc822);
    memcpy(rfc822, "rfc822", 6);
    vstring from{}, original{}, dest{}, diag{}, comment{};
    copyvstring(&from, &c->qu_return_address);
    segcopystring(&original, &e->origdest);
    segcopystring(&dest, &e->dest);
    if (e->diag.length > 0) segcopystring(&diag, &e->diag);
    initstrings(&comment, text);
    const rp_replyval r = mmc_wnadr(n->mm, &from, blanks, &original, rfc822, &dest, action, 1, &status, &comment,
                                    &c->qu_remote_mta, &diag, nullptr, nullptr, nullptr);
    if (!rp_isgood(r)) return false;
    trace("  Address %.*s submitted.", static_cast<int>(dest.length), dest.body);
    ++n->submitted;
    return true;
}

// Ends the nested submission: the notices go out with a copy of the text
// when any entry was taken, else the message is discarded.
void end_notices(qu_context *c, Notices *n, const char *sent_line) {
    if (n->submitted == 0) {
        mmc_wkill(n->mm);
    } else {
        trace("  Notification addresses written.");
        bool ok = rp_isgood(mmc_waend(n->mm));
        if (ok) ok = rp_isgood(mmc_wall(n->mm, c, quci_rtxt));
        if (ok) {
            trace("  Message body copied.");
            const rp_replyval r = mmc_wtend(n->mm);
            rp_bufstruct reply{};
            mmc_rrply(n->mm, &reply);
            if (rp_isgood(r) && rp_isgood(reply.rp_val)) trace("%s", sent_line);
        } else {
            mmc_wkill(n->mm);
        }
    }
    mmc_sbend(&n->mm);
    crash_point("notice");
}

// ---- quc_rend's steps ----

// The header for the log: read after a rewind, the size counters kept at
// their larger values.  Null when not wanted or not readable.
he_line_buffer **header_for_log(qu_context *c) {
    if (!c->qu_logging || mm_master_table == nullptr || !mm_master_table->log_header) return nullptr;
    const mm_size_record saved = c->qu_log_size;
    he_line_buffer **header = nullptr;
    if (quc_rbtxt(c) == RP_OK && file_open(c)) {
        header = static_cast<he_line_buffer **>(calloc(HE_HEADER_SLOTS, sizeof(he_line_buffer *)));
        if (header != nullptr) quc_rheader(c, header);
    }
    c->qu_log_size.bytes = std::max(c->qu_log_size.bytes, saved.bytes);
    c->qu_log_size.blocks = std::max(c->qu_log_size.blocks, saved.blocks);
    c->qu_log_size.lines = std::max(c->qu_log_size.lines, saved.lines);
    return header;
}

void send_success_notices(qu_context *c) {
    trace("  Checking for notifications to handle.");
    bool wanted = false;
    for (const log_entry_type *e = c->qu_log_entries; e != nullptr && !wanted; e = e->next) wanted = e->action == 'd';
    if (!wanted) return;
    trace("  Handling success notifications.");
    Notices n;
    if (!begin_notices(c, &n)) return;
    const mm_status_value status{2, 0, 0};
    for (log_entry_type *e = c->qu_log_entries; e != nullptr; e = e->next)
        if (e->action == 'd' && submit_notice(c, &n, e, mm_action_forwarded, status, kSuccessText)) e->action = 'D';
    end_notices(c, &n, "  Success notification sent.");
}

// MESSAGE-SAVE-COPY: true when the file was kept under the mapping's name
// (and closed).
bool save_copy(qu_context *c) {
    if (qu_message_save_mapping <= 0) return false;
    vstring probe{};
    const char *chan = c->qu_log_channel;
    const char *blank = static_cast<const char *>(memchr(chan, ' ', sizeof(ch_chancode)));
    catnchar(&probe, chan, static_cast<int32_t>(blank != nullptr ? blank - chan : sizeof(ch_chancode)));
    catvstrings(&probe, "|");
    catvstring(&probe, &c->qu_return_address);
    catvstrings(&probe, "|D|");
    catvstring(&probe, &c->qu_entry_info.filename);
    trace("  Applying message save copy mapping to:%.*s", static_cast<int>(probe.length), probe.body);
    vstring result{};
    charset flags{};
    mmc_apply_mapping(nullptr, &probe, qu_message_save_mapping, &result, &flags);
    if (!charset_has(&flags, 'Y') && !charset_has(&flags, 'y') && !charset_has(&flags, 'T') &&
        !charset_has(&flags, 't'))
        return false;
    const vstring &name = c->qu_entry_info.filename;
    trace("  Mapping matched; renaming %.*s to %.*s.", static_cast<int>(name.length), name.body,
          static_cast<int>(result.length), result.body);
    crash_point("saverename");
    if (!os_rename_file(&name, &result)) {
        trace("  Rename failed.");
        return false;
    }
    crash_point("saverenamed");
    trace("  Rename successful.");
    close_message_file(c, false);
    return true;
}

// ---- requeueing ----

// The descriptor of the open file.
int file_descriptor(const qu_context *c) {
    if (c->qu_msgfile != nullptr) return fileno(c->qu_msgfile);
    if (c->qu_map_handle != nullptr) return c->qu_map_handle->fd;
    return -1;
}

// True when the file's last byte is not a LF (an append cut short).
bool ends_mid_line(const qu_context *c) {
    if (c->qu_msgfile != nullptr) fflush(c->qu_msgfile);
    const int fd = file_descriptor(c);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) return false;
    char last = '\n';
    return pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// The attempt record: date line, the why text (ended by LF), boundary.
void make_record(const qu_context *c, const bigvstring *why, hugevstring *record) {
    record->length = 0;
    if (ends_mid_line(c)) hugecatchar(record, '\n');
    vstring date{};
    os_catdatetime(&date);
    cathugevstring(record, &date);
    hugecatchar(record, '\n');
    if (why != nullptr && why->length > 0) {
        hugecatvstring(record, why);
        if (why->body[why->length - 1] != '\n') hugecatchar(record, '\n');
    }
    cathugevstring(record, &c->qu_boundary_string);
    hugecatchar(record, '\n');
}

// The file's length, or -1 when it cannot be told.
off_t file_length(const qu_context *c) {
    if (c->qu_msgfile != nullptr) fflush(c->qu_msgfile);
    const int fd = file_descriptor(c);
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Appends the record whole, synchronised under FSYNC: 0, or the system
// error of the write or the sync, after which the file is cut back to the
// length it had, so that no part of the record stays.
int append_record(qu_context *c, const hugevstring *record) {
    trace("  Adding delivery attempt information.");
    crash_point("append");
    const off_t before = file_length(c);
    errno = 0;
    bool ok = c->qu_msgfile != nullptr ? extendhugevstring(c->qu_msgfile, &c->qu_entry_info.filename, record) != FALSE
                                       : os_map_extend(&c->qu_map_handle, record) != FALSE;
    const int fd = file_descriptor(c);
    if (ok && os_environment.mm_fsync) ok = fd >= 0 && fsync(fd) == 0;
    const int error = ok ? 0 : errno != 0 ? errno : EIO;
    if (!ok && fd >= 0 && before >= 0 && ftruncate(fd, before) == 0 && os_environment.mm_fsync) fsync(fd);
    crash_point("appended");
    return error;
}

void update_queue_cache(qu_context *c, const vstring *old_name, const vstring *new_name, bool hold) {
    trace("  Updating queue cache.");
    crash_point("cache");
    if (hold) {
        os_qu_delete_outbound(old_name);
    } else if (c->qu_cache_context != nullptr) {
        os_qu_change_outbound(c->qu_cache_context, old_name, new_name, -1, -1, 0, nullptr);
    } else {
        auto *scratch = static_cast<os_queue_cache_context *>(calloc(1, sizeof(os_queue_cache_context)));
        if (scratch != nullptr) {
            scratch->cache_start = static_cast<int32_t>(c->qu_start_time);
            os_qu_change_outbound(scratch, old_name, new_name, -1, -1, 0, nullptr);
            free(scratch);
        }
    }
    crash_point("cached");
}

// Appends the record, counts the attempt in the name, closes the file
// and moves (or, held, deletes) its queue cache entry: 9.  When the
// record cannot be written whole the file is closed as it was: 168.
rp_replyval requeue(qu_context *c, const bigvstring *why, bool hold) {
    if (c->qu_boundary_string.length == 0) {
        read_remaining_recipients(c);
        if (!file_open(c)) return RP_OK;
        if (c->qu_boundary_string.length == 0)
            initstring(&c->qu_boundary_string, kLegacyBoundary, QU_LEGACY_BOUNDARY_LENGTH);
    }
    auto *record = new hugevstring;
    make_record(c, why, record);
    const int error = append_record(c, record);
    delete record;
    if (error != 0) {
        // The attempt is not counted: the file stays as it was, under its
        // name and in the queue cache.
        trace("  Delivery attempt information not written, error %d.", error);
        quc_wrply(c, RP_FIO, kRecordFailed, -1, error, 0);
        close_message_file(c, false);
        return RP_FIO;
    }
    trace("  Incrementing retry count in filename.");
    vstring old_name{}, new_name{};
    copyvstring(&old_name, &c->qu_entry_info.filename);
    copyvstring(&new_name, &old_name);
    crash_point("rename");
    os_increment_filename(&new_name, TRUE, hold ? TRUE : FALSE);
    crash_point("renamed");
    trace("  Closing message file.");
    close_message_file(c, false);
    update_queue_cache(c, &old_name, &new_name, hold);
    return RP_OK;
}

// The diagnostic of a requeued entry: the first 252 characters of the why
// text, every byte below 32 a blank.
void set_reason_diag(qu_context *c, log_entry_type *e, const bigvstring *why) {
    vstring diag{};
    const int32_t n = std::min<int32_t>(why->length, VSTRING_CAPACITY);
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(why->body[i]);
        diag.body[i] = b < 32 ? ' ' : static_cast<char>(b);
    }
    diag.length = n;
    diag.body[n] = '\0';
    copysegstring(&e->diag, &c->qu_log_vstrings, &diag);
}

bool requeueable(char action) {
    const char a = static_cast<char>(upper_case(static_cast<unsigned char>(action)));
    return a == 'Z' || a == 'R' || a == 'Q' || a == 'D';
}

// Step 2 of a requeue: the pending entries become "Q" (with the why text
// as diagnostic when given), first-attempt notices go out, and the
// entries are written.
void log_requeued(qu_context *c, const bigvstring *why) {
    trace(" Making log file entries.");
    Notices n;
    bool notices = false;
    if (c->qu_process_first > 1) {
        trace("  Handling first-time deferral notifications.");
        notices = begin_notices(c, &n);
    }
    const mm_status_value status{4, 0, 0};
    for (log_entry_type *e = c->qu_log_entries; e != nullptr; e = e->next) {
        if (!requeueable(e->action)) continue;
        if (why != nullptr && (e->diag.length <= 0 || upper_case(static_cast<unsigned char>(e->action)) != 'D'))
            set_reason_diag(c, e, why);
        e->action = 'Q';
        if (notices && (e->delivery_receipts & kFirstFailureNotice) != 0)
            submit_notice(c, &n, e, mm_action_deferred, status, kDeferralText);
    }
    if (notices) end_notices(c, &n, "  Deferral notification sent.");
    write_log(c, nullptr);
}

}  // namespace
}  // namespace vorl::queue

using namespace vorl::queue;

extern "C" {

rp_replyval quc_rend(qu_context *c) {
    if (c == nullptr) return RP_OK;
    trace("quc_rend called.");
    if (!file_open(c)) {
        trace("  Deleting any pending log entries.");
        log_dispose_entries(&c->qu_log_entries, &c->qu_log_vstrings);
        finished(c);
        trace("quc_rend returning.");
        return RP_OK;
    }
    // The name the log gives the file, also when reading deleted it.
    vstring name{};
    copyvstring(&name, &c->qu_entry_info.filename);
    he_line_buffer **header = header_for_log(c);
    if (c->qu_handle_notary && file_open(c)) send_success_notices(c);
    if (file_open(c)) {
        if (!save_copy(c)) {
            crash_point("unlink");
            close_message_file(c, true);
            crash_point("unlinked");
        }
        crash_point("cache");
        os_qu_delete_outbound(&name);
        crash_point("cached");
    }
    copyvstring(&c->qu_entry_info.filename, &name);
    trace(" Making log file entries.");
    write_log(c, header);
    if (header != nullptr) {
        he_dispose_header(header);
        free(header);
    }
    finished(c);
    trace("quc_rend returning.");
    return RP_OK;
}

rp_replyval qu_rend(void) { return quc_rend(qu_context_default); }

rp_replyval quc_rkill(qu_context *c, int32_t increment) {
    if (c == nullptr) return RP_OK;
    trace("quc_rkill called.");
    if (!file_open(c)) return finished(c);
    if ((increment & QU_KILL_LOG) != 0 && c->qu_log_entries != nullptr) log_requeued(c, nullptr);
    rp_replyval result = RP_OK;
    if (file_open(c)) {
        if ((increment & QU_KILL_REQUEUE) != 0) {
            result = requeue(c, nullptr, (increment & QU_KILL_HOLD) != 0);
        } else {
            drop_pending(c);
            close_message_file(c, false);
        }
    }
    finished(c);
    return result;
}

rp_replyval qu_rkill(int32_t increment) { return quc_rkill(qu_context_default, increment); }

rp_replyval quc_wreason(qu_context *c, const bigvstring *why) {
    if (c == nullptr) return RP_OK;
    trace("quc_wreason called.");
    if (!file_open(c)) return finished(c);
    bigvstring empty{};
    if (why == nullptr) why = &empty;
    if (c->qu_log_entries != nullptr) log_requeued(c, why);
    const rp_replyval result = file_open(c) ? requeue(c, why, false) : RP_OK;
    finished(c);
    return result;
}

rp_replyval qu_wreason(const bigvstring *why) { return quc_wreason(qu_context_default, why); }

void quc_change_last_action(qu_context *c, char action) {
    if (c == nullptr || c->qu_log_entries == nullptr) return;
    log_entry_type *last = c->qu_log_entries->last != nullptr ? c->qu_log_entries->last : c->qu_log_entries;
    last->action = action;
}

void qu_change_last_action(char action) { quc_change_last_action(qu_context_default, action); }

rp_replyval quc_change_adr_action(qu_context *c, const vstring *address, char action) {
    if (c == nullptr) return RP_NO;
    for (log_entry_type *e = c->qu_log_entries; e != nullptr; e = e->next) {
        vstring dest{};
        segcopystring(&dest, &e->dest);
        if (vstringequal(&dest, 0, address, 0)) {
            e->action = action;
            return RP_AOK;
        }
    }
    return RP_NOOP;
}

rp_replyval qu_change_adr_action(qu_context *, const vstring *address, char action) {
    return quc_change_adr_action(qu_context_default, address, action);
}

}  // extern "C"
