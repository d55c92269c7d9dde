// enqueue.cc - the interface's enqueue calls: a thin layer over the enqueue
// engine's operations on a submission context.
//
// Each call converts the caller's strings (an input that does not fit fails
// the call before the engine is reached), calls one engine operation and
// turns its reply value into a status code.  The two name forms share one
// body per call; the underscore form reads descriptors, the camel form
// pointers and lengths.  Text reaches the engine in pieces of at most 8192
// characters through write_piece, each flagged as ending a line or going
// on.  The From and Subject values are written as one header line: their
// CR, LF and NUL bytes become blanks, so a caller's value cannot add
// header fields or end the header.

#include "vorl/api/enqueue.h"

#include <algorithm>
#include <cstring>

#include "api/seams.h"
#include "api/lifecycle_internal.h"
#include "api/string_convert.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/end_recipients.h"
#include "vorl/enqueue/intake.h"
#include "vorl/enqueue/settings.h"
#include "vorl/enqueue/start.h"
#include "vorl/enqueue/text.h"
#include "vorl/enqueue/wtend.h"
#include "vorl/os/environment.h"
#include "vorl/os/time.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace vorl {

// Carries a submission through the engine: a start call makes the context, recipients are added,
// the header is opened and written, the body follows, and an enqueue or abort call ends it. The
// entry points near the end convert their arguments, and the functions in the unnamed namespace
// check the context and do the work. State between calls lives in the mm_context behind the
// caller's pointer. This replaceable pointer is shared by every submission, and header and body
// text leaves through it. Calls on an existing submission answer VORL__BADCONTEXT when there is no
// context.
write_piece_routine write_piece = mmc_bigwtxt;

