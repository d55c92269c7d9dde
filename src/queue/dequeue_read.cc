// dequeue_read.cc - reading an open message file past its envelope: the
// recipients with their option lines, the message text by line or as one
// block, the header into the header model, the rewind to the first text
// line, the delivery attempt records, and the accessors of the envelope
// and recipient values.
//
// Option lines set values that stay in force for the following recipients
// of the file; the original address and its type belong to the next
// address only.  Each recipient read queues one pending log entry.  The
// first line that begins with two 0x01 bytes ends the recipients and is
// the boundary string; a line of those two bytes alone is the legacy form,
// whose boundary is five 0x01 bytes and whose text lines may be escaped
// with a leading 0x02.  The text ends at a line equal to the boundary; an
// end of file first gives one damage line.  A text line longer than the
// caller's buffer comes in pieces, each but the last with flags 1 and no
// LF, so the pieces joined are the line as written; only a piece that
// begins a line can be the boundary or lose an escape.  Recipient and
// option lines are read whole: a value is kept to 252 characters after
// its letter and ";", an address line to 252.  The block form searches the
// mapping for CR LF and the boundary with a skip table, and leaves the
// read point behind the boundary line, where the attempt records begin.
//
// Every text, block and rewind call first reads the recipients still
// unread; an end of file among them deletes the file, and the call then
// stops without touching it.
//
// Interface (vorl/queue/dequeue.h): quc_radr, quc_rlist, quc_rtxt,
// quc_hugertxt, quc_rptr, quc_rreason, quc_rheader, quc_rbtxt, the
// accessors, the qu_ and quci_ forms.  (queue/dequeue_internal.h):
// read_remaining_recipients, count_text_line.  Internal, for tests:
// build_skip, boyer_moore (queue/dequeue_search.h).
//
// Diagnostics: trace lines under qu_debug; the operator message
// "EMPTYFILE, Deleting empty message file " and the file name; detailed
// replies 139 "Address list exhausted", "end of message forced", "end of
// message found", 201 "Message file is empty", "inconsistent message
// file" ("Inconsistent message file" for qu_rbtxt).
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "queue/dequeue_internal.h"
#include "queue/dequeue_search.h"
#include "util/vstring_impl.h"
#include "vorl/header/reader.h"
#include "vorl/header/values.h"
#include "vorl/os/debug.h"
#include "vorl/os/files.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::queue {

