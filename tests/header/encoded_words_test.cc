// encoded_words_test.cc - encoding header text into encoded words and
// decoding them, against python3's email package, GMime and iconv.
//
// The character-set database is loaded from the committed tables in a
// throwaway installation, so kinds, breaks and conversion maps are the
// real ones.
//
// Oracles:
//  - python3: email.header.decode_header, its pieces joined (a piece's
//    charset without the "*language" that the package does not strip);
//  - GMime: g_mime_utils_header_decode_text (UTF-8 out);
//  - iconv: what converted words must come out as.
// Where we differ from the peers by design the case says so: python drops
// the white space that opens a text; neither peer knows H words, so they
// get the same bytes as a Q word of "=XX" escapes; a word ends for us
// only at "?=" after printable non-blank text.

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "charset/charset_fixture.h"
#include "charset/iconv_kit.h"
#include "python_oracle.h"
#include "support/testkit.h"
#include "vorl/charset/database.h"
#include "vorl/charset/lookup.h"
#include "vorl/charset/map.h"
#include "vorl/header/encoded_words.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

// ---- long texts ------------------------------------------------------------------

struct LongText {
    bigvstring head;
    bigvstringl *chain = nullptr;
    LongText() { head.length = 0; }
    explicit LongText(const std::string &s) { set(s); }
    ~LongText() { dispose_bigvstringl_list(&chain); }
    LongText(const LongText &) = delete;
    LongText &operator=(const LongText &) = delete;
    void set(const std::string &s) {
        dispose_bigvstringl_list(&chain);
        const size_t n = std::min<size_t>(s.size(), BIGVSTRING_CAPACITY);
        memcpy(head.body, s.data(), n);
        head.length = static_cast<int32_t>(n);
        bigvstringl *last = nullptr;
        for (size_t at = n; at < s.size(); at += BIGVSTRING_CAPACITY) {
            bigvstringl *node = nullptr;
            new_bigvstringl_cache(&node);
            node->link = nullptr;
            node->prev = last;
            node->index = nullptr;
            const size_t k = std::min<size_t>(s.size() - at, BIGVSTRING_CAPACITY);
            memcpy(node->val.body, s.data() + at, k);
            node->val.length = static_cast<int32_t>(k);
            (last ? last->link : chain) = node;
            last = node;
        }
    }
    std::string text() const {
        std::string s = str(head);
        for (const bigvstringl *n = chain; n; n = n->link) s += str(n->val);
        return s;
    }
};

enum class Mode { whole, words, comments };

std::string encode_long(const std::string &in, const std::string &charset, Mode mode) {
    LongText src(in), dst;
    vstring cs = vs(charset);
    he_encode_bigvstring(&src.head, src.chain, &dst.head, &dst.chain, &cs, mode != Mode::whole,
                         mode == Mode::comments);
    return dst.text();
}

std::string encode_short(const std::string &in, const std::string &charset, Mode mode,
                         const std::string &language = "") {
    vstring src = vs(in), dst, cs = vs(charset), lang = vs(language);
    he_encode_vstring(&src, &dst, &cs, &lang, mode != Mode::whole);
    return str(dst);
}

// The long decoder; *copied receives the copied flag.
std::string decode_long(const std::string &in, const std::string &name1, const std::string &name2, int flags = 0,
                        ch_map **map = nullptr, bool *copied = nullptr, bool whole = true) {
    LongText src(in), dst;
    vstring n1 = vs(name1), n2 = vs(name2);
    boolean c = whole ? TRUE : FALSE;
    he_decode_bigvstring(&src.head, src.chain, &dst.head, &dst.chain, &n1, &n2, &c, flags, map);
    if (copied) *copied = c != 0;
    return c ? dst.text() : in;
}

std::string decode_short(const std::string &in, const std::string &name1, const std::string &name2) {
    vstring src = vs(in), dst, n1 = vs(name1), n2 = vs(name2);
    he_decode_vstring(&src, &dst, &n1, &n2);
    return str(dst);
}

// The encoded words of an encoder's output, split at blanks.
std::vector<std::string> words_of(const std::string &s) {
    std::vector<std::string> w;
    std::istringstream in(s);
    for (std::string t; in >> t;)
        if (t.rfind("=?", 0) == 0) w.push_back(t);
    return w;
}

