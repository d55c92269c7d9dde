// mm_sender_rewrite.cc - rewriting the addresses of one header line for a
// destination: each mailbox routed as a header address, translated by the
// reverse steps (mm_reverse_translate.cc), its display name and comments
// treated as asked, and the line written back, handed to the caller's
// overflow callback in parts when it grows past the destination's limits.
//
// Interface (vorl/address/route.h): mmc_sender_rewrite, mm_sender_rewrite,
// max_commentinc, max_personalinc.
//
// Output: the first 8192 characters in a bigvstring, the rest in a chain
// of bigvstringl nodes of 8192 each, appended at the chain's tail (the
// tail is kept, so a long line costs time linear in its length).  The
// callback is handed the output and its chain; the output then starts
// empty again with the counts.
//
// Forms written that keep every line parseable: a group is always closed
// (an empty group as "name: ;"); an element whose mailbox was dropped
// writes neither a separator nor its comment; a display name that decodes
// for the destination into CR, LF or NUL stays in its encoded form; a
// translated address that carries its own phrase and brackets gets no
// second display name.
//
// Diagnostics: debug lines at the context's debug level (mm_environment.
// debug without one): the entry, parse and return lines at 3 and up, the
// steps of each mailbox at 2 and up; nothing is reported to the caller.
#include <cstring>
#include <string_view>

#include "address/ap_internal.h"
#include "address/sender_rewrite_internal.h"
#include "util/charset.h"
#include "vorl/address/route.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/header/encoded_words.h"
#include "vorl/util/strings.h"

namespace vorl::address {
namespace {

constexpr int32_t kRoom = VSTRING_CAPACITY;  // what one more address may take

int32_t len(const vstring &v) { return v.length < 0 ? 0 : v.length; }

std::string_view view(const vstring &v) { return {v.body, static_cast<size_t>(len(v))}; }

bool eight_bit(std::string_view t) {
    for (char c : t)
        if (static_cast<unsigned char>(c) & 0x80) return true;
    return false;
}

// Keeps every atom character, blank and tab of text (inside the outer
// parentheses when paren is true).
void strip_specials(vstring *text, bool paren) {
    vstring out;
    out.length = 0;
    int32_t from = 0, to = len(*text);
    if (paren && to >= 2 && text->body[0] == '(' && text->body[to - 1] == ')') {
        catchar(&out, '(');
        from = 1;
        to -= 1;
    } else {
        paren = false;
    }
    for (int32_t i = from; i < to; ++i) {
        const unsigned char c = static_cast<unsigned char>(text->body[i]);
        if (ap_isatomchar(c) || c == ' ' || c == '\t') catchar(&out, static_cast<char>(c));
    }
    if (paren) catchar(&out, ')');
    copyvstring(text, &out);
}

// Whether an encoded word of text carries CR, LF or NUL in its bytes
// (Q or B encoding, any character set): the decoder would turn them into
// blanks, and such a name is better left as it was written.
bool encodes_line_break(std::string_view text) {
    auto bad = [](unsigned v) { return v == '\r' || v == '\n' || v == 0; };
    for (size_t at = text.find("=?"); at != std::string_view::npos; at = text.find("=?", at + 2)) {
        const size_t q1 = text.find('?', at + 2);
        if (q1 == std::string_view::npos || q1 + 2 >= text.size() || text[q1 + 2] != '?') continue;
        const char enc = text[q1 + 1];
        const size_t end = text.find("?=", q1 + 3);
        if (end == std::string_view::npos) break;
        const std::string_view body = text.substr(q1 + 3, end - q1 - 3);
        if (enc == 'Q' || enc == 'q') {
            for (size_t i = 0; i + 2 < body.size(); ++i) {
                if (body[i] != '=') continue;
                const int hi = convertci(body[i + 1]), lo = convertci(body[i + 2]);
                if (hi >= 0 && lo >= 0 && bad(static_cast<unsigned>(hi * 16 + lo))) return true;
            }
        } else if (enc == 'B' || enc == 'b') {
            unsigned acc = 0;
            int bits = 0;
            for (char c : body) {
                int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                        : c >= 'a' && c <= 'z' ? c - 'a' + 26
                        : c >= '0' && c <= '9' ? c - '0' + 52
                        : c == '+'             ? 62
                        : c == '/'             ? 63
                                               : -1;
                if (v < 0) continue;
                acc = (acc << 6) | static_cast<unsigned>(v);
                bits += 6;
                if (bits >= 8) {
                    bits -= 8;
                    if (bad((acc >> bits) & 0xff)) return true;
                }
            }
        }
        at = end;
    }
    return false;
}

// The output of one line: 8192 characters, then the tail-appended chain.
class line_output {
  public:
    line_output() { primary_.length = 0; }
    ~line_output() { dispose_bigvstringl_list(&head_); }
    line_output(const line_output &) = delete;
    line_output &operator=(const line_output &) = delete;

