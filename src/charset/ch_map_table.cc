// ch_map_table.cc - building the state tables of conversion maps between
// single-byte sets, and from a single-byte set with private-use characters
// to UTF-8.
//
// Interface (ch_map_internal.h): build_trans_map (key 0, different sets)
// and build_unicode_trans_map (single-byte with private use to kinds 5, 6,
// 7).  The tables are run by ch_map_run.cc.
//
// Source byte i is the i-th mnemonic of the source's list.  A character
// the destination holds becomes its code; otherwise the substitution trie
// is searched: a character whose own code is missing takes the first other
// string of its group that the destination holds whole, and a mnemonic
// that begins a longer string of the trie starts a lookahead table whose
// entries look for the rest.  A lookahead that does not complete lands in
// a fail state, which writes the first character's own conversion and
// returns to table 0; the interpreter then reads again every byte after
// the first.  What cannot be converted is written as its mnemonic spelled
// in the destination's characters.
//
// States: 0..255 the initial table, 256 its end-of-input entry (a nop);
// lookahead table t at t x 257 .. t x 257 + 256; spare states for fail
// states and long results taken downward from 4000.  Taking a table or a
// spare fails when the tables' highest state would not lie below the
// lowest spare.
//
// Diagnostics (201, in the map's reason): "not enough spare states to
// build mapping" followed by " (do_result)" (a long result), " (do_sub 1)"
// or " (do_subu 1)" (a fail state), " (do_sub 2)" or " (do_subu 2)" (a
// lookahead table).
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "charset/ch_internal.h"
#include "charset/ch_map_internal.h"
#include "vorl/charset/lookup.h"
#include "vorl/util/strings.h"

