// return_bad_messages_fuzz.cc - returns of a message with random bad
// addresses on site-a: statuses, kinds, reasons, format names and the
// detail text from the input, the message read through a rewind and a
// line reader of the target's own.
//
// site-a (tests/support/site_a.h) is laid out once and the library
// started on it; the return comes from tcp_local.  A format file named by
// VORL_SITE_ADDRESS_FORMAT exists; other names have no variable.
//
// Input: a control byte (1 wipe the lists, 2 no reason list, 4 master
// debugging on the return channel, 8 the rewind fails, 16 the format names
// are taken from the input, else "TCP_LOCAL,SITE"), then records until the
// input ends, each: a length byte n and n bytes of address (an empty one
// is allowed), four bytes of status number (little-endian, signed), a
// kind byte (its low bit: no kind node; the kind is the byte less its low
// bit, halved, so any value, in or out of the table), a length byte and
// that many bytes of reason.  With bit 16 the first record's reason is the
// format names and its address the detail text.
//
// Properties: nothing crashes or leaks; no temporary is left in the queue;
// the result is 138 exactly when no address was given; with wipe the four
// heads are null afterwards; without, the lists are as given.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "enqueue/returns_internal.h"
#include "fuzz_site_engine.h"
#include "vorl/address/channel.h"
#include "vorl/config/channel.h"
#include "vorl/enqueue/returns.h"
#include "vorl/util/strings.h"

namespace {

namespace fs = std::filesystem;

constexpr char kMessage[] =
    "From: sender@site-a.example\nTo: bob@remote.example\nSubject: returned\n\nfirst line\nsecond line\n";

std::string root;
mm_context *context = nullptr;
mm_channel *tcp_local = nullptr;

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "return_bad_messages_fuzz: %s\n", what);
    abort();
}

bool start() {
    static const bool ok = [] {
        if (!vorl::fuzz::start_site_engine("return_bad_messages_fuzz", {}, true, &root)) return false;
        os_environment.queue_cache_mode = 1;
        tcp_local = mm_lookup_channel("tcp_local");
        if (tcp_local == nullptr || !vorl::fuzz::open_site_context(&context, &root)) return false;
        const std::string format = root + "/table/site.fmt";
        std::ofstream(format) << "Site format line\n\n";
        setenv("VORL_SITE_ADDRESS_FORMAT", format.c_str(), 1);
        return true;
    }();
    return ok;
}

// The message the return reads: its lines, a rewind and a line reader.
struct message_reader {
    std::vector<std::string> lines;
    size_t next = 0;
    bool refuse_rewind = false;
};

rp_replyval rewind_message(void *c) {
    auto *r = static_cast<message_reader *>(c);
    r->next = 0;
    return r->refuse_rewind ? RP_FOPN : RP_OK;
}

rp_replyval read_message_line(void *c, bigvstring *line, da_flags *flags) {
    auto *r = static_cast<message_reader *>(c);
    if (flags != nullptr) *flags = 0;
    if (r->next >= r->lines.size()) return RP_EOF;
    biginitstring(line, r->lines[r->next].data(), static_cast<int32_t>(r->lines[r->next].size()));
    ++r->next;
    return RP_OK;
}

// The input's bytes, taken in order; past the end every take is empty.
struct input {
    const uint8_t *data;
    size_t size, at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string text() {
        const size_t n = byte();
        const size_t k = std::min(n, size - at);
        std::string s(reinterpret_cast<const char *>(data + at), k);
        at += k;
        return s;
    }
    int32_t number() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
        return static_cast<int32_t>(v);
    }
};

void set_text(vstring *v, const std::string &text) {
    initstring(v, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
}

void append(vstringl **head, vstringl **tail, const std::string &text, intptr_t index) {
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    check(node != nullptr, "no memory");
    memset(node, 0, sizeof *node);
    set_text(&node->val, text);
    node->index = reinterpret_cast<void *>(index);
    if (*tail != nullptr) (*tail)->link = node;
    else *head = node;
    *tail = node;
}

int32_t count(const vstringl *l) {
    int32_t n = 0;
    for (; l != nullptr; l = l->link) ++n;
    return n;
}

void check_queue_clean() {
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(root + "/queue", e); !e && it != fs::end(it); it.increment(e)) {
        if (!it->is_regular_file()) continue;
        check(it->path().extension() != ".tmp", "a temporary was left in the queue");
        fs::remove(it->path());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || !start()) return 0;
    input in{data, size};
    const uint8_t control = in.byte();
    const bool wipe = (control & 1) != 0, no_reasons = (control & 2) != 0;
    tcp_local->master_debug = (control & 4) != 0 ? TRUE : FALSE;

    vstring names{}, detail{};
    initstrings(&names, "TCP_LOCAL,SITE");
    vstringl *orig = nullptr, *orig_tail = nullptr, *bad = nullptr, *bad_tail = nullptr, *why = nullptr,
             *why_tail = nullptr;
    mm_action_list *kinds = nullptr, **kind_tail = &kinds;
    int32_t addresses = 0, kind_nodes = 0;
    for (bool first = true; in.more() && addresses < 64; first = false) {
        const std::string address = in.text();
        const int32_t status = in.number();
        const uint8_t kind = in.byte();
        const std::string reason = in.text();
        if (first && (control & 16) != 0) {
            set_text(&detail, address);
            set_text(&names, reason);
        }
        append(&orig, &orig_tail, "rfc822;" + address, 0);
        append(&bad, &bad_tail, address, status);
        if (!no_reasons) append(&why, &why_tail, reason, 0);
        ++addresses;
        if ((kind & 1) == 0 && kind_nodes == addresses - 1) {
            *kind_tail = static_cast<mm_action_list *>(calloc(1, sizeof(mm_action_list)));
            check(*kind_tail != nullptr, "no memory");
            // Stored as a C caller stores a number, in the table or not.
            const std::underlying_type_t<mm_action_types> raw = static_cast<int8_t>(kind) / 2;
            memcpy(&(*kind_tail)->action, &raw, sizeof raw);
            kind_tail = &(*kind_tail)->link;
            ++kind_nodes;
        }
    }

    message_reader reader;
    reader.refuse_rewind = (control & 8) != 0;
    for (size_t at = 0, lf; (lf = std::string_view(kMessage).find('\n', at)) != std::string_view::npos; at = lf + 1)
        reader.lines.emplace_back(kMessage + at, lf - at + 1);
    vstring from{}, envid{};
    initstrings(&from, "sender@site-a.example");
    const rp_replyval result =
        mm_return_bad_messages_reply(tcp_local, &from, &envid, &orig, &bad, no_reasons ? nullptr : &why, &kinds,
                                     wipe ? TRUE : FALSE, &names, &detail, &reader, rewind_message, read_message_line);
    check((result == RP_NOOP) == (addresses == 0), "138 answers exactly an empty list");
    if (wipe) {
        check(orig == nullptr && bad == nullptr && why == nullptr && kinds == nullptr, "wiped lists are not null");
    } else {
        check(count(orig) == addresses && count(bad) == addresses, "the lists changed without wipe");
        dispose_vstringl_list(&orig);
        dispose_vstringl_list(&bad);
        dispose_vstringl_list(&why);
        vorl::enqueue::dispose_action_list(&kinds);
    }
    check_queue_clean();
    return 0;
}
