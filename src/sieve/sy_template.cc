// sy_template.cc - template output: turns the lines of one template chunk
// into text appended to its target string.
//
// Interface (sy_interp.h): sy_templateop.  The element carries the chunk's
// literal text (tval) and its descriptor (tchr): the line count, the
// expression count E, then per line X, the offset and length of the
// literal before its first expression, and an offset and length for the
// literal after each of its X expressions.  The target string sits at
// stack entry length - E with the E expression values above it; usave
// holds one flag per line (0 something undefined was referred to, the line
// is left out; 1 normal; 2 a backquoted line, whose values name functions
// to call and which writes nothing).  On return the values are gone, the
// target is on top and usave is empty.
//
// Output.  Every line ends in CR LF, a list value gives one line per
// element.  A line of the form name, colon, value is written as the name,
// a colon, one blank and the value; a value that starts with a blank, a
// colon or "<", or that holds a character below 32 or above 126, is
// written after two colons and a blank in base64 as one continuous text.
// A line without a colon, and a literal-only line, are copied unchanged.
// The attribute character of a value is written in front of the line
// ("." writes "!" and drops the value's last character).  Every output
// line is folded after 76 columns into CR, LF and a blank.
//
// State.  The column, the cached last piece and the writer state live on
// the frame; the base64 collector (8 KB) and the encoder record are taken
// from the heap when a line first needs base64 and given back when the
// element is done, so no interpreter run carries them.
//
// Diagnostics: "Interpreter stack underflow", "Internal error: Zeroeth
// parameter to template must be string", "Resultant template string is too
// long", "Resultant string is too long" (the target passed
// sy_maxstringsize), "Internal error in encode_bigvstring" (also when no
// memory for the encoder can be had), "Internal error: Illegal  template
// error value"; list texts ("List too large") come from the combination.
// On failure the target is left in its slot for the interpreter to free.
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "sieve/sy_internal.h"
#include "sieve/sy_interp.h"
#include "sieve/sy_operators.h"
#include "sieve/sy_routines.h"
#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

constexpr const char *kTooLong = "Resultant string is too long";
constexpr const char *kTemplateTooLong = "Resultant template string is too long";
constexpr const char *kEncoderFailed = "Internal error in encode_bigvstring";

bool fail(vstring *reason, const char *text) {
    if (reason != nullptr) initstrings(reason, text);
    return false;
}

// The base64 side of the writer, made when a line first needs it.
struct base64_state {
    bigvstring bigtmpv;       // input collected for the encoder
    encdec_type encdec_data;  // the encoder's record
};

// The target string being written and the value writer's state.
struct template_output {
    sy_value target;          // the string, taken out of its slot
    bigvstringl *tmpl = nullptr; // its last piece
    int32_t l = 0;            // column of the output line
    int32_t use_base64 = -3;
    bool too_long = false;
    std::unique_ptr<base64_state> b64;
};

// The context the encoder hands back to the line writer.
struct eval_context_record {
    template_output *out;
};

// ---- appending and folding ----

// ac: the raw append of one character; a full piece gets a successor.
bool ac(template_output &o, char ch) {
    bigvstringl *tmp = o.tmpl;
    if (tmp->val.length >= BIGVSTRING_CAPACITY) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) return false;
        node->link = node->prev = nullptr;
        node->index = nullptr;
        node->val.length = 0;
        tmp->link = node;
        o.tmpl = tmp = node;
    }
    tmp->val.body[tmp->val.length++] = ch;
    tmp->val.body[tmp->val.length] = '\0';
    o.target.un.slength += 1;
    return true;
}

// sy_eval_tcatchar: appends ch, folding the line after 76 columns.  False
// once the target has passed sy_maxstringsize (nothing more is appended).
bool sy_eval_tcatchar(template_output &o, char ch) {
    if (o.too_long) return false;
    if (o.tmpl == nullptr) {
        o.tmpl = o.target.un.svalue;
        while (o.tmpl->link != nullptr) o.tmpl = o.tmpl->link;
    }
    bool ok = true;
    if (ch == '\r' || ch == '\n') {
        o.l = 0;
    } else if (++o.l > sy_maxtemplateline) {
        ok = ac(o, '\r') && ac(o, '\n') && ac(o, ' ');
        o.l = 2;
    }
    ok = ok && ac(o, ch);
    if (!ok || o.target.un.slength > sy_maxstringsize) o.too_long = true;
    return !o.too_long;
}

