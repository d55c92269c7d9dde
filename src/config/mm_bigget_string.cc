// placeholder
#include "vorl/config/pool.h"
boolean mm_bigget_string(indirect_file_stack *, boolean, vstring *s, char, bigvstring *, int32_t *, boolean) { if (s) s->length = 0; return FALSE; }
