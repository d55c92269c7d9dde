// lookaside.h - internal view of the three string free lists.
//
// lookaside_count: the number of blocks a list holds now (taken under the
// list's mutex).  lookaside_heap: the heap routines behind the lists,
// malloc and free unless a tracking wrapper is plugged in before any block
// is taken; blocks taken under one pair must be given back under the same.
#ifndef VORL_UTIL_LOOKASIDE_H
#define VORL_UTIL_LOOKASIDE_H

#include <stddef.h>

namespace vorl {

enum lookaside_list : int {
    lookaside_vstring = 0,
    lookaside_vstringl = 1,
    lookaside_bigvstringl = 2,
};

// The most blocks a list holds: a block given back is kept while the list
// holds this many minus one or fewer.
inline constexpr int lookaside_limit = 65;

int lookaside_count(int which);

struct lookaside_heap_routines {
    void *(*allocate)(size_t size);
    void (*release)(void *block);
};
extern lookaside_heap_routines lookaside_heap;

}  // namespace vorl

#endif
