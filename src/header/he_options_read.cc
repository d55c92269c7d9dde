// he_options_read.cc - reading header option files into an option record.
//
// Interface (options.h): he_read_options, he_read_options_file; inside,
// he_read_options_line, the line reader handed to the header reader.
//
// The file is read whole as one message header first (include files, tailor
// references, comment lines ';', '#', '!'; lines that are empty, begin with
// '!' or look like NAME=value lines are passed over), and only then applied,
// so a file that fails to read changes nothing.  Applying walks the types in
// label-table order: a known type's lines set that type's display; a
// catch-all line names its display by a pseudo label before its first colon
// (DEFAULTS, OTHERS, X-OTHERS, CONTENT-OTHERS or their singular forms; any
// other label makes the line be ignored).  Each line is scanned for options:
// outside double quotes blanks and tabs are dropped, a backslash makes the
// next character literal, a quote opens or closes a quoted part and a colon
// discards the text gathered; inside quotes every character is kept; commas
// outside quotes and the line's end close an option.  NAME=value options
// with names of 1 to 80 characters set the keywords or become option
// records, the rest are ignored.
//
// Option values of one file go into one text chain of bigvstringl nodes: a
// value that does not fit its node continues in a new one linked behind it,
// and after a value that leaves a node with more than 8128 characters the
// next value starts a new node.  The defaults keep their values in a chain
// of their own, so that defaults no type received can be freed without
// touching the values other types point into.  The catch-alls take the
// defaults without their FILL, ADD and RELABEL texts, which a catch-all
// never keeps.  When the read adds to an existing record, its displays are
// first given lists of their own, so that no shared list is changed and no
// display is overwritten while another still points into its lists.
//
// Diagnostics: he_read_options returns the header reader's failure, 201
// when a line cannot be read (an include that cannot be opened or is nested
// too deep); he_read_options_file 170 when the file cannot be opened.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "header/he_internal.h"
#include "header/he_options_internal.h"
#include "util/charset.h"
#include "util/option_store.h"
#include "vorl/header/reader.h"
#include "vorl/os/files.h"
#include "vorl/util/config_text.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::header {
namespace {

// ---- reading the file as a header ----

struct OptionFile {
    indirect_file_stack stack;
    charset comments;
    FILE *file;
};

// A line the header reader never sees: empty, a '!' comment, or a line
// that does not begin with white space and whose first '=' stands before
// its first ':' (or that has an '=' and no ':').
bool passed_over(const bigvstring &line) {
    if (line.length <= 0 || line.body[0] == '!') return true;
    if (line.body[0] == ' ' || line.body[0] == '\t') return false;
    std::string_view text(line.body, static_cast<size_t>(line.length));
    const size_t eq = text.find('='), colon = text.find(':');
    return eq != std::string_view::npos && (colon == std::string_view::npos || eq < colon);
}

rp_replyval he_read_options_line(void *hcontext1, bigvstring *line, da_flags *) {
    auto *of = static_cast<OptionFile *>(hcontext1);
    for (;;) {
        const int32_t got = bigread_file_stack(&of->stack, &of->comments, line, nullptr, nullptr);
        if (got == 0) return 139;
        if (got < 0) return 201;
        if (got == 1 && !passed_over(*line)) return 9;
    }
}

// ---- values ----

enum class Key { precedence, maximum, maxlines, cutlines, maxchars, group, emphasis, eudora, linelength,
                 fill, add, relabel, other };

struct Keyword {
    std::string_view name;
    Key key;
};

constexpr Keyword kKeywords[] = {
    {"PRECEDENCE", Key::precedence}, {"MAXIMUM", Key::maximum},     {"MAXLINES", Key::maxlines},
    {"CUTLINES", Key::cutlines},     {"MAXCHARS", Key::maxchars},   {"GROUP", Key::group},
    {"EMPHASIS", Key::emphasis},     {"EUDORA", Key::eudora},       {"LINELENGTH", Key::linelength},
    {"FILL", Key::fill},             {"ADD", Key::add},             {"RELABEL", Key::relabel},
};

Key keyword_of(std::string_view name) {
    for (const Keyword &k : kKeywords)
        if (he_streq(name, k.name)) return k.key;
    return Key::other;
}

// The number at the start of the value (its first 252 characters), ended by
// a blank, a tab or the end; otherwise the keyword's default.
int32_t number_or(std::string_view value, int32_t fallback) {
    static const charset terms = vorl::charset_of(" \t");
    vstring v;
    initstring(&v, value.data(), static_cast<int32_t>(std::min<size_t>(value.size(), VSTRING_CAPACITY)));
    int32_t pos = 1, n = 0;
    return getnum(&v, &pos, &n, &terms) ? n : fallback;
}

// Appends a text (cut at 252) at the end of a list.
void append_text(vstringl **list, std::string_view text) {
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    if (node == nullptr) return;
    node->link = nullptr;
    node->prev = nullptr;
    node->index = nullptr;
    initstring(&node->val, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
    while (*list != nullptr) {
        node->prev = *list;
        list = &(*list)->link;
    }
    *list = node;
}

// The text chain that the option values of one reading share.
class TextChain {
  public:
    void store(option *o, std::string_view value) {
        o->optvalbase = -1;
        o->optvallen = 0;
        o->optvalptr = nullptr;
        if (value.empty()) return;
        if ((last_ == nullptr || fresh_next_ || last_->val.length >= BIGVSTRING_CAPACITY) && !grow()) return;
        o->optvalptr = last_;
        o->optvalbase = last_->val.length;
        while (!value.empty()) {
            if (last_->val.length >= BIGVSTRING_CAPACITY && !grow()) break;
            const size_t take = std::min(value.size(), static_cast<size_t>(BIGVSTRING_CAPACITY - last_->val.length));
            std::memcpy(last_->val.body + last_->val.length, value.data(), take);
            last_->val.length += static_cast<int32_t>(take);
            last_->val.body[last_->val.length] = '\0';
            o->optvallen += static_cast<int32_t>(take);
            value.remove_prefix(take);
        }
        fresh_next_ = last_->val.length > kNewNodeAfter;
    }

  private:
    static constexpr int32_t kNewNodeAfter = 8128;

    bool grow() {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) return false;
        node->link = nullptr;
        node->prev = last_;
        node->index = nullptr;
        node->val.length = 0;
        node->val.body[0] = '\0';
        if (last_ != nullptr) last_->link = node;
        last_ = node;
        fresh_next_ = false;
        return true;
    }

    bigvstringl *last_ = nullptr;
    bool fresh_next_ = false;
};

// Calls f for every character of a line's text and overflow chain.
template <class F>
void for_each_char(const he_line_buffer *line, F &&f) {
    const int32_t n = std::clamp(line->ltext.length, 0, BIGVSTRING_CAPACITY);
    for (int32_t i = 0; i < n; ++i) f(line->ltext.body[i]);
    for (const bigvstringl *node = line->lover; node != nullptr; node = node->link) {
        const int32_t k = std::clamp(node->val.length, 0, BIGVSTRING_CAPACITY);
        for (int32_t i = 0; i < k; ++i) f(node->val.body[i]);
    }
}

void take_in(he_header_options *o, int32_t precedence) {
    o->minprec = std::min(o->minprec, precedence);
    o->maxprec = std::max(o->maxprec, precedence);
}

void discard_texts(he_header_display *d) {
    if (!d->filldup) dispose_vstringl_list(&d->fillin);
    if (!d->adddup) dispose_vstringl_list(&d->addin);
    if (!d->relabeldup) dispose_vstringl_list(&d->relabel);
    d->fillin = d->addin = d->relabel = nullptr;
    d->filldup = d->adddup = d->relabeldup = FALSE;
}

// ---- applying the header read from a file ----

// The pseudo labels of he_xother, he_contentother and he_other.
constexpr std::string_view kCatchAllLabels[3][2] = {
    {"X-OTHERS", "X-OTHER"}, {"CONTENT-OTHERS", "CONTENT-OTHER"}, {"OTHERS", "OTHER"}};

class Apply {
  public:
    explicit Apply(he_header_options *o) : o_(o), defaults_(default_display()) {}

