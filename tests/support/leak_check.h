// leak_check.h - VORL_TEST_LEAK_CHECK is defined in a sanitizer build,
// where a test may ask the leak checker (sanitizer/lsan_interface.h) for
// a recoverable check of what is unreachable now.
#ifndef VORL_TESTS_SUPPORT_LEAK_CHECK_H
#define VORL_TESTS_SUPPORT_LEAK_CHECK_H

#if defined(__SANITIZE_ADDRESS__)
#define VORL_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORL_TEST_LEAK_CHECK 1
#endif
#endif
#ifdef VORL_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#endif
