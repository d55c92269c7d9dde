// line_kit.h - runs the streaming converter over a message held in a
// string, the way its callers do: analyse the message (da_gmessage) for
// its descriptions and merge list, let the test relabel them, set up, call
// da_line_convert until 128 or more, and always da_line_end.  With a caller
// header the kit reads the top-level header itself, hands it over and
// writes it (folded at 80, 20, 0, then an empty line) when 96 comes.
//
// The reader delivers the message line by line; a line longer than a
// bigvstring goes as full pieces with flag 1 and then its rest.  On
// request it flags a last line without a line break with 1, and it fails
// with a chosen value from the line that starts with a chosen text on.
#ifndef VORL_TESTS_MIME_LINE_KIT_H
#define VORL_TESTS_MIME_LINE_KIT_H

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mime/analysis_kit.h"
#include "mime/walk_kit.h"
#include "vorl/charset/lookup.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/mime/line_convert.h"
#include "vorl/util/strings.h"

namespace line_kit {

struct settings {
    int32_t eightbit = 0;           // seven_only
    int32_t max_length = 0;
    int32_t oencoding = 0;
    int32_t format = da_format_mime;
    int32_t output_modes = 0;
    bool caller_header = false;
    bool analyse = true;            // hand descriptions and merge list over
    bool merge = true;              // hand the merge list over
    std::string default_charset;    // empty: none
    int32_t suppress_cdisp = 0;
    int32_t brindle = 0;
    int32_t interpret_encoding = 7;
    bool inner_header_rewrite = false;
    int32_t max_levels = 0;
    int32_t max_parts = 0;
    int32_t dbg = 0;
    // Relabels the descriptions before the conversion.
    std::function<void(analysis_kit::analysis &)> relabel;
    da_rewrite_header_routine rewrite = da_null_rewrite_header;
    void *rewrite_context = nullptr;
    // Stop after this many calls (0: run to the end).
    int stop_after = 0;
    // A last line without a line break comes with flag 1.
    bool mark_no_break = false;
    // From the first line that starts with fail_at on (non-empty), every
    // read returns fail_value.
    std::string fail_at;
    rp_replyval fail_value = 170;
    // Looks at the context right after a successful da_line_init.
    std::function<void(da_line_context &)> after_init;
};

struct line {
    std::string text;
    da_flags flags;
    int reads = 0;               // input lines read when it was delivered
};

struct result {
    rp_replyval init = 0;
    rp_replyval last = 0;       // the value of 128 or more that ended it
    std::vector<rp_replyval> values;
    std::vector<line> lines;     // every delivered line, as delivered
    std::string output;          // the caller's output: lines joined (flags 1 without a break)
    int header_handovers = 0;
    bool handover_first = false;
    int32_t char_count = 0;
    rp_replyval after_end = 0;  // one more call after the end
    int reads = 0;               // reads of the input in all
    std::vector<int> states;     // the converter's state after each call
};

// The kit's reader (see the top), also the reading context the converter
// passes to a rewrite callback: its first member is a walk_kit::source,
// whose counters it keeps.
struct reader {
    walk_kit::source src;
    const settings *s = nullptr;
    bool failing = false;
};

inline rp_replyval read_line(void *ctx, bigvstring *line, da_flags *flags) {
    auto *r = static_cast<reader *>(ctx);
    walk_kit::source &src = r->src;
    ++src.reads;
    *flags = 0;
    line->length = 0;
    if (!r->failing && !r->s->fail_at.empty() && src.text.compare(src.pos, r->s->fail_at.size(), r->s->fail_at) == 0)
        r->failing = true;
    if (r->failing) return r->s->fail_value;
    if (src.pos >= src.text.size()) {
        ++src.reads_after_end;
        return 139;
    }
    size_t end = src.text.find('\n', src.pos);
    end = end == std::string::npos ? src.text.size() : end + 1;
    std::string part = src.text.substr(src.pos, end - src.pos);
    if (part.size() >= 2 && part[part.size() - 2] == '\r' && part.back() == '\n') part.erase(part.size() - 2, 1);
    if (part.size() > BIGVSTRING_CAPACITY) {
        part.resize(BIGVSTRING_CAPACITY);
        src.pos += BIGVSTRING_CAPACITY;
        *flags = DA_FLAG_NO_BREAK;
    } else {
        src.pos = end;
        if (part.back() != '\n' && r->s->mark_no_break) *flags = DA_FLAG_NO_BREAK;
    }
    std::memcpy(line->body, part.data(), part.size());
    line->length = static_cast<int32_t>(part.size());
    return 9;
}

// The caller's top-level header, read from the source into slots when
// asked for (then the converter gets it), else null.
inline he_line_buffer **caller_header(bool wanted, he_line_buffer **slots, void *src, he_read_line_routine read) {
    if (!wanted) return nullptr;
    he_init_header(slots);
    he_read_legal_header(slots, src, read);
    return slots;
}

inline std::string text_of(const bigvstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

inline rp_replyval write_to_string(void *ctx, const bigvstring *l, da_flags flags) {
    auto *out = static_cast<std::string *>(ctx);
    out->append(l->body, static_cast<size_t>(l->length));
    if (flags == 0 && (l->length == 0 || l->body[l->length - 1] != '\n')) out->push_back('\n');
    return 9;
}

// What a plain caller sees of a set-up conversion: every result value,
// the output joined (the caller's header written where 96 came), the
// number of hand-overs and whether the first came first.
struct driven {
    rp_replyval last = 0;
    std::vector<rp_replyval> values;
    std::string output;
    std::string caller_header;  // as the caller wrote it after 96
    int handovers = 0;
    bool handover_first = false;
    rp_replyval after_end = 0;  // one more call after the end
};

// Calls da_line_convert until 128 or more (or stop_after calls) and once
// more after that, then da_line_end; header is the caller's header given
// to da_line_init.
inline driven drive(da_line_context *ctx, void *src, he_read_line_routine read, da_pump_routine pump,
                    he_line_buffer **header, int stop_after = 0) {
    driven r;
    bigvstring l;
    for (int calls = 0; !stop_after || calls < stop_after; ++calls) {
        da_flags flags = 0;
        l.length = 0;
        const rp_replyval v = da_line_convert(ctx, src, read, da_null_rewrite_header, pump, &l, &flags);
        r.values.push_back(v);
        if (v >= 128) {
            r.last = v;
            r.after_end = da_line_convert(ctx, src, read, da_null_rewrite_header, pump, &l, &flags);
            break;
        }
        if (v == 96) {
            ++r.handovers;
            r.handover_first = r.values.size() == 1;
            he_write_aligned_header(header, 80, 20, 0, nullptr, &r.caller_header, write_to_string);
            r.output += r.caller_header + "\n";
            continue;
        }
        r.output += text_of(l);
    }
    da_line_end(ctx);
    return r;
}

inline result convert(const std::string &message, const settings &s = settings()) {
    analysis_kit::start_caches();
    result r;
    std::unique_ptr<analysis_kit::analysis> a;
    if (s.analyse) {
        a = std::make_unique<analysis_kit::analysis>(message);
        if (s.relabel) s.relabel(*a);
    }
    reader src;
    src.src.text = message;
    src.s = &s;
    he_line_buffer *header[HE_HEADER_SLOTS];
    he_line_buffer **header_ptr = caller_header(s.caller_header, header, &src, read_line);
    vstring charset_name;
    initstring(&charset_name, s.default_charset.data(), static_cast<int32_t>(s.default_charset.size()));
    const int32_t charset_index = s.default_charset.empty() ? -1 : ch_find_charset(&charset_name);
    auto ctx = std::make_unique<da_line_context>();
    da_describe *describe = a ? a->first : nullptr;
    da_merge *merge = a && a->first && s.merge ? a->first->merge : nullptr;
    r.init = da_line_init(ctx.get(), &src, nullptr, read_line, s.rewrite, nullptr, nullptr, header_ptr,
                          describe, merge, s.max_levels, s.max_parts, s.max_length, 0, s.eightbit, &charset_name,
                          charset_index, s.inner_header_rewrite, da_message_keep, da_multipart_keep, s.brindle,
                          s.interpret_encoding, s.suppress_cdisp, s.format, s.oencoding, s.output_modes, s.dbg);
    if (r.init == 9 && s.after_init) s.after_init(*ctx);
    if (r.init == 9) {
        bigvstring l;
        for (int calls = 0;; ++calls) {
            if (s.stop_after && calls >= s.stop_after) break;
            da_flags flags = 0xff;
            l.length = 0;
            const rp_replyval v = da_line_convert(ctx.get(), &src, read_line, s.rewrite, nullptr, &l, &flags);
            r.values.push_back(v);
            r.states.push_back(ctx->state);
            if (v >= 128) {
                r.last = v;
                r.after_end = da_line_convert(ctx.get(), &src, read_line, s.rewrite, nullptr, &l, &flags);
                break;
            }
            if (v == 96) {
                ++r.header_handovers;
                r.handover_first = r.values.size() == 1;
                he_write_aligned_header(header, 80, 20, 0, nullptr, &r.output, write_to_string);
                r.output += "\n";
                continue;
            }
            r.lines.push_back({text_of(l), flags, src.src.reads});
            // A complete line is ended by the caller when it came without
            // its line feed.
            write_to_string(&r.output, &l, flags);
        }
        r.char_count = ctx->char_count;
    }
    r.reads = src.src.reads;
    da_line_end(ctx.get());
    if (header_ptr) he_dispose_header(header);
    return r;
}

}  // namespace line_kit

#endif
