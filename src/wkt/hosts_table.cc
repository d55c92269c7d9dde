// hosts_table.cc - the hosts file read once into a hashed table.
//
// The build (qel_init_htent, test, global lock, test again) reads the file
// whole, cleans it into records of single-blank-separated words (address,
// official name, aliases), makes one host entry per record with an IPv4
// address and a name, and indexes every entry in one array of chains under
// its name, each alias and its address.  Chains keep file order, so the
// first matching node is the earliest record.  After the build nothing is
// written: lookups run without a lock.  A name on several records is
// answered with the calling thread's merged entry (thread-specific key
// getht_key, freed by getht_destructor), whose address list follows the
// file.
//
// Memory: the text, the entries, the alias lists, the chain nodes and the
// index are five blocks sized from counts taken before they are filled;
// the nodes of one chain lie side by side in file order (placed by a
// count of each chain's nodes), so the build is linear in the file and a
// walk reads one run of memory.  Any failed allocation frees what was made
// and returns -1 with the table unbuilt.
//
// Interface (wkt/hosts_table.h): qel_init_htent, wkt_gethtbyname,
// wkt_gethtbyaddr; for tests qel_reset_htent_for_test,
// qel_fail_htent_allocs_for_test, qel_htent_shape_for_test.
// Diagnostics: "init_htent: error parsing IP address for host #%d in %s,
// ignoring" on standard error for a record that is skipped and whose first
// word has no ":".
#include "wkt/hosts_table.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/fixed_paths.h"
#include "vorl/os/p_thread.h"
#include "vorl/wkt_socket.h"

