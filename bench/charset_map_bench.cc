// charset_map_bench.cc - conversion maps between character sets, beside
// glibc's iconv(3) converting the same text between the same sets.
//
// Cases (CASE/vorl/SIZE beside CASE/iconv/SIZE; SIZE 8k, 1m_lines, 1m):
//  - map_latin1_utf8      ISO-8859-1 to UTF-8 (our Unicode table)
//  - map_utf8_latin2      UTF-8 to ISO-8859-2 (our buckets of code points)
//  - map_latin1_latin2    ISO-8859-1 to ISO-8859-2 (our state table)
//  - map_t61_latin1       T.61-8BIT to ISO-8859-1 (state table with the
//                         lookahead tables of the non-spacing accents)
//  - map_jis_eucjp        ISO-2022-JP to EUC-JP: ours through two maps,
//                         ISO-2022-JP to Shift_JIS to EUC-JP (there is no
//                         direct converter: kind 1 is Shift_JIS)
//  - map_eucjp_sjis       EUC-JP to Shift_JIS
//  - map_euckr_2022kr     EUC-KR to ISO-2022-KR
//  - map_iso2022_utf8     ISO-2022 to UTF-8; the text is ASCII with Latin-1
//                         designated to G2 (ESC . A) and single shifts
//                         (ESC N), which iconv reads as ISO-2022-JP-2
// 8k converts one line of at most 8,192 input bytes per iteration, the
// same line every time; 1m_lines converts 128 different such lines, one
// call a line, as callers do; 1m converts the same lines joined by line
// feeds (1 MiB) in ONE call with a room large enough for the whole
// output.  The same on both sides; the three show whether the cost per
// byte stays the same (8k lets the branch predictor learn one line; the
// others do not).  Our room is three times the input (callers'
// 8,192-byte room would cut UTF-8 output).
// Each conversion starts from the initial state: iconv is reset, the ISO
// 2022 map is restarted by a negative room.  iconv's closing flush (the
// shift back of a stateful encoding) is part of its conversion.  Bytes
// processed are input bytes.
//
// Before a case is timed its text is converted once by both sides and the
// outputs compared: byte for byte, or, for ISO-2022-KR (we keep spaces
// inside a Hangul run, iconv shifts out before them, and iconv's reader
// refuses our form), after both are read back into EUC-KR by a reader of
// the format in this file.  A difference skips the case with the first
// differing offset, so a wrong conversion is never timed.
//
//  - build_latin1_latin2, build_utf8_latin2: ch_build_map and
//    ch_dispose_map per iteration beside iconv_open and iconv_close.
//
// Text: words of mostly lower-case letters and spaces with the accented
// letters of each set; Japanese from JIS X 0208 rows (hiragana, katakana,
// level-1 kanji, with ASCII words now and then), Korean from the Hangul
// rows of KS X 1001, both made as EUC and turned into the other encodings
// by iconv.  A fixed seed makes every run convert the same text.
//
// Setup, once per run: a throwaway installation under /tmp with the
// committed tables, loaded with ch_init.  When the committed tables have
// no designation of ISO-8859-1 to G2 (escape tail 2E41), the bench's copy
// adds "&g2esc 2E41" to that set, so that ESC . A designates Latin-1 as
// iconv reads it, and says so on standard error.

#include <benchmark/benchmark.h>
#include <errno.h>
#include <iconv.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_files.h"
#include "vorl/charset/database.h"
#include "vorl/charset/lookup.h"
#include "vorl/charset/map.h"
#include "vorl/util/strings.h"

namespace {

constexpr size_t kLine = 8192;
constexpr int kLinesPerMiB = 128;

const iconv_t kBadCd = reinterpret_cast<iconv_t>(-1);

using bench_files::slurp;
using bench_files::spill;

// ---- the database ----

class Site : public bench_files::CharsetSite<Site> {
  public:
    int index(const char *name) const {
        vstring n;
        initstrings(&n, name);
        return ch_find_charset(&n);
    }
    ~Site() { ch_end(); }

  private:
    friend class bench_files::CharsetSite<Site>;
    Site() {
        if (!make("vorl-chmapbench", "none.img")) return;
        add_g2_latin1(root() + "/table/charsets.txt");
        ch_environment.force_config_read = TRUE;
        if (ch_init() != 9) {
            error_ = "ch_init failed on the tables";
            return;
        }
        const int latin1 = index("ISO-8859-1");
        if (ch_master_table->esc_table[0x2E41 - CH_ESC_TABLE_FIRST] != latin1)
            error_ = "ESC . A does not designate ISO-8859-1";
    }

