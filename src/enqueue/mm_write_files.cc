// mm_write_files.cc - the message files of one destination channel: runs
// of recipients that may share a file, the envelope, header and body of
// each file, message/partial parts for a copy too large for its
// destination, and the naming, announcing and logging of every file once
// the whole submission is written.
//
// Interface (enqueue/wtend_internal.h): write_destination, commit_pending,
// discard_pending, add_failure, file_failure, write_boundary, written_file.
//
// A file is written and closed under its temporary name and kept, with
// its pending log entries and what its queue cache entry needs, in the
// run's pending list; nothing of it is visible to a reader yet.  Only
// when every file of the submission is whole does commit_pending name
// them one after the other and then synchronise each of their
// directories once under FSYNC, and only then announce them, log them and
// wake their channels.  Should a name fail, the files named so far are removed
// again before anything was announced, so a submission is queued whole or
// not at all; only a crash inside the naming loop can leave part of it.
//
// A split copy keeps the lines of its own Content-Type,
// Content-Transfer-Encoding and Message-Id fields in an inner header
// that opens the first part; every part carries a message/partial
// Content-Type with the part id and number (and the total on the last)
// and a Message-Id of its own.
//
// A copy that goes through the streaming converter has its header made
// final by the converter before the header is counted and written, and
// its body is the converter's lines; the converter lives across the
// parts of a split copy.  A conversion that fails fails the submission
// like a file error: the file is removed and nothing of the submission
// is queued, never a copy cut short.
//
// Diagnostics: debug lines at the context's level, as the texts show.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "enqueue/context_internal.h"
#include "enqueue/wtend_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/enqueue/rewrite.h"
#include "vorl/enqueue/text.h"
#include "vorl/header/dates.h"
#include "vorl/header/values.h"
#include "vorl/header/writer.h"
#include "vorl/jbc.h"
#include "vorl/os/environment.h"
#include "vorl/os/names.h"
#include "vorl/os/tailor.h"
#include "vorl/os/time.h"
#include "vorl/queue/log.h"
#include "vorl/queue_cache.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {

namespace {

constexpr int32_t kHeldFile = 4;   // logreceived: the recipient's file is held
constexpr int32_t kNameInReceived = 1;
constexpr int32_t kSourceInReceived = 2;
constexpr int32_t kDiscardChannel = 2;

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(std::max<int32_t>(v.length, 0))); }

void set_text(vstring *v, const std::string &s) {
    const auto n = static_cast<int32_t>(std::min<size_t>(s.size(), VSTRING_CAPACITY));
    initstring(v, s.data(), n);
    v->body[n] = '\0';
}

// The path a name made by os_create_filename stands for.
std::string full_path(const vstring &name) {
    vstring translated{};
    os_get_tailor(&name, &translated);
    return text_of(translated);
}

int32_t block_size() { return mm_master_table != nullptr ? mm_master_table->block_size : 1; }

// A size as the limits count it: bytes, or blocks with the rest of the
// bytes rounded up to blocks when sizes are counted in blocks.
int64_t size_of(int64_t bytes, int64_t blocks) {
    const int32_t b = block_size();
    if (b <= 1) return bytes;
    return blocks + (bytes + b - 1) / b;
}

// Counts one stored line or piece the way the body was counted when it
// was taken in.
void count_line(mm_size_record *size, int32_t length, da_flags flags) {
    if (flags == 0) size->lines += 1;
    size->bytes += length + (flags == 0 ? 2 : 0);
}

mm_size_record add(const mm_size_record &a, const mm_size_record &b) {
    return mm_size_record{a.bytes + b.bytes, a.blocks + b.blocks, a.lines + b.lines};
}

std::string id_domain() {
    const mm_master_record *m = mm_master_table;
    if (m != nullptr && m->id_domain.length > 0) return text_of(m->id_domain);
    return mm_local_channel != nullptr ? text_of(mm_local_channel->official_hostname) : std::string();
}

std::string unique_string() {
    vstring u{};
    catuniquestring(&u);
    return text_of(u);
}

void write_text(mm_context *c, const std::string &line) {
    mmc_write_line(c, MM_FILE_BUFFER, line.data(), static_cast<int32_t>(line.size()), 0);
}

}  // namespace

void write_boundary(wtend_state *s) {
    std::string line("\x01\x01", 2);
    line += text_of(s->boundary_marker_raw);
    write_text(s->context, line);
}

