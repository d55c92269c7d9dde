// ch_map_run.cc - running the state table of a conversion map, and the
// names of characters a destination lacks.
//
// Interface (ch_map_internal.h): apply_trans_map (input bytes, positions
// 1 to length + 1, the last read as 256, end of input), apply_utf8_trans_map
// (the code points of UTF-8 text, value v starting at bucket v mod 256)
// and emit_name.
//
// One step reads one input: from state table x 257 + input the operations
// are followed (continuations and value checks take no input) until one
// ends the step.  A re-read asked during a lookahead is kept as a mark on
// the input that asked it, the earliest one standing; when the step ends
// back in table 0 reading resumes at the mark, so every byte after the
// first character of a failed lookahead is read again, however deep the
// lookahead went.  Cancel withdraws the mark.  A mark that would not move
// reading past the input that left table 0 is ignored, and a step follows
// at most a bounded number of operations, so no table, however damaged,
// makes the interpreter loop or read outside the map.
//
// UTF-8 input: a malformed sequence (a stray continuation byte, 254 or 255,
// a lead byte without its continuation bytes) is written as the
// destination's question mark, and conversion goes on after it.
//
// Names: a character's mnemonic from charnames, else "&", its hexadecimal
// digits (at least four, upper case) and "&"; each character written as
// the destination's invariant position for it, those without one left
// out.  Nothing here fails.
#include <cstdio>

#include "charset/ch_internal.h"
#include "charset/ch_map_internal.h"
#include "vorl/util/scan.h"

namespace vorl::charset {
namespace {

constexpr int32_t kEndInput = 256;
constexpr int32_t kStepLimit = 2 * CH_TRANS_STATES;

const ch_charset_def *charset_of(int32_t index) {
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->charset_def == nullptr || index < 1 || index > m->charset_def_use) return nullptr;
    return &m->charset_def[index - 1];
}

// The interpreter's state across the inputs of one apply.
class Runner {
  public:
    Runner(const ch_map *map, ch_out &out) : map_(map), out_(out) {}

    // Runs the input read at pos (a byte or a code point, or the end of
    // input); returns the position to read next, given the one after it.
    int32_t step(int32_t pos, int32_t next, int64_t value, bool end);
    int32_t table() const { return table_; }

  private:
    void emit(const uint8_t *c, int n) {
        for (int k = 0; k < n; ++k) out_.put(c[k]);
    }
    void push(int32_t pos) {
        if (mark_ == 0) mark_ = pos;
    }
    void switch_to(int32_t table) { table_ = table; }
    // Follows operations from state s; false ends the step.
    bool run_op(int32_t &s, int32_t pos, int64_t value, bool end);

