// api_header_fuzz.cc - random header handles through the interface's
// header calls, written into submissions and handed to a routine, and
// random returns of a queued message with random headers, Errors-to
// texts, settings and item lists.
//
// site-a (fuzz_site_engine.h) is laid out once without its system filter
// and started through VORL_initialize(1) as channel l's program
// (VORL_CHANNEL); wake-ups go to a socket nobody reads.
//
// Input (FuzzedDataProvider): first a byte choosing the half.
//  Handles: up to 64 calls, each an opcode and its arguments: add (either
//    form; a code anywhere in 0 to 504, just outside, negative or large; a
//    text of random length (some past 8191 and 16382) with CR, LF and NUL
//    in it), delete, dispose, output (the routine stops after a random
//    number of lines), write (a submission to root on l, the handle as its
//    header, then abandoned or queued).
//  Returns: a message to root on l with random header lines (the Errors-to
//    line among them most of the time), fetched on a handle; the return
//    channel's sendpost (0 to 4), sendhead, returnenvelope, master_debug
//    and the configuration's use_errors_to at random; then
//    VORLreturnMessage with a random channel name (up to 40 characters)
//    and from (up to 260) and an item list of up to 8 records (random
//    lengths, a null address, bytes of any value).
//
// Properties: every code is listed in status_codes.def; an add answers
// VORL__HEANOTKNW exactly for a code outside 0 to 504 and then changes
// nothing, else stores label, blank and value (the catch-alls the value
// alone) with CR, LF and NUL as blanks and the length right; a delete
// empties only its list; output lines hold no CR or LF and the routine is
// called no more after asking to stop (VORL__NO); a write into an open
// submission answers success.  A return answers VORL__STRTRUERR for a
// from over 252 or a channel over 32 characters and sends nothing then.
// No crash, no leak, no temporary left in the queue; the queue is
// emptied after each input.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/header_handle_internal.h"
#include "fuzz_site_engine.h"
#include "vorl/api/dequeue.h"
#include "vorl/api/enqueue.h"
#include "vorl/api/header.h"
#include "vorl/api/return.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/header/model.h"
#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMaxCalls = 64;
constexpr char kUser[] = "root@site-a.example";
constexpr char kSender[] = "fuzz@site-a.example";
constexpr size_t kEdges[] = {0, 1, 252, 253, 8191, 8192, 8193, 16382, 16383, 20000};

std::string root;
mm_channel *l_channel = nullptr;

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "api_header_fuzz: %s\n", what);
    abort();
}

int32_t listed(int32_t code) { return vorl::fuzz::listed_status("api_header_fuzz", code); }

bool start() {
    static const bool ok = [] {
        setenv("VORL_CHANNEL", "l", 1);
        const std::string wake = vorl::fuzz::wake_sink_service();
        if (wake.empty() ||
            !vorl::fuzz::start_interface_site("api_header_fuzz", {{"VORL_JBC_SERVICE", wake}}, 1, &root))
            return false;
        initstrings(&mm_master_table->return_address, "postmaster@site-a.example");
        l_channel = mm_lookup_channel("l");
        return l_channel != nullptr;
    }();
    return ok;
}

void empty_queue() {
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(root + "/queue", e); !e && it != fs::end(it); it.increment(e)) {
        if (!it->is_regular_file(e)) continue;
        check(it->path().extension() != ".tmp", "a temporary was left in the queue");
        fs::remove(it->path(), e);
    }
}

size_t count_files(const std::string &dir) {
    size_t n = 0;
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(dir, e); !e && it != fs::end(it); it.increment(e))
        if (it->is_regular_file(e)) ++n;
    return n;
}

// A text of random length with the line breaks and NUL bytes mixed in.
std::string text(FuzzedDataProvider &in) {
    const size_t n = in.ConsumeBool() ? kEdges[in.ConsumeIntegralInRange<size_t>(0, std::size(kEdges) - 1)]
                                      : in.ConsumeIntegralInRange<size_t>(0, 300);
    std::string s = in.ConsumeBytesAsString(std::min<size_t>(n, 512));
    const std::string fill = s.empty() ? std::string("word ") : s;
    while (s.size() < n) s += fill;
    s.resize(n);
    static const char kBreaks[] = {'\r', '\n', '\0', ' ', ':'};
    for (int i = in.ConsumeIntegralInRange(0, 4); i > 0 && !s.empty(); --i)
        s[in.ConsumeIntegralInRange<size_t>(0, s.size() - 1)] = kBreaks[in.ConsumeIntegralInRange(0, 4)];
    return s;
}

