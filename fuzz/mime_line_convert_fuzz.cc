// mime_line_convert_fuzz.cc - the streaming converter over random messages
// and settings.
//
// The first eleven input bytes pick the settings, the rest is the message:
// the output format (MIME, MIME header set, stream decode, or one of the
// flat formats, RFC 1154 and MailWorks, which read the input twice: a
// rewind that goes back, one that fails now and then, or none at all), a
// top-level header the caller reads and writes itself or none, the
// analysis' descriptions and merge list handed over or not (descriptions
// of every part or of the leaves only), the destination's line limit (0,
// negative, tiny, the usual ones, above a line's capacity), its 8-bit
// handling (0 to 3), a forced output encoding (0 to 14), a default
// charset, the brindle shortcut, the message and multipart handling, the
// walk's ceilings, and random relabelling of the descriptions: new
// charset, type, disposition, file name, description and language lines,
// transfer encoding, now and then a service's name (without a command, so
// nothing runs: services would start processes).  Bytes 8 to 10 add the
// content modes a part may be converted into (none, each alone, or a mix
// of them), the paragraph margin, and a mapping callback for the type of
// Macintosh data that answers with a fixed type, with nothing, or each in
// turn.  Settings bytes of defaults need not be NUL, so seeds stay text.
//
// Markers in the input stand for long runs of a byte, and an input that is
// a body gets a message built around it (fuzz_long_body.h), converted
// twice with fixed settings: for an 8-bit destination without a line
// limit, whose output must hold the body as written, and for a 7-bit one
// with a limit of 76, whose output must come in lines of at most 80 bytes
// (header lines are folded at 80) and decode, read back by the analysis,
// to the body (one final line end aside).
//
// Checked: set-up refuses with 201 or succeeds; a flat format without a
// rewind is refused, one with a rewind rewinds exactly once, and a failed
// rewind is the set-up's answer; the loop ends within 4 * size + 10000
// calls; 96 comes at most once, first, and only with a caller header;
// every delivered line is at most 8,192 bytes with flags 0 or 1, and
// none carries an unusable answer of the mapping; the end
// is 139 or another value of 128 or more, and every call after it gives
// 139; da_line_end frees everything (the sanitizers' leak check at the end
// of the run).
//
// The committed character-set tables are loaded once (see
// fuzz_installation.h), so that relabelled charsets build real maps.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <string>

#include "fuzz_installation.h"
#include "fuzz_lines.h"
#include "fuzz_long_body.h"
#include "fuzz_pieces.h"
#include "vorl/charset/lookup.h"
#include "vorl/header/reader.h"
#include "vorl/mime/describe.h"
#include "vorl/mime/line_convert.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::line_source;

constexpr int kSettings = 11;

void start() {
    static const bool started = [] {
        vorl::fuzz::start_caches();
        he_init_lookaside_caches();
        vorl::fuzz::load_charset_tables("/tmp/linecvfuzzXXXXXX", "mime_line_convert_fuzz");
        return true;
    }();
    (void)started;
}

// The reader: the input's lines (fuzz_lines.h), with the read after the
// end counted here instead of ending the run, since the caller's header
// reader and the converter each may meet the end once.
struct source {
    line_source lines;
    int after_end = 0;
    size_t start = 0;          // where the converter begins
    rp_replyval rewind = 9;    // what a rewind answers
    int rewinds = 0;
};

// The flat formats' rewind: back to where the converter began, or a
// failure that leaves the input where it stands.
rp_replyval rewind_line(void *ctx) {
    auto *s = static_cast<source *>(ctx);
    if (++s->rewinds > 1) std::abort();  // one counting pass, one rewind
    if (s->rewind >= 128) return s->rewind;
    s->lines.pos = s->start;
    s->after_end = 0;
    return 9;
}

// The caller's mapping of Macintosh type and creator to a content type:
// a fixed answer, none, or each in turn.  Two answers cannot label a
// part (a type without a subtype, a subtype with a line break): the
// converter falls back to its own label, so their marker never reaches
// a Content-type line unless the message holds it.
int mapping_kind = 0;
unsigned mapping_calls = 0;
constexpr const char kUnusable[] = "x-fuzz-";

boolean find_and_apply(const vstring *name, const vstring *input, vstring *output, const charset *) {
    static const char *const answers[] = {"application/octet-stream", "text/plain",     "image/gif",
                                          "application/pdf; name=x",  "x-fuzz-nosubtype", "x-fuzz-break/a\r\nb",
                                          ""};
    if (name == nullptr || input == nullptr || output == nullptr) std::abort();
    if (name->length < 0 || name->length > VSTRING_CAPACITY || input->length < 0 || input->length > VSTRING_CAPACITY)
        std::abort();
    ++mapping_calls;
    if (mapping_kind == 1 || (mapping_kind == 3 && (mapping_calls & 1))) return FALSE;
    const char *answer = answers[(static_cast<unsigned>(input->length) + mapping_calls) % 7];
    initstrings(output, answer);
    return TRUE;
}

