// da_line_encoding.cc - the streaming converter's choice of a part's
// transfer encodings: whether the body is decoded, whether and how it is
// encoded again, and the label it goes out with.
//
// Interface (vorl/mime/line_convert.h): da_encoding_is_opaque,
// da_line_choose_encoding, da_encoding_reason_text,
// da_line_debug_encoding.
//
// The destination needs 7 bits when its 8-bit handling is seven_only or a
// conversion service is active.  In order:
//  1. Stream decoding, and a multipart's own encoding: a coded encoding
//     is removed and nothing else is done (then steps 4 and 5).
//  2. A part in a plain encoding (NONE, 8BIT, 7BIT, BINARY), or one whose
//     charset is converted, may need encoding: with a description, when
//     its longest line exceeds a positive limit or it holds 8-bit bytes
//     for a 7-bit destination (also when its charset conversion can
//     produce 8-bit bytes), the described encoding (with a charset
//     conversion), else the forced one, else by size and content:
//     QUOTED-PRINTABLE up to 8,192 bytes, above that BASE64 when
//     printable + 3 x (others) exceeds 4/3 of the size, else
//     QUOTED-PRINTABLE.  Without a description, for a limited or 7-bit
//     destination: the forced encoding, else QUOTED-PRINTABLE for text
//     and BASE64 for the rest.
//  3. A coded part is decoded when it is converted or re-encoded, or
//     when it is text that can go out plain: no NUL or 0xFF byte, lines
//     below a positive limit (at most 999 when none is stated), no 8-bit
//     bytes unless the destination takes them always and no service is
//     active.  Otherwise a forced encoding recodes it, unless it already
//     has that encoding (the uuencode forms and X-PATHWORKS are always
//     recoded).  A quoted-printable part that would still go out as it
//     was written is written again in quoted-printable for a destination
//     that states a line limit, or when it holds 8-bit text for a 7-bit
//     destination: its written lines are not known to fit, nor its bytes
//     to be 7-bit.  A part in another encoding that would go out as
//     written is written again in that encoding when the description's
//     written_line_length exceeds a positive limit.
//  4. Decoding or encoding marks the part labelled.
//  5. Text not encoded is labelled 7BIT or 8BIT: by the conversion map
//     with a charset conversion, else by the description's 8-bit count.
// With a content-mode conversion the part's own statistics are no guide:
// its output is encoded unless it is TEXT (the forced encoding, else
// QUOTED-PRINTABLE for text, X-BINHEX for BinHex output, else BASE64), a
// coded part is always decoded, and BinHex input that is not otherwise
// coded is decoded from X-BINHEX for the engine.
//
// A description that holds only a byte count (a part read as bytes) is
// no guide to 8-bit content or line lengths: such a part is treated as
// undescribed, so binary data in a plain encoding is encoded for a
// limited or 7-bit destination.
//
// Opaque parts (their decoder writes nothing: BINARY-8BIT, the compressed
// and deflate forms, X-C-DATA, unknown encodings) are copied as they
// stand; decoding them would lose the body.  A forced or described output
// encoding whose encoder writes nothing is passed over for the same
// reason.
//
// Diagnostics: da_line_debug_encoding writes " encoding = KEYWORD, "
// and the reason through debug_write_line.
#include <cstdint>

#include "mime/da_rall_internal.h"
#include "vorl/mime/line_convert.h"
#include "vorl/util/debug.h"
#include "vorl/util/mime_values.h"

