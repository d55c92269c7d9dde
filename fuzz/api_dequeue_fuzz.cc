// api_dequeue_fuzz.cc - random outcomes and ends of queued messages through
// the interface's dequeue calls, in both name forms, and random probes
// through its access mapping.
//
// site-a (tests/support/site_a.h) is laid out once, without its system
// filter and with the access table FUZZ_ACCESS added to its mappings: the
// first letter of a probe picks the flags of the entry (y and h: "Y"; n:
// "N"; f: "F"; l: "<" "Y"; g: ">" "N"; t: "T" "N"; u: "t" "<" "f"; a and
// b test the flag "A" set or clear; c goes on with the rest of the probe
// through the other entries; other letters match none), the rest of the
// probe is the answer, whose "|" separate its elements.  The library is
// started through VORL_initialize(1) as tcp_local's channel program
// (VORL_CHANNEL), the queue cache is the directory scan (mode 1), and
// wake-ups go to a socket nobody reads.  Messages from l to four
// recipients on tcp_local (with several notification words, one address
// at the 252-character edge, one body line of 10000 characters) are
// queued at the start and again whenever a fetch finds none, on a new
// handle; a queue grown past 24 files or 2 MiB (a requeued file gains an
// attempt record each time) is emptied first.  The notices that outcomes
// send and the files of other channels are removed after each input, and
// the logs emptied now and then.
//
// Input (FuzzedDataProvider): calls until the input or the cap of 64
// calls ends, each an opcode byte (128: a null handle address; 64: the
// camel form; the rest modulo kOps the call) and its arguments.  A handle
// is opened before the first call and ended after the last; the calls may
// end it and open another.  One call is a channel program's round: the
// next message, each of its recipients with an outcome as its flags ask
// (mostly deferred, delivered or failed), and one of the ends, so that
// messages are split as well.  Strings have random lengths (some at the
// fields' edges: 252, 253, 8192, 8193, 65535), a null pointer or
// descriptor, a negative camel length or high bits in a descriptor's
// length; an address may be one the handle read.  Dispositions take
// actions 0 to 9 (or any number), random recipient flags and status
// numbers (negative, above 1000); requeues the increments 0 to 3 and a few
// small numbers beyond.
//
// Properties: every call's code is listed in status_codes.def and
// VORLerrorToText knows it; a call without a handle answers
// VORL__BADCONTEXT, and VORL_dequeue_end nulls the caller's pointer; a
// fetch clears the handle's flags and lists; a disposition sets temp for
// a deferral and perm for anything else, answers VORL__BAD for an unknown
// action and VORL__OK for an outcome that goes nowhere, and otherwise
// adds exactly one entry (addresses and reason at most 252 characters)
// unless a string was refused (VORL__INVSTRDES, VORL__STRTRUERR), a cut
// reason answering VORL__STRTRU; a requeue, a finish and a successful end
// leave both lists empty; recipient flags hold only the stored bits and 4
// or 64; a text read fits its buffer, read_line's line holds no line feed
// and read_text's ends with one; a boundary is "Boundary_(ID_" ... ")",
// 36 characters, cut to the buffer.  An access probe answers match 0 or
// 1, bit 0 of the flags telling the same, an empty answer without a
// match, at most two elements, and for a probe whose entries do not test
// "A" the plain mapping's match and flags and the elements of its answer
// that the options and flags pick.  No crash, no leak, no temporary left
// in the queue.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_site_engine.h"
#include "vorl/address/channel.h"
#include "vorl/api/database.h"
#include "vorl/api/dequeue.h"
#include "vorl/api/descriptor.h"
#include "vorl/api/enqueue.h"
#include "vorl/api/lifecycle.h"
#include "vorl/config/channel.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMaxCalls = 64;
constexpr size_t kMaxText = 256 * 1024;
constexpr size_t kMaxFiles = 24;
constexpr uintmax_t kMaxQueueBytes = 2 << 20;
constexpr int kMessages = 4;  // a filling of the queue
constexpr size_t kRemembered = 16;
constexpr int32_t kField = 252;
constexpr uint32_t kEdges[] = {0, 1, 251, 252, 253, 8191, 8192, 8193, 16384, 65535};
const std::string kChannel = "tcp_local";
const std::string kSender = "fuzz@site-a.example";

std::string root;
int32_t access_table = 0;
api_qu_context *handle = nullptr;

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "api_dequeue_fuzz: %s\n", what);
    abort();
}

