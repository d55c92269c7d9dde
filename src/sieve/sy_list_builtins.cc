// sy_list_builtins.cc - the list built-ins of the expression language:
// list (repeat a value into a list), split (cut a string or a list into
// fields at a set of separators), sort (order a list, optionally
// reordering a second list variable in step), and pop, pull, push and put,
// which use a list variable as a stack or a queue.
//
// Interface (sy_builtins.h): one routine per function; the ordering that
// sort uses is sy_list_sort.h.  The variable of pop, pull, push, put (their
// first argument) and sort's exchange variable (its third) are named, never
// evaluated, and found through sy_variable_arg.  split evaluates its
// separators, then its mode, then its subject; list its count before its
// value, which a count of 0 or less never evaluates.
//
// A list element holds at most 8192 characters: list, push and put refuse
// a longer string, split keeps the first 8192 characters of a longer field
// and drops the rest.  push and put check the variable again after each of
// their value arguments, since evaluating one may have changed it; the
// values inserted before a failure stay in the variable.
//
// Diagnostics: "List count value must be an integer", "List length exceeds
// maximum list size", "String too long to convert to list", "List cannot
// expand empty list", "List would exceed maximum list size", "Split
// characteristic argument must be an integer", "Split list length exceeds
// maximum list size", "Nonlist key argument given to sort", "Nonnumeric
// ordering argument given to sort", "Sort exchange argument must be a
// variable", "No variable table to store sort result", "Sort exchange
// argument cannot be an external variable", "sort exchange argument must
// be a defined variable", "sort exchange argument must be list variable",
// "sort key and exchange list lengths are unequal"; for pop (pull alike)
// "pop argument must be a variable", "No variable table to pop value out
// of", "pop argument must be a defined variable", "pop argument must be a
// list", "pop list must contain at least one element"; for push (put
// alike) "push list argument must be a variable", "No variable table to
// push value into", "push list argument must be a defined variable", "first
// push argument must be a list", "second push argument must be a string",
// "push string is too long to insert into list" (put: "put string too long
// to insert into list"), "push would exceed maximum list size"; "Variables
// not allowed" and the lookup failures of sy_variable_arg.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sieve/sy_builtins.h"
#include "sieve/sy_internal.h"
#include "sieve/sy_list_sort.h"
#include "sieve/sy_routines.h"
#include "sieve/sy_vars.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

constexpr int32_t kElementCapacity = BIGVSTRING_CAPACITY;

// Appends n characters to an element; the caller keeps it within capacity.
void element_append(bigvstringl *node, const char *text, int32_t n) {
    std::memcpy(node->val.body + node->val.length, text, static_cast<size_t>(n));
    node->val.length += n;
    node->val.body[node->val.length] = '\0';
}

void set_empty_list(sy_value *v, char attr) {
    v->tvalue = sy_list_type;
    v->un.lvalue = nullptr;
    v->un.llength = 0;
    v->un.lattr = attr;
}

// Integers, reals and sets become strings; strings and lists stay.
void scalar_to_string(sy_value *v) {
    if (v->tvalue != sy_string_type && v->tvalue != sy_list_type) sy_ntos(v);
}


// The number of the variable that argument k names, checked to be a
// defined variable; 0 with the failure in the call.
struct variable_texts {
    const char *not_variable, *no_table, *undefined, *not_list;
};

int32_t list_variable(sy_call &call, int32_t k, const variable_texts &texts) {
    int32_t number = 0;
    if (!sy_variable_arg(call.context, k, call.fparams, texts.not_variable, texts.no_table, &number, call.reason))
        return call.abandon();
    if (number == 0) return call.fail(texts.undefined);
    return number;
}

sy_value *variable_value(sy_call &call, int32_t number) {
    return &static_cast<sy_eval_context *>(call.context)->vars_values[number];
}

}  // namespace

// ---- the ordering ----

int32_t sy_element_rank(const bigvstringl *a, const bigvstringl *b) {
    int32_t la = sy_piece_length(a), lb = sy_piece_length(b);
    int c = std::memcmp(a->val.body, b->val.body, static_cast<size_t>(la < lb ? la : lb));
    if (c != 0) return c < 0 ? -1 : 1;
    return (la > lb) - (la < lb);
}

