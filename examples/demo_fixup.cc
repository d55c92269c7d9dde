// demo_fixup.cc - the primary header fix-ups: a header as a client sent
// it (no identifier, no date, no recipient line, a misspelt fruit, a
// transfer encoding a multipart entity may not have) printed before and
// after the fix-ups of a submission context on the tcp_local channel.
// Runs on the configuration the start-up section left loaded.
//
// demo_print_fixed_header is also there for a section that has started a
// message of its own: it prints that context's header text before and
// after the fix-ups, and what the context recorded.

#include <cstdio>
#include <sstream>
#include <string>

#include "vorl/address/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/fixup.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/util/strings.h"

namespace {

const char kSampleHeader[] =
    "From: Ann Example <ann@example.org>\n"
    "Subject: minutes of the meeting\n"
    "Received: from laptop by mail.example.org; Sat, 26 Dec 2026 09:59:58 +0100\n"
    "Fruit-of-the-day: Rasberry\n"
    "X-UID: 4711\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"part\"\n"
    "Content-Transfer-Encoding: base64\n";

rp_replyval next_line(void *context, bigvstring *line, da_flags *flags) {
    std::string text;
    if (!std::getline(*static_cast<std::istringstream *>(context), text)) return 139;
    biginitstring(line, text.data(), static_cast<int32_t>(text.size()));
    *flags = 0;
    return 9;
}

rp_replyval print_line(void *, const bigvstring *line, da_flags) {
    std::printf("    %.*s", line->length, line->body);
    return 9;
}

}  // namespace

void demo_print_fixed_header(mm_context *c, const char *header_text) {
    he_header header;
    he_init_header(header);
    std::istringstream in(header_text);
    he_read_legal_header(header, &in, next_line);
    std::printf("  before the fix-ups:\n");
    he_write_aligned_header(header, 80, 20, 0, nullptr, nullptr, print_line);
    mmc_fixup_header(c, header);
    std::printf("  after the fix-ups:\n");
    he_write_aligned_header(header, 80, 20, 0, nullptr, nullptr, print_line);
    std::printf("  %-34s %s\n", "accepted:", c->mm_fixup_result ? "yes" : "no");
    std::printf("  %-34s %s\n", "held for a mail loop:", c->mm_held ? "yes" : "no");
    std::printf("  %-34s %.*s\n", "message identifier:", c->mm_message_id.length, c->mm_message_id.body);
    he_dispose_header(header);
}

void demo_fixups() {
    std::printf("Primary header fix-ups\n");
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    mm_channel *tcp_local = mm_lookup_channel("tcp_local");
    if (c == nullptr || tcp_local == nullptr || mm_master_table == nullptr) {
        std::printf("  no configuration loaded\n");
        mmc_sbend(&c);
        return;
    }
    // A copy of the channel whose policy adds an empty group as To.
    mm_channel source = *tcp_local;
    source.missingrecipientpolicy = 4;
    c->mm_source_channel = &source;
    initstrings(&c->mm_deliver_unique_id, "0DEMO0000000001");
    demo_print_fixed_header(c, kSampleHeader);
    mmc_sbend(&c);
}
