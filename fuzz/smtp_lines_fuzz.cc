// smtp_lines_fuzz.cc - the SMTP line layer on random input.
//
// The first bytes pick the session: packet or record mode, the line-end
// switches, the capacity offered to the read callback, the continuation
// settings and the size of outgoing packets.  The rest is cut into
// packets or records (their lengths taken from the input too) that a
// scripted read callback hands out, now and then with an empty packet or
// a failure in between; replies, commands and message data are read from
// them in an order the input chooses, and some of what was read is written
// back.  Nothing may overrun: the callback is never offered more than the
// buffer holds, no line passes its bound, no written packet passes the
// packet size and no record the continuation length.  Every read ends
// within one callback call per packet left (plus the one that finds the
// script spent), and the whole run within a number of reads bounded by
// the input.  Now and then a random option list is applied to the
// session first, as a channel's option file would be.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "fuzz_pieces.h"
#include "vorl/enqueue/context.h"
#include "vorl/smtp/context.h"
#include "vorl/smtp/lines.h"
#include "vorl/util/options.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::check;

struct Script {
    std::deque<std::pair<rp_replyval, std::string>> packets;
    int calls = 0;
    int32_t packet_size = 0;  // of written packets; 0 or less: record mode
    int32_t cont = 0;         // continuation length of written records
};

rp_replyval fuzz_read(void *handle, char *buffer, int32_t *length, int32_t, read_type) {
    auto *s = static_cast<Script *>(handle);
    ++s->calls;
    check(*length >= 1 && *length <= HUGEVSTRING_CAPACITY);
    if (s->packets.empty()) return RP_EOF;
    auto [status, bytes] = s->packets.front();
    s->packets.pop_front();
    const size_t n = std::min(bytes.size(), static_cast<size_t>(*length));
    memcpy(buffer, bytes.data(), n);
    *length = static_cast<int32_t>(n);
    return status;
}

rp_replyval fuzz_write(void *handle, const char *, int32_t length, boolean, int32_t) {
    auto *s = static_cast<Script *>(handle);
    check(length >= 0 && length <= HUGEVSTRING_CAPACITY);
    if (s->packet_size > 0) check(length <= s->packet_size);
    if (s->packet_size <= 0 && s->cont > 1) check(length <= std::max<int32_t>(s->cont, 8192));
    return RP_OK;
}

mm_context *submission() {
    static mm_context *mm = nullptr;
    if (mm == nullptr) mmc_sbinit(&mm);
    return mm;
}

// Option text of the input as the lines of a channel's option file.
struct OptionText {
    std::string text;
    size_t at = 0;
};

rp_replyval option_line(void *source, bigvstring *line) {
    auto *o = static_cast<OptionText *>(source);
    if (o->at >= o->text.size()) return RP_EOF;
    size_t end = o->text.find('\n', o->at);
    if (end == std::string::npos) end = o->text.size();
    biginitstring(line, o->text.data() + o->at, static_cast<int32_t>(std::min<size_t>(end - o->at, 8192)));
    o->at = end + 1;
    return RP_OK;
}

// A random option list applied to the session: whatever it holds, the
// settings stay within what the line layer can work with.
void apply_options(smtp_context *c, vorl::fuzz::ByteReader &in) {
    OptionText source;
    const size_t n = std::min<size_t>(in.word() % 2048, in.n);
    source.text.assign(reinterpret_cast<const char *>(in.p), n);
    in.p += n;
    in.n -= n;
    c->smtp_max_mx_records = c->smtp_max_a_records = SMTP_UNLIMITED;
    const bool within = c->smtp_max_local_packet_size <= c->smtp_packet_size_limit;
    option *list = nullptr;
    (void)read_options_func(&source, option_line, &list, 0);
    smtpc_process_options(&c, &list, "tcp_local");
    dispose_options(&list);
    check(c->smtp_packet_size_limit >= 1 && c->smtp_packet_size_limit <= HUGEVSTRING_CAPACITY);
    check(!within || c->smtp_max_local_packet_size <= c->smtp_packet_size_limit);
    check(c->smtp_max_mx_records >= 1 && c->smtp_max_a_records >= 1);
    for (const vstring *v : {&c->smtp_initial_command, &c->smtp_banner_addition, &c->smtp_custom_banner,
                             &c->enable_xrem, &c->smtp_userid, &c->smtp_ehlo_addition, &c->smtp_socks_host,
                             &c->smtp_socks_username, &c->smtp_socks_password})
        check(v->length >= 0 && v->length <= VSTRING_CAPACITY);
    check(c->smtp_cont_in_charset.count >= 0 && c->smtp_cont_in_charset.count <= 8);
}