namespace {

constexpr int kSortSlots = 25;

// Whether the older element may stay before the newer one.
inline bool in_order(const bigvstringl *older, const bigvstringl *newer, bool descending) {
    int32_t r = sy_element_rank(older, newer);
    return descending ? r >= 0 : r <= 0;
}

// The sort works on an array of the nodes, each with its first 8 bytes as
// a big-endian number (zeros past the end): unequal numbers rank as their
// texts do, so most comparisons never reach the nodes.
struct sort_entry {
    uint64_t prefix;
    bigvstringl *node;
};

inline uint64_t key_prefix(const bigvstringl *node) {
    unsigned char b[8] = {};
    int32_t n = sy_piece_length(node);
    std::memcpy(b, node->val.body, static_cast<size_t>(n < 8 ? n : 8));
    uint64_t k = 0;
    for (unsigned char c : b) k = k << 8 | c;
    return k;
}

inline bool in_order(const sort_entry &older, const sort_entry &newer, bool descending) {
    if (older.prefix != newer.prefix) return descending ? older.prefix > newer.prefix : older.prefix < newer.prefix;
    return in_order(older.node, newer.node, descending);
}

// Merges the adjacent ordered ranges [lo, mid) (the older) and [mid, hi);
// on equal ranks the older one's element first.
void merge_ranges(sort_entry *a, int32_t lo, int32_t mid, int32_t hi, sort_entry *buffer, bool descending) {
    if (in_order(a[mid - 1], a[mid], descending)) return;
    int32_t n = mid - lo;
    std::memcpy(buffer, a + lo, sizeof(sort_entry) * static_cast<size_t>(n));
    int32_t i = 0, j = mid, k = lo;
    while (i < n && j < hi) a[k++] = in_order(buffer[i], a[j], descending) ? buffer[i++] : a[j++];
    while (i < n) a[k++] = buffer[i++];
}

// Sorts the array; false when it was ordered from the start.  A run is a
// stretch in order, or one in strictly reversed order, which is turned
// round; either way the result is the one stable order.  Runs are taken
// from left to right, so the slots always hold adjacent ranges that
// end where the next run starts: slot k is known by its start alone.
bool sort_entries(sort_entry *a, int32_t count, sort_entry *buffer, bool descending) {
    int32_t slot[kSortSlots];
    for (int32_t &start : slot) start = -1;
    bool moved = false;
    for (int32_t start = 0; start < count;) {
        int32_t end = start + 1;
        if (end < count && !in_order(a[start], a[end], descending)) {
            // Each element ranks strictly before the one it follows: no two
            // rank equal, so the run turned round is ordered and stable.
            while (end < count && !in_order(a[end - 1], a[end], descending)) ++end;
            std::reverse(a + start, a + end);
        } else {
            while (end < count && in_order(a[end - 1], a[end], descending)) ++end;
            if (start == 0 && end == count) return false;
        }
        int32_t run = start;
        int k = 0;
        for (; slot[k] >= 0; ++k) {
            merge_ranges(a, slot[k], run, end, buffer, descending);
            run = slot[k];
            slot[k] = -1;
            if (k == kSortSlots - 1) break; // the last slot only grows
        }
        slot[k] = run;
        moved = true;
        start = end;
    }
    int32_t run = -1;
    for (int k = 0; k < kSortSlots; ++k) {
        if (slot[k] < 0) continue;
        if (run >= 0) merge_ranges(a, slot[k], run, count, buffer, descending);
        run = slot[k];
    }
    return moved;
}

// Merges two ordered chains; on equal ranks the older one's element first.
bigvstringl *merge_chains(bigvstringl *older, bigvstringl *newer, bool descending) {
    bigvstringl *head = nullptr, **tail = &head;
    while (older != nullptr && newer != nullptr) {
        if (in_order(older, newer, descending)) {
            *tail = older;
            older = older->link;
        } else {
            *tail = newer;
            newer = newer->link;
        }
        tail = &(*tail)->link;
    }
    *tail = older != nullptr ? older : newer;
    return head;
}

}  // namespace