    int32_t chars() const { return chars_; }

    void put(std::string_view t) {
        while (!t.empty()) {
            bigvstring *into = &primary_;
            if (primary_.length >= BIGVSTRING_CAPACITY) {
                if (tail_ == nullptr || tail_->val.length >= BIGVSTRING_CAPACITY) {
                    bigvstringl *node = nullptr;
                    new_bigvstringl_cache(&node);
                    if (node == nullptr) return;  // the heap is exhausted
                    node->link = nullptr;
                    node->prev = tail_;
                    node->index = nullptr;
                    node->val.length = 0;
                    if (tail_ != nullptr) tail_->link = node;
                    else head_ = node;
                    tail_ = node;
                }
                into = &tail_->val;
            }
            const size_t room = static_cast<size_t>(BIGVSTRING_CAPACITY - into->length);
            const size_t n = t.size() < room ? t.size() : room;
            std::memcpy(into->body + into->length, t.data(), n);
            into->length += static_cast<int32_t>(n);
            into->body[into->length] = '\0';
            chars_ += static_cast<int32_t>(n);
            t.remove_prefix(n);
        }
    }
    void put(const vstring &v) { put(view(v)); }

    // Hands the output to the callback and starts empty again.
    void hand_over(void *callback_context, mm_rewrite_overflow callback) {
        if (callback != nullptr) callback(callback_context, &primary_, head_);
        dispose_bigvstringl_list(&head_);
        tail_ = nullptr;
        primary_.length = 0;
        primary_.body[0] = '\0';
        chars_ = 0;
    }

    // Moves the output into the line and its chain (the old chain freed).
    void finish(bigvstring *line, bigvstringl **chain) {
        copybigvstring(line, &primary_);
        if (chain != nullptr) {
            dispose_bigvstringl_list(chain);
            *chain = head_;
        } else {
            dispose_bigvstringl_list(&head_);
        }
        head_ = tail_ = nullptr;
    }

  private:
    bigvstring primary_;
    bigvstringl *head_ = nullptr;
    bigvstringl *tail_ = nullptr;
    int32_t chars_ = 0;
};

struct line_rewriter {
    header_line_settings s{};
    int32_t address_type = 0, comments = 0, personal = 0, grey = 0, restricted = 0, max_addresses = 0,
            max_chars = 0;
    void *callback_context = nullptr;
    mm_rewrite_overflow callback = nullptr;
    line_output out;
    int32_t addresses = 0;      // written since the last hand-over
    int32_t items = 0;          // mailboxes and groups outside groups since then
    int32_t group_count = 0;    // written in the current group since then
    bool in_group = false;
    vstring group_name{};       // the open group's name, quoted

    bool room_for_another() const {
        return callback == nullptr || (out.chars() + kRoom < max_chars && addresses < max_addresses);
    }

    void restart() {
        out.hand_over(callback_context, callback);
        addresses = 0;
        items = 0;
        group_count = 0;
    }

    void open_group() {
        out.put(group_name);
        out.put(": ");
    }

    // The separator before a mailbox (or, outside groups, before a group).
    void separate() {
        const bool earlier = in_group ? group_count > 0 : items > 0;
        if (!earlier) return;
        if (room_for_another()) {
            out.put(s.ids ? " " : ", ");
            return;
        }
        if (in_group && !s.ids) out.put(" ;");
        restart();
        if (in_group && !s.ids) open_group();
    }

