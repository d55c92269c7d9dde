// smtp_replies_fuzz.cc - the SMTP client's reply readers on random reply
// streams.
//
// The first byte picks the session (enhanced status codes, packet size);
// the rest is turned into a stream of reply lines: continuation and last
// lines with codes from the input, lines without a code, long lines,
// runs of continuation lines past the bound on a reply's lines, and now
// and then a read failure.  The stream is handed out in packets by a
// scripted read callback, and check_address (RCPT and VRFY, with and
// without the retry), check_reply and check_ignore read from it in an
// order the input chooses.  Every reply must be classified within
// bounds: each recipient is in exactly one list, a failed one carries a
// status of class 2, 4 or 5, the results are the documented ones, an
// error exit leaves a failure in the submission context's reply, a
// reader reads nothing once the connection is lost, and each reader
// makes at most one callback call per packet left (plus one).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "fuzz_pieces.h"
#include "fuzz_reply_script.h"
#include "smtp/smtp_client_internal.h"
#include "vorl/enqueue/context.h"
#include "vorl/smtp/context.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::check;
using vorl::smtp::client_exit;
using vorl::smtp::smtp_client_call;

constexpr int kMaxRecipients = 64;

using Script = vorl::fuzz::reply_script;

std::string code(vorl::fuzz::ByteReader &in) {
    const uint8_t b = in.byte();
    std::string c = {static_cast<char>('0' + b % 7), static_cast<char>('0' + (b >> 3) % 10),
                     static_cast<char>('0' + (b >> 5) % 10)};
    return c;
}

// The reply stream the input describes.
void script_stream(vorl::fuzz::ByteReader &in, Script &script) {
    std::string &stream = script.stream;
    while (in.n > 0 && stream.size() < 200000) {
        const uint8_t kind = in.byte();
        switch (kind % 8) {
            case 0:  // a continuation line
                stream += code(in) + "-" + in.text(80) + "\r\n";
                break;
            case 1:
            case 2:  // a last line, with or without an enhanced code
                stream += code(in) + " " + ((kind & 8) ? "5.1.1  " : "") + in.text(80) + "\r\n";
                break;
            case 3:  // a line as the input has it
                stream += in.text(200) + "\r\n";
                break;
            case 4: {  // a long line
                const size_t n = 100 + static_cast<size_t>(in.word()) % 2000;
                stream += code(in) + (kind & 8 ? "-" : " ") + std::string(n, static_cast<char>('a' + kind % 26)) +
                          "\r\n";
                break;
            }
            case 5: {  // many continuation lines, around the bound
                const int lines = 990 + in.byte() % 20;
                const std::string c = code(in);
                for (int i = 0; i < lines; ++i) stream += c + "-x\r\n";
                break;
            }
            case 6:  // a read failure after what came so far
                script.failures.push_back({stream.size(), (kind & 8) ? RP_TIME : RP_NET});
                break;
            default:  // a short line, padded by the reader
                stream += std::string(kind % 4, '2') + "\r\n";
        }
    }
}

int count(const vstringl *l) {
    int n = 0;
    for (; l != nullptr; l = l->link) ++n;
    return n;
}

void check_lists(const smtp_client_call *call, int recipients) {
    check(count(call->unchecked_addresses) == count(call->unchecked_orig_addresses));
    check(count(call->good_addresses) == count(call->good_orig_addresses));
    check(count(call->bad_addresses) == count(call->bad_orig_addresses));
    check(count(call->bad_addresses) == count(call->bad_reasons));
    check(count(call->ugly_addresses) == count(call->ugly_orig_addresses));
    check(count(call->good_addresses) == call->good_address_count);
    check(count(call->unchecked_addresses) + count(call->good_addresses) + count(call->bad_addresses) +
              count(call->ugly_addresses) ==
          recipients);
    for (const vstringl *b = call->bad_addresses; b != nullptr; b = b->link) {
        const intptr_t s = reinterpret_cast<intptr_t>(b->index);
        check(s / 1000000 == 2 || s / 1000000 == 4 || s / 1000000 == 5);
        check(s % 1000000 / 1000 < 1000);
    }
    for (const vstringl *r = call->bad_reasons; r != nullptr; r = r->link) {
        const intptr_t split = reinterpret_cast<intptr_t>(r->index);
        check(split >= 0 && split <= r->val.length && r->val.length <= VSTRING_CAPACITY);
    }
    check(call->why.length >= 0 && call->why.length <= BIGVSTRING_CAPACITY);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vorl::fuzz::ByteReader in{data, size};
    smtp_context *c = static_cast<smtp_context *>(calloc(1, sizeof(smtp_context)));
    auto call = std::make_unique<smtp_client_call>();
    if (c == nullptr) return 0;
    const uint8_t mode = in.byte();
    c->smtp_enhanced_codes = (mode & 1) ? TRUE : FALSE;
    Script script;
    vorl::fuzz::start_scripted_call(&c, call.get(), &script);
    const uint8_t order = in.byte();
    script.packet = 1 + (mode >> 1) * 64u;
    script_stream(in, script);

    int recipients = 0, after_loss = 0;
    const size_t limit = script.left() + 8;
    for (size_t step = 0; step < limit; ++step) {
        const uint8_t selector = static_cast<uint8_t>(order * 37 + step * 11);
        if (call->unchecked_addresses == nullptr && recipients < kMaxRecipients) {
            initstrings(&call->to_address, "rcpt@remote.example");
            initstrings(&call->orig_to_address, "rfc822;rcpt@remote.example");
            vorl::smtp::start_unchecked_address(call.get());
            ++recipients;
        }
        const bool lost = call->connection_lost != FALSE;
        const int calls = script.calls;
        const size_t before = script.left();
        mmc_wrply(c->smtp_mmc_context, RP_OK, "", 0, 0, 0);
        try {
            switch (selector % 4) {
                case 0: {  // RCPT: 1 moves the recipient, 0 (the retry) keeps it
                    const int waiting = count(call->unchecked_addresses);
                    const int r = vorl::smtp::check_address(call.get(), true, (selector & 4) != 0);
                    check(r == 0 || r == 1);
                    check(count(call->unchecked_addresses) == waiting - r);
                    break;
                }
                case 1: {  // VRFY: 1 accepted (kept), 0 refused (moved)
                    const int waiting = count(call->unchecked_addresses);
                    const int r = vorl::smtp::check_address(call.get(), false, false);
                    check(r == 0 || r == 1);
                    check(count(call->unchecked_addresses) == waiting - (1 - r));
                    break;
                }
                case 2: {
                    const int r = vorl::smtp::check_reply(call.get(), (selector & 8) != 0, "QUIT");
                    check(r >= -1 && r <= 1);
                    break;
                }
                default:
                    vorl::smtp::check_ignore(call.get(), "RSET");
            }
        } catch (const client_exit &e) {
            check(e.kind == client_exit::smtp);
            check(rp_isbad(c->smtp_mmc_context->mm_local_reply.rp_val));
        }
        if (lost) check(script.calls == calls);
        check(script.calls - calls <= static_cast<int>(before - script.left()) + 1);
        check(call->read_index >= 1 && call->read_buffer.length >= 0 &&
              call->read_buffer.length <= HUGEVSTRING_CAPACITY);
        check_lists(call.get(), recipients);
        // Once lost, a few more readers must leave the connection alone.
        if (call->connection_lost && ++after_loss > 4) break;
    }
    vorl::smtp::dispose_recipient_lists(call.get());
    free(c);
    return 0;
}
