// content_type.cc - Content-Type values: type, subtype and parameters.
//
// Interface: get_content_type, put_content_type (mime_values.h).  The
// grammar and the quoting are those of mime_parameters.cc; here the
// Content-Type form: "/" divides type and subtype, the specials , : < > @
// stay in parameter values, and NAME is the parameter whose long value is
// written as its last 128 characters.  Diagnostics: none.

#include "util/mime_parameters.h"
#include "vorl/util/mime_values.h"

using vorl::mime::content_type_grammar;

void get_content_type(const bigvstring *line, const bigvstringl *over, vstring *ctype,
                      vstring *csubtype, option **cparameters) {
    vorl::mime::parse_mime_value(content_type_grammar, line, over, ctype, csubtype, cparameters);
}

void put_content_type(vstring *ctype, vstring *csubtype, const option *cparameters, bigvstring *line,
                      bigvstringl **overfirst) {
    vorl::mime::write_mime_value(content_type_grammar, ctype, csubtype, cparameters, line, overfirst);
}