    void add_g2_latin1(const std::string &path) {
        std::string text = slurp(path);
        const std::string g1 = "&g1esc 2D41\n";
        const size_t at = text.find(g1);
        if (text.find("esc 2E41") != std::string::npos || at == std::string::npos) {
            return;
        }
        text.insert(at + g1.size(), "&g2esc 2E41\n");
        spill(path, text);
        std::fprintf(stderr, "charset_map_bench: the committed tables do not designate ISO-8859-1 to G2; "
                             "the bench's copy adds \"&g2esc 2E41\"\n");
    }
};

// ---- iconv helpers ----

// Converts all of in from one set to another with a fresh descriptor;
// false when iconv refuses a byte.
bool iconv_all(const char *to, const char *from, const std::string &in, std::string *out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == kBadCd) return false;
    out->assign(in.size() * 4 + 64, '\0');
    char *ip = const_cast<char *>(in.data()), *op = out->data();
    size_t il = in.size(), ol = out->size();
    bool good = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0;
    good = good && iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
    out->resize(out->size() - ol);
    iconv_close(cd);
    return good;
}

// One conversion on an open descriptor from its initial state, closing
// flush included; the output length.
size_t iconv_unit(iconv_t cd, const std::string &in, std::string &buf) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(in.data()), *op = buf.data();
    size_t il = in.size(), ol = buf.size();
    iconv(cd, &ip, &il, &op, &ol);
    iconv(cd, nullptr, nullptr, &op, &ol);
    return buf.size() - ol;
}

// ---- text ----

class Rng {
  public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint32_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return static_cast<uint32_t>(s_ >> 11);
    }
    uint32_t below(uint32_t n) { return next() % n; }

  private:
    uint64_t s_;
};

// Splits a space-separated list of UTF-8 letters.
std::vector<std::string> letters(const char *list) {
    std::vector<std::string> v;
    std::istringstream in(list);
    for (std::string s; in >> s;) v.push_back(s);
    return v;
}

// A word of a Latin-script text: 1 to 10 letters, about one in fourteen
// accented, a capital now and then, a comma or full stop after some.
std::string latin_word(Rng &r, const std::vector<std::string> &accented) {
    static const char kCommon[] = "eeeeeeeeeeeetttttttttaaaaaaaaooooooiiiiiinnnnnnsssssshhhhhrrrrrrdddd"
                                  "llllcccuuummwwffggyyppbbvkjxqz";
    std::string w;
    const uint32_t n = 1 + r.below(10);
    for (uint32_t i = 0; i < n; ++i) {
        if (!accented.empty() && r.below(14) == 0) {
            w += accented[r.below(static_cast<uint32_t>(accented.size()))];
        } else {
            char c = kCommon[r.below(sizeof kCommon - 1)];
            if (i == 0 && r.below(10) == 0) c = static_cast<char>(c - 'a' + 'A');
            w += c;
        }
    }
    const uint32_t p = r.below(20);
    if (p == 0) w += '.';
    if (p == 1) w += ',';
    return w + ' ';
}

// Cells of JIS X 0208 that EUC-JP decodes: hiragana, katakana, kanji.
struct JisCells {
    std::vector<uint16_t> hiragana, katakana, kanji;
    static const JisCells &get() {
        static JisCells c;
        return c;
    }

  private:
    JisCells() {
        add(hiragana, 4, 4);
        add(katakana, 5, 5);
        add(kanji, 16, 47);
    }
    static void add(std::vector<uint16_t> &v, int first_row, int last_row) {
        for (int row = first_row; row <= last_row; ++row)
            for (int cell = 1; cell <= 94; ++cell) {
                const std::string euc{static_cast<char>(0xA0 + row), static_cast<char>(0xA0 + cell)};
                std::string u;
                if (iconv_all("UTF-8", "EUC-JP", euc, &u) && !u.empty()) v.push_back(static_cast<uint16_t>((row << 8) | cell));
            }
    }
};

