// smtp_client_data_fuzz.cc - the SMTP client's readers of the reply to
// DATA and of the replies to the final dot (SMTP and LMTP) on random
// reply streams.
//
// The first byte picks the session (enhanced status codes, SMTP or LMTP,
// packet size), the next ones the recipients: accepted, failed and
// deferred ones in numbers the input gives.  The rest becomes a stream of
// reply lines (codes, separators and texts from the input, long lines,
// bare lines, read failures) handed out in packets by the scripted read
// callback.  The reply to DATA is read; when it lets the text go, the
// replies to the dot are read as after a text of the input's length.
// There is no message file and no configuration, so a step that would
// write one (a return, a requeue) ends through the local exit; every way
// out must keep the recipient lists whole (each recipient in one list,
// the counts agreeing), leave a failure in the submission context's reply
// when it is an error exit, and read at most one callback call per packet
// (plus one per reply for the failure that ends it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_pieces.h"
#include "fuzz_reply_script.h"
#include "smtp/smtp_client_data.h"
#include "smtp/smtp_client_internal.h"
#include "vorl/config/channel.h"
#include "vorl/queue/dequeue.h"
#include "vorl/smtp/context.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::check;
using vorl::smtp::client_exit;
using vorl::smtp::smtp_client_call;

constexpr int kMostOfEach = 24;

// One reply line of the stream.
std::string reply_line(vorl::fuzz::ByteReader &in) {
    const uint8_t kind = in.byte();
    const char first = static_cast<char>('1' + kind % 6);  // 1xx to 6xx
    const std::string code = {first, static_cast<char>('0' + (kind >> 3) % 10), '0'};
    switch ((kind >> 5) % 4) {
        case 0:  // a continuation line
            return code + "-" + in.text(60);
        case 1:  // a long last line
            return code + " " + std::string(static_cast<size_t>(in.word()) % 1500, 'x');
        case 2:  // a line as the input has it
            return in.text(120);
        default:  // a last line, with an enhanced code now and then
            return code + " " + ((kind & 4) ? "5.2.2 " : "") + in.text(60);
    }
}

int count(const vstringl *l) {
    int n = 0;
    for (; l != nullptr; l = l->link) ++n;
    return n;
}

void add(smtp_client_call *call, int good, int bad, int ugly) {
    for (int i = 0; i < good + bad + ugly; ++i) {
        initstrings(&call->to_address, "rcpt@remote.example");
        initstrings(&call->orig_to_address, "rfc822;rcpt@remote.example");
        vorl::smtp::start_unchecked_address(call);
        bigvstring text{};
        biginitstrings(&text, "smtp;250 ok");
        if (i < good)
            vorl::smtp::unchecked_to_good(call, &text);
        else if (i < good + bad)
            vorl::smtp::unchecked_to_bad(call, "refused ", 8, &text, nullptr);
        else
            vorl::smtp::unchecked_to_ugly(call, &text);
    }
}

void check_lists(const smtp_client_call *call, int recipients, bool settled_by_lmtp) {
    check(count(call->unchecked_addresses) == 0);
    check(count(call->good_addresses) == count(call->good_orig_addresses));
    check(count(call->bad_addresses) == count(call->bad_orig_addresses));
    check(count(call->ugly_addresses) == count(call->ugly_orig_addresses));
    // LMTP counts the delivered recipients, which leave the good lists.
    if (!settled_by_lmtp) check(count(call->good_addresses) == call->good_address_count);
    check(count(call->good_addresses) + count(call->bad_addresses) + count(call->ugly_addresses) <= recipients);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vorl::fuzz::ByteReader in{data, size};
    smtp_context *c = static_cast<smtp_context *>(calloc(1, sizeof(smtp_context)));
    qu_context *q = static_cast<qu_context *>(calloc(1, sizeof(qu_context)));
    auto channel = std::make_unique<mm_channel>();
    auto call = std::make_unique<smtp_client_call>();
    if (c == nullptr || q == nullptr) {
        free(c);
        free(q);
        return 0;
    }
    const uint8_t mode = in.byte();
    const bool lmtp = (mode & 2) != 0;
    memcpy(channel->chancode, "tcp_local", 9);
    channel->smtp = lmtp ? 8 : 4;
    c->smtp_enhanced_codes = (mode & 1) ? TRUE : FALSE;
    c->smtp_channel = channel.get();
    c->smtp_quc_context = q;
    c->smtp_integer_option_value_table[SMTP_STATUS_DATA_RECEIVE_TIME] = 10;
    c->smtp_real_option_value_table[SMTP_STATUS_DATA_RECV_PER_ADDR_TIME] = 0.5;
    vorl::fuzz::reply_script script;
    vorl::fuzz::start_scripted_call(&c, call.get(), &script);
    script.packet = 1 + (mode >> 2) * 16u;
    const int good = in.byte() % kMostOfEach, bad = in.byte() % kMostOfEach, ugly = in.byte() % kMostOfEach;
    add(call.get(), good, bad, ugly);
    c->smtp_byte_count = in.word() * 64;
    while (in.n > 0 && script.stream.size() < 100000) {
        const uint8_t b = in.byte();
        if (b % 16 == 0)
            script.failures.push_back({script.stream.size(), (b & 16) ? RP_TIME : RP_NET});
        else
            script.stream += reply_line(in) + ((b & 32) ? "\n" : "\r\n");
    }

    mmc_wrply(c->smtp_mmc_context, RP_OK, "", 0, 0, 0);
    bool text = false;
    const size_t packets = script.left();
    try {
        text = vorl::smtp::check_data_start_reply(call.get());
        // The text goes only to accepted recipients.
        if (text) check(call->good_addresses != nullptr);
        if (text) vorl::smtp::check_data_end_reply(call.get());
    } catch (const client_exit &e) {
        if (e.kind == client_exit::smtp) check(rp_isbad(c->smtp_mmc_context->mm_local_reply.rp_val));
    }
    // One reply to DATA, then at most one per accepted recipient.
    check(script.calls <= static_cast<int>(packets) + 2 + good);
    check(call->read_index >= 1 && call->read_buffer.length >= 0 && call->read_buffer.length <= HUGEVSTRING_CAPACITY);
    check_lists(call.get(), good + bad + ugly, text && lmtp);

    vorl::smtp::dispose_recipient_lists(call.get());
    free(q);
    free(c);
    return 0;
}
