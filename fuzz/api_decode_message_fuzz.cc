// Fuzz target: random messages through the decoding call's input routine.
// The first byte picks the walk's brindle switch, whether the routine
// reports each line's whole length (past the room it was given) and which
// output routine fails at which call; the rest is the message, given line
// by line.  Checks that the call ends with success, or with exactly the
// failure a routine returned, after which no routine is called; that the
// input routine is not called again after it reported the end; that the
// parts come in walk order (the message at level 1, index 1; a part one
// level below a container starts at index 1, a sibling follows its
// predecessor's index; no level beyond the call's limit); that only text
// leaves get lines and only binary leaves get blocks, with a flag of 0 or
// 1 and no line end left on a complete line; and (under the sanitizers)
// that every handle handed out is whole and nothing else is left behind.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_pieces.h"
#include "vorl/api/decode.h"
#include "vorl/api/header.h"
#include "vorl/status.h"

namespace {

using vorl::fuzz::check;

constexpr int32_t kFailure = VORL__IVVALU;

struct run {
    const uint8_t *at = nullptr, *end = nullptr;
    bool over_report = false;
    bool ended = false;
    int fail_routine = 0;  // 0 none, 1 header, 2 line, 3 block
    int fail_at = 0;
    int calls[4] = {0, 0, 0, 0};
    bool failed = false;
    int32_t kind = -1;
    std::vector<int32_t> index_at;  // the last index handed out at each level
    std::vector<api_header_handle> handles;

    // A routine call: no call after a failure; true when this one fails.
    bool fails(int routine) {
        check(!failed);
        if (routine == fail_routine && ++calls[routine] == fail_at) failed = true;
        return failed;
    }
};

int32_t input(void *passed, char *buffer, int32_t *length) {
    auto *r = static_cast<run *>(passed);
    check(!r->failed && !r->ended);
    check(*length == VORL_DECODE_LINE_CAPACITY);
    if (r->at >= r->end) {
        r->ended = true;
        return VORL__EOF;
    }
    const uint8_t *nl = static_cast<const uint8_t *>(memchr(r->at, '\n', static_cast<size_t>(r->end - r->at)));
    const size_t whole = nl != nullptr ? static_cast<size_t>(nl - r->at) + 1 : static_cast<size_t>(r->end - r->at);
    const size_t n = whole < static_cast<size_t>(*length) ? whole : static_cast<size_t>(*length);
    memcpy(buffer, r->at, n);
    *length = static_cast<int32_t>(r->over_report ? whole : n);
    r->at += whole;
    return VORL__OK;
}

int32_t header(void *passed, api_header_handle handle, int32_t kind, int32_t level, int32_t index) {
    auto *r = static_cast<run *>(passed);
    check(handle != nullptr);
    r->handles.push_back(handle);
    for (int code = 0; code < VORL_HEADER_TYPES; ++code)
        for (const api_header_line *l = handle[code]; l != nullptr; l = l->next)
            check(l->length >= 0 && l->line[l->length] == '\0');
    check(kind >= VORL_DECODE_CONTAINER && kind <= VORL_DECODE_TEXT);
    const int32_t depth = static_cast<int32_t>(r->index_at.size());
    check(level >= 1 && level <= VORL_DECODE_MAX_LEVELS);
    if (depth == 0) {
        check(level == 1 && index == 1);
    } else {
        check(level >= 2 && level <= depth + 1);
        if (level == depth + 1)
            check(r->kind == VORL_DECODE_CONTAINER && index == 1);
        else
            check(index == r->index_at[level - 1] + 1);
    }
    check(level < VORL_DECODE_MAX_LEVELS || kind != VORL_DECODE_CONTAINER);
    r->index_at.resize(static_cast<size_t>(level));
    r->index_at[level - 1] = index;
    r->kind = kind;
    return r->fails(1) ? kFailure : VORL__OK;
}

int32_t output(run *r, int routine, int32_t kind, const char *data, int32_t length, int32_t eol) {
    check(r->kind == kind);
    check(length >= 0 && (length == 0 || data != nullptr) && (eol == 0 || eol == 1));
    if (kind == VORL_DECODE_TEXT && eol == 1 && length > 0) check(data[length - 1] != '\n');
    return r->fails(routine) ? kFailure : VORL__OK;
}

int32_t line(void *passed, const char *text, int32_t length, int32_t eol) {
    return output(static_cast<run *>(passed), 2, VORL_DECODE_TEXT, text, length, eol);
}

int32_t block(void *passed, const char *data, int32_t length, int32_t eol) {
    return output(static_cast<run *>(passed), 3, VORL_DECODE_BINARY, data, length, eol);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    run r;
    r.at = data + 2;
    r.end = data + size;
    r.over_report = (data[0] & 2) != 0;
    r.fail_routine = (data[0] >> 2) & 3;
    r.fail_at = 1 + data[1] % 16;
    const int32_t result = VORL_decode_message(nullptr, &r, data[0] & 1, input, header, line, block);
    check(r.failed ? result == kFailure : result == VORL__OK);
    for (api_header_handle &h : r.handles) check(VORL_dispose_header(&h) == VORL__OK && h == nullptr);
    return 0;
}
