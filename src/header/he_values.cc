// he_values.cc - the small values of header fields: priorities,
// sensitivities, importance, yes-or-no flags, prohibitions, auto-submission,
// counts, transfer encodings and dates, read from the first line of their
// types, decoded into the lines and encoded back into text.
//
// Interface (values.h): the value tables he_text_*, he_get_priority,
// he_get_sensitivity, he_get_prohibition, he_put_priority,
// he_put_sensitivity, he_decode_header, he_encode_header.
//
// A value is read from the line's text and overflow chain with its
// comments removed and its blanks compressed; a value that still needs an
// overflow chain is not a value.  Words match whole, without regard to
// ASCII case, in table order; numbers are read in the library's number
// syntax and must be the whole value.  A decoded line holds its value in
// lvalu (a date: lvalu 1 and ltime) with its text emptied; encoding writes
// the word back and sets lvalu to -1 (a date keeps lvalu 1).  A date whose
// text cannot be written keeps the text it has.
//
// Diagnostics: none; -1 is "absent or not recognised".
#include <cstring>
#include <string_view>

#include "vorl/header/dates.h"
#include "vorl/header/values.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/number.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

#define HV(text) {static_cast<int32_t>(sizeof(text) - 1), text}

const headervstring he_text_priority[5] = {HV("third-class"), HV("second-class"), HV("non-urgent"),
                                           HV("normal"), HV("urgent")};
const headervstring he_text_sensitivity[3] = {HV("Personal"), HV("Private"), HV("Company-Confidential")};
const headervstring he_text_importance[3] = {HV("low"), HV("normal"), HV("high")};
const headervstring he_text_boolean[2] = {HV("false"), HV("true")};
const headervstring he_text_prohibition[2] = {HV("prohibited"), HV("allowed")};
const headervstring he_text_autosubmitted[4] = {HV("Not-auto-submitted"), HV("Auto-generated"),
                                                HV("Auto-replied"), HV("Auto-forwarded")};
const headervstring he_text_content_type[1] = {HV("P2")};

#undef HV