namespace {

// One node of a chain: an entry under a name (null for an address node),
// with the key's whole hash so that a walk compares names only on a match.
struct hash_chain {
    hostent *entry;
    const char *name;
    hash_chain *next;
    uint32_t hash;
};

// A host entry with room for its one address.
struct HostRecord {
    hostent entry;
    in_addr_t address;
    char *addresses[2];
};

// The calling thread's merged entry: a copy of the first entry with an
// address list of its own, which grows and is reused.
struct MergedEntry {
    hostent entry;
    char **addresses;
    size_t room;
};

// The built table; every pointer is null while it is unbuilt.
struct Table {
    char *text = nullptr;
    HostRecord *records = nullptr;
    char **alias_lists = nullptr;
    hash_chain *nodes = nullptr;
    hash_chain **hash_index = nullptr;
    int hash_used = 0;
    int record_count = 0;
    int entry_count = 0;
};

Table table;
std::atomic<bool> ht_init{false};
bool key_made = false;
p_thread_key_t getht_key = 0;
long allocs_left = -1;  // tests: allocations that may still succeed (-1: all)

bool may_allocate() {
    if (allocs_left == 0) return false;
    if (allocs_left > 0) --allocs_left;
    return true;
}

void *ht_alloc(size_t size) { return may_allocate() ? std::malloc(size == 0 ? 1 : size) : nullptr; }

void *ht_realloc(void *block, size_t size) { return may_allocate() ? std::realloc(block, size) : nullptr; }

void getht_destructor(void *value) {
    auto *merged = static_cast<MergedEntry *>(value);
    std::free(merged->addresses);
    std::free(merged);
}

void free_table() {
    std::free(table.text);
    std::free(table.records);
    std::free(table.alias_lists);
    std::free(table.nodes);
    std::free(table.hash_index);
    table = Table{};
}

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool same_name(const char *a, const char *b) {
    for (; *a && fold(*a) == fold(*b); ++a, ++b) {
    }
    return fold(*a) == fold(*b);
}

// Reads the file whole into a buffer that starts at 4096 bytes and doubles,
// with a line end appended.  A file that cannot be opened or read gives an
// empty text; null when memory ran out.
char *load_htbuff(const char *path, size_t *length) {
    size_t room = 4096, used = 0;
    char *text = static_cast<char *>(ht_alloc(room));
    if (text == nullptr) return nullptr;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    bool failed = fd < 0;
    while (!failed) {
        if (used + 1 >= room) {
            char *bigger = static_cast<char *>(ht_realloc(text, room * 2));
            if (bigger == nullptr) {
                std::free(text);
                close(fd);
                return nullptr;
            }
            text = bigger;
            room *= 2;
        }
        const ssize_t got = read(fd, text + used, room - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed = true;
        if (got <= 0) break;
        used += static_cast<size_t>(got);
    }
    if (fd >= 0) close(fd);
    if (failed) used = 0;
    text[used++] = '\n';
    *length = used;
    return text;
}

// Cleans the text in place into records ending in NUL: comments dropped,
// runs of blanks, tabs and CRs made one blank, none at either end, empty
// lines dropped.  Returns the record count; *length becomes the cleaned
// size and *words the count of words in all records.
int cleanup_htbuff(char *text, size_t *length, size_t *words) {
    size_t out = 0;
    int records = 0;
    bool comment = false, blank = false;
    const size_t end = *length;
    for (size_t in = 0; in < end; ++in) {
        const char c = text[in] == '\0' ? ' ' : text[in];
        if (c == '\n') {
            if (out > 0 && text[out - 1] != '\0') {
                text[out++] = '\0';
                ++records;
            }
            comment = blank = false;
        } else if (comment || c == '#') {
            comment = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            blank = true;
        } else {
            if (out == 0 || text[out - 1] == '\0') {
                ++*words;
            } else if (blank) {
                text[out++] = ' ';
                ++*words;
            }
            blank = false;
            text[out++] = c;
        }
    }
    *length = out;
    return records;
}

// The next word of a record at *p (cut off with NUL), or null at its end.
char *get_hostname(char **p) {
    char *word = *p;
    if (*word == '\0') return nullptr;
    char *blank = std::strchr(word, ' ');
    if (blank == nullptr) {
        *p = word + std::strlen(word);
    } else {
        *blank = '\0';
        *p = blank + 1;
    }
    return word;
}

// The record's first word read as an IPv4 address when it consists of
// digits and dots only.
bool get_address(const char *word, in_addr_t *address) {
    if (word == nullptr || *word == '\0') return false;
    for (const char *c = word; *c; ++c)
        if ((*c < '0' || *c > '9') && *c != '.') return false;
    *address = wkt_inet_addr(word);
    return true;
}

// Appends value to the null-terminated list at *list, whose pointers fill
// *count of *room slots; false when the list cannot grow.
bool add_to_ptrarray(char ***list, size_t *count, size_t *room, char *value) {
    if (*count + 2 > *room) {
        const size_t bigger = *room < 4 ? 4 : *room * 2;
        auto *grown = static_cast<char **>(ht_realloc(*list, bigger * sizeof(char *)));
        if (grown == nullptr) return false;
        *list = grown;
        *room = bigger;
    }
    (*list)[(*count)++] = value;
    (*list)[*count] = nullptr;
    return true;
}

// The hashes mix every byte (32-bit FNV-1a, letters folded to lower case
// for names) before reducing modulo the index size.  A plain sum of the
// bytes would put names that differ in a few digits, and the addresses of
// one network, into a few hundred chains whatever the index size; chains
// keep file order, so the choice of hash changes no result.
uint32_t fnv1a(uint32_t h, unsigned char c) { return (h ^ c) * 16777619u; }

uint32_t compute_hash_name(const char *name) {
    uint32_t h = 2166136261u;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; ++c) h = fnv1a(h, fold(*c));
    return h;
}

uint32_t compute_hash_addr(const void *address) {
    const auto *b = static_cast<const unsigned char *>(address);
    uint32_t h = 2166136261u;
    for (int i = 0; i < 4; ++i) h = fnv1a(h, b[i]);
    return h;
}

uint32_t index_size(int records) { return records < 1024 ? 257 : records < 10240 ? 2003 : 7919; }

// Calls key(name, hash) for each key of entry: its name, each alias, and
// last its address (name null).
template <class F>
void add_to_hash_htent(hostent *entry, F key) {
    key(entry->h_name, compute_hash_name(entry->h_name));
    for (char **alias = entry->h_aliases; *alias; ++alias) key(*alias, compute_hash_name(*alias));
    key(nullptr, compute_hash_addr(entry->h_addr_list[0]));
}

// Parses the records into entries; false when memory ran out.
bool parse_records(size_t words, const char *path) {
    const size_t records = static_cast<size_t>(table.record_count);
    table.records = static_cast<HostRecord *>(ht_alloc(records * sizeof(HostRecord)));
    // Each record's aliases (its words less two) and a terminating null.
    table.alias_lists = static_cast<char **>(ht_alloc((words + records) * sizeof(char *)));
    if (table.records == nullptr || table.alias_lists == nullptr) return false;
    char **aliases = table.alias_lists;
    char *p = table.text;
    for (int number = 1; number <= table.record_count; ++number) {
        char *record = p;
        p = record + std::strlen(record) + 1;
        char *word = get_hostname(&record);
        HostRecord &r = table.records[table.entry_count];
        char *name = nullptr;
        if (!get_address(word, &r.address) || (name = get_hostname(&record)) == nullptr) {
            if (std::strchr(word, ':') == nullptr)
                std::fprintf(stderr, "init_htent: error parsing IP address for host #%d in %s, ignoring\n", number,
                             path);
            continue;
        }
        r.addresses[0] = reinterpret_cast<char *>(&r.address);
        r.addresses[1] = nullptr;
        r.entry = hostent{name, aliases, AF_INET, 4, r.addresses};
        for (char *alias; (alias = get_hostname(&record)) != nullptr;) *aliases++ = alias;
        *aliases++ = nullptr;
        ++table.entry_count;
    }
    return true;
}

// Builds the index over the parsed entries (at most words keys); false
// when memory ran out.  The keys' hashes are taken once in file order while
// each chain's nodes are counted; each key is then placed after the keys
// of the chains before its own and of its chain's earlier keys.
bool add_to_hash(size_t words) {
    const uint32_t size = index_size(table.record_count);
    table.hash_used = static_cast<int>(size);
    table.hash_index = static_cast<hash_chain **>(ht_alloc(size * sizeof(hash_chain *)));
    table.nodes = static_cast<hash_chain *>(ht_alloc(words * sizeof(hash_chain)));
    auto *ends = static_cast<size_t *>(ht_alloc((size + 1) * sizeof(size_t)));
    auto *hashes = static_cast<uint32_t *>(ht_alloc(words * sizeof(uint32_t)));
    if (table.hash_index == nullptr || table.nodes == nullptr || ends == nullptr || hashes == nullptr) {
        std::free(ends);
        std::free(hashes);
        return false;
    }
    std::memset(ends, 0, (size + 1) * sizeof(size_t));
    size_t keys = 0;
    for (int i = 0; i < table.entry_count; ++i)
        add_to_hash_htent(&table.records[i].entry, [&](const char *, uint32_t hash) {
            hashes[keys++] = hash;
            ++ends[hash % size + 1];
        });
    for (uint32_t b = 0; b < size; ++b) ends[b + 1] += ends[b];  // ends[b]: where chain b starts
    keys = 0;
    for (int i = 0; i < table.entry_count; ++i) {
        hostent *entry = &table.records[i].entry;
        add_to_hash_htent(entry, [&](const char *name, uint32_t) {
            const uint32_t hash = hashes[keys++];
            table.nodes[ends[hash % size]++] = hash_chain{entry, name, nullptr, hash};
        });
    }
    for (uint32_t b = 0, begin = 0; b < size; begin = static_cast<uint32_t>(ends[b++])) {
        table.hash_index[b] = begin < ends[b] ? &table.nodes[begin] : nullptr;
        for (size_t n = begin; n + 1 < ends[b]; ++n) table.nodes[n].next = &table.nodes[n + 1];
    }
    std::free(ends);
    std::free(hashes);
    return true;
}

int build_table() {
    if (!key_made) {
        if (p_thread_key_create(&getht_key, getht_destructor) != 0) return -1;
        key_made = true;
    }
    const char *path = vorl::os::fixed_path(vorl::os::FixedPath::hosts_file);
    size_t length = 0, words = 0;
    table.text = load_htbuff(path, &length);
    if (table.text == nullptr) return -1;
    table.record_count = cleanup_htbuff(table.text, &length, &words);
    if (!parse_records(words, path) || !add_to_hash(words)) {
        free_table();
        return -1;
    }
    return 0;
}

// The calling thread's merged entry block, made on first use; null when
// memory ran out.
MergedEntry *qel_getht_allocate() {
    auto *merged = static_cast<MergedEntry *>(p_thread_getspecific(getht_key));
    if (merged != nullptr) return merged;
    merged = static_cast<MergedEntry *>(ht_alloc(sizeof(MergedEntry)));
    if (merged == nullptr) return nullptr;
    *merged = MergedEntry{};
    if (p_thread_setspecific(getht_key, merged) != 0) {
        std::free(merged);
        return nullptr;
    }
    return merged;
}

}  // namespace