namespace vorl::mime {
namespace {

constexpr int32_t eight_always_handling = 1;
constexpr int64_t plain_size_limit = 8192;
constexpr int32_t unstated_line_limit = 999;

constexpr const char *reason_texts[] = {
    nullptr,
    " encoding = %.*s, from describe list\n",
    " encoding = %.*s, from da_line_init output_encoding\n",
    " encoding = %.*s, due to high char count\n",
    " encoding = %.*s, due to line length\n",
    " encoding = %.*s, due to one of multiple factors\n",
    " encoding = %.*s, from output mode\n",
    " encoding = %.*s, charset map is 8-bit\n",
    " encoding = %.*s, do_text and enc_none and do_convert\n",
    " encoding = %.*s, contains 8-bit chars\n",
    " encoding = %.*s, decoding and encoding is plain\n",
};

bool is_coded(int e) { return e >= content_encoding_quoted_printable && e <= content_encoding_deflate_binary; }

bool is_plain_text_encoding(int e) {
    return e == content_encoding_none || e == content_encoding_8bit || e == content_encoding_7bit;
}

// An output encoding that can stand for a body: coded, and its encoder
// writes something.
bool usable_target(int e) {
    if (e <= content_encoding_7bit || e >= CONTENT_ENCODING_COUNT) return false;
    return e == content_encoding_c_data || !read_as_it_stands(e);
}

bool always_recoded(int e) { return e >= content_encoding_uuencode && e <= content_encoding_pathworks; }

bool holds_byte(const da_chars_used &set, unsigned c) {
    const unsigned word = c / 32;
    return static_cast<int32_t>(word) < set.count && word < 8 && (set.bits[word] >> (c % 32) & 1U) != 0;
}

// A part read as bytes is described by its byte count alone (in
// low_char_count): nothing says whether it holds 8-bit bytes or long lines.
bool counts_characters(const da_describe *d) {
    return d && !(d->low_char_count > 0 && d->printable_char_count == 0 && d->high_char_count == 0 &&
                  d->line_count == 0 && d->max_line_length == 0);
}

struct decision {
    const da_encoding_inputs &in;
    da_encoding_choice &out;
    bool needs_7bit;
    const da_describe *stats; // the description when it counts characters

    void encode(int e, da_encoding_reason why) {
        out.do_encode = static_cast<content_encodings>(e);
        out.reason = why;
    }

    // The part is small or mostly printable enough for quoted-printable.
    void encode_by_content(const da_describe &d) {
        const int64_t p = d.printable_char_count, others = int64_t{d.low_char_count} + d.high_char_count;
        const int64_t total = p + others;
        if (total > plain_size_limit && p + 3 * others > 4 * total / 3)
            encode(content_encoding_base64, da_reason_high_char_count);
        else
            encode(content_encoding_quoted_printable, da_reason_line_length);
    }

    void choose_encoding(bool potential) {
        const da_describe *d = stats;
        if (potential && d && !in.do_mode) {
            const bool too_long = in.max_line_length > 0 && d->max_line_length > in.max_line_length;
            // Converted text is 8-bit when the map can make it so, whatever
            // the source held.
            const bool eight_bit = d->high_char_count > 0 || (in.do_convert && in.out8bit);
            if (!too_long && !(eight_bit && needs_7bit)) return;
            if (in.do_convert && usable_target(d->new_encoding))
                encode(d->new_encoding, da_reason_describe_list);
            else if (usable_target(in.oencoding))
                encode(in.oencoding, da_reason_output_encoding);
            else
                encode_by_content(*d);
            return;
        }
        const bool mode_coded = in.do_mode && in.mode_out != content_mode_text;
        if (!mode_coded && !(potential && (in.max_line_length > 0 || needs_7bit))) return;
        if (usable_target(in.oencoding))
            encode(in.oencoding, da_reason_output_encoding);
        else if (in.do_text)
            encode(content_encoding_quoted_printable, da_reason_multiple_factors);
        else if (in.do_mode && in.mode_out == content_mode_binhex)
            encode(content_encoding_binhex, da_reason_output_mode);
        else
            encode(content_encoding_base64, da_reason_multiple_factors);
    }

    // Coded text that may go out decoded as it stands.
    bool plain_enough() const {
        const da_describe *d = stats;
        if (!d || !in.do_text) return false;
        if (holds_byte(d->chars_used, 0) || holds_byte(d->chars_used, 255)) return false;
        if (in.max_line_length > 0) {
            if (d->max_line_length >= in.max_line_length) return false;
        } else if (in.max_line_length == 0) {
            if (d->max_line_length > unstated_line_limit) return false;
        } else {
            return false;
        }
        return d->high_char_count == 0 || (in.eightbit == eight_always_handling && !in.service_active);
    }

