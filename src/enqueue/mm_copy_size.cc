// mm_copy_size.cc - the size and priority of one copy of a message, and the
// failure of every recipient still in good standing.
//
// Interface (enqueue/wtend_internal.h): fix_priority, compute_header_size,
// mm_count_line, mm_push_line, channel_trim_options, channel_read_options,
// good_to_bad, bbw.
//
// The priority of a copy is lowered to the class whose size limit the
// message passes, by the global limits from the priority's own class down
// and by the channel's limits whatever the priority.  A header's size is
// measured as the destination writes it: each written piece counts its
// bytes and a line end, whole lines count one line, and the empty line
// after the header two bytes and a line; trimming it caps the share of
// the split limits a header may take.
//
// Diagnostics: none; nothing here fails.
#include <climits>
#include <string>

#include "enqueue/text_internal.h"
#include "enqueue/wtend_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/readers.h"
#include "vorl/enqueue/notary.h"
#include "vorl/header/options.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/os/lookaside.h"
#include "vorl/util/reply.h"

namespace vorl::enqueue {

namespace {

constexpr int32_t kNormal = 3;

int32_t blocks_of(int32_t bytes, int32_t block) { return bytes <= 0 ? 0 : (bytes - 1) / block + 1; }

}  // namespace

void fix_priority(const mm_channel *channel, wtend_state *state) {
    if (state->priority < 0) state->priority = kNormal;
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || !m->priority_limits) return;
    const int32_t size = state->rough_size;
    const int32_t p = state->priority;
    // (class it drops to, the global limit of the class above it, the
    // channel's limit of that class), from the lowest class up.
    const struct {
        int32_t to, global, own;
    } rules[] = {
        {0, m->second_class_global_blocklimit, channel != nullptr ? channel->second_class_blocklimit : INT32_MAX},
        {1, m->non_urgent_global_blocklimit, channel != nullptr ? channel->non_urgent_blocklimit : INT32_MAX},
        {2, m->normal_global_blocklimit, channel != nullptr ? channel->normal_blocklimit : INT32_MAX},
        {3, m->urgent_global_blocklimit, channel != nullptr ? channel->urgent_blocklimit : INT32_MAX},
    };
    for (const auto &r : rules)
        if ((p > r.to && size > r.global) || size > r.own) {
            state->priority = r.to;
            return;
        }
}

namespace {

// The header options of a channel kept in one of the master record's
// per-channel tables, read once per process from VORL_TABLE:<channel>
// followed by suffix (the defaults when that file is missing).
he_header_options *channel_options(const mm_channel *channel, he_header_options **table, const char *suffix) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || table == nullptr || channel == nullptr) return nullptr;
    int32_t index = 0;
    for (int32_t i = 1; i <= m->channel_table_use; ++i)
        if (channel_index_to_ptr(i) == channel) index = i;
    if (index < 1) return nullptr;
    he_header_options **slot = &table[index - 1];
    if (*slot != nullptr) return *slot;
    os_lock_mutex(&mm_header_option_mutex);
    if (*slot == nullptr) {
        std::string name(channel->chancode, sizeof channel->chancode);
        name.erase(name.find_last_not_of(std::string(" \0", 2)) + 1);
        vstring file;
        initstrings(&file, ("VORL_TABLE:" + name + suffix).c_str());
        he_header_options *options = nullptr;
        if (he_read_options_file(&file, &options) != RP_OK || options == nullptr) {
            he_dispose_options(&options);
            he_init_options(&options);
        }
        *slot = options;
    }
    os_unlock_mutex(&mm_header_option_mutex);
    return *slot;
}

}  // namespace

he_header_options *channel_trim_options(const mm_channel *channel) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || !m->headertrimused) return nullptr;
    return channel_options(channel, m->channel_headertrim_options, "_headers.opt");
}

he_header_options *channel_read_options(const mm_channel *channel) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || !m->headerreadused || channel == nullptr || !channel->headerread) return nullptr;
    return channel_options(channel, m->channel_headerread_options, "_read_headers.opt");
}

void compute_header_size(he_header header, bool init, bool trim, mm_size_record *size, wtend_state *state) {
    const mm_master_record *m = mm_master_table;
    const mm_context *c = state->context;
    if (init) *size = mm_size_record{};
    const mm_channel *dest = c->mm_destination_channel;
    (void)he_write_aligned_header(header, dest != nullptr ? dest->headerlinelength : 80,
                                  dest != nullptr ? dest->headerlineincrement : 20,
                                  dest != nullptr ? dest->headerlabelalignment : 0,
                                  channel_trim_options(c->mm_real_channel), size, mm_count_line);
    size->lines += 1;  // the empty line after the header
    size->bytes += 2;
    carry_blocks(size);
    if (!trim || m == nullptr) return;
    const int32_t block = m->block_size;
    if (state->partial_maxblocks != INT32_MAX) {
        const auto j = static_cast<int32_t>(state->partial_maxblocks * m->max_header_block_use);
        if (block > 1) {
            if (j < size->blocks + blocks_of(size->bytes, block)) {
                size->blocks = j;
                size->bytes = 0;
            }
        } else if (j < size->bytes) {
            size->bytes = j;
        }
    }
    if (state->partial_maxlines != INT32_MAX) {
        const auto j = static_cast<int32_t>(state->partial_maxlines * m->max_header_line_use);
        if (j < size->lines) size->lines = j;
    }
}

rp_replyval good_to_bad(int32_t i, int32_t j, wtend_state *state) {
    mm_context *c = state->context;
    const mm_status_value status{5, i, j};
    vstring comment, empty;
    copyvstring(&comment, &c->mm_local_reply.rp_line);
    empty.length = 0;
    empty.body[0] = '\0';
    return mmc_good_to_bad(c, mm_action_failed, 1, &status, &comment, &empty, &empty, nullptr, nullptr);
}

void bbw(vstring *text) {
    const bool blocks = mm_master_table != nullptr && mm_master_table->block_size >= 2;
    catvstrings(text, blocks ? " blocks" : " bytes");
}

}  // namespace vorl::enqueue

extern "C" rp_replyval mm_count_line(void *size_record, const bigvstring *line, da_flags flags) {
    auto *size = static_cast<mm_size_record *>(size_record);
    if (size == nullptr || line == nullptr) return RP_OK;
    size->bytes += (line->length > 0 ? line->length : 0) + 1;
    vorl::enqueue::carry_blocks(size);
    if (flags == 0) size->lines += 1;
    return RP_OK;
}

extern "C" rp_replyval mm_push_line(void *context, const bigvstring *line, da_flags flags) {
    (void)flags;
    auto *c = static_cast<mm_context *>(context);
    if (c == nullptr || line == nullptr || c->mm_state_and_header.header == nullptr) return RP_OK;
    // The line's text goes in as it stands; the field stays open for a
    // continuation, and the final empty line the caller pushes ends it.
    he_push_header(&c->mm_state_and_header.state, c->mm_state_and_header.header, line->body,
                   line->length > 0 ? line->length : 0);
    return RP_OK;
}
