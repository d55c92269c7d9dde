// ch_iso2022.cc - the ISO 2022 decoder: text in an ISO 2022 code (a set of
// kind 9 or 10) into a single-byte or UTF-8 destination.
//
// The text designates sets into the regions G0 to G3 with escape
// sequences (their tails looked up in the database's esc_table), invokes
// them into GL and GR with SO, SI and the locking shifts, and borrows G2
// or G3 for one character with the single shifts.  Characters are
// gathered into runs of one region and each run is converted with a map
// from that region's set to the destination, built when the set is
// designated.  The designations, the invocations and an escape sequence or
// single shift cut by the end of the input stay in the map, so that text
// fed in pieces converts as one stream.  Controls are written as the
// destination's character for them, else spelled by name.
//
// Interface (ch_map_internal.h): iso2022_build (from ch_build_map),
// iso2022_apply (from ch_apply_map), iso2022_dispose (from ch_dispose_map).
// Diagnostics: the build of the G0 map from US-ASCII fails with that
// build's text followed by " - in recursive ch_build_map call" (201).
#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "charset/ch_map_internal.h"
#include "vorl/charset/database.h"

namespace vorl::charset {
namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kShiftOut = 14;
constexpr uint8_t kShiftIn = 15;
constexpr uint8_t kSingleShift2 = 25;
constexpr uint8_t kNoPosition = 255;

enum EscState : int32_t { esc_normal = 0, esc_after_esc = 1, esc_designation = 2 };

int32_t us_ascii() { return ch_master_table != nullptr ? ch_master_table->us_ascii_index : -1; }

// Whether a set's characters stand at positions 128 and up: it has more
// than 128 positions and one of them beyond 127 holds a character (sets
// of 94 characters are listed padded to 256 with undefined positions).
bool high_set(int32_t index) {
    const ch_charset_def *cs = charset_of(index);
    if (cs == nullptr || cs->count <= 128) return false;
    for (int32_t i = 128; i < cs->count && i < 256; ++i)
        if (cs->unicode_values[i] != 0xFFFF) return true;
    return false;
}

// The set designated by an escape tail (intermediate x 256 + final): the
// esc_table entry, US-ASCII when it has none; *found tells which.
int32_t set_of_tail(int32_t tail, bool *found) {
    const ch_master_record *m = ch_master_table;
    const int32_t slot = tail - CH_ESC_TABLE_FIRST;
    int32_t set = -1;
    if (m != nullptr && m->esc_table != nullptr && slot >= 0 && slot < CH_ESC_TABLE_ENTRIES) set = m->esc_table[slot];
    *found = set >= 1;
    return *found ? set : us_ascii();
}

void note_irnum(ch_iso2022_state &st, int32_t set) {
    const ch_charset_def *cs = charset_of(set);
    if (cs == nullptr || cs->irnum < 0 || cs->irnum > 999) return;
    st.irfound[cs->irnum / 8] |= static_cast<uint8_t>(0x80 >> (cs->irnum % 8));
}

// Builds region r's map from a set to the map's destination, allocating
// the record when absent; false when it cannot be built.
bool build_region(ch_map *map, int r, int32_t set) {
    ch_iso2022_state &st = map->un.iso2022;
    if (st.maps[r] == nullptr) {
        st.maps[r] = new (std::nothrow) ch_map;
        if (st.maps[r] == nullptr) return false;
        ch_init_map(st.maps[r]);
    } else {
        ch_dispose_map(st.maps[r]);
    }
    return ch_build_map(set, map->dstcs, st.maps[r], map->csflags) == RP_OK;
}

void free_region(ch_iso2022_state &st, int r) {
    if (st.maps[r] == nullptr) return;
    ch_dispose_map(st.maps[r]);
    delete st.maps[r];
    st.maps[r] = nullptr;
}

// Region r takes a set (or US-ASCII when its map cannot be built, or none).
void set_region(ch_map *map, int r, int32_t set) {
    ch_iso2022_state &st = map->un.iso2022;
    int32_t got = -1;
    if (build_region(map, r, set)) got = set;
    else if (set != us_ascii() && build_region(map, r, us_ascii())) got = us_ascii();
    st.regions[r] = got;
    st.highset[r] = high_set(got) ? TRUE : FALSE;
}

// Back to the initial designations and invocations.
void restart_state(ch_map *map) {
    ch_iso2022_state &st = map->un.iso2022;
    if (st.regions[ch_g0] != us_ascii() || st.maps[ch_g0] == nullptr) {
        st.regions[ch_g0] = build_region(map, ch_g0, us_ascii()) ? us_ascii() : -1;
    }
    for (int r = ch_g1; r <= ch_g3; ++r) st.regions[r] = -1;
    for (auto &h : st.highset) h = FALSE;
    st.leftset = ch_g0;
    st.rightset = ch_g1;
    st.escstate = esc_normal;
    st.singleshift = 0;
}

constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint16_t kNoCharacter = 0xFFFF;

// What a Unicode-table map reads when its source set is unknown: no
// positions, so every byte is U+FFFD.
const ch_charset_def kNoSet{};

// Eight bytes as a word, the first in the lowest bits (so that carries
// run from earlier bytes to later ones).
uint64_t load8(const uint8_t *p) {
    uint64_t w;
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(&w, p, sizeof w);
    } else {
        w = 0;
        for (int k = 7; k >= 0; --k) w = (w << 8) | p[k];
    }
    return w;
}

