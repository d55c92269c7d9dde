// sy_string_builtins.cc - the string shaping built-ins of the expression
// language: center, left and right (align to a width), repl, reverse, trim,
// lcase and ucase, map, string (join a list) and check8 (test or rewrite
// 8-bit characters).
//
// Interface (sy_builtins.h): one routine per function, called by
// sy_eval_function once the argument count and operation are checked.  Each
// works on its own value: the subject is evaluated into the result and
// reshaped there, so no variable of the caller changes.  Integers, reals
// and sets given as subjects become strings first (trim refuses them).
// Argument order: the width, count, set, from/to and mode arguments are
// evaluated before the subject; a fill only when filling is needed; the
// two extra arguments of reverse never.
//
// Alignment fills strings on the left for both center and right; a list is
// filled with whole elements and truncated to its last elements by center
// and right.  The ranges of lcase and ucase are the positions between
// characters, except that a list's range includes the element at its end
// position.  check8 under modes 32 to 126 writes each 8-bit character as
// the mode's character and two upper-case hexadecimal digits (233 under 61
// gives =E9), keeping every character: a string grows into further pieces
// up to sy_maxstringsize, a list element up to its 8192 characters; a
// result beyond either fails rather than losing characters.  The other
// modes rewrite in place through bigcheck_for_8bit.
//
// Diagnostics: "Center length value must be an integer" (also check8's
// mode), "Left length value must be an integer", "Right length argument
// must be an integer", "Center length exceeds maximum string size", "Left
// length exceeds maximum string size", "Right length exceeds maximum string
// size", "Center length exceeds maximum list size", "Left length exceeds
// maximum list size", "Right length exceeds maximum list size", "Center
// fill value must be a string", "Left fill value must be a string", "Right
// fill value must be a string", "Left fill value must be a list" (all
// three, for a list subject), "Repl count argument must be an integer",
// "Repl would exceed maximum string size", "Repl would exceed maximum list
// size", "Set values cannot be trimmed", "Numeric values cannot be
// trimmed", "Starting position must be an integer", "Length in find must
// be an integer", "Attempt to access nonexistant subrange", "List argument
// given to map", "String pad argument cannot be a list", "Resultant string
// is too long in string", "Resultant string is too long" (check8's
// three-character form beyond the limits).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sieve/sy_builtins.h"
#include "sieve/sy_internal.h"
#include "sieve/sy_routines.h"
#include "vorl/os/eight_bit.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

// ---- values as texts and elements ----

std::string_view node_text(const bigvstringl *node) {
    return std::string_view(node->val.body, static_cast<size_t>(sy_piece_length(node)));
}

// The text of a chain of pieces, joined.
std::string chain_text(const bigvstringl *chain) {
    std::string out;
    for (; chain != nullptr; chain = chain->link) out.append(node_text(chain));
    return out;
}

// One list element out of its node: its text and attribute character.
struct element {
    std::string text;
    char attr;
};

std::vector<element> elements_of(const sy_value &v) {
    std::vector<element> out;
    for (const bigvstringl *p = v.un.lvalue; p != nullptr; p = p->link)
        out.push_back({std::string(node_text(p)), sy_node_attr(p)});
    return out;
}

// Replaces the value by a string of text with attribute attr.
void make_string(sy_value *v, std::string_view text, char attr) {
    sy_dispose_value(v);
    sy_set_string(v, text);
    v->un.sattr = attr;
}

// Replaces the value by a list of these elements with attribute attr.
void make_list(sy_value *v, const std::vector<element> &elements, char attr) {
    sy_dispose_value(v);
    v->tvalue = sy_list_type;
    v->un.lvalue = nullptr;
    v->un.llength = 0;
    v->un.lattr = attr;
    bigvstringl **place = &v->un.lvalue;
    for (const element &e : elements) {
        new_bigvstringl_cache(place);
        bigvstringl *node = *place;
        if (node == nullptr) break;
        node->link = nullptr;
        node->prev = nullptr;
        size_t n = std::min<size_t>(e.text.size(), BIGVSTRING_CAPACITY);
        biginitstring(&node->val, e.text.data(), static_cast<int32_t>(n));
        sy_set_node_attr(node, e.attr);
        ++v->un.llength;
        place = &node->link;
    }
}

