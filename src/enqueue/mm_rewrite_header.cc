// mm_rewrite_header.cc - the header of a copy rewritten for its
// destination channel, and the header callback of the MIME converter that
// rewrites and trims the headers of enclosed messages.
//
// Interface (vorl/enqueue/rewrite.h): mmc_rewrite_header,
// mm_da_rewrite_header; (enqueue/rewrite_internal.h) mm_header_overflow,
// the address rewriter's callback for a field it splits.
//
// The header is walked type by type; each type's lines get the treatment
// of its rewrite code: address fields through the address rewriter (lines
// it empties disappear, except Bcc and Resent-bcc and, unless the source
// channel drops blank fields, lines that were empty already), dates in
// normal form (a Date that is no date replaced by the current time with a
// Date-warning field keeping the old text; any other bad date field
// removed), Received dates in normal form with 8-bit bytes as "$XX", DSN
// recipient types lower-cased, Content-type and Content-disposition
// written anew, language tags made canonical, and raw 8-bit or ESC text
// turned into encoded words in the header character sets of the context.
// Then, when asked, encoded words are converted for the destination
// (mm_rewrite_words.cc), and words in the destination's own header sets
// decoded.  A value longer than the source channel's maxprocchars is left
// as it is.  A header that is not a message header keeps its address,
// date, reference and trace fields.
//
// Diagnostics: debug output of the context above level 1
// ("mmc_rewrite_header: Rewriting header.", "  Charset conversion
// enabled.", "  Charset conversion probe base: ...", "mmc_rewrite_header:
// Rewriting complete.", the inner-header lines) and above level 2
// ("  ... header field(s) found.").  Nothing here fails.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "enqueue/context_internal.h"
#include "enqueue/rewrite_internal.h"
#include "enqueue/wtend_internal.h"
#include "vorl/address/route.h"
#include "vorl/charset/language.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/enqueue/rewrite.h"
#include "vorl/header/dates.h"
#include "vorl/header/encoded_words.h"
#include "vorl/header/options.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/os/eight_bit.h"
#include "vorl/os/mutex.h"
#include "vorl/os/time.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/options.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

// Both entry points work on a header as an array of line lists, one list per field type.
// mmc_rewrite_header puts the call's state and channel values in one Walk and takes each type
// through treatment, then word conversion, then decoding. Treatments that may remove or add lines
// go through rebuild, which detaches the list and appends the survivors; the others edit lines in
// place. The rewrite context inside the state is shared with the overflow callback, which appends
// to the list being rebuilt. mm_da_rewrite_header wraps this for an enclosed header and may then
// write the result out again under the channel's header options.
extern "C" void mm_header_overflow(void *rewrite_context, const bigvstring *value, const bigvstringl *overflow);

