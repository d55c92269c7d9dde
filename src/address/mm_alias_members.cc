// mm_alias_members.cc - handing out the members of an alias one at a time,
// with the subaddress of the expanded address put into each member.
//
// mm_catsubaddress copies a member pattern character by character and
// keeps one character of look-behind: the start of a component (the
// pattern's start and after "!", "%" or ":"), a separator not written yet
// ("+", "/", "=" or the subaddress character), an ordinary character, or a
// pending insertion (the "*" that followed a separator or a component
// start, with that separator and at most one digit after the "*").  The
// next character, or the end of the pattern, settles the look-behind: a
// separator is written; an insertion writes its separator and the
// subaddress (or the element the digit picks) when the subaddress is not
// empty, and nothing at all when it is.  A "*" on a pending insertion
// cancels it: the separator and that "*" are written.
//
// mmc_next_user takes the next member from the alias file's member entries,
// from a list read through the URL layer or from one line of items, runs it
// through mm_catsubaddress when there is a subaddress, and passes over
// members that carry the MAIL_OFF text when asked to.  A list read to its
// end gives its URL context back and forgets its number, so that a further
// call cannot read or close a context that someone else opened since.
//
// Interface (vorl/address/alias.h): mm_catsubaddress, mmc_next_user.
//
// Diagnostics: none; the result says whether a member was produced.
#include <algorithm>
#include <cstring>

#include "vorl/address/alias.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/url.h"
#include "vorl/util/number.h"
#include "vorl/util/search.h"
#include "vorl/util/strings.h"

namespace vorl::address {
namespace {

// The configured subaddress character; NUL (none) without a configuration.
char subaddress_char() {
    return mm_master_table != nullptr ? mm_master_table->mailer_configuration.subaddress_char[0] : '\0';
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// One run of mm_catsubaddress over a pattern.
class subaddress_writer {
  public:
    subaddress_writer(vstring *addr, const vstring *subaddress)
        : addr_(addr), subaddress_(subaddress), subaddress_char_(subaddress_char()) {
        if (subaddress_ == nullptr || subaddress_->length <= 0) subaddress_ = nullptr;
    }

    void put(char ch) {
        if (ch == '*') {
            star();
            return;
        }
        if (state_ == state::insertion && element_ < 0 && is_digit(ch)) {
            element_ = ch - '0';
            return;
        }
        settle();
        if (ch == '!' || ch == '%' || ch == ':') {
            catchar(addr_, ch);
            state_ = state::component_start;
        } else if (ch == '+' || ch == '/' || ch == '=' || (subaddress_char_ != '\0' && ch == subaddress_char_)) {
            separator_ = ch;
            has_separator_ = true;
            state_ = state::separator;
        } else {
            catchar(addr_, ch);
            state_ = state::normal;
        }
    }

    // Settles the look-behind: at the end of the pattern, and before every
    // character that neither marks nor selects.
    void settle() {
        if (state_ == state::separator) catchar(addr_, separator_);
        if (state_ == state::insertion && subaddress_ != nullptr) {
            if (has_separator_) catchar(addr_, separator_);
            if (element_ < 0) catvstring(addr_, subaddress_);
            else catelement(addr_, element_, subaddress_char_, subaddress_);
        }
        state_ = state::normal;
        has_separator_ = false;
        element_ = -1;
    }

  private:
    enum class state { component_start, separator, normal, insertion };

    void star() {
        switch (state_) {
        case state::separator:
            state_ = state::insertion;  // keeps its separator
            element_ = -1;
            return;
        case state::component_start:
            state_ = state::insertion;
            has_separator_ = false;
            element_ = -1;
            return;
        case state::insertion:
            if (has_separator_) catchar(addr_, separator_);
            catchar(addr_, '*');
            state_ = state::normal;
            has_separator_ = false;
            element_ = -1;
            return;
        case state::normal:
            catchar(addr_, '*');
            return;
        }
    }

    vstring *addr_;
    const vstring *subaddress_;  // null when empty
    char subaddress_char_;
    state state_ = state::component_start;
    char separator_ = '\0';
    bool has_separator_ = false;
    int32_t element_ = -1;  // the digit after the "*", -1 for the whole subaddress
};

void clear(vstring *v) {
    if (v == nullptr) return;
    v->length = 0;
    v->body[0] = '\0';
}

// The member at *alias_entry of the alias file's member entries.
bool next_pool_member(int32_t *alias_entry, int32_t alias_last, vstring *raw) {
    const mm_master_record *m = mm_master_table;
    if (alias_entry == nullptr || m == nullptr || m->alias_member == nullptr) return false;
    const int32_t entry = *alias_entry;
    if (entry < 1 || entry >= alias_last || entry > m->alias_member_use) return false;
    mm_get_pool_string(raw, m->alias_member[entry - 1]);
    *alias_entry = entry + 1;
    return true;
}

// The next item of a list read through URL context *alias_index; at the
// end the context is closed and its number forgotten.
bool next_list_member(mm_context *context, int32_t *alias_index, bigvstring *line, int32_t *lineptr,
                      vstring *raw) {
    if (alias_index == nullptr || *alias_index <= 0 || line == nullptr || lineptr == nullptr) return false;
    if (line->length < 0 || line->length > BIGVSTRING_CAPACITY) line->length = 0;
    for (;;) {
        while (*lineptr > line->length || *lineptr < 1) {
            const int32_t r = mmc_read_url(*alias_index, line);
            if (r == 2) continue;  // an include file was opened: its lines follow
            if (r != 1) {
                mmc_close_url(*alias_index, mm_url_same);
                *alias_index = 0;
                line->length = 0;
                *lineptr = 1;
                return false;
            }
            *lineptr = 1;
        }
        if (mmc_bigget_url_string(context, *alias_index, TRUE, raw, ',', line, lineptr, TRUE)) return true;
        *lineptr = line->length + 1;  // nothing left on this line
    }
}

// The next item of the line.
bool next_line_member(mm_context *context, bigvstring *line, int32_t *lineptr, vstring *raw) {
    if (line == nullptr || lineptr == nullptr) return false;
    return mmc_bigget_url_string(context, 0, FALSE, raw, ',', line, lineptr, TRUE) != FALSE;
}

// Whether addr holds the configured MAIL_OFF text, without regard to
// case: each place where its first character stands (in either case) is
// compared.
bool holds_mail_off(const vstring *addr) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->mail_off.length <= 0) return false;
    const vstring &off = m->mail_off;
    const int32_t n = std::clamp(addr->length, 0, VSTRING_CAPACITY), k = std::min(off.length, VSTRING_CAPACITY);
    if (k > n) return false;
    const unsigned char first = static_cast<unsigned char>(off.body[0]);
    const char lower = static_cast<char>(convert_to_lowercase[first]);
    const char upper = static_cast<char>(convert_to_uppercase[first]);
    const auto same_at = [&](const char *at) {
        for (int32_t i = 0; i < k; ++i)
            if (convert_to_lowercase[static_cast<unsigned char>(at[i])] !=
                convert_to_lowercase[static_cast<unsigned char>(off.body[i])])
                return false;
        return true;
    };
    const char *p = addr->body, *last = addr->body + (n - k);
    while (p <= last) {
        const size_t left = static_cast<size_t>(last - p) + 1;
        const char *a = static_cast<const char *>(std::memchr(p, lower, left));
        const char *b = lower == upper ? nullptr : static_cast<const char *>(std::memchr(p, upper, left));
        const char *at = a == nullptr ? b : (b == nullptr ? a : std::min(a, b));
        if (at == nullptr) return false;
        if (same_at(at)) return true;
        p = at + 1;
    }
    return false;
}

}  // namespace
}  // namespace vorl::address

