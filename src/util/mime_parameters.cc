// mime_parameters.cc - parsing and writing the word and parameters of a
// Content-Type or Content-Disposition value.
//
// Parsing is one pass of a small state machine over the value (the string,
// then each overflow node): a backslash makes the next character literal,
// double quotes delimit quoted text, parentheses nest comments, and outside
// those tab, space and ")" are dropped, "/" moves from type to subtype, ";"
// starts a parameter, "=" moves from its name to its value, and , : < > @
// are kept only in Content-Type parameter values.  Parameter values are
// packed into one chain of storage nodes by the rules of option lists; a
// record that cannot be allocated loses its characters.
//
// Writing quotes every word, name and value that holds a character of
// please_quote_me (and every empty value), escaping '"' and '\' with a
// backslash.  CR, LF and NUL never reach the output: a word holding one
// refuses the whole value, a parameter holding one in its name or written
// value is left out.
//
// Diagnostics: none.

#include "util/mime_parameters.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "util/caseless.h"
#include "util/longtext.h"
#include "util/option_store.h"
#include "vorl/util/mime_values.h"

namespace vorl::mime {
namespace {

using opt::Packer;

// The characters that a state adds as they are: inside quotes all but the
// closing quote and the backslash; outside quotes, comments and pairs all
// but the characters with a rule of their own.
constexpr std::array<bool, 256> plain_table(std::string_view special) {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = special.find(static_cast<char>(c)) == special.npos;
    return t;
}
constexpr std::array<bool, 256> plain_quoted = plain_table("\"\\");
constexpr std::array<bool, 256> plain_outside = plain_table("\t )\"(/;=,:<>@\\");

// Where the next character that is kept goes.
enum class Place { word, subword, name, value };

class ValueParser {
public:
    ValueParser(const Grammar &g, vstring *word, vstring *subword, option **list)
        : g_(g), word_(word), subword_(subword), list_(list), packer_(start_node(list)) {}

    // Feeds a piece of the value.  Runs of characters that the current
    // state adds as they are go in whole; the rest goes one by one.
    void feed(std::string_view s) {
        for (size_t i = 0; i < s.size();) {
            if (!literal_ && depth_ == 0) {
                const bool *plain = quoted_ ? plain_quoted.data() : plain_outside.data();
                size_t j = i;
                while (j < s.size() && plain[static_cast<unsigned char>(s[j])]) ++j;
                if (j > i) {
                    add(s.substr(i, j - i));
                    i = j;
                    continue;
                }
            }
            step(s[i++]);
        }
    }

private:
    void step(char c) {
        if (literal_) {
            literal_ = false;
            if (depth_ == 0) add({&c, 1});
        } else if (c == '\\') {
            literal_ = true;
        } else if (quoted_) {
            if (c == '"')
                quoted_ = false;
            else
                add({&c, 1});
        } else if (depth_ > 0) {
            if (c == '(') ++depth_;
            if (c == ')') --depth_;
        } else {
            outside(c);
        }
    }

    // New values go on in the node of the list's first value when that node
    // has room to share.
    static bigvstringl *start_node(option **list) {
        if (list == nullptr || *list == nullptr) return nullptr;
        bigvstringl *node = (*list)->optvalptr;
        if (node == nullptr || node->val.length < 0 || node->val.length > opt::chain_fill_limit)
            return nullptr;
        return node;
    }

    void outside(char c) {
        switch (c) {
        case '\t':
        case ' ':
        case ')':
            return;
        case '"':
            quoted_ = true;
            return;
        case '(':
            depth_ = 1;
            return;
        case '/':
            if (g_.has_subtype && place_ == Place::word)
                place_ = Place::subword;
            else
                add({&c, 1});
            return;
        case ';':
            place_ = Place::name;
            end_record();
            return;
        case '=':
            if (place_ == Place::name)
                place_ = Place::value;
            else
                add({&c, 1});
            return;
        case ',':
        case ':':
        case '<':
        case '>':
        case '@':
            if (g_.keeps_specials && place_ == Place::value) add({&c, 1});
            return;
        default:
            add({&c, 1});
        }
    }

    void add(std::string_view run) {
        const auto n = static_cast<int32_t>(run.size());
        switch (place_) {
        case Place::word:
            catnchar(word_, run.data(), n);
            return;
        case Place::subword:
            catnchar(subword_, run.data(), n);
            return;
        case Place::name:
            if (record() != nullptr) {
                optionvstring &name = current_->optname;
                const int32_t take = std::min(n, opt::name_max - name.length);
                std::memcpy(name.body + name.length, run.data(), static_cast<size_t>(take));
                name.length += take;
                name.body[name.length] = '\0';
            }
            return;
        case Place::value:
            if (record() == nullptr) return;
            if (!value_open_) {
                packer_.begin(opt::value_slice(current_));
                value_open_ = true;
            }
            packer_.put(run.data(), n);
            return;
        }
    }