namespace {

// Moves every line of a type from one header into another (the woven
// order kept).
void move_lines(he_line_types type, he_line_buffer **from, he_line_buffer **to) {
    he_line_buffer *lines = from[type];
    if (lines == nullptr) return;
    he_unweave_lines(lines, from);
    from[type] = nullptr;
    he_line_buffer **tail = &to[type];
    while (*tail != nullptr) tail = &(*tail)->lnext;
    *tail = lines;
    lines->lprev = nullptr;
    he_weave_lines(lines, to, FALSE);
}

constexpr he_line_types kInnerTypes[] = {he_content_type, he_content_transfer_encoding, he_message_id};
// Fields a reassembler takes from the enclosed header only: copied into
// it, so that the whole message keeps them, and kept outside for readers
// of the single parts.
constexpr he_line_types kCopiedTypes[] = {he_subject, he_mime_version, he_encrypted};

void copy_lines(he_line_types type, he_line_buffer **from, he_line_buffer **to) {
    if (from[type] == nullptr) return;
    he_line_buffer *copy = nullptr;
    he_copy_line(&copy, from[type]);
    to[type] = copy;
    he_weave_lines(copy, to, FALSE);
}

// The header lines the file of one part begins with, in bytes and lines.
mm_size_record inner_size(he_line_buffer **inner) {
    mm_size_record size{};
    (void)he_write_aligned_header(inner, 80, 20, 0, nullptr, &size, mm_count_line);
    size.bytes += 2;
    size.lines += 1;
    return size;
}

// The split state of one run.
struct split_state {
    int32_t part = 0;               // 0 not split, else the part being written
    std::string id;
    he_header inner{};
    mm_size_record written{};       // body already written in earlier parts
    bool carried = false;           // `line` holds the first line of the next part
    bigvstring line{};
    da_flags line_flags = 0;
    bool last = false;
};

// The queue's time text of a recipient's deferral, else the header's.
void deferral_text(const mm_context *c, const mm_address *first, char out[23]) {
    std::memcpy(out, c->mm_header_deferred_delivery, 23);
    if (first->deferred == nullptr || first->deferred->val.length <= 0) return;
    bigvstring text{};
    text.length = first->deferred->val.length;
    std::memcpy(text.body, first->deferred->val.body, static_cast<size_t>(text.length));
    time_vector when{};
    char stamp[24];
    if (he_decode_datetime(&text, &when) && he_adjust_datetime(&when, 0) && os_time_vector_to_timestr(&when, stamp))
        std::memcpy(out, stamp, 23);
}

void append_envelope_to(mm_context *c, const vstring &address) {
    bigvstring &to = c->mm_envelope_to_text;
    const int32_t room = BIGVSTRING_CAPACITY - to.length - (to.length > 0 ? 1 : 0);
    if (room < address.length) return;  // the converter's text only; what fits
    if (to.length > 0) to.body[to.length++] = ',';
    std::memcpy(to.body + to.length, address.body, static_cast<size_t>(address.length));
    to.length += address.length;
}

}  // namespace

void remember_characteristics(wtend_state *s, const mm_address *a) {
    s->previous_envelope_from = a->envelope_from;
    s->previous_reply_to = a->reply_to;
    s->previous_errors_to = a->errors_to;
    s->previous_warnings_to = a->warnings_to;
    s->previous_comments = a->comments;
    s->previous_bcc = a->bcc;
    s->previous_priority = a->priority;
    s->previous_sensitivity = a->sensitivity;
    s->previous_importance = a->importance;
    s->previous_precedence = a->precedence;
    s->previous_expiry = a->expiry;
    s->previous_list_tag = a->list_tag;
    s->previous_conversion_tag = a->conversion_tag;
    s->previous_header_addition = a->header_addition;
    s->previous_full_bcc = a->full_bcc;
    s->previous_delivery_receipt = a->delivery_receipt;
    s->previous_read_receipt = a->read_receipt;
    s->previous_sequence_number = a->sequence_number;
}

