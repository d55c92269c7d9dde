// log_associations.cc - reading the table of open connections.
//
// log_association_data_output walks the table one connection per call
// (state counts the connections already given; each call walks from the
// start again under the section's lock): the transport information, the
// channel of its node (32 blanks when none), the open event's prefix and
// the application information.  log_association_data_dump copies the
// whole table into a list the caller owns until
// log_assoc_data_dump_dispose frees it.  The section is written by other
// processes: every text is cut to its field, a node index is used only
// within the counters section, and a walk takes at most as many steps as
// the table has entries.
//
// Interface (vorl/queue/counters.h): log_association_data_output,
// log_association_data_dump, log_assoc_data_dump_dispose.
// Diagnostics: with log_debug, "Error getting lock 0x%08lx in
// log_association_data_output\n".
#include <stdlib.h>
#include <string.h>

#include "queue/connections_internal.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace {

constexpr int32_t table_size = LOG_ASSOCIATION_ENTRIES;
constexpr int32_t short_limit = 40;

int32_t clamp(int32_t length, int32_t limit) { return length < 0 ? 0 : (length > limit ? limit : length); }

// The walk over the table's names in sy_get order, bounded by the table.
struct TableWalk {
    const log_association_data_record *section;
    int32_t next1 = 0, entry = 0, steps = 0;
    vstring name{};

    // The next name and its record; false at the end.
    const log_association_info *next() {
        while (steps++ < table_size && sy_get(section->name, table_size, &next1, &entry, &name))
            if (entry >= 1 && entry < table_size) return &section->info[entry - 1];
        return nullptr;
    }
};

// The name of the record's channel node (blank-padded, 32 characters), or
// null when it has none.
const char *node_name(const log_association_info *info) {
    const log_channel_data_record *channels = log_channel_data;
    if (channels == nullptr || info->channel <= 0 || info->channel > channels->misc.max) return nullptr;
    return channels->tree[info->channel].info.name;
}

void copy_short(shortvstring *to, const shortvstring &from) {
    to->length = clamp(from.length, short_limit);
    memcpy(to->body, from.body, static_cast<size_t>(to->length));
}

// Copies at most limit characters of text and a NUL; the length copied.
int32_t copy_text(char *to, const char *text, int32_t length, int32_t limit) {
    length = text == nullptr ? 0 : clamp(length, limit);
    if (length > 0) memcpy(to, text, static_cast<size_t>(length));
    to[length] = '\0';
    return length;
}

VORL_channel_associations_s *make_record(const TableWalk &walk, const log_association_info *info, int32_t index) {
    auto *r = static_cast<VORL_channel_associations_s *>(calloc(1, sizeof(VORL_channel_associations_s)));
    if (r == nullptr) return nullptr;
    r->index = index;
    r->cindex = -1;
    int32_t cname_length = 0;
    if (const char *cname = node_name(info))
        while (cname_length < 32 && cname[cname_length] != ' ' && cname[cname_length] != '\0') ++cname_length;
    r->channel_name_len = copy_text(r->channel_name, node_name(info), cname_length, 32);
    r->association_info_len = copy_text(r->association_info, walk.name.body, walk.name.length, 252);
    r->time_stamp_len = copy_text(r->time_stamp, info->tstamp.body, info->tstamp.length, short_limit);
    r->application_info_len = copy_text(r->application_info, info->ainfo.body, info->ainfo.length, short_limit);
    return r;
}

}  // namespace

boolean log_association_data_output(int32_t *state, vstring *association, char *cname, shortvstring *tstamp,
                                    shortvstring *ainfo) {
    if (*state < 0) {
        *state = 0;
        return FALSE;
    }
    log_association_data_record *section = log_association_data;
    if (section == nullptr) {
        *state = -2;
        return FALSE;
    }
    if (!log_take_lock(&section->lock, false)) {
        if (log_debug)
            debug_write_line("Error getting lock 0x%08lx in log_association_data_output\n",
                             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&section->lock)));
        *state = -1;
        return FALSE;
    }
    TableWalk walk{section};
    const log_association_info *info = nullptr;
    for (int32_t taken = 0; taken <= *state; ++taken)
        if ((info = walk.next()) == nullptr) break;
    if (info == nullptr) {
        log_release_lock(&section->lock);
        *state = 0;
        return FALSE;
    }
    copyvstring(association, &walk.name);
    const char *node = node_name(info);
    if (node != nullptr) memcpy(cname, node, 32);
    else memset(cname, ' ', 32);
    copy_short(tstamp, info->tstamp);
    copy_short(ainfo, info->ainfo);
    log_release_lock(&section->lock);
    ++*state;
    return TRUE;
}

int32_t log_association_data_dump(VORL_channel_associations_s **list, int32_t *assoc_count) {
    if (list == nullptr) return -4;
    *list = nullptr;
    if (assoc_count != nullptr) *assoc_count = 0;
    log_association_data_record *section = log_association_data;
    if (section == nullptr) return -1;
    if (!log_take_lock(&section->lock, false)) return -2;
    VORL_channel_associations_s *first = nullptr, **tail = &first;
    int32_t count = 0;
    TableWalk walk{section};
    for (const log_association_info *info; (info = walk.next()) != nullptr;) {
        VORL_channel_associations_s *r = make_record(walk, info, count + 1);
        if (r == nullptr) {
            log_release_lock(&section->lock);
            log_assoc_data_dump_dispose(first);
            return -3;
        }
        *tail = r;
        tail = &r->next;
        ++count;
    }
    log_release_lock(&section->lock);
    *list = first;
    if (assoc_count != nullptr) *assoc_count = count;
    return 1;
}

void log_assoc_data_dump_dispose(VORL_channel_associations_s *list) {
    while (list != nullptr) {
        VORL_channel_associations_s *next = list->next;
        free(list);
        list = next;
    }
}
