// vstring.cc - setting, copying and appending counted strings.
//
// The exported routines of the counted-string families: set from a text or
// from bytes, append characters, strings, texts and channel names with
// silent cutting at the capacity, case folding, hexadecimal digits, and
// writing and reading lines through standard streams.  Each family member
// is a one-line wrapper over the template in vstring_impl.h.  Nothing here
// allocates, reports cutting or touches memory outside a body.

#include <string.h>

#include "util/vstring_impl.h"
#include "vorl/util/strings.h"

using namespace vorl;

void initstrings(vstring *st, const char *text) { cs_set_text(st, text); }
void biginitstrings(bigvstring *st, const char *text) { cs_set_text(st, text); }
void hugeinitstrings(hugevstring *st, const char *text) { cs_set_text(st, text); }

void initstring(vstring *st, const char *pointer, int32_t len) { cs_set_bytes(st, pointer, len); }
// Same call as initstring; a change to one of the two has to be made in the other if they are to
// stay interchangeable.
void initstringv(vstring *st, const char *pointer, int32_t len) { cs_set_bytes(st, pointer, len); }
void biginitstring(bigvstring *st, const char *pointer, int32_t len) { cs_set_bytes(st, pointer, len); }
void hugeinitstring(hugevstring *st, const char *pointer, int32_t len) { cs_set_bytes(st, pointer, len); }

// pump in tailor_refs.cc collects reference names and defaults through this call one character at
// a time, so what happens here on a full string decides how an overlong name or default is cut.
void catchar(vstring *st, char c) { cs_append_char(st, c); }
void bigcatchar(bigvstring *st, char c) { cs_append_char(st, c); }
void hugecatchar(hugevstring *st, char c) { cs_append_char(st, c); }

void copyvstring(vstring *dest, const vstring *source) { cs_copy(dest, source); }
void copybigvstring(bigvstring *dest, const bigvstring *source) { cs_copy(dest, source); }

void catvstring(vstring *st, const vstring *suffix) { cs_append(st, suffix); }
// Word order tells the suffix width: catbigvstring appends a vstring to a bigvstring, while
// bigcatvstring appends a bigvstring to one.
void catbigvstring(bigvstring *st, const vstring *suffix) { cs_append(st, suffix); }
void cathugevstring(hugevstring *st, const vstring *suffix) { cs_append(st, suffix); }
void bigcatvstring(bigvstring *st, const bigvstring *suffix) { cs_append(st, suffix); }
void hugecatvstring(hugevstring *st, const bigvstring *suffix) { cs_append(st, suffix); }
void catshortvstring(vstring *st, const shortvstring *suffix) { cs_append(st, suffix); }

void lowercatvstring(vstring *st, const vstring *suffix) {
    cs_append_folded(st, suffix, convert_to_lowercase);
}
void uppercatvstring(vstring *st, const vstring *suffix) {
    cs_append_folded(st, suffix, convert_to_uppercase);
}

void catvstrings(vstring *st, const char *text) { cs_append_text(st, text); }
void bigcatvstrings(bigvstring *st, const char *text) { cs_append_text(st, text); }
void hugecatvstrings(hugevstring *st, const char *text) { cs_append_text(st, text); }
void catnchar(vstring *st, const char *pointer, int32_t len) { cs_append_bytes(st, pointer, len); }

// A channel name ends at the first NUL or blank, or after sizeof(ch_chancode) bytes, so a
// blank-padded field that fills its whole width needs no terminator. The size test stands first so
// that name[n] is not read beyond that width.
void catchancode(vstring *st, const char *name) {
    if (name == nullptr) return;
    int32_t n = 0;
    while (n < static_cast<int32_t>(sizeof(ch_chancode)) && name[n] != '\0' && name[n] != ' ') ++n;
    cs_append_bytes(st, name, n);
}

// The mask keeps the index in 0..255 even for a negative char value: -1 selects entry 255.
int lower_case(int c) { return convert_to_lowercase[c & 0xff]; }
int upper_case(int c) { return convert_to_uppercase[c & 0xff]; }

// Folds in place up to the NUL and returns the same pointer, so the text must be writable. The
// cast to unsigned char keeps bytes above 127 from becoming negative indexes.
static char *fold_text(char *text, const unsigned char *table) {
    if (text == nullptr) return nullptr;
    for (char *p = text; *p != '\0'; ++p) *p = static_cast<char>(table[static_cast<unsigned char>(*p)]);
    return text;
}
char *lcase(char *text) { return fold_text(text, convert_to_lowercase); }
char *ucase(char *text) { return fold_text(text, convert_to_uppercase); }

// Values outside 0..15 give '?', which convertih passes on into its output.
char convertic(int32_t i) { return i >= 0 && i <= 15 ? "0123456789ABCDEF"[i] : '?'; }

// Digits give their value; the negative results keep '=' (-1), '*' (-2) and all other bytes (-3)
// apart from them and from each other.
int32_t convertci(int c) {
    unsigned char b = static_cast<unsigned char>(c);
    if (ascii_ctype_table[b] & ASCII_XDIGIT) return decode_base_table[b];
    if (b == '=') return -1;
    if (b == '*') return -2;
    return -3;
}

// True when 1-based positions pos and pos+1 both lie inside the body.
static bool digit_pair_in_body(int32_t pos) {
    // The pair occupies body[pos - 1] and body[pos], so pos itself must be a valid index, hence
    // the strict comparison.
    return pos >= 1 && pos < static_cast<int32_t>(sizeof(vstring::body));
}

// Reads two digits at 1-based pos, high one first: "4F" gives 16 * 4 + 15 = 79. The bound is the
// body, not st->length, so the caller has to know that text stands there.
int32_t converthi(const vstring *st, int32_t pos) {
    if (!digit_pair_in_body(pos)) return -1;
    return 16 * convertci(st->body[pos - 1]) + convertci(st->body[pos]);
}

// Splits val into two digits, 171 becoming 10 and 11 and so "AB". Two proper digits need val in
// 0..255; 256 gives a high part of 16 and thus "?0".
void convertih(vstring *st, int32_t pos, int32_t val) {
    char high = convertic(val / 16), low = convertic(val % 16);
    // A position below 1 asks for appending. Otherwise the pair is overwritten in place with the
    // length left alone, and a pair that would leave the body is not written at all.
    if (pos < 1) {
        cs_append_char(st, high);
        cs_append_char(st, low);
    } else if (digit_pair_in_body(pos)) {
        st->body[pos - 1] = high;
        st->body[pos] = low;
    }
}

int32_t writevstring(FILE *stream, const vstring *st) { return cs_write(stream, st); }
int32_t writebigvstring(FILE *stream, const bigvstring *st) { return cs_write(stream, st); }
int32_t writehugevstring(FILE *stream, const hugevstring *st) { return cs_write(stream, st); }

boolean readvstring(FILE *stream, vstring *st, int32_t inilen) { return cs_read(stream, st, inilen); }
boolean readbigvstring(FILE *stream, bigvstring *st, int32_t inilen) { return cs_read(stream, st, inilen); }
boolean readhugevstring(FILE *stream, hugevstring *st, int32_t inilen) { return cs_read(stream, st, inilen); }
