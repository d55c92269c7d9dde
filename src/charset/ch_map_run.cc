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
// Speed: most inputs of table 0 end their step in one plain emission
// (out1, out2, out3 staying in table 0, a nop or a cancel), and most code
// points of UTF-8 text walk a bucket's value checks to an out1 or a name.
// Those are run by tight loops over local copies of the output; anything
// else (a switch to a lookahead table, a continuation, a re-read, a damaged
// state) goes through the full step, which the loops fall back to without
// having done any part of that input's work.
//
// Names: a character's mnemonic from charnames, else "&", its hexadecimal
// digits (at least four, upper case) and "&"; each character written as
// the destination's invariant position for it, those without one left
// out.  Nothing here fails.
#include <cstdio>
#include <cstring>

#include "charset/ch_internal.h"
#include "charset/ch_map_internal.h"
#include "vorl/util/scan.h"

namespace vorl::charset {
namespace {

constexpr int32_t kEndInput = 256;
constexpr int32_t kStepLimit = 2 * CH_TRANS_STATES;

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
    inline __attribute__((always_inline)) bool run_op(int32_t &s, int32_t pos, int64_t value, bool end);

    const ch_map *map_;
    ch_out &out_;
    int32_t table_ = 0;
    int32_t mark_ = 0;   // position to read again once back in table 0, 0 none
    int32_t begin_ = 0;  // position of the input that last left table 0
};

inline __attribute__((always_inline)) bool Runner::run_op(int32_t &s, int32_t pos, int64_t value, bool end) {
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

// The code point of the well-formed sequence at p (left bytes of input,
// at least one) and its length in len; -1 for a stray continuation byte, 254 or 255, or
// a lead byte whose continuation bytes are missing or wrong.  The payload
// bits of the lead byte and the continuation bytes, whatever the form's
// length (overlong forms included).
inline int32_t decode_utf8(const unsigned char *p, int32_t left, int32_t &len) {
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        len = 1;
        return lead;
    }
    if (lead < 0xC0 || lead >= 0xFE) return -1;
    const int32_t n = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5 : 6;
    if (n > left) return -1;
    uint32_t code = lead & (0x3Fu >> (n - 1));
    for (int32_t k = 1; k < n; ++k) {
        const unsigned char c = p[k];
        if ((c & 0xC0) != 0x80) return -1;
        code = (code << 6) | (c & 0x3Fu);
    }
    len = n;
    return static_cast<int32_t>(code);
}

// Runs the inputs from pos while the step of each is one plain operation
// of table 0; returns the position of the first input that needs the full
// step (length + 1 when none).  Only called in table 0 with no mark
// standing, where such an operation leaves the interpreter's state as it
// was.
int32_t run_plain_bytes(const ch_trans *trans, const unsigned char *bytes, int32_t pos, int32_t length,
                        ch_out &out) {
    char *const buf = out.buf;
    int32_t len = out.len;
    const int32_t max = out.max;
    const unsigned char *p = bytes + pos - 1;
    const unsigned char *const end = bytes + length;
    for (; p < end; ++p) {
        const ch_trans &st = trans[*p];
        const auto op = static_cast<uint32_t>(st.op);
        if (op <= ch_op_out1_pop) {
            if (len < max) buf[len++] = static_cast<char>(st.un.o1.c);
            continue;
        }
        switch (op) {
            case ch_op_out1_base:
            case ch_op_out1_base_pop:
                if (st.un.o1.table != 0) goto done;
                if (len < max) buf[len++] = static_cast<char>(st.un.o1.c);
                continue;
            case ch_op_out2_base:
            case ch_op_out2_base_pop:
                if (st.un.o2.table != 0) goto done;
                [[fallthrough]];
            case ch_op_out2:
            case ch_op_out2_pop:
                if (len < max) buf[len++] = static_cast<char>(st.un.o2.c[0]);
                if (len < max) buf[len++] = static_cast<char>(st.un.o2.c[1]);
                continue;
            case ch_op_out3:
            case ch_op_out3_pop:
            case ch_op_out3_base:
            case ch_op_out3_base_pop:
                for (int k = 0; k < 3; ++k)
                    if (len < max) buf[len++] = static_cast<char>(st.un.o3.c[k]);
                continue;
            case ch_op_base:
            case ch_op_base_pop: {
                const int32_t table = st.un.o1.table;
                if (table == 0) continue;
                // A lookahead that the next byte completes at once with one
                // byte and a return to table 0 (an accent and its letter).
                if (end - p < 2) goto done;
                const int32_t s2 = table * CH_TRANS_TABLE_STATES + p[1];
                if (s2 >= CH_TRANS_STATES) goto done;
                const ch_trans &st2 = trans[s2];
                if ((st2.op != ch_op_out1_base && st2.op != ch_op_out1_base_pop) || st2.un.o1.table != 0) goto done;
                if (len < max) buf[len++] = static_cast<char>(st2.un.o1.c);
                ++p;
                continue;
            }
            case ch_op_pop:
            case ch_op_nop: continue;
            default: goto done;
        }
    }
done:
    out.len = len;
    return static_cast<int32_t>(p - bytes) + 1;
}

// What the walk of table 0 from a code point's bucket comes to, as kept
// in the cache of one apply: not yet known, one byte (the byte in the low
// 8 bits), the character's name, or the full step.
enum : uint16_t { kWalkUnknown = 0, kWalkByte = 0x100, kWalkName = 0x200, kWalkStep = 0x300 };
constexpr int32_t kWalkCached = 0x800;  // code points below this are cached

// Walks table 0 from the bucket of value through value checks only.
uint16_t walk_buckets(const ch_trans *trans, int32_t value) {
    int32_t s = value & 0xFF;
    for (int32_t steps = 1; trans[s].op == ch_op_check_value; ++steps) {
        if (steps >= kStepLimit) return kWalkStep;
        const ch_trans &st = trans[s];
        s = static_cast<uint32_t>(value) == st.un.check.value ? st.un.check.if_true : st.un.check.if_false;
        if (s >= CH_TRANS_STATES) return kWalkStep;
    }
    const auto op = static_cast<uint32_t>(trans[s].op);
    if (op <= ch_op_out1_pop) return static_cast<uint16_t>(kWalkByte | trans[s].un.o1.c);
    return op == ch_op_out_name ? kWalkName : kWalkStep;
}

// The UTF-8 counterpart: malformed bytes become the question mark, and a
// code point whose walk from its bucket meets only value checks and ends
// in an out1 or a name is written here.  The walks of small code points
// are kept in walks (kWalkCached entries, zero on the first call).
int32_t run_plain_utf8(const ch_map *map, const unsigned char *bytes, int32_t pos, int32_t length,
                       uint8_t question, uint16_t *walks, ch_out &out) {
    const ch_trans *trans = map->un.trans;
    char *const buf = out.buf;
    int32_t len = out.len;
    const int32_t max = out.max;
    const unsigned char *p = bytes + pos - 1;
    const unsigned char *const end = bytes + length;
    const auto in_lo = reinterpret_cast<uintptr_t>(bytes), in_hi = in_lo + static_cast<uintptr_t>(length);
    const auto out_lo = reinterpret_cast<uintptr_t>(buf), out_hi = out_lo + static_cast<uintptr_t>(max);
    const bool separate = in_hi <= out_lo || out_hi <= in_lo;
    while (p < end) {
        // Eight 7-bit characters at a time while each comes to one byte
        // already known and the room holds them all; not when the output
        // overlaps the input (a long name written in place overtakes the
        // input, which must then be read as those bytes leave it).
        while (separate && end - p >= 8 && max - len >= 8) {
            uint64_t eight;
            memcpy(&eight, p, 8);
            if ((eight & 0x8080808080808080u) != 0) break;
            uint8_t w[8];
            uint32_t other = 0;
            for (int k = 0; k < 8; ++k) {
                const uint16_t walk = walks[p[k]];
                w[k] = static_cast<uint8_t>(walk & 0xFF);
                other |= (walk & 0xFF00u) ^ kWalkByte;
            }
            if (other != 0) break;
            memcpy(buf + len, w, 8);
            len += 8;
            p += 8;
        }
        if (p == end) break;
        uint16_t walk = 0;
        int32_t n = 1;
        const int32_t value = *p < 0x80 ? *p : decode_utf8(p, static_cast<int32_t>(end - p), n);
        if (value < 0) {
            if (question != 255 && len < max) buf[len++] = static_cast<char>(question);
            ++p;
            continue;
        }
        if (value < kWalkCached) {
            walk = walks[value];
            if (walk == kWalkUnknown) walk = walks[value] = walk_buckets(trans, value);
        } else {
            walk = walk_buckets(trans, value);
        }
        if (walk < kWalkName) {
            if (len < max) buf[len++] = static_cast<char>(walk & 0xFF);
        } else if (walk == kWalkName) {
            out.len = len;
            emit_name(map, static_cast<uint32_t>(value), out);
            len = out.len;
        } else {
            break;
        }
        p += n;
    }
    pos = static_cast<int32_t>(p - bytes) + 1;
    out.len = len;
    return pos;
}

}  // namespace