namespace {

// The context the caller holds, or null when there is none.
mm_context *open_context(mm_context **nq_context) { return nq_context != nullptr ? *nq_context : nullptr; }

// The length comes from sizeof the type, not of the parameter: an array parameter is really a
// pointer, so sizeof name would give the size of a pointer. One character other than a blank makes
// the result false.
bool is_blank(const ch_chancode name) {
    return std::all_of(name, name + sizeof(ch_chancode), [](char c) { return c == ' '; });
}

// CR, LF and NUL would break a header line apart; they are written as
// blanks.
void blank_line_breaks(char *body, int32_t n) {
    // Bytes are replaced one for one, so the length stays the same: "a\r\nb" becomes "a", two
    // blanks and "b", still four characters.
    for (int32_t i = 0; i < n; ++i)
        if (body[i] == '\r' || body[i] == '\n' || body[i] == '\0') body[i] = ' ';
}

// Hands n characters to the engine as one piece.
rp_replyval piece(mm_context *context, const char *data, int32_t n, da_flags flags, bool header_value) {
    // The text is copied into a local buffer, so blanking changes the copy and leaves the caller's
    // bytes alone. The caller must keep n within BIGVSTRING_CAPACITY; nothing here checks it, and
    // write_text does the splitting for longer input.
    bigvstring text;
    memcpy(text.body, data, static_cast<size_t>(n));
    if (header_value) blank_line_breaks(text.body, n);
    text.body[n] = '\0';
    text.length = n;
    return write_piece(context, &text, flags);
}

// A line feed goes out as a piece of its own with flag 0, which completes whatever line the
// earlier pieces flagged 1 have begun, or makes an empty line if none is open.
int32_t line_feed(mm_context *context) { return rpvaluetoerror(piece(context, lfstr.body, 1, 0, false)); }

// The text in consecutive pieces of at most 8192 characters, each flagged
// 0 when its last character is a line feed and 1 otherwise; the first
// failing piece's code, else the last one's.  An empty text writes nothing.
int32_t write_text(mm_context *context, input in, bool header_value) {
    // This is the result when the loop body never runs, as with a length of zero; the data pointer
    // is then not read at all.
    int32_t status = VORL__OK;
    for (int32_t at = 0; at < in.n;) {
        // A text of 10000 characters goes out as 8192 and then 1808. The cut is made by count
        // alone, so it can fall in the middle of a line.
        const int32_t n = std::min(in.n - at, int32_t{BIGVSTRING_CAPACITY});
        const char *data = in.data + at;
        // Only the last character of a piece decides its flag; line feeds further in are passed on
        // as part of the text. In a header value a final line feed is about to become a blank, so
        // the piece must be flagged as going on.
        const da_flags flags = data[n - 1] == '\n' && !header_value ? 0 : 1;
        status = rpvaluetoerror(piece(context, data, n, flags, header_value));
        // Pieces before the failing one have already been handed over, so a failure can leave part
        // of the text written.
        if (!VORL_STATUS_IS_SUCCESS(status)) return status;
        at += n;
    }
    return status;
}

int32_t write_line(mm_context *context, input in, bool header_value) {
    // The line feed is added whatever the text ends with: "abc" gives one line, "abc\n" gives that
    // line and an empty one after it, and an empty text gives just an empty line. After a failed
    // piece no line feed is sent.
    const int32_t status = write_text(context, in, header_value);
    return VORL_STATUS_IS_SUCCESS(status) ? line_feed(context) : status;
}

// The logs of a program that is not a channel program are closed after
// each submission.
void close_logs_after_submission() {
    // The result of close_logs is dropped so that it can't replace the status of the submission
    // itself.
    if (!os_environment.jacket_access) (void)close_logs();
}

// Makes the context and opens the envelope on it. The string conversions were done by the entry
// point, and their codes are looked at only once the context exists, so a refused channel or
// sender returns with the new context still in *nq_context for the caller to release.
int32_t start_message_envelope(mm_context **nq_context, int32_t channel_status, ch_chancode channel,
                               int32_t from_status, const vstring &from) {
    // The slot is overwritten next without being looked at, so the caller must not pass one that
    // still holds a live context: its pointer would be lost.
    if (nq_context == nullptr) return VORL__BADCONTEXT;
    *nq_context = nullptr;
    int32_t status = rpvaluetoerror(mmc_sbinit(nq_context));
    if (!VORL_STATUS_IS_SUCCESS(status)) return status;
    if ((status = promote_strtru(channel_status)) != VORL__OK) return status;
    // An all-blank channel name is handed to blank_source_channel before the envelope is opened.
    // The parameter is a pointer to the entry point's array, so a change made there is what
    // mmc_winit sees.
    if (is_blank(channel)) blank_source_channel(channel);
    if ((status = promote_strtru(from_status)) != VORL__OK) return status;
    // The envelope starts with an empty identifier; a caller that wants one gives it afterwards
    // through set_envelope_id, which needs the context made here.
    vstring envelope_id;
    initstrings(&envelope_id, "");
    return rpvaluetoerror(mmc_winit(*nq_context, channel, &from, &envelope_id));
}

// Both conversion codes are checked before the engine call, so an address that was refused adds no
// recipient. A missing context is reported ahead of a bad string.
int32_t add_recipient(mm_context **nq_context, int32_t address_status, const vstring &address,
                      int32_t orig_status, const vstring &orig_address) {
    mm_context *context = open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    int32_t status = promote_strtru(address_status);
    if (status == VORL__OK) status = promote_strtru(orig_status);
    if (status != VORL__OK) return status;
    // The engine takes the original address before the actual one, the reverse of this function's
    // own order.
    status = rpvaluetoerror(mmc_wadr(context, &orig_address, &address));
    if (!VORL_STATUS_IS_SUCCESS(status)) return status;
    // A good return from mmc_wadr isn't the final answer: the detailed reply is fetched from the
    // context, and its value becomes the status of this recipient.
    rp_bufstruct reply{};
    mmc_rrply(context, &reply);
    return rpvaluetoerror(reply.rp_val);
}

// Comes after the last recipient and before the first header line; mmc_waend finishes the address
// part of the submission.
int32_t start_message_header(mm_context **nq_context) {
    mm_context *context = open_context(nq_context);
    return context != nullptr ? rpvaluetoerror(mmc_waend(context)) : VORL__BADCONTEXT;
}

int32_t write_date(mm_context **nq_context) {
    mm_context *context = open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    // The whole line is built first and sent as a single piece with flag 0, since it ends in its
    // own line feed. Its text comes from the system clock and not from the caller, so no blanking
    // is asked for.
    vstring line;
    initstrings(&line, "Date: ");
    os_catdatetime(&line);
    catchar(&line, '\n');
    return rpvaluetoerror(piece(context, line.body, line.length, 0, false));
}

// "From: ", the sender and a line feed, as one complete piece; the line
// holds every sender the call accepts (252 characters at most).
int32_t write_from(mm_context **nq_context, int32_t from_status, const vstring &from) {
    mm_context *context = open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    const int32_t status = promote_strtru(from_status);
    if (status != VORL__OK) return status;
    // sizeof counts the closing NUL, so one is taken off: "From: " has a length of 6.
    static constexpr char kField[] = "From: ";
    constexpr int32_t field_length = sizeof kField - 1;
    bigvstring line;
    memcpy(line.body, kField, field_length);
    memcpy(line.body + field_length, from.body, static_cast<size_t>(from.length));
    // Blanking covers only the sender, and it has to happen before the line feed is added, or the
    // line's own end would be blanked too.
    blank_line_breaks(line.body + field_length, from.length);
    line.length = field_length + from.length;
    // For the sender "a@b" the length is 6 + 3 = 9, the line feed goes to index 9, the length
    // becomes 10 and the NUL at index 10 is not counted.
    line.body[line.length++] = '\n';
    line.body[line.length] = '\0';
    return rpvaluetoerror(write_piece(context, &line, 0));
}

// Unlike the From line, the subject isn't gathered into one buffer, so it may be longer than a
// single piece. The field name goes out flagged 1, the value follows on the same line and
// write_line ends it; an empty subject still gives a complete line.
int32_t write_subject(mm_context *context, input subject) {
    static constexpr char kField[] = "Subject: ";
    const int32_t status = rpvaluetoerror(piece(context, kField, sizeof kField - 1, 1, false));
    return VORL_STATUS_IS_SUCCESS(status) ? write_line(context, subject, true) : status;
}

// The empty line that separates a mail header from its body is all that is written, so the header
// lines must be complete by now. Body text follows through the text and line calls.
int32_t start_message_body(mm_context **nq_context) {
    mm_context *context = open_context(nq_context);
    return context != nullptr ? line_feed(context) : VORL__BADCONTEXT;
}

// Ends the submission and reports its outcome. The context is released on success and on
// VORL__NOOP; after any other status it is kept, so the caller can still read the detailed reply
// or abort.
int32_t enqueue_message(mm_context **nq_context) {
    mm_context *context = open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    const int32_t picky = context->mm_wadr_picky;
    // The setting is raised to 2 for the duration of mmc_wtend only and put back straight after,
    // before the status is examined, so a context that outlives a failure keeps its former value.
    context->mm_wadr_picky = 2;
    int32_t status = rpvaluetoerror(mmc_wtend(context));
    context->mm_wadr_picky = picky;
    if (VORL_STATUS_IS_SUCCESS(status)) {
        // As with a recipient, the detailed reply has the last word. It must be fetched before
        // mmc_sbend, because it is held by the context that call ends.
        rp_bufstruct reply{};
        mmc_rrply(context, &reply);
        status = rpvaluetoerror(reply.rp_val);
    }
    if (VORL_STATUS_IS_SUCCESS(status) || status == VORL__NOOP) (void)mmc_sbend(nq_context);
    close_logs_after_submission();
    // VORL__NDEL is not passed on to the caller, who gets VORL__NO in its place. The translation
    // comes after the release test, so such a context is not released here.
    return status == VORL__NDEL ? VORL__NO : status;
}

// The context is ended whatever mmc_wkill answers, and that answer is returned. The caller should
// treat the submission as gone even when the status is a failure.
int32_t abort_message(mm_context **nq_context) {
    mm_context *context = open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    const int32_t status = rpvaluetoerror(mmc_wkill(context));
    (void)mmc_sbend(nq_context);
    close_logs_after_submission();
    return status;
}

// Setters.

int32_t set_limits(mm_context **nq_context, int32_t max_blocks, int32_t max_lines, int32_t max_to) {
    // The three limits go to the engine unchecked, so VORL__OK says only that there was a context
    // to set them on.
    mm_context *context = open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    mmc_set_maximums(context, max_blocks, max_lines, max_to);
    return VORL__OK;
}

int32_t set_recipient_type(mm_context **nq_context, int32_t to_add, int32_t cc_add, int32_t bcc_add,
                           int32_t env_add) {
    mm_context *context = open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    // The engine's setter takes one value more than the interface offers, between the Bcc and
    // envelope ones; it is fixed at 0.
    mmc_set_add(context, to_add, cc_add, bcc_add, 0, env_add);
    return VORL__OK;
}

int32_t set_receipt_addresses(mm_context **nq_context, int32_t read_status, const vstring &read_address,
                              int32_t delivery_status, const vstring &delivery_address) {
    mm_context *context = open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    // Both addresses are checked before either is stored, so a bad delivery address does not leave
    // the read address changed. When both are bad, the code of the read address is returned.
    int32_t status = promote_strtru(read_status);
    if (status == VORL__OK) status = promote_strtru(delivery_status);
    if (status != VORL__OK) return status;
    mmc_set_receipt_addresses(context, &read_address, &delivery_address);
    return VORL__OK;
}

int32_t receipt_control(mm_context **nq_context, int32_t read_receipts, int32_t delivery_receipts,
                        int32_t read_comment_control, int32_t delivery_comment_control, int32_t suppress_receipts) {
    mm_context *context = open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    int32_t word;
    // Only delivery_receipts is translated into an engine word; the other arguments pass through
    // as they are. Values not listed, 0 among them, are accepted and take the default word.
    switch (delivery_receipts) {
        case 1: word = 21; break;
        case 2: word = 284; break;
        case -1: word = 278; break;
        default: word = 276; break;
    }
    mmc_set_receipts(context, read_receipts, word, read_comment_control, delivery_comment_control,
                     suppress_receipts);
    return VORL__OK;
}

int32_t set_notary(mm_context **nq_context, int32_t delivery_receipts) {
    mm_context *context = open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    // The value is stored as given, with no check or translation. set_recipient_flags writes the
    // same field, so whichever of the two is called last decides it.
    context->mm_delivery_receipts = delivery_receipts;
    return VORL__OK;
}

int32_t set_recipient_flags(mm_context **nq_context, int32_t flags) {
    mm_context *context = open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    // Builds the word from a fixed 256 and the accepted bits. Bit 1 wins over bit 2, and bit 64
    // shuts out 4, 8, 16 and 32; bits above 64 are ignored. So 14 gives 256 + 2 + 4 + 8 = 270,
    // while 71 gives 256 + 1 + 64 = 321.
    int32_t word = 256;
    if (flags & 1) word += 1;
    else if (flags & 2) word += 2;
    if (flags & 64) word += 64;
    else word += flags & (4 | 8 | 16 | 32);
    context->mm_delivery_receipts = word;
    return VORL__OK;
}

int32_t alias_no_expansion(mm_context **nq_context) {
    // The call takes no value and passes TRUE each time, so it can switch the setting on but not
    // off again.
    mm_context *context = open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    mmc_set_specials(context, nullptr, 0, TRUE);  // the collected list is discarded
    return VORL__OK;
}

int32_t set_envelope_id(mm_context **nq_context, int32_t id_status, const vstring &envelope_id) {
    mm_context *context = open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    const int32_t status = promote_strtru(id_status);
    if (status != VORL__OK) return status;
    // Copied into the context, so the entry point's local string may go out of scope once the call
    // returns.
    copyvstring(&context->mm_original_envelope_id, &envelope_id);
    return VORL__OK;
}

// Maps any nonzero int to 1, so a caller's -1 or 5 reaches the engine as 1.
int32_t as_bit(int value) { return value != 0 ? 1 : 0; }

}  // namespace

}  // namespace vorl