void put_euc(std::string &s, uint16_t rowcell) {
    s += static_cast<char>(0xA0 + (rowcell >> 8));
    s += static_cast<char>(0xA0 + (rowcell & 0xFF));
}

// A phrase of Japanese in EUC-JP: 2 to 8 characters (six in ten
// hiragana, three kanji, one katakana), then a comma or full stop (row 1)
// now and then; about one phrase in twelve is an ASCII word instead.
std::string japanese_word(Rng &r) {
    const JisCells &c = JisCells::get();
    if (r.below(12) == 0) return latin_word(r, {});
    std::string w;
    const uint32_t n = 2 + r.below(7);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t k = r.below(10);
        const std::vector<uint16_t> &from = k < 6 ? c.hiragana : k < 9 ? c.kanji : c.katakana;
        put_euc(w, from[r.below(static_cast<uint32_t>(from.size()))]);
    }
    const uint32_t p = r.below(6);
    if (p == 0) put_euc(w, 0x0102);  // ideographic comma
    if (p == 1) put_euc(w, 0x0103);  // ideographic full stop
    return w;
}

// A word of Korean in EUC-KR: 1 to 4 syllables of the Hangul rows 0xB0
// to 0xC8, then a space; a full stop now and then, about one word in
// twelve ASCII.
std::string korean_word(Rng &r) {
    if (r.below(12) == 0) return latin_word(r, {});
    std::string w;
    const uint32_t n = 1 + r.below(4);
    for (uint32_t i = 0; i < n; ++i) {
        w += static_cast<char>(0xB0 + r.below(0xC8 - 0xB0 + 1));
        w += static_cast<char>(0xA1 + r.below(0xFE - 0xA1 + 1));
    }
    if (r.below(10) == 0) w += '.';
    return w + ' ';
}

// Latin-1 in ISO 2022 as iconv's ISO-2022-JP-2 writes it: the line
// designates ISO-8859-1 to G2, each character from 0xA0 up is ESC N and
// the character less 0x80.
std::string iso2022_from_utf8(const std::string &utf8) {
    std::string latin1, out = "\x1b.A";
    if (!iconv_all("ISO-8859-1", "UTF-8", utf8, &latin1)) return {};
    for (char ch : latin1) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0xA0) {
            out += "\x1bN";
            out += static_cast<char>(c - 0x80);
        } else {
            out += ch;
        }
    }
    return out;
}

// How a case's text is made: words in the generation set, and the words
// of a line turned into the source bytes.
struct TextRecipe {
    std::function<std::string(Rng &)> word;
    std::function<bool(const std::string &, std::string *)> encode;
};

// One line: the most words whose source form fits in kLine bytes.
std::string make_line(const TextRecipe &t, Rng &r, std::string *why) {
    std::vector<std::string> words;
    size_t gen = 0;
    while (gen < 2 * kLine) {
        words.push_back(t.word(r));
        gen += words.back().size();
    }
    auto encoded = [&](size_t n, std::string *out) {
        std::string g;
        for (size_t i = 0; i < n; ++i) g += words[i];
        return t.encode(g, out);
    };
    size_t lo = 0, hi = words.size();  // encode(lo) fits, encode(hi) may not
    std::string out;
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (!encoded(mid, &out)) {
            *why = "iconv refused the generated text";
            return {};
        }
        (out.size() <= kLine ? lo : hi) = mid;
    }
    encoded(lo, &out);
    return out;
}

TextRecipe iconv_recipe(std::function<std::string(Rng &)> word, const char *gen, const char *src) {
    std::string g = gen, s = src;
    return {std::move(word), [g, s](const std::string &in, std::string *out) {
                return iconv_all(s.c_str(), g.c_str(), in, out);
            }};
}

TextRecipe latin_recipe(const char *accented, const char *src) {
    const std::vector<std::string> acc = letters(accented);
    return iconv_recipe([acc](Rng &r) { return latin_word(r, acc); }, "UTF-8", src);
}

// ---- the cases ----

enum class Compare { bytes, iso2022kr };

// What an iteration converts: one 8 KB line; the 128 lines of 1 MiB, one
// call each; or the 1 MiB of lines in one call.
enum class Size { line, lines, mib };

struct MapCase {
    const char *name;
    std::vector<const char *> chain;  // our sets, source first; several maps run one after the other
    const char *iconv_from, *iconv_to;
    Compare compare;
    std::function<TextRecipe()> recipe;
};

