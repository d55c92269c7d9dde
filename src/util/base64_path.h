// base64_path.h - which instructions the base64 coders use for their runs
// of whole groups.
//
// The encoder (encode_base64.cc) and the decoder (decode_groups.cc) each
// have a scalar path, an SSSE3 path (16 characters a step) and an AVX2
// path (32 characters a step); every path gives the same bytes.  They
// take the widest the processor has, decided once on first use;
// base64_force_path narrows the choice (tests compare the paths on the
// same inputs).  None of this is exported from the library.
#ifndef VORL_SRC_UTIL_BASE64_PATH_H
#define VORL_SRC_UTIL_BASE64_PATH_H

namespace vorl::encdec {

enum class base64_path { scalar, ssse3, avx2 };

// The path the coders take now.
base64_path base64_current_path();

// The widest path the processor has.
base64_path base64_best_path();

// Makes the coders take path from now on; false (and no change) when the
// processor lacks it.  Not for use while another thread codes base64.
bool base64_force_path(base64_path path);

}  // namespace vorl::encdec

#endif
