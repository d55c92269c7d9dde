// placeholder: replaced by the string pool module
#include "vorl/config/pool.h"
int32_t mm_comment_member_base = 0;
int32_t mm_put_pool_string(const vstring *, boolean, boolean) { return -1; }
void mm_get_pool_string(vstring *str, int32_t) { if (str) str->length = 0; }
boolean mm_check_array_size(int32_t, int32_t, int32_t, int32_t, int32_t *, void **) { return FALSE; }
boolean mm_add_comment_store(const vstring *, boolean) { return FALSE; }