const char kLatin1Letters[] = "é è ê ë à á â ä ç ñ ó ò ô ö ü ú û ß ï î í å ø æ ã õ É À Ç Ö Ü Å";
const char kLatin2Letters[] = "ą ć ę ł ń ó ś ź ż č ď ě ň ř š ť ů ž á é í ý ú ö ü ő ű ä ô Ł Ś Ż Č Š Ž";
const char kLatin12Letters[] = "á é í ó ú ý ä ë ö ü ß ç â î ô Á É Í Ó Ú Ä Ö Ü Ç";

const std::vector<MapCase> &cases() {
    static const std::vector<MapCase> c = {
        {"map_latin1_utf8", {"ISO-8859-1", "UTF-8"}, "ISO-8859-1", "UTF-8", Compare::bytes,
         [] { return latin_recipe(kLatin1Letters, "ISO-8859-1"); }},
        {"map_utf8_latin2", {"UTF-8", "ISO-8859-2"}, "UTF-8", "ISO-8859-2", Compare::bytes,
         [] { return latin_recipe(kLatin2Letters, "UTF-8"); }},
        {"map_latin1_latin2", {"ISO-8859-1", "ISO-8859-2"}, "ISO-8859-1", "ISO-8859-2", Compare::bytes,
         [] { return latin_recipe(kLatin12Letters, "ISO-8859-1"); }},
        {"map_t61_latin1", {"T.61-8BIT", "ISO-8859-1"}, "T.61-8BIT", "ISO-8859-1", Compare::bytes,
         [] { return latin_recipe(kLatin1Letters, "T.61-8BIT"); }},
        {"map_jis_eucjp", {"ISO-2022-JP", "Shift_JIS", "EUC-JP"}, "ISO-2022-JP", "EUC-JP", Compare::bytes,
         [] { return iconv_recipe(japanese_word, "EUC-JP", "ISO-2022-JP"); }},
        {"map_eucjp_sjis", {"EUC-JP", "Shift_JIS"}, "EUC-JP", "SHIFT_JIS", Compare::bytes,
         [] { return iconv_recipe(japanese_word, "EUC-JP", "EUC-JP"); }},
        {"map_euckr_2022kr", {"EUC-KR", "ISO-2022-KR"}, "EUC-KR", "ISO-2022-KR", Compare::iso2022kr,
         [] { return iconv_recipe(korean_word, "EUC-KR", "EUC-KR"); }},
        {"map_iso2022_utf8", {"ISO-2022", "UTF-8"}, "ISO-2022-JP-2", "UTF-8", Compare::bytes,
         [] {
             const std::vector<std::string> acc = letters(kLatin1Letters);
             return TextRecipe{[acc](Rng &r) { return latin_word(r, acc); },
                               [](const std::string &in, std::string *out) {
                                   *out = iso2022_from_utf8(in);
                                   return !out->empty() || in.empty();
                               }};
         }},
    };
    return c;
}

// Our maps for a case, built once, applied as a chain.
class Chain {
  public:
    bool build(const MapCase &c, std::string *why) {
        for (size_t i = 0; i + 1 < c.chain.size(); ++i) {
            const int src = Site::get().index(c.chain[i]), dst = Site::get().index(c.chain[i + 1]);
            if (src < 1 || dst < 1) {
                *why = std::string("unknown set ") + (src < 1 ? c.chain[i] : c.chain[i + 1]);
                return false;
            }
            auto m = std::make_unique<ch_map>();
            ch_init_map(m.get());
            if (ch_build_map(src, dst, m.get(), 0) != 9) {
                *why = std::string("ch_build_map ") + c.chain[i] + " -> " + c.chain[i + 1] + ": " +
                       std::string(m->reason.body, static_cast<size_t>(m->reason.length));
                return false;
            }
            maps_.push_back(std::move(m));
        }
        return true;
    }
    ~Chain() {
        for (auto &m : maps_) ch_dispose_map(m.get());
    }
    // Converts in into out (room out.size()); the output length.  The
    // room is passed negative, which restarts an ISO 2022 map.
    int32_t apply(const std::string &in, std::string &out, std::string &mid) {
        const char *src = in.data();
        int32_t len = static_cast<int32_t>(in.size());
        for (size_t i = 0; i < maps_.size(); ++i) {
            std::string &to = (maps_.size() - i) % 2 == 1 ? out : mid;
            int32_t got = 0;
            ch_apply_map(src, len, to.data(), &got, -static_cast<int32_t>(to.size()), maps_[i].get());
            src = to.data();
            len = got;
        }
        return len;
    }