// Rewrites the text of a list element in place (at most 8192 characters).
void set_node_text(bigvstringl *node, std::string_view text) {
    size_t n = std::min<size_t>(text.size(), BIGVSTRING_CAPACITY);
    biginitstring(&node->val, text.data(), static_cast<int32_t>(n));
}

// Integers, reals and sets become strings; strings and lists stay.
void to_text(sy_value *v) {
    if (v->tvalue != sy_string_type && v->tvalue != sy_list_type) sy_ntos(v);
}

// Evaluates argument k into the result as a string or a list.
bool eval_subject(sy_call &call, int32_t k) {
    if (!call.eval(k, call.result)) return false;
    to_text(call.result);
    return true;
}

// Evaluates argument k into *n; it must be an integer, else the call fails
// with not_integer.  False when the call has failed.
bool eval_integer(sy_call &call, int32_t k, const char *not_integer, int32_t *n) {
    sy_value v;
    if (!call.eval(k, &v)) {
        call.abandon();
        return false;
    }
    if (v.tvalue != sy_integer_type) {
        call.fail(not_integer, &v);
        return false;
    }
    *n = v.un.nvalue;
    return true;
}

// Evaluates argument k as a text (numbers and sets converted); a list fails
// the call with list_text.  *attr receives the value's attribute.
bool eval_text(sy_call &call, int32_t k, const char *list_text, std::string *out, char *attr = nullptr) {
    sy_value v;
    if (!call.eval(k, &v)) {
        call.abandon();
        return false;
    }
    if (v.tvalue == sy_list_type) {
        call.fail(list_text, &v);
        return false;
    }
    to_text(&v);
    *out = chain_text(v.un.svalue);
    if (attr != nullptr) *attr = v.un.sattr;
    sy_dispose_value(&v);
    return true;
}

// ---- character sets ----

bool in_set(const charset &set, unsigned char c) {
    int32_t words = set.count < 0 ? 0 : (set.count > 8 ? 8 : set.count);
    return c / 32 < words && (set.bits[c / 32] >> (c % 32) & 1u) != 0;
}

void add_members(charset *set, std::string_view text) {
    for (unsigned char c : text) set->bits[c / 32] |= 1u << (c % 32);
}

// ---- subject and range ----

int64_t subject_length(const sy_value &v) {
    int64_t n = 0;
    if (v.tvalue == sy_list_type) {
        for (const bigvstringl *p = v.un.lvalue; p != nullptr; p = p->link) ++n;
    } else {
        for (const bigvstringl *p = v.un.svalue; p != nullptr; p = p->link) n += sy_piece_length(p);
    }
    return n;
}

// The subject (argument k) in the result and its range: start from
// argument k+1, end from argument k+2 (defaults 1 and L+1), 0 or less
// counting back from L+1, exchanged when out of order, held to 1 .. L+1.
bool subrange_generic(sy_call &call, int32_t k, int64_t *start, int64_t *end) {
    if (!eval_subject(call, k)) return false;
    int64_t length = subject_length(*call.result);
    int64_t s = 1, e = length + 1;
    int32_t n = 0;
    if (call.argc > k) {
        if (!eval_integer(call, k + 1, "Starting position must be an integer", &n)) return false;
        s = n;
    }
    if (call.argc > k + 1) {
        if (!eval_integer(call, k + 2, "Length in find must be an integer", &n)) return false;
        e = n;
    }
    if (s <= 0) s += length + 1;
    if (e <= 0) e += length + 1;
    if (e < s) std::swap(s, e);
    if (s < 1 || e > length + 1) {
        call.fail("Attempt to access nonexistant subrange");
        return false;
    }
    *start = s;
    *end = e;
    return true;
}

// ---- center, left, right ----

enum class side { left, right, center };

struct align_texts {
    const char *not_integer, *string_too_wide, *list_too_wide, *string_fill;
};

constexpr align_texts kCenterTexts{"Center length value must be an integer", "Center length exceeds maximum string size",
                                   "Center length exceeds maximum list size", "Center fill value must be a string"};
constexpr align_texts kLeftTexts{"Left length value must be an integer", "Left length exceeds maximum string size",
                                 "Left length exceeds maximum list size", "Left fill value must be a string"};
constexpr align_texts kRightTexts{"Right length argument must be an integer", "Right length exceeds maximum string size",
                                  "Right length exceeds maximum list size", "Right fill value must be a string"};