// The bytes of a word that are no printable 7-bit byte (0x20 to 0x7F): the
// high bit of each.  The lowest one flagged is exact; above it a carry may
// flag more.
uint64_t non_graphic_7bit(uint64_t w) { return ~((w + 0x6060606060606060ull) & ~w) & kHighBits; }

// How many bytes of a word from load8 come before the first flagged one.
int32_t leading_clear(uint64_t flags) { return std::countr_zero(flags) / 8; }

// One call of the decoder: the map, the destination, the output and the
// pending run of one region.
//
// Bytes that only lengthen the pending run (the common case: text in the
// sets already invoked) are taken in bulk: a table for the current run's
// region, the invocations and the designations gives what each byte adds
// to the run, and 7-bit text that adds itself is taken eight bytes at a
// time.  A run whose region map reads the set's Unicode table converts
// each character on its own, so its characters are written straight into
// the output as they come (nothing else writes before the run is flushed,
// so the output and what the room cuts are those of converting it whole).
class Decoder {
  public:
    Decoder(ch_map *map, ch_out &out) : map_(map), st_(map->un.iso2022), dst_(charset_of(map->dstcs)), out_(out) {
        for (int r = ch_g0; r <= ch_g3; ++r) note_region(r);
    }

    void run(const uint8_t *src, int32_t length) {
        int32_t i = 0;
        while (i < length) {
            if (run_length_ > 0 && st_.escstate == esc_normal && st_.singleshift == 0) {
                i = bulk(src, i, length);
                if (i >= length) break;
            }
            feed(src[i++]);
        }
    }

    void feed(uint8_t b) {
        switch (st_.escstate) {
            case esc_after_esc: after_esc(b); break;
            case esc_designation: designation(b); break;
            default: normal(b); break;
        }
    }

    // The pending run, converted into the output with its region's map
    // (copied as it is when the region holds no set; already written when
    // the map is the Unicode table).
    void flush() {
        if (run_length_ == 0) return;
        ch_map *m = st_.maps[run_region_];
        if (unicode_[run_region_] != nullptr) {
            // written as it came
        } else if (st_.regions[run_region_] >= 1 && m != nullptr) {
            int32_t got = 0;
            ch_apply_map(reinterpret_cast<const char *>(run_), run_length_, out_.buf + out_.len, &got,
                         out_.room(), m);
            out_.len += got;
        } else {
            for (int32_t i = 0; i < run_length_; ++i) out_.put(run_[i]);
        }
        run_length_ = 0;
    }

  private:
    static bool graphic_byte(uint8_t b) { return (b >= 32 && b <= 127) || b >= 160; }

    // What the decoder keeps of region r after a change of designation:
    // its set, and the set whose Unicode table its map reads (null when
    // its map is of another kind).
    void note_region(int r) {
        sets_[r] = charset_of(st_.regions[r]);
        const ch_map *m = st_.maps[r];
        unicode_[r] = nullptr;
        if (st_.regions[r] >= 1 && m != nullptr && m->converter == ch_use_unicode_table) {
            unicode_[r] = charset_of(m->srccs);
            if (unicode_[r] == nullptr) unicode_[r] = &kNoSet;
        }
    }

