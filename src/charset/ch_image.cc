// ch_image.cc - the compiled image of the character-set database: its
// layout, attaching and checking one, and writing one.
//
// Interface (ch_image.h): ch_attach_image, ch_write_image.
//
// Layout (all integers little-endian; the build is little-endian):
//   0    ch_image_master_record, 176 bytes: the version text "6.0-3     ",
//        2 bytes of fill, then the counts of ch_master_record in its order
//        (name content and magic keep use before size) with each of the 18
//        tables given as an offset from the image's start; `names` is 0.
//   176  the tables, each 8-byte aligned, laid out exactly as in memory at
//        the full size of the table (use <= size); fill bytes are zero.
// Table bytes: chars chars_size; charset_def 716 each; charset_name 72 and
// charset_ref 2 per name entry; charnames 65,536 x 4; charsub_def 4;
// charsub_unit 12; chardup_def 8; name_content 20; magic_entry 28; both
// country tables 72 per entry; language_code_hash 72 and language_number 8
// per entry; oid_table 32; hangul_tables 65,724; jis_tables 65,536;
// esc_table 2,048 x 4.
//
// An image is used only after every part of it was checked against the
// file: each table inside the file at its size, each use within its size,
// each string index inside the used pool, each record number inside its
// table's use, the name tables' sizes and headers, the object-identifier
// tree free of shared nodes and cycles.  The checks are one pass over each
// table.  A refused image is unmapped again.
//
// Diagnostics (reply 201): "compiled character set version mismatch;
// recompile with vorl chbuild"; "compiled character set image is damaged: "
// and the reason.
#include "charset/ch_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "charset/ch_internal.h"
#include "vorl/os/environ.h"
#include "vorl/os/share.h"
#include "vorl/os/tailor.h"
#include "vorl/util/strings.h"

namespace vorl::charset {
namespace {

constexpr size_t kHeader = sizeof(ch_image_master_record);
constexpr int64_t kEntry = sizeof(sy_tableentry);

// One table: where its offset sits in the image record, where its pointer
// sits in the memory record, and its size in bytes.
struct Table {
    const char *name;
    size_t image_field;
    size_t memory_field;
    int64_t (*bytes)(const ch_image_master_record &h);
};

#define CH_TABLE(f, expr) \
    {#f, offsetof(ch_image_master_record, f), offsetof(ch_master_record, f), \
     [](const ch_image_master_record &h) -> int64_t { (void)h; return (expr); }}

const Table kTables[] = {
    CH_TABLE(chars, int64_t{h.chars_size}),
    CH_TABLE(charset_def, int64_t{h.charset_def_size} * 716),
    CH_TABLE(charset_name, int64_t{h.charset_name_size} * kEntry),
    CH_TABLE(charset_ref, int64_t{h.charset_name_size} * 2),
    CH_TABLE(charnames, int64_t{CH_CHARNAMES_ENTRIES} * 4),
    CH_TABLE(charsub_def, int64_t{h.charsub_def_size} * 4),
    CH_TABLE(charsub_unit, int64_t{h.charsub_unit_size} * 12),
    CH_TABLE(chardup_def, int64_t{h.chardup_def_size} * 8),
    CH_TABLE(name_content, int64_t{h.name_content_size} * 20),
    CH_TABLE(magic_entry, int64_t{h.magic_entry_size} * 28),
    CH_TABLE(country_code_hash, int64_t{h.country_hash_size} * kEntry),
    CH_TABLE(country_name_hash, int64_t{h.country_hash_size} * kEntry),
    CH_TABLE(language_code_hash, int64_t{h.language_hash_size} * kEntry),
    CH_TABLE(language_number, int64_t{h.language_hash_size} * 8),
    CH_TABLE(oid_table, int64_t{h.oid_table_size} * 32),
    CH_TABLE(hangul_tables, int64_t{sizeof(ch_hangul_tables)}),
    CH_TABLE(jis_tables, int64_t{sizeof(ch_jis_tables)}),
    CH_TABLE(esc_table, int64_t{CH_ESC_TABLE_ENTRIES} * 4),
};
#undef CH_TABLE
static_assert(sizeof(kTables) / sizeof(kTables[0]) == 18, "18 tables");

// The counts both records share, copied field by field.
#define CH_COUNTS(X)                                                                             \
    X(chars_size) X(chars_use) X(charset_def_size) X(charset_def_use) X(charset_name_size)       \
    X(charsub_def_size) X(charsub_def_use) X(charsub_unit_size) X(charsub_unit_use)             \
    X(chardup_def_size) X(chardup_def_use) X(ps_count) X(ps_offset) X(name_content_use)         \
    X(name_content_size) X(magic_entry_use) X(magic_entry_size) X(country_hash_size)            \
    X(language_hash_size) X(oid_table_use) X(oid_table_size) X(us_ascii_index)

uint32_t &image_offset(ch_image_master_record &h, const Table &t) {
    return *reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(&h) + t.image_field);
}
void *&memory_pointer(ch_master_record &m, const Table &t) {
    return *reinterpret_cast<void **>(reinterpret_cast<char *>(&m) + t.memory_field);
}

// ---- checking ----

// The checks of one image; fail() records the first reason.
class Checker {
  public:
    Checker(size_t len, const ch_image_master_record &h, const ch_master_record &m) : len_(len), h_(h), m_(m) {}

