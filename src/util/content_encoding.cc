// content_encoding.cc - Content-Transfer-Encoding values and their numbers.
//
// Interface: get_content_encoding, put_content_encoding (mime_values.h).
// Reading works on a copy of the first (length mod 256) characters: comments
// removed, blanks compressed, "_" read as "-", enclosing double quotes (with
// the backslashes inside) taken off as often as they enclose the text, then
// a binary search of search_content_encoding; a length word of 256 or more
// allows abbreviations.  Diagnostics: none; an unknown name gives -1, an
// empty value 0 (NONE).

#include <algorithm>

#include "vorl/util/keyword.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace {

void dash_for_underscore(bigvstring *s) { std::replace(s->body, s->body + s->length, '_', '-'); }

bool quoted(const bigvstring *s) { return s->length > 2 && s->body[0] == '"' && s->body[s->length - 1] == '"'; }

// Removes the enclosing quotes and each backslash, keeping what follows it.
void unquote(bigvstring *s) {
    const int32_t end = s->length - 1;
    int32_t n = 0;
    for (int32_t i = 1; i < end; ++i) {
        if (s->body[i] == '\\' && ++i == end) break;
        s->body[n++] = s->body[i];
    }
    s->length = n;
}

}  // namespace

content_encodings get_content_encoding(const bigvstring *line) {
    if (line == nullptr || line->length <= 0) return content_encoding_none;
    const int32_t abbreviations = line->length >= 256 ? 256 : 0;
    bigvstring work;
    biginitstring(&work, line->body, line->length & 255);
    bigcompress_comments(&work, nullptr, &work, nullptr);
    if (work.length == 0) return content_encoding_none;
    for (;;) {
        bigcompress_blanks(&work, &work);
        dash_for_underscore(&work);
        if (!quoted(&work)) break;
        unquote(&work);
        bigcompress_comments(&work, nullptr, &work, nullptr);
    }
    const int32_t entry = bigvstringsearch_new(&work, 0, work.length + abbreviations, search_content_encoding,
                                               1, SEARCH_CONTENT_ENCODING_COUNT, 0, false);
    if (entry < 0 || entry > SEARCH_CONTENT_ENCODING_COUNT) return content_encoding_unknown;
    return value_content_encoding[entry];
}

void put_content_encoding(bigvstring *line, int32_t encoding) {
    if (line == nullptr) return;
    if (encoding < 0 || encoding >= CONTENT_ENCODING_COUNT) {
        biginitstring(line, "", 0);
        return;
    }
    const shortvstring &k = text_content_encoding[encoding];
    biginitstring(line, k.body, k.length & 255);
}
