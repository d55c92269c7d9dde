// mm_translate.cc - translate: a value of filter code converted from one
// character set into another.
//
// Interface (mm_functions.h): mm_fn_translate, reached through
// mm_eval_function with three arguments (text, source charset name,
// destination charset name) once the contexts are checked.  Its value is
// the text converted.
//
// The conversion map is kept in the submission context (mm_charset_map,
// taken with malloc and prepared with ch_init_map on the first translate,
// owned by the context) and built again only when a call names another
// pair.  An integer, real or set is converted as its text.  A string is
// gathered character by character into a buffer of 252; once the buffer
// holds more than 84 characters it is converted at the first place where
// the source charset allows a break (ch_break_ok, and for UTF-8 and
// EUC-JP, whose breaks ch_break_ok does not guard, never inside a
// character), or when it is full; so text that may break anywhere goes in
// pieces of 85.  Each piece is converted with room for 8192 characters
// and appended to the result, a chain of pieces of up to 8192.  A list has
// each element converted as a whole (at most 8192 characters).  Every
// call starts a stateful decoder afresh, so a designation left open by an
// earlier text does not carry over; within one string the state runs on
// from piece to piece.
//
// Diagnostics (into the reason, result 0): "Source charset name must be a
// string", "Source charset name cannot be blank", "Invalid source charset
// name %v", "Destination charset name must be a string", "Invalid
// destination charset name %v", "Cannot build translation map for these
// charsets: %v" (the map's reason), "Internal expression error: out of
// memory"; an argument's own failure text.
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "sieve/mm_functions.h"
#include "sieve/sy_internal.h"
#include "sieve/sy_routines.h"
#include "vorl/charset/database.h"
#include "vorl/charset/lookup.h"
#include "vorl/charset/map.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

constexpr int32_t kGather = VSTRING_CAPACITY; // the gathering buffer
constexpr int32_t kBreakAfter = 84;           // a piece holds more than this
constexpr int32_t kPieceRoom = BIGVSTRING_CAPACITY;
constexpr uint32_t kBuildFailed = 0x80;

// Charset kinds whose multi-byte characters ch_break_ok lets be cut.
constexpr int32_t kKindUtf8First = 5, kKindUtf8Last = 7, kKindEucJp = 11;

int32_t charset_kind(int32_t index) {
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->charset_def == nullptr || index < 1 || index > m->charset_def_use) return 0;
    return m->charset_def[index - 1].special;
}

// Where a character of a UTF-8 or EUC-JP text ends, followed byte by byte.
struct CharacterEdge {
    int32_t kind;
    int32_t rest = 0; // EUC-JP bytes still due of the current character

    // Whether next would continue the character the text ends inside.
    bool inside(unsigned char next) const {
        if (kind >= kKindUtf8First && kind <= kKindUtf8Last) return (next & 0xC0) == 0x80;
        return kind == kKindEucJp && rest > 0;
    }
    void add(unsigned char c) {
        if (kind != kKindEucJp) return;
        if (rest > 0) --rest;
        else if (c == 0x8F) rest = 2; // JIS X 0212: three bytes
        else if (c >= 0x80) rest = 1;
    }
};

// The converted text, appended into a chain of pieces of up to 8192.
struct ChainWriter {
    bigvstringl *head = nullptr;
    bigvstringl *tail = nullptr;
    int32_t length = 0;

    ~ChainWriter() { dispose_bigvstringl_list(&head); }

    bool append(const char *text, int32_t n) {
        while (n > 0) {
            if (tail == nullptr || tail->val.length >= BIGVSTRING_CAPACITY) {
                bigvstringl *node = nullptr;
                new_bigvstringl_cache(&node);
                if (node == nullptr) return false;
                node->link = nullptr;
                node->prev = nullptr;
                node->index = nullptr;
                node->val.length = 0;
                (tail == nullptr ? head : tail->link) = node;
                tail = node;
            }
            int32_t room = BIGVSTRING_CAPACITY - tail->val.length;
            int32_t take = n < room ? n : room;
            for (int32_t k = 0; k < take; ++k) tail->val.body[tail->val.length + k] = text[k];
            tail->val.length += take;
            tail->val.body[tail->val.length] = '\0';
            length += take;
            text += take;
            n -= take;
        }
        return true;
    }
};

// The conversion of one string, piece by piece.
struct StringConversion {
    ch_map *map;
    ChainWriter out;
    char gather[kGather + 2];
    int32_t held = 0;
    bool restart = true; // the first piece starts the decoder afresh
    char converted[kPieceRoom + 2];

    bool flush() {
        int32_t n = 0;
        ch_apply_map(gather, held, converted, &n, restart ? -kPieceRoom : kPieceRoom, map);
        restart = false;
        held = 0;
        return out.append(converted, n);
    }