namespace {

void clear_characteristics(wtend_state *s) {
    s->previous_envelope_from = s->previous_reply_to = s->previous_errors_to = s->previous_warnings_to = nullptr;
    s->previous_comments = s->previous_bcc = s->previous_priority = s->previous_sensitivity = nullptr;
    s->previous_importance = s->previous_precedence = s->previous_expiry = s->previous_list_tag = nullptr;
    s->previous_conversion_tag = nullptr;
    s->previous_header_addition = nullptr;
    s->previous_full_bcc = FALSE;
    s->previous_delivery_receipt = MM_RECEIPT_DEFAULT;
    s->previous_read_receipt = 0;
    s->previous_sequence_number = -1;
}

mm_address *next_unprocessed(mm_address *a) {
    while (a != nullptr && a->processed != 0) a = a->link;
    return a;
}

std::string address_of(const mm_address *a) {
    vstring v{};
    segcopystring(&v, &a->val);
    return text_of(v);
}

}  // namespace

void file_failure(wtend_state *s, const std::string &first, const std::string &file, int32_t error) {
    if (s->error_type != file_error) s->pending->last_error = 0;
    std::string text = s->error_type == file_error ? std::string() : "error creating queue entry for ";
    text += first;
    text += " file ";
    text += file;
    if (error != 0 && error != s->pending->last_error) {
        text += " (";
        text += std::strerror(error);
        text += ")";
        s->pending->last_error = error;
    }
    add_failure(s, file_error, text);
    if (error != 0) s->context->mm_local_reply.os_val1 = error;
}

pending_file written_file(mm_context *c, const mm_channel *real, bool held, int32_t subdirectory) {
    pending_file f;
    copyvstring(&f.filename, &c->mm_filename);
    copyvstring(&f.temporary, &c->mm_temporary_name);
    f.attempt = c->mm_filename_attempt;
    f.subdirectory = subdirectory;
    f.real = real;
    f.held = held;
    f.entries = c->mm_log_entries;
    f.strings = c->mm_log_vstrings;
    c->mm_log_entries = nullptr;
    c->mm_log_vstrings = nullptr;
    return f;
}

namespace {

// The header of a part: a message/partial Content-Type with the part id,
// the number and, on the last part, the total, and a Message-Id of its own.
void add_partial_lines(he_line_buffer **header, const split_state &split, bool last) {
    std::string type = "message/partial; id=\"" + split.id + "\"; number=" + std::to_string(split.part);
    if (last) type += "; total=" + std::to_string(split.part);
    vstring v{};
    set_text(&v, type);
    he_add_vstring_header(&v, he_content_type, he_content_type, 0, header);
    set_text(&v, "<" + unique_string() + "@" + id_domain() + ">");
    he_add_vstring_header(&v, he_message_id, he_message_id, 0, header);
}

void remove_partial_lines(he_line_buffer **header) {
    he_unweave_header(he_content_type, header);
    he_unweave_header(he_message_id, header);
}

// The writer of one destination's files.
class Writer {
  public:
    Writer(wtend_state *s, mm_address *head)
        : s_(s), c_(s->context), head_(head), real_(c_->mm_real_channel), dest_(c_->mm_destination_channel) {
        he_init_header(copy_);
        header_ = copy_;
    }

    void run() {
        estimate_ = s_->plan != nullptr ? s_->plan->estimate : block_estimate(c_);
        for (mm_address *first = next_unprocessed(head_->link); first != nullptr && !stopped_;
             first = next_unprocessed(first)) {
            const std::vector<mm_address *> members = run_members(first);
            write_run(members);
            if (stopped_) break;
            for (mm_address *a : members) a->processed = 1;
            first = members.back();
        }
        if (file_count_ > 0 && real_->direction != 2 && real_->immediate < s_->priority)
            s_->pending->wakes.push_back({real_, channel_address_count_, file_count_, s_->priority});
    }

  private:
    // The recipients that share the file of first, in list order.
    std::vector<mm_address *> run_members(mm_address *first) {
        std::vector<mm_address *> members{first};
        for (mm_address *next = next_unprocessed(first->link); next != nullptr; next = next_unprocessed(next->link)) {
            if (!joins_run(members.back(), next, real_, dest_, static_cast<int32_t>(members.size()))) break;
            members.push_back(next);
        }
        return members;
    }

    bool held(const mm_address *first) const { return c_->mm_held || (first->logreceived & kHeldFile) != 0; }

    void write_run(const std::vector<mm_address *> &members) {
        split_state split;
        do {
            write_file(members, &split);
        } while (!stopped_ && split.part > 0 && !split.last);
        // The converter lives across the parts of the run; the copy's
        // header goes after it, with the lines moved out of it for the
        // parts.
        end_conversion();
        conversion_failed_ = false;
        he_dispose_header(split.inner);
        he_dispose_header(copy_);
        clear_characteristics(s_);
        s_->previous_delivery_flags = c_->mm_delivery_flags;
    }

