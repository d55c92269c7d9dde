/*
 * vorl_demo_x400.c - an O/R address as an attribute-value list: the
 * /KEY=value/ text read, its keywords identified against a small key
 * table, the nodes sorted and listed, the personal name written, the text
 * written back, and a text in the PrintableString escapes and back.
 *
 *   vorl_demo_x400 'O/R address text' 'plain text'
 */
#include <stdio.h>
#include <string.h>

#include "vorl/x400/address.h"
#include "vorl/x400/lookaside.h"
#include "vorl/x400/strings.h"

static void set(vstring *s, const char *text) {
    s->length = (int32_t)strlen(text);
    if (s->length > VSTRING_CAPACITY) s->length = VSTRING_CAPACITY;
    memcpy(s->body, text, (size_t)s->length);
    s->body[s->length] = '\0';
}

/* The keys of the demo, in key-table order, with their sort groups. */
static ORkeyname keys[] = {
    {4, "ADMD", enc_ps, 2}, {1, "C", enc_ps, 1}, {3, "DD.", enc_as, 9}, {1, "G", enc_ps, 7},
    {1, "I", enc_ps, 8},    {1, "O", enc_ps, 4}, {4, "PRMD", enc_ps, 3}, {1, "S", enc_ps, 6},
};

int main(int argc, char **argv) {
    vstring text, pn, ffn, tn, out, escaped, back;
    ORattrvalue *list = NULL;
    if (argc < 3) return 2;
    x400_init_lookaside_caches();
    set(&text, argv[1]);
    if (!x400_mbx_to_avpl(&text, &list, FALSE, 0, 0)) {
        printf("  '%s' is not an O/R address\n", argv[1]);
        return 1;
    }
    if (x400_pn_encode(&list, &pn, &ffn, &tn, 0) >= 0) printf("  personal name: %s\n", pn.body);
    x400_avpl_key_decode(list, 1, 8, keys, 3);
    x400_sort_avpl(list, TRUE);
    printf("  sorted nodes (keyword, precedence, name, value):\n");
    x400_dump_avpl(stdout, list, 1, 8, keys);
    out.length = 0;
    if (x400_avpl_to_mbx(list, &out, FALSE, TRUE, 1, 8, keys)) printf("  written back: %s\n", out.body);
    x400_disp_avpl(&list);
    set(&text, argv[2]);
    printf("  escapes of '%s': result %d, '%s'", argv[2], x400_ascii_to_printablestring(&escaped, &text),
           escaped.body);
    if (x400_printablestring_to_ascii(&back, &escaped)) printf(", decoded '%s'", back.body);
    printf("\n");
    return 0;
}