  private:
    std::vector<std::unique_ptr<ch_map>> maps_;
};

std::string hex(const std::string &s, size_t from, size_t n) {
    std::string h;
    char b[4];
    for (size_t i = from; i < s.size() && i < from + n; ++i) {
        std::snprintf(b, sizeof b, "%02X ", static_cast<unsigned char>(s[i]));
        h += b;
    }
    return h;
}

// Empty when equal, else where they part.
std::string difference(const std::string &ours, const std::string &theirs, const char *what) {
    if (ours == theirs) return {};
    size_t at = 0;
    while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
    const size_t from = at < 8 ? 0 : at - 8;
    return std::string(what) + " differ at byte " + std::to_string(at) + " (ours " + std::to_string(ours.size()) +
           " bytes, iconv " + std::to_string(theirs.size()) + "): ours ... " + hex(ours, from, 24) + "; iconv ... " +
           hex(theirs, from, 24);
}

// A case ready to time: its text (one 8 KB line, and 1 MiB of lines),
// our maps, iconv's descriptor and the buffers.
struct Prepared {
    std::string error;
    std::vector<std::string> lines;  // the first is the 8 KB case
    std::string mib;                 // the lines joined by line feeds
    Chain chain;
    iconv_t cd = kBadCd;
    std::string out, mid;
    ~Prepared() {
        if (cd != kBadCd) iconv_close(cd);
    }
    // What one iteration converts, one conversion a piece.
    std::vector<const std::string *> input(Size size) const {
        if (size == Size::line) return {&lines[0]};
        if (size == Size::mib) return {&mib};
        std::vector<const std::string *> v;
        for (const std::string &l : lines) v.push_back(&l);
        return v;
    }
};

// ISO-2022-KR read back into EUC-KR by the format alone: the designation
// ESC $ ) C dropped, SO and SI switching, bytes above 32 inside SO given
// their high bit.  iconv's reader refuses a space inside SO, which our
// writer leaves there, so both outputs are read with this.
std::string iso2022kr_to_euckr(const std::string &s) {
    std::string out;
    bool shifted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 27 && s.compare(i, 4, "\x1b$)C") == 0) i += 3;
        else if (c == 14) shifted = true;
        else if (c == 15) shifted = false;
        else out += static_cast<char>(shifted && c > 32 ? c | 0x80 : c);
    }
    return out;
}

std::string check(const MapCase &c, Prepared &p, const std::string &in) {
    const int32_t n = p.chain.apply(in, p.out, p.mid);
    const std::string ours = p.out.substr(0, static_cast<size_t>(n));
    const std::string theirs = p.out.substr(0, iconv_unit(p.cd, in, p.out));
    if (c.compare == Compare::bytes) return difference(ours, theirs, "the outputs");
    const std::string back = iso2022kr_to_euckr(theirs);
    if (back != in) return difference(back, in, "iconv's output read back and the input");
    return difference(iso2022kr_to_euckr(ours), back, "the outputs read back as EUC-KR");
}

Prepared &prepare(const MapCase &c) {
    static std::map<std::string, std::unique_ptr<Prepared>> done;
    auto &slot = done[c.name];
    if (slot) return *slot;
    slot = std::make_unique<Prepared>();
    Prepared &p = *slot;
    if (!Site::get().ok()) {
        p.error = Site::get().error();
        return p;
    }
    const TextRecipe recipe = c.recipe();
    Rng r(0x9E3779B97F4A7C15ull);
    for (int i = 0; i < kLinesPerMiB && p.error.empty(); ++i) {
        p.lines.push_back(make_line(recipe, r, &p.error));
        p.mib += p.lines.back();
        p.mib += '\n';
    }
    if (!p.error.empty()) return p;
    if (!p.chain.build(c, &p.error)) return p;
    p.cd = iconv_open(c.iconv_to, c.iconv_from);
    if (p.cd == kBadCd) {
        p.error = std::string("iconv_open ") + c.iconv_from + " -> " + c.iconv_to + " failed";
        return p;
    }
    p.out.assign(p.mib.size() * 3 + 64, '\0');
    p.mid.assign(p.mib.size() * 3 + 64, '\0');
    std::vector<const std::string *> all = p.input(Size::lines);
    all.push_back(&p.mib);
    for (size_t i = 0; i < all.size() && p.error.empty(); ++i) {
        const std::string why = check(c, p, *all[i]);
        if (!why.empty())
            p.error = std::string(c.name) + (i + 1 < all.size() ? " (8 KB line " + std::to_string(i) + "): " : " (1 MiB): ") + why;
    }
    return p;
}