// Appends n characters without folding, across pieces as ac does.
bool append_raw(template_output &o, const char *text, size_t n) {
    while (n > 0) {
        bigvstringl *tmp = o.tmpl;
        if (tmp->val.length >= BIGVSTRING_CAPACITY) {
            if (!ac(o, *text)) return false;
            ++text;
            --n;
            continue;
        }
        size_t take = static_cast<size_t>(BIGVSTRING_CAPACITY - tmp->val.length);
        if (take > n) take = n;
        std::memcpy(tmp->val.body + tmp->val.length, text, take);
        tmp->val.length += static_cast<int32_t>(take);
        tmp->val.body[tmp->val.length] = '\0';
        o.target.un.slength += static_cast<int32_t>(take);
        text += take;
        n -= take;
    }
    return true;
}

size_t line_end_free(const char *text, size_t n) {
    const void *cr = std::memchr(text, '\r', n);
    if (cr != nullptr) n = static_cast<size_t>(static_cast<const char *>(cr) - text);
    const void *lf = std::memchr(text, '\n', n);
    return lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - text) : n;
}

// Appends n characters exactly as sy_eval_tcatchar does one by one, in
// runs: up to the fold column, then CR, LF and a blank.
bool tcat_text(template_output &o, const char *text, size_t n, bool no_line_ends = false) {
    if (o.too_long) return false;
    if (n > 0 && o.tmpl == nullptr) {
        if (!sy_eval_tcatchar(o, *text)) return false;
        ++text;
        --n;
    }
    while (n > 0) {
        size_t clean = no_line_ends ? n : line_end_free(text, n);
        while (clean > 0) {
            if (o.l >= sy_maxtemplateline) {
                if (!append_raw(o, "\r\n ", 3)) break;
                o.l = 1; // the blank; the next character is column 2
            }
            size_t run = static_cast<size_t>(sy_maxtemplateline - o.l);
            if (run > clean) run = clean;
            if (!append_raw(o, text, run)) break;
            o.l += static_cast<int32_t>(run);
            text += run;
            n -= run;
            clean -= run;
            if (o.target.un.slength > sy_maxstringsize) break;
        }
        if (clean > 0 || o.target.un.slength > sy_maxstringsize) {
            o.too_long = true;
            return false;
        }
        if (n > 0) {
            if (!sy_eval_tcatchar(o, *text)) return false;
            ++text;
            --n;
        }
    }
    return true;
}

// Ends the output line with CR LF.
bool end_line(template_output &o, vstring *reason) {
    if (o.tmpl == nullptr || o.too_long) return (sy_eval_tcatchar(o, '\r') && sy_eval_tcatchar(o, '\n')) || fail(reason, kTooLong);
    if (!append_raw(o, "\r\n", 2) || o.target.un.slength > sy_maxstringsize) o.too_long = true;
    o.l = 0;
    return !o.too_long || fail(reason, kTooLong);
}

// The line writer handed to the encoder: the encoded text joins the target
// without line ends of its own.
rp_replyval sy_eval_writeline(void *context1, const bigvstring *line, da_flags) {
    template_output &o = *static_cast<eval_context_record *>(context1)->out;
    int32_t n = line->length < 0 ? 0 : (line->length > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : line->length);
    tcat_text(o, line->body, static_cast<size_t>(n), true);
    return RP_OK;
}

// ---- the base64 side ----

bool start_encoder(template_output &o, vstring *reason) {
    if (!o.b64) {
        o.b64.reset(new (std::nothrow) base64_state);
        if (!o.b64) return fail(reason, kEncoderFailed);
    }
    // base64 carries no file name, so none is handed over.
    encdec_init(&o.b64->encdec_data, true, content_encoding_base64, encdec_term_NONE, BIGVSTRING_CAPACITY, nullptr);
    o.b64->bigtmpv.length = 0;
    return true;
}

