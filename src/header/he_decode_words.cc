// he_decode_words.cc - the encoded words of header text back into bytes.
//
// Interface (encoded_words.h): he_decode_vstring, he_decode_bigvstring.
// Module-internal: he_decode_writedec, he_bigdecode_writedec (the
// decoder's line writers).
//
// One scan serves both forms.  A candidate is "=?", a name of 1 to 32
// token characters, "?", B, Q or H in either case, "?", encoded text of
// printable non-blank characters and "?="; the word ends only at "?=", and
// anything else drops the candidate, which stays as written.  The name is
// cut at "*" (the language is not needed).  A word in one of the two named
// sets is decoded by the transfer-encoding engine in header use; in the
// long form with HE_DECODE_CONVERT a word of any other known set is
// decoded and then converted into the first set through the caller's map,
// which is rebuilt when the pair changes; the first conversion after a
// build restarts the converter (room -8192), later ones continue it.  A
// word that decodes to nothing stays as written.  Blanks and tabs behind a
// decoded word are held back and dropped when another decoded word
// follows.  CR, LF and NUL never reach the result: in decoded bytes and in
// the text around them each becomes a blank, so a decoded word cannot
// start a header line of its own.
//
// The whole source is read before anything is stored, so source and
// destination may be the same string.  An encoded text longer than 8192
// characters is not a word.
//
// Diagnostics: none.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "header/he_words_internal.h"
#include "vorl/charset/lookup.h"
#include "vorl/header/encoded_words.h"
#include "vorl/util/encdec.h"

namespace {

// Appends one decoded line to the word's bytes.
void append_decoded(void *context1, const bigvstring *line) {
    auto *word = static_cast<bigvstring *>(context1);
    const int32_t n = std::min(std::max(line->length, 0), BIGVSTRING_CAPACITY - word->length);
    if (n > 0) memcpy(word->body + word->length, line->body, static_cast<size_t>(n));
    word->length += n;
}

}  // namespace

// The short form's writer: the bytes as they are.
void he_decode_writedec(void *context1, const bigvstring *line, int32_t) { append_decoded(context1, line); }

// The long form's writer: into the context's word buffer, converted after
// the word is complete (a word is converted as one piece, so that a
// character is never cut between two applications of the map).
void he_bigdecode_writedec(void *context1, const bigvstring *line, int32_t) {
    append_decoded(static_cast<he_decode_context *>(context1)->bigtmpv2, line);
}

namespace vorl::header {
namespace {

constexpr size_t kMaxName = 32;
constexpr size_t kMaxEncoded = BIGVSTRING_CAPACITY;

constexpr std::array<bool, 256> kToken = [] {
    std::array<bool, 256> t{};
    for (int c = 33; c < 127; ++c) t[c] = true;
    for (unsigned char c : std::string_view("()<>@,;:\\\"/[]?=")) t[c] = false;
    return t;
}();

bool blank(char c) { return c == ' ' || c == '\t'; }

char safe(char c) { return c == '\r' || c == '\n' || c == '\0' ? ' ' : c; }

// Appends n bytes, CR, LF and NUL as blanks; the test for them runs over
// the whole piece first, so that the common piece is one copy.
void append_safe(std::string &out, const char *p, size_t n) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    uint64_t found = 0;
    size_t i = 0;
    // Eight bytes at a time: a byte of v equal to b makes a zero byte of
    // v ^ (b x 0x01...), which (x - 0x01...) & ~x & 0x80... marks.
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto zero_byte = [](uint64_t x) { return (x - ones) & ~x & highs; };
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, u + i, 8);
        found |= zero_byte(v) | zero_byte(v ^ ones * '\r') | zero_byte(v ^ ones * '\n');
    }
    for (; i < n; ++i) found |= (u[i] == '\r') | (u[i] == '\n') | (u[i] == 0);
    const size_t at = out.size();
    out.append(p, n);
    if (found == 0) return;
    for (size_t i = at; i < out.size(); ++i) out[i] = safe(out[i]);
}

// Case-blind equality of two names (ASCII).
bool same_name(std::string_view a, const vstring &b) {
    if (a.size() != static_cast<size_t>(std::max(b.length, 0))) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_case(static_cast<unsigned char>(a[i])) != lower_case(static_cast<unsigned char>(b.body[i])))
            return false;
    return true;
}

