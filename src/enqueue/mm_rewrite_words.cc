// mm_rewrite_words.cc - encoded words of a header line converted into the
// character set the "charset-conversion" mapping names for the pair of
// channels.
//
// Interface (enqueue/rewrite_internal.h): convert_line_words.  Internal:
// process_char (one character into the recogniser), restart_char (the
// replacement rewound to just before the "=" that began a word),
// mm_replace_char, mm_replace_vstring, mm_replace_bigvstring (appending
// to the replacement), mm_rewrite_writedec and mm_rewrite_writeenc (the
// transfer decoder's and encoder's line writers).
//
// The recogniser is fed the line's text character by character, its
// overflow chain following the value as one text.  A word "=?" charset
// ["*" language] "?" B|Q|H "?" text "?=" is probed at the end of its
// charset name: the probe base ("IN-CHAN=...;OUT-CHAN=...;IN-CHARSET=")
// followed by the name goes through the mapping, whose result names
// OUT-CHARSET (required), OUT-ENCODING and OUT-LANGUAGE.  At the closing
// "=" the word is decoded, converted through the context's conversion map
// (built again only when the pair changes) and written back: plain when
// the new set is ASCII-compatible and the text is safe as it stands, else
// as encoded words of the new set.  Converted text that holds a control
// byte other than TAB is always written encoded, so a word never puts a
// line break or other control into a field as raw text.  A word whose
// charset, mapping, options or map fail, or that converts to nothing,
// stays as written.
//
// Diagnostics: debug output above level 2 for each probe and conversion.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "enqueue/context_internal.h"
#include "enqueue/rewrite_internal.h"
#include "vorl/address/parse.h"
#include "vorl/charset/database.h"
#include "vorl/charset/lookup.h"
#include "vorl/charset/map.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/util/encdec.h"
#include "vorl/util/inline_options.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

constexpr int32_t kMaxCharsetName = 32;
constexpr int32_t kMaxEncodedText = 252;
constexpr int32_t kWordRoom = 58;
constexpr int32_t kEncoderMinimum = 10;

std::string_view view(const vstring &v) { return {v.body, static_cast<size_t>(std::clamp(v.length, 0, VSTRING_CAPACITY))}; }

void set_vstring(vstring *v, std::string_view text) {
    const auto n = static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY));
    if (n > 0) memcpy(v->body, text.data(), static_cast<size_t>(n));
    v->length = n;
    v->body[n] = '\0';
}

// ---- the replacement ----

void mm_replace_char(mm_rewrite_state *s, char c) {
    s->rc.replace_ltext.push_back(c);
    if (s->rc.replace_ltext.size() > BIGVSTRING_CAPACITY) s->rc.replace_location = insecondary;
}

void mm_replace_vstring(mm_rewrite_state *s, const vstring &v) {
    for (char c : view(v)) mm_replace_char(s, c);
}

void mm_replace_bigvstring(mm_rewrite_state *s, const char *p, int32_t n) {
    s->rc.replace_ltext.append(p, static_cast<size_t>(std::max(n, 0)));
    if (s->rc.replace_ltext.size() > BIGVSTRING_CAPACITY) s->rc.replace_location = insecondary;
}

// Rewinds the replacement to just before the "=" that began the word: a
// replacement not yet under way starts as the input up to that point.
void restart_char(mm_rewrite_state *s, std::string_view input) {
    if (!s->rc.replacing || !s->saved_in_replacement) {
        s->rc.replace_ltext.assign(input.substr(0, s->saved_position));
    } else {
        s->rc.replace_ltext.resize(std::min(s->saved_position, s->rc.replace_ltext.size()));
    }
    s->rc.replacing = true;
    s->rc.replace_location = s->rc.replace_ltext.size() > BIGVSTRING_CAPACITY ? insecondary : inprimary;
}

// ---- the transfer engine's writers ----

void mm_rewrite_writedec(void *context1, const bigvstring *line, int32_t) {
    auto *out = static_cast<bigvstring *>(context1);
    const int32_t n = std::min(std::max(line->length, 0), BIGVSTRING_CAPACITY - out->length);
    if (n > 0) memcpy(out->body + out->length, line->body, static_cast<size_t>(n));
    out->length += n;
}

