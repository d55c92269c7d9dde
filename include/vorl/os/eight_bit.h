/*
 * eight_bit.h - testing and rewriting bytes with the top bit set.
 *
 * The mode says what happens to each byte of 128 or more:
 *   0            nothing; the test only
 *   -1           its top bit is cleared
 *   -2           it is deleted (the length drops)
 *   -126 .. -32  it is replaced by the character -mode
 *   32 .. 126    it becomes three characters: the character mode, then the
 *                upper-case hexadecimal digit of its low four bits, then
 *                that of its high four bits (0xE9 under 61 gives "=9E");
 *                the text is cut at its capacity
 *   other        nothing; the test only
 * The result is true when the text held such a byte.
 */
#ifndef VORL_OS_EIGHT_BIT_H
#define VORL_OS_EIGHT_BIT_H

#include "vorl/util/types.h"

VORL_BEGIN_DECLS

VORL_API boolean check_for_8bit(vstring *val, int32_t mode);

/* The same over valu and then each node of the overflow chain vover (null
 * for none), each piece changed in place; with mode 0 it stops at the
 * first piece that holds such a byte. */
VORL_API boolean bigcheck_for_8bit(bigvstring *valu, bigvstringl *vover, int32_t mode);

VORL_END_DECLS

#endif
