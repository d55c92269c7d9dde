// mm_report.cc - the message one notification carries: a multipart/report
// of report type delivery-status (RFC 3464, RFC 6522) with a text part
// made from the site's templates, the machine-readable delivery-status
// part and the original content as much as the return type asks; or,
// for a vacation notice kept plain, a TEXT/PLAIN message with the
// notice's own text.
//
// Interface (enqueue/report_internal.h): write_report.
//
// The report header starts from the lines given with the entries and the
// To line and gets what it lacks: From (the vacation address, or the
// postmaster's name and address), Message-id, the original Priority and
// Sensitivity, In-reply-to for vacation notices, the Subject, and always
// a Received line, Date, MIME-version and the Content-type with the
// submission's boundary marker; the header writer puts them in its fixed
// order.  The delivery-status part holds the per-message fields
// (Reporting-MTA with this system's name, the original envelope id as
// xtext, the content identifier) and one block per reported entry
// (Action, Status with its comment stripped of backslashes and
// parentheses, Original- and Final-recipient as type and xtext,
// Remote-MTA, Diagnostic-code, the entry's own fields).  The returned
// part is message/rfc822 (the whole message), text/plain (the header and
// the first LINES_TO_RETURN body lines) or text/rfc822-headers (the
// header without its Content-type and Content-transfer-encoding lines,
// which are put back afterwards).
//
// Write errors are not tested line by line: they surface when the file
// is closed.  Diagnostics: none of its own.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "enqueue/context_internal.h"
#include "enqueue/report_internal.h"
#include "vorl/build_config.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/enqueue/text.h"
#include "vorl/header/values.h"
#include "vorl/header/writer.h"
#include "vorl/os/time.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"
#include "vorl/util/xtext.h"
#include "vorl/wkt.h"

namespace vorl::enqueue {
namespace {

// The version a Received line names when RECEIVED_VERSION is empty.
constexpr std::string_view kBuiltInVersion = "VORL " VORL_VERSION_TEXT;
constexpr int32_t kHeaderTag = 4;  // a vacation notice's text opens with header lines

std::string_view view(const vstring &v) { return {v.body, static_cast<size_t>(std::max<int32_t>(v.length, 0))}; }
std::string_view view(const bigvstring &v) {
    return {v.body, static_cast<size_t>(std::max<int32_t>(v.length, 0))};
}

bool holds(uint32_t set, int32_t type) { return type >= 0 && type < 32 && ((set >> type) & 1u) != 0; }

intptr_t tag_of(const bigvstringl *line) { return reinterpret_cast<intptr_t>(line->index); }

void write_text(mm_context *c, std::string_view line) {
    mmc_write_line(c, MM_FILE_BUFFER, line.data(), static_cast<int32_t>(line.size()), 0);
}

// A line of the type at the front of the header (cut at 8192 characters).
void add_line(he_line_buffer **header, he_line_types type, std::string_view text) {
    bigvstring value{};
    const size_t length = std::min<size_t>(text.size(), BIGVSTRING_CAPACITY);
    std::memcpy(value.body, text.data(), length);
    value.length = static_cast<int32_t>(length);
    he_add_bigvstring_header(&value, type, type, FALSE, nullptr, header);
}

// Copies of every line of a type of one header as lines of another type.
void copy_lines(he_line_buffer **from, he_line_types type, he_line_buffer **to, he_line_types as) {
    for (const he_line_buffer *l = from[type]; l != nullptr; l = l->lnext) add_line(to, as, view(l->ltext));
}

void write_header(mm_context *c, he_line_buffer **header) {
    (void)he_write_aligned_header(header, 80, 20, 0, nullptr, c, mmci_write_line);
}

std::string local_host() {
    return mm_local_channel != nullptr ? std::string(view(mm_local_channel->official_hostname)) : std::string();
}

std::string option_or_local(const vstring &option) {
    return option.length > 0 ? std::string(view(option)) : local_host();
}

std::string trimmed_type(const shortalfa type) {
    std::string t(type, strnlen(type, sizeof(shortalfa)));
    t.erase(t.find_last_not_of(' ') + 1);
    return t;
}

// What one report is written with.
struct report_writer {
    wtend_state *s;
    const notary_run *run;
    mm_context *c;
    he_line_buffer **original;  // the original header
    std::string marker;         // "--" and the boundary marker
    bool plain = false;         // the vacation notice as TEXT/PLAIN

    bool group_has(mm_action_types kind) const {
        for (const mm_notary *e = run->recipient_first; e != run->recipient_last; e = e->link)
            if (e->action == kind) return true;
        return false;
    }
    bool first_is_headed_vacation() const {
        const mm_notary *first = run->recipient_first;
        return first->detail != nullptr && tag_of(first->detail) == kHeaderTag;
    }