int32_t align_string(sy_call &call, side where, const align_texts &texts, int32_t width) {
    sy_value *r = call.result;
    std::string text = chain_text(r->un.svalue);
    char attr = r->un.sattr;
    int64_t length = static_cast<int64_t>(text.size());
    if (width == length) return call.done();
    if (width <= 0) {
        make_string(r, "", attr);
        return call.done();
    }
    if (width < length) {
        int64_t from = where == side::left ? 0 : where == side::right ? length - width : (length - width) / 2;
        make_string(r, std::string_view(text).substr(static_cast<size_t>(from), static_cast<size_t>(width)), attr);
        return call.done();
    }
    if (width > sy_maxstringsize) return call.fail(texts.string_too_wide);
    std::string fill(1, ' ');
    char fill_attr = ' ';
    if (call.argc >= 3) {
        if (!eval_text(call, 3, texts.string_fill, &fill, &fill_attr)) return 0;
        if (fill.empty()) fill.push_back(' ');
    }
    if (attr == ' ') attr = fill_attr;
    std::string pad;
    pad.reserve(static_cast<size_t>(width - length));
    for (int64_t i = 0; i < width - length; ++i) pad.push_back(fill[static_cast<size_t>(i) % fill.size()]);
    make_string(r, where == side::left ? text + pad : pad + text, attr);
    return call.done();
}

int32_t align_list(sy_call &call, side where, const align_texts &texts, int32_t width) {
    sy_value *r = call.result;
    std::vector<element> elements = elements_of(*r);
    char attr = r->un.lattr;
    int64_t length = static_cast<int64_t>(elements.size());
    if (width == length) return call.done();
    if (width <= 0) {
        make_list(r, {}, attr);
        return call.done();
    }
    if (width < length) {
        auto first = where == side::left ? elements.begin() : elements.end() - width;
        make_list(r, std::vector<element>(first, first + width), attr);
        return call.done();
    }
    if (width > sy_maxlistsize) return call.fail(texts.list_too_wide);
    std::vector<element> fill;
    char fill_attr = ' ';
    if (call.argc >= 3) {
        sy_value f;
        if (!call.eval(3, &f)) return call.abandon();
        if (f.tvalue != sy_list_type) return call.fail("Left fill value must be a list", &f);
        fill = elements_of(f);
        fill_attr = f.un.lattr;
        sy_dispose_value(&f);
    }
    if (fill.empty()) fill.push_back({"", ' '});
    if (where == side::left && attr == ' ') attr = fill_attr;
    std::vector<element> added;
    for (int64_t i = 0; i < width - length; ++i) added.push_back(fill[static_cast<size_t>(i) % fill.size()]);
    if (where == side::left)
        elements.insert(elements.end(), added.begin(), added.end());
    else
        elements.insert(elements.begin(), added.begin(), added.end());
    make_list(r, elements, attr);
    return call.done();
}

int32_t align(sy_call &call, side where, const align_texts &texts) {
    int32_t width = 0;
    if (!eval_integer(call, 2, texts.not_integer, &width)) return 0;
    if (!eval_subject(call, 1)) return 0;
    if (call.result->tvalue == sy_list_type) return align_list(call, where, texts, width);
    return align_string(call, where, texts, width);
}

// ---- letter case and mapping ----

// Changes the letters of characters [from, to) of a text.
void change_case(char *text, size_t from, size_t to, bool upper) {
    for (size_t i = from; i < to; ++i) {
        int c = static_cast<unsigned char>(text[i]);
        text[i] = static_cast<char>(upper ? upper_case(c) : lower_case(c));
    }
}

// Only A-Z and a-z change; everything else, 8-bit characters included, stays.
int32_t shift_case(sy_call &call, bool upper) {
    int64_t start = 0, end = 0;
    if (!subrange_generic(call, 1, &start, &end)) return 0;
    sy_value *r = call.result;
    if (r->tvalue == sy_list_type) {
        int64_t index = 1;
        for (bigvstringl *p = r->un.lvalue; p != nullptr && index <= end; p = p->link, ++index)
            if (index >= start) change_case(p->val.body, 0, static_cast<size_t>(sy_piece_length(p)), upper);
        return call.done();
    }
    std::string text = chain_text(r->un.svalue);
    change_case(text.data(), static_cast<size_t>(start - 1), static_cast<size_t>(end - 1), upper);
    make_string(r, text, r->un.sattr);
    return call.done();
}

}  // namespace

