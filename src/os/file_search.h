// file_search.h - what the queue scan needs of the directory walk.
#ifndef VORL_OS_FILE_SEARCH_H
#define VORL_OS_FILE_SEARCH_H

#include "vorl/os/search.h"

namespace vorl::os {

// The descriptor of the directory whose entry the walk returned last (the
// deepest level of the chain), so that entry can be examined by its name
// alone; -1 for a null context.
int findfile_dirfd(const os_findfile_context_s *ctx);

}  // namespace vorl::os

#endif