    void write_recipients(const std::vector<mm_address *> &members) {
        c_->mm_envelope_to_text.length = 0;
        s_->current_to.length = 0;
        s_->current_orig_to.length = 0;
        s_->current_receivedfor = s_->current_receivedfrom = TRUE;
        int32_t previous_receipt = MM_RECEIPT_DEFAULT;
        int32_t previous_flags = c_->mm_delivery_flags;
        file_addresses_ = 0;
        for (mm_address *a : members) {
            vstring address{};
            mmc_message_envelope_recipient(c_, a, previous_receipt, previous_flags, &address, &s_->current_to,
                                           &s_->current_orig_to);
            s_->current_receivedfor = (a->logreceived & kNameInReceived) != 0;
            s_->current_receivedfrom = (a->logreceived & kSourceInReceived) != 0;
            ++file_addresses_;
            ++channel_address_count_;
            append_envelope_to(c_, address);
            previous_receipt = a->delivery_receipt;
            previous_flags = a->delivery_flags;
            remember_characteristics(s_, a);
            s_->previous_delivery_flags = a->delivery_flags;
        }
    }

    void write_header(split_state *split, bool first_file) {
        he_header_options *trim = channel_trim_options(real_);
        const int line_length = dest_->headerlinelength, increment = dest_->headerlineincrement,
                  alignment = dest_->headerlabelalignment;
        if (split->part == 0) {
            mm_debug(c_, 0, "  Writing header.\n");
            (void)he_write_aligned_header(header_, line_length, increment, alignment, trim, c_, mmci_write_line);
            return;
        }
        mm_debug(c_, 0, "  Building message/partial header for this part.\n");
        // A later part is judged with the last part's Content-Type (the
        // longer one, with the total), so the header it is judged with is
        // the header it gets when it is the last.
        add_partial_lines(header_, *split, !first_file);
        if (!first_file) {
            compute_header_size(header_, true, false, &part_header_, s_);
            const int64_t left_size = size_of(int64_t{part_header_.bytes} + c_->mm_message_size.bytes -
                                                  split->written.bytes,
                                              int64_t{part_header_.blocks} + c_->mm_message_size.blocks -
                                                  split->written.blocks);
            const int64_t left_lines =
                int64_t{part_header_.lines} + c_->mm_message_size.lines - split->written.lines + 1;
            // A part holds at least one line: with one line left, or none
            // (the part before ran out of lines), this part is the last
            // whatever the limits, even limits the header alone passes.
            const bool one_left =
                !split->carried || int64_t{c_->mm_message_size.lines} - split->written.lines <= 1;
            if (one_left || (left_size <= s_->partial_maxblocks && left_lines <= s_->partial_maxlines)) {
                split->last = true;
            } else {
                remove_partial_lines(header_);
                add_partial_lines(header_, *split, false);
            }
        }
        mm_debug(c_, 0, "  Writing header.\n");
        (void)he_write_aligned_header(header_, line_length, increment, alignment, trim, c_, mmci_write_line);
        compute_header_size(header_, true, false, &part_header_, s_);
        remove_partial_lines(header_);
        if (split->part == 1) {
            write_text(c_, std::string());
            (void)he_write_aligned_header(split->inner, 80, 20, 0, nullptr, c_, mmci_write_line);
            part_header_ = add(part_header_, inner_size(split->inner));
        }
    }

    bool exceeds(const mm_size_record &part) const {
        const int64_t size = size_of(int64_t{part.bytes} + part_header_.bytes, int64_t{part.blocks} + part_header_.blocks);
        const int64_t lines = int64_t{part.lines} + part_header_.lines + 1;
        return size > s_->partial_maxblocks || lines > s_->partial_maxlines;
    }

