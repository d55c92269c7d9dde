// placeholder
#include "vorl/config/master.h"
rp_replyval mm_init(void) { return 201; }
rp_replyval mm_end(boolean) { return 9; }
