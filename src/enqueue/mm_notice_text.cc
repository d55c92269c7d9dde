// mm_notice_text.cc - the text part of a notification, made from the
// site's templates: the language probe, the Subject, each kind's
// template with its directives, and the lines kept for the end of the
// text part.
//
// Interface (enqueue/notify_internal.h): probe_notification_language,
// notification_subject, write_notice_template, collect_vacation_lines,
// dispose_notice_text.
//
// Templates are text files opened by logical name ("VORL_LANG:" and the
// kind's file name, or the prefix the "notification_language" mapping
// gives with flag I).  The prefix template opens with a header of its
// own, ended by an empty line: it becomes the text part's header, and
// the CHARSET of its Content-type the charset the returned header's
// encoded words are shown in.  Every other line is copied with its
// directives: the quote character (NOTARY_QUOTE, the per-cent sign by
// default; a value outside 0..255 counts as that) and one character
// after it (quote, B, C, F, L, S, s, U, u, H, R; anything else gives
// nothing, as does a quote at the end of a line).  A line the directives
// make longer than a long string is handed over in pieces.  H puts the original header after the line, R the recipient
// blocks of the template's kind.  The header options of
// VORL_TABLE:return_header.opt are read once per context before its
// first template and govern the original header shown.
//
// Every line goes through the caller's line writer, its CR, LF and NUL
// made blanks and a leading 0x01 too, as the envelope's values are: the
// recipient blocks carry outside text (addresses, a remote server's reply
// as reason and diagnostic code, its name).  A template that cannot be
// opened is skipped; the report is written without it.
//
// Diagnostics: debug lines at the context's level ("  Notification
// language probe: ...", "  Notification language result: ...",
// "  Opening notification file: ...", "     File open failed (e1,e2)").
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "enqueue/context_internal.h"
#include "enqueue/notify_internal.h"
#include "enqueue/wtend_internal.h"
#include "util/charset.h"
#include "vorl/address/alias.h"
#include "vorl/config/channel.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/header/encoded_words.h"
#include "vorl/header/options.h"
#include "vorl/header/reader.h"
#include "vorl/header/values.h"
#include "vorl/header/writer.h"
#include "vorl/os/eight_bit.h"
#include "vorl/os/files.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/number.h"
#include "vorl/util/options.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {

namespace {

constexpr intptr_t kOwnHeaderTag = 4;  // a vacation text that begins with header lines of its own
constexpr int32_t kDefaultQuote = '%';  // NOTARY_QUOTE outside 0..255

// Each slot's template (slot 5, vacation, has none) and its word in the
// language probe (prefix and suffix have none).
constexpr struct {
    const char *file;
    const char *word;
} kSlots[kNotaryKinds] = {
    {"VORL_LANG:return_prefix.txt", nullptr},        {"VORL_LANG:return_failed.txt", "failed"},
    {"VORL_LANG:return_bounced.txt", "bounced"},     {"VORL_LANG:return_timedout.txt", "timedout"},
    {"VORL_LANG:return_delayed.txt", "delayed"},     {nullptr, "vacation"},
    {"VORL_LANG:return_deferred.txt", "deferred"},   {"VORL_LANG:return_delivered.txt", "delivered"},
    {"VORL_LANG:return_read.txt", "read"},           {"VORL_LANG:return_forwarded.txt", "forwarded"},
    {"VORL_LANG:return_monitor.txt", "monitor"},     {"VORL_LANG:return_bounced.txt", "bounced"},
    {"VORL_LANG:return_suffix.txt", nullptr},
};

// The labels of a recipient block, elements 2 to 6 of the language
// result with flag H.
constexpr const char *kBlockLabels[] = {"  Recipient address: ", "  Original address: ", "  Reason: ",
                                        "  Diagnostic code: ", "  Remote system: "};
constexpr int32_t kFirstLabelElement = 2;

std::string_view view(const vstring &v) { return {v.body, static_cast<size_t>(std::max<int32_t>(v.length, 0))}; }
std::string_view view(const bigvstring &v) {
    return {v.body, static_cast<size_t>(std::max<int32_t>(v.length, 0))};
}
std::string_view view(const vstringl *l) { return l != nullptr ? view(l->val) : std::string_view{}; }

vstring to_vstring(std::string_view text) {
    vstring v{};
    initstring(&v, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
    return v;
}

intptr_t tag_of(const bigvstringl *line) { return reinterpret_cast<intptr_t>(line->index); }

he_line_buffer *const *original_header(const mm_context *c) {
    return c->mm_message_header[c->mm_readwhich == 1 ? 1 : 0];
}
he_line_buffer **original_header(mm_context *c) { return c->mm_message_header[c->mm_readwhich == 1 ? 1 : 0]; }

bool holds(uint32_t set, int32_t return_type) {
    return return_type >= 0 && return_type < 32 && (set & (uint32_t{1} << return_type)) != 0;
}

bool has_either(const charset &flags, char upper) {
    return charset_has(&flags, static_cast<unsigned char>(upper)) ||
           charset_has(&flags, static_cast<unsigned char>(upper + ('a' - 'A')));
}

// Element n of the language result ("" when it has none).
std::string language_element(const notice_text_state *text, int32_t n) {
    vstring out{};
    if (!catelement(&out, n, '|', &text->language)) return {};
    return std::string(view(out));
}

// A copy of one detail line at the end of the collected lines.
void collect(notice_text_state *text, const bigvstringl *line) {
    bigvstringl *copy = nullptr;
    new_bigvstringl_cache(&copy);
    if (copy == nullptr) return;
    copy->link = nullptr;
    copy->prev = text->collected_last;
    copy->index = line->index;
    copy->val = line->val;
    if (text->collected_last != nullptr) text->collected_last->link = copy;
    else text->collected_first = copy;
    text->collected_last = copy;
}

// The caller's line writer.  Every line passes blank_line_breaks on its
// way: a value from elsewhere (a remote server's reply text, a decoded
// original recipient, an encoded word of the original header) can neither
// break a line of the text part nor start one that passes for the file's
// boundary.
struct line_output {
    he_write_line_routine write;
    void *sink;
    bool mid_line = false;  // a piece went out without its line end

    // A piece of a line; with written_end, a final LF is the line's end
    // (the header writer ends its lines so, and the file's writer drops it).
    rp_replyval piece(const char *text, int32_t length, da_flags flags, bool written_end = false) {
        bigvstring b;
        b.length = std::clamp<int32_t>(length, 0, BIGVSTRING_CAPACITY);
        if (b.length > 0) memcpy(b.body, text, static_cast<size_t>(b.length));
        const char first = b.length > 0 ? b.body[0] : '\0';
        const bool line_end = written_end && flags == 0 && b.length > 0 && b.body[b.length - 1] == '\n';
        blank_line_breaks(b.body, b.length - (line_end ? 1 : 0));
        if (mid_line && first == '\x01') b.body[0] = first;  // inside a line it breaks nothing
        mid_line = flags != 0;
        return write(sink, &b, flags);
    }
    // A line longer than a long string goes in pieces, the line end
    // after the last.
    void line(std::string_view text) {
        do {
            const size_t n = std::min<size_t>(text.size(), BIGVSTRING_CAPACITY);
            const std::string_view part = text.substr(0, n);
            text.remove_prefix(n);
            piece(part.data(), static_cast<int32_t>(n), text.empty() ? 0 : 1);
        } while (!text.empty());
    }
    void line(const bigvstring &text) { piece(text.body, text.length, 0); }
};

// The header writer's callback into a line_output.
extern "C" rp_replyval output_line(void *output, const bigvstring *line, da_flags flags) {
    auto *out = static_cast<line_output *>(output);
    return line != nullptr ? out->piece(line->body, line->length, flags, true) : out->piece("", 0, flags);
}

// The caller's writer with two blanks in front of every line (the
// original header shown in a template); a line that comes in pieces gets
// them once.
struct indented_output {
    line_output *out;
    bool mid_line = false;
};

extern "C" rp_replyval indented_line(void *output, const bigvstring *line, da_flags flags) {
    auto *indented = static_cast<indented_output *>(output);
    line_output *out = indented->out;
    const bool first_piece = !indented->mid_line;
    indented->mid_line = flags != 0;
    const int32_t length = line != nullptr ? std::clamp<int32_t>(line->length, 0, BIGVSTRING_CAPACITY) : 0;
    const char *text = line != nullptr ? line->body : "";
    if (!first_piece) return out->piece(text, length, flags, true);
    bigvstring b;
    b.body[0] = b.body[1] = ' ';
    if (length + 2 <= BIGVSTRING_CAPACITY) {
        if (length > 0) memcpy(b.body + 2, text, static_cast<size_t>(length));
        return out->piece(b.body, length + 2, flags, true);
    }
    // A line that leaves no room: the blanks as a piece of their own.
    out->piece(b.body, 2, 1);
    return out->piece(text, length, flags, true);
}

// The header options of the returned header, read once per context
// (their initial values when the file cannot be opened or read).
void load_return_header_options(mm_context *c) {
    if (c->mm_return_header_options != nullptr) return;
    he_init_options(&c->mm_return_header_options);
    vstring name = to_vstring("VORL_TABLE:return_header.opt");
    FILE *f = nullptr;
    int32_t e1 = 0, e2 = 0;
    if (os_open_file(&f, &name, readconfig, 0, &e1, &e2) != 1 || f == nullptr) return;
    (void)he_read_options(f, &c->mm_return_header_options);
    os_close_file(f);
}

// The template's name: with flag I and a non-empty element 0, that
// element and the bare file name.
std::string template_name(int32_t slot, const notice_text_state *text) {
    std::string name = kSlots[slot].file;
    if (has_either(text->language_flags, 'I')) {
        const std::string prefix = language_element(text, 0);
        if (!prefix.empty()) name = prefix + name.substr(name.find(':') + 1);
    }
    return name;
}

// The CHARSET of the header's first Content-type line (empty without).
vstring charset_of(he_line_buffer **header) {
    vstring charset{};
    const he_line_buffer *line = header[he_content_type];
    if (line == nullptr) return charset;
    vstring type{}, subtype{};
    option *parameters = nullptr;
    get_content_type(&line->ltext, line->lover, &type, &subtype, &parameters);
    vstring key = to_vstring("CHARSET");
    if (!get_option_string(&parameters, &key, &charset)) charset.length = 0;
    dispose_options(&parameters);
    return charset;
}

// Slot 0's own header, up to its first empty line: its charset is kept,
// it is written and an empty line after it.
void prefix_header(mm_context *c, notice_text_state *text, line_output &out) {
    he_header header;
    he_init_header(header);
    (void)he_read_legal_header(header, c, mm_he_read_line);
    text->template_charset = charset_of(header);
    he_write_aligned_header(header, 80, 20, 0, nullptr, &out, output_line);
    he_dispose_header(header);
    out.line(std::string_view{});
}

// The original header after a line with H: as it stands without a
// template charset, else a copy with its encoded words decoded into it.
void show_original_header(wtend_state *state, const notice_text_state *text, line_output &out) {
    mm_context *c = state->context;
    he_line_buffer **header = original_header(c);
    indented_output indent{&out};
    if (text->template_charset.length <= 0) {
        he_write_aligned_header(header, 80, 20, 0, c->mm_return_header_options, &indent, indented_line);
        return;
    }
    he_header copy;
    he_copy_header(copy, header);
    const vstring ascii = to_vstring("US-ASCII");
    auto decoded = std::make_unique<bigvstring>();
    for (int32_t type = 0; type < HE_LINE_TYPES; ++type) {
        for (he_line_buffer *line = copy[type]; line != nullptr; line = line->lnext) {
            decoded->length = 0;
            bigvstringl *over = nullptr;
            boolean copied = FALSE;
            he_decode_bigvstring(&line->ltext, line->lover, decoded.get(), &over, &ascii, &text->template_charset,
                                 &copied, 0, nullptr);
            if (!copied) {
                dispose_bigvstringl_list(&over);
                continue;
            }
            line->ltext = *decoded;
            dispose_bigvstringl_list(&line->lover);
            line->lover = over;
            line->l8bit = bigcheck_for_8bit(&line->ltext, line->lover, 0);
        }
    }
    he_write_aligned_header(copy, 80, 20, 0, c->mm_return_header_options, &indent, indented_line);
    he_dispose_header(copy);
}

// The entries of the group of the slot's kind, in list order.
template <class F>
void each_entry_of_kind(const notary_run *run, int32_t slot, F f) {
    for (mm_notary *e = run->recipient_first; e != nullptr && e != run->recipient_last; e = e->link)
        if (static_cast<int32_t>(e->action) == slot) f(e);
}

// The recipient blocks of the slot's kind, then the kind's detail lines
// (tags 0 and 2 written, tag 3 collected).
void show_recipients(const wtend_state *state, const notary_run *run, int32_t slot, notice_text_state *text,
                     line_output &out) {
    std::string labels[std::size(kBlockLabels)];
    const bool own_labels = has_either(text->language_flags, 'H');
    for (size_t i = 0; i < std::size(kBlockLabels); ++i) {
        labels[i] = kBlockLabels[i];
        if (!own_labels) continue;
        const std::string element = language_element(text, kFirstLabelElement + static_cast<int32_t>(i));
        if (!element.empty()) labels[i] = element;
    }
    const mm_channel *source = state->context->mm_source_channel;
    const bool suppress = source != nullptr && source->suppressfinal;
    each_entry_of_kind(run, slot, [&](const mm_notary *e) {
        const bool original = e->orig_val.length > 0;
        out.line(labels[0] + std::string(view(suppress && original ? e->orig_val : e->val)));
        if (original && !vaddressequal(&e->orig_val, &e->val)) out.line(labels[1] + std::string(view(e->orig_val)));
        if (e->status_comment != nullptr) out.line(labels[2] + std::string(view(e->status_comment)));
        if (e->diagnostic_code != nullptr) out.line(labels[3] + std::string(view(e->diagnostic_code)));
        if (e->remote_mta != nullptr) out.line(labels[4] + std::string(view(e->remote_mta)));
        for (const bigvstringl *l = e->detail; l != nullptr; l = l->link)
            if (tag_of(l) == 1) out.line(l->val);
    });
    each_entry_of_kind(run, slot, [&](const mm_notary *e) {
        for (const bigvstringl *l = e->detail; l != nullptr; l = l->link) {
            if (tag_of(l) == 0 || tag_of(l) == 2) out.line(l->val);
            else if (tag_of(l) == 3) collect(text, l);
        }
    });
}

// What a template line asks for after it is written.
struct line_requests {
    bool header = false, recipients = false;
};

// One template line with its directives replaced.
std::string expand_line(const wtend_state *state, std::string_view line, notice_text_state *text,
                        line_requests *asks) {
    const mm_context *c = state->context;
    const int32_t option = mm_master_table->notary_quote;
    const auto quote = static_cast<char>(option >= 0 && option <= 255 ? option : kDefaultQuote);
    const bool hours = mm_master_table->return_units == 1;
    std::string out;
    const auto number = [&](int32_t n) {
        text->last_number = n;
        out += std::to_string(n);
    };
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != quote) {
            out += line[i];
            continue;
        }
        if (++i == line.size()) break;  // a quote at the end gives nothing
        const char d = line[i];
        if (d == quote) {
            out += quote;
            continue;
        }
        switch (d) {
        case 'B': case 'b': out += view(state->boundary_marker_raw); break;
        case 'C': case 'c': number(c->mm_daysqueued); break;
        case 'F': case 'f': number(c->mm_lastnotice); break;
        case 'L': case 'l': number(c->mm_lastnotice - c->mm_daysqueued); break;
        case 'S': if (text->last_number != 1) out += 'S'; break;
        case 's': if (text->last_number != 1) out += 's'; break;
        case 'U': out += hours ? "Hour" : "Day"; break;
        case 'u': out += hours ? "hour" : "day"; break;
        case 'H': case 'h': asks->header = true; break;
        case 'R': case 'r': asks->recipients = true; break;
        default: break;  // no directive: nothing
        }
    }
    return out;
}

