// da_gmessage.cc - message analysis: one walk over a whole message that
// describes every part (type, parameters, statistics, digest, inherited
// subject, A1 values and creation time, optionally the body and header),
// collects the merge list of single-part levels, and rebuilding the header
// chunks of descriptions.
//
// Interface (vorl/mime/describe.h): da_gmessage, da_redo_header_chunk.
//
// The level analysis recurses once per structured part; the message's own
// header counts as the header of an enclosing message.  A part's Subject:
// and A1 lines count only where it is the header of a message (the
// enclosing kind is message or digest); elsewhere the enclosing values pass
// down.  A digest is computed only for a known transfer encoding that
// decodes; bits 1 and 2 of the digest operation imply bit 32.  Every
// record copies the walk's message mark of its level, whether or not the
// header is kept.
//
// A failure stops the analysis at once: the records made so far stay with
// the caller, the merge list collected so far is freed, the walk is ended.
//
// Diagnostics: with debug nonzero, "DA_GMESSAGE called".
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mime/chunk_internal.h"
#include "mime/da_rall_internal.h"
#include "mime/da_walk_internal.h"
#include "vorl/header/dates.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::mime {
namespace {

// Header chunk layout arguments, empty strings standing in for null ones.
struct layout {
    int32_t line_length;
    he_header_options *options;
    const vstring *bold_on, *bold_off, *underline_on, *underline_off, *reverse_on, *reverse_off;
    const vstring *charset_1, *charset_2;
};

const vstring *or_empty(const vstring *v) {
    static const vstring empty = {};
    return v != nullptr ? v : &empty;
}

// Writes header as a fresh list of header chunks; on failure the chunks
// written are given back.
rp_replyval header_chunks(he_line_buffer **header, const layout &l, const vstring *digest, bool compare,
                          da_chunk **first, da_chunk **last) {
    *first = *last = nullptr;
    if (header == nullptr) return rp_ok;
    const rp_replyval s =
        da_header_to_chunk(header, l.line_length, l.options, l.bold_on, l.bold_off, l.underline_on, l.underline_off,
                           l.reverse_on, l.reverse_off, l.charset_1, l.charset_2, digest, compare, first, last);
    if (bad(s)) {
        da_dispose_chunk_list(first);
        *last = nullptr;
    }
    return s;
}

// Puts the list (hf, hl) in front of the record's chunk list.
void prepend_chunks(da_describe *d, da_chunk *hf, da_chunk *hl) {
    if (hf == nullptr) return;
    hl->next = d->first_chunk_ptr;
    if (d->first_chunk_ptr != nullptr)
        d->first_chunk_ptr->prev = hl;
    else
        d->last_chunk_ptr = hl;
    d->first_chunk_ptr = hf;
}

struct enclosing {
    const bigvstring *subject;
    const bigvstring *a1_format;
    const bigvstring *a1_function;
    const bigvstring *a1_type;
    const time_vector *creation;
};

struct analysis {
    da_context *ctx;
    void *rctx;
    he_read_line_routine reader;
    boolean chunks;
    int32_t save;
    boolean statistics;
    int32_t digest_op;
    layout lay;
    int32_t rotate, filter, suppress_cdisp;
    int32_t sequence = 0;
    da_describe **first;
    da_describe **last;
    vstringl **digests;
    vstringl *digest_tail = nullptr;
    da_merge *merge = nullptr;
};

const he_line_buffer *first_line(he_line_buffer **header, he_line_types type) {
    return header != nullptr ? header[type] : nullptr;
}

// Copies the used part of a text only (a record is large and mostly empty).
void copy_used(bigvstring *to, const bigvstring &from) {
    const int32_t n = from.length < 0 ? 0 : (from.length > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : from.length);
    std::memcpy(to->body, from.body, static_cast<size_t>(n));
    to->body[n] = '\0';
    to->length = n;
}

void copy_text(bigvstring *to, const he_line_buffer *line, const bigvstring *fallback) {
    if (line != nullptr)
        copy_used(to, line->ltext);
    else if (fallback != nullptr)
        copy_used(to, *fallback);
    else
        to->length = 0;
}

bool option_value(option *list, const char *name, bigvstring *value) {
    vstring key;
    set_vstring(&key, name);
    return get_option_bigstring(&list, &key, value) != 0;
}

bool decode_date(const bigvstring *text, time_vector *t) { return he_decode_datetime(text, t) != 0; }

bool date_of_line(const he_line_buffer *line, time_vector *t) {
    if (line == nullptr) return false;
    if (line->lvalu == 1 && line->ltime.valid) {
        *t = line->ltime;
        return true;
    }
    return decode_date(&line->ltext, t);
}

void creation_time(da_describe *d, he_line_buffer **header, bool in_message, const enclosing &up) {
    bigvstring v;
    if (option_value(d->cdparameters, "creation-date", &v) && decode_date(&v, &d->ccreation_time)) return;
    if (option_value(d->cparameters, "DATE", &v) && decode_date(&v, &d->ccreation_time)) return;
    if (in_message && date_of_line(first_line(header, he_date), &d->ccreation_time)) return;
    if (up.creation != nullptr) {
        d->ccreation_time = *up.creation;
    } else {
        std::memset(&d->ccreation_time, 0, sizeof d->ccreation_time);
        d->ccreation_time.valid = false;
    }
}

void service_list(da_describe *d, he_line_buffer **header) {
    vstringl *tail = nullptr;
    for (const he_line_buffer *l = first_line(header, he_content_service); l != nullptr; l = l->lnext) {
        vstringl *cell;
        new_vstringl_cache(&cell);
        if (cell == nullptr) return;
        cell->link = nullptr;
        cell->prev = nullptr;
        cell->index = nullptr;
        set_vstring(&cell->val, view(l->ltext));
        if (tail != nullptr)
            tail->link = cell;
        else
            d->cservices = cell;
        tail = cell;
    }
}

// A new record for the part just entered, appended to the list.
da_describe *make_record(analysis &a, int32_t depth, int32_t part, da_part kind, bool in_message,
                         const enclosing &up) {
    da_describe *d;
    da_new_describe_cache(&d);
    if (d == nullptr) return nullptr;
    da_level *level = a.ctx->level_bottom;
    he_line_buffer **header = level->headers;
    d->prev = *a.last;
    d->next = d->dprev = d->dnext = nullptr;
    d->level_count = depth;
    d->part_count = part;
    d->line_offset = a.ctx->read_count;
    d->is_structured = kind;
    d->low_char_count = d->printable_char_count = d->high_char_count = 0;
    d->line_count = d->max_line_length = d->written_line_length = 0;
    std::memset(&d->chars_used, 0, sizeof d->chars_used);
    d->first_chunk_ptr = d->last_chunk_ptr = nullptr;
    d->first_blob_ptr = d->last_blob_ptr = nullptr;
    d->headers = nullptr;
    d->cservices = nullptr;
    d->merge = nullptr;
    d->cmparameters = nullptr;
    d->is_message = level->message ? 1 : 0;
    d->display_skip = 0;
    d->digest.length = 0;
    d->ctype = level->ctype;
    d->csubtype = level->csubtype;
    d->cdisposition = level->cdisposition;
    d->cparameters = level->cparameters;
    d->cdparameters = level->cdparameters;
    level->cparameters = level->cdparameters = nullptr;
    da_reset_describe_targets(d);
    if (*a.last != nullptr)
        (*a.last)->next = d;
    else
        *a.first = d;
    *a.last = d;

    copy_text(&d->csubject, in_message ? first_line(header, he_subject) : nullptr, up.subject);
    copy_text(&d->ca1_format, in_message ? first_line(header, he_a1_format) : nullptr, up.a1_format);
    copy_text(&d->ca1_function, in_message ? first_line(header, he_a1_function) : nullptr, up.a1_function);
    copy_text(&d->ca1_type, in_message ? first_line(header, he_a1_type) : nullptr, up.a1_type);
    copy_text(&d->cdescription, first_line(header, he_content_description), nullptr);
    copy_text(&d->clanguage, first_line(header, he_content_language), nullptr);
    service_list(d, header);
    creation_time(d, header, in_message, up);
    return d;
}

bool is_text_part(const da_describe *d, int encoding) {
    return d->ctype.length == 0 || equal_nocase(view(d->ctype), "TEXT") || equal_nocase(view(d->ctype), "message") ||
           encoding == content_encoding_unknown || encoding == content_encoding_none ||
           encoding == content_encoding_8bit || encoding == content_encoding_7bit;
}

void add_digest_cell(analysis &a, const da_describe *d) {
    vstringl *cell;
    new_vstringl_cache(&cell);
    if (cell == nullptr) return;
    cell->link = nullptr;
    cell->prev = a.digest_tail;
    cell->index = reinterpret_cast<void *>(static_cast<intptr_t>(d->line_offset - 1));
    cell->val = d->digest;
    if (a.digest_tail != nullptr)
        a.digest_tail->link = cell;
    else
        *a.digests = cell;
    a.digest_tail = cell;
}

void put_option_unless_present(option **list, const char *name, const vstring &value) {
    vstring key, old;
    set_vstring(&key, name);
    if (get_option_string(list, &key, &old)) return;
    put_option_string(list, &key, &value);
}

// An in-body encoding named a file: the NAME parameter and, as
// suppress_cdisp allows, an attachment disposition with filename.
void note_file_name(const analysis &a, da_describe *d, const vstring &name) {
    put_option_unless_present(&d->cparameters, "NAME", name);
    const bool calendar = equal_nocase(view(d->ctype), "TEXT") && equal_nocase(view(d->csubtype), "CALENDAR");
    if (a.suppress_cdisp == 0 || (a.suppress_cdisp == 2 && !calendar)) {
        if (d->cdisposition.length <= 0) set_vstring(&d->cdisposition, "attachment");
        put_option_unless_present(&d->cdparameters, "filename", name);
    }
}

// Reads a leaf into its record (step 6 to 8 of the level analysis).
rp_replyval read_leaf(analysis &a, da_describe *d) {
    da_level *level = a.ctx->level_bottom;
    he_line_buffer **header = level->headers;
    const int encoding = level->encoding;
    const bool has_md5 = first_line(header, he_content_md5) != nullptr;
    const bool digest = !read_as_it_stands(encoding) &&
                        ((a.digest_op & DA_DIGEST_ALL) || (has_md5 && (a.digest_op & DA_DIGEST_COMPARE)));
    const md_algorithms alg = digest ? md5 : mdnone;
    vstring filename;
    filename.length = 0;
    rp_replyval s = rp_ok;
    bool was_read = true;
    if (is_text_part(d, encoding)) {
        s = da_rtxt_all(&a.ctx, a.chunks, a.statistics, 0, a.rotate, a.filter, alg, content_encoding_base64,
                        &d->line_count, &d->max_line_length, &d->low_char_count, &d->printable_char_count,
                        &d->high_char_count, &d->chars_used, &d->first_chunk_ptr, &d->last_chunk_ptr, &d->digest,
                        &filename, a.rctx, a.reader);
        if (header != nullptr && !read_as_it_stands(encoding)) he_unweave_header(he_content_transfer_encoding, header);
    } else if (!digest && !a.chunks && !a.statistics) {
        was_read = false;
    } else if (!(a.save & DA_SAVE_DUMP)) {
        s = da_rbin_all(&a.ctx, a.chunks, alg, content_encoding_base64, &d->low_char_count, &d->first_blob_ptr,
                        &d->last_blob_ptr, &d->digest, &filename, a.rctx, a.reader);
    } else {
        s = da_rdump_all(&a.ctx, (a.save / 4) % 8, a.chunks, a.rotate, alg, content_encoding_base64,
                         &d->low_char_count, &d->first_chunk_ptr, &d->last_chunk_ptr, &d->digest, &filename,
                         &d->magic_ctype, &d->magic_csubtype, &d->magic_cparameters, a.rctx, a.reader);
    }
    if (bad(s)) return s;
    if (was_read) d->written_line_length = level->written_longest;
    if (was_read && digest) {
        if (a.digest_op & DA_DIGEST_LIST) add_digest_cell(a, d);
        if ((a.digest_op & DA_DIGEST_REPLACE) && header != nullptr)
            replace_header_line(header, he_content_md5, view(d->digest));
    }
    if (filename.length > 0) note_file_name(a, d, filename);
    if (a.chunks && (a.save & DA_SAVE_HEADER_CHUNKS)) {
        da_chunk *hf, *hl;
        s = header_chunks(header, a.lay, &d->digest, (a.digest_op & DA_DIGEST_COMPARE) != 0, &hf, &hl);
        if (bad(s)) return s;
        prepend_chunks(d, hf, hl);
    }
    return rp_ok;
}

bool merge_kind(da_part kind) {
    return (kind >= da_part_mixed && kind <= da_part_alternative) || (kind >= da_part_signed && kind <= da_part_unknown);
}

bool insert_merge(analysis &a, int32_t down) {
    auto *cell = static_cast<da_merge *>(std::malloc(sizeof(da_merge)));
    if (cell == nullptr) return false;
    cell->down = down;
    if (a.merge == nullptr || a.merge->down > down) {
        cell->next = a.merge;
        a.merge = cell;
        return true;
    }
    da_merge *after = a.merge;
    while (after->next != nullptr && after->next->down <= down) after = after->next;
    cell->next = after->next;
    after->next = cell;
    return true;
}

// The own line of a header where it is a message header, else the value
// received.
const bigvstring *pass_down(const he_line_buffer *own, bool in_message, const bigvstring *received) {
    return in_message && own != nullptr ? &own->ltext : received;
}

rp_replyval inner_gmessage(analysis &a, int32_t depth, da_part enclosing_kind, int32_t enclosing_sequence,
                           const enclosing &up) {
    const bool in_message = enclosing_kind == da_part_message || enclosing_kind == da_part_digest;
    int32_t parts = 0;
    for (;;) {
        da_part kind = da_part_monolithic;
        if (bad(da_down(a.ctx, a.rctx, a.reader, &kind))) break;
        ++a.sequence;
        ++parts;
        da_describe *d = nullptr;
        if (kind == da_part_monolithic || a.save != 0) {
            d = make_record(a, depth, parts, kind, in_message, up);
            if (d == nullptr) return 220;
        }
        he_line_buffer **header = a.ctx->level_bottom->headers;
        rp_replyval s = rp_ok;
        if (kind != da_part_monolithic && d != nullptr && a.chunks && (a.save & DA_SAVE_HEADER_CHUNKS)) {
            da_chunk *hf, *hl;
            s = header_chunks(header, a.lay, nullptr, false, &hf, &hl);
            if (bad(s)) return s;
            prepend_chunks(d, hf, hl);
        }
        if (kind == da_part_monolithic) {
            s = read_leaf(a, d);
        } else {
            // The values this part's own header gives the parts inside it.
            time_vector own_date;
            const time_vector *creation = up.creation;
            if (in_message && date_of_line(first_line(header, he_date), &own_date)) creation = &own_date;
            const enclosing inner{pass_down(first_line(header, he_subject), in_message, up.subject),
                                  pass_down(first_line(header, he_a1_format), in_message, up.a1_format),
                                  pass_down(first_line(header, he_a1_function), in_message, up.a1_function),
                                  pass_down(first_line(header, he_a1_type), in_message, up.a1_type), creation};
            s = inner_gmessage(a, depth + 1, kind, a.sequence, inner);
        }
        if (bad(s)) return s;
        if (d != nullptr && (a.save & (DA_SAVE_HEADER_CHUNKS | DA_SAVE_HEADER))) {
            d->headers = a.ctx->level_bottom->headers;
            a.ctx->level_bottom->headers = nullptr;
        }
        s = da_up(a.ctx, a.rctx, a.reader);
        if (bad(s)) return s;
    }
    if (!(a.save & DA_SAVE_HEADER_CHUNKS) && parts == 1 && merge_kind(enclosing_kind) &&
        !insert_merge(a, enclosing_sequence))
        return 220;
    return rp_ok;
}

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

rp_replyval da_gmessage(da_describe **first_describe_ptr_, da_describe **last_describe_ptr_,
                        vstringl **first_digest_ptr_, boolean read_into_chunks_, int32_t save_flags_,
                        boolean compute_statistics_, da_digest_operation digest_operation_, int32_t line_length_,
                        he_header_options *header_options_, const vstring *bold_on_, const vstring *bold_off_,
                        const vstring *underline_on_, const vstring *underline_off_, const vstring *reverse_on_,
                        const vstring *reverse_off_, const vstring *charset_name_1_, const vstring *charset_name_2_,
                        da_message_handling message_handling, da_multipart_handling multipart_handling,
                        int32_t max_mime_levels, int32_t max_mime_parts, int32_t brindle, int32_t rotate_,
                        int32_t filter_, int32_t interpret_encoding, int32_t suppress_cdisp, void *rcontext1_,
                        he_read_line_routine read_line_, he_line_buffer **initial_header, da_unused_routine,
                        da_unused_routine, int32_t debug) {
    if (debug != 0) debug_write_line("%s", "DA_GMESSAGE called");
    *first_describe_ptr_ = *last_describe_ptr_ = nullptr;
    *first_digest_ptr_ = nullptr;
    if (digest_operation_ & (DA_DIGEST_LIST | DA_DIGEST_REPLACE)) digest_operation_ |= DA_DIGEST_ALL;

    analysis a;
    a.ctx = nullptr;
    rp_replyval s = da_init(&a.ctx, initial_header, true, debug);
    if (bad(s)) return s;
    da_context *ctx = a.ctx;
    if (max_mime_levels != 0) ctx->max_levels = max_mime_levels < 0 ? -max_mime_levels : max_mime_levels;
    if (max_mime_parts != 0) ctx->max_parts = max_mime_parts < 0 ? -max_mime_parts : max_mime_parts;
    ctx->message_handling = message_handling;
    ctx->multipart_handling = multipart_handling;
    ctx->brindle = brindle;
    ctx->suppress_cdisp = suppress_cdisp;
    ctx->interpret_encoding = interpret_encoding;

    a.rctx = rcontext1_;
    a.reader = read_line_;
    a.chunks = read_into_chunks_;
    a.save = save_flags_;
    a.statistics = compute_statistics_;
    a.digest_op = digest_operation_;
    a.lay = {line_length_,        header_options_,         or_empty(bold_on_),      or_empty(bold_off_),
             or_empty(underline_on_), or_empty(underline_off_), or_empty(reverse_on_), or_empty(reverse_off_),
             or_empty(charset_name_1_), or_empty(charset_name_2_)};
    a.rotate = rotate_;
    a.filter = filter_;
    a.suppress_cdisp = suppress_cdisp;
    a.first = first_describe_ptr_;
    a.last = last_describe_ptr_;
    a.digests = first_digest_ptr_;

    const enclosing top{nullptr, nullptr, nullptr, nullptr, nullptr};
    s = inner_gmessage(a, 0, da_part_message, 0, top);
    if (bad(s)) {
        da_dispose_merge_list(&a.merge);
    } else {
        if (a.merge != nullptr) {
            if (*first_describe_ptr_ != nullptr)
                (*first_describe_ptr_)->merge = a.merge;
            else
                da_dispose_merge_list(&a.merge);
        }
        const bool parts_over = max_mime_parts < 0 && (ctx->max_exceeded & 1);
        const bool levels_over = max_mime_levels < 0 && (ctx->max_exceeded & 2);
        s = parts_over || levels_over ? 32 : rp_ok;
    }
    da_end(&a.ctx);
    return s;
}

rp_replyval da_redo_header_chunk(da_describe *first_describe_ptr, da_describe *, int line_length,
                                 he_header_options *header_options, boolean compare_digest, const vstring *bold_on,
                                 const vstring *bold_off, const vstring *underline_on, const vstring *underline_off,
                                 const vstring *reverse_on, const vstring *reverse_off, const vstring *charset_name_1,
                                 const vstring *charset_name_2) {
    const layout lay{line_length,         header_options,         or_empty(bold_on),      or_empty(bold_off),
                     or_empty(underline_on), or_empty(underline_off), or_empty(reverse_on), or_empty(reverse_off),
                     or_empty(charset_name_1), or_empty(charset_name_2)};
    for (da_describe *d = first_describe_ptr; d != nullptr; d = d->next) {
        while (d->first_chunk_ptr != nullptr && d->first_chunk_ptr->hdrs) {
            da_chunk *c = d->first_chunk_ptr;
            d->first_chunk_ptr = c->next;
            da_dispose_chunk_cache(&c);
        }
        if (d->first_chunk_ptr != nullptr)
            d->first_chunk_ptr->prev = nullptr;
        else
            d->last_chunk_ptr = nullptr;
        if (d->headers == nullptr) continue;
        da_chunk *hf, *hl;
        const rp_replyval s = header_chunks(d->headers, lay, &d->digest, compare_digest, &hf, &hl);
        if (bad(s)) return s;
        prepend_chunks(d, hf, hl);
    }
    return rp_ok;
}