namespace {

// A word table and the value of its first entry.
struct ValueTable {
    const headervstring *words;
    int count;
    int first;
};

constexpr ValueTable kPriority{he_text_priority, 5, 0};
constexpr ValueTable kSensitivity{he_text_sensitivity, 3, 1};
constexpr ValueTable kImportance{he_text_importance, 3, 0};
constexpr ValueTable kBoolean{he_text_boolean, 2, 0};
constexpr ValueTable kProhibition{he_text_prohibition, 2, 0};
constexpr ValueTable kAutosubmitted{he_text_autosubmitted, 4, 0};
constexpr ValueTable kContentType{he_text_content_type, 1, 0};

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(std::string_view text, const headervstring &word) {
    if (static_cast<int32_t>(text.size()) != word.length) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (fold(text[i]) != fold(word.body[i])) return false;
    return true;
}

// The value of a line: comments removed and blanks compressed; false when
// the line is null or the value still needs an overflow chain.
bool value_text(const he_line_buffer *line, bigvstring *out) {
    if (line == nullptr) return false;
    bigvstringl *over = nullptr;
    bigcompress_comments(&line->ltext, line->lover, out, &over);
    bigcompress_blanks_over(out, over, out, &over);
    const bool fits = over == nullptr;
    dispose_bigvstringl_list(&over);
    return fits;
}

// The table value of a whole word, -1 when none matches.
int word_value(const bigvstring &text, const ValueTable &table) {
    std::string_view v(text.body, static_cast<size_t>(text.length));
    for (int i = 0; i < table.count; ++i)
        if (same_word(v, table.words[i])) return table.first + i;
    return -1;
}

// The whole text read as a number from lo to hi; false otherwise.
bool number_value(const bigvstring &text, int32_t lo, int32_t hi, int32_t *value) {
    if (text.length <= 0 || text.length > VSTRING_CAPACITY) return false;
    vstring v;
    initstring(&v, text.body, text.length);
    int32_t pos = 1;
    int32_t n = 0;
    const charset none{};
    if (!getnum(&v, &pos, &n, &none) || pos <= v.length) return false;
    if (n < lo || n > hi) return false;
    *value = n;
    return true;
}

// A word of the table, else a number from lo to hi plus shift; -1 when
// neither.  Numbers are refused when lo > hi.
int table_or_number(const he_line_buffer *line, const ValueTable &table, int32_t lo, int32_t hi,
                    int32_t shift) {
    bigvstring text;
    if (!value_text(line, &text)) return -1;
    const int w = word_value(text, table);
    if (w >= 0) return w;
    int32_t n = 0;
    if (lo <= hi && number_value(text, lo, hi, &n)) return n + shift;
    return -1;
}

void empty_text(he_line_buffer *line) {
    line->ltext.length = 0;
    line->ltext.body[0] = 0;
    dispose_bigvstringl_list(&line->lover);
}

void set_decoded(he_line_buffer *line, int value) {
    if (line == nullptr || value < 0) return;
    line->lvalu = value;
    empty_text(line);
}

void set_text(he_line_buffer *line, const char *text, int32_t length) {
    dispose_bigvstringl_list(&line->lover);
    biginitstring(&line->ltext, text, length);
    line->lvalu = -1;
}

void set_word(he_line_buffer *line, const ValueTable &table, int value) {
    const headervstring &w = table.words[value - table.first];
    set_text(line, w.body, w.length);
}

// The kinds of field this module decodes.
enum class Kind { count, priority, sensitivity, importance, flag, autosubmitted, content_type, encoding,
                  prohibition, date };

struct Field {
    he_line_types type;
    Kind kind;
};

constexpr Field kFields[] = {
    {he_hop_count, Kind::count},
    {he_a1_forward, Kind::count},
    {he_priority, Kind::priority},
    {he_sensitivity, Kind::sensitivity},
    {he_importance, Kind::importance},
    {he_autoforwarded, Kind::flag},
    {he_service_message, Kind::flag},
    {he_autosubmitted, Kind::autosubmitted},
    {he_p1_content_type, Kind::content_type},
    {he_content_transfer_encoding, Kind::encoding},
    {he_conversion, Kind::prohibition},
    {he_conversion_with_loss, Kind::prohibition},
    {he_alternate_recipient, Kind::prohibition},
    {he_disclose_recipients, Kind::prohibition},
    {he_x400_content_return, Kind::prohibition},
    {he_content_return, Kind::prohibition},
    {he_recipient_reassignment, Kind::prohibition},
    {he_dl_expansion, Kind::prohibition},
    {he_deferred_delivery, Kind::date},
    {he_delivery_date, Kind::date},
    {he_posting_date, Kind::date},
    {he_expiry_date, Kind::date},
    {he_reply_by, Kind::date},
    {he_date, Kind::date},
    {he_latest_delivery_time, Kind::date},
};

void decode_line(he_line_buffer **header, he_line_buffer *line, Kind kind) {
    switch (kind) {
        case Kind::count: {
            bigvstring text;
            int32_t n = 0;
            if (value_text(line, &text) && number_value(text, 0, 2147483647, &n)) set_decoded(line, n);
            return;
        }
        case Kind::priority: set_decoded(line, he_get_priority(header)); return;
        case Kind::sensitivity: set_decoded(line, he_get_sensitivity(header)); return;
        case Kind::importance: set_decoded(line, table_or_number(line, kImportance, 0, 2, 0)); return;
        case Kind::flag: set_decoded(line, table_or_number(line, kBoolean, 0, 1, 0)); return;
        case Kind::autosubmitted: set_decoded(line, table_or_number(line, kAutosubmitted, 0, 3, 0)); return;
        case Kind::content_type: set_decoded(line, table_or_number(line, kContentType, 1, 0, 0)); return;
        case Kind::encoding:
            if (line->lover == nullptr) set_decoded(line, get_content_encoding(&line->ltext));
            return;
        case Kind::prohibition: set_decoded(line, he_get_prohibition(line)); return;
        case Kind::date: {
            if (line->lover != nullptr) return;
            time_vector t;
            if (!he_decode_datetime(&line->ltext, &t)) return;
            line->ltime = t;
            line->lvalu = 1;
            empty_text(line);
            return;
        }
    }
}

bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

void encode_line(he_line_buffer *line, Kind kind) {
    const int v = line->lvalu;
    switch (kind) {
        case Kind::count:
            if (v >= 0) {
                bigvstring text;
                text.length = 0;
                bigcatinteger(&text, v, 10, 0);
                set_text(line, text.body, text.length);
            }
            return;
        case Kind::priority:
            if (in_range(v, 0, 4)) set_word(line, kPriority, v);
            return;
        case Kind::sensitivity:
            if (in_range(v, 1, 3)) set_word(line, kSensitivity, v);
            return;
        case Kind::importance:
            if (in_range(v, 0, 2)) set_word(line, kImportance, v);
            return;
        case Kind::flag:
            if (in_range(v, 0, 1)) set_word(line, kBoolean, v);
            return;
        case Kind::autosubmitted:
            if (in_range(v, 0, 3)) set_word(line, kAutosubmitted, v);
            return;
        case Kind::content_type:
            if (v == 0) set_word(line, kContentType, v);
            return;
        case Kind::encoding:
            if (in_range(v, 0, 21)) {
                bigvstring text;
                text.length = 0;
                put_content_encoding(&text, v);
                if (text.length > 0) set_text(line, text.body, text.length);
            }
            return;
        case Kind::prohibition:
            if (in_range(v, 0, 1)) set_word(line, kProhibition, v);
            return;
        case Kind::date: {
            if (v != 1) return;
            bigvstring text;
            text.length = 0;
            text.body[0] = 0;
            vstring charset8;
            initstrings(&charset8, "UNKNOWN");
            if (!he_encode_datetime(&line->ltime, &text, TRUE, TRUE, &charset8)) return;
            dispose_bigvstringl_list(&line->lover);
            copybigvstring(&line->ltext, &text);
            return;
        }
    }
}

}  // namespace

