// demo_charset.cc - the character-set database: loaded from the table
// files of the installation, a set's names, a few mnemonics, a file's
// magic and an object identifier in both text forms.
//
// The demo's script copies the tables into the installation's table
// directory; the tailor file names the name-content and option files.

#include <cstdio>
#include <string>

#include "vorl/charset/database.h"
#include "vorl/charset/lookup.h"
#include "vorl/charset/oid.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

void set_names(const char *name) {
    vstring n;
    initstrings(&n, name);
    int index = ch_find_charset(&n);
    if (index < 1) {
        std::printf("  %s is not known\n", name);
        return;
    }
    shortvstring first;
    ch_index_to_name(index, &first);
    std::printf("  %-12s is set %d, first named \"%.*s\"; aliases:", name, index, first.length & 0xff,
                first.body);
    const ch_master_record *m = ch_master_table;
    int shown = 0;
    for (int e = 0; e < m->charset_name_size - 1 && shown < 6; ++e) {
        if (m->charset_ref[e] != index) continue;
        const sy_vstring &s = m->charset_name[e].un.name;
        std::printf(" %.*s", s.length, s.body);
        ++shown;
    }
    std::printf("\n");
    const ch_charset_def &def = m->charset_def[index - 1];
    std::printf("  %-12s", "mnemonics:");
    for (int ch : {0x41, 0xE4, 0xDF, 0xA9}) {
        vstring mn;
        initstrings(&mn, "");
        ch_char_to_mnemonic(ch, index, &mn);
        std::printf(" 0x%02X %-4.*s (U+%04X)", ch, mn.length, mn.body, def.unicode_values[ch]);
    }
    std::printf("\n");
}

void magic() {
    bigvstring sample;
    biginitstring(&sample, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj", 22);
    vstring type, subtype;
    option *params = nullptr;
    if (ch_find_magic(&sample, &type, &subtype, &params))
        std::printf("  %-34s %.*s/%.*s\n", "a sample beginning \"%PDF-1.4\" is", type.length, type.body,
                    subtype.length, subtype.body);
    else
        std::printf("  no magic rule matched the PDF sample\n");
    dispose_options(&params);
}

void object_identifier() {
    vstring text;
    initstrings(&text, "2.6.1.4.2");
    oid o;
    if (!x400_decode_oid(&text, &o)) {
        std::printf("  the OID did not decode\n");
        return;
    }
    vstring dotted, labelled;
    initstrings(&dotted, "");
    initstrings(&labelled, "");
    x400_encode_oid(&o, &dotted, FALSE);
    x400_encode_oid(&o, &labelled, TRUE);
    std::printf("  %-34s %.*s\n", "OID dotted:", dotted.length, dotted.body);
    std::printf("  %-34s %.*s\n", "OID labelled:", labelled.length, labelled.body);
}

}  // namespace

// Loads the database from its table files; false (after saying why) when
// it did not load.
bool demo_load_charsets() {
    ch_environment.force_config_read = TRUE;
    rp_replyval rc = ch_init();
    if (rc == 9) return true;
    rp_bufstruct reply;
    ch_rrply(&reply);
    std::printf("  loading the database failed: %d %.*s\n", rc, reply.rp_line.length, reply.rp_line.body);
    return false;
}

void demo_charsets() {
    std::printf("Character sets\n");
    if (!demo_load_charsets()) return;
    const ch_master_record *m = ch_master_table;
    int names = 0;
    for (int e = 0; e < m->charset_name_size - 1; ++e)
        if (m->charset_ref[e] > 0) ++names;
    std::printf("  loaded from the table files: %d sets, %d names, %d bytes of strings\n", m->charset_def_use,
                names, m->chars_use);
    set_names("latin1");
    set_names("koi8-r");
    magic();
    object_identifier();
    ch_end();
}