char encoding_letter(int32_t encoding) {
    return encoding == content_encoding_base64 ? 'B' : encoding == content_encoding_quoted_printable ? 'Q' : 'H';
}

rp_replyval mm_rewrite_writeenc(void *context1, const bigvstring *line, da_flags) {
    auto *s = static_cast<mm_rewrite_state *>(context1);
    if (line->length <= 0) return RP_OK;
    if (s->rc.word_written) mm_replace_char(s, ' ');
    s->rc.word_written = true;
    mm_replace_char(s, '=');
    mm_replace_char(s, '?');
    mm_replace_vstring(s, s->rc.new_charset_name);
    if (s->rc.new_language_name.length > 0) {
        mm_replace_char(s, '*');
        mm_replace_vstring(s, s->rc.new_language_name);
    }
    mm_replace_char(s, '?');
    mm_replace_char(s, encoding_letter(s->rc.new_encoding));
    mm_replace_char(s, '?');
    mm_replace_bigvstring(s, line->body, line->length);
    mm_replace_char(s, '?');
    mm_replace_char(s, '=');
    return RP_OK;
}

// ---- the probe ----

bool charset_name_char(unsigned char c) {
    if (c <= ' ' || c >= 127) return false;
    return std::string_view("\"?@()<>,;:/[\\]=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool option_value(option **options, const char *name, vstring *value) {
    vstring key{};
    initstrings(&key, name);
    value->length = 0;
    return get_option_string(options, &key, value) != FALSE;
}

// The context's conversion map for the pair, reused when it already
// converts between them; null when it cannot be built.
ch_map *pair_map(mm_context *c, int32_t src, int32_t dst) {
    if (c->mm_charset_map == nullptr) {
        auto *fresh = static_cast<ch_map *>(std::malloc(sizeof(ch_map)));
        if (fresh == nullptr) return nullptr;
        ch_init_map(fresh);
        c->mm_charset_map = fresh;
    }
    ch_map *map = c->mm_charset_map;
    if (map->srccs == src && map->dstcs == dst) return map;
    if (map->srccs >= 0) ch_dispose_map(map);
    if (ch_build_map(src, dst, map, 0) != RP_OK) {
        map->srccs = map->dstcs = -1;
        return nullptr;
    }
    return map;
}

// The end of the charset name: true when the mapping names a usable
// output character set for it (state 3 follows), false otherwise.
bool probe(mm_rewrite_state *s) {
    mm_context *c = s->context;
    std::string name(view(s->old_charset_name));
    const size_t star = name.find('*');
    s->rc.new_language_name.length = 0;
    if (star != std::string::npos) {
        set_vstring(&s->rc.new_language_name, std::string_view(name).substr(star + 1));
        name.resize(star);
        set_vstring(&s->old_charset_name, name);
    }
    if (name.empty()) return false;
    s->old_charset_index = ch_find_charset(&s->old_charset_name);
    if (s->old_charset_index <= 0) return false;
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->char_conversion_map_index <= 0) return false;
    vstring probe_text = s->probe_base;
    catnchar(&probe_text, name.data(), static_cast<int32_t>(name.size()));
    vstring result{};
    charset flags{};
    mmc_apply_mapping(c, &probe_text, m->char_conversion_map_index, &result, &flags);
    const bool matched = flags.count > 0 && (flags.bits[0] & 1u) != 0;
    mm_debug(c, 2, "  Charset conversion probe %.*s: %s%.*s\n", probe_text.length, probe_text.body,
             matched ? "matched, " : "no match", matched ? result.length : 0, result.body);
    if (!matched) return false;
    option *options = nullptr;
    vstring_option_state parse{};
    vstring_options(&result, TRUE, &options, &parse);
    bool ok = false;
    vstring value{};
    if (option_value(&options, "OUT-LANGUAGE", &value) && value.length > 0) {
        if (value.body[0] == '*') {
            if (value.length > 1 && s->rc.new_language_name.length == 0)
                set_vstring(&s->rc.new_language_name, view(value).substr(1));
        } else {
            s->rc.new_language_name = value;
        }
    }
    s->rc.new_encoding = MM_NO_ENCODING;
    if (option_value(&options, "OUT-ENCODING", &value)) {
        bigvstring b{};
        biginitstring(&b, value.body, value.length);
        const content_encodings e = get_content_encoding(&b);
        if (e == content_encoding_quoted_printable || e == content_encoding_base64 || e == content_encoding_hexadecimal)
            s->rc.new_encoding = e;
    }
    if (option_value(&options, "OUT-CHARSET", &value) && value.length > 0 && value.length <= kMaxCharsetName) {
        s->new_charset_index = ch_find_charset(&value);
        if (s->new_charset_index > 0) {
            s->rc.new_charset_name = value;
            ok = pair_map(c, s->old_charset_index, s->new_charset_index) != nullptr;
        }
    }
    dispose_options(&options);
    return ok;
}

