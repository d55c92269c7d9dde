// demo.cc - the library doing its work on a throwaway installation.
//
// Run by scripts/demo with the installation's root as its argument.  Each
// section shows one service of the library and prints what it did.

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "vorl/status.h"
#include "vorl/util/number.h"
#include "vorl/util/reply.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

void show(const char *what, const vstring &s) {
    std::printf("  %-34s \"%.*s\" (%d)\n", what, s.length, s.body, s.length);
}

void counted_strings() {
    std::printf("Counted strings\n");
    vstring s;
    initstrings(&s, "postmaster");
    catvstrings(&s, "@example.com");
    show("built by appending:", s);
    vstring big;
    initstrings(&big, "");
    for (int i = 0; i < 30; ++i) catvstrings(&big, "0123456789");
    show("300 characters appended, cut at:", big);
    vstring other;
    initstrings(&other, "PostMaster@EXAMPLE.com");
    std::printf("  %-34s %s\n", "same mailbox as the first?", vaddressequal(&s, &other) ? "yes" : "no");
    vstring pat;
    initstrings(&pat, "EXAMPLE");
    std::printf("  %-34s %d\n", "\"EXAMPLE\" found at position:", vstringfind(&s, &pat, 1));
}

void numbers() {
    std::printf("Numbers\n");
    vstring s;
    initstrings(&s, "");
    catinteger(&s, 255, 16, 0);
    show("255 in base 16:", s);
    initstrings(&s, "");
    catinteger(&s, -5, 10, 4);
    show("-5 padded to 4:", s);
    initstrings(&s, "");
    double x = 12345.6;
    catreal(&s, &x, 6, 3, 6);
    show("12345.6 in engineering form:", s);
}

void replies_and_status() {
    std::printf("Reply values and status codes\n");
    for (rp_replyval v : {9, 139, 170, 224, 57}) {
        vstring text;
        initstrings(&text, "");
        catvorlmessage(&text, v);
        int32_t code = rpvaluetoerror(v);
        std::printf("  reply %3d %-26.*s -> %d %s (%s)\n", v, text.length, text.body, code,
                    VORLerrorToText(code), (code & 1) ? "success" : "failure");
    }
}

void symbol_table() {
    std::printf("Symbol table\n");
    sy_tableentry table[16];
    sy_initialize(table, 16, 0);
    const char *names[] = {"tcp_local", "l", "conversion", "bitbucket"};
    for (const char *n : names) {
        vstring name;
        initstrings(&name, n);
        int32_t entry = 16;
        sy_find(&name, table, 16, sy_newsym, &entry, 16);
    }
    vstring probe;
    initstrings(&probe, "TCP_LOCAL");
    int32_t entry = 16;
    sy_error err = sy_find(&probe, table, 16, sy_oldsym, &entry, 16);
    std::printf("  %-34s %s, entry %d\n", "lookup of TCP_LOCAL:", err == sy_success ? "found" : "absent",
                entry);
}

}  // namespace

int main(int argc, char **argv) {
    std::printf("VORL demo on the installation %s\n\n", argc > 1 ? argv[1] : "(none)");
    counted_strings();
    numbers();
    replies_and_status();
    symbol_table();
    return 0;
}