    const char *run() {
        return tables() && counts() && pool_refs() && charsets() && names() && substitutions() &&
                       content_rules() && languages() && oids()
                   ? nullptr
                   : reason_;
    }

  private:
    bool fail(const char *why) {
        reason_ = why;
        return false;
    }
    // Every table inside the file at its size, 4-byte aligned.
    bool tables() {
        for (const Table &t : kTables) {
            const int64_t bytes = t.bytes(h_);
            const uint32_t off = image_offset(const_cast<ch_image_master_record &>(h_), t);
            if (bytes < 0) return fail("negative table size");
            if (off < kHeader || off % 4 != 0 || int64_t{off} + bytes > static_cast<int64_t>(len_))
                return fail("table outside the file");
        }
        return true;
    }
    static bool within(int32_t use, int32_t size) { return use >= 0 && use <= size; }
    static bool name_size(int32_t size) { return size >= 2 && size <= SY_MAX_TABLESIZE; }
    bool counts() {
        if (!within(h_.chars_use, h_.chars_size) || !within(h_.charset_def_use, h_.charset_def_size) ||
            !within(h_.charsub_def_use, h_.charsub_def_size) ||
            !within(h_.charsub_unit_use, h_.charsub_unit_size) ||
            !within(h_.chardup_def_use, h_.chardup_def_size) ||
            !within(h_.name_content_use, h_.name_content_size) ||
            !within(h_.magic_entry_use, h_.magic_entry_size) || !within(h_.oid_table_use, h_.oid_table_size) ||
            h_.ps_count < 0)
            return fail("count outside its table");
        if (!name_size(h_.charset_name_size) || !name_size(h_.country_hash_size) ||
            !name_size(h_.language_hash_size))
            return fail("name table size outside 2 to 32767");
        if (h_.us_ascii_index != -1 && !record(h_.us_ascii_index, h_.charset_def_use))
            return fail("US-ASCII index outside the charset table");
        return true;
    }
    // 0, or the index of a whole string inside the used pool.
    bool string_ok(int64_t index) const {
        if (index == 0) return true;
        if (index < 2 || index > int64_t{m_.chars_use} + 1) return false;
        return index - 1 + m_.chars[index - 2] <= m_.chars_use;
    }
    // Walks n consecutive strings from index; false when one leaves the pool.
    bool strings_ok(int64_t index, int64_t n) const {
        for (int64_t i = 0; i < n; ++i) {
            if (index == 0 || !string_ok(index)) return false;
            index += m_.chars[index - 2] + 1;
        }
        return true;
    }
    static bool record(int64_t n, int32_t use) { return n >= 1 && n <= use; }
    bool pool_refs() {
        for (int32_t i = 0; i < CH_CHARNAMES_ENTRIES; ++i)
            if (!string_ok(m_.charnames[i])) return fail("character name outside the pool");
        if (m_.ps_count > 0 && !strings_ok(m_.ps_offset, int64_t{m_.ps_count} * 2))
            return fail("PostScript names outside the pool");
        for (int32_t i = 0; i < CH_ESC_TABLE_ENTRIES; ++i)
            if (m_.esc_table[i] != -1 && !record(m_.esc_table[i], m_.charset_def_use))
                return fail("escape table entry outside the charset table");
        return true;
    }
    bool charsets() {
        for (int32_t i = 0; i < m_.charset_def_use; ++i) {
            const ch_charset_def &d = m_.charset_def[i];
            if (d.count < 0 || (d.count > 0 && !strings_ok(d.offset, d.count)))
                return fail("charset list outside the pool");
            if (d.duplicate_count < 0 ||
                (d.duplicate_count > 0 &&
                 (!record(d.duplicate_offset, m_.chardup_def_use) ||
                  int64_t{d.duplicate_offset} + d.duplicate_count - 1 > m_.chardup_def_use)))
                return fail("charset extra positions outside their table");
        }
        for (int32_t i = 0; i < m_.chardup_def_use; ++i)
            if (!string_ok(m_.chardup_def[i].cvalue)) return fail("extra position outside the pool");
        for (int32_t i = 0; i < m_.charset_name_size; ++i)
            if (m_.charset_ref[i] < 0 || m_.charset_ref[i] > m_.charset_def_use)
                return fail("charset name refers outside the charset table");
        return true;
    }
    // A symbol table's links inside it, its names within their capacity and
    // a header the table routines accept.
    bool symbol_table(const sy_tableentry *t, int32_t size) {
        const sy_tableentry &head = t[size - 1];
        if (head.un.hashsize != std::bit_width(static_cast<uint32_t>(size)) - 1 ||
            head.un.casesensitive < 0 || head.un.casesensitive > 3 || head.next > size || head.indx > size)
            return fail("name table header damaged");
        for (int32_t i = 0; i + 1 < size; ++i)
            if (t[i].next > size || t[i].indx > size || t[i].un.name.length < 0 ||
                t[i].un.name.length > SY_NAME_CAPACITY)
                return fail("name table entry damaged");
        return true;
    }
    bool names() {
        return symbol_table(m_.charset_name, m_.charset_name_size) &&
               symbol_table(m_.country_code_hash, m_.country_hash_size) &&
               symbol_table(m_.country_name_hash, m_.country_hash_size) &&
               symbol_table(m_.language_code_hash, m_.language_hash_size);
    }
    bool substitutions() {
        int64_t i = 0;
        while (i < m_.charsub_def_use) {
            const int64_t n = m_.charsub_def[i];
            if (n < 0 || i + 1 + n > m_.charsub_def_use) return fail("substitution group outside its table");
            for (int64_t k = 1; k <= n; ++k)
                if (!record(m_.charsub_def[i + k], m_.charsub_unit_use))
                    return fail("substitution string outside the trie");
            i += n + 1;
        }
        for (int32_t u = 0; u < m_.charsub_unit_use; ++u) {
            const ch_charsub_unit &c = m_.charsub_unit[u];
            if (c.link < 0 || c.link > m_.charsub_unit_use || c.prev < 0 || c.prev > m_.charsub_unit_use ||
                c.next > m_.charsub_unit_use || -int32_t{c.next} > m_.charsub_def_use || !string_ok(c.offset))
                return fail("substitution unit damaged");
        }
        return true;
    }
    bool content_rules() {
        for (int32_t i = 0; i < m_.name_content_use; ++i) {
            const ch_name_content &r = m_.name_content[i];
            if (!string_ok(r.name) || !string_ok(r.separator) || !string_ok(r.ctype))
                return fail("name content rule outside the pool");
        }
        for (int32_t i = 0; i < m_.magic_entry_use; ++i) {
            const ch_magic_entry &e = m_.magic_entry[i];
            if (!string_ok(e.magic_content_type) || e.magic_next < 0 || e.magic_next > m_.magic_entry_use ||
                e.magic_index < 0 || e.magic_index > m_.name_content_use || e.magic_offset < 0 ||
                e.magic_compare < ch_magic_eq || e.magic_compare > ch_magic_ge || e.magic_type < ch_magic_string ||
                e.magic_type > ch_magic_long ||
                (e.magic_type == ch_magic_string && (e.magic_value == 0 || !string_ok(e.magic_value))))
                return fail("magic test damaged");
        }
        return true;
    }
    bool languages() {
        for (int32_t i = 0; i < m_.language_hash_size; ++i) {
            const ch_language_number_record &r = m_.language_number[i];
            if (r.base < 0 || r.base > m_.language_hash_size || !string_ok(r.name))
                return fail("language record damaged");
        }
        return true;
    }
    // Node references inside the used table; from node 0, every node is
    // reached at most once (no shared node, no cycle).
    bool oids() {
        const int32_t use = m_.oid_table_use;
        if (use == 0) return true;
        for (int32_t i = 0; i < use; ++i) {
            const ch_oid_node &o = m_.oid_table[i];
            if (o.l < 0 || o.l >= use || o.r < 0 || o.r >= use || o.n < 0 || o.n >= use || !string_ok(o.name))
                return fail("object identifier node damaged");
        }
        std::vector<bool> seen(static_cast<size_t>(use), false);
        std::vector<int32_t> stack{0};
        seen[0] = true;
        while (!stack.empty()) {
            const ch_oid_node &o = m_.oid_table[stack.back()];
            stack.pop_back();
            for (int32_t next : {o.l, o.r, o.n}) {
                if (next == 0) continue;
                if (seen[static_cast<size_t>(next)]) return fail("object identifier tree has a loop");
                seen[static_cast<size_t>(next)] = true;
                stack.push_back(next);
            }
        }
        return true;
    }