int32_t listed(int32_t code) { return vorl::fuzz::listed_status("api_dequeue_fuzz", code); }

bool success(int32_t code) { return VORL_STATUS_IS_SUCCESS(code); }

// True when the call had no handle (open false), which it must have
// answered with VORL__BADCONTEXT.
bool without_handle(bool open, int32_t status, const char *call) {
    if (open) return false;
    if (status != VORL__BADCONTEXT) {
        fprintf(stderr, "api_dequeue_fuzz: %s without a handle is not VORL__BADCONTEXT\n", call);
        abort();
    }
    return true;
}

// ---- the queue ----

constexpr char kAccessTable[] = R"(
! The access probes of the dequeue fuzz target.
FUZZ_ACCESS
  c*      $0$C
  y*      $0$Y
  h*      $0$>$Y
  n*      $0$N
  f*      $0$F
  l*      $0$<$Y
  g*      $0$>$N
  t*      $0$T$N
  u*      $0$t$<$f
  a*      $0$:A$Y
  b*      $0$;A$Y
)";

// Message n from l to four recipients on tcp_local.
void submit(int n) {
    static const int32_t words[] = {0, 256 | 8 | 4, 256 | 64, 256 | 4};
    mm_context *c = nullptr;
    const std::string number = std::to_string(n);
    std::vector<std::string> to = {"d" + number + "@remote.example", "s" + number + "@remote.example",
                                   "n" + number + "@remote.example",
                                   std::string(kField - 15 - number.size(), 'x') + number + "@remote.example"};
    int step = 0;
    int32_t status = VORLstartMessageEnvelope(&c, "l", 1, kSender.data(), static_cast<int>(kSender.size()));
    for (size_t i = 0; status == VORL__OK && i < to.size(); ++i) {
        ++step;
        if (words[i] != 0) status = VORL_set_notary(&c, words[i]);
        if (status == VORL__OK) status = VORLaddRecipient(&c, to[i].data(), static_cast<int>(to[i].size()), nullptr, 0);
    }
    // Odd ones with a line of 10000 characters, in two pieces.
    const std::string subject = "queued " + number, head = "first line\n" + std::string(n % 2 ? 8000 : 10, 'b'),
                      tail = std::string(n % 2 ? 2000 : 0, 'b') + "\n\n.\nlast line\n";
    const std::vector<std::function<int32_t()>> steps = {
        [&] { return VORL_start_message_header(&c); },
        [&] { return VORLwriteFrom(&c, kSender.data(), static_cast<int>(kSender.size())); },
        [&] { return VORLwriteSubject(&c, subject.data(), static_cast<int>(subject.size())); },
        [&] { return VORL_start_message_body(&c); },
        [&] { return VORLwriteText(&c, head.data(), static_cast<int>(head.size())); },
        [&] { return VORLwriteText(&c, tail.data(), static_cast<int>(tail.size())); },
        [&] { return VORL_enqueue_message(&c); },
    };
    for (size_t i = 0; i < steps.size() && status == VORL__OK; ++i, ++step) status = steps[i]();
    if (status != VORL__OK) {
        char text[256];
        int length = 255;
        VORLgetErrorText(&c, text, &length);
        fprintf(stderr, "api_dequeue_fuzz: message %d, step %d: %s: %.*s\n", n, step, VORLerrorToText(status), length,
                text);
        abort();
    }
}

// Every file below dir, none a temporary; the count and bytes.
void survey(const fs::path &dir, size_t *files, uintmax_t *bytes, bool remove) {
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(dir, e); !e && it != fs::end(it); it.increment(e)) {
        if (!it->is_regular_file(e)) continue;
        check(it->path().extension() != ".tmp", "a temporary was left in the queue");
        ++*files;
        *bytes += it->file_size(e);
        if (remove) fs::remove(it->path(), e);
    }
}

// The channel's queue, emptied when it grew too large, and a filling.
void refill() {
    static int n = 0;
    size_t files = 0;
    uintmax_t bytes = 0;
    survey(root + "/queue/" + kChannel, &files, &bytes, false);
    if (files > kMaxFiles || bytes > kMaxQueueBytes) survey(root + "/queue/" + kChannel, &files, &bytes, true);
    for (int i = 0; i < kMessages; ++i) submit(n++);
}

// The other channels' files (the notices) removed.
void clean_queue() {
    std::error_code e;
    for (const auto &entry : fs::directory_iterator(root + "/queue", e)) {
        size_t files = 0;
        uintmax_t bytes = 0;
        survey(entry.path(), &files, &bytes, entry.path().filename() != kChannel);
    }
}