    // From src[i] on, the bytes that add to the pending run without
    // changing anything else, and single shifts with their character; the
    // index of the first byte left to feed.  Called in the normal state,
    // no single shift pending, the run not empty.
    int32_t bulk(const uint8_t *src, int32_t i, int32_t length) {
        for (;;) {
            if (!table_current()) build_table();
            if (unicode_[run_region_] != nullptr) i = bulk_unicode(src, i, length);
            else i = bulk_run(src, i, length);
            // ESC N or ESC O and a graphic byte: the character from G2 or
            // G3, as feeding the three bytes would give.
            if (length - i >= 3 && src[i] == kEsc && (src[i + 1] == 'N' || src[i + 1] == 'O') &&
                graphic_byte(src[i + 2])) {
                st_.singleshift = src[i + 1] == 'N' ? ch_g2 : ch_g3;
                graphic(src[i + 2]);
                i += 3;
                continue;
            }
            return i;
        }
    }

    // Into run_ (the run is converted when flushed).
    int32_t bulk_run(const uint8_t *src, int32_t i, int32_t length) {
        while (i < length) {
            if (gl_identity_ && length - i >= 8 && CH_ISO2022_RUN - run_length_ >= 8) {
                const uint64_t w = load8(src + i);
                const uint64_t stop = non_graphic_7bit(w);
                memcpy(run_ + run_length_, src + i, sizeof w);
                if (stop == 0) {
                    run_length_ += 8;
                    i += 8;
                    continue;
                }
                const int32_t n = leading_clear(stop);
                run_length_ += n;
                i += n;
            }
            const int16_t v = add_[src[i]];
            if (v < 0) break;
            if (run_length_ == CH_ISO2022_RUN) flush_keeping_region();
            run_[run_length_++] = static_cast<uint8_t>(v);
            ++i;
        }
        return i;
    }

    // Straight into the output through the Unicode table of the run's set;
    // 7-bit text that stands for itself is copied.
    int32_t bulk_unicode(const uint8_t *src, int32_t i, int32_t length) {
        const ch_charset_def *cs = unicode_[run_region_];
        const bool copy = gl_identity_ && ascii_identity(cs);
        char *const buf = out_.buf;
        int32_t len = out_.len;
        const int32_t max = out_.max;
        while (i < length) {
            if (copy && length - i >= 8 && max - len >= 8) {
                const uint64_t w = load8(src + i);
                const uint64_t stop = non_graphic_7bit(w);
                if (stop == 0) {
                    memcpy(buf + len, src + i, sizeof w);
                    len += 8;
                    i += 8;
                    continue;
                }
                const int32_t n = leading_clear(stop);
                for (int32_t k = 0; k < n; ++k) buf[len + k] = static_cast<char>(src[i + k]);
                len += n;
                i += n;
            }
            const int16_t v = add_[src[i]];
            if (v < 0) break;
            put_unicode(cs, static_cast<uint8_t>(v), buf, len, max);
            ++i;
        }
        out_.len = len;
        return i;
    }

    bool table_current() const {
        return table_region_ == run_region_ && table_left_ == st_.leftset && table_right_ == st_.rightset &&
               table_generation_ == generation_;
    }

    // What each byte adds to a run of run_region_ as graphic() would take
    // it (no single shift pending), -1 when it does anything else.
    void build_table() {
        const int left = st_.leftset & 3, right = st_.rightset & 3;
        for (int b = 0; b < 256; ++b) {
            int region, v;
            if (b >= 32 && b <= 127) {
                region = left;
                v = b;
            } else if (b >= 160) {
                region = right;
                v = b - 128;
            } else {
                add_[b] = -1;
                continue;
            }
            if (st_.highset[region]) v += 128;
            const bool joins = region == run_region_ || same_character(run_region_, region, static_cast<uint8_t>(v));
            add_[b] = static_cast<int16_t>(joins ? v : -1);
        }
        gl_identity_ = true;
        for (int b = 32; b <= 127; ++b) gl_identity_ = gl_identity_ && add_[b] == b;
        table_region_ = run_region_;
        table_left_ = st_.leftset;
        table_right_ = st_.rightset;
        table_generation_ = generation_;
    }

