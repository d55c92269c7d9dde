// placeholder
#include "vorl/config/option_file.h"
boolean mm_read_options_file(void) { return FALSE; }
