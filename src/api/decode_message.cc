// decode_message.cc - a message walked into its MIME parts and handed to a
// program's routines: each part's header as a header handle, then its
// content decoded, as text lines or binary blocks.
//
// The MIME walk reads the message through decode_message_read_line, from
// the dequeue handle's open message or from the program's input routine.
// inner_decode handles one part: it builds the part's header handle, tells
// the part's kind, hands the header out, and then either reads the leaf's
// lines (decoding them when they carry a transfer encoding) or enters the
// container's parts one after the other.
//
// The walk's max_levels is VORL_DECODE_MAX_LEVELS, so a container on that
// level is entered as a leaf that holds its whole text, and inner_decode
// never recurses further; the decoding run and its line buffer live in the
// leaf routine's frame, not in the recursive ones.
//
// The input routine's lines are taken at no more than the room it was
// given, and a CR LF ending becomes the LF the walk reads lines by.  Leaf
// data whose encoding is the data itself (BINARY among them) is handed
// out as the walk reads it, line ends included: a decoding run would drop
// the line feeds of BINARY data and hands out nothing for BINARY-8BIT.  A
// dequeue handle whose queue context holds no file has no message to walk.
//
// A handle is the program's once the header routine has it; one built for
// a part whose header is not handed out (a build running out of memory, no
// header routine) is released here.  An output routine's failure is kept
// in istat: the decoder's writers call no routine once it is set, and the
// walk ends after the line that set it.
//
// Interface (vorl/api/decode.h): VORL_decode_message, VORLdecodeMessage.

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "api/dequeue_internal.h"
#include "api/header_handle_internal.h"
#include "os/fatal_exit.h"
#include "vorl/api/decode.h"
#include "vorl/mime/walk.h"
#include "vorl/queue/dequeue.h"
#include "vorl/status.h"
#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"

