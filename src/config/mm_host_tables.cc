// mm_host_tables.cc - the host tables of the main configuration, the
// split of configuration lines into words, and the conversion between a
// channel's table position and its record.
//
// Host entry n (numbered in file order across the channel blocks) holds
// the host name at entry n of host_hash (folded to lower case), the table
// position of its channel in host_channel[n - 1], the official name to use
// for it (at most 40 characters, case as written) in host_official[n - 1]
// and whether it is its channel's official host in host_main_entry[n - 1].
// The four arrays grow together, one needed entry at a time by the usual
// factor, up to 32767 entries; the parallel arrays are grown first, so
// that they are never shorter than host_hash_size.
//
// Interface: mm_parse_host_line, channel_index_to_ptr, channel_ptr_to_index
// (vorl/config/readers.h); add_host_entry (config_file.h).
//
// Diagnostics (201 and the position text, through config_fail):
//   "duplicate host in channel table -- HOST"
//   "host name in channel table too long -- HOST"
//   "no room in channel host table for HOST"
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config_file.h"
#include "config/config_internal.h"
#include "vorl/config/channel.h"
#include "vorl/config/readers.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

constexpr int32_t kHostTableMaximum = SY_MAX_TABLESIZE;

bool in_set(const charset &set, unsigned char c) {
    const int32_t word = c / 32;
    return word < set.count && (set.bits[word] >> (c % 32) & 1u) != 0;
}

void set_word(vstring *v, const char *from, int32_t n) {
    if (n > VSTRING_CAPACITY) n = VSTRING_CAPACITY;
    if (n < 0) n = 0;
    memcpy(v->body, from, static_cast<size_t>(n));
    v->length = n;
    v->body[n] = '\0';
}

// True when the line holds a tab, two blanks in a row or a blank at
// either end.
bool needs_compression(const bigvstring *line) {
    const int32_t n = line->length;
    if (n == 0) return false;
    const char *b = line->body;
    if (b[0] == ' ' || b[n - 1] == ' ') return true;
    for (int32_t i = 0; i < n; ++i)
        if (b[i] == '\t' || (b[i] == ' ' && b[i + 1] == ' ')) return true;
    return false;
}

// Blanks and tabs: every run becomes one blank, none at either end.
void compress_blanks(bigvstring *line) {
    if (!needs_compression(line)) {
        line->body[line->length] = '\0';
        return;
    }
    int32_t out = 0;
    bool pending = false;
    for (int32_t i = 0; i < line->length; ++i) {
        const char c = line->body[i];
        if (c == ' ' || c == '\t') {
            pending = out > 0;
            continue;
        }
        if (pending) line->body[out++] = ' ';
        pending = false;
        line->body[out++] = c;
    }
    line->length = out;
    line->body[out] = '\0';
}

// Grows a parallel array of elements of T to new_size entries, keeping
// the first old_size; false (array unchanged) without memory.
template <class T>
bool grow_parallel(T *&array, int32_t old_size, int32_t new_size) {
    auto *grown = static_cast<T *>(calloc(static_cast<size_t>(new_size), sizeof(T)));
    if (grown == nullptr) return false;
    if (array != nullptr && old_size > 0) memcpy(grown, array, sizeof(T) * static_cast<size_t>(old_size));
    free(array);
    array = grown;
    return true;
}

void grow_host_tables(mm_master_record *m) {
    const int32_t old_size = m->host_hash_size;
    int32_t new_size = old_size;
    if (!sy_resize_calc(&new_size, kHostTableMaximum, 1)) return;
    if (!grow_parallel(m->host_channel, old_size, new_size) || !grow_parallel(m->host_official, old_size, new_size) ||
        !grow_parallel(m->host_main_entry, old_size, new_size))
        return;
    sy_resize(&m->host_hash_size, kHostTableMaximum, 1, &m->host_hash);
}

}  // namespace

bool add_host_entry(config_reader *reader, const vstring *host, int32_t channel_position, bool official,
                    const vstring *official_name) {
    mm_master_record *m = mm_master_table;
    const int32_t use = ++reader->host_hash_use;
    if (use >= m->host_hash_size) grow_host_tables(m);
    sy_error e = sy_noroom;
    if (use < m->host_hash_size) {
        int32_t first = use;
        e = sy_find(host, m->host_hash, m->host_hash_size, sy_newsym, &first, use);
    }
    if (e != sy_success) {
        --reader->host_hash_use;  // the counter names the last entry stored
        const char *why = e == sy_duplicate  ? "duplicate host in channel table -- "
                          : e == sy_toolong ? "host name in channel table too long -- "
                                            : "no room in channel host table for ";
        config_fail(reader, RP_NO, std::string(why) + std::string(host->body, static_cast<size_t>(host->length)));
        return false;
    }
    m->host_channel[use - 1] = static_cast<int16_t>(channel_position);
    shortvstring &name = m->host_official[use - 1];
    const int32_t n = std::min(official_name->length < 0 ? 0 : official_name->length, SHORTVSTRING_CAPACITY - 2);
    memcpy(name.body, official_name->body, static_cast<size_t>(n));
    name.length = n;
    name.body[n] = '\0';
    m->host_main_entry[use - 1] = official ? TRUE : FALSE;
    return true;
}

}  // namespace vorl::config

using namespace vorl::config;

void mm_parse_host_line(bigvstring *line, vstring *left, vstring *right, boolean rest) {
    compress_blanks(line);
    set_word(right, "", 0);
    const charset *comments = mm_master_table != nullptr ? &mm_master_table->comment_chars : nullptr;
    if (line->length > 0 && comments != nullptr && in_set(*comments, static_cast<unsigned char>(line->body[0]))) {
        left->length = -1;
        left->body[0] = '\0';
        return;
    }
    const char *body = line->body;
    const char *blank = static_cast<const char *>(memchr(body, ' ', static_cast<size_t>(line->length)));
    if (blank == nullptr) {
        set_word(left, body, line->length);
        return;
    }
    set_word(left, body, static_cast<int32_t>(blank - body));
    const char *after = blank + 1;
    const int32_t left_over = line->length - static_cast<int32_t>(after - body);
    if (rest) {
        set_word(right, after, left_over);
        return;
    }
    const char *next = static_cast<const char *>(memchr(after, ' ', static_cast<size_t>(left_over)));
    set_word(right, after, next == nullptr ? left_over : static_cast<int32_t>(next - after));
}

struct mm_channel *channel_index_to_ptr(int32_t channel_index) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->channel_table == nullptr || channel_index < 1 || channel_index > m->channel_table_size)
        return nullptr;
    return m->channel_table + (channel_index - 1);
}

int16_t channel_ptr_to_index(const struct mm_channel *channel) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->channel_table == nullptr || channel == nullptr) return 0;
    const ptrdiff_t distance = channel - m->channel_table;
    if (distance < 0 || distance >= m->channel_table_size) return 0;
    return static_cast<int16_t>(distance + 1);
}