int32_t code(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: return 505;
        case 1: return -1;
        case 2: return in.ConsumeIntegral<int32_t>();
        case 3: return std::array{183, 223, 343}[in.ConsumeIntegralInRange(0, 2)];
        default: return in.ConsumeIntegralInRange(0, 504);
    }
}

size_t count_lines(api_header_handle h, int c) {
    size_t n = 0;
    if (h != nullptr)
        for (const api_header_line *l = h[c]; l != nullptr; l = l->next) ++n;
    return n;
}

void add(FuzzedDataProvider &in, api_header_handle *h) {
    const int32_t c = code(in);
    std::string value = text(in);
    const bool known = static_cast<uint32_t>(c) < VORL_HEADER_TYPES;
    const size_t before = known ? count_lines(*h, c) : 0;
    const api_header_handle was = *h;
    int32_t status;
    if (in.ConsumeBool()) {
        status = VORLaddHeaderLine(h, c, value.data(), static_cast<int>(value.size()));
    } else {
        value.resize(std::min<size_t>(value.size(), 65535));
        api_descriptor d{value.data(), static_cast<uint32_t>(value.size())};
        status = VORL_add_header_line(h, c, &d);
    }
    listed(status);
    if (!known) {
        check(status == VORL__HEANOTKNW && *h == was, "an unknown code changed the handle");
        return;
    }
    check(status == VORL__OK, "adding a line failed");
    check(count_lines(*h, c) == before + 1, "the line was not added once");
    const api_header_line *last = (*h)[c];
    while (last->next != nullptr) last = last->next;
    check(static_cast<size_t>(last->length) == strlen(last->line), "length and text differ");
    for (char &ch : value)
        if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
    const headervstring &label = he_text_labels[vorl::api_to_he_line_type[c]];
    const bool catch_all = c == 183 || c == 223 || c == 343;
    const std::string want =
        catch_all ? value : std::string(label.body, static_cast<size_t>(label.length)) + " " + value;
    check(std::string(last->line, static_cast<size_t>(last->length)) == want, "a line is not its label and value");
}

int g_stop_after = 0, g_calls = 0;
bool g_stopped = false;
int routine(const char *t, int n) {
    check(!g_stopped, "the routine was called after it asked to stop");
    check(n >= 0 && memchr(t, '\n', static_cast<size_t>(n)) == nullptr && memchr(t, '\r', static_cast<size_t>(n)) == nullptr,
          "an output line holds a line break");
    if (++g_calls >= g_stop_after) {
        g_stopped = true;
        return 0;
    }
    return 1;
}

void output(FuzzedDataProvider &in, api_header_handle h) {
    g_stop_after = in.ConsumeIntegralInRange(1, 2000);
    g_calls = 0;
    g_stopped = false;
    const int32_t status = listed(VORLoutputHeader(h, routine));
    check(status == (g_stopped ? VORL__NO : VORL__OK), "the output's code does not tell a stop");
}

void write(FuzzedDataProvider &in, api_header_handle h) {
    mm_context *c = nullptr;
    int32_t s = VORLstartMessageEnvelope(&c, "", 0, kSender, sizeof kSender - 1);
    if (s == VORL__OK) s = VORLaddRecipient(&c, kUser, sizeof kUser - 1, nullptr, 0);
    if (s == VORL__OK) s = VORL_start_message_header(&c);
    check(s == VORL__OK, "a submission did not start");
    check(VORL_STATUS_IS_SUCCESS(listed(VORL_write_header(&c, h))), "writing a handle failed");
    if (in.ConsumeBool() && VORL_start_message_body(&c) == VORL__OK) {
        listed(VORL_enqueue_message(&c));
    }
    if (c != nullptr) VORL_abort_message(&c);
}