    size_t len_;
    const ch_image_master_record &h_;
    const ch_master_record &m_;
    const char *reason_ = nullptr;
};

// The name of the image file: VORL_CHARSET_DATA from a trusted
// environment, else from the tailor file, else the name itself.
std::string image_file_name() {
    vstring name, value;
    initstring(&name, "VORL_CHARSET_DATA", 17);
    if (!os_environment_trusted() || !os_get_env(&name, &value)) {
        value = name;
        os_get_tailor(&value, &value);
    }
    return std::string(value.body, static_cast<size_t>(value.length < 0 ? 0 : value.length));
}

// Maps the whole file read-only; its length in *len.
bool map_file(const std::string &path, const unsigned char **base, size_t *len) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    void *addr = nullptr;
    int32_t err = 0;
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                    os_map_fd(fd, static_cast<size_t>(st.st_size), &addr, &err) == 0;
    close(fd);
    if (!ok) return false;
    *base = static_cast<const unsigned char *>(addr);
    *len = static_cast<size_t>(st.st_size);
    return true;
}

AttachResult refuse(const unsigned char *base, size_t len, ch_master_record *m, const std::string &text) {
    int32_t err = 0;
    os_unmap(const_cast<unsigned char *>(base), len, &err);
    free(m);
    set_reply(RP_NO, text);
    return AttachResult::refused;
}

}  // namespace