int64_t bytes_of(const std::vector<const std::string *> &pieces) {
    int64_t n = 0;
    for (const std::string *s : pieces) n += static_cast<int64_t>(s->size());
    return n;
}

void run_vorl(benchmark::State &state, const MapCase &c, Size size) {
    Prepared &p = prepare(c);
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
        return;
    }
    const std::vector<const std::string *> pieces = p.input(size);
    for (auto _ : state) {
        for (const std::string *in : pieces) {
            const int32_t n = p.chain.apply(*in, p.out, p.mid);
            benchmark::DoNotOptimize(n);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes_of(pieces));
}

void run_iconv(benchmark::State &state, const MapCase &c, Size size) {
    Prepared &p = prepare(c);
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
        return;
    }
    const std::vector<const std::string *> pieces = p.input(size);
    for (auto _ : state) {
        for (const std::string *in : pieces) {
            const size_t n = iconv_unit(p.cd, *in, p.out);
            benchmark::DoNotOptimize(n);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes_of(pieces));
}

// ---- building ----

struct BuildCase {
    const char *name;
    const char *from, *to;              // our names
    const char *iconv_from, *iconv_to;
};

const BuildCase kBuilds[] = {
    {"build_latin1_latin2", "ISO-8859-1", "ISO-8859-2", "ISO-8859-1", "ISO-8859-2"},
    {"build_utf8_latin2", "UTF-8", "ISO-8859-2", "UTF-8", "ISO-8859-2"},
};

void build_vorl(benchmark::State &state, const BuildCase &b) {
    if (!Site::get().ok()) {
        state.SkipWithError(Site::get().error().c_str());
        return;
    }
    const int src = Site::get().index(b.from), dst = Site::get().index(b.to);
    auto m = std::make_unique<ch_map>();
    ch_init_map(m.get());
    for (auto _ : state) {
        if (ch_build_map(src, dst, m.get(), 0) != 9) {
            state.SkipWithError(std::string(m->reason.body, static_cast<size_t>(m->reason.length)).c_str());
            break;
        }
        benchmark::DoNotOptimize(m->converter);
        ch_dispose_map(m.get());
    }
}

void build_iconv(benchmark::State &state, const BuildCase &b) {
    for (auto _ : state) {
        iconv_t cd = iconv_open(b.iconv_to, b.iconv_from);
        if (cd == kBadCd) {
            state.SkipWithError("iconv_open failed");
            break;
        }
        benchmark::DoNotOptimize(cd);
        iconv_close(cd);
    }
}

// ---- registration ----

struct Registrar {
    Registrar() {
        for (const MapCase &c : cases())
            for (const auto &[size, tag] : {std::pair{Size::line, "/8k"}, std::pair{Size::lines, "/1m_lines"},
                                            std::pair{Size::mib, "/1m"}}) {
                const Size z = size;
                benchmark::RegisterBenchmark((std::string(c.name) + "/vorl" + tag).c_str(),
                                             [&c, z](benchmark::State &s) { run_vorl(s, c, z); })
                    ->Unit(benchmark::kMicrosecond);
                benchmark::RegisterBenchmark((std::string(c.name) + "/iconv" + tag).c_str(),
                                             [&c, z](benchmark::State &s) { run_iconv(s, c, z); })
                    ->Unit(benchmark::kMicrosecond);
            }
        for (const BuildCase &b : kBuilds) {
            benchmark::RegisterBenchmark((std::string(b.name) + "/vorl").c_str(),
                                         [&b](benchmark::State &s) { build_vorl(s, b); });
            benchmark::RegisterBenchmark((std::string(b.name) + "/iconv").c_str(),
                                         [&b](benchmark::State &s) { build_iconv(s, b); });
        }
    }
} registrar;

}  // namespace