// The group's first entry is a vacation notice that brings header lines
// of its own: no prefix or suffix around it.
bool own_header_notice(const notary_run *run) {
    const mm_notary *first = run->recipient_first;
    return first != nullptr && first->action == mm_action_vacation && first->detail != nullptr &&
           tag_of(first->detail) == kOwnHeaderTag;
}

}  // namespace

void probe_notification_language(wtend_state *state, const notary_run *run, notice_text_state *text) {
    text->language.length = 0;
    text->language_flags = charset{};
    text->language_probed = true;
    const int32_t table = mm_master_table != nullptr ? mm_master_table->notification_lang_map_index : -1;
    if (table < 1 || state == nullptr || state->context == nullptr || run == nullptr) return;
    mm_context *c = state->context;
    std::string probe;
    for (int32_t slot = mm_action_failed; slot <= mm_action_security; ++slot) {
        if (!holds(run->notary_returns[slot], run->return_this)) continue;
        if (!probe.empty()) probe += ',';
        probe += kSlots[slot].word;
    }
    probe += '|';
    probe += envelope_channel_name(c->mm_source_channel);
    probe += '|';
    he_line_buffer **header = original_header(c);
    const he_line_buffer *language = header[he_preferred_language];
    if (language == nullptr) language = header[he_x_accept_language];
    if (language != nullptr) probe += view(language->ltext);
    probe += '|';
    probe += view(run->current_return_address);
    probe += '|';
    if (run->recipient_first != nullptr) probe += view(run->recipient_first->val);
    vstring in = to_vstring(probe);
    mm_debug(c, 0, "  Notification language probe: %.*s.\n", in.length, in.body);
    mmc_apply_mapping(c, &in, table, &text->language, &text->language_flags);
    mm_debug(c, 0, "  Notification language result: %.*s.\n", text->language.length, text->language.body);
}

