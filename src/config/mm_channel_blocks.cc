// mm_channel_blocks.cc - the channel blocks of the main configuration file.
//
// After the rewrite rules the file holds one block per channel, blocks
// separated by blank lines: a channel line (name and keywords), the
// official host line, then alias host lines.  A "defaults" block sets the
// record every later channel starts from (blocks accumulate) until a
// "nodefaults" block; localbehavior is never inherited, and a priority row
// of notices or backoff values taken from the defaults is replaced as a
// whole by the channel's own values.  Channels take positions 3 and up in
// file order ("bitbucket" 1, "filter_discard" 2) and are named in
// channame_hash at their position; the channel table and name table grow
// up to 8192 entries.  The channel type, found from the name's prefix
// (its text before the first "_") through a perfect hash, adjusts the
// stored record and sets the special channel positions.  At the end the
// special channels the file left out (reprocess, process, bitbucket,
// filter_discard) are created with an official host made of a host word,
// "." and the local channel's official host, cut to 40 characters; a host
// name already taken gets a four-digit counter written into it, and when
// all 10,000 forms are taken the channel is refused.
//
// A non-empty last line of the text is not read as a channel line.
//
// Interface (config_file.h): read_channel_phase, create_automatic_channels;
// (channel_internal.h): find_channel_type.  Diagnostics (reply 201; with
// the position text unless said otherwise): "no room in channel table for
// NAME"; "duplicate channel in channel table: NAME"; "internal symbol
// table error on channel: NAME"; "no room in string pool for local alias
// WORD"; "no official host name for channel NAME"; "official host is too
// long -- NAME"; "local host alias or proper name too long for system
// HOST"; for the automatic channels (no position text): "no room in
// channel table for reprocess" / "process", the two name-table messages
// and "no room in channel host table for HOST"; "no memory for the channel
// phase" (no position text).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include "config/channel_internal.h"
#include "config/config_internal.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/util/reply.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace vorl::config {
namespace {

constexpr int kNameWidth = 32;
constexpr int32_t kMaxChannels = 8192;
constexpr int kHostLimit = 40;
constexpr int32_t kCounterForms = 10000;
constexpr int32_t kFoldedNames = 0;

// ---- channel types ----

enum class name_rule : uint8_t { whole = 1, underscore = 2, either = 3 };

struct type_row {
    const char *prefix;
    name_rule rule;
    channel_type type;
};

// The rows of the perfect hash: row h holds the prefix whose length plus
// the values of its first and last characters is h.
constexpr type_row kTypeRows[32] = {
    {"", name_rule::whole, ct_none},
    {"p", name_rule::either, ct_p},
    {"", name_rule::whole, ct_none},
    {"tcp", name_rule::underscore, ct_tcp},
    {"ptcp", name_rule::underscore, ct_tcp},
    {"ftcp", name_rule::underscore, ct_tcp},
    {"px25", name_rule::underscore, ct_p},
    {"script", name_rule::either, ct_script},
    {"process", name_rule::whole, ct_process},
    {"mtcp", name_rule::underscore, ct_tcp},
    {"mrif", name_rule::underscore, ct_p},
    {"filter", name_rule::either, ct_filter},
    {"dsmtp", name_rule::underscore, ct_dsmtp},
    {"digest", name_rule::whole, ct_digest},
    {"reprocess", name_rule::whole, ct_reprocess},
    {"l", name_rule::whole, ct_local},
    {"dn", name_rule::underscore, ct_p},
    {"defragment", name_rule::whole, ct_defragment},
    {"ctcp", name_rule::underscore, ct_tcp},
    {"wtcp", name_rule::underscore, ct_tcp},
    {"xsmtp", name_rule::underscore, ct_dsmtp},
    {"disclaimer", name_rule::either, ct_disclaimer},
    {"bitbucket", name_rule::whole, ct_bitbucket},
    {"etcp", name_rule::underscore, ct_tcp},
    {"utcp", name_rule::underscore, ct_tcp},
    {"", name_rule::whole, ct_none},
    {"mailcrib", name_rule::either, ct_mailcrib},
    {"dbsync", name_rule::either, ct_sync},
    {"dirsync", name_rule::either, ct_sync},
    {"ldapsync", name_rule::either, ct_sync},
    {"drovenex", name_rule::either, ct_drovenex},
    {"conversion", name_rule::either, ct_conversion},
};

// Character values of the hash (0 for every character not listed).
struct hash_values {
    uint8_t v[256] = {};
    constexpr hash_values() {
        const char *chars = "5bcdeflmnprstuwx";
        const uint8_t values[] = {2, 13, 14, 7, 19, 1, 7, 5, 7, 0, 4, 1, 0, 20, 15, 15};
        for (int i = 0; chars[i] != '\0'; ++i) v[static_cast<unsigned char>(chars[i])] = values[i];
    }
};
constexpr hash_values kHashValues;

std::string_view trimmed_name(const char *name) {
    std::string_view n(name, kNameWidth);
    while (!n.empty() && (n.back() == ' ' || n.back() == '\0')) n.remove_suffix(1);
    return n;
}

// ---- the reading state that carries from block to block ----

struct channel_phase {
    mm_channel base;
    mm_channel current;
    mm_channel defaults;
    bool default_active = false;
    int default_notice_index[kPriorityRows] = {0, 0, 0};
    int default_backoff_index[kPriorityRows] = {0, 0, 0};
    bool bitbucket_present = false;
    bool discard_present = false;
    channel_line_state line_state;
};

channel_phase *phase_state() {
    static channel_phase *state = new (std::nothrow) channel_phase();
    return state;
}

std::string text_of(const vstring &v) { return std::string(v.body, size_t(std::max<int32_t>(v.length, 0))); }

bool is_comment_line(const bigvstring &line) {
    if (line.length <= 0) return false;
    const unsigned char c = static_cast<unsigned char>(line.body[0]);
    const charset &cc = mm_master_table->comment_chars;
    return c / 32 < unsigned(cc.count) && ((cc.bits[c / 32] >> (c % 32)) & 1u) != 0;
}

// The next logical line, also after a failure of the block already
// flagged; false when this reading failed.
bool read_line(config_reader *reader, bigvstring *line) {
    const bool flagged = reader->error;
    reader->error = false;
    config_readvstring(line, reader);
    const bool failed = reader->error;
    reader->error = flagged || failed;
    return !failed;
}

// The next logical line with its blanks compressed.
bool read_compressed(config_reader *reader, bigvstring *line) {
    if (!read_line(reader, line)) return false;
    bigcompress_blanks(line, line);
    return true;
}

// Reads and drops the lines up to the next blank line or the end.
void skip_block(config_reader *reader, bigvstring *line) {
    while (!config_eof(reader)) {
        if (!read_compressed(reader, line) || line->length == 0) return;
    }
}

// Grows the channel table and its name table by one entry when the next
// position reaches the table's end; false when there is no room.
bool room_for_channel(mm_master_record *m) {
    if (m->channel_table_use + 1 >= m->channel_table_size) {
        const int32_t old_size = m->channel_table_size;
        int32_t size = old_size;
        if (sy_resize_calc(&size, kMaxChannels, 1)) {
            void *grown = realloc(m->channel_table, sizeof(mm_channel) * size_t(size));
            if (grown != nullptr) {
                m->channel_table = static_cast<mm_channel *>(grown);
                memset(m->channel_table + old_size, 0, sizeof(mm_channel) * size_t(size - old_size));
                int32_t names_size = old_size;
                sy_tableentry *names = m->channame_hash;
                // Both follow one growth rule, so the name table reaches the
                // size the records were given.
                if (sy_resize(&names_size, kMaxChannels, 1, &names)) {
                    m->channame_hash = names;
                    m->channel_table_size = std::min(names_size, size);
                }
            }
        }
    }
    return m->channel_table_use < m->channel_table_size;
}

// Inserts name at entry position of channame_hash.
sy_error name_channel(mm_master_record *m, std::string_view name, int32_t position) {
    vstring v;
    initstring(&v, name.data(), static_cast<int32_t>(name.size()));
    int32_t first = position;
    return sy_find(&v, m->channame_hash, m->channel_table_size, sy_newsym, &first, position);
}

void set_deliveryflags_bits(mm_channel *c, int32_t set, int32_t clear) {
    c->deliveryflags = (c->deliveryflags | set) & ~clear;
}

void sort_when_delivery_bit(mm_channel *c, int32_t user_case) {
    if ((c->deliveryflags & 1) != 0 && user_case == 0) c->sortdirection = 1;
}

// The channel type's adjustments of the record stored at position p.
void adjust_for_type(mm_master_record *m, mm_channel *c, int32_t p, channel_phase *ph) {
    const std::string_view name = trimmed_name(c->chancode);
    const int32_t user_case = m->mailer_configuration.user_case;
    switch (find_channel_type(c->chancode)) {
    case ct_local:
        m->local_channel_index = p;
        if (c->eightbit == 2) c->eightbit = 1;
        set_deliveryflags_bits(c, 1 | 2 | 4, 0);
        if (c->validatelocal == -1) c->validatelocal = 1;
        if (user_case == 0) c->sortdirection = 1;
        break;
    case ct_p:
        set_deliveryflags_bits(c, 0, 1 | 2 | 4);
        break;
    case ct_tcp:
        if (c->smtp == 0) c->smtp = 4;
        if (c->daemon == 0 && c->smtp >= 1 && c->smtp <= 4 && c->multiplicity == 1) c->multiplicity = 2;
        sort_when_delivery_bit(c, user_case);
        break;
    case ct_dsmtp:
        if (c->smtp == 0) c->smtp = 4;
        sort_when_delivery_bit(c, user_case);
        break;
    case ct_sync:
        sort_when_delivery_bit(c, user_case);
        break;
    case ct_mailcrib:
        set_deliveryflags_bits(c, 4, 0);
        if (c->eightbit == 2) c->eightbit = 1;
        if (c->validatelocal == -1) c->validatelocal = 3;
        break;
    case ct_drovenex:
        if (c->eightbit == 2) c->eightbit = 1;
        set_deliveryflags_bits(c, 4, 0);
        if (c->validatelocal == -1) c->validatelocal = 4;
        break;
    case ct_digest:
        m->digest_channel_index = p;
        c->deliveryflags = 0;
        break;
    case ct_defragment:
        m->defragment_channel_index = p;
        c->deliveryflags = 0;
        break;
    case ct_process:
        m->process_channel_index = p;
        c->deliveryflags = 0;
        break;
    case ct_reprocess:
        m->reprocess_channel_index = p;
        c->deliveryflags = 0;
        break;
    case ct_bitbucket:
        ph->bitbucket_present = true;
        c->deliveryflags = 0;
        break;
    case ct_disclaimer:
        c->deliveryflags = 0;
        if (name == "disclaimer") m->disclaimer_channel_index = p;
        break;
    case ct_script:
        c->deliveryflags = 0;
        if (name == "script") m->script_channel_index = p;
        break;
    case ct_conversion:
        c->deliveryflags = 0;
        if (name == "conversion") m->conversion_channel_index = p;
        break;
    case ct_filter:
        if (name == "filter_discard") {
            ph->discard_present = true;
            c->deliveryflags = 0;
            c->direction = 2;
            break;
        }
        [[fallthrough]];
    case ct_none:
        if ((c->deliveryflags & 1) != 0) {
            if (user_case == 0) c->sortdirection = 1;
        } else if (c->smtp == 0) {
            c->sortdirection = -3;
        }
        break;
    }
}

// The identifiers of the line replace the first entries of their groups;
// the later entries of such a group become empty.
void merge_identifiers(mm_channel *c, const channel_line_state &s) {
    for (int g = 0; g < MM_ID_GROUPS; ++g) {
        const int n = s.current_id_counts[g];
        if (n == 0) continue;
        for (int i = 0; i < MM_IDS_PER_GROUP; ++i) {
            if (i < n)
                memcpy(c->ids[g][i], s.current_ids[g][i], kNameWidth);
            else
                c->ids[g][i][0] = ' ';
        }
    }
}

// Starts the work copy and the line state for a new channel line.
void start_work_copy(channel_phase *ph) {
    channel_line_state &s = ph->line_state;
    start_channel_line(&s);
    if (ph->default_active) {
        ph->current = ph->defaults;
        for (int r = 0; r < kPriorityRows; ++r) {
            s.current_notice_index[r] = ph->default_notice_index[r];
            s.current_backoff_index[r] = ph->default_backoff_index[r];
            s.default_notice_active[r] = ph->default_notice_index[r] > 0;
            s.default_backoff_active[r] = ph->default_backoff_index[r] > 0;
        }
        ph->current.localbehavior = 0;
    } else {
        ph->current = ph->base;
        for (int r = 0; r < kPriorityRows; ++r) {
            s.current_notice_index[r] = s.current_backoff_index[r] = 0;
            s.default_notice_active[r] = s.default_backoff_active[r] = false;
        }
    }
}

// The official host line of the channel at position p; false when reading
// must end.
bool read_official_host(config_reader *reader, mm_channel *c, int32_t p, bigvstring *line) {
    vstring host, second;
    host.length = 0;
    second.length = 0;
    while (!config_eof(reader)) {
        if (!read_line(reader, line)) return false;
        mm_parse_host_line(line, &host, &second, FALSE);
        if (host.length != -1) break;
    }
    if (host.length < 0) host.length = 0;
    const std::string name(trimmed_name(c->chancode));
    if (second.length > 0) {
        const int32_t i = mm_put_pool_string(&second, FALSE, FALSE);
        if (i < 0)
            config_fail(reader, RP_NO, "no room in string pool for local alias " + text_of(second));
        else
            c->local_alias = i;
    }
    if (host.length == 0) {
        c->official_hostname.length = 0;
        c->official_hostname.body[0] = '\0';
        config_fail(reader, RP_NO, "no official host name for channel " + name);
        return false;
    }
    if (host.length > kHostLimit) {
        initstring(&c->official_hostname, host.body, kHostLimit);
        config_fail(reader, RP_NO, "official host is too long -- " + name);
        return false;
    }
    copyvstring(&c->official_hostname, &host);
    if (add_host_entry(reader, &host, p, true, &host)) c->official_first = static_cast<uint16_t>(reader->host_hash_use);
    return !reader->error;
}

// The alias host lines of the channel at position p, up to the next blank
// line.
void read_alias_hosts(config_reader *reader, int32_t p, bigvstring *line) {
    mm_channel *c = &mm_master_table->channel_table[p - 1];
    int32_t last = c->official_first;
    vstring host, proper;
    while (!config_eof(reader)) {
        if (!read_line(reader, line)) break;
        mm_parse_host_line(line, &host, &proper, FALSE);
        if (host.length == -1) continue;
        if (host.length == 0) break;
        const bool too_long = proper.length > kHostLimit;
        if (too_long) proper.length = kHostLimit;
        c = &mm_master_table->channel_table[p - 1];
        if (!add_host_entry(reader, &host, p, false, proper.length > 0 ? &proper : &c->official_hostname)) continue;
        last = reader->host_hash_use;
        if (too_long)
            config_fail(reader, RP_NO, "local host alias or proper name too long for system " + text_of(host));
    }
    mm_master_table->channel_table[p - 1].official_last = static_cast<uint16_t>(last);
}

// Stores the work copy as a channel; false when reading must end.
bool store_channel(config_reader *reader, channel_phase *ph, bigvstring *line) {
    mm_master_record *m = mm_master_table;
    const std::string name(trimmed_name(ph->current.chancode));
    if (!room_for_channel(m)) {
        config_fail(reader, RP_NO, "no room in channel table for " + name);
        return false;
    }
    if (ph->current.headertrim || ph->current.innertrim) m->headertrimused = TRUE;
    if (ph->current.headerread) m->headerreadused = TRUE;
    int32_t p;
    if (name == "bitbucket")
        p = 1;
    else if (name == "filter_discard")
        p = 2;
    else
        p = ++m->channel_table_use;
    m->channel_table[p - 1] = ph->current;
    const sy_error e = name_channel(m, name, p);
    if (e == sy_duplicate)
        config_fail(reader, RP_NO, "duplicate channel in channel table: " + name);
    else if (e != sy_success)
        config_fail(reader, RP_NO, "internal symbol table error on channel: " + name);
    mm_channel *c = &m->channel_table[p - 1];
    adjust_for_type(m, c, p, ph);
    if (c->validatelocal == -1) c->validatelocal = 0;
    if (!read_official_host(reader, c, p, line) || reader->error) return false;
    read_alias_hosts(reader, p, line);
    return true;
}

// Finds the next channel line; false when the phase ends.
bool find_channel_line(config_reader *reader, bigvstring *line) {
    for (;;) {
        if (config_eof(reader)) return false;
        if (!read_compressed(reader, line)) return false;
        if (config_eof(reader)) return false;
        if (line->length == 0 || is_comment_line(*line)) continue;
        return true;
    }
}

void setup_phase(config_reader *reader, channel_phase *ph) {
    mm_master_record *m = mm_master_table;
    mm_channel_base(&ph->base);
    for (char *f : {ph->base.chancode, ph->base.user, ph->base.port, ph->base.expandchannel, ph->base.saslchannel,
                    ph->base.tlschannel})
        memset(f, ' ', kNameWidth);
    memset(ph->base.queue, 0, sizeof(ph->base.queue));
    memset(ph->base.notices, 0, sizeof(ph->base.notices));
    memset(ph->base.backoff, 0, sizeof(ph->base.backoff));
    memset(ph->base.ids, ' ', sizeof(ph->base.ids));
    sy_initialize(m->host_hash, m->host_hash_size, kFoldedNames);
    sy_initialize(m->channame_hash, m->channel_table_size, kFoldedNames);
    m->channel_table_use = 2;
    m->local_channel_index = m->reprocess_channel_index = m->process_channel_index = 0;
    m->defragment_channel_index = m->conversion_channel_index = m->script_channel_index = 0;
    m->disclaimer_channel_index = m->digest_channel_index = 0;
    m->headertrimused = m->headerreadused = FALSE;
    reader->host_hash_use = 0;
    ph->bitbucket_present = ph->discard_present = false;
    ph->default_active = false;
    ph->defaults = ph->base;
    for (int r = 0; r < kPriorityRows; ++r) ph->default_notice_index[r] = ph->default_backoff_index[r] = 0;
    m->any_alt_queue_dirs = 0;
}

// ---- automatic special channels ----

struct automatic_channel {
    const char *name;
    const char *host_word;
    int32_t fixed_position;  // 0: the next position
};

constexpr automatic_channel kAutomatic[] = {
    {"reprocess", "reprocessing", 0},
    {"process", "processing", 0},
    {"bitbucket", "bitbucket-garbage", 1},
    {"filter_discard", "filter-discard-garbage", 2},
};

bool is_present(const automatic_channel &a, const mm_master_record *m, const channel_phase *ph) {
    if (a.fixed_position == 1) return ph->bitbucket_present;
    if (a.fixed_position == 2) return ph->discard_present;
    return std::string_view(a.name) == "reprocess" ? m->reprocess_channel_index != 0 : m->process_channel_index != 0;
}

void fail_plain(config_reader *reader, const std::string &text) {
    set_global_reply(RP_NO, text);
    reader->error = true;
}

bool host_taken(const mm_master_record *m, const std::string &host) {
    vstring v;
    initstring(&v, host.data(), static_cast<int32_t>(host.size()));
    int32_t first = 1;
    return sy_find(&v, m->host_hash, m->host_hash_size, sy_oldsym, &first, m->host_hash_size) == sy_success;
}

// The official host of an automatic channel: the host word, "." and the
// local channel's official host, with a counter written in while the name
// is taken; false (reported) when no form is free.
bool enter_automatic_host(config_reader *reader, mm_channel *c, int32_t position, const char *host_word) {
    mm_master_record *m = mm_master_table;
    vstring local{};
    if (m->local_channel_index > 0 && m->local_channel_index <= m->channel_table_use)
        copyvstring(&local, &m->channel_table[m->local_channel_index - 1].official_hostname);
    const int32_t length = local.length;
    int32_t k = 39 - length;
    if (k <= 4) k = 5;
    if (k > 12) k = 12;
    std::string host = std::string(host_word) + "." + text_of(local);
    if (host.size() > size_t(kHostLimit)) host.resize(host[kHostLimit - 1] == '.' ? kHostLimit - 1 : kHostLimit);
    if (host.size() < size_t(k)) host.resize(size_t(k), '0');
    for (int32_t retry = 0; host_taken(m, host); ++retry) {
        if (retry == kCounterForms) {
            fail_plain(reader, "no room in channel host table for " + host);
            return false;
        }
        int32_t n = retry;
        for (int32_t d = 0; d < 4; ++d, n /= 10) host[size_t(k - 1 - d)] = static_cast<char>('0' + n % 10);
    }
    vstring name;
    initstring(&name, host.data(), static_cast<int32_t>(host.size()));
    if (!add_host_entry(reader, &name, position, true, &name)) {
        fail_plain(reader, "no room in channel host table for " + host);
        return false;
    }
    copyvstring(&c->official_hostname, &name);
    c->official_first = c->official_last = static_cast<uint16_t>(reader->host_hash_use);
    return true;
}

void create_one(config_reader *reader, const automatic_channel &a, channel_phase *ph) {
    mm_master_record *m = mm_master_table;
    int32_t p = a.fixed_position;
    if (p == 0) {
        if (!room_for_channel(m)) {
            fail_plain(reader, std::string("no room in channel table for ") + a.name);
            return;
        }
        p = ++m->channel_table_use;
    }
    mm_channel *c = &m->channel_table[p - 1];
    *c = ph->default_active ? ph->defaults : ph->base;
    memset(c->chancode, ' ', kNameWidth);
    memcpy(c->chancode, a.name, strlen(a.name));
    if (a.fixed_position == 0) {
        if (std::string_view(a.name) == "reprocess")
            m->reprocess_channel_index = p;
        else
            m->process_channel_index = p;
    }
    const sy_error e = name_channel(m, a.name, p);
    if (e == sy_duplicate)
        fail_plain(reader, std::string("duplicate channel in channel table: ") + a.name);
    else if (e != sy_success)
        fail_plain(reader, std::string("internal symbol table error on channel: ") + a.name);
    c->deliveryflags = 0;
    enter_automatic_host(reader, c, p, a.host_word);
}

}  // namespace