    bool run(const bigvstringl *pieces) {
        int32_t src = map->srccs;
        CharacterEdge edge{charset_kind(src)};
        for (const bigvstringl *p = pieces; p != nullptr; p = p->link) {
            for (int32_t k = 0; k < p->val.length; ++k) {
                unsigned char c = static_cast<unsigned char>(p->val.body[k]);
                bool full = held == kGather;
                if (full || (held > kBreakAfter && !edge.inside(c) && ch_break_ok(gather, held, c, src))) {
                    if (!flush()) return false;
                }
                gather[held++] = static_cast<char>(c);
                edge.add(c);
            }
        }
        return held == 0 || flush();
    }
};

// Argument k's text joined into a charset name of up to 252; false (the
// text in the reason) when it is not a string or its evaluation failed.
bool charset_name(mm_call &call, int32_t k, vstring *name, const char *not_string) {
    sy_value v;
    sy_set_integer(&v, 0);
    if (!call.eval(k, &v)) return false;
    bool ok = v.tvalue == sy_string_type;
    name->length = 0;
    name->body[0] = '\0';
    if (ok)
        for (const bigvstringl *p = v.un.svalue; p != nullptr && name->length < VSTRING_CAPACITY; p = p->link)
            catnchar(name, p->val.body, p->val.length);
    sy_dispose_value(&v);
    if (!ok) call.fail(not_string);
    return ok;
}

// The context's map for the pair, built when the pair changed; null with
// the text in the reason when it cannot be had.
ch_map *pair_map(mm_call &call, int32_t src, int32_t dst) {
    mm_context *m = call.message();
    if (m->mm_charset_map == nullptr) {
        auto *fresh = static_cast<ch_map *>(std::malloc(sizeof(ch_map)));
        if (fresh == nullptr) {
            call.fail("Internal expression error: out of memory");
            return nullptr;
        }
        ch_init_map(fresh);
        m->mm_charset_map = fresh;
    }
    ch_map *map = m->mm_charset_map;
    if (map->srccs == src && map->dstcs == dst) return map;
    if (map->srccs >= 0) ch_dispose_map(map);
    if ((static_cast<uint32_t>(ch_build_map(src, dst, map, 0)) & kBuildFailed) != 0) {
        map->srccs = map->dstcs = -1;
        call.fail_format("Cannot build translation map for these charsets: %v", &map->reason);
        return nullptr;
    }
    return map;
}

int32_t fail_released(mm_call &call, const char *text) {
    sy_dispose_value(call.result);
    sy_set_integer(call.result, 0);
    return call.fail(text);
}

// Each element of a list converted as a whole, in place.
void convert_list(ch_map *map, sy_value *v) {
    std::vector<char> converted(kPieceRoom + 2);
    for (bigvstringl *e = v->un.lvalue; e != nullptr; e = e->link) {
        int32_t n = 0;
        ch_apply_map(e->val.body, e->val.length < 0 ? 0 : e->val.length, converted.data(), &n, -kPieceRoom, map);
        biginitstring(&e->val, converted.data(), n);
    }
}

}  // namespace

int32_t mm_fn_translate(mm_call &call) {
    vstring source, destination;
    if (!charset_name(call, 2, &source, "Source charset name must be a string")) return 0;
    if (source.length == 0) return call.fail("Source charset name cannot be blank");
    int32_t src = ch_find_charset(&source);
    if (src < 1) return call.fail_format("Invalid source charset name %v", &source);
    if (!charset_name(call, 3, &destination, "Destination charset name must be a string")) return 0;
    int32_t dst = ch_find_charset(&destination);
    if (dst < 1) return call.fail_format("Invalid destination charset name %v", &destination);
    ch_map *map = pair_map(call, src, dst);
    if (map == nullptr) return 0;

    if (!call.eval(1, call.result)) return 0;
    int32_t t = call.result->tvalue;
    if (t == sy_integer_type || t == sy_real_type || t == sy_charset_type) sy_ntos(call.result);
    if (call.result->tvalue == sy_list_type) {
        convert_list(map, call.result);
        return call.done();
    }
    if (call.result->tvalue != sy_string_type) return call.done();
    auto conversion = std::make_unique<StringConversion>();
    conversion->map = map;
    if (!conversion->run(call.result->un.svalue))
        return fail_released(call, "Internal expression error: out of memory");
    char attr = call.result->un.sattr;
    sy_dispose_value(call.result);
    call.result->tvalue = sy_string_type;
    call.result->un.svalue = conversion->out.head;
    call.result->un.slength = conversion->out.length;
    call.result->un.sattr = attr;
    conversion->out.head = nullptr;
    return call.done();
}

}  // namespace vorl::sieve
