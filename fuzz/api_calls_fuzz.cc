// api_calls_fuzz.cc - random sequences of the interface's submission calls
// on one context, in both name forms, with random strings, lengths,
// descriptors and numbers.
//
// site-a (tests/support/site_a.h) is laid out once, without its system
// filter, and the library started on it through VORL_initialize; l takes
// any local part (its validatelocal is 0), the queue cache is the
// directory scan (mode 1), the wake-ups go to a socket nobody reads and
// the message log into the installation.  The files of the queue are
// removed after each input, and the logs emptied now and then.
//
// Input: a control byte (low bit: the caller is a channel program), then
// calls until the input or the cap of 48 calls ends.  A call is an opcode
// byte (128: the call gets a null context address; the rest modulo 42 is
// twice the call's place in enum Call, plus 1 for the camel form) and its
// arguments, each taken from the bytes that follow:
//  a string: a kind byte, then by kind & 7: 0-2 a length byte; 3 a length
//    at a field's edge (one of kEdges by the next byte); 4 a 16-bit length
//    (two bytes, low first); 5 no pointer (kind & 8: no descriptor at all;
//    else a descriptor, or a camel length, from four bytes); 6 underscore
//    form: a length byte in a slot whose high 16 bits are set from two
//    bytes, camel form: a negative length (four bytes); 7 underscore form:
//    65535, camel form: 65536 plus a 16-bit number.  The text is the next
//    bytes of the input, or for a length above 255 a pattern length byte
//    and that many bytes, repeated to the length.  The buffer holds
//    exactly the length named, so a read beyond it shows.  At most 128 KiB
//    of text go into one input; a length beyond that is cut to its low
//    byte.
//  a number: a byte below 128 stands for itself less 64, else four bytes
//    follow (low first).
//  an error text's buffer: a kind byte (low 2 bits: 0 no buffer, 1 no
//    length address, else both; 4 a camel capacity below 0, or high bits
//    in the descriptor's slot; 8 no descriptor) and a size byte.
//
// Properties, for every call: the code is listed in status_codes.def and
// VORLerrorToText knows it; a call that needs a context and has none (a
// null address or a null pointer) answers VORL__BADCONTEXT; an input string
// without a descriptor or pointer answers VORL__INVSTRDES, one longer than
// its field VORL__STRTRUERR; the setters answer VORL__OK, and the delivery
// status word and envelope identifier are the ones the header gives; an
// error text stays inside the caller's buffer and 252 characters (the
// camel form ends it with a NUL); enqueue never answers VORL__NDEL, and
// nulls the context pointer exactly on success or VORL__NOOP; abort nulls
// it always.  A start on an open context ends that one first, as a caller
// must; after the input an open context is aborted.  No crash, no leak,
// no temporary left in the queue.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_site_engine.h"
#include "vorl/address/channel.h"
#include "vorl/api/descriptor.h"
#include "vorl/api/enqueue.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/context.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMaxCalls = 48;
constexpr size_t kMaxText = 128 * 1024;
constexpr size_t kMaxPattern = 255;
// Lengths at the edges of the interface's fields: a channel (32), a
// vstring (252), a text piece (8192) and a descriptor (65535).
constexpr uint32_t kEdges[] = {0, 1, 31, 32, 33, 251, 252, 253, 8191, 8192, 8193, 16384, 16385, 65535};
constexpr int32_t kChannelField = 32;
constexpr int32_t kVstringField = 252;
constexpr int32_t kNoLimit = 0x7fffffff;

std::string root;
mm_context *context = nullptr;

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "api_calls_fuzz: %s\n", what);
    abort();
}

// Every call's code is a listed one.
int32_t listed(int32_t code) { return vorl::fuzz::listed_status("api_calls_fuzz", code); }