channel_type find_channel_type(const char *name) {
    const std::string_view whole = trimmed_name(name);
    const size_t cut = whole.find('_');
    const std::string_view prefix = whole.substr(0, cut);
    if (prefix.empty()) return ct_none;
    const size_t h = prefix.size() + kHashValues.v[static_cast<unsigned char>(prefix.front())] +
                     kHashValues.v[static_cast<unsigned char>(prefix.back())];
    if (h < 1 || h > 31) return ct_none;
    const type_row &row = kTypeRows[h];
    if (prefix != row.prefix) return ct_none;
    const bool underscore = cut != std::string_view::npos;
    switch (row.rule) {
    case name_rule::whole:
        return underscore ? ct_none : row.type;
    case name_rule::underscore:
        return underscore ? row.type : ct_none;
    case name_rule::either:
        return row.type;
    }
    return ct_none;
}

void read_channel_phase(config_reader *reader) {
    channel_phase *ph = phase_state();
    if (ph == nullptr || mm_master_table == nullptr) {
        fail_plain(reader, "no memory for the channel phase");
        return;
    }
    setup_phase(reader, ph);
    bigvstring *line = static_cast<bigvstring *>(malloc(sizeof(bigvstring)));
    if (line == nullptr) {
        fail_plain(reader, "no memory for the channel phase");
        return;
    }
    while (!reader->error && find_channel_line(reader, line)) {
        start_work_copy(ph);
        bigcatchar(line, ' ');
        process_channel_line(reader, line, &ph->current, &ph->line_state);
        merge_identifiers(&ph->current, ph->line_state);
        const std::string_view name = trimmed_name(ph->current.chancode);
        if (name == "defaults") {
            ph->defaults = ph->current;
            for (int r = 0; r < kPriorityRows; ++r) {
                ph->default_notice_index[r] = ph->line_state.current_notice_index[r];
                ph->default_backoff_index[r] = ph->line_state.current_backoff_index[r];
            }
            ph->default_active = true;
            skip_block(reader, line);
            continue;
        }
        if (name == "nodefaults") {
            ph->default_active = false;
            skip_block(reader, line);
            continue;
        }
        if (!store_channel(reader, ph, line)) break;
    }
    free(line);
}

void create_automatic_channels(config_reader *reader) {
    channel_phase *ph = phase_state();
    if (ph == nullptr || mm_master_table == nullptr) return;
    for (const automatic_channel &a : kAutomatic) {
        if (reader->error) return;
        if (!is_present(a, mm_master_table, ph)) create_one(reader, a, ph);
    }
}

}  // namespace vorl::config
