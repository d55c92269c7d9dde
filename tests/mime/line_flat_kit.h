// line_flat_kit.h - runs the streaming converter in its flat formats
// (RFC 1154, MailWorks) over a message held in a string, the way the
// enqueue engine does: analyse it, let the test relabel the descriptions,
// set up with a reader that rewinds to where the converter began
// (counting the rewinds), read every line,
// and always end.  With a caller header the kit reads the top-level header
// itself and writes it (folded at 80, 20, 0, then an empty line) when 96
// comes.  Also: the messages the flat tests share.
#ifndef VORL_TESTS_MIME_LINE_FLAT_KIT_H
#define VORL_TESTS_MIME_LINE_FLAT_KIT_H

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mime/analysis_kit.h"
#include "mime/line_kit.h"
#include "mime/walk_kit.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/mime/line_convert.h"

namespace line_flat_kit {

struct settings {
    int32_t format = da_format_rfc1154;
    bool caller_header = false;
    bool rewind = true;              // give da_line_init a reset_line
    rp_replyval rewind_result = 9;   // what it answers
    int32_t output_encoding = 0;
    std::function<void(analysis_kit::analysis &)> relabel;
};

// The reader's state: the walk kit's source plus its rewinds.
struct source {
    walk_kit::source src;
    int resets = 0;
    int reads_before_reset = 0;
    rp_replyval rewind_result = 9;
    size_t start = 0;  // where the converter begins to read
};

// The walk kit's lines, except that a line longer than a record comes as
// records that no line break follows, then its rest.
inline rp_replyval read_line(void *ctx, bigvstring *line, da_flags *flags) {
    walk_kit::source &src = static_cast<source *>(ctx)->src;
    const size_t end = src.text.find('\n', src.pos);
    const size_t n = (end == std::string::npos ? src.text.size() : end + 1) - src.pos;
    if (src.pos >= src.text.size() || n <= BIGVSTRING_CAPACITY) return walk_kit::read_line(&src, line, flags);
    ++src.reads;
    std::memcpy(line->body, src.text.data() + src.pos, BIGVSTRING_CAPACITY);
    line->length = BIGVSTRING_CAPACITY;
    src.pos += BIGVSTRING_CAPACITY;
    *flags = DA_FLAG_NO_LINE_BREAK;
    return 9;
}

inline rp_replyval rewind(void *ctx) {
    auto *s = static_cast<source *>(ctx);
    ++s->resets;
    s->reads_before_reset = s->src.reads;
    if (s->rewind_result < 128) s->src.pos = s->start;
    return s->rewind_result;
}

struct result {
    rp_replyval init = 0;
    rp_replyval last = 0;   // the value of 128 or more that ended it
    std::string output;     // the caller's output
    int handovers = 0;
    int resets = 0;
    int reads_before_reset = 0;
    bool ended_after_flag1 = false;  // a line with flags 1 was delivered
};

using line_kit::write_to_string;

inline result convert(const std::string &message, const settings &s = settings()) {
    analysis_kit::start_caches();
    result r;
    auto a = std::make_unique<analysis_kit::analysis>(message);
    if (s.relabel) s.relabel(*a);
    source src;
    src.src.text = message;
    src.rewind_result = s.rewind_result;
    he_line_buffer *header[HE_HEADER_SLOTS];
    he_line_buffer **header_ptr = nullptr;
    if (s.caller_header) {
        he_init_header(header);
        he_read_legal_header(header, &src.src, walk_kit::read_line);
        header_ptr = header;
    }
    // The rewind goes back to where the converter begins: after a header
    // the caller has read itself.
    src.start = src.src.pos;
    vstring no_charset;
    initstrings(&no_charset, "");
    auto ctx = std::make_unique<da_line_context>();
    r.init = da_line_init(ctx.get(), &src, s.rewind ? rewind : nullptr, read_line, da_null_rewrite_header, nullptr,
                          nullptr, header_ptr, a->first, a->first ? a->first->merge : nullptr, 0, 0, 0, 0, 0,
                          &no_charset, -1, false, da_message_keep, da_multipart_keep, 0, 7, 0, s.format,
                          s.output_encoding, 0, 0);
    if (r.init == 9) {
        bigvstring l;
        for (;;) {
            da_flags flags = 0xff;
            l.length = 0;
            const rp_replyval v = da_line_convert(ctx.get(), &src, read_line, da_null_rewrite_header, nullptr, &l,
                                                  &flags);
            if (v >= 128) {
                r.last = v;
                break;
            }
            if (v == 96) {
                ++r.handovers;
                he_write_aligned_header(header, 80, 20, 0, nullptr, &r.output, write_to_string);
                r.output += "\n";
                continue;
            }
            if (flags != 0) r.ended_after_flag1 = true;
            write_to_string(&r.output, &l, flags);
        }
    }
    da_line_end(ctx.get());
    if (header_ptr) he_dispose_header(header);
    r.resets = src.resets;
    r.reads_before_reset = src.reads_before_reset;
    return r;
}

// ---- reading a flat output ----

// The header text (up to the first empty line) and the body after it.
inline std::string header_of(const std::string &out) {
    const size_t end = out.find("\n\n");
    return end == std::string::npos ? out : out.substr(0, end + 1);
}
inline std::string body_of(const std::string &out) {
    const size_t end = out.find("\n\n");
    return end == std::string::npos ? "" : out.substr(end + 2);
}

// The unfolded values of every header line labelled name (compared
// without regard to case).
inline std::vector<std::string> values(const std::string &out, const std::string &name) {
    std::vector<std::string> found;
    const std::string head = header_of(out);
    std::string want = walk_kit::lower(name) + ":";
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find('\n', at);
        std::string line = head.substr(at, end - at);
        at = end + 1;
        while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) {
            end = head.find('\n', at);
            line += " " + head.substr(at, end - at);
            at = end + 1;
        }
        if (walk_kit::lower(line.substr(0, want.size())) != want) continue;
        std::string v = line.substr(want.size());
        // Folding blanks collapse to one.
        std::string flat;
        for (char ch : v)
            if (!(ch == ' ' && (flat.empty() || flat.back() == ' '))) flat += ch;
        while (!flat.empty() && flat.back() == ' ') flat.pop_back();
        found.push_back(flat);
    }
    return found;
}

inline std::string value(const std::string &out, const std::string &name) {
    const std::vector<std::string> v = values(out, name);
    return v.empty() ? "" : v[0];
}

}  // namespace line_flat_kit

#endif