void empty_logs() {
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(root + "/log", e); !e && it != fs::end(it); it.increment(e))
        if (it->is_regular_file()) truncate(it->path().c_str(), 0);
}

bool start() {
    static const bool ok = [] {
        const std::string wake = vorl::fuzz::wake_sink_service();
        const auto add_table = [](const vorl::test::SiteA &) {
            std::ofstream mappings(root + "/table/mappings", std::ios::app);
            mappings << kAccessTable;
            return static_cast<bool>(mappings);
        };
        setenv("VORL_CHANNEL", kChannel.c_str(), 1);
        if (wake.empty() || !vorl::fuzz::start_interface_site("api_dequeue_fuzz", {{"VORL_JBC_SERVICE", wake}}, 1,
                                                              &root, add_table))
            return false;
        if (VORLmappingLoad("FUZZ_ACCESS", 11, &access_table) != VORL__OK) return false;
        atexit([] {
            if (handle != nullptr) VORL_dequeue_end(&handle);
            VORL_done();
            std::error_code ignored;
            fs::remove_all(root, ignored);
        });
        refill();
        return true;
    }();
    return ok;
}

// ---- the input ----

struct Input {
    FuzzedDataProvider p;
    size_t text_left = kMaxText;
    uint8_t byte() { return p.ConsumeIntegral<uint8_t>(); }
    // Mostly a small number below `small`, else any 32-bit number.
    int32_t pick(int32_t small) {
        const uint8_t b = byte();
        return b < 224 ? b % small : p.ConsumeIntegral<int32_t>();
    }
};

// One string argument: a buffer of exactly its length (or none), with
// the descriptor and camel length that name it.
struct Text {
    std::vector<char> storage;
    char *pointer = nullptr;
    api_descriptor desc{};
    bool no_desc = false;
    int length = 0;
    int32_t n = 0;         // characters the call sees
    bool invalid = false;  // underscore form: no descriptor or no pointer

    const api_descriptor *d() const { return no_desc ? nullptr : &desc; }
    std::string_view view() const { return {pointer, static_cast<size_t>(n)}; }
    void hold(std::string_view s) {
        storage.assign(s.begin(), s.end());
        storage.push_back('\0');  // past the end: not part of the string
        pointer = storage.data();
        n = static_cast<int32_t>(s.size());
        length = n;
        desc = {pointer, static_cast<uint32_t>(n)};
    }
};

// size characters: the input's next bytes (at most 255 of them)
// repeated, within the input's budget of text.
std::string characters(Input &in, size_t size) {
    size = std::min(size, in.text_left);
    in.text_left -= size;
    std::string pattern = in.p.ConsumeBytesAsString(std::min<size_t>(size, 255));
    if (pattern.empty()) pattern = "a";
    std::string out;
    out.reserve(size);
    while (out.size() < size) out.append(pattern, 0, std::min(pattern.size(), size - out.size()));
    return out;
}

void take_text(Input &in, bool camel, Text &t) {
    const uint8_t kind = in.byte();
    size_t size;
    switch (kind & 7) {
        case 3: size = kEdges[in.byte() % std::size(kEdges)]; break;
        case 4: size = in.p.ConsumeIntegral<uint16_t>(); break;
        case 5:  // no text
            if (camel) {
                t.length = in.p.ConsumeIntegral<int>();
            } else {
                t.no_desc = (kind & 8) != 0;
                t.desc.dsc_w_length = in.p.ConsumeIntegral<uint32_t>();
                t.invalid = true;
            }
            return;
        default: size = in.byte(); break;
    }
    t.hold(characters(in, size));
    if ((kind & 7) == 6) {
        if (camel) t.length = -1 - static_cast<int>(in.p.ConsumeIntegral<uint16_t>()), t.n = 0;
        else t.desc.dsc_w_length |= static_cast<uint32_t>(in.p.ConsumeIntegralInRange<uint16_t>(1, 0xffff)) << 16;
    }
}

// The first failing string of a call that reads them in this order.
int32_t fits(std::initializer_list<const Text *> texts, int32_t limit) {
    for (const Text *t : texts)
        if (t->invalid) return VORL__INVSTRDES;
    for (const Text *t : texts)
        if (t->n > limit) return VORL__STRTRUERR;
    return VORL__OK;
}

