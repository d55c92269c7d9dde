// placeholder: replaced by the files-read list module
#include "vorl/config/pool.h"
vstringl *mm_file_member_list = nullptr;
void mm_add_file_member(const vstring *, int32_t) {}
rp_replyval mm_dump_file_members(void) { return 201; }
void mm_add_position(const indirect_file_stack *) {}
