/*
 * base.h - what every header of the library shares.
 *
 * Export and linkage macros, the fixed-width integer types and the
 * library-wide truth type.  Every exported routine is declared between
 * VORL_BEGIN_DECLS and VORL_END_DECLS (C linkage) and marked VORL_API;
 * everything else stays hidden inside the shared object.
 */
#ifndef VORL_BASE_H
#define VORL_BASE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VORL_BEGIN_DECLS extern "C" {
#define VORL_END_DECLS }
#else
#define VORL_BEGIN_DECLS
#define VORL_END_DECLS
#endif

#define VORL_API __attribute__((visibility("default")))

/* The truth type: a 32-bit integer holding 0 or 1; any nonzero value tests true. */
typedef int32_t boolean;
typedef int32_t os_lboolean; /* a 32-bit truth value stored in records */

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* A time in whole seconds since the Unix epoch, as stored in every format. */
typedef uint32_t os_system_time;

#endif