void sy_sort_chain(bigvstringl **chain, bool descending) {
    bigvstringl *slot[kSortSlots] = {};
    bigvstringl *rest = *chain;
    while (rest != nullptr) {
        bigvstringl *run = rest, *last = rest;
        while (last->link != nullptr && in_order(last, last->link, descending)) last = last->link;
        rest = last->link;
        last->link = nullptr;
        int k = 0;
        for (; slot[k] != nullptr; ++k) {
            run = merge_chains(slot[k], run, descending);
            slot[k] = nullptr;
            if (k == kSortSlots - 1) break;
        }
        slot[k] = run;
    }
    bigvstringl *sorted = nullptr;
    for (int k = 0; k < kSortSlots; ++k)
        if (slot[k] != nullptr) sorted = sorted == nullptr ? slot[k] : merge_chains(slot[k], sorted, descending);
    *chain = sorted;
}

void sy_sort_elements(bigvstringl **chain, bool descending) {
    if (*chain == nullptr || (*chain)->link == nullptr) return;
    // One walk gathers the nodes (a chain is walked only by following it);
    // the second half of the array is the merge buffer.
    size_t room = 64, count = 0;
    auto *entries = static_cast<sort_entry *>(std::malloc(sizeof(sort_entry) * 2 * room));
    for (bigvstringl *p = *chain; entries != nullptr && p != nullptr; p = p->link) {
        if (count == room) {
            room *= 2;
            void *grown = count < INT32_MAX / 2 ? std::realloc(entries, sizeof(sort_entry) * 2 * room) : nullptr;
            if (grown == nullptr) std::free(entries);
            entries = static_cast<sort_entry *>(grown);
            if (entries == nullptr) break;
        }
        entries[count++] = sort_entry{key_prefix(p), p};
    }
    if (entries == nullptr) {
        sy_sort_chain(chain, descending);
        return;
    }
    auto n = static_cast<int32_t>(count);
    if (sort_entries(entries, n, entries + room, descending)) {
        // The nodes lie far apart; asking for them ahead overlaps the misses.
        constexpr int32_t kAhead = 16;
        for (int32_t i = 0; i + 1 < n; ++i) {
            if (i + kAhead < n) __builtin_prefetch(entries[i + kAhead].node, 1);
            entries[i].node->link = entries[i + 1].node;
        }
        entries[n - 1].node->link = nullptr;
        *chain = entries[0].node;
    }
    std::free(entries);
}

// ---- list ----

namespace {

// count copies of a string of at most one element's length.
int32_t repeat_string(sy_call &call, int32_t count) {
    sy_value *r = call.result;
    if (sy_chain_length(r->un.svalue) > kElementCapacity) return call.fail("String too long to convert to list");
    sy_value out;
    set_empty_list(&out, r->un.sattr);
    bigvstringl **tail = &out.un.lvalue;
    for (int32_t n = 0; n < count; ++n) {
        bigvstringl *node = sy_new_element(r->un.sattr);
        if (node == nullptr) break;
        for (const bigvstringl *p = r->un.svalue; p != nullptr; p = p->link)
            element_append(node, p->val.body, sy_piece_length(p));
        *tail = node;
        tail = &node->link;
        ++out.un.llength;
    }
    sy_dispose_value(r);
    *r = out;
    return call.done();
}

// A list repeated count times, its elements keeping their attributes.
int32_t repeat_list(sy_call &call, int32_t count) {
    sy_value *r = call.result;
    int32_t elements = sy_node_count(r->un.lvalue);
    if (elements == 0) return call.fail("List cannot expand empty list");
    if (count == 1) return call.done();
    if (static_cast<int64_t>(elements) * count > sy_maxlistsize)
        return call.fail("List would exceed maximum list size");
    bigvstringl **tail = &r->un.lvalue;
    while (*tail != nullptr) tail = &(*tail)->link;
    const bigvstringl *first = r->un.lvalue;
    int32_t total = elements;
    for (int32_t n = 1; n < count; ++n) {
        const bigvstringl *p = first;
        for (int32_t e = 0; e < elements; ++e, p = p->link) {
            bigvstringl *node = sy_new_element(sy_node_attr(p));
            if (node == nullptr) break;
            element_append(node, p->val.body, sy_piece_length(p));
            *tail = node;
            tail = &node->link;
            ++total;
        }
    }
    r->un.llength = total;
    return call.done();
}

}  // namespace

