// header_lines.h - header text read into the header model line by line
// and written back into a string, for the tests of the header fix-ups and
// rewriting.
//
// LineSource and next_line: a line reader (he_read_legal_header) over a
// text; collect_line: a line writer that appends each line to the
// std::string given as its context.
#ifndef VORL_TESTS_ENQUEUE_HEADER_LINES_H
#define VORL_TESTS_ENQUEUE_HEADER_LINES_H

#include <sstream>
#include <string>

#include "vorl/header/reader.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace vorl::test {

struct LineSource {
    std::istringstream in;
};

inline rp_replyval next_line(void *context, bigvstring *line, da_flags *flags) {
    auto *source = static_cast<LineSource *>(context);
    std::string text;
    if (!std::getline(source->in, text)) return 139;
    biginitstring(line, text.data(), static_cast<int32_t>(text.size()));
    *flags = 0;
    return RP_OK;
}

inline rp_replyval collect_line(void *context, const bigvstring *line, da_flags) {
    static_cast<std::string *>(context)->append(line->body, static_cast<size_t>(line->length));
    return RP_OK;
}

}  // namespace vorl::test

#endif