bool start() {
    static const bool ok = [] {
        const std::string wake = vorl::fuzz::wake_sink_service();
        // Filters are not written yet: the system filter stays out.
        if (wake.empty() ||
            !vorl::fuzz::start_interface_site("api_calls_fuzz", {{"VORL_JBC_SERVICE", wake}}, 0, &root))
            return false;
        atexit([] {
            if (context != nullptr) VORL_abort_message(&context);
            VORL_done();
            std::error_code ignored;
            fs::remove_all(root, ignored);
        });
        return true;
    }();
    return ok;
}

// ---- the input ----

// The input's bytes in order; past the end every take is 0.
struct Source {
    const uint8_t *data;
    size_t size, at = 0;
    size_t text_left = kMaxText;

    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
        return v;
    }
    uint32_t half() { return byte() | static_cast<uint32_t>(byte()) << 8; }
    int32_t number() {
        const uint8_t b = byte();
        return b < 128 ? b - 64 : static_cast<int32_t>(word());
    }
};

// One string argument: a buffer of exactly the length named (or none),
// the descriptor and camel length that name it, and the characters the
// call reads from it.
struct Text {
    char *buffer = nullptr;
    api_descriptor desc{};
    bool no_desc = false;  // the underscore form passes a null descriptor address
    int length = 0;        // the camel form's length
    int32_t n = 0;         // characters the call sees
    bool invalid = false;  // underscore form: no descriptor or no pointer

    Text() = default;
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() { free(buffer); }

    const api_descriptor *d() const { return no_desc ? nullptr : &desc; }
    std::string_view view() const { return {buffer, static_cast<size_t>(n)}; }

    // What a call with a field of at most limit characters makes of it.
    int32_t fits(int32_t limit) const {
        if (invalid) return VORL__INVSTRDES;
        return n > limit ? VORL__STRTRUERR : VORL__OK;
    }
};

// A buffer of size bytes (within the input's text budget, else cut to
// the low byte of size): the input's next size bytes, or for a size above
// 255 a pattern length byte and that many bytes, repeated.
char *fill(Source &in, size_t *size) {
    if (*size > in.text_left) *size &= 0xFF;
    *size = std::min(*size, in.text_left);
    in.text_left -= *size;
    char *b = static_cast<char *>(malloc(*size));  // not null for 0 either
    check(b != nullptr, "no memory");
    const size_t k = std::min({*size <= kMaxPattern ? *size : in.byte(), *size, in.size - in.at});
    if (k > 0) memcpy(b, in.data + in.at, k);
    in.at += k;
    if (k == 0) memset(b, 'a', *size);
    for (size_t i = k; k > 0 && i < *size;) {  // the pattern doubled until full
        const size_t n = std::min(i, *size - i);
        memcpy(b + i, b, n);
        i += n;
    }
    return b;
}

void take_text(Source &in, bool camel, Text &t) {
    const uint8_t kind = in.byte();
    size_t size = 0;
    uint32_t high = 0;
    switch (kind & 7) {
        case 3: size = kEdges[in.byte() % std::size(kEdges)]; break;
        case 4: size = in.half(); break;
        case 5:
            if (camel) t.length = static_cast<int>(in.word());
            else if (kind & 8) t.no_desc = true;
            else t.desc.dsc_w_length = in.word();
            t.invalid = !camel;
            return;
        case 6:
            if (camel) {
                t.buffer = fill(in, &size);  // nothing may be read from it
                t.length = -1 - static_cast<int>(in.word() & 0x7fffffff);
                return;
            }
            size = in.byte();
            high = (in.half() | 1) << 16;
            break;
        case 7: size = camel ? 65536 + in.half() : 65535; break;
        default: size = in.byte(); break;
    }
    t.buffer = fill(in, &size);
    t.n = static_cast<int32_t>(size);
    t.length = static_cast<int>(size);
    t.desc.dsc_a_pointer = t.buffer;
    t.desc.dsc_w_length = static_cast<uint32_t>(size) | high;
}

// The first failing of two conversions, else VORL__OK.
int32_t first_failure(int32_t a, int32_t b) { return a != VORL__OK ? a : b; }

// ---- the calls ----