    void run(he_line_buffer **header) {
        for (int i = 0; i < HE_LINE_TYPES; ++i) {
            const he_line_types type = he_invord[i];
            for (const he_line_buffer *line = header[type]; line != nullptr; line = line->lnext)
                scan(line, type >= he_xother ? nullptr : &o_->headers[type]);
            if (header[type] == nullptr || type >= he_xother) continue;
            const he_header_display &d = o_->headers[type];
            if (d.fillin != nullptr || d.addin != nullptr) o_->filladd = TRUE;
            take_in(o_, d.precedence);
        }
        for (int c = 0; c < 3; ++c) {
            if (!touched_[c]) continue;
            he_header_display &d = o_->headers[he_xother + c];
            discard_texts(&d);
            take_in(o_, d.precedence);
        }
        give_defaults(header);
    }

  private:
    // One line: its options go to target, or, for a catch-all line, to the
    // display its pseudo label names.
    void scan(const he_line_buffer *line, he_header_display *target) {
        std::string text;
        bool in_label = target == nullptr, in_quote = false, escape = false, ignored = false;
        for_each_char(line, [&](char c) {
            if (ignored) return;
            if (escape) {
                text += c;
                escape = false;
            } else if (in_quote) {
                if (c == '"')
                    in_quote = false;
                else
                    text += c;
            } else if (c == ' ' || c == '\t') {
                // dropped
            } else if (c == '\\') {
                escape = true;
            } else if (c == '"') {
                in_quote = true;
            } else if (c == ':') {
                if (in_label) {
                    in_label = false;
                    target = pseudo_label(text);
                    ignored = target == nullptr;
                }
                text.clear();
            } else if (c == ',' && !in_label) {
                option_text(target, text);
                text.clear();
            } else {
                text += c;
            }
        });
        if (!in_label && !ignored) option_text(target, text);
    }