    void write_body(split_state *split) {
        if (split->part == 0 && converter_ == nullptr) {
            bigvstring *line = nullptr;
            da_flags flags = 0;
            while (mmc_get_line(c_, &line, &flags) == RP_OK)
                mmc_write_line(c_, MM_FILE_BUFFER, line->body, line->length, flags);
            part_body_ = c_->mm_part_size;
            return;
        }
        // One loop for converted lines and the parts of a split copy.  A
        // part holds at least one line and ends only after a complete
        // one; the line that would take it past a limit opens the next.
        mm_size_record part{};
        bool have = split->carried;
        if (!have) have = next_line(&split->line, &split->line_flags);
        split->carried = false;
        while (have) {
            mmc_write_line(c_, MM_FILE_BUFFER, split->line.body, split->line.length, split->line_flags);
            count_line(&part, split->line.length, split->line_flags);
            const da_flags written_flags = split->line_flags;
            have = next_line(&split->line, &split->line_flags);
            if (!have || split->part == 0) continue;
            mm_size_record next = part;
            count_line(&next, split->line.length, split->line_flags);
            // The last part takes whatever is left: no part follows it.
            if (written_flags == 0 && !split->last && exceeds(next)) {
                split->carried = true;
                break;
            }
        }
        // Body counts in blocks as the intake counts them.
        if (block_size() > 1) {
            part.blocks += part.bytes / block_size();
            part.bytes %= block_size();
        }
        if (split->part > 0) split->written = add(split->written, part);
        part_body_ = part;
    }

    // The next body line: the converter's, else the stored text's; false
    // at the end, and when the converter failed (conversion_failed_).
    bool next_line(bigvstring *line, da_flags *flags) {
        if (converter_ == nullptr) return mmc_read_line(c_, line, flags) == RP_OK;
        if (!early_.empty()) {
            *line = early_.front().first;
            *flags = early_.front().second;
            early_.erase(early_.begin());
            return true;
        }
        const rp_replyval r = next_converted_line(s_, converter_.get(), settings_, line, flags);
        if (r == RP_OK) return true;
        if (r != RP_EOF) conversion_failed_ = true;
        return false;
    }

    void write_reasons() {
        const vstringl *when = c_->mm_reason_when_first;
        const bigvstringl *why = c_->mm_reason_why_first;
        for (; when != nullptr; when = when->link, why = why != nullptr ? why->link : nullptr) {
            if (when->val.length <= 0) continue;
            mmc_write_line(c_, MM_FILE_BUFFER, when->val.body, when->val.length, 0);
            if (why != nullptr) mmc_write_line(c_, MM_FILE_BUFFER, why->val.body, why->val.length, 0);
            write_boundary(s_);
        }
    }

    void write_file(const std::vector<mm_address *> &members, split_state *split) {
        mm_address *first = members.front();
        const bool hold = held(first);
        int32_t subdirectory = -1, e1 = 0, e2 = 0;
        if (!mmc_create_message(c_, real_, hold, estimate_, &subdirectory, &e1, &e2)) {
            file_failure(s_, address_of(first), text_of(c_->mm_filename), e1);
            stopped_ = true;  // the remaining runs of the channel are not written
            return;
        }
        mm_debug(c_, 0, "  Message file %.*s created.\n", c_->mm_filename.length, c_->mm_filename.body);
        mmc_message_envelope_begin(c_, first);
        write_recipients(members);
        write_boundary(s_);
        mm_debug(c_, 0, "  End of envelope.\n");

        // Only the run's first file starts the body over; later parts go on
        // from where the one before stopped.
        const bool first_file = split->part == 0;
        if (first_file) {
            mmc_reset_line(c_);
            he_dispose_header(copy_);
            build_header_instance(copy_, dest_->x_env_to && dest_->multiplicity == single_, true, s_);
            if (!c_->mm_fixup_result || forced_to_reprocess()) {
                abandon_file(c_->mm_fixup_result ? std::string() : text_of(c_->mm_local_reply.rp_line));
                return;
            }
            if (s_->plan != nullptr && s_->plan->use_da_line_convert && !convert_header()) {
                abandon_file(conversion_failure(first));
                return;
            }
            compute_header_size(header_, true, false, &part_header_, s_);
        } else {
            build_received(header_, s_);
        }
        if (split->part == 0) {
            mm_debug(c_, 0, "  Checking split limit.\n");
            const int64_t size = copy_size(c_->mm_message_size, part_header_);
            const int64_t lines = int64_t{c_->mm_message_size.lines} + part_header_.lines + 1;
            if (s_->partial_maxblocks < size || s_->partial_maxlines < lines) {
                mm_debug(c_, 0, "  Building initial message/partial header.\n");
                split->part = 1;
                split->id = unique_string() + "@" + id_domain();
                for (he_line_types t : kInnerTypes) move_lines(t, header_, split->inner);
                for (he_line_types t : kCopiedTypes) copy_lines(t, header_, split->inner);
                if (header_[he_mime_version] == nullptr) {
                    // Every part is a MIME message of its own.
                    vstring version{};
                    initstrings(&version, "1.0");
                    he_add_vstring_header(&version, he_mime_version, he_mime_version, 0, header_);
                }
            }
        } else {
            ++split->part;
        }
        write_header(split, split->part <= 1);
        write_text(c_, std::string());
        mm_debug(c_, 0, "  Writing message body.\n");
        c_->mm_part_size = mm_size_record{};
        write_body(split);
        if (conversion_failed_) {
            abandon_file(conversion_failure(first));
            return;
        }
        mm_debug(c_, 0, "  Terminating message body.\n");
        write_boundary(s_);
        write_reasons();
        mm_debug(c_, 0, "  Closing message file.\n");
        mmc_close_line(c_, MM_FILE_BUFFER);
        if (c_->mm_output_error) {
            // Closing removed the file; the failure names it.
            file_failure(s_, address_of(first), text_of(c_->mm_filename), c_->mm_local_reply.os_val1);
            stopped_ = true;
            return;
        }
        s_->message_sent = TRUE;
        ++file_count_;
        keep_file(members, hold, subdirectory);
    }

