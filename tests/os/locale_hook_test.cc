// locale_hook_test.cc - texts through the locale routine, and the traced
// look-up of a routine in a shared image (the system's libm).

#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "vorl/os/environment.h"
#include "vorl/os/image_lookup.h"
#include "vorl/os/locale_hook.h"

namespace {

using vorl::test::str;
using vorl::test::vs;

// Three kinds of answer: a text for 7, none for 8, and "andere" for anything else, so a lookup
// that wrongly passed identifier 0 on would return "andere" and fail the test.
const char *translations(int32_t identifier) {
    if (identifier == 7) return "sieben";
    if (identifier == 8) return nullptr;
    return "andere";
}

TEST(LocaleHook, RoutineTextOrTheGivenOne) {
    const vstring given = vs("seven");
    os_environment.locale_switch = nullptr;
    EXPECT_STREQ(os_locale_asciz("seven", 7), "seven");
    // Compares addresses: with no routine plugged in, the caller's own vstring comes back.
    EXPECT_EQ(os_locale_pstring(&given, 7), &given);

    os_environment.locale_switch = translations;
    EXPECT_STREQ(os_locale_asciz("seven", 7), "sieben");
    EXPECT_STREQ(os_locale_asciz("eight", 8), "eight");  // the routine has none
    EXPECT_STREQ(os_locale_asciz("zero", 0), "zero");    // identifier 0 is never asked
    const vstring *t = os_locale_pstring(&given, 7);
    // When the routine supplies a text it arrives in other storage, and the given vstring is left
    // alone.
    ASSERT_NE(t, &given);
    EXPECT_EQ(str(*t), "sieben");
    EXPECT_EQ(os_locale_pstring(&given, 8), &given);
    EXPECT_EQ(os_locale_pstring(&given, 0), &given);
    os_environment.locale_switch = nullptr;
}

TEST(ImageLookup, FindsARoutineAndTracesTheCall) {
    FILE *trace = tmpfile();
    os_environment.output_file = trace;
    os_environment.debug = TRUE;
    const vstring lib = vs("libm.so.6"), cosine = vs("cos"), absent = vs("no_such_routine_here");
    void *value = nullptr;
    int32_t status = 0;
    ASSERT_TRUE(os_find_image_symbol(&lib, &cosine, &value, &status));
    EXPECT_EQ(status, 1);
    // The symbol arrives as an untyped pointer and has to be cast to its real signature. cos(0.0)
    // is exactly 1.0, so the equality needs no tolerance.
    EXPECT_EQ(reinterpret_cast<double (*)(double)>(value)(0.0), 1.0);
    // value still holds the address of cos here, so the null check below proves that a failed
    // lookup clears it.
    EXPECT_FALSE(os_find_image_symbol(&lib, &absent, &value, &status));
    EXPECT_EQ(status, 4);
    EXPECT_EQ(value, nullptr);
    os_environment.debug = FALSE;
    os_environment.output_file = nullptr;
    // A stdio stream must be repositioned between writing and reading.
    rewind(trace);
    std::string text;
    for (int c; (c = fgetc(trace)) != EOF;) text += static_cast<char>(c);
    fclose(trace);
    EXPECT_NE(text.find(": os_find_image_symbol(\"libm.so.6\", \"cos\") returned 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("os_find_image_symbol(\"libm.so.6\", \"no_such_routine_here\") returned 4\n"),
              std::string::npos)
        << text;
}

}  // namespace
