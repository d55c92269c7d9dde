// ch_magic.cc - file magic: reading the rules of "VORL_TABLE:magic.dat"
// into the database and recognising a content type from a sample of the
// first bytes of some content.
//
// Interface: ch_find_magic (lookup.h); ch_read_magic (ch_internal.h), run
// by ch_init.
//
// The file is optional.  One test per line, words separated by blanks:
//   [>]offset type value content-type
// A line starting with ">" continues the rule above it.  type is string,
// byte, short or long (any case); a string value takes the escapes \b \f
// \n \r \t \v, \ and octal digits (\040 for a blank), and \ before any
// other character for that character; a numeric value may start with one
// of = <> < <= > >=.  Numbers are little-endian.  The content type is the
// rest of the line.
//
// A rule is a chain of tests linked by magic_next; a failed test skips the
// rest of its chain.  Offsets are never negative and every byte a test
// compares lies inside the sample.  The comparison prefix is honoured for
// the numeric tests.
//
// Diagnostics (reply 201, followed by " -- line #N of magic number file"):
// "first magic entry is a continuation", "offset value must be an
// integer", "offset value must not be negative", "no type string
// specified", "unknown type string encountered: <word>", "no value string
// specified", "comparison value must be an integer", "value will not fit
// in short field", "value will not fit in byte field", "no content-type
// string specified", "magic entry array size exceeded", "chars array
// storage exhausted".  An existing file that cannot be opened gives reply
// 170 "cannot open magic number file" with the two system values.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "charset/ch_internal.h"
#include "charset/ch_read_common.h"
#include "vorl/charset/lookup.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/strings.h"

namespace vorl::charset {
namespace {

constexpr std::string_view kTypeName = "magic number";

// The next blank-separated word of a compressed line from pos.
std::string_view next_word(std::string_view line, size_t &pos) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return line.substr(start, pos - start);
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The byte string of a string value, its escapes decoded.
std::string decode_string(std::string_view w) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] != '\\' || i + 1 == w.size()) {
            out += w[i];
            continue;
        }
        const char c = w[++i];
        if (is_octal(c)) {
            unsigned value = 0;
            while (i < w.size() && is_octal(w[i])) value = ((value << 3) | unsigned(w[i++] - '0')) & 0xFFu;
            --i;
            out += static_cast<char>(value);
            continue;
        }
        switch (c | 0x20) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            default: out += c; break;
        }
    }
    return out;
}

bool type_of(std::string_view word, int32_t *type) {
    static constexpr std::string_view names[] = {"string", "byte", "short", "long"};
    for (int32_t t = 0; t < 4; ++t) {
        if (word.size() != names[t].size()) continue;
        bool same = true;
        for (size_t i = 0; i < word.size() && same; ++i)
            same = lower_case(static_cast<unsigned char>(word[i])) == names[t][i];
        if (same) {
            *type = t;
            return true;
        }
    }
    return false;
}

// Splits the comparison prefix off a numeric value.
ch_magic_compare compare_prefix(std::string_view &value) {
    struct prefix {
        std::string_view text;
        ch_magic_compare cmp;
    };
    static constexpr prefix prefixes[] = {{"<>", ch_magic_ne}, {"<=", ch_magic_le}, {">=", ch_magic_ge},
                                          {"=", ch_magic_eq},  {"<", ch_magic_lt},  {">", ch_magic_gt}};
    for (const prefix &p : prefixes) {
        if (value.substr(0, p.text.size()) == p.text) {
            value.remove_prefix(p.text.size());
            return p.cmp;
        }
    }
    return ch_magic_eq;
}

// The value word of a test into e; an error text, or empty.
std::string read_value(std::string_view word, ch_magic_entry *e) {
    if (e->magic_type == ch_magic_string) {
        const int32_t index = ch_new_vstring(decode_string(word));
        if (index < 0) return "chars array storage exhausted";
        e->magic_value = static_cast<uint32_t>(index);
        return {};
    }
    e->magic_compare = compare_prefix(word);
    int32_t value = 0;
    if (!ch_word_int(word, &value)) return "comparison value must be an integer";
    if (e->magic_type == ch_magic_short && (value < 0 || value >= 65536)) return "value will not fit in short field";
    if (e->magic_type == ch_magic_byte && (value < 0 || value >= 256)) return "value will not fit in byte field";
    e->magic_value = static_cast<uint32_t>(value);
    return {};
}

// One compressed, non-empty line into entry number index; an error text,
// or empty.
std::string read_entry(ch_master_record *m, std::string_view line, int32_t index) {
    ch_magic_entry *e = &m->magic_entry[index - 1];
    *e = ch_magic_entry{};
    if (line.front() == '>') {
        if (index == 1) return "first magic entry is a continuation";
        line.remove_prefix(1);
        m->magic_entry[index - 2].magic_next = index;
    }
    size_t pos = 0;
    int32_t offset = 0;
    if (!ch_word_int(next_word(line, pos), &offset)) return "offset value must be an integer";
    if (offset < 0) return "offset value must not be negative";
    e->magic_offset = offset;
    const std::string_view type = next_word(line, pos);
    if (type.empty()) return "no type string specified";
    if (!type_of(type, &e->magic_type)) return "unknown type string encountered: " + std::string(type);
    const std::string_view value = next_word(line, pos);
    if (value.empty()) return "no value string specified";
    if (std::string error = read_value(value, e); !error.empty()) return error;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::string_view ctype = line.substr(pos);
    if (ctype.empty()) return "no content-type string specified";
    const int32_t ct = ch_new_vstring(ctype);
    if (ct < 0) return "chars array storage exhausted";
    e->magic_content_type = ct;
    const vstring target = ch_vs(ctype);
    e->magic_index = ch_find_name(&target);
    return {};
}

}  // namespace

