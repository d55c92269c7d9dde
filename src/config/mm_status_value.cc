// placeholder
#include "vorl/config/pool.h"
boolean mm_status_string_to_value(mm_status_value *, const vstring *) { return FALSE; }
