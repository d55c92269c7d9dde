// blanks.cc - collapsing and trimming white space.
//
// compress_blanks and bigcompress_blanks drop leading and trailing white
// space and turn every inner run into one blank; bigcompress_blanks_over
// does the same over a long text, runs collapsing across node boundaries.
// trim_blanks and its sisters drop trailing white space only.  White space
// is the blank and the tab.  The result is built apart from the input, so
// input and output may be the same string (and chain).
//
// Diagnostics: none; a result node that cannot be allocated ends the long
// result there.

#include <string.h>

#include "util/longtext.h"
#include "util/vstring_impl.h"
#include "vorl/util/scan.h"

namespace vorl {
namespace {

inline bool is_white(char c) { return c == ' ' || c == '\t'; }

// One step of the compressor: a run of white space is held back until the
// next character shows that it is an inner run.
class BlankCompressor {
public:
    template <class Put>
    void step(char c, Put &&put) {
        if (is_white(c)) {
            pending_ = seen_;
            return;
        }
        if (pending_) put(' ');
        put(c);
        seen_ = true;
        pending_ = false;
    }

private:
    bool seen_ = false;
    bool pending_ = false;
};

template <sized_string S>
void compress_blanks_in(const S *in, S *out) {
    S local;
    local.length = 0;
    BlankCompressor compressor;
    auto put = [&local](char c) { local.body[local.length++] = c; };
    for (char c : std::string_view(in->body, static_cast<size_t>(text_length(*in))))
        compressor.step(c, put);
    memcpy(out->body, local.body, static_cast<size_t>(local.length));
    out->length = local.length;
}

template <sized_string S>
void trim_blanks_in(S *st) {
    int32_t n = text_length(*st);
    while (n > 0 && is_white(st->body[n - 1])) --n;
    st->length = n;
}

}  // namespace
}  // namespace vorl

using namespace vorl;

void compress_blanks(const vstring *vs1, vstring *vs2) { compress_blanks_in(vs1, vs2); }
void bigcompress_blanks(const bigvstring *vs1, bigvstring *vs2) { compress_blanks_in(vs1, vs2); }

void bigcompress_blanks_over(const bigvstring *vs1, const bigvstringl *vo1, bigvstring *vs2,
                             bigvstringl **vo2) {
    LongTextWriter result;
    BlankCompressor compressor;
    auto put = [&result](char c) { result.put(c); };
    for_each_longtext_char(vs1, vo1, [&](char c) { compressor.step(c, put); });
    result.finish(vs2, vo2);
}

void trim_blanks(vstring *vs1) { trim_blanks_in(vs1); }
void bigtrim_blanks(bigvstring *vs1) { trim_blanks_in(vs1); }
void hugetrim_blanks(hugevstring *vs1) { trim_blanks_in(vs1); }