    // Byte b of a set through its Unicode table: the UTF-8 form of its
    // value (U+FFFD for a byte the set leaves undefined), written when it
    // fits whole into the room.
    static void put_unicode(const ch_charset_def *cs, uint8_t b, char *buf, int32_t &len, int32_t max) {
        uint32_t v = kReplacement;
        if (static_cast<int32_t>(b) < cs->count && cs->unicode_values[b] != kNoCharacter) v = cs->unicode_values[b];
        if (v < 0x80) {
            if (len < max) buf[len++] = static_cast<char>(v);
        } else if (v < 0x800) {
            if (max - len >= 2) {
                buf[len] = static_cast<char>(0xC0 | (v >> 6));
                buf[len + 1] = static_cast<char>(0x80 | (v & 0x3F));
                len += 2;
            }
        } else if (max - len >= 3) {
            buf[len] = static_cast<char>(0xE0 | (v >> 12));
            buf[len + 1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
            buf[len + 2] = static_cast<char>(0x80 | (v & 0x3F));
            len += 3;
        }
    }

    // Whether every 7-bit byte of the set stands for itself (so that it is
    // its own UTF-8 form); remembered for the last set asked about.
    bool ascii_identity(const ch_charset_def *cs) {
        if (cs != ascii_set_) {
            ascii_set_ = cs;
            ascii_same_ = cs->count >= 128;
            for (int b = 0; b < 128 && ascii_same_; ++b) ascii_same_ = cs->unicode_values[b] == b;
        }
        return ascii_same_;
    }

    void normal(uint8_t b) {
        if (b == kEsc) st_.escstate = esc_after_esc;
        else if (b == kShiftOut) st_.leftset = ch_g1;
        else if (b == kShiftIn) st_.leftset = ch_g0;
        else if (b == kSingleShift2) st_.singleshift = ch_g2;
        else if ((b >= 32 && b <= 127) || b >= 160) graphic(b);
        else if (b == 142 || b == 143) return;
        else control(b);
    }

    void after_esc(uint8_t b) {
        st_.escstate = esc_normal;
        switch (b) {
            case '(': designate_next(ch_g0, b); return;
            case ')': case '-': designate_next(ch_g1, b); return;
            case '*': case '.': designate_next(ch_g2, b); return;
            case '+': case '/': designate_next(ch_g3, b); return;
            case 'N': st_.singleshift = ch_g2; return;
            case 'O': st_.singleshift = ch_g3; return;
            case 'n': st_.leftset = ch_g2; return;
            case 'o': st_.leftset = ch_g3; return;
            case '~': st_.rightset = ch_g1; return;
            case '}': st_.rightset = ch_g2; return;
            case '|': st_.rightset = ch_g3; return;
            default: break;
        }
        if ((b >= 0x40 && b <= 0x4D) || (b >= 0x50 && b <= 0x5F)) {
            control(static_cast<uint8_t>(0x80 + (b - 0x40)));
            return;
        }
        // Not an escape sequence of ours: the ESC stands for itself, after
        // the text before it, and b is read again as ordinary input.
        flush();
        write_control(kEsc);
        normal(b);
    }

    void designate_next(int region, uint8_t intermediate) {
        st_.escstate = esc_designation;
        st_.escregion = region;
        st_.escintermediate = intermediate;
    }

    void designation(uint8_t b) {
        st_.escstate = esc_normal;
        const int r = st_.escregion & 3;
        bool found = false;
        const int32_t set = set_of_tail(st_.escintermediate * 256 + b, &found);
        if (found) note_irnum(st_, set);
        if (st_.regions[r] == set) return;
        if (run_length_ > 0 && run_region_ == r) flush();
        set_region(map_, r, set);
        note_region(r);
        ++generation_;
    }

    void graphic(uint8_t b) {
        int region;
        if (st_.singleshift == ch_g2 || st_.singleshift == ch_g3) {
            region = st_.singleshift;
            if (b >= 129) b = static_cast<uint8_t>(b - 128);
            st_.singleshift = 0;
        } else if (b >= 128) {
            region = st_.rightset & 3;
            b = static_cast<uint8_t>(b - 128);
        } else {
            region = st_.leftset & 3;
        }
        if (st_.highset[region]) b = static_cast<uint8_t>(b + 128);
        if (run_length_ > 0 && run_region_ != region && !same_character(run_region_, region, b)) flush();
        if (run_length_ == 0) run_region_ = region;
        if (unicode_[run_region_] != nullptr) {
            // Written now; the run only has to show that it is open.
            put_unicode(unicode_[run_region_], b, out_.buf, out_.len, out_.max);
            run_length_ = 1;
            return;
        }
        if (run_length_ == CH_ISO2022_RUN) flush_keeping_region();
        run_[run_length_++] = b;
    }

    // A full run is converted and a new one begun in the same region.
    void flush_keeping_region() {
        const int region = run_region_;
        flush();
        run_region_ = region;
    }

    // Whether byte b means one character in the sets of both regions.
    bool same_character(int r1, int r2, uint8_t b) const {
        const ch_charset_def *a = sets_[r1];
        const ch_charset_def *c = sets_[r2];
        return a != nullptr && c != nullptr && b < a->count && b < c->count &&
               a->unicode_values[b] == c->unicode_values[b];
    }

    void control(uint8_t b) {
        st_.singleshift = 0;
        flush();
        write_control(b);
    }

    // A control as the destination's character for it, else by name.
    void write_control(uint8_t b) {
        if (dst_ != nullptr && dst_->invariant_values[b] != kNoPosition) out_.put(dst_->invariant_values[b]);
        else emit_name(map_, b, out_);
    }

    ch_map *map_;
    ch_iso2022_state &st_;
    const ch_charset_def *dst_;
    ch_out &out_;
    const ch_charset_def *sets_[4];     // the set of each region, as in st_.regions
    const ch_charset_def *unicode_[4];  // the set a region's Unicode-table map reads, else null
    int32_t generation_ = 0;         // counts the changes of designation
    // The bulk table and what it was built for.
    int16_t add_[256];
    bool gl_identity_ = false;  // every printable 7-bit byte adds itself
    int table_region_ = -1;
    int32_t table_left_ = -1, table_right_ = -1, table_generation_ = -1;
    const ch_charset_def *ascii_set_ = nullptr;
    bool ascii_same_ = false;
    uint8_t run_[CH_ISO2022_RUN];
    int32_t run_length_ = 0;  // bytes in run_; 1 for an open run already written
    int run_region_ = ch_g0;
};

}  // namespace

