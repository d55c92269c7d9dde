// sy_listing.cc - a readable listing of compiled code, for debug output.
//
// sy_dump_expression visits at most max elements from element start of a
// block on, through the following blocks, and appends each element's text
// to a line of at most 252 characters (silently cut): a line of more than
// 60 characters is written through the caller's line writer and emptied,
// else two blanks separate it from an element that follows.  A writer that
// answers false ends the listing at once.  Numbers, strings between double
// quotes, sets between single quotes, reals with 8 digits, calls as
// "(name):ref;iter" (parentheses when the arguments were written in them,
// ":ref" only for a resolved name), operators as written, templates as
// "<text> <<descriptor bytes>>" with control characters, bytes above "~"
// and "%", "<", ">" written as "%" and two hexadecimal digits.  stop, the
// expression and end elements and unknown tokens show nothing.
//
// sy_eval_output_dump writes one line and a newline to the debug stream.
#include <cstdio>

#include "sieve/sy_internal.h"
#include "sieve/sy_interp.h"
#include "vorl/os/debug.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

namespace vorl::sieve {
namespace {

constexpr int32_t kLineFlush = 60;

// Fixed texts of the tokens, by number; null where the text depends on the
// element or is empty.
constexpr const char *kTokenText[SY_TOKEN_COUNT] = {
    nullptr, nullptr, "list", nullptr, nullptr, nullptr, nullptr, nullptr,    // 0-7
    "clearundefined", "saveundefined", nullptr,                              // 8-10
    "pre++", "pre--", "post++", "post--",                                    // 11-14
    "+", "-", "~", "!", "contains", "contains_phrase", "matches", "is",       // 15-22
    "*", "/", "%", "<<", ">>", "<", "<=", ">=", ">", "==", "!=", "&", "^",   // 23-35
    "|", "&&", "^^", "||", "bool", "?", ":", ":=:", "=",                     // 36-44
    "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=",            // 45-54
    nullptr, "if", "else", "elsif", "loop", "exitif", ";", ",", "'",         // 55-63
    "(", ")", "[", "]", "{", "}", nullptr, nullptr, nullptr, nullptr,        // 64-73
};

struct Listing {
    vstring line;
    const char *store;
    void *context1;
    sy_output_line_routine output_line;
    bool stopped;

    // Writes and empties the line; false once the writer asked to stop.
    bool flush() {
        if (!stopped && !output_line(context1, &line)) stopped = true;
        line.length = 0;
        return !stopped;
    }
    void text(std::string_view t) { catnchar(&line, t.data(), static_cast<int32_t>(t.size())); }
    void number(int32_t n) { catinteger(&line, n, 10, 0); }
};

void list_set(Listing &out, const charset &set) {
    int32_t words = set.count < 0 ? 0 : (set.count > 8 ? 8 : set.count);
    catchar(&out.line, '\'');
    for (int32_t c = 0; c < words * 32; ++c)
        if ((set.bits[c / 32] >> (c % 32)) & 1u) catchar(&out.line, static_cast<char>(c));
    catchar(&out.line, '\'');
}

void list_call(Listing &out, const sy_element &e) {
    if (e.flist) catchar(&out.line, '(');
    out.text(sy_slice_text(e.fval, out.store));
    if (e.flist) catchar(&out.line, ')');
    if (e.fref != 0) {
        catchar(&out.line, ':');
        out.number(e.fref);
    }
    catchar(&out.line, ';');
    out.number(e.fiter);
}

bool escaped(unsigned char c) { return c < ' ' || c > '~' || c == '%' || c == '>' || c == '<'; }

// False when the writer stopped the listing.
bool list_template(Listing &out, const sy_element &e) {
    catchar(&out.line, '<');
    for (unsigned char c : sy_slice_text(e.tval, out.store)) {
        if (escaped(c)) {
            catchar(&out.line, '%');
            catchar(&out.line, convertic(c >> 4));
            catchar(&out.line, convertic(c & 15));
        } else {
            catchar(&out.line, static_cast<char>(c));
        }
        if (out.line.length > kLineFlush) {
            if (!out.flush()) return false;
            catchar(&out.line, ' ');
        }
    }
    out.text("> <<");
    bool first = true;
    for (unsigned char c : sy_slice_text(e.tchr, out.store)) {
        if (!first) {
            if (out.line.length > kLineFlush && !out.flush()) return false;
            catchar(&out.line, ' ');
        }
        out.number(c);
        first = false;
    }
    out.text(">>");
    return true;
}

// Appends one element's text; false when the writer stopped the listing.
bool list_element(Listing &out, const sy_element &e) {
    switch (e.token) {
    case sy_numbop: out.number(e.nval); break;
    case sy_stringop:
        catchar(&out.line, '"');
        out.text(sy_slice_text(e.sval, out.store));
        catchar(&out.line, '"');
        break;
    case sy_setop: list_set(out, e.scval); break;
    case sy_realop: catreal(&out.line, &e.rval, 8, 6, 3); break;
    case sy_funcop: list_call(out, e); break;
    case ::sy_templateop: return list_template(out, e);
    case sy_setundefinedop:
        out.text("setundefined");
        out.number(e.nval);
        break;
    case sy_debugop:
        out.text("debug[");
        out.number(e.dval);
        catchar(&out.line, ']');
        break;
    case sy_keywordop:
        catchar(&out.line, ':');
        out.text(sy_slice_text(e.kval, out.store));
        break;
    default: out.text(sy_token_text(e.token)); break;
    }
    return true;
}

}  // namespace

const char *sy_token_text(int32_t token) {
    if (token < 0 || token >= SY_TOKEN_COUNT || kTokenText[token] == nullptr) return "";
    return kTokenText[token];
}

}  // namespace vorl::sieve

using namespace vorl::sieve;

extern "C" void sy_dump_expression(sy_expression *exp, int32_t start, int32_t max, const char *store,
                                   void *context1, sy_output_line_routine output_line) {
    Listing out{};
    out.store = store;
    out.context1 = context1;
    out.output_line = output_line;
    sy_cursor pos{exp, start < 1 ? 1 : start};
    for (sy_element *e = pos.at(); e != nullptr && pos.i <= SY_BLOCK_ELEMENTS; e = pos.next()) {
        if (!list_element(out, *e)) return;
        if (out.line.length > kLineFlush) {
            if (!out.flush()) return;
        } else if (pos.i < pos.block->length || pos.block->link != nullptr) {
            out.text("  ");
        }
        if (--max == 0) break;
    }
    if (out.line.length > 0) out.flush();
}

extern "C" boolean sy_eval_output_dump(void *, const vstring *line) {
    FILE *stream = os_output_file();
    if (stream == nullptr) return true;
    if (line->length > 0) fwrite(line->body, 1, static_cast<size_t>(line->length), stream);
    fputc('\n', stream);
    return true;
}
