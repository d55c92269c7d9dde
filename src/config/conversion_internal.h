// conversion_internal.h - shared pieces of conversion matching and
// applying: the bundle of a part's field values that value templates
// see, and the template expansion over it.
#ifndef VORL_SRC_CONFIG_CONVERSION_INTERNAL_H
#define VORL_SRC_CONFIG_CONVERSION_INTERNAL_H

#include "vorl/config/conversion.h"
#include "vorl/util/options.h"
#include "vorl/util/types.h"

namespace vorl::config {

// The values a template's names may stand for; a null pointer or a field
// of negative length is unavailable.
struct PumpFields {
    option *options;   // Content-Type parameters
    option *doptions;  // Content-Disposition parameters
    const vstring *type, *subtype;
    const bigvstring *subject, *description, *language;
    const vstring *disposition;
    const bigvstring *a1_type, *a1_format, *a1_function;
    const vstring *service, *tag;
};

// The entry a positive reference names (personal above 10,000,000), or
// null for 0, a deleting reference or one beyond its table.
const mm_conversion_type *conversion_entry(int32_t reference);

// Sets text to the n-th text of a list; 0 (text empty) when the list is
// shorter, else 1.
int32_t pool_list_text(const mm_conversion_multiples &list, int32_t n, vstring *text);

// mm_pumpvstring over a bundle of fields.
bool pump_values(vstring *outstring, const vstring *instring, const PumpFields &fields, char symbolchar,
                 int32_t flags);

}  // namespace vorl::config

#endif