int32_t sy_builtin_center(sy_call &call) { return align(call, side::center, kCenterTexts); }
int32_t sy_builtin_left(sy_call &call) { return align(call, side::left, kLeftTexts); }
int32_t sy_builtin_right(sy_call &call) { return align(call, side::right, kRightTexts); }

int32_t sy_builtin_lcase(sy_call &call) { return shift_case(call, false); }
int32_t sy_builtin_ucase(sy_call &call) { return shift_case(call, true); }

// ---- repl and reverse ----

int32_t sy_builtin_repl(sy_call &call) {
    int32_t count = 0;
    if (!eval_integer(call, 2, "Repl count argument must be an integer", &count)) return 0;
    if (!eval_subject(call, 1)) return 0;
    sy_value *r = call.result;
    // The product of length and count is taken in 64 bits: both are below
    // 2 to the 31st, so it cannot overflow.
    if (r->tvalue == sy_list_type) {
        std::vector<element> elements = elements_of(*r);
        int64_t length = static_cast<int64_t>(elements.size());
        if (count <= 0) make_list(r, {}, r->un.lattr);
        if (count <= 1 || length == 0) return call.done();
        if (count > sy_maxlistsize || length * count > sy_maxlistsize)
            return call.fail("Repl would exceed maximum list size");
        std::vector<element> out;
        out.reserve(static_cast<size_t>(length * count));
        for (int32_t i = 0; i < count; ++i) out.insert(out.end(), elements.begin(), elements.end());
        make_list(r, out, r->un.lattr);
        return call.done();
    }
    std::string text = chain_text(r->un.svalue);
    int64_t length = static_cast<int64_t>(text.size());
    if (count <= 0) make_string(r, "", r->un.sattr);
    if (count <= 1 || length == 0) return call.done();
    if (count > sy_maxstringsize || length * count > sy_maxstringsize)
        return call.fail("Repl would exceed maximum string size");
    std::string out;
    out.reserve(static_cast<size_t>(length * count));
    for (int32_t i = 0; i < count; ++i) out += text;
    make_string(r, out, r->un.sattr);
    return call.done();
}

int32_t sy_builtin_reverse(sy_call &call) {
    if (!eval_subject(call, 1)) return 0;
    sy_value *r = call.result;
    if (r->tvalue == sy_list_type) {
        std::vector<element> elements = elements_of(*r);
        std::reverse(elements.begin(), elements.end());
        make_list(r, elements, r->un.lattr);
    } else {
        std::string text = chain_text(r->un.svalue);
        std::reverse(text.begin(), text.end());
        make_string(r, text, r->un.sattr);
    }
    return call.done();
}

// ---- trim and map ----

namespace {

size_t trimmed_length(std::string_view text, const charset &set) {
    size_t n = text.size();
    while (n > 0 && in_set(set, static_cast<unsigned char>(text[n - 1]))) --n;
    return n;
}

}  // namespace

int32_t sy_builtin_trim(sy_call &call) {
    charset set{8, {}};
    if (call.argc >= 2) {
        if (!sy_get_cset(call, 2, &set)) return 0;
    } else {
        add_members(&set, " \t");
    }
    sy_value *r = call.result;
    if (!call.eval(1, r)) return 0;
    switch (r->tvalue) {
    case sy_charset_type: return call.fail("Set values cannot be trimmed");
    case sy_list_type:
        for (bigvstringl *p = r->un.lvalue; p != nullptr; p = p->link) {
            std::string_view text = node_text(p);
            set_node_text(p, text.substr(0, trimmed_length(text, set)));
        }
        return call.done();
    case sy_string_type: {
        std::string text = chain_text(r->un.svalue);
        text.resize(trimmed_length(text, set));
        make_string(r, text, r->un.sattr);
        return call.done();
    }
    default: return call.fail("Numeric values cannot be trimmed");
    }
}

