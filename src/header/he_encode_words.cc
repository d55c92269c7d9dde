// he_encode_words.cc - header text into encoded words.
//
// Interface (encoded_words.h): he_encode_vstring, he_encode_bigvstring.
//
// Three modes share one run encoder:
//   whole run   the text is one run of encoded words;
//   word-wise   words (runs of non-blank bytes) are decided one word late:
//               a word that needs encoding (a control or 8-bit byte, a
//               double quote, a backslash or a parenthesis) absorbs its
//               follower, with the white space between, when that one
//               needs encoding too or is shorter than 3 characters; plain
//               words and all white space stay as written;
//   comments    only the insides of comments go through a word-wise
//               encoder; outside them every byte is copied, an 8-bit one
//               as "*"; comments left open are closed at the end.
// A run chooses B or Q once: B for a set of kind 2, else B when more than
// a third of its bytes are controls, 8-bit bytes or specials.  A word is
// closed, and the next one started behind a blank, once its count reaches
// 64 and ch_break_ok allows a break before the next byte.  The count is the
// prefix plus the encoded text so far, a B word's by its base64 length, so
// a word stays within 75 characters unless a character cannot be broken.
// In a UTF-8 set a word never ends inside a character; a B word ends on a
// whole group of three bytes where one comes within a group of the count.
// A word-wise run in the long form that would pass 8192 characters is
// encoded at once, all but its last open word, whose raw bytes start the
// next run.
//
// Diagnostics: none.  The short form cuts at 252 characters.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "header/he_words_internal.h"
#include "vorl/charset/database.h"
#include "vorl/charset/lookup.h"
#include "vorl/header/encoded_words.h"
#include "vorl/util/encdec.h"

namespace vorl::header {
namespace {

constexpr size_t kBreakCount = 64;
constexpr size_t kLongRun = BIGVSTRING_CAPACITY;

// Bytes counted against Q: controls, 8-bit bytes and the specials.
constexpr std::array<bool, 256> kQCost = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 32 || c > 126;
    for (unsigned char c : std::string_view("'=?_[].\"\\:;,@<>()")) t[c] = true;
    return t;
}();

// Bytes that stand for themselves in Q.
constexpr std::array<bool, 256> kQPlain = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("!#$%&*+-/^`{|}~")) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    return t;
}();

// Bytes that make a word need encoding.
constexpr std::array<bool, 256> kNeeds = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 32 || c > 126;
    for (unsigned char c : std::string_view("\"\\()")) t[c] = true;
    return t;
}();

bool blank(unsigned char c) { return c == ' ' || c == '\t'; }

size_t base64_length(size_t raw) { return (raw + 2) / 3 * 4; }

// Collects the base64 lines of one word.
rp_replyval append_line(void *context1, const bigvstring *line, da_flags) {
    static_cast<std::string *>(context1)->append(line->body, words_length(line, BIGVSTRING_CAPACITY));
    return RP_OK;
}

// Writes runs of encoded words for one character set.
class RunEncoder {
  public:
    RunEncoder(std::string &out, std::string_view charset, std::string_view language)
        : out_(out), charset_(charset), language_(language) {
        vstring name;
        initstring(&name, charset.data(), static_cast<int32_t>(charset.size()));
        index_ = ch_find_charset(&name);
        const ch_master_record *m = ch_master_table;
        const int kind = m != nullptr && m->charset_def != nullptr && index_ >= 1 && index_ <= m->charset_def_use
                             ? m->charset_def[index_ - 1].special
                             : 0;
        kind2_ = kind == 2;
        utf8_ = kind == 5 || kind == 6 || kind == 7;
        prefix_ = charset.size() + 5 + (language.empty() ? 0 : language.size() + 1);
    }

    // Encodes a whole run.
    void encode(std::string_view run) {
        start_run(run);
        for (unsigned char c : run) add(c);
        close_word();
    }

    // Encodes all but the last open word of a run and gives back that
    // word's raw bytes; nothing of it is in the output.
    std::string encode_all_but_last(std::string_view run) {
        start_run(run);
        for (unsigned char c : run) add(c);
        out_.resize(word_start_);
        return raw_text();
    }

  private:
    void start_run(std::string_view run) {
        size_t cost = 0;
        for (unsigned char c : run) cost += kQCost[c];
        b_ = kind2_ || cost > run.size() / 3;
        open_word();
    }

    void open_word() {
        word_start_ = out_.size();
        out_ += "=?";
        out_ += charset_;
        if (!language_.empty()) {
            out_ += '*';
            out_ += language_;
        }
        out_ += b_ ? "?B?" : "?Q?";
        raw_.length = 0;
        count_ = prefix_;
    }

    void close_word() {
        if (b_ && raw_.length > 0) {
            encdec_type rec;
            encdec_init(&rec, TRUE, content_encoding_base64, encdec_term_NONE, -BIGVSTRING_CAPACITY, nullptr);
            encode_bigvstring(&raw_, FALSE, TRUE, &out_, append_line, &rec);
        }
        out_ += "?=";
    }

    void add(unsigned char c) {
        // A word whose raw bytes fill their buffer is closed wherever it is,
        // so that nothing is lost.
        if (raw_.length >= BIGVSTRING_CAPACITY || (count_ >= kBreakCount && break_here(c))) {
            close_word();
            out_ += ' ';
            open_word();
        }
        raw_.body[raw_.length++] = static_cast<char>(c);
        if (b_) {
            count_ = prefix_ + base64_length(static_cast<size_t>(raw_.length));
        } else if (c == ' ') {
            out_ += '_';
            ++count_;
        } else if (kQPlain[c]) {
            out_ += static_cast<char>(c);
            ++count_;
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            out_ += '=';
            out_ += hex[c >> 4];
            out_ += hex[c & 15];
            count_ += 3;
        }
    }