enum Call {
    kStart, kAddRecipient, kStartHeader, kDate, kFrom, kSubject, kStartBody, kText, kLine, kLimits,
    kRecipientType, kReceiptAddresses, kReceiptControl, kNotary, kRecipientFlags, kNoExpansion, kEnvelopeId,
    kErrorText, kEnqueue, kAbort, kInitialize, kCalls
};

// The delivery status word of VORL_set_recipient_flags.
int32_t flags_word(int32_t flags) {
    int32_t word = 256;
    if (flags & 1) word += 1;
    else if (flags & 2) word += 2;
    if (flags & 64) word += 64;
    else word += flags & (4 | 8 | 16 | 32);
    return word;
}

int32_t receipt_word(int32_t delivery_receipts) {
    switch (delivery_receipts) {
        case 1: return 21;
        case 2: return 284;
        case -1: return 278;
        default: return 276;
    }
}

// VORL_get_error_text / VORLgetErrorText into a buffer of exactly the
// size named (the camel form's with its NUL).
void error_text(Source &in, bool camel, mm_context **address) {
    const uint8_t kind = in.byte();
    const int size = in.byte();
    const bool present = (kind & 3) >= 2, with_length = (kind & 3) != 1;
    int32_t status;
    int got, capacity = size;
    if (camel) {
        int length = (kind & 4) ? -1 - size : size;
        capacity = std::max(length, 0);
        char *b = present ? static_cast<char *>(malloc(static_cast<size_t>(capacity) + 1)) : nullptr;
        status = listed(VORLgetErrorText(address, b, with_length ? &length : nullptr));
        if (present && with_length && status != VORL__INVSTRDES)
            check(length >= 0 && length <= capacity && b[length] == '\0', "the camel error text is not in its buffer");
        got = length;
        free(b);
    } else {
        char *b = present ? static_cast<char *>(malloc(static_cast<size_t>(size))) : nullptr;
        api_descriptor d{b, static_cast<uint32_t>(size) | ((kind & 4) ? 0xABCD0000u : 0)};
        os_uword length = 0xFFFF;
        status = listed(VORL_get_error_text(address, (kind & 8) ? nullptr : &d, with_length ? &length : nullptr));
        if (status == VORL__INVSTRDES && with_length) check(length == 0, "a refused error text leaves a length");
        got = length;
        free(b);
        if (kind & 8) {
            check(status == VORL__INVSTRDES, "an error text without a descriptor is not VORL__INVSTRDES");
            return;
        }
    }
    if (!present || !with_length) {
        check(status == VORL__INVSTRDES, "an error text without a buffer is not VORL__INVSTRDES");
        return;
    }
    check(status == VORL__OK || status == VORL__STRTRU, "an error text is neither VORL__OK nor VORL__STRTRU");
    check(got <= capacity && got <= kVstringField, "an error text longer than its buffer");
    check(status == VORL__OK || got == capacity, "a cut error text does not fill its buffer");
}

// VORL_start_message_envelope on a context of its own: one still open is
// ended first.
void start_envelope(Source &in, bool camel, mm_context **address) {
    if (address != nullptr && *address != nullptr) {
        listed(VORL_abort_message(address));
        check(*address == nullptr, "abort left the context pointer");
    }
    Text channel, from;
    take_text(in, camel, channel);
    take_text(in, camel, from);
    const int32_t status =
        listed(camel ? VORLstartMessageEnvelope(address, channel.buffer, channel.length, from.buffer, from.length)
                     : VORL_start_message_envelope(address, channel.d(), from.d()));
    if (address == nullptr) {
        check(status == VORL__BADCONTEXT, "a start without a context address is not VORL__BADCONTEXT");
        return;
    }
    const int32_t conversion = first_failure(channel.fits(kChannelField), from.fits(kVstringField));
    if (*address == nullptr) return;  // the context could not be created
    if (conversion != VORL__OK) check(status == conversion, "a start with a bad string is not refused for it");
}

