// listing_render.cc - rendering one value through a conversion text.
//
// A conversion text from a format file is printf's format for exactly one
// value.  It is used only when it holds one conversion that fits the
// value's class and nothing that reads or writes elsewhere ("*", "n",
// length modifiers, a second conversion); any other text gives way to the
// keyword's default from the table.  The result is cut at 512 characters.
//
// Interface (mailcrib/listing_render.h).  Diagnostics: none.
#include "mailcrib/listing_render.h"

#include <cstdio>
#include <cstring>

namespace {

bool fits(char conv, value_class cls) {
    switch (cls) {
    case value_class::text:
        return conv == 's';
    case value_class::integer:
        return strchr("diuxXoc", conv) != nullptr;
    case value_class::real:
        return strchr("fFeEgG", conv) != nullptr;
    }
    return false;
}

// Digits of a width or precision, at most 511.
bool digits(const char *&p) {
    unsigned v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
        if (v > 511) return false;
    }
    return true;
}

// The table's default conversion of the keyword the element was made from.
const char *table_default(const MAILCRIB_format_element *e) {
    for (int32_t i = 0; i < mailcrib_format_table_size; ++i) {
        const table_entry &t = mailcrib_format_table[i];
        if (t.length != 0 && t.elem_type == e->elem_type && t.ptr_index == e->ptr_index &&
            t.offset == e->offset && t.scale == e->scale)
            return t.format;
    }
    return nullptr;
}

}  // namespace

char conversion_char(const char *fmt, value_class cls) {
    if (fmt == nullptr) return 0;
    int conversions = 0;
    char conv = 0;
    for (const char *p = fmt; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p != '\0' && strchr("-+ #0", *p) != nullptr) ++p;
        if (!digits(p)) return 0;
        if (*p == '.') {
            ++p;
            if (!digits(p)) return 0;
        }
        if (*p == '\0' || !fits(*p, cls)) return 0;
        conv = *p;
        ++conversions;
    }
    return conversions == 1 ? conv : 0;
}

const char *conversion_for(const MAILCRIB_format_element *e, value_class cls) {
    if (conversion_char(e->format, cls) != 0) return e->format;
    const char *d = table_default(e);
    if (d != nullptr && conversion_char(d, cls) != 0) return d;
    switch (cls) {
    case value_class::text:
        return "%s";
    case value_class::integer:
        return "%u";
    case value_class::real:
        return "%.2f";
    }
    return "%s";
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int32_t render_text(char *out, const MAILCRIB_format_element *e, const char *text) {
    const int n = snprintf(out, kRenderMax + 1, conversion_for(e, value_class::text), text);
    return n < 0 ? 0 : (n > kRenderMax ? kRenderMax : n);
}

int32_t render_integer(char *out, const MAILCRIB_format_element *e, long long value) {
    const char *f = conversion_for(e, value_class::integer);
    // The conversion takes an int-sized argument: pass the value as the
    // conversion reads it (unsigned for u, x, X, o).
    const char conv = conversion_char(f, value_class::integer);
    int n;
    if (strchr("uxXo", conv) != nullptr) n = snprintf(out, kRenderMax + 1, f, static_cast<unsigned>(value));
    else n = snprintf(out, kRenderMax + 1, f, static_cast<int>(value));
    return n < 0 ? 0 : (n > kRenderMax ? kRenderMax : n);
}

int32_t render_real(char *out, const MAILCRIB_format_element *e, double value) {
    const int n = snprintf(out, kRenderMax + 1, conversion_for(e, value_class::real), value);
    return n < 0 ? 0 : (n > kRenderMax ? kRenderMax : n);
}
#pragma GCC diagnostic pop