    // From, Message-id, Priority and Sensitivity, In-reply-to, Subject,
    // Received, Date, MIME-version and Content-type.
    void complete_header(he_line_buffer **report, const vstring &message_id, notice_text_state *text) const {
        const mm_notary *first = run->recipient_first;
        if (report[he_from] == nullptr) {
            if (first->action == mm_action_vacation) {
                add_line(report, he_from, view(first->val));
            } else {
                std::string from = postmaster_personal(c);
                if (!from.empty()) from += ' ';
                add_line(report, he_from, from + "<" + postmaster_address(c) + ">");
            }
        }
        if (report[he_message_id] == nullptr) add_line(report, he_message_id, view(message_id));
        if (report[he_priority] == nullptr) copy_lines(original, he_priority, report, he_priority);
        if (report[he_sensitivity] == nullptr) copy_lines(original, he_sensitivity, report, he_sensitivity);
        if ((c->mm_notary_actions & (1 << mm_action_vacation)) != 0 && report[he_in_reply_to] == nullptr)
            copy_lines(original, he_message_id, report, he_in_reply_to);
        probe_notification_language(s, run, text);
        if (report[he_subject] == nullptr) add_line(report, he_subject, notification_subject(s, run, text));

        const mm_master_record *m = mm_master_table;
        vstring now{};
        os_catdatetime(&now);
        std::string received = "from " + option_or_local(m->received_domain) + " (";
        received += m->received_version.length > 0 ? view(m->received_version) : kBuiltInVersion;
        received += ") id <" + std::string(view(c->mm_session_unique_id)) + "@" + option_or_local(m->id_domain) +
                    ">; " + std::string(view(now));
        add_line(report, he_received, received);
        if (report[he_date] == nullptr) add_line(report, he_date, view(now));
        if (report[he_mime_version] == nullptr) add_line(report, he_mime_version, "1.0");

        add_content_type(report);
    }

    // TEXT/PLAIN, or multipart/report with the report type and the
    // submission's boundary marker.
    void add_content_type(he_line_buffer **report) const {
        vstring type{}, subtype{};
        option *parameters = nullptr;
        if (plain) {
            initstrings(&type, "TEXT");
            initstrings(&subtype, "PLAIN");
        } else {
            initstrings(&type, "multipart");
            initstrings(&subtype, "report");
            vstring name{}, value{};
            initstrings(&name, "boundary");
            put_option_string(&parameters, &name, &s->boundary_marker_raw);
            initstrings(&name, "report-type");
            initstrings(&value, "delivery-status");
            put_option_string(&parameters, &name, &value);  // first: it reads before the boundary
        }
        bigvstring line{};
        bigvstringl *over = nullptr;
        put_content_type(&type, &subtype, parameters, &line, &over);
        dispose_options(&parameters);
        he_add_bigvstring_header(&line, he_content_type, he_content_type, FALSE, over, report);
    }

    // The vacation notice's own lines.
    void write_plain() const {
        const mm_notary *first = run->recipient_first;
        if (!first_is_headed_vacation()) write_text(c, {});
        for (const bigvstringl *l = first->detail; l != nullptr; l = l->link) write_text(c, view(l->val));
    }

    void write_text_part(notice_text_state *text) const {
        for (int32_t slot = mm_action_prefix; slot <= mm_action_suffix; ++slot) {
            if (!holds(run->notary_returns[slot], run->return_this)) continue;
            if (slot == mm_action_vacation) collect_vacation_lines(run, text);
            else (void)write_notice_template(s, run, slot, text, mmci_write_line, c);
        }
        for (const bigvstringl *l = text->collected_first; l != nullptr; l = l->link) write_text(c, view(l->val));
        write_text(c, {});
        write_text(c, marker);
    }

    // Reporting-MTA, Original-envelope-id, X400-Content-identifier.
    void write_message_fields() const {
        he_header fields;
        he_init_header(fields);
        char host[254] = {};
        std::string name = wkt_gethostname(host, sizeof host) == 0 && host[0] != '\0' ? host : local_host();
        const mm_channel *channel = c->mm_source_channel;
        const std::string source = channel != nullptr ? std::string(view(channel->official_hostname)) : "";
        const size_t room = VSTRING_CAPACITY - std::min<size_t>(VSTRING_CAPACITY, 4 + source.size() + 3);
        if (name.size() > room) name.resize(room);
        add_line(fields, he_reporting_mta, "dns;" + name + " (" + source + ")");
        vstring envid{};
        if (c->mm_original_envelope_id.length > 0 && encode_xtext(&envid, &c->mm_original_envelope_id, 252, 2))
            add_line(fields, he_original_envelope_id, view(envid));
        for (he_line_types t : {he_x400_content_identifier, he_content_identifier, he_ua_content_id})
            if (original[t] != nullptr) {
                add_line(fields, he_x400_content_identifier, view(original[t]->ltext));
                break;
            }
        write_header(c, fields);
        he_dispose_header(fields);
    }

    static const char *action_word(mm_action_types kind) {
        switch (kind) {
        case mm_action_delayed:
        case mm_action_vacation:
        case mm_action_deferred: return "delayed";
        case mm_action_delivered: return "delivered";
        case mm_action_read: return "read";
        case mm_action_forwarded: return "expanded";
        case mm_action_monitor: return "monitor";
        default: return "failed";
        }
    }

