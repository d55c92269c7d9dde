// demo_map.cc - conversion maps: one line of Latin-1 into UTF-8, one line
// of T.61 into Latin-1, and one line of ISO-2022-JP into EUC-JP through
// Shift_JIS (there is no direct map between the two: Japanese maps run
// through Shift_JIS).  Each step shows its input and output bytes in
// hexadecimal and the text in UTF-8.
//
// Loads the database from the installation's table files (as the
// character-set part of the demo does) and unloads it at the end.

#include <cstdio>
#include <string>
#include <vector>

#include "vorl/charset/database.h"
#include "vorl/charset/lookup.h"
#include "vorl/charset/map.h"
#include "vorl/util/strings.h"

namespace {

int set_index(const char *name) {
    vstring n;
    initstrings(&n, name);
    return ch_find_charset(&n);
}

void show_hex(const char *label, const std::string &bytes) {
    std::printf("    %-9s", label);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 24 == 0) std::printf("\n             ");
        std::printf(" %02X", static_cast<unsigned char>(bytes[i]));
    }
    std::printf("\n");
}

// Converts text from one set to another with a fresh map; false when
// there is no map (the build's reason printed unless quiet).
bool convert(const char *from, const char *to, const std::string &in, std::string *out, bool quiet = false) {
    static ch_map map;  // 48 KB: kept off the stack
    ch_init_map(&map);
    const int src = set_index(from), dst = set_index(to);
    if (ch_build_map(src, dst, &map, 0) != 9) {
        if (!quiet) std::printf("    no map %s -> %s: %.*s\n", from, to, map.reason.length, map.reason.body);
        return false;
    }
    char buf[1024];
    int32_t n = 0;
    ch_apply_map(in.data(), static_cast<int32_t>(in.size()), buf, &n, static_cast<int32_t>(sizeof buf), &map);
    ch_dispose_map(&map);
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

// The UTF-8 text of bytes in a set, shown when the set has a map to
// UTF-8 and no character of the text is a control.
void show_text(const char *set, const std::string &bytes) {
    std::string utf8 = bytes;
    if (std::string(set) != "UTF-8" && !convert(set, "UTF-8", bytes, &utf8, true)) return;
    for (unsigned char c : utf8)
        if (c < 0x20 || c == 0x7F) {
            std::printf("    %-9s (not printable)\n", "text");
            return;
        }
    std::printf("    %-9s %s\n", "text", utf8.c_str());
}

void line(const char *title, const std::vector<const char *> &chain, const std::string &in) {
    std::printf("  %s:", title);
    for (size_t i = 0; i < chain.size(); ++i) std::printf("%s%s", i ? " -> " : " ", chain[i]);
    std::printf("\n");
    show_hex("in", in);
    std::string text = in;
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        std::string next;
        if (!convert(chain[i], chain[i + 1], text, &next)) return;
        text = next;
        show_hex(i + 2 < chain.size() ? chain[i + 1] : "out", text);
    }
    show_text(chain.back(), text);
}

}  // namespace

bool demo_load_charsets();

void demo_maps() {
    std::printf("Conversion maps\n");
    if (!demo_load_charsets()) return;
    line("Latin-1 to UTF-8", {"ISO-8859-1", "UTF-8"}, "Gr\xFC\xDF" "e aus Z\xFCrich, caf\xE9 cr\xE8me");
    // T.61 writes an accent before its letter: 0xC2 acute, 0xC1 grave,
    // 0xC8 diaeresis.
    line("T.61 to Latin-1", {"T.61-8BIT", "ISO-8859-1"}, "caf\xC2" "e cr\xC1" "eme, na\xC8" "ive");
    // "konnichiwa" in JIS X 0208 hiragana between ESC $ B and ESC ( B.
    line("ISO-2022-JP to EUC-JP", {"ISO-2022-JP", "Shift_JIS", "EUC-JP"},
         "\x1B$B\x24\x33\x24\x73\x24\x4B\x24\x41\x24\x4F\x1B(B mail");
    std::printf("    %-9s %s\n", "text", "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF mail"
                " (what the EUC-JP bytes spell; no map leads from EUC-JP to UTF-8)");
    ch_end();
}
