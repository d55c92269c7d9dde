// da_legacy_lists.cc - the part lists of the older attachment conventions,
// built from a part's header: the body parts of an RFC 1154 "Encoding:"
// line (with Microsoft Mail's attachment lines for names and dates), the
// attachments of "X-MS-Attachment:" and "X-PMuue:" lines, and the names
// of "X-DMW-Body-names:" lines.
//
// Interface (da_legacy.h): safe_file_name, build_rfc1154_partlist,
// build_microsoft_mail_partlist, build_dmw_partlist.
//
// The lists hang from the level (partlist); the first record belongs to
// the next part.  File names are kept as the header gives them (they are
// matched against begin lines) and made safe where they become
// parameters: the text after the last "/" or "\", without CR, LF and NUL.
//
// Diagnostics: with debug above 0, "  Microsoft Mail header *and*
// Encoding: detected.".
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "da_legacy.h"
#include "vorl/mime/fixed_dates.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

constexpr int32_t no_count = 2147483647;
constexpr const char *rfc1154_types[] = {"MESSAGE", "HEX", "UUENCODE", "TEXT"};

bool is_rfc1154_type(std::string_view word) {
    for (const char *t : rfc1154_types)
        if (equal_nocase(word, t)) return true;
    return false;
}

// The blank-separated elements of a text.
std::vector<std::string_view> elements(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::string_view element(const std::vector<std::string_view> &e, size_t i) {
    return i < e.size() ? e[i] : std::string_view{};
}

// The value of a header line, overflow included.
std::string line_value(const he_line_buffer *line) {
    std::string text(line->ltext.body, static_cast<size_t>(line->ltext.length));
    for (const bigvstringl *o = line->lover; o; o = o->link)
        text.append(o->val.body, static_cast<size_t>(o->val.length));
    return text;
}

// The creation date of an attachment line: month-day-year and a time.
void attachment_date(const std::vector<std::string_view> &e, time_vector *date, boolean *valid) {
    vstring d, t;
    set_vstring(&d, element(e, 2));
    set_vstring(&t, element(e, 3));
    std::memset(date, 0, sizeof *date);
    *valid = e.size() >= 4 && ff_decode_datetime(&d, &t, date, true);
    date->valid = *valid;
}

// The entries of an RFC 1154 list: comments skipped (nested, a backslash
// inside one makes the next character ordinary), commas separating.
std::vector<std::string> rfc1154_entries(std::string_view value) {
    std::vector<std::string> entries(1);
    int depth = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (depth > 0) {
            if (c == '\\')
                ++i;
            else if (c == '(')
                ++depth;
            else if (c == ')')
                --depth;
        } else if (c == '(') {
            depth = 1;
        } else if (c == ',') {
            entries.emplace_back();
        } else {
            entries.back() += c;
        }
    }
    return entries;
}

int32_t line_count(std::string_view word) {
    vstring v;
    set_vstring(&v, word);
    charset terms{};
    terms.count = 2;
    terms.bits['\t' / 32] |= 1u << ('\t' % 32);
    terms.bits[' ' / 32] |= 1u << (' ' % 32);
    int32_t pos = 1, value = 0;
    if (!getnum(&v, &pos, &value, &terms) || value < 0) return no_count;
    return value;
}

da_rfc1154_part *rfc1154_record(std::string_view entry) {
    std::vector<std::string_view> e = elements(entry);
    if (e.empty()) return nullptr;
    auto *r = static_cast<da_rfc1154_part *>(std::calloc(1, sizeof(da_rfc1154_part)));
    size_t at = 0;
    r->part_line_count = no_count;
    if (e[0][0] >= '0' && e[0][0] <= '9') {
        r->part_line_count = line_count(e[0]);
        at = 1;
    }
    std::string_view word = element(e, at), options = element(e, at + 1);
    if (is_rfc1154_type(options)) {
        set_vstring(&r->filename, word);
        word = options;
        options = element(e, at + 2);
    }
    set_vstring(&r->keyword, word);
    set_vstring(&r->options, options);
    return r;
}

