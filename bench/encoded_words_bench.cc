// encoded_words_bench.cc - encoding header text into encoded words and
// decoding them: ours beside GMime's g_mime_utils_header_encode_text and
// g_mime_utils_header_decode_text, on the same texts.
//
// Inputs, made here deterministically: 2,000 header texts of 3 to 16
// words (subjects and display names), each word plain ASCII or, one time
// in three, a word with Latin letters outside ASCII (UTF-8), and one time
// in twelve a word of Japanese (UTF-8).
//  - encode: the UTF-8 texts, word by word in UTF-8 (he_encode_bigvstring
//    with asciibase), beside GMime with the charset "utf-8";
//  - decode: our word-wise UTF-8 encoding of those texts, decoded by ours
//    with UTF-8 named (no conversion) beside GMime (which hands back
//    UTF-8).  GMime's own encoding is not the input: GMime joins the
//    payloads of adjacent B words before decoding them and stops at the
//    padding inside, so it loses text of its own output (a word of an odd
//    byte count followed by another word).  For the same reason the texts
//    whose encoding by us has such padding (a UTF-8 run that found no
//    break on a whole group within 75 characters) are left out of every
//    case; the bench prints how many;
//  - decode with conversion: the same texts encoded word by word in
//    ISO-8859-1 (the Latin words only), decoded by ours into UTF-8 through
//    a conversion map beside GMime, which converts to UTF-8 as always.
// Before timing, each side's results are checked: our encodings decode
// back to their texts through GMime, GMime's through our decoder, and
// both decoders give the same text on the decoding inputs.
// Counters: bytes of input per second, and encoded words per second.
//
// The character-set database (kinds, breaks, conversion maps) comes from
// the committed tables, copied into a throwaway installation.

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bench_inputs.h"
#include "vorl/charset/database.h"
#include "vorl/charset/map.h"
#include "vorl/header/encoded_words.h"
#include "vorl/util/strings.h"

namespace {

// ---- the database ----------------------------------------------------------------

class Site : public bench_files::CharsetSite<Site> {
  public:
    ~Site() { ch_end(); }

