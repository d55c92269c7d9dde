// mm_wadr_header_lists.cc - the header lines a submission gains from its
// recipients: the To, Cc, Bcc and local lists, each a chain of long-text
// nodes of entries separated by ", ".
//
// A mailbox still marked for the headers contributes its header form (the
// phrase and the address in angle brackets, or the address alone) to every
// active list; To, Cc and Bcc take an entry only once, compared without
// regard to case.  An entry is present when it stands whole in the list:
// at the start or after ", ", and up to the end or a ",".  So that a
// message of many recipients costs time in proportion to their number, the
// appender keeps per list the case-folded entries it appended; a list that
// was handed over or replaced since (its first or last node is no longer
// the one the set remembers) is searched through instead.
//
// Interface (vorl/enqueue/intake.h): presence_check; (enqueue/
// wadr_machine_internal.h): wadr_header_lines; (enqueue/
// wadr_lists_internal.h): wadr_append_entry, wadr_dispose_header_presence.
// Diagnostics: "  Adding %s header address %.*s" at the context's debug
// level above 1.
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "enqueue/wadr_machine_internal.h"
#include "vorl/enqueue/intake.h"
#include "vorl/util/strings.h"

namespace vorl::enqueue {
namespace {

// A set of case-folded entries: their texts one after another in one
// buffer, found through an open-addressing table of their hashes, so that
// an entry costs no allocation of its own.
class FoldedSet {
  public:
    void clear() {
        texts_.clear();
        slots_.clear();
        used_ = 0;
    }
    bool contains(std::string_view key) const {
        if (slots_.empty()) return false;
        const uint64_t h = hash(key);
        for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            const Slot &s = slots_[i];
            if (s.length == kEmpty) return false;
            if (s.hash == h && std::string_view(texts_).substr(s.offset, s.length) == key) return true;
        }
    }
    void insert(std::string_view key) {
        if (contains(key)) return;
        if (2 * (used_ + 1) > slots_.size()) grow();
        place({hash(key), static_cast<uint32_t>(texts_.size()), static_cast<uint32_t>(key.size())});
        texts_.append(key);
        ++used_;
    }

  private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        uint64_t hash = 0;
        uint32_t offset = 0, length = kEmpty;
    };
    static uint64_t hash(std::string_view key) { return std::hash<std::string_view>()(key); }
    void place(const Slot &slot) {
        for (size_t i = slot.hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1))
            if (slots_[i].length == kEmpty) {
                slots_[i] = slot;
                return;
            }
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
        for (const Slot &s : old)
            if (s.length != kEmpty) place(s);
    }
    std::string texts_;
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

}  // namespace
}  // namespace vorl::enqueue

// The entries appended to the To, Cc and Bcc lists of a context.
struct mm_header_presence {
    struct list_set {
        const bigvstringl *first = nullptr, *last = nullptr;
        vorl::enqueue::FoldedSet entries;
    } lists[3];
};

namespace vorl::enqueue {
namespace {

constexpr int32_t kMaxHeaderForm = 249;

std::string_view big_view(const bigvstring &v) {
    return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, BIGVSTRING_CAPACITY))};
}

// The whole text of a list.
std::string folded_text(const bigvstringl *first) {
    std::string text;
    for (const bigvstringl *n = first; n != nullptr; n = n->link) text += lower(big_view(n->val));
    return text;
}

bool whole_entry_in(const std::string &text, const std::string &entry) {
    for (size_t at = text.find(entry); at != std::string::npos; at = text.find(entry, at + 1)) {
        const bool start = at == 0 || (at >= 2 && text.compare(at - 2, 2, ", ") == 0);
        const size_t end = at + entry.size();
        if (start && (end == text.size() || text[end] == ',')) return true;
    }
    return false;
}

mm_header_presence *presence_of(mm_context *c) {
    if (c->mm_header_presence == nullptr) c->mm_header_presence = new (std::nothrow) mm_header_presence();
    return c->mm_header_presence;
}

