// convert_kit.h - a line writer into a string, failure injection for the
// reader and the writer, and a copying per-part callback, for the tests
// of rewriting a message part by part.
#ifndef VORL_TESTS_MIME_CONVERT_KIT_H
#define VORL_TESTS_MIME_CONVERT_KIT_H

#include <cstring>
#include <string>
#include <vector>

#include "mime/walk_kit.h"
#include "vorl/header/writer.h"
#include "vorl/mime/convert.h"
#include "vorl/util/strings.h"

namespace convert_kit {

// One call of the callback as it saw it.
struct call {
    std::vector<int32_t> number;  // message_number, all 52 elements
    std::string subject, a1_format, top_subject, enclosing_subject, part_type;
    bool outer_header_needed = false;
};

// What the callback does with a leaf.
enum class action { copy, rewrite, fail, skip };

// The writer's context; the callback reaches the test's state through it.
struct sink {
    std::string out;
    int lines = 0;
    int fail_at = -1;  // the 0-based line whose writing fails
    rp_replyval fail_value = 176;
    std::vector<call> calls;
    action what = action::copy;
    int change_part = -1;  // the 0-based leaf the callback marks changed
};

inline rp_replyval write_line(void *context, const bigvstring *line, da_flags) {
    auto *s = static_cast<sink *>(context);
    if (s->lines++ == s->fail_at) return s->fail_value;
    s->out.append(line->body, static_cast<size_t>(line->length));
    return 9;
}

// A reader over a text that fails with fail_value on its fail_at-th read.
struct failing_source {
    walk_kit::source src;
    int fail_at = -1;
    rp_replyval fail_value = 168;
};

inline rp_replyval failing_read(void *context, bigvstring *line, da_flags *flags) {
    auto *f = static_cast<failing_source *>(context);
    if (f->src.reads == f->fail_at) {
        ++f->src.reads;
        return f->fail_value;
    }
    return walk_kit::read_line(&f->src, line, flags);
}

inline std::string text_of_line(he_line_buffer **h, he_line_types t) {
    return h && h[t] ? walk_kit::text_of(h[t]->ltext) : std::string("-");
}

// Writes the boundary through outer_marker and then, by the sink's
// action, asks for a copy (136), writes the part itself with its body in
// upper case (marking the chosen leaf changed), fails with 224, or writes
// nothing more and leaves the body unread (skip).
inline rp_replyval copying_callback(da_context *ctx, he_line_buffer **part_header, he_line_buffer **message_header,
                                    he_line_buffer **top_header, bigvstring *csubject, bigvstring *ca1_format,
                                    bigvstring *, bigvstring *, void *rcontext1, he_read_line_routine read_line,
                                    void *wcontext1, da_write_line_routine write, void *mcontext1,
                                    da_do_marker_routine outer_marker, boolean outer_header_needed,
                                    int32_t *message_number, vstring *reason, boolean *no_changes, boolean) {
    auto *s = static_cast<sink *>(wcontext1);
    call c;
    c.number.assign(message_number, message_number + DA_MESSAGE_NUMBER_SIZE);
    c.subject = walk_kit::text_of(*csubject);
    c.a1_format = walk_kit::text_of(*ca1_format);
    c.top_subject = text_of_line(top_header, he_subject);
    c.enclosing_subject = text_of_line(message_header, he_subject);
    c.part_type = text_of_line(part_header, he_content_type);
    c.outer_header_needed = outer_header_needed != 0;
    const int leaf = static_cast<int>(s->calls.size());
    s->calls.push_back(c);
    rp_replyval st = outer_marker(mcontext1, wcontext1, write);
    if (st >= 128) {
        initstrings(reason, "marker");
        return st;
    }
    if (s->what == action::fail) {
        initstrings(reason, "callback says no");
        return 224;
    }
    if (s->what == action::skip) return 9;
    if (s->what == action::copy && leaf != s->change_part) return 136;
    st = he_write_aligned_header(part_header, 80, 20, 0, nullptr, wcontext1, write);
    bigvstring line;
    biginitstrings(&line, "\n");
    if (st < 128) st = write(wcontext1, &line, 0);
    da_flags flags = 0;
    while (st < 128) {
        st = da_rtxt(ctx, &line, &flags, rcontext1, read_line);
        if (st >= 128) break;
        for (int32_t i = 0; i < line.length; ++i)
            line.body[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(line.body[i])));
        st = write(wcontext1, &line, flags);
    }
    if (st != 139) return st;
    if (leaf == s->change_part || s->what == action::rewrite) *no_changes = FALSE;
    return 9;
}

// da_convert over the text with the copying callback.
inline rp_replyval convert(const std::string &text, sink *out, vstring *reason, int32_t levels = 0,
                           int32_t parts = 0, int read_fail_at = -1) {
    da_init_lookaside_caches();
    failing_source src;
    src.src.text = text;
    src.fail_at = read_fail_at;
    reason->length = 0;
    return da_convert(levels, parts, &src, failing_read, out, write_line, copying_callback, reason, FALSE);
}

}  // namespace convert_kit

#endif