int32_t sy_builtin_list(sy_call &call) {
    int32_t count = 1;
    if (call.argc >= 2) {
        sy_value n;
        if (!call.eval(2, &n)) return 0;
        if (n.tvalue != sy_integer_type) return call.fail("List count value must be an integer", &n);
        if (n.un.nvalue > sy_maxlistsize) return call.fail("List length exceeds maximum list size");
        count = n.un.nvalue;
    }
    sy_value *r = call.result;
    if (count <= 0) {
        set_empty_list(r, ' ');
        return call.done();
    }
    if (!call.eval(1, r)) return 0;
    scalar_to_string(r);
    return r->tvalue == sy_list_type ? repeat_list(call, count) : repeat_string(call, count);
}

// ---- split ----

namespace {

// The fields of a split, built as the subject's text goes by.  Without
// drop_empty a field exists from the first character on and every separator
// opens the next one; with it a field comes into being only with its first
// character, so no empty field is ever made.
struct field_builder {
    const charset &separators;
    bool drop_empty;
    sy_value out;
    bigvstringl **tail;
    bigvstringl *current = nullptr;
    int32_t count = 0;

    field_builder(const charset &set, bool drop, char attr) : separators(set), drop_empty(drop) {
        set_empty_list(&out, attr);
        tail = &out.un.lvalue;
    }
    // Opens a new field; false when there would be too many or memory is out.
    bool open(char attr) {
        if (count >= sy_maxlistsize) return false;
        bigvstringl *node = sy_new_element(attr);
        if (node == nullptr) return false;
        *tail = node;
        tail = &node->link;
        current = node;
        ++count;
        return true;
    }
    // A list element begins that starts a field of its own.
    bool element_start(char attr) {
        if (drop_empty) {
            current = nullptr;
            return true;
        }
        return open(attr);
    }
    bool feed(const char *text, int32_t n, char attr) {
        for (int32_t i = 0; i < n; ++i) {
            bool separator = sy_is_member(separators, static_cast<unsigned char>(text[i]));
            if (drop_empty) {
                if (separator) {
                    current = nullptr;
                    continue;
                }
                if (current == nullptr && !open(attr)) return false;
            } else {
                if (current == nullptr && !open(attr)) return false;
                if (separator) {
                    if (!open(attr)) return false;
                    continue;
                }
            }
            // Characters beyond an element's capacity are dropped.
            if (current->val.length < kElementCapacity) element_append(current, text + i, 1);
        }
        return true;
    }
};

}  // namespace

int32_t sy_builtin_split(sy_call &call) {
    charset separators{8, {}};
    sy_add_member(&separators, ',');
    if (call.argc > 1 && !sy_get_cset(call, 2, &separators)) return 0;
    int32_t mode = -1;
    if (call.argc > 2) {
        sy_value m;
        if (!call.eval(3, &m)) return 0;
        if (m.tvalue != sy_integer_type) return call.fail("Split characteristic argument must be an integer", &m);
        mode = m.un.nvalue;
    }
    sy_value *r = call.result;
    if (!call.eval(1, r)) return 0;
    scalar_to_string(r);
    bool is_list = r->tvalue == sy_list_type;
    if (is_list) {
        if (mode < 0) mode = 1;
    } else {
        mode = mode < 0 ? 0 : mode & ~1;
    }
    bool each_element = (mode & 1) != 0;
    char attr = is_list ? r->un.lattr : r->un.sattr;
    field_builder fields(separators, (mode & 2) != 0, attr);
    bool sound = true;
    if (is_list) {
        for (const bigvstringl *e = r->un.lvalue; sound && e != nullptr; e = e->link) {
            char field_attr = each_element ? sy_node_attr(e) : attr;
            if (each_element) sound = fields.element_start(field_attr);
            if (sound) sound = fields.feed(e->val.body, sy_piece_length(e), field_attr);
        }
    } else {
        for (const bigvstringl *p = r->un.svalue; sound && p != nullptr; p = p->link)
            sound = fields.feed(p->val.body, sy_piece_length(p), attr);
    }
    if (!sound) return call.fail("Split list length exceeds maximum list size", &fields.out);
    sy_dispose_value(r);
    *r = fields.out;
    r->un.llength = fields.count;
    return call.done();
}