    // Forcing blind copies moved the channel's recipients (those of this
    // run included) onto the reprocessing list and freed the tree's head:
    // the write-out of this channel cannot go on over them.
    bool forced_to_reprocess() const {
        return channel_index_ > 0 && channel_index_ < c_->mm_channel_addresses_count &&
               c_->mm_channel_addresses[channel_index_] != head_;
    }

    // The file being written goes, with the log entries of its
    // recipients, and the channel's write-out stops.  With a failure text
    // the submission fails the way a file error fails it: nothing of it
    // is queued (a copy the missing-recipient policy refused keeps the
    // refusal as the reply).
    void abandon_file(const std::string &failure) {
        mmc_delete_line(c_);
        log_dispose_entries(&c_->mm_log_entries, &c_->mm_log_vstrings);
        if (!failure.empty()) add_failure(s_, file_error, failure);
        stopped_ = true;
    }

    static std::string conversion_failure(const mm_address *first) {
        return "error converting message for " + address_of(first);
    }

    // Starts the run's conversion over the copy's header and takes the
    // converter's answers until the header is final (a line the
    // converter gives before that is kept for the body); false when the
    // converter fails.
    bool convert_header() {
        mm_debug(c_, 0, "  Converting header.\n");
        const destination_plan &plan = *s_->plan;
        settings_ = conversion_settings{};
        settings_.rewrite_header = mm_da_rewrite_header;
        settings_.max_length = plan.analysed ? dest_->linelength : 0;
        settings_.wrap_length = plan.wrap_length;
        settings_.eightbit = dest_->eightbit;
        settings_.inner_rewrite = dest_->rewriteinner || real_->innertrim || c_->mm_8bit;
        settings_.message_handling = s_->use_da_message_handling;
        settings_.multipart_handling = s_->use_da_multipart_handling;
        settings_.format = plan.output_format;
        settings_.encoding = plan.output_encoding;
        settings_.modes = plan.output_modes;
        // Descriptions made for another destination would relabel this
        // copy's parts by that destination's targets.
        if (plan.analysed) {
            settings_.describe = s_->describe_first;
            settings_.merge = plan.merge_list;
        }
        converter_ = std::make_unique<da_line_context>();
        da_line_context *lc = converter_.get();
        if (start_conversion(s_, lc, header_, settings_) != RP_OK) return false;
        lc->envelope_to_text = c_->mm_envelope_to_text;
        lc->hlinelength = dest_->headerlinelength;
        lc->hlineincrement = dest_->headerlineincrement;
        lc->hlabelalignment = dest_->headerlabelalignment;
        early_.clear();
        for (;;) {
            std::pair<bigvstring, da_flags> line{};
            const rp_replyval r = next_converted_line(s_, lc, settings_, &line.first, &line.second);
            if (r == RP_AOK || r == RP_EOF) return true;  // at the end the header is as final as it gets
            if (r != RP_OK) return false;
            early_.push_back(line);
        }
    }

    void end_conversion() {
        if (converter_ == nullptr) return;
        da_line_end(converter_.get());
        converter_.reset();
        early_.clear();
    }