// A call on two strings that needs a context: the code, and true when it
// reached the engine.
template <class Camel, class Under>
bool two_strings(Source &in, bool camel, mm_context **address, int32_t limit_a, int32_t limit_b, bool b_optional,
                 Camel camel_call, Under under_call, int32_t *code) {
    Text first, b;
    take_text(in, camel, first);
    take_text(in, camel, b);
    const bool open = address != nullptr && *address != nullptr;
    *code = listed(camel ? camel_call(address, first.buffer, first.length, b.buffer, b.length)
                         : under_call(address, first.d(), b.d()));
    if (!open) {
        check(*code == VORL__BADCONTEXT, "a call without a context is not VORL__BADCONTEXT");
        return false;
    }
    const int32_t second = b_optional && b.invalid ? VORL__OK : b.fits(limit_b);
    const int32_t conversion = first_failure(first.fits(limit_a), second);
    if (conversion != VORL__OK) check(*code == conversion, "a bad string is not refused for it");
    return conversion == VORL__OK;
}

// A call on one string that needs a context.
template <class Camel, class Under>
void one_string(Source &in, bool camel, mm_context **address, int32_t limit, Camel camel_call, Under under_call,
                Text &t, int32_t *code) {
    take_text(in, camel, t);
    const bool open = address != nullptr && *address != nullptr;
    *code = listed(camel ? camel_call(address, t.buffer, t.length) : under_call(address, t.d()));
    if (!open) {
        check(*code == VORL__BADCONTEXT, "a call without a context is not VORL__BADCONTEXT");
        return;
    }
    const int32_t conversion = t.fits(limit);
    if (conversion != VORL__OK) check(*code == conversion, "a bad string is not refused for it");
}

// A call without strings that needs a context (open: it had one before
// the call); setter: it answers VORL__OK.
void no_string(bool open, int32_t code, bool setter) {
    listed(code);
    if (!open) check(code == VORL__BADCONTEXT, "a call without a context is not VORL__BADCONTEXT");
    else if (setter) check(code == VORL__OK, "a setter did not answer VORL__OK");
}