namespace {

constexpr char kDamaged[] = "****** MESSAGE DAMAGED IN TRANSIT ******\n";
constexpr int32_t kDefaultReceipts = 276;
constexpr int32_t kSuccessNotice = 8;
constexpr int32_t kFirstFailureNotice = 128;

struct TextOption {
    char letter;
    vstring qu_context::*field;
    const char *label;
};

constexpr TextOption kTextOptions[] = {
    {'B', &qu_context::qu_bcc, "Override BCC is"},
    {'C', &qu_context::qu_comments, "Override comments is"},
    {'E', &qu_context::qu_errors_to, "Override errors-to is"},
    {'I', &qu_context::qu_importance, "Override importance is"},
    {'K', &qu_context::qu_deferred, "Override deferred is"},
    {'M', &qu_context::qu_envelope_from, "Override envelope-from is"},
    {'P', &qu_context::qu_priority, "Override priority is"},
    {'Q', &qu_context::qu_precedence, "Override precedence is"},
    {'S', &qu_context::qu_rsensitivity, "Override sensitivity is"},
    {'T', &qu_context::qu_reply_to, "Override reply-to is"},
    {'U', &qu_context::qu_rusername, "Override username is"},
    {'V', &qu_context::qu_conversion_tag, "Conversion is"},
    {'W', &qu_context::qu_warnings_to, "Override warnings-to is"},
    {'X', &qu_context::qu_expiry, "Override expiry is"},
    {'Y', &qu_context::qu_list_tag, "Override list_tag is"},
};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

template <sized_string S>
std::string_view view(const S &s) {
    return {s.body, static_cast<size_t>(text_length(s))};
}

bool boundary_known(const qu_context *c) { return c->qu_boundary_string.length > 0; }

// A number from the third character of an option line, ended by a blank or
// a tab; false when it does not parse.
bool option_number(const vstring &line, int32_t *value) {
    int32_t pos = 3;
    const charset terms = scan_terms(" \t");
    return getnum(&line, &pos, value, &terms) ? true : false;
}

// The option lines of one recipient, gathered while they are read.
struct Recipient {
    vstring original;
    vstring type;
    bool overridden = false;
};

// One option line: line holds its first 252 characters (for the
// numbers), whole the line, whose value is kept to 252 characters.
void apply_option(qu_context *c, const vstring &line, const bigvstring &whole, Recipient *r) {
    const char letter = upper(line.body[0]);
    vstring value;
    cs_set_bytes(&value, whole.body + 2, whole.length - 2);
    for (const TextOption &o : kTextOptions) {
        if (o.letter != letter) continue;
        c->*o.field = value;
        r->overridden = true;
        trace("  %s \"%.*s\"", o.label, value.length, value.body);
        return;
    }
    int32_t n = 0;
    switch (letter) {
    case '#': c->qu_sequence_number = option_number(line, &n) ? n : 0; r->overridden = true; break;
    case '*': c->qu_delivery_flags = option_number(line, &n) ? n : 0; r->overridden = true; break;
    case 'D': c->qu_delivery_receipts = option_number(line, &n) ? n : kDefaultReceipts; r->overridden = true; break;
    case 'R':
        c->qu_read_receipts = option_number(line, &n) ? n : 0;
        if (value.length > 0) r->overridden = true;
        break;
    case 'F':
        r->original = value;
        trace("  Original address is \"%.*s\"", value.length, value.body);
        break;
    case 'J': {
        std::string_view t = view(value);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        cs_set_bytes(&r->type, t.data(), static_cast<int32_t>(t.size()));
        trace("  Original address type is \"%.*s\"", r->type.length, r->type.body);
        break;
    }
    default: break;
    }
}

bool option_line(const vstring &line) { return line.length >= 2 && line.body[0] != '"' && line.body[1] == ';'; }

rp_replyval end_of_list(qu_context *c) {
    trace("  Address list exhausted.");
    quc_wrply(c, 139, "Address list exhausted", -1, 0, 0);
    return 139;
}

void take_boundary(qu_context *c, const vstring &line) {
    if (line.length == 2)
        cs_set_bytes(&c->qu_boundary_string, kLegacyBoundary, QU_LEGACY_BOUNDARY_LENGTH);
    else
        c->qu_boundary_string = line;
    if (c->qu_file_type == QU_FILE_MAPPED) {
        c->qu_text_start = c->qu_char_ptr;
        c->qu_text_position = c->qu_position;
    }
}

// The success-notice line carries no line end.
void trace_success_notice() {
    if (!qu_debug) return;
    FILE *out = os_output_file();
    if (out == nullptr) return;
    os_write_datetime(out, FALSE);
    fputs("  Success delivery report required for this address.", out);
}

void queue_log_entry(qu_context *c, const vstring &address, vstring *original) {
    const char action = (c->qu_delivery_receipts & kSuccessNotice) != 0 ? 'd' : 'D';
    ch_chancode blanks;
    memset(blanks, ' ', sizeof blanks);
    log_entry_type *e = log_queue_entry(c->qu_log_channel, blanks, action, &c->qu_return_address, &address, original,
                                        c->qu_logging, &c->qu_log_entries, &c->qu_log_vstrings);
    if (e != nullptr) e->delivery_receipts = c->qu_delivery_receipts;
    if (c->qu_process_first > 0 && (c->qu_delivery_receipts & kFirstFailureNotice) != 0) ++c->qu_process_first;
}

rp_replyval address_line(qu_context *c, const vstring &line, Recipient *r, vstring *original_address,
                         vstring *address) {
    vstring original = r->original;
    if (r->original.length > 0 && r->type.length > 0) {
        original = r->type;
        catchar(&original, ';');
        catvstring(&original, &r->original);
    }
    trace("  Next address is \"%.*s\"", line.length, line.body);
    queue_log_entry(c, line, &original);
    if ((c->qu_delivery_receipts & kSuccessNotice) != 0) trace_success_notice();
    if (original_address != nullptr) *original_address = original;
    if (address != nullptr) *address = line;
    return r->overridden ? 97 : 96;
}

// One byte of the file at offset at, or -1.
int byte_at(const qu_context *c, int64_t at) {
    if (at < 0) return -1;
    if (c->qu_file_type != QU_FILE_STREAM)
        return c->qu_file_start != nullptr && at < c->qu_file_length ? static_cast<unsigned char>(c->qu_file_start[at])
                                                                     : -1;
    unsigned char b = 0;
    return c->qu_msgfile != nullptr && pread(fileno(c->qu_msgfile), &b, 1, at) == 1 ? b : -1;
}

// True when the read just made, which gave length characters and flags,
// began a line rather than going on with one a piece before it left
// unfinished.  Told from the bytes before the read, found back from the
// read point: a piece ends where the read point stands, a line before
// its LF and the one CR the reader dropped (a stream's last line may end
// without LF).  Asked only of the rare line that could end the text or
// loses its escape, so a stream's position is not asked for every line.
bool began_line(const qu_context *c, int32_t length, da_flags flags) {
    int64_t at = c->qu_file_type == QU_FILE_STREAM ? (c->qu_msgfile != nullptr ? ftello(c->qu_msgfile) : -1)
                                                   : c->qu_position;
    if (at < 0) return false;
    if (flags == 0) {
        if (byte_at(c, at - 1) == '\n') --at;
        if (byte_at(c, at - 1) == '\r') --at;
    }
    at -= length;
    return at == 0 || (at > 0 && byte_at(c, at - 1) == '\n');
}

// True when a whole line just read is the boundary line.
template <sized_string S>
bool is_boundary(const qu_context *c, const S &line, da_flags flags) {
    return flags == 0 && view(line) == view(c->qu_boundary_string) && began_line(c, line.length, flags);
}

// The text line buffers of quc_rtxt and quc_hugertxt.  A line longer than
// the buffer comes in pieces: flags 1 and no LF for all but its last.
template <sized_string S>
rp_replyval read_text_line(qu_context *c, S *line, da_flags *flags, bool (*reader)(qu_context *, S *, da_flags *)) {
    da_flags ignored = 0;
    if (flags == nullptr) flags = &ignored;
    *flags = 0;
    if (c == nullptr || line == nullptr) return 201;
    if (!boundary_known(c)) read_remaining_recipients(c);
    if (!file_open(c) || c->qu_eof_flag) return 139;
    if (!reader(c, line, flags)) {
        cs_set_text(line, kDamaged);
        *flags = 0;
        c->qu_eof_flag = TRUE;
        quc_wrply(c, 139, "end of message forced", -1, 0, 0);
        trace("  Hit premature real EOF, treat as EOM.");
        return 9;
    }
    bool escaped = false;
    if (c->qu_boundary_string.length == QU_LEGACY_BOUNDARY_LENGTH && line->length > 1 && line->body[0] == '\x02' &&
        began_line(c, line->length, *flags)) {
        memmove(line->body, line->body + 1, static_cast<size_t>(line->length - 1));
        --line->length;
        escaped = true;
    }
    count_text_line(c, line->length, *flags);
    if (!escaped && is_boundary(c, *line, *flags)) {
        c->qu_eof_flag = TRUE;
        quc_wrply(c, 139, "end of message found", -1, 0, 0);
        trace("  End of message found.");
        return 139;
    }
    if (*flags == 0) {
        const int32_t n = std::min(line->length + 1, capacity_of<S>);
        line->body[n - 1] = '\n';
        line->length = n;
    }
    trace("  Return message text line containing %d characters.", line->length);
    return 9;
}

bool big_reader(qu_context *c, bigvstring *l, da_flags *f) { return quc_bigread_line(c, l, f) != FALSE; }
bool huge_reader(qu_context *c, hugevstring *l, da_flags *f) { return quc_hugeread_line(c, l, f) != FALSE; }

rp_replyval rewind_text(qu_context *c, const char *inconsistent) {
    if (c == nullptr) return 201;
    c->qu_log_size = mm_size_record{};
    if (!boundary_known(c)) {
        read_remaining_recipients(c);
        if (!file_open(c)) return 201;
        if (!boundary_known(c)) cs_set_bytes(&c->qu_boundary_string, kLegacyBoundary, QU_LEGACY_BOUNDARY_LENGTH);
    }
    if (!file_open(c)) return 201;
    if (c->qu_file_type == QU_FILE_MAPPED && c->qu_text_start != nullptr) {
        c->qu_char_ptr = c->qu_text_start;
        c->qu_position = c->qu_text_position;
        c->qu_eof_flag = FALSE;
        return 9;
    }
    if (c->qu_file_type != QU_FILE_STREAM || c->qu_msgfile == nullptr) return 201;
    os_reset_file(c->qu_msgfile);
    bigvstring line;
    while (read_whole_line(c, &line)) {
        if (line.length > 1 && line.body[0] == '\x01' && line.body[1] == '\x01') {
            c->qu_eof_flag = FALSE;
            return 9;
        }
    }
    c->qu_eof_flag = TRUE;
    quc_wrply(c, 201, inconsistent, -1, 0, 0);
    return 201;
}

}  // namespace