    // Whether the open word may end before c.  A B word prefers to end on
    // a whole group of three bytes, so that no padding stands inside a run
    // of words (decoders that join the words of a run before decoding them
    // stop at inner padding), unless no such place came within one group.
    bool break_here(unsigned char c) const {
        if (raw_.length == 0 || (utf8_ && (c & 0xC0) == 0x80)) return false;
        if (b_ && raw_.length % 3 != 0 && count_ < kBreakCount + 4) return false;
        return ch_break_ok(raw_.body, raw_.length, c, index_ > 0 ? index_ : 0);
    }

    std::string raw_text() const { return std::string(raw_.body, static_cast<size_t>(raw_.length)); }

    std::string &out_;
    std::string_view charset_, language_;
    int index_ = -1;
    bool kind2_ = false;
    bool utf8_ = false;  // a UTF-8 set: no break before a continuation byte
    bool b_ = false;
    size_t prefix_ = 0, count_ = 0, word_start_ = 0;
    bigvstring raw_;  // the raw bytes of the open word
};

// The word-wise mode, fed the text in pieces of any length.
class WordWise {
  public:
    WordWise(std::string &out, RunEncoder &enc, bool long_form) : out_(out), enc_(enc), long_(long_form) {}

    // Takes the next piece of the text, a stretch of blanks or of word
    // bytes at a time.
    void feed(std::string_view s) {
        for (size_t i = 0, j = 0; i < s.size(); i = j) {
            j = i;
            if (blank(static_cast<unsigned char>(s[i]))) {
                while (j < s.size() && blank(static_cast<unsigned char>(s[j]))) ++j;
                (leading_ ? out_ : word_.ws).append(s.data() + i, j - i);
                continue;
            }
            leading_ = false;
            if (!word_.ws.empty()) take_word();
            bool needs = false;
            for (; j < s.size() && !blank(static_cast<unsigned char>(s[j])); ++j)
                needs = needs || kNeeds[static_cast<unsigned char>(s[j])];
            word_.text.append(s.data() + i, j - i);
            word_.needs = word_.needs || needs;
        }
    }
    void feed(unsigned char c) {
        const char one = static_cast<char>(c);
        feed(std::string_view(&one, 1));
    }

    void finish() {
        if (!word_.text.empty() || !word_.ws.empty()) take_word();
        if (have_run_) emit();
        have_run_ = false;
    }

  private:
    struct Word {
        std::string text, ws;
        bool needs = false;
    };

    void take_word() {
        decide(word_);
        word_ = Word();
    }

    void decide(Word &w) {
        if (!have_run_) {
            run_ = std::move(w);
            have_run_ = true;
            return;
        }
        if (run_.needs && (w.needs || w.text.size() < 3)) {
            if (long_ && run_.text.size() + run_.ws.size() + w.text.size() > kLongRun)
                run_.text = enc_.encode_all_but_last(run_.text);
            run_.text += run_.ws;
            run_.text += w.text;
            run_.ws = std::move(w.ws);
            return;
        }
        emit();
        run_ = std::move(w);
    }

    void emit() {
        if (run_.needs)
            enc_.encode(run_.text);
        else
            out_ += run_.text;
        out_ += run_.ws;
    }

    std::string &out_;
    RunEncoder &enc_;
    bool long_;
    bool leading_ = true;
    bool have_run_ = false;
    Word word_, run_;
};

// Bytes copied by the long encoder outside encoded words.
char copied(unsigned char c) { return c > 126 ? '*' : static_cast<char>(c); }

// Comment mode: only the insides of comments are encoded.
void encode_comments(std::string_view text, std::string &out, RunEncoder &enc) {
    bool quoted = false, escaped = false;
    int depth = 0;
    std::unique_ptr<WordWise> inside;
    for (unsigned char c : text) {
        if (depth == 0) {
            if (quoted) {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == '(') {
                depth = 1;
                out += '(';
                inside = std::make_unique<WordWise>(out, enc, true);
                continue;
            }
            out += copied(c);
            continue;
        }
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            inside->finish();
            out += ')';
            continue;
        }
        inside->feed(c);
    }
    if (depth > 0) {
        inside->finish();
        out.append(static_cast<size_t>(depth), ')');
    }
}

void encode_text(std::string_view text, std::string &out, std::string_view charset, std::string_view language,
                 bool asciibase, bool commentonly, bool long_form) {
    out.reserve(text.size() * 3 + 64);
    RunEncoder enc(out, charset, language);
    if (!asciibase) {
        if (!text.empty()) enc.encode(text);
        return;
    }
    if (commentonly) {
        encode_comments(text, out, enc);
        return;
    }
    WordWise words(out, enc, long_form);
    words.feed(text);
    words.finish();
}

}  // namespace
}  // namespace vorl::header

using namespace vorl::header;

extern "C" void he_encode_vstring(const vstring *src, vstring *dst, const vstring *charsetname_,
                                  const vstring *languagename_, boolean asciibase) {
    if (dst == nullptr) return;
    std::string out;
    const std::string text(words_view(src));
    encode_text(text, out, words_view(charsetname_), words_view(languagename_), asciibase != 0, false, false);
    words_store_short(out, dst);
}

extern "C" void he_encode_bigvstring(const bigvstring *src, const bigvstringl *srcl, bigvstring *dst,
                                     bigvstringl **dstl, const vstring *charsetname_, boolean asciibase,
                                     boolean commentonly) {
    std::string out;
    const std::string text = words_gather(src, srcl);
    encode_text(text, out, words_view(charsetname_), {}, asciibase != 0, asciibase != 0 && commentonly != 0,
                true);
    words_store(out, dst, dstl);
}