using vorl::input;

int32_t VORL_start_message_envelope(mm_context **nq_context, const api_descriptor *channel,
                                    const api_descriptor *from) {
    ch_chancode name;
    vstring sender;
    // The sender is given a defined empty value before the conversion, because the shared body
    // receives the string even when the conversion code is a failure.
    initstrings(&sender, "");
    const int32_t channel_status = vorl::desc_tochancode(channel, name);
    const int32_t from_status = vorl::desc_tovstring(from, &sender);
    return vorl::start_message_envelope(nq_context, channel_status, name, from_status, sender);
}

int32_t VORLstartMessageEnvelope(mm_context **nq_context, const char *channel, int channel_length, const char *from,
                                 int from_length) {
    ch_chancode name;
    vstring sender;
    const int32_t channel_status = vorl::string_tochancode(channel, channel_length, name);
    const int32_t from_status = vorl::string_tovstring(from, from_length, &sender);
    return vorl::start_message_envelope(nq_context, channel_status, name, from_status, sender);
}

int32_t VORL_add_recipient(mm_context **nq_context, const api_descriptor *address,
                           const api_descriptor *orig_address) {
    vstring to, orig;
    initstrings(&to, "");
    initstrings(&orig, "");
    const int32_t address_status = vorl::desc_tovstring(address, &to);
    // The original address is optional: with a null descriptor or a null data pointer the
    // conversion is skipped, and the empty string set above is passed with VORL__OK.
    const bool have_orig = orig_address != nullptr && orig_address->dsc_a_pointer != nullptr;
    const int32_t orig_status = have_orig ? vorl::desc_tovstring(orig_address, &orig) : VORL__OK;
    return vorl::add_recipient(nq_context, address_status, to, orig_status, orig);
}

