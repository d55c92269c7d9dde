// asn1_values_fuzz.cc - the BER value readers over outside input.
//
// The first octet picks the reader: scalars and object identifiers, bit
// strings, strings whole and in chunks, the GeneralIdentifier, times, and
// EXTERNAL over a small table.  Whatever decodes is written again and must
// decode to the same value; the chunks of a string must add up to the
// string.  No input may reach the abort routine.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "os/fatal_exit.h"
#include "vorl/asn1/values.h"
#include "vorl/os/environment.h"

namespace {

// The argument often does work of its own, such as the second read inside round_trip's get, so it
// must be evaluated in each build; an assert would drop it under NDEBUG.
void require(bool condition) {
    if (!condition) abort();
}

// Binds the octets to a stream for one scope. size must not pass BIGVSTRING_CAPACITY, which the
// entry point and round_trip check beforehand. Pass it by reference: a copy's destructor would
// dispose the same stream again.
struct Input {
    stream_type s;
    Input(const uint8_t *data, size_t size) {
        bigvstring b;
        b.length = static_cast<int32_t>(size);
        memcpy(b.body, data, size);
        new_stream(&s);
        stream_input_buffer(&s, &b);
    }
    ~Input() { dispose_stream(&s, FALSE); }
};

// The octets a writer produced, read back through a fresh stream.
struct Rewrite {
    stream_type out;
    Rewrite() {
        new_stream(&out);
        stream_output_buffer(&out);
    }
    ~Rewrite() { dispose_stream(&out, FALSE); }
    std::string octets() {
        put_stream(&out, FALSE);
        std::string o;
        for (const stream_buffer_chain *n = out.buffer_first; n != nullptr; n = n->next)
            o.append(reinterpret_cast<const char *>(n->buffer->body), static_cast<size_t>(n->buffer->length));
        return o;
    }
};

bool same_oid(const oid &a, const oid &b) {
    if (a.length != b.length) return false;
    for (int32_t i = 0; i < a.length; ++i)
        if (memcmp(&a.arcs[i], &b.arcs[i], sizeof(oid_value)) != 0) return false;
    return true;
}

// put writes a value to a fresh stream, and get reads the resulting octets from another. get's own
// result is dropped, so the comparison has to be made by a require inside it.
template <class Put, class Get>
void round_trip(Put put, Get get) {
    Rewrite w;
    put(&w.out);
    const std::string o = w.octets();
    require(o.size() <= BIGVSTRING_CAPACITY);
    Input again(reinterpret_cast<const uint8_t *>(o.data()), o.size());
    get(&again.s);
}

// pick is the first octet divided by 6, so 18 gives 3 here and reads a NULL. Input that the reader
// refuses ends the case with nothing more to check.
void scalars(uint8_t pick, const uint8_t *p, size_t n) {
    Input in(p, n);
    int32_t v = 0, w = 0;
    boolean b = FALSE, c = FALSE;
    oid o, r;
    switch (pick % 5) {
    case 0:
        if (get_integer(&in.s, FALSE, &v))
            round_trip([&](stream_type *s) { put_integer(s, FALSE, v); },
                       [&](stream_type *s) { require(get_integer(s, FALSE, &w) && w == v); });
        break;
    case 1:
        if (get_enumerated(&in.s, FALSE, &v))
            round_trip([&](stream_type *s) { put_enumerated(s, FALSE, v); },
                       [&](stream_type *s) { require(get_enumerated(s, FALSE, &w) && w == v); });
        break;
    case 2:
        if (get_boolean(&in.s, FALSE, &b))
            round_trip([&](stream_type *s) { put_boolean(s, FALSE, b); },
                       [&](stream_type *s) { require(get_boolean(s, FALSE, &c) && c == b); });
        break;
    case 3:
        if (get_null(&in.s, FALSE))
            round_trip([&](stream_type *s) { put_null(s, FALSE); }, [&](stream_type *s) { require(get_null(s, FALSE)); });
        break;
    default:
        if (get_oid(&in.s, FALSE, &o))
            round_trip([&](stream_type *s) { put_oid(s, FALSE, &o); },
                       [&](stream_type *s) { require(get_oid(s, FALSE, &r) && same_oid(o, r)); });
        break;
    }
}

void bitstrings(const uint8_t *p, size_t n) {
    Input in(p, n);
    vstring bits, back;
    if (!get_bitstring(&in.s, 3, &bits)) return;
    require(bits.length >= 0 && bits.length <= BITSTRING_MAX_BITS);
    round_trip([&](stream_type *s) { put_bitstring(s, FALSE, &bits); },
               [&](stream_type *s) {
                   require(get_bitstring(s, 3, &back) && back.length == bits.length);
                   for (int32_t i = 0; i < bits.length; ++i) {
                       // length counts bits, the first being the top bit of the first octet: bit
                       // 10 is 0x20 of body[1]. Going bit by bit leaves out the unused bits of the
                       // last octet.
                       const int bit = 0x80 >> (i % 8);
                       require((bits.body[i / 8] & bit) == (back.body[i / 8] & bit));
                   }
               });
}

struct Collected {
    std::string text;
    int lines = 0;
};
boolean collect(void *context, bigvstring *chunk, boolean eol) {
    auto *c = static_cast<Collected *>(context);
    require(chunk->length >= 0 && chunk->length <= STRING_CHUNK_MAX);
    c->text.append(chunk->body, static_cast<size_t>(chunk->length));
    c->lines += eol ? 1 : 0;
    return TRUE;
}

void strings(const uint8_t *p, size_t n) {
    bigvstring whole;
    boolean got;
    {
        // Reading uses up a stream, so the whole read and the chunked read each get their own over
        // the same octets.
        Input in(p, n);
        got = get_bigvstring(&in.s, 4, &whole);
    }
    Input in(p, n);
    Collected chunks;
    const boolean chunked = get_string_chunks(&in.s, 4, 13, 10, &chunks, collect);
    // The text is compared only when both readers succeed; one accepting what the other refuses is
    // not an error here. A whole string of exactly BIGVSTRING_CAPACITY is left out, because a full
    // buffer does not tell whether more followed.
    if (chunked && got && whole.length < BIGVSTRING_CAPACITY)
        require(chunks.text == std::string(whole.body, static_cast<size_t>(whole.length)));
    if (!got) return;
    bigvstring back;
    round_trip([&](stream_type *s) { put_bigvstring(s, 4, &whole); },
               [&](stream_type *s) {
                   require(get_bigvstring(s, 4, &back) && back.length == whole.length &&
                           memcmp(back.body, whole.body, static_cast<size_t>(whole.length)) == 0);
               });
}

void general(const uint8_t *p, size_t n) {
    Input in(p, n);
    class_range c;
    form_range f;
    int32_t tag;
    vstring text;
    // get_general is called with the tag already read, so get_tag has to come first. The value is
    // not written again; just its length is checked.
    if (get_tag(&in.s, &c, &f, &tag) && get_general(&in.s, &text))
        require(text.length >= 0 && text.length <= VSTRING_CAPACITY);
}

bool same_time(const time_vector &a, const time_vector &b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second && a.hundredths == b.hundredths && a.zone == b.zone;
}

// An even pick reads UTC time, an odd one generalized time: first octet 4 gives 0, and 10 gives 1.
// Result 1 alone means a value to write back; 0 and -1 end the run here.
void times(uint8_t pick, const uint8_t *p, size_t n) {
    Input in(p, n);
    time_vector tv{}, back{};
    if (pick % 2 == 0) {
        const int32_t r = get_utc_time(&in.s, 23, &tv);
        require(r >= -1 && r <= 1);
        if (r != 1) return;
        round_trip([&](stream_type *s) { put_utc_time(s, FALSE, &tv); },
                   [&](stream_type *s) { require(get_utc_time(s, 23, &back) == 1 && same_time(tv, back)); });
        return;
    }
    const int32_t r = get_generalized_time(&in.s, 24, &tv);
    require(r >= -1 && r <= 1);
    if (r != 1) return;
    // written with the tenths, and seconds "00" when not given
    time_vector expected = tv;
    if (expected.second == 61) expected.second = 0;
    // One decimal survives the writing, so 47 hundredths are expected back as 40. 100 has to be
    // mapped to 0 by itself, as the division would leave it at 100.
    expected.hundredths = static_cast<uint16_t>(tv.hundredths == 100 ? 0 : tv.hundredths / 10 * 10);
    round_trip([&](stream_type *s) { put_generalized_time(s, FALSE, &tv); },
               [&](stream_type *s) { require(get_generalized_time(s, 24, &back) == 1 && same_time(expected, back)); });
}

void external(const uint8_t *p, size_t n) {
    static oid table[2];
    static bool ready = [] {
        vstring a = {}, b = {};
        a.length = 7;
        memcpy(a.body, "1.3.6.1", 7);
        b.length = 9;
        memcpy(b.body, "2.6.1.5.0", 9);
        x400_decode_oid(&a, &table[0]);
        x400_decode_oid(&b, &table[1]);
        // Done inside the static initialiser, so it happens once; negating on each call would flip
        // the sign back.
        table[0].length = -table[0].length;
        return true;
    }();
    (void)ready;
    Input in(p, n);
    int64_t p1, p2;
    int32_t l1, l2, index;
    oid ref;
    boolean present;
    stream_type *ext = nullptr;
    // A failed begin must leave no stream linked to in.s, and get_external_end is not called for
    // it.
    if (!get_external_begin(&in.s, FALSE, &p1, &l1, &p2, &l2, &ref, &present, &ext, 1, 2, table, &index)) {
        require(in.s.stream_next == nullptr);
        return;
    }
    require(index >= 0 && index <= 2);
    // read the data as whole elements, as far as they go
    boolean ok = TRUE;
    for (int i = 0; i < 64 && ok; ++i) {
        int32_t id;
        // When the data has a stream of its own, elements are read until no further tag is found,
        // and that end leaves ok as it was. When ext is in.s itself, the loop stops after one
        // element and leaves what follows to get_external_end.
        if (ext != &in.s && !peek_entire_tag(ext, &id)) break;
        ok = get_gobble(ext, INT32_MAX, 0, 0, nullptr, gobble_dummy_output);
        if (ext == &in.s) break;
    }
    // Called after each successful begin, with the positions and lengths that begin gave, even
    // when reading the data failed; ok passes that on.
    get_external_end(&in.s, p1, l1, p2, l2, ext, ok);
    require(in.s.stream_next == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        os_environment.output_null = TRUE;
        return true;
    }();
    (void)quiet;
    if (size < 2 || size - 1 > BIGVSTRING_CAPACITY) return 0;
    const uint8_t pick = data[0], *p = data + 1;
    const size_t n = size - 1;
    const int aborted = vorl::os::with_recovery_point([&] {
        // The remainder picks the group and the quotient the reader within it: 22 leaves 4 and
        // passes 3 to times(), which reads generalized time.
        switch (pick % 6) {
        case 0:
            scalars(pick / 6, p, n);
            break;
        case 1:
            bitstrings(p, n);
            break;
        case 2:
            strings(p, n);
            break;
        case 3:
            general(p, n);
            break;
        case 4:
            times(pick / 6, p, n);
            break;
        default:
            external(p, n);
            break;
        }
    });
    if (aborted) abort();  // no input may reach the abort routine
    return 0;
}
