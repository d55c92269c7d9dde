// content_disposition.cc - Content-Disposition values: the disposition word
// and its parameters.
//
// Interface: get_content_disposition, put_content_disposition
// (mime_values.h).  The grammar and the quoting are those of
// mime_parameters.cc; here the Content-Disposition form: one word, "/" an
// ordinary character, the specials , : < > @ dropped outside quotes
// everywhere, and FILENAME the parameter whose long value is written as its
// last 128 characters.  Diagnostics: none.

#include "util/mime_parameters.h"
#include "vorl/util/mime_values.h"

using vorl::mime::content_disposition_grammar;

void get_content_disposition(const bigvstring *line, const bigvstringl *over, vstring *cdisposition,
                             option **cdparameters) {
    vorl::mime::parse_mime_value(content_disposition_grammar, line, over, cdisposition, nullptr,
                                 cdparameters);
}

void put_content_disposition(vstring *cdisposition, const option *cdparameters, bigvstring *line,
                             bigvstringl **overfirst) {
    vorl::mime::write_mime_value(content_disposition_grammar, cdisposition, nullptr, cdparameters,
                                 line, overfirst);
}