    he_header_display *pseudo_label(std::string_view label) {
        auto is = [&](std::string_view a, std::string_view b) { return he_streq(label, a) || he_streq(label, b); };
        if (is("DEFAULTS", "DEFAULT")) {
            had_defaults_ = true;
            return &defaults_;
        }
        for (int c = 0; c < 3; ++c) {
            if (is(kCatchAllLabels[c][0], kCatchAllLabels[c][1])) {
                named_[c] = true;
                return &o_->headers[he_xother + c];
            }
        }
        return nullptr;
    }

    // One option NAME=value for display d.
    void option_text(he_header_display *d, std::string_view text) {
        const size_t eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq > OPTIONVSTRING_CAPACITY) return;
        const std::string_view name = text.substr(0, eq), value = text.substr(eq + 1);
        for (int c = 0; c < 3; ++c)
            if (d == &o_->headers[he_xother + c]) touched_[c] = true;
        switch (keyword_of(name)) {
            case Key::precedence: d->precedence = number_or(value, 0); break;
            case Key::maximum: d->maximum = number_or(value, HE_NO_LIMIT); break;
            case Key::maxlines: d->maxlines = number_or(value, HE_NO_LIMIT); break;
            case Key::cutlines: d->cutlines = number_or(value, HE_NO_LIMIT); break;
            case Key::maxchars: d->maxchars = number_or(value, HE_NO_LIMIT); break;
            case Key::group: d->group = number_or(value, 0) != 0; break;
            case Key::emphasis: d->emphasis = number_or(value, 0); break;
            case Key::eudora: d->eudora = number_or(value, 0); break;
            case Key::linelength: d->linelength = number_or(value, 0); break;
            case Key::fill: append_text(&d->fillin, value); break;
            case Key::add: append_text(&d->addin, value); break;
            case Key::relabel: append_text(&d->relabel, value); break;
            case Key::other: add_option(d, name, value); break;
        }
    }