template <typename T>
void append_record(da_level *level, T **last, T *record, uint8_t ptype) {
    if (*last)
        (*last)->next = record;
    else
        level->partlist.first = record;
    level->partlist.ptype = ptype;
    *last = record;
}

}  // namespace

void safe_file_name(std::string_view raw, vstring *name) {
    if (size_t slash = raw.find_last_of("/\\"); slash != std::string_view::npos)
        raw.remove_prefix(slash + 1);
    std::string clean;
    for (char c : raw)
        if (c != '\r' && c != '\n' && c != '\0') clean += c;
    set_vstring(name, clean);
}

bool build_rfc1154_partlist(da_context *ctx, da_level *level) {
    he_line_buffer **h = level->headers;
    const he_line_buffer *encoding = h[he_encoding];
    if (!encoding) return false;
    const he_line_buffer *mailer = h[he_x_mailer];
    const he_line_buffer *attachment = nullptr;
    if (mailer && !mailer->lover && equal_nocase(view(mailer->ltext), "Microsoft Mail V3.0")) {
        debug_line(ctx, "  Microsoft Mail header *and* Encoding: detected.");
        attachment = h[he_x_ms_attachment];
    }
    da_dispose_part(ctx, level, true);
    da_rfc1154_part *last = nullptr;
    int entry_number = 0;
    for (const std::string &raw : rfc1154_entries(line_value(encoding))) {
        vstring compressed;
        set_vstring(&compressed, raw);
        compress_blanks(&compressed, &compressed);
        da_rfc1154_part *r = rfc1154_record(view(compressed));
        if (!r) continue;
        // The first entry has an attachment line of its own unless it is
        // the message's text.
        const bool first_text = ++entry_number == 1 && equal_nocase(view(r->keyword), "TEXT");
        if (!first_text && attachment && r->filename.length == 0) {
            std::string value = line_value(attachment);
            std::vector<std::string_view> e = elements(value);
            if (e.empty()) {
                attachment = nullptr;
            } else {
                set_vstring(&r->filename, e[0]);
                attachment_date(e, &r->creation_date, &r->valid);
                attachment = attachment->lnext;
            }
        }
        append_record(level, &last, r, DA_PTYPE_RFC1154);
    }
    return last != nullptr;
}

bool build_microsoft_mail_partlist(da_context *ctx, da_level *level, he_line_types type) {
    da_dispose_part(ctx, level, true);
    da_microsoft_mail_part *last = nullptr;
    for (const he_line_buffer *l = level->headers[type]; l; l = l->lnext) {
        std::string value = line_value(l);
        std::vector<std::string_view> e = elements(value);
        if (e.empty()) {
            da_dispose_part(ctx, level, true);
            return false;
        }
        auto *r = static_cast<da_microsoft_mail_part *>(std::calloc(1, sizeof(da_microsoft_mail_part)));
        set_vstring(&r->filename, e[0]);
        attachment_date(e, &r->creation_date, &r->valid);
        append_record(level, &last, r, DA_PTYPE_MICROSOFT_MAIL);
    }
    return last != nullptr;
}

void build_dmw_partlist(da_context *ctx, da_level *level) {
    da_dispose_part(ctx, level, true);
    da_dmw_part *last = nullptr;
    bool first = true;
    for (const he_line_buffer *l = level->headers[he_x_dmw_body_names]; l; l = l->lnext) {
        auto *r = static_cast<da_dmw_part *>(std::calloc(1, sizeof(da_dmw_part)));
        set_bigvstring(&r->description, view(l->ltext));
        std::string_view value = view(l->ltext);
        size_t slash = value.find_last_of("/\\");
        if (!first && slash != std::string_view::npos && slash + 1 < value.size())
            safe_file_name(value.substr(slash + 1), &r->filename);
        first = false;
        append_record(level, &last, r, DA_PTYPE_DMW);
    }
}

}  // namespace vorl::mime