int qel_init_htent() {
    if (ht_init.load(std::memory_order_acquire)) return 0;
    p_thread_lock_global_np();
    int status = 0;
    if (!ht_init.load(std::memory_order_relaxed)) {
        status = build_table();
        if (status == 0) ht_init.store(true, std::memory_order_release);
    }
    p_thread_unlock_global_np();
    return status;
}

struct hostent *wkt_gethtbyname(const char *name) {
    if (name == nullptr || qel_init_htent() != 0 || table.hash_used == 0) return nullptr;
    hostent *result = nullptr;
    const hostent *last = nullptr;
    MergedEntry *merged = nullptr;
    size_t count = 0;
    bool complete = true;
    const uint32_t hash = compute_hash_name(name);
    for (hash_chain *node = table.hash_index[hash % table.hash_used]; node; node = node->next) {
        if (node->hash != hash || node->name == nullptr || !same_name(node->name, name)) continue;
        if (result == nullptr) {
            result = node->entry;
            last = result;
            continue;
        }
        if (node->entry == last) continue;  // the same record under a repeated name
        if (merged == nullptr) {
            if ((merged = qel_getht_allocate()) == nullptr) return nullptr;
            count = 0;
            complete = add_to_ptrarray(&merged->addresses, &count, &merged->room, result->h_addr_list[0]);
        }
        if (!complete || !add_to_ptrarray(&merged->addresses, &count, &merged->room, node->entry->h_addr_list[0])) {
            complete = false;
            break;
        }
        last = node->entry;
    }
    if (merged == nullptr) return result;
    // The thread's entry names its address list even when a merge failed,
    // so that it never holds a list that has been moved.
    merged->entry = *result;
    merged->entry.h_addr_list = merged->addresses;
    return complete ? &merged->entry : nullptr;
}