// An output buffer of exactly its capacity (the camel form's with its NUL).
struct Output {
    std::vector<char> buffer;
    int capacity;
    api_descriptor desc;
    int camel_length;
    os_uword length = 0;
    explicit Output(int c) : buffer(static_cast<size_t>(std::max(c, 0)) + 1, '\x7f'), capacity(std::max(c, 0)) {
        desc = {buffer.data(), static_cast<uint32_t>(capacity)};
        camel_length = c;
    }
    // The length delivered, checked against the buffer.
    int delivered(bool camel, int32_t status) const {
        if (!camel) {
            check(length <= capacity, "an output longer than its descriptor");
            return length;
        }
        if (success(status) || status == VORL__STRTRU) {
            check(camel_length >= 0 && camel_length <= capacity, "a camel output longer than its buffer");
            check(buffer[static_cast<size_t>(camel_length)] == '\0', "a camel output without its NUL");
            return camel_length;
        }
        return 0;
    }
};

// A call with one output string in either form.
using UnderscoreOut = int32_t (*)(api_qu_context **, api_descriptor *, os_uword *);
using CamelOut = int32_t (*)(api_qu_context **, char *, int *);
int32_t output(bool camel, api_qu_context **h, UnderscoreOut u, CamelOut c, Output &o) {
    return listed(camel ? c(h, o.buffer.data(), &o.camel_length) : u(h, &o.desc, &o.length));
}

int capacity_of(Input &in) {
    const uint8_t b = in.byte();
    return b < 192 ? 252 : b < 224 ? b - 192 : b < 240 ? 8191 : b < 248 ? 8192 : -1;
}

// ---- the handle's lists ----

size_t entries(const VORL_return_data *list) {
    size_t n = 0;
    for (const vstringl *a = list != nullptr ? list->adr : nullptr; a != nullptr; a = a->link) {
        check(a->val.length <= kField, "a recorded address over 252 characters");
        ++n;
    }
    return n;
}

void check_newest(const VORL_return_data *list) {
    check(list != nullptr && list->why != nullptr && list->orig_adr != nullptr, "an entry without its chains");
    check(list->why->val.length >= 0 && list->why->val.length <= kField, "a recorded reason over 252 characters");
    check(list->orig_adr->val.length <= kField, "a recorded original address over 252 characters");
}

bool lists_empty(const api_qu_context *h) { return h->return_list == nullptr && h->defer_list == nullptr; }

// What an action does with flags: 0 nowhere, 1 the defer list, 2 the
// return list; -1 not an action.
int destination(int32_t action, int32_t flags) {
    switch (action) {
        case 1: return 1;
        case 2:
        case 5: return (flags & 8) ? 2 : 0;
        case 3:
        case 6:
        case 7: return (flags & 64) && !(flags & 4) ? 0 : 2;
        case 4: return 0;
        default: return -1;
    }
}

// ---- the calls ----

enum Op {
    kGet, kRecipient, kFlags, kRead, kRewind, kDispose, kEnd, kDefer, kDequeue, kReturn, kInfo, kBoundary,
    kHandleEnd, kHandleInit, kAccess, kProgram, kOps
};

struct Read {
    std::string address, original;
};
std::vector<Read> read_recipients;

void get_message(Input &in, bool camel, api_qu_context **h, bool *refilled) {
    const bool open = h != nullptr && *h != nullptr;
    Output file(capacity_of(in)), from(capacity_of(in));
    const bool no_from = in.byte() >= 240;
    int32_t status;
    for (;;) {
        if (camel) {
            status = listed(VORLgetMessage(h, file.buffer.data(), &file.camel_length, no_from ? nullptr : from.buffer.data(),
                                           &from.camel_length));
        } else {
            status = listed(VORL_get_message(h, &file.desc, &file.length, no_from ? nullptr : &from.desc, &from.length));
        }
        if (status != VORL__EOF || !open || *refilled) break;
        // None left: a filling, seen by a new handle.
        *refilled = true;
        listed(VORL_dequeue_end(h));
        refill();
        check(VORL_dequeue_initialize(h) == VORL__OK && *h != nullptr, "no handle after a filling");
    }
    if (without_handle(open, status, "a fetch")) return;
    read_recipients.clear();
    check((*h)->temp == 0 && (*h)->perm == 0 && lists_empty(*h), "a fetch left the last message's outcomes");
    if (success(status) || status == VORL__STRTRU) {
        (void)file.delivered(camel, status);
        if (!no_from) (void)from.delivered(camel, status);
    }
}