int32_t sy_builtin_map(sy_call &call) {
    std::string from, to;
    if (!eval_text(call, 2, "List argument given to map", &from)) return 0;
    if (!eval_text(call, 3, "List argument given to map", &to)) return 0;
    unsigned char table[256];
    for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c);
    for (size_t i = 0; i < from.size() && i < to.size(); ++i)
        table[static_cast<unsigned char>(from[i])] = static_cast<unsigned char>(to[i]);
    if (!eval_subject(call, 1)) return 0;
    sy_value *r = call.result;
    bigvstringl *chain = r->tvalue == sy_list_type ? r->un.lvalue : r->un.svalue;
    // Every piece of a string and every element of a list maps in place.
    for (bigvstringl *p = chain; p != nullptr; p = p->link) {
        char *body = p->val.body;
        for (int32_t i = 0, n = sy_piece_length(p); i < n; ++i)
            body[i] = static_cast<char>(table[static_cast<unsigned char>(body[i])]);
    }
    return call.done();
}

// ---- string ----

int32_t sy_builtin_string(sy_call &call) {
    sy_value *r = call.result;
    if (!call.eval(1, r)) return 0;
    if (r->tvalue != sy_list_type) {
        to_text(r);
        return call.done();
    }
    char attr = r->un.lattr;
    std::vector<element> elements = elements_of(*r);
    std::string separator;
    if (!elements.empty() && call.argc >= 2 &&
        !eval_text(call, 2, "String pad argument cannot be a list", &separator))
        return 0;
    int64_t total = 0;
    for (const element &e : elements) total += static_cast<int64_t>(e.text.size());
    if (!elements.empty()) total += static_cast<int64_t>(separator.size()) * static_cast<int64_t>(elements.size() - 1);
    if (total > sy_maxstringsize) return call.fail("Resultant string is too long in string");
    std::string out;
    out.reserve(static_cast<size_t>(total));
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += separator;
        out += elements[i].text;
    }
    make_string(r, out, attr);
    return call.done();
}

// ---- check8 ----

namespace {

bool is_8bit(unsigned char c) { return c >= 128; }

// The mark and the two upper-case hexadecimal digits of every 8-bit
// character; other characters as they are.
std::string three_character_form(std::string_view text, char mark) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (!is_8bit(c)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back(mark);
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
    return out;
}

bool holds_8bit(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return is_8bit(static_cast<unsigned char>(c)); });
}

// Modes 32 to 126, with nothing cut.
int32_t check8_expand(sy_call &call, char mark) {
    sy_value *r = call.result;
    if (r->tvalue == sy_list_type) {
        for (bigvstringl *p = r->un.lvalue; p != nullptr; p = p->link) {
            if (!holds_8bit(node_text(p))) continue;
            std::string out = three_character_form(node_text(p), mark);
            if (out.size() > BIGVSTRING_CAPACITY) return call.fail("Resultant string is too long");
            set_node_text(p, out);
        }
        return call.done();
    }
    std::string text = chain_text(r->un.svalue);
    if (!holds_8bit(text)) return call.done();
    std::string out = three_character_form(text, mark);
    if (static_cast<int64_t>(out.size()) > sy_maxstringsize) return call.fail("Resultant string is too long");
    make_string(r, out, r->un.sattr);
    return call.done();
}

}  // namespace

int32_t sy_builtin_check8(sy_call &call) {
    int32_t mode = 0;
    if (call.argc >= 2 && !eval_integer(call, 2, "Center length value must be an integer", &mode)) return 0;
    if (!eval_subject(call, 1)) return 0;
    sy_value *r = call.result;
    bool is_list = r->tvalue == sy_list_type;
    bigvstringl *chain = is_list ? r->un.lvalue : r->un.svalue;
    if (mode == 0) {
        bool found = false;
        for (bigvstringl *p = chain; p != nullptr && !found; p = is_list ? p->link : nullptr)
            found = bigcheck_for_8bit(&p->val, is_list ? nullptr : p->link, 0) != FALSE;
        sy_dispose_value(r);
        sy_set_integer(r, found ? 1 : 0);
        return call.done();
    }
    if (mode >= 32 && mode <= 126) return check8_expand(call, static_cast<char>(mode));
    // The other modes never lengthen a piece: they rewrite in place, and a
    // string's recorded length follows its pieces.
    if (is_list) {
        for (bigvstringl *p = chain; p != nullptr; p = p->link) bigcheck_for_8bit(&p->val, nullptr, mode);
    } else if (chain != nullptr) {
        bigcheck_for_8bit(&chain->val, chain->link, mode);
        r->un.slength = static_cast<int32_t>(subject_length(*r));
    }
    return call.done();
}

}  // namespace vorl::sieve
