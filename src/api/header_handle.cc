// header_handle.cc - the interface's header handles: building one line by
// line, reading a dequeued message's header into one, writing one into a
// submission or through a caller's routine, and releasing it.
//
// A handle is an array of 505 list heads by interface code; the records
// and texts come from malloc.  Writing goes through the header model: the
// lines are fed, code by code, into a fresh header by the incremental
// parser (a long text in pieces of at most 8191 characters, then one line
// feed, so that the parser makes one line of it), and the model's aligned
// writer folds them (80, increment 20) in its output order.  The caller's
// routine of VORL_output_header gets the same lines as VORL_write_header
// writes, without their line ends.
//
// A value given to VORL_add_header_line keeps its CR, LF and NUL bytes as
// blanks: a line feed in it would otherwise end the line when the handle is
// written, and what follows would be read as header lines of its own.
//
// Interface (vorl/api/header.h): VORL_add_header_line, VORLaddHeaderLine,
// VORL_delete_header_line, VORLdeleteHeaderLine, VORL_read_header,
// VORLreadHeader, VORL_write_header, VORLwriteHeader, VORL_output_header,
// VORLoutputHeader, VORL_dispose_header, VORLdisposeHeader.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "api/dequeue_internal.h"
#include "api/header_handle_internal.h"
#include "api/seams.h"
#include "api/string_convert.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/queue/dequeue.h"
#include "vorl/status.h"
#include "vorl/util/reply.h"