// ---- the peers --------------------------------------------------------------------

const char kPythonDecode[] = R"PY(
import sys
from email.header import decode_header
for line in sys.stdin:
    text = bytes.fromhex(line.strip()).decode('latin-1')
    out = ''
    for part, cs in decode_header(text):
        if isinstance(part, str):
            out += part
        else:
            cs = (cs or 'ascii').partition('*')[0]
            out += part.decode(cs, 'replace')
    print(out.encode('utf-8').hex() or '-')
)PY";

bool python_available() { return python_has("email.header"); }

// Every text through decode_header, in one run of python.
std::vector<std::string> python_decode(const std::vector<std::string> &texts) {
    std::vector<std::string> lines;
    for (const std::string &t : texts) lines.push_back(to_hex(t));
    int status = -1;
    std::vector<std::string> r = python_lines(kPythonDecode, lines, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(r.size(), texts.size());
    r.resize(texts.size());
    for (std::string &h : r) h = from_hex(h);
    return r;
}

std::string gmime_decode(const std::string &text) {
    static const bool initialised = (g_mime_init(), true);
    (void)initialised;
    char *d = g_mime_utils_header_decode_text(nullptr, text.c_str());
    std::string r = d ? d : "";
    g_free(d);
    return r;
}

std::string lstrip(std::string s) {
    s.erase(0, s.find_first_not_of(" \t"));
    return s;
}

// ---- the database -------------------------------------------------------------------

// The committed tables, read as files (never through an image), with the
// fixture's installation.
class EncodedWords : public CharsetDatabase {
  protected:
    void SetUp() override {
        CharsetDatabase::SetUp();
        ASSERT_TRUE(tables_available()) << "the committed character-set tables cannot be read";
        ch_environment.force_config_read = TRUE;
        ASSERT_EQ(load(), 9);
    }
    void TearDown() override {
        if (map_ != nullptr) {
            ch_dispose_map(map_);
            free(map_);
        }
        CharsetDatabase::TearDown();
    }

    ch_map *map_ = nullptr;
};

// ---- encoding -----------------------------------------------------------------------

struct EncodeCase {
    const char *what;
    Mode mode;
    const char *charset;
    std::string in, out;
};

TEST_F(EncodedWords, EncodingCases) {
    const std::vector<EncodeCase> cases = {
        {"blank and question mark in Q", Mode::whole, "iso-8859-1", "a ?", "=?iso-8859-1?Q?a_=3F?="},
        {"4 specials in 11 bytes: B", Mode::whole, "iso-8859-1", "abcdefg,,,,", "=?iso-8859-1?B?YWJjZGVmZywsLCw=?="},
        {"4 specials in 12 bytes: Q", Mode::whole, "iso-8859-1", "abcdefgh,,,,",
         "=?iso-8859-1?Q?abcdefgh=2C=2C=2C=2C?="},
        {"kind 2 is always B", Mode::whole, "iso-2022-jp", "abc", "=?iso-2022-jp?B?YWJj?="},
        {"five words, the fourth short", Mode::words, "iso-8859-1", "one two th\xe9 ab five",
         "one two =?iso-8859-1?Q?th=E9_ab?= five"},
        {"a short fifth word is absorbed too", Mode::words, "iso-8859-1", "one two th\xe9 ab x",
         "one two =?iso-8859-1?Q?th=E9_ab_x?="},
        {"a fifth word that needs encoding", Mode::words, "iso-8859-1", "one two th\xe9 ab f\xfcnf",
         "one two =?iso-8859-1?Q?th=E9_ab_f=FCnf?="},
        {"plain words stay plain", Mode::words, "iso-8859-1", "just  plain\twords ", "just  plain\twords "},
        {"leading and trailing white space kept", Mode::words, "iso-8859-1", "  caf\xe9  ",
         "  =?iso-8859-1?Q?caf=E9?=  "},
        {"quotes and parentheses need encoding", Mode::words, "us-ascii", "say \"hi\" now",
         "say =?us-ascii?B?ImhpIg==?= now"},
        {"comment mode: only the comment", Mode::comments, "iso-8859-1",
         "\"J\xf6rg\" (J\xf6rg M\xfcller) <j@example.org>",
         "\"J*rg\" (=?iso-8859-1?Q?J=F6rg_M=FCller?=) <j@example.org>"},
        {"comment mode: nested parentheses", Mode::comments, "iso-8859-1", "a (b (c\xe9) d) e",
         "a (b =?iso-8859-1?B?KGPpKSBk?=) e"},
        {"comment mode: open comments closed", Mode::comments, "iso-8859-1", "a (b (c\xe9",
         "a (b =?iso-8859-1?B?KGPp?=))"},
        {"comment mode: a parenthesis inside quotes", Mode::comments, "iso-8859-1", "\"(x\xe9)\" y",
         "\"(x*)\" y"},
    };
    for (const EncodeCase &c : cases) {
        EXPECT_EQ(encode_long(c.in, c.charset, c.mode), c.out) << c.what;
        if (c.mode != Mode::comments) {
            EXPECT_EQ(encode_short(c.in, c.charset, c.mode), c.out) << c.what;
        }
    }
}

TEST_F(EncodedWords, ShortFormLanguageCutAndSameString) {
    EXPECT_EQ(encode_short("a ?", "utf-8", Mode::whole, "en"), "=?utf-8*en?Q?a_=3F?=");
    EXPECT_EQ(encode_short("caf\xc3\xa9 ok", "utf-8", Mode::words, "fr"), "=?utf-8*fr?Q?caf=C3=A9_ok?=");
    EXPECT_EQ(encode_short(std::string(200, '\xe9'), "iso-8859-1", Mode::whole).size(), 252u);
    vstring s = vs("caf\xe9"), cs = vs("iso-8859-1"), none = vs("");
    he_encode_vstring(&s, &s, &cs, &none, FALSE);
    EXPECT_EQ(str(s), "=?iso-8859-1?Q?caf=E9?=");
    he_decode_vstring(&s, &s, &cs, &none);
    EXPECT_EQ(str(s), "caf\xe9");
}

// Words are closed once their count reaches 64 at an allowed break: one
// blank between them, none over 75 characters (a B word counted by its
// encoded length), and in UTF-8 none ends inside a character.
TEST_F(EncodedWords, LongRunsBreakIntoWordsOfAtMost75) {
    std::string latin, utf8, sjis;
    for (int i = 0; i < 120; ++i) latin += i % 3 ? 'a' + i % 26 : '\xe9';
    for (int i = 0; i < 100; ++i) utf8 += i % 2 ? "\xe6\x97\xa5" : "\xc3\xa9";  // B: more than a third is 8-bit
    for (int i = 0; i < 60; ++i) sjis += "\x93\xfa";  // Shift_JIS pairs
    struct Case { std::string in; const char *charset; char letter; };
    for (const Case &c : {Case{latin, "iso-8859-1", 'Q'}, Case{utf8, "utf-8", 'B'}, Case{sjis, "shift_jis", 'B'}}) {
        const std::string out = encode_long(c.in, c.charset, Mode::whole);
        const std::vector<std::string> words = words_of(out);
        ASSERT_GT(words.size(), 2u) << c.charset;
        std::string joined;
        for (size_t i = 0; i < words.size(); ++i) {
            const std::string &w = words[i];
            EXPECT_LE(w.size(), 75u) << c.charset << ": " << w;
            EXPECT_EQ(w[strlen(c.charset) + 3], c.letter) << w;
            if (i + 1 < words.size()) {
                EXPECT_GE(w.size(), 64u + 2) << c.charset << ": broken early: " << w;
            }
            joined += (joined.empty() ? "" : " ") + w;
        }
        EXPECT_EQ(joined, out) << "one blank between words";
        // Each word alone is whole text of its set.
        for (const std::string &w : words) {
            const std::string d = decode_short(w, c.charset, "");
            EXPECT_NE(d, w);
            vstring v = vs(d);
            EXPECT_TRUE(ch_break_ok(v.body, v.length, ' ', index_of(c.charset))) << c.charset << ": " << w;
            if (std::string(c.charset) == "utf-8") {
                EXPECT_TRUE(convert_text("UTF-8", "UTF-16LE", d).has_value()) << w;
            }
        }
        EXPECT_EQ(decode_long(out, c.charset, ""), c.in) << c.charset;
    }
}

// Our output decodes back to the input through both peers, in every mode,
// short and long form, including a word-wise run far beyond 8192 bytes
// that the long form encodes in pieces.
TEST_F(EncodedWords, RoundTripThroughPythonAndGMime) {
    VORL_REQUIRE_PEER(python_available(), "python3 with its email package");
    std::string huge;
    for (int i = 0; i < 2500; ++i) huge += i % 7 == 3 ? "ok " : "\xc3\xa9t\xc3\xa9 ";
    huge += "end";
    std::string many_plain;
    for (int i = 0; i < 1500; ++i) many_plain += i % 50 == 0 ? "na\xc3\xafve " : "plain ";
    struct Case { std::string in; Mode mode; bool short_form; };
    const std::vector<Case> cases = {
        {"Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", Mode::whole, true},
        {"Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln, wie geht's?", Mode::words, true},
        {"Re: [list] \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xe3\x81\xae subject line", Mode::words, true},
        {"a = b? _c_ (d) \"e\" \\f", Mode::whole, true},
        {"tab\there and  two blanks \xc3\xa9 x", Mode::words, true},
        {std::string(300, 'x') + " \xc3\xa9", Mode::words, false},
        {huge, Mode::words, false},
        {huge, Mode::whole, false},
        {many_plain, Mode::words, false},
        {"Fred (Fr\xc3\xa9" "d\xc3\xa9ric Dupont) <fred@example.org>", Mode::comments, false},
    };
    std::vector<std::string> encoded, expected;
    for (const Case &c : cases) {
        const std::string e = encode_long(c.in, "utf-8", c.mode);
        if (c.mode == Mode::comments) {
            EXPECT_EQ(e.substr(0, 6), "Fred (");
            EXPECT_NE(e.find("(=?utf-8?B?"), std::string::npos) << e;
            EXPECT_NE(e.find("?= Dupont) <fred@example.org>"), std::string::npos) << e;
        }
        encoded.push_back(e);
        expected.push_back(c.in);
        if (c.short_form) {
            EXPECT_EQ(encode_short(c.in, "utf-8", c.mode), e) << "short and long forms agree";
            EXPECT_LE(e.size(), 252u);
        }
    }
    const std::vector<std::string> py = python_decode(encoded);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i) + ": " + encoded[i].substr(0, 200));
        EXPECT_TRUE(py[i] == lstrip(expected[i])) << "python: " << py[i].substr(0, 300);
        const std::string g = gmime_decode(encoded[i]);
        EXPECT_TRUE(g == expected[i]) << "GMime: " << g.substr(0, 300);
        EXPECT_TRUE(decode_long(encoded[i], "utf-8", "") == expected[i]) << "ours";
    }
}