    const ch_map *map_;
    ch_out &out_;
    int32_t table_ = 0;
    int32_t mark_ = 0;   // position to read again once back in table 0, 0 none
    int32_t begin_ = 0;  // position of the input that last left table 0
};

bool Runner::run_op(int32_t &s, int32_t pos, int64_t value, bool end) {
    const ch_trans &st = map_->un.trans[s];
    switch (st.op) {
        case ch_op_out1: out_.put(st.un.o1.c); return false;
        case ch_op_out1_pop: out_.put(st.un.o1.c); mark_ = 0; return false;
        case ch_op_out1_base: out_.put(st.un.o1.c); switch_to(st.un.o1.table); return false;
        case ch_op_out1_base_pop: out_.put(st.un.o1.c); switch_to(st.un.o1.table); mark_ = 0; return false;
        case ch_op_base: switch_to(st.un.o1.table); return false;
        case ch_op_base_pop: switch_to(st.un.o1.table); mark_ = 0; return false;
        case ch_op_base_push: switch_to(st.un.o1.table); push(pos); return false;
        case ch_op_out1_cont: out_.put(st.un.o1c.c); s += st.un.o1c.offset; return true;
        case ch_op_cont: s += st.un.o1c.offset; return true;
        case ch_op_cont_pop: mark_ = 0; s += st.un.o1c.offset; return true;
        case ch_op_cont_push: push(pos); s += st.un.o1c.offset; return true;
        case ch_op_out2: emit(st.un.o2.c, 2); return false;
        case ch_op_out2_pop: emit(st.un.o2.c, 2); mark_ = 0; return false;
        case ch_op_out2_base: emit(st.un.o2.c, 2); switch_to(st.un.o2.table); return false;
        case ch_op_out2_base_pop: emit(st.un.o2.c, 2); switch_to(st.un.o2.table); mark_ = 0; return false;
        case ch_op_out2_cont: emit(st.un.o2.c, 2); s += st.un.o2.offset; return true;
        case ch_op_out3: emit(st.un.o3.c, 3); return false;
        case ch_op_out3_pop: emit(st.un.o3.c, 3); mark_ = 0; return false;
        case ch_op_out3_base: emit(st.un.o3.c, 3); switch_to(0); return false;
        case ch_op_out3_base_pop: emit(st.un.o3.c, 3); switch_to(0); mark_ = 0; return false;
        case ch_op_out3_cont: emit(st.un.o3.c, 3); s -= 1; return true;
        case ch_op_outu1: catutf8(out_, st.un.u1.value); return false;
        case ch_op_outu1_pop: catutf8(out_, st.un.u1.value); mark_ = 0; return false;
        case ch_op_outu1_base: catutf8(out_, st.un.u1.value); switch_to(st.un.u1.table); return false;
        case ch_op_outu1_base_pop:
            catutf8(out_, st.un.u1.value);
            switch_to(st.un.u1.table);
            mark_ = 0;
            return false;
        case ch_op_check_value:
            s = value == static_cast<int64_t>(st.un.check.value) ? st.un.check.if_true : st.un.check.if_false;
            return true;
        case ch_op_pop: mark_ = 0; return false;
        case ch_op_out_name:
            if (!end && value >= 0) emit_name(map_, static_cast<uint32_t>(value), out_);
            return false;
        case ch_op_nop:
        default: return false;
    }
}

int32_t Runner::step(int32_t pos, int32_t next, int64_t value, bool end) {
    if (table_ == 0) begin_ = pos;
    const int64_t first = int64_t{table_} * CH_TRANS_TABLE_STATES + (end ? kEndInput : value & 0xFF);
    if (first < 0 || first >= CH_TRANS_STATES) {
        // A table outside the map: nothing to run; start again from table 0.
        table_ = 0;
        mark_ = 0;
        return next;
    }
    int32_t s = static_cast<int32_t>(first);
    for (int32_t n = 0; n < kStepLimit; ++n) {
        if (s < 0 || s >= CH_TRANS_STATES) {
            table_ = 0;
            break;
        }
        if (!run_op(s, pos, end ? kEndInput : value, end)) break;
    }
    if (table_ != 0 || mark_ == 0) return next;
    const int32_t resume = mark_;
    mark_ = 0;
    return resume > begin_ ? resume : next;
}

// The length of a well-formed sequence at p (0-based), or 0: a stray
// continuation byte, 254 or 255, or a lead byte whose continuation bytes
// are missing or wrong.
int32_t utf8_sequence(const unsigned char *p, int32_t left) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    if (lead < 0xC0 || lead >= 0xFE) return 0;
    const int32_t n = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5 : 6;
    if (n > left) return 0;
    for (int32_t k = 1; k < n; ++k)
        if ((p[k] & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

void apply_trans_map(const ch_map *map, const char *src, int32_t length, ch_out &out) {
    Runner run(map, out);
    const auto *bytes = reinterpret_cast<const unsigned char *>(src);
    for (int32_t pos = 1; pos <= length + 1;) {
        const bool end = pos > length;
        pos = run.step(pos, pos + 1, end ? kEndInput : bytes[pos - 1], end);
    }
}

void apply_utf8_trans_map(const ch_map *map, const char *src, int32_t length, ch_out &out) {
    Runner run(map, out);
    const ch_charset_def *dst = charset_of(map->dstcs);
    const uint8_t question = dst != nullptr ? dst->invariant_values['?'] : 255;
    const auto *bytes = reinterpret_cast<const unsigned char *>(src);
    for (int32_t pos = 1; pos <= length + 1;) {
        if (pos > length) {
            // A lookahead still open at the end runs its end-of-input entry.
            if (run.table() == 0) break;
            pos = run.step(pos, pos + 1, kEndInput, true);
            continue;
        }
        int32_t next = pos;
        const int32_t value =
            utf8_sequence(bytes + pos - 1, length - pos + 1) > 0 ? util_getutf8(src, length, &next) : -2;
        if (value < 0) {
            if (question != 255) out.put(question);
            ++pos;
            continue;
        }
        pos = run.step(pos, next, value, false);
    }
}

void emit_name(const ch_map *map, uint32_t value, ch_out &out) {
    const ch_master_record *m = ch_master_table;
    const ch_charset_def *dst = charset_of(map->dstcs);
    if (dst == nullptr) return;
    const auto put = [&](unsigned char c) {
        if (c < 160 && dst->invariant_values[c] != 255) out.put(dst->invariant_values[c]);
    };
    if (value <= 0xFFFF && m->charnames != nullptr && m->charnames[value] != 0) {
        for (char c : ch_string(m, m->charnames[value])) put(static_cast<unsigned char>(c));
        return;
    }
    char hex[16];
    snprintf(hex, sizeof hex, "%04X", value);
    put('&');
    for (const char *p = hex; *p != '\0'; ++p) put(static_cast<unsigned char>(*p));
    put('&');
}

}  // namespace vorl::charset