namespace vorl::charset {
namespace {

constexpr int32_t kFirstSpare = CH_TRANS_STATES - 1;
constexpr int32_t kRoot = 1;
constexpr std::string_view kNoSpares = "not enough spare states to build mapping";

bool is_private(uint32_t v) { return v >= 0xE000 && v <= 0xE800; }

// The marks that letter-only mode cuts from a letter+mark mnemonic.
bool is_cut_mark(char c) { return std::string_view("'?;:,.!-/><)(").find(c) != std::string_view::npos; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

enum class Fill { filled, empty, failed };

class TableBuilder {
  public:
    TableBuilder(ch_map *map, bool unicode)
        : map_(map), m_(ch_master_table), src_(&m_->charset_def[map->srccs - 1]),
          dst_(&m_->charset_def[map->dstcs - 1]), unicode_(unicode) {}

    rp_replyval build();

  private:
    // ---- the state room ----
    int32_t take_spare() {
        const int32_t s = next_spare_;
        if (next_table_ * CH_TRANS_TABLE_STATES - 1 >= s) return -1;
        --next_spare_;
        return s;
    }
    int32_t take_table() {
        const int32_t t = next_table_;
        if ((t + 1) * CH_TRANS_TABLE_STATES - 1 >= next_spare_ + 1) return -1;
        ++next_table_;
        return t;
    }
    Fill fail(std::string_view what) {
        error_ = std::string(kNoSpares) + " (" + std::string(what) + ")";
        return Fill::failed;
    }

    // ---- the database ----
    const ch_charsub_unit *unit(int32_t k) const {
        if (m_->charsub_unit == nullptr || k < 1 || k > m_->charsub_unit_use) return nullptr;
        return &m_->charsub_unit[k - 1];
    }
    std::string_view unit_mnemonic(int32_t k) const {
        const ch_charsub_unit *u = unit(k);
        return u ? ch_string(m_, u->offset) : std::string_view{};
    }
    int32_t find_child(int32_t u, std::string_view mn) const;
    int32_t dest_code(std::string_view mn);
    void load_source();

    // ---- writing states ----
    ch_trans &state(int32_t s) { return map_->un.trans[s]; }
    void note_byte(uint8_t c) {
        if (c >= 0x80) map_->out8bit = TRUE;
    }
    void set_out1(int32_t s, uint8_t c, ch_op op, uint16_t table = 0);
    void set_cont(int32_t s, int32_t target, ch_op op);
    void set_base(int32_t s, int32_t table, ch_op op);
    void set_outu1(int32_t s, uint32_t value, bool pop, bool zero);
    void write_short(std::string_view text, int32_t s, bool pop, bool zero);
    Fill write_result(std::string_view text, int32_t s, bool pop, bool zero);

    // ---- conversions ----
    std::string spelled(std::string_view mn);
    Fill fail_char(std::string_view mn, int32_t s) { return write_result(spelled(mn), s, false, true); }
    Fill own_conversion(std::string_view mn, uint32_t value, int32_t s, int32_t position, bool as_fail_state);
    Fill alternative(int32_t k, int32_t s, bool root);
    Fill do_sub(std::string_view mn, uint32_t value, int32_t s, int32_t f, int32_t u, int32_t position);
    Fill lookahead(std::string_view mn, uint32_t value, int32_t s, int32_t f, int32_t k, bool root,
                   int32_t position);
    Fill fill_position(int32_t i);

    ch_map *map_;
    const ch_master_record *m_;
    const ch_charset_def *src_;
    const ch_charset_def *dst_;
    bool unicode_;
    int32_t next_table_ = 1;
    int32_t next_spare_ = kFirstSpare;
    std::string error_;
    std::array<std::string_view, 256> src_mn_{};
    std::array<std::string_view, 256> dst_mn_{};
    std::unordered_map<std::string, int32_t> codes_;
    std::unordered_set<std::string_view> dst_names_;
    std::unordered_map<std::string_view, int32_t> root_children_;
};

int32_t TableBuilder::find_child(int32_t u, std::string_view mn) const {
    if (u == kRoot) {
        const auto it = root_children_.find(mn);
        return it == root_children_.end() ? 0 : it->second;
    }
    const ch_charsub_unit *p = unit(u);
    if (p == nullptr) return 0;
    int32_t k = p->next;
    for (int32_t guard = 0; k > 0 && guard <= m_->charsub_unit_use; ++guard) {
        const ch_charsub_unit *c = unit(k);
        if (c == nullptr) return 0;
        if (ch_string(m_, c->offset) == mn) return k;
        k = c->link;
    }
    return 0;
}

// The destination code of a mnemonic (list, then extra positions); -1 when
// absent or not a byte.
int32_t TableBuilder::dest_code(std::string_view mn) {
    auto [it, fresh] = codes_.try_emplace(std::string(mn), -1);
    if (fresh && dst_names_.count(mn) != 0) {
        vstring v;
        initstring(&v, mn.data(), static_cast<int32_t>(mn.size()));
        const int32_t code = ch_mnemonic_to_char(&v, map_->dstcs);
        it->second = code >= 0 && code <= 255 ? code : -1;
    }
    return it->second;
}

// The source's and destination's first 256 mnemonics, every mnemonic the
// destination has (a quick answer for those it lacks) and the trie root's
// children by mnemonic.
void TableBuilder::load_source() {
    int32_t index = src_->offset;
    for (int32_t i = 0; i < src_->count && i < 256 && index != 0; ++i, index = ch_next_string(m_, index))
        src_mn_[i] = ch_string(m_, index);
    index = dst_->offset;
    for (int32_t i = 0; i < dst_->count && index != 0; ++i, index = ch_next_string(m_, index)) {
        if (i < 256) dst_mn_[i] = ch_string(m_, index);
        dst_names_.insert(ch_string(m_, index));
    }
    if (m_->chardup_def != nullptr && dst_->duplicate_offset > 0)
        for (int32_t j = 0; j < dst_->duplicate_count && dst_->duplicate_offset + j <= m_->chardup_def_use; ++j)
            dst_names_.insert(ch_string(m_, m_->chardup_def[dst_->duplicate_offset + j - 1].cvalue));
    const ch_charsub_unit *root = unit(kRoot);
    int32_t k = root ? root->next : 0;
    for (int32_t guard = 0; k > 0 && guard <= m_->charsub_unit_use; ++guard) {
        const ch_charsub_unit *c = unit(k);
        if (c == nullptr) break;
        root_children_.try_emplace(ch_string(m_, c->offset), k);
        k = c->link;
    }
}

void TableBuilder::set_out1(int32_t s, uint8_t c, ch_op op, uint16_t table) {
    ch_trans &st = state(s);
    st = ch_trans{};
    st.op = op;
    st.un.o1.c = c;
    st.un.o1.table = table;
    note_byte(c);
}

void TableBuilder::set_cont(int32_t s, int32_t target, ch_op op) {
    ch_trans &st = state(s);
    st = ch_trans{};
    st.op = op;
    st.un.o1c.offset = static_cast<int16_t>(target - s);
}

void TableBuilder::set_base(int32_t s, int32_t table, ch_op op) {
    ch_trans &st = state(s);
    st = ch_trans{};
    st.op = op;
    st.un.o1.table = static_cast<uint16_t>(table);
}

void TableBuilder::set_outu1(int32_t s, uint32_t value, bool pop, bool zero) {
    ch_trans &st = state(s);
    st = ch_trans{};
    st.op = zero ? (pop ? ch_op_outu1_base_pop : ch_op_outu1_base) : (pop ? ch_op_outu1_pop : ch_op_outu1);
    st.un.u1.value = static_cast<uint16_t>(value);
    st.un.u1.table = 0;
    if (value > 0x7F) map_->out8bit = TRUE;
}

// A text of at most three bytes with the switches: zero returns to table 0,
// pop withdraws a pending re-read.
void TableBuilder::write_short(std::string_view text, int32_t s, bool pop, bool zero) {
    ch_trans &st = state(s);
    st = ch_trans{};
    const auto byte = [&](size_t k) {
        const auto c = static_cast<uint8_t>(text[k]);
        note_byte(c);
        return c;
    };
    switch (text.size()) {
        case 0: st.op = zero ? (pop ? ch_op_base_pop : ch_op_base) : (pop ? ch_op_pop : ch_op_nop); break;
        case 1:
            st.op = zero ? (pop ? ch_op_out1_base_pop : ch_op_out1_base) : (pop ? ch_op_out1_pop : ch_op_out1);
            st.un.o1.c = byte(0);
            break;
        case 2:
            st.op = zero ? (pop ? ch_op_out2_base_pop : ch_op_out2_base) : (pop ? ch_op_out2_pop : ch_op_out2);
            st.un.o2.c[0] = byte(0);
            st.un.o2.c[1] = byte(1);
            break;
        default:
            st.op = zero ? (pop ? ch_op_out3_base_pop : ch_op_out3_base) : (pop ? ch_op_out3_pop : ch_op_out3);
            for (size_t k = 0; k < 3; ++k) st.un.o3.c[k] = byte(k);
            break;
    }
}

// Any text: longer than three bytes it is chained through spare states
// (out1_cont to the first spare, out3_cont down consecutive spares, the
// last one to three bytes with the switches).
Fill TableBuilder::write_result(std::string_view text, int32_t s, bool pop, bool zero) {
    if (text.size() > 255) text = text.substr(0, 255);
    if (text.size() <= 3) {
        write_short(text, s, pop, zero);
        return Fill::filled;
    }
    int32_t sp = take_spare();
    if (sp < 0) return fail("do_result");
    ch_trans &first = state(s);
    first = ch_trans{};
    first.op = ch_op_out1_cont;
    first.un.o1c.c = static_cast<uint8_t>(text[0]);
    first.un.o1c.offset = static_cast<int16_t>(sp - s);
    note_byte(first.un.o1c.c);
    text.remove_prefix(1);
    while (text.size() > 3) {
        ch_trans &st = state(sp);
        st = ch_trans{};
        st.op = ch_op_out3_cont;
        for (size_t k = 0; k < 3; ++k) {
            st.un.o3.c[k] = static_cast<uint8_t>(text[k]);
            note_byte(st.un.o3.c[k]);
        }
        text.remove_prefix(3);
        sp = take_spare();  // always the state just below: spares are consecutive
        if (sp < 0) return fail("do_result");
    }
    write_short(text, sp, pop, zero);
    return Fill::filled;
}

// The characters of a mnemonic in the destination, those it lacks left
// out; letter-only mode cuts a letter+mark mnemonic to the letter.  A
// UTF-8 destination spells with its invariant (ASCII) positions.
std::string TableBuilder::spelled(std::string_view mn) {
    if ((map_->csflags & CH_FLAG_LETTER_ONLY) && mn.size() == 2 && is_ascii_letter(mn[0]) && is_cut_mark(mn[1]))
        mn = mn.substr(0, 1);
    std::string text;
    for (char c : mn) {
        int32_t code = -1;
        if (unicode_) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 160 && dst_->invariant_values[u] != 255) code = dst_->invariant_values[u];
        } else {
            code = dest_code(std::string_view(&c, 1));
        }
        if (code >= 0) text.push_back(static_cast<char>(code));
    }
    return text;
}

// A character's own conversion: in a table between single-byte sets, the
// source byte itself when the destination has the same mnemonic at the
// same position, else its destination code; in a Unicode table its value.
// As a fail state it also returns to table 0 (and a character without a
// code is failed there); elsewhere empty when there is no code.
Fill TableBuilder::own_conversion(std::string_view mn, uint32_t value, int32_t s, int32_t position,
                                  bool as_fail_state) {
    if (unicode_) {
        set_outu1(s, value, false, as_fail_state);
        return Fill::filled;
    }
    int32_t code = -1;
    if (position >= 0 && !dst_mn_[position].empty() && dst_mn_[position] == mn) code = position;
    else code = dest_code(mn);
    if (code >= 0) {
        set_out1(s, static_cast<uint8_t>(code), as_fail_state ? ch_op_out1_base : ch_op_out1);
        return Fill::filled;
    }
    return as_fail_state ? fail_char(mn, s) : Fill::empty;
}

// The first other string of unit k's group that the destination holds
// (a Unicode table: a single character outside the private range); below
// the root it is written with pop and a return to table 0.
Fill TableBuilder::alternative(int32_t k, int32_t s, bool root) {
    const ch_charsub_unit *end = unit(k);
    const int32_t g = end ? -end->next : 0;
    if (g < 1 || g > m_->charsub_def_use) return Fill::empty;
    const int32_t strings = m_->charsub_def[g - 1];
    for (int32_t j = 0; j < strings && g + j < m_->charsub_def_use; ++j) {
        const int32_t last = m_->charsub_def[g + j];
        if (last == k) continue;
        if (unicode_) {
            const ch_charsub_unit *u = unit(last);
            if (u == nullptr || u->prev != kRoot || is_private(u->unicode_value)) continue;
            set_outu1(s, u->unicode_value, !root, !root);
            return Fill::filled;
        }
        std::string text;
        bool whole = true;
        for (int32_t p = last, guard = 0; p > kRoot && guard <= m_->charsub_unit_use; ++guard) {
            const int32_t code = dest_code(unit_mnemonic(p));
            if (code < 0) {
                whole = false;
                break;
            }
            text.insert(text.begin(), static_cast<char>(code));
            p = unit(p)->prev;
        }
        if (whole && !text.empty()) return write_result(text, s, !root, !root);
    }
    return Fill::empty;
}

// Fills state s for mnemonic mn (value its Unicode value) searched among
// the children of trie unit u; f is the fail state of a lookahead below
// the root; position is the source byte whose destination mnemonic may
// match at the root (negative: none).
Fill TableBuilder::do_sub(std::string_view mn, uint32_t value, int32_t s, int32_t f, int32_t u, int32_t position) {
    const bool root = u == kRoot;
    // A Unicode table keeps every ordinary value as it is.
    if (root && unicode_ && !is_private(value)) return own_conversion(mn, value, s, position, false);
    const int32_t k = find_child(u, mn);
    const ch_charsub_unit *ku = unit(k);
    if (ku != nullptr && ku->next > 0) return lookahead(mn, value, s, f, k, root, position);
    if (root) {
        // The character's own code wins over its group's other strings.
        if (!unicode_ && own_conversion(mn, value, s, position, false) == Fill::filled) return Fill::filled;
        if (ku != nullptr) {
            const Fill r = alternative(k, s, true);
            if (r != Fill::empty) return r;
        }
        if (unicode_) return own_conversion(mn, value, s, position, false);
        return Fill::empty;
    }
    return ku != nullptr ? alternative(k, s, false) : Fill::empty;
}

// Mnemonic mn continues into longer strings below unit k: a lookahead
// table whose entries look for the next mnemonic, every miss going to the
// fail state f (taken and filled here at the root).
Fill TableBuilder::lookahead(std::string_view mn, uint32_t value, int32_t s, int32_t f, int32_t k, bool root,
                             int32_t position) {
    const int32_t saved_table = next_table_, saved_spare = next_spare_;
    if (root) {
        f = take_spare();
        if (f < 0) return fail(unicode_ ? "do_subu 1" : "do_sub 1");
        if (own_conversion(mn, value, f, position, true) == Fill::failed) return Fill::failed;
    }
    const int32_t t = take_table();
    if (t < 0) return fail(unicode_ ? "do_subu 2" : "do_sub 2");
    const int32_t base = t * CH_TRANS_TABLE_STATES;
    const ch_op miss = root ? ch_op_cont_push : ch_op_cont;
    bool any = false;
    for (int32_t b = 0; b < 256; ++b) {
        const int32_t st = base + b;
        if (b >= src_->count || src_mn_[b] == "??") {
            set_cont(st, f, miss);
            continue;
        }
        const Fill r = do_sub(src_mn_[b], src_->unicode_values[b], st, f, k, -1);
        if (r == Fill::failed) return r;
        if (r == Fill::filled) any = true;
        else set_cont(st, f, miss);
    }
    if (any) {
        set_cont(base + 256, f, ch_op_cont);
        set_base(s, t, root ? ch_op_base : ch_op_base_push);
        return Fill::filled;
    }
    next_table_ = saved_table;
    next_spare_ = saved_spare;
    if (!root) return Fill::empty;
    return own_conversion(mn, value, s, position, false);
}

// Source byte i: "??" and positions beyond the list fail as "??", "__"
// vanishes, anything else is searched, then its extra positions, then
// failed.
Fill TableBuilder::fill_position(int32_t i) {
    if (i >= src_->count || src_mn_[i] == "??") return fail_char("??", i);
    if (src_mn_[i] == "__") return fail_char("", i);
    Fill r = do_sub(src_mn_[i], src_->unicode_values[i], i, -1, kRoot, i);
    if (r != Fill::empty) return r;
    if (m_->chardup_def != nullptr && src_->duplicate_offset > 0) {
        for (int32_t j = 0; j < src_->duplicate_count; ++j) {
            const int32_t rec = src_->duplicate_offset + j;
            if (rec > m_->chardup_def_use) break;
            const ch_chardup_def &dup = m_->chardup_def[rec - 1];
            if (dup.position != i) continue;
            r = do_sub(ch_string(m_, dup.cvalue), src_->unicode_values[i], i, -1, kRoot, -2);
            if (r != Fill::empty) return r;
        }
    }
    return fail_char(src_mn_[i], i);
}

rp_replyval TableBuilder::build() {
    map_->out8bit = FALSE;
    for (ch_trans &st : map_->un.trans) {
        st = ch_trans{};
        st.op = ch_op_nop;
    }
    load_source();
    for (int32_t i = 0; i < 256; ++i) {
        if (fill_position(i) == Fill::failed) return map_failure(map_, error_);
    }
    state(256) = ch_trans{};
    state(256).op = ch_op_nop;
    return RP_OK;
}

}  // namespace

rp_replyval build_trans_map(ch_map *map) {
    map->converter = ch_use_trans_map;
    return TableBuilder(map, false).build();
}

rp_replyval build_unicode_trans_map(ch_map *map) {
    map->converter = ch_use_trans_map;
    return TableBuilder(map, true).build();
}

}  // namespace vorl::charset
