// rmd160.cc - the RIPEMD-160 compression function.
//
// Interface: rmd160_compress (vorl/md.h).  Two parallel lines of five
// rounds over the sixteen input words, combined into the five chaining
// words; buffering, padding and output are the framework's.  The 160 steps
// are unrolled at compile time.
//
// Diagnostics: none.

#include "md/rmd_lines.h"

extern "C" VORL_API void rmd160_compress(uint32_t chain[5], const uint32_t x[16]) {
    vorl::md::rmd_compress<5>(chain, x);
}