// Encodes src (the collector, or a whole piece handed over directly while
// the collector is empty); the collector is emptied.
bool encode(template_output &o, bool last, vstring *reason, const bigvstring *src = nullptr) {
    eval_context_record context{&o};
    rp_replyval rv = encode_bigvstring(src != nullptr ? src : &o.b64->bigtmpv, false, last, &context,
                                       sy_eval_writeline, &o.b64->encdec_data);
    o.b64->bigtmpv.length = 0;
    if (rv >= 128) return fail(reason, kEncoderFailed);
    if (o.too_long) return fail(reason, kTooLong);
    return true;
}

// bcatchar: collects ch for the encoder; a negative ch ends the text.
bool bcatchar(template_output &o, int ch, vstring *reason) {
    if (ch < 0) return encode(o, true, reason);
    bigvstring &b = o.b64->bigtmpv;
    b.body[b.length++] = static_cast<char>(ch);
    return b.length <= BIGVSTRING_CAPACITY - 1 || encode(o, false, reason);
}

// Collects n characters for the encoder as bcatchar does one by one.
bool bcat_text(template_output &o, const char *text, size_t n, vstring *reason) {
    bigvstring &b = o.b64->bigtmpv;
    while (n > 0) {
        size_t take = static_cast<size_t>(BIGVSTRING_CAPACITY - b.length);
        if (take > n) take = n;
        std::memcpy(b.body + b.length, text, take);
        b.length += static_cast<int32_t>(take);
        text += take;
        n -= take;
        if (b.length > BIGVSTRING_CAPACITY - 1 && !encode(o, false, reason)) return false;
    }
    return true;
}

// ---- the value writer ----

bool put(template_output &o, char ch, vstring *reason) {
    return sy_eval_tcatchar(o, ch) || fail(reason, kTooLong);
}

// dcatchar: one character of a line through the writer's states.
bool dcatchar(template_output &o, char ch, vstring *reason) {
    for (;;) {
        switch (o.use_base64) {
        case -3: return put(o, ch, reason);
        case 0:
            if (ch == ':') o.use_base64 = -1;
            return put(o, ch, reason);
        case -1:
            o.use_base64 = -2;
            if (ch == ' ') return true;
            continue;
        case -2:
            if (ch == ' ' || ch == ':' || ch == '<') {
                if (!put(o, ':', reason) || !put(o, ' ', reason) || !start_encoder(o, reason)) return false;
                o.use_base64 = 3;
                continue;
            }
            o.use_base64 = -3;
            return put(o, ' ', reason) && put(o, ch, reason);
        case 1:
            if (ch != ':') return put(o, ch, reason);
            o.use_base64 = 2;
            return put(o, ':', reason) && put(o, ':', reason);
        case 2:
            if (!put(o, ' ', reason) || !start_encoder(o, reason)) return false;
            o.use_base64 = 3;
            if (ch == ' ') return true;
            continue;
        default: return bcatchar(o, static_cast<unsigned char>(ch), reason);
        }
    }
}

// Writes a run of a line through the value writer: character by character
// until the writer settles in plain (-3) or base64 (3), then in bulk.
// Up to the first colon, states 0 and 1 write the text as it is.
bool dcat_text(template_output &o, const char *text, size_t n, vstring *reason,
               const bigvstring *whole = nullptr) {
    if (whole != nullptr && o.use_base64 == 3 && o.b64->bigtmpv.length == 0) return encode(o, false, reason, whole);
    while (n > 0 && o.use_base64 != -3 && o.use_base64 != 3) {
        if (o.use_base64 == 0 || o.use_base64 == 1) {
            const void *colon = std::memchr(text, ':', n);
            size_t plain = colon == nullptr ? n : static_cast<size_t>(static_cast<const char *>(colon) - text);
            if (!tcat_text(o, text, plain)) return fail(reason, kTooLong);
            text += plain;
            n -= plain;
            if (n == 0) break;
        }
        if (!dcatchar(o, *text, reason)) return false;
        ++text;
        --n;
    }
    if (n == 0) return true;
    if (o.use_base64 == 3) return bcat_text(o, text, n, reason);
    return tcat_text(o, text, n) || fail(reason, kTooLong);
}