namespace vorl {

namespace {

struct decode_message_context {
    qu_context *dq_context;
    void *passed_context;
    VORL_decode_input_routine input_line;
    VORL_decode_output_routine output_line;
    VORL_decode_output_routine output_block;
    int32_t istat;  // the last output routine's status
};

bool failed(int32_t status) { return !VORL_STATUS_IS_SUCCESS(status); }

// ---- reading ------------------------------------------------------------

rp_replyval decode_message_read_line(void *rcontext, bigvstring *line, da_flags *flags) {
    auto *c = static_cast<decode_message_context *>(rcontext);
    if (c->dq_context != nullptr) return quc_rtxt(c->dq_context, line, flags);
    *flags = 0;
    line->length = 0;
    int32_t length = VORL_DECODE_LINE_CAPACITY;
    if (failed(c->input_line(c->passed_context, line->body, &length))) return RP_EOF;
    if (length > VORL_DECODE_LINE_CAPACITY) length = VORL_DECODE_LINE_CAPACITY;
    if (length < 0) length = 0;
    // The line ends in one line feed, which a CR LF ending also becomes:
    // the walk reads lines ended the way the queue holds them.
    if (length > 0 && line->body[length - 1] == '\n') {
        --length;
        if (length > 0 && line->body[length - 1] == '\r') --length;
    }
    line->body[length++] = '\n';
    line->length = length;
    line->body[length] = '\0';
    return RP_OK;
}

// ---- the header handle ----------------------------------------------------

// The text of a model line: its value (a catch-all's whole line) with its
// overflow chain.
bool joined_text(const he_line_buffer *model, char **text, int32_t *length) {
    size_t total = static_cast<size_t>(model->ltext.length > 0 ? model->ltext.length : 0);
    for (const bigvstringl *over = model->lover; over != nullptr; over = over->link)
        if (over->val.length > 0) total += static_cast<size_t>(over->val.length);
    if (model->lover == nullptr) {
        *text = const_cast<char *>(model->ltext.body);
        *length = static_cast<int32_t>(total);
        return true;
    }
    if (total > INT32_MAX) return false;
    char *all = static_cast<char *>(malloc(total + 1));
    if (all == nullptr) return false;
    size_t at = 0;
    if (model->ltext.length > 0) memcpy(all, model->ltext.body, static_cast<size_t>(model->ltext.length));
    at = static_cast<size_t>(model->ltext.length > 0 ? model->ltext.length : 0);
    for (const bigvstringl *over = model->lover; over != nullptr; over = over->link)
        if (over->val.length > 0) {
            memcpy(all + at, over->val.body, static_cast<size_t>(over->val.length));
            at += static_cast<size_t>(over->val.length);
        }
    *text = all;
    *length = static_cast<int32_t>(total);
    return true;
}

// One model line appended to its interface code's list (header_line).
int32_t header_line(api_header_handle *handle, int32_t type, const he_line_buffer *model) {
    char *text = nullptr;
    int32_t length = 0;
    if (!joined_text(model, &text, &length)) return VORL__INSVIRMEM;
    const int32_t status = VORLaddHeaderLine(handle, he_line_type_to_api[type], text, length);
    if (text != model->ltext.body) free(text);
    return status;
}

// The part's header as a new handle, never null on success (add_header).
// A catch-all line without any text is no header line and is left out.
int32_t add_header(he_line_buffer **model, api_header_handle *out) {
    *out = nullptr;
    api_header_handle handle = static_cast<api_header_handle>(calloc(kApiHeaderTypes, sizeof(api_header_line *)));
    if (handle == nullptr) return VORL__INSVIRMEM;
    if (model != nullptr)
        for (int32_t type = 0; type < kApiHeaderTypes; ++type)
            for (const he_line_buffer *m = model[type]; m != nullptr; m = m->lnext) {
                if (type >= HE_KNOWN_LABELS && m->ltext.length <= 0 && m->lover == nullptr) continue;
                const int32_t status = header_line(&handle, type, m);
                if (failed(status)) {
                    VORL_dispose_header(&handle);
                    return status;
                }
            }
    *out = handle;
    return VORL__OK;
}

// ---- the part's kind ------------------------------------------------------

bool is_named(const vstring &v, const char *name) {
    return v.length == static_cast<int32_t>(strlen(name)) && strncasecmp(v.body, name, strlen(name)) == 0;
}

int32_t part_kind(const da_level *level, bool container) {
    if (container) return VORL_DECODE_CONTAINER;
    const content_encodings e = level->encoding;
    if (level->ctype.length <= 0 || is_named(level->ctype, "TEXT") || is_named(level->ctype, "message") ||
        e == content_encoding_unknown || e == content_encoding_none || e == content_encoding_8bit ||
        e == content_encoding_7bit)
        return VORL_DECODE_TEXT;
    return VORL_DECODE_BINARY;
}

// ---- the decoder's writers ------------------------------------------------

// Hands one piece to routine unless an earlier call failed.
void pass_on(decode_message_context *c, VORL_decode_output_routine routine, const char *data, int32_t length,
             int32_t eol) {
    if (failed(c->istat) || routine == nullptr) return;
    c->istat = routine(c->passed_context, data, length, eol);
}

// A complete text line of the walk without its line end (the LF, and a
// CR before it); a piece of a longer line is passed on as it stands.
void pass_line(decode_message_context *c, const char *data, int32_t length, int32_t eol) {
    if (eol == 1 && length > 0 && data[length - 1] == '\n') {
        --length;
        if (length > 0 && data[length - 1] == '\r') --length;
    }
    pass_on(c, c->output_line, data, length, eol);
}

// The run cuts decoded text at CR LF and hands each line over without it;
// any other byte, a bare LF too, is the line's own.
void decode_message_write_line(void *context, const bigvstring *line, int32_t eol) {
    auto *c = static_cast<decode_message_context *>(context);
    pass_on(c, c->output_line, line->body, line->length, eol);
}

void decode_message_write_block(void *context, const bigvstring *line, int32_t eol) {
    auto *c = static_cast<decode_message_context *>(context);
    pass_on(c, c->output_block, line->body, line->length, eol);
}

// ---- one part -------------------------------------------------------------

struct walk {
    da_context *da;
    decode_message_context *c;
};

// A leaf: its lines decoded through the run (kind 1 and encoded text) or
// passed on as they stand.
// How a leaf's lines reach the program.
enum class leaf_form {
    lines,   // text lines as they stand
    blocks,  // binary data as it stands, line ends included
    decoded  // through a decoding run
};

// The forms whose data is the text itself: NONE, 8BIT, 7BIT, BINARY-8BIT
// and BINARY, and an encoding not known.  A run would take the line feeds
// out of BINARY data (the line end is removed before decoding) and hands
// nothing out for BINARY-8BIT, so those are passed on as they stand.
bool identity(content_encodings e) {
    return e <= content_encoding_7bit || e == content_encoding_binary_8bit || e == content_encoding_binary;
}

leaf_form form_of(int32_t kind, content_encodings e) {
    if (identity(e)) return kind == VORL_DECODE_BINARY ? leaf_form::blocks : leaf_form::lines;
    return kind == VORL_DECODE_BINARY || e <= content_encoding_deflate_binary ? leaf_form::decoded : leaf_form::lines;
}

// A leaf: its lines passed on, or decoded through the run.  The run and
// its line live here, out of the recursive frames.
[[gnu::noinline]] int32_t decode_leaf(walk &w, int32_t kind, content_encodings encoding) {
    const leaf_form form = form_of(kind, encoding);
    encdec_type run;
    if (form == leaf_form::decoded)
        encdec_init(&run, false, encoding, kind == VORL_DECODE_BINARY ? encdec_term_NONE : encdec_term_CRLF,
                    BIGVSTRING_CAPACITY, nullptr);
    bigvstring line;
    for (;;) {
        da_flags flags = 0;
        const rp_replyval r = da_rtxt(w.da, &line, &flags, w.c, decode_message_read_line);
        const bool end = r == RP_EOF;
        if (rp_isbad(r) && !end) return rpvaluetoerror(r);
        const int32_t eol = (flags & DA_FLAG_NO_BREAK) != 0 ? 0 : 1;
        if (form != leaf_form::decoded) {
            if (end) return VORL__OK;
            if (form == leaf_form::lines)
                pass_line(w.c, line.body, line.length, eol);
            else
                pass_on(w.c, w.c->output_block, line.body, line.length, eol);
        } else {
            if (end) line.length = 0;
            if (line.length > 0 && line.body[line.length - 1] == '\n') --line.length;
            const rp_replyval d =
                decode_bigvstring(&line, end, w.c,
                                  kind == VORL_DECODE_BINARY ? decode_message_write_block : decode_message_write_line,
                                  &run);
            if (failed(w.c->istat)) return w.c->istat;
            if (rp_isbad(d)) return rpvaluetoerror(d);
            if (end) return VORL__OK;
        }
        if (failed(w.c->istat)) return w.c->istat;
    }
}

int32_t inner_decode(walk &w, VORL_decode_header_routine output_header, bool container, int32_t level,
                     int32_t index);

// The parts of a container, each entered, handled and left in turn.
int32_t decode_parts(walk &w, VORL_decode_header_routine output_header, int32_t level) {
    for (int32_t index = 1;; ++index) {
        da_part kind = da_part_monolithic;
        const rp_replyval down = da_down(w.da, w.c, decode_message_read_line, &kind);
        if (down == RP_EOF) return VORL__OK;
        if (rp_isbad(down)) return rpvaluetoerror(down);
        const int32_t status = inner_decode(w, output_header, kind != da_part_monolithic, level, index);
        if (failed(status)) return status;
        const rp_replyval up = da_up(w.da, w.c, decode_message_read_line);
        if (rp_isbad(up)) return rpvaluetoerror(up);
    }
}

int32_t inner_decode(walk &w, VORL_decode_header_routine output_header, bool container, int32_t level,
                     int32_t index) {
    const da_level *bottom = w.da->level_bottom;
    api_header_handle handle = nullptr;
    int32_t status = add_header(bottom->headers, &handle);
    if (failed(status)) return status;
    const int32_t kind = part_kind(bottom, container);
    if (output_header == nullptr) {
        VORL_dispose_header(&handle);
    } else {
        status = output_header(w.c->passed_context, handle, kind, level, index);
        if (failed(status)) return status;
    }
    if (kind == VORL_DECODE_CONTAINER) return decode_parts(w, output_header, level + 1);
    return decode_leaf(w, kind, bottom->encoding);
}

// The walk context, ended however the call ends.
struct walk_guard {
    da_context *da = nullptr;
    ~walk_guard() { da_end(&da); }
};

int32_t decode_walk(decode_message_context &c, int32_t flags, VORL_decode_header_routine output_header) {
    walk_guard guard;
    rp_replyval r = da_init(&guard.da, nullptr, false, 0);
    if (rp_isbad(r)) return rpvaluetoerror(r);
    guard.da->brindle = (flags & VORL_DECODE_BRINDLE) != 0 ? 1 : 0;
    guard.da->max_levels = VORL_DECODE_MAX_LEVELS;
    walk w{guard.da, &c};
    da_part kind = da_part_monolithic;
    r = da_down(w.da, &c, decode_message_read_line, &kind);
    if (rp_isbad(r)) return rpvaluetoerror(r);
    const int32_t status = inner_decode(w, output_header, kind != da_part_monolithic, 1, 1);
    if (failed(status)) return status;
    r = da_up(w.da, &c, decode_message_read_line);
    return rp_isbad(r) ? rpvaluetoerror(r) : VORL__OK;
}

int32_t decode_message(api_qu_context **context, void *passed, int32_t flags, VORL_decode_input_routine input,
                       VORL_decode_header_routine output_header, VORL_decode_output_routine output_line,
                       VORL_decode_output_routine output_block) {
    api_qu_context *h = open_handle(context);
    if (h == nullptr && input == nullptr) return VORL__BAD;
    // A handle whose queue context holds no file has no open message: read
    // on, it would hand out an empty message as if one had been walked.
    qu_context *dq = h != nullptr ? h->vorl_dq_context : nullptr;
    if (dq != nullptr && dq->qu_entry_info.filename.length <= 0) dq = nullptr;
    if (dq == nullptr && input == nullptr) return VORL__BADCONTEXT;
    decode_message_context c{dq, passed, input, output_line, output_block, VORL__OK};
    int32_t status = VORL__BAD;
    int32_t code = 0;
    // A fatal exit inside the walk ends the call as a failure, never as a
    // success: its code is an exit status, not a reply value.
    if (os::with_recovery_point([&] { status = decode_walk(c, flags, output_header); }, &code) != 0)
        status = code >= 128 ? rpvaluetoerror(code) : VORL__BAD;
    return status;
}

}  // namespace

}  // namespace vorl

int32_t VORL_decode_message(api_qu_context **context, void *passed, int32_t flags, VORL_decode_input_routine input,
                            VORL_decode_header_routine header, VORL_decode_output_routine line,
                            VORL_decode_output_routine block) {
    return vorl::decode_message(context, passed, flags, input, header, line, block);
}

int32_t VORLdecodeMessage(api_qu_context **context, void *passed, int32_t flags, VORL_decode_input_routine input,
                          VORL_decode_header_routine header, VORL_decode_output_routine line,
                          VORL_decode_output_routine block) {
    return vorl::decode_message(context, passed, flags, input, header, line, block);
}