    void process_mailbox(ap_mailbox *mbox);
    bool element(ap_address *elem);
    void comment(const ap_address *elem);
    void display_name(mailbox_state &state, const vstring &address, vstring *name);
    void write_mailbox(const vstring &name, const vstring &address, const mailbox_state &state);
};

void line_rewriter::display_name(mailbox_state &state, const vstring &address, vstring *name) {
    if (state.have_incoming_name) copyvstring(name, &state.incoming_name);
    switch (personal) {
    case pemapping:
        if (mm_master_table != nullptr && mm_master_table->personal_names_map_index > 0) {
            vstring input, result;
            copyvstring(&input, name);
            catchar(&input, '|');
            catvstring(&input, &address);
            charset flags = state.flags;
            mmc_apply_mapping(s.context, &input, mm_master_table->personal_names_map_index, &result, &flags);
            if (mapping_matched(flags)) {
                copyvstring(name, &result);
                if (s.debug >= 2) ap_debug_line("  Personal name mapping result: %.*s\n", len(result), result.body);
            }
            break;
        }
        [[fallthrough]];
    case strip: strip_specials(name, false); break;
    case omit:
    case returnpathomit: name->length = 0; break;
    default: break;
    }
}

// The first "<" of a translated address outside its quoted strings,
// domain literals and comments, or npos.
size_t unquoted_bracket(std::string_view a) {
    char close = 0;  // the end of the quoted string or literal being read
    int comments = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const char c = a[i];
        if (c == '\\' && (close != 0 || comments > 0)) ++i;
        else if (close != 0) close = c == close ? 0 : close;
        else if (c == '(') ++comments;
        else if (c == ')' && comments > 0) --comments;
        else if (comments > 0) continue;
        else if (c == '"') close = '"';
        else if (c == '[') close = ']';
        else if (c == '<') return i;
    }
    return std::string_view::npos;
}

void line_rewriter::write_mailbox(const vstring &name_in, const vstring &address, const mailbox_state &state) {
    vstring name;
    copyvstring(&name, &name_in);
    if (name.length > 0 && s.context != nullptr &&
        (s.context->mm_dest_charset7.length > 0 || s.context->mm_dest_charset8.length > 0)) {
        // A name whose words decode to CR, LF or NUL keeps its encoded
        // form: decoded, it would break the header line open.
        vstring decoded;
        he_decode_vstring(&name, &decoded, &s.context->mm_dest_charset7, &s.context->mm_dest_charset8);
        if (!encodes_line_break(view(name)) &&
            view(decoded).find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos)
            copyvstring(&name, &decoded);
    }
    std::string_view a = view(address);
    // A translation that wrote a phrase and brackets of its own is
    // written as it stands: another name in front would break the line.
    // Where the line takes no name (identifiers, a return path), only its
    // bracketed part is written, since a bracket around the phrase would
    // leave a line that does not parse.
    const size_t own_bracket = a.empty() || a.front() == '<' ? std::string_view::npos : unquoted_bracket(a);
    if (own_bracket != std::string_view::npos) {
        name.length = 0;
        if (s.ids || personal == returnpathomit) a.remove_prefix(own_bracket);
    }
    bool bracket = false;
    if (name.length > 0) {
        vstring quoted;
        ap_make_quotedstring(&quoted, &name, 4);
        out.put(quoted);
        out.put(" ");
        bracket = true;
    } else if (s.ids || personal == returnpathomit) {
        bracket = true;
    }
    if (bracket && (a.empty() || a.front() != '<')) out.put("<");
    out.put(a);
    if (bracket && (a.empty() || a.back() != '>')) out.put(">");
    if (state.forward_comment && state.forward.length > 0) {
        out.put(" (");
        out.put(state.forward);
        out.put(")");
    }
    if (state.comments.length > 0) {
        out.put(" ");
        out.put(state.comments);
    }
    addresses += 1;
    if (in_group) group_count += 1;
    else items += 1;
}

void line_rewriter::process_mailbox(ap_mailbox *mbox) {
    mailbox_state state;
    charset_add(&state.flags, 'B');
    charset_add(&state.flags, s.backward ? 'R' : 'F');
    if (s.ids) charset_add(&state.flags, 'I');

    // 1. The translation before rewriting; a translated address is parsed
    // again and its mailbox takes the place of the line's.
    vstring text;
    ap_address_list *translated_list = nullptr;
    const translation before = reverse_before(s, mbox, &text, &state);
    if (before == translation::removed) return;
    if (before == translation::translated) {
        bigvstring big;
        biginitstring(&big, text.body, len(text));
        translated_list = mmc_address_to_tree(s.context, &big, nullptr, 0, 0, 0, TRUE);
        ap_mailbox *other = ap_addr_list_ref_to_mbox_first(translated_list);
        if (other != nullptr) mbox = other;
    }

    // 2. Rewriting.
    vstring address, name, mailbox, route1, route2;
    address.length = name.length = mailbox.length = route1.length = route2.length = 0;
    if (s.ids) {
        ap_mailbox_ref_to_vstring(&address, mbox, FALSE, AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN);
        phrase_of(s.context, mbox, &name);
        if (s.debug >= 2) ap_debug_line("  Repaired result: %.*s\n", len(address), address.body);
    } else {
        unsigned char flags[REWRITE_FLAG_COUNT];
        (void)mmc_tree_to_mailbox(s.context, mbox, &address, &name, &mailbox, &route1, &route2, flags, FALSE,
                                  s.backward, address_type, grey, restricted);
        if (s.debug >= 2) ap_debug_line("  Rewrite rules result: %.*s\n", len(address), address.body);
    }
    ap_dispose_address_list(translated_list);
    if (address.length <= 0) return;

    // 3. and 4. The reverse URL and the translation after rewriting.
    reverse_url(s, &address);
    if (reverse_after(s, &address, &name, &state) == translation::removed) return;

    // 5. The display name, 6. the separator, 7. the output.
    if (!s.ids) display_name(state, address, &name);
    separate();
    write_mailbox(name, address, state);
}

// Writes one list element; true when it wrote anything.
bool line_rewriter::element(ap_address *elem) {
    const int32_t before = out.chars();
    const int32_t before_count = addresses;
    if (elem->kind == ap_mailbox_kind) {
        process_mailbox(elem->un.mbx);
        return addresses != before_count || out.chars() != before;
    }
    ap_group *group = elem->un.grp;
    if (!s.ids) {
        if (items > 0) {
            if (room_for_another()) out.put(", ");
            else restart();
        }
        vstring raw;
        segcopystring(&raw, &group->name);
        ap_make_quotedstring(&group_name, &raw, 0);
        // A group's name is a phrase, so an empty one is written quoted.
        if (group_name.length == 0) initstrings(&group_name, "\"\"");
        open_group();
    }
    // On identifier lines only the members are written, as if outside.
    in_group = !s.ids;
    group_count = 0;
    for (ap_mailbox_list *m = group->list; m != nullptr; m = m->next) process_mailbox(m->mbox);
    in_group = false;
    if (s.ids) return addresses != before_count || out.chars() != before;
    out.put(group_count > 0 ? " ;" : ";");
    items += 1;
    return true;
}

// The element's comment, treated as asked, after a blank.
void line_rewriter::comment(const ap_address *elem) {
    if (comments == removed || comments == total || elem->comment.length <= 0) return;
    vstring text;
    segcopystring(&text, &elem->comment);
    const bool have_map = mm_master_table != nullptr && mm_master_table->comment_strings_map_index > 0;
    if (comments == comapping && have_map) {
        vstring input, result;
        copyvstring(&input, &text);
        catchar(&input, '|');
        charset flags;
        charset_clear(&flags);
        if (s.ids) charset_add(&flags, 'I');
        charset_add(&flags, s.backward ? 'R' : 'F');
        mmc_apply_mapping(s.context, &input, mm_master_table->comment_strings_map_index, &result, &flags);
        if (mapping_matched(flags)) {
            copyvstring(&text, &result);
            if (s.debug >= 2) ap_debug_line("  Comment string mapping result: %.*s\n", len(result), result.body);
        }
    } else if (comments == comapping || comments == clean) {
        strip_specials(&text, true);
    }
    const std::string_view t = view(text);
    if (t.empty() || t == "()") return;
    out.put(" ");
    if (!eight_bit(t) || t.size() < 2 || t.front() != '(' || t.back() != ')') {
        out.put(t);
        return;
    }
    vstring inner, charset8, language;
    initstring(&inner, t.data() + 1, static_cast<int32_t>(t.size() - 2));
    initstrings(&charset8, "UNKNOWN");
    language.length = 0;
    if (s.context != nullptr) {
        if (s.context->mm_header_charset8.length > 0) copyvstring(&charset8, &s.context->mm_header_charset8);
        copyvstring(&language, &s.context->mm_language);
    }
    he_encode_vstring(&inner, &inner, &charset8, &language, TRUE);
    out.put("(");
    out.put(inner);
    out.put(")");
}

}  // namespace
}  // namespace vorl::address

