// sy_list_sort.h - the ordering of list elements that the sort built-in
// uses, open to the benchmark that measures it.
//
// A list is a chain of bigvstringl nodes linked through link, one element
// per node.  Elements rank by their texts compared as unsigned bytes; a
// text that is a prefix of another ranks lower.
#ifndef VORL_SIEVE_SY_LIST_SORT_H
#define VORL_SIEVE_SY_LIST_SORT_H

#include "vorl/sieve/expr.h"

namespace vorl::sieve {

// -1, 0 or 1 as a's text ranks below, equal to or above b's.
int32_t sy_element_rank(const bigvstringl *a, const bigvstringl *b);

// Relinks the chain *chain into ascending order (descending: the reversed
// order), stably: elements that rank equal keep their order.  A natural
// merge sort: maximal ordered runs (here also strictly reversed ones,
// turned round) are taken from the front and merged pairwise through a
// counter of 25 slots (a new run merges with the run in slot 0, the result
// with the one in slot 1, and so on until a free slot takes it; at the end
// the slots are merged from the lowest upward), so n elements cost
// O(n log n) comparisons and an ordered or reversed chain n - 1.  Only the
// link fields change; every node keeps its other fields.  The merges run on
// an array of the nodes with their first bytes beside them (two entries of
// 16 bytes per element, from the heap); when no array can be had,
// sy_sort_chain does the work.
void sy_sort_elements(bigvstringl **chain, bool descending);

// The same sort, with the same result, merging the chain itself: no memory
// beyond the stack, each comparison reading both nodes.
void sy_sort_chain(bigvstringl **chain, bool descending);

}  // namespace vorl::sieve

#endif
