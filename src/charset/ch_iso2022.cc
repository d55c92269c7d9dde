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

const ch_charset_def *charset_of(int32_t index) {
    const ch_master_record *m = ch_master_table;
    if (m == nullptr || m->charset_def == nullptr || index < 1 || index > m->charset_def_use) return nullptr;
    return &m->charset_def[index - 1];
}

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

// One call of the decoder: the map, the destination, the output and the
// pending run of one region.
class Decoder {
  public:
    Decoder(ch_map *map, ch_out &out) : map_(map), st_(map->un.iso2022), dst_(charset_of(map->dstcs)), out_(out) {}

    void feed(uint8_t b) {
        switch (st_.escstate) {
            case esc_after_esc: after_esc(b); break;
            case esc_designation: designation(b); break;
            default: normal(b); break;
        }
    }

    // The pending run, converted into the output with its region's map
    // (copied as it is when the region holds no set).
    void flush() {
        if (run_length_ == 0) return;
        ch_map *m = st_.maps[run_region_];
        if (st_.regions[run_region_] >= 1 && m != nullptr) {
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
        const ch_charset_def *a = charset_of(st_.regions[r1]);
        const ch_charset_def *c = charset_of(st_.regions[r2]);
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
    uint8_t run_[CH_ISO2022_RUN];
    int32_t run_length_ = 0;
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
    for (int32_t i = 0; i < length; ++i) decoder.feed(static_cast<uint8_t>(src[i]));
    decoder.flush();
}

void iso2022_dispose(ch_map *map) {
    for (int r = ch_g0; r <= ch_g3; ++r) free_region(map->un.iso2022, r);
}

}  // namespace vorl::charset