    void keep_file(const std::vector<mm_address *> &members, bool hold, int32_t subdirectory) {
        pending_file f = written_file(c_, real_, hold, subdirectory);
        f.cache = !hold && !(channel_index_ == kDiscardChannel && mm_master_table != nullptr &&
                             mm_master_table->discard_nocache);
        set_text(&f.first_address, address_of(members.front()));
        const mm_address *first = members.front();
        if (first->username != nullptr && first->username->val.length > 0)
            copyvstring(&f.username, &first->username->val);
        else
            copyvstring(&f.username, &c_->mm_username);
        if (real_->multiplicity != multiple) segcopystring(&f.host, &members.back()->host);
        f.recipients = file_addresses_;
        f.priority = s_->priority;
        f.size = static_cast<int32_t>(std::min<int64_t>(
            size_of(int64_t{part_body_.bytes} + part_header_.bytes, int64_t{part_body_.blocks} + part_header_.blocks),
            INT32_MAX));
        f.sensitivity = s_->sensitivity;
        std::memcpy(f.expiry, s_->expiry_date, sizeof f.expiry);
        deferral_text(c_, first, f.deferred);
        f.logging = dest_->logging;
        s_->pending->files.push_back(f);
    }

  public:
    int32_t channel_index_ = 0;

  private:
    wtend_state *s_;
    mm_context *c_;
    mm_address *head_;
    const mm_channel *real_;
    const mm_channel *dest_;
    he_header copy_;                // the header instance of the current run
    he_line_buffer **header_;
    int32_t estimate_ = 0;
    int32_t channel_address_count_ = 0;
    int32_t file_count_ = 0;
    int32_t file_addresses_ = 0;
    mm_size_record part_header_{};
    mm_size_record part_body_{};
    bool stopped_ = false;
    // The run's conversion: the converter, what it was started with, the
    // lines it gave before the header was final, and whether it failed.
    std::unique_ptr<da_line_context> converter_;
    conversion_settings settings_;
    std::vector<std::pair<bigvstring, da_flags>> early_;
    bool conversion_failed_ = false;
};

void remove_file(const pending_file &f) {
    if (f.log_only) return;
    const std::string path = f.named ? full_path(f.filename) : text_of(f.temporary);
    if (!path.empty()) unlink(path.c_str());
}

void wake(const mm_context *c, const pending_wake &w) {
    if (os_environment.queue_cache_mode == 2) return;  // the job controller learns of files from their entries
    const int32_t jobs = wake_jobs(w.real, w.recipients, w.files);
    const int32_t slot = std::clamp<int32_t>(w.priority, 0, MM_QUEUE_SLOTS - 1);
    vstring queue{};
    if (w.real->queue[slot] > 0) mm_get_pool_string(&queue, w.real->queue[slot]);
    mm_debug(c, 4, "  os_wake_deliver call:\n");
    mm_debug(c, 4, "    channel: %.32s\n", w.real->chancode);
    mm_debug(c, 4, "    queue: %.*s\n", queue.length, queue.body);
    mm_debug(c, 4, "    after: %.*s\n", w.real->after.length, w.real->after.body);
    mm_debug(c, 4, "    numberofjobs: %d\n", jobs);
    vstring empty{};
    const int32_t result = os_wake_deliver(w.real->chancode, &queue, &w.real->after, 1, w.real->searchqueues ? 0 : 16,
                                           jobs, w.real->immediate + 1, w.real->queuepriority * 1000 + 999,
                                           c->mm_deliver_start_time, &c->mm_deliver_unique_id, &empty);
    if (result % 2 == 0) mm_debug(c, 0, "  os_wake_deliver failed: (%d) %s\n", result, std::strerror(errno));
}

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Removes every file of the submission, named or not, and their log
// entries; the directories are synchronised so that no removed name
// comes back after a crash.
bool fail_commit(wtend_state *s) {
    std::set<std::string> directories;
    for (pending_file &f : s->pending->files) {
        if (f.named) directories.insert(directory_of(full_path(f.filename)));
        remove_file(f);
        f.named = false;
        f.temporary.length = 0;
    }
    if (os_environment.mm_fsync)
        for (const std::string &d : directories) {
            int ignored = 0;
            (void)sync_directory(d + "/", &ignored);
        }
    discard_pending(s);
    return false;
}

}  // namespace

