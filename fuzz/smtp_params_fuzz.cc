// smtp_params_fuzz.cc - random command lines through the server's word
// reader and the MAIL FROM and RCPT TO parameter lists.
//
// The first byte picks the limits (authenticated client, submit channel,
// block size, block limits) and the second a starting position; the rest
// is the command line.  Each line is read twice, with different bytes
// behind its end, and both runs must agree, so nothing behind the line is
// read.  Every reply must be one line (no CR, LF or NUL), every word and
// stored value must fit its field, positions must stay within the line,
// and a MAIL or RCPT that succeeded must leave its record in range.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "smtp/smtp_params.h"
#include "vorl/util/strings.h"

namespace {

using namespace vorl::smtp;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool fits(const vstring &v) { return v.length >= 0 && v.length <= VSTRING_CAPACITY; }

bool same(const vstring &a, const vstring &b) {
    return a.length == b.length && memcmp(a.body, b.body, static_cast<size_t>(a.length)) == 0;
}

void check_reply(const vstring &reply) {
    check(fits(reply) && reply.length >= 3);
    const std::string_view text(reply.body, static_cast<size_t>(reply.length));
    check(text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
}

struct outcome {
    int32_t words[3][2];  // result and position of each reader mode
    vstring word[3];
    int32_t mail, mail_pos;
    vstring mail_address, mail_reply;
    smtp_mail_transaction t;
    int32_t rcpt, rcpt_pos, receipt;
    vstring rcpt_address, rcpt_reply, orcpt;
};

struct reader_mode {
    const char *terminators;
    int32_t backslash;
    boolean brackets;
};
// The address, keyword and value readers.
constexpr reader_mode kModes[3] = {
    {" ", kBackslashKept, 1}, {"= \t", kBackslashPlain, 0}, {" \t", kBackslashDropped, 0}};

void run(const bigvstring &line, int32_t start, const smtp_mail_limits &limits, outcome *o) {
    const int32_t n = line.length;
    for (int m = 0; m < 3; ++m) {
        int32_t pos = start;
        boolean too_long = 0;
        o->words[m][0] = parameter_get(&pos, &o->word[m], kModes[m].terminators, kModes[m].backslash,
                                       kModes[m].brackets, &line, &too_long);
        o->words[m][1] = pos;
        check(fits(o->word[m]) && pos >= start && pos <= std::max(start, n + 1));
        check(!too_long || o->word[m].length == VSTRING_CAPACITY);
    }

    initstrings(&o->mail_reply, "none");
    o->mail_pos = start;
    o->mail = parse_mail_from_parameters(&o->mail_pos, &o->mail_address, &o->mail_reply, &o->t, limits, &line);
    check(o->mail >= -1 && o->mail <= 1 && fits(o->mail_address));
    check(fits(o->t.envelope_id) && fits(o->t.source_auth));
    if (o->mail < 0) {
        check_reply(o->mail_reply);
    } else {
        check(o->t.ok_8bit >= -1 && o->t.ok_8bit <= 1 && o->t.size_value >= -1);
        check(o->t.content_return >= 0 && o->t.content_return <= 2);
        check(o->t.operation_type >= 0 && o->t.operation_type <= 2);
        check(limits.authenticated || o->t.source_auth.length == 0);
        for (int32_t i = 0; i < o->t.envelope_id.length; ++i)
            check(o->t.envelope_id.body[i] > ' ' && o->t.envelope_id.body[i] < 0x7F);
    }

    initstrings(&o->rcpt_reply, "none");
    o->rcpt_pos = start;
    o->rcpt = parse_rcpt_to_parameters(&o->rcpt_pos, &o->rcpt_address, &o->rcpt_reply, &o->receipt, &o->orcpt, &line);
    check(o->rcpt >= -1 && o->rcpt <= 1 && fits(o->rcpt_address) && fits(o->orcpt));
    if (o->rcpt < 0) {
        check_reply(o->rcpt_reply);
    } else {
        check(o->receipt == 20 || (o->receipt & ~(256 | 4 | 8 | 16 | 64)) == 0);
        check((o->receipt & 64) == 0 || o->receipt == 256 + 64);
    }
}

bool agree(const outcome &a, const outcome &b) {
    for (int m = 0; m < 3; ++m)
        if (a.words[m][0] != b.words[m][0] || a.words[m][1] != b.words[m][1] || !same(a.word[m], b.word[m]))
            return false;
    if (a.mail != b.mail || a.mail_pos != b.mail_pos || !same(a.mail_address, b.mail_address)) return false;
    if (!same(a.mail_reply, b.mail_reply) || !same(a.t.envelope_id, b.t.envelope_id)) return false;
    if (a.t.size_value != b.t.size_value || !same(a.t.source_auth, b.t.source_auth)) return false;
    if (a.rcpt != b.rcpt || a.rcpt_pos != b.rcpt_pos || a.receipt != b.receipt) return false;
    return same(a.rcpt_address, b.rcpt_address) && same(a.rcpt_reply, b.rcpt_reply) && same(a.orcpt, b.orcpt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > BIGVSTRING_CAPACITY + 2) return 0;
    const uint8_t flags = data[0];
    const int32_t start = data[1] % 16;
    smtp_mail_limits limits{};
    limits.authenticated = flags & 1;
    limits.submit_channel = (flags >> 1) & 1;
    limits.block_size = (flags >> 2) & 3 ? 1 << (((flags >> 2) & 3) * 4) : 0;  // 0, 16, 256, 4096
    limits.global_block_limit = flags & 16 ? 100 : INT32_MAX;
    limits.source_block_limit = flags & 32 ? 10 : INT32_MAX;

    const char *text = reinterpret_cast<const char *>(data + 2);
    const auto n = static_cast<int32_t>(size - 2);
    auto line = std::make_unique<bigvstring>();
    auto first = std::make_unique<outcome>();
    auto second = std::make_unique<outcome>();
    memset(line->body, '>', sizeof line->body);
    biginitstring(line.get(), text, n);
    memset(line->body + n, ' ', sizeof line->body - static_cast<size_t>(n));
    run(*line, start, limits, first.get());
    memset(line->body + n, '"', sizeof line->body - static_cast<size_t>(n));
    run(*line, start, limits, second.get());
    check(agree(*first, *second));
    return 0;
}