rp_replyval read_line(void *ctx, bigvstring *line, da_flags *flags) {
    auto *s = static_cast<source *>(ctx);
    if (s->lines.pos >= s->lines.size) {
        if (++s->after_end > 64) std::abort();  // the end is not taken for one
        *flags = 0;
        line->length = 0;
        return 139;
    }
    return vorl::fuzz::read_line(&s->lines, line, flags);
}

// Whether line is a Content-type line as the converter writes it whose
// value starts with text (a body line decoded from BASE64 could hold the
// marker anywhere, but not in this form by chance).
bool starts_label(const bigvstring &line, const char *text) {
    const std::string_view l(line.body, static_cast<size_t>(line.length));
    constexpr std::string_view label = "Content-type: ";
    return l.substr(0, label.size()) == label && l.substr(label.size()).substr(0, std::strlen(text)) == text;
}

// The paragraph margins (none twice over, so that 0x80 picks the
// defaults of byte 8).
constexpr int32_t kWraps[8] = {0, -1, 1, 10, 0, 40, 76, 1000};

// The content modes: none, one at a time, or a mix.
constexpr content_modes_set kModeBits[10] = {0, 0x1, 0x4, 0x8, 0x10, 0x40, 0x80, 0x100, 0x200, 0x400};
constexpr content_modes_set kAllModes = 0x1 | 0x4 | 0x8 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400;

// The destination's line limits.
constexpr int32_t kLimits[16] = {0, 0, -1, -8192, 1, 2, 3, 10, 40, 76, 78, 80, 998, 1000, 8192, 20000};

void set_string(vstring *v, const char *text) { initstrings(v, text); }

void set_big(bigvstring *v, const char *text) {
    const size_t n = std::strlen(text);
    std::memcpy(v->body, text, n);
    v->length = static_cast<int32_t>(n);
}

// Relabels one description from two random bytes.
void relabel(da_describe *d, uint8_t a, uint8_t b) {
    static const char *const charsets[] = {"UTF-8", "ISO-8859-1", "US-ASCII", "KOI8-R",
                                           "ISO-2022-JP", "WINDOWS-1252", "X-NONESUCH"};
    static const char *const types[][2] = {{"text", "plain"},      {"application", "octet-stream"},
                                           {"text", "html"},       {"message", "rfc822"},
                                           {"multipart", "mixed"}, {"image", "gif"}};
    static const char *const dispositions[] = {"attachment", "inline", ""};
    if (a & 1) {
        const char *name = charsets[(a >> 1) % 7];
        set_string(&d->new_charset_name, name);
        d->new_charset_index = ch_find_charset(&d->new_charset_name);
    }
    if (a & 0x10) {
        const auto &t = types[(a >> 5) % 6];
        set_string(&d->new_ctype, t[0]);
        set_string(&d->new_csubtype, t[1]);
    }
    if (b & 1) set_string(&d->new_cdisposition, dispositions[(b >> 1) % 3]);
    if (b & 8) {
        vstring name, value;
        set_string(&name, "name");
        set_string(&value, (b & 16) ? "report.txt" : "a \"quoted\" name; with=specials");
        put_option_string(&d->new_cdparameters, &name, &value);
        if (b & 32) put_option_string(&d->new_cparameters, &name, &value);
    }
    if ((b & 0x44) == 0x44) {
        set_big(&d->new_cdescription, (b & 0x80) ? "" : "A relabelled part");
        set_big(&d->new_clanguage, "en");
        set_big(&d->new_ca1_type, (b & 0x80) ? "" : "document");
    }
    if ((a & 0x0e) == 0x0e) d->new_encoding = static_cast<content_encodings>(b % 22);
    // A service's name without its command: nothing runs.
    if (a == 0xff && b == 0xff) {
        vstringl *cell = nullptr;
        new_vstringl_cache(&cell);
        cell->link = nullptr;
        cell->prev = nullptr;
        cell->index = nullptr;
        set_string(&cell->val, "service");
        d->new_service_names = cell;
    }
}

struct analysis {
    da_describe *first = nullptr;
    da_describe *last = nullptr;
    vstringl *digests = nullptr;
    ~analysis() {
        da_dispose_describe_list(&first);
        dispose_vstringl_list(&digests);
    }
};

