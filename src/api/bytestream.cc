// Byte-stream file channels (not yet built: every call fails).
#include "vorl/api/bytestream.h"

#include <string.h>

_REC_bs_channel_storage bs_channel_storage[BS_CHANNEL_COUNT];

namespace {
const char kNotBuilt[] = "byte streams not built";
}

void bs_access(const option *, int32_t) {}
void bs_deaccess(void) {}
int32_t bs_new_channel(bs_channel_states) { return 0; }
int32_t bs_wild(int32_t *, vstring *, const vstring *) { return 0; }
int32_t bs_delete(int32_t, const vstring *) { return 0; }
int32_t bs_rename(int32_t, const vstring *, const vstring *) { return 0; }
int32_t bs_open_read(int32_t *, const vstring *, bs_term_types, int32_t) { return 0; }
int32_t bs_close_read(int32_t *, int32_t) { return 0; }
int32_t bs_open_write(int32_t *, const vstring *, bs_term_types, int32_t) { return 0; }
int32_t bs_close_write(int32_t *) { return 0; }
int32_t bs_read(int32_t) { return 0; }
int32_t bs_write(int32_t) { return 0; }
int32_t bs_rbin(int32_t, bigvstring *, int32_t) { return 0; }
int32_t bs_wbin(int32_t, const vstring *) { return 0; }
int32_t bs_bigwbin(int32_t, const bigvstring *) { return 0; }
int32_t bs_push(int32_t, const vstring *) { return 0; }
int32_t bs_rtxt(int32_t, vstring *) { return 0; }
int32_t bs_bigrtxt(int32_t, bigvstring *, int32_t, int32_t *) { return 0; }
int32_t bs_rrec(int32_t, int32_t, int32_t, char *, int32_t *) { return 0; }
int32_t bs_wtxt(int32_t, vstring *) { return 0; }
int32_t bs_bigwtxt(int32_t, bigvstring *) { return 0; }
int32_t bs_display(int32_t, vstring *, vstring *, option **) { return 0; }

int32_t bs_caterrormessage(vstring *text) {
    if (!text) return 0;
    int32_t len = text->length < 0 ? 0 : text->length;
    int32_t n = (int32_t)strlen(kNotBuilt);
    if (len + n > VSTRING_CAPACITY) n = VSTRING_CAPACITY - len;
    if (n > 0) memcpy(text->body + len, kNotBuilt, (size_t)n);
    text->length = len + (n > 0 ? n : 0);
    text->body[text->length] = '\0';
    return 1;
}
