// vac_exceptions.h - releasing the vacation exceptions table.
#ifndef VORL_SRC_SIEVE_VAC_EXCEPTIONS_H
#define VORL_SRC_SIEVE_VAC_EXCEPTIONS_H

struct mm_vac_exc_type;

namespace vorl::sieve {

// Frees the chains of every header slot of *table, then the table, and
// sets *table to null; a null table is left alone.
void vac_dispose_exceptions(mm_vac_exc_type ***table);

}  // namespace vorl::sieve

#endif