void call(Source &in, uint8_t op) {
    mm_context **address = (op & 128) ? nullptr : &context;
    const bool open = address != nullptr && *address != nullptr;
    const int which = (op & 127) % (2 * kCalls);
    const bool camel = which & 1;
    int32_t code = VORL__OK;
    switch (static_cast<Call>(which / 2)) {
        case kStart: start_envelope(in, camel, address); break;
        case kAddRecipient:
            two_strings(in, camel, address, kVstringField, kVstringField, true, VORLaddRecipient, VORL_add_recipient,
                        &code);
            break;
        case kStartHeader:
            no_string(open, camel ? VORLstartMessageHeader(address) : VORL_start_message_header(address), false);
            break;
        case kDate: no_string(open, camel ? VORLwriteDate(address) : VORL_write_date(address), false); break;
        case kFrom: {
            Text t;
            one_string(in, camel, address, kVstringField, VORLwriteFrom, VORL_write_from, t, &code);
            break;
        }
        case kSubject: {
            Text t;
            one_string(in, camel, address, kNoLimit, VORLwriteSubject, VORL_write_subject, t, &code);
            break;
        }
        case kStartBody:
            no_string(open, camel ? VORLstartMessageBody(address) : VORL_start_message_body(address), false);
            break;
        case kText: {
            Text t;
            one_string(in, camel, address, kNoLimit, VORLwriteText, VORL_write_text, t, &code);
            break;
        }
        case kLine: {
            Text t;
            one_string(in, camel, address, kNoLimit, VORLwriteLine, VORL_write_line, t, &code);
            break;
        }
        case kLimits: {
            const int32_t blocks = in.number(), lines = in.number(), to = in.number();
            no_string(open,
                      camel ? VORLsetLimits(address, blocks, lines, to) : VORL_set_limits(address, blocks, lines, to),
                      true);
            break;
        }
        case kRecipientType: {
            const int32_t to = in.number(), cc = in.number(), bcc = in.number(), env = in.number();
            no_string(open,
                      camel ? VORLsetRecipientType(address, to, cc, bcc, env)
                            : VORL_set_recipient_type(address, to, cc, bcc, env),
                      true);
            break;
        }
        case kReceiptAddresses:
            two_strings(in, camel, address, kVstringField, kVstringField, false, VORLsetReceiptAddresses,
                        VORL_set_receipt_addresses, &code);
            break;
        case kReceiptControl: {
            const int32_t rr = in.number(), dr = in.number(), rc = in.number(), dc = in.number(), sr = in.number();
            no_string(open,
                      camel ? VORLreceiptControl(address, rr, dr, rc, dc, sr)
                            : VORL_receipt_control(address, rr, dr, rc, dc, sr),
                      true);
            if (open) check((*address)->mm_delivery_receipts == receipt_word(dr), "the receipt control's word");
            break;
        }
        case kNotary: {
            const int32_t word = in.number();
            no_string(open, camel ? VORLsetNotary(address, word) : VORL_set_notary(address, word), true);
            if (open) check((*address)->mm_delivery_receipts == word, "the notary word was not stored as given");
            break;
        }
        case kRecipientFlags: {
            const int32_t flags = in.number();
            no_string(open, camel ? VORLsetRecipientFlags(address, flags) : VORL_set_recipient_flags(address, flags),
                      true);
            if (open) check((*address)->mm_delivery_receipts == flags_word(flags), "the recipient flags' word");
            break;
        }
        case kNoExpansion:
            no_string(open, camel ? VORLaliasNoExpansion(address) : VORL_alias_no_expansion(address), true);
            break;
        case kEnvelopeId: {
            Text t;
            one_string(in, camel, address, kVstringField, VORLsetEnvelopeId, VORL_set_envelope_id, t, &code);
            if (open && code == VORL__OK) {
                const vstring &id = (*address)->mm_original_envelope_id;
                check(std::string_view(id.body, static_cast<size_t>(id.length)) == t.view(),
                      "the envelope id was not stored as given");
            }
            break;
        }
        case kErrorText: error_text(in, camel, address); break;
        case kEnqueue:
            code = listed(camel ? VORLenqueueMessage(address) : VORL_enqueue_message(address));
            if (!open) {
                check(code == VORL__BADCONTEXT, "an enqueue without a context is not VORL__BADCONTEXT");
                break;
            }
            check(code != VORL__NDEL, "an enqueue answered VORL__NDEL");
            check((*address == nullptr) == (VORL_STATUS_IS_SUCCESS(code) || code == VORL__NOOP),
                  "the context pointer after an enqueue");
            break;
        case kAbort:
            no_string(open, camel ? VORLabortMessage(address) : VORL_abort_message(address), false);
            if (address != nullptr) check(*address == nullptr, "abort left the context pointer");
            break;
        case kInitialize:
            check(listed(camel ? VORLenqueueInitialize() : VORL_enqueue_initialize()) == VORL__OK,
                  "the enqueue initialisation did not answer VORL__OK");
            break;
        case kCalls: break;
    }
}

// ---- the queue ----

// Every file below the queue removed; none may be a temporary.
void clean_queue() {
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(root + "/queue", e); !e && it != fs::end(it); it.increment(e)) {
        if (!it->is_regular_file()) continue;
        check(it->path().extension() != ".tmp", "a temporary was left in the queue");
        fs::remove(it->path(), e);
    }
}

void empty_logs() {
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(root + "/log", e); !e && it != fs::end(it); it.increment(e))
        if (it->is_regular_file()) truncate(it->path().c_str(), 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!start()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || !start()) return 0;
    static unsigned runs = 0;
    if (++runs % 256 == 0) empty_logs();
    Source in{data, size};
    check(VORL_initialize(in.byte() & 1) == VORL__OK, "VORL_initialize on a started library");
    for (int k = 0; k < kMaxCalls && in.more(); ++k) call(in, in.byte());
    if (context != nullptr) {
        listed(VORL_abort_message(&context));
        check(context == nullptr, "abort left the context pointer");
    }
    clean_queue();
    return 0;
}
