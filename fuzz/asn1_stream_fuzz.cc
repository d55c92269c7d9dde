// asn1_stream_fuzz.cc - BER streams over outside input, bound to a buffer
// and to a file.
//
// For each input: the first element is copied with get_gobble and
// put_gobble and must equal what a small model of BER makes of it (the
// same octets with shortest tag numbers and length fields of at most five
// octets), or fail exactly when the model refuses it; an enclosed stream
// over the element must yield what the model reassembles from its OCTET
// STRING segments, and its disposal must report a clean end exactly when
// the model accepts them.  No input may reach the abort routine.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "os/fatal_exit.h"
#include "vorl/asn1/stream.h"
#include "vorl/os/environment.h"

namespace {

// ---- the model ----
struct Model {
    // A Model serves for one call of first(): at, copy, contents and open carry on from where they
    // stand, and a refusal leaves them half-way. The input is held by pointer, so the caller's
    // octets must outlive the Model.
    Model(const uint8_t *data, size_t size) : p(data), n(size) {}
    const uint8_t *p;
    size_t n, at = 0;
    std::string copy, contents;
    int open = 0;  // constructed elements open

    // Reads one tag and length from position at. An indefinite length comes back as len -1, and
    // count is the number of length octets, the leading one included, which emit_header needs to
    // rebuild the field. Returns false when the input ends inside the header or a number passes
    // INT32_MAX.
    bool header(int *cls, int *form, int64_t *tag, int64_t *count, int64_t *len) {
        if (at >= n) return false;
        const uint8_t c = p[at++];
        *cls = c >> 6;
        *form = (c >> 5) & 1;
        *tag = c & 31;
        if (*tag == 31) {
            *tag = 0;
            uint8_t d;
            do {
                if (at >= n) return false;
                d = p[at++];
                *tag = *tag * 128 + (d & 127);
                // Checked after each octet, so the next multiplication by 128 starts from at most
                // INT32_MAX and cannot overflow 64 bits. Leading zero digits are let through: 1F
                // 80 05 reads as tag 5 and is later emitted in the short form.
                if (*tag > INT32_MAX) return false;
            } while (d & 128);
        }
        if (at >= n) return false;
        const uint8_t l = p[at++];
        *count = 1;
        if (l < 128) *len = l;
        else if (l == 128) *len = -1;
        else {
            const int k = l - 128;
            if (at + k > n) return false;
            *len = 0;
            for (int i = 0; i < k; ++i) {
                *len = *len * 256 + p[at++];
                if (*len > INT32_MAX) return false;
            }
            *count = 1 + k;
        }
        return true;
    }
    void emit_header(int cls, int form, int64_t tag, int64_t count, int64_t len) {
        uint8_t first = static_cast<uint8_t>(cls << 6 | form << 5);
        if (tag < 31) {
            copy += static_cast<char>(first | tag);
        } else {
            copy += static_cast<char>(first | 31);
            std::string digits;
            // Takes seven bits at a time from the low end and puts each group in front, with the
            // continuation bit set; the last octet then loses it. Tag 201 gives C9, then 81 before
            // it, and ends as 81 49.
            for (int64_t t = tag; t > 0; t >>= 7) digits.insert(digits.begin(), static_cast<char>((t & 127) | 128));
            digits.back() = static_cast<char>(digits.back() & 127);
            copy += digits;
        }
        if (len < 0) {
            copy += '\x80';
        } else if (count == 1) {
            copy += static_cast<char>(len);
        } else {
            // Starts from the fewest octets that hold len, then keeps the input's own wider field
            // up to four octets. 83 00 00 05 has count 4 and stays as it is; 86 with five zeros
            // and 05 has count 7 and becomes 84 00 00 00 05.
            int k = len <= 0xFF ? 1 : len <= 0xFFFF ? 2 : len <= 0xFFFFFF ? 3 : 4;
            if (count - 1 > k) k = static_cast<int>(std::min<int64_t>(count - 1, 4));
            copy += static_cast<char>(0x80 | k);
            for (int i = k - 1; i >= 0; --i) copy += static_cast<char>((len >> (8 * i)) & 255);
        }
    }
    // One element whose header is read; limit: end of the innermost
    // definite element (n when none).  segments: only OCTET STRING pieces.
    bool element(int cls, int form, int64_t tag, int64_t len, size_t limit, bool segments, bool top) {
        // The outermost tag is not checked; below it each piece must be a universal 4, constructed
        // or not, so segments may nest.
        if (segments && !top && (cls != 0 || tag != 4)) return false;
        if (at > limit || (len >= 0 && static_cast<int64_t>(limit - at) < len)) return false;
        if (form == 0) {
            if (len < 0) return false;
            copy.append(reinterpret_cast<const char *>(p + at), static_cast<size_t>(len));
            contents.append(reinterpret_cast<const char *>(p + at), static_cast<size_t>(len));
            at += static_cast<size_t>(len);
            return true;
        }
        if (++open > STREAM_STACK_SIZE) return false;
        // An indefinite element has no end of its own and takes over its parent's. In 24 80 04 02
        // 41 42 04 01 43 00 00 the loop runs over two segments, gathers 41 42 43 in contents and
        // leaves at the closing 00 00.
        const size_t end = len >= 0 ? at + static_cast<size_t>(len) : limit;
        for (;;) {
            if (len >= 0 && at == end) break;
            int c, f;
            int64_t t, count, l;
            if (!header(&c, &f, &t, &count, &l)) return false;
            // Emitted before the end-of-contents test below, so that the closing octets of an
            // indefinite element are part of copy too.
            emit_header(c, f, t, count, l);
            // header() knows only the end of the input, so a header that runs over the end of the
            // enclosing element is caught here.
            if (at > end) return false;
            if (segments && c != 0) return false;
            if (len < 0 && c == 0 && f == 0 && t == 0 && l == 0) break;
            if (!element(c, f, t, l, end, segments, false)) return false;
        }
        --open;
        return true;
    }
    bool first(bool segments) {
        int c, f;
        int64_t t, count, l;
        if (!header(&c, &f, &t, &count, &l)) return false;
        emit_header(c, f, t, count, l);
        return element(c, f, t, l, n, segments, true);
    }
};

// ---- the streams ----
void copy_into(void *context, bigvstring *chunk, boolean) { put_gobble(static_cast<stream_type *>(context), chunk); }

std::string written(stream_type *s) {
    put_stream(s, FALSE);
    std::string out;
    for (const stream_buffer_chain *c = s->buffer_first; c != nullptr; c = c->next)
        out.append(reinterpret_cast<const char *>(c->buffer->body), static_cast<size_t>(c->buffer->length));
    return out;
}

const char *scratch_file() {
    static std::string path;
    if (path.empty()) {
        char name[] = "/tmp/asn1_stream_fuzz_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
        // Registered after path is constructed, so at exit it runs before path's destructor and
        // still finds the name.
        atexit([] { unlink(path.c_str()); });
    }
    return path.c_str();
}

// Binds in to the input: buffer (at most 8,192 octets) or file.
bool bind(stream_type *in, const uint8_t *data, size_t size, bool file) {
    new_stream(in);
    if (!file) {
        bigvstring b;
        b.length = static_cast<int32_t>(size);
        // Callers ask for the buffer only with size up to BIGVSTRING_CAPACITY; otherwise this copy
        // would run past the body.
        memcpy(b.body, data, size);
        stream_input_buffer(in, &b);
        return true;
    }
    FILE *f = fopen(scratch_file(), "wb");
    if (f == nullptr) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    vstring name;
    name.length = static_cast<int32_t>(strlen(scratch_file()));
    memcpy(name.body, scratch_file(), static_cast<size_t>(name.length) + 1);
    return stream_input_file(in, &name) == 9;
}

void check_copy(const uint8_t *data, size_t size, bool file) {
    Model model(data, size);
    const bool valid = model.first(false);
    stream_type in, out;
    if (!bind(&in, data, size, file)) {
        dispose_stream(&in, FALSE);
        return;
    }
    new_stream(&out);
    stream_output_buffer(&out);
    const boolean ok = get_gobble(&in, INT32_MAX, 0, 0, &out, copy_into);
    if (ok != valid) abort();
    if (ok && written(&out) != model.copy) abort();
    if (in.stack_index != 0) abort();
    dispose_stream(&out, FALSE);
    dispose_stream(&in, FALSE);
}

void check_inner(const uint8_t *data, size_t size, bool file) {
    Model model(data, size);
    const bool valid = model.first(true);
    stream_type src, inner;
    if (!bind(&src, data, size, file)) {
        dispose_stream(&src, FALSE);
        return;
    }
    new_stream(&inner);
    class_range c;
    form_range f;
    int32_t t;
    std::string got;
    bool clean = false;
    if (get_tag(&src, &c, &f, &t) && stream_input_stream(&src, &inner, f == 0 ? -2 : -1, -2)) {
        while (inner.buffer_position < inner.buffer->length || get_stream(&inner, 1)) {
            got.append(reinterpret_cast<const char *>(inner.buffer->body) + inner.buffer_position,
                       static_cast<size_t>(inner.buffer->length - inner.buffer_position));
            // Marks the buffer as used up, so the loop condition goes on to get_stream; without
            // this the same octets would be appended again and again.
            inner.buffer_position = inner.buffer->length;
        }
        clean = dispose_stream(&inner, TRUE);
    } else {
        dispose_stream(&inner, FALSE);
    }
    // The read loop does not tell a clean end from an error, so the verdict is taken from
    // disposal. If the enclosed stream could not be set up, clean stays false and the model has to
    // refuse the input as well.
    if (clean != valid) abort();
    if (clean && got != model.contents) abort();
    if (src.stack_index != 0) abort();
    dispose_stream(&src, FALSE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        os_environment.output_null = TRUE;
        return true;
    }();
    (void)quiet;
    const int aborted = vorl::os::with_recovery_point([&] {
        if (size <= BIGVSTRING_CAPACITY) {
            check_copy(data, size, false);
            check_inner(data, size, false);
        }
        // Inputs over the buffer's capacity are still tried through the file; an empty one is
        // tried through the buffer alone.
        if (size > 0) {
            check_copy(data, size, true);
            check_inner(data, size, true);
        }
    });
    if (aborted) abort();  // no input may reach the abort routine
    return 0;
}