namespace vorl::enqueue {
namespace {

// The channel values the rewriter reads, with neutral values for a
// missing channel.
struct Sides {
    int32_t maxprocchars = INT32_MAX;
    int32_t sourcecommentinc = atend, sourcepersonalinc = atfront;
    bool dropblank = false;
    int32_t grey = 0, restricted = 0;
    bool reverse = false, datefour = true, dayofweek = true;
    int32_t header_address_type = 0, commentinc = atend, personalinc = atfront;
    int32_t maxheaderaddrs = INT32_MAX, maxheaderchars = INT32_MAX;
};

// Length and blank-field rules come from the source channel, address and date form from the
// destination. grey and restricted combine both as bits, 1 for the source and 2 for the
// destination, so two grey channels give 3. A restricted_encoding other than exactly 1 does not
// count.
Sides sides_of(const mm_context *c) {
    Sides s;
    if (const mm_channel *src = c->mm_source_channel) {
        s.maxprocchars = src->maxprocchars;
        s.sourcecommentinc = src->sourcecommentinc;
        s.sourcepersonalinc = src->sourcepersonalinc;
        s.dropblank = src->dropblank != FALSE;
        s.grey += src->grey ? 1 : 0;
        s.restricted += src->restricted_encoding == 1 ? 1 : 0;
    }
    if (const mm_channel *dst = c->mm_destination_channel) {
        s.grey += dst->grey ? 2 : 0;
        s.restricted += dst->restricted_encoding == 1 ? 2 : 0;
        s.reverse = dst->reverse != FALSE;
        s.datefour = dst->datefour != FALSE;
        s.dayofweek = dst->dayofweek != FALSE;
        s.header_address_type = dst->header_address_type;
        s.commentinc = dst->commentinc;
        s.personalinc = dst->personalinc;
        s.maxheaderaddrs = dst->maxheaderaddrs;
        s.maxheaderchars = dst->maxheaderchars;
    }
    return s;
}

// One call's state and the channel values it reads.
struct Walk {
    mm_rewrite_state *s;
    Sides side;
    he_line_buffer **header;
    mm_context *c() const { return s->context; }
    int32_t comments() const { return max_commentinc(side.sourcecommentinc, side.commentinc); }
};

// Adds the first buffer and every overflow node, so a 200-character buffer with a 50-character
// node counts as 250. Negative lengths count as zero, and the sum is 64 bits wide so that a long
// chain cannot wrap it.
int64_t value_length(const he_line_buffer *line) {
    int64_t n = std::max(line->ltext.length, 0);
    for (const bigvstringl *o = line->lover; o != nullptr; o = o->link) n += std::max(o->val.length, 0);
    return n;
}

// The limit is inclusive: a value of exactly maxprocchars characters is still processed.
bool too_long(const Walk &w, const he_line_buffer *line) { return value_length(line) > w.side.maxprocchars; }

// The line's value and chain become out and over (the old chain freed).
void replace_value(he_line_buffer *line, const bigvstring &out, bigvstringl *over) {
    // The line takes ownership of over. Both tests guard against being handed the line's own
    // buffer or chain, since freeing the chain first would leave the line pointing at released
    // nodes. Callers pass the old chain as input to the routine that builds over, so it may be
    // freed only here, after the result exists.
    if (&line->ltext != &out) line->ltext = out;
    if (line->lover != over) dispose_bigvstringl_list(&line->lover);
    line->lover = over;
}

// Raw 8-bit text (or ESC text) as encoded words in the context's header
// character sets; comment_only encodes the insides of comments.
void eight_bit_encoding(const Walk &w, he_line_buffer *line, bool comment_only) {
    if (too_long(w, line)) return;
    // The 8-bit flag wins over the ESC flag, so a line with both is encoded in mm_header_charset8.
    // With neither flag, or with no name for the chosen set, the line and its flags stay as they
    // were.
    const vstring *cs = line->l8bit ? &w.c()->mm_header_charset8 : line->lesc ? &w.c()->mm_header_charset7 : nullptr;
    if (cs == nullptr || cs->length <= 0) return;
    auto out = std::make_unique<bigvstring>();
    bigvstringl *over = nullptr;
    he_encode_bigvstring(&line->ltext, line->lover, out.get(), &over, cs, TRUE, comment_only ? TRUE : FALSE);
    replace_value(line, *out, over);
    // The flags steer later steps, so they must describe the new text. The 8-bit flag is measured
    // again because, with comment_only set, text outside comments can still hold raw bytes.
    line->l8bit = bigcheck_for_8bit(&line->ltext, line->lover, 0);
    line->lesc = FALSE;
}

void comment_removal(const Walk &w, he_line_buffer *line) {
    // Comments go only when the stricter setting of the two channels comes out as total; any other
    // setting leaves the value alone here.
    if (w.comments() != total) return;
    auto out = std::make_unique<bigvstring>();
    bigvstringl *over = nullptr;
    bigcompress_comments(&line->ltext, line->lover, out.get(), &over);
    replace_value(line, *out, over);
}

// ---- rebuilding a type's list ----

void keep_line(mm_rewrite_context_type &rc, he_line_buffer *line) {
    // Appends to the list being rebuilt. A null last_line means the list is still empty, and then
    // the line becomes the head stored in the header's own slot, because first_ptr is the header
    // array itself.
    line->lprev = rc.last_line;
    line->lnext = nullptr;
    if (rc.last_line != nullptr)
        rc.last_line->lnext = line;
    else
        rc.first_ptr[rc.current_item] = line;
    rc.last_line = line;
}

void drop_line(he_line_buffer **header, he_line_buffer *line) {
    he_unweave_line(line, header);
    line->lnext = nullptr;
    he_dispose_line(&line);
}

// Runs treat over each line of the type; it answers whether the line stays.
template <class Treat>
void rebuild(Walk &w, he_line_types type, Treat treat) {
    // The slot is emptied before the walk, and survivors are appended one by one. Lines that
    // mm_header_overflow adds while treat runs go onto the same new list, ahead of the line they
    // were split from. They are not treated again, since the loop follows only the detached list.
    mm_rewrite_context_type &rc = w.s->rc;
    he_line_buffer *line = w.header[type];
    w.header[type] = nullptr;
    rc.last_line = nullptr;
    rc.current_item = type;
    while (line != nullptr) {
        // Read before treat, because keep_line clears lnext and drop_line frees the line.
        he_line_buffer *next = line->lnext;
        rc.current_line = line;
        if (treat(line))
            keep_line(rc, line);
        else
            drop_line(w.header, line);
        line = next;
    }
}

// ---- the treatments ----

void no_rewriting_line(he_line_buffer *line) {
    if (line->l8bit) (void)bigcheck_for_8bit(&line->ltext, line->lover, -'*');
}

void rewrite_addresses(Walk &w, he_line_types type, he_rewrite_codes code) {
    mm_context *c = w.c();
    rebuild(w, type, [&](he_line_buffer *line) {
        // Taken before the rewriter runs, so that a field that arrived empty can be told from one
        // the rewriter emptied. With dropblank off, an empty Cc stays, while a Cc whose only
        // address was removed is dropped.
        const bool was_empty = value_length(line) == 0;
        if (!was_empty && !too_long(w, line)) {
            bool ids = false, backward = false;
            // These defaults serve the reference and envelope codes, which lose comments and
            // personal names. Only the forward and backward codes take the channels' own settings.
            // Message ids and Return-path are further held to one address.
            int32_t comments = removed, personal = omit, addrs = w.side.maxheaderaddrs;
            if (code == rewrite_forward || code == rewrite_backward) {
                backward = code == rewrite_backward;
                comments = w.comments();
                personal = max_personalinc(w.side.sourcepersonalinc, w.side.personalinc);
            } else if (type == he_message_id || type == he_resent_message_id) {
                ids = true;
                addrs = 1;
            } else if (type == he_return_path) {
                ids = code == rewrite_refs;
                backward = true;
                personal = returnpathomit;
                addrs = 1;
            } else {
                ids = code == rewrite_refs;
                backward = code == rewrite_back_env;
            }
            // The rewriter gets the shared rewrite context together with the callback. rebuild
            // must have set current_line, current_item and last_line by now, as the callback
            // copies the field type from the first and appends through the other two.
            mmc_sender_rewrite(c, &line->ltext, &line->lover, ids, w.side.reverse, backward,
                               w.side.header_address_type, comments, personal, w.side.grey, w.side.restricted,
                               addrs, w.side.maxheaderchars, &w.s->rc, mm_header_overflow);
        }
        if (type == he_bcc || type == he_resent_bcc) return true;
        if (was_empty && !w.side.dropblank) return true;
        return value_length(line) > 0;
    });
}

// The date of a value in normal form into out (appended); false when the
// value is no date or cannot be written.
bool normal_date(const Walk &w, const bigvstring &value, bigvstring *out) {
    time_vector tv{};
    // Only the given buffer is read, and out is not touched unless the value decodes. The encoder
    // appends, so the caller must have set the length of out to zero.
    if (!he_decode_datetime(&value, &tv)) return false;
    return he_encode_datetime(&tv, out, w.side.datefour, w.side.dayofweek, &w.c()->mm_header_charset8) != FALSE;
}

// Takes the configured domain first, then the local channel's official host name. With neither,
// the result is empty and the warning text simply names no host.
std::string received_domain() {
    const mm_master_record *m = mm_master_table;
    if (m != nullptr && m->received_domain.length > 0) return {m->received_domain.body, static_cast<size_t>(m->received_domain.length)};
    if (mm_local_channel != nullptr)
        return {mm_local_channel->official_hostname.body,
                static_cast<size_t>(std::max(mm_local_channel->official_hostname.length, 0))};
    return {};
}

// A Date that is no date: the old text kept in a Date-warning field, the
// current date and time in its place.
void replace_bad_date(const Walk &w, he_line_buffer *line) {
    // The warning is built before the line is overwritten, as it copies the old text. With host h
    // and the value "yesterday" it reads "Invalid date header replaced by h; original content:
    // yesterday". rewrite_dates has already released the overflow chain, so the copy holds the
    // first buffer only.
    auto warning = std::make_unique<bigvstring>();
    biginitstrings(warning.get(), "Invalid date header replaced by ");
    const std::string host = received_domain();
    bigvstring tmp;
    biginitstring(&tmp, host.data(), static_cast<int32_t>(host.size()));
    bigcatvstring(warning.get(), &tmp);
    bigcatvstrings(warning.get(), "; original content: ");
    bigcatvstring(warning.get(), &line->ltext);
    he_add_bigvstring_header(warning.get(), he_date_warning, he_date_warning, FALSE, nullptr, w.header);
    he_line_buffer *added = w.header[he_date_warning];
    if (added != nullptr) {
        // eight_bit_encoding chooses its character set by these flags, so the copied text needs
        // them set here if it holds raw 8-bit or ESC bytes.
        added->l8bit = bigcheck_for_8bit(&added->ltext, added->lover, 0);
        added->lesc = memchr(added->ltext.body, 27, static_cast<size_t>(std::max(added->ltext.length, 0))) != nullptr;
    }
    vstring now{};
    os_catdatetime(&now);
    biginitstring(&line->ltext, now.body, now.length);
    line->l8bit = line->lesc = FALSE;
}

void rewrite_dates(Walk &w, he_line_types type) {
    rebuild(w, type, [&](he_line_buffer *line) {
        // A date is judged by the first buffer alone, and the normal form is written into that
        // buffer, so an old chain left in place would trail behind the new date.
        dispose_bigvstringl_list(&line->lover);
        auto out = std::make_unique<bigvstring>();
        out->length = 0;
        time_vector tv{};
        if (he_decode_datetime(&line->ltext, &tv)) {
            if (he_encode_datetime(&tv, out.get(), w.side.datefour, w.side.dayofweek, &w.c()->mm_header_charset8)) {
                line->ltext = *out;
                line->l8bit = bigcheck_for_8bit(&line->ltext, nullptr, 0);
                line->lesc = FALSE;
            } else {
                // The value is a date but has no normal form, so its own text is kept, with raw
                // bytes encoded.
                eight_bit_encoding(w, line, false);
            }
        } else if (type == he_date) {
            replace_bad_date(w, line);
        } else {
            return false;
        }
        comment_removal(w, line);
        return true;
    });
}

// Where the date of a trace field begins: behind the last ";" outside
// comments, scanning from the end; npos when there is none.
size_t received_date_at(std::string_view v) {
    // Going backwards, ")" opens a comment and "(" closes it. In "by h; 1 Jan (x;y)" the semicolon
    // between x and y is met at depth 1 and skipped, and the one at index 4 is returned. An
    // unmatched "(" at depth 0 is ignored, so depth never goes negative.
    int depth = 0;
    for (size_t i = v.size(); i-- > 0;) {
        const char ch = v[i];
        // The backslash stands before the character it escapes, so a backward scan has to look one
        // place ahead of itself. The extra step here and the loop's own decrement pass over both
        // characters, so an escaped parenthesis does not change the depth. The test on i keeps the
        // look inside the value.
        if (depth > 0 && i > 0 && v[i - 1] == '\\') {
            --i;  // an escaped character inside a comment
            continue;
        }
        if (ch == ')') {
            ++depth;
        } else if (ch == '(' && depth > 0) {
            --depth;
        } else if (ch == ';' && depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

void rewrite_received_line(const Walk &w, he_line_buffer *line) {
    // The date stands at the end of the field. With an overflow chain the end is not in this
    // buffer, so the last semicolon found here need not be the one before the date.
    if (line->lover == nullptr) {
        const std::string_view v(line->ltext.body, static_cast<size_t>(std::max(line->ltext.length, 0)));
        const size_t semi = received_date_at(v);
        if (semi != std::string_view::npos) {
            auto date = std::make_unique<bigvstring>();
            biginitstring(date.get(), v.data() + semi + 1, static_cast<int32_t>(v.size() - semi - 1));
            auto out = std::make_unique<bigvstring>();
            out->length = 0;
            if (normal_date(w, *date, out.get())) {
                // Only a date that was read and written replaces the old one; otherwise the field
                // keeps its text. The cut keeps the semicolon, so "by h;" followed by any spelling
                // of a date becomes "by h; " and the normal form. The date was copied out
                // beforehand, so the cut cannot harm it.
                line->ltext.length = static_cast<int32_t>(semi + 1);
                bigcatchar(&line->ltext, ' ');
                bigcatvstring(&line->ltext, out.get());
            }
        }
    }
    if ((line->l8bit || line->lesc) && !too_long(w, line)) {
        (void)bigcheck_for_8bit(&line->ltext, line->lover, '$');
        line->l8bit = bigcheck_for_8bit(&line->ltext, line->lover, 0);
    }
}

void rewrite_dsn(Walk &w, he_line_types type, he_rewrite_codes code) {
    mm_context *c = w.c();
    rebuild(w, type, [&](he_line_buffer *line) {
        std::string_view v(line->ltext.body, static_cast<size_t>(std::max(line->ltext.length, 0)));
        const size_t semi = v.find(';');
        // Without a semicolon, or with nothing behind it in the buffer or chain, there is no
        // address to rewrite and the value is left alone.
        if (semi != std::string_view::npos && (semi + 1 < v.size() || line->lover != nullptr)) {
            auto kind = std::make_unique<bigvstring>();
            biginitstring(kind.get(), v.data(), static_cast<int32_t>(semi));
            for (int32_t i = 0; i < kind->length; ++i)
                kind->body[i] = static_cast<char>(lower_case(static_cast<unsigned char>(kind->body[i])));
            bigcompress_blanks(kind.get(), kind.get());
            // Blanks the type and its semicolon so that the rewriter sees only the address. For
            // "RFC822;joe@x" the semicolon is at index 6, seven bytes are blanked, and kind, saved
            // before as "rfc822", is put back in front afterwards.
            memset(line->ltext.body, ' ', semi + 1);
            if (std::string_view(kind->body, static_cast<size_t>(kind->length)) == "rfc822" && !too_long(w, line)) {
                // One address at most, with no rewrite context and no callback, so this field
                // cannot be split into several lines.
                mmc_sender_rewrite(c, &line->ltext, &line->lover, FALSE, w.side.reverse, code == rewrite_back_dsn,
                                   w.side.header_address_type, w.comments(), omit, w.side.grey, w.side.restricted, 1,
                                   w.side.maxheaderchars, nullptr, nullptr);
                dispose_bigvstringl_list(&line->lover);
            }
            bigcatchar(kind.get(), ';');
            bigcatvstring(kind.get(), &line->ltext);
            line->ltext = *kind;
        }
        return value_length(line) > 0;
    });
}

void rewrite_content(const Walk &w, he_line_buffer *line, bool disposition) {
    vstring word{}, subtype{};
    option *params = nullptr;
    if (disposition)
        get_content_disposition(&line->ltext, line->lover, &word, &params);
    else
        get_content_type(&line->ltext, line->lover, &word, &subtype, &params);
    // A Content-type counts as parsed only when it has a subtype, so a bare "text" is not written
    // anew but treated as structured text: only comments are encoded, and removed if the channels
    // ask for it. A disposition needs just its one word.
    if ((disposition ? word.length : subtype.length) > 0) {
        auto out = std::make_unique<bigvstring>();
        out->length = 0;
        bigvstringl *over = nullptr;
        if (disposition)
            put_content_disposition(&word, params, out.get(), &over);
        else
            put_content_type(&word, &subtype, params, out.get(), &over);
        replace_value(line, *out, over);
        line->l8bit = bigcheck_for_8bit(&line->ltext, line->lover, 0);
    } else {
        eight_bit_encoding(w, line, true);
        comment_removal(w, line);
    }
    // The parameter list belongs to this function and is released on both paths.
    dispose_options(&params);
}

void rewrite_language(he_line_buffer *line) {
    auto out = std::make_unique<bigvstring>();
    out->length = 0;
    bigvstringl *over = nullptr;
    ch_canonicalize_language(&line->ltext, line->lover, out.get(), &over);
    replace_value(line, *out, over);
}

// Encoded words in the destination's own header sets become plain text.
void decode_for_destination(const Walk &w, he_line_buffer *line) {
    const mm_context *c = w.c();
    auto out = std::make_unique<bigvstring>();
    out->length = 0;
    bigvstringl *over = nullptr;
    boolean copied = FALSE;
    he_decode_bigvstring(&line->ltext, line->lover, out.get(), &over, &c->mm_dest_charset7, &c->mm_dest_charset8,
                         &copied, 0, nullptr);
    // Without this flag the decoded copy is not used: its chain is released and the line keeps its
    // old value.
    if (!copied) {
        dispose_bigvstringl_list(&over);
        return;
    }
    replace_value(line, *out, over);
    line->l8bit = bigcheck_for_8bit(&line->ltext, line->lover, 0);
}

// The next pointer is read after f returns, so f must neither free nor relink the line. Treatments
// that can drop lines use rebuild instead.
template <class F>
void each_line(Walk &w, he_line_types type, F f) {
    for (he_line_buffer *line = w.header[type]; line != nullptr; line = line->lnext) f(line);
}

bool address_code(he_rewrite_codes code) {
    return code == rewrite_forward || code == rewrite_backward || code == rewrite_refs || code == rewrite_forw_env ||
           code == rewrite_back_env;
}

// The DSN, content, language and text codes are not listed, so those fields get their usual
// treatment in a body part's header too.
bool not_for_body_parts(he_rewrite_codes code) {
    return address_code(code) || code == rewrite_datetime || code == rewrite_received;
}

void treat_type(Walk &w, he_line_types type, he_rewrite_codes code) {
    switch (code) {
    case no_rewriting:
        each_line(w, type, no_rewriting_line);
        break;
    case rewrite_forward:
    case rewrite_backward:
    case rewrite_refs:
    case rewrite_forw_env:
    case rewrite_back_env:
        rewrite_addresses(w, type, code);
        break;
    case rewrite_datetime:
        rewrite_dates(w, type);
        break;
    case rewrite_text:
    case rewrite_mixer:
    case rewrite_url:
        each_line(w, type, [&](he_line_buffer *line) { eight_bit_encoding(w, line, false); });
        break;
    case rewrite_struct:
        each_line(w, type, [&](he_line_buffer *line) {
            eight_bit_encoding(w, line, true);
            comment_removal(w, line);
        });
        break;
    case rewrite_received:
        each_line(w, type, [&](he_line_buffer *line) { rewrite_received_line(w, line); });
        break;
    case rewrite_forw_dsn:
    case rewrite_back_dsn:
        rewrite_dsn(w, type, code);
        break;
    case rewrite_ct:
    case rewrite_cd:
        each_line(w, type, [&](he_line_buffer *line) { rewrite_content(w, line, code == rewrite_cd); });
        break;
    case rewrite_lang:
        each_line(w, type, rewrite_language);
        break;
    }
}

void probe_base(mm_rewrite_state *s) {
    const mm_context *c = s->context;
    // The original channel stands in for the source only when bit 1 of the flags is set and the
    // channel is known. A missing channel leaves its value empty, and the text ends open after
    // "IN-CHARSET=".
    const mm_channel *in = (c->mm_original_flags & 1) != 0 && c->mm_original_channel != nullptr
                               ? c->mm_original_channel
                               : c->mm_source_channel;
    vstring *p = &s->probe_base;
    initstrings(p, "IN-CHAN=");
    if (in != nullptr) catchancode(p, in->chancode);
    catvstrings(p, ";OUT-CHAN=");
    if (c->mm_destination_channel != nullptr) catchancode(p, c->mm_destination_channel->chancode);
    catvstrings(p, ";IN-CHARSET=");
}

}  // namespace
}  // namespace vorl::enqueue

using namespace vorl::enqueue;

extern "C" void mm_header_overflow(void *rewrite_context, const bigvstring *value, const bigvstringl *overflow) {
    auto *rc = static_cast<mm_rewrite_context_type *>(rewrite_context);
    // current_line is null until the first rebuild starts, and without it there is no field to
    // copy the name and type from.
    if (rc == nullptr || rc->current_line == nullptr || value == nullptr) return;
    const he_line_buffer *current = rc->current_line;
    he_line_buffer *line = nullptr;
    he_new_line_cache(&line);
    if (line == nullptr) return;
    // Clears the links, the overflow pointer and the flags, since the fields below fill only part
    // of the line.
    memset(static_cast<void *>(line), 0, sizeof *line);
    line->lpref = current->lpref;
    line->lvalu = current->lvalu;
    line->ltype = current->ltype;
    line->ltext = *value;
    bigvstringl *last = nullptr;
    // The caller's chain is read-only here, so the new line gets nodes of its own. If a node
    // cannot be had, the line is kept with the value as far as it was copied.
    for (const bigvstringl *o = overflow; o != nullptr; o = o->link) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) break;
        node->val = o->val;
        node->link = nullptr;
        node->prev = last;
        node->index = nullptr;
        (last != nullptr ? last->link : line->lover) = node;
        last = node;
    }
    he_weave_line(line, rc->first_ptr, FALSE);
    keep_line(*rc, line);
}

extern "C" void mmc_rewrite_header(struct mm_context *context, he_line_buffer **header, boolean convert_charset,
                                   boolean is_message) {
    if (context == nullptr || header == nullptr) return;
    mm_debug(context, 1, "mmc_rewrite_header: Rewriting header.\n");
    auto s = std::make_unique<mm_rewrite_state>();
    s->context = context;
    s->rc.first_ptr = header;
    s->rc.old_encoding = s->rc.new_encoding = MM_NO_ENCODING;
    if (convert_charset) {
        probe_base(s.get());
        mm_debug(context, 1, "  Charset conversion enabled.\n");
        mm_debug(context, 1, "  Charset conversion probe base: %.*s\n", s->probe_base.length, s->probe_base.body);
    }
    Walk w{s.get(), sides_of(context), header};
    // Types are taken in ascending order. A field that a treatment adds under another type, such
    // as Date-warning, is walked as well only if its type number is higher than the current one.
    for (int t = 0; t < HE_LINE_TYPES; ++t) {
        const auto type = static_cast<he_line_types>(t);
        if (header[type] == nullptr) continue;
        if (context->mm_context_debug > 2) {
            const headervstring &label = he_text_labels[type];
            mm_debug(context, 2, "  %.*s header field(s) found.\n", label.length, label.body);
        }
        he_rewrite_codes code = he_rewrite_flags[type];
        // In a body part's header a Date therefore gets no_rewriting: it is neither put in normal
        // form nor replaced when invalid.
        if (!is_message && not_for_body_parts(code)) code = no_rewriting;
        s->current_rewrite = code;
        treat_type(w, type, code);
        // Conversion follows the treatment so that raw text which has just become encoded words is
        // converted as well.
        if (convert_charset)
            each_line(w, type, [&](he_line_buffer *line) {
                if (!too_long(w, line)) convert_line_words(s.get(), line);
            });
        // The test uses the replaced code, so address and date fields of a body part count as text
        // here. Decoding has to come last: eight_bit_encoding would turn raw 8-bit text decoded
        // earlier back into encoded words.
        const bool text_code = code == no_rewriting || code == rewrite_text || code == rewrite_struct ||
                               code == rewrite_mixer || code == rewrite_url;
        if (text_code && (context->mm_dest_charset7.length > 0 || context->mm_dest_charset8.length > 0))
            each_line(w, type, [&](he_line_buffer *line) { decode_for_destination(w, line); });
    }
    mm_debug(context, 1, "mmc_rewrite_header: Rewriting complete.\n");
}

namespace {

// Rebuilds the header through the writer with the real channel's header
// options; the old header stays when the writing fails.
void trim_inner(mm_context *c, he_line_buffer **header) {
    he_header_options *own = nullptr;
    he_header_options *options = channel_trim_options(c->mm_real_channel);
    if (options == nullptr) {
        // No per-channel table: the file is read for this header alone.
        std::string name(c->mm_real_channel->chancode, sizeof c->mm_real_channel->chancode);
        // The channel name is a fixed-width field, so trailing blanks and NULs are cut before it
        // goes into the file name. The explicit length of 2 is needed to get the NUL into the set;
        // a plain literal would end before it.
        name.erase(name.find_last_not_of(std::string(" \0", 2)) + 1);
        vstring file{};
        initstrings(&file, ("VORL_TABLE:" + name + "_headers.opt").c_str());
        // When the file cannot be read, whatever was loaded is released and freshly initialised
        // options are used, so the header is still written out.
        if (he_read_options_file(&file, &own) != RP_OK || own == nullptr) {
            he_dispose_options(&own);
            he_init_options(&own);
        }
        options = own;
    }
    std::vector<he_line_buffer *> fresh_slots(HE_HEADER_SLOTS, nullptr);
    he_line_buffer **fresh = fresh_slots.data();
    // mm_push_line receives only the context, so the new header and a cleared state must be in
    // place there before the writer starts.
    c->mm_state_and_header.state = nullptr;
    c->mm_state_and_header.header = fresh;
    // Options from the channel table are shared, and filling in the return address changes them.
    // The lock is therefore held until the writer has finished reading them. Options read for this
    // call alone need no lock.
    const bool shared = own == nullptr && options != nullptr && options->filladd;
    if (shared) os_lock_mutex(&mm_header_option_mutex);
    if (options != nullptr && options->filladd) copyvstring(&options->subst[0], &c->mm_return_address);
    const rp_replyval r = he_write_aligned_header(header, 80, 20, 0, options, c, mm_push_line);
    if (shared) os_unlock_mutex(&mm_header_option_mutex);
    if (r >= 128) {
        he_dispose_header(fresh);
    } else {
        he_push_header(&c->mm_state_and_header.state, fresh, "\n", 1);
        // The old lines are freed before their slots are overwritten, as the copy would lose the
        // only pointers to them. The caller's header then owns the new lines; the vector holds
        // bare pointers and frees none of them.
        he_dispose_header(header);
        memcpy(header, fresh, sizeof(he_header));
    }
    // fresh ends with this function, so the context must not keep a pointer to it.
    free(c->mm_state_and_header.state);
    c->mm_state_and_header.state = nullptr;
    c->mm_state_and_header.header = nullptr;
    he_dispose_options(&own);
}

}  // namespace

extern "C" void mm_da_rewrite_header(void *context, he_line_buffer **header, boolean is_message) {
    auto *c = static_cast<mm_context *>(context);
    if (c == nullptr || header == nullptr) return;
    mm_debug(c, 1, "mm_da_rewrite_header called.\n");
    const mm_channel *dest = c->mm_destination_channel;
    // Either condition alone starts the rewriting, but character set conversion also needs inner.
    // A message with only mm_8bit set is rewritten without it.
    const bool inner = dest != nullptr && dest->rewriteinner && c->mm_operation_type != 2;
    if (c->mm_8bit || inner) {
        mm_debug(c, 1, "Rewriting inner header...\n");
        // The alias is set in the context for this one rewriting and emptied straight after, so it
        // does not carry over to later work on the same context.
        mm_get_pool_string(&c->mm_local_alias, dest != nullptr ? dest->local_alias : 0);
        mmc_rewrite_header(c, header, (c->mm_convert_charset && inner) ? TRUE : FALSE, is_message);
        c->mm_local_alias.length = 0;
    } else {
        mm_debug(c, 1, "Inner header not rewritten.\n");
    }
    // Trimming depends on the real channel, not the destination, and happens whether or not the
    // header was rewritten. It comes second so that it writes out the rewritten values.
    if (c->mm_real_channel != nullptr && c->mm_real_channel->innertrim) {
        mm_debug(c, 1, "Trimming inner message header...\n");
        trim_inner(c, header);
    } else {
        mm_debug(c, 1, "Inner header not trimmed.\n");
    }
}
