/*
 * consumer.c - a C program built against the installed library.
 *
 * The install test builds it outside the tree, through pkg-config and
 * through the CMake package, and runs it with one text argument.  It
 * prints three lines: the text in upper case, its SHA-1 digest in
 * hexadecimal and its base64 encoding.  Exit status 2 on a usage error,
 * 1 when the encoder fails.
 */
#include <stdio.h>

#include "vorl/md.h"
#include "vorl/util/encdec.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

int main(int argc, char **argv) {
    vstring text, upper, digest;
    bigvstring coded;
    md_type md;

    if (argc != 2) {
        fprintf(stderr, "usage: %s text\n", argv[0]);
        return 2;
    }
    initstrings(&text, argv[1]);

    initstrings(&upper, "");
    uppercatvstring(&upper, &text);
    printf("%.*s\n", (int)upper.length, upper.body);

    md_init(&md, sha);
    md_vstring(&md, &text, FALSE);
    md_encode(&md, content_encoding_hexadecimal, FALSE, &digest);
    printf("%.*s\n", (int)digest.length, digest.body);

    biginitstrings(&coded, argv[1]);
    if (encdec_one(TRUE, content_encoding_base64, &coded, 0, FALSE) != RP_OK) return 1;
    printf("%.*s\n", (int)coded.length, coded.body);
    return 0;
}
