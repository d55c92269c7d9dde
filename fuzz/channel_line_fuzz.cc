// channel_line_fuzz.cc - the channel line parser alone on arbitrary text.
//
// The first input byte chooses whether the line is compressed first (as
// the block reader does) or handed over as it is; the rest is the line, to
// which one blank is appended.  The line is processed into a base record
// against a small string pool that fills up now and then.  Nothing may
// crash, overrun or loop, and the reply must be clear: a failure flags the
// reader with reply 201 and a text that fits its string, no failure leaves
// the reply untouched; the parser's counts stay within their rows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/channel_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace {

mm_master_record *master() {
    static mm_master_record *m = [] {
        auto *r = static_cast<mm_master_record *>(calloc(1, sizeof(mm_master_record)));
        r->string_pool_size = 2048;
        r->string_pool = static_cast<unsigned char *>(calloc(2048, 1));
        r->min_channel_blocklimit = MM_NO_LIMIT;
        return r;
    }();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    mm_master_record *m = master();
    mm_master_table = m;
    m->string_pool_use = 0;
    mm_global_reply = {};
    const bool compress = (data[0] & 1) != 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (text.size() > BIGVSTRING_CAPACITY - 1) text.resize(BIGVSTRING_CAPACITY - 1);
    static bigvstring line;
    biginitstring(&line, text.data(), static_cast<int32_t>(text.size()));
    if (compress) bigcompress_blanks(&line, &line);
    bigcatchar(&line, ' ');

    static mm_channel c;
    mm_channel_base(&c);
    static vorl::config::channel_line_state state;
    state = vorl::config::channel_line_state{};
    vorl::config::start_channel_line(&state);
    vorl::config::config_reader reader{};
    vorl::config::process_channel_line(&reader, &line, &c, &state);

    if (reader.error) {
        if (mm_global_reply.rp_val != 201) abort();
    } else if (mm_global_reply.rp_val != 0 || mm_global_reply.rp_line.length != 0) {
        abort();
    }
    if (mm_global_reply.rp_line.length < 0 || mm_global_reply.rp_line.length > VSTRING_CAPACITY) abort();
    for (int r = 0; r < vorl::config::kPriorityRows; ++r) {
        if (state.current_notice_index[r] < 0 || state.current_notice_index[r] > MM_NOTICE_COUNT) abort();
        if (state.current_backoff_index[r] < 0 || state.current_backoff_index[r] > MM_BACKOFF_COUNT) abort();
    }
    for (int g = 0; g < MM_ID_GROUPS; ++g)
        if (state.current_id_counts[g] < 0 || state.current_id_counts[g] > MM_IDS_PER_GROUP) abort();
    if (c.after.length < 0 || c.after.length > 40 || c.sendetrn.length < 0 || c.sendetrn.length > 40) abort();
    if (m->string_pool_use > m->string_pool_size) abort();
    mm_master_table = nullptr;
    return 0;
}