void add_failure(wtend_state *s, wtend_error_t kind, const std::string &text) {
    vstring &adr = s->error_adr;
    if (adr.length > 0) catvstrings(&adr, kind != s->error_type ? "; " : ", ");
    if (kind != s->error_type) {
        s->context->mm_local_reply.os_val1 = 0;
        s->context->mm_local_reply.os_val2 = 0;
    }
    const int32_t room = VSTRING_CAPACITY - adr.length;
    catnchar(&adr, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), std::max<int32_t>(room, 0))));
    s->error_type = kind;
}

void write_destination(wtend_state *s, mm_address *head) {
    mm_context *c = s->context;
    if (head == nullptr || c->mm_real_channel == nullptr || c->mm_destination_channel == nullptr) return;
    const mm_channel *destination = c->mm_destination_channel;
    int32_t index = 0;
    for (int32_t i = 1; mm_master_table != nullptr && i <= mm_master_table->channel_table_use; ++i)
        if (channel_index_to_ptr(i) == destination) index = i;
    destination_plan plan;
    s->plan = &plan;
    plan.estimate = destination_setup(s, destination);
    decide_destination(s, destination, index);
    if (destination == mm_local_channel && c->mm_submit_type >= mm_submit_send && c->mm_submit_type <= mm_submit_soml)
        broadcast(s, head);
    // The broadcast's header may have moved the channel's recipients to
    // the reprocessing list, freeing the tree's head.
    if (index > 0 && index < c->mm_channel_addresses_count && c->mm_channel_addresses[index] != head) {
        s->plan = nullptr;
        return;
    }
    Writer writer(s, head);
    writer.channel_index_ = index;
    writer.run();
    s->plan = nullptr;
}

bool commit_pending(wtend_state *s) {
    mm_context *c = s->context;
    wtend_pending &p = *s->pending;
    for (pending_file &f : p.files) {
        if (f.log_only) continue;
        copyvstring(&c->mm_filename, &f.filename);
        copyvstring(&c->mm_temporary_name, &f.temporary);
        c->mm_filename_attempt = f.attempt;
        c->mm_output_error = FALSE;
        c->mm_fd = -1;
        int32_t error = 0;
        crash_point("commit");
        if (!name_message(c, f.real, f.held, f.subdirectory, &error, false)) {
            f.temporary.length = 0;  // naming removed it
            file_failure(s, text_of(f.first_address), text_of(f.filename), error);
            return fail_commit(s);
        }
        copyvstring(&f.filename, &c->mm_filename);
        f.named = true;
    }
    // Each directory once, after all its renames: the names are on disk
    // before any is announced.
    if (os_environment.mm_fsync) {
        std::set<std::string> directories;
        for (const pending_file &f : p.files)
            if (!f.log_only) directories.insert(directory_of(full_path(f.filename)));
        for (const std::string &d : directories) {
            int error = 0;
            if (!sync_directory(d + "/", &error)) {
                file_failure(s, text_of(p.files.front().first_address), d, error);
                return fail_commit(s);
            }
        }
    }
    // Whole and named: announced, logged and woken.
    for (pending_file &f : p.files) {
        const std::string path = f.log_only ? std::string("/dev/null") : full_path(f.filename);
        vstring name{};
        set_text(&name, path);
        crash_point("announce");
        if (f.cache) {
            mm_debug(c, 0, "  Creating queue cache entry.\n");
            message_information info{};
            info.bc = f.size;
            os_mm_put_outbound(f.real->chancode, &name, f.subdirectory, &f.username, &f.host, f.recipients,
                               f.priority, f.expiry, f.deferred, nullptr, &info, &f.real->after, nullptr);
        }
        vstring stamp{};
        p.log_switch = log_make_entries(&f.entries, &f.strings, nullptr, f.size, f.sensitivity, &stamp,
                                        f.message_id.length > 0 ? &f.message_id : &c->mm_message_id, &name,
                                        &f.username, &c->mm_source_system,
                                        &c->mm_log_misc, p.log_switch && f.logging) != FALSE;
    }
    for (const pending_wake &w : p.wakes) wake(c, w);
    p.files.clear();
    p.wakes.clear();
    return true;
}

void discard_pending(wtend_state *s) {
    for (pending_file &f : s->pending->files) {
        if (!f.named) remove_file(f);
        log_dispose_entries(&f.entries, &f.strings);
    }
    s->pending->files.clear();
    s->pending->wakes.clear();
}

}  // namespace vorl::enqueue
