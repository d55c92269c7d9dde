// mm_file_runs.cc - which recipients of a destination share one message
// file, how many blocks a new file is announced with, how large a copy is,
// and how many delivery jobs a channel's new files ask for.
//
// Interface (enqueue/wtend_internal.h): joins_run, block_estimate,
// copy_size, wake_jobs, destination_setup.
//
// A recipient joins the file of the one before it while the real
// channel's multiplicity and addrsperfile allow another recipient, and
// every characteristic that goes into the file's envelope or header is
// the same: addresses compared as addresses (the domain without regard to
// case), texts without regard to case, the header additions as the same
// record, the receipt flags as the destination compares them, the
// sequence numbers and the hold flags exactly.  Broadcast runs share no
// file: for them the host and the hold flags are not compared.
//
// Diagnostics: none.
#include <algorithm>
#include <climits>
#include <string>

#include "enqueue/wtend_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/util/search.h"

namespace vorl::enqueue {

namespace {

constexpr int32_t kHeldFile = 4;  // logreceived: the recipient's file is held

bool same_host(const mm_address *a, const mm_address *b) { return segstringrank(&a->host, &b->host, 1) == 0; }

bool same_texts(const mm_address *a, const mm_address *b) {
    const vstringl *const mm_address::*texts[] = {&mm_address::comments,   &mm_address::priority,
                                                   &mm_address::sensitivity, &mm_address::importance,
                                                   &mm_address::precedence,  &mm_address::deferred,
                                                   &mm_address::expiry,      &mm_address::list_tag,
                                                   &mm_address::conversion_tag};
    for (auto field : texts)
        if (!vstringlptrequal(a->*field, b->*field, FALSE)) return false;
    return true;
}

bool same_addresses(const mm_address *a, const mm_address *b) {
    const vstringl *const mm_address::*addresses[] = {&mm_address::envelope_from, &mm_address::reply_to,
                                                       &mm_address::errors_to, &mm_address::warnings_to,
                                                       &mm_address::username};
    for (auto field : addresses)
        if (!vaddresslptrequal(a->*field, b->*field)) return false;
    return true;
}

}  // namespace

bool joins_run(const mm_address *previous, const mm_address *next, const mm_channel *real,
               const mm_channel *destination, int32_t file_addresses, bool host_and_hold) {
    if (previous == nullptr || next == nullptr || real == nullptr) return false;
    if (real->multiplicity == single_ || file_addresses >= real->addrsperfile) return false;
    if (host_and_hold && real->multiplicity == single_system && !same_host(previous, next)) return false;
    if (!same_addresses(previous, next) || !same_texts(previous, next)) return false;
    if (previous->header_addition != next->header_addition) return false;
    if (!vaddresslptrequal(previous->bcc, next->bcc) || previous->full_bcc != next->full_bcc) return false;
    const boolean separate = destination != nullptr && destination->notaryseparate;
    if (mm_receipt_compare(previous->delivery_receipt, next->delivery_receipt, 1, separate) != 0) return false;
    if (previous->read_receipt != next->read_receipt || previous->sequence_number != next->sequence_number)
        return false;
    return !host_and_hold || (previous->logreceived & kHeldFile) == (next->logreceived & kHeldFile);
}

int32_t block_estimate(const mm_context *c) {
    const mm_master_record *m = mm_master_table;
    const double bytes = static_cast<double>(c->mm_message_size.bytes) + c->mm_header_size.bytes + 2;
    if (m == nullptr || m->block_size < 2) return static_cast<int32_t>(std::min(bytes / 512 + 1, double{INT32_MAX}));
    const double blocks = static_cast<double>(c->mm_message_size.blocks) + c->mm_header_size.blocks;
    const double estimate = blocks * (m->block_size / 512.0) + bytes / 512 + 1;
    return static_cast<int32_t>(std::min(estimate, double{INT32_MAX}));
}

int32_t size_in_units(const mm_size_record &message, const mm_size_record &header, int64_t extra) {
    const mm_master_record *m = mm_master_table;
    const int64_t bytes = int64_t{message.bytes} + header.bytes + extra;
    int64_t size = bytes;
    if (m != nullptr && m->block_size > 1)
        size = int64_t{message.blocks} + header.blocks + (bytes + m->block_size - 1) / m->block_size;
    return static_cast<int32_t>(std::clamp<int64_t>(size, 0, INT32_MAX));
}

int32_t copy_size(const mm_size_record &message, const mm_size_record &header) {
    return size_in_units(message, header, 2);
}

int32_t wake_jobs(const mm_channel *real, int32_t recipients, int32_t files) {
    const int32_t for_recipients = real->addrsperjob < 1 ? 1 : (recipients - 1) / real->addrsperjob + 1;
    const int32_t for_files = real->filesperjob < 1 ? 1 : (files - 1) / real->filesperjob + 1;
    int32_t jobs = std::max(for_recipients, for_files);
    if (jobs > real->maxjobs) jobs = real->maxjobs;
    // A maxjobs of 0 or below still asks for one job.
    if (jobs < 1) jobs = 1;
    const int64_t total = int64_t{jobs} + int64_t{real->pendingignore} * 1000;
    return static_cast<int32_t>(std::clamp<int64_t>(total, INT32_MIN, INT32_MAX));
}

int32_t destination_setup(wtend_state *state, const mm_channel *destination) {
    mm_context *c = state->context;
    const auto pool_name = [](vstring *out, const mm_charset &set) {
        out->length = 0;
        out->body[0] = '\0';
        if (set.name > 0) mm_get_pool_string(out, set.name);
    };
    pool_name(&c->mm_dest_charset7, destination->headerset7);
    pool_name(&c->mm_dest_charset8, destination->headerset8);
    if (destination->rules) {
        std::string name(destination->chancode, sizeof destination->chancode);
        name.erase(name.find_last_not_of(std::string(" \0", 2)) + 1);
        initstrings(&c->mm_destination_rules_channel, name.c_str());
    } else {
        c->mm_destination_rules_channel.length = 0;
        c->mm_destination_rules_channel.body[0] = '\0';
    }
    state->partial_maxblocks = std::min(destination->maxblocks, c->mm_maxblocks);
    state->partial_maxlines = std::min(destination->maxlines, c->mm_maxlines);
    return block_estimate(c);
}

}  // namespace vorl::enqueue