namespace {

constexpr mm_action_set bit(int32_t kind) { return mm_action_set{1} << kind; }
constexpr mm_action_set kFailures = bit(mm_action_failed) | bit(mm_action_bounced) | bit(mm_action_timedout);
constexpr char kPlainSubject[] = "Delivery Notification";

// "Re: " and the original Subject without its leading blanks and any
// leading "Re:" (any case, blanks or tabs before and between them).
std::string reply_subject(const mm_context *c) {
    const he_line_buffer *line = original_header(c)[he_subject];
    std::string_view rest = line != nullptr ? view(line->ltext) : std::string_view{};
    for (;;) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (rest.size() < 3 || strncasecmp(rest.data(), "re:", 3) != 0) break;
        rest.remove_prefix(3);
    }
    return "Re: " + std::string(rest);
}

// The Subject the kinds of the whole context choose, rows in order.
std::string subject_by_kinds(const mm_context *c) {
    const mm_action_set kinds = c->mm_notary_actions & ~(bit(mm_action_prefix) | bit(mm_action_suffix));
    const std::string plain = kPlainSubject;
    if (kinds == bit(mm_action_vacation)) return reply_subject(c);
    if (kinds == bit(mm_action_monitor)) return "Message Monitor Copy";
    if (kinds == bit(mm_action_bounced)) return plain + ": Delivery has been intentionally aborted";
    if (kinds == bit(mm_action_timedout)) return plain + ": Delivery has timed out and failed";
    if ((kinds & ~kFailures) == 0) return plain + ": Delivery has failed";
    if (kinds == bit(mm_action_deferred)) return plain + ": Delivery has been deferred";
    if (kinds == bit(mm_action_delayed) || kinds == (bit(mm_action_delayed) | bit(mm_action_deferred)))
        return plain + ": Delivery has been delayed";
    if (kinds == bit(mm_action_delivered)) return plain + ": Delivery has been successful";
    if (kinds == bit(mm_action_forwarded)) return plain + ": Message successfully forwarded";
    if (kinds == bit(mm_action_security)) return plain + ": Potential security problem found";
    return plain;
}

}  // namespace