// The session the first bytes describe.
void configure(smtp_context *c, vorl::fuzz::ByteReader &in, Script &script) {
    const uint8_t mode = in.byte();
    const bool packet = (mode & 1) == 0;
    c->smtp_cr_enough = (mode & 2) ? TRUE : FALSE;
    c->smtp_lf_enough = (mode & 4) ? TRUE : FALSE;
    c->smtp_packet_size_limit = 1 + in.word() % HUGEVSTRING_CAPACITY;
    if (mode & 8) c->smtp_packet_size_limit = HUGEVSTRING_CAPACITY;
    c->smtp_max_local_packet_size = packet ? 1 + in.word() % HUGEVSTRING_CAPACITY : -(in.byte() & 1);
    c->smtp_cont_position = (mode & 16) ? in.byte() : 0;
    c->smtp_cont_out_char = static_cast<char>(in.byte());
    c->smtp_cont_in_charset = {};
    const auto cc = static_cast<unsigned char>(c->smtp_cont_out_char);
    c->smtp_cont_in_charset.count = 8;
    c->smtp_cont_in_charset.bits[cc / 32] = 1u << (cc % 32);
    c->smtp_auth_exchange = (mode & 32) ? TRUE : FALSE;
    if (mode & 64) apply_options(c, in);
    script.packet_size = c->smtp_max_local_packet_size;
    script.cont = c->smtp_cont_position;
}

// The rest of the input as packets or records: a length byte pair before
// each, now and then an empty packet or a failure.
void script_packets(vorl::fuzz::ByteReader &in, Script &script) {
    while (in.n > 0) {
        const int32_t control = in.word();
        if ((control & 0xff) == 0xff) {
            script.packets.push_back({(control >> 8) & 1 ? RP_TIME : RP_MOK, std::string()});
            continue;
        }
        size_t k = static_cast<size_t>(control) % (HUGEVSTRING_CAPACITY + 1);
        if (k > in.n) k = in.n;
        script.packets.push_back({RP_OK, std::string(reinterpret_cast<const char *>(in.p), k)});
        in.p += k;
        in.n -= k;
    }
}

struct Buffers {
    hugevstring in{}, out{};
    bigvstring line{};
    int32_t index = 1;
};

// One read of the kind the selector picks; false when it failed.
bool read_once(smtp_context *c, Script &script, Buffers &b, uint8_t selector) {
    const bool packet = c->smtp_max_local_packet_size > 0;
    const size_t before = script.packets.size();
    const int calls = script.calls;
    rp_replyval status;
    if (selector % 3 == 0) {
        vstring reply{};
        status = smtp_read(c, &reply, &b.in, &b.index, 1, status_data, &b.out, fuzz_read, fuzz_write);
        check(reply.length >= 0 && reply.length <= VSTRING_CAPACITY);
    } else {
        const read_type what = selector % 3 == 1 ? command_data : dotstuffed_data;
        da_flags flags = 9;
        status = big_smtp_read(c, &b.line, selector & 8, 0, &flags, &b.in, &b.index, 1, what, &b.out, fuzz_read,
                               fuzz_write);
        check(flags == 0 || flags == 1);
        check(b.line.length <= (packet ? 8190 : BIGVSTRING_CAPACITY));
        check(b.line.length >= 0 || (b.line.length == -1 && what == dotstuffed_data && rp_isgood(status)));
        if (rp_isgood(status) && (selector & 16) && b.line.length >= 0) {
            boolean done = FALSE;
            (void)big_smtp_write(c, b.line.body, std::min<int32_t>(b.line.length, 8190),
                                 static_cast<smtp_flush_type>(selector % 5), FALSE, &b.out, 1, fuzz_write, &done);
        }
    }
    check(b.index >= 1 && b.in.length >= 0 && b.in.length <= HUGEVSTRING_CAPACITY);
    check(b.out.length >= 0 && b.out.length <= HUGEVSTRING_CAPACITY);
    // One call per packet taken, one more for the spent script, and the
    // 421 reply's write makes none.
    check(script.calls - calls <= static_cast<int>(before - script.packets.size()) + 1);
    return rp_isgood(status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vorl::fuzz::ByteReader in{data, size};
    smtp_context *c = static_cast<smtp_context *>(calloc(1, sizeof(smtp_context)));
    if (c == nullptr) return 0;
    Script script;
    configure(c, in, script);
    c->smtp_scontext = &script;
    c->smtp_sd = -1;
    c->smtp_mmc_context = submission();
    const uint8_t order = in.byte();
    script_packets(in, script);
    auto b = std::make_unique<Buffers>();
    // Each successful read takes at least one byte or one packet.
    const size_t limit = size + script.packets.size() + 4;
    size_t reads = 0;
    for (uint8_t selector = order; read_once(c, script, *b, selector); selector = selector * 37 + 11)
        check(++reads <= limit);
    boolean done = FALSE;
    (void)smtp_discard_input(c, &b->in, &b->index);
    vstring last{};
    (void)smtp_write(c, &last, regular_flush, FALSE, &b->out, 1, fuzz_write, &done);
    free(c);
    return 0;
}
