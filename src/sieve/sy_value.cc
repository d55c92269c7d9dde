// sy_value.cc - the records every part of the expression language shares:
// evaluation contexts, values, code blocks, the slices of a text list, the
// growable interpreter stack and the three process-wide limits.
//
// Interface (expr.h): sy_init_eval_context, sy_dispose_eval_context,
// sy_wipe_eval_context, sy_set_limits, sy_dispose_value, sy_copy_value,
// sy_dispose_expression, sy_segcopystring, sy_segcatstring,
// sy_copysegstring; inside (sy_internal.h): sy_slice_text, sy_new_block,
// the value makers and sy_stack_reserve/sy_stack_release.
//
// Contexts, their name table and value array, code blocks and stack bodies
// come from malloc; string and list nodes from the bigvstringl free lists,
// text-list nodes from the vstringl free list.  Nothing here reports a
// failure: when memory runs out a copy or a stored slice is left short.
#include <cstdlib>
#include <cstring>

#include "sieve/sy_internal.h"
#include "vorl/util/strings.h"

extern "C" {
VORL_API int32_t sy_maxstringsize = 65535;
VORL_API int32_t sy_maxlistsize = 64;
VORL_API int32_t sy_maxtemplateline = 76;
}

namespace vorl::sieve {
namespace {

constexpr int32_t kMaxStringLimit = 10000000;
constexpr int32_t kMaxListLimit = 10000;

// The characters of a counted text that may be read: 0 to capacity.
int32_t usable(int32_t length, int32_t capacity) {
    return length < 0 ? 0 : (length > capacity ? capacity : length);
}

// A new node holding text, linked into *place; null when memory runs out.
bigvstringl *new_piece(bigvstringl **place, const char *text, int32_t length) {
    new_bigvstringl_cache(place);
    bigvstringl *node = *place;
    if (node == nullptr) return nullptr;
    node->link = nullptr;
    node->prev = nullptr;
    node->index = nullptr;
    length = usable(length, BIGVSTRING_CAPACITY);
    if (length > 0) std::memcpy(node->val.body, text, static_cast<size_t>(length));
    node->val.body[length] = '\0';
    node->val.length = length;
    return node;
}

void copy_string(sy_value *dst, const sy_value *src) {
    dst->un.sattr = src->un.sattr;
    dst->un.svalue = nullptr;
    dst->un.slength = 0;
    const bigvstringl *piece = src->un.svalue;
    if (piece == nullptr) return;
    bigvstringl **place = &dst->un.svalue;
    int32_t total = 0;
    for (bool first = true; piece != nullptr; piece = piece->link, first = false) {
        int32_t n = usable(piece->val.length, BIGVSTRING_CAPACITY);
        if (!first && n == 0) continue; // empty pieces after the first are dropped
        bigvstringl *node = new_piece(place, piece->val.body, n);
        if (node == nullptr) break;
        total += n;
        place = &node->link;
    }
    dst->un.slength = total;
    if (total == 0) dispose_bigvstringl_list(&dst->un.svalue);
}

void copy_list(sy_value *dst, const sy_value *src) {
    dst->un.lattr = src->un.lattr;
    dst->un.lvalue = nullptr;
    dst->un.llength = 0;
    bigvstringl **place = &dst->un.lvalue;
    for (const bigvstringl *e = src->un.lvalue; e != nullptr; e = e->link) {
        bigvstringl *node = new_piece(place, e->val.body, e->val.length);
        if (node == nullptr) break;
        node->index = e->index;
        ++dst->un.llength;
        place = &node->link;
    }
}

// Frees what values 1 to vars_size own.
void free_variables(sy_eval_context *c) {
    if (c->vars_values == nullptr) return;
    for (int32_t n = 1; n <= c->vars_size; ++n) sy_dispose_value(&c->vars_values[n]);
}

}  // namespace

std::string_view sy_slice_text(const segstring &seg, const char *store) {
    if (seg.length <= 0) return {};
    int32_t base = usable(seg.base, VSTRING_CAPACITY);
    int32_t length = usable(seg.length, VSTRING_CAPACITY - base);
    if (store != nullptr) {
        const char *slot = store + reinterpret_cast<uintptr_t>(seg.link);
        return {slot + SY_STORE_TEXT_OFFSET + base, static_cast<size_t>(length)};
    }
    if (seg.link == nullptr) return {};
    return {seg.link->val.body + base, static_cast<size_t>(length)};
}

sy_expression *sy_new_block() {
    auto *block = static_cast<sy_expression *>(std::calloc(1, sizeof(sy_expression)));
    return block; // calloc leaves length 0 and link null
}

void sy_set_integer(sy_value *v, int32_t n) {
    v->tvalue = sy_integer_type;
    v->un.nvalue = n;
}

void sy_set_string(sy_value *v, std::string_view text) {
    v->tvalue = sy_string_type;
    v->un.svalue = nullptr;
    v->un.slength = 0;
    v->un.sattr = ' ';
    bigvstringl **place = &v->un.svalue;
    while (!text.empty()) {
        size_t n = text.size() < BIGVSTRING_CAPACITY ? text.size() : BIGVSTRING_CAPACITY;
        bigvstringl *node = new_piece(place, text.data(), static_cast<int32_t>(n));
        if (node == nullptr) break;
        v->un.slength += static_cast<int32_t>(n);
        place = &node->link;
        text.remove_prefix(n);
    }
}

void sy_list_append(sy_value *v, std::string_view text, char attr) {
    bigvstringl **place = &v->un.lvalue;
    while (*place != nullptr) place = &(*place)->link;
    size_t n = text.size() < BIGVSTRING_CAPACITY ? text.size() : BIGVSTRING_CAPACITY;
    bigvstringl *node = new_piece(place, text.data(), static_cast<int32_t>(n));
    if (node == nullptr) return;
    sy_set_node_attr(node, attr);
    ++v->un.llength;
}

std::string sy_value_text(const sy_value &v) {
    std::string out;
    switch (v.tvalue) {
    case sy_integer_type:
        return std::to_string(v.un.nvalue);
    case sy_string_type:
        for (const bigvstringl *p = v.un.svalue; p != nullptr; p = p->link)
            out.append(p->val.body, static_cast<size_t>(usable(p->val.length, BIGVSTRING_CAPACITY)));
        return out;
    case sy_list_type:
        for (const bigvstringl *p = v.un.lvalue; p != nullptr; p = p->link) {
            if (p != v.un.lvalue) out += ',';
            out.append(p->val.body, static_cast<size_t>(usable(p->val.length, BIGVSTRING_CAPACITY)));
        }
        return out;
    default:
        return out;
    }
}

bool sy_stack_reserve(sy_stack *stack, int32_t need) {
    if (need <= stack->capacity) return true;
    if (need > SY_STACK_ENTRIES) return false;
    int32_t grown = stack->capacity < 32 ? 32 : stack->capacity * 2;
    if (grown < need) grown = need;
    if (grown > SY_STACK_ENTRIES) grown = SY_STACK_ENTRIES;
    void *body = std::realloc(stack->body, static_cast<size_t>(grown) * sizeof(sy_value));
    if (body == nullptr) return false;
    stack->body = static_cast<sy_value *>(body);
    stack->capacity = grown;
    return true;
}

void sy_stack_release(sy_stack *stack) {
    for (int32_t n = 1; n <= stack->length && n <= stack->capacity; ++n)
        sy_dispose_value(sy_stack_entry(stack, n));
    std::free(stack->body);
    *stack = sy_stack{0, nullptr, 0};
}

}  // namespace vorl::sieve

