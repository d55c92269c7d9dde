// content_type_fuzz.cc - MIME header values: Content-Type and
// Content-Disposition, Content-Transfer-Encoding and conversion modes.
//
// Feeds arbitrary bytes as a header value (the first 8,192 in the string,
// the rest in an overflow chain) to both parsers, twice into one list so
// that the second parse packs behind the first, writes the results back
// and parses what was written; the first bytes also go to the transfer
// encoding and conversion-mode readers, and the separator read back is
// written again.  Nothing may crash, overrun or leak, and a written value
// never holds a CR, LF or NUL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorl/util/mime_values.h"
#include "vorl/util/options.h"
#include "vorl/util/strings.h"

namespace {

// The input as a long text: a bigvstring and a chain of nodes.
struct Input {
    bigvstring head;
    bigvstringl *chain = nullptr;
    Input(const char *p, size_t n) {
        const size_t first = n < BIGVSTRING_CAPACITY ? n : BIGVSTRING_CAPACITY;
        biginitstring(&head, p, static_cast<int32_t>(first));
        bigvstringl **tail = &chain;
        for (size_t at = first; at < n;) {
            bigvstringl *node = nullptr;
            new_bigvstringl_cache(&node);
            if (node == nullptr) break;
            const size_t k = n - at < BIGVSTRING_CAPACITY ? n - at : BIGVSTRING_CAPACITY;
            node->link = node->prev = nullptr;
            node->index = nullptr;
            biginitstring(&node->val, p + at, static_cast<int32_t>(k));
            *tail = node;
            tail = &node->link;
            at += k;
        }
    }
    ~Input() { dispose_bigvstringl_list(&chain); }
};

void check_clean(const bigvstring &line, const bigvstringl *over) {
    auto clean = [](const bigvstring &s) {
        if (std::string_view(s.body, static_cast<size_t>(s.length)).find_first_of(std::string_view("\r\n\0", 3)) !=
            std::string_view::npos)
            abort();
    };
    clean(line);
    for (; over != nullptr; over = over->link) clean(over->val);
}

void round_trip_type(const Input &in) {
    vstring type, subtype;
    option *list = nullptr;
    get_content_type(&in.head, in.chain, &type, &subtype, &list);
    get_content_type(&in.head, in.chain, &type, &subtype, &list);
    bigvstring line;
    bigvstringl *over = nullptr;
    put_content_type(&type, &subtype, list, &line, &over);
    check_clean(line, over);
    option *again = nullptr;
    get_content_type(&line, over, &type, &subtype, &again);
    dispose_bigvstringl_list(&over);
    dispose_options(&again);
    dispose_options(&list);
}

void round_trip_disposition(const Input &in) {
    vstring word;
    option *list = nullptr;
    get_content_disposition(&in.head, in.chain, &word, &list);
    get_content_disposition(&in.head, in.chain, &word, &list);
    bigvstring line;
    bigvstringl *over = nullptr;
    put_content_disposition(&word, list, &line, &over);
    check_clean(line, over);
    option *again = nullptr;
    get_content_disposition(&line, over, &word, &again);
    dispose_bigvstringl_list(&over);
    dispose_options(&again);
    dispose_options(&list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *p = reinterpret_cast<const char *>(data);
    const Input in(p, size);
    round_trip_type(in);
    round_trip_disposition(in);

    // the first byte says whether abbreviations are allowed
    const int32_t flag = size > 0 && (data[0] & 1) ? 256 : 0;
    bigvstring encoding;
    biginitstring(&encoding, p, static_cast<int32_t>(size < 255 ? size : 255));
    encoding.length += flag;
    const content_encodings e = get_content_encoding(&encoding);
    put_content_encoding(&encoding, e);

    vstring mode, separator;
    initstring(&mode, p, static_cast<int32_t>(size < 252 ? size : 252));
    mode.length += flag;
    const content_modes m = get_content_mode(&mode, &separator);
    put_content_mode(&mode, m, &separator);
    return 0;
}