    void add_option(he_header_display *d, std::string_view name, std::string_view value) {
        auto *o = static_cast<option *>(std::malloc(sizeof(option)));
        if (o == nullptr) return;
        vorl::opt::clear_record(o);
        vorl::opt::set_name(o, name.data(), static_cast<int32_t>(name.size()));
        (d == &defaults_ ? defaults_chain_ : chain_).store(o, value);
        o->link = d->options;
        d->options = o;
    }

    // Every type the file does not name gets the defaults; the catch-alls
    // unless their pseudo label was given, and without the FILL, ADD and
    // RELABEL texts, which they do not take.  The first type that receives
    // a list owns it.
    void give_defaults(he_line_buffer **header) {
        if (!had_defaults_) {
            release_display(&defaults_);
            return;
        }
        bool options_given = false, texts_given = false;
        for (int type = 0; type < HE_LINE_TYPES; ++type) {
            const bool catch_all = type >= he_xother;
            if (catch_all ? named_[type - he_xother] : header[type] != nullptr) continue;
            he_header_display &d = o_->headers[type];
            release_display(&d);
            d = defaults_;
            d.optdup = options_given;
            options_given = true;
            if (catch_all) {
                d.fillin = d.addin = d.relabel = nullptr;
                d.filldup = d.adddup = d.relabeldup = FALSE;
            } else {
                d.filldup = d.adddup = d.relabeldup = texts_given;
                texts_given = true;
            }
        }
        if (!options_given) dispose_options(&defaults_.options);
        if (!texts_given) discard_texts(&defaults_);
        if (!options_given) return;
        take_in(o_, defaults_.precedence);
        if (texts_given && (defaults_.fillin != nullptr || defaults_.addin != nullptr)) o_->filladd = TRUE;
    }

    he_header_options *o_;
    he_header_display defaults_;
    bool had_defaults_ = false;
    bool named_[3] = {};    // pseudo labels given: X-OTHERS, CONTENT-OTHERS, OTHERS
    bool touched_[3] = {};  // an option was processed for that catch-all
    TextChain chain_, defaults_chain_;
};

}  // namespace
}  // namespace vorl::header

extern "C" {

rp_replyval he_read_options(FILE *options_file, he_header_options **he_options) {
    const bool existing = *he_options != nullptr;
    if (!existing) he_init_options(he_options);
    if (*he_options == nullptr) return 220;

    vorl::header::OptionFile of{};
    of.file = options_file;
    of.stack.first_ptr = &of.file;
    of.stack.index = 1;
    of.stack.report = TRUE;
    of.stack.trim = FILE_STACK_TRIM_TRAILING;
    of.stack.maxind = 5;
    of.comments = vorl::charset_of(";#!");

    he_header header;
    he_init_header(header);
    const rp_replyval read = he_read_legal_header(header, &of, vorl::header::he_read_options_line);
    close_file_stack(&of.stack);
    if (read >= 128) {
        he_dispose_header(header);
        return read;
    }
    if (existing) vorl::header::make_displays_private(*he_options);
    vorl::header::Apply(*he_options).run(header);
    he_dispose_header(header);
    return 9;
}

rp_replyval he_read_options_file(vstring *filename, he_header_options **he_options) {
    *he_options = nullptr;
    FILE *f = nullptr;
    if (os_open_file(&f, filename, read_only, 0, nullptr, nullptr) != 1 || f == nullptr) return 170;
    const rp_replyval result = he_read_options(f, he_options);
    os_close_file(f);
    if (result >= 128) he_dispose_options(he_options);
    return result;
}

}  // extern "C"