int32_t VORLaddRecipient(mm_context **nq_context, const char *address, int address_length, const char *orig_address,
                         int orig_address_length) {
    vstring to, orig;
    const int32_t address_status = vorl::string_tovstring(address, address_length, &to);
    const int32_t orig_status = vorl::string_tovstring(orig_address, orig_address_length, &orig);
    return vorl::add_recipient(nq_context, address_status, to, orig_status, orig);
}

int32_t VORL_start_message_header(mm_context **nq_context) { return vorl::start_message_header(nq_context); }
int32_t VORLstartMessageHeader(mm_context **nq_context) { return vorl::start_message_header(nq_context); }
int32_t VORL_write_date(mm_context **nq_context) { return vorl::write_date(nq_context); }
int32_t VORLwriteDate(mm_context **nq_context) { return vorl::write_date(nq_context); }

int32_t VORL_write_from(mm_context **nq_context, const api_descriptor *from) {
    vstring sender;
    initstrings(&sender, "");
    const int32_t status = vorl::desc_tovstring(from, &sender);
    return vorl::write_from(nq_context, status, sender);
}

int32_t VORLwriteFrom(mm_context **nq_context, const char *from, int from_length) {
    vstring sender;
    const int32_t status = vorl::string_tovstring(from, from_length, &sender);
    return vorl::write_from(nq_context, status, sender);
}

