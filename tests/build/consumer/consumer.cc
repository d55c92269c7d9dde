// consumer.cc - a C++ program built against the installed library.
//
// The C++ twin of consumer.c: the same three lines (the text in upper case,
// its SHA-1 digest in hexadecimal, its base64 encoding) through the same
// C interface, from a program compiled as C++.

#include <iostream>
#include <string>

#include "vorl/md.h"
#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

template <class S>
std::string text_of(const S &s) {
    return std::string(s.body, static_cast<size_t>(s.length));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " text\n";
        return 2;
    }
    vstring text, upper, digest;
    initstrings(&text, argv[1]);
    initstrings(&upper, "");
    uppercatvstring(&upper, &text);
    std::cout << text_of(upper) << '\n';

    md_type md;
    md_init(&md, sha);
    md_vstring(&md, &text, FALSE);
    md_encode(&md, content_encoding_hexadecimal, FALSE, &digest);
    std::cout << text_of(digest) << '\n';

    bigvstring coded;
    biginitstrings(&coded, argv[1]);
    if (encdec_one(TRUE, content_encoding_base64, &coded, 0, FALSE) != RP_OK) return 1;
    std::cout << text_of(coded) << '\n';
    return 0;
}