  private:
    friend class bench_files::CharsetSite<Site>;
    Site() {
        if (!make("vorl-ewbench", "none.img")) return;
        ch_environment.force_config_read = TRUE;
        if (ch_init() != 9) error_ = "ch_init failed on the tables";
        g_mime_init();
    }
};

// ---- inputs ----------------------------------------------------------------------

using bench_inputs::Gen;

struct Texts {
    std::vector<std::string> utf8;         // the texts
    std::vector<std::string> gmime_b;      // GMime's encoding of them
    std::vector<std::string> ours_b;       // ours, word by word in UTF-8
    std::vector<std::string> latin1_words; // word-wise ISO-8859-1 encodings (Latin texts only)
    std::vector<std::string> latin1_utf8;  // what those decode to in UTF-8
    size_t utf8_bytes = 0, ours_bytes = 0, latin1_bytes = 0;
    size_t ours_words = 0, latin1_word_count = 0;
    size_t left_out = 0;
};

size_t count_words(const std::string &s) {
    size_t n = 0;
    for (size_t at = 0; (at = s.find("=?", at)) != std::string::npos; at += 2) ++n;
    return n;
}

std::string utf8_to_latin1(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0xC3 && i + 1 < s.size()) {
            out += static_cast<char>(0xC0 | (static_cast<unsigned char>(s[++i]) & 0x3F));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string gmime_encode(const std::string &s) {
    char *e = g_mime_utils_header_encode_text(nullptr, s.c_str(), "utf-8");
    std::string r = e ? e : "";
    g_free(e);
    return r;
}

std::string gmime_decode(const std::string &s) {
    char *d = g_mime_utils_header_decode_text(nullptr, s.c_str());
    std::string r = d ? d : "";
    g_free(d);
    return r;
}

struct Long {
    bigvstring head;
    bigvstringl *chain = nullptr;
    Long() { head.length = 0; }
    ~Long() { dispose_bigvstringl_list(&chain); }
    std::string text() const {
        std::string s(head.body, static_cast<size_t>(head.length));
        for (const bigvstringl *n = chain; n; n = n->link) s.append(n->val.body, static_cast<size_t>(n->val.length));
        return s;
    }
};

void set_long(bigvstring *b, const std::string &s) {  // the inputs fit in the string
    memcpy(b->body, s.data(), s.size());
    b->length = static_cast<int32_t>(s.size());
}

std::string ours_encode(const std::string &s, const char *charset) {
    bigvstring src;
    set_long(&src, s);
    Long dst;
    vstring cs;
    initstrings(&cs, charset);
    he_encode_bigvstring(&src, nullptr, &dst.head, &dst.chain, &cs, TRUE, FALSE);
    return dst.text();
}

std::string ours_decode(const std::string &s, int flags, ch_map **map) {
    bigvstring src;
    set_long(&src, s);
    Long dst;
    vstring n1, n2;
    initstrings(&n1, "utf-8");
    initstrings(&n2, "us-ascii");
    boolean copied = TRUE;
    he_decode_bigvstring(&src, nullptr, &dst.head, &dst.chain, &n1, &n2, &copied, flags, map);
    return dst.text();
}

const Texts &texts() {
    static const Texts t = [] {
        static const char *const plain[] = {"Re:", "meeting", "agenda", "for", "the", "quarterly", "review",
                                            "and", "budget", "update", "John", "Smith", "report", "draft"};
        static const char *const latin[] = {"caf\xc3\xa9", "M\xc3\xbcller", "Gr\xc3\xbc\xc3\x9f" "e", "na\xc3\xafve",
                                            "Fran\xc3\xa7ois", "\xc3\xa9t\xc3\xa9", "S\xc3\xb8ren", "Jos\xc3\xa9"};
        static const char *const japanese[] = {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                               "\xe4\xbc\x9a\xe8\xad\xb0\xe3\x81\xae\xe4\xba\x88\xe5\xae\x9a"};
        Texts r;
        Gen g(18);
        for (int i = 0; i < 2000; ++i) {
            const uint32_t words = 3 + g.below(14);
            std::string s;
            bool japanese_text = false;
            for (uint32_t w = 0; w < words; ++w) {
                if (!s.empty()) s += ' ';
                const uint32_t pick = g.below(12);
                if (pick == 0) {
                    s += japanese[g.below(2)];
                    japanese_text = true;
                } else if (pick <= 4) {
                    s += latin[g.below(8)];
                } else {
                    s += plain[g.below(14)];
                }
            }
            std::string ours = ours_encode(s, "utf-8");
            if (ours.find("=?= =?") != std::string::npos) {
                ++r.left_out;
                continue;
            }
            r.utf8.push_back(s);
            r.utf8_bytes += s.size();
            r.gmime_b.push_back(gmime_encode(s));
            r.ours_b.push_back(std::move(ours));
            r.ours_bytes += r.ours_b.back().size();
            r.ours_words += count_words(r.ours_b.back());
            if (!japanese_text) {
                r.latin1_words.push_back(ours_encode(utf8_to_latin1(s), "iso-8859-1"));
                r.latin1_utf8.push_back(s);
                r.latin1_bytes += r.latin1_words.back().size();
                r.latin1_word_count += count_words(r.latin1_words.back());
            }
        }
        fprintf(stderr, "encoded_words_bench: %zu texts, %zu left out (inner padding)\n", r.utf8.size(), r.left_out);
        return r;
    }();
    return t;
}

// Every output checked before any timing; the first difference stops.
bool checked(benchmark::State &state) {
    static std::string error = [] {
        if (!Site::get().ok()) return Site::get().error();
        const Texts &t = texts();
        ch_map *map = nullptr;
        std::string e;
        for (size_t i = 0; i < t.utf8.size() && e.empty(); ++i) {
            if (gmime_decode(t.ours_b[i]) != t.utf8[i]) e = "our encoding of: " + t.utf8[i];
            else if (ours_decode(t.gmime_b[i], 0, nullptr) != t.utf8[i]) e = "GMime's encoding of: " + t.utf8[i];
            else if (ours_decode(t.ours_b[i], 0, nullptr) != t.utf8[i]) e = "our decoding of: " + t.ours_b[i];
        }
        for (size_t i = 0; i < t.latin1_words.size() && e.empty(); ++i) {
            if (ours_decode(t.latin1_words[i], HE_DECODE_CONVERT, &map) != t.latin1_utf8[i])
                e = "our conversion of: " + t.latin1_words[i];
            else if (gmime_decode(t.latin1_words[i]) != t.latin1_utf8[i])
                e = "GMime's conversion of: " + t.latin1_words[i];
        }
        if (map) {
            ch_dispose_map(map);
            free(map);
        }
        return e;
    }();
    if (!error.empty()) state.SkipWithError(error.c_str());
    return error.empty();
}

void set_counters(benchmark::State &state, size_t bytes, size_t words) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.counters["words"] = benchmark::Counter(static_cast<double>(words) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

// ---- encoding ----

void BM_encode_vorl(benchmark::State &state) {
    if (!checked(state)) return;
    const Texts &t = texts();
    bigvstring src, dst;
    bigvstringl *dstl = nullptr;
    vstring cs;
    initstrings(&cs, "utf-8");
    for (auto _ : state) {
        for (const std::string &s : t.utf8) {
            set_long(&src, s);
            he_encode_bigvstring(&src, nullptr, &dst, &dstl, &cs, TRUE, FALSE);
            benchmark::DoNotOptimize(dst.length);
        }
    }
    dispose_bigvstringl_list(&dstl);
    set_counters(state, t.utf8_bytes, t.ours_words);
}

void BM_encode_gmime(benchmark::State &state) {
    if (!checked(state)) return;
    const Texts &t = texts();
    for (auto _ : state) {
        for (const std::string &s : t.utf8) {
            char *e = g_mime_utils_header_encode_text(nullptr, s.c_str(), "utf-8");
            benchmark::DoNotOptimize(e);
            g_free(e);
        }
    }
    set_counters(state, t.utf8_bytes, t.ours_words);
}

// ---- decoding ----

void decode_vorl(benchmark::State &state, const std::vector<std::string> &in, size_t bytes, size_t words,
                 int flags) {
    if (!checked(state)) return;
    bigvstring src, dst;
    bigvstringl *dstl = nullptr;
    vstring n1, n2;
    initstrings(&n1, "utf-8");
    initstrings(&n2, "us-ascii");
    ch_map *map = nullptr;
    for (auto _ : state) {
        for (const std::string &s : in) {
            set_long(&src, s);
            boolean copied = FALSE;
            he_decode_bigvstring(&src, nullptr, &dst, &dstl, &n1, &n2, &copied, flags, &map);
            benchmark::DoNotOptimize(dst.length);
        }
    }
    dispose_bigvstringl_list(&dstl);
    if (map) {
        ch_dispose_map(map);
        free(map);
    }
    set_counters(state, bytes, words);
}

void decode_gmime(benchmark::State &state, const std::vector<std::string> &in, size_t bytes, size_t words) {
    if (!checked(state)) return;
    for (auto _ : state) {
        for (const std::string &s : in) {
            char *d = g_mime_utils_header_decode_text(nullptr, s.c_str());
            benchmark::DoNotOptimize(d);
            g_free(d);
        }
    }
    set_counters(state, bytes, words);
}

void BM_decode_vorl(benchmark::State &state) {
    const Texts &t = texts();
    decode_vorl(state, t.ours_b, t.ours_bytes, t.ours_words, 0);
}
void BM_decode_gmime(benchmark::State &state) {
    const Texts &t = texts();
    decode_gmime(state, t.ours_b, t.ours_bytes, t.ours_words);
}
void BM_convert_vorl(benchmark::State &state) {
    const Texts &t = texts();
    decode_vorl(state, t.latin1_words, t.latin1_bytes, t.latin1_word_count, HE_DECODE_CONVERT);
}
void BM_convert_gmime(benchmark::State &state) {
    const Texts &t = texts();
    decode_gmime(state, t.latin1_words, t.latin1_bytes, t.latin1_word_count);
}

}  // namespace

BENCHMARK(BM_encode_vorl)->Name("encoded_words_encode/vorl")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_encode_gmime)->Name("encoded_words_encode/gmime")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_vorl)->Name("encoded_words_decode/vorl")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_gmime)->Name("encoded_words_decode/gmime")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_convert_vorl)->Name("encoded_words_decode_latin1_to_utf8/vorl")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_convert_gmime)->Name("encoded_words_decode_latin1_to_utf8/gmime")->Unit(benchmark::kMicrosecond);
