// ch_oid.cc - object identifiers as text, compared and looked up.
//
// Interface (oid.h): x400_encode_oid, x400_decode_oid, x400_compare_oid,
// x400_find_oid, x400_dispose_oid_list, pointer_to_oid_array,
// x400_any_oid_value.
//
// Text forms: dotted ("1.2.840") and labelled ("iso(1) member-body(2)
// (3)"), where each arc is written as the label the database's label tree
// gives it, "(", its number and ")".  Labels are looked up arc by arc down
// the tree; once an arc is missing, no later arc gets a label.  A decoded
// labelled text keeps only the numbers in parentheses.
//
// Arcs are 96-bit unsigned numbers; at most 20 arcs (the routines use the
// absolute value of length, cut at 20).  Results are cut silently at the
// capacity of the caller's string.  No diagnostics: decode reports failure
// by its result, keeping the arcs read before it.
#include <cstdlib>
#include <cstring>
#include <string_view>

// util/charset.h comes first: inside vorl::charset the type is ::charset.
#include "util/charset.h"
#include "charset/ch_internal.h"
#include "vorl/charset/oid.h"
#include "vorl/multi.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

extern "C" const oid_value x400_any_oid_value = {{0, 0, 0xFFFFFFFFu}};

namespace vorl::charset {
namespace {

int32_t arc_count(const oid *o) {
    const int64_t n = o->length < 0 ? -int64_t(o->length) : int64_t(o->length);
    return static_cast<int32_t>(n > OID_MAX_ARCS ? OID_MAX_ARCS : n);
}

// The label of each arc, as far as the tree knows them: *label receives
// the string index (0 none), and the next call looks below it.
class label_walk {
  public:
    explicit label_walk(const ch_master_record *m)
        : m_(m), head_(m != nullptr && m->oid_table != nullptr && m->oid_table_use > 1 ? m->oid_table[0].n : 0) {}
    int32_t next(const oid_value &arc) {
        if (head_ == 0) return 0;
        uint32_t v[OID_VALUE_WORDS];
        if (multi_adddigit(v, arc.digits, 1, OID_VALUE_WORDS) != 0) return head_ = 0;
        const int32_t node = ch_oid_child(m_, head_, v);
        if (node == 0) return head_ = 0;
        head_ = m_->oid_table[node].n;
        return m_->oid_table[node].name;
    }

  private:
    const ch_master_record *m_;
    int32_t head_;
};

// Reads one arc from a blank-compressed part, from the 1-based position
// pos to a blank or the part's end.
bool read_arc(std::string_view part, int32_t pos, oid_value *arc) {
    static const ::charset blank = charset_of(" ");
    vstring v;
    initstring(&v, part.data(), static_cast<int32_t>(part.size()));
    oid_value value{};
    if (!multi_getnum(&v, &pos, value.digits, OID_VALUE_WORDS, &blank)) return false;
    *arc = value;
    return true;
}

// Splits text at sep and hands each non-empty blank-compressed part to
// take; false as soon as take refuses one.
template <class F>
bool each_part(std::string_view text, char sep, F take) {
    while (!text.empty()) {
        const size_t end = text.find(sep);
        const std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        vstring part;
        initstring(&part, raw.data(), static_cast<int32_t>(raw.size()));
        compress_blanks(&part, &part);
        if (part.length > 0 && !take(std::string_view(part.body, static_cast<size_t>(part.length)))) return false;
    }
    return true;
}

}  // namespace
}  // namespace vorl::charset

extern "C" void x400_encode_oid(const oid *oid_number, vstring *oid_string, boolean labels) {
    using namespace vorl::charset;
    if (oid_string == nullptr) return;
    oid_string->length = 0;
    if (oid_number == nullptr) return;
    label_walk walk(labels ? ch_master_table : nullptr);
    const int32_t n = arc_count(oid_number);
    for (int32_t i = 0; i < n; ++i) {
        const oid_value &arc = oid_number->arcs[i];
        if (!labels) {
            if (i > 0) catchar(oid_string, '.');
            multi_catinteger(oid_string, arc.digits, OID_VALUE_WORDS, 10);
            continue;
        }
        if (i > 0) catchar(oid_string, ' ');
        const std::string_view label = ch_string(ch_master_table, walk.next(arc));
        catnchar(oid_string, label.data(), static_cast<int32_t>(label.size()));
        catchar(oid_string, '(');
        multi_catinteger(oid_string, arc.digits, OID_VALUE_WORDS, 10);
        catchar(oid_string, ')');
    }
}

extern "C" boolean x400_decode_oid(const vstring *oid_string, oid *oid_number) {
    using namespace vorl::charset;
    if (oid_number == nullptr) return FALSE;
    oid_number->length = 0;
    if (oid_string == nullptr || oid_string->length <= 0) return FALSE;
    const std::string_view text(oid_string->body,
                                static_cast<size_t>(oid_string->length > VSTRING_CAPACITY ? VSTRING_CAPACITY
                                                                                            : oid_string->length));
    const bool labelled = text.find('(') != std::string_view::npos;
    auto take = [&](std::string_view part) {
        if (oid_number->length >= OID_MAX_ARCS) return false;
        int32_t pos = 1;
        if (labelled) {
            const size_t open = part.find('(');
            if (open == std::string_view::npos) return false;
            pos = static_cast<int32_t>(open) + 2;
        }
        if (!read_arc(part, pos, &oid_number->arcs[oid_number->length])) return false;
        ++oid_number->length;
        return true;
    };
    const bool ok = each_part(text, labelled ? ')' : '.', take);
    return ok && oid_number->length > 0 ? TRUE : FALSE;
}

extern "C" boolean x400_compare_oid(const oid *first, const oid *second) {
    if (first == nullptr || second == nullptr) return FALSE;
    const int32_t n = vorl::charset::arc_count(first);
    if (n != vorl::charset::arc_count(second)) return FALSE;
    for (int32_t i = 0; i < n; ++i) {
        const oid_value &b = second->arcs[i];
        if (std::memcmp(&b, &x400_any_oid_value, sizeof b) == 0) continue;
        if (std::memcmp(&first->arcs[i], &b, sizeof b) != 0) return FALSE;
    }
    return TRUE;
}

extern "C" int x400_find_oid(const oid *oid_number, const oid *oid_table, int oid_table_length) {
    if (oid_table == nullptr) return 0;
    for (int i = 0; i < oid_table_length; ++i)
        if (x400_compare_oid(oid_number, &oid_table[i])) return i + 1;
    return 0;
}

extern "C" void x400_dispose_oid_list(oid_list **list) {
    if (list == nullptr) return;
    while (oid_list *node = *list) {
        *list = node->link;
        std::free(node);
    }
}

extern "C" oid *pointer_to_oid_array(void *p) { return static_cast<oid *>(p); }
