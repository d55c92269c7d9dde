// placeholder
#include "vorl/config/option_file.h"
void mm_write_options_file(FILE *, const mm_master_record *, int32_t, int32_t, int32_t, int32_t, boolean) {}
void mm_output_options_file(const vstring *, const mm_master_record *, int32_t, int32_t, int32_t, int32_t) {}