void get_recipient(Input &in, bool camel, api_qu_context **h) {
    const bool open = h != nullptr && *h != nullptr;
    Output address(capacity_of(in)), original(capacity_of(in));
    const bool no_original = in.byte() >= 224;
    int32_t status;
    if (camel) {
        status = VORLgetRecipient(h, address.buffer.data(), &address.camel_length,
                                  no_original ? nullptr : original.buffer.data(),
                                  no_original ? nullptr : &original.camel_length);
    } else {
        status = VORL_get_recipient(h, &address.desc, &address.length, no_original ? nullptr : &original.desc,
                                    no_original ? nullptr : &original.length);
    }
    listed(status);
    if (without_handle(open, status, "a recipient")) return;
    if (status != VORL__OK && status != VORL__STRTRU) return;
    Read r;
    r.address.assign(address.buffer.data(), static_cast<size_t>(address.delivered(camel, status)));
    if (!no_original) r.original.assign(original.buffer.data(), static_cast<size_t>(original.delivered(camel, status)));
    if (read_recipients.size() < kRemembered) read_recipients.push_back(r);
}

void recipient_flags(bool camel, api_qu_context **h) {
    const bool open = h != nullptr && *h != nullptr;
    int32_t flags = -1, notary = -1;
    int delivery = -1;
    const int32_t f = listed(camel ? VORLgetRecipientFlags(h, &flags) : VORL_get_recipient_flags(h, &flags));
    const int32_t w = listed(camel ? VORLgetNotary(h, &notary) : VORL_get_notary(h, &notary));
    const int32_t d = listed(VORLgetDeliveryFlags(h, &delivery));
    if (!open) {
        check(f == VORL__BADCONTEXT && w == VORL__BADCONTEXT && d == VORL__BADCONTEXT,
              "flags without a handle are not VORL__BADCONTEXT");
        return;
    }
    if (f == VORL__OK)
        check((flags & ~127) == 0 && (flags & (4 | 64)) != 0, "recipient flags beyond the stored bits, or neither 4 nor 64");
    if (f == VORL__NO) check(flags == 0, "recipient flags before a recipient are not 0");
}

void read_lines(Input &in, bool camel, api_qu_context **h) {
    const bool open = h != nullptr && *h != nullptr, text = in.byte() & 1;
    const int lines = 1 + in.byte() % 16;
    for (int i = 0; i < lines; ++i) {
        Output line(capacity_of(in));
        const int32_t status = text ? output(camel, h, VORL_read_text, VORLreadText, line)
                                    : output(camel, h, VORL_read_line, VORLreadLine, line);
        if (without_handle(open, status, "a read")) return;
        if (!success(status) && status != VORL__STRTRU) return;
        const int n = line.delivered(camel, status);
        const std::string_view got(line.buffer.data(), static_cast<size_t>(n));
        if (text && status == VORL__OK) check(n > 0 && got.back() == '\n', "read_text without its line feed");
        if (!text) check(got.find('\n') == std::string_view::npos, "read_line with a line feed");
    }
}

// A disposition's address: one the handle read, or random text.
void take_address(Input &in, bool camel, bool original, Text &t) {
    const uint8_t b = in.byte();
    if (b < 160 && !read_recipients.empty()) {
        const Read &r = read_recipients[b % read_recipients.size()];
        t.hold(original ? r.original : r.address);
    } else {
        take_text(in, camel, t);
    }
}

// One disposition's arguments.
struct Outcome {
    bool with_status = false;
    int32_t flags = 4, action = 2;
    int32_t s[3] = {0, 0, 0};
    Text adr, orig, why;
};

int32_t take_flags(Input &in) {
    static const int32_t common[] = {4, 8, 12, 64, 68, 72, 0, 127};
    const uint8_t b = in.byte();
    return b < 192 ? common[b % 8] : in.p.ConsumeIntegral<int32_t>();
}

void take_status(Input &in, Outcome &o) {
    o.with_status = in.byte() & 1;
    if (o.with_status)
        for (int32_t &v : o.s) v = in.byte() < 192 ? in.byte() % 10 : in.p.ConsumeIntegral<int32_t>();
}

