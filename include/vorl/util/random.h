/*
 * random.h - the cheap generator and the strong byte source.
 *
 * simplerandom is the minimal standard linear congruential generator
 * (multiplier 16807, modulus 2147483647) for choices that need no secrecy:
 * spreading load over equal hosts, random picks.  A caller keeps its own
 * sequence in a positive seed, or shares the process-wide one (a negative
 * seed), which is read and advanced under random_mutex.
 *
 * strongrandom hands out bytes that must not be guessed.  Each pool of 20
 * bytes is the SHA-1 of a counter shared with boundary making, the date,
 * the current seed and a key drawn from the kernel's random source; the
 * seed is refreshed by randomseed at the first refill and at every 2049th
 * after it, and the kernel key with it.  The pool, the seed and the refill
 * count are guarded by md_random_mutex, held for the whole call.
 *
 * randomseed runs the site's seeding command (tailor option
 * VORL_RANDOMIZATION_PROCEDURE, by default the installation's
 * randomization.sh) through /bin/sh, reads its standard output and hashes
 * it with the caller's bytes.  The command is killed when it runs longer
 * than a few seconds; a privileged process (os_environment_trusted()
 * false) runs it with a cleaned environment.
 *
 * Diagnostics: a seeding command that cannot be started, fails, is killed
 * or writes nothing, and a kernel random source that cannot be read, are
 * reported as operator messages and with os_write_message.
 */
#ifndef VORL_UTIL_RANDOM_H
#define VORL_UTIL_RANDOM_H

#include "vorl/util/types.h"

/* The modulus of the simple generator. */
#define SIMPLERANDOM_MODULUS 2147483647

VORL_BEGIN_DECLS

/* The next value of the simple generator, strictly between 0 and 1.  A
 * positive *seed is the caller's sequence and is advanced in place; 0 (and
 * the modulus itself, which is 0 modulo the modulus) is first replaced by
 * the clock; a negative *seed takes the shared sequence, and *seed receives
 * the new shared value. */
VORL_API double simplerandom(int32_t *seed);

/* Sets randval to randlen strong random bytes; at most 252 are kept, the
 * rest are drawn and dropped.  randval is left empty only when the kernel's
 * random source cannot be read (reported). */
VORL_API void strongrandom(vstring *randval, int32_t randlen);

/* Replaces buff by the 20-byte SHA-1 of its previous bytes followed by the
 * whole output of the seeding command.  When the command cannot be started
 * or writes nothing, buff is left empty (its storage is not cleared).
 * Returns the command's exit status (0 to 255), or -1 when it could not be
 * started, was killed or its status could not be had. */
VORL_API int32_t randomseed(vstring *buff);

/* The strong pool: bytes are handed out from the last towards the first. */
VORL_API extern vstring md_random_current;
/* The current 20-byte seed (empty while seeding fails). */
VORL_API extern vstring md_random_seed;
/* Refills left before the seed is refreshed. */
VORL_API extern int32_t md_random_left;

VORL_END_DECLS

#endif