bool ch_read_magic(ch_master_record *m) {
    m->magic_entry_use = 0;
    ch_table_file file(kTypeName);
    const int32_t opened = file.open("VORL_TABLE:magic.dat", "cannot open magic number file", true);
    if (opened != 1) return opened == 0;
    std::string line;
    for (ch_line_kind kind; (kind = file.next(&line)) != ch_line_end;) {
        if (kind == ch_line_comment || line.empty() || line[0] == '#') continue;
        if (m->magic_entry_use >= m->magic_entry_size) return file.fail("magic entry array size exceeded");
        const std::string error = read_entry(m, line, m->magic_entry_use + 1);
        if (!error.empty()) return file.fail(error);
        ++m->magic_entry_use;
    }
    return true;
}

namespace {

// The sample's bytes at offset for width bytes, or null when the sample
// does not hold them all.
const unsigned char *sample_bytes(const bigvstring *sample, int32_t offset, int64_t width) {
    const int64_t length = sample->length < 0 ? 0 : std::min<int64_t>(sample->length, BIGVSTRING_CAPACITY);
    if (offset < 0 || int64_t(offset) + width > length) return nullptr;
    return reinterpret_cast<const unsigned char *>(sample->body) + offset;
}

bool compare(uint32_t have, uint32_t want, int32_t how) {
    switch (how) {
        case ch_magic_ne: return have != want;
        case ch_magic_lt: return have < want;
        case ch_magic_le: return have <= want;
        case ch_magic_gt: return have > want;
        case ch_magic_ge: return have >= want;
        default: return have == want;
    }
}

bool test_passes(const ch_master_record *m, const ch_magic_entry &e, const bigvstring *sample) {
    if (e.magic_type == ch_magic_string) {
        const std::string_view want = ch_string(m, static_cast<int32_t>(e.magic_value));
        const unsigned char *p = sample_bytes(sample, e.magic_offset, static_cast<int64_t>(want.size()));
        return p != nullptr && std::string_view(reinterpret_cast<const char *>(p), want.size()) == want;
    }
    static constexpr int widths[] = {0, 1, 2, 4};
    if (e.magic_type < ch_magic_byte || e.magic_type > ch_magic_long) return false;
    const int width = widths[e.magic_type];
    const unsigned char *p = sample_bytes(sample, e.magic_offset, width);
    if (p == nullptr) return false;
    uint32_t have = 0;
    for (int i = width - 1; i >= 0; --i) have = (have << 8) | p[i];
    return compare(have, e.magic_value, e.magic_compare);
}

// The next test of entry i's chain, 0 when it is the last.  A link that
// does not lead forward inside the table ends the chain, so a damaged
// image cannot make the search loop.
int32_t next_of(const ch_master_record *m, int32_t i) {
    const int32_t next = m->magic_entry[i - 1].magic_next;
    return next > i && next <= m->magic_entry_use ? next : 0;
}

// The entry that ends the search: the last test of the first rule that
// passes; 0 when none does.
int32_t matching_entry(const ch_master_record *m, const bigvstring *sample) {
    int32_t i = 1;
    while (i <= m->magic_entry_use) {
        if (test_passes(m, m->magic_entry[i - 1], sample)) {
            const int32_t next = next_of(m, i);
            if (next == 0) return i;
            i = next;
            continue;
        }
        while (next_of(m, i) != 0) i = next_of(m, i);
        ++i;
    }
    return 0;
}

}  // namespace
}  // namespace vorl::charset

extern "C" boolean ch_find_magic(const bigvstring *sample, vstring *ctype, vstring *csubtype,
                                 option **cparameters) {
    using namespace vorl::charset;
    if (cparameters != nullptr) *cparameters = nullptr;
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->magic_entry == nullptr || sample == nullptr) return FALSE;
    const int32_t i = matching_entry(m, sample);
    if (i == 0) return FALSE;
    const std::string_view text = ch_string(m, m->magic_entry[i - 1].magic_content_type);
    if (text.empty()) return FALSE;
    bigvstring line;
    biginitstring(&line, text.data(), static_cast<int32_t>(text.size()));
    vstring type, subtype;
    option *params = nullptr;
    get_content_type(&line, nullptr, &type, &subtype, &params);
    if (ctype != nullptr) *ctype = type;
    if (csubtype != nullptr) *csubtype = subtype;
    if (cparameters != nullptr)
        *cparameters = params;
    else
        dispose_options(&params);
    return type.length > 0 ? TRUE : FALSE;
}
