// ap_quote.cc - deciding when a word needs double quotes, writing it
// quoted, and taking quotes off again.
//
// Interface (vorl/address/parse.h): ap_make_quotedstring,
// ap_make_bigquotedstring, ap_dequote_vstring; quote_text for the other
// writers (ap_render.h).  The modes:
//   0 a phrase: quoted unless every character is an atom character, a
//     blank or a tab;
//   1 a dot-atom: quoted unless it is atom characters and single dots,
//     neither first nor last (so an empty text is quoted);
//   2 an atom: quoted unless every character is an atom character;
//   3 a local part that may be quoted already: a dot-atom stays; a text
//     that is one quoted string from its first to its last character
//     loses its quotes when its content is a dot-atom written without
//     escapes, else stays as it is (a content ending in "." too: quoting
//     it again would name another mailbox); anything else, the empty text
//     included, is quoted whole;
//   4 a phrase that may be quoted already: stays when it is atom
//     characters, blanks and tabs, or one quoted string from its first to
//     its last character; else it is quoted whole.
// Quoting writes a double quote, the text with a backslash before every
// double quote and backslash, and a closing quote.  A quoted form longer
// than the capacity keeps its closing quote and never ends inside an
// escape, so a cut text still reads as one quoted string.
//
// Diagnostics: none; an unknown mode copies the text.
#include <string.h>

#include <string_view>

#include "address/ap_render.h"
#include "util/vstring_impl.h"

namespace vorl::address {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool all_atoms(std::string_view t, bool blanks) {
    for (char c : t)
        if (!is_atom(static_cast<unsigned char>(c)) && !(blanks && is_blank(c))) return false;
    return true;
}

bool is_dot_atom(std::string_view t) {
    if (t.empty() || t.front() == '.' || t.back() == '.') return false;
    char prev = '\0';
    for (char c : t) {
        if (c == '.' ? prev == '.' : !is_atom(static_cast<unsigned char>(c))) return false;
        prev = c;
    }
    return true;
}

// The end (index of the closing quote) of the quoted string that opens t,
// or npos when t does not open with one or it is unterminated.
size_t quoted_end(std::string_view t) {
    if (t.empty() || t[0] != '"') return std::string_view::npos;
    for (size_t i = 1; i < t.size(); ++i) {
        if (t[i] == '\\')
            ++i;
        else if (t[i] == '"')
            return i;
    }
    return std::string_view::npos;
}

bool whole_quoted_string(std::string_view t) {
    size_t end = quoted_end(t);
    return end != std::string_view::npos && end == t.size() - 1;
}

enum class verdict { keep, quote, strip };

// Mode 3: a quoted string whose content is a plain dot-atom loses its
// quotes; one that needs them stays.
verdict local_part_verdict(std::string_view t) {
    if (!whole_quoted_string(t)) return is_dot_atom(t) ? verdict::keep : verdict::quote;
    std::string_view content = t.substr(1, t.size() - 2);
    bool plain = content.find('\\') == std::string_view::npos && is_dot_atom(content);
    return plain ? verdict::strip : verdict::keep;
}

verdict mode_verdict(std::string_view t, int32_t mode) {
    switch (mode) {
        case 0: return all_atoms(t, true) ? verdict::keep : verdict::quote;
        case 1: return is_dot_atom(t) ? verdict::keep : verdict::quote;
        case 2: return all_atoms(t, false) ? verdict::keep : verdict::quote;
        case 3: return local_part_verdict(t);
        case 4:
            return all_atoms(t, true) || whole_quoted_string(t) ? verdict::keep : verdict::quote;
        default: return verdict::keep;
    }
}

int32_t write_quoted(std::string_view in, char *out, int32_t cap, bool *whole) {
    if (cap < 2) {
        *whole = false;
        return 0;
    }
    text_builder b{out, cap - 1};  // the closing quote always has its place
    b.add('"');
    for (char c : in) {
        bool escaped = c == '"' || c == '\\';
        if (!(escaped ? b.add('\\', std::string_view(&c, 1)) : b.add(c))) break;
    }
    *whole = b.whole;
    out[b.len] = '"';
    return b.len + 1;
}

template <sized_string S>
void make_quoted(S *dest, const S *src, int32_t mode) {
    char scratch[capacity_of<S>];
    std::string_view in(src->body, static_cast<size_t>(text_length(*src)));
    memcpy(scratch, in.data(), in.size());  // dest and src may be one string
    bool whole = true;
    dest->length = quote_text(std::string_view(scratch, in.size()), mode, dest->body,
                              capacity_of<S>, &whole);
}

}  // namespace

int32_t quote_text(std::string_view in, int32_t mode, char *out, int32_t cap, bool *whole) {
    *whole = true;
    switch (mode_verdict(in, mode)) {
        case verdict::quote: return write_quoted(in, out, cap, whole);
        case verdict::strip: in = in.substr(1, in.size() - 2); break;
        case verdict::keep: break;
    }
    size_t n = std::min(in.size(), static_cast<size_t>(cap));
    memmove(out, in.data(), n);
    *whole = n == in.size();
    return static_cast<int32_t>(n);
}

}  // namespace vorl::address

extern "C" {

void ap_make_quotedstring(vstring *dest, const vstring *src, int32_t mode) {
    vorl::address::make_quoted(dest, src, mode);
}

void ap_make_bigquotedstring(bigvstring *dest, const bigvstring *src, int32_t mode) {
    vorl::address::make_quoted(dest, src, mode);
}

void ap_dequote_vstring(vstring *dest, const vstring *src) {
    int32_t n = vorl::text_length(*src), out = 0;
    char text[VSTRING_CAPACITY];
    bool quoted = false;
    for (int32_t i = 0; i < n; ++i) {
        char c = src->body[i];
        if (c == '"')
            quoted = !quoted;
        else if (c == '\\' && quoted) {
            if (++i < n) text[out++] = src->body[i];
        } else
            text[out++] = c;
    }
    memcpy(dest->body, text, static_cast<size_t>(out));
    dest->length = out;
}

}  // extern "C"
