// template_lookups.h - the lookups that rewrite templates and mapping
// templates share: the general database, expressions, site routines,
// sequence numbers, and values substituted into a URL.
//
// Each engine keeps its own debug lines and failure handling; these
// routines do the work and say how it went.
#ifndef VORL_CONFIG_TEMPLATE_LOOKUPS_H
#define VORL_CONFIG_TEMPLATE_LOOKUPS_H

#include <string>
#include <string_view>

#include "vorl/util/types.h"

namespace vorl::config {

// The general database's value for key: 1 found, 0 no entry, -1 no
// database, other values an access error.  value is empty unless found.
int general_database_lookup(std::string_view key, vstring *value);

enum class expression_outcome { evaluated, parse_failed, evaluation_failed };

// Parses code with the filter-language resolver (parse debug level
// clamped to 0..7) and evaluates it with the filter-language functions.
// An integer result is written in decimal, a string result up to 252
// characters, any other result as empty text.  reason gets the failure.
expression_outcome evaluate_expression(std::string_view code, int32_t parse_debug, vstring *result,
                                       vstring *reason);

enum class routine_outcome { not_found, refused, returned };

struct routine_call {
    routine_outcome outcome = routine_outcome::not_found;
    int32_t status = 0;      // the image lookup's status when not found
    vstring result = {};     // what came back (at most 252 characters)
    bool error_text = false; // refused with a negative length: result is an error text
    int32_t user_error = -1; // the absolute value of a negative argument length, or -1
};

// Resolves symbol in the shared library and calls it with the argument:
// routine(argument, &argument_length, result, &result_length), true on
// success.  Every length coming back is held to 0..252 (the absolute
// value where a negative one means something; INT32_MIN is guarded).
routine_call call_site_routine(std::string_view library, std::string_view symbol, std::string_view argument);

// A sequence request "name|radix|width" cut into its fields.
struct sequence_fields {
    std::string_view name, radix, width;
};
sequence_fields split_sequence(std::string_view request);

// Writes number in the radix (default 10) zero-padded to the width
// (default none).  0 done; 1 the radix, 2 the width is no number.
int format_sequence(int32_t number, const sequence_fields &f, vstring *out);

// Appends value, substituted into the URL text url so far, escaped for
// where it lands: in an "ldap:" URL by the part the "?" before it count
// (DN, filter, other), percent-encoded elsewhere, so the value cannot
// change the URL's structure.
void append_url_substitution(std::string &url, std::string_view value);

}  // namespace vorl::config

#endif