    // One entry's block.
    void write_entry_fields(const mm_notary *e) const {
        he_header fields;
        he_init_header(fields);
        add_line(fields, he_action, action_word(e->action));
        std::string status = std::to_string(e->status_value.class_) + "." +
                             std::to_string(e->status_value.subject) + "." +
                             std::to_string(e->status_value.detail);
        if (e->status_comment != nullptr) {
            std::string comment;
            for (char ch : view(e->status_comment->val))
                if (ch != '\\' && ch != '(' && ch != ')') comment += ch;
            status += " (" + comment + ")";
        }
        add_line(fields, he_status, status);
        std::string original_recipient;
        vstring encoded{};
        if (e->orig_val.length > 0 && encode_xtext(&encoded, &e->orig_val, 252, 2)) {
            original_recipient = trimmed_type(e->orig_val_type) + ";" + std::string(view(encoded));
            add_line(fields, he_original_recipient, original_recipient);
        }
        const mm_channel *source = c->mm_source_channel;
        if (source != nullptr && source->suppressfinal && !original_recipient.empty()) {
            add_line(fields, he_final_recipient, original_recipient);
        } else {
            encoded.length = 0;
            const bool ok = encode_xtext(&encoded, &e->val, -252, 2);
            add_line(fields, he_final_recipient,
                     trimmed_type(e->val_type) + ";" + std::string(view(ok ? encoded : e->val)));
        }
        if (e->remote_mta != nullptr) add_line(fields, he_remote_mta, view(e->remote_mta->val));
        if (e->diagnostic_code != nullptr) add_line(fields, he_diagnostic_code, view(e->diagnostic_code->val));
        write_header(c, fields);
        he_dispose_header(fields);
        if (e->extra_headers != nullptr) write_header(c, e->extra_headers);
    }

    void write_status_part() const {
        write_text(c, "Content-type: message/delivery-status");
        write_text(c, {});
        write_message_fields();
        for (const mm_notary *e = run->recipient_first; e != run->recipient_last; e = e->link) {
            if (run->return_this != 4 && !holds(run->notary_returns[e->action], run->return_this)) continue;
            write_text(c, {});
            write_entry_fields(e);
        }
        write_text(c, {});
        write_text(c, marker);
    }

    // The original header without its Content-type and
    // Content-transfer-encoding lines, which are put back.
    void write_bare_header() const {
        he_line_buffer *detached[2] = {original[he_content_type], original[he_content_transfer_encoding]};
        const he_line_types types[2] = {he_content_type, he_content_transfer_encoding};
        for (int i = 0; i < 2; ++i) {
            if (detached[i] == nullptr) continue;
            he_unweave_lines(detached[i], original);
            original[types[i]] = nullptr;
        }
        write_header(c, original);
        for (int i = 0; i < 2; ++i) {
            if (detached[i] == nullptr) continue;
            original[types[i]] = detached[i];
            he_weave_lines(detached[i], original, FALSE);
        }
    }

    // Body lines from the start; limit < 0 every one.
    void write_body(int32_t limit) const {
        mmc_reset_line(c);
        c->mm_part_size = mm_size_record{};
        bigvstring *line = nullptr;
        da_flags flags = 0;
        int32_t lines = 0;
        while ((limit < 0 || lines < limit) && mmc_get_line(c, &line, &flags) == RP_OK) {
            mmc_write_line(c, MM_FILE_BUFFER, line->body, line->length, flags);
            if (flags == 0) ++lines;
        }
    }

    void write_returned_part() const {
        const int32_t lines_to_return = mm_master_table->lines_to_return;
        const int32_t r = run->return_this;
        if (r == 2) {
            write_text(c, "Content-type: message/rfc822");
            write_text(c, {});
            write_header(c, original);
            write_text(c, {});
            write_body(-1);
        } else if (r == 3 && lines_to_return >= 1) {
            write_text(c, "Content-type: text/plain");
            write_text(c, {});
            write_header(c, original);
            write_text(c, {});
            write_body(lines_to_return);
        } else {
            write_text(c, "Content-type: text/rfc822-headers");
            write_text(c, {});
            write_bare_header();
            write_text(c, {});
        }
        write_text(c, {});
        write_text(c, marker + "--");
    }
};

}  // namespace

void write_report(wtend_state *s, const notary_run *run, he_line_buffer **report, const vstring &message_id) {
    mm_context *c = s->context;
    report_writer w{s, run, c, c->mm_message_header[c->mm_readwhich == 1 ? 1 : 0],
                    "--" + std::string(view(s->boundary_marker_raw))};
    w.plain = holds(run->notary_returns[mm_action_vacation], run->return_this) &&
              mm_master_table->vacation_notice_format == 0 && w.group_has(mm_action_vacation);
    c->mm_part_size = mm_size_record{};
    notice_text_state text;
    write_boundary(s);
    w.complete_header(report, message_id, &text);
    write_header(c, report);
    he_dispose_header(report);
    if (w.plain) {
        w.write_plain();
    } else {
        write_text(c, {});
        write_text(c, {});
        write_text(c, w.marker);
        w.write_text_part(&text);
        w.write_status_part();
        w.write_returned_part();
    }
    dispose_notice_text(&text);
    write_boundary(s);
}

}  // namespace vorl::enqueue
