// sieve_translate_fuzz.cc - translate in filter code over bytes from
// outside, between any two character sets of the database.
//
// The committed character-set tables are loaded once, and one quick
// evaluation context on one submission context compiles
// "translate(text0, source0, destination0);" once; the three names are
// external variables the input fills.  The first two input bytes pick the
// source and destination charsets (by index, so every converter family
// is reached, pairs without a map included), the third whether the rest
// goes in as one string of several pieces or as a list of elements.  The
// context keeps its conversion map from input to input, so pairs are
// rebuilt and reused in every order.  The value must be a chain whose
// pieces hold at most 8192 characters each and add up to its length, or
// a list of as many elements as went in; nothing may crash or leak (all
// of it is released at exit).
//
// The tables come from src/charset/tables/ of the source tree this file
// is in, or from the directory VORL_FUZZ_CHARSET_TABLES names.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "fuzz_installation.h"
#include "vorl/charset/database.h"
#include "vorl/charset/lookup.h"
#include "vorl/charset/map.h"
#include "vorl/enqueue/context.h"
#include "vorl/sieve/filter.h"
#include "vorl/util/strings.h"

namespace {

constexpr size_t kMaxText = 4096;
constexpr size_t kPiece = 700; // so that a string has several pieces

void check(bool ok) {
    if (!ok) abort();
}

// The external variables of the current input; they stay ours.
std::map<std::string, sy_value> inputs;

int32_t lookup(sy_eval_context *, const vstring *name, sy_value *value, vstring *) {
    auto it = inputs.find(std::string(name->body, static_cast<size_t>(name->length)));
    if (it == inputs.end()) return 0;
    *value = it->second;
    return 1;
}

bigvstringl *node(const char *text, size_t n) {
    bigvstringl *p = nullptr;
    new_bigvstringl_cache(&p);
    check(p != nullptr);
    p->link = nullptr;
    p->prev = nullptr;
    p->index = reinterpret_cast<void *>(static_cast<uintptr_t>(' '));
    biginitstring(&p->val, text, static_cast<int32_t>(n));
    return p;
}

// A string value of pieces of kPiece, or a list of elements of kPiece.
sy_value make_value(const uint8_t *data, size_t size, bool list) {
    sy_value v{};
    v.tvalue = list ? sy_list_type : sy_string_type;
    bigvstringl *head = nullptr, **place = &head;
    for (size_t at = 0; at < size; at += kPiece) {
        size_t n = size - at < kPiece ? size - at : kPiece;
        *place = node(reinterpret_cast<const char *>(data) + at, n);
        place = &(*place)->link;
    }
    if (list) {
        v.un.lvalue = head;
        v.un.llength = 0;
        v.un.lattr = ' ';
    } else {
        v.un.svalue = head;
        v.un.slength = static_cast<int32_t>(size);
        v.un.sattr = ' ';
    }
    return v;
}

sy_value name_value(int32_t index) {
    shortvstring name;
    ch_index_to_name(index, &name);
    return make_value(reinterpret_cast<const uint8_t *>(name.body), static_cast<size_t>(name.length), false);
}

void set_input(const std::string &name, sy_value v) {
    auto it = inputs.find(name);
    if (it != inputs.end()) sy_dispose_value(&it->second);
    inputs[name] = v;
}

struct Filter {
    std::unique_ptr<mm_context> message = std::make_unique<mm_context>();
    mm_eval_context *context = nullptr;
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;

    Filter() {
        vorl::fuzz::load_charset_tables("/tmp/trfuzzXXXXXX", "sieve_translate_fuzz");
        context = mm_init_eval_context(64, 3, lookup, message.get());
        check(context != nullptr);
        bigvstringl *code = node("translate(text0, source0, destination0);", 40);
        vstring why;
        why.length = 0;
        check(mm_parse_quick(&context, code, &exp, &list, &why));
        dispose_bigvstringl_list(&code);
    }
    // Everything goes at exit, so that the leak check sees only real leaks.
    ~Filter() {
        for (auto &entry : inputs) sy_dispose_value(&entry.second);
        inputs.clear();
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&list);
        mm_dispose_eval_context(&context);
        if (message->mm_charset_map != nullptr) {
            ch_dispose_map(message->mm_charset_map);
            free(message->mm_charset_map);
        }
    }
};

Filter &filter() {
    static Filter f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Filter &f = filter();
    if (size < 3) return 0;
    const int32_t sets = ch_master_table->charset_def_use;
    const int32_t src = 1 + data[0] % sets, dst = 1 + data[1] % sets;
    const bool as_list = (data[2] & 1) != 0;
    data += 3;
    size -= 3;
    if (size > kMaxText) size = kMaxText;
    set_input("source0", name_value(src));
    set_input("destination0", name_value(dst));
    set_input("text0", make_value(data, size, as_list));
    size_t elements = 0;
    for (const bigvstringl *p = inputs["text0"].un.lvalue; p != nullptr; p = p->link) ++elements;

    sy_value result;
    result.tvalue = sy_integer_type;
    result.un.nvalue = 0;
    vstring why;
    why.length = 0;
    if (mm_eval_quick(f.context, f.exp, &result, &why)) {
        if (result.tvalue == sy_string_type) {
            check(!as_list);
            int64_t total = 0;
            for (const bigvstringl *p = result.un.svalue; p != nullptr; p = p->link) {
                check(p->val.length >= 0 && p->val.length <= BIGVSTRING_CAPACITY);
                total += p->val.length;
            }
            check(total == result.un.slength);
        } else {
            check(as_list && result.tvalue == sy_list_type);
            size_t n = 0;
            for (const bigvstringl *p = result.un.lvalue; p != nullptr; p = p->link, ++n)
                check(p->val.length >= 0 && p->val.length <= BIGVSTRING_CAPACITY);
            check(n == elements);
        }
    } else {
        check(why.length > 0 && why.length <= VSTRING_CAPACITY);
    }
    sy_dispose_value(&result);
    mm_wipe_eval_context(f.context);
    return 0;
}
