// tailor_refs.cc - expanding tailor references in a line of configuration.
//
// A tailor reference is &/NAME/ or &/NAME:default/ anywhere in a line.  It
// is replaced by the value of tailor option NAME when the tailor file
// defines it, else by the default, else by nothing; the inserted value is
// not scanned again, so references do not nest.
//
// Interface: pumpvstring and pumpbigvstring (config_text.h), one template
// for both widths.  Input and output may be the same string; the result is
// built apart and copied at the end.
//
// The scan is a small state machine fed one character at a time, each
// character being appended to the output first:
//   text      '&' remembers where it stands and goes to ampersand;
//   ampersand '/' opens a reference (name state); another '&' is
//             remembered instead; anything else goes back to text;
//   name      ':' goes to default; '&' starts over at ampersand (the
//             unfinished reference stays as text); '/' ends the reference;
//   default   '/' ends the reference; everything else belongs to it.
// Ending a reference with an empty name only takes the closing '/' back
// out (so "&//" gives "&/"); otherwise the output goes back to just before
// the remembered '&' and the value is appended.  An unfinished reference
// at the end of the input stays as it is.
//
// Diagnostics: none.  Names and defaults keep 252 characters, the result is
// cut silently at the capacity of the string.
#include <algorithm>

#include "vorl/os/tailor.h"
#include "vorl/util/config_text.h"
#include "vstring_impl.h"

namespace vorl {
namespace {

enum class RefState { text, ampersand, name, dflt };

// Appends one character; true when it fitted.
template <sized_string S>
bool append_char(S *out, char c) {
    if (room_of(*out) == 0) return false;
    out->body[out->length++] = c;
    return true;
}

template <sized_string S>
void end_reference(S *out, int32_t amp_at, const vstring &name, const vstring &dflt,
                   bool slash_appended) {
    if (name.length == 0) {
        if (slash_appended) --out->length;
        return;
    }
    out->length = std::min(out->length, amp_at);
    vstring value;
    if (!os_get_tailor(&name, &value)) copyvstring(&value, &dflt);
    cs_append(out, &value);
}

template <sized_string S>
void pump(const S *instr, S *outstr) {
    if (instr != nullptr && outstr != nullptr) {
        const int32_t length = text_length(*instr);
        if (memchr(instr->body, '&', static_cast<size_t>(length)) == nullptr) {
            // No ampersand, no reference: the text stays as it is.
            if (outstr != instr) memcpy(outstr->body, instr->body, static_cast<size_t>(length));
            outstr->body[length] = '\0';
            outstr->length = length;
            return;
        }
    }
    S out;
    out.length = 0;
    vstring name{}, dflt{};
    RefState state = RefState::text;
    int32_t amp_at = 0;
    const int32_t n = instr == nullptr ? 0 : text_length(*instr);
    for (int32_t i = 0; i < n; ++i) {
        const char c = instr->body[i];
        const int32_t at = out.length;
        const bool appended = append_char(&out, c);
        switch (state) {
        case RefState::text:
            if (c == '&') amp_at = at, state = RefState::ampersand;
            break;
        case RefState::ampersand:
            if (c == '/') {
                name.length = 0, dflt.length = 0, state = RefState::name;
            } else if (c == '&') {
                amp_at = at;
            } else {
                state = RefState::text;
            }
            break;
        case RefState::name:
            if (c == ':') {
                state = RefState::dflt;
            } else if (c == '&') {
                amp_at = at, state = RefState::ampersand;
            } else if (c == '/') {
                end_reference(&out, amp_at, name, dflt, appended);
                state = RefState::text;
            } else {
                catchar(&name, c);
            }
            break;
        case RefState::dflt:
            if (c == '/') {
                end_reference(&out, amp_at, name, dflt, appended);
                state = RefState::text;
            } else {
                catchar(&dflt, c);
            }
            break;
        }
    }
    if (outstr == nullptr) return;
    memcpy(outstr->body, out.body, static_cast<size_t>(out.length));
    outstr->body[out.length] = '\0';
    outstr->length = out.length;
}

}  // namespace
}  // namespace vorl

void pumpvstring(const vstring *instr, vstring *outstr) { vorl::pump(instr, outstr); }

void pumpbigvstring(const bigvstring *instr, bigvstring *outstr) { vorl::pump(instr, outstr); }