    // The current parameter record, made and put first in the list when
    // there is none.
    option *record() {
        if (current_ != nullptr || list_ == nullptr) return current_;
        current_ = static_cast<option *>(malloc(sizeof(option)));
        if (current_ == nullptr) return nullptr;
        opt::clear_record(current_);
        current_->link = *list_;
        *list_ = current_;
        return current_;
    }

    void end_record() {
        current_ = nullptr;
        value_open_ = false;
        packer_.end();
    }

    const Grammar &g_;
    vstring *word_;
    vstring *subword_;
    option **list_;
    Packer packer_;
    Place place_ = Place::word;
    int32_t depth_ = 0;
    bool quoted_ = false;
    bool literal_ = false;
    option *current_ = nullptr;
    bool value_open_ = false;
};

void empty(vstring *s) {
    if (s == nullptr) return;
    s->length = 0;
    s->body[0] = '\0';
}

bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

bool needs_quotes(std::string_view s) {
    for (unsigned char c : s)
        if (please_quote_me[c]) return true;
    return false;
}


// Cuts s in place to at most max characters and answers its text.
std::string_view shorten(vstring *s, int32_t max) {
    if (s == nullptr) return {};
    s->length = std::clamp(s->length, 0, max);
    s->body[s->length] = '\0';
    return {s->body, static_cast<size_t>(s->length)};
}

class ValueWriter {
public:
    void put(std::string_view s) {
        for (char c : s) out_.put(c);
    }
    void put_quoted(std::string_view s) {
        out_.put('"');
        for (char c : s) {
            if (c == '"' || c == '\\') out_.put('\\');
            out_.put(c);
        }
        out_.put('"');
    }
    void put_word(std::string_view s) { needs_quotes(s) ? put_quoted(s) : put(s); }
    void finish(bigvstring *line, bigvstringl **overfirst) { out_.finish(line, overfirst); }


private:
    LongTextWriter out_;
};

// At most this many characters of a value are written.
constexpr int32_t value_max = HUGEVSTRING_CAPACITY;  // 10,240
// The tail parameter keeps this many of them.
constexpr int32_t tail_max = 128;

// Writes "; name=value" for one record, unless a line break or NUL would be
// written.
void write_parameter(const Grammar &g, const option *o, ValueWriter &out) {
    const std::string_view name = opt::name_of(o);
    if (name.empty() || has_line_break_or_nul(name)) return;
    char text[value_max];
    int32_t n = 0;
    bool quote = o->optvallen <= 0;
    opt::for_each_chunk(o->optvalptr, o->optvalbase, o->optvallen, [&](const char *p, int32_t k) {
        quote = quote || needs_quotes({p, static_cast<size_t>(k)});
        const int32_t take = std::min(k, value_max - n);
        std::memcpy(text + n, p, static_cast<size_t>(take));
        n += take;
        return !quote || n < value_max;
    });
    quote = quote || n == 0;
    std::string_view value(text, static_cast<size_t>(n));
    if (vorl::util::caseless_equal(name, g.tail_name) && value.size() > tail_max) value.remove_prefix(value.size() - tail_max);
    if (has_line_break_or_nul(value)) return;
    out.put("; ");
    out.put_word(name);
    out.put("=");
    quote ? out.put_quoted(value) : out.put(value);
}

}  // namespace

void parse_mime_value(const Grammar &g, const bigvstring *line, const bigvstringl *over,
                      vstring *word, vstring *subword, option **list) {
    empty(word);
    empty(subword);
    ValueParser parser(g, word, subword, list);
    parser.feed(piece_text(line));
    for (; over != nullptr; over = over->link) parser.feed(piece_text(&over->val));
}

void write_mime_value(const Grammar &g, vstring *word, vstring *subword, const option *list,
                      bigvstring *line, bigvstringl **overfirst) {
    if (overfirst != nullptr) *overfirst = nullptr;
    if (line == nullptr) return;
    line->length = 0;
    line->body[0] = '\0';
    const std::string_view w = shorten(word, g.word_max);
    if (w.empty() || has_line_break_or_nul(w)) return;
    const std::string_view sub = g.has_subtype ? shorten(subword, g.subword_max) : std::string_view();
    if (has_line_break_or_nul(sub)) return;
    ValueWriter out;
    out.put_word(w);
    if (!sub.empty()) {
        out.put("/");
        out.put_word(sub);
    }
    for (const option *o = list; o != nullptr; o = o->link) write_parameter(g, o, out);
    out.finish(line, overfirst);
    line->body[line->length] = '\0';
}

}  // namespace vorl::mime
