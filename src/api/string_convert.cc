// string_convert.cc - the interface's string input and output rules: a
// caller's descriptor or pointer and length into the library's fixed and
// counted strings, and those back into the caller's buffer, cut to its size.
//
// One template serves every counted string (vstring, bigvstring,
// hugevstring, shortvstring), which differ only in capacity.  A descriptor's
// length is the low 16 bits of its 32-bit slot.  Nothing here allocates but
// the chain of a long text, and nothing here fails but on a missing
// pointer, a cut or an exhausted heap.

#include "api/string_convert.h"

#include <algorithm>
#include <cstring>

#include "vorl/status.h"
#include "vorl/util/strings.h"

namespace vorl {

namespace {

// Hands a descriptor's text to convert; VORL__INVSTRDES when it has no
// pointer.
template <class Convert>
int32_t with_desc(const api_descriptor *desc, Convert convert) {
    input in{};
    const int32_t status = from_desc(desc, in);
    return status != VORL__OK ? status : convert(in);
}

template <class Counted>
int32_t to_counted(input in, int32_t capacity, Counted *out) {
    const int32_t n = std::min(in.n, capacity);
    if (n > 0) memcpy(out->body, in.data, static_cast<size_t>(n));
    out->body[n] = '\0';
    out->length = n;
    return n < in.n ? VORL__STRTRU : VORL__OK;
}

template <size_t N>
int32_t to_padded(input in, char (&out)[N], int32_t *used) {
    const int32_t n = std::min(in.n, static_cast<int32_t>(N));
    memset(out, ' ', N);
    if (n > 0) memcpy(out, in.data, static_cast<size_t>(n));
    if (used != nullptr) *used = n;
    return n < in.n ? VORL__STRTRU : VORL__OK;
}

int32_t to_chain(input in, bigvstring *out, bigvstringl **chain) {
    *chain = nullptr;
    to_counted(in, BIGVSTRING_CAPACITY, out);
    bigvstringl *last = nullptr;
    for (int32_t at = out->length; at < in.n;) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) {
            dispose_bigvstringl_list(chain);
            return VORL__INSVIRMEM;
        }
        node->link = nullptr;
        node->prev = last;
        node->index = nullptr;
        to_counted({in.data + at, in.n - at}, BIGVSTRING_CAPACITY, &node->val);
        at += node->val.length;
        (last == nullptr ? *chain : last->link) = node;
        last = node;
    }
    return VORL__OK;
}

int32_t out_desc(const char *data, int32_t n, api_descriptor *desc, os_uword *length) {
    if (length == nullptr) return VORL__INVSTRDES;
    *length = 0;
    if (desc == nullptr || desc->dsc_a_pointer == nullptr) return VORL__INVSTRDES;
    return LIB_SCOPY_R_DX(n, data, desc, length);
}

int32_t out_string(const char *data, int32_t n, char *buffer, int *length) {
    if (buffer == nullptr || length == nullptr) return VORL__INVSTRDES;
    const int32_t capacity = std::max(*length, 0);
    const int32_t copied = std::min(std::max(n, 0), capacity);
    if (copied > 0) memcpy(buffer, data, static_cast<size_t>(copied));
    buffer[copied] = '\0';
    *length = copied;
    return copied < n ? VORL__STRTRU : VORL__OK;
}

// The length of a channel name without its trailing blanks (a NUL pads too).
int32_t chancode_used(const ch_chancode value) {
    int32_t n = static_cast<int32_t>(sizeof(ch_chancode));
    while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\0')) --n;
    return n;
}

// A counted string's length, kept inside its capacity.
template <class Counted>
int32_t used(const Counted *value, int32_t capacity) {
    return std::clamp(value->length, int32_t{0}, capacity);
}

// The name length of a keyword: the low byte of the length word.
int32_t short_used(const shortvstring *value) {
    return std::min(value->length & 0xFF, int32_t{SHORTVSTRING_CAPACITY});
}

}  // namespace

input from_pointer(const char *text, int length) {
    if (text == nullptr || length <= 0) return {"", 0};
    return {text, length};
}

int32_t from_desc(const api_descriptor *desc, input &in) {
    const char *data = nullptr;
    os_uword n = 0;
    const int32_t status = check_descriptor(desc, &data, &n);
    if (status == VORL__OK) in = {data, n};
    return status;
}

int32_t promote_strtru(int32_t code) { return code == VORL__STRTRU ? VORL__STRTRUERR : code; }

int32_t check_descriptor(const api_descriptor *desc, const char **data, os_uword *length) {
    *data = nullptr;
    *length = 0;
    return LIB_ANALYZE_SDESC(desc, data, length);
}