struct Candidate {
    std::string_view name;  // without the language
    char letter = 0;        // B, Q or H, upper case
    std::string_view text;
    size_t end = 0;         // behind the final "="
};

// Parses a candidate at s[i] == '='; false when it is none.
bool parse_candidate(std::string_view s, size_t i, Candidate &w) {
    size_t j = i + 1;
    if (j >= s.size() || s[j] != '?') return false;
    const size_t name_at = ++j;
    while (j < s.size() && kToken[static_cast<unsigned char>(s[j])]) ++j;
    const size_t name_len = j - name_at;
    if (name_len < 1 || name_len > kMaxName || j >= s.size() || s[j] != '?') return false;
    if (++j >= s.size()) return false;
    const char letter = static_cast<char>(upper_case(static_cast<unsigned char>(s[j])));
    if (letter != 'B' && letter != 'Q' && letter != 'H') return false;
    if (++j >= s.size() || s[j] != '?') return false;
    const size_t text_at = ++j;
    for (;; ++j) {
        if (j >= s.size()) return false;
        const auto c = static_cast<unsigned char>(s[j]);
        if (c == '?' && j + 1 < s.size() && s[j + 1] == '=') break;
        if (c < 33 || c > 126) return false;
    }
    if (j - text_at > kMaxEncoded) return false;
    std::string_view name = s.substr(name_at, name_len);
    name = name.substr(0, name.find('*'));
    if (name.empty()) return false;
    w.name = name;
    w.letter = letter;
    w.text = s.substr(text_at, j - text_at);
    w.end = j + 2;
    return true;
}

content_encodings encoding_of(char letter) {
    return letter == 'B' ? content_encoding_base64
                         : letter == 'Q' ? content_encoding_quoted_printable : content_encoding_hexadecimal;
}

// Decodes the encoded text of a word through the writer.
void transfer_decode(const Candidate &w, void *context1, encdec_decode_writer writer) {
    bigvstring text;
    memcpy(text.body, w.text.data(), w.text.size());
    text.length = static_cast<int32_t>(w.text.size());
    encdec_type rec;
    encdec_init(&rec, FALSE, encoding_of(w.letter), encdec_term_NONE, -BIGVSTRING_CAPACITY, nullptr);
    decode_bigvstring(&text, TRUE, context1, writer, &rec);
}

// One decoding: the two names, and the conversion when asked for.
class Decoder {
  public:
    Decoder(std::string_view name1, std::string_view name2, bool long_form, bool convert, ch_map **map)
        : long_(long_form), convert_(long_form && convert && map != nullptr), map_(map) {
        initstring(&name1_, name1.data(), static_cast<int32_t>(name1.size()));
        initstring(&name2_, name2.data(), static_cast<int32_t>(name2.size()));
        if (convert_) target_ = ch_find_charset(&name1_);
        if (target_ <= 0) convert_ = false;
        context_.map = map;
        context_.bigtmpv2 = &word_;
        context_.flags = convert ? HE_DECODE_CONVERT : 0;
        context_.do_reset = FALSE;
    }

    // Decodes s into out; true when a word decoded.
    bool run(std::string_view s, std::string &out) {
        out.clear();
        out.reserve(s.size());
        bool decoded_any = false, after_word = false;
        size_t held = 0;  // where the white space behind the last word starts in out
        for (size_t i = 0; i < s.size();) {
            if (after_word && blank(s[i])) {
                out += s[i++];
                continue;
            }
            if (s[i] == '=') {
                Candidate w;
                if (parse_candidate(s, i, w) && decode_word(w)) {
                    if (after_word) out.resize(held);
                    append_safe(out, result_.body, static_cast<size_t>(result_.length));
                    held = out.size();
                    after_word = decoded_any = true;
                    i = w.end;
                    continue;
                }
                out += '=';
                ++i;
                after_word = false;
                continue;
            }
            after_word = false;
            const void *eq = memchr(s.data() + i, '=', s.size() - i);
            const size_t stop = eq ? static_cast<size_t>(static_cast<const char *>(eq) - s.data()) : s.size();
            append_safe(out, s.data() + i, stop - i);
            i = stop;
        }
        return decoded_any;
    }

