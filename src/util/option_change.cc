// option_change.cc - adding, deleting and copying options, and freeing lists.
//
// Interface: put_option_string, put_option_bigstring, delete_option,
// cat_options, dispose_options.
//
// New records have groupname false, empty charset and language parts,
// optpart -1 and no hash fields (copies keep groupname, optpart and all
// three texts).  put_option_* packs the value into the storage node of the
// list's first record when that node has more than 20 characters of room
// (or the value fits), else into a new chain.  A positive name length makes
// the new record the first one and empties the names of the later non-group
// records of that name, so the new value is the one found; a negative
// length appends one more occurrence at the end.  Names must have 1 to 80
// characters, else nothing happens.  A record that cannot be allocated is
// not added; nothing is reported.
#include <cstdlib>

#include "util/option_store.h"
#include "vorl/util/options.h"

namespace {

using namespace vorl::opt;

option *new_record(const char *name, int32_t len) {
    auto *o = static_cast<option *>(malloc(sizeof(option)));
    if (o == nullptr) return nullptr;
    clear_record(o);
    set_name(o, name, len);
    return o;
}

bool same_name(const option *o, const char *name, int32_t len) {
    if (o->optname.length != len) return false;
    for (int32_t i = 0; i < len; ++i)
        if (convert_to_lowercase[static_cast<unsigned char>(o->optname.body[i])] !=
            convert_to_lowercase[static_cast<unsigned char>(name[i])])
            return false;
    return true;
}

void empty_names(option *from, const char *name, int32_t len) {
    for (option *o = from; o != nullptr; o = o->link)
        if (!o->groupname && same_name(o, name, len)) o->optname.length = 0, o->optname.body[0] = '\0';
}

// The name length of opt for put and delete: 1 to 80, else 0.
int32_t name_length(const vstring *opt) {
    if (opt == nullptr || opt->length < -name_max || opt->length > name_max) return 0;
    return std::abs(opt->length);
}

// The node a put goes on in: the first record's node when it is shared.
bigvstringl *put_node(const option *first, int32_t value_len, bool more_follows) {
    if (first == nullptr || first->optvalptr == nullptr) return nullptr;
    bigvstringl *node = first->optvalptr;
    const int32_t room = node_capacity - std::clamp(node->val.length, 0, node_capacity);
    if (room > shared_room_min || (value_len <= room && !more_follows)) return node;
    return nullptr;
}

// Adds the record; fill(packer) stores the value's characters.
template <class Fill>
void put_option(option **options, const vstring *opt, int32_t value_len, bool more_follows, Fill &&fill) {
    const int32_t len = name_length(opt);
    if (options == nullptr || len == 0) return;
    option *o = new_record(opt->body, len);
    if (o == nullptr) return;
    Packer packer(put_node(*options, value_len, more_follows));
    packer.begin(value_slice(o));
    fill(packer);
    packer.end();
    if (opt->length > 0 || *options == nullptr) {
        empty_names(*options, opt->body, len);
        o->link = *options;
        *options = o;
    } else {
        option *last = *options;
        while (last->link != nullptr) last = last->link;
        last->link = o;
    }
}

int32_t text_length(int32_t length, int32_t capacity) { return std::clamp(length, 0, capacity); }

// Detaches every text from a chain it does not own, so that freeing the
// owners' chains afterwards never reads a node already given back.
void detach_borrowed(option *options) {
    for (option *o = options; o != nullptr; o = o->link)
        for (Slice s : {value_slice(o), charset_slice(o), lang_slice(o)})
            if (!owns_chain(*s.base, *s.len, *s.ptr)) *s.ptr = nullptr;
}

}  // namespace

extern "C" {

void put_option_string(option **options, const vstring *opt, const vstring *val) {
    const int32_t n = val == nullptr ? 0 : text_length(val->length, VSTRING_CAPACITY);
    put_option(options, opt, n, false, [&](Packer &p) {
        if (n > 0) p.put(val->body, n);
    });
}

void put_option_bigstring(option **options, const vstring *opt, const bigvstring *val,
                          const bigvstringl *valover) {
    const int32_t n = val == nullptr ? 0 : text_length(val->length, BIGVSTRING_CAPACITY);
    put_option(options, opt, n, valover != nullptr, [&](Packer &p) {
        if (n > 0) p.put(val->body, n);
        for (const bigvstringl *v = valover; v != nullptr; v = v->link)
            p.put(v->val.body, text_length(v->val.length, BIGVSTRING_CAPACITY));
    });
}

void delete_option(option *options, const vstring *opt) {
    const int32_t len = name_length(opt);
    if (len > 0) empty_names(options, opt->body, len);
}

void cat_options(option **dst, const option *src) {
    if (dst == nullptr) return;
    // Count first: src may be part of dst, and the copies must not be copied.
    size_t count = 0;
    for (const option *s = src; s != nullptr; s = s->link) ++count;
    option *last = nullptr;
    for (option *o = *dst; o != nullptr; o = o->link) last = o;
    option **tail = last == nullptr ? dst : &last->link;
    Packer packer(last == nullptr ? nullptr : continue_node(last->optvalptr));
    const option *s = src;
    for (size_t i = 0; i < count; ++i, s = s->link) {
        if (name_of(s).empty()) continue;
        option *o = new_record(s->optname.body, static_cast<int32_t>(name_of(s).size()));
        if (o == nullptr) return;
        o->groupname = s->groupname;
        o->optpart = s->optpart;
        packer.copy(s->optvalptr, s->optvalbase, s->optvallen, value_slice(o));
        packer.copy(s->charvalptr, s->charvalbase, s->charvallen, charset_slice(o));
        packer.copy(s->langvalptr, s->langvalbase, s->langvallen, lang_slice(o));
        *tail = o;
        tail = &o->link;
    }
}

void dispose_options(option **options) {
    if (options == nullptr) return;
    detach_borrowed(*options);
    for (option *o = *options; o != nullptr;) {
        option *next = o->link;
        for (Slice s : {value_slice(o), charset_slice(o), lang_slice(o)})
            if (*s.ptr != nullptr) dispose_bigvstringl_list(s.ptr);
        free(o->hash_table);
        free(o);
        o = next;
    }
    *options = nullptr;
}

}  // extern "C"