// Records the outcome and checks the answer and the lists.
void record(bool camel, api_qu_context **h, const Outcome &o) {
    const bool open = h != nullptr && *h != nullptr;
    const size_t returns = open ? entries((*h)->return_list) : 0, defers = open ? entries((*h)->defer_list) : 0;
    const Text &adr = o.adr, &orig = o.orig, &why = o.why;
    int32_t status;
    if (camel) {
        status = o.with_status ? VORLrecipientDisposition2(h, o.flags, o.action, adr.pointer, adr.length, orig.pointer,
                                                           orig.length, why.pointer, why.length, o.s[0], o.s[1], o.s[2])
                               : VORLrecipientDisposition(h, o.flags, o.action, adr.pointer, adr.length, orig.pointer,
                                                          orig.length, why.pointer, why.length);
    } else {
        status = o.with_status
                     ? VORL_recipient_disposition2(h, o.flags, o.action, adr.d(), orig.d(), why.d(), o.s[0], o.s[1], o.s[2])
                     : VORL_recipient_disposition(h, o.flags, o.action, adr.d(), orig.d(), why.d());
    }
    listed(status);
    if (without_handle(open, status, "a disposition")) return;
    check(o.action == 1 ? (*h)->temp == 1 : (*h)->perm == 1, "a disposition did not set temp or perm");
    const int to = destination(o.action, o.flags);
    int32_t expected = VORL__OK;
    if (to < 0) expected = VORL__BAD;
    else if (to > 0) expected = fits({&orig, &adr, &why}, 0x7fffffff) != VORL__OK ? VORL__INVSTRDES
                                : fits({&orig, &adr}, kField) != VORL__OK       ? VORL__STRTRUERR
                                : why.n > kField                                ? VORL__STRTRU
                                                                                : VORL__OK;
    check(status == expected, "a disposition's answer is not the one its action and strings call for");
    const bool added = to > 0 && (status == VORL__OK || status == VORL__STRTRU);
    check(entries((*h)->defer_list) == defers + (added && to == 1), "the defer list did not grow by the entry");
    check(entries((*h)->return_list) == returns + (added && to == 2), "the return list did not grow by the entry");
    if (added) check_newest(to == 1 ? (*h)->defer_list : (*h)->return_list);
}

// Any disposition: any action and flags, any strings.
void dispose(Input &in, bool camel, api_qu_context **h) {
    Outcome o;
    take_status(in, o);
    o.flags = take_flags(in);
    o.action = in.pick(10);
    take_address(in, camel, false, o.adr);
    take_address(in, camel, true, o.orig);
    take_text(in, camel, o.why);
    record(camel, h, o);
}

// VORL_dequeue_message_end (defer 0 or 1, or any number) or, to
// requeue, VORL_defer_message (the increments 0 to 3, a few beyond), with
// a reason.
void end_message(Input &in, bool camel, api_qu_context **h, bool requeue) {
    const bool open = h != nullptr && *h != nullptr;
    static const int32_t increments[] = {0, 1, 2, 3, 0, 1, 2, 3, -1, 4, 85, -85};
    const int32_t number = requeue ? increments[in.byte() % std::size(increments)] : in.pick(2);
    Text reason;
    take_text(in, camel, reason);
    int32_t status;
    if (requeue) {
        status = camel ? VORLdeferMessage(h, number, reason.pointer, reason.length)
                       : VORL_defer_message(h, number, reason.d());
    } else {
        status = camel ? VORLdequeueMessageEnd(h, number, reason.pointer, reason.length)
                       : VORL_dequeue_message_end(h, number, reason.d());
    }
    listed(status);
    read_recipients.clear();
    if (without_handle(open, status, requeue ? "a requeue" : "an end")) return;
    // A requeue drops the lists whatever came of it; an end that failed
    // (a split that could not be queued) keeps them.
    if (requeue || success(status)) check(lists_empty(*h), "an end or requeue left outcomes on the handle");
}

void finish(bool camel, bool return_only, api_qu_context **h) {
    const bool open = h != nullptr && *h != nullptr;
    const bool queue = open && (*h)->vorl_dq_context != nullptr;
    const int32_t status = listed(return_only ? (camel ? VORLreturn(h) : VORL_return(h))
                                              : (camel ? VORLdequeueMessage(h) : VORL_dequeue_message(h)));
    if (!return_only) read_recipients.clear();
    if (without_handle(queue, status, "a finish or return")) return;
    check((*h)->return_list == nullptr, "a finish or return left the return list");
    if (!return_only) check((*h)->defer_list == nullptr, "a finish left the defer list");
}