int32_t LIB_ANALYZE_SDESC(const api_descriptor *desc, const char **data, os_uword *length) {
    if (desc == nullptr || desc->dsc_a_pointer == nullptr) return VORL__INVSTRDES;
    *data = desc->dsc_a_pointer;
    *length = static_cast<os_uword>(desc->dsc_w_length & 0xFFFFu);
    return VORL__OK;
}

int32_t LIB_SCOPY_R_DX(int32_t length, const char *data, api_descriptor *desc, os_uword *copied) {
    const int32_t room = static_cast<int32_t>(desc->dsc_w_length & 0xFFFFu);
    const int32_t n = std::min(std::max(length, 0), room);
    if (n > 0) memcpy(desc->dsc_a_pointer, data, static_cast<size_t>(n));
    if (copied != nullptr) *copied = static_cast<os_uword>(n);
    return n < length ? VORL__STRTRU : VORL__OK;
}

int32_t desc_tochancode(const api_descriptor *desc, ch_chancode out) {
    return with_desc(desc, [&](input in) { return string_tochancode(in.data, in.n, out); });
}

int32_t string_tochancode(const char *text, int length, ch_chancode out) {
    char padded[sizeof(ch_chancode)];
    const int32_t status = to_padded(from_pointer(text, length), padded, nullptr);
    memcpy(out, padded, sizeof padded);
    return status;
}

int32_t desc_toshortalfa(const api_descriptor *desc, shortalfa out, int32_t *used) {
    return with_desc(desc, [&](input in) { return string_toshortalfa(in.data, in.n, out, used); });
}

int32_t string_toshortalfa(const char *text, int length, shortalfa out, int32_t *used) {
    char padded[sizeof(shortalfa)];
    to_padded(from_pointer(text, length), padded, used);
    memcpy(out, padded, sizeof padded);
    return VORL__OK;  // the field is cut silently
}

int32_t desc_tovstring(const api_descriptor *desc, vstring *out) {
    return with_desc(desc, [&](input in) { return to_counted(in, VSTRING_CAPACITY, out); });
}

int32_t string_tovstring(const char *text, int length, vstring *out) {
    return to_counted(from_pointer(text, length), VSTRING_CAPACITY, out);
}

int32_t desc_tovstring2(const api_descriptor *desc, int32_t wanted, vstring *out) {
    return with_desc(desc, [&](input in) {
        const int32_t n = std::min({std::max(wanted, 0), in.n, int32_t{VSTRING_CAPACITY}});
        to_counted({in.data, n}, VSTRING_CAPACITY, out);
        return n < wanted ? VORL__STRTRU : VORL__OK;
    });
}

int32_t desc_tobigvstring(const api_descriptor *desc, bigvstring *out) {
    return with_desc(desc, [&](input in) { return to_counted(in, BIGVSTRING_CAPACITY, out); });
}

int32_t string_tobigvstring(const char *text, int length, bigvstring *out) {
    return to_counted(from_pointer(text, length), BIGVSTRING_CAPACITY, out);
}

int32_t desc_tohugevstring(const api_descriptor *desc, hugevstring *out) {
    return with_desc(desc, [&](input in) { return to_counted(in, HUGEVSTRING_CAPACITY, out); });
}

int32_t desc_tobigvstringl(const api_descriptor *desc, bigvstring *out, bigvstringl **chain) {
    return with_desc(desc, [&](input in) { return to_chain(in, out, chain); });
}

int32_t string_tobigvstringl(const char *text, int length, bigvstring *out, bigvstringl **chain) {
    return to_chain(from_pointer(text, length), out, chain);
}

int32_t shortvstring_todesc(const shortvstring *value, api_descriptor *desc, os_uword *length) {
    return out_desc(value->body, short_used(value), desc, length);
}

int32_t shortvstring_tostring(const shortvstring *value, char *buffer, int *length) {
    return out_string(value->body, short_used(value), buffer, length);
}

int32_t vstring_todesc(const vstring *value, api_descriptor *desc, os_uword *length) {
    return out_desc(value->body, used(value, VSTRING_CAPACITY), desc, length);
}

int32_t vstring_tostring(const vstring *value, char *buffer, int *length) {
    return out_string(value->body, used(value, VSTRING_CAPACITY), buffer, length);
}

int32_t bigvstring_todesc(const bigvstring *value, api_descriptor *desc, os_uword *length) {
    return out_desc(value->body, used(value, BIGVSTRING_CAPACITY), desc, length);
}

int32_t bigvstring_tostring(const bigvstring *value, char *buffer, int *length) {
    return out_string(value->body, used(value, BIGVSTRING_CAPACITY), buffer, length);
}

int32_t chancode_todesc(const ch_chancode value, api_descriptor *desc, os_uword *length) {
    return out_desc(value, chancode_used(value), desc, length);
}

int32_t chancode_tostring(const ch_chancode value, char *buffer, int *length) {
    return out_string(value, chancode_used(value), buffer, length);
}

}  // namespace vorl