// ---- sort ----

namespace {

// The name that argument k, a variable reference, is written with.
bool argument_name(sy_call &call, int32_t k, vstring *name) {
    sy_element got;
    if (!sy_get_arg(k, &got, call.reason, call.fparams)) return false;
    sy_cursor at{got.eval, got.estart};
    sy_element *e = at.at();
    if (e == nullptr || e->token != sy_funcop) return false;
    sy_segcopystring(name, &e->fval, call.fparams->store);
    return true;
}

// Whether the context's external variables know the name of argument k.
bool known_externally(sy_call &call, int32_t k) {
    auto *c = static_cast<sy_eval_context *>(call.context);
    vstring name;
    name.length = 0;
    if (c->extvars == nullptr || !argument_name(call, k, &name)) return false;
    sy_value lent;
    sy_set_integer(&lent, 0);
    vstring ignored;
    ignored.length = 0;
    return c->extvars(c, &name, &lent, &ignored) != 0; // the value stays the routine's
}

// The exchange variable of argument 3, checked against the keys; null with
// the failure in the call.
sy_value *exchange_variable(sy_call &call, int32_t keys) {
    int32_t number = 0;
    if (!sy_variable_arg(call.context, 3, call.fparams, "Sort exchange argument must be a variable",
                         "No variable table to store sort result", &number, call.reason)) {
        call.abandon();
        return nullptr;
    }
    if (number == 0) {
        call.fail(known_externally(call, 3) ? "Sort exchange argument cannot be an external variable"
                                            : "sort exchange argument must be a defined variable");
        return nullptr;
    }
    sy_value *v = variable_value(call, number);
    const char *bad = nullptr;
    if (v->tvalue != sy_list_type)
        bad = "sort exchange argument must be list variable";
    else if (sy_node_count(v->un.lvalue) != keys)
        bad = "sort key and exchange list lengths are unequal";
    if (bad != nullptr) {
        call.fail(bad);
        return nullptr;
    }
    return v;
}

}  // namespace

int32_t sy_builtin_sort(sy_call &call) {
    sy_value *r = call.result;
    if (!call.eval(1, r)) return 0;
    if (r->tvalue != sy_list_type) return call.fail("Nonlist key argument given to sort");
    bool descending = false;
    if (call.argc >= 2) {
        sy_value order;
        if (!call.eval(2, &order)) return call.abandon();
        if (order.tvalue != sy_integer_type) return call.fail("Nonnumeric ordering argument given to sort", &order);
        descending = order.un.nvalue == 0;
    }
    sy_value *exchange = nullptr;
    if (call.argc >= 3 && (exchange = exchange_variable(call, sy_node_count(r->un.lvalue))) == nullptr) return 0;
    if (exchange == nullptr) {
        sy_sort_elements(&r->un.lvalue, descending);
        return call.done();
    }
    // Each key carries its partner in prev while the keys are reordered.
    bigvstringl *partner = exchange->un.lvalue;
    for (bigvstringl *key = r->un.lvalue; key != nullptr; key = key->link, partner = partner->link)
        key->prev = partner;
    sy_sort_elements(&r->un.lvalue, descending);
    bigvstringl **tail = &exchange->un.lvalue;
    for (bigvstringl *key = r->un.lvalue; key != nullptr; key = key->link) {
        *tail = key->prev;
        tail = &key->prev->link;
        key->prev = nullptr;
    }
    *tail = nullptr;
    return call.done();
}

// ---- pop and pull ----