// A text in pieces: a string's chain (count characters in all) or one list
// element (its node alone).
struct text_run {
    const bigvstringl *first;
    int32_t count;
    bool chain;

    // Calls f(text, n, whole) for each piece's share of the count; whole is
    // the piece itself when the share is all of it, else null.
    template <typename F>
    bool each_span(F f) const {
        int32_t left = count;
        for (const bigvstringl *node = first; node != nullptr && left > 0; node = chain ? node->link : nullptr) {
            int32_t n = node->val.length < 0 ? 0 : node->val.length;
            if (n > BIGVSTRING_CAPACITY) n = BIGVSTRING_CAPACITY;
            if (n > left) n = left;
            const bigvstring *whole = n == node->val.length ? &node->val : nullptr;
            if (n > 0 && !f(node->val.body, static_cast<size_t>(n), whole)) return false;
            left -= n;
        }
        return true;
    }
};

// The writer's start state from the leading literal and the value: -3
// no colon, 0 a colon and only printable characters after it, 1 a colon
// followed somewhere by a control or non-ASCII character.
int32_t start_state(std::string_view lead, const text_run &value) {
    int32_t state = -3;
    auto scan = [&state](const char *text, size_t n, const bigvstring * = nullptr) {
        size_t k = 0;
        if (state == -3) {
            const void *colon = std::memchr(text, ':', n);
            if (colon == nullptr) return true;
            state = 0;
            k = static_cast<size_t>(static_cast<const char *>(colon) - text) + 1;
        }
        for (; k < n; ++k) {
            unsigned char u = static_cast<unsigned char>(text[k]);
            if (u > 126 || u < 32) {
                state = 1;
                return false;
            }
        }
        return true;
    };
    if (scan(lead.data(), lead.size())) value.each_span(scan);
    return state;
}

// Writes one output line: prefix, leading literal and value, CR LF.
bool write_line(template_output &o, char attr, std::string_view lead, text_run value, vstring *reason) {
    if (attr == '.') {
        if (value.count > 0) value.count -= 1;
        if (!put(o, '!', reason)) return false;
    } else if (attr != ' ') {
        if (!put(o, attr, reason)) return false;
    }
    o.use_base64 = start_state(lead, value);
    if (!dcat_text(o, lead.data(), lead.size(), reason)) return false;
    if (!value.each_span([&](const char *text, size_t n, const bigvstring *whole) {
            return dcat_text(o, text, n, reason, whole);
        }))
        return false;
    if (o.use_base64 == 3 && !bcatchar(o, -1, reason)) return false;
    return end_line(o, reason);
}

// ---- values of a line ----

// The values of the chunk's lines, owned here until the element is done
// (a chunk holds at most 255; small chunks need no allocation).
class owned_values {
  public:
    explicit owned_values(int32_t n) : n_(n) {
        if (n > kInline) heap_.resize(static_cast<size_t>(n));
    }
    ~owned_values() {
        for (int32_t k = 0; k < n_; ++k) sy_dispose_value(data() + k);
    }
    sy_value *data() { return n_ > kInline ? heap_.data() : inline_; }

  private:
    static constexpr int32_t kInline = 16;
    int32_t n_;
    sy_value inline_[kInline];
    std::vector<sy_value> heap_;
};

bool is_textual(const sy_value &v) {
    return v.tvalue == sy_integer_type || v.tvalue == sy_charset_type || v.tvalue == sy_real_type;
}

// A one-element list of the literal, attribute blank.
sy_value literal_list(std::string_view text) {
    sy_value l;
    l.tvalue = sy_list_type;
    l.un.lvalue = nullptr;
    l.un.llength = 0;
    l.un.lattr = ' ';
    sy_list_append(&l, text);
    return l;
}