// The descriptions of a text (of every part, or of the leaves only with
// their text lines).
void describe(const std::string &text, bool every_part, analysis *a) {
    source in{{reinterpret_cast<const uint8_t *>(text.data()), text.size()}};
    vstring empty;
    empty.length = 0;
    (void)da_gmessage(&a->first, &a->last, &a->digests, !every_part, every_part ? DA_SAVE_DESCRIBE_ALL : 0, TRUE, 0,
                      80, nullptr, &empty, &empty, &empty,
                      &empty, &empty, &empty, &empty, &empty, da_message_keep, da_multipart_keep, 0, 0, 0, 0, 0, 0, 0,
                      &in, read_line, nullptr, nullptr, nullptr, 0);
}

// A text with CR LF as LF and one final LF off.
std::string normal(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A conversion of a built message with fixed settings: the output joined,
// and its longest line (without its line end).
std::string convert_built(const std::string &message, int32_t eightbit, int32_t max_length, size_t *longest) {
    using vorl::fuzz::check;
    analysis a;
    describe(message, true, &a);
    source src{{reinterpret_cast<const uint8_t *>(message.data()), message.size()}};
    vstring charset_name;
    charset_name.length = 0;
    auto ctx = std::make_unique<da_line_context>();
    check(da_line_init(ctx.get(), &src, rewind_line, read_line, da_null_rewrite_header, nullptr, nullptr, nullptr,
                       a.first, a.first ? a.first->merge : nullptr, 0, 0, max_length, 0, eightbit, &charset_name, -1,
                       FALSE, da_message_keep, da_multipart_keep, 0, 7, 0, da_format_mime, 0, 0, 0) == 9);
    std::string out;
    bigvstring line;
    rp_replyval v = 0;
    for (long calls = 0;; ++calls) {
        check(calls < 4 * static_cast<long>(message.size()) + 10000);  // the conversion does not end
        da_flags flags = 0;
        line.length = 0;
        v = da_line_convert(ctx.get(), &src, read_line, da_null_rewrite_header, nullptr, &line, &flags);
        if (v >= 128) break;
        out.append(line.body, static_cast<size_t>(line.length));
    }
    check(v == 139);
    da_line_end(ctx.get());
    *longest = vorl::fuzz::longest_line(normal(out));
    return out;
}

// Both conversions of a built message keep every byte of its body.
void convert_built(const vorl::fuzz::built_message &m) {
    using vorl::fuzz::check;
    size_t longest = 0;
    const std::string whole = convert_built(m.text, 1, -1, &longest);
    check(whole.find("\n\n" + m.written) != std::string::npos);  // the body as written lost a byte
    check(whole.find("\nafter\n") != std::string::npos);          // the part after it missed
    const std::string limited = convert_built(m.text, 0, 76, &longest);
    check(longest <= 80);  // a line longer than the limit went out
    analysis back;
    describe(limited, false, &back);
    check(normal(back.first ? vorl::fuzz::description_text(back.first) : "") == normal(m.body));  // a byte of the body lost or added
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t raw_size) {
    start();
    if (raw_size < kSettings) return 0;
    const std::string input = vorl::fuzz::expand_markers(raw, raw_size);
    const auto *data = reinterpret_cast<const uint8_t *>(input.data());
    const size_t size = input.size();
    const uint8_t *s = data;
    const uint8_t *message = data + kSettings;
    const size_t length = size - kSettings;
    const vorl::fuzz::built_message built = vorl::fuzz::build_message(input.substr(kSettings));
    if (built.encoding) convert_built(built);
    static const int32_t formats[3] = {da_format_mime, da_format_mime_header_set, da_format_stream_decode};
    int32_t format = formats[(s[0] & 3) % 3];
    // s[8]: 1 and 2 the flat formats, 3 one of them without a rewind.
    if ((s[8] & 3) == 1) format = da_format_rfc1154;
    if ((s[8] & 3) == 2) format = da_format_mailworks;
    const bool no_rewind = (s[8] & 3) == 3;
    if (no_rewind) format = (s[0] & 1) ? da_format_rfc1154 : da_format_mailworks;
    const bool failing_rewind = s[8] & 4;
    mapping_kind = (s[8] >> 3) & 3;
    mapping_calls = 0;
    const int32_t wrap_length = kWraps[s[8] >> 5];
    const content_modes_set omodes =
        (s[9] & 15) < 10 ? kModeBits[s[9] & 15] : ((static_cast<int32_t>(s[9] >> 4) << 8) | s[10]) & kAllModes;
    const bool caller_header = s[0] & 4, analyse = s[0] & 8, merge = s[0] & 16, relabelling = s[0] & 32;
    const bool no_break = s[0] & 64, describe_all = s[0] & 128;
    const int32_t eightbit = s[1] & 3;
    const int32_t brindle = (s[1] >> 2) & 1;
    const int32_t suppress_cdisp = (s[1] >> 3) & 3;
    const boolean ihr = (s[1] >> 5) & 1;
    static const char *const defaults[4] = {"", "US-ASCII", "ISO-8859-1", "UTF-8"};
    const char *default_charset = defaults[s[1] >> 6];
    const int32_t oencoding = s[2] % 15;
    const int32_t message_handling = (s[2] >> 4) % 5;
    const int32_t multipart_handling = (s[2] >> 7) & 1;
    const int32_t max_length = kLimits[s[3] & 15];
    const int32_t max_levels = (s[3] & 0x30) == 0x30 ? 1 + (s[4] & 7) : 0;
    const int32_t max_parts = (s[3] & 0xc0) == 0xc0 ? -(1 + (s[4] >> 4)) : 0;
    const int32_t interpret_encoding = s[5] & 7;

    // The analysis, over its own reading of the message.
    analysis a;
    if (analyse) {
        source in{{message, length, 0, 0, no_break, 0}};
        vstring empty;
        empty.length = 0;
        (void)da_gmessage(&a.first, &a.last, &a.digests, FALSE, describe_all ? DA_SAVE_DESCRIBE_ALL : 0, TRUE,
                          DA_DIGEST_ALL, 80, nullptr, &empty, &empty, &empty, &empty, &empty, &empty, &empty, &empty,
                          static_cast<da_message_handling>(message_handling),
                          static_cast<da_multipart_handling>(multipart_handling), max_levels, max_parts, 0, 0, 0, 0,
                          suppress_cdisp, &in, read_line, nullptr, nullptr, nullptr, 0);
        // Each description relabelled from the settings' last two bytes
        // mixed with bytes of the message.
        if (relabelling && length > 0) {
            size_t k = 0;
            for (da_describe *d = a.first; d != nullptr; d = d->next, k += 2)
                relabel(d, s[6] ^ message[k % length] ^ static_cast<uint8_t>(k), s[7] ^ message[(k + 1) % length]);
        }
    }

    source src{{message, length, 0, 0, no_break, 0}};
    src.rewind = failing_rewind ? 140 : 9;
    he_line_buffer *header[HE_HEADER_SLOTS];
    he_line_buffer **header_ptr = nullptr;
    if (caller_header) {
        he_init_header(header);
        (void)he_read_legal_header(header, &src, read_line);
        header_ptr = header;
    }
    src.start = src.lines.pos;
    vstring charset_name;
    set_string(&charset_name, default_charset);
    const int32_t charset_index = charset_name.length ? ch_find_charset(&charset_name) : -1;

    auto ctx = std::make_unique<da_line_context>();
    const rp_replyval init = da_line_init(
        ctx.get(), &src, no_rewind ? nullptr : rewind_line, read_line, da_null_rewrite_header, nullptr,
        mapping_kind ? find_and_apply : nullptr, header_ptr, a.first, a.first && merge ? a.first->merge : nullptr,
        max_levels, max_parts, max_length, wrap_length, eightbit, &charset_name, charset_index, ihr, message_handling,
        multipart_handling, brindle, interpret_encoding, suppress_cdisp, format, oencoding, omodes, 0);
    const bool flat = format == da_format_rfc1154 || format == da_format_mailworks;
    // A flat format without a rewind is refused; a set-up of one that
    // succeeds has rewound once, and a failed rewind is its answer.
    if (flat && no_rewind && init != 201) std::abort();
    if (flat && init == 9 && src.rewinds != 1) std::abort();
    if (flat && failing_rewind && src.rewinds == 1 && init != 140) std::abort();
    if (init != 9 && init != 201 && !(flat && init == 140)) std::abort();
    const bool marker_in_message =
        std::search(message, message + length, kUnusable, kUnusable + std::strlen(kUnusable)) != message + length;
    if (init == 9) {
        const long bound = 4 * static_cast<long>(size) + 10000;
        bigvstring line;
        rp_replyval v = 0;
        for (long calls = 0;; ++calls) {
            if (calls > bound) std::abort();  // the conversion does not end
            da_flags flags = 0xff;
            line.length = -1;
            v = da_line_convert(ctx.get(), &src, read_line, da_null_rewrite_header, nullptr, &line, &flags);
            if (v >= 128) break;
            if (v == 96) {
                if (!caller_header || calls != 0) std::abort();  // 96 once, first, for a caller header
                continue;
            }
            if (v != 9) std::abort();
            if (line.length < 0 || line.length > 8192) std::abort();
            if (flags != 0 && flags != 1) std::abort();
            if (!marker_in_message && starts_label(line, kUnusable)) std::abort();  // an unusable label went out
        }
        for (int i = 0; i < 2; ++i) {
            da_flags flags = 0;
            if (da_line_convert(ctx.get(), &src, read_line, da_null_rewrite_header, nullptr, &line, &flags) != 139)
                std::abort();  // after the end, the end
        }
    }
    da_line_end(ctx.get());
    if (header_ptr) he_dispose_header(header);
    return 0;
}