// ---- decoding -------------------------------------------------------------------------

// H words as the peers read them: the same bytes as a Q word of escapes.
std::string h_as_q(std::string s) {
    for (size_t at = 0; at < s.size(); ++at) {
        if (s[at] != '?' || at + 2 >= s.size() || (s[at + 1] != 'H' && s[at + 1] != 'h') || s[at + 2] != '?')
            continue;
        const size_t end = s.find("?=", at + 3);
        if (end == std::string::npos) break;
        std::string q = "?Q?";
        for (size_t i = at + 3; i + 1 < end; i += 2) q += "=" + s.substr(i, 2);
        s.replace(at, end - at, q);
        at += q.size();
    }
    return s;
}

TEST_F(EncodedWords, DecodeCorpusAgreesWithPythonAndGMime) {
    VORL_REQUIRE_PEER(python_available(), "python3 with its email package");
    const std::vector<std::string> corpus = {
        "=?utf-8?q?caf=C3=A9?= =?utf-8?b?IGF1IGxhaXQ=?=",           // adjacent words join
        "=?utf-8?q?a?=\t  =?UTF-8?Q?b?=",                            // any blanks and tabs between
        "=?utf-8?q?caf=C3=A9?=  plain text",                         // white space kept before plain text
        "plain =?utf-8?q?x?= plain",
        "=?utf-8*fr?q?caf=C3=A9?= =?UTF-8*en-us?B?w6k=?=",           // language suffixes
        "=?utf-8?b?w6k=?= =?utf-8?q?_au_lait?=",                     // lower-case b and q
        "=?UTF-8?H?C3A9C3A8?= et =?utf-8?h?c3a0?=",                  // H words
        "=?us-ascii?q?hi? pay 100 = now",                            // no "?=": stays whole
        "=?utf-8?x?abc?= =?utf-8?q?abc",                             // bad letter, unfinished word
        "=?utf-8?q?a?b?=",                                           // a "?" inside the text
        "=?iso-8859-1?q?caf=E9?= and =?iso-8859-1?b?6Q==?=",         // another set, converted
        "=?iso-8859-2?Q?=A3=F3d=BC?= =?koi8-r?b?8NLJ18XU?=",
        "mixed: =?utf-8?q?=C3=A9?==?utf-8?q?=C3=A8?= and a=?utf-8?q?b?=c",
        "no words at all, just = and ? signs",
    };
    std::vector<std::string> peers_in;
    for (const std::string &t : corpus) peers_in.push_back(h_as_q(t));
    const std::vector<std::string> py = python_decode(peers_in);
    for (size_t i = 0; i < corpus.size(); ++i) {
        SCOPED_TRACE(corpus[i]);
        const std::string ours = decode_long(corpus[i], "utf-8", "us-ascii", HE_DECODE_CONVERT, &map_);
        EXPECT_EQ(ours, py[i]) << "python";
        EXPECT_EQ(ours, gmime_decode(peers_in[i])) << "GMime";
        if (corpus[i].find("iso-") == std::string::npos && corpus[i].find("koi8") == std::string::npos) {
            EXPECT_EQ(decode_short(corpus[i], "utf-8", "us-ascii"), ours) << "short form";
        }
    }
}