void mmc_sender_rewrite(struct mm_context *context, bigvstring *line, bigvstringl **chain, boolean ids,
                        boolean reverse, boolean backward, int32_t address_type, int32_t comments, int32_t personal,
                        int32_t grey, int32_t restricted, int32_t max_addresses, int32_t max_chars,
                        void *callback_context, mm_rewrite_overflow callback) {
    using namespace vorl::address;
    if (line == nullptr) return;
    if (context != nullptr) context->mm_access_failure = FALSE;
    const int32_t debug = context != nullptr ? context->mm_context_debug : mm_environment.debug;
    if (debug >= 3) ap_debug_line("mmc_sender_rewrite: Rewriting header line.\n");
    ap_address_list *list =
        mmc_address_to_tree(context, line, chain != nullptr ? *chain : nullptr, grey, restricted, 0, TRUE);
    if (list == nullptr) {
        if (ids && max_addresses == 1) {
            if (debug >= 3) ap_debug_line("  Parse unsuccessful -- bogus message id line deleted.\n");
            line->length = 0;
            line->body[0] = '\0';
            if (chain != nullptr) dispose_bigvstringl_list(chain);
        } else if (debug >= 3) {
            ap_debug_line("  Parse unsuccessful -- line unchanged.\n");
        }
    } else {
        if (debug >= 3) ap_debug_line("  Parse successful.\n");
        line_rewriter r;
        r.s = {context, debug, ids != 0, reverse != 0, backward != 0,
               mm_master_table != nullptr ? mm_master_table->use_reverse_database : 0};
        r.address_type = address_type;
        r.comments = comments;
        r.personal = personal;
        r.grey = grey;
        r.restricted = restricted;
        r.max_addresses = max_addresses;
        r.max_chars = max_chars;
        r.callback_context = callback_context;
        r.callback = callback;
        for (ap_address_list *e = list; e != nullptr; e = e->next) {
            if (e->elem == nullptr) continue;
            if (r.element(e->elem)) r.comment(e->elem);
        }
        r.out.finish(line, chain);
        ap_dispose_address_list(list);
    }
    if (debug >= 3) ap_debug_line("mmc_sender_rewrite: Returning.\n");
}

void mm_sender_rewrite(bigvstring *line, bigvstringl **chain, boolean reverse, boolean backward,
                       int32_t address_type, int32_t comments, int32_t personal, int32_t grey, int32_t restricted,
                       int32_t max_addresses, int32_t max_chars, void *callback_context,
                       mm_rewrite_overflow callback) {
    mmc_sender_rewrite(mm_context_default, line, chain, FALSE, reverse, backward, address_type, comments, personal,
                       grey, restricted, max_addresses, max_chars, callback_context, callback);
}

int32_t max_commentinc(int32_t a, int32_t b) { return a > b ? a : b; }

int32_t max_personalinc(int32_t a, int32_t b) { return a > b ? a : b; }