std::string notification_subject(const wtend_state *state, const notary_run *run, const notice_text_state *text) {
    if (run != nullptr && run->recipient_first != nullptr && run->recipient_first->subject != nullptr)
        return std::string(view(run->recipient_first->subject));
    if (text != nullptr && has_either(text->language_flags, 'T')) return language_element(text, 1);
    if (state == nullptr || state->context == nullptr) return kPlainSubject;
    return subject_by_kinds(state->context);
}

bool write_notice_template(wtend_state *state, const notary_run *run, int32_t slot, notice_text_state *text,
                           he_write_line_routine write, void *sink) {
    if (state == nullptr || state->context == nullptr || run == nullptr || text == nullptr || write == nullptr ||
        mm_master_table == nullptr)
        return false;
    if (slot < 0 || slot >= kNotaryKinds || kSlots[slot].file == nullptr) return false;
    const bool frame = slot == mm_action_prefix || slot == mm_action_suffix;
    if (frame && own_header_notice(run)) return false;
    mm_context *c = state->context;
    if (slot == mm_action_prefix) text->template_charset.length = 0;
    load_return_header_options(c);

    vstring name = to_vstring(template_name(slot, text));
    mm_debug(c, 0, "  Opening notification file: %.*s.\n", name.length, name.body);
    int32_t e1 = 0, e2 = 0;
    FILE *f = nullptr;
    if (os_open_file(&f, &name, readconfig, 0, &e1, &e2) != 1 || f == nullptr) {
        mm_debug(c, 0, "     File open failed (%d,%d)\n", e1, e2);
        c->mm_local_reply.os_val1 = e1;
        c->mm_local_reply.os_val2 = e2;
        return false;
    }
    FILE *outer = c->mm_option_file;
    c->mm_option_file = f;
    line_output out{write, sink};
    if (slot == mm_action_prefix) prefix_header(c, text, out);
    vstring line{};
    while (readvstring(f, &line, 0)) {
        std::string_view raw = view(line);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        line_requests asks;
        out.line(expand_line(state, raw, text, &asks));
        if (asks.header) show_original_header(state, text, out);
        if (asks.recipients) show_recipients(state, run, slot, text, out);
    }
    os_close_file(f);
    c->mm_option_file = outer;
    return true;
}

void collect_vacation_lines(const notary_run *run, notice_text_state *text) {
    if (run == nullptr || run->recipient_first == nullptr) return;
    for (const bigvstringl *l = run->recipient_first->detail; l != nullptr; l = l->link) {
        const auto tag = tag_of(l);
        if (tag == 3 || tag == kOwnHeaderTag) collect(text, l);
    }
}

void dispose_notice_text(notice_text_state *text) {
    dispose_bigvstringl_list(&text->collected_first);
    text->collected_last = nullptr;
    text->template_charset.length = 0;
    text->language.length = 0;
    text->language_flags = charset{};
    text->language_probed = false;
    text->last_number = 0;
}

}  // namespace vorl::enqueue
