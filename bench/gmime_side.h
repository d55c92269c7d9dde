// gmime_side.h - the GMime side of the MIME benchmarks: the inputs copied
// into byte arrays once, a message parsed from an array through a memory
// stream that wraps it, the leaves of the parsed tree, a null sink, and
// a leaf decoded and encoded again through GMime's filters; and the leaf
// totals that a walk of ours and GMime's are compared and reported by.
#ifndef VORL_BENCH_GMIME_SIDE_H
#define VORL_BENCH_GMIME_SIDE_H

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace gmime_side {

// The text copied into a GByteArray.
inline GByteArray *byte_array(const std::string &text) {
    GByteArray *a = g_byte_array_sized_new(static_cast<guint>(text.size()));
    g_byte_array_append(a, reinterpret_cast<const guint8 *>(text.data()), static_cast<guint>(text.size()));
    return a;
}

// The array of Input(key), made the first time a key is asked for and kept
// for the run.
template <const std::string &(*Input)(size_t)>
GByteArray *array_of(size_t key) {
    static std::map<size_t, GByteArray *> arrays;
    GByteArray *&a = arrays[key];
    if (!a) a = byte_array(Input(key));
    return a;
}

// GMime's parser over a memory stream wrapping the array (not owned, not
// copied): the message it constructs (nullptr when none) handed to `use`,
// then freed with the parser and the stream.
template <class Use>
void with_message(GByteArray *a, Use &&use) {
    GMimeStream *stream = g_mime_stream_mem_new_with_byte_array(a);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    use(message);
    if (message) g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
}

// Every leaf (GMimePart) below object handed to `leaf` in order,
// descending into multiparts and message parts.
template <class Leaf>
void for_each_leaf(GMimeObject *object, Leaf &leaf) {
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const int n = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < n; ++i) for_each_leaf(g_mime_multipart_get_part(multipart, i), leaf);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage *message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        GMimeObject *body = message ? g_mime_message_get_mime_part(message) : nullptr;
        if (body) for_each_leaf(body, leaf);
    } else if (GMIME_IS_PART(object)) {
        leaf(GMIME_PART(object));
    }
}

// The leaves of a parsed message's body, as for_each_leaf.
template <class Leaf>
void for_each_message_leaf(GMimeMessage *message, Leaf &leaf) {
    GMimeObject *body = message ? g_mime_message_get_mime_part(message) : nullptr;
    if (body) for_each_leaf(body, leaf);
}

// A null stream, GMime set up before it is made.
inline GMimeStream *null_sink() {
    static GMimeStream *sink = (g_mime_init(), g_mime_stream_null_new());
    return sink;
}

// A leaf's content decoded (its transfer encoding removed by the data
// wrapper) and encoded again into sink through a filter stream: text in
// quoted-printable, with ISO-8859-1 text converted to UTF-8 first by the
// charset filter; anything else in base64.  What the sink received.
inline size_t recode_leaf(GMimePart *part, GMimeStream *sink) {
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (!content) return 0;
    GMimeContentType *type = g_mime_object_get_content_type(GMIME_OBJECT(part));
    const bool text = type && g_mime_content_type_is_type(type, "text", "*");
    GMimeStream *filtered = g_mime_stream_filter_new(sink);
    if (text) {
        const char *charset = g_mime_content_type_get_parameter(type, "charset");
        if (charset && g_ascii_strcasecmp(charset, "iso-8859-1") == 0) {
            GMimeFilter *convert = g_mime_filter_charset_new("iso-8859-1", "utf-8");
            g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), convert);
            g_object_unref(convert);
        }
    }
    GMimeFilter *encode = g_mime_filter_basic_new(
        text ? GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE : GMIME_CONTENT_ENCODING_BASE64, TRUE);
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), encode);
    g_object_unref(encode);
    const ssize_t n = g_mime_data_wrapper_write_to_stream(content, filtered);
    g_mime_stream_flush(filtered);
    g_object_unref(filtered);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Leaves seen and their bytes, by either side.
struct Totals {
    int64_t leaves = 0;
    int64_t bytes = 0;
};

// The leaf counts both sides see, checked once per input; a difference
// ends the benchmark (bench names it, verb says what the sides did).
inline void check_agree(const char *bench, const char *verb, size_t key, const Totals &ours, const Totals &theirs) {
    static std::map<size_t, bool> checked;
    if (checked[key]) return;
    checked[key] = true;
    if (ours.leaves != theirs.leaves) {
        std::fprintf(stderr, "%s: %lld leaves %s, GMime %lld\n", bench, static_cast<long long>(ours.leaves), verb,
                     static_cast<long long>(theirs.leaves));
        std::abort();
    }
}

// The input's bytes processed, and the leaves and leaf bytes as counters
// (the latter named bytes_counter).
inline void report(benchmark::State &state, const std::string &text, const Totals &t, const char *bytes_counter) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["leaves"] = static_cast<double>(t.leaves);
    state.counters[bytes_counter] = static_cast<double>(t.bytes);
}

}  // namespace gmime_side

#endif