void handles(FuzzedDataProvider &in) {
    api_header_handle h = nullptr;
    for (int call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
            case 0: {
                const int32_t c = code(in);
                const bool known = static_cast<uint32_t>(c) < VORL_HEADER_TYPES;
                std::vector<size_t> before(VORL_HEADER_TYPES);
                for (int k = 0; k < VORL_HEADER_TYPES; ++k) before[k] = count_lines(h, k);
                const int32_t status = listed(VORLdeleteHeaderLine(h, c, nullptr));
                check(status == (known ? VORL__OK : VORL__HEANOTKNW), "a delete's code");
                for (int k = 0; k < VORL_HEADER_TYPES; ++k)
                    check(count_lines(h, k) == (known && k == c ? 0 : before[k]), "a delete touched another list");
                break;
            }
            case 1: check(VORLdisposeHeader(&h) == VORL__OK && h == nullptr, "dispose"); break;
            case 2: output(in, h); break;
            case 3: write(in, h); break;
            default: add(in, &h); break;
        }
    }
    VORL_dispose_header(&h);
}

void returns(FuzzedDataProvider &in) {
    mm_context *c = nullptr;
    int32_t s = VORLstartMessageEnvelope(&c, "", 0, kSender, sizeof kSender - 1);
    if (s == VORL__OK) s = VORLaddRecipient(&c, kUser, sizeof kUser - 1, nullptr, 0);
    if (s == VORL__OK) s = VORL_start_message_header(&c);
    for (int i = in.ConsumeIntegralInRange(0, 6); s == VORL__OK && i > 0; --i) {
        const std::string line = in.ConsumeRandomLengthString(300);
        s = VORLwriteLine(&c, line.data(), static_cast<int>(line.size()));
    }
    if (s == VORL__OK && in.ConsumeIntegralInRange(0, 3) != 0) {
        const std::string line = "Errors-to: " + in.ConsumeRandomLengthString(300);
        s = VORLwriteLine(&c, line.data(), static_cast<int>(line.size()));
    }
    if (s == VORL__OK) s = VORL_start_message_body(&c);
    if (s == VORL__OK) s = VORLwriteLine(&c, "body", 4);
    if (s == VORL__OK) s = VORL_enqueue_message(&c);
    if (c != nullptr) VORL_abort_message(&c);
    if (s != VORL__OK) return;

    api_qu_context *h = nullptr;
    char file[253], from_buffer[253];
    int file_length = 252, from_length = 252;
    if (VORL_dequeue_initialize(&h) == VORL__OK &&
        VORLgetMessage(&h, file, &file_length, from_buffer, &from_length) == VORL__OK) {
        l_channel->sendpost = in.ConsumeIntegralInRange(0, 4);
        l_channel->sendhead = in.ConsumeBool() ? TRUE : FALSE;
        l_channel->returnenvelope = in.ConsumeIntegralInRange(0, 3);
        l_channel->master_debug = in.ConsumeBool() ? TRUE : FALSE;
        mm_master_table->use_errors_to = in.ConsumeBool() ? TRUE : FALSE;
        const std::string channel = in.ConsumeBool() ? "" : in.ConsumeRandomLengthString(40);
        const std::string from = in.ConsumeBool() ? std::string(kSender) : in.ConsumeRandomLengthString(260);
        std::vector<std::string> addresses;
        std::vector<api_item_list> items;
        for (int i = in.ConsumeIntegralInRange(0, 8); i > 0; --i) addresses.push_back(in.ConsumeRandomLengthString(300));
        for (std::string &a : addresses) {
            const int length = in.ConsumeBool() ? static_cast<int>(a.size()) : in.ConsumeIntegralInRange(-2, 300);
            items.push_back({in.ConsumeIntegral<int32_t>(), in.ConsumeIntegralInRange(0, 9) == 0 ? nullptr : a.data(),
                             0, std::min(length, static_cast<int>(a.size()))});
        }
        items.push_back({0, nullptr, 0, 0});
        const size_t before = count_files(root + "/queue");
        const int32_t status = listed(VORLreturnMessage(&h, channel.data(), static_cast<int>(channel.size()),
                                                        from.data(), static_cast<int>(from.size()), items.data()));
        if (from.size() > 252 || channel.size() > 32) {
            check(status == VORL__STRTRUERR, "a string too long was not refused");
            check(count_files(root + "/queue") == before, "a refused return sent something");
        }
    }
    if (h != nullptr) VORL_dequeue_end(&h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || !start()) return 0;
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) handles(in);
    else returns(in);
    empty_queue();
    return 0;
}