// Appends the entry to the list unless (check) it holds it already.
void add_entry(mm_context *c, int which, bigvstringl **first, bigvstringl **last, std::string_view entry,
               bool check) {
    mm_header_presence *p = check ? presence_of(c) : nullptr;
    mm_header_presence::list_set *set = p != nullptr ? &p->lists[which] : nullptr;
    thread_local std::string key;
    key.assign(entry);
    for (char &ch : key) ch = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(ch)]);
    bool tracked = false;
    if (set != nullptr) {
        if (*first == nullptr) {
            set->entries.clear();
            set->first = set->last = nullptr;
            tracked = true;
        } else if (set->first == *first && set->last == *last) {
            if (set->entries.contains(key)) return;
            tracked = true;
        } else {
            vstring v{};
            set_text(&v, entry);
            if (presence_check(*first, &v)) return;
        }
    } else if (check) {
        vstring v{};
        set_text(&v, entry);
        if (presence_check(*first, &v)) return;
    }
    if (!wadr_append_entry(first, last, entry)) return;
    if (tracked) {
        set->entries.insert(key);
        set->first = *first;
        set->last = *last;
    }
}

}  // namespace

bool wadr_append_entry(bigvstringl **first, bigvstringl **last, std::string_view text) {
    if (text.size() > BIGVSTRING_CAPACITY - 2) text = text.substr(0, BIGVSTRING_CAPACITY - 2);
    const bool separator = *first != nullptr && (*first)->val.length > 0;
    const size_t need = text.size() + (separator ? 2 : 0);
    bigvstringl *node = *last;
    if (node == nullptr || static_cast<size_t>(node->val.length) + need > BIGVSTRING_CAPACITY) {
        bigvstringl *fresh = nullptr;
        new_bigvstringl_cache(&fresh);
        if (fresh == nullptr) return false;
        fresh->link = nullptr;
        fresh->prev = *last;
        fresh->index = nullptr;
        fresh->val.length = 0;
        fresh->val.body[0] = '\0';
        if (*last != nullptr) (*last)->link = fresh;
        else *first = fresh;
        *last = fresh;
        node = fresh;
    }
    if (separator) bigcatvstrings(&node->val, ", ");
    memcpy(node->val.body + node->val.length, text.data(), text.size());
    node->val.length += static_cast<int32_t>(text.size());
    node->val.body[node->val.length] = '\0';
    return true;
}

void wadr_header_lines(wadr_machine &w, mailbox_frame &f) {
    if (!f.current.add_to) return;
    mm_context *c = w.context();
    const std::string_view address = view(f.header_address);
    const std::string_view phrase = view(f.m.phrase);
    std::string form;
    if (!phrase.empty() && (address.empty() || address.back() != ';') &&
        phrase.size() + address.size() <= static_cast<size_t>(kMaxHeaderForm))
        form = std::string(phrase) + " <" + std::string(address) + ">";
    else
        form = std::string(address);
    set_text(&f.m.header_form, form);
    if (form.empty()) return;
    const std::string indent = alias_level_indent(w.state()->alias_level);
    if (c->mm_add_to != 0) {
        wadr_debug(c, 1, "%s  Adding %s header address %s\n", indent.c_str(), "To", form.c_str());
        add_entry(c, 0, &c->mm_to_line_first, &c->mm_to_line_last, form, true);
    }
    if (c->mm_add_cc != 0) {
        wadr_debug(c, 1, "%s  Adding %s header address %s\n", indent.c_str(), "Cc", form.c_str());
        add_entry(c, 1, &c->mm_cc_line_first, &c->mm_cc_line_last, form, true);
    }
    if ((w.state()->do_bcc & 1) != 0) {
        wadr_debug(c, 1, "%s  Adding %s header address %s\n", indent.c_str(), "Bcc", form.c_str());
        add_entry(c, 2, &c->mm_bcc_line_first, &c->mm_bcc_line_last, form, true);
    }
    if (c->mm_add_local != 0) add_entry(c, 0, &c->mm_local_line_first, &c->mm_local_line_last, form, false);
}

void wadr_dispose_header_presence(mm_context *context) {
    if (context == nullptr) return;
    delete context->mm_header_presence;
    context->mm_header_presence = nullptr;
}

}  // namespace vorl::enqueue

extern "C" boolean presence_check(const bigvstringl *first, const vstring *address) {
    using namespace vorl::enqueue;
    if (first == nullptr || address == nullptr || address->length <= 0) return FALSE;
    return whole_entry_in(folded_text(first), lower(view(*address))) ? TRUE : FALSE;
}
