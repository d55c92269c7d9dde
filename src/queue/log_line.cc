// log_line.cc - the message log's entry lines.
//
// One line per entry, its fields separated by one blank (the prefix ends
// with one): the two channels (trailing blanks removed, but blank padded
// to at least 12 characters, never cut), the action letter upper-cased
// with "A" after it for SASL and "S" for TLS, the size, envelope From,
// original To and envelope To, then the optional fields the settings ask
// for: notification flags, file name, message id, user name, source
// system, sensitivity, the diagnostic (when its length is 0 or more), the
// transport and the application information.  An empty text still takes
// its blank.  Format 3 writes each text field as its length, ":" and the
// text; numbers, channels and the action are never counted.
//
// Every byte below 0x20 and 0x7F in a field is written as a blank (one
// for one, so a count stays true): no field can end the line or forge
// another.  The line stops one short of the hugevstring's capacity, so its
// line end always fits.
//
// A connection event's line is the channel (the same rule), a blank, "-"
// for an outbound or "+" for an inbound connection, 12 blanks, the event
// letter upper-cased, the transport and the application information, and
// the message id and the user name when not empty (text fields counted in
// format 3 as above).
//
// Interface (queue/log_internal.h): log_line_append, log_entry_line;
// (queue/connections_internal.h) log_connection_line.
// Diagnostics: none.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "queue/connections_internal.h"
#include "queue/log_internal.h"

namespace {

constexpr int32_t line_room = HUGEVSTRING_CAPACITY - 1;

// Connection bits of log_connection that add fields to message entries.
constexpr int32_t connection_source_system = 1;
constexpr int32_t connection_transport = 32;
constexpr int32_t connection_application = 64;

// The shortest width of a channel field.
constexpr int32_t channel_width = 12;

void append_text(hugevstring *line, const char *text, int32_t length) {
    log_line_append(line, text, length, FALSE);
}

void append_number(hugevstring *line, int32_t value) {
    char digits[16];
    const int n = snprintf(digits, sizeof digits, "%d", static_cast<int>(value));
    append_text(line, digits, n);
}

void blank(hugevstring *line) { append_text(line, " ", 1); }

void append_channel(hugevstring *line, const char *channel) {
    int32_t n = static_cast<int32_t>(sizeof(ch_chancode));
    while (n > channel_width && channel[n - 1] == ' ') --n;
    log_line_append(line, channel, n, TRUE);
}

// A text field in the current format: counted in format 3.
void append_field(hugevstring *line, const char *text, int32_t length) {
    if (length < 0) length = 0;
    if (log_settings.log_format >= 3) {
        append_number(line, length);
        append_text(line, ":", 1);
    }
    log_line_append(line, text, length, TRUE);
}

void append_field(hugevstring *line, const segstring &seg) {
    if (seg.link == nullptr || seg.length <= 0 || seg.base < 0 || seg.base + seg.length > seg.link->val.length) {
        append_field(line, "", 0);
        return;
    }
    append_field(line, seg.link->val.body + seg.base, seg.length);
}

void append_field(hugevstring *line, const vstring *v) {
    if (v == nullptr) append_field(line, "", 0);
    else append_field(line, v->body, v->length);
}

void append_action(hugevstring *line, const log_entry_type *entry, const log_misc *misc) {
    char action = entry->action;
    if (action >= 'a' && action <= 'z') action = static_cast<char>(action - 'a' + 'A');
    log_line_append(line, &action, 1, TRUE);
    if (misc != nullptr && misc->sasl_used) append_text(line, "A", 1);
    if (misc != nullptr && misc->tls_used) append_text(line, "S", 1);
}

}  // namespace

void log_line_append(hugevstring *line, const char *text, int32_t length, boolean blank_controls) {
    if (text == nullptr || length <= 0) return;
    if (line->length < 0) line->length = 0;
    const int32_t room = line_room - line->length;
    const int32_t n = length < room ? length : (room < 0 ? 0 : room);
    char *to = line->body + line->length;
    memcpy(to, text, static_cast<size_t>(n));
    if (blank_controls)
        for (int32_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(to[i]);
            if (c < 0x20 || c == 0x7f) to[i] = ' ';
        }
    line->length += n;
    line->body[line->length] = '\0';
}

void log_entry_line(hugevstring *line, const vstring *prefix, const log_entry_type *entry,
                    const log_line_fields *fields) {
    const log_settings_record &s = log_settings;
    const log_misc *misc = fields->misc;
    line->length = 0;
    line->body[0] = '\0';
    if (prefix != nullptr) append_text(line, prefix->body, prefix->length);
    append_channel(line, entry->source_channel);
    blank(line);
    append_channel(line, entry->dest_channel);
    blank(line);
    append_action(line, entry, misc);
    blank(line);
    append_number(line, fields->log_size);
    blank(line);
    append_field(line, entry->source);
    blank(line);
    append_field(line, entry->origdest);
    blank(line);
    append_field(line, entry->dest);
    if (s.log_notary) {
        blank(line);
        append_number(line, entry->delivery_receipts);
    }
    const struct {
        boolean on;
        const vstring *text;
    } optional[] = {{s.log_filename, fields->filename},
                    {s.log_message_id, fields->message_id},
                    {s.log_username, fields->username},
                    {(s.log_connection & connection_source_system) != 0, fields->source_system}};
    for (const auto &o : optional)
        if (o.on) {
            blank(line);
            append_field(line, o.text);
        }
    if (s.log_sensitivity) {
        blank(line);
        append_number(line, fields->sensitivity);
    }
    if (entry->diag.length >= 0) {
        blank(line);
        append_field(line, entry->diag);
    }
    if (misc != nullptr && (s.log_connection & connection_transport) != 0 && misc->transportinfo.length >= 0) {
        blank(line);
        append_field(line, &misc->transportinfo);
    }
    if (misc != nullptr && (s.log_connection & connection_application) != 0 && misc->applicationinfo.length >= 0) {
        blank(line);
        append_field(line, &misc->applicationinfo);
    }
}

void log_connection_line(hugevstring *line, const vstring *prefix, char action, const char *chan,
                         boolean outbound, const vstring *transportinfo, const vstring *applicationinfo,
                         const vstring *message_id, const vstring *username) {
    line->length = 0;
    line->body[0] = '\0';
    if (prefix != nullptr) append_text(line, prefix->body, prefix->length);
    append_channel(line, chan);
    // The direction and 12 blanks put the event letter in the column of
    // the action letter of message entries.
    append_text(line, outbound ? " -            " : " +            ", 14);
    if (action >= 'a' && action <= 'z') action = static_cast<char>(action - 'a' + 'A');
    log_line_append(line, &action, 1, TRUE);
    blank(line);
    append_field(line, transportinfo);
    blank(line);
    append_field(line, applicationinfo);
    for (const vstring *more : {message_id, username})
        if (more != nullptr && more->length > 0) {
            blank(line);
            append_field(line, more);
        }
}
