// vstring_impl.h - one implementation for every counted-string capacity.
//
// The counted strings (vstring, bigvstring, hugevstring, shortvstring,
// optionvstring) differ only in their capacity.  Each routine here is a
// template over the string type; the exported C routines are one-line
// wrappers.
//
// Robustness: a length word outside 0..capacity is never trusted.  A string
// whose length is negative or at the capacity counts as full (nothing is
// appended), and a source whose length is negative counts as empty and one
// longer than its capacity is read only up to its capacity, so no routine
// reads or writes outside a body whatever the length words hold.
#ifndef VORL_UTIL_VSTRING_IMPL_H
#define VORL_UTIL_VSTRING_IMPL_H

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <concepts>
#include <cstdint>

#include "vorl/util/strings.h"

namespace vorl {

template <class S>
concept counted_string = requires(S s) {
    { s.length } -> std::same_as<int32_t &>;
    s.body[0];
};

// The number of characters a string type holds, fixed per type.  The body
// is at least as long (most bodies are two bytes longer, so that a NUL fits
// behind a full text).
template <counted_string S>
inline constexpr int32_t capacity_of = -1;
template <>
inline constexpr int32_t capacity_of<vstring> = VSTRING_CAPACITY;
template <>
inline constexpr int32_t capacity_of<bigvstring> = BIGVSTRING_CAPACITY;
template <>
inline constexpr int32_t capacity_of<hugevstring> = HUGEVSTRING_CAPACITY;
template <>
inline constexpr int32_t capacity_of<shortvstring> = SHORTVSTRING_CAPACITY;
template <>
inline constexpr int32_t capacity_of<optionvstring> = OPTIONVSTRING_CAPACITY;

template <class S>
concept sized_string = counted_string<S> && capacity_of<S> > 0 &&
                       sizeof(S::body) >= static_cast<size_t>(capacity_of<S>);

// The usable length of a source: its length word cut into 0..capacity.
template <sized_string S>
inline int32_t text_length(const S &s) {
    return std::clamp<int32_t>(s.length, 0, capacity_of<S>);
}

// Room left behind the text; 0 when full or when the length word is negative.
template <sized_string S>
inline int32_t room_of(const S &s) {
    if (s.length < 0 || s.length >= capacity_of<S>) return 0;
    return capacity_of<S> - s.length;
}

// memmove for the short runs that most appends are: up to 16 bytes move as
// two possibly overlapping words, every load before any store, so source
// and destination may overlap as with memmove.
inline void move_bytes(char *dest, const char *source, size_t n) {
    auto pair = [&]<class W>(W) {
        W head, tail;
        memcpy(&head, source, sizeof(W));
        memcpy(&tail, source + n - sizeof(W), sizeof(W));
        memcpy(dest, &head, sizeof(W));
        memcpy(dest + n - sizeof(W), &tail, sizeof(W));
    };
    if (n >= 8 && n <= 16)
        pair(uint64_t{});
    else if (n >= 4 && n < 8)
        pair(uint32_t{});
    else if (n > 16)
        memmove(dest, source, n);
    else if (n > 0) {
        char first = source[0], middle = source[n / 2], last = source[n - 1];
        dest[0] = first;
        dest[n / 2] = middle;
        dest[n - 1] = last;
    }
}

// Appends n bytes (already known to fit) and raises the length.
template <sized_string S>
inline void append_raw(S *st, const char *bytes, int32_t n) {
    int32_t at = st->length;
    st->length = at + n;  // first, so that a long move is the last call
    move_bytes(st->body + at, bytes, static_cast<size_t>(n));
}

// Sets st from a NUL-terminated text; the NUL is copied when it fits
// inside the capacity.
template <sized_string S>
inline void cs_set_text(S *st, const char *text) {
    if (text == nullptr) text = "";
    size_t n = strnlen(text, capacity_of<S>);
    memmove(st->body, text, n);
    if (n < static_cast<size_t>(capacity_of<S>)) st->body[n] = '\0';
    st->length = static_cast<int32_t>(n);
}

// Sets st from a pointer and a length; source and body may overlap.
template <sized_string S>
inline void cs_set_bytes(S *st, const char *pointer, int32_t len) {
    if (pointer == nullptr || len <= 0) {
        st->length = 0;
        return;
    }
    int32_t n = std::min(len, capacity_of<S>);
    memmove(st->body, pointer, static_cast<size_t>(n));
    st->length = n;
}

template <sized_string S>
inline void cs_append_char(S *st, char c) {
    if (static_cast<uint32_t>(st->length) > static_cast<uint32_t>(capacity_of<S> - 1)) return;
    st->body[st->length++] = c;
}

// Copies a string of the same type; a null source empties dest.
template <sized_string S>
inline void cs_copy(S *dest, const S *source) {
    if (source == nullptr) {
        dest->length = 0;
        return;
    }
    int32_t n = text_length(*source);
    memmove(dest->body, source->body, static_cast<size_t>(n));
    dest->length = n;
}

// Appends up to len bytes, cut at the capacity.
template <sized_string S>
inline void cs_append_bytes(S *st, const char *pointer, int32_t len) {
    int32_t n = std::min(len, room_of(*st));
    if (pointer == nullptr || n <= 0) return;
    append_raw(st, pointer, n);
}

// Appends a counted string of any capacity, cut at st's capacity.
template <sized_string S, sized_string T>
inline void cs_append(S *st, const T *suffix) {
    if (suffix == nullptr) return;
    cs_append_bytes(st, suffix->body, text_length(*suffix));
}

// Appends a counted string with every appended byte folded through table.
template <sized_string S, sized_string T>
inline void cs_append_folded(S *st, const T *suffix, const unsigned char *table) {
    int32_t from = st->length;
    cs_append(st, suffix);
    for (int32_t i = std::max(from, 0); i < st->length; ++i)
        st->body[i] = static_cast<char>(table[static_cast<unsigned char>(st->body[i])]);
}

// Appends a NUL-terminated text, cut at the capacity.
template <sized_string S>
inline void cs_append_text(S *st, const char *text) {
    int32_t room = room_of(*st);
    if (text == nullptr || room == 0) return;
    append_raw(st, text, static_cast<int32_t>(strnlen(text, static_cast<size_t>(room))));
}

// Writes the text as one item; the number of whole items written.
template <sized_string S>
inline int32_t cs_write(FILE *stream, const S *st) {
    int32_t n = text_length(*st);
    if (stream == nullptr || n == 0) return 0;
    return static_cast<int32_t>(fwrite(st->body, static_cast<size_t>(n), 1, stream));
}

// Reads one line behind the first inilen characters, like fgets with a
// limit of capacity - inilen (the limit counts the terminating NUL), but
// counting the bytes read so that a NUL inside the line is kept.  False at
// end of file, on a read error, and when inilen leaves no room for a byte;
// st is then unchanged.
template <sized_string S>
inline boolean cs_read(FILE *stream, S *st, int32_t inilen) {
    if (stream == nullptr || inilen < 0 || inilen > capacity_of<S> - 2) return FALSE;
    const int32_t most = capacity_of<S> - inilen - 1;
    char line[capacity_of<S>];
    int32_t n = 0;
    bool failed = false;
    flockfile(stream);
    while (n < most) {
        int c = getc_unlocked(stream);
        if (c == EOF) {
            failed = ferror_unlocked(stream) != 0;
            break;
        }
        line[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    funlockfile(stream);
    if (failed || n == 0) return FALSE;
    if (line[n - 1] == '\n') --n;
    memcpy(st->body + inilen, line, static_cast<size_t>(n));
    st->body[inilen + n] = '\0';
    st->length = inilen + n;
    return TRUE;
}

}  // namespace vorl

#endif
