// mime_line_convert_fuzz.cc - the streaming converter over random messages
// and settings.
//
// The first eight input bytes pick the settings, the rest is the message:
// the output format (MIME, MIME header set, stream decode), a top-level
// header the caller reads and writes itself or none, the analysis'
// descriptions and merge list handed over or not (descriptions of every
// part or of the leaves only), the destination's line limit (0, negative,
// tiny, the usual ones, above a line's capacity), its 8-bit handling
// (0 to 3), a forced output encoding (0 to 14), a default charset, the
// brindle shortcut, the message and multipart handling, the walk's
// ceilings, and random relabelling of the descriptions: new charset, type,
// disposition, file name, description and language lines, transfer
// encoding, now and then a conversion service.
//
// Checked: set-up refuses with 201 or succeeds; the loop ends within
// 4 * size + 10000 calls; 96 comes at most once, first, and only with a
// caller header; every delivered line is at most 8,192 bytes with flags 0
// or 1; the end is 139 or another value of 128 or more, and every call
// after it gives 139; da_line_end frees everything (the sanitizers' leak
// check at the end of the run).
//
// The committed character-set tables are loaded once (see
// fuzz_installation.h), so that relabelled charsets build real maps.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_installation.h"
#include "fuzz_lines.h"
#include "vorl/charset/lookup.h"
#include "vorl/header/reader.h"
#include "vorl/mime/describe.h"
#include "vorl/mime/line_convert.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::line_source;

constexpr int kSettings = 8;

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
};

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
    // A conversion service, which this build refuses part by part.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start();
    if (size < kSettings) return 0;
    const uint8_t *s = data;
    const uint8_t *message = data + kSettings;
    const size_t length = size - kSettings;
    static const int32_t formats[3] = {da_format_mime, da_format_mime_header_set, da_format_stream_decode};
    const int32_t format = formats[(s[0] & 3) % 3];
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
    he_line_buffer *header[HE_HEADER_SLOTS];
    he_line_buffer **header_ptr = nullptr;
    if (caller_header) {
        he_init_header(header);
        (void)he_read_legal_header(header, &src, read_line);
        header_ptr = header;
    }
    vstring charset_name;
    set_string(&charset_name, default_charset);
    const int32_t charset_index = charset_name.length ? ch_find_charset(&charset_name) : -1;

    auto ctx = std::make_unique<da_line_context>();
    const rp_replyval init = da_line_init(
        ctx.get(), &src, nullptr, read_line, da_null_rewrite_header, nullptr, nullptr, header_ptr, a.first,
        a.first && merge ? a.first->merge : nullptr, max_levels, max_parts, max_length, 0, eightbit, &charset_name,
        charset_index, ihr, message_handling, multipart_handling, brindle, interpret_encoding, suppress_cdisp,
        format, oencoding, 0, 0);
    if (init != 9 && init != 201) std::abort();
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
