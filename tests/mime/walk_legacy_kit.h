// walk_legacy_kit.h - what the tests of the walk's older attachment
// conventions read out of the parts it presents: a leaf's text decoded
// from its transfer encoding, and a parameter of a header's list.
#ifndef VORL_TESTS_MIME_WALK_LEGACY_KIT_H
#define VORL_TESTS_MIME_WALK_LEGACY_KIT_H

#include <cstdint>
#include <sstream>
#include <string>

#include "mime/walk_kit.h"
#include "vorl/util/encdec.h"
#include "vorl/util/strings.h"

namespace walk_kit {

// The bytes of a leaf's text in an encoding.
inline std::string decode(int encoding, const std::string &text) {
    encdec_type rec;
    encdec_init(&rec, false, static_cast<content_encodings>(encoding), encdec_term_NONE, 8190, nullptr);
    std::string out;
    auto writer = [](void *c, const bigvstring *line, int32_t) {
        static_cast<std::string *>(c)->append(line->body, static_cast<size_t>(line->length));
    };
    std::istringstream in(text);
    std::string line;
    bigvstring b;
    while (std::getline(in, line)) {
        biginitstring(&b, line.data(), static_cast<int32_t>(line.size()));
        decode_bigvstring(&b, false, &out, writer, &rec);
    }
    b.length = 0;
    decode_bigvstring(&b, true, &out, writer, &rec);
    return out;
}

// The value of parameter `name` in a list ("" when it is not there).
inline std::string param(option *list, const char *name) {
    vstring n, v;
    initstrings(&n, name);
    return get_option_string(&list, &n, &v) ? text_of(v) : "";
}

}  // namespace walk_kit

#endif
