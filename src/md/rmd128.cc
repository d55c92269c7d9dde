// rmd128.cc - the RIPEMD-128 compression function.
//
// Interface: rmd128_compress (vorl/md.h).  Two parallel lines of four
// rounds over the sixteen input words, combined into the four chaining
// words; buffering, padding and output are the framework's.  The 128 steps
// are unrolled at compile time.
//
// Diagnostics: none.

#include "md/rmd_lines.h"

extern "C" VORL_API void rmd128_compress(uint32_t chain[4], const uint32_t x[16]) {
    vorl::md::rmd_compress<4>(chain, x);
}
