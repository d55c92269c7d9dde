// placeholder: replaced by the Japanese and Korean converters
#include "charset/ch_map_internal.h"
void ch_jis_to_kanji_dec(const char *, int32_t, char *, int32_t *l, int32_t) { *l = 0; }
void ch_kanji_dec_to_jis(const char *, int32_t, char *, int32_t *l, int32_t) { *l = 0; }
void ch_kanji_euc_to_dec(const char *, int32_t, char *, int32_t *l, int32_t) { *l = 0; }
void ch_kanji_dec_to_euc(const char *, int32_t, char *, int32_t *l, int32_t) { *l = 0; }
void ch_hangul_2022_to_dec(const char *, int32_t, char *, int32_t *l, int32_t) { *l = 0; }
void ch_hangul_dec_to_2022(const char *, int32_t, char *, int32_t *l, int32_t) { *l = 0; }
void jis2sjis(unsigned char *, unsigned char *) {}
void sjis2jis(unsigned char *, unsigned char *) {}