void build_skip(const unsigned char *pattern, int32_t m, int32_t skip[256]) {
    for (int32_t i = 0; i < 256; ++i) skip[i] = m;
    for (int32_t i = 0; i + 1 < m; ++i) skip[pattern[i]] = m - 1 - i;
}

int32_t boyer_moore(const unsigned char *text, int32_t n, const unsigned char *pattern, int32_t m,
                    const int32_t skip[256]) {
    if (m <= 0 || n < m) return -1;
    for (int32_t k = m - 1; k < n; k += skip[text[k]]) {
        int32_t i = m - 1, j = k;
        while (i >= 0 && text[j] == pattern[i]) {
            --i;
            --j;
        }
        if (i < 0) return j + 1;
    }
    return -1;
}

rp_replyval read_remaining_recipients(qu_context *c) {
    rp_replyval r = 139;
    vstring original, address;
    while (file_open(c) && !c->qu_eof_flag && !boundary_known(c)) {
        r = quc_radr(c, &original, &address);
        if (r >= 128) break;
    }
    return boundary_known(c) ? 139 : r;
}

void count_text_line(qu_context *c, int32_t length, da_flags flags) {
    mm_size_record &s = c->qu_log_size;
    s.bytes += length + (flags == 0 ? 2 : 0);
    const int32_t size = settings().block_size;
    if (size > 1 && s.bytes > size) {
        s.blocks += s.bytes / size;
        s.bytes %= size;
    }
    if (flags == 0) ++s.lines;
}

}  // namespace vorl::queue