AttachResult ch_attach_image(ch_master_record **out) {
    const unsigned char *base = nullptr;
    size_t len = 0;
    if (!map_file(image_file_name(), &base, &len)) return AttachResult::absent;
    if (len < CH_VERSION_LENGTH || std::memcmp(base, CH_VERSION_STRING, CH_VERSION_LENGTH) != 0)
        return refuse(base, len, nullptr,
                      "compiled character set version mismatch; recompile with vorl chbuild");
    if (len < kHeader) return refuse(base, len, nullptr, "compiled character set image is damaged: too short");
    ch_image_master_record h;
    std::memcpy(&h, base, kHeader);
    auto *m = static_cast<ch_master_record *>(calloc(1, sizeof(ch_master_record)));
    if (m == nullptr) return refuse(base, len, nullptr, "no memory for the character set database");
    std::memcpy(m->version_string, h.version_string, CH_VERSION_LENGTH);
#define CH_COPY(f) m->f = h.f;
    CH_COUNTS(CH_COPY)
#undef CH_COPY
    Checker check(len, h, *m);
    const char *why = nullptr;
    {
        // The table pointers are set only once every table is known to lie
        // inside the file; the remaining checks read through them.
        for (const Table &t : kTables) {
            const uint32_t off = image_offset(h, t);
            const int64_t bytes = t.bytes(h);
            if (bytes < 0 || off < kHeader || off % 4 != 0 || int64_t{off} + bytes > static_cast<int64_t>(len)) {
                why = "table outside the file";
                break;
            }
            memory_pointer(*m, t) = const_cast<unsigned char *>(base) + off;
        }
        if (why == nullptr) why = check.run();
    }
    if (why != nullptr) return refuse(base, len, m, std::string("compiled character set image is damaged: ") + why);
    m->names = nullptr;
    *out = m;
    return AttachResult::attached;
}

bool ch_write_image(const ch_master_record *m, const std::string &path, std::string *error) {
    ch_image_master_record h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.version_string, CH_VERSION_STRING, CH_VERSION_LENGTH);
#define CH_COPY(f) h.f = m->f;
    CH_COUNTS(CH_COPY)
#undef CH_COPY
    int64_t at = kHeader;
    for (const Table &t : kTables) {
        at = (at + 7) / 8 * 8;
        image_offset(h, t) = static_cast<uint32_t>(at);
        at += t.bytes(h);
    }
    if (at > INT32_MAX) {
        *error = "image too large";
        return false;
    }
    std::vector<unsigned char> image(static_cast<size_t>(at), 0);
    std::memcpy(image.data(), &h, kHeader);
    for (const Table &t : kTables) {
        const void *src = memory_pointer(const_cast<ch_master_record &>(*m), t);
        if (src != nullptr) std::memcpy(image.data() + image_offset(h, t), src, static_cast<size_t>(t.bytes(h)));
    }
    const std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot create " + tmp;
        return false;
    }
    const bool written = fwrite(image.data(), 1, image.size(), f) == image.size();
    if (fclose(f) != 0 || !written || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace vorl::charset