rp_replyval iso2022_build(ch_map *map) {
    const ch_charset_def *dst = charset_of(map->dstcs);
    ch_iso2022_state &st = map->un.iso2022;
    map->converter = ch_use_iso_2022_map;
    // UTF-8 sets list no positions, yet their text has 8-bit bytes.
    const bool utf8 = dst != nullptr && (dst->special == 5 || dst->special == 6 || dst->special == 7);
    map->out8bit = dst != nullptr && (dst->count > 128 || utf8) ? TRUE : FALSE;
    memset(&st, 0, sizeof st);
    st.regions[ch_g0] = us_ascii();
    for (int r = ch_g1; r <= ch_g3; ++r) st.regions[r] = -1;
    st.leftset = ch_g0;
    st.rightset = ch_g1;
    if (build_region(map, ch_g0, us_ascii())) return RP_OK;
    std::string text = st.maps[ch_g0] != nullptr
                           ? std::string(st.maps[ch_g0]->reason.body, static_cast<size_t>(st.maps[ch_g0]->reason.length))
                           : std::string();
    text += " - in recursive ch_build_map call";
    free_region(st, ch_g0);
    return map_failure(map, text);
}

void iso2022_apply(ch_map *map, const char *src, int32_t length, ch_out &out, bool restart) {
    if (restart || (map->csflags & CH_FLAG_ISO2022_RESTART) != 0) restart_state(map);
    Decoder decoder(map, out);
    decoder.run(reinterpret_cast<const uint8_t *>(src), length);
    decoder.flush();
}

void iso2022_dispose(ch_map *map) {
    for (int r = ch_g0; r <= ch_g3; ++r) free_region(map->un.iso2022, r);
}

}  // namespace vorl::charset
