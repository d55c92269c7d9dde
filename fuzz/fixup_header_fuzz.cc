// fixup_header_fuzz.cc - the primary header fix-ups on arbitrary headers.
//
// The input's first eight bytes are the settings: the operation type, the
// source channel's authrewrite, missing-recipient policy and dropblank,
// the context's delete and replace switches and content-return request,
// whether a forced sender, collected To and Cc lines and a "*" language
// are given, the loop limits; the ninth says how many of the following
// bytes choose the piece lengths (low three bits).  The rest is the header
// text, pushed to he_push_header in pieces of those lengths.  The
// configuration is a small one made here: a local channel with an official
// name, a fruits list in the string pool, a defragmentation channel.
//
// After the fix-ups the header's lists are walked (each line once in its
// type list and in the woven list, links both ways, lengths within their
// capacities) and the context's recorded values checked against their
// sizes.  Nothing may crash, overrun or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/fixup.h"
#include "vorl/header/reader.h"
#include "fuzz_header_check.h"
#include "vorl/util/strings.h"

namespace {

using fuzz_header::check;
using fuzz_header::check_header;


// The small configuration: a master record whose string pool holds the
// fruits and the languages, one local channel.
struct Configuration {
    mm_master_record master{};
    mm_channel local{};
    std::string pool;
    int32_t fruits[6];
    int32_t star_language = 0;

    int32_t put(const std::string &text) {
        const auto index = static_cast<int32_t>(pool.size() + 1);
        pool += static_cast<char>(text.size());
        pool += text;
        return index;
    }

    Configuration() {
        const char *words[] = {"Apple", "Blood orange", "Cherry", "fig", "Plum", "strawberry"};
        for (int i = 0; i < 6; ++i) fruits[i] = put(words[i]);
        star_language = put("*");
        master.string_pool = reinterpret_cast<unsigned char *>(pool.data());
        master.string_pool_size = master.string_pool_use = static_cast<int32_t>(pool.size());
        master.fruits = fruits;
        master.fruits_size = master.fruits_use = 6;
        master.defragment_channel_index = 1;
        master.sndopr_priority = 5;
        mm_master_table = &master;
        mm_channel_base(&local);
        initstrings(&local.official_hostname, "mx.example.org");
        mm_local_channel = &local;
    }
};

Configuration &configuration() {
    static Configuration *c = new Configuration;
    return *c;
}

void collect(bigvstringl **first, bigvstringl **last, const char *a, const char *b) {
    for (const char *text : {a, b}) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) return;
        node->link = node->prev = nullptr;
        node->index = nullptr;
        biginitstrings(&node->val, text);
        if (*first == nullptr)
            *first = node;
        else
            (*last)->link = node;
        *last = node;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9) return 0;
    Configuration &config = configuration();
    const uint8_t *s = data;
    size_t k = s[8] & 7;
    if (k > size - 9) k = size - 9;
    const uint8_t *lengths = data + 9;
    const char *text = reinterpret_cast<const char *>(data + 9 + k);
    const size_t n = size - 9 - k;

    mm_master_record &m = config.master;
    m.max_received_lines = 1 + (s[7] & 31);
    m.max_local_received_lines = 1 + (s[7] >> 5);
    m.max_mr_received_lines = m.max_x400_received_lines = 2;
    m.max_total_received_lines = 1 + (s[6] & 63);
    m.fruits_use = (s[6] & 64) ? 6 : 0;

    mm_context *c = nullptr;
    mmc_sbinit(&c);
    check(c != nullptr);
    mm_channel source = config.local;
    source.opertype = s[0] & 3;
    source.authrewrite = (s[0] >> 2) & 3;
    source.missingrecipientpolicy = (s[0] >> 4) & 7;
    source.dropblank = (s[0] >> 7) & 1;
    source.language = (s[5] & 1) ? config.star_language : 0;
    c->mm_source_channel = &source;
    c->mm_delete_to = s[1] & 1;
    c->mm_delete_cc = (s[1] >> 1) & 1;
    c->mm_delete_bcc = (s[1] >> 2) & 1;
    c->mm_replace_to = (s[1] >> 3) & 1;
    c->mm_replace_cc = (s[1] >> 4) & 1;
    c->mm_content_return = s[2] & 3;
    if (s[2] & 4) initstrings(&c->mm_forced_sender, "forced@example.org");
    if (s[2] & 8) collect(&c->mm_to_line_first, &c->mm_to_line_last, "to@example.org, ", "more@example.org");
    if (s[2] & 16) collect(&c->mm_cc_line_first, &c->mm_cc_line_last, "cc@example.org", "");
    initstrings(&c->mm_deliver_unique_id, "0FUZZ");

    he_line_buffer **h = c->mm_message_header[0];
    he_init_header(h);
    he_state *st = nullptr;
    if (n == 0) he_push_header(&st, h, nullptr, -1);
    fuzz_header::push_in_pieces(&st, h, text, n, lengths, k);
    free(st);

    mmc_fixup_header(c, h);
    // The input holds at most one line per byte; the fix-ups add a few.
    check_header(h, n + 64);
    check(c->mm_message_id.length >= 0 && c->mm_message_id.length <= VSTRING_CAPACITY);
    check(c->mm_language.length >= 0 && c->mm_language.length <= VSTRING_CAPACITY);
    check(c->mm_content_return >= 0 && c->mm_content_return <= 3);
    for (char ch : c->mm_header_deferred_delivery) check(ch != '\0');
    check(c->mm_to_line_first == nullptr || c->mm_to_line_first->link == nullptr || !c->mm_replace_to);

    he_dispose_header(h);
    mmc_sbend(&c);
    return 0;
}
