// string_convert.h - how strings enter and leave the interface, for the
// interface's calls.
//
// Input: desc_to... reads a caller's descriptor, string_to... a pointer and
// an int length (0 or less, or a null pointer: an empty string).  Each
// returns VORL__OK, or VORL__STRTRU when the text was cut to the target (the
// 40-character field never reports a cut); the descriptor routines return
// VORL__INVSTRDES first for a descriptor (or descriptor address) without a
// pointer, leaving the target alone.  Calls pass their input conversions
// through promote_strtru, so a string that does not fit fails the call.
//
// Output: ..._todesc copies into the descriptor's buffer as much as its
// length allows, stores the number copied in *length and returns VORL__OK
// or VORL__STRTRU; ..._tostring copies into a buffer of capacity *length
// (negative: 0) plus a NUL and stores the number copied back.  A missing
// buffer, descriptor or length address is VORL__INVSTRDES and nothing is
// written.  A channel name leaves without its trailing blanks.
#ifndef VORL_API_STRING_CONVERT_H
#define VORL_API_STRING_CONVERT_H

#include <cstdint>

#include "vorl/api/descriptor.h"
#include "vorl/util/types.h"

namespace vorl {

// A caller's input string: its text (never null when n > 0) and length.
struct input {
    const char *data;
    int32_t n;
};

// A pointer and length as an input (0 or less, or no pointer: empty).
input from_pointer(const char *text, int length);
// A descriptor's text and 16-bit length into in; VORL__INVSTRDES, and in
// left alone, when it has no pointer.
int32_t from_desc(const api_descriptor *desc, input &in);

// VORL__STRTRU becomes VORL__STRTRUERR; every other code passes.
int32_t promote_strtru(int32_t code);

// VORL__OK with the descriptor's text and 16-bit length, else
// VORL__INVSTRDES; check_descriptor clears both outputs first,
// LIB_ANALYZE_SDESC leaves them alone on a failure.
int32_t check_descriptor(const api_descriptor *desc, const char **data, os_uword *length);
int32_t LIB_ANALYZE_SDESC(const api_descriptor *desc, const char **data, os_uword *length);

// Copies length characters of data into the descriptor's buffer, no more
// than its length holds; *copied (when not null) gets the number copied.
// VORL__STRTRU when that is fewer than length.
int32_t LIB_SCOPY_R_DX(int32_t length, const char *data, api_descriptor *desc, os_uword *copied = nullptr);

// The first 32 characters, padded with blanks.
int32_t desc_tochancode(const api_descriptor *desc, ch_chancode out);
int32_t string_tochancode(const char *text, int length, ch_chancode out);
// The first 40 characters, padded with blanks; *used gets the length
// taken.  Never VORL__STRTRU.
int32_t desc_toshortalfa(const api_descriptor *desc, shortalfa out, int32_t *used);
int32_t string_toshortalfa(const char *text, int length, shortalfa out, int32_t *used);
// The first 252 characters.
int32_t desc_tovstring(const api_descriptor *desc, vstring *out);
int32_t string_tovstring(const char *text, int length, vstring *out);
// The first n characters, n the smallest of wanted, the descriptor's
// length and 252; VORL__STRTRU when n is below wanted.
int32_t desc_tovstring2(const api_descriptor *desc, int32_t wanted, vstring *out);
// The first 8192 characters.
int32_t desc_tobigvstring(const api_descriptor *desc, bigvstring *out);
int32_t string_tobigvstring(const char *text, int length, bigvstring *out);
// The first 10240 characters.
int32_t desc_tohugevstring(const api_descriptor *desc, hugevstring *out);
// The first 8192 characters in out, the rest in new nodes of 8192 each
// chained from *chain (null when everything fits; the last link null).
// Never cut; VORL__INSVIRMEM, and no chain, when a node cannot be had.
int32_t desc_tobigvstringl(const api_descriptor *desc, bigvstring *out, bigvstringl **chain);
int32_t string_tobigvstringl(const char *text, int length, bigvstring *out, bigvstringl **chain);

int32_t shortvstring_todesc(const shortvstring *value, api_descriptor *desc, os_uword *length);
int32_t shortvstring_tostring(const shortvstring *value, char *buffer, int *length);
int32_t vstring_todesc(const vstring *value, api_descriptor *desc, os_uword *length);
int32_t vstring_tostring(const vstring *value, char *buffer, int *length);
int32_t bigvstring_todesc(const bigvstring *value, api_descriptor *desc, os_uword *length);
int32_t bigvstring_tostring(const bigvstring *value, char *buffer, int *length);
int32_t chancode_todesc(const ch_chancode value, api_descriptor *desc, os_uword *length);
int32_t chancode_tostring(const ch_chancode value, char *buffer, int *length);

// The channel the program runs as: the one VORLsetChannelName stored, else
// the environment's (os_my_channel).  False, with 32 blanks, when neither.
bool our_channel(ch_chancode name);

// What a blank source channel of a submission stands for: the program's
// own channel (our_channel) for a channel program (os_environment.
// jacket_access) that has one, else the local channel "l", padded.
void blank_source_channel(ch_chancode name);

}  // namespace vorl

#endif