// ---- converting a word ----

bool ascii_compatible(int32_t index) {
    const ch_master_record *m = ch_master_table;
    return m != nullptr && index > 0 && index <= m->charset_def_use && m->charset_def[index - 1].ascii_equiv;
}

bool is_us_ascii(int32_t index) {
    vstring name{};
    initstrings(&name, "us-ascii");
    return index == ch_find_charset(&name);
}

// Whether the converted text may stand plain in the field.
bool plain_ok(const mm_rewrite_state *s, std::string_view text) {
    if (!ascii_compatible(s->new_charset_index)) return false;
    const bool us_ascii = is_us_ascii(s->new_charset_index);
    for (unsigned char ch : text) {
        if ((ch < ' ' && ch != '\t') || ch == 127) return false;  // a control stays encoded
        if (s->current_rewrite != rewrite_text && !ap_isatomchar(ch)) return false;
        if (!us_ascii && ch >= 128) return false;
    }
    return true;
}

void convert_word(mm_rewrite_state *s, std::string_view input) {
    mm_context *c = s->context;
    encdec_type rec;
    s->rc.bigtmpv2.length = 0;
    encdec_init(&rec, FALSE, static_cast<content_encodings>(s->rc.old_encoding), encdec_term_NONE,
                -BIGVSTRING_CAPACITY, nullptr);
    decode_bigvstring(&s->bigtmpv1, TRUE, &s->rc.bigtmpv2, mm_rewrite_writedec, &rec);
    ch_map *map = c->mm_charset_map;
    if (map == nullptr) return;
    int32_t n = 0;
    ch_apply_map(s->rc.bigtmpv2.body, s->rc.bigtmpv2.length, s->bigtmpv1.body, &n, -BIGVSTRING_CAPACITY, map);
    s->bigtmpv1.length = std::clamp(n, 0, BIGVSTRING_CAPACITY);
    if (s->bigtmpv1.length == 0) return;
    restart_char(s, input);
    const std::string_view text(s->bigtmpv1.body, static_cast<size_t>(s->bigtmpv1.length));
    mm_debug(c, 2, "  Encoded word converted to %.*s\n", s->rc.new_charset_name.length, s->rc.new_charset_name.body);
    if (plain_ok(s, text)) {
        mm_replace_bigvstring(s, s->bigtmpv1.body, s->bigtmpv1.length);
        return;
    }
    int32_t room = kWordRoom - s->rc.new_charset_name.length - s->rc.new_language_name.length -
                   (s->rc.new_language_name.length > 0 ? 1 : 0);
    room = std::max(room, kEncoderMinimum);
    s->rc.word_written = false;
    encdec_init(&rec, TRUE, static_cast<content_encodings>(s->rc.new_encoding), encdec_term_NONE, -room, nullptr);
    (void)encode_bigvstring(&s->bigtmpv1, FALSE, TRUE, s, mm_rewrite_writeenc, &rec);
}

// ---- the recogniser ----

