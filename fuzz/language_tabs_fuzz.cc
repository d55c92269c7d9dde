// language_tabs_fuzz.cc - language values and tab conversions on outside
// text.
//
// The input is made canonical as a language value against a small code
// table of our own (a first part of up to 8192 bytes and the rest as a
// continuation chain, once into a separate result and once in place); the
// result must hold no byte of 128 or above and no more characters than
// came in, beyond what the longest code can add per word.  Then its first
// part is expanded and compressed under settings taken from the first
// bytes (regular stops, a stop list, a small last column, the tab
// character): no crash, no endless loop, every result within 8192.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_long_text.h"
#include "vorl/charset/database.h"
#include "vorl/charset/language.h"
#include "vorl/charset/tabs.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

constexpr int32_t kTableSize = 64;

// Codes of four lines, the first of each line canonical.
struct LanguageTable {
    sy_tableentry codes[kTableSize];
    ch_language_number_record numbers[kTableSize];
    ch_master_record m{};
    LanguageTable() {
        sy_initialize(codes, kTableSize, 0);
        const char *lines[][3] = {{"en", "eng", nullptr}, {"fr", "fra", "fre"}, {"de", "ger", "deu"}, {"x", nullptr, nullptr}};
        for (auto &line : lines) {
            int32_t first = 0;
            for (const char *code : line) {
                if (code == nullptr) break;
                vstring v;
                initstrings(&v, code);
                int32_t entry = 1;
                if (sy_find(&v, codes, kTableSize, sy_newsym, &entry, kTableSize) != sy_success) abort();
                if (first == 0) first = entry;
                numbers[entry - 1] = {first, 0};
            }
        }
        m.language_code_hash = codes;
        m.language_number = numbers;
        m.language_hash_size = kTableSize;
    }
};

int32_t total(const bigvstring &first, const bigvstringl *rest) {
    int32_t n = first.length;
    if (first.length < 0 || first.length > BIGVSTRING_CAPACITY) abort();
    for (; rest != nullptr; rest = rest->link) {
        if (rest->val.length <= 0 || rest->val.length > BIGVSTRING_CAPACITY) abort();
        n += rest->val.length;
    }
    return n;
}

void check_high_bytes(const bigvstring &first, const bigvstringl *rest) {
    for (int32_t i = 0; i < first.length; ++i)
        if (static_cast<unsigned char>(first.body[i]) >= 128) abort();
    for (; rest != nullptr; rest = rest->link)
        for (int32_t i = 0; i < rest->val.length; ++i)
            if (static_cast<unsigned char>(rest->val.body[i]) >= 128) abort();
}

void language(const uint8_t *data, size_t size) {
    static LanguageTable table;
    ch_master_table = &table.m;
    bigvstring in;
    bigvstringl *over = vorl::fuzz::split_long(reinterpret_cast<const char *>(data), size, BIGVSTRING_CAPACITY, &in);
    bigvstring out;
    bigvstringl *out_over = nullptr;
    ch_canonicalize_language(&in, over, &out, &out_over);
    // Every code of the table is no longer than the codes it replaces.
    if (total(out, out_over) > static_cast<int32_t>(size)) abort();
    check_high_bytes(out, out_over);
    ch_canonicalize_language(&in, over, &in, &over);
    if (total(in, over) != total(out, out_over)) abort();
    dispose_bigvstringl_list(&over);
    dispose_bigvstringl_list(&out_over);
    ch_master_table = nullptr;
}

void tabs(const uint8_t *data, size_t size) {
    if (size < 4) return;
    static ch_tabsettings t;
    ch_initab(&t);
    const int32_t last = data[0] % 64;
    t.maxcol = last == 0 ? CH_TAB_COLUMNS : last + 1;
    ch_wiptab(&t);
    if (data[1] & 1)
        ch_regtab(static_cast<int8_t>(data[2]), &t);
    else
        for (int i = 0; i < 4 && 2 + i < static_cast<int>(size); ++i) ch_settab(static_cast<int8_t>(data[2 + i]), &t);
    if (data[1] & 2) ch_clrtab(data[3] % 70, &t);
    if (data[1] & 4) t.tabchar = data[3];
    bigvstring line;
    biginitstring(&line, reinterpret_cast<const char *>(data + 4),
                  static_cast<int32_t>(size - 4 < BIGVSTRING_CAPACITY ? size - 4 : BIGVSTRING_CAPACITY));
    using Convert = void (*)(const bigvstring *, bigvstring *, const ch_tabsettings *, int *);
    for (Convert f : {ch_detab, ch_detbf, ch_entab, ch_entbf}) {
        bigvstring out;
        int count = 0;
        f(&line, &out, &t, &count);
        if (out.length < 0 || out.length > BIGVSTRING_CAPACITY || count < 0) abort();
    }
    ch_tabdsp(&t, data[2] % 80, [](const bigvstring *l) {
        if (l->length < 0 || l->length > BIGVSTRING_CAPACITY) abort();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    language(data, size);
    tabs(data, size);
    return 0;
}