using namespace vorl::address;

void mm_catsubaddress(vstring *addr, const char *Ptr, int32_t length, const vstring *mbox_subaddress) {
    if (addr == nullptr || Ptr == nullptr || length <= 0) return;
    // Without a "*" nothing is marked: the pattern is the member.
    if (std::memchr(Ptr, '*', static_cast<size_t>(length)) == nullptr) {
        catnchar(addr, Ptr, length);
        return;
    }
    subaddress_writer w(addr, mbox_subaddress);
    for (int32_t i = 0; i < length; ++i) w.put(Ptr[i]);
    w.settle();
}

int32_t mmc_next_user(vstring *addr, vstring *pat_addr, int32_t *alias_entry, int32_t alias_last,
                      struct mm_context *alias_context, int32_t *alias_index, int32_t alias_using,
                      bigvstring *alias_line, int32_t *alias_lineptr, const vstring *mbox_subaddress,
                      boolean check_mail_off) {
    clear(pat_addr);
    clear(addr);
    if (addr == nullptr) return 0;
    const bool insert = mbox_subaddress != nullptr && mbox_subaddress->length >= 0;
    for (;;) {
        vstring raw;
        clear(&raw);
        bool found = false;
        switch (alias_using) {
        case mm_using_pool:
            found = next_pool_member(alias_entry, alias_last, &raw);
            break;
        case mm_using_file:
            found = next_list_member(alias_context, alias_index, alias_line, alias_lineptr, &raw);
            break;
        case mm_using_line:
            found = next_line_member(alias_context, alias_line, alias_lineptr, &raw);
            break;
        default:
            break;
        }
        clear(pat_addr);
        clear(addr);
        if (!found) return 0;
        if (insert) {
            if (pat_addr != nullptr) copyvstring(pat_addr, &raw);
            mm_catsubaddress(addr, raw.body, raw.length, mbox_subaddress);
        } else {
            copyvstring(addr, &raw);
        }
        if (alias_using == mm_using_line && !insert) return 1;
        if (check_mail_off == FALSE || !holds_mail_off(addr)) return 1;
    }
}