int32_t VORL_start_message_body(mm_context **nq_context) { return vorl::start_message_body(nq_context); }
int32_t VORLstartMessageBody(mm_context **nq_context) { return vorl::start_message_body(nq_context); }

namespace {

// The body calls of the underscore form: the context first, then the
// descriptor.
template <class Write>
int32_t with_text(mm_context **nq_context, const api_descriptor *desc, Write write) {
    // The context is checked before the descriptor is read, so VORL__BADCONTEXT comes first when
    // both are wrong. The write step runs only with a live context and a converted text.
    mm_context *context = vorl::open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    input in{};
    const int32_t status = vorl::from_desc(desc, in);
    return status != VORL__OK ? status : write(context, in);
}

}  // namespace

int32_t VORL_write_text(mm_context **nq_context, const api_descriptor *text) {
    // The lambda fixes header_value to false, so body text keeps its CR, LF and NUL bytes.
    return with_text(nq_context, text, [](mm_context *c, input in) { return vorl::write_text(c, in, false); });
}

int32_t VORLwriteText(mm_context **nq_context, const char *text, int text_length) {
    mm_context *context = vorl::open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    // from_pointer gives back the input itself and no status, so unlike the descriptor form there
    // is no conversion code to test here.
    return vorl::write_text(context, vorl::from_pointer(text, text_length), false);
}

int32_t VORL_write_line(mm_context **nq_context, const api_descriptor *line) {
    return with_text(nq_context, line, [](mm_context *c, input in) { return vorl::write_line(c, in, false); });
}

int32_t VORLwriteLine(mm_context **nq_context, const char *line, int line_length) {
    mm_context *context = vorl::open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    return vorl::write_line(context, vorl::from_pointer(line, line_length), false);
}

int32_t VORL_write_subject(mm_context **nq_context, const api_descriptor *subject) {
    // write_subject already has the signature with_text calls, so it is passed without a lambda.
    return with_text(nq_context, subject, vorl::write_subject);
}

int32_t VORLwriteSubject(mm_context **nq_context, const char *subject, int subject_length) {
    mm_context *context = vorl::open_context(nq_context);
    if (context == nullptr) return VORL__BADCONTEXT;
    return vorl::write_subject(context, vorl::from_pointer(subject, subject_length));
}

int32_t VORL_enqueue_message(mm_context **nq_context) { return vorl::enqueue_message(nq_context); }
int32_t VORLenqueueMessage(mm_context **nq_context) { return vorl::enqueue_message(nq_context); }
int32_t VORL_abort_message(mm_context **nq_context) { return vorl::abort_message(nq_context); }
int32_t VORLabortMessage(mm_context **nq_context) { return vorl::abort_message(nq_context); }

int32_t VORL_set_limits(mm_context **nq_context, int32_t max_blocks, int32_t max_lines, int32_t max_to) {
    return vorl::set_limits(nq_context, max_blocks, max_lines, max_to);
}