void info(Input &in, bool camel, api_qu_context **h) {
    const bool open = h != nullptr && *h != nullptr;
    Output id(capacity_of(in));
    const bool envelope = in.byte() & 1;
    const int32_t status = envelope ? output(camel, h, VORL_get_envelope_id, VORLgetEnvelopeId, id)
                                    : output(camel, h, VORL_get_message_id, VORLgetMessageId, id);
    if (!without_handle(open, status, "an identifier") && (success(status) || status == VORL__STRTRU))
        (void)id.delivered(camel, status);
    int length = -1;
    const char *text = VORLgetMessageHandle(h, (in.byte() & 1) ? &length : nullptr);
    if (!open) check(text == nullptr, "a message text without a handle");
    if (text != nullptr && length > 0) {  // every byte of it can be read
        static volatile unsigned sum;
        for (int i = 0; i < length; ++i) sum = sum + static_cast<unsigned char>(text[i]);
    }
}

void boundary(Input &in) {
    const int length = in.byte() % 64;
    std::vector<char> buffer(static_cast<size_t>(length) + 1, 's');
    const int32_t status = listed(VORLcreateBoundary(buffer.data(), length));
    check(status == (length < 36 ? VORL__STRTRU : VORL__OK), "a boundary's answer is not its length's");
    const std::string_view got(buffer.data(), std::min(length, 36));
    const std::string_view head = "Boundary_(ID_";
    check(got.substr(0, std::min(got.size(), head.size())) == head.substr(0, std::min(got.size(), head.size())),
          "a boundary does not begin with its marker");
    check(length < 36 || (got.back() == ')' && buffer[36] == '\0'), "a whole boundary is not 36 characters");
}

void end_handle(bool camel, api_qu_context **h) {
    const bool open = h != nullptr && *h != nullptr;
    const int32_t status = listed(camel ? VORLdequeueEnd(h) : VORL_dequeue_end(h));
    read_recipients.clear();
    (void)without_handle(open, status, "a handle's end");
    if (h != nullptr) check(*h == nullptr, "a handle's end left the caller's pointer");
}

// A channel program's round: the next message, all its recipients, an
// outcome for each as its flags ask (mostly deferred, delivered or
// failed) and one of the ends.
void program(Input &in, bool camel, api_qu_context **h, bool *refilled) {
    if (h == nullptr || *h == nullptr) return;
    get_message(in, camel, h, refilled);
    for (size_t i = 0; i < kRemembered; ++i) {
        const size_t before = read_recipients.size();
        get_recipient(in, camel, h);
        if (read_recipients.size() == before) break;
    }
    static const int32_t actions[] = {1, 2, 3, 1, 2, 1, 5, 6, 7, 4};
    for (const Read &r : std::vector<Read>(read_recipients)) {
        Outcome o;
        take_status(in, o);
        if (VORLgetRecipientFlags(h, &o.flags) != VORL__OK) o.flags = take_flags(in);
        o.action = actions[in.byte() % std::size(actions)];
        o.adr.hold(r.address);
        o.orig.hold(r.original);
        take_text(in, camel, o.why);
        record(camel, h, o);
    }
    switch (in.byte() % 4) {
        case 0: end_message(in, camel, h, false); break;
        case 1: end_message(in, camel, h, true); break;
        case 2: finish(camel, false, h); break;
        default: {
            const int32_t status = listed(camel ? VORLdequeueMessageEnd(h, 0, nullptr, 0)
                                                : VORL_dequeue_message_end(h, 0, nullptr));
            if (success(status)) check(lists_empty(*h), "an end left outcomes on the handle");
            read_recipients.clear();
        }
    }
}

// ---- the access mapping ----