extern "C" {

int he_get_priority(he_line_buffer **header) {
    if (const he_line_buffer *line = header[he_priority]; line != nullptr) {
        if (line->lvalu >= 0) return line->lvalu;
        return table_or_number(line, kPriority, -2, 2, 2);
    }
    if (const he_line_buffer *line = header[he_x_msmail_priority]; line != nullptr) {
        if (line->lvalu >= 0) return line->lvalu;
        return table_or_number(line, kPriority, 1, 0, 0);
    }
    return -1;
}

int he_get_sensitivity(he_line_buffer **header) {
    return table_or_number(header[he_sensitivity], kSensitivity, 1, 3, 0);
}

int he_get_prohibition(const he_line_buffer *line_ptr) {
    return table_or_number(line_ptr, kProhibition, 0, 1, 0);
}

void he_put_priority(int i, he_line_buffer **header) {
    if (!in_range(i, 0, 4)) return;
    vstring v;
    initstring(&v, he_text_priority[i].body, he_text_priority[i].length);
    he_add_vstring_header(&v, he_priority, he_priority, 0, header);
}

void he_put_sensitivity(int i, he_line_buffer **header) {
    if (!in_range(i, 1, 3)) return;
    vstring v;
    initstring(&v, he_text_sensitivity[i - 1].body, he_text_sensitivity[i - 1].length);
    he_add_vstring_header(&v, he_sensitivity, he_sensitivity, 0, header);
}

void he_decode_header(he_line_buffer **header) {
    for (const Field &f : kFields)
        if (header[f.type] != nullptr) decode_line(header, header[f.type], f.kind);
}

void he_encode_header(he_line_buffer **header) {
    for (const Field &f : kFields)
        if (header[f.type] != nullptr) encode_line(header[f.type], f.kind);
}

}  // extern "C"
