// log_queue_entry.cc - pending message-log entries of an operation.
//
// An operation (a submission or dequeue context, a connection) collects
// its events with log_queue_entry while it works; the texts of all its
// entries are slices of one string chain of its own.  The entries are
// written when the operation ends; log_dispose_entries drops them
// unwritten.
//
// Interface (vorl/queue/log.h): log_queue_entry, log_dispose_entries.
// Diagnostics: none.
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "vorl/queue/log.h"
#include "vorl/util/strings.h"
#include "vorl/util/xtext.h"

namespace {

void copy_channel(char *to, const char *from) {
    for (size_t i = 0; i < sizeof(ch_chancode); ++i) {
        const unsigned char c = from != nullptr ? static_cast<unsigned char>(from[i]) : 0;
        to[i] = c < 0x20 ? ' ' : static_cast<char>(c);
        if (from != nullptr && from[i] == '\0') from = nullptr;
    }
}

std::string_view view(const vstring *v) {
    if (v == nullptr || v->length <= 0) return {};
    return {v->body, static_cast<size_t>(v->length)};
}

bool has_at(std::string_view t) { return t.find('@') != std::string_view::npos; }

// An envelope address as logged: "<>" for an empty one in format 2, else
// the address qualified with the local host when it has no at sign.
void logged_address(const vstring *address, vstring *out) {
    out->length = 0;
    const std::string_view a = view(address);
    if (a.empty() && log_settings.log_format == 2) {
        initstrings(out, "<>");
        return;
    }
    catnchar(out, a.data(), static_cast<int32_t>(a.size()));
    if (!has_at(a) && log_settings.log_local_host.length > 0) {
        catchar(out, '@');
        catvstring(out, &log_settings.log_local_host);
    }
}

// The original recipient: type, ";" and address, the type folded to lower
// case in the caller's string, "rfc822;" in front where the type is
// missing, then xtext-encoded.
void logged_original(vstring *address, vstring *out) {
    vstring raw{};
    if (address == nullptr || address->length <= 0) {
        initstrings(&raw, "rfc822;");
    } else {
        const std::string_view a = view(address);
        const size_t semi = a.find(';');
        const int32_t i = semi == std::string_view::npos ? address->length + 1 : static_cast<int32_t>(semi) + 1;
        if (a[0] == '"' || a[0] == '@' || i < 2 || i >= address->length) initstrings(&raw, "rfc822;");
        if (i <= address->length)
            for (int32_t k = 0; k < i; ++k) address->body[k] = static_cast<char>(lower_case(address->body[k]));
        catvstring(&raw, address);
        if (!has_at(a) && log_settings.log_local_host.length > 0) {
            catchar(&raw, '@');
            catvstring(&raw, &log_settings.log_local_host);
        }
    }
    out->length = 0;
    encode_xtext(out, &raw, VSTRING_CAPACITY, 0);
}

}  // namespace

log_entry_type *log_queue_entry(const char *channel1, const char *channel2, char action, const vstring *address1,
                                const vstring *address2, vstring *address3, boolean save, log_entry_type **log_queue,
                                vstringl **log_string) {
    auto *e = static_cast<log_entry_type *>(calloc(1, sizeof(log_entry_type)));
    if (e == nullptr || log_queue == nullptr || log_string == nullptr) {
        free(e);
        return nullptr;
    }
    e->save = save;
    copy_channel(e->source_channel, channel1);
    copy_channel(e->dest_channel, channel2);
    e->action = action;
    vstring text{};
    logged_address(address1, &text);
    copysegstring(&e->source, log_string, &text);
    logged_address(address2, &text);
    copysegstring(&e->dest, log_string, &text);
    logged_original(address3, &text);
    copysegstring(&e->origdest, log_string, &text);
    e->delivery_receipts = -1;
    if (*log_queue == nullptr) {
        *log_queue = e;
        e->last = e;
    } else {
        (*log_queue)->last->next = e;
        (*log_queue)->last = e;
    }
    return e;
}

void log_dispose_entries(log_entry_type **entries, vstringl **estrings) {
    if (entries != nullptr) {
        for (log_entry_type *e = *entries; e != nullptr;) {
            log_entry_type *next = e->next;
            free(e);
            e = next;
        }
        *entries = nullptr;
    }
    if (estrings != nullptr) dispose_vstringl_list(estrings);
}