// Element k of the answer, "|" and element k + 1 when there is one.
std::string elements_from(const std::string &answer, size_t k) {
    std::vector<std::string> e;
    for (size_t at = 0;;) {
        const size_t bar = answer.find('|', at);
        e.push_back(answer.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    if (k >= e.size()) return "";
    return k + 1 < e.size() ? e[k] + "|" + e[k + 1] : e[k];
}

bool flag(const unsigned char *flags, unsigned char c) { return (flags[c / 8] >> (c % 8)) & 1; }

void access(Input &in) {
    const uint8_t which = in.byte();
    const int32_t mapping = which < 200 ? access_table : in.p.ConsumeIntegral<int32_t>();
    Text probe;
    take_text(in, true, probe);
    Output result(capacity_of(in));
    const int options = in.pick(2);
    std::vector<unsigned char> flags(32, 0xee);
    int match = -1;
    const int32_t status = listed(VORLaccessMappingApply(mapping, probe.pointer, probe.length, result.buffer.data(),
                                                         &result.camel_length, flags.data(), &match, options));
    if (probe.n > kField) {
        check(status == VORL__STRTRUERR, "a probe over 252 characters is not VORL__STRTRUERR");
        return;
    }
    check(success(status) || status == VORL__STRTRU, "an access probe failed");
    check(match == 0 || match == 1, "an access match is neither 0 nor 1");
    check(flag(flags.data(), 0) == (match == 1), "flag 0 does not tell the match");
    const std::string got(result.buffer.data(), static_cast<size_t>(result.delivered(true, status)));
    if (match == 0) check(got.empty() && status == VORL__OK, "an answer without a match");
    check(std::count(got.begin(), got.end(), '|') <= 1, "an access answer of more than two elements");
    // The plain mapping's answer, for probes whose entries do not test "A".
    const std::string lower = [&] {
        std::string s(probe.view());
        for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return s;
    }();
    if (mapping != access_table || lower.find_first_of("ab") != std::string::npos) return;
    char plain[253];
    int plain_length = 252, plain_match = -1;
    unsigned char plain_flags[32];
    check(listed(VORLmappingApply(mapping, probe.pointer, probe.length, plain, &plain_length, plain_flags,
                                  &plain_match)) == VORL__OK,
          "the plain mapping of a probe failed");
    check(plain_match == match, "the access and plain mappings disagree on the match");
    flags['A' / 8] &= static_cast<unsigned char>(~(1u << ('A' % 8)));
    check(memcmp(flags.data(), plain_flags, 32) == 0, "the access and plain mappings set other flags");
    if (match == 0 || plain_length == 0) return;
    const bool refusal = flag(plain_flags, 'n') || flag(plain_flags, 'N') || flag(plain_flags, 'f') ||
                         flag(plain_flags, 'F');
    const bool operator_first = (options & 1) && (flag(plain_flags, '<') || (flag(plain_flags, '>') && refusal));
    std::string expected = elements_from(std::string(plain, static_cast<size_t>(plain_length)), operator_first ? 1 : 0);
    const size_t room = static_cast<size_t>(result.capacity);
    check(status == (expected.size() > room ? VORL__STRTRU : VORL__OK), "an access answer's code is not its length's");
    if (expected.size() > room) expected.resize(room);
    check(got == expected, "the access answer is not the elements the flags and options pick");
}

void call(Input &in, uint8_t op, bool *refilled) {
    api_qu_context **h = (op & 128) ? nullptr : &handle;
    const bool camel = op & 64;
    switch (static_cast<Op>((op & 63) % kOps)) {
        case kGet: get_message(in, camel, h, refilled); break;
        case kRecipient: get_recipient(in, camel, h); break;
        case kFlags: recipient_flags(camel, h); break;
        case kRead: read_lines(in, camel, h); break;
        case kRewind: {
            const bool open = h != nullptr && *h != nullptr;
            const int32_t status = listed(camel ? VORLrewindMessage(h) : VORL_rewind_message(h));
            (void)without_handle(open, status, "a rewind");
            break;
        }
        case kDispose: dispose(in, camel, h); break;
        case kEnd: end_message(in, camel, h, false); break;
        case kDefer: end_message(in, camel, h, true); break;
        case kDequeue: finish(camel, false, h); break;
        case kReturn: finish(camel, true, h); break;
        case kInfo: info(in, camel, h); break;
        case kBoundary: boundary(in); break;
        case kHandleEnd: end_handle(camel, h); break;
        case kHandleInit:
            if (handle == nullptr)
                check(listed(camel ? VORLdequeueInitialize(&handle) : VORL_dequeue_initialize(&handle)) == VORL__OK &&
                          handle != nullptr,
                      "no handle");
            break;
        case kAccess: access(in); break;
        case kProgram: program(in, camel, h, refilled); break;
        case kOps: break;
    }
}

}  // namespace

// The site is laid out and the library started before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    check(start(), "the site could not be started");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static unsigned runs = 0;
    if (++runs % 256 == 0) empty_logs();
    Input in{FuzzedDataProvider(data, size)};
    check(VORL_dequeue_initialize(&handle) == VORL__OK && handle != nullptr, "no handle");
    bool refilled = false;
    for (int k = 0; k < kMaxCalls && in.p.remaining_bytes() > 0; ++k) call(in, in.byte(), &refilled);
    if (handle != nullptr) end_handle(false, &handle);
    read_recipients.clear();
    clean_queue();
    return 0;
}