int32_t VORLsetLimits(mm_context **nq_context, int max_blocks, int max_lines, int max_to) {
    return vorl::set_limits(nq_context, max_blocks, max_lines, max_to);
}

int32_t VORL_set_recipient_type(mm_context **nq_context, int32_t to_add, int32_t cc_add, int32_t bcc_add,
                                int32_t env_add) {
    return vorl::set_recipient_type(nq_context, to_add, cc_add, bcc_add, env_add);
}

int32_t VORLsetRecipientType(mm_context **nq_context, int to_add, int cc_add, int bcc_add, int env_add) {
    using vorl::as_bit;
    // Only this form reduces the four values to 0 or 1; the underscore form hands them on
    // unchanged.
    return vorl::set_recipient_type(nq_context, as_bit(to_add), as_bit(cc_add), as_bit(bcc_add), as_bit(env_add));
}

int32_t VORL_set_receipt_addresses(mm_context **nq_context, const api_descriptor *read_address,
                                   const api_descriptor *delivery_address) {
    vstring read, delivery;
    initstrings(&read, "");
    initstrings(&delivery, "");
    const int32_t read_status = vorl::desc_tovstring(read_address, &read);
    const int32_t delivery_status = vorl::desc_tovstring(delivery_address, &delivery);
    return vorl::set_receipt_addresses(nq_context, read_status, read, delivery_status, delivery);
}

int32_t VORLsetReceiptAddresses(mm_context **nq_context, const char *read_address, int read_address_length,
                                const char *delivery_address, int delivery_address_length) {
    vstring read, delivery;
    const int32_t read_status = vorl::string_tovstring(read_address, read_address_length, &read);
    const int32_t delivery_status = vorl::string_tovstring(delivery_address, delivery_address_length, &delivery);
    return vorl::set_receipt_addresses(nq_context, read_status, read, delivery_status, delivery);
}

int32_t VORL_receipt_control(mm_context **nq_context, int32_t read_receipts, int32_t delivery_receipts,
                             int32_t read_comment_control, int32_t delivery_comment_control,
                             int32_t suppress_receipts) {
    return vorl::receipt_control(nq_context, read_receipts, delivery_receipts, read_comment_control,
                                 delivery_comment_control, suppress_receipts);
}

int32_t VORLreceiptControl(mm_context **nq_context, int read_receipts, int delivery_receipts,
                           int read_comment_control, int delivery_comment_control, int suppress_receipts) {
    using vorl::as_bit;
    // The two receipt arguments are left out of the reduction because delivery_receipts tells 1, 2
    // and -1 apart; as_bit would turn all three into 1.
    return vorl::receipt_control(nq_context, read_receipts, delivery_receipts, as_bit(read_comment_control),
                                 as_bit(delivery_comment_control), as_bit(suppress_receipts));
}

int32_t VORL_set_notary(mm_context **nq_context, int32_t delivery_receipts) {
    return vorl::set_notary(nq_context, delivery_receipts);
}

int32_t VORLsetNotary(mm_context **nq_context, int delivery_receipts) {
    return vorl::set_notary(nq_context, delivery_receipts);
}

int32_t VORL_set_recipient_flags(mm_context **nq_context, int32_t flags) {
    return vorl::set_recipient_flags(nq_context, flags);
}

int32_t VORLsetRecipientFlags(mm_context **nq_context, int flags) { return vorl::set_recipient_flags(nq_context, flags); }
int32_t VORL_alias_no_expansion(mm_context **nq_context) { return vorl::alias_no_expansion(nq_context); }
int32_t VORLaliasNoExpansion(mm_context **nq_context) { return vorl::alias_no_expansion(nq_context); }

int32_t VORL_set_envelope_id(mm_context **nq_context, const api_descriptor *envelope_id) {
    vstring id;
    initstrings(&id, "");
    const int32_t status = vorl::desc_tovstring(envelope_id, &id);
    return vorl::set_envelope_id(nq_context, status, id);
}

int32_t VORLsetEnvelopeId(mm_context **nq_context, const char *envelope_id, int envelope_id_length) {
    vstring id;
    const int32_t status = vorl::string_tovstring(envelope_id, envelope_id_length, &id);
    return vorl::set_envelope_id(nq_context, status, id);
}

// Nothing is set up here, so the other calls do not depend on it having been made; it succeeds
// however often it is called.
int32_t VORL_enqueue_initialize(void) { return VORL__OK; }
int32_t VORLenqueueInitialize(void) { return VORL__OK; }