TEST_F(EncodedWords, DecodingEdgeCases) {
    struct Case { const char *what; std::string in, out; };
    const std::vector<Case> cases = {
        {"a word of another set stays", "=?iso-8859-1?q?caf=E9?= x", "=?iso-8859-1?q?caf=E9?= x"},
        {"an empty name is no word", "=?*en?q?abc?=", "=?*en?q?abc?="},
        {"a name of 33 characters is no word", "=?" + std::string(33, 'u') + "?q?abc?=",
         "=?" + std::string(33, 'u') + "?q?abc?="},
        {"a word decoding to nothing stays", "=?utf-8?b?*?= x", "=?utf-8?b?*?= x"},
        {"a blank inside the text ends the candidate", "=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
        {"CR LF in a Q word become blanks", "=?utf-8?q?a=0D=0ASubject:_x?=", "a  Subject: x"},
        {"NUL in a B word becomes a blank", "=?utf-8?b?YQBi?=", "a b"},
        {"CR LF around words become blanks", "x\r\n =?utf-8?q?y?=", "x   y"},
        {"white space after the last word stays", "=?utf-8?q?y?= \t", "y \t"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(decode_long(c.in, "utf-8", "us-ascii"), c.out) << c.what;
        EXPECT_EQ(decode_short(c.in, "utf-8", "us-ascii"), c.out) << c.what;
    }
}

// *copied_: true on entry makes the output receive the whole text; on
// return it tells whether dst holds the result.
TEST_F(EncodedWords, CopiedFlagAndSameStrings) {
    bool copied = true;
    EXPECT_EQ(decode_long("plain text", "utf-8", "", 0, nullptr, &copied, true), "plain text");
    EXPECT_TRUE(copied);
    decode_long("plain text", "utf-8", "", 0, nullptr, &copied, false);
    EXPECT_FALSE(copied);
    EXPECT_EQ(decode_long("=?utf-8?q?x?=", "utf-8", "", 0, nullptr, &copied, false), "x");
    EXPECT_TRUE(copied);

    // With dst untouched when nothing decodes, its old chain stays too.
    LongText src("nothing here"), dst(std::string(9000, 'd'));
    vstring n1 = vs("utf-8"), n2 = vs("");
    boolean c = FALSE;
    he_decode_bigvstring(&src.head, src.chain, &dst.head, &dst.chain, &n1, &n2, &c, 0, nullptr);
    EXPECT_FALSE(c);
    EXPECT_EQ(dst.text(), std::string(9000, 'd'));

    // A long text decoded onto itself, beyond 8192 characters.
    std::string in, want;
    for (int i = 0; i < 900; ++i) {
        in += "=?utf-8?q?=C3=A9t=C3=A9?= word ";
        want += "\xc3\xa9t\xc3\xa9 word ";
    }
    LongText self(in);
    c = FALSE;
    he_decode_bigvstring(&self.head, self.chain, &self.head, &self.chain, &n1, &n2, &c, 0, nullptr);
    EXPECT_TRUE(c);
    EXPECT_EQ(self.text(), want);
    he_encode_bigvstring(&self.head, self.chain, &self.head, &self.chain, &n1, TRUE, FALSE);
    EXPECT_EQ(decode_long(self.text(), "utf-8", ""), want);
}

// Words of other sets, with HE_DECODE_CONVERT, come out as iconv converts
// their decoded bytes into the first set.
TEST_F(EncodedWords, ConversionAgreesWithIconv) {
    struct Case { const char *word_set, *iconv_from; std::string bytes; const char *target, *iconv_to; };
    const std::vector<Case> cases = {
        {"iso-8859-1", "ISO-8859-1", "caf\xe9 cr\xe8me", "utf-8", "UTF-8"},
        {"iso-8859-2", "ISO-8859-2", "\xa3\xf3\x64\xbc", "utf-8", "UTF-8"},
        {"koi8-r", "KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4", "utf-8", "UTF-8"},
        {"utf-8", "UTF-8", "Gr\xc3\xbc\xc3\x9f" "e", "iso-8859-1", "ISO-8859-1"},
        {"iso-2022-jp", "ISO-2022-JP", "\x1b$B$3$s$K$A$O\x1b(B", "shift_jis", "SHIFT_JIS"},
        {"euc-jp", "EUC-JP", "\xa4\xb3\xa4\xf3", "shift_jis", "SHIFT_JIS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word_set);
        const auto want = convert_text(c.iconv_from, c.iconv_to, c.bytes);
        ASSERT_TRUE(want);
        std::string b64;
        {
            LongText src(c.bytes), dst;
            vstring cs = vs(c.word_set);
            he_encode_bigvstring(&src.head, src.chain, &dst.head, &dst.chain, &cs, FALSE, FALSE);
            b64 = dst.text();
        }
        const std::string got = decode_long("[" + b64 + "]", c.target, "", HE_DECODE_CONVERT, &map_);
        EXPECT_EQ(hex(got), hex("[" + *want + "]"));
        EXPECT_EQ(map_->srccs, index_of(c.word_set));
        // Without the flag the word stays as written.
        EXPECT_EQ(decode_long("[" + b64 + "]", c.target, "", 0, &map_), "[" + b64 + "]");
    }
    // A set the database does not know stays as written.
    EXPECT_EQ(decode_long("=?x-none?q?abc?=", "utf-8", "", HE_DECODE_CONVERT, &map_), "=?x-none?q?abc?=");
}

// The first conversion through a rebuilt map restarts the ISO 2022
// decoder; later words continue its state (a designation lasts).
TEST_F(EncodedWords, RebuiltMapStartsFromTheInitialState) {
    const int iso = index_of("iso-2022"), utf8 = index_of("utf-8");
    ASSERT_GT(iso, 0);
    const std::string designate = "=?iso-2022?q?=1B-Aa?=";  // Latin-1 into G1, then "a"
    const std::string high = "=?iso-2022?q?=E9?=";          // a GR byte
    const std::string latin2 = "=?iso-8859-2?q?=A3?=";
    // One stream: the second word still has Latin-1 in G1.
    EXPECT_EQ(hex(decode_long(designate + " " + high, "utf-8", "", HE_DECODE_CONVERT, &map_)),
              hex(*convert_text("ISO-8859-1", "UTF-8", "a\xe9")));
    // A word of another set rebuilds the map; the next ISO 2022 word is
    // read from the initial state, as a fresh map reads it.
    ch_map fresh;
    ch_init_map(&fresh);
    ASSERT_EQ(ch_build_map(iso, utf8, &fresh, 0), 9);
    char out[16];
    int32_t n = 0;
    ch_apply_map("\xe9", 1, out, &n, -16, &fresh);
    ch_dispose_map(&fresh);
    const std::string initial(out, static_cast<size_t>(n));
    EXPECT_NE(initial, "\xc3\xa9");
    EXPECT_EQ(decode_long(designate + " x " + latin2 + " y " + high, "utf-8", "", HE_DECODE_CONVERT, &map_),
              "a x " + *convert_text("ISO-8859-2", "UTF-8", "\xa3") + " y " + initial);
}

}  // namespace
}  // namespace vorl::test
