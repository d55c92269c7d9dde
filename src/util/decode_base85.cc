// decode_base85.cc - the base-85 decoders: base85 groups without framing,
// and btoa with its header line and end marker.
//
// Interface: decode_base85, decode_btoa (util/encdec_internal.h).  "!" to
// "u" are the digits 0 to 84; five make a group, written as four bytes,
// most significant first.  A group that would pass 2^32-1 ("s8W-!") is
// dropped as soon as a digit shows it; at a group start "z" is four zero
// bytes and "y" four blanks; btoa ends at "x"; everything else is ignored.
// When the data ends inside a group of k digits (k 2 to 4), the missing
// digits are read as 0, 2^(8(5-k)) - 1 is added and the first k - 1
// bytes are written (nothing when that passes 2^32-1).  An incomplete
// group is carried to the next call in the run's overflow.
//
// The btoa run's first is 2 while the header is awaited, 0 in the data,
// -1 in the data of the version-5 form, which is consumed without output.
// Its header "xbtoa5 ... name ..." gives the run's filename: the first
// word after the marker that is neither a number nor "Begin", as a bare
// name.  The header line of the plain form empties filename.
//
// Diagnostics: none; no input is an error.

#include <algorithm>

#include "util/decode_internal.h"

namespace vorl::encdec {
namespace {

constexpr std::string_view maxbase85 = "s8W-!";

class base85_decoder {
public:
    base85_decoder(const decode_call &c, bool btoa) : c_(c), out_(c), btoa_(btoa) {
        std::string_view carried(c.rec->overflow.body,
                                 static_cast<size_t>(std::clamp<int32_t>(c.rec->overflow.length, 0, 4)));
        for (char ch : carried) step(ch);
    }

    // Decodes the line; false when btoa's "x" ended the data.
    bool feed(std::string_view line) {
        for (char ch : line)
            if (!step(ch)) return false;
        return true;
    }

    // The end of the data inside a group.
    void complete() {
        if (n_ >= 2) {
            uint64_t v = acc_;
            for (int i = n_; i < 5; ++i) v *= 85;
            v += (uint64_t{1} << (8 * (5 - n_))) - 1;
            if (v <= UINT32_MAX) put_bytes(v, n_ - 1);
        }
        n_ = 0;
    }

    void flush() {
        complete();
        out_.flush(0);
    }

    void carry() {
        out_.drain();
        carry_group(c_.rec, raw_, n_);
    }

private:
    bool step(char ch) {
        if (ch >= '!' && ch <= 'u') {
            digit(ch);
        } else if (n_ == 0 && (ch == 'z' || ch == 'y')) {
            put_bytes(ch == 'z' ? 0 : 0x20202020, 4);
        } else if (ch == 'x' && btoa_) {
            return false;
        }
        return true;
    }

    void digit(char ch) {
        if (n_ == 0) {
            acc_ = 0;
            checking_ = true;
        }
        if (checking_) {
            if (ch > maxbase85[static_cast<size_t>(n_)]) {
                n_ = 0;  // the group would pass 2^32-1
                return;
            }
            checking_ = ch == maxbase85[static_cast<size_t>(n_)];
        }
        raw_[n_++] = ch;
        acc_ = acc_ * 85 + static_cast<uint64_t>(ch - '!');
        if (n_ == 5) {
            put_bytes(acc_, 4);
            n_ = 0;
        }
    }

    void put_bytes(uint64_t v, int count) {
        for (int i = 0; i < count; ++i) out_.put(static_cast<unsigned char>(v >> (24 - 8 * i)));
    }

    const decode_call &c_;
    byte_stage out_;
    bool btoa_;
    int n_ = 0;
    bool checking_ = true;
    uint64_t acc_ = 0;
    char raw_[5];
};

// The name in a version-5 header: the first word after the marker that is
// neither a number nor "Begin".
void take_header_name(encdec_type *rec, std::string_view line) {
    std::string_view rest = line.substr(6);
    std::string_view name;
    while (name.empty()) {
        size_t from = rest.find_first_not_of(' ');
        if (from == std::string_view::npos) break;
        rest.remove_prefix(from);
        std::string_view word = rest.substr(0, rest.find(' '));
        rest.remove_prefix(word.size());
        bool number = word.find_first_not_of("0123456789") == std::string_view::npos;
        if (!number && !(word.size() == 5 && starts_with_nocase(word, "begin"))) name = word;
    }
    set_decoded_filename(&rec->filename, name);
}

}  // namespace

void decode_base85(const decode_call &c) {
    base85_decoder d(c, false);
    d.feed(input_of(c));
    if (c.last)
        d.flush();
    else
        d.carry();
}

void decode_btoa(const decode_call &c) {
    encdec_type *rec = c.rec;
    std::string_view line = input_of(c);
    if (rec->first == 2) {
        if (starts_with_nocase(line, "xbtoa Begin")) {
            rec->first = 0;
            set_decoded_filename(&rec->filename, {});
        } else if (starts_with_nocase(line, "xbtoa5")) {
            rec->first = -1;
            take_header_name(rec, line);
        }
        return;
    }
    if (rec->first != 0 || (line.empty() && !c.last)) return;
    base85_decoder d(c, true);
    if (!d.feed(line)) {
        rec->finished = 1;
        d.flush();
    } else if (c.last) {
        d.flush();
    } else {
        d.carry();
    }
}

}  // namespace vorl::encdec