void process_char(mm_rewrite_state *s, std::string_view input) {
    const auto ch = static_cast<unsigned char>(input[s->current_position]);
    if (s->rc.replacing) mm_replace_char(s, static_cast<char>(ch));
    switch (s->state) {
    case 0:
        if (ch == '=') {
            s->saved_in_replacement = s->rc.replacing;
            s->saved_position = s->rc.replacing ? s->rc.replace_ltext.size() - 1 : s->current_position;
            s->state = 1;
        }
        break;
    case 1:
        if (ch == '?') {
            s->old_charset_name.length = 0;
            s->state = 2;
        } else {
            s->state = 0;
        }
        break;
    case 2:
        if (ch == '?') {
            s->state = probe(s) ? 3 : 0;
        } else if (charset_name_char(ch) && s->old_charset_name.length < kMaxCharsetName) {
            s->old_charset_name.body[s->old_charset_name.length++] = static_cast<char>(ch);
        } else {
            s->state = 0;
        }
        break;
    case 3: {
        const unsigned char u = ch & 0xDF;
        s->rc.old_encoding = u == 'B'   ? content_encoding_base64
                             : u == 'Q' ? content_encoding_quoted_printable
                             : u == 'H' ? content_encoding_hexadecimal
                                        : MM_NO_ENCODING;
        if (s->rc.old_encoding == MM_NO_ENCODING) {
            s->state = 0;
            break;
        }
        if (s->rc.new_encoding == MM_NO_ENCODING) s->rc.new_encoding = s->rc.old_encoding;
        s->state = 4;
        break;
    }
    case 4:
        if (ch == '?') {
            s->bigtmpv1.length = 0;
            s->state = 5;
        } else {
            s->state = 0;
        }
        break;
    case 5:
        if (ch == '?') {
            s->state = 6;
        } else if (ch > ' ' && ch < 127 && s->bigtmpv1.length <= kMaxEncodedText) {
            s->bigtmpv1.body[s->bigtmpv1.length++] = static_cast<char>(ch);
        } else {
            s->state = 0;
        }
        break;
    case 6:
        if (ch == '=') convert_word(s, input);
        s->state = 0;
        break;
    default:
        s->state = 0;
        break;
    }
}

// Lays the replacement out into the line's value and a new overflow chain.
void store_replacement(mm_rewrite_state *s, he_line_buffer *line) {
    const std::string &r = s->rc.replace_ltext;
    size_t at = std::min<size_t>(r.size(), BIGVSTRING_CAPACITY);
    memcpy(line->ltext.body, r.data(), at);
    line->ltext.length = static_cast<int32_t>(at);
    line->ltext.body[at] = '\0';
    dispose_bigvstringl_list(&line->lover);
    bigvstringl *last = nullptr;
    while (at < r.size()) {
        bigvstringl *node = nullptr;
        new_bigvstringl_cache(&node);
        if (node == nullptr) break;
        const size_t n = std::min<size_t>(r.size() - at, BIGVSTRING_CAPACITY);
        memcpy(node->val.body, r.data() + at, n);
        node->val.length = static_cast<int32_t>(n);
        node->val.body[n] = '\0';
        node->link = nullptr;
        node->prev = last;
        node->index = nullptr;
        (last != nullptr ? last->link : line->lover) = node;
        last = node;
        at += n;
    }
    s->rc.replace_lover_first = line->lover;
    s->rc.replace_lover_last = last;
}

}  // namespace

void convert_line_words(mm_rewrite_state *s, he_line_buffer *line) {
    std::string input(line->ltext.body, static_cast<size_t>(std::clamp(line->ltext.length, 0, BIGVSTRING_CAPACITY)));
    for (const bigvstringl *o = line->lover; o != nullptr; o = o->link)
        input.append(o->val.body, static_cast<size_t>(std::clamp(o->val.length, 0, BIGVSTRING_CAPACITY)));
    s->rc.current_line = line;
    s->rc.replace_ltext.clear();
    s->rc.replacing = false;
    s->rc.replace_location = inprimary;
    s->rc.replace_lover_first = s->rc.replace_lover_last = nullptr;
    s->rc.new_encoding = MM_NO_ENCODING;
    s->state = 0;
    for (s->current_position = 0; s->current_position < input.size(); ++s->current_position) process_char(s, input);
    if (s->rc.replacing) store_replacement(s, line);
}

}  // namespace vorl::enqueue
