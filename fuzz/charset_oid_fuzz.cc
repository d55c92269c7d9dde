// charset_oid_fuzz.cc - object identifiers, the label table and the magic
// rules from outside.
//
// The input is decoded as an OID text, written in both forms and decoded
// again (the arcs must survive whenever the text fits).  When the first
// byte is 'M' or 'O', the rest also becomes magic.dat or oids.dat in a
// scratch table directory and is read into a small database of our own,
// which then labels the OID and matches the input as a magic sample.  Bad
// input must give a refusal, never a crash, an overrun or a loop.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "charset/ch_internal.h"
#include "fuzz_installation.h"
#include "vorl/build_config.h"
#include "vorl/charset/lookup.h"
#include "vorl/charset/oid.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

using vorl::fuzz::write_file;

// The scratch table directory, named in the tailor file of the build.
const std::string &table_dir() {
    static const std::string dir = vorl::fuzz::make_table_dir("/tmp/choidfuzzXXXXXX", "VORL_TABLE=%D\n");
    return dir;
}

// A database of a string pool, 16 magic tests and 64 OID nodes.
struct small_database {
    std::vector<unsigned char> chars = std::vector<unsigned char>(4096);
    std::vector<ch_magic_entry> magic = std::vector<ch_magic_entry>(16);
    std::vector<ch_oid_node> nodes = std::vector<ch_oid_node>(64);
    ch_name_content no_rule{};
    ch_master_record m{};
    small_database() {
        m.chars = chars.data();
        m.chars_size = static_cast<int32_t>(chars.size());
        m.magic_entry = magic.data();
        m.magic_entry_size = static_cast<int32_t>(magic.size());
        m.oid_table = nodes.data();
        m.oid_table_size = static_cast<int32_t>(nodes.size());
        m.oid_table_use = 1;
        m.name_content = &no_rule;
    }
};

void check_round_trip(const oid &o, boolean labels) {
    vstring text;
    x400_encode_oid(&o, &text, labels);
    oid again;
    const boolean ok = x400_decode_oid(&text, &again);
    // A label holding a parenthesis cannot be read back; skip those texts.
    int open = 0, close = 0;
    for (int32_t i = 0; i < text.length; ++i) open += text.body[i] == '(', close += text.body[i] == ')';
    const int32_t arcs = o.length < 0 ? -o.length : o.length;
    if (labels && (open != arcs || close != arcs)) return;
    if (text.length < VSTRING_CAPACITY && (!ok || !x400_compare_oid(&again, &o))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    small_database db;
    ch_master_table = nullptr;
    if (size > 0 && (data[0] == 'M' || data[0] == 'O')) {
        const std::string name = table_dir() + (data[0] == 'M' ? "magic.dat" : "oids.dat");
        write_file(name, data + 1, size - 1);
        ch_master_table = &db.m;
        if (data[0] == 'M') {
            if (vorl::charset::ch_read_magic(&db.m)) {
                bigvstring sample;
                biginitstring(&sample, reinterpret_cast<const char *>(data), static_cast<int32_t>(size > 8192 ? 8192 : size));
                vstring type, subtype;
                option *params = nullptr;
                ch_find_magic(&sample, &type, &subtype, &params);
                dispose_options(&params);
            }
        } else if (!vorl::charset::ch_read_oids(&db.m)) {
            db.m.oid_table_use = 1;
            db.nodes[0] = ch_oid_node{};
        }
        remove(name.c_str());
    }
    vstring text;
    initstring(&text, reinterpret_cast<const char *>(data), static_cast<int32_t>(size > 252 ? 252 : size));
    oid o;
    if (x400_decode_oid(&text, &o)) {
        check_round_trip(o, FALSE);
        check_round_trip(o, TRUE);
    }
    ch_master_table = nullptr;
    return 0;
}