using namespace vorl::queue;
using vorl::cs_append_bytes;
using vorl::cs_append_char;
using vorl::cs_set_bytes;
using vorl::text_length;

extern "C" {

rp_replyval quc_radr(qu_context *c, vstring *original_address, vstring *address) {
    if (original_address != nullptr) original_address->length = 0;
    if (address != nullptr) address->length = 0;
    if (c == nullptr) return 201;
    trace("quc_radr called.");
    if (c->qu_eof_flag || boundary_known(c)) return end_of_list(c);
    if (!file_open(c)) return 201;
    Recipient r;
    r.original.length = r.type.length = 0;
    bigvstring whole;
    vstring line;
    for (;;) {
        // Read whole, so that an option value of 252 characters after its
        // letter and ";" is kept whole; an address is kept to 252.
        const bool read = read_whole_line(c, &whole);
        if (read) cs_set_bytes(&line, whole.body, whole.length);
        if (!read) {
            trace("  Deleting empty message file.");
            return discard_message_file(c, "EMPTYFILE, Deleting empty message file ", nullptr,
                                        "Message file is empty");
        }
        if (option_line(line)) {
            apply_option(c, line, whole, &r);
            continue;
        }
        if (line.length >= 2 && line.body[0] == '\x01' && line.body[1] == '\x01') {
            take_boundary(c, line);
            return end_of_list(c);
        }
        return address_line(c, line, &r, original_address, address);
    }
}

rp_replyval qu_radr(vstring *original_address, vstring *address) {
    return quc_radr(qu_context_default, original_address, address);
}

rp_replyval quc_rlist(qu_context *c, vstringl **original_addresses, vstringl **addresses, char action,
                      int32_t receipts_mask) {
    if (original_addresses == nullptr || addresses == nullptr) return 201;
    *original_addresses = *addresses = nullptr;
    if (c == nullptr) return 201;
    auto fresh = []() {
        vstringl *n = nullptr;
        new_vstringl_cache(&n);
        if (n != nullptr) {
            n->link = n->prev = nullptr;
            n->index = nullptr;
            n->val.length = 0;
        }
        return n;
    };
    vstringl *o = fresh(), *a = fresh();
    *original_addresses = o;
    *addresses = a;
    vstringl *last_o = nullptr, *last_a = nullptr;
    rp_replyval r = 201;
    while (o != nullptr && a != nullptr) {
        r = quc_radr(c, &o->val, &a->val);
        a->index = reinterpret_cast<void *>(static_cast<intptr_t>(r));
        if (r >= 128) break;
        log_entry_type *entry = c->qu_log_entries != nullptr ? c->qu_log_entries->last : nullptr;
        if (receipts_mask != 0 && (receipts_mask & c->qu_delivery_receipts) == 0) {
            if (entry != nullptr) entry->action = 'K';
            continue;
        }
        if (action != ' ' && entry != nullptr) entry->action = action;
        o->index = reinterpret_cast<void *>(static_cast<intptr_t>(c->qu_delivery_receipts));
        o->prev = nullptr;
        a->prev = reinterpret_cast<vstringl *>(entry);
        last_o = o;
        last_a = a;
        o->link = fresh();
        a->link = fresh();
        o = o->link;
        a = a->link;
    }
    if (last_o == nullptr) {
        dispose_vstringl_list(original_addresses);
        dispose_vstringl_list(addresses);
        *original_addresses = *addresses = nullptr;
        return r == 201 ? 201 : 138;
    }
    dispose_vstringl_list(&last_o->link);
    dispose_vstringl_list(&last_a->link);
    last_o->link = last_a->link = nullptr;
    if (r == 201) {
        dispose_vstringl_list(original_addresses);
        dispose_vstringl_list(addresses);
        *original_addresses = *addresses = nullptr;
        return 201;
    }
    return 9;
}

rp_replyval qu_rlist(vstringl **original_addresses, vstringl **addresses, char action, int32_t receipts_mask) {
    return quc_rlist(qu_context_default, original_addresses, addresses, action, receipts_mask);
}

rp_replyval quc_rtxt(qu_context *c, bigvstring *line, da_flags *flags) {
    trace("quc_rtxt called.");
    return read_text_line(c, line, flags, big_reader);
}

rp_replyval qu_rtxt(bigvstring *line, da_flags *flags) { return quc_rtxt(qu_context_default, line, flags); }

rp_replyval quci_rtxt(void *context, bigvstring *line, da_flags *flags) {
    return quc_rtxt(static_cast<qu_context *>(context), line, flags);
}

rp_replyval quc_hugertxt(qu_context *c, hugevstring *line, da_flags *flags) {
    trace("quc_hugertxt called.");
    return read_text_line(c, line, flags, huge_reader);
}

rp_replyval qu_hugertxt(hugevstring *line, da_flags *flags) {
    return quc_hugertxt(qu_context_default, line, flags);
}

rp_replyval quc_rptr(qu_context *c, char **text, int32_t *length) {
    if (length != nullptr) *length = 0;
    if (c == nullptr) return 201;
    trace("quc_rptr called.");
    if (!boundary_known(c)) read_remaining_recipients(c);
    if (!file_open(c)) return 201;
    if (text != nullptr) *text = c->qu_char_ptr;
    if (c->qu_eof_flag) return 9;
    if (c->qu_file_type != QU_FILE_MAPPED || c->qu_file_start == nullptr ||
        c->qu_boundary_string.length == QU_LEGACY_BOUNDARY_LENGTH)
        return 201;
    unsigned char pattern[VSTRING_CAPACITY + 2] = {'\r', '\n'};
    const int32_t m = 2 + text_length(c->qu_boundary_string);
    memcpy(pattern + 2, c->qu_boundary_string.body, static_cast<size_t>(m - 2));
    int32_t skip[256];
    build_skip(pattern, m, skip);
    const auto *from = reinterpret_cast<const unsigned char *>(c->qu_file_start + c->qu_position);
    const int32_t n = std::max(c->qu_file_length - c->qu_position, 0);
    const int32_t p = boyer_moore(from, n, pattern, m, skip);
    c->qu_eof_flag = TRUE;
    if (p < 0) {
        if (length != nullptr) *length = n;
        c->qu_position = c->qu_file_length;
        c->qu_char_ptr = c->qu_file_start + c->qu_file_length;
        return 202;
    }
    if (length != nullptr) *length = p + 2;
    c->qu_position += p + 2;
    c->qu_char_ptr = c->qu_file_start + c->qu_position;
    // The closing boundary line is read as well, so that the attempt
    // records follow, as after the last text line.
    char *boundary = nullptr;
    int32_t boundary_length = 0;
    da_flags flags = 0;
    quc_next_line(c, &boundary, &boundary_length, &flags);
    return 9;
}

rp_replyval quc_rreason(qu_context *c, vstring *when, bigvstring *why) {
    if (when != nullptr) when->length = 0;
    if (why != nullptr) why->length = 0;
    if (c == nullptr || !c->qu_eof_flag) return 201;
    vstring w;
    da_flags flags = 0;
    if (!quc_read_line(c, &w, &flags)) return 139;
    bigvstring text, line;
    text.length = 0;
    while (quc_bigread_line(c, &line, &flags)) {
        if (is_boundary(c, line, flags)) break;
        if (line.length == 0) continue;
        cs_append_bytes(&text, line.body, line.length);
        if (flags == 0) cs_append_char(&text, '\n');
    }
    if (when != nullptr) *when = w;
    if (why != nullptr) *why = text;
    return w.length == 0 ? 201 : 9;
}

rp_replyval qu_rreason(vstring *when, bigvstring *why) { return quc_rreason(qu_context_default, when, why); }

rp_replyval quc_rheader(qu_context *c, he_line_buffer **header) {
    if (c == nullptr || header == nullptr) return 201;
    const rp_replyval r = he_read_legal_header(header, c, quci_rtxt);
    if (r >= 128) return r;
    if (c->qu_message_id.length == 0) {
        const he_line_buffer *id = header[he_message_id] != nullptr ? header[he_message_id]
                                                                     : header[he_resent_message_id];
        if (id != nullptr) cs_set_bytes(&c->qu_message_id, id->ltext.body, text_length(id->ltext));
    }
    c->qu_sensitivity = he_get_sensitivity(header);
    return r;
}

rp_replyval qu_rheader(he_line_buffer **header) { return quc_rheader(qu_context_default, header); }

rp_replyval quc_rbtxt(qu_context *c) { return rewind_text(c, "inconsistent message file"); }
rp_replyval qu_rbtxt(void) { return rewind_text(qu_context_default, "Inconsistent message file"); }
rp_replyval quci_rbtxt(void *context) { return quc_rbtxt(static_cast<qu_context *>(context)); }

rp_replyval quc_sender_char(qu_context *c, char *source_channel, vstring *source_system, vstring *username) {
    if (c == nullptr) return 201;
    if (source_channel != nullptr) memcpy(source_channel, c->qu_source_channel, sizeof(ch_chancode));
    if (source_system != nullptr) *source_system = c->qu_source_system;
    if (username != nullptr) *username = c->qu_entry_info.username;
    return 9;
}

rp_replyval qu_sender_char(char *source_channel, vstring *source_system, vstring *username) {
    return quc_sender_char(qu_context_default, source_channel, source_system, username);
}

rp_replyval quc_destination_char(qu_context *c, char *destination_channel) {
    if (c == nullptr) return 201;
    if (destination_channel != nullptr)
        memcpy(destination_channel, c->qu_destination_channel, sizeof(ch_chancode));
    return 9;
}

rp_replyval qu_destination_char(char *destination_channel) {
    return quc_destination_char(qu_context_default, destination_channel);
}

rp_replyval quc_radr_char(qu_context *c, vstring *envelope_from, vstring *reply_to, vstring *errors_to,
                          vstring *warnings_to, vstring *comments, vstring *bcc, vstring *username,
                          vstring *priority, vstring *sensitivity, vstring *importance, vstring *precedence,
                          vstring *deferred, vstring *expiry, vstring *list_tag, int32_t *sequence_number,
                          int32_t *read_receipts, int32_t *delivery_receipts, int32_t *delivery_flags) {
    if (c == nullptr) return 201;
    auto put = [](vstring *out, const vstring &v) {
        if (out != nullptr) *out = v;
    };
    auto put_number = [](int32_t *out, int32_t v) {
        if (out != nullptr) *out = v;
    };
    put(envelope_from, c->qu_envelope_from);
    put(reply_to, c->qu_reply_to);
    put(errors_to, c->qu_errors_to);
    put(warnings_to, c->qu_warnings_to);
    put(comments, c->qu_comments);
    put(bcc, c->qu_bcc);
    put(username, c->qu_rusername);
    put(priority, c->qu_priority);
    put(sensitivity, c->qu_rsensitivity);
    put(importance, c->qu_importance);
    put(precedence, c->qu_precedence);
    put(deferred, c->qu_deferred);
    put(expiry, c->qu_expiry);
    put(list_tag, c->qu_list_tag);
    put_number(sequence_number, c->qu_sequence_number);
    put_number(read_receipts, c->qu_read_receipts);
    put_number(delivery_receipts, c->qu_delivery_receipts);
    put_number(delivery_flags, c->qu_delivery_flags);
    return 9;
}

rp_replyval qu_radr_char(vstring *envelope_from, vstring *reply_to, vstring *errors_to, vstring *warnings_to,
                         vstring *comments, vstring *bcc, vstring *username, vstring *priority, vstring *sensitivity,
                         vstring *importance, vstring *precedence, vstring *deferred, vstring *expiry,
                         vstring *list_tag, int32_t *sequence_number, int32_t *read_receipts,
                         int32_t *delivery_receipts, int32_t *delivery_flags) {
    return quc_radr_char(qu_context_default, envelope_from, reply_to, errors_to, warnings_to, comments, bcc, username,
                         priority, sensitivity, importance, precedence, deferred, expiry, list_tag, sequence_number,
                         read_receipts, delivery_receipts, delivery_flags);
}

int32_t quc_get_encoding(qu_context *c) { return c != nullptr ? c->qu_encoding : QU_ENCODING_NONE; }
int32_t qu_get_encoding(void) { return quc_get_encoding(qu_context_default); }
int32_t quc_get_submit_type(qu_context *c) { return c != nullptr ? c->qu_submit_type : 0; }
int32_t qu_get_submit_type(void) { return quc_get_submit_type(qu_context_default); }

rp_replyval quc_get_sizes(qu_context *c, int32_t *blocks, int32_t *lines) {
    if (c == nullptr) return 201;
    if (blocks != nullptr) *blocks = c->qu_block_estimate;
    if (lines != nullptr) *lines = 0;
    return 9;
}

rp_replyval qu_get_sizes(int32_t *blocks, int32_t *lines) { return quc_get_sizes(qu_context_default, blocks, lines); }

}  // extern "C"