// Appends the string w to the string v; w is consumed.
bool cat_string(sy_value *v, sy_value *w, vstring *reason) {
    if (w->un.svalue == nullptr) return true;
    if (!stringcat(&v->un.svalue, &w->un.svalue, &v->un.slength, w->un.slength, false, true))
        return fail(reason, kTemplateTooLong);
    w->un.svalue = nullptr;
    w->un.slength = 0;
    return true;
}

bool cat_literal(sy_value *v, std::string_view lit, vstring *reason) {
    if (lit.empty()) return true;
    if (v->tvalue == sy_list_type) {
        sy_value l = literal_list(lit);
        bool ok = sy_list_combine(v, &l, SY_LIST_CROSS, reason);
        sy_dispose_value(&l);
        return ok;
    }
    sy_value s;
    sy_set_string(&s, lit);
    s.un.slength = static_cast<int32_t>(lit.size());
    bool ok = cat_string(v, &s, reason);
    sy_dispose_value(&s);
    return ok;
}

// Folds w, behind the literal lit, into the line's value v.
bool fold(sy_value *v, sy_value *w, std::string_view lit, vstring *reason) {
    if (is_textual(*v)) sy_ntos(v);
    if (v->tvalue == sy_string_type) {
        if (is_textual(*w)) sy_ntos(w);
        if (w->tvalue == sy_list_type) {
            if (!stol(v, reason)) return false;
        } else {
            return cat_literal(v, lit, reason) && cat_string(v, w, reason);
        }
    }
    if (w->tvalue == sy_integer_type) {
        ntol(w);
    } else if (w->tvalue != sy_list_type) {
        if (is_textual(*w)) sy_ntos(w);
        if (!stol(w, reason)) return false;
    }
    return cat_literal(v, lit, reason) && sy_list_combine(v, w, SY_LIST_CROSS, reason);
}

// ---- the element ----

// The descriptor, read byte by byte; bytes past its end read as 0.
struct descriptor {
    std::string_view bytes;
    size_t p = 2;
    int32_t at(size_t k) const { return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0; }
    int32_t next() { return at(p++); }
};

struct template_run {
    const sy_element *element;
    const char *store;
    sy_fparams *fparams;
    vstring *reason;
    std::string_view tval;
    template_output out;

    std::string_view literal(int32_t offset, int32_t length) const {
        if (static_cast<size_t>(offset) >= tval.size()) return {};
        return tval.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    }
};

bool write_string(template_run &t, std::string_view lead, sy_value &v) {
    text_run value{v.un.svalue, v.un.slength, true};
    if (sy_chain_length(v.un.svalue) < value.count) value.count = sy_chain_length(v.un.svalue);
    return write_line(t.out, v.un.sattr, lead, value, t.reason);
}

// Calls each element of a backquoted line's list as a name.
bool call_names(template_run &t, std::string_view lead, sy_value &v) {
    if (!lead.empty()) {
        sy_value l = literal_list(lead);
        bool ok = sy_list_combine(&l, &v, SY_LIST_CROSS, t.reason);
        sy_dispose_value(&v);
        v = l;
        if (!ok) return false;
    }
    sy_fparams *fp = t.fparams;
    for (const bigvstringl *node = v.un.lvalue; node != nullptr; node = node->link) {
        if (node->val.length > VSTRING_CAPACITY || fp == nullptr || fp->eval_function == nullptr) continue;
        vstring name{};
        initstring(&name, node->val.body, node->val.length < 0 ? 0 : node->val.length);
        fp->a = 0;
        fp->list = false;
        fp->p[0].limit = 0;
        sy_value scratch;
        sy_set_integer(&scratch, 0);
        int32_t code = fp->eval_function(fp->context, sy_function_load, &name, 0, 0, fp, t.store, &scratch, t.reason);
        sy_dispose_value(&scratch);
        if (code == 0) return false;
        if (code != 1 && code != -1) return fail(t.reason, "Internal error: Illegal  template error value");
    }
    return true;
}

