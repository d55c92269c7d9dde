// sasl_texts.h - the SASL result texts by language and the audit table,
// as data (sasl_texts.cc).
#ifndef VORL_SASL_TEXTS_H
#define VORL_SASL_TEXTS_H

#include <cstdint>

// One result code and its text.
struct errmap {
    int32_t err;
    const char *string;
};

// A language tag and its texts.
struct errtab {
    const char *lang;
    const errmap *emap;
};

// A result code's audit word and response code (null when none).
struct logtable {
    int32_t val;
    const char *loginfo;
    const char *resp_code;
};

// The default texts; the last entry (3, "Unknown error") ends every search.
constexpr int SASL_TEXT_COUNT = 31;
extern const errmap i_default[SASL_TEXT_COUNT];

// "i-default", "en" and an empty row that ends the table; curtab is the
// default language (the first row).
constexpr int SASL_LANG_ROWS = 3;
extern const errtab etab[SASL_LANG_ROWS];
extern const errtab *const curtab;

// The audit rows; the last one (1, "error") ends every search.
constexpr int SASL_LOG_ROWS = 21;
extern const logtable sasllogtable[SASL_LOG_ROWS];

#endif