    void choose_decoding() {
        const int e = in.encoding;
        if (!is_coded(e)) {
            // BinHex text is decoded as a transfer encoding before the
            // engine reads it.
            if (in.do_mode && in.mode_in == content_mode_binhex)
                out.do_decode = static_cast<content_encodings>(content_encoding_binhex);
            return;
        }
        if (in.do_convert || in.do_mode || out.do_encode != 0 || plain_enough())
            out.do_decode = static_cast<content_encodings>(e);
        if (out.do_decode == 0 && out.do_encode == 0 && usable_target(in.oencoding) &&
            (e != in.oencoding || always_recoded(in.oencoding))) {
            out.do_decode = static_cast<content_encodings>(e);
            encode(in.oencoding, da_reason_output_encoding);
        }
        if (out.do_decode != 0 || out.do_encode != 0) return;
        if (e != content_encoding_quoted_printable) {
            keep_or_rewrite(e);
            return;
        }
        // Quoted-printable text kept in its encoding goes out as it was
        // written, and nothing here tells whether its lines fit the
        // destination: it may hold 8-bit bytes written raw.  It is written
        // again by its own encoder.
        const bool raw_eight_bit = needs_7bit && (!stats || stats->high_char_count > 0);
        if (in.max_line_length > 0 || raw_eight_bit) {
            out.do_decode = static_cast<content_encodings>(e);
            encode(e, raw_eight_bit ? da_reason_contains_8bit : da_reason_line_length);
        }
    }

    // The other encodings kept go out as written: short lines of 7-bit
    // characters from most writers, and a damaged body of theirs is best
    // kept as it came.  A part whose written lines the analysis found
    // longer than the destination's limit (one line of base64 for a whole
    // body, say) is written again in its own encoding, in lines that fit.
    void keep_or_rewrite(int e) {
        const int32_t written = in.describe ? in.describe->written_line_length : 0;
        if (in.max_line_length <= 0 || written <= in.max_line_length || !usable_target(e)) return;
        out.do_decode = static_cast<content_encodings>(e);
        encode(e, da_reason_line_length);
    }

    void label_plain_text() {
        if (!in.do_text || out.do_encode != 0) return;
        if (in.do_convert) {
            if (in.out8bit) {
                encode(content_encoding_8bit, da_reason_charset_map_8bit);
                out.labelled = true;
            } else {
                encode(content_encoding_7bit, da_reason_convert_plain);
            }
            return;
        }
        if ((out.do_decode > 0 || is_plain_text_encoding(in.encoding)) && stats) {
            if (stats->high_char_count < 1) {
                encode(content_encoding_7bit, da_reason_plain);
            } else {
                encode(content_encoding_8bit, da_reason_contains_8bit);
                out.labelled = true;
            }
        }
    }

    void run() {
        if (read_as_it_stands(in.encoding)) {
            out.opaque = true;
            out.label = in.encoding;
            return;
        }
        if (in.format == da_format_stream_decode || (in.multipart && !in.do_mode)) {
            if (is_coded(in.encoding)) out.do_decode = in.encoding;
        } else {
            const bool potential = in.encoding == content_encoding_none || in.encoding == content_encoding_8bit ||
                                   in.encoding == content_encoding_7bit || in.encoding == content_encoding_binary ||
                                   in.do_convert;
            choose_encoding(potential);
            choose_decoding();
        }
        if (out.do_encode > 0 || out.do_decode > 0) out.labelled = true;
        label_plain_text();
        out.label = out.do_encode > 0   ? out.do_encode
                    : out.do_decode > 0 ? static_cast<content_encodings>(content_encoding_none)
                                        : in.encoding;
    }
};

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

boolean da_encoding_is_opaque(content_encodings encoding) { return read_as_it_stands(encoding); }

void da_line_choose_encoding(const da_encoding_inputs *inputs, da_encoding_choice *choice) {
    *choice = da_encoding_choice{};
    choice->reason = da_reason_none;
    const bool needs_7bit = inputs->eightbit == 0 || inputs->service_active;
    const da_describe *stats = counts_characters(inputs->describe) ? inputs->describe : nullptr;
    decision{*inputs, *choice, needs_7bit, stats}.run();
}

const char *da_encoding_reason_text(da_encoding_reason reason) {
    const auto r = static_cast<int>(reason);
    if (r <= 0 || r >= static_cast<int>(sizeof(reason_texts) / sizeof(reason_texts[0]))) return nullptr;
    return reason_texts[r];
}

void da_line_debug_encoding(const da_encoding_choice *choice) {
    const char *text = da_encoding_reason_text(choice->reason);
    if (!text) return;
    bigvstring keyword;
    put_content_encoding(&keyword, choice->do_encode);
    debug_write_line(text, static_cast<int>(keyword.length), keyword.body);
}
