// ph_lookup_internal.h - the pieces of the CCSO directory lookup shared by
// its modules: reading the settings, connecting to a server of the list,
// and the text work on names, query templates and choice lines.
#ifndef VORL_CCSO_PH_LOOKUP_INTERNAL_H
#define VORL_CCSO_PH_LOOKUP_INTERNAL_H

#include <string_view>

#include "vorl/ccso/lookup.h"

namespace vorl::ccso {

// Reads the settings of the domain host from options into opts; SUCCES,
// NOSERVERS or NOQUERYMETH.  With debug every value read is traced.
int32_t ph_read_options(PH_options_record *opts, option *options, const vstring *host, bool debug);

// Builds opts->return_field from the field names, with extra (the alias
// type's mail field) added at its end when not empty.
void ph_build_return_field(PH_options_record *opts, std::string_view extra);

// Connects ph_info to the next reachable server of its list (a negative
// ph_pos goes on after the current server and may wrap around once);
// SUCCES, or the last failure.
int32_t ph_server_connect(PH_info_record *ph_info);

// The wildcard form of text, appended to out.
void ph_wildcard(vstring *out, std::string_view text, bool leading_wildcard);

// The query built from a method's template.
void ph_build_query(vstring *out, std::string_view tmpl, std::string_view name,
                    std::string_view domain, bool leading_wildcard);

// The name translated with a method's character set (replacement to, when
// given).
void ph_translate(vstring *name, const vstring *from, const vstring *to);

// Drops a trailing and then a leading double quote.
void ph_strip_quotes(vstring *name);

// Whether a name can stand as a value in a query: no "=" (which would name
// another field), no double quote and no word "return" (which would end the
// value list and choose the fields returned).
bool ph_name_is_value(std::string_view name);

// The choice line of one entry.
void ph_choice_line(bigvstring *line, const PH_info_record *ph_info, const PH_line_data *entry);

// A NUL-terminated value of a line record as a view (null: empty).
inline std::string_view field_view(const char *p, int32_t len) {
    if (p == nullptr || len <= 0) return {};
    return std::string_view(p, static_cast<size_t>(len));
}

}  // namespace vorl::ccso

#endif