  private:
    // What a word's set name means here: one of the two names, or a set
    // to convert from (0 none).  The words of a text mostly share their
    // name, so the last answer is kept.
    void classify(std::string_view text, bool &named, int &source) {
        if (!last_name_.empty() && text == last_name_) {
            named = last_named_;
            source = last_source_;
            return;
        }
        vstring name;
        initstring(&name, text.data(), static_cast<int32_t>(text.size()));
        // A name written as one of the two names needs no lookup.
        named = same_name(text, name1_) || same_name(text, name2_) || ch_vstringequal_charset(&name, &name1_) ||
                ch_vstringequal_charset(&name, &name2_);
        source = !named && convert_ ? std::max(ch_find_charset(&name), 0) : 0;
        last_name_.assign(text);
        last_named_ = named;
        last_source_ = source;
    }

    // Decodes one word into result_; false when it stays as written.
    bool decode_word(const Candidate &w) {
        bool named = false;
        int source = 0;
        classify(w.name, named, source);
        if (!named && source == 0) return false;
        word_.length = 0;
        if (long_)
            transfer_decode(w, &context_, he_bigdecode_writedec);
        else
            transfer_decode(w, &word_, he_decode_writedec);
        if (word_.length <= 0) return false;
        if (named) {
            memcpy(result_.body, word_.body, static_cast<size_t>(word_.length));
            result_.length = word_.length;
            return true;
        }
        if (!ready_map(source)) return false;
        int32_t got = 0;
        ch_apply_map(word_.body, word_.length, result_.body, &got,
                     context_.do_reset ? -BIGVSTRING_CAPACITY : BIGVSTRING_CAPACITY, *map_);
        context_.do_reset = FALSE;
        // A word may convert to nothing (a designation alone) and still be
        // text of its set.
        result_.length = std::clamp<int32_t>(got, 0, BIGVSTRING_CAPACITY);
        return true;
    }

    // The caller's map for (source, target), built when needed.
    bool ready_map(int source) {
        if (*map_ == nullptr) {
            *map_ = static_cast<ch_map *>(malloc(sizeof(ch_map)));
            if (*map_ == nullptr) return false;
            ch_init_map(*map_);
        }
        ch_map *m = *map_;
        if (m->srccs == source && m->dstcs == target_) return true;
        ch_dispose_map(m);
        if (rp_isbad(ch_build_map(source, target_, m, 0))) {
            ch_init_map(m);
            return false;
        }
        context_.do_reset = TRUE;
        return true;
    }

    bool long_, convert_;
    ch_map **map_;
    int target_ = 0;
    vstring name1_, name2_;
    he_decode_context context_;
    std::string last_name_;
    bool last_named_ = false;
    int last_source_ = 0;
    bigvstring word_, result_;
};

}  // namespace
}  // namespace vorl::header

using namespace vorl::header;

extern "C" void he_decode_vstring(const vstring *src, vstring *dst, const vstring *charset_name_1,
                                  const vstring *charset_name_2) {
    if (dst == nullptr) return;
    std::string out;
    Decoder(words_view(charset_name_1), words_view(charset_name_2), false, false, nullptr).run(words_view(src), out);
    words_store_short(out, dst);
}

extern "C" void he_decode_bigvstring(const bigvstring *src_, const bigvstringl *srcl_, bigvstring *dst,
                                     bigvstringl **dstl, const vstring *charset_name_1_,
                                     const vstring *charset_name_2_, boolean *copied_, int flags_,
                                     ch_map **map_) {
    // A text without a chain is read where it stands.
    std::string gathered;
    if (srcl_ != nullptr) gathered = words_gather(src_, srcl_);
    const std::string_view text =
        srcl_ != nullptr ? std::string_view(gathered)
                         : std::string_view(src_ ? src_->body : "", words_length(src_, BIGVSTRING_CAPACITY));
    std::string out;
    const bool convert = (flags_ & HE_DECODE_CONVERT) != 0;
    const bool decoded =
        Decoder(words_view(charset_name_1_), words_view(charset_name_2_), true, convert, map_).run(text, out);
    const bool whole = copied_ != nullptr && *copied_;
    if (decoded || whole) words_store(out, dst, dstl);
    if (copied_ != nullptr) *copied_ = decoded || whole ? TRUE : FALSE;
}