using namespace vorl::sieve;

extern "C" {

sy_eval_context *sy_init_eval_context(int32_t varsize, int32_t uav, sy_extvars_routine evr) {
    auto *c = static_cast<sy_eval_context *>(std::calloc(1, sizeof(sy_eval_context)));
    if (c == nullptr) return nullptr;
    c->extvars = evr;
    c->vars_size = varsize < SY_MAX_VARIABLES ? varsize : SY_MAX_VARIABLES;
    c->undef_vars = uav;
    return c; // vars, vars_values null; vars_offset and iter 0
}

void sy_dispose_eval_context(sy_eval_context **econtext) {
    if (econtext == nullptr || *econtext == nullptr) return;
    sy_eval_context *c = *econtext;
    std::free(c->vars);
    free_variables(c);
    std::free(c->vars_values);
    std::free(c);
    *econtext = nullptr;
}

void sy_wipe_eval_context(sy_eval_context *econtext) {
    if (econtext == nullptr) return;
    if (econtext->vars != nullptr) sy_initialize(econtext->vars, econtext->vars_size, 0);
    free_variables(econtext);
    ++econtext->iter;
}

void sy_set_limits(int32_t limit, int32_t lvalue) {
    if (limit == 1) sy_maxstringsize = lvalue < kMaxStringLimit ? lvalue : kMaxStringLimit;
    if (limit == 2) sy_maxlistsize = lvalue < kMaxListLimit ? lvalue : kMaxListLimit;
}

void sy_dispose_value(sy_value *expvalue) {
    if (expvalue == nullptr) return;
    if (expvalue->tvalue == sy_string_type) dispose_bigvstringl_list(&expvalue->un.svalue);
    if (expvalue->tvalue == sy_list_type) dispose_bigvstringl_list(&expvalue->un.lvalue);
}

void sy_copy_value(sy_value *dst, const sy_value *src) {
    dst->tvalue = src->tvalue;
    switch (src->tvalue) {
    case sy_string_type:
        copy_string(dst, src);
        break;
    case sy_list_type:
        copy_list(dst, src);
        break;
    default:
        dst->un = src->un; // integer, character set, real: plain data
        break;
    }
}

void sy_dispose_expression(sy_expression **exp) {
    if (exp == nullptr) return;
    while (*exp != nullptr) {
        sy_expression *next = (*exp)->link;
        std::free(*exp);
        *exp = next;
    }
}

void sy_segcopystring(vstring *dest, const segstring *source, const char *store) {
    std::string_view text = sy_slice_text(*source, store);
    initstring(dest, text.data(), static_cast<int32_t>(text.size()));
}

void sy_segcatstring(vstring *st, const segstring *suffix, const char *store) {
    std::string_view text = sy_slice_text(*suffix, store);
    catnchar(st, text.data(), static_cast<int32_t>(text.size()));
}

void sy_copysegstring(segstring *seg, vstringl **list, const vstring *source, int32_t *store) {
    int32_t n = usable(source->length, VSTRING_CAPACITY);
    *seg = segstring{nullptr, 0, n};
    if (n == 0) return;
    bool numbered = store != nullptr && *store != -1;
    if (*list == nullptr || (*list)->val.length + n > VSTRING_CAPACITY) {
        bool first = *list == nullptr;
        vstringl *node = nullptr;
        new_vstringl_cache(&node);
        if (node == nullptr) {
            seg->length = 0;
            return;
        }
        node->link = *list;
        node->prev = nullptr;
        node->index = nullptr;
        node->val.length = 0;
        node->val.body[0] = '\0';
        *list = node;
        if (!first && numbered) *store += SY_STORE_SLOT_BYTES;
    }
    vstringl *head = *list;
    seg->base = head->val.length;
    std::memcpy(head->val.body + head->val.length, source->body, static_cast<size_t>(n));
    head->val.length += n;
    head->val.body[head->val.length] = '\0';
    seg->link = numbered ? reinterpret_cast<vstringl *>(static_cast<uintptr_t>(*store)) : head;
}

}  // extern "C"