namespace vorl {

namespace {

// The longest piece of one line's text handed to the parser.
constexpr int32_t kFeedPiece = 8191;

bool known_code(int32_t code) { return static_cast<uint32_t>(code) < static_cast<uint32_t>(kApiHeaderTypes); }

bool is_catch_all(int32_t code) { return code == kApiOtherLabels || code == kApiOtherX || code == kApiOtherContent; }

api_header_handle new_lists() {
    return static_cast<api_header_handle>(calloc(kApiHeaderTypes, sizeof(api_header_line *)));
}

// A record and its text are one block: freeing the record frees both.
void free_line(api_header_line *line) { free(line); }

void free_list(api_header_line **head) {
    for (api_header_line *line = *head; line != nullptr;) {
        api_header_line *next = line->next;
        free_line(line);
        line = next;
    }
    *head = nullptr;
}

void free_handle(api_header_handle handle) {
    if (handle == nullptr) return;
    for (int code = 0; code < kApiHeaderTypes; ++code) free_list(&handle[code]);
    free(handle);
}

// A piece of a line's text (data null: room left to fill in).
struct text_part {
    const char *data;
    size_t n;
};

// A record holding the parts' texts one after the other; null when
// memory runs out.
api_header_line *new_line(std::initializer_list<text_part> parts) {
    size_t total = 0;
    for (const text_part &p : parts) total += p.n;
    if (total > static_cast<size_t>(INT32_MAX) - 1) return nullptr;
    auto *line = static_cast<api_header_line *>(malloc(sizeof(api_header_line) + total + 1));
    if (line == nullptr) return nullptr;
    char *text = reinterpret_cast<char *>(line + 1);
    size_t at = 0;
    for (const text_part &p : parts) {
        if (p.data != nullptr && p.n > 0) memcpy(text + at, p.data, p.n);
        at += p.n;
    }
    text[total] = '\0';
    line->line = text;
    line->length = static_cast<int>(total);
    line->next = nullptr;
    return line;
}

void append(api_header_line **head, api_header_line *line) {
    while (*head != nullptr) head = &(*head)->next;
    *head = line;
}

// The model's label of a type: its text with the colon, empty for the
// catch-alls.
text_part label_of(int32_t type) {
    const headervstring &label = he_text_labels[type];
    return {label.body, static_cast<size_t>(std::max<int32_t>(label.length, 0))};
}

int32_t add_header_line(api_header_handle *handle, int32_t code, input value) {
    if (!known_code(code)) return VORL__HEANOTKNW;
    if (handle == nullptr) return VORL__BADCONTEXT;
    const int32_t type = api_to_he_line_type[code];
    const text_part given{value.data, static_cast<size_t>(std::max<int32_t>(value.n, 0))};
    api_header_line *line =
        is_catch_all(code) ? new_line({given}) : new_line({label_of(type), text_part{" ", 1}, given});
    if (line == nullptr) return VORL__INSVIRMEM;
    char *value_start = line->line + line->length - given.n;
    std::replace_if(
        value_start, value_start + given.n, [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    if (*handle == nullptr && (*handle = new_lists()) == nullptr) {
        free_line(line);
        return VORL__INSVIRMEM;
    }
    append(&(*handle)[code], line);
    return VORL__OK;
}

int32_t delete_header_line(api_header_handle handle, int32_t code) {
    if (!known_code(code)) return VORL__HEANOTKNW;
    if (handle != nullptr) free_list(&handle[code]);
    return VORL__OK;
}

// The whole text of a model line: the label, a blank when there is one,
// the value and its overflow chain.
api_header_line *line_of(int32_t type, const he_line_buffer *model) {
    const text_part label = label_of(type);
    size_t total = label.n + (label.n > 0 ? 1 : 0) + static_cast<size_t>(std::max<int32_t>(model->ltext.length, 0));
    for (const bigvstringl *over = model->lover; over != nullptr; over = over->link)
        total += static_cast<size_t>(std::max<int32_t>(over->val.length, 0));
    api_header_line *line = new_line({text_part{nullptr, total}});
    if (line == nullptr) return nullptr;
    char *at = line->line;
    auto put = [&at](const char *data, int32_t n) {
        if (n <= 0) return;
        memcpy(at, data, static_cast<size_t>(n));
        at += n;
    };
    put(label.data, static_cast<int32_t>(label.n));
    if (label.n > 0) put(" ", 1);
    put(model->ltext.body, model->ltext.length);
    for (const bigvstringl *over = model->lover; over != nullptr; over = over->link)
        put(over->val.body, over->val.length);
    return line;
}

// A header of the model released when the scope ends.
struct model_header {
    he_header lines;
    model_header() { he_init_header(lines); }
    ~model_header() { he_dispose_header(lines); }
    model_header(const model_header &) = delete;
    model_header &operator=(const model_header &) = delete;
};

int32_t read_header(api_qu_context **context, api_header_handle *handle) {
    api_qu_context *h = open_handle(context);
    if (h == nullptr || h->vorl_dq_context == nullptr || handle == nullptr) return VORL__BADCONTEXT;
    model_header model;
    const rp_replyval read = he_read_legal_header(model.lines, h->vorl_dq_context, quci_rtxt);
    *handle = nullptr;
    if (rp_isbad(read)) return rpvaluetoerror(read);
    api_header_handle lists = new_lists();
    if (lists == nullptr) return VORL__INSVIRMEM;
    // Appending keeps a tail per code, so a long header is read in one pass.
    api_header_line **tails[kApiHeaderTypes];
    for (int code = 0; code < kApiHeaderTypes; ++code) tails[code] = &lists[code];
    for (int32_t type = 0; type < kApiHeaderTypes; ++type) {
        const int code = he_line_type_to_api[type];
        for (const he_line_buffer *m = model.lines[type]; m != nullptr; m = m->lnext) {
            api_header_line *line = line_of(type, m);
            if (line == nullptr) {
                free_handle(lists);
                return VORL__INSVIRMEM;
            }
            *tails[code] = line;
            tails[code] = &line->next;
        }
    }
    *handle = lists;
    return rpvaluetoerror(read);
}

// Feeds every line of the handle into the model's parser, code by code,
// each text followed by a line feed.  The parser takes runs split
// anywhere and joins the runs of a line into one, so the text goes in
// pieces of at most 8191 characters gathered into one buffer, which is
// handed over whenever the next piece would not fit.
void feed(api_header_handle handle, he_line_buffer **model, bool closing_empty_line) {
    he_state *state = nullptr;
    char run[2 * kFeedPiece];
    size_t used = 0;
    auto flush = [&] {
        if (used > 0) he_push_header(&state, model, run, static_cast<int>(used));
        used = 0;
    };
    auto put = [&](const char *data, size_t n) {
        if (used + n > sizeof run) flush();
        memcpy(run + used, data, n);
        used += n;
    };
    for (int code = 0; code < kApiHeaderTypes; ++code)
        for (const api_header_line *line = handle[code]; line != nullptr; line = line->next) {
            for (int32_t at = 0; at < line->length; at += kFeedPiece)
                put(line->line + at, static_cast<size_t>(std::min(kFeedPiece, line->length - at)));
            put("\n", 1);
        }
    if (closing_empty_line) put("\n", 1);
    flush();
    free(state);
}

constexpr int kLineLength = 80, kLineIncrement = 20, kLabelAlignment = 0;

rp_replyval to_submission(void *context, const bigvstring *line, da_flags flags) {
    return write_piece(static_cast<mm_context *>(context), line, flags);
}

int32_t write_header(mm_context **nq_context, api_header_handle handle) {
    mm_context *context = nq_context != nullptr ? *nq_context : nullptr;
    if (context == nullptr) return VORL__BADCONTEXT;
    if (handle == nullptr) return VORL__OK;
    model_header model;
    feed(handle, model.lines, false);
    return rpvaluetoerror(he_write_aligned_header(model.lines, kLineLength, kLineIncrement, kLabelAlignment, nullptr,
                                                  context, to_submission));
}

struct output_state {
    api_header_output_routine routine;
    bool stopped;
};

rp_replyval to_routine(void *context, const bigvstring *line, da_flags) {
    auto *out = static_cast<output_state *>(context);
    int32_t n = line->length;
    if (n > 0 && line->body[n - 1] == '\n') --n;
    if (n > 0 && line->body[n - 1] == '\r') --n;
    if (out->routine(line->body, n) & 1) return RP_OK;
    out->stopped = true;
    return 201;
}

int32_t output_header(api_header_handle handle, api_header_output_routine routine) {
    if (handle == nullptr) return VORL__OK;
    if (routine == nullptr) return VORL__BAD;
    model_header model;
    feed(handle, model.lines, true);
    output_state out{routine, false};
    (void)he_write_aligned_header(model.lines, kLineLength, kLineIncrement, kLabelAlignment, nullptr, &out,
                                  to_routine);
    return out.stopped ? VORL__NO : VORL__OK;
}

int32_t dispose_header(api_header_handle *handle) {
    if (handle == nullptr) return VORL__OK;
    free_handle(*handle);
    *handle = nullptr;
    return VORL__OK;
}

}  // namespace

}  // namespace vorl

int32_t VORL_add_header_line(api_header_handle *handle, int32_t header_line_type, const api_descriptor *header_line) {
    vorl::input value{};
    const int32_t status = vorl::from_desc(header_line, value);
    return status != VORL__OK ? status : vorl::add_header_line(handle, header_line_type, value);
}

int32_t VORLaddHeaderLine(api_header_handle *handle, int header_line_type, const char *header_line,
                          int header_line_length) {
    return vorl::add_header_line(handle, header_line_type, vorl::from_pointer(header_line, header_line_length));
}

int32_t VORL_delete_header_line(api_header_handle handle, int32_t header_line_type, void *) {
    return vorl::delete_header_line(handle, header_line_type);
}

int32_t VORLdeleteHeaderLine(api_header_handle handle, int header_line_type, void *) {
    return vorl::delete_header_line(handle, header_line_type);
}

int32_t VORL_read_header(api_qu_context **context, api_header_handle *handle) {
    return vorl::read_header(context, handle);
}

int32_t VORLreadHeader(api_qu_context **context, api_header_handle *handle) {
    return vorl::read_header(context, handle);
}

int32_t VORL_write_header(mm_context **nq_context, api_header_handle handle) {
    return vorl::write_header(nq_context, handle);
}

int32_t VORLwriteHeader(mm_context **nq_context, api_header_handle handle) {
    return vorl::write_header(nq_context, handle);
}

int32_t VORL_output_header(api_header_handle handle, api_header_output_routine routine) {
    return vorl::output_header(handle, routine);
}

int32_t VORLoutputHeader(api_header_handle handle, api_header_output_routine routine) {
    return vorl::output_header(handle, routine);
}

int32_t VORL_dispose_header(api_header_handle *handle) { return vorl::dispose_header(handle); }
int32_t VORLdisposeHeader(api_header_handle *handle) { return vorl::dispose_header(handle); }