// One line with expressions: values[0 .. X-1] are its values.
bool expression_line(template_run &t, descriptor &d, int32_t x, int32_t flag, std::string_view lead,
                     sy_value *values) {
    sy_value &v = values[0];
    for (int32_t k = 1; k < x; ++k) {
        std::string_view lit = t.literal(d.at(d.p + 2 * (k - 1)), d.at(d.p + 2 * (k - 1) + 1));
        if (!fold(&v, &values[k], lit, t.reason)) return false;
    }
    std::string_view trail = t.literal(d.at(d.p + 2 * (x - 1)), d.at(d.p + 2 * (x - 1) + 1));
    if (is_textual(v)) sy_ntos(&v);
    if (v.tvalue == sy_string_type && flag == 2 && !stol(&v, t.reason)) return false;
    if (!cat_literal(&v, trail, t.reason)) return false;
    if (v.tvalue == sy_string_type) return write_string(t, lead, v);
    if (flag == 2) return call_names(t, lead, v);
    for (const bigvstringl *node = v.un.lvalue; node != nullptr; node = node->link) {
        int32_t n = node->val.length < 0 ? 0 : (node->val.length > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY
                                                                                        : node->val.length);
        if (!write_line(t.out, sy_node_attr(node), lead, text_run{node, n, false}, t.reason)) return false;
    }
    return true;
}

bool literal_line(template_run &t, std::string_view lead) {
    if (!tcat_text(t.out, lead.data(), lead.size())) return fail(t.reason, kTooLong);
    return end_line(t.out, t.reason);
}

bool run_lines(template_run &t, const vstring *usave, sy_value *values, int32_t e) {
    descriptor d{sy_slice_text(t.element->tchr, t.store)};
    int32_t lines = d.at(0), r = 0;
    for (int32_t q = 0; q < lines; ++q) {
        int32_t x = d.next(), y = d.next(), z = d.next();
        int32_t flag = usave != nullptr && q < usave->length ? static_cast<unsigned char>(usave->body[q]) : 1;
        if (r + x > e) return fail(t.reason, "Interpreter stack underflow");
        std::string_view lead = t.literal(y, z);
        if (flag != 0) {
            if (x == 0 ? !literal_line(t, lead) : !expression_line(t, d, x, flag, lead, values + r)) return false;
        }
        r += x;
        d.p += 2 * static_cast<size_t>(x);
    }
    return true;
}

}  // namespace

bool sy_templateop(sy_stack *stack, int32_t base, const sy_element *element, const char *store, vstring *usave,
                   sy_fparams *fparams, vstring *reason) {
    std::string_view desc = sy_slice_text(element->tchr, store);
    int32_t e = desc.size() > 1 ? static_cast<unsigned char>(desc[1]) : 0;
    int32_t second = stack->length - e;
    if (second < 1 || second <= base) return fail(reason, "Interpreter stack underflow");
    if (sy_stack_entry(stack, second)->tvalue != sy_string_type)
        return fail(reason, "Internal error: Zeroeth parameter to template must be string");

    // The values and the target leave the stack, which callbacks may move.
    owned_values values(e);
    for (int32_t k = 1; k <= e; ++k) values.data()[k - 1] = *sy_stack_entry(stack, second + k);
    stack->length = second;
    template_run t{element, store, fparams, reason, sy_slice_text(element->tval, store), {}};
    t.out.target = *sy_stack_entry(stack, second);
    sy_set_integer(sy_stack_entry(stack, second), 0);
    if (t.out.target.un.svalue == nullptr) {
        new_bigvstringl_cache(&t.out.target.un.svalue);
        if (t.out.target.un.svalue != nullptr) {
            bigvstringl *n = t.out.target.un.svalue;
            n->link = n->prev = nullptr;
            n->index = nullptr;
            n->val.length = 0;
            n->val.body[0] = '\0';
        }
        t.out.target.un.slength = 0;
    }
    bool ok = t.out.target.un.svalue != nullptr ? run_lines(t, usave, values.data(), e)
                                                : fail(reason, "Internal expression error: out of memory");
    *sy_stack_entry(stack, second) = t.out.target;
    if (usave != nullptr) usave->length = 0;
    return ok;
}

}  // namespace vorl::sieve
