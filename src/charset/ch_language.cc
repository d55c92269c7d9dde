// ch_language.cc - language tags of a header value made canonical by the
// languages table of the character-set database.
//
// Interface (language.h): ch_canonicalize_language.
//
// The value (its first part and its continuation chain) is read through
// three layers: comments (nesting, a backslash inside one taking the next
// character into it) are dropped with their parentheses; runs of ASCII
// letters are words, each looked up in the language code table without
// regard to case and replaced by the first code of its table line when
// found; every other character below 128 is kept and the others are
// dropped.  A word is kept whole whatever its length (only names of up to
// 64 characters can be in the table).  The whole result is built before
// it is stored, so the value and the result may be the same string and
// chain; its first 8192 characters go to the result string and the rest
// into a new chain from the free list, the old chain being given back.
// Without a loaded database every word stays as it is.
//
// Diagnostics: none.
#include <algorithm>
#include <string>
#include <string_view>

#include "vorl/charset/database.h"
#include "vorl/charset/language.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

std::string_view view(const bigvstring *s) {
    if (s == nullptr || s->length <= 0) return {};
    return {s->body, static_cast<size_t>(std::min<int32_t>(s->length, BIGVSTRING_CAPACITY))};
}

// The canonical code of a word, or the word itself.
std::string_view canonical(std::string_view word) {
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->language_code_hash == nullptr || m->language_number == nullptr ||
        word.size() > SY_NAME_CAPACITY)
        return word;
    const int32_t size = m->language_hash_size;
    if (size < 2) return word;
    vstring v;
    initstring(&v, word.data(), static_cast<int32_t>(word.size()));
    int32_t entry = 1;
    if (sy_find(&v, m->language_code_hash, size, sy_oldsym, &entry, size) != sy_success) return word;
    if (entry < 1 || entry >= size) return word;
    const int32_t base = m->language_number[entry - 1].base;
    if (base < 1 || base >= size) return word;
    const sy_vstring &name = m->language_code_hash[base - 1].un.name;
    if (name.length <= 0 || name.length > SY_NAME_CAPACITY) return word;
    return {name.body, static_cast<size_t>(name.length)};
}

bool letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The three layers over the characters of the value, in order.
struct Canonicalizer {
    std::string out;
    std::string word;
    int depth = 0;
    bool escaped = false;

    void end_word() {
        if (word.empty()) return;
        out.append(canonical(word));
        word.clear();
    }
    void feed(unsigned char c) {
        if (depth > 0) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '(')
                ++depth;
            else if (c == ')')
                --depth;
            return;
        }
        if (c == '(') {
            end_word();
            depth = 1;
            return;
        }
        if (letter(c)) {
            word.push_back(static_cast<char>(c));
            return;
        }
        end_word();
        if (c < 128) out.push_back(static_cast<char>(c));
    }
    void feed(std::string_view text) {
        for (char c : text) feed(static_cast<unsigned char>(c));
    }
};

// Stores text as a first part and a new chain (null when it fits).
void store(std::string_view text, bigvstring *vs2, bigvstringl **vo2) {
    const size_t first = std::min<size_t>(text.size(), BIGVSTRING_CAPACITY);
    biginitstring(vs2, text.data(), static_cast<int32_t>(first));
    bigvstringl *head = nullptr;
    bigvstringl *tail = nullptr;
    for (size_t at = first; at < text.size(); at += BIGVSTRING_CAPACITY) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) break;
        node->link = nullptr;
        node->prev = tail;
        node->index = nullptr;
        const size_t n = std::min<size_t>(text.size() - at, BIGVSTRING_CAPACITY);
        biginitstring(&node->val, text.data() + at, static_cast<int32_t>(n));
        (tail != nullptr ? tail->link : head) = node;
        tail = node;
    }
    if (vo2 != nullptr) {
        dispose_bigvstringl_list(vo2);
        *vo2 = head;
    } else {
        dispose_bigvstringl_list(&head);
    }
}

}  // namespace

extern "C" {

void ch_canonicalize_language(const bigvstring *vs1, const bigvstringl *vo1, bigvstring *vs2, bigvstringl **vo2) {
    Canonicalizer c;
    c.feed(view(vs1));
    for (; vo1 != nullptr; vo1 = vo1->link) c.feed(view(&vo1->val));
    c.end_word();
    store(c.out, vs2, vo2);
}

}  // extern "C"
