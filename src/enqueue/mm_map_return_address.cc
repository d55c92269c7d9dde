// mm_map_return_address.cc - return-address mapping (being built: the
// address is left as it stands).
#include "vorl/enqueue/message_file.h"

void mmc_map_return_address(struct mm_context *) {}