void apply_trans_map(const ch_map *map, const char *src, int32_t length, ch_out &out) {
    Runner run(map, out);
    const auto *bytes = reinterpret_cast<const unsigned char *>(src);
    for (int32_t pos = 1; pos <= length + 1;) {
        if (pos <= length && run.table() == 0) {
            pos = run_plain_bytes(map->un.trans, bytes, pos, length, out);
            if (pos > length) continue;
        }
        const bool end = pos > length;
        pos = run.step(pos, pos + 1, end ? kEndInput : bytes[pos - 1], end);
    }
}

void apply_utf8_trans_map(const ch_map *map, const char *src, int32_t length, ch_out &out) {
    Runner run(map, out);
    const ch_charset_def *dst = charset_of(map->dstcs);
    const uint8_t question = dst != nullptr ? dst->invariant_values[static_cast<uint8_t>('?')] : 255;
    const auto *bytes = reinterpret_cast<const unsigned char *>(src);
    uint16_t walks[kWalkCached] = {};
    for (int32_t pos = 1; pos <= length + 1;) {
        if (pos > length) {
            // A lookahead still open at the end runs its end-of-input entry.
            if (run.table() == 0) break;
            pos = run.step(pos, pos + 1, kEndInput, true);
            continue;
        }
        if (run.table() == 0) {
            pos = run_plain_utf8(map, bytes, pos, length, question, walks, out);
            if (pos > length) continue;
        }
        int32_t n = 1;
        const int32_t value = decode_utf8(bytes + pos - 1, length - pos + 1, n);
        if (value < 0) {
            if (question != 255) out.put(question);
            ++pos;
            continue;
        }
        pos = run.step(pos, pos + n, value, false);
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