struct hostent *wkt_gethtbyaddr(const void *address, socklen_t length, int family) {
    if (address == nullptr || length != 4 || qel_init_htent() != 0 || table.hash_used == 0) return nullptr;
    const uint32_t hash = compute_hash_addr(address);
    for (hash_chain *node = table.hash_index[hash % table.hash_used]; node; node = node->next) {
        const hostent *e = node->entry;
        if (node->hash == hash && node->name == nullptr && e->h_length == static_cast<int>(length) &&
            e->h_addrtype == family && std::memcmp(e->h_addr_list[0], address, length) == 0)
            return node->entry;
    }
    return nullptr;
}

void qel_reset_htent_for_test() {
    p_thread_lock_global_np();
    free_table();
    ht_init.store(false, std::memory_order_release);
    p_thread_unlock_global_np();
}

void qel_fail_htent_allocs_for_test(long allowed) { allocs_left = allowed; }

void qel_htent_shape_for_test(int *hash_used, int *chains_used, int *longest_chain) {
    int used = 0, longest = 0;
    for (int i = 0; i < table.hash_used; ++i) {
        int length = 0;
        for (const hash_chain *node = table.hash_index[i]; node; node = node->next) ++length;
        if (length > 0) ++used;
        if (length > longest) longest = length;
    }
    *hash_used = table.hash_used;
    *chains_used = used;
    *longest_chain = longest;
}
