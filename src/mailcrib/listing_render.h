// listing_render.h - one value through a checked conversion text.
#ifndef VORL_MAILCRIB_LISTING_RENDER_H
#define VORL_MAILCRIB_LISTING_RENDER_H

#include "mailcrib/format_internal.h"

// The longest rendered keyword.
constexpr int32_t kRenderMax = 512;

enum class value_class { text, integer, real };

// The conversion character of fmt when it holds exactly one conversion
// (besides "%%") of the class, with flags and width and precision up to
// 511 only; else 0.
char conversion_char(const char *fmt, value_class cls);
// The element's conversion when it fits, else the keyword's default.
const char *conversion_for(const MAILCRIB_format_element *e, value_class cls);
// Render into out (kRenderMax + 1 bytes): the length, at most kRenderMax.
int32_t render_text(char *out, const MAILCRIB_format_element *e, const char *text);
int32_t render_integer(char *out, const MAILCRIB_format_element *e, long long value);
int32_t render_real(char *out, const MAILCRIB_format_element *e, double value);

#endif
