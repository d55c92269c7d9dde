// charset_image_fuzz.cc - compiled character-set images from outside: the
// input is written as the image file and attached; damage must give a
// refusal, never a read outside the file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "vorl/charset/database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = [] {
        char dir[] = "/tmp/chfuzzXXXXXX";
        std::string p = std::string(mkdtemp(dir)) + "/charset.img";
        setenv("VORL_CHARSET_DATA", p.c_str(), 1);
        return p;
    }();
    if (size == 0) return 0;  // no image: the load would go to the table files
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    ch_environment.force_config_read = FALSE;
    if (ch_init() == 9 && ch_master_table != nullptr) {
        // Accepted: touch what a reader would (it stays mapped from now on).
        volatile int32_t sink = ch_master_table->charnames[65] + ch_master_table->esc_table[0];
        (void)sink;
    }
    ch_end();
    return 0;
}