namespace {

struct take_texts {
    variable_texts variable;
    const char *empty;
};

constexpr take_texts kPop = {{"pop argument must be a variable", "No variable table to pop value out of",
                              "pop argument must be a defined variable", "pop argument must be a list"},
                             "pop list must contain at least one element"};
constexpr take_texts kPull = {{"pull argument must be a variable", "No variable table to pull value out of",
                               "pull argument must be a defined variable", "pull argument must be a list"},
                              "pull list must contain at least one element"};

// Removes the first (kFront) or last element of the list variable and
// gives its text as a string.
template <bool kFront>
int32_t take_element(sy_call &call, const take_texts &texts) {
    int32_t number = list_variable(call, 1, texts.variable);
    if (number == 0) return 0;
    sy_value *v = variable_value(call, number);
    if (v->tvalue != sy_list_type) return call.fail(texts.variable.not_list);
    if (v->un.lvalue == nullptr) return call.fail(texts.empty);
    bigvstringl **place = &v->un.lvalue;
    if (!kFront)
        while ((*place)->link != nullptr) place = &(*place)->link;
    bigvstringl *node = *place;
    *place = node->link;
    v->un.llength = sy_node_count(v->un.lvalue);
    char attr = sy_node_attr(node);
    if (attr == ' ') attr = v->un.lattr;
    // The node becomes the string's one piece.
    node->link = nullptr;
    node->prev = nullptr;
    node->index = nullptr;
    node->val.length = sy_piece_length(node);
    sy_value *r = call.result;
    r->tvalue = sy_string_type;
    r->un.svalue = node;
    r->un.slength = node->val.length;
    r->un.sattr = attr;
    if (node->val.length == 0) dispose_bigvstringl_cache(&r->un.svalue);
    return call.done();
}

}  // namespace

int32_t sy_builtin_pop(sy_call &call) { return take_element<true>(call, kPop); }
int32_t sy_builtin_pull(sy_call &call) { return take_element<false>(call, kPull); }

// ---- push and put ----

namespace {

struct insert_texts {
    variable_texts variable;
    const char *not_string, *too_long, *too_many;
};

constexpr insert_texts kPush = {
    {"push list argument must be a variable", "No variable table to push value into",
     "push list argument must be a defined variable", "first push argument must be a list"},
    "second push argument must be a string",
    "push string is too long to insert into list",
    "push would exceed maximum list size"};
constexpr insert_texts kPut = {
    {"put list argument must be a variable", "No variable table to put value into",
     "put list argument must be a defined variable", "first put argument must be a list"},
    "second put argument must be a string",
    "put string too long to insert into list",
    "put would exceed maximum list size"};

// Inserts the string e as a new element of v, first (kFront) or last.
template <bool kFront>
const char *insert_value(sy_value *v, const sy_value &e, const insert_texts &texts) {
    if (sy_chain_length(e.un.svalue) > kElementCapacity) return texts.too_long;
    int32_t count = 0;
    bigvstringl **place = &v->un.lvalue;
    for (; *place != nullptr; place = &(*place)->link) ++count;
    if (count > 0 && static_cast<int64_t>(count) + 1 > sy_maxlistsize) return texts.too_many;
    bigvstringl *node = sy_new_element(e.un.sattr);
    if (node == nullptr) return texts.too_many;
    for (const bigvstringl *p = e.un.svalue; p != nullptr; p = p->link)
        element_append(node, p->val.body, sy_piece_length(p));
    if (kFront) place = &v->un.lvalue;
    node->link = *place;
    *place = node;
    v->un.llength = count + 1;
    return nullptr;
}

template <bool kFront>
int32_t insert_values(sy_call &call, const insert_texts &texts) {
    int32_t number = list_variable(call, 1, texts.variable);
    if (number == 0) return 0;
    if (variable_value(call, number)->tvalue != sy_list_type) return call.fail(texts.variable.not_list);
    for (int32_t k = 2; k <= call.argc; ++k) {
        sy_value e;
        if (!call.eval(k, &e)) return call.abandon();
        if (e.tvalue == sy_list_type) return call.fail(texts.not_string, &e);
        scalar_to_string(&e);
        // The evaluation may have assigned something else to the variable.
        sy_value *v = variable_value(call, number);
        if (v->tvalue != sy_list_type) return call.fail(texts.variable.not_list, &e);
        const char *bad = insert_value<kFront>(v, e, texts);
        if (bad != nullptr) return call.fail(bad, &e);
        sy_dispose_value(&e);
    }
    sy_copy_value(call.result, variable_value(call, number));
    return call.done();
}

}  // namespace

int32_t sy_builtin_push(sy_call &call) { return insert_values<true>(call, kPush); }
int32_t sy_builtin_put(sy_call &call) { return insert_values<false>(call, kPut); }

}  // namespace vorl::sieve
